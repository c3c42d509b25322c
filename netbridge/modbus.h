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
    int byteCount = 0;           // bytes read or written
    int expectedReplyLength = 0; // of a good PLC reply
    int station = 0;             // written into the frame
    bool checkStation = false;   // the station box holds a number other than 0
};

enum class ModbusOutcome {
    Frame,            // `frame` goes to the PLC
    Exception,        // answer `exceptionCode` at once
    TooManyRegisters, // a read of more than 64 registers: log line, no answer
    Ignored,          // too short for its function: no answer, no frame
};

struct ModbusTranslation {
    ModbusOutcome outcome = ModbusOutcome::Ignored;
    std::string frame;
    std::uint8_t exceptionCode = 0;
    std::string message; // log line of a refused request ("Wrong Function!"), may be empty
    ModbusContext context;
    int address = 0; // the request's starting address, for the error log's summary
};

inline constexpr int kMaxReadRegisters = 64;
inline constexpr int kMaxReadCoils = 2000;

// Exception codes of the Modbus application protocol that the gateway answers with.
inline constexpr std::uint8_t kIllegalFunction = 1;
inline constexpr std::uint8_t kIllegalAddress = 2;
inline constexpr std::uint8_t kIllegalValue = 3;
inline constexpr std::uint8_t kWrongLengthMultiple = 12;

// PLC byte address of a Modbus coil (kind 0) or register (kind 4); nullopt outside the map,
// which the caller answers with exception 2.
std::optional<int> MapModbusAddress(int kind, int address);

// Translates one whole request. `stationBox` 0 sends every frame to station 00, any other
// value sends to the request's unit identifier; values outside 0..255 refuse the request
// with exception 2. Never reads past the end of `request`.
ModbusTranslation ModbusToPlc(std::string_view request, int stationBox);

// The Modbus response to a PLC reply (bytes as read from the line), or nullopt when the
// reply fails a check: length, ACK, checksum, station, command, status "00".
std::optional<std::string> PlcToModbus(std::string_view reply, const ModbusContext &context);

// The nine-byte exception response to `request` (which holds at least 8 bytes).
std::string ModbusException(std::string_view request, std::uint8_t code);

// Splits a Modbus TCP byte stream into requests by the MBAP length field, so several
// requests in one arrival and one request over several arrivals are both framed right.
class MbapFramer
{
  public:
    // The largest MBAP length field of a valid request (unit id + a 253-byte PDU).
    static constexpr int kMaxLengthField = 254;
    // Appends `bytes` and returns every request completed by them. A length field of 0 or
    // above kMaxLengthField cannot start a request: the buffered bytes are dropped.
    std::vector<std::string> feed(std::string_view bytes);
    void clear() { m_buffer.clear(); }
    std::size_t pending() const { return m_buffer.size(); }

  private:
    std::string m_buffer;
};

} // namespace netbridge
