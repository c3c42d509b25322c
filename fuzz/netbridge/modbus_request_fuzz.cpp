// Modbus TCP requests come from any master on the network: framing by the MBAP length and
// the translation into a link frame must hold for any bytes.
// Byte 0 is the station box, byte 1 where the stream is cut into two arrivals.

#include "netbridge/modbus.h"
#include "netbridge/linkframer.h"
#include "netbridge/replylength.h"
#include "protocol/linkframe.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const int stationBox = data[0] == 0xFF ? 256 : data[0] % 3; // 0, 1, 2 and out of range
    const std::string_view stream(reinterpret_cast<const char *>(data + 2), size - 2);
    const std::size_t cut = std::min<std::size_t>(data[1], stream.size());

    netbridge::MbapFramer framer;
    auto requests = framer.feed(stream.substr(0, cut), 0, 500);
    const auto rest = framer.feed(stream.substr(cut), data[1] & 1 ? 1000 : 100, 500);
    requests.insert(requests.end(), rest.begin(), rest.end());
    for (const std::string &request : requests) {
        if (request.size() < 7 || request.size() > 6 + netbridge::MbapFramer::kMaxLengthField)
            __builtin_trap(); // the framer hands out whole requests only
        const auto t = netbridge::ModbusToPlc(
            request, netbridge::ModbusOptions{stationBox, (data[0] & 0x80) != 0});
        switch (t.outcome) {
        case netbridge::ModbusOutcome::Frame: {
            // A frame is a whole link request: STX .. ETX and its checksum, within 601 bytes.
            const std::string &f = t.frame;
            if (f.size() < 8 || f.size() > 601 || f[0] != plc::STX || f[f.size() - 3] != plc::ETX ||
                plc::checksum(std::string_view(f).substr(1, f.size() - 3)) !=
                    f.substr(f.size() - 2))
                __builtin_trap();
            if (t.context.expectedReplyLength < 10 || t.context.byteCount > 255)
                __builtin_trap();
            (void)netbridge::ExpectedReplyLength(f);
            break;
        }
        case netbridge::ModbusOutcome::Exception:
            if (netbridge::ModbusException(request, t.exceptionCode).size() != 9)
                __builtin_trap();
            break;
        default:
            break;
        }
    }
    (void)netbridge::ExpectedReplyLength(stream);
    // Link frames over UDP and TCP: whatever comes out is one whole frame.
    netbridge::LinkFramer link;
    for (const std::string &frame : link.feed(stream, 0, 500)) {
        if (frame.size() < 4 || (frame[0] & 0x7F) != plc::STX ||
            (frame[frame.size() - 3] & 0x7F) != plc::ETX || frame.size() > link.kMaxFrame + 1)
            __builtin_trap();
        (void)netbridge::replyAnswers(frame, stream);
    }
    return 0;
}
