#include "replylength.h"

#include "linkframer.h"

namespace netbridge {

namespace {

constexpr unsigned char kStx = 0x02;
constexpr int kOtherCommands = 10;

struct LengthRow {
    int command;
    int length; // for the memory reads: the length without data
    bool perByte;
};

constexpr LengthRow kLengths[] = {
    {0x03, 14, false},  {0x05, 27, false},  {0x07, 11, false}, {0x10, 202, false},
    {0x12, 202, false}, {0x13, 24, false},  {0x15, 12, false}, {0x20, 25, false},
    {0x22, 266, false}, {0x31, 266, false}, {0x50, 10, true},  {0x51, 10, true},
};

} // namespace

int ExpectedReplyLength(std::string_view frame)
{
    // STX with or without its parity bit: both are the same request on a 7-bit line.
    if (frame.empty() || (static_cast<unsigned char>(frame[0]) & 0x7F) != kStx)
        return 0;
    const int command = hexPairAt(frame, 3);
    for (const auto &row : kLengths)
        if (row.command == command) {
            if (!row.perByte)
                return row.length;
            const int count = hexPairAt(frame, 9);
            return row.length + 2 * (count > 0 ? count : 0);
        }
    return kOtherCommands;
}

} // namespace netbridge
