/*
 * Runs the gateway between network peers and the PLC's serial line. configure() takes the
 * settings; startMode() either binds the UDP socket and listens on the TCP and Modbus ports
 * (server) or connects out to the remote host (client); shutdown() closes every socket, timer and
 * the line and clears the request queue. Single-shot timers drive reply timeouts, idle closing of
 * the line, client reconnects and the gap after which a serial reply is collected. Activity marks
 * set by markActivity() are read and cleared by takeIconState(), and log lines pass through
 * m_summary before reaching logLine.
 */
#include "gatewayengine.h"

#include "replylength.h"
#include "texts.h"

#include "platform/messages.h"
#include "platform/portmap.h"

#include <QNetworkInterface>
#include <QTime>

#include <algorithm>

namespace netbridge {

GatewayEngine::GatewayEngine(QObject *parent)
    : QObject(parent), m_udp(new DatagramSocket(this)), m_tcpServer(new StreamListener(this)),
      m_modbusServer(new StreamListener(this))
{
    m_clock.start();
    m_txTimer.setSingleShot(true);
    // These intervals come from the default timing until setTiming() or configure() replaces them.
    m_txTimer.setInterval(m_timing.replyMs);
    m_closeTimer.setSingleShot(true);
    m_closeTimer.setInterval(m_timing.idleCloseMs);
    m_reconnectTimer.setSingleShot(true);
    m_settleTimer.setSingleShot(true);
    connect(&m_txTimer, &QTimer::timeout, this, &GatewayEngine::onReplyTimeout);
    connect(&m_closeTimer, &QTimer::timeout, this, &GatewayEngine::onIdleClose);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &GatewayEngine::connectClient);
    connect(&m_settleTimer, &QTimer::timeout, this, &GatewayEngine::onSettled);
    m_gapTimer.setSingleShot(true);
    // PreciseTimer keeps the short gap before collectReply close to its interval, where a coarse
    // timer may fire noticeably late.
    m_gapTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_gapTimer, &QTimer::timeout, this, &GatewayEngine::collectReply);
    // The serial line and the UDP socket call the engine straight through handlers rather than
    // through a signal per arrival.
    m_line.setReceiveHandler([this] { onSerialReceive(); });
    connect(&m_line, &platform::SerialLine::failed, this, &GatewayEngine::lineFailed);
    connect(&m_summary, &LogSummary::shown, this, &GatewayEngine::logLine);
    m_udp->setReadHandler([this] { onUdpReady(); });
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
    // Only the reply and idle-close intervals go to the timers here; other timing values are read
    // where they are used.
    m_txTimer.setInterval(timing.replyMs);
    m_closeTimer.setInterval(timing.idleCloseMs);
}

void GatewayEngine::configure(const GatewaySettings &s)
{
    // A number that is not a valid COM port falls back to COM1.
    m_comPort = platform::isComPortNumber(s.comPort) ? s.comPort : 1;
    m_remoteHost = s.remoteIp;
    m_remotePort = static_cast<quint16>(s.remotePort);
    m_udpPort = static_cast<quint16>(s.udpPort);
    m_tcpPort = static_cast<quint16>(s.tcpPort);
    m_modbusPort = static_cast<quint16>(s.modbusPort);
    m_station = portNumber(s.stationNum); // the box's leading digits
    m_listenAddress = s.listenAddress;
    // Client limits are clamped, so a setting of 0 still allows one peer.
    m_maxTcpPeers = std::clamp(s.tcpClients, 1, GatewaySettings::kMaxClients);
    m_maxModbusPeers = std::clamp(s.modbusClients, 1, GatewaySettings::kMaxClients);
    // Only "big", in any case and with surrounding blanks, sets the flag; any other text leaves it
    // false.
    m_bigEndianRegisters = s.registerByteOrder.trimmed().compare("big", Qt::CaseInsensitive) == 0;
    // An allowed-clients text that does not parse leaves a default-built PeerFilter.
    m_allowed = PeerFilter::parse(s.allowedClients).value_or(PeerFilter());
    m_descriptorNote = descriptorShortfall(s).value_or(QString());
    // Clamped between kMinReplyTimeoutMs and kMaxReplyTimeoutMs and applied to the reply timer at
    // once.
    m_timing.replyMs = std::clamp(s.replyTimeoutMs, GatewaySettings::kMinReplyTimeoutMs,
                                  GatewaySettings::kMaxReplyTimeoutMs);
    m_txTimer.setInterval(m_timing.replyMs);
}

QString GatewayEngine::secondsSinceMidnight()
{
    // Seven significant digits: 12:34:56.789 gives 45296.79.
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

void GatewayEngine::writeTrafficBytes(const char *prefix, const QByteArray &bytes)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Each byte becomes two uppercase hex digits and a space, e.g. bytes 0x02 0x3A give "02 3A ",
    // hence three characters reserved per byte.
    QString line = secondsSinceMidnight() + ' ' + QLatin1StringView(prefix);
    line.reserve(line.size() + 3 * bytes.size());
    for (char b : bytes) {
        const auto u = static_cast<unsigned char>(b);
        line += QLatin1Char(kHex[u >> 4]);
        line += QLatin1Char(kHex[u & 0x0F]);
        line += QLatin1Char(' ');
    }
    traffic(line);
}

void GatewayEngine::log(const QString &line)
{
    // Status lines go through m_summary, whose shown signal feeds logLine, while traffic() emits
    // logLine directly.
    show2(line);
}

void GatewayEngine::markActivity(Channel channel, bool sent)
{
    auto &m = m_marks[static_cast<std::size_t>(channel)];
    (sent ? m.sent : m.received) = true;
}

void GatewayEngine::save(const QString &key, const QString &value)
{
    // With saving off, changed settings stay in memory only.
    if (m_saveSettings)
        GatewaySettings::save(key, value);
}

// --- modes -----------------------------------------------------------------------------------

QHostAddress GatewayEngine::listenAddress() const
{
    // A blank address means every IPv4 interface; surrounding spaces are ignored.
    if (m_listenAddress.trimmed().isEmpty())
        return QHostAddress(QHostAddress::AnyIPv4);
    return QHostAddress(m_listenAddress.trimmed());
}

void GatewayEngine::closeSockets()
{
    // The reconnect timer is stopped before the channels close, so a pending connectClient cannot
    // fire during the close.
    m_reconnectTimer.stop();
    closeChannel(Channel::Udp);
    closeChannel(Channel::Tcp);
    closeChannel(Channel::Modbus);
}

void GatewayEngine::closeChannel(Channel channel)
{
    switch (channel) {
    case Channel::Udp:
        m_udp->close();
        // The per-sender framers go with the socket, so after a rebind every sender starts afresh.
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
    return m_udp->bind(listenAddress(), m_udpPort);
}

bool GatewayEngine::listenTcp(Channel channel)
{
    StreamListener *server = channel == Channel::Tcp ? m_tcpServer : m_modbusServer;
    // Closed first so listen() starts anew; the backlog then set is at least 50 and follows a
    // higher client limit, so 8 peers give 50 and 120 give 120.
    server->close();
    // Many masters may connect at once after a restart of theirs or of this program.
    server->setListenBacklogSize(
        std::max(50, channel == Channel::Tcp ? m_maxTcpPeers : m_maxModbusPeers));
    return server->listen(listenAddress(), channel == Channel::Tcp ? m_tcpPort : m_modbusPort);
}

// Ports below 1024 belong to root on Linux: say so, rather than only "permission denied".
QString GatewayEngine::bindHint(quint16 port, QAbstractSocket::SocketError error) const
{
    // Text only for ports 1 to 1023 refused for access; port 0, higher ports and other errors give
    // none.
    if (port == 0 || port >= 1024 || error != QAbstractSocket::SocketAccessError)
        return {};
    return QStringLiteral(" (port %1 is below 1024: the program needs CAP_NET_BIND_SERVICE, or "
                          "choose another port)")
        .arg(port);
}

bool GatewayEngine::listenerFailure(Channel channel, int error, const QString &description)
{
    // The signal goes out before any box, and the function always returns false so startMode() can
    // return it directly.
    emit listenerFailed(channel);
    const quint16 port = channel == Channel::Udp   ? m_udpPort
                         : channel == Channel::Tcp ? m_tcpPort
                                                   : m_modbusPort;
    const QString hint = bindHint(port, static_cast<QAbstractSocket::SocketError>(error));
    // A port that needs a capability the program lacks is a setting to mend, not an
    // unexpected error: the port commit's warning, and no Error.log record.
    if (!hint.isEmpty()) {
        platform::showMessage(description + "(Port: " + QString::number(port) + ")" + hint,
                              text(kTextCaption));
        return false;
    }
    m_errorLog.setPosition("pc2plc", "chkServer_Click");
    m_errorLog.report({error, description});
    return false;
}

bool GatewayEngine::startMode(bool server)
{
    closeSockets();
    emit logCleared();
    m_server = server;
    // modeStarted is emitted before any binding, so receivers learn the mode even when a bind then
    // fails.
    emit modeStarted(server);
    if (server) {
        // Stops at the first listener that fails: later ones stay closed and the Server setting is
        // not saved.
        if (!bindUdp())
            return listenerFailure(Channel::Udp, m_udp->error(), m_udp->errorString());
        if (!listenTcp(Channel::Tcp))
            return listenerFailure(Channel::Tcp, m_tcpServer->serverError(),
                                   m_tcpServer->errorString());
        if (!listenTcp(Channel::Modbus))
            return listenerFailure(Channel::Modbus, m_modbusServer->serverError(),
                                   m_modbusServer->errorString());
        if (!m_descriptorNote.isEmpty())
            show2(timeOfDay() + " " + m_descriptorNote);
    } else {
        // startMode() returns true here without waiting for the connection attempt.
        connectClient();
    }
    save("Server", server ? "1" : "0");
    return true;
}

void GatewayEngine::reconnect()
{
    // Ignored in server mode.
    if (!m_server)
        connectClient();
}

void GatewayEngine::shutdown()
{
    closeSockets();
    m_txTimer.stop();
    // The due time is zeroed with the reply timer, so no reply counts as due after shutdown.
    m_replyDueAt = 0;
    m_closeTimer.stop();
    m_gapTimer.stop();
    m_settleTimer.stop();
    m_line.close();
    m_state = LineState::Idle;
    m_queue.clear();
    m_current = {};
    // Flushed last, so lines the summary still holds are shown before the engine stops.
    m_summary.flush();
}

bool GatewayEngine::commitPort(Channel channel, int port)
{
    bool ok = true;
    switch (channel) {
    case Channel::Udp:
        // A channel already bound or listening keeps its port and reports success; a new number
        // takes effect only while the channel is closed.
        if (m_udp->isBound())
            return true;
        m_udpPort = static_cast<quint16>(port);
        // The port is saved before the bind, so a number that fails to bind is still stored.
        save("UdpPort", QString::number(port));
        ok = bindUdp();
        break;
    case Channel::Tcp:
    case Channel::Modbus: {
        StreamListener *server = channel == Channel::Tcp ? m_tcpServer : m_modbusServer;
        if (server->isListening())
            return true;
        (channel == Channel::Tcp ? m_tcpPort : m_modbusPort) = static_cast<quint16>(port);
        save(channel == Channel::Tcp ? "TcpPort" : "ModbusPort", QString::number(port));
        ok = listenTcp(channel);
        break;
    }
    case Channel::Com:
        // The serial line has no network port to commit.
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
    // Changing the target drops current TCP peers but does not reconnect; commitRemote() does
    // that.
    dropPeers(Channel::Tcp);
    m_remoteHost = host;
    m_remotePort = static_cast<quint16>(port);
}

void GatewayEngine::commitRemote(RemoteField field)
{
    // Acts only in client mode with no TCP peer connected; otherwise the edit is neither saved nor
    // used to connect.
    if (m_server || !m_tcpPeers.empty())
        return;
    if (field == RemoteField::Address)
        save("RemoteIP", m_remoteHost);
    else
        save("RemotePort", QString::number(m_remotePort));
    connectClient();
}

void GatewayEngine::closeComPort()
{
    if (m_line.isOpen())
        m_line.close();
}

bool GatewayEngine::openComPort(QString *error)
{
    // An already open line counts as success; either way the idle-close timer restarts, so each
    // use postpones closing.
    if (m_line.isOpen() || m_line.open(m_comPort, kLineSettings)) {
        restartIdleClose();
        return true;
    }
    if (error)
        *error = m_line.errorString();
    return false;
}

void GatewayEngine::setComPort(int comNumber)
{
    if (m_line.isOpen())
        m_line.close();
    // Zero or a negative number closes the line but keeps the previous port and its setting.
    if (comNumber > 0) {
        m_comPort = comNumber;
        save("ComPort", QString::number(comNumber));
    }
}

// --- status ------------------------------------------------------------------------------------

IconState GatewayEngine::takeIconState(Channel channel)
{
    auto &m = m_marks[static_cast<std::size_t>(channel)];
    // Sent and received add up: nothing gives 1, sent only 2, received only 3, both 4; the marks
    // are then cleared for the next reading.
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
    // A channel that is down shows Down whatever its marks were.
    return down ? IconState::Down : static_cast<IconState>(state);
}

quint16 GatewayEngine::localPort(Channel channel) const
{
    switch (channel) {
    case Channel::Udp:
        return m_udp->localPort();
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
    // A specific listen address is shown as it is; for the any-address the first non-loopback IPv4
    // interface address is used, else 127.0.0.1.
    if (bound != QHostAddress(QHostAddress::AnyIPv4))
        return bound.toString();
    for (const QHostAddress &a : QNetworkInterface::allAddresses())
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback())
            return a.toString();
    return QStringLiteral("127.0.0.1");
}

} // namespace netbridge
