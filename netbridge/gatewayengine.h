#pragma once

// The gateway engine: PLC link frames that arrive over UDP or TCP, and Modbus TCP requests
// translated into link frames, go one at a time to a PLC on a serial port; each reply goes
// back to the peer and request that asked for it, never to whoever is connected now. No
// widgets: the window and the headless mode drive it through the operations below and show
// what its signals report.
//
// The line, as the reply timer and the serial receive event move it:
//   Idle       --a request---------------------------> Waiting (frame written, reply timer on)
//   Waiting    --first reply byte--------------------> Collecting
//   Waiting    --reply timer, a retry left-----------> Waiting (same frame written again)
//   Waiting    --reply timer, no retry left----------> Settling (the request gets "no reply")
//   Collecting --expected length in, or quiet 30 ms--> of the bytes, the first whole frame
//                                                      answering this request (its station,
//                                                      command and checksum) is routed, then
//                                                      Settling when the frame went out twice
//                                                      or more came than the answer, else
//                                                      next/Idle; a whole frame for another
//                                                      request only: back to Waiting for the
//                                                      time left; nothing whole: the request
//                                                      gets "no reply" and the next goes out
//   Settling   --bytes-------------------------------> Settling (bytes dropped, wait anew)
//   Settling   --line quiet long enough--------------> the next request, or Idle
// Settling keeps a late answer to a request that was given up (or written twice) from being
// taken for the next request's answer: the line must stay quiet for the reply timer plus the
// slowest answer seen before anything else is written; after an answer with bytes besides
// it, for one quiet gap. The reply timer waits at least ReplyTimeoutMs, or the PLC's slowest
// recent good answer and a quarter more, so a steady slow PLC is not asked twice each time.
// Only frames that are requests the PLC can take reach the line. Requests wait per source (a UDP
// sender, a TCP or Modbus connection) and are served round robin. Everything runs on one
// thread; events run during the gaps, so requests that arrive then are queued, never
// written mid-reply.

#include "datagramsocket.h"
#include "errorlog.h"
#include "gatewaysettings.h"
#include "linkframer.h"
#include "logsummary.h"
#include "modbus.h"
#include "peerfilter.h"
#include "requestqueue.h"
#include "senderguard.h"
#include "streamsocket.h"

#include "platform/serialline.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <QElapsedTimer>
#include <QHash>
#include <QSet>

#include <array>
#include <functional>
#include <list>
#include <memory>

namespace netbridge {

enum class Channel { Udp = 0, Tcp = 1, Modbus = 2, Com = 3 };

// The two fields of the client connection.
enum class RemoteField { Address, Port };

// States of a channel's status icon: 1 connected and quiet, 2 sent, 3 received, 4 both,
// 5 not connected.
enum class IconState { Quiet = 1, Sent = 2, Received = 3, SentReceived = 4, Down = 5 };

struct EngineTiming {
    int replyMs = 500;       // reply timer; a request is written at most twice
    int idleCloseMs = 30000; // the port closes this long after the last write
    int quietGapMs = 30;     // a reply is complete when no byte came for this long
    int comTestMs = 500;     // COM test and station probe
    int reconnectMs = 1000;  // client mode: pause after a connect that failed (a connection
                             // that was up and drops is made again at once)
    int settleMaxMs = 10000; // the longest a babbling line may hold up the next request
};

class GatewayEngine : public QObject
{
    Q_OBJECT
  public:
    static constexpr int kRetries = 1;
    // Answers a peer may leave unread before it is closed.
    static constexpr qint64 kMaxUnreadBytes = 1 << 20;
    static constexpr char kLineSettings[] = "19200,e,7,1";

    explicit GatewayEngine(QObject *parent = nullptr);
    ~GatewayEngine() override;

    void setTiming(const EngineTiming &timing);
    const EngineTiming &timing() const { return m_timing; }
    // Takes ports, addresses, COM port and station from `settings`; starts nothing.
    void configure(const GatewaySettings &settings);
    void setErrorLogPath(const QString &path) { m_errorLog = ErrorLog(path); }
    // Headless runs never write the settings file; the window saves what the user commits.
    void setSaveSettings(bool save) { m_saveSettings = save; }
    ErrorLog &errorLog() { return m_errorLog; }

    // --- modes ---------------------------------------------------------------------------
    // Closes all three sockets, clears the log and starts server mode (UDP bound, TCP and
    // Modbus listening) or client mode (TCP out). Saves "Server" on success. A listener that
    // fails stops the start there: listenerFailed, an error log record, false.
    bool startMode(bool server);
    bool isServer() const { return m_server; }
    // Client mode: a failed connect waits out its pause before the next attempt.
    bool reconnectPending() const { return m_reconnectTimer.isActive(); }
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
    // Enter in or leaving a remote field: when the client is closed, save that field's
    // setting ("RemoteIP" or "RemotePort") and connect.
    void commitRemote(RemoteField field);
    // A COM port choice: the port closes; the number (1..16) is saved.
    void setComPort(int comNumber);
    int comPort() const { return m_comPort; }
    bool isComOpen() const { return m_line.isOpen(); }
    // Closes the COM port when open (the next write opens it again).
    void closeComPort();
    // The station box: 0 sends Modbus frames to station 00, else to the unit identifier.
    void setStationNumber(int station) { m_station = station; }
    int stationNumber() const { return m_station; }
    // The traffic-log switch: LogBytes and LogText write only while it is on.
    void setTrafficLog(bool on) { m_trafficLog = on; }
    bool trafficLog() const { return m_trafficLog; }

    // --- the link ----------------------------------------------------------------------------
    // Writes the request at once when idle, else queues it behind its source's earlier
    // requests; a source whose share is full has the request dropped with the queue-full
    // line (a Modbus master gets exception 6).
    void SubmitRequest(GatewayRequest request);
    // Opens the port when closed, writes `frame` and arms the reply timer. False when the
    // port cannot be opened or written: the port is closed again (the next request opens it
    // anew) and the first failure of a run shows a warning box. Also true when a request that
    // came while that box was open took the line (the failed one has been answered then).
    bool SendToPlc(const QByteArray &frame);
    // Delivers `reply` to the current request's peer when it is still there; an empty reply
    // means none came (a Modbus master gets exception 0x0B).
    void RouteReply(const QByteArray &reply);

    // Both cost nothing while the traffic log is off: every request passes several of them.
    void LogBytes(const char *prefix, const QByteArray &bytes)
    {
        if (m_trafficLog)
            writeTrafficBytes(prefix, bytes);
    }
    void LogText(const char *prefix, const QString &text)
    {
        if (m_trafficLog)
            traffic(secondsSinceMidnight() + ' ' + QLatin1StringView(prefix) + text);
    }
    // A log line that is always written (repeats within a second are summarised).
    void log(const QString &line);
    // Sets the sent or received activity mark of `channel` for its status icon.
    void markActivity(Channel channel, bool sent);

    // --- status ------------------------------------------------------------------------------
    // The icon state of `channel` from its activity marks, which this clears.
    IconState takeIconState(Channel channel);
    bool isBusy() const { return m_state != LineState::Idle; }
    int queuedCount() const;
    // The port a listener is bound to (the real one when 0 was asked for), 0 when closed.
    quint16 localPort(Channel channel) const;
    QString peer(Channel channel) const;
    // Whether the TCP or Modbus socket has a connected peer (false for UDP and COM).
    bool isConnected(Channel channel) const;
    // Connected peers of the TCP or Modbus port.
    int peerCount(Channel channel) const;
    QString localIp() const;
    // Opens the COM port when closed and restarts its idle close; false with the reason in
    // `error`. The headless start check and the COM test use it.
    bool openComPort(QString *error);
    // The serial line, for the COM test, which writes and reads it directly while it blocks.
    platform::SerialLine &serialLine() { return m_line; }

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

  private:
    enum class LineState { Idle, Waiting, Collecting, Settling };
    struct Marks {
        bool sent = false;
        bool received = false;
    };
    // One accepted TCP or Modbus connection (or the client connection out) with its framing.
    struct Peer {
        QPointer<StreamSocket> socket;
        QString address;
        bool up = false; // the connection out has been made
        MbapFramer mbap;
        LinkFramer link;
    };

    void show2(const QString &line);
    void traffic(const QString &line);
    void writeTrafficBytes(const char *prefix, const QByteArray &bytes);
    void closeSockets();
    void save(const QString &key, const QString &value);
    bool listenerFailure(Channel channel, int error, const QString &description);
    bool bindUdp();
    bool listenTcp(Channel channel);
    QString bindHint(quint16 port, QAbstractSocket::SocketError error) const;
    void connectClient();
    std::list<Peer> &peers(Channel channel) { return channel == Channel::Tcp ? m_tcpPeers : m_modbusPeers; }
    const std::list<Peer> &peers(Channel channel) const
    {
        return channel == Channel::Tcp ? m_tcpPeers : m_modbusPeers;
    }
    void dropPeers(Channel channel);
    void dropPeer(Channel channel, StreamSocket *socket);
    void announcePeer(Channel channel);
    bool admit(const QHostAddress &address);
    void onConnection(Channel channel);
    StreamSocket *makeRoomFor(Channel channel, const QString &address, int most);
    void adoptPeer(Channel channel, StreamSocket *socket, bool accepted);
    void onUdpReady();
    void onDatagram(const DatagramSocket::Datagram &datagram);
    bool acceptFrame(std::string_view frame, StreamSocket *connection, const QString &who);
    void onPeerReady(Channel channel, StreamSocket *socket);
    void handleModbusRequest(StreamSocket *socket, const std::string &request);
    void sendModbus(StreamSocket *socket, const QByteArray &bytes);
    void dropIfDeaf(Channel channel, StreamSocket *socket);
    void onSerialReceive();
    void collectReply();
    void onReplyTimeout();
    void armReplyTimer(qint64 ms);
    void disarmReplyTimer();
    void restartIdleClose();
    // `answered`: bytes came for this request (a spoiled answer too); `babbled`: more came
    // than its answer.
    void finishRequest(const QByteArray &reply, bool answered, bool babbled = false);
    void settle();
    void learnReplyTime(qint64 ms);
    void learnFromLateAnswer(const QByteArray &late);
    qint64 replyWait() const;
    void onSettled();
    void sendNext();
    void lineFailed(const QString &why);
    void onIdleClose();
    void warnCom();
    bool boxTookTheLine(const std::function<void()> &box);
    QHostAddress listenAddress() const;
    qint64 now() const { return m_clock.elapsed(); }

    EngineTiming m_timing;
    ErrorLog m_errorLog;
    LogSummary m_summary;
    QElapsedTimer m_clock;
    bool m_server = true;
    bool m_trafficLog = false;
    bool m_saveSettings = true;
    QString m_listenAddress;
    QString m_remoteHost = "192.168.11.2";
    quint16 m_remotePort = 1000;
    quint16 m_udpPort = 1000, m_tcpPort = 1000, m_modbusPort = 502;
    int m_comPort = 1;
    int m_station = 0;
    bool m_bigEndianRegisters = false;
    int m_maxTcpPeers = 1, m_maxModbusPeers = 1;
    PeerFilter m_allowed;
    QSet<QString> m_refusedLogged;
    QString m_descriptorNote; // the connections allowed need more open files than we may have

    DatagramSocket *m_udp;
    StreamListener *m_tcpServer;
    StreamListener *m_modbusServer;
    std::list<Peer> m_tcpPeers;    // oldest first; in client mode the one connection out
    std::list<Peer> m_modbusPeers; // oldest first
    QHash<QString, LinkFramer> m_udpFramers; // senders with a partial frame
    // The datagrams of the last batch read and the next one to handle: a read from inside a
    // box (which runs events) first handles what is left of the batch it interrupted.
    int m_udpBatchSize = 0;
    int m_udpBatchNext = 0;
    QString m_udpPeer;
    QHostAddress m_udpPeerAddress;
    // One connection's arrival at a time, of any size.
    QByteArray m_receiveBuffer = QByteArray(65536, Qt::Uninitialized);
    SenderGuard<QString> m_guard; // UDP hosts and TCP connections whose frames were refused
    QString m_replyHostText;       // the last UDP reply's address, as text and parsed
    QHostAddress m_replyHost;

    platform::SerialLine m_line;
    bool m_writing = false;    // inside a write: a failure signalled meanwhile is the write's
    bool m_lineWarned = false; // the warning box of a failing port is shown once per failure
    GatewayRequest m_current;
    int m_retry = 0;
    quint64 m_requestSerial = 0; // counts the requests that became current
    int m_writes = 0;          // times the current frame went out
    qint64 m_firstWriteAt = 0; // when it first went out
    qint64 m_lastWriteAt = 0;
    qint64 m_slowestReplyMs = 0; // the longest a reply took lately, from its first write
    qint64 m_settleStart = 0;
    bool m_settleShort = false; // settling after a babbling answer: one quiet gap
    qint64 m_firstByteAt = 0;   // the first byte of the answer being collected
    static constexpr qint64 kMaxLearnedReplyMs = 10000;
    std::array<qint64, 8> m_replyTimes{}; // the last good answers' times, oldest overwritten
    std::size_t m_replyTimeNext = 0;
    qint64 m_learnedReplyMs = 0;
    QByteArray m_givenUpFrame; // the request whose answer may still come while settling
    QByteArray m_lateBytes;    // what came for it so far
    qint64 m_lateFirstAt = 0;
    LineState m_state = LineState::Idle;
    int m_expectedLen = 0;
    RequestQueue m_queue;

    QTimer m_txTimer;
    qint64 m_replyDueAt = 0;  // when the current request has waited long enough; 0: not waiting
    qint64 m_txTimerAt = 0;   // when m_txTimer fires
    qint64 m_idleCloseAt = 0; // when the port closes unless written to again
    QTimer m_closeTimer;
    QTimer m_reconnectTimer;
    QTimer m_gapTimer;    // the quiet gap while a reply comes in
    QTimer m_settleTimer; // the quiet line before the next request
    qint64 m_lastCount = 0;

    std::array<Marks, 4> m_marks;
    bool m_udpSilent = true;
};

} // namespace netbridge
