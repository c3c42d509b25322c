#pragma once

// A TCP connection of the gateway on its own descriptor: one an accepting listener handed
// over, or the client connection out. A request costs one recv and its answer one send; a
// QTcpSocket adds its read buffer, a size query and its write notifier's bookkeeping around
// each, about a quarter of the gateway's own work per request.
//
// Reading is the owner's: on readyRead it calls receive() into a buffer of its own until it
// returns -1 (the notifier signals again for whatever is left). The end of the connection
// (the peer closed it, or an error) is signalled from the event loop, never from inside
// receive() or write(), so an owner that handles a request is never re-entered by its end.

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <functional>
#include <vector>

class QSocketNotifier;

namespace netbridge {

class StreamSocket : public QObject
{
    Q_OBJECT

public:
    enum class State { Unconnected, LookingUp, Connecting, Connected };

    explicit StreamSocket(QObject *parent = nullptr);
    ~StreamSocket() override;

    // Takes over an accepted connection; false (and the descriptor closed) when it is unusable.
    bool adopt(qintptr descriptor);
    // Looks `host` up when it is no address and connects to its addresses in turn: connected()
    // or, when none takes the connection, errorOccurred().
    void connectToHost(const QString &host, quint16 port);
    // Closes at once; what was not sent yet is dropped and nothing is signalled.
    void abort();

    State state() const { return m_state; }
    bool isConnected() const { return m_state == State::Connected; }
    QHostAddress peerAddress() const { return m_peerAddress; }
    quint16 peerPort() const { return m_peerPort; }
    // The name connectToHost() was given; empty for an accepted connection.
    QString peerName() const { return m_peerName; }
    QAbstractSocket::SocketError error() const { return m_error; }
    QString errorString() const { return m_errorString; }
    // Answers go out as they are written, not held back for a fuller segment (TCP_NODELAY).
    bool setLowDelay();
    int descriptor() const { return m_fd; }
    // Called when bytes have arrived, instead of readyRead: the owner that reads every request
    // is called straight from the loop, without a signal per arrival.
    void setReadHandler(std::function<void()> handler) { m_readHandler = std::move(handler); }

    // What has arrived, at most `size` bytes; -1 when nothing is waiting or the connection
    // ended (its end is signalled later).
    qint64 receive(char *buffer, qint64 size);
    // Sends what the connection takes now and keeps the rest until it takes that too.
    void write(const char *data, qint64 size);
    void write(const QByteArray &bytes) { write(bytes.constData(), bytes.size()); }
    // Bytes written and not yet taken by the connection.
    qint64 bytesToWrite() const { return m_unsent.size() - m_unsentStart; }

signals:
    void connected();
    void readyRead();
    // The peer closed the connection (RemoteHostClosedError) or it failed; the socket is closed.
    void disconnected();
    // A connect that found no peer, or a connection that failed.
    void errorOccurred(QAbstractSocket::SocketError error);

private:
    void closeDescriptor();
    void setError(int error);
    void connectNext();
    void onConnectDone();
    qint64 sendNow(const char *data, qint64 size);
    void onWritable();
    void fail(int error);
    void endLater(bool failed);
    void startNotifiers();
    void onReadable();

    int m_fd = -1;
    State m_state = State::Unconnected;
    QSocketNotifier *m_readNotifier = nullptr;
    std::function<void()> m_readHandler;
    QSocketNotifier *m_writeNotifier = nullptr;
    QHostAddress m_peerAddress;
    quint16 m_peerPort = 0;
    QString m_peerName;
    QHostAddress m_connectingTo;
    std::vector<QHostAddress> m_candidates; // addresses of a connect still to be tried
    int m_lookupId = -1;
    quint64 m_generation = 0; // an end signalled later belongs to this connection only
    QByteArray m_unsent;
    qsizetype m_unsentStart = 0;
    QAbstractSocket::SocketError m_error = QAbstractSocket::UnknownSocketError;
    QString m_errorString;
};

// A listener that hands each accepted connection's descriptor over instead of making a
// QTcpSocket of it: takeDescriptors() after newConnection.
class StreamListener : public QTcpServer
{
    Q_OBJECT

public:
    using QTcpServer::QTcpServer;
    ~StreamListener() override;
    std::vector<qintptr> takeDescriptors();
    void close();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    std::vector<qintptr> m_accepted;
};

} // namespace netbridge
