#pragma once

// PLC values on the link: 1, 2 or 4 bytes, least significant byte first, two uppercase
// hex characters per byte.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plc {

// Value of `len` bytes (1, 2 or 4) from hex data, least significant byte first: one byte
// gives 0..255, two bytes a signed 16-bit value, four bytes a signed 32-bit value.
// Returns nullopt when the data is shorter than `len` bytes or holds a non-hex digit.
std::optional<std::int32_t> decodeValue(std::string_view hexData, int len);

// Value from bytes already in memory order (least significant first), same rules.
std::int32_t valueFromBytes(const std::uint8_t *bytes, int len);

// Hex data of `len` bytes, least significant byte first; a value wider than `len` bytes
// keeps its low bytes (0x12345 as 2 bytes is "4523", -1 as 2 bytes "FFFF").
std::string encodeValue(std::int64_t value, int len);

// Whether `value` fits what a device holds, so nothing is cut on the way: a bit holds 0 or 1;
// one byte -128..255, two bytes -32768..65535 (a value read either signed or unsigned);
// four bytes any 32-bit value, signed or unsigned.
bool fitsDevice(std::int64_t value, int len, bool bit);
// The same for a device of `bits` bits (a K-form KnM0 holds 4n): 1 bit holds 0 or 1, more
// bits hold -2^(bits-1) .. 2^bits - 1.
bool fitsBits(std::int64_t value, int bits);

// Bytes from hex characters; nullopt on an odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> hexToBytes(std::string_view hex);
std::string bytesToHex(const std::uint8_t *bytes, std::size_t count);

// Value of one hex digit, -1 when it is not one (either case accepted). Inline: parsers
// pass it for every character.
inline int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}
// Value of a field of 1 to 7 hex digits (a station, an address, a count); -1 when the field is
// empty, longer, or holds a character that is not a hex digit.
int hexNumber(std::string_view text);

// The length a value starting at byte address `address` has when only the address is known:
// 1 below 0x800 (bit area), 0 for odd addresses from 0x800 (no value starts there), 4 for the
// 32-bit counters 0x1A00..0x1ADF, 2 for the other even addresses.
int valueLengthAt(int address);

} // namespace plc
