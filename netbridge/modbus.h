#pragma once

// Modbus TCP requests turned into PLC link frames, and PLC replies turned back into Modbus
// responses. Plain C++ so the fuzzers and the engine share it; bytes travel in std::string.
//
// A request as received: 0-1 transaction id, 2-3 protocol id, 4-5 length, 6 unit id,
// 7 function, 8-9 starting address, 10-11 value or quantity, for functions 15 and 16 byte 12
// the byte count and the data from byte 13 (all big-endian).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netbridge {

// What a translated request needs to turn its PLC reply into a response. It travels with the
// queued request, so two requests in the queue never answer each other.
struct ModbusContext {
    std::string request; // the request bytes as received
    std::uint8_t function = 0;
    std::string command;         // the PLC command written ("50", "60", "70", "71")
    int byteCount = 0;           // bytes read (from the PLC) or written
    int expectedReplyLength = 0; // of a good PLC reply
    bool checkStation = false;   // the station box holds a number other than 0
    int bitOffset = 0;           // bit reads: the first bit asked for within the first byte
    int bitQuantity = 0;         // bit reads: the bits asked for
    bool swapRegisters = false;  // registers travel high byte first ("RegisterByteOrder" big)
};

enum class ModbusOutcome {
    Frame,     // `frame` goes to the PLC
    Exception, // answer `exceptionCode` at once
    Dropped,   // not a Modbus request (protocol id other than 0, no function code): no answer
};

struct ModbusTranslation {
    ModbusOutcome outcome = ModbusOutcome::Dropped;
    std::string frame;
    std::uint8_t exceptionCode = 0;
    std::string message; // log line of a refused request ("Wrong Function!"), may be empty
    bool readLimitExceeded = false; // a register read above 64: the "Read up to 64" line too
    ModbusContext context;
    int address = 0; // the request's starting address, for the error log's summary
};

// How the gateway serves its masters; the window and the settings set it.
struct ModbusOptions {
    int stationBox = 0;      // 0: every frame to station 00; else to the unit identifier
    bool bigEndianRegisters = false; // "RegisterByteOrder" big: D0 = 0x1234 reads as 12 34
};

inline constexpr int kMaxReadRegisters = 64;
inline constexpr int kMaxModbusReadRegisters = 125; // the protocol's own limit
inline constexpr int kMaxReadCoils = 2000;
inline constexpr int kMaxWriteCoils = 1968;
inline constexpr int kMaxWriteRegisters = 123;
inline constexpr int kMaxReadBytes = 128; // PLC bytes one read frame may ask for

// Exception codes of the Modbus application protocol that the gateway answers with.
inline constexpr std::uint8_t kIllegalFunction = 1;
inline constexpr std::uint8_t kIllegalAddress = 2;
inline constexpr std::uint8_t kIllegalValue = 3;
inline constexpr std::uint8_t kDeviceFailure = 4;    // the PLC refused with an error code
inline constexpr std::uint8_t kDeviceBusy = 6;       // the gateway's queue is full
inline constexpr std::uint8_t kTargetNoResponse = 0x0B;

// PLC byte address of a Modbus coil (kind 0) or register (kind 4); nullopt outside the map,
// which the caller answers with exception 2.
std::optional<int> MapModbusAddress(int kind, int address);

// Translates one whole request. A station box outside 0..255 refuses it with exception 2.
// Every Modbus request gets a frame or an exception; only bytes that are not Modbus (protocol
// id other than 0, fewer than 8 bytes) are dropped. Never reads past the end of `request`.
ModbusTranslation ModbusToPlc(std::string_view request, const ModbusOptions &options);
inline ModbusTranslation ModbusToPlc(std::string_view request, int stationBox)
{
    return ModbusToPlc(request, ModbusOptions{stationBox, false});
}

struct ModbusAnswer {
    bool good = false;    // the PLC's data or echo; otherwise an exception response
    std::string response; // what goes back to the master
    std::string plcError; // the PLC's two-character error code (exception 4)
};

// The Modbus response to a PLC reply (bytes as read from the line): the data or echo when the
// reply passes every check (length, ACK, checksum, station, command, status "00"); exception
// 4 when it is a well-formed PLC error reply; exception 0x0B when it is spoiled.
ModbusAnswer PlcToModbus(std::string_view reply, const ModbusContext &context);

// The nine-byte exception response to `request` (which holds at least 8 bytes).
std::string ModbusException(std::string_view request, std::uint8_t code);

// Splits a Modbus TCP byte stream into requests by the MBAP length field, so several
// requests in one arrival and one request over several arrivals are both framed right.
class MbapFramer
{
  public:
    // The largest MBAP length field of a valid request (unit id + a 253-byte PDU).
    static constexpr int kMaxLengthField = 254;
    // Appends `bytes` (arriving at `nowMs`, a monotonic clock) and returns every request
    // completed by them. A length field of 0 or above kMaxLengthField cannot start a
    // request: the buffered bytes are dropped. A partial request older than `staleMs` is
    // dropped before the new bytes are added, so a truncated header cannot put the stream
    // out of step for good.
    std::vector<std::string> feed(std::string_view bytes, std::int64_t nowMs = 0,
                                  std::int64_t staleMs = -1);
    void clear() { m_buffer.clear(); }
    std::size_t pending() const { return m_buffer.size(); }

  private:
    std::string m_buffer;
    std::int64_t m_since = 0; // when the buffered partial request began
};

} // namespace netbridge
