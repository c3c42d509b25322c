#pragma once

// One transaction with one module: a request message out, a reply message back, over the
// network (ICMP echo, up to 3 attempts) or the serial line (COM port through the port map at
// 19200 8N1, opened and closed per transaction, up to 3 attempts). Both wait on the monotonic
// clock and let events run meanwhile, so callers guard against re-entry.

#include "modcfg/message.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace platform {
class SerialLine;
}

namespace modcfg {

// Where a module is reached: a COM port number (1..16) or an IPv4 address.
struct Target {
    int com = 0;
    quint32 ip = 0;
    bool serial() const { return com > 0; }
    QString text() const;
    // "com:N" or a dotted address; nullopt for anything else.
    static std::optional<Target> parse(const QString &text);
};

// Why `ip` cannot be a module's own address: 0.0.0.0, 255.255.255.255, a multicast address,
// or the broadcast address of a local network (the "BroadcastAddress" setting included).
// Empty for an address a module may have.
QString notModuleAddress(quint32 ip);
// The same against broadcast addresses looked up once (localBroadcastAddresses).
QString notModuleAddress(quint32 ip, const QList<quint32> &broadcasts);
// The "BroadcastAddress" setting and the directed broadcast of every local IPv4 network.
QList<quint32> localBroadcastAddresses();

// How an operation ended; the command line's exit status follows it.
enum class Outcome {
    Done = 0,
    Refused = 1,       // a check refused it (a reply with error flags, bad input, a carrier)
    NoResponse = 4,    // no reply after every attempt
    WrongPassword = 5, // the module refused the password
};

struct Exchange {
    bool ok = false;
    QByteArray reply;    // the reply; after a failed serial exchange the last bytes received
    quint32 sender = 0;  // network: who answered
    QString error;       // why it failed, as the user is told
    bool carrierFailed = false; // the socket or port could not be used at all
};

struct LinkTiming {
    int attempts = 3;
    int netReplyMs = 250;   // one network attempt
    int portSettleMs = 200; // after opening the serial port
    int serialStepMs = 50;  // a serial reply is complete when a step brings no byte
    int serialMaxBytes = 300;
};

class ModuleLink
{
public:
    explicit ModuleLink(const LinkTiming &timing = {}) : m_timing(timing) {}

    // NetCommand: the first `length` bytes of `request` (header written here) to `ip`. Only
    // the target's answer to one of this exchange's requests ends the attempts; an address
    // that is no module (see notModuleAddress) is refused before anything is sent.
    Exchange NetCommand(quint32 ip, int code, QByteArray &request, int length);
    // ComCommand: all of `request` (header written here) on port `com`; an attempt succeeds
    // when a reply's byte 4 is exactly 0x80. After three failures the error is
    // "No Response! (COM n)".
    Exchange ComCommand(int com, int code, QByteArray &request);
    // Either of the above, by the target; the network length from the command table.
    Exchange transact(const Target &target, int code, QByteArray &request);
    // A transaction is running (its waits let events run meanwhile).
    bool inTransaction() const { return m_running > 0; }

private:
    int m_running = 0;
    QByteArray receiveSerial(platform::SerialLine &line, int timeoutMs);
    LinkTiming m_timing;
};

} // namespace modcfg
