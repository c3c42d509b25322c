#pragma once

// The poll engine behind commPlcCB: for each of the ports 1..16 a serial line and a timer on
// the client's thread, the station slots with their device images, the poll cycle with its
// retries, change detection with Advise calls, and the pause handshake that lets a direct
// read or write use the line between two poll exchanges.
//
// Per port, the engine is one of two states:
//   Idle      timer ticking (100 ms after Connect, 20 ms after a good response, 1000 ms
//             after a failed request); a tick sends the next block's request -> Awaiting,
//             or, with a pause requested, sets engine idle and sends nothing.
//   Awaiting  a poll request is out, the timer armed at 1000 ms as its timeout and the
//             receive threshold at the expected length.
//             threshold reached, good reply -> Idle (20 ms), change detection and Advise;
//             timeout or bad reply, resends left -> Awaiting (same request again);
//             timeout or bad reply, none left -> Idle (1000 ms), station not communicating;
//             until the next tick a complete reply to that request that arrives late is
//             still checked and stored (station communicating again).
//
// A station that stops communicating without a single byte in answer is silent: its turn
// on the line passes to the next station, and it is asked again with one request, no
// resends, at most every kProbeIntervalMs while another station of the port has something
// to poll (on every turn while none has). Its first good answer makes it an ordinary
// station again; an answer of any kind (an error reply, a spoilt frame) ends the silence,
// so a station that answers keeps the resends.
//
// Stale values: a station asked (by a poll or a direct exchange) that has not given a good
// answer for kStaleAfterMs since the first of those requests. A station nobody asks is not
// stale; its values are as current as the line allows.

#include "plclink/commplccb.h"
#include "platform/linkexchange.h"
#include "protocol/devicename.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QTimer;

namespace platform {
class SerialLine;
}

namespace plclink {

inline constexpr int kPortCount = 16;
inline constexpr int kSlotsPerPort = 16;
inline constexpr int kLastByte = plc::kLastByteAddress; // the image holds byte addresses 0..kLastByte
inline constexpr int kLastBit = plc::kLastBitAddress;   // and bit addresses 0..kLastBit
inline constexpr int kMaxBlock = 24;         // bytes per poll request
inline constexpr int kFirstTickMs = 100;
inline constexpr int kNextPollMs = 20;
inline constexpr int kReplyTimeoutMs = 1000;
inline constexpr int kResends = 3;
inline constexpr int kProbeIntervalMs = 5000;
inline constexpr int kStaleAfterMs = 1500;

// Whether a device lies inside the tables: a bit address, or `len` (1..4) bytes from a byte
// address.
constexpr bool bitInTables(std::int32_t bit) { return bit >= 0 && bit <= kLastBit; }
constexpr bool bytesInTables(std::int32_t addr, int len)
{
    return len >= 1 && len <= 4 && addr >= 0 && addr + len - 1 <= kLastByte;
}

// One connected station of a port with its five tables, all zero when the slot is taken.
struct StationSlot {
    bool active = false;
    bool communicating = false;
    int station = 0;
    bool adviseOn = false;
    platform::ComPtr<AdviseSink> caller;
    std::array<std::uint8_t, 2049> bitMarks{};                     // per bit-area byte
    std::array<std::uint16_t, kLastByte + 1> pollMarks{};          // per byte address
    // Registrations that make this byte one value with the byte before it: a block never
    // ends between the two, so a word or double word always comes from one reply.
    std::array<std::uint8_t, kLastByte + 1> joinsPrevious{};
    // Three bytes past the last address stay zero, so a value starting at the last byte
    // never reads outside the table.
    std::array<std::uint8_t, kLastByte + 1 + 3> image{};
    std::array<std::int32_t, kLastBit + 1> bitItems{};              // per bit address
    std::array<std::int32_t, kLastByte / 2 + 1> wordItems{};        // per byte address / 2
    // Times on the engine's clock (LinkEngine::nowMs).
    bool silent = false;          // asked only by probes, see the engine's states
    qint64 nextProbeMs = 0;       // a silent station's next request is not sent before
    qint64 unansweredSinceMs = -1; // first request since the last good answer; -1: none
    qint64 lastAnswerMs = -1;      // the last good answer; -1: none since Connect

    // Empties the slot for a new station.
    void reset();
};

class LinkEngine : public QObject
{
    Q_OBJECT
public:
    struct Port {
        int number = 0;
        bool connected = false;
        bool pauseRequested = false;
        bool engineIdle = false;
        std::string currentStation; // two hex characters; empty while no slot is selected
        std::string lastRequest;
        int expectedLength = 0;
        int retriesLeft = 0;
        int blockStart = 0;
        int scanPosition = 0;
        int currentSlot = 0;
        // The slot the outstanding request polls. The current slot moves on as soon as the
        // last block of a pass is sent, so the reply is checked and stored by this one.
        int requestSlot = 0;
        bool awaiting = false;
        bool probing = false; // the outstanding request is a silent station's probe
        bool heard = false;   // some byte came in answer to an attempt of that request
        // After the last timeout of a request and until the next tick: its reply, arriving
        // late but complete, is still taken.
        bool lateReplyWelcome = false;
        bool processing = false;  // inside the reply handler (and so maybe inside Advise)
        bool directBusy = false;  // a direct exchange holds the line
        // The settings the port was opened with while a station uses it: a line whose device
        // failed is closed and opened again with them by the next request.
        QString lineSettings;
        bool lineFailed = false; // the failure was reported; quiet until the line works again
        std::vector<std::shared_ptr<StationSlot>> stationSlots; // last slot = size() - 1
        platform::SerialLine *line = nullptr;
        QTimer *timer = nullptr;
    };

    explicit LinkEngine(QObject *parent = nullptr);
    // Closes every open port and releases every callback object.
    ~LinkEngine() override;

    // Port 1..16, nullptr for any other number.
    Port *port(int number);

    // Opens the port's line at `baud`,N,8,1. False with `*error` set when it does not open.
    bool openPort(int number, std::int32_t baud, QString *error);
    // Closes the line and forgets the outstanding request; the port is not connected.
    void closePort(int number);
    // Whether the port is in use: open, or opened by Connect and waiting for its device to
    // come back after a failure.
    static bool inUse(const Port &p);
    // Opens the line again with its settings when a failure closed it. False while the
    // device is still missing (or the port was never opened).
    bool reopen(Port &p);
    // Closes all ports and empties every station list (what a new object does).
    void resetAll();

    // The first inactive slot, or a new one, emptied and given `station`; -1 when the
    // port already has kSlotsPerPort active stations.
    int takeSlot(int number, int station);
    // The slot `h` names while it holds the handle's station number; nullptr otherwise.
    StationSlot *slotOf(const StationHandle &h);
    // The first slot of the port that holds `station`; nullptr when none does.
    StationSlot *slotWithStation(int number, int station);
    // (Re)starts the port's timer.
    void startPolling(int number, int intervalMs);

    // Milliseconds on the engine's monotonic clock.
    qint64 nowMs() const { return m_clock.elapsed(); }
    // The station gave a good answer now: fresh, and no longer silent.
    void answered(StationSlot &s);
    // Whether the slot's values are stale now (see the states above).
    bool isStale(const StationSlot &s) const;

    // Registration in the slot's tables; the caller has checked the bounds.
    static void addItem(StationSlot &s, std::int32_t hItem, std::int32_t addr, int len,
                        bool contact);
    static void removeItem(StationSlot &s, std::int32_t addr, int len, bool contact);

    // A direct exchange on the port between two poll exchanges: requests the pause, lets
    // events run until the engine is idle (a pending timeout is handled first), performs
    // one checked exchange (1.0 s, one attempt, events running), then lifts the pause.
    // NoResponse without any exchange when the port is closed, another direct exchange
    // holds it, or the engine did not pause within the deadline.
    platform::ExchangeResult directExchange(int number, int station, std::string_view command,
                                            std::string_view data, int expectedLength);

    // Closes everything at once and deletes the engine: now, or, while a reply is being
    // processed or a direct exchange waits (an object released inside Advise), once the
    // last of them has left the engine.
    void drop();

Q_SIGNALS:
    // Emitted after a poll reply was checked (good or not), before its changes are
    // reported; the benchmark measures from here.
    void replyChecked(int port, bool good);

private:
    // The tick and the receive event of a port.
    void onTick(int number);
    void onReply(int number);
    void handleTimeout(Port &p);
    void sendRequest(Port &p);
    bool findBlock(const StationSlot &s, int from, int &start, int &count) const;
    // Whether a silent slot may be asked now: its probe time has come, or no other station
    // of the port has anything to poll.
    bool probeDue(const Port &p, int slotIndex) const;
    // The turn passes to the next slot (0 after the last).
    static void nextSlot(Port &p);
    void asked(StationSlot &s);
    // Change detection over `bytes` read at `start` into slot `slotIndex`; false when an
    // Advise threw and the rest of the reply was dropped.
    bool processReply(Port &p, int slotIndex, int start, const std::vector<std::uint8_t> &bytes);
    void report(Port &p, int slotIndex, StationSlot &s, int address, int length,
                std::uint8_t changeMask);
    void tickError(int errorNumber, const QString &description);
    // The device failed under the open line: the line closes (the next request opens it
    // again) and the first failure of a run is shown.
    void lineBroken(Port &p, const QString &why);

    void enterBusy() { ++m_busy; }
    void leaveBusy();

    std::array<Port, kPortCount + 1> m_ports; // index 0 unused
    QElapsedTimer m_clock;
    int m_busy = 0;
    bool m_dropWhenIdle = false;
};

} // namespace plclink
