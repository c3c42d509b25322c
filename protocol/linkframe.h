#pragma once

// Frames of the PLC link: a half-duplex, printable-ASCII master/slave protocol.
//
//   request  STX station(2) command(2) data ETX checksum(2)
//   response ACK station(2) command(2) status(2) data ETX checksum(2)
//
// The checksum is the sum of the characters from the first station character up to and
// including ETX, modulo 256, as two uppercase hex digits.

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

namespace plc {

inline constexpr char STX = 0x02;
inline constexpr char ETX = 0x03;
inline constexpr char ACK = 0x06;
inline constexpr char NAK = 0x15;

// Length of an error response, and of every response that carries no data.
inline constexpr int kShortResponseLength = 10;

// Result of one exchange. The values are the protocol's own and reach users and logs.
enum class LinkResult : int {
    Ok = 0,
    NoResponse = 1,    // nothing received before the deadline
    WrongLength = 2,   // neither the expected length nor 10
    NoAck = 4,         // first character not ACK (a NAK counts the same)
    WrongStation = 8,  // station characters differ from the request's
    WrongCommand = 16, // command characters differ from the request's
    NoEtx = 32,        // ETX not where it belongs
    BadChecksum = 64,  // checksum differs
    PlcError = 128,    // a well-formed error response; the PLC's code is in the check
};

// Uppercase hex, zero-padded to `width`; a longer value keeps its rightmost digits, so a
// negative value gives its low bits (-1 with width 2 is "FF").
std::string hexField(std::int64_t value, int width);

// Checksum of `summed` (the characters from station up to and including ETX).
std::string checksum(std::string_view summed);

// A request frame for `station` (only its low 8 bits reach the wire) with a two-character
// command code and already encoded command data.
std::string buildRequest(int station, std::string_view command, std::string_view data = {});

// A response frame as the PLC sends it: ACK, station, command, the status ("00" or the
// PLC's error code), data, ETX, checksum.
std::string buildResponse(int station, std::string_view command, std::string_view status,
                          std::string_view data = {});

// Request data of the memory and bit commands.
std::string readRequestData(int byteAddress, int count);                          // "50", "51"
std::string writeRequestData(int byteAddress, std::string_view dataHex);          // "60", "61"
std::string bitRequestData(int bitAddress);                                       // "70", "71"

// Expected total length of a good response that carries `dataBytes` bytes.
constexpr int responseLength(int dataBytes) { return kShortResponseLength + 2 * dataBytes; }

// Expected response length of a command whose answer length the command fixes; for the
// memory reads "50"/"51" pass the byte count. Returns 10 for commands without data.
int expectedResponseLength(std::string_view command, int readCount = 0);

struct ResponseCheck {
    LinkResult result = LinkResult::NoResponse;
    std::string plcError; // the PLC's two-character error code when result is PlcError
};

// Checks `response` against the request's station and command characters, in the protocol's
// fixed order: the first failing test decides. A good 10-character reply to a request that
// expects data is a success (result 0) without data: callers that decode data must check that
// responseData() holds as much as they asked for.
ResponseCheck checkResponse(std::string_view response, std::string_view stationChars,
                            std::string_view command, int expectedLength);

// The data characters of a good response (between the status and ETX). Empty when the
// response is too short to hold any.
std::string_view responseData(std::string_view response);

// The line's own-parity mode: an 8-bit line carries 7 data bits with even parity made by
// the program. On sending bit 7 is set when the low seven bits hold an odd number of ones;
// on receipt bit 7 is cleared and the parity is not tested.
std::string addEvenParity(std::string_view frame);
std::string stripParity(std::string_view received);
char withEvenParity(char c);
// The one definition of the parity transform, for whoever makes the parity in software (this
// protocol's own-parity mode, or the serial line running a 7-bit setting on an 8-bit
// device): `c` with bit 7 set so the eight bits have even ('e') or odd ('o') parity, and
// back with bit 7 cleared.
// Inline: a frame passes them for every character.
// Bit 7 of each 7-bit character for even parity: set where the character has an odd number
// of ones. A table, as the gateway makes the bit for every character it writes.
inline constexpr std::array<unsigned char, 128> kEvenParityBits = [] {
    std::array<unsigned char, 128> bits{};
    for (unsigned i = 0; i < bits.size(); ++i)
        bits[i] = std::popcount(i) % 2 ? 0x80 : 0;
    return bits;
}();

inline char withParityBit(char c, char parity)
{
    const auto low = static_cast<unsigned>(static_cast<unsigned char>(c) & 0x7F);
    const unsigned bit = kEvenParityBits[low] ^ (parity == 'o' ? 0x80u : 0u);
    return static_cast<char>(low | bit);
}
inline char withoutParityBit(char c)
{
    return static_cast<char>(static_cast<unsigned char>(c) & 0x7F);
}

} // namespace plc
