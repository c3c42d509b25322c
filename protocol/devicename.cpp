/*
 * Turns PLC device names into addresses in the shared memory image. parseDeviceName splits a name
 * into its letter, number and K digit. byteAddressOf and bitAddressOf then map that result through
 * their own base offsets, and heldBits uses the same parse to size the value a name holds. A
 * number above 32767 fails both mappings, while an unknown letter fails only the bit mapping.
 */
#include "protocol/devicename.h"

#include <algorithm>

namespace plc {

namespace {

constexpr int kMaxNumber = 32767;

bool isBitLetter(char c)
{
    return c == 'X' || c == 'Y' || c == 'M' || c == 'S';
}

// Reads digits of `base` until the first other character; an empty number is 0.
int readNumber(std::string_view digits, int base, bool &tooLarge)
{
    // A long holds one step past the limit without overflow. Reading stops at the first character
    // that is not a digit of base, so octal "17" gives 15 and "18" gives 1; any value above 32767
    // along the way sets tooLarge and returns 0.
    long value = 0;
    for (char c : digits) {
        const int d = c - '0';
        if (d < 0 || d >= base)
            break;
        value = value * base + d;
        if (value > kMaxNumber) {
            tooLarge = true;
            return 0;
        }
    }
    return static_cast<int>(value);
}

std::string tooLargeError(std::string_view name)
{
    return "Overflow: the number of " + std::string(name) + " is above 32767";
}

} // namespace

int heldBits(std::string_view name, int length, bool bit)
{
    if (bit)
        return 1;
    const DeviceName n = parseDeviceName(name);
    // Example: K2M0 mapped to 2 bytes holds min(8, 16) = 8 bits; a K digit of 0 falls back to 8
    // bits per byte.
    if (n.kForm && n.kDigit >= 1)
        return std::min(4 * n.kDigit, 8 * length);
    return 8 * length;
}

std::string unknownDeviceMessage(std::string_view name)
{
    return "Error : no " + std::string(name);
}

DeviceName parseDeviceName(std::string_view name)
{
    DeviceName d;
    if (name.empty())
        return d;
    std::string_view digits;
    // A K-form needs a bit letter as its third character: K4M0 gives letter M and digits "0".
    // Otherwise the first character is the letter.
    if (name[0] == 'K' && name.size() >= 3 && isBitLetter(name[2])) {
        d.kForm = true;
        d.letter = name[2];
        digits = name.substr(3);
    } else {
        d.letter = name[0];
        digits = name.substr(1);
    }
    // Set for any name that has a digit after a leading 'K', K-form or not: K4D0 reads as letter
    // K, number 4 and kDigit 4.
    if (name[0] == 'K' && name.size() >= 2 && name[1] >= '0' && name[1] <= '9')
        d.kDigit = name[1] - '0';
    // Octal also applies to a K-form's letter, so K4X10 reads as number 8.
    const int base = (d.letter == 'X' || d.letter == 'Y') ? 8 : 10;
    d.number = readNumber(digits, base, d.tooLarge);
    return d;
}

DeviceAddress byteAddressOf(std::string_view name, const DeviceMessage &message)
{
    const DeviceName d = parseDeviceName(name);
    if (d.tooLarge)
        return {false, 0, 1, tooLargeError(name)};
    const int n = d.number;
    DeviceAddress a{true, 0, 1, {}};
    switch (d.letter) {
    case 'X': a.address = n / 8; break;
    case 'Y': a.address = 0x40 + n / 8; break;
    // Bit devices pack 8 to a byte: M100 maps to 0x80 + 12 = 0x8C, and M9000 starts a separate
    // block at 0x3E0.
    case 'M': a.address = n < 9000 ? 0x80 + n / 8 : 0x3E0 + (n - 9000) / 8; break;
    case 'S': a.address = 0x300 + n / 8; break;
    case 'T': a = {true, 0x1400 + 2 * n, 2, {}}; break;
    // Counters from C200 on take 4 bytes each, starting at 0x1A00.
    case 'C': a = n < 200 ? DeviceAddress{true, 0x1800 + 2 * n, 2, {}}
                          : DeviceAddress{true, 0x1A00 + 4 * (n - 200), 4, {}};
        break;
    case 'D': a = {true, n < 9000 ? 0x1C00 + 2 * n : 0x1600 + 2 * (n - 9000), 2, {}}; break;
    default:
        // An unknown letter, including 'K', is only reported, and only when a message callback is
        // set; the result stays at address 0 and still succeeds.
        if (message)
            message(unknownDeviceMessage(name));
        break;
    }
    // The K digit sets the word width whether or not the rest of the name is a K-form.
    if (d.kDigit >= 1 && d.kDigit <= 4)
        a.length = 2;
    else if (d.kDigit >= 5 && d.kDigit <= 8)
        a.length = 4;
    return a;
}

DeviceAddress bitAddressOf(std::string_view name)
{
    if (name.empty())
        return {false, 0, 1, "No device name"};
    // The bit mapping always takes the first character as the letter, so a K-form has none.
    DeviceName d = parseDeviceName(name);
    // Checked before tooLarge, so an overlong K-form is reported as not a bit device.
    if (d.kForm)
        return {false, 0, 1, std::string(name) + " is not a bit device"};
    if (d.tooLarge)
        return {false, 0, 1, tooLargeError(name)};
    const int n = d.number;
    // Each letter gets its own bit range: Y10 is octal 8, so its bit address is 0x200 + 8 = 0x208.
    switch (name[0]) {
    case 'X': return {true, n, 1, {}};
    case 'Y': return {true, 0x200 + n, 1, {}};
    case 'M': return {true, n < 9000 ? 0x400 + n : 0x1F00 + (n - 9000), 1, {}};
    case 'S': return {true, 0x1800 + n, 1, {}};
    case 'T': return {true, 0x1C00 + n, 1, {}};
    case 'C': return {true, 0x1D00 + n, 1, {}};
    default: return {false, 0, 1, std::string(name) + " is not a bit device"};
    }
}

} // namespace plc
