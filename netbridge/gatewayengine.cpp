#include "gatewayengine.h"

#include "replylength.h"
#include "texts.h"

#include "platform/messages.h"
#include "platform/portmap.h"

#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTime>
#include <QUdpSocket>

#include <algorithm>

namespace netbridge {

GatewayEngine::GatewayEngine(QObject *parent)
    : QObject(parent), m_udp(new QUdpSocket(this)), m_tcpServer(new QTcpServer(this)),
      m_modbusServer(new QTcpServer(this))
{
    m_clock.start();
    m_txTimer.setSingleShot(true);
    m_txTimer.setInterval(m_timing.replyMs);
    m_closeTimer.setSingleShot(true);
    m_closeTimer.setInterval(m_timing.idleCloseMs);
    m_wanTimer.setSingleShot(true);
    m_reconnectTimer.setSingleShot(true);
    m_settleTimer.setSingleShot(true);
    connect(&m_txTimer, &QTimer::timeout, this, &GatewayEngine::onReplyTimeout);
    connect(&m_closeTimer, &QTimer::timeout, this, &GatewayEngine::onIdleClose);
    connect(&m_wanTimer, &QTimer::timeout, this, &GatewayEngine::startWanLookup);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &GatewayEngine::connectClient);
    connect(&m_settleTimer, &QTimer::timeout, this, &GatewayEngine::onSettled);
    m_gapTimer.setSingleShot(true);
    m_gapTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_gapTimer, &QTimer::timeout, this, &GatewayEngine::collectReply);
    connect(&m_line, &platform::SerialLine::receiveThresholdReached, this,
            &GatewayEngine::onSerialReceive);
    connect(&m_line, &platform::SerialLine::failed, this, &GatewayEngine::lineFailed);
    connect(&m_summary, &LogSummary::shown, this, &GatewayEngine::logLine);
    connect(m_udp, &QUdpSocket::readyRead, this, &GatewayEngine::onUdpReady);
    connect(m_tcpServer, &QTcpServer::newConnection, this,
            [this] { onConnection(Channel::Tcp); });
    connect(m_modbusServer, &QTcpServer::newConnection, this,
            [this] { onConnection(Channel::Modbus); });
}

GatewayEngine::~GatewayEngine()
{
    shutdown();
}

void GatewayEngine::setTiming(const EngineTiming &timing)
{
    m_timing = timing;
    m_txTimer.setInterval(timing.replyMs);
    m_closeTimer.setInterval(timing.idleCloseMs);
}

void GatewayEngine::configure(const GatewaySettings &s)
{
    m_comPort = platform::isComPortNumber(s.comPort) ? s.comPort : 1;
    m_remoteHost = s.remoteIp;
    m_remotePort = static_cast<quint16>(s.remotePort);
    m_udpPort = static_cast<quint16>(s.udpPort);
    m_tcpPort = static_cast<quint16>(s.tcpPort);
    m_modbusPort = static_cast<quint16>(s.modbusPort);
    m_station = portNumber(s.stationNum); // the box's leading digits
    m_listenAddress = s.listenAddress;
    m_wanUrl = s.wanIpUrl;
    m_maxTcpPeers = std::clamp(s.tcpClients, 1, GatewaySettings::kMaxClients);
    m_maxModbusPeers = std::clamp(s.modbusClients, 1, GatewaySettings::kMaxClients);
    m_bigEndianRegisters = s.registerByteOrder.trimmed().compare("big", Qt::CaseInsensitive) == 0;
    m_allowed = PeerFilter::parse(s.allowedClients).value_or(PeerFilter());
    m_timing.replyMs = std::clamp(s.replyTimeoutMs, GatewaySettings::kMinReplyTimeoutMs,
                                  GatewaySettings::kMaxReplyTimeoutMs);
    m_txTimer.setInterval(m_timing.replyMs);
}

QString GatewayEngine::secondsSinceMidnight()
{
    return QString::number(QTime::currentTime().msecsSinceStartOfDay() / 1000.0, 'g', 7);
}

QString GatewayEngine::timeOfDay()
{
    return QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
}

void GatewayEngine::show2(const QString &line)
{
    m_summary.add(line);
}

void GatewayEngine::traffic(const QString &line)
{
    emit logLine(line);
}

void GatewayEngine::LogBytes(const QString &prefix, const QByteArray &bytes)
{
    if (!m_trafficLog)
        return;
    QString line = secondsSinceMidnight() + ' ' + prefix;
    for (char b : bytes)
        line += QStringLiteral("%1 ")
                    .arg(static_cast<unsigned char>(b), 2, 16, QLatin1Char('0'))
                    .toUpper();
    traffic(line);
}

void GatewayEngine::LogText(const QString &prefix, const QString &text)
{
    if (m_trafficLog)
        traffic(secondsSinceMidnight() + ' ' + prefix + text);
}

void GatewayEngine::mark(Channel channel, bool sent)
{
    auto &m = m_marks[static_cast<std::size_t>(channel)];
    (sent ? m.sent : m.received) = true;
}

void GatewayEngine::save(const QString &key, const QString &value)
{
    if (m_saveSettings)
        GatewaySettings::save(key, value);
}

// --- modes -----------------------------------------------------------------------------------

QHostAddress GatewayEngine::listenAddress() const
{
    if (m_listenAddress.trimmed().isEmpty())
        return QHostAddress(QHostAddress::AnyIPv4);
    return QHostAddress(m_listenAddress.trimmed());
}

void GatewayEngine::closeSockets()
{
    m_reconnectTimer.stop();
    m_wanTimer.stop();
    closeChannel(Channel::Udp);
    closeChannel(Channel::Tcp);
    closeChannel(Channel::Modbus);
}

void GatewayEngine::closeChannel(Channel channel)
{
    switch (channel) {
    case Channel::Udp:
        m_udp->close();
        m_udpFramers.clear();
        break;
    case Channel::Tcp:
        m_reconnectTimer.stop();
        m_tcpServer->close();
        dropPeers(Channel::Tcp);
        break;
    case Channel::Modbus:
        m_modbusServer->close();
        dropPeers(Channel::Modbus);
        break;
    case Channel::Com:
        break;
    }
}

bool GatewayEngine::bindUdp()
{
    m_udp->close();
    return m_udp->bind(listenAddress(), m_udpPort, QAbstractSocket::DontShareAddress);
}

bool GatewayEngine::listenTcp(Channel channel)
{
    QTcpServer *server = channel == Channel::Tcp ? m_tcpServer : m_modbusServer;
    server->close();
    return server->listen(listenAddress(), channel == Channel::Tcp ? m_tcpPort : m_modbusPort);
}

// Ports below 1024 belong to root on Linux: say so, rather than only "permission denied".
QString GatewayEngine::bindHint(quint16 port, QAbstractSocket::SocketError error) const
{
    if (port == 0 || port >= 1024 || error != QAbstractSocket::SocketAccessError)
        return {};
    return QStringLiteral(" (port %1 is below 1024: the program needs CAP_NET_BIND_SERVICE, or "
                          "choose another port)")
        .arg(port);
}

bool GatewayEngine::listenerFailure(Channel channel, int error, const QString &description)
{
    emit listenerFailed(channel);
    m_errorLog.setPosition("pc2plc", "chkServer_Click");
    const quint16 port = channel == Channel::Udp   ? m_udpPort
                         : channel == Channel::Tcp ? m_tcpPort
                                                   : m_modbusPort;
    m_errorLog.report(
        {error, description + bindHint(port, static_cast<QAbstractSocket::SocketError>(error))});
    return false;
}

bool GatewayEngine::startMode(bool server)
{
    closeSockets();
    emit logCleared();
    m_server = server;
    emit modeStarted(server);
    if (server) {
        if (!m_wanUrl.isEmpty())
            m_wanTimer.start(m_timing.wanDelayMs);
        if (!bindUdp())
            return listenerFailure(Channel::Udp, m_udp->error(), m_udp->errorString());
        if (!listenTcp(Channel::Tcp))
            return listenerFailure(Channel::Tcp, m_tcpServer->serverError(),
                                   m_tcpServer->errorString());
        if (!listenTcp(Channel::Modbus))
            return listenerFailure(Channel::Modbus, m_modbusServer->serverError(),
                                   m_modbusServer->errorString());
    } else {
        connectClient();
    }
    save("Server", server ? "1" : "0");
    return true;
}

void GatewayEngine::reconnect()
{
    if (!m_server)
        connectClient();
}

void GatewayEngine::shutdown()
{
    closeSockets();
    m_txTimer.stop();
    m_closeTimer.stop();
    m_gapTimer.stop();
    m_settleTimer.stop();
    m_line.close();
    m_state = LineState::Idle;
    m_queue.clear();
    m_current = {};
    m_summary.flush();
}

bool GatewayEngine::commitPort(Channel channel, int port)
{
    bool ok = true;
    switch (channel) {
    case Channel::Udp:
        if (m_udp->state() != QAbstractSocket::UnconnectedState)
            return true;
        m_udpPort = static_cast<quint16>(port);
        save("UdpPort", QString::number(port));
        ok = bindUdp();
        break;
    case Channel::Tcp:
    case Channel::Modbus: {
        QTcpServer *server = channel == Channel::Tcp ? m_tcpServer : m_modbusServer;
        if (server->isListening())
            return true;
        (channel == Channel::Tcp ? m_tcpPort : m_modbusPort) = static_cast<quint16>(port);
        save(channel == Channel::Tcp ? "TcpPort" : "ModbusPort", QString::number(port));
        ok = listenTcp(channel);
        break;
    }
    case Channel::Com:
        return false;
    }
    if (!ok) {
        const QString error = channel == Channel::Udp   ? m_udp->errorString()
                              : channel == Channel::Tcp ? m_tcpServer->errorString()
                                                        : m_modbusServer->errorString();
        const auto code = channel == Channel::Udp   ? m_udp->error()
                          : channel == Channel::Tcp ? m_tcpServer->serverError()
                                                    : m_modbusServer->serverError();
        platform::showMessage(error + "(Port: " + QString::number(port) + ")" +
                                  bindHint(static_cast<quint16>(port), code),
                              text(kTextCaption));
    }
    return ok;
}

void GatewayEngine::setRemote(const QString &host, int port)
{
    m_reconnectTimer.stop();
    dropPeers(Channel::Tcp);
    m_remoteHost = host;
    m_remotePort = static_cast<quint16>(port);
}

void GatewayEngine::commitRemote()
{
    if (m_server || !m_tcpPeers.empty())
        return;
    save("RemoteIP", m_remoteHost);
    save("RemotePort", QString::number(m_remotePort));
    connectClient();
}

void GatewayEngine::setComPort(int comNumber)
{
    if (m_line.isOpen())
        m_line.close();
    if (comNumber > 0) {
        m_comPort = comNumber;
        save("ComPort", QString::number(comNumber));
    }
}

// --- requests ----------------------------------------------------------------------------------

int GatewayEngine::queuedCount() const
{
    return m_queue.size();
}

void GatewayEngine::SubmitRequest(const GatewayRequest &request)
{
    if (m_state != LineState::Idle) {
        if (!m_queue.push(request)) {
            show2(timeOfDay() + " Warnning! Queue Full. Discard packet.");
            // A master is owed an answer; "busy" tells it to try again later.
            if (request.source == Source::Modbus && request.modbus)
                sendModbus(request.peer,
                           QByteArray::fromStdString(
                               ModbusException(request.modbus->request, kDeviceBusy)));
        }
        return;
    }
    m_current = request;
    ++m_requestSerial;
    m_retry = kRetries;
    m_writes = 0;
    if (!SendToPlc(m_current.frame))
        finishRequest({});
}

void GatewayEngine::warnCom(const QString &separator)
{
    platform::showMessage(m_line.errorString() + separator + QString::number(m_comPort) + ")",
                          text(kTextCaption));
}

bool GatewayEngine::SendToPlc(const QByteArray &frame)
{
    if (!m_line.isOpen() && !m_line.open(m_comPort, kLineSettings)) {
        // A missing device stays missing for a while: one box, then log lines (summarised).
        if (!m_lineWarned)
            warnCom("(COM ");
        else
            show2(timeOfDay() + " " + m_line.errorString() + "(COM " + QString::number(m_comPort) +
                  ")");
        m_lineWarned = true;
        return false;
    }
    m_expectedLen = ExpectedReplyLength(
        std::string_view(frame.constData(), static_cast<std::size_t>(frame.size())));
    // A frame made from a Modbus request knows its reply length from its context, so the
    // reply ends as soon as it is in. An error reply, shorter, still ends at the gap.
    if (m_current.modbus && frame == m_current.frame)
        m_expectedLen = m_current.modbus->expectedReplyLength;
    m_closeTimer.start();
    m_state = LineState::Waiting;
    m_line.discardInput();
    m_line.setReceiveThreshold(1);
    m_writing = true;
    const bool written = m_line.write(frame) && m_line.isOpen();
    m_writing = false;
    if (!written) {
        const QString why = m_line.errorString();
        m_line.close(); // the next request opens the device anew
        if (!m_lineWarned)
            platform::showMessage(why + "(COM " + QString::number(m_comPort) + ")",
                                  text(kTextCaption));
        m_lineWarned = true;
        m_state = LineState::Idle;
        return false;
    }
    m_lineWarned = false;
    if (m_writes++ == 0)
        m_firstWriteAt = now();
    m_lastWriteAt = now();
    mark(Channel::Com, true);
    LogBytes("cT: ", frame);
    m_txTimer.start(m_timing.replyMs);
    return true;
}

void GatewayEngine::onSerialReceive()
{
    switch (m_state) {
    case LineState::Waiting:
        mark(Channel::Com, false);
        m_txTimer.stop();
        m_state = LineState::Collecting;
        m_lastCount = 0;
        collectReply();
        return;
    case LineState::Collecting:
        collectReply();
        return;
    case LineState::Settling:
    case LineState::Idle: {
        // Nobody asked for these bytes: an answer to a request already given up. They reach
        // no one, and the line must go quiet again before the next request.
        const QByteArray late = m_line.readAll();
        mark(Channel::Com, false);
        LogBytes("cR: ", late);
        if (m_state == LineState::Settling) {
            m_slowestReplyMs = std::max(m_slowestReplyMs, now() - m_firstWriteAt);
            settle();
        }
        return;
    }
    }
}

// One look at the line while a reply comes in: done when the expected length is in or no
// byte came during the last gap; otherwise another gap. Events run between the looks, so
// arrivals meanwhile are queued (the engine is busy), never written mid-reply.
void GatewayEngine::collectReply()
{
    if (m_state != LineState::Collecting)
        return;
    const qint64 waiting = m_line.bytesWaiting();
    const bool complete = m_expectedLen > 0 && waiting >= m_expectedLen;
    if (!complete && waiting > m_lastCount && m_line.isOpen()) {
        m_lastCount = waiting;
        // A known length ends the collection as soon as it is in, not at the next gap.
        m_line.setReceiveThreshold(m_expectedLen > 0 ? m_expectedLen : 0);
        m_gapTimer.start(m_timing.quietGapMs);
        return;
    }
    m_gapTimer.stop();
    m_line.setReceiveThreshold(0);
    const QByteArray reply = m_line.isOpen() ? m_line.readAll() : QByteArray();
    if (reply.isEmpty()) {
        finishRequest({});
        return;
    }
    LogBytes("cR: ", reply);
    const qint64 took = now() - m_firstWriteAt;
    if (!replyAnswers(std::string_view(m_current.frame.constData(),
                                       static_cast<std::size_t>(m_current.frame.size())),
                      std::string_view(reply.constData(), static_cast<std::size_t>(reply.size())))) {
        // Another request's late answer: wait on for this one's in the time that is left.
        m_slowestReplyMs = std::max(m_slowestReplyMs, took);
        m_state = LineState::Waiting;
        m_line.setReceiveThreshold(1);
        m_txTimer.start(static_cast<int>(
            std::max<qint64>(1, m_timing.replyMs - (now() - m_lastWriteAt))));
        return;
    }
    // A slow answer stretches the quiet wait after a resend; prompt ones let it shrink again.
    m_slowestReplyMs = m_writes > 1 ? std::max(m_slowestReplyMs, took) : m_slowestReplyMs / 2;
    finishRequest(reply);
}

void GatewayEngine::RouteReply(const QByteArray &reply)
{
    QTcpSocket *peer = m_current.peer;
    const bool peerThere = peer && peer->state() == QAbstractSocket::ConnectedState;
    switch (m_current.source) {
    case Source::Udp:
        if (!reply.isEmpty() && m_udp->state() == QAbstractSocket::BoundState) {
            m_udp->writeDatagram(reply, QHostAddress(m_current.host), m_current.port);
            mark(Channel::Udp, true);
        }
        break;
    case Source::Tcp:
        if (!reply.isEmpty() && peerThere) {
            peer->write(reply);
            mark(Channel::Tcp, true);
            dropIfDeaf(Channel::Tcp, peer);
        }
        break;
    case Source::Modbus: {
        if (!m_current.modbus)
            break;
        ModbusAnswer answer;
        if (reply.isEmpty()) {
            answer.response = ModbusException(m_current.modbus->request, kTargetNoResponse);
        } else {
            answer = PlcToModbus(
                std::string_view(reply.constData(), static_cast<std::size_t>(reply.size())),
                *m_current.modbus);
            if (!answer.plcError.empty())
                show2(timeOfDay() + " PLC error " + QString::fromStdString(answer.plcError));
        }
        const QByteArray bytes = QByteArray::fromStdString(answer.response);
        if (peerThere)
            sendModbus(peer, bytes);
        LogBytes("mT: ", bytes);
        break;
    }
    case Source::None:
        break;
    }
}

// The current request is done: its reply (empty when none came) goes to its peer, then the
// line settles when an answer may still be on its way, else the next request goes out.
void GatewayEngine::finishRequest(const QByteArray &reply)
{
    m_txTimer.stop();
    m_gapTimer.stop();
    RouteReply(reply);
    const bool mayStillAnswer = m_writes > 1 || (reply.isEmpty() && m_writes > 0);
    m_current.frame.clear();
    if (mayStillAnswer && m_line.isOpen()) {
        m_settleStart = now();
        settle();
        return;
    }
    m_state = LineState::Idle;
    sendNext();
}

void GatewayEngine::settle()
{
    m_state = LineState::Settling;
    m_line.setReceiveThreshold(1);
    const qint64 quiet = m_timing.replyMs + std::min<qint64>(m_slowestReplyMs, m_timing.settleMaxMs);
    // A line that never stops talking may not hold up every request for ever.
    const qint64 left = m_timing.settleMaxMs - (now() - m_settleStart);
    m_settleTimer.start(static_cast<int>(std::clamp<qint64>(std::min(quiet, left), 1, quiet)));
}

void GatewayEngine::onSettled()
{
    if (m_state != LineState::Settling)
        return;
    m_line.discardInput();
    m_line.setReceiveThreshold(0);
    m_state = LineState::Idle;
    sendNext();
}

// Writes the next waiting request; a request whose write fails is answered as unanswered and
// the next one tried, so a dead port empties the queue instead of stalling it.
void GatewayEngine::sendNext()
{
    while (m_state == LineState::Idle) {
        auto next = m_queue.pop();
        if (!next)
            return;
        m_current = std::move(*next);
        ++m_requestSerial;
        m_retry = kRetries;
        m_writes = 0;
        if (SendToPlc(m_current.frame))
            return;
        RouteReply({});
        m_current.frame.clear();
    }
}

void GatewayEngine::onReplyTimeout()
{
    if (m_state != LineState::Waiting)
        return;
    if (m_retry >= 1) {
        --m_retry;
        if (!SendToPlc(m_current.frame))
            finishRequest({});
        return;
    }
    show2(timeOfDay() + " Warnning! PLC no Response.");
    finishRequest({});
}

// The device went away under an open port (adapter unplugged, I/O error): the port closes, the
// request in hand is answered as unanswered, and the next request opens the device anew.
void GatewayEngine::lineFailed(const QString &why)
{
    if (m_writing) {
        m_line.close(); // the failed write answers for the request
        return;
    }
    const bool wasOpen = m_line.isOpen();
    m_line.close();
    if (wasOpen)
        show2(timeOfDay() + " " + why + "(COM " + QString::number(m_comPort) + ")");
    // The failure may be reported from inside a read of the reply; the request is finished
    // once that read has returned, unless it has finished itself by then.
    const quint64 request = m_requestSerial;
    QTimer::singleShot(0, this, [this, request] {
        if (request != m_requestSerial)
            return;
        if (m_state == LineState::Waiting || m_state == LineState::Collecting) {
            show2(timeOfDay() + " Warnning! PLC no Response.");
            finishRequest({});
        } else if (m_state == LineState::Settling) {
            m_settleTimer.stop();
            m_state = LineState::Idle;
            sendNext();
        }
    });
}

void GatewayEngine::onIdleClose()
{
    m_closeTimer.stop();
    if (m_line.isOpen() && m_state == LineState::Idle)
        m_line.close();
    else if (m_line.isOpen())
        m_closeTimer.start();
}

// --- status ------------------------------------------------------------------------------------

IconState GatewayEngine::takeIconState(Channel channel)
{
    auto &m = m_marks[static_cast<std::size_t>(channel)];
    int state = m.sent ? 2 : 1;
    if (m.received)
        state += 2;
    m = {};
    bool down = false;
    switch (channel) {
    case Channel::Udp:
        down = m_udpSilent;
        break;
    case Channel::Tcp:
    case Channel::Modbus:
        down = !isConnected(channel);
        break;
    case Channel::Com:
        down = !m_line.isOpen();
        break;
    }
    return down ? IconState::Down : static_cast<IconState>(state);
}

quint16 GatewayEngine::localPort(Channel channel) const
{
    switch (channel) {
    case Channel::Udp:
        return m_udp->state() == QAbstractSocket::BoundState ? m_udp->localPort() : 0;
    case Channel::Tcp:
        return m_tcpServer->isListening() ? m_tcpServer->serverPort() : 0;
    case Channel::Modbus:
        return m_modbusServer->isListening() ? m_modbusServer->serverPort() : 0;
    case Channel::Com:
        break;
    }
    return 0;
}

QString GatewayEngine::localIp() const
{
    const QHostAddress bound = listenAddress();
    if (bound != QHostAddress(QHostAddress::AnyIPv4))
        return bound.toString();
    for (const QHostAddress &a : QNetworkInterface::allAddresses())
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback())
            return a.toString();
    return QStringLiteral("127.0.0.1");
}

} // namespace netbridge
