// Device names are typed by users and read from project files.

#include "protocol/devicename.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view name(reinterpret_cast<const char *>(data), size);
    const auto byte = plc::byteAddressOf(name, [](const std::string &) {});
    const auto bit = plc::bitAddressOf(name);
    // Addresses never go negative, whatever the name.
    if ((byte.ok && byte.address < 0) || (bit.ok && bit.address < 0))
        __builtin_trap();
    return 0;
}
