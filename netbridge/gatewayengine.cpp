#include "gatewayengine.h"

#include "replylength.h"
#include "texts.h"

#include "platform/messages.h"
#include "platform/portmap.h"
#include "protocol/linkframe.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTime>
#include <QUdpSocket>

namespace netbridge {

namespace {

constexpr int kTestReplyLength = 14;  // "03": ACK, station, command, status, 4 hex, ETX, sum
constexpr int kProbeReplyLength = 12; // "15": ... station hh ...

QString latin1(const QByteArray &bytes)
{
    QByteArray masked = bytes;
    for (char &c : masked)
        c = static_cast<char>(c & 0x7F);
    return QString::fromLatin1(masked);
}

bool isSocketConnected(const QTcpSocket *socket)
{
    return socket && socket->state() == QAbstractSocket::ConnectedState;
}

} // namespace

GatewayEngine::GatewayEngine(QObject *parent)
    : QObject(parent), m_udp(new QUdpSocket(this)), m_tcpServer(new QTcpServer(this)),
      m_modbusServer(new QTcpServer(this))
{
    m_txTimer.setInterval(m_timing.replyMs);
    m_closeTimer.setSingleShot(true);
    m_closeTimer.setInterval(m_timing.idleCloseMs);
    m_wanTimer.setSingleShot(true);
    m_reconnectTimer.setSingleShot(true);
    connect(&m_txTimer, &QTimer::timeout, this, &GatewayEngine::onReplyTimeout);
    connect(&m_closeTimer, &QTimer::timeout, this, &GatewayEngine::onIdleClose);
    connect(&m_wanTimer, &QTimer::timeout, this, &GatewayEngine::startWanLookup);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &GatewayEngine::connectClient);
    m_gapTimer.setSingleShot(true);
    m_gapTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_gapTimer, &QTimer::timeout, this, &GatewayEngine::collectReply);
    connect(&m_line, &platform::SerialLine::receiveThresholdReached, this,
            &GatewayEngine::onSerialReceive);
    connect(m_udp, &QUdpSocket::readyRead, this, &GatewayEngine::onUdpReady);
    connect(m_tcpServer, &QTcpServer::newConnection, this, &GatewayEngine::onTcpConnection);
    connect(m_modbusServer, &QTcpServer::newConnection, this, &GatewayEngine::onModbusConnection);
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
    show2(line);
}

void GatewayEngine::LogText(const QString &prefix, const QString &text)
{
    if (m_trafficLog)
        show2(secondsSinceMidnight() + ' ' + prefix + text);
}

void GatewayEngine::mark(Channel channel, bool sent)
{
    auto &m = m_marks[static_cast<std::size_t>(channel)];
    (sent ? m.sent : m.received) = true;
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
        break;
    case Channel::Tcp:
        m_reconnectTimer.stop();
        m_tcpServer->close();
        dropTcp();
        break;
    case Channel::Modbus:
        m_modbusServer->close();
        dropModbus();
        break;
    case Channel::Com:
        break;
    }
}

// Closes the TCP peer without a log line; the socket's own signals are cut first so closing
// is not taken for the peer leaving.
void GatewayEngine::dropTcp()
{
    if (QTcpSocket *s = m_tcp) {
        s->disconnect(this);
        s->abort();
        s->deleteLater();
        m_tcp = nullptr;
        emit peerChanged(Channel::Tcp, {});
    }
}

void GatewayEngine::dropModbus()
{
    if (QTcpSocket *s = m_modbus) {
        s->disconnect(this);
        s->abort();
        s->deleteLater();
        m_modbus = nullptr;
        m_modbusFramer.clear();
        emit peerChanged(Channel::Modbus, {});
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

bool GatewayEngine::listenerFailure(Channel channel, int error, const QString &description)
{
    emit listenerFailed(channel);
    m_errorLog.setPosition("pc2plc", "chkServer_Click");
    m_errorLog.report({error, description});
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
    GatewaySettings::save("Server", server ? "1" : "0");
    return true;
}

void GatewayEngine::connectClient()
{
    m_reconnectTimer.stop();
    if (m_server)
        return;
    dropTcp();
    auto *socket = new QTcpSocket(this);
    adoptTcpPeer(socket, false);
    socket->connectToHost(m_remoteHost, m_remotePort);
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
    m_collecting = false;
    m_line.close();
    m_busy = false;
    m_head = m_tail = 0;
    m_queue.fill({});
    m_current = {};
}

bool GatewayEngine::commitPort(Channel channel, int port)
{
    bool ok = true;
    switch (channel) {
    case Channel::Udp:
        if (m_udp->state() != QAbstractSocket::UnconnectedState)
            return true;
        m_udpPort = static_cast<quint16>(port);
        GatewaySettings::save("UdpPort", QString::number(port));
        ok = bindUdp();
        break;
    case Channel::Tcp:
    case Channel::Modbus: {
        QTcpServer *server = channel == Channel::Tcp ? m_tcpServer : m_modbusServer;
        if (server->isListening())
            return true;
        (channel == Channel::Tcp ? m_tcpPort : m_modbusPort) = static_cast<quint16>(port);
        GatewaySettings::save(channel == Channel::Tcp ? "TcpPort" : "ModbusPort",
                              QString::number(port));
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
        platform::showMessage(error + "(Port: " + QString::number(port) + ")", text(kTextCaption));
    }
    return ok;
}

void GatewayEngine::setRemote(const QString &host, int port)
{
    m_reconnectTimer.stop();
    dropTcp();
    m_remoteHost = host;
    m_remotePort = static_cast<quint16>(port);
}

void GatewayEngine::commitRemote()
{
    if (m_server || m_tcp)
        return;
    GatewaySettings::save("RemoteIP", m_remoteHost);
    GatewaySettings::save("RemotePort", QString::number(m_remotePort));
    connectClient();
}

void GatewayEngine::setComPort(int comNumber)
{
    if (m_line.isOpen())
        m_line.close();
    if (comNumber > 0) {
        m_comPort = comNumber;
        GatewaySettings::save("ComPort", QString::number(comNumber));
    }
}

QList<int> GatewayEngine::availableComPorts()
{
    if (m_line.isOpen())
        m_line.close();
    QList<int> found;
    platform::SerialLine trial;
    for (int n = platform::kFirstComPort; n <= platform::kLastComPort; ++n) {
        if (trial.open(n, kLineSettings)) {
            trial.close();
            found.append(n);
        }
    }
    return found;
}

// --- connections -------------------------------------------------------------------------------

void GatewayEngine::onTcpConnection()
{
    while (QTcpSocket *socket = m_tcpServer->nextPendingConnection()) {
        dropTcp(); // a new peer replaces the old one
        adoptTcpPeer(socket, true);
    }
}

void GatewayEngine::adoptTcpPeer(QTcpSocket *socket, bool accepted)
{
    m_tcp = socket;
    connect(socket, &QTcpSocket::readyRead, this, &GatewayEngine::onTcpReady);
    connect(socket, &QTcpSocket::connected, this, [this, socket] {
        show2(timeOfDay() + " TCP " + text(kTextUserConnected) + m_remoteHost);
        emit peerChanged(Channel::Tcp, socket->peerName().isEmpty()
                                           ? socket->peerAddress().toString()
                                           : socket->peerName());
    });
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        show2(timeOfDay() + " TCP " + text(kTextUserClose));
        dropTcp();
        if (!m_server)
            connectClient();
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        if (e == QAbstractSocket::RemoteHostClosedError)
            return; // the disconnected signal follows
        dropTcp();
        // Reconnecting at once after every refused connect would spin; one pause between
        // failed attempts keeps the retries going without flooding the peer.
        if (!m_server)
            m_reconnectTimer.start(m_timing.reconnectMs);
    });
    if (accepted) {
        const QString address = socket->peerAddress().toString();
        emit peerChanged(Channel::Tcp, address);
        show2(timeOfDay() + " TCP " + text(kTextUserConnected) + address);
    }
}

void GatewayEngine::onModbusConnection()
{
    while (QTcpSocket *socket = m_modbusServer->nextPendingConnection()) {
        dropModbus();
        m_modbus = socket;
        connect(socket, &QTcpSocket::readyRead, this, &GatewayEngine::onModbusReady);
        connect(socket, &QTcpSocket::disconnected, this, [this] {
            show2(timeOfDay() + " Modbus " + text(kTextUserClose));
            dropModbus();
        });
        connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
            if (e != QAbstractSocket::RemoteHostClosedError)
                dropModbus();
        });
        const QString address = socket->peerAddress().toString();
        emit peerChanged(Channel::Modbus, address);
        show2(timeOfDay() + " Modbus " + text(kTextUserConnected) + address);
    }
}

// --- arrivals ------------------------------------------------------------------------------------

void GatewayEngine::onUdpReady()
{
    while (m_udp->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_udp->receiveDatagram();
        if (!datagram.isValid())
            continue;
        const QByteArray data = datagram.data();
        const QString sender = datagram.senderAddress().toString();
        if (sender != m_udpPeer) {
            m_udpPeer = sender;
            emit peerChanged(Channel::Udp, sender);
        }
        m_udpSilent = false;
        mark(Channel::Udp, false);
        if (data.startsWith("Con")) {
            show2(QString::fromLatin1(data));
            continue;
        }
        if (!data.isEmpty())
            SubmitRequest(
                {Source::Udp, sender, static_cast<quint16>(datagram.senderPort()), data, {}});
    }
}

void GatewayEngine::onTcpReady()
{
    if (!m_tcp)
        return;
    const QByteArray data = m_tcp->readAll();
    mark(Channel::Tcp, false);
    if (!data.isEmpty())
        SubmitRequest({Source::Tcp, QStringLiteral("0"), 0, data, {}});
}

void GatewayEngine::onModbusReady()
{
    if (!m_modbus)
        return;
    const QByteArray data = m_modbus->readAll();
    mark(Channel::Modbus, false);
    LogBytes("mR: ", data);
    for (const std::string &request : m_modbusFramer.feed(data.toStdString()))
        handleModbusRequest(request);
}

void GatewayEngine::handleModbusRequest(const std::string &request)
{
    ModbusTranslation t = ModbusToPlc(request, m_station);
    if (t.outcome != ModbusOutcome::Ignored)
        m_errorLog.setModbusSummary(t.address, t.context.byteCount);
    if (!t.message.empty())
        show2(QString::fromStdString(t.message));
    switch (t.outcome) {
    case ModbusOutcome::Ignored:
        return;
    case ModbusOutcome::TooManyRegisters:
        show2(text(kTextReadUpTo64));
        return;
    case ModbusOutcome::Exception:
        sendModbus(QByteArray::fromStdString(ModbusException(request, t.exceptionCode)));
        return;
    case ModbusOutcome::Frame:
        SubmitRequest({Source::Modbus, QStringLiteral("0"), 0, QByteArray::fromStdString(t.frame),
                       std::make_shared<const ModbusContext>(std::move(t.context))});
        return;
    }
}

void GatewayEngine::sendModbus(const QByteArray &bytes)
{
    if (isSocketConnected(m_modbus)) {
        m_modbus->write(bytes);
        mark(Channel::Modbus, true);
    }
}

// --- requests
// --------------------------------------------------------------------------------------

int GatewayEngine::queuedCount() const
{
    return (m_tail - m_head + kQueueSlots) % kQueueSlots;
}

void GatewayEngine::SubmitRequest(const GatewayRequest &request)
{
    if (m_busy) {
        if ((m_tail + 1) % kQueueSlots == m_head) {
            show2(timeOfDay() + " Warnning! Queue Full. Discard packet.");
            return;
        }
        m_queue[static_cast<std::size_t>(m_tail)] = request;
        m_tail = (m_tail + 1) % kQueueSlots;
        return;
    }
    m_current = request;
    m_retry = kRetries;
    SendToPlc(m_current.frame);
}

void GatewayEngine::warnCom(const QString &separator)
{
    platform::showMessage(m_line.errorString() + separator + QString::number(m_comPort) + ")",
                          text(kTextCaption));
}

bool GatewayEngine::SendToPlc(const QByteArray &frame)
{
    if (!m_line.isOpen() && !m_line.open(m_comPort, kLineSettings)) {
        warnCom("(COM ");
        return false;
    }
    m_expectedLen = ExpectedReplyLength(
        std::string_view(frame.constData(), static_cast<std::size_t>(frame.size())));
    // A frame made from a Modbus request starts with a plain STX, which the table gives no
    // length; its context knows the length, so the reply ends as soon as it is in instead of
    // after a quiet gap. An error reply, shorter, still ends at the gap.
    if (m_expectedLen == 0 && m_current.modbus && frame == m_current.frame)
        m_expectedLen = m_current.modbus->expectedReplyLength;
    m_closeTimer.start();
    m_busy = true;
    m_line.discardInput();
    m_line.setReceiveThreshold(1);
    if (!m_line.write(frame)) {
        warnCom("(COM ");
        // Left without its timer the request would stay busy for ever and every later one
        // would queue up behind it; the timer retries it and then gives it up.
        m_txTimer.start();
        return false;
    }
    mark(Channel::Com, true);
    LogBytes("cT: ", frame);
    m_txTimer.start();
    return true;
}

void GatewayEngine::onSerialReceive()
{
    if (!m_collecting) {
        mark(Channel::Com, false);
        m_txTimer.stop();
        m_collecting = true;
        m_lastCount = 0;
    }
    collectReply();
}

// One look at the line while a reply comes in: done when the expected length is in or no
// byte came during the last gap; otherwise another gap. Events run between the looks, so
// arrivals meanwhile are queued (the engine is busy), never written mid-reply.
void GatewayEngine::collectReply()
{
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
    m_collecting = false;
    m_line.setReceiveThreshold(0);
    if (m_line.isOpen() && m_line.bytesWaiting() > 0) {
        const QByteArray reply = m_line.readAll();
        LogBytes("cR: ", reply);
        RouteReply(reply);
    }
    m_busy = false;
    if (!isEmptyQueue())
        sendNext();
}

void GatewayEngine::sendNext()
{
    m_current = m_queue[static_cast<std::size_t>(m_head)];
    m_queue[static_cast<std::size_t>(m_head)] = {};
    m_head = (m_head + 1) % kQueueSlots;
    m_retry = kRetries;
    SendToPlc(m_current.frame);
}

void GatewayEngine::RouteReply(const QByteArray &reply)
{
    switch (m_current.source) {
    case Source::Udp:
        m_udp->writeDatagram(reply, QHostAddress(m_current.host), m_current.port);
        mark(Channel::Udp, true);
        break;
    case Source::Tcp:
        if (isSocketConnected(m_tcp)) {
            m_tcp->write(reply);
            mark(Channel::Tcp, true);
        }
        break;
    case Source::Modbus: {
        if (!m_current.modbus)
            break;
        const auto response =
            PlcToModbus(std::string_view(reply.constData(), static_cast<std::size_t>(reply.size())),
                        *m_current.modbus);
        if (!response)
            break;
        const QByteArray bytes = QByteArray::fromStdString(*response);
        sendModbus(bytes);
        LogBytes("mT: ", bytes);
        break;
    }
    case Source::None:
        break;
    }
}

void GatewayEngine::onReplyTimeout()
{
    if (m_retry >= 1) {
        --m_retry;
        SendToPlc(m_current.frame);
        return;
    }
    show2(timeOfDay() + " Warnning! PLC no Response.");
    if (isEmptyQueue()) {
        m_busy = false;
        m_txTimer.stop();
    } else {
        sendNext();
    }
}

void GatewayEngine::onIdleClose()
{
    m_closeTimer.stop();
    if (m_line.isOpen())
        m_line.close();
}

// --- COM test
// --------------------------------------------------------------------------------------

bool GatewayEngine::runComTest()
{
    const bool passed = TestComPort(m_station);
    // A port that would not open has already said so; probing it would only say it again.
    if (!passed && m_line.isOpen())
        ProbeStation();
    show2(text(passed ? kTextComTestOk : kTextComTestFail));
    return passed;
}

bool GatewayEngine::TestComPort(int station)
{
    if (!m_line.isOpen() && !m_line.open(m_comPort, kLineSettings)) {
        warnCom(" (COM");
        return false;
    }
    m_closeTimer.start();
    m_line.discardInput();
    m_line.setReceiveThreshold(0);
    const QByteArray frame = QByteArray::fromStdString(plc::buildRequest(station & 0xFFFF, "03"));
    if (!m_line.write(frame)) {
        warnCom(" (COM");
        return false;
    }
    mark(Channel::Com, true);
    LogText("cT: ", QString::fromLatin1(frame));
    m_line.waitForBytes(kTestReplyLength, m_timing.comTestMs, false);
    const qint64 waiting = m_line.bytesWaiting();
    const bool passed = waiting == kTestReplyLength;
    if (waiting > 0) {
        mark(Channel::Com, false);
        LogText("cR: ", latin1(m_line.readAll()));
    }
    return passed;
}

int GatewayEngine::ProbeStation()
{
    if (!m_line.isOpen() && !m_line.open(m_comPort, kLineSettings)) {
        warnCom(" (COM");
        return -1;
    }
    m_closeTimer.start();
    m_line.discardInput();
    m_line.setReceiveThreshold(0);
    const QByteArray frame = QByteArray::fromStdString(plc::buildRequest(0, "15"));
    if (!m_line.write(frame)) {
        warnCom(" (COM");
        return -1;
    }
    mark(Channel::Com, true);
    LogText("cT: ", QString::fromLatin1(frame));
    m_line.waitForBytes(kProbeReplyLength, m_timing.comTestMs, false);
    if (m_line.bytesWaiting() == 0)
        return -1;
    mark(Channel::Com, false);
    const QString reply = latin1(m_line.readAll());
    LogText("cR: ", reply);
    if (reply.size() != kProbeReplyLength)
        return -1;
    bool ok = false;
    const int station = reply.mid(7, 2).toInt(&ok, 16);
    if (!ok)
        return -1;
    m_station = station;
    emit stationFound(station);
    return station;
}

// --- status
// ----------------------------------------------------------------------------------------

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
        down = !isSocketConnected(m_tcp);
        break;
    case Channel::Modbus:
        down = !isSocketConnected(m_modbus);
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

QString GatewayEngine::peer(Channel channel) const
{
    switch (channel) {
    case Channel::Udp:
        return m_udpPeer;
    case Channel::Tcp:
        return m_tcp ? m_tcp->peerAddress().toString() : QString();
    case Channel::Modbus:
        return m_modbus ? m_modbus->peerAddress().toString() : QString();
    case Channel::Com:
        break;
    }
    return {};
}

bool GatewayEngine::isConnected(Channel channel) const
{
    switch (channel) {
    case Channel::Tcp:
        return isSocketConnected(m_tcp);
    case Channel::Modbus:
        return isSocketConnected(m_modbus);
    case Channel::Udp:
    case Channel::Com:
        break;
    }
    return false;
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

QString parseWanPage(const QString &page)
{
    if (page.count(':') != 1)
        return {};
    const QString after = page.section(':', 1);
    const qsizetype markup = after.indexOf('<');
    return (markup < 0 ? after : after.left(markup)).trimmed();
}

// --- public address
// --------------------------------------------------------------------------------

void GatewayEngine::startWanLookup()
{
    emit wanAddressChanged({});
    if (!m_server || m_wanUrl.isEmpty())
        return;
    if (!m_nam)
        m_nam = new QNetworkAccessManager(this);
    QNetworkRequest request{QUrl(m_wanUrl)};
    request.setTransferTimeout(10000);
    QNetworkReply *reply = m_nam->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onWanReply(reply); });
}

void GatewayEngine::onWanReply(QNetworkReply *reply)
{
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        show2("Show WAN IP " + reply->errorString());
    } else {
        const QString address = parseWanPage(QString::fromUtf8(reply->readAll()));
        if (!address.isEmpty() && address != localIp()) {
            emit wanAddressChanged(address);
            if (!m_virtualServerShown) {
                m_virtualServerShown = true;
                show2(text(kTextVirtualServer));
            }
        }
    }
    emit wanLookupFinished();
}

} // namespace netbridge
