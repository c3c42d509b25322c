#pragma once

// The gateway's UDP socket on its own descriptor. Every request arrives as a datagram and
// every answer leaves as one, so this is the gateway's busiest path: one recvfrom per
// datagram and one sendto per answer, where QUdpSocket looks for a datagram, asks its size and
// looks for the next one with calls and bookkeeping of its own around each read.

#include <QAbstractSocket>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <string_view>

#include <netinet/in.h>
#include <sys/socket.h>

class QSocketNotifier;

namespace netbridge {

class DatagramSocket : public QObject
{
    Q_OBJECT

public:
    explicit DatagramSocket(QObject *parent = nullptr);
    ~DatagramSocket() override;

    // Binds to `address` (IPv4 or IPv6; IPv4 senders of an IPv6 socket read as IPv4) without
    // sharing the port. False with error() and errorString() set when it cannot.
    bool bind(const QHostAddress &address, quint16 port);
    void close();
    bool isBound() const { return m_fd >= 0; }
    quint16 localPort() const;

    QAbstractSocket::SocketError error() const { return m_error; }
    QString errorString() const { return m_errorString; }

    // The next datagram waiting, cut to `size` bytes; -1 when none is waiting.
    qint64 receive(char *buffer, qint64 size, QHostAddress *from, quint16 *port);
    // A datagram of the last receiveBatch().
    struct Datagram {
        std::string_view data;
        QHostAddress from;
        quint16 port = 0;
    };
    static constexpr int kBatch = 8;
    // Reads up to kBatch waiting datagrams in one call, each whole (up to 64 KiB); the
    // number read, 0 when none was waiting. Fewer than kBatch: none was left waiting.
    // The datagrams stay valid until the next read.
    int receiveBatch();
    const Datagram &datagram(int i) const { return m_batch[static_cast<std::size_t>(i)]; }
    // Sends `bytes` as one datagram; false when the system refused it.
    bool send(const QByteArray &bytes, const QHostAddress &to, quint16 port);

    // Called when datagrams are waiting, instead of readyRead: the one owner that reads every
    // request is called straight from the loop, without a signal per arrival.
    void setReadHandler(std::function<void()> handler) { m_readHandler = std::move(handler); }

signals:
    void readyRead();

private:
    void fail(int error);

    void onReadable();

    int m_fd = -1;
    bool m_ipv6 = false;
    std::function<void()> m_readHandler;
    QSocketNotifier *m_notifier = nullptr;
    static constexpr std::size_t kLargest = 65536;
    // What a batch read needs, made at the first read.
    struct Reading {
        std::array<char, kLargest * kBatch> buffers;
        std::array<iovec, kBatch> parts{};
        std::array<mmsghdr, kBatch> headers{};
        std::array<sockaddr_storage, kBatch> senders{};
        sockaddr_storage lastSender{};
        socklen_t lastLength = 0;
        QHostAddress lastAddress;
        quint16 lastPort = 0;
    };
    std::unique_ptr<Reading> m_reading;
    std::array<Datagram, kBatch> m_batch;
    QAbstractSocket::SocketError m_error = QAbstractSocket::UnknownSocketError;
    QString m_errorString;
};

} // namespace netbridge
