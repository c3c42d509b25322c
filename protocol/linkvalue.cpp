/*
 * Converts PLC values between integers and the link's hex text, checks whether a value fits a
 * device's width, and gives a value's width from its byte address. Decoding goes from hex to bytes
 * with hexToBytes and from bytes to an integer with valueFromBytes; encoding writes the low bytes
 * least significant first through hexField.
 */
#include "protocol/linkvalue.h"

#include "protocol/linkframe.h"

namespace plc {

bool fitsBits(std::int64_t value, int bits)
{
    // A single bit is the only width without negative values.
    if (bits == 1)
        return value == 0 || value == 1;
    if (bits < 2 || bits > 32)
        return false;
    // For 8 bits this is -128..255; for 32 bits the upper bound 2^32 - 1 still fits in int64.
    return value >= -(std::int64_t{1} << (bits - 1)) && value <= (std::int64_t{1} << bits) - 1;
}

bool fitsDevice(std::int64_t value, int len, bool bit)
{
    if (bit)
        return fitsBits(value, 1);
    // Any other len fails, so 3 bytes is refused even for 0.
    return (len == 1 || len == 2 || len == 4) && fitsBits(value, 8 * len);
}

int hexNumber(std::string_view text)
{
    // Seven digits at most keep the value below 0x10000000, inside a 32-bit int.
    if (text.empty() || text.size() > 7)
        return -1;
    int value = 0;
    for (char c : text) {
        const int d = hexDigit(c);
        if (d < 0)
            return -1;
        value = value * 16 + d;
    }
    return value;
}

std::optional<std::vector<std::uint8_t>> hexToBytes(std::string_view hex)
{
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    // Two characters per step; the odd-length check guarantees hex[i + 1] exists.
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexDigit(hex[i]);
        const int lo = hexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return bytes;
}

std::string bytesToHex(const std::uint8_t *bytes, std::size_t count)
{
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i)
        out += hexField(bytes[i], 2);
    return out;
}

std::int32_t valueFromBytes(const std::uint8_t *bytes, int len)
{
    switch (len) {
    case 1:
        return bytes[0];
    case 2:
        // The int16_t cast sign-extends: bytes 0xFF 0xFF give -1, bytes 0x34 0x12 give 0x1234.
        return static_cast<std::int16_t>(bytes[0] | (bytes[1] << 8));
    case 4:
        // Built in uint32_t so shifting the top byte by 24 cannot overflow a signed int; the final
        // cast turns 0xFFFFFFFF into -1.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes[0])
                                         | static_cast<std::uint32_t>(bytes[1]) << 8
                                         | static_cast<std::uint32_t>(bytes[2]) << 16
                                         | static_cast<std::uint32_t>(bytes[3]) << 24);
    default:
        // Widths other than 1, 2 and 4 give 0 without reading any byte.
        return 0;
    }
}

std::optional<std::int32_t> decodeValue(std::string_view hexData, int len)
{
    if (len != 1 && len != 2 && len != 4)
        return std::nullopt;
    if (hexData.size() < static_cast<std::size_t>(2 * len))
        return std::nullopt;
    // Only the first 2 * len characters are converted; the rest is ignored.
    const auto bytes = hexToBytes(hexData.substr(0, static_cast<std::size_t>(2 * len)));
    if (!bytes)
        return std::nullopt;
    return valueFromBytes(bytes->data(), len);
}

std::string encodeValue(std::int64_t value, int len)
{
    // Unsigned so the shifts bring in zeros; 0x1234 with len 2 becomes "3412".
    auto bits = static_cast<std::uint64_t>(value);
    std::string out;
    out.reserve(static_cast<std::size_t>(2 * len));
    for (int i = 0; i < len; ++i) {
        out += hexField(static_cast<std::int64_t>(bits & 0xFF), 2);
        bits >>= 8;
    }
    return out;
}

int valueLengthAt(int address)
{
    // For example 0x7FF gives 1, 0x801 gives 0, 0x1A02 gives 4 and 0x1AE0 gives 2.
    if (address < 0x800)
        return 1;
    if (address % 2 != 0)
        return 0;
    if (address >= 0x1A00 && address <= 0x1ADF)
        return 4;
    return 2;
}

} // namespace plc
