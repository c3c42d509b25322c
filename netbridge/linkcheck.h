#pragma once

// Link frames checked at the gateway's two edges. A frame from the network may use the line
// only when the PLC can take it as a request; of what the PLC sends back, only the one frame
// that answers the request goes out, so a stream client never reads a reply meant for the
// request before, and a spoiled reply reaches nobody. Plain C++ for the fuzzers.

#include <cstddef>
#include <string_view>

namespace netbridge {

enum class RequestCheck {
    Valid,
    NotAFrame,      // no STX .. ETX frame with hex station and command, or control bytes inside
    BadChecksum,    // the two characters after ETX are not the sum of the frame
    UnknownCommand, // no command of the link
    WrongLength,    // the data is not what the command takes
};

// Whether `frame` (STX .. ETX + two checksum characters, as LinkFramer cuts it; bit 7 of each
// byte ignored) is a request the PLC can take: checksum right, a command of the link, and the
// data that command takes. Commands whose request data the link leaves open take any data.
RequestCheck checkRequest(std::string_view frame);

// Where the answer to a request lies in the bytes read from the line.
struct ReplyCut {
    std::size_t offset = 0;
    std::size_t length = 0; // 0: no frame in the bytes answers the request
    // A whole frame with a right checksum that names another station or command was seen:
    // a late answer to another request rather than a spoiled one.
    bool otherFrame = false;
    bool found() const { return length > 0; }
};

// The first complete ACK or NAK frame in `received` with a right checksum that names the
// request's command and station (any station when the request went to station 00). Bytes
// before it, after it, and frames that fail are not part of the cut.
ReplyCut cutReply(std::string_view request, std::string_view received);

} // namespace netbridge
