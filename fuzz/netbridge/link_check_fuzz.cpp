// The gateway's two edges see whatever a client or the line sends: a request is checked
// before it may use the line, and the one reply frame is cut out of what the line returned.
// Byte 0 says how many of the following bytes are the request; the rest is what was read.

#include "netbridge/linkcheck.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

char low7(char c) { return static_cast<char>(c & 0x7F); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::size_t split = data[0] < rest.size() ? data[0] : rest.size();
    const std::string_view request = rest.substr(0, split);
    const std::string_view received = rest.substr(split);

    if (netbridge::checkRequest(request) == netbridge::RequestCheck::Valid &&
        (request.empty() || low7(request.front()) != 0x02))
        __builtin_trap(); // a request starts with STX

    const netbridge::ReplyCut cut = netbridge::cutReply(request, received);
    if (!cut.found())
        return 0;
    // The cut lies inside what was read, is one ACK/NAK .. ETX + checksum frame, and cutting
    // it again gives the whole of it.
    if (cut.offset + cut.length > received.size() || cut.length < 10)
        __builtin_trap();
    const std::string_view frame = received.substr(cut.offset, cut.length);
    if ((low7(frame.front()) != 0x06 && low7(frame.front()) != 0x15) ||
        low7(frame[frame.size() - 3]) != 0x03)
        __builtin_trap();
    const netbridge::ReplyCut again = netbridge::cutReply(request, frame);
    if (again.offset != 0 || again.length != cut.length)
        __builtin_trap();
    return 0;
}
