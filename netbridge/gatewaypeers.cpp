// The network side of the gateway engine: listeners, accepted connections with their own
// framing, the client connection out, and what arrives on each of them.

#include "gatewayengine.h"

#include "linkcheck.h"
#include "texts.h"

#include <algorithm>

namespace netbridge {

namespace {

constexpr int kMaxUdpFramers = 1024; // senders with a partial frame kept at once
constexpr int kUdpBatch = 64;        // datagrams read before the other sockets' turn
constexpr int kMaxRefusalsLogged = 1024;

QString connectionKey(const StreamSocket *socket)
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
    auto *socket = new StreamSocket(this);
    adoptPeer(Channel::Tcp, socket, false);
    socket->connectToHost(m_remoteHost, m_remotePort);
}

// Closes a connection without a log line (its own signals are cut first, so closing is not
// taken for the peer leaving) and drops the requests it still has waiting: their answers
// would have nowhere to go.
void GatewayEngine::dropPeer(Channel channel, StreamSocket *socket)
{
    auto &list = peers(channel);
    const auto it = std::find_if(list.begin(), list.end(),
                                 [socket](const Peer &p) { return p.socket == socket; });
    if (it == list.end())
        return;
    m_queue.dropSource(connectionKey(socket));
    if (m_guard.holdsAny())
        m_guard.forget(connectionKey(socket));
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
    StreamListener *server = channel == Channel::Tcp ? m_tcpServer : m_modbusServer;
    const int most = channel == Channel::Tcp ? m_maxTcpPeers : m_maxModbusPeers;
    for (const qintptr descriptor : server->takeDescriptors()) {
        auto *socket = new StreamSocket(this);
        if (!socket->adopt(descriptor) || !admit(socket->peerAddress())) {
            delete socket;
            continue;
        }
        while (static_cast<int>(peers(channel).size()) >= most)
            dropPeer(channel, makeRoomFor(channel, socket->peerAddress().toString(), most));
        adoptPeer(channel, socket, true);
    }
}

// Beyond the number allowed a newcomer replaces the oldest connection of its own address when
// that address already holds its share (the number over the addresses connected, the
// newcomer's counted, at least one), and only otherwise the oldest of all: a host that opens
// connection after connection replaces its own, never the other hosts' masters.
StreamSocket *GatewayEngine::makeRoomFor(Channel channel, const QString &address, int most)
{
    const auto &list = peers(channel);
    QHash<QString, int> perAddress;
    perAddress.insert(address, 0);
    for (const Peer &p : list)
        ++perAddress[p.address];
    const int share = std::max(1, most / static_cast<int>(perAddress.size()));
    if (perAddress.value(address) >= share)
        for (const Peer &p : list)
            if (p.address == address)
                return p.socket;
    return list.front().socket;
}

void GatewayEngine::adoptPeer(Channel channel, StreamSocket *socket, bool accepted)
{
    const QString name = channel == Channel::Tcp ? QStringLiteral(" TCP ") : QStringLiteral(" Modbus ");
    peers(channel).push_back(
        {socket, accepted ? socket->peerAddress().toString() : QString(), false, {}, {}});
    // Every answer goes out at once. With Nagle's rule an answer waits while the one before it
    // is unacknowledged, and a master that sends its next request before reading (or a client
    // whose acknowledgement is delayed) then waits up to its delayed-ACK time per answer.
    if (accepted)
        socket->setLowDelay();
    socket->setReadHandler([this, channel, socket] { onPeerReady(channel, socket); });
    connect(socket, &StreamSocket::connected, this, [this, socket] {
        socket->setLowDelay();
        show2(timeOfDay() + " TCP " + text(kTextUserConnected) + m_remoteHost);
        for (Peer &p : m_tcpPeers)
            if (p.socket == socket) {
                p.up = true;
                p.address = socket->peerName().isEmpty() ? socket->peerAddress().toString()
                                                         : socket->peerName();
            }
        announcePeer(Channel::Tcp);
    });
    connect(socket, &StreamSocket::disconnected, this, [this, channel, socket, name] {
        show2(timeOfDay() + name + text(kTextUserClose));
        dropPeer(channel, socket);
        if (channel == Channel::Tcp && !m_server)
            connectClient();
    });
    connect(socket, &StreamSocket::errorOccurred, this,
            [this, channel, socket](QAbstractSocket::SocketError) {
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
        if (p.socket && p.socket->isConnected())
            ++n;
    return n;
}

// --- arrivals ----------------------------------------------------------------------------------

// A flood may never let the socket run dry: a few batches of datagrams at a time, then the
// other sockets have their turn; the socket, read from, signals again for what is left (a read
// posted from here instead could leave it waiting for a read that never comes). A batch that
// was not full means the socket had nothing more, so no call is spent finding that out.
void GatewayEngine::onUdpReady()
{
    for (int read = 0; read < kUdpBatch;) {
        // A box shown while a datagram is handled runs events, and this is called from there
        // too: the rest of the batch read before goes first, then the buffers may be reused.
        while (m_udpBatchNext < m_udpBatchSize)
            onDatagram(m_udp->datagram(m_udpBatchNext++));
        const int n = m_udp->receiveBatch();
        m_udpBatchSize = n;
        m_udpBatchNext = 0;
        while (m_udpBatchNext < m_udpBatchSize)
            onDatagram(m_udp->datagram(m_udpBatchNext++));
        read += n;
        if (n < DatagramSocket::kBatch)
            break;
    }
}

// A sender refused lately or one whose share of the queue is full loses its datagram before
// framing. A datagram that is one whole frame, the usual case, needs no framer.
void GatewayEngine::onDatagram(const DatagramSocket::Datagram &datagram)
{
    if (!admit(datagram.from))
        return;
    const std::string_view data = datagram.data;
    if (datagram.from != m_udpPeerAddress) {
        m_udpPeerAddress = datagram.from;
        m_udpPeer = datagram.from.toString();
        emit peerChanged(Channel::Udp, m_udpPeer);
    }
    m_udpSilent = false;
    markActivity(Channel::Udp, false);
    if (data.substr(0, 3) == "Con") {
        show2(QString::fromLatin1(data.data(), static_cast<qsizetype>(data.size())));
        return;
    }
    if (data.empty() || !m_guard.admit(m_udpPeer, now()))
        return;
    GatewayRequest request{Source::Udp, m_udpPeer, datagram.port, {}, {}, {}};
    // The sender's key is made only when it is needed: while the line is busy (the sender's
    // share of the queue), or when a sender is in the middle of a frame.
    QString key;
    if (m_state != LineState::Idle) {
        key = request.sourceKey();
        if (m_queue.waiting(key) >= RequestQueue::kPerSource) {
            show2(timeOfDay() + " Warnning! Queue Full. Discard packet.");
            return;
        }
    }
    if (m_udpFramers.isEmpty() && LinkFramer::isWholeFrame(data)) {
        if (acceptFrame(data, nullptr, m_udpPeer)) {
            request.frame = QByteArray(data.data(), static_cast<qsizetype>(data.size()));
            SubmitRequest(std::move(request));
        }
        return;
    }
    std::vector<std::string> frames;
    if (m_udpFramers.isEmpty()) {
        LinkFramer framer;
        frames = framer.feed(data, now(), m_timing.replyMs);
        if (framer.pending() > 0)
            m_udpFramers.insert(key.isEmpty() ? request.sourceKey() : key, std::move(framer));
    } else {
        if (key.isEmpty())
            key = request.sourceKey();
        LinkFramer &framer = m_udpFramers[key];
        frames = framer.feed(data, now(), m_timing.replyMs);
        if (framer.pending() == 0)
            m_udpFramers.remove(key);
        else if (m_udpFramers.size() > kMaxUdpFramers)
            m_udpFramers.clear(); // a flood of senders that never finish a frame
    }
    for (const std::string &frame : frames) {
        if (!acceptFrame(frame, nullptr, m_udpPeer))
            continue;
        request.frame = QByteArray::fromStdString(frame);
        SubmitRequest(request);
    }
}

// Only a request the PLC can take may use the line; a sender of anything else is held to a
// few arrivals a second and named once in the log. `connection` is null for UDP.
bool GatewayEngine::acceptFrame(std::string_view frame, StreamSocket *connection, const QString &who)
{
    const RequestCheck check = checkRequest(frame);
    if (check == RequestCheck::Valid)
        return true;
    // A UDP sender is held by its address, whatever port it sends from; a TCP peer by its
    // connection.
    if (m_guard.refuse(connection ? connectionKey(connection) : who, now())) {
        const char *why = check == RequestCheck::BadChecksum      ? "checksum wrong"
                          : check == RequestCheck::UnknownCommand ? "no such command"
                          : check == RequestCheck::WrongLength    ? "wrong length for its command"
                                                                  : "not a link frame";
        show2(timeOfDay() + " Refused frames from " + who + " (" + why +
              "), its arrivals limited to " + QString::number(SenderGuard<QString>::kPerSecond) +
              " a second");
    }
    return false;
}

// One read per arrival into the engine's receive buffer; what is left signals again.
void GatewayEngine::onPeerReady(Channel channel, StreamSocket *socket)
{
    const qint64 size = socket->receive(m_receiveBuffer.data(), m_receiveBuffer.size());
    if (size <= 0)
        return;
    auto &list = peers(channel);
    const auto listed = [&list, socket] {
        return std::find_if(list.begin(), list.end(),
                            [socket](const Peer &p) { return p.socket == socket; });
    };
    const auto it = listed();
    if (it == list.end())
        return;
    markActivity(channel, false);
    const std::string_view bytes(m_receiveBuffer.constData(), static_cast<std::size_t>(size));
    if (channel == Channel::Tcp) {
        // The key is made only while some sender is held: most arrivals need none.
        if (m_guard.holdsAny() && !m_guard.admit(connectionKey(socket), now()))
            return;
        const QString who = it->address.isEmpty() ? m_remoteHost : it->address;
        const auto submit = [&](std::string_view frame) {
            if (acceptFrame(frame, socket, who))
                SubmitRequest({Source::Tcp, QStringLiteral("0"), 0,
                               QByteArray(frame.data(), static_cast<qsizetype>(frame.size())),
                               {}, socket});
        };
        // An arrival that is one whole frame, the usual case, needs no framing.
        if (it->link.pending() == 0 && LinkFramer::isWholeFrame(bytes)) {
            submit(bytes);
            return;
        }
        for (const std::string &frame : it->link.feed(bytes, now(), m_timing.replyMs)) {
            // A box shown for one frame runs events, and the connection may end or go
            // meanwhile; its other frames then go too.
            if (listed() == list.end() || !socket->isConnected())
                return;
            submit(frame);
        }
        return;
    }
    if (m_trafficLog)
        LogBytes("mR: ", QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    const auto requests = it->mbap.feed(bytes, now(), m_timing.replyMs);
    for (const std::string &request : requests) {
        // The connection may go away while a request is handled; its others then go too.
        if (listed() == list.end())
            return;
        handleModbusRequest(socket, request);
    }
}

void GatewayEngine::handleModbusRequest(StreamSocket *socket, const std::string &request)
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

void GatewayEngine::sendModbus(StreamSocket *socket, const QByteArray &bytes)
{
    if (socket && socket->isConnected()) {
        socket->write(bytes);
        markActivity(Channel::Modbus, true);
        dropIfDeaf(Channel::Modbus, socket);
    }
}

// A peer that sends but never reads would make its answers pile up here without end.
void GatewayEngine::dropIfDeaf(Channel channel, StreamSocket *socket)
{
    if (socket->bytesToWrite() <= kMaxUnreadBytes)
        return;
    show2(timeOfDay() + (channel == Channel::Tcp ? " TCP " : " Modbus ") +
          "Peer does not read its answers, closed: " + socket->peerAddress().toString());
    // Not from inside the write that found it: the caller may still hold the peer.
    QTimer::singleShot(0, this, [this, channel, guard = QPointer<StreamSocket>(socket)] {
        if (guard)
            dropPeer(channel, guard);
    });
}

} // namespace netbridge
