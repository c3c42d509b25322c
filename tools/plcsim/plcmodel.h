#pragma once

// The PLC's side of the link, as a pure request -> response handler: a memory image, a
// station number, a status word, and fault injection. No I/O and no threads; PtyPlc puts it
// on a pseudo-terminal.

#include "protocol/devicename.h"
#include "loaderside.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace plcsim {

// How a reply is spoiled, to exercise every result code of an exchange.
enum class Fault {
    None,
    Silent,       // no reply at all                      -> result 1
    Truncate,     // reply one character short            -> result 2
    Nak,          // NAK in place of ACK                  -> result 4
    WrongStation, // reply names the next station number  -> result 8
    WrongCommand, // reply names another command          -> result 16
    NoEtx,        // ETX replaced by another character    -> result 32
    BadChecksum,  // checksum off by one                  -> result 64
    // Faults of a line or a PLC that a gateway must not pass on to its clients as they are:
    Doubled,      // the whole reply written twice
    NoiseAfter,   // the reply, then bytes that are no frame
    NoAck,        // the reply without its ACK               -> result 4
};

struct FaultPlan {
    Fault fault = Fault::None;
    int count = -1;  // replies still to spoil; -1 = every reply
    int delayMs = 0; // wait before every reply
    std::map<std::string, std::string> errorFor; // command -> PLC error code to answer with
};

class PlcModel
{
public:
    // The memory image every program of the suite shares (protocol/devicename.h).
    static constexpr int kImageSize = plc::kLastByteAddress + 1;

    PlcModel();

    int station() const { return m_station; }
    void setStation(int station) { m_station = station & 0xFF; }
    std::uint16_t statusWord() const { return m_statusWord; }
    void setStatusWord(std::uint16_t w) { m_statusWord = w; }

    FaultPlan &faults() { return m_faults; }
    // The loader's commands: model, capacity, password and what was downloaded.
    LoaderSide &loader() { return m_loader; }
    const LoaderSide &loader() const { return m_loader; }

    // The reply to one request frame (STX .. checksum, bit 7 already cleared); nullopt when
    // the PLC stays silent (another station's frame, or an injected silence). The reply is
    // already spoiled by the fault plan.
    std::optional<std::string> respond(std::string_view request);

    std::uint8_t byteAt(int address) const { return m_image[static_cast<std::size_t>(address)]; }
    void setByte(int address, std::uint8_t value) { m_image[static_cast<std::size_t>(address)] = value; }
    // A value of 1, 2 or 4 bytes, least significant byte first.
    std::int32_t value(int address, int len) const;
    void setValue(int address, int len, std::int64_t value);
    bool bit(int bitAddress) const;
    void setBit(int bitAddress, bool on);

    // One step of the demo: the counter in D0 counts up, M0 blinks every fifth step, X0..X7
    // walk, C200 counts down. Called every 100 ms by the program.
    void demoStep();

private:
    std::string goodReply(std::string_view command, std::string_view data) const;
    std::string errorReply(std::string_view command, std::string_view code) const;
    std::string spoil(std::string reply);
    std::string handle(std::string_view command, std::string_view data);

    std::array<std::uint8_t, kImageSize> m_image{};
    int m_station = 1;
    int m_replyStation = 1; // the station the request being answered named
    std::uint16_t m_statusWord = 0;
    FaultPlan m_faults;
    LoaderSide m_loader;
    unsigned m_demoTicks = 0;
};

// Splits a byte stream into request frames: STX .. ETX + two checksum characters. Bytes
// before an STX are dropped; an STX inside a frame starts the frame anew; an overlong
// frame is dropped, so garbage never stops the next good frame.
class FrameReader
{
public:
    static constexpr std::size_t kMaxFrame = 1024;
    // Feeds bytes (bit 7 is cleared here) and calls `onFrame` for each complete frame.
    void feed(std::string_view bytes, const std::function<void(std::string_view)> &onFrame);

private:
    std::string m_buffer;
};

} // namespace plcsim
