#include "dde/dde.h"

#include "dde/runtimedir.h"
#include "dde/wire.h"
#include "platform/waits.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>

Q_LOGGING_CATEGORY(lcDde, "oltan.dde", QtWarningMsg)

namespace dde {

namespace {

class Instance;

struct StringEntry {
    QByteArray text;
    int refs = 0;
};

struct DataEntry {
    QByteArray bytes;
    uint format = 0;
    HSZ item = 0;
    quint32 owner = 0;
};

// Data handles are global so accessData needs no instance; counting from 0x10000 keeps them
// apart from the flag words (TRUE, DDE_FACK) that share the callback's return value.
QHash<HDDEDATA, DataEntry> g_data;
HDDEDATA g_nextData = 0x10000;

std::map<quint32, Instance *> g_instances;
quint32 g_nextInstance = 1;

// A connection that has not connected or asked for topics by then is closed, so a peer that
// opens the socket and says nothing holds nothing for long.
int g_handshakeTimeoutMs = 10000;
// Advise data a client leaves unread beyond this many bytes is held back; while it is, only
// the latest data of each item and format waits, so a stalled client costs bounded memory.
constexpr qint64 kAdviseBacklogBytes = 64 * 1024;

Instance *instanceOf(quint32 id)
{
    auto it = g_instances.find(id);
    return it == g_instances.end() ? nullptr : it->second;
}

// One end of a conversation: a socket with its receive buffer, taking frames off it and
// handing each to `handle`. A frame that arrives while the previous one is still being
// handled (its callback let events run) waits until that one is done, so one conversation
// never runs two transactions into each other.
class Endpoint : public QObject
{
public:
    Endpoint(Instance *owner, QLocalSocket *socket, wire::Side side);
    void init()
    {
        m_socket->setParent(this);
        QObject::connect(m_socket, &QLocalSocket::readyRead, this, [this] { pump(); });
        QObject::connect(m_socket, &QLocalSocket::disconnected, this,
                         [this] { closeBy(/*peer=*/true); });
    }

    bool isOpen() const { return m_open; }
    qint64 unsentBytes() const { return m_socket->bytesToWrite(); }
    bool send(const wire::Message &m)
    {
        if (!m_open)
            return false;
        const QByteArray frame = wire::encode(m);
        if (frame.isEmpty())
            return false;
        m_socket->write(frame);
        return true;
    }
    // Closes the conversation. `peer` says the partner ended it (or broke the protocol), so
    // this side's callback hears XTYP_DISCONNECT; a close this side asked for is silent here.
    void closeBy(bool peer)
    {
        if (!m_open)
            return;
        m_open = false;
        QObject::disconnect(m_socket, nullptr, this, nullptr);
        // Let what was already answered reach the peer before the connection ends.
        m_socket->flush();
        m_socket->disconnectFromServer();
        closed(peer);
        deleteLater();
    }

protected:
    virtual void handle(const wire::Message &m) = 0;
    virtual void closed(bool peer) = 0;

    // Null once the instance has ended; every path that runs after a callback checks
    // isOpen() first, which is false by then.
    QPointer<Instance> m_owner;
    QLocalSocket *m_socket;

private:
    void pump()
    {
        if (!m_open)
            return;
        m_buffer.append(m_socket->readAll());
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
            m_buffer.remove(0, m_pos);
            m_pos = 0;
        }
    }

    wire::Side m_side;
    QByteArray m_buffer;
    qsizetype m_pos = 0;
    bool m_open = true;
    bool m_busy = false;
};

class ServerConversation;
class ClientConversation;

class Instance : public QObject
{
public:
    quint32 id = 0;
    Callback callback;
    uint flags = 0;
    quint64 token = 0;
    uint lastError = DMLERR_NO_ERROR;

    QHash<HSZ, StringEntry> strings;
    QHash<QByteArray, HSZ> byText; // lower-case text -> handle
    HSZ nextHsz = 0xC000;

    std::map<HSZ, QLocalServer *> services;
    std::map<HCONV, ServerConversation *> serverConvs;
    std::map<HCONV, ClientConversation *> clientConvs;
    HCONV nextConv = 1;

    HSZ addString(const QByteArray &text)
    {
        if (text.isEmpty() || text.size() > wire::kMaxName)
            return 0;
        const QByteArray key = text.toLower();
        auto it = byText.constFind(key);
        if (it != byText.constEnd()) {
            ++strings[*it].refs;
            return *it;
        }
        HSZ h = nextHsz++;
        while (h == 0 || strings.contains(h))
            h = nextHsz++;
        strings.insert(h, {text, 1});
        byText.insert(key, h);
        return h;
    }
    bool releaseString(HSZ h)
    {
        auto it = strings.find(h);
        if (it == strings.end())
            return false;
        if (--it->refs <= 0) {
            byText.remove(it->text.toLower());
            strings.erase(it);
        }
        return true;
    }
    bool retainString(HSZ h)
    {
        auto it = strings.find(h);
        if (it == strings.end())
            return false;
        ++it->refs;
        return true;
    }
    QByteArray text(HSZ h) const { return strings.value(h).text; }

    HCONV newConv()
    {
        HCONV h = nextConv++;
        while (h == 0 || serverConvs.count(h) || clientConvs.count(h))
            h = nextConv++;
        return h;
    }

    HDDEDATA call(uint type, uint format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data,
                  quintptr data1, quintptr data2)
    {
        return callback(type, format, conv, hsz1, hsz2, data, data1, data2);
    }

    void accept(QLocalServer *server, HSZ service);
};

Endpoint::Endpoint(Instance *owner, QLocalSocket *socket, wire::Side side)
    : QObject(owner), m_owner(owner), m_socket(socket), m_side(side)
{
    init();
}

HDDEDATA newData(quint32 owner, QByteArray bytes, HSZ item, uint format)
{
    const HDDEDATA h = g_nextData++;
    g_data.insert(h, {std::move(bytes), format, item, owner});
    return h;
}

// A string handle that lives while this object does.
class TempString
{
public:
    TempString(Instance *inst, const QByteArray &text)
        : m_inst(inst), m_hsz(text.isEmpty() ? 0 : inst->addString(text))
    {
    }
    ~TempString()
    {
        if (m_hsz && m_inst)
            m_inst->releaseString(m_hsz);
    }
    TempString(const TempString &) = delete;
    TempString &operator=(const TempString &) = delete;
    HSZ get() const { return m_hsz; }

private:
    QPointer<Instance> m_inst;
    HSZ m_hsz;
};

// The server end of one conversation.
// States: AwaitConnect -> (Connect accepted) Connected -> closed;
//         AwaitConnect -> (Connect refused or WildConnect answered) closed.
class ServerConversation : public Endpoint
{
public:
    ServerConversation(Instance *owner, QLocalSocket *socket, HSZ service)
        : Endpoint(owner, socket, wire::Side::Server), m_service(service)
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

    HCONV hconv = 0;
    HSZ topic = 0;
    quint64 peerToken = 0;
    // Advise links: item handle -> formats.
    QHash<HSZ, QList<uint>> links;

    bool isSelf() const { return peerToken == m_owner->token; }
    HSZ service() const { return m_service; }

    // Sends advise data, or holds it while the client is behind: a held item keeps only its
    // latest data, and held data goes out (oldest item first) as the client catches up.
    void sendAdvise(wire::Message m)
    {
        if (m_held.empty() && unsentBytes() < kAdviseBacklogBytes) {
            send(m);
            return;
        }
        const auto key = std::make_pair(m.name1.toLower(), m.format);
        auto it = std::find_if(m_held.begin(), m_held.end(),
                               [&](const auto &h) { return h.first == key; });
        if (it != m_held.end())
            it->second = std::move(m);
        else
            m_held.emplace_back(key, std::move(m));
        if (!m_draining) {
            m_draining = true;
            QObject::connect(m_socket, &QLocalSocket::bytesWritten, this, [this] { sendHeld(); });
        }
    }

protected:
    void handle(const wire::Message &m) override
    {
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
        const bool ours = qstricmp(m.name1.constData(), m_owner->text(m_service).constData()) == 0;
        TempString t(m_owner, m.name2);
        HDDEDATA ok = 0;
        if (ours && t.get())
            ok = m_owner->call(XTYP_CONNECT, 0, 0, t.get(), m_service, 0, 0, isSelf() ? 1 : 0);
        if (!self || !isOpen())
            return;
        if (!ok) {
            send(r);
            closeBy(false);
            return;
        }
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
        closeBy(false);
    }

    void onRequest(const wire::Message &m)
    {
        QPointer<ServerConversation> self(this);
        TempString item(m_owner, m.name1);
        const HDDEDATA data =
            m_owner->call(XTYP_REQUEST, m.format, hconv, topic, item.get(), 0, 0, 0);
        const auto it = g_data.constFind(data);
        const bool has = data && it != g_data.constEnd();
        const QByteArray bytes = has ? it->bytes : QByteArray();
        const quint16 format = has ? quint16(it->format) : 0;
        if (has)
            freeDataHandle(data);
        if (self && isOpen())
            reply(m.seq, has ? 1 : 0, bytes, format);
    }

    void onPokeOrExecute(const wire::Message &m)
    {
        QPointer<ServerConversation> self(this);
        const bool poke = m.type == wire::Type::Poke;
        TempString item(m_owner, m.name1);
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
        if (!m_owner || g_instances.count(m_owner->id) == 0)
            return; // the instance is going away and drops its strings in one go
        releaseLinks();
        if (topic)
            m_owner->releaseString(topic);
        m_owner->releaseString(m_service);
        topic = 0;
    }

    HSZ m_service;
    std::deque<std::pair<std::pair<QByteArray, quint16>, wire::Message>> m_held;
    bool m_draining = false;
};

// The client end of one conversation.
// States: connecting (hconv 0, waiting for ConnectReply) -> connected -> closed.
class ClientConversation : public Endpoint
{
public:
    ClientConversation(Instance *owner, QLocalSocket *socket)
        : Endpoint(owner, socket, wire::Side::Client)
    {
    }
    ~ClientConversation() override
    {
        if (!m_owner || g_instances.count(m_owner->id) == 0)
            return;
        if (service)
            m_owner->releaseString(service);
        if (topic)
            m_owner->releaseString(topic);
    }

    HCONV hconv = 0;
    HSZ service = 0;
    HSZ topic = 0;
    quint64 peerToken = 0;
    struct Answer {
        bool done = false;
        wire::Message message;
    };
    Answer connectReply;
    std::map<quint32, Answer> pending; // sequence -> answer, while a transaction waits
    quint32 nextSeq = 1;

protected:
    void handle(const wire::Message &m) override
    {
        switch (m.type) {
        case wire::Type::ConnectReply:
            if (!hconv)
                connectReply = {true, m};
            break;
        case wire::Type::Reply: {
            auto it = pending.find(m.seq);
            if (it != pending.end()) // an answer after its timeout is dropped
                it->second = {true, m};
            break;
        }
        case wire::Type::AdvData:
            if (hconv)
                onAdvData(m);
            break;
        default:
            qCWarning(lcDde, "unexpected message from a server; closing the conversation");
            closeBy(true);
        }
    }

    void closed(bool peer) override
    {
        if (!hconv)
            return;
        m_owner->clientConvs.erase(hconv);
        if (peer)
            m_owner->call(XTYP_DISCONNECT, 0, hconv, 0, 0, 0, 0, 0);
    }

private:
    void onAdvData(const wire::Message &m)
    {
        TempString item(m_owner, m.name1);
        const HDDEDATA data = newData(m_owner->id, m.data, item.get(), m.format);
        m_owner->call(XTYP_ADVDATA, m.format, hconv, topic, item.get(), data, 0, 0);
        freeDataHandle(data);
    }
};

void Instance::accept(QLocalServer *server, HSZ service)
{
    while (QLocalSocket *socket = server->nextPendingConnection()) {
        if (!runtime::peerIsSameUser(socket->socketDescriptor())) {
            qCWarning(lcDde, "refused a connection from another user");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The conversation deletes itself when closed; the instance closes the remaining
        // ones when it ends.
        new ServerConversation(this, socket, service);
    }
}

Endpoint *findEndpoint(Instance *inst, HCONV conv)
{
    if (auto it = inst->serverConvs.find(conv); it != inst->serverConvs.end())
        return it->second;
    if (auto it = inst->clientConvs.find(conv); it != inst->clientConvs.end())
        return it->second;
    return nullptr;
}

QLocalSocket *openSocket(const QString &path, int timeoutMs)
{
    auto *socket = new QLocalSocket;
    socket->connectToServer(path);
    if (!socket->waitForConnected(timeoutMs)) {
        delete socket;
        return nullptr;
    }
    return socket;
}

} // namespace

const char *transactionName(uint type)
{
    static const char *const names[] = {
        nullptr,           "XTYP_ERROR",      "XTYP_ADVDATA",         "XTYP_ADVREQ",
        "XTYP_ADVSTART",   "XTYP_ADVSTOP",    "XTYP_EXECUTE",         "XTYP_CONNECT",
        "XTYP_CONNECT_CONFIRM", "XTYP_XACT_COMPLETE", "XTYP_POKE",   "XTYP_REGISTER",
        "XTYP_REQUEST",    "XTYP_DISCONNECT", "XTYP_UNREGISTER",      "XTYP_WILDCONNECT",
    };
    return type < std::size(names) ? names[type] : nullptr;
}

uint initialize(quint32 *idInst, Callback callback, uint flags)
{
    if (!idInst || *idInst != 0 || !callback)
        return DMLERR_INVALIDPARAMETER;
    if (!QCoreApplication::instance())
        return DMLERR_DLL_USAGE;
    auto *inst = new Instance;
    inst->id = g_nextInstance++;
    inst->callback = std::move(callback);
    inst->flags = flags;
    inst->token = QRandomGenerator::system()->generate64() | 1;
    g_instances[inst->id] = inst;
    *idInst = inst->id;
    return DMLERR_NO_ERROR;
}

bool uninitialize(quint32 idInst)
{
    Instance *inst = instanceOf(idInst);
    if (!inst)
        return false;
    nameService(idInst, 0, DNS_UNREGISTER);
    inst->serverConvs.clear();
    inst->clientConvs.clear();
    g_instances.erase(idInst);
    // Conversations outlive the instance until their deferred deletion, so a callback that
    // ends the instance does not pull its own conversation away under it.
    const QList<Endpoint *> ends = inst->findChildren<Endpoint *>(Qt::FindDirectChildrenOnly);
    for (Endpoint *e : ends) {
        e->closeBy(false);
        e->setParent(nullptr);
    }
    for (auto it = g_data.begin(); it != g_data.end();) {
        if (it->owner == idInst)
            it = g_data.erase(it);
        else
            ++it;
    }
    delete inst;
    return true;
}

uint getLastError(quint32 idInst)
{
    Instance *inst = instanceOf(idInst);
    if (!inst)
        return DMLERR_DLL_NOT_INITIALIZED;
    const uint e = inst->lastError;
    inst->lastError = DMLERR_NO_ERROR;
    return e;
}

HSZ createStringHandle(quint32 idInst, const QByteArray &text, int)
{
    Instance *inst = instanceOf(idInst);
    if (!inst)
        return 0;
    const HSZ h = inst->addString(text);
    if (!h)
        inst->lastError = DMLERR_INVALIDPARAMETER;
    return h;
}

bool keepStringHandle(quint32 idInst, HSZ hsz)
{
    Instance *inst = instanceOf(idInst);
    return inst && inst->retainString(hsz);
}

bool freeStringHandle(quint32 idInst, HSZ hsz)
{
    Instance *inst = instanceOf(idInst);
    return inst && inst->releaseString(hsz);
}

QByteArray queryString(quint32 idInst, HSZ hsz)
{
    Instance *inst = instanceOf(idInst);
    return inst ? inst->text(hsz) : QByteArray();
}

int cmpStringHandles(quint32 idInst, HSZ a, HSZ b)
{
    if (a == b)
        return 0;
    if (!a || !b)
        return a ? 1 : -1;
    Instance *inst = instanceOf(idInst);
    if (!inst)
        return a < b ? -1 : 1;
    const int c = qstricmp(inst->text(a).constData(), inst->text(b).constData());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

HDDEDATA createDataHandle(quint32 idInst, const void *data, qsizetype length, HSZ item,
                          uint format)
{
    if (!instanceOf(idInst) || length < 0)
        return 0;
    QByteArray bytes = data ? QByteArray(static_cast<const char *>(data), length)
                            : QByteArray(length, '\0');
    return newData(idInst, std::move(bytes), item, format);
}

const char *accessData(HDDEDATA data, qsizetype *length)
{
    auto it = g_data.find(data);
    if (!data || it == g_data.end())
        return nullptr;
    if (length)
        *length = it->bytes.size();
    return it->bytes.constData();
}

bool unaccessData(HDDEDATA data)
{
    return g_data.contains(data);
}

QByteArray getData(HDDEDATA data)
{
    return g_data.value(data).bytes;
}

uint dataFormat(HDDEDATA data)
{
    return g_data.value(data).format;
}

bool freeDataHandle(HDDEDATA data)
{
    return g_data.remove(data) > 0;
}

HDDEDATA nameService(quint32 idInst, HSZ service, uint command)
{
    Instance *inst = instanceOf(idInst);
    if (!inst)
        return 0;
    if (command == DNS_UNREGISTER) {
        for (auto it = inst->services.begin(); it != inst->services.end();) {
            if (service && it->first != service) {
                ++it;
                continue;
            }
            it->second->close();
            delete it->second;
            inst->releaseString(it->first);
            it = inst->services.erase(it);
        }
        return CBR_TRUE;
    }
    if (command != DNS_REGISTER || !inst->strings.contains(service) ||
        (inst->flags & APPCMD_CLIENTONLY)) {
        inst->lastError = DMLERR_INVALIDPARAMETER;
        return 0;
    }
    if (inst->services.count(service))
        return CBR_TRUE;
    QString why;
    const QString dir = runtime::directory(&why);
    const QString path = dir.isEmpty() ? QString() : runtime::socketPath(dir, inst->text(service));
    if (path.isEmpty()) {
        qCWarning(lcDde) << "cannot serve" << inst->text(service) << ":"
                         << (why.isEmpty() ? QStringLiteral("name too long") : why);
        inst->lastError = DMLERR_SYS_ERROR;
        return 0;
    }
    if (QFile::exists(path)) {
        // A socket left by a server that ended without cleaning up answers nobody.
        if (QLocalSocket *probe = openSocket(path, 1000)) {
            probe->abort();
            delete probe;
            qCWarning(lcDde) << "service" << inst->text(service) << "is already served";
            inst->lastError = DMLERR_DLL_USAGE;
            return 0;
        }
        QLocalServer::removeServer(path);
    }
    auto *server = new QLocalServer(inst);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        qCWarning(lcDde) << "cannot listen on" << path << ":" << server->errorString();
        delete server;
        inst->lastError = DMLERR_SYS_ERROR;
        return 0;
    }
    inst->retainString(service);
    inst->services[service] = server;
    QObject::connect(server, &QLocalServer::newConnection, inst,
                     [inst, server, service] { inst->accept(server, service); });
    return CBR_TRUE;
}

void setHandshakeTimeout(int ms)
{
    g_handshakeTimeoutMs = ms;
}

bool postAdvise(quint32 idInst, HSZ topic, HSZ item)
{
    Instance *inst = instanceOf(idInst);
    if (!inst)
        return false;
    QPointer<Instance> guard(inst);
    const QByteArray itemName = inst->text(item);
    // A snapshot: callbacks may close conversations while the data goes out.
    QList<HCONV> convs;
    for (const auto &[h, c] : inst->serverConvs)
        if (c->topic == topic && c->links.contains(item))
            convs.append(h);
    for (HCONV h : convs) {
        if (!guard)
            return true;
        auto it = inst->serverConvs.find(h);
        if (it == inst->serverConvs.end())
            continue;
        QPointer<ServerConversation> conv(it->second);
        const QList<uint> formats = conv->links.value(item);
        for (uint format : formats) {
            const HDDEDATA data =
                inst->call(XTYP_ADVREQ, format, h, topic, item, 0, quintptr(formats.size()), 0);
            if (!guard || !conv || !conv->isOpen()) {
                if (guard)
                    freeDataHandle(data);
                break;
            }
            auto d = g_data.constFind(data);
            if (data && d != g_data.constEnd()) {
                wire::Message m;
                m.type = wire::Type::AdvData;
                m.name1 = itemName;
                m.format = quint16(d->format ? d->format : format);
                m.data = d->bytes;
                conv->sendAdvise(std::move(m));
                freeDataHandle(data);
            }
        }
    }
    return true;
}

bool queryConvInfo(quint32 idInst, HCONV conv, ConvInfo *info)
{
    Instance *inst = instanceOf(idInst);
    if (!inst || !info)
        return false;
    if (auto it = inst->serverConvs.find(conv); it != inst->serverConvs.end()) {
        ServerConversation *c = it->second;
        info->service = c->service();
        info->topic = c->topic;
        info->status = ST_CONNECTED | (c->links.isEmpty() ? 0 : ST_ADVISE) |
                       (c->isSelf() ? ST_ISSELF : 0);
        return true;
    }
    if (auto it = inst->clientConvs.find(conv); it != inst->clientConvs.end()) {
        ClientConversation *c = it->second;
        info->service = c->service;
        info->topic = c->topic;
        info->status = ST_CONNECTED | ST_CLIENT | (c->peerToken == inst->token ? ST_ISSELF : 0);
        return true;
    }
    inst->lastError = DMLERR_NO_CONV_ESTABLISHED;
    return false;
}

bool disconnect(quint32 idInst, HCONV conv)
{
    Instance *inst = instanceOf(idInst);
    if (!inst)
        return false;
    Endpoint *e = findEndpoint(inst, conv);
    if (!e) {
        inst->lastError = DMLERR_NO_CONV_ESTABLISHED;
        return false;
    }
    e->closeBy(false);
    return true;
}

HCONV connect(quint32 idInst, HSZ service, HSZ topic, int timeoutMs)
{
    Instance *inst = instanceOf(idInst);
    if (!inst)
        return 0;
    const QByteArray serviceName = inst->text(service), topicName = inst->text(topic);
    if (serviceName.isEmpty() || topicName.isEmpty()) {
        inst->lastError = DMLERR_INVALIDPARAMETER;
        return 0;
    }
    const QString dir = runtime::directory();
    const QString path = dir.isEmpty() ? QString() : runtime::socketPath(dir, serviceName);
    QLocalSocket *socket = path.isEmpty() ? nullptr : openSocket(path, timeoutMs);
    if (!socket) {
        inst->lastError = DMLERR_NO_CONV_ESTABLISHED;
        return 0;
    }
    QPointer<Instance> guard(inst);
    QPointer<ClientConversation> conv(new ClientConversation(inst, socket));
    wire::Message m;
    m.type = wire::Type::Connect;
    m.seq = 0;
    m.name1 = serviceName;
    m.name2 = topicName;
    m.token = inst->token;
    conv->send(m);
    const bool answered = platform::waitUntil(
        [&] { return !conv || !conv->isOpen() || conv->connectReply.done; }, timeoutMs, true);
    if (!guard)
        return 0;
    if (!conv || !conv->isOpen() || !conv->connectReply.done ||
        conv->connectReply.message.arg != 1) {
        inst->lastError = answered ? DMLERR_NO_CONV_ESTABLISHED : DMLERR_TIMEOUT;
        if (conv)
            conv->closeBy(false);
        return 0;
    }
    conv->hconv = inst->newConv();
    conv->service = service;
    conv->topic = topic;
    conv->peerToken = conv->connectReply.message.token;
    inst->retainString(service);
    inst->retainString(topic);
    inst->clientConvs[conv->hconv] = conv;
    return conv->hconv;
}

QList<QPair<QByteArray, QByteArray>> wildConnect(quint32 idInst, HSZ service, HSZ topic,
                                                 int timeoutMs)
{
    QList<QPair<QByteArray, QByteArray>> out;
    Instance *inst = instanceOf(idInst);
    if (!inst)
        return out;
    const QByteArray serviceName = inst->text(service), topicName = inst->text(topic);
    const QString dir = runtime::directory();
    if (dir.isEmpty())
        return out;
    QStringList paths;
    if (service) {
        const QString p = runtime::socketPath(dir, serviceName);
        if (!p.isEmpty() && QFile::exists(p))
            paths.append(p);
    } else {
        paths = runtime::serviceSockets(dir);
    }
    for (const QString &path : paths) {
        QLocalSocket *socket = openSocket(path, timeoutMs);
        if (!socket)
            continue; // left behind by a server that ended
        QByteArray buffer;
        std::optional<wire::Message> reply;
        bool broken = false;
        wire::Message m;
        m.type = wire::Type::WildConnect;
        m.name1 = serviceName;
        m.name2 = topicName;
        socket->write(wire::encode(m));
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [&] {
            buffer.append(socket->readAll());
            qsizetype pos = 0;
            wire::Message r;
            const wire::Parse p = wire::takeFrame(buffer, &pos, wire::Side::Client, r);
            if (p == wire::Parse::Complete && r.type == wire::Type::WildReply)
                reply = r;
            else if (p != wire::Parse::NeedMore)
                broken = true;
        });
        QObject::connect(socket, &QLocalSocket::disconnected, socket, [&] { broken = true; });
        platform::waitUntil([&] { return reply.has_value() || broken; }, timeoutMs, true);
        socket->abort();
        delete socket;
        if (reply)
            out.append(reply->pairs);
    }
    return out;
}

HDDEDATA clientTransaction(quint32 idInst, const QByteArray &data, HCONV conv, HSZ item,
                           uint format, uint type, int timeoutMs, uint *result)
{
    if (result)
        *result = 0;
    Instance *inst = instanceOf(idInst);
    if (!inst)
        return 0;
    auto it = inst->clientConvs.find(conv);
    if (it == inst->clientConvs.end()) {
        inst->lastError = DMLERR_NO_CONV_ESTABLISHED;
        return 0;
    }
    QPointer<ClientConversation> c(it->second);
    wire::Message m;
    m.format = quint16(format);
    switch (type) {
    case XTYP_REQUEST:
        m.type = wire::Type::Request;
        break;
    case XTYP_POKE:
        m.type = wire::Type::Poke;
        m.data = data;
        break;
    case XTYP_EXECUTE:
        m.type = wire::Type::Execute;
        m.data = data;
        m.format = 0;
        break;
    case XTYP_ADVSTART:
        m.type = wire::Type::AdvStart;
        break;
    case XTYP_ADVSTOP:
        m.type = wire::Type::AdvStop;
        break;
    default:
        inst->lastError = DMLERR_INVALIDPARAMETER;
        return 0;
    }
    if (type != XTYP_EXECUTE) {
        m.name1 = inst->text(item);
        if (m.name1.isEmpty()) {
            inst->lastError = DMLERR_INVALIDPARAMETER;
            return 0;
        }
    }
    m.seq = c->nextSeq++;
    const quint32 seq = m.seq;
    c->pending[seq] = {};
    if (!c->send(m)) {
        c->pending.erase(seq);
        inst->lastError = DMLERR_INVALIDPARAMETER;
        return 0;
    }
    QPointer<Instance> guard(inst);
    const bool answered = platform::waitUntil(
        [&] { return !c || !c->isOpen() || c->pending[seq].done; }, timeoutMs, true);
    if (!guard)
        return 0;
    ClientConversation::Answer answer;
    if (c) {
        answer = c->pending[seq];
        c->pending.erase(seq);
    }
    const wire::Message *reply = answer.done ? &answer.message : nullptr;
    if (!reply) {
        inst->lastError = answered ? DMLERR_NO_CONV_ESTABLISHED : DMLERR_TIMEOUT;
        return 0;
    }
    if (result)
        *result = reply->arg;
    if (type == XTYP_REQUEST) {
        if (reply->arg != 1) {
            inst->lastError = DMLERR_NOTPROCESSED;
            return 0;
        }
        return newData(idInst, reply->data, item, reply->format);
    }
    const bool accepted = (type == XTYP_POKE || type == XTYP_EXECUTE)
                              ? (reply->arg & DDE_FACK) != 0
                              : reply->arg != 0;
    if (!accepted) {
        inst->lastError = DMLERR_NOTPROCESSED;
        return 0;
    }
    return CBR_TRUE;
}

} // namespace dde
