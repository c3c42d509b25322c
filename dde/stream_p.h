#pragma once

// A connected Unix-domain stream socket on the event loop, with no buffering of its own
// beyond what the kernel cannot take at once.
//
// A request and its answer should cost each side one wait, one read and one write: a write
// goes straight to the socket, and only the rest that the socket could not take waits for
// the write notifier; a read takes everything the socket holds. Nothing here posts events,
// so the event loop is woken only by the socket itself.

#include <QByteArray>
#include <QObject>

#include <functional>

class QSocketNotifier;

namespace dde::detail {

class Stream : public QObject
{
public:
    // Takes over `fd` (a connected stream socket) and makes it non-blocking.
    explicit Stream(int fd, QObject *parent = nullptr);
    // Closes the socket; data still waiting in this object is lost (see close()).
    ~Stream() override;
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // Called when bytes can be read (read them with readAll), when the peer closed the
    // connection or it broke (once; the stream is closed then), and when the bytes waiting
    // in this object have all gone out.
    std::function<void()> onReadyRead;
    std::function<void()> onClosed;
    std::function<void()> onDrained;

    bool isOpen() const { return m_fd >= 0; }
    int descriptor() const { return m_fd; }
    // Appends everything the socket holds now to `buffer`. Returns false when the peer has
    // closed or the connection broke; onClosed follows from the event loop.
    bool readAll(QByteArray &buffer);
    // Sends `bytes`, keeping what the socket cannot take now for later. False when closed.
    bool write(const QByteArray &bytes);
    // Bytes written but not yet taken by the socket.
    qint64 bytesToWrite() const { return m_out.size() - m_outPos; }
    // Hands what it can of the waiting bytes to the socket without waiting, then closes.
    // onClosed is not called for a close this side asks for.
    void close();

private:
    void flushOut();
    void broken();
    void closeDescriptor();
    void finishLinger();

    int m_fd;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QByteArray m_out;
    qsizetype m_outPos = 0;
    bool m_brokenQueued = false;
    bool m_lingering = false;
    bool m_deleting = false;
};

// A socket connected to the Unix socket `path`, or -1 when nobody accepts it within
// `timeoutMs`. Lets no events run.
int connectStream(const QString &path, int timeoutMs);

} // namespace dde::detail
