/*
 * Runs a nonblocking TCP connection over a raw descriptor with Qt notifiers, plus a listener that
 * hands out accepted descriptors. A socket becomes Connected in one of two ways: adopt() on an
 * accepted descriptor, or connectToHost(). connectToHost() resolves the name, then connectNext()
 * tries each candidate until onConnectDone() sees one succeed. write() sends at once and parks the
 * rest in m_unsent, which onWritable() drains. Failures and peer closes go through endLater();
 * m_generation turns any queued callback of an earlier connection into a no-op after abort() or
 * reuse.
 */
#include "streamsocket.h"

#include "readnotifier.h"
#include "socketaddress.h"

#include <QHostInfo>
#include <QMetaObject>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace netbridge {

StreamSocket::StreamSocket(QObject *parent) : QObject(parent) {}

StreamSocket::~StreamSocket()
{
    // abort() also cancels a pending lookup, and nothing is signalled.
    abort();
}

void StreamSocket::startNotifiers()
{
    // The write notifier starts disabled and is enabled only while bytes wait in m_unsent or a
    // connect is pending; otherwise it would fire on every loop turn.
    m_readNotifier = new ReadNotifier(static_cast<qintptr>(m_fd), [this] { onReadable(); }, this);
    m_writeNotifier = new QSocketNotifier(static_cast<qintptr>(m_fd), QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &StreamSocket::onWritable);
}

void StreamSocket::onReadable()
{
    // A handler set with setReadHandler() replaces the signal; the two are never both used.
    if (m_readHandler)
        m_readHandler();
    else
        emit readyRead();
}

bool StreamSocket::adopt(qintptr descriptor)
{
    // Dropping any previous descriptor first, and bumping the generation, keeps an old
    // connection's queued end from reaching this one.
    abort();
    m_fd = static_cast<int>(descriptor);
    const int flags = ::fcntl(m_fd, F_GETFL);
    sockaddr_storage peer;
    socklen_t length = sizeof peer;
    // receive() and sendNow() rely on EAGAIN, so the descriptor must be nonblocking. A
    // getpeername() failure means the connection is already unusable.
    if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::getpeername(m_fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0) {
        setError(errno);
        closeDescriptor();
        return false;
    }
    m_peerAddress = QHostAddress(reinterpret_cast<const sockaddr *>(&peer));
    m_peerPort = portOf(peer);
    m_state = State::Connected;
    startNotifiers();
    return true;
}

void StreamSocket::connectToHost(const QString &host, quint16 port)
{
    abort();
    m_peerName = host;
    m_peerPort = port;
    const QHostAddress literal(host);
    if (!literal.isNull()) {
        m_candidates = {literal};
        m_state = State::Connecting;
        // Signalled from the event loop like every other outcome, never from this call.
        QMetaObject::invokeMethod(
            this,
            [this, generation = m_generation] {
                // abort() or a new connectToHost() in between bumps m_generation, so a stale
                // queued connect is dropped.
                if (generation == m_generation)
                    connectNext();
            },
            Qt::QueuedConnection);
        return;
    }
    m_state = State::LookingUp;
    // The id is kept only so abort() can cancel the lookup.
    m_lookupId = QHostInfo::lookupHost(host, this, [this](const QHostInfo &info) {
        m_lookupId = -1;
        // A result arriving after the socket left LookingUp belongs to an abandoned connect.
        if (m_state != State::LookingUp)
            return;
        const auto found = info.addresses();
        m_candidates.assign(found.begin(), found.end());
        m_state = State::Connecting;
        if (m_candidates.empty()) {
            m_state = State::Unconnected;
            m_error = QAbstractSocket::HostNotFoundError;
            m_errorString = info.errorString().isEmpty() ? tr("Host not found") : info.errorString();
            emit errorOccurred(m_error);
            return;
        }
        connectNext();
    });
}

// The next address of the connect; the last one's failure is the connect's.
void StreamSocket::connectNext()
{
    if (m_state != State::Connecting)
        return;
    while (!m_candidates.empty()) {
        const QHostAddress address = m_candidates.front();
        // Candidates are consumed front first, in the order the lookup returned them.
        m_candidates.erase(m_candidates.begin());
        sockaddr_storage to;
        // With ipv6Socket false the socket family follows the address, so an IPv4 candidate gets
        // an AF_INET socket.
        const socklen_t length = toSockaddr(address, m_peerPort, false, to);
        m_fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            setError(errno);
            continue;
        }
        m_connectingTo = address;
        int result;
        do
            result = ::connect(m_fd, reinterpret_cast<const sockaddr *>(&to), length);
        while (result != 0 && errno == EINTR);
        // Even an immediate success waits for writability, so connected() always comes from the
        // event loop. Reading stays off and the write notifier is rewired to onConnectDone until
        // the connect settles.
        if (result == 0 || errno == EINPROGRESS) {
            startNotifiers();
            m_readNotifier->setEnabled(false);
            disconnect(m_writeNotifier, nullptr, this, nullptr);
            connect(m_writeNotifier, &QSocketNotifier::activated, this, &StreamSocket::onConnectDone);
            m_writeNotifier->setEnabled(true);
            return;
        }
        setError(errno);
        closeDescriptor();
    }
    // Every candidate failed; m_error holds the last attempt's error.
    m_state = State::Unconnected;
    emit errorOccurred(m_error);
}

void StreamSocket::onConnectDone()
{
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the outcome of the pending nonblocking connect.
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error == EINPROGRESS || error == EALREADY)
        return;
    // This address failed; connectNext() tries the next one or emits errorOccurred when none is
    // left.
    if (error != 0) {
        setError(error);
        closeDescriptor();
        connectNext();
        return;
    }
    m_candidates.clear();
    m_peerAddress = m_connectingTo;
    disconnect(m_writeNotifier, nullptr, this, nullptr);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &StreamSocket::onWritable);
    // Bytes written while looking up or connecting sit in m_unsent and start flowing now.
    m_writeNotifier->setEnabled(!m_unsent.isEmpty());
    m_readNotifier->setEnabled(true);
    m_state = State::Connected;
    emit connected();
}

// The notifiers may be the ones signalling right now: they go once their signal is over.
void StreamSocket::closeDescriptor()
{
    for (QSocketNotifier *notifier : {m_readNotifier, m_writeNotifier})
        if (notifier) {
            notifier->setEnabled(false);
            // Disconnecting keeps an activation that is already queued from reaching this socket
            // after the descriptor number may be reused.
            notifier->disconnect(this);
            notifier->deleteLater();
        }
    m_readNotifier = nullptr;
    m_writeNotifier = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void StreamSocket::abort()
{
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    // Bumping the generation invalidates queued connectNext() calls and pending end signals.
    ++m_generation;
    closeDescriptor();
    m_candidates.clear();
    m_unsent.clear();
    m_unsentStart = 0;
    m_state = State::Unconnected;
    m_peerAddress.clear();
}

bool StreamSocket::setLowDelay()
{
    const int on = 1;
    return m_fd >= 0 && ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

void StreamSocket::setError(int error)
{
    // Codes not listed map to UnknownSocketError. ECONNRESET and EPIPE count as the peer closing,
    // so endLater reports them through disconnected() rather than errorOccurred().
    switch (error) {
    case ECONNREFUSED:
        m_error = QAbstractSocket::ConnectionRefusedError;
        break;
    case ECONNRESET:
    case EPIPE:
        m_error = QAbstractSocket::RemoteHostClosedError;
        break;
    case ETIMEDOUT:
        m_error = QAbstractSocket::SocketTimeoutError;
        break;
    case ENETUNREACH:
    case EHOSTUNREACH:
        m_error = QAbstractSocket::NetworkError;
        break;
    case EACCES:
    case EPERM:
        m_error = QAbstractSocket::SocketAccessError;
        break;
    default:
        m_error = QAbstractSocket::UnknownSocketError;
        break;
    }
    m_errorString = QString::fromLocal8Bit(std::strerror(error));
}

// The connection ended: closed now, signalled from the event loop. A socket aborted or
// reused before then signals nothing.
void StreamSocket::endLater(bool failed)
{
    closeDescriptor();
    m_unsent.clear();
    m_unsentStart = 0;
    m_state = State::Unconnected;
    // The lambda fires only if nothing has bumped the generation since this point.
    const quint64 generation = ++m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, failed, generation] {
            if (generation != m_generation)
                return;
            if (failed && m_error != QAbstractSocket::RemoteHostClosedError)
                emit errorOccurred(m_error);
            else
                emit disconnected();
        },
        Qt::QueuedConnection);
}

void StreamSocket::fail(int error)
{
    setError(error);
    endLater(true);
}

qint64 StreamSocket::receive(char *buffer, qint64 size)
{
    if (m_state != State::Connected)
        return -1;
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer, static_cast<size_t>(size), 0);
        if (n > 0)
            return n;
        // A return of 0 is the peer's orderly close, which ends as disconnected().
        if (n == 0) {
            m_error = QAbstractSocket::RemoteHostClosedError;
            m_errorString = tr("The remote host closed the connection");
            endLater(false);
            return -1;
        }
        if (errno == EINTR)
            continue;
        // EAGAIN means nothing is waiting: -1, but the connection stays up.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            fail(errno);
        return -1;
    }
}

void StreamSocket::write(const char *data, qint64 size)
{
    if (size <= 0)
        return;
    if (m_state == State::Connecting || m_state == State::LookingUp) {
        m_unsent.append(data, size);
        return;
    }
    if (m_state != State::Connected)
        return;
    // Sending directly only when nothing is queued keeps new bytes from overtaking queued ones.
    // For example, 100 bytes of which the kernel takes 60 leave 40 in m_unsent with the notifier
    // on.
    const qint64 done = bytesToWrite() == 0 ? sendNow(data, size) : 0;
    if (done < 0 || done == size)
        return;
    m_unsent.append(data + done, size - done);
    m_writeNotifier->setEnabled(true);
}

// What the connection takes of `size` bytes now, without waiting; -1 when it failed (its
// end is signalled later).
qint64 StreamSocket::sendNow(const char *data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a write to a gone peer into EPIPE instead of a SIGPIPE.
        const ssize_t n = ::send(m_fd, data + done, static_cast<size_t>(size - done),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += n;
            continue;
        }
        if (errno == EINTR)
            continue;
        // The kernel buffer is full: the partial count is returned and the caller keeps the rest.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        fail(errno);
        return -1;
    }
    return done;
}

void StreamSocket::onWritable()
{
    const qint64 sent = sendNow(m_unsent.constData() + m_unsentStart, bytesToWrite());
    if (sent < 0)
        return;
    m_unsentStart += sent;
    if (bytesToWrite() > 0) {
        // What went out is given back once it is most of the buffer, so a peer that reads
        // steadily but never quite catches up does not make the buffer grow without end.
        if (m_unsentStart >= 65536 && m_unsentStart * 2 >= m_unsent.size()) {
            m_unsent.remove(0, m_unsentStart);
            m_unsentStart = 0;
        }
        return;
    }
    m_unsent.clear();
    m_unsentStart = 0;
    // Left on, the notifier would fire on every loop turn with nothing to send.
    m_writeNotifier->setEnabled(false);
}

StreamListener::~StreamListener()
{
    close();
}

void StreamListener::incomingConnection(qintptr descriptor)
{
    // Keeping only the descriptor means QTcpServer makes no QTcpSocket for it.
    m_accepted.push_back(descriptor);
}

std::vector<qintptr> StreamListener::takeDescriptors()
{
    // The caller takes ownership of the descriptors, and the list is left empty.
    return std::exchange(m_accepted, {});
}

// Connections accepted and never taken are closed with the listener.
void StreamListener::close()
{
    for (const qintptr descriptor : std::exchange(m_accepted, {}))
        ::close(static_cast<int>(descriptor));
    QTcpServer::close();
}

} // namespace netbridge
