#include "dde/stream_p.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace dde::detail {

namespace {

// How long a closed stream keeps trying to hand its last bytes to a peer that reads nothing.
constexpr int kLingerMs = 5000;

// A notifier that calls its handler straight from its event, without a signal in between:
// the read notifier fires once for every frame a conversation receives.
class DirectNotifier : public QSocketNotifier
{
public:
    DirectNotifier(int fd, Type type, QObject *parent, std::function<void()> handler)
        : QSocketNotifier(fd, type, parent), m_handler(std::move(handler))
    {
    }

protected:
    bool event(QEvent *e) override
    {
        if (e->type() != QEvent::SockAct && e->type() != QEvent::SockClose)
            return QSocketNotifier::event(e);
        m_handler();
        return true;
    }

private:
    std::function<void()> m_handler;
};

} // namespace

Stream::Stream(int fd, QObject *parent) : QObject(parent), m_fd(fd)
{
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    m_readNotifier = new DirectNotifier(m_fd, QSocketNotifier::Read, this, [this] {
        if (onReadyRead && !m_lingering)
            onReadyRead();
    });
}

Stream::~Stream()
{
    closeDescriptor();
}

void Stream::closeDescriptor()
{
    if (m_fd < 0)
        return;
    // Notifiers go first: a notifier left on a closed descriptor would watch whatever
    // descriptor gets its number next. They may be the senders of the signal running now.
    for (QSocketNotifier *n : {m_readNotifier, m_writeNotifier}) {
        if (n) {
            n->setEnabled(false);
            n->deleteLater();
        }
    }
    m_readNotifier = m_writeNotifier = nullptr;
    ::close(m_fd);
    m_fd = -1;
    m_out.clear();
    m_outPos = 0;
}

bool Stream::readAll(QByteArray &buffer)
{
    if (m_fd < 0)
        return false;
    constexpr qsizetype kChunk = 16384;
    for (;;) {
        // Straight into the buffer's spare room: no copy in between.
        const qsizetype had = buffer.size();
        buffer.resize(had + kChunk);
        const ssize_t n = ::read(m_fd, buffer.data() + had, size_t(kChunk));
        buffer.resize(had + std::max<qsizetype>(n, 0));
        if (n > 0) {
            if (n < kChunk)
                return true; // the socket is empty now; no second call to learn that
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        broken(); // 0: the peer closed; else the connection broke
        return false;
    }
}

bool Stream::write(const QByteArray &bytes)
{
    if (m_fd < 0 || m_brokenQueued)
        return false;
    if (bytes.isEmpty())
        return true;
    if (bytesToWrite() > 0) {
        m_out.append(bytes);
        return true;
    }
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        broken();
        return true; // taken; the loss is reported through onClosed
    }
    if (done < bytes.size()) {
        m_out = bytes.mid(done);
        m_outPos = 0;
        if (!m_writeNotifier) {
            m_writeNotifier =
                new DirectNotifier(m_fd, QSocketNotifier::Write, this, [this] { flushOut(); });
        }
        m_writeNotifier->setEnabled(true);
    }
    return true;
}

void Stream::flushOut()
{
    while (m_fd >= 0 && bytesToWrite() > 0) {
        const ssize_t n = ::send(m_fd, m_out.constData() + m_outPos, size_t(bytesToWrite()),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_outPos += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return; // the notifier stays on
        broken();
        return;
    }
    if (m_fd < 0)
        return;
    m_out.clear();
    m_outPos = 0;
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
    if (onDrained)
        onDrained();
}

void Stream::broken()
{
    if (m_brokenQueued && !m_lingering)
        return;
    m_brokenQueued = true;
    if (m_readNotifier)
        m_readNotifier->setEnabled(false);
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
    // From the event loop: the caller may be in the middle of handling a message.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_lingering) {
                finishLinger();
                return;
            }
            if (m_fd < 0)
                return;
            closeDescriptor();
            if (onClosed)
                onClosed();
        },
        Qt::QueuedConnection);
}

void Stream::close()
{
    if (m_fd < 0)
        return;
    // The owner's callbacks are not cleared here (this may run inside one of them); none is
    // called any more: the descriptor closes now, or the stream lingers, which calls none.
    if (m_brokenQueued || bytesToWrite() == 0) {
        m_brokenQueued = true; // no onClosed for a close asked for here
        closeDescriptor();
        return;
    }
    // What was already answered should reach the peer before the connection ends: the
    // stream leaves its owner and closes itself once the rest is out, or after a while when
    // the peer reads nothing.
    m_brokenQueued = true;
    m_lingering = true;
    m_readNotifier->setEnabled(false);
    m_readNotifier->deleteLater();
    m_readNotifier = nullptr;
    setParent(nullptr);
    onDrained = [this] { finishLinger(); };
    QTimer::singleShot(kLingerMs, this, [this] { finishLinger(); });
}

void Stream::finishLinger()
{
    closeDescriptor();
    if (!m_deleting) {
        m_deleting = true;
        deleteLater();
    }
}

int connectStream(const QString &path, int timeoutMs)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    if (name.isEmpty() || size_t(name.size()) >= sizeof address.sun_path)
        return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
            return fd;
        const int error = errno;
        ::close(fd);
        // A full listen queue refuses with EAGAIN until the server accepts; anything else
        // (no socket there, nobody listening) will not change by waiting.
        if ((error != EAGAIN && error != EINTR) || clock.elapsed() >= timeoutMs)
            return -1;
        QThread::usleep(1000);
    }
}

} // namespace dde::detail
