// The network side of the gateway engine: listeners, accepted connections with their own
// framing, the client connection out, and what arrives on each of them.

#include "gatewayengine.h"

#include "texts.h"

#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <algorithm>

namespace netbridge {

namespace {

constexpr int kMaxUdpFramers = 1024; // senders with a partial frame kept at once
constexpr int kMaxRefusalsLogged = 1024;

QString connectionKey(const QTcpSocket *socket)
{
    return QStringLiteral("c%1").arg(reinterpret_cast<quintptr>(socket));
}

} // namespace

// --- connections -------------------------------------------------------------------------------

void GatewayEngine::connectClient()
{
    m_reconnectTimer.stop();
    if (m_server)
        return;
    dropPeers(Channel::Tcp);
    auto *socket = new QTcpSocket(this);
    adoptPeer(Channel::Tcp, socket, false);
    socket->connectToHost(m_remoteHost, m_remotePort);
}

// Closes a connection without a log line (its own signals are cut first, so closing is not
// taken for the peer leaving) and drops the requests it still has waiting: their answers
// would have nowhere to go.
void GatewayEngine::dropPeer(Channel channel, QTcpSocket *socket)
{
    auto &list = peers(channel);
    const auto it = std::find_if(list.begin(), list.end(),
                                 [socket](const Peer &p) { return p.socket == socket; });
    if (it == list.end())
        return;
    m_queue.dropSource(connectionKey(socket));
    if (socket) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    list.erase(it);
    announcePeer(channel);
}

void GatewayEngine::dropPeers(Channel channel)
{
    while (!peers(channel).empty())
        dropPeer(channel, peers(channel).front().socket);
}

// The peer box shows the newest connection.
void GatewayEngine::announcePeer(Channel channel)
{
    const auto &list = peers(channel);
    emit peerChanged(channel, list.empty() ? QString() : list.back().address);
}

bool GatewayEngine::admit(const QHostAddress &address)
{
    if (m_allowed.allows(address))
        return true;
    const QString text = address.toString();
    if (!m_refusedLogged.contains(text) && m_refusedLogged.size() < kMaxRefusalsLogged) {
        m_refusedLogged.insert(text);
        show2(timeOfDay() + " Refused " + text + " (not in AllowedClients)");
    }
    return false;
}

void GatewayEngine::onConnection(Channel channel)
{
    QTcpServer *server = channel == Channel::Tcp ? m_tcpServer : m_modbusServer;
    const int most = channel == Channel::Tcp ? m_maxTcpPeers : m_maxModbusPeers;
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        if (!admit(socket->peerAddress())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Beyond the number allowed, a newcomer replaces the oldest connection.
        while (static_cast<int>(peers(channel).size()) >= most)
            dropPeer(channel, peers(channel).front().socket);
        adoptPeer(channel, socket, true);
    }
}

void GatewayEngine::adoptPeer(Channel channel, QTcpSocket *socket, bool accepted)
{
    const QString name = channel == Channel::Tcp ? QStringLiteral(" TCP ") : QStringLiteral(" Modbus ");
    peers(channel).push_back(
        {socket, accepted ? socket->peerAddress().toString() : QString(), false, {}, {}});
    connect(socket, &QTcpSocket::readyRead, this,
            [this, channel, socket] { onPeerReady(channel, socket); });
    connect(socket, &QTcpSocket::connected, this, [this, socket] {
        show2(timeOfDay() + " TCP " + text(kTextUserConnected) + m_remoteHost);
        for (Peer &p : m_tcpPeers)
            if (p.socket == socket) {
                p.up = true;
                p.address = socket->peerName().isEmpty() ? socket->peerAddress().toString()
                                                         : socket->peerName();
            }
        announcePeer(Channel::Tcp);
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, channel, socket, name] {
        show2(timeOfDay() + name + text(kTextUserClose));
        dropPeer(channel, socket);
        if (channel == Channel::Tcp && !m_server)
            connectClient();
    });
    connect(socket, &QTcpSocket::errorOccurred, this,
            [this, channel, socket](QAbstractSocket::SocketError e) {
                if (e == QAbstractSocket::RemoteHostClosedError)
                    return; // the disconnected signal follows
                const auto &list = peers(channel);
                const bool wasUp = std::any_of(list.begin(), list.end(), [socket](const Peer &p) {
                    return p.socket == socket && p.up;
                });
                dropPeer(channel, socket);
                if (channel != Channel::Tcp || m_server)
                    return;
                // A connection that was up and dropped is made again at once. Reconnecting
                // at once after a connect that failed (refused, no route, no such host)
                // would spin; one pause between failed attempts keeps the retries going
                // without flooding the peer.
                if (wasUp)
                    connectClient();
                else
                    m_reconnectTimer.start(m_timing.reconnectMs);
            });
    if (accepted) {
        announcePeer(channel);
        show2(timeOfDay() + name + text(kTextUserConnected) + socket->peerAddress().toString());
    }
}

QString GatewayEngine::peer(Channel channel) const
{
    switch (channel) {
    case Channel::Udp:
        return m_udpPeer;
    case Channel::Tcp:
    case Channel::Modbus:
        for (auto it = peers(channel).rbegin(); it != peers(channel).rend(); ++it)
            if (it->socket)
                return it->socket->peerAddress().toString();
        return {};
    case Channel::Com:
        break;
    }
    return {};
}

bool GatewayEngine::isConnected(Channel channel) const
{
    return peerCount(channel) > 0;
}

int GatewayEngine::peerCount(Channel channel) const
{
    if (channel != Channel::Tcp && channel != Channel::Modbus)
        return 0;
    int n = 0;
    for (const Peer &p : peers(channel))
        if (p.socket && p.socket->state() == QAbstractSocket::ConnectedState)
            ++n;
    return n;
}

// --- arrivals ----------------------------------------------------------------------------------

void GatewayEngine::onUdpReady()
{
    while (m_udp->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_udp->receiveDatagram();
        if (!datagram.isValid())
            continue;
        const QHostAddress address = datagram.senderAddress();
        if (!admit(address))
            continue;
        const QByteArray data = datagram.data();
        // The sender's text is made when the sender changes, not for every datagram.
        if (address != m_udpPeerAddress || m_udpPeer.isEmpty()) {
            m_udpPeerAddress = address;
            m_udpPeer = address.toString();
            emit peerChanged(Channel::Udp, m_udpPeer);
        }
        const QString &sender = m_udpPeer;
        m_udpSilent = false;
        markActivity(Channel::Udp, false);
        if (data.startsWith("Con")) {
            show2(QString::fromLatin1(data));
            continue;
        }
        if (data.isEmpty())
            continue;
        const auto port = static_cast<quint16>(datagram.senderPort());
        GatewayRequest request{Source::Udp, sender, port, {}, {}, {}};
        const std::string_view bytes(data.constData(), static_cast<std::size_t>(data.size()));
        std::vector<std::string> frames;
        if (m_udpFramers.isEmpty()) {
            // The usual case, no sender in the middle of a frame: the sender's key is made
            // only when this datagram leaves a partial frame behind.
            LinkFramer framer;
            frames = framer.feed(bytes, now(), m_timing.replyMs);
            if (framer.pending() > 0)
                m_udpFramers.insert(request.sourceKey(), std::move(framer));
        } else {
            const QString key = request.sourceKey();
            LinkFramer &framer = m_udpFramers[key];
            frames = framer.feed(bytes, now(), m_timing.replyMs);
            if (framer.pending() == 0)
                m_udpFramers.remove(key);
            else if (m_udpFramers.size() > kMaxUdpFramers)
                m_udpFramers.clear(); // a flood of senders that never finish a frame
        }
        for (const std::string &frame : frames) {
            request.frame = QByteArray::fromStdString(frame);
            SubmitRequest(request);
        }
    }
}

void GatewayEngine::onPeerReady(Channel channel, QTcpSocket *socket)
{
    auto &list = peers(channel);
    const auto it = std::find_if(list.begin(), list.end(),
                                 [socket](const Peer &p) { return p.socket == socket; });
    if (it == list.end())
        return;
    const QByteArray data = socket->readAll();
    markActivity(channel, false);
    const std::string_view bytes(data.constData(), static_cast<std::size_t>(data.size()));
    if (channel == Channel::Tcp) {
        for (const std::string &frame : it->link.feed(bytes, now(), m_timing.replyMs))
            SubmitRequest({Source::Tcp, QStringLiteral("0"), 0, QByteArray::fromStdString(frame),
                           {}, socket});
        return;
    }
    LogBytes("mR: ", data);
    const auto requests = it->mbap.feed(bytes, now(), m_timing.replyMs);
    for (const std::string &request : requests) {
        // The connection may go away while a request is handled; its others then go too.
        if (std::none_of(list.begin(), list.end(), [socket](const Peer &p) { return p.socket == socket; }))
            return;
        handleModbusRequest(socket, request);
    }
}

void GatewayEngine::handleModbusRequest(QTcpSocket *socket, const std::string &request)
{
    ModbusTranslation t = ModbusToPlc(request, ModbusOptions{m_station, m_bigEndianRegisters});
    if (t.outcome == ModbusOutcome::Dropped)
        return;
    m_errorLog.setModbusSummary(t.address, t.context.byteCount);
    if (!t.message.empty())
        show2(QString::fromStdString(t.message));
    if (t.readLimitExceeded)
        show2(text(kTextReadUpTo64));
    if (t.outcome == ModbusOutcome::Exception) {
        sendModbus(socket, QByteArray::fromStdString(ModbusException(request, t.exceptionCode)));
        return;
    }
    SubmitRequest({Source::Modbus, QStringLiteral("0"), 0, QByteArray::fromStdString(t.frame),
                   std::make_shared<const ModbusContext>(std::move(t.context)), socket});
}

void GatewayEngine::sendModbus(QTcpSocket *socket, const QByteArray &bytes)
{
    if (socket && socket->state() == QAbstractSocket::ConnectedState) {
        socket->write(bytes);
        socket->flush(); // out now, not at the event loop's next turn
        markActivity(Channel::Modbus, true);
        dropIfDeaf(Channel::Modbus, socket);
    }
}

// A peer that sends but never reads would make its answers pile up here without end.
void GatewayEngine::dropIfDeaf(Channel channel, QTcpSocket *socket)
{
    if (socket->bytesToWrite() <= kMaxUnreadBytes)
        return;
    show2(timeOfDay() + (channel == Channel::Tcp ? " TCP " : " Modbus ") +
          "Peer does not read its answers, closed: " + socket->peerAddress().toString());
    // Not from inside the write that found it: the caller may still hold the peer.
    QTimer::singleShot(0, this, [this, channel, guard = QPointer<QTcpSocket>(socket)] {
        if (guard)
            dropPeer(channel, guard);
    });
}

} // namespace netbridge
