/*
 * Checks link frames in both directions, using hexPairAt from the framer and a table of commands.
 * checkRequest accepts a frame cut by LinkFramer only when it holds printable characters, a hex
 * station and command, a right 7-bit checksum, a known command and the data length that command
 * takes. cutReply scans bytes read from the line for the first ACK or NAK frame with a right
 * checksum that matches the request's station and command. Both functions mask off bit 7 of every
 * byte before comparing.
 */
#include "linkcheck.h"

#include "linkframer.h"

#include "protocol/linkframe.h"

namespace netbridge {

namespace {

using plc::ACK;
using plc::ETX;
using plc::NAK;
using plc::STX;
constexpr int kAnyLength = -1;   // the link leaves the request data open
// The data is a four-character address, a two-character count, then count bytes as two hex
// characters each. For example, count 3 needs 6 + 2 * 3 = 12 data characters.
constexpr int kCountedData = -2; // address, count and count data bytes ("60", "61")

char low7(char c)
{
    return static_cast<char>(c & 0x7F);
}

struct CommandRow {
    int command; // the two digits read as hex, as ExpectedReplyLength reads them
    int dataLength;
    // Left at 0, only dataLength fits; for 0x08 this allows one or two data characters.
    int longestData = 0; // above dataLength: lengths from dataLength to this one
};

// Every command of the link with the request data it takes.
constexpr CommandRow kCommands[] = {
    {0x02, 0},
    {0x03, 0},
    {0x05, kAnyLength},
    {0x06, 17},
    {0x07, kAnyLength},
    {0x08, 1, 2},
    {0x10, kAnyLength},
    {0x11, 192},
    {0x12, 0},
    {0x13, kAnyLength},
    {0x14, 14},
    {0x15, 0},
    {0x20, 0},
    {0x21, 15},
    {0x22, kAnyLength},
    {0x23, 260},
    {0x30, 260},
    {0x31, kAnyLength},
    {0x32, 0},
    {0x33, 0},
    {0x50, 6},
    {0x51, 6},
    {0x60, kCountedData},
    {0x61, kCountedData},
    {0x70, 4},
    {0x71, 4},
    {0x80, 8},
    {0x81, 8},
    {0x83, 0},
};

// Commands whose data are addresses, counts and bytes: hex digits only.
bool hexData(int command)
{
    return command == 0x50 || command == 0x51 || command == 0x60 || command == 0x61 ||
           command == 0x70 || command == 0x71;
}

// For example, "00" sums to 0x30 + 0x30 = 0x60; only the low byte is kept, because the frame
// carries two hex characters.
unsigned sum7(std::string_view bytes)
{
    unsigned sum = 0;
    for (char c : bytes)
        sum += static_cast<unsigned char>(low7(c));
    return sum & 0xFF;
}

} // namespace

RequestCheck checkRequest(std::string_view frame)
{
    const std::size_t n = frame.size();
    // The shortest frame is STX, two station characters, two command characters, ETX and two
    // checksum characters: 8 bytes.
    if (n < 8 || low7(frame[0]) != STX || low7(frame[n - 3]) != ETX)
        return RequestCheck::NotAFrame;
    // Everything strictly between STX and ETX must be 0x20 or above once bit 7 is cleared.
    for (std::size_t i = 1; i + 3 < n; ++i)
        if (static_cast<unsigned char>(low7(frame[i])) < 0x20)
            return RequestCheck::NotAFrame;
    const int command = hexPairAt(frame, 3);
    if (hexPairAt(frame, 1) < 0 || command < 0)
        return RequestCheck::NotAFrame;
    // The checksum covers station through ETX, which is n - 3 characters from index 1.
    if (hexPairAt(frame, n - 2) != static_cast<int>(sum7(frame.substr(1, n - 3))))
        return RequestCheck::BadChecksum;
    const CommandRow *row = nullptr;
    for (const CommandRow &r : kCommands)
        if (r.command == command)
            row = &r;
    if (!row)
        return RequestCheck::UnknownCommand;
    const std::string_view data = frame.substr(5, n - 8);
    // An odd data length leaves a single character at the end; hexPairAt returns -1 for it, so
    // that also gives WrongLength.
    if (hexData(command))
        for (std::size_t i = 0; i < data.size(); i += 2)
            if (hexPairAt(data, i) < 0)
                return RequestCheck::WrongLength;
    const auto length = static_cast<int>(data.size());
    switch (row->dataLength) {
    case kAnyLength:
        return RequestCheck::Valid;
    case kCountedData: {
        // The count sits after the four address characters; a count of zero is refused.
        const int count = hexPairAt(data, 4);
        return count > 0 && length == 6 + 2 * count ? RequestCheck::Valid
                                                    : RequestCheck::WrongLength;
    }
    default:
        return length == row->dataLength || (length > row->dataLength && length <= row->longestData)
                   ? RequestCheck::Valid
                   : RequestCheck::WrongLength;
    }
}

ReplyCut cutReply(std::string_view request, std::string_view received)
{
    ReplyCut cut;
    const std::size_t n = received.size();
    const bool anyStation =
        request.size() > 2 && low7(request[1]) == '0' && low7(request[2]) == '0';
    const auto same = [&](std::size_t at, std::size_t from) {
        return request.size() > from + 2 && low7(request[from]) == low7(received[at]) &&
               low7(request[from + 1]) == low7(received[at + 1]);
    };
    // A reply needs at least 10 bytes: lead, station, command, status, ETX and checksum.
    for (std::size_t i = 0; i + 10 <= n; ++i) {
        const char lead = low7(received[i]);
        if (lead != ACK && lead != NAK)
            continue;
        // lead, station, command, status or error code, data, ETX, checksum
        std::size_t etx = i + 1;
        // The search also stops at ACK, NAK or STX, so a frame cut short by a new one is never
        // joined to the next frame's ETX.
        while (etx < n && low7(received[etx]) != ETX && low7(received[etx]) != ACK &&
               low7(received[etx]) != NAK && low7(received[etx]) != STX)
            ++etx;
        // The ETX must have both checksum characters inside the buffer and at least seven
        // characters (lead through status) before it.
        if (etx + 2 >= n || low7(received[etx]) != ETX || etx < i + 7)
            continue;
        if (hexPairAt(received, etx + 1) != static_cast<int>(sum7(received.substr(i + 1, etx - i))))
            continue;
        if ((anyStation || same(i + 1, 1)) && same(i + 3, 3)) {
            cut.offset = i;
            cut.length = etx + 3 - i;
            return cut;
        }
        cut.otherFrame = true;
        // After the loop's ++i, scanning resumes at the first byte after this frame's checksum.
        i = etx + 2;
    }
    return cut;
}

} // namespace netbridge
