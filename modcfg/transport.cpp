/*
 * Carries one request/reply exchange with a module, either by ICMP echo to an IPv4 address or over
 * a COM port, and refuses addresses that cannot belong to a module. transact picks the carrier
 * from the Target and keeps m_running counted for inTransaction; for the network it sends the
 * length the command table gives. Both carriers write the header into the caller's request, retry
 * up to LinkTiming::attempts times and report in an Exchange, where carrierFailed marks a socket
 * or port that could not be used at all, as opposed to a module that did not answer.
 */
#include "modcfg/transport.h"

#include "modcfg/icmpsocket.h"
#include "modcfg/settings.h"
#include "modcfg/texts.h"

#include "platform/serialline.h"
#include "platform/waits.h"

#include <QNetworkInterface>
#include <QRegularExpression>

namespace modcfg {

namespace {
// The serial format passed as text to SerialLine::open: 19200 baud, no parity, 8 data bits, 1 stop
// bit.
constexpr char kSerialSettings[] = "19200,N,8,1";
} // namespace

// Starts with the BroadcastAddress setting when it parses as an address, then adds one directed
// broadcast per IPv4 interface address. Duplicates are kept, since callers only test membership.
QList<quint32> localBroadcastAddresses()
{
    QList<quint32> out;
    bool known = false;
    const quint32 configured = IpToLong(setting(kKeyBroadcast, QString()), &known);
    if (known)
        out << configured;
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces())
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            // A /31 or /32 has no broadcast address of its own.
            if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol || entry.prefixLength() >= 31)
                continue;
            const quint32 mask = ipFromHostOrder(entry.netmask().toIPv4Address());
            out << (ipFromHostOrder(entry.ip().toIPv4Address()) | ~mask);
        }
    return out;
}

QString notModuleAddress(quint32 ip, const QList<quint32> &broadcasts)
{
    const QString text = LongToIp(ip);
    const quint8 first = quint8(ip & 0xFF);
    if (ip == 0)
        return text + " is no module address.";
    if (ip == 0xFFFFFFFFu)
        return text + " is the broadcast address, no module address.";
    if (first >= 224 && first <= 239)
        return text + " is a multicast address, no module address.";
    if (broadcasts.contains(ip))
        return text + " is the broadcast address of the local network, no module address.";
    return {};
}

// Queries the interfaces on every call; a caller checking many addresses looks the list up once
// and uses the two-argument form.
QString notModuleAddress(quint32 ip)
{
    return notModuleAddress(ip, localBroadcastAddresses());
}

QString Target::text() const
{
    return serial() ? QStringLiteral("COM %1").arg(com) : LongToIp(ip);
}

// Accepts "com3", "COM:12" and the like, case-insensitive after trimming, with one or two digits.
// A matching text outside 1..16 ("com0", "com17") gives nullopt and is not tried as an address.
std::optional<Target> Target::parse(const QString &text)
{
    static const QRegularExpression com("^com:?(\\d{1,2})$",
                                        QRegularExpression::CaseInsensitiveOption);
    const auto m = com.match(text.trimmed());
    if (m.hasMatch()) {
        const int n = m.captured(1).toInt();
        if (n < 1 || n > 16)
            return std::nullopt;
        return Target{n, 0};
    }
    bool ok = false;
    const quint32 ip = IpToLong(text, &ok);
    if (!ok)
        return std::nullopt;
    return Target{0, ip};
}

Exchange ModuleLink::NetCommand(quint32 ip, int code, QByteArray &request, int length)
{
    Exchange ex;
    // The header is written before the address checks, so the caller's request carries it even
    // when nothing is sent.
    putHeader(request, code);
    // Never a broadcast with the password in it.
    if (const QString refusal = notModuleAddress(ip); !refusal.isEmpty()) {
        ex.error = refusal;
        ex.carrierFailed = true;
        return ex;
    }
    IcmpSocket socket;
    if (!socket.open(&ex.error)) {
        ex.carrierFailed = true;
        return ex;
    }
    // Replies from any other host are ignored, so they do not end the wait.
    socket.acceptOnlyFrom(ip);
    const QByteArray payload = networkPayload(request, length);
    for (int attempt = 0; attempt < m_timing.attempts; ++attempt) {
        if (!socket.send(ip, payload, &ex.error)) {
            ex.carrierFailed = true;
            return ex;
        }
        // Each attempt resends and waits netReplyMs; with the defaults that is up to 3 × 250 ms
        // before giving up.
        if (socket.waitForReply(m_timing.netReplyMs)) {
            const ModuleReply reply = socket.takeReplies().first();
            ex.ok = true;
            ex.reply = reply.message;
            ex.sender = reply.sender;
            return ex;
        }
    }
    // No reply is not a carrier failure: carrierFailed stays false, telling callers that the
    // socket itself worked.
    ex.error = LongToIp(ip) + texts::text(texts::NoResponse);
    return ex;
}

// Returns empty when no byte arrives within timeoutMs. After the first byte it lets events run in
// serialStepMs steps. Example: waiting counts 10, then 40, then 40 stop after the second 50 ms
// step, because that step brought nothing new.
QByteArray ModuleLink::receiveSerial(platform::SerialLine &line, int timeoutMs)
{
    if (!line.waitForBytes(1, timeoutMs, true))
        return {};
    // A reply is in when a step brings no more bytes (or too many came).
    for (;;) {
        const qint64 before = line.bytesWaiting();
        platform::pumpEventsFor(m_timing.serialStepMs);
        const qint64 now = line.bytesWaiting();
        if (now <= before || now > m_timing.serialMaxBytes)
            break;
    }
    return line.readAll();
}

Exchange ModuleLink::ComCommand(int com, int code, QByteArray &request)
{
    Exchange ex;
    putHeader(request, code);
    platform::SerialLine line;
    if (!line.open(com, kSerialSettings)) {
        ex.error = QStringLiteral("ERROR: %1 (COM %2)").arg(line.errorString()).arg(com);
        ex.carrierFailed = true;
        return ex;
    }
    // Gives the newly opened port portSettleMs before the first write.
    platform::pumpEventsFor(m_timing.portSettleMs);
    const int timeoutMs = serialTimeoutMs(code);
    for (int attempt = 0; attempt < m_timing.attempts && !ex.ok; ++attempt) {
        // Drops bytes left over from an earlier attempt, so they are not read as this attempt's
        // reply.
        line.discardInput();
        if (!line.write(request)) {
            ex.error = QStringLiteral("ERROR: %1 (COM %2)").arg(line.errorString()).arg(com);
            ex.carrierFailed = true;
            break;
        }
        const QByteArray reply = receiveSerial(line, timeoutMs);
        // A non-empty reply is kept even when it fails the check below, so the Exchange holds the
        // last bytes received; an empty attempt leaves the earlier reply in place.
        if (!reply.isEmpty())
            ex.reply = reply;
        // Byte 4 must be exactly 0x80; a reply of 4 bytes or fewer never succeeds.
        ex.ok = reply.size() > 4 && quint8(reply[4]) == 0x80;
    }
    // Reached after success, exhausted attempts or a write failure alike, so the port is closed at
    // the end of every transaction that opened it.
    line.close();
    if (!ex.ok && !ex.carrierFailed)
        ex.error = texts::text(texts::NoResponse) + QStringLiteral(" (COM %1)").arg(com);
    return ex;
}

Exchange ModuleLink::transact(const Target &target, int code, QByteArray &request)
{
    ++m_running;
    // Done's destructor decrements m_running on both return paths, so inTransaction stays true for
    // exactly as long as a carrier's waits let events run.
    struct Done {
        int &running;
        ~Done() { --running; }
    } done{m_running};
    if (target.serial())
        return ComCommand(target.com, code, request);
    const CommandLayout *layout = commandLayout(code);
    // The command table's networkLength is used when it is positive; otherwise the whole request
    // is sent.
    const int length = layout && layout->networkLength > 0 ? layout->networkLength : request.size();
    return NetCommand(target.ip, code, request, length);
}

} // namespace modcfg
