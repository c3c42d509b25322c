/*
 * Wraps a nonblocking UDP descriptor in a QObject. bind() creates and binds the descriptor and
 * attaches a ReadNotifier that calls onReadable(), which runs the read handler when one is set and
 * otherwise emits readyRead. Callers drain waiting datagrams with receive() or receiveBatch()
 * until they report none, and answer with send(). Failures of socket() and bind() are turned into
 * QAbstractSocket errors by fail(); close() undoes bind() and may be called again on a socket
 * already closed.
 */
#include "datagramsocket.h"

#include "readnotifier.h"
#include "socketaddress.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace netbridge {

namespace {

// A sender as the rest of the gateway knows it: an IPv4 peer of an IPv6 socket arrives as
// ::ffff:a.b.c.d and is compared, allowed and shown as a.b.c.d.
QHostAddress senderAddress(const sockaddr_storage &from)
{
    QHostAddress address(reinterpret_cast<const sockaddr *>(&from));
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    // toIPv4Address also reports success for a plain IPv4 address; the protocol check returns such
    // an address as it is and converts only a mapped IPv6 one.
    if (mapped && address.protocol() == QAbstractSocket::IPv6Protocol)
        return QHostAddress(v4);
    return address;
}

} // namespace

DatagramSocket::DatagramSocket(QObject *parent) : QObject(parent) {}

DatagramSocket::~DatagramSocket()
{
    close();
}

void DatagramSocket::fail(int error)
{
    // Only these errno values get their own category and text; any other keeps the system's
    // message under UnknownSocketError.
    switch (error) {
    case EADDRINUSE:
        m_error = QAbstractSocket::AddressInUseError;
        m_errorString = tr("The bound address is already in use");
        break;
    case EACCES:
    case EPERM:
        m_error = QAbstractSocket::SocketAccessError;
        m_errorString = tr("The address is protected");
        break;
    case EADDRNOTAVAIL:
        m_error = QAbstractSocket::SocketAddressNotAvailableError;
        m_errorString = tr("The address is not available");
        break;
    default:
        m_error = QAbstractSocket::UnknownSocketError;
        m_errorString = QString::fromLocal8Bit(std::strerror(error));
        break;
    }
}

void DatagramSocket::onReadable()
{
    if (m_readHandler)
        m_readHandler();
    else
        emit readyRead();
}

bool DatagramSocket::bind(const QHostAddress &address, quint16 port)
{
    // Rebinding first drops any earlier descriptor and notifier, so one object holds at most one
    // socket.
    close();
    const bool anyFamily = address.protocol() == QAbstractSocket::AnyIPProtocol;
    m_ipv6 = anyFamily || address.protocol() == QAbstractSocket::IPv6Protocol;
    // SOCK_NONBLOCK lets receive() and receiveBatch() return at once when nothing waits instead of
    // stalling the event loop.
    m_fd = ::socket(m_ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        fail(errno);
        return false;
    }
    if (m_ipv6) {
        // Any address of both families, as Qt's Any; a given IPv6 address only its own.
        const int only = anyFamily ? 0 : 1;
        ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    sockaddr_storage local;
    const QHostAddress bindTo = anyFamily ? QHostAddress(QHostAddress::AnyIPv6) : address;
    const socklen_t length = toSockaddr(bindTo, port, m_ipv6, local);
    if (::bind(m_fd, reinterpret_cast<const sockaddr *>(&local), length) != 0) {
        // errno is saved before ::close, which may overwrite it, so the error reported is the one
        // from bind.
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        fail(error);
        return false;
    }
    m_notifier = new ReadNotifier(static_cast<qintptr>(m_fd), [this] { onReadable(); }, this);
    // A success clears the error left by an earlier failed bind.
    m_error = QAbstractSocket::UnknownSocketError;
    m_errorString.clear();
    return true;
}

void DatagramSocket::close()
{
    // The notifier goes before the descriptor, so it never watches a closed number; on an unbound
    // socket both are already cleared and nothing happens.
    delete m_notifier;
    m_notifier = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

quint16 DatagramSocket::localPort() const
{
    if (m_fd < 0)
        return 0;
    sockaddr_storage local;
    socklen_t length = sizeof local;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return 0;
    return portOf(local);
}

qint64 DatagramSocket::receive(char *buffer, qint64 size, QHostAddress *from, quint16 *port)
{
    if (m_fd < 0)
        return -1;
    sockaddr_storage sender;
    for (;;) {
        socklen_t length = sizeof sender;
        const ssize_t n = ::recvfrom(m_fd, buffer, static_cast<size_t>(size), 0,
                                     reinterpret_cast<sockaddr *>(&sender), &length);
        if (n >= 0) {
            *from = senderAddress(sender);
            *port = portOf(sender);
            return n;
        }
        // EINTR repeats the call.
        if (errno != EINTR)
            return -1; // nothing waiting; anything else is read at the next notification
    }
}

int DatagramSocket::receiveBatch()
{
    if (m_fd < 0)
        return 0;
    if (!m_reading) {
        // Made once: the buffers, and the headers that point into them.
        m_reading = std::make_unique<Reading>();
        for (std::size_t i = 0; i < kBatch; ++i) {
            // Each of the kBatch parts points at its own 64 KiB slice of the single buffer array,
            // so datagram k lands at offset k * 65536.
            m_reading->parts[i] = {m_reading->buffers.data() + i * kLargest, kLargest};
            m_reading->headers[i].msg_hdr.msg_iov = &m_reading->parts[i];
            m_reading->headers[i].msg_hdr.msg_iovlen = 1;
            m_reading->headers[i].msg_hdr.msg_name = &m_reading->senders[i];
        }
    }
    Reading &r = *m_reading;
    // The kernel overwrites msg_namelen with each sender's real length, so it is reset to the full
    // size before every call.
    for (mmsghdr &header : r.headers)
        header.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    int n;
    // MSG_DONTWAIT with no timeout returns whatever is waiting, one to eight datagrams, without
    // waiting to fill the batch.
    do
        n = ::recvmmsg(m_fd, r.headers.data(), kBatch, MSG_DONTWAIT, nullptr);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return 0; // nothing waiting; anything else is read at the next notification
    for (int i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const sockaddr_storage &sender = r.senders[k];
        // lastLength starts at 0, so the first datagram always builds its address; eight datagrams
        // from one peer build it once and reuse it seven times.
        const socklen_t length = r.headers[k].msg_hdr.msg_namelen;
        // Most datagrams come from the sender of the one before: its address is not made anew.
        if (length != r.lastLength || std::memcmp(&sender, &r.lastSender, length) != 0) {
            r.lastLength = length;
            std::memcpy(&r.lastSender, &sender, length);
            r.lastAddress = senderAddress(sender);
            r.lastPort = portOf(sender);
        }
        // The view points into the shared buffers and is overwritten by the next receiveBatch();
        // entries at n and beyond keep data from earlier batches.
        m_batch[k].data = std::string_view(r.buffers.data() + k * kLargest, r.headers[k].msg_len);
        m_batch[k].from = r.lastAddress;
        m_batch[k].port = r.lastPort;
    }
    return n;
}

bool DatagramSocket::send(const QByteArray &bytes, const QHostAddress &to, quint16 port)
{
    if (m_fd < 0)
        return false;
    sockaddr_storage peer;
    // The target is converted for the socket's own family, as bind() converts the local address.
    const socklen_t length = toSockaddr(to, port, m_ipv6, peer);
    for (;;) {
        // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE; only EINTR is retried, any other
        // failure returns false.
        const ssize_t n = ::sendto(m_fd, bytes.constData(), static_cast<size_t>(bytes.size()),
                                   MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&peer), length);
        if (n >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

} // namespace netbridge
