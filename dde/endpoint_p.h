#pragma once

// One end of a conversation on a service socket, and opening such a socket.

#include "dde/instance_p.h"

#include "dde/stream_p.h"

#include <QLocalSocket>

namespace dde::detail {

// One end of a conversation: a socket with its receive buffer, taking frames off it and
// handing each to `handle`. A frame that arrives while the previous one is still being
// handled (its callback let events run) waits until that one is done, so one conversation
// never runs two transactions into each other.
class Endpoint : public QObject
{
public:
    // Takes over `fd`, a connected socket.
    Endpoint(Instance *owner, int fd, wire::Side side);

    bool isOpen() const { return m_open; }
    qint64 unsentBytes() const { return m_stream->bytesToWrite(); }
    bool send(const wire::Message &m)
    {
        if (!m_open)
            return false;
        // One buffer for every frame of the conversation: the stream copies only what the
        // socket does not take at once.
        if (!wire::encodeInto(m, m_frame))
            return false;
        m_stream->write(m_frame);
        return true;
    }
    // Closes the conversation. `peer` says the partner ended it (or broke the protocol), so
    // this side's callback hears XTYP_DISCONNECT; a close this side asked for is silent here.
    void closeBy(bool peer)
    {
        if (!m_open)
            return;
        m_open = false;
        // What was already answered still reaches the peer (the stream lingers for it).
        m_stream->close();
        closed(peer);
        deleteLater();
    }

protected:
    virtual void handle(const wire::Message &m) = 0;
    virtual void closed(bool peer) = 0;

    // Null once the instance has ended; every path that runs after a callback checks
    // isOpen() first, which is false by then.
    QPointer<Instance> m_owner;
    Stream *m_stream;

private:
    void pump()
    {
        if (!m_open)
            return;
        if (!m_stream->readAll(m_buffer) && m_buffer.size() == m_pos)
            return; // the peer closed; onClosed follows
        if (m_busy)
            return;
        QPointer<Endpoint> self(this);
        m_busy = true;
        while (self && m_open) {
            wire::Message m;
            const wire::Parse p = wire::takeFrame(m_buffer, &m_pos, m_side, m);
            if (p == wire::Parse::NeedMore)
                break;
            if (p == wire::Parse::Malformed) {
                qCWarning(lcDde, "malformed message from a peer; closing its conversation");
                closeBy(true);
                break;
            }
            handle(m);
            // Frames that came in while the handler let events run are in m_buffer now.
        }
        if (!self)
            return;
        m_busy = false;
        if (m_pos > 0) {
            if (m_pos == m_buffer.size())
                m_buffer.resize(0); // keeps its room for the next frames
            else
                m_buffer.remove(0, m_pos);
            m_pos = 0;
        }
    }

    wire::Side m_side;
    QByteArray m_buffer;
    QByteArray m_frame; // the frame being sent
    qsizetype m_pos = 0;
    bool m_open = true;
    bool m_busy = false;
};

Endpoint *findEndpoint(Instance *inst, HCONV conv);

// A socket connected to `path`, or nullptr when nobody answers within `timeoutMs`.
QLocalSocket *openSocket(const QString &path, int timeoutMs);

} // namespace dde::detail
