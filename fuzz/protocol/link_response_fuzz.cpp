// Replies come from whatever is on the line: the check and the data decoding must hold for
// any bytes. The first byte picks the expected length and the command.

#include "protocol/linkframe.h"
#include "protocol/linkvalue.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const int expected = plc::responseLength(data[0] % 30);
    const std::string_view command = (data[0] & 0x80) ? "51" : "61";
    const std::string reply = plc::stripParity(
        std::string_view(reinterpret_cast<const char *>(data + 1), size - 1));
    const auto check = plc::checkResponse(reply, "01", command, expected);
    if (check.result == plc::LinkResult::Ok) {
        const std::string_view payload = plc::responseData(reply);
        for (int len : {1, 2, 4})
            (void)plc::decodeValue(payload, len);
        (void)plc::hexToBytes(payload);
    }
    return 0;
}
