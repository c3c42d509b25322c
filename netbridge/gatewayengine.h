#pragma once

// The gateway engine: PLC link frames that arrive over UDP or TCP, and Modbus TCP requests
// translated into link frames, go one at a time to a PLC on a serial port; each reply goes
// back to where its request came from. No widgets: the window and the headless mode drive it
// through the operations below and show what its signals report.
//
// Requests, as the reply timer and the serial receive event move them:
//   Idle    --SubmitRequest--------------------------> Waiting (frame written, reply timer on)
//   Waiting --SubmitRequest--------------------------> Waiting (request queued, or dropped
//                                                       with the queue-full line)
//   Waiting --reply timer, a retry left--------------> Waiting (same frame written again)
//   Waiting --reply received, or timer with no retry-> Idle when the queue is empty, else
//                                                       Waiting on the queue's head
// A reply is collected from its first byte until its expected length is in or the line stayed
// quiet for 30 ms (a timer on the monotonic clock, not the time of day, which would stall at
// midnight). Everything runs on one thread; events run during the gaps, so requests that
// arrive then are queued, never written mid-reply.

#include "errorlog.h"
#include "gatewaysettings.h"
#include "modbus.h"

#include "platform/serialline.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <array>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QTcpServer;
class QTcpSocket;
class QUdpSocket;

namespace netbridge {

enum class Source : qint32 { None = 0, Udp = 1, Tcp = 2, Modbus = 3 };
enum class Channel { Udp = 0, Tcp = 1, Modbus = 2, Com = 3 };

// States of a channel's status icon: 1 connected and quiet, 2 sent, 3 received, 4 both,
// 5 not connected.
enum class IconState { Quiet = 1, Sent = 2, Received = 3, SentReceived = 4, Down = 5 };

struct GatewayRequest {
    Source source = Source::None;
    QString host;                                // UDP: the sender's address; otherwise "0"
    quint16 port = 0;                            // UDP: the sender's port; otherwise 0
    QByteArray frame;                            // written to the serial port as it stands
    std::shared_ptr<const ModbusContext> modbus; // a Modbus request's own context
};

struct EngineTiming {
    int replyMs = 500;       // reply timer; a request is written at most twice
    int idleCloseMs = 30000; // the port closes this long after the last write
    int quietGapMs = 30;     // a reply is complete when no byte came for this long
    int comTestMs = 500;     // COM test and station probe
    int wanDelayMs = 100;    // public address lookup after a server start
    int reconnectMs = 1000;  // client mode: pause after a failed connect before the next
};

// The public address on a what-is-my-IP page: the text after its one ":", cut before the
// first "<" and trimmed. Empty when the page holds no ":" or more than one.
QString parseWanPage(const QString &page);

class GatewayEngine : public QObject
{
    Q_OBJECT
  public:
    static constexpr int kQueueSlots = 11; // one always free: 10 requests wait at most
    static constexpr int kRetries = 1;
    static constexpr char kLineSettings[] = "19200,e,7,1";

    explicit GatewayEngine(QObject *parent = nullptr);
    ~GatewayEngine() override;

    void setTiming(const EngineTiming &timing);
    // Takes ports, addresses, COM port and station from `settings`; starts nothing.
    void configure(const GatewaySettings &settings);
    void setErrorLogPath(const QString &path) { m_errorLog = ErrorLog(path); }
    ErrorLog &errorLog() { return m_errorLog; }

    // --- modes ---------------------------------------------------------------------------
    // Closes all three sockets, clears the log and starts server mode (UDP bound, TCP and
    // Modbus listening) or client mode (TCP out). Saves "Server" on success. A listener that
    // fails stops the start there: listenerFailed, an error log record, false.
    bool startMode(bool server);
    bool isServer() const { return m_server; }
    // The "Connect" button: drops the client connection and connects again.
    void reconnect();
    // Closes the three sockets, the serial port, and drops every waiting request.
    void shutdown();

    // --- the window's fields ---------------------------------------------------------------
    // A port field's text changed: its socket (Udp, Tcp, Modbus) closes.
    void closeChannel(Channel channel);
    // Enter in or leaving a port field: when that socket is closed, take `port`, save it and
    // bind or listen. A failure shows a warning box and returns false.
    bool commitPort(Channel channel, int port);
    // The remote address or port text changed: the client connection closes.
    void setRemote(const QString &host, int port);
    // Enter in or leaving a remote field: when the client is closed, save both and connect.
    void commitRemote();
    // A COM port choice: the port closes; the number (1..16) is saved.
    void setComPort(int comNumber);
    int comPort() const { return m_comPort; }
    bool isComOpen() const { return m_line.isOpen(); }
    // The COM port list: closes the port when open, then tries to open each of the ports
    // 1..16 through the port map and closes it again. Returns the numbers that opened; the
    // chosen port stays as it was. Lets no events run; each try lasts as long as the open.
    QList<int> availableComPorts();
    // The station box: 0 sends Modbus frames to station 00, else to the unit identifier.
    void setStationNumber(int station) { m_station = station; }
    int stationNumber() const { return m_station; }
    // The traffic-log switch: LogBytes and LogText write only while it is on.
    void setTrafficLog(bool on) { m_trafficLog = on; }
    bool trafficLog() const { return m_trafficLog; }

    // --- the link ----------------------------------------------------------------------------
    // Writes the request at once when idle, else queues it; a full queue drops it with the
    // queue-full line.
    void SubmitRequest(const GatewayRequest &request);
    // Opens the port when closed, writes `frame` and arms the reply timer. False (with a
    // warning box) when the port cannot be opened or written.
    bool SendToPlc(const QByteArray &frame);
    // Delivers `reply` to the current request's source.
    void RouteReply(const QByteArray &reply);

    // The "Test" button: TestComPort with the station box's number, and ProbeStation when it
    // fails; logs the result. Blocks up to 1 s without letting events run.
    bool runComTest();
    // True when the PLC answered command "03" with exactly 14 bytes within 0.5 s.
    bool TestComPort(int station);
    // Asks station 00 for its station number; a 12-byte answer sets the station box.
    // Returns the number found, -1 when none.
    int ProbeStation();

    void LogBytes(const QString &prefix, const QByteArray &bytes);
    void LogText(const QString &prefix, const QString &text);

    // --- status ------------------------------------------------------------------------------
    // The icon state of `channel` from its activity marks, which this clears.
    IconState takeIconState(Channel channel);
    bool isBusy() const { return m_busy; }
    int queuedCount() const;
    // The port a listener is bound to (the real one when 0 was asked for), 0 when closed.
    quint16 localPort(Channel channel) const;
    QString peer(Channel channel) const;
    // Whether the TCP or Modbus socket has a connected peer (false for UDP and COM).
    bool isConnected(Channel channel) const;
    QString localIp() const;
    const GatewayRequest &currentRequest() const { return m_current; }

    // Seconds since midnight as the traffic log writes them ("45296.12").
    static QString secondsSinceMidnight();
    // The time of day that starts connection and warning lines ("hh:mm:ss").
    static QString timeOfDay();

  signals:
    // Every log line; the window appends it to its log ring, headless prints it.
    void logLine(const QString &line);
    void logCleared();
    void modeStarted(bool server);
    void listenerFailed(netbridge::Channel channel);
    void peerChanged(netbridge::Channel channel, const QString &peer);
    void stationFound(int station);
    // The public address in server mode; empty clears it.
    void wanAddressChanged(const QString &address);
    // A public address lookup has ended, found or not.
    void wanLookupFinished();

  private:
    struct Marks {
        bool sent = false;
        bool received = false;
    };

    void show2(const QString &line);
    void mark(Channel channel, bool sent);
    void closeSockets();
    bool listenerFailure(Channel channel, int error, const QString &description);
    bool bindUdp();
    bool listenTcp(Channel channel);
    void connectClient();
    void dropTcp();
    void dropModbus();
    void onTcpConnection();
    void onModbusConnection();
    void adoptTcpPeer(QTcpSocket *socket, bool accepted);
    void onUdpReady();
    void onTcpReady();
    void onModbusReady();
    void handleModbusRequest(const std::string &request);
    void sendModbus(const QByteArray &bytes);
    void onSerialReceive();
    void collectReply();
    void onReplyTimeout();
    void sendNext();
    void onIdleClose();
    void warnCom(const QString &separator);
    void startWanLookup();
    void onWanReply(QNetworkReply *reply);
    bool isEmptyQueue() const { return m_head == m_tail; }
    QHostAddress listenAddress() const;

    EngineTiming m_timing;
    ErrorLog m_errorLog;
    bool m_server = true;
    bool m_trafficLog = false;
    QString m_listenAddress;
    QString m_wanUrl;
    QString m_remoteHost = "192.168.11.2";
    quint16 m_remotePort = 1000;
    quint16 m_udpPort = 1000, m_tcpPort = 1000, m_modbusPort = 502;
    int m_comPort = 1;
    int m_station = 0;

    QUdpSocket *m_udp;
    QTcpServer *m_tcpServer;
    QTcpServer *m_modbusServer;
    QPointer<QTcpSocket> m_tcp;    // the TCP peer (server) or the connection out (client)
    QPointer<QTcpSocket> m_modbus; // the Modbus peer
    MbapFramer m_modbusFramer;
    QString m_udpPeer;
    QNetworkAccessManager *m_nam = nullptr;
    bool m_virtualServerShown = false;

    platform::SerialLine m_line;
    GatewayRequest m_current;
    int m_retry = 0;
    bool m_busy = false;
    int m_expectedLen = 0;
    std::array<GatewayRequest, kQueueSlots> m_queue;
    int m_head = 0, m_tail = 0;

    QTimer m_txTimer;
    QTimer m_closeTimer;
    QTimer m_wanTimer;
    QTimer m_reconnectTimer;
    QTimer m_gapTimer; // the quiet gap while a reply comes in
    bool m_collecting = false;
    qint64 m_lastCount = 0;

    std::array<Marks, 4> m_marks;
    bool m_udpSilent = true;
};

} // namespace netbridge
