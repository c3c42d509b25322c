/*
 * Implements the server end of one conversation on an accepted socket. Until a Connect is accepted
 * it handles only Connect or WildConnect frames. After that it turns Request, Poke, Execute,
 * AdvStart and AdvStop frames into callback calls on the owning instance, answering each with a
 * Reply that carries the frame's seq. It retains its service, topic and linked item strings and
 * releases them when closed or destroyed. Advise data from postAdvise goes through sendAdvise,
 * which holds it per item and format while the client reads too slowly. After most callbacks, a
 * QPointer check confirms it still exists and is open.
 */
#pragma once

// The server end of a conversation: connects, wild connects, item transactions, advise links.

#include "dde/endpoint_p.h"

#include <QList>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <utility>

namespace dde::detail {

// The server end of one conversation.
// States: AwaitConnect -> (Connect accepted) Connected -> closed;
//         AwaitConnect -> (Connect refused or WildConnect answered) closed.
class ServerConversation : public Endpoint
{
public:
    // The service string is retained for the life of the object. The timer closes a conversation
    // whose peer has not finished a Connect within g_handshakeTimeoutMs; it does nothing once
    // hconv is set or the stream has closed.
    ServerConversation(Instance *owner, int fd, HSZ service)
        : Endpoint(owner, fd, wire::Side::Server), m_service(service)
    {
        owner->retainString(m_service);
        QTimer::singleShot(g_handshakeTimeoutMs, this, [this] {
            if (!hconv && isOpen()) {
                qCWarning(lcDde, "a peer did not complete its connect in time; closing it");
                closeBy(false);
            }
        });
    }
    ~ServerConversation() override { releaseAll(); }

    // Zero until a Connect is accepted. handle() uses this to tell the handshake from the
    // connected state, and closed() uses it to tell whether callbacks ever learned of the
    // conversation.
    HCONV hconv = 0;
    HSZ topic = 0;
    // The token sent in the peer's Connect. It equals the instance's own token when the instance
    // talks to itself, and callbacks receive that as their last argument.
    quint64 peerToken = 0;
    // Advise links: item handle -> formats.
    QHash<HSZ, QList<uint>> links;

    bool isSelf() const { return peerToken == m_owner->token; }
    HSZ service() const { return m_service; }

    // Sends advise data, or holds it while the client is behind: a held item keeps only its
    // latest data, and held data goes out (oldest item first) as the client catches up.
    void sendAdvise(wire::Message m)
    {
        // Data goes out at once only while nothing is held and fewer than kAdviseBacklogBytes are
        // unsent. Once anything is held, new data queues behind it so order is kept.
        if (m_held.empty() && unsentBytes() < kAdviseBacklogBytes) {
            send(m);
            return;
        }
        // The key is the lower-cased item name plus format. A second update for the same key
        // replaces the held message in place, so it keeps its earlier position in the queue.
        const auto key = std::make_pair(m.name1.toLower(), m.format);
        auto it = std::find_if(m_held.begin(), m_held.end(),
                               [&](const auto &h) { return h.first == key; });
        if (it != m_held.end())
            it->second = std::move(m);
        else
            m_held.emplace_back(key, std::move(m));
        // The drain handler is installed only once. From then on, sendHeld runs each time the
        // stream's write buffer empties.
        if (!m_draining) {
            m_draining = true;
            m_stream->onDrained = [this] { sendHeld(); };
        }
    }

protected:
    void handle(const wire::Message &m) override
    {
        // Before the handshake, any frame other than Connect or WildConnect closes the
        // conversation. Afterwards, a Connect, a WildConnect or any unlisted type is refused the
        // same way.
        if (!hconv) {
            if (m.type == wire::Type::Connect)
                onConnect(m);
            else if (m.type == wire::Type::WildConnect)
                onWildConnect(m);
            else
                refuseProtocol();
            return;
        }
        switch (m.type) {
        case wire::Type::Request:
            onRequest(m);
            break;
        case wire::Type::Poke:
        case wire::Type::Execute:
            onPokeOrExecute(m);
            break;
        case wire::Type::AdvStart:
            onAdvStart(m);
            break;
        case wire::Type::AdvStop:
            onAdvStop(m);
            break;
        default:
            refuseProtocol();
        }
    }

    // Acts only for a conversation that was connected: it leaves the instance's table and drops
    // its link strings. XTYP_DISCONNECT goes out only when the peer ended the conversation, not
    // when this side closed it.
    void closed(bool peer) override
    {
        if (!hconv)
            return;
        const HCONV h = hconv;
        m_owner->serverConvs.erase(h);
        releaseLinks();
        if (peer)
            m_owner->call(XTYP_DISCONNECT, 0, h, 0, 0, 0, 0, isSelf() ? 1 : 0);
    }

private:
    void sendHeld()
    {
        // Sends held messages oldest first until the backlog limit is reached again; the rest
        // waits for the next drain.
        while (!m_held.empty() && unsentBytes() < kAdviseBacklogBytes) {
            send(m_held.front().second);
            m_held.pop_front();
        }
    }

    void refuseProtocol()
    {
        qCWarning(lcDde, "unexpected message from a peer; closing its conversation");
        closeBy(true);
    }

    // If send fails because the frame exceeds the size bound, the reply is sent again with arg 0
    // and no data, so the client still gets an answer for seq.
    void reply(quint32 seq, quint32 arg, const QByteArray &data = {}, quint16 format = 0)
    {
        wire::Message r;
        r.type = wire::Type::Reply;
        r.seq = seq;
        r.arg = arg;
        r.data = data;
        r.format = format;
        if (!send(r)) { // data over the frame bound: answer "no data"
            r.arg = 0;
            r.data.clear();
            send(r);
        }
    }

    void onConnect(const wire::Message &m)
    {
        peerToken = m.token;
        wire::Message r;
        r.type = wire::Type::ConnectReply;
        r.seq = m.seq;
        r.token = m_owner->token;
        QPointer<ServerConversation> self(this);
        // The service name is compared case-insensitively. A Connect for another service, or one
        // whose topic gives no string handle, is refused without calling XTYP_CONNECT.
        const bool ours = qstricmp(m.name1.constData(), m_owner->text(m_service).constData()) == 0;
        TempString t(m_owner, m.name2);
        HDDEDATA ok = 0;
        if (ours && t.get())
            ok = m_owner->call(XTYP_CONNECT, 0, 0, t.get(), m_service, 0, 0, isSelf() ? 1 : 0);
        if (!self || !isOpen())
            return;
        // A refusal is a ConnectReply with arg 0, followed by closing the conversation.
        if (!ok) {
            send(r);
            closeBy(false);
            return;
        }
        // hconv is set and registered before the reply and XTYP_CONNECT_CONFIRM, so the confirm
        // callback can already find this conversation.
        hconv = m_owner->newConv();
        topic = t.get();
        m_owner->retainString(topic);
        m_owner->serverConvs[hconv] = this;
        r.arg = 1;
        send(r);
        m_owner->call(XTYP_CONNECT_CONFIRM, 0, hconv, topic, m_service, 0, 0, isSelf() ? 1 : 0);
    }

    void onWildConnect(const wire::Message &m)
    {
        QPointer<ServerConversation> self(this);
        QPointer<Instance> inst(m_owner);
        TempString service(m_owner, m.name1), t(m_owner, m.name2);
        const HDDEDATA data = m_owner->call(XTYP_WILDCONNECT, 0, 0, t.get(), service.get(), 0,
                                            0, 0);
        wire::Message r;
        r.type = wire::Type::WildReply;
        r.seq = m.seq;
        // The callback's data is read as HSZPAIR records until a record with both handles zero or
        // the end of the data. At most wire::kMaxPairs pairs are kept, and pairs whose names have
        // empty text are removed before replying.
        if (data && g_data.contains(data)) {
            const QByteArray bytes = g_data.value(data).bytes;
            for (qsizetype off = 0; off + qsizetype(sizeof(HSZPAIR)) <= bytes.size();
                 off += sizeof(HSZPAIR)) {
                HSZPAIR p;
                memcpy(&p, bytes.constData() + off, sizeof p);
                if (!p.service && !p.topic)
                    break;
                if (inst && r.pairs.size() < wire::kMaxPairs)
                    r.pairs.append({inst->text(p.service), inst->text(p.topic)});
            }
            freeDataHandle(data);
        }
        if (!self || !isOpen())
            return;
        r.pairs.removeIf([](const auto &p) { return p.first.isEmpty() || p.second.isEmpty(); });
        send(r);
        // A wild connect gets exactly one answer: the conversation closes right after the reply.
        closeBy(false);
    }

    void onRequest(const wire::Message &m)
    {
        QPointer<ServerConversation> self(this);
        TempString item(m_owner, m.name1);
        const HDDEDATA data =
            m_owner->call(XTYP_REQUEST, m.format, hconv, topic, item.get(), 0, 0, 0);
        // The handle is taken over: one lookup takes its bytes and frees it.
        const bool has = data && g_data.contains(data);
        // A handle the instance does not know produces a Reply with arg 0 and no data.
        const DataEntry entry = has ? g_data.take(data) : DataEntry{};
        if (self && isOpen())
            reply(m.seq, has ? 1 : 0, entry.bytes, quint16(entry.format));
    }

    void onPokeOrExecute(const wire::Message &m)
    {
        QPointer<ServerConversation> self(this);
        const bool poke = m.type == wire::Type::Poke;
        TempString item(m_owner, m.name1);
        // The received bytes are wrapped in a data handle just for the callback and freed after it
        // returns. An Execute passes format 0.
        const HDDEDATA in = newData(m_owner->id, m.data, item.get(), poke ? m.format : 0);
        const HDDEDATA result =
            m_owner->call(poke ? XTYP_POKE : XTYP_EXECUTE, poke ? m.format : 0, hconv, topic,
                          item.get(), in, 0, 0);
        freeDataHandle(in);
        if (self && isOpen())
            reply(m.seq, quint32(result & 0xFFFF));
    }

    void onAdvStart(const wire::Message &m)
    {
        QPointer<ServerConversation> self(this);
        TempString item(m_owner, m.name1);
        const HDDEDATA ok =
            m_owner->call(XTYP_ADVSTART, m.format, hconv, topic, item.get(), 0, 0, 0);
        if (!self || !isOpen())
            return;
        if (ok) {
            // The item string is retained once, when the item's first format is linked. A repeated
            // AdvStart for the same format is answered with 1 but adds no duplicate.
            QList<uint> &formats = links[item.get()];
            if (formats.isEmpty())
                m_owner->retainString(item.get());
            if (!formats.contains(m.format))
                formats.append(m.format);
        }
        reply(m.seq, ok ? 1 : 0);
    }

    void onAdvStop(const wire::Message &m)
    {
        QPointer<ServerConversation> self(this);
        TempString item(m_owner, m.name1);
        auto it = links.find(item.get());
        // Stopping a link that does not exist answers 0 and skips the callback. Removing an item's
        // last format drops the item and releases its string before XTYP_ADVSTOP runs.
        if (it == links.end() || !it->contains(m.format)) {
            reply(m.seq, 0);
            return;
        }
        it->removeOne(m.format);
        if (it->isEmpty()) {
            links.erase(it);
            m_owner->releaseString(item.get());
        }
        m_owner->call(XTYP_ADVSTOP, m.format, hconv, topic, item.get(), 0, 0, 0);
        if (self && isOpen())
            reply(m.seq, 1);
    }

    void releaseLinks()
    {
        for (auto it = links.cbegin(); it != links.cend(); ++it)
            m_owner->releaseString(it.key());
        links.clear();
    }

    void releaseAll()
    {
        // Once the instance is no longer in g_instances, nothing is released one by one.
        if (!m_owner || g_instances.count(m_owner->id) == 0)
            return; // the instance is going away and drops its strings in one go
        releaseLinks();
        if (topic)
            m_owner->releaseString(topic);
        m_owner->releaseString(m_service);
        topic = 0;
    }

    HSZ m_service;
    // Held advise messages in send order, each stored with its key of lower-cased item name and
    // format.
    std::deque<std::pair<std::pair<QByteArray, quint16>, wire::Message>> m_held;
    bool m_draining = false;
};

} // namespace dde::detail
