#pragma once

// How many bytes the PLC's reply to a forwarded link frame holds, so the receive step can stop
// as soon as they are in rather than waiting for the line to go quiet.

#include <string_view>

namespace netbridge {

// Expected reply length of `frame`, 0 when unknown. A frame that starts with STX, with its
// parity bit (0x82) or without (0x02), gets a length: its command (bytes 3 and 4, bit 7
// cleared, read as a hex number) picks it from the table; "50" and "51" add two per byte of
// the count in bytes 9 and 10. Every other frame is unknown.
int ExpectedReplyLength(std::string_view frame);

} // namespace netbridge
