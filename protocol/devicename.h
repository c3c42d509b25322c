#pragma once

// PLC device names ("X10", "D100", "M9000", "K4M0") and the shared memory map.
//
// Byte mapping: a name becomes a byte address and a value length (1, 2 or 4 bytes).
// Bit mapping: a bit device becomes a bit address = byte address * 8 + bit number.
// X and Y are numbered in octal, every other letter in decimal.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace plc {

// The PLC memory image that every program shares: byte addresses 0..kLastByteAddress and
// bit addresses 0..kLastBitAddress (both inclusive).
inline constexpr int kLastByteAddress = 0x5C00;
inline constexpr int kLastBitAddress = 0x2000;

constexpr bool isInImage(int byteAddress, int length)
{
    return byteAddress >= 0 && length >= 1 && byteAddress + length - 1 <= kLastByteAddress;
}
constexpr bool isInBitArea(int bitAddress) { return bitAddress >= 0 && bitAddress <= kLastBitAddress; }

// How a name reads before it is mapped.
struct DeviceName {
    char letter = 0;      // the device letter ('K' for a K-form whose third character is no bit letter)
    int number = 0;       // the device number; octal for X and Y
    int kDigit = 0;       // the digit after a leading 'K', 0 when the name does not start with 'K'
    bool kForm = false;   // "K" digit + X/Y/M/S name: a word made of bit devices
    bool tooLarge = false; // the number does not fit a 16-bit signed integer
};

DeviceName parseDeviceName(std::string_view name);

struct DeviceAddress {
    bool ok = false;
    int address = 0;
    int length = 1;
    std::string error; // why the call failed when ok is false
};

// Receives "Error : no <name>" for a letter outside the map; the byte mapping then gives
// address 0 and still succeeds, as callers of the link have always relied on.
using DeviceMessage = std::function<void(const std::string &)>;

// Byte address and length of a name. Fails (ok false) only when the number is above 32767.
DeviceAddress byteAddressOf(std::string_view name, const DeviceMessage &message);

// Bit address of a bit device (X, Y, M, S, T contact, C contact); length is 1. Fails for any
// other letter, a K-form, or a number above 32767.
DeviceAddress bitAddressOf(std::string_view name);

// How many bits a device named `name` (mapped to `length` bytes, or a bit when `bit`) holds:
// 1 for a bit, 4n for a K-form KnM0 (at most the mapped bytes), else 8 per byte. A value
// must fit them (plc::fitsBits) before it is written.
int heldBits(std::string_view name, int length, bool bit);

// The message the byte mapping gives for a name whose letter is not in the map.
std::string unknownDeviceMessage(std::string_view name);

} // namespace plc
