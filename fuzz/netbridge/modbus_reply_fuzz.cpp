// PLC replies come from whatever is on the serial line: turning them into Modbus responses
// must hold for any bytes. Byte 0 picks the request the reply answers and the station box.

#include "netbridge/modbus.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

std::string request(int function, int address, int value, std::string extra = {})
{
    std::string pdu{1,
                    static_cast<char>(function),
                    static_cast<char>(address >> 8),
                    static_cast<char>(address & 0xFF),
                    static_cast<char>(value >> 8),
                    static_cast<char>(value & 0xFF)};
    pdu += extra;
    return std::string{0, 1, 0, 0, 0, static_cast<char>(pdu.size())} + pdu;
}

const std::string kRequests[] = {
    request(1, 0, 16),
    request(2, 8, 9),
    request(1, 802, 3),
    request(2, 13, 1000),
    request(3, 0, 64),
    request(3, 100, 1),
    request(5, 3, 0xFF00),
    request(6, 10, 7),
    request(15, 8, 16, std::string("\2\1\2", 3)),
    request(16, 0, 2, std::string("\4\1\2\3\4", 5)),
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::string &req = kRequests[data[0] % std::size(kRequests)];
    const auto t = netbridge::ModbusToPlc(req, (data[0] >> 4) & 1);
    if (t.outcome != netbridge::ModbusOutcome::Frame)
        __builtin_trap(); // every request of the table is served
    const std::string_view reply(reinterpret_cast<const char *>(data + 1), size - 1);
    const auto answer = netbridge::PlcToModbus(reply, t.context);
    const std::string &response = answer.response;
    // Every reply gets an answer; the length field counts what follows it.
    if (response.size() < 9 || static_cast<unsigned char>(response[5]) != response.size() - 6)
        __builtin_trap();
    if (!answer.good && response.size() != 9)
        __builtin_trap();
    // A read carries exactly the bytes its quantity needs.
    if (answer.good && t.context.function == 3 &&
        response.size() != 9 + static_cast<std::size_t>(t.context.byteCount))
        __builtin_trap();
    if (answer.good && t.context.function <= 2 &&
        response.size() != 9 + static_cast<std::size_t>((t.context.bitQuantity + 7) / 8))
        __builtin_trap();
    return 0;
}
