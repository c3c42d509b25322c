/*
 * Finds modules on the network or on a COM port. The local IPv4 address and the directed broadcast
 * of its interface come from settings when those are set, and from the interfaces otherwise.
 * probeNetwork sends the read-configuration request through an IcmpSocket in repeated passes.
 * While collectFor runs the event loop, each replyQueued signal drains the socket's queue into the
 * module list, and after the last pass whatever is still queued is taken. readSerialModule instead
 * reads one module over RS-232 into slot 1.
 */
#include "modcfg/discovery.h"

#include "modcfg/icmpsocket.h"
#include "modcfg/settings.h"
#include "modcfg/texts.h"

#include <QNetworkInterface>

namespace modcfg {

quint32 localAddress()
{
    // A configured address wins outright; its text is converted by IpToLong and no interface is
    // consulted.
    const QString configured = setting(kKeyLocalAddress, QString());
    if (!configured.isEmpty())
        return IpToLong(configured);
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        const auto flags = iface.flags();
        if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack) ||
            !(flags & QNetworkInterface::CanBroadcast))
            continue;
        // Only the first IPv4 entry of the first qualifying interface counts; later interfaces are
        // never examined.
        for (const QNetworkAddressEntry &entry : iface.addressEntries())
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
                return ipFromHostOrder(entry.ip().toIPv4Address());
    }
    return 0;
}

quint32 broadcastAddressOf(quint32 local)
{
    if (local == 0)
        return 0;
    // Every interface is searched, including ones that are down or cannot broadcast, for an entry
    // with exactly this address.
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces())
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol ||
                ipFromHostOrder(entry.ip().toIPv4Address()) != local)
                continue;
            const quint32 mask = ipFromHostOrder(entry.netmask().toIPv4Address());
            return local | ~mask;
        }
    return 0;
}

quint32 intranetTarget()
{
    const QString configured = setting(kKeyBroadcast, QString());
    if (!configured.isEmpty())
        return IpToLong(configured);
    return broadcastAddressOf(localAddress());
}

Outcome probeNetwork(quint32 target, ModuleList &list, const TextCodec &codec,
                     QString *message, ProbeStats *stats, const ProbeTiming &timing)
{
    IcmpSocket socket;
    if (!socket.open(message))
        return Outcome::Refused;
    QByteArray request(137, '\0');
    putHeader(request, CmdReadConfig);
    const QByteArray payload = networkPayload(request, commandLayout(CmdReadConfig)->networkLength);
    const QList<quint32> broadcasts = localBroadcastAddresses();
    // Drains the socket's queue into the list; it runs on each replyQueued signal and once more
    // after the passes.
    auto storeReplies = [&] {
        for (const ModuleReply &reply : socket.takeReplies()) {
            // A broadcast or multicast source is no module, whatever it answered.
            if (!notModuleAddress(reply.sender, broadcasts).isEmpty())
                continue;
            if (stats)
                ++stats->replies;
            // A short answer counts as a reply but is not stored; its sender is recorded once,
            // however many short answers it sent.
            if (reply.message.size() < kConfigReplyMinSize) {
                if (stats && !stats->shortAnswers.contains(reply.sender))
                    stats->shortAnswers.append(reply.sender);
                continue;
            }
            const bool stored = list.store(reply.message, reply.sender, codec);
            // store's bool adds 0 or 1.
            if (stats)
                stats->stored += stored;
        }
    };
    QObject::connect(&socket, &IcmpSocket::replyQueued, &socket, storeReplies);
    // Each pass resends the same payload. A failed send returns Refused at once, and replies
    // already stored by earlier passes stay in the list.
    for (int pass = 0; pass < timing.passes; ++pass) {
        if (!socket.send(target, payload, message))
            return Outcome::Refused;
        socket.collectFor(timing.windowMs);
    }
    storeReplies();
    return Outcome::Done;
}

QString shortAnswerMessage(const ProbeStats &stats, bool withSenders)
{
    if (stats.shortAnswers.isEmpty())
        return {};
    QString text = texts::text(texts::ReceiveDataWrong);
    if (withSenders) {
        QStringList senders;
        for (quint32 ip : stats.shortAnswers)
            senders << LongToIp(ip);
        text += " (" + senders.join(", ") + ")";
    }
    return text;
}

Outcome readSerialModule(int com, ModuleList &list, ModuleClient &client)
{
    // A copy of slot 1 is passed to readConfig, so a failed read leaves the list's record
    // untouched.
    ModuleRecord record = list.record(1);
    const Outcome outcome = client.readConfig(Target{com, 0}, record);
    if (outcome != Outcome::Done)
        return outcome;
    // readConfig checked the reply; store it through the list so the entry's texts follow.
    list.record(1) = record;
    // The entry's displayed address texts are rebuilt from the newly read record.
    ModuleEntry &e = list.entry(1);
    e.found = true;
    e.ip = record.ip;
    e.ipText = LongToIp(record.ip);
    e.maskText = LongToIp(record.mask);
    e.gatewayText = LongToIp(record.gateway);
    return Outcome::Done;
}

} // namespace modcfg
