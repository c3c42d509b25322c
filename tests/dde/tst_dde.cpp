// The transport between a server instance and client instances in one process, over the real
// service sockets: string handles, connects, transactions, advise links, wild connects and
// what happens to conversations whose peer misbehaves.

#include "dde/dde.h"
#include "dde/runtimedir.h"
#include "dde/wire.h"
#include "platform/waits.h"
#include "support/testenv.h"

#include <gtest/gtest.h>

#include <QLocalServer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>

#include <memory>

using namespace dde;

namespace {

// One callback invocation as the Server saw it, with string handles kept as their text and the
// data handle as its bytes.
struct Call {
    uint type;
    uint format;
    HCONV conv;
    QByteArray s1, s2, data;
};

// A server instance serving "svc" with topics "T" and "System"; items "x" (CF_TEXT) of T.
class Server
{
public:
    Server()
    {
        // The callback captures this, so a Server has to stay where it was constructed while its
        // instance lives.
        initialize(&m_id,
                   [this](uint type, uint format, HCONV conv, HSZ a, HSZ b, HDDEDATA data,
                          quintptr, quintptr) {
                       return onTransaction(type, format, conv, a, b, data);
                   },
                   0);
        // Handles of the server's own instance; onTransaction compares handles, and an equal name
        // in any case gives the same handle, as StringHandlesIgnoreCaseAndCountReferences checks.
        m_service = createStringHandle(m_id, "svc");
        m_topic = createStringHandle(m_id, "T");
        m_system = createStringHandle(m_id, "System");
        m_item = createStringHandle(m_id, "x");
    }
    ~Server() { uninitialize(m_id); }

    // A non-zero return is success; the twin-server test expects a second registration of "svc" to
    // fail.
    bool start() { return nameService(m_id, m_service, DNS_REGISTER) != 0; }

    HDDEDATA onTransaction(uint type, uint format, HCONV conv, HSZ a, HSZ b, HDDEDATA data)
    {
        // Every call is recorded before the switch, so count() also sees types answered with 0,
        // such as XTYP_EXECUTE and XTYP_DISCONNECT.
        calls.push_back({type, format, conv, queryString(m_id, a), queryString(m_id, b),
                         getData(data)});
        switch (type) {
        case XTYP_CONNECT:
            // Only topics T and System are accepted; since handles are compared, a client's "t"
            // connects too.
            return (a == m_topic || a == m_system) ? CBR_TRUE : CBR_FALSE;
        case XTYP_CONNECT_CONFIRM:
            convs.push_back(conv);
            return 0;
        case XTYP_WILDCONNECT: {
            // A wild connect naming another service gets no list; a null service or topic matches
            // everything.
            if (b && b != m_service)
                return 0;
            QList<HSZPAIR> pairs;
            for (HSZ t : {m_topic, m_system})
                if (!a || a == t)
                    pairs.append({m_service, t});
            // The list ends with a pair of zero handles, and the byte size passed includes that
            // terminator.
            pairs.append({0, 0});
            return createDataHandle(m_id, pairs.constData(), pairs.size() * sizeof(HSZPAIR), 0,
                                    0);
        }
        case XTYP_REQUEST:
        case XTYP_ADVREQ:
            if (b != m_item || format != CF_TEXT)
                return 0;
            // value.size() + 1 includes the NUL QByteArray keeps after its data, which is why
            // tests compare with s.value + '\0' and QByteArray("1", 2).
            return createDataHandle(m_id, value.constData(), value.size() + 1, b, CF_TEXT);
        case XTYP_ADVSTART:
            return b == m_item ? CBR_TRUE : CBR_FALSE;
        case XTYP_POKE:
            // An unknown item is refused with DDE_FNOTPROCESSED, which the client sees as a failed
            // transaction with DMLERR_NOTPROCESSED.
            if (b != m_item)
                return DDE_FNOTPROCESSED;
            value = getData(data);
            if (onPoke)
                onPoke(conv);
            return DDE_FACK;
        default:
            return 0;
        }
    }

    // Counts recorded calls of one type, e.g. XTYP_ADVREQ once per advise link and post.
    int count(uint type) const
    {
        return int(std::count_if(calls.begin(), calls.end(),
                                 [type](const Call &c) { return c.type == type; }));
    }

    quint32 m_id = 0;
    HSZ m_service = 0, m_topic = 0, m_system = 0, m_item = 0;
    // The item's current text, answered to requests and advise requests and replaced by pokes.
    QByteArray value = "1";
    std::vector<Call> calls;
    std::vector<HCONV> convs;
    std::function<void(HCONV)> onPoke;
};

class Client
{
public:
    Client()
    {
        // A client-only instance whose callback records advise data as "item=data" and
        // disconnected conversations; every other type gets 0.
        initialize(&m_id,
                   [this](uint type, uint, HCONV conv, HSZ, HSZ b, HDDEDATA data, quintptr,
                          quintptr) -> HDDEDATA {
                       if (type == XTYP_ADVDATA) {
                           updates.push_back(queryString(m_id, b) + "=" + getData(data));
                           return DDE_FACK;
                       }
                       if (type == XTYP_DISCONNECT)
                           disconnected.push_back(conv);
                       return 0;
                   },
                   APPCMD_CLIENTONLY);
    }
    ~Client() { uninitialize(m_id); }

    HCONV open(const QByteArray &service, const QByteArray &topic)
    {
        HSZ s = createStringHandle(m_id, service), t = createStringHandle(m_id, topic);
        const HCONV c = connect(m_id, s, t, 5000);
        // Freed right after the connect, so each open leaves the reference counts of these names
        // as they were.
        freeStringHandle(m_id, s);
        freeStringHandle(m_id, t);
        return c;
    }
    // The request's text, or "<none>".
    QByteArray request(HCONV conv, const QByteArray &item, uint format = CF_TEXT)
    {
        HSZ i = createStringHandle(m_id, item);
        const HDDEDATA d = clientTransaction(m_id, {}, conv, i, format, XTYP_REQUEST);
        freeStringHandle(m_id, i);
        if (!d)
            return "<none>";
        const QByteArray out = getData(d);
        freeDataHandle(d);
        return out;
    }
    uint transact(HCONV conv, const QByteArray &item, uint type, const QByteArray &data = {})
    {
        // An empty item is sent as handle 0, as for XTYP_EXECUTE.
        HSZ i = item.isEmpty() ? 0 : createStringHandle(m_id, item);
        uint result = 0;
        const HDDEDATA ok = clientTransaction(m_id, data, conv, i, CF_TEXT, type, 5000, &result);
        if (i)
            freeStringHandle(m_id, i);
        // 0xFFFFFFFF marks a transaction that returned no handle; otherwise the result word, such
        // as DDE_FACK for a poke or 1 for an accepted advise start.
        return ok ? result : 0xFFFFFFFF;
    }

    quint32 m_id = 0;
    std::vector<QByteArray> updates;
    std::vector<HCONV> disconnected;
};

class Dde : public ::testing::Test
{
protected:
    testenv::TempConfig env;
};

} // namespace

TEST_F(Dde, StringHandlesIgnoreCaseAndCountReferences)
{
    Client c;
    const HSZ a = createStringHandle(c.m_id, "Topic");
    const HSZ b = createStringHandle(c.m_id, "TOPIC");
    const HSZ other = createStringHandle(c.m_id, "Other");
    EXPECT_NE(a, 0u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other);
    EXPECT_EQ(queryString(c.m_id, b), "Topic"); // the first spelling stays
    EXPECT_EQ(cmpStringHandles(c.m_id, a, b), 0);
    EXPECT_LT(cmpStringHandles(c.m_id, other, a), 0);
    // Two creates made two references, so the first free leaves the name in place.
    EXPECT_TRUE(freeStringHandle(c.m_id, a));
    EXPECT_EQ(queryString(c.m_id, a), "Topic"); // one reference left
    EXPECT_TRUE(freeStringHandle(c.m_id, b));
    EXPECT_EQ(queryString(c.m_id, a), "");
    EXPECT_FALSE(freeStringHandle(c.m_id, a));
    // An empty name and a 256-character name are both refused with handle 0.
    EXPECT_EQ(createStringHandle(c.m_id, ""), 0u);
    EXPECT_EQ(createStringHandle(c.m_id, QByteArray(256, 'a')), 0u);
}

TEST_F(Dde, ConnectIsAnsweredByTheServersCallback)
{
    Server s;
    ASSERT_TRUE(s.start());
    Client c;
    // Service and topic in other cases than the server registered them.
    const HCONV conv = c.open("SVC", "t");
    ASSERT_NE(conv, 0u);
    // The server's confirm can arrive after connect returns on the client, hence the wait.
    ASSERT_TRUE(platform::waitUntil([&] { return s.convs.size() == 1; }, 5000, true));
    ConvInfo info;
    ASSERT_TRUE(queryConvInfo(s.m_id, s.convs[0], &info));
    EXPECT_EQ(info.topic, s.m_topic);
    // Client and server are separate instances, so the conversation is not marked self.
    EXPECT_EQ(info.status & ST_ISSELF, 0u);
    EXPECT_EQ(c.open("svc", "Nope"), 0u);
    EXPECT_EQ(getLastError(c.m_id), uint(DMLERR_NO_CONV_ESTABLISHED));
    EXPECT_EQ(c.open("absent", "T"), 0u);
    EXPECT_EQ(getLastError(c.m_id), uint(DMLERR_NO_CONV_ESTABLISHED));
}

TEST_F(Dde, ASecondServerOfOneNameIsRefusedAndAStaleSocketIsReplaced)
{
    Server s;
    ASSERT_TRUE(s.start());
    Server twin;
    EXPECT_FALSE(twin.start());
    // A socket file nobody listens on any more.
    const QString path = runtime::socketPath(runtime::directory(), "stale");
    {
        // Listens and is destroyed at the end of the block, leaving the path without a listener.
        QLocalServer dead;
        ASSERT_TRUE(dead.listen(path));
    }
    QFile(path).open(QIODevice::WriteOnly); // leave a file in its place
    Server stale;
    // Replaces the "svc" service handle before start, so this server registers "stale" over the
    // file left behind.
    stale.m_service = createStringHandle(stale.m_id, "stale");
    EXPECT_TRUE(stale.start());
}

TEST_F(Dde, RequestPokeAndExecute)
{
    Server s;
    ASSERT_TRUE(s.start());
    Client c;
    const HCONV conv = c.open("svc", "T");
    ASSERT_NE(conv, 0u);
    // "X" finds item x; the reply holds "1" and its NUL, two bytes.
    EXPECT_EQ(c.request(conv, "X"), QByteArray("1", 2));
    // Format 2 is not CF_TEXT, so the server answers 0.
    EXPECT_EQ(c.request(conv, "x", 2), "<none>");
    EXPECT_EQ(c.request(conv, "y"), "<none>");
    EXPECT_EQ(c.transact(conv, "x", XTYP_POKE, "42"), DDE_FACK);
    EXPECT_EQ(s.value, "42");
    EXPECT_EQ(c.transact(conv, "y", XTYP_POKE, "42"), 0xFFFFFFFFu);
    EXPECT_EQ(getLastError(c.m_id), uint(DMLERR_NOTPROCESSED));
    // The server's callback answers an execute with 0, so the client sees a failure although the
    // execute arrived, as the next two lines check.
    EXPECT_EQ(c.transact(conv, "", XTYP_EXECUTE, "[run]"), 0xFFFFFFFFu);
    ASSERT_EQ(s.count(XTYP_EXECUTE), 1);
    EXPECT_EQ(s.calls.back().data, "[run]");
}

TEST_F(Dde, PostAdviseAsksOncePerLinkAndReachesOnlyLinkedClients)
{
    Server s;
    ASSERT_TRUE(s.start());
    Client a, b, quiet;
    const HCONV ca = a.open("svc", "T"), cb = b.open("svc", "T"), cq = quiet.open("svc", "T");
    ASSERT_TRUE(ca && cb && cq);
    // An accepted advise start returns 1; b's "X" links the same item as "x".
    EXPECT_EQ(a.transact(ca, "x", XTYP_ADVSTART), 1u);
    EXPECT_EQ(b.transact(cb, "X", XTYP_ADVSTART), 1u);
    EXPECT_EQ(a.transact(ca, "nope", XTYP_ADVSTART), 0xFFFFFFFFu);
    s.value = "5";
    ASSERT_TRUE(postAdvise(s.m_id, s.m_topic, s.m_item));
    // Checked right after postAdvise returns: one advise request per link, none for quiet, which
    // started no link.
    EXPECT_EQ(s.count(XTYP_ADVREQ), 2);
    ASSERT_TRUE(platform::waitUntil(
        [&] { return a.updates.size() == 1 && b.updates.size() == 1; }, 5000, true));
    EXPECT_EQ(a.updates[0], QByteArray("x=5\0", 4));
    // A stopped link gets nothing more; the other one goes on.
    EXPECT_EQ(b.transact(cb, "x", XTYP_ADVSTOP), 1u);
    EXPECT_EQ(b.transact(cb, "x", XTYP_ADVSTOP), 0xFFFFFFFFu); // no link left
    s.value = "6";
    postAdvise(s.m_id, s.m_topic, s.m_item);
    ASSERT_TRUE(platform::waitUntil([&] { return a.updates.size() == 2; }, 5000, true));
    // Round trip on b's conversation: anything posted before it has arrived by now.
    b.request(cb, "x");
    EXPECT_EQ(b.updates.size(), 1u);
    EXPECT_TRUE(quiet.updates.empty());
    // The second post asked only for a's link: 2 + 1.
    EXPECT_EQ(s.count(XTYP_ADVREQ), 3);
}

TEST_F(Dde, WildConnectListsTopicsOfEveryServiceOrOfOne)
{
    Server s;
    ASSERT_TRUE(s.start());
    Client c;
    using Pairs = QList<QPair<QByteArray, QByteArray>>;
    // With service and topic both null every topic of svc comes back, in the server's order.
    EXPECT_EQ(wildConnect(c.m_id, 0, 0), (Pairs{{"svc", "T"}, {"svc", "System"}}));
    const HSZ svc = createStringHandle(c.m_id, "SVC"), sys = createStringHandle(c.m_id, "system");
    // Names in other cases still match the registered ones.
    EXPECT_EQ(wildConnect(c.m_id, svc, sys), (Pairs{{"svc", "System"}}));
    const HSZ other = createStringHandle(c.m_id, "other");
    EXPECT_TRUE(wildConnect(c.m_id, other, 0).isEmpty());
}

TEST_F(Dde, AConversationWithItselfIsMarkedSelf)
{
    Server s;
    ASSERT_TRUE(s.start());
    const HSZ svc = createStringHandle(s.m_id, "svc");
    // The server instance connects to its own service; the next line expects its confirm to have
    // run by the time connect returns, without waiting.
    const HCONV client = connect(s.m_id, svc, s.m_topic);
    ASSERT_NE(client, 0u);
    ASSERT_EQ(s.convs.size(), 1u);
    ConvInfo info;
    ASSERT_TRUE(queryConvInfo(s.m_id, s.convs[0], &info));
    // Both ends are marked ST_ISSELF, and the client end also ST_CLIENT.
    EXPECT_NE(info.status & ST_ISSELF, 0u);
    ASSERT_TRUE(queryConvInfo(s.m_id, client, &info));
    EXPECT_NE(info.status & ST_ISSELF, 0u);
    EXPECT_NE(info.status & ST_CLIENT, 0u);
}

TEST_F(Dde, ServerDisconnectReachesTheClientOnly)
{
    Server s;
    ASSERT_TRUE(s.start());
    Client c;
    const HCONV conv = c.open("svc", "T");
    ASSERT_NE(conv, 0u);
    ASSERT_TRUE(platform::waitUntil([&] { return s.convs.size() == 1; }, 5000, true));
    EXPECT_TRUE(disconnect(s.m_id, s.convs[0]));
    ASSERT_TRUE(platform::waitUntil([&] { return c.disconnected.size() == 1; }, 5000, true));
    EXPECT_EQ(c.disconnected[0], conv);
    // The side that disconnected gets no XTYP_DISCONNECT callback of its own.
    EXPECT_EQ(s.count(XTYP_DISCONNECT), 0);
    // The old handle is dead: no data, and DMLERR_NO_CONV_ESTABLISHED.
    EXPECT_EQ(c.request(conv, "x"), "<none>");
    EXPECT_EQ(getLastError(c.m_id), uint(DMLERR_NO_CONV_ESTABLISHED));
    // A client's disconnect reaches the server.
    const HCONV again = c.open("svc", "T");
    ASSERT_NE(again, 0u);
    EXPECT_TRUE(disconnect(c.m_id, again));
    ASSERT_TRUE(platform::waitUntil([&] { return s.count(XTYP_DISCONNECT) == 1; }, 5000, true));
}

TEST_F(Dde, APeerSendingGarbageLosesOnlyItsOwnConversation)
{
    Server s;
    ASSERT_TRUE(s.start());
    Client good;
    const HCONV conv = good.open("svc", "T");
    ASSERT_NE(conv, 0u);
    ASSERT_EQ(good.transact(conv, "x", XTYP_ADVSTART), 1u);

    // The raw sockets below bypass the library and write straight to the service's socket.
    const QString path = runtime::socketPath(runtime::directory(), "svc");
    struct Bad {
        const char *what;
        QByteArray bytes;
        bool connectFirst;
    };
    // Used as the bad repeat and to set up a conversation before the bad bytes are sent.
    dde::wire::Message connectMsg;
    connectMsg.type = dde::wire::Type::Connect;
    connectMsg.name1 = "svc";
    connectMsg.name2 = "T";
    dde::wire::Message reply; // a type only clients receive
    reply.type = dde::wire::Type::Reply;
    // The first 10 bytes of a valid Connect frame.
    const QByteArray truncated = dde::wire::encode(connectMsg).left(10);
    // Each entry gives the bytes to send and whether a Connect is answered first, so the bad bytes
    // arrive inside a live conversation.
    const Bad bads[] = {
        {"noise", QByteArray("\xff\xff\xff\xff garbage", 13), false},
        {"a reply sent to the server", dde::wire::encode(reply), true},
        {"a second connect", dde::wire::encode(connectMsg), true},
        {"a frame cut short", truncated, false},
    };
    for (const Bad &b : bads) {
        QLocalSocket raw;
        raw.connectToServer(path);
        ASSERT_TRUE(raw.waitForConnected(5000)) << b.what;
        if (b.connectFirst) {
            raw.write(dde::wire::encode(connectMsg));
            // Waits for the ConnectReply and discards it.
            ASSERT_TRUE(platform::waitUntil([&] { return raw.bytesAvailable() > 0; }, 5000,
                                            true));
            raw.readAll();
        }
        raw.write(b.bytes);
        raw.flush();
        // Only for the cut frame does the raw side close itself; for the others the test expects
        // the server to drop the connection.
        if (b.bytes == truncated)
            raw.disconnectFromServer(); // the peer goes away in the middle of a frame
        else
            ASSERT_TRUE(platform::waitUntil(
                [&] { return raw.state() == QLocalSocket::UnconnectedState; }, 5000, true))
                << b.what;
        // A value derived from the updates received so far, posted and then requested; the good
        // client has to keep getting answers after each bad peer.
        s.value = QByteArray::number(int(good.updates.size()) + 10);
        postAdvise(s.m_id, s.m_topic, s.m_item);
        EXPECT_EQ(good.request(conv, "x"), s.value + '\0') << b.what;
    }
    // One update per round over the four rounds, and the good conversation never disconnected.
    EXPECT_TRUE(platform::waitUntil([&] { return good.updates.size() == 4; }, 5000, true));
    EXPECT_TRUE(good.disconnected.empty());
}

TEST_F(Dde, ATransactionWithoutAnswerTimesOut)
{
    // A server that accepts the connect and then never answers.
    QLocalServer mute;
    // A plain QLocalServer at the path a service named "mute" would use.
    const QString path = runtime::socketPath(runtime::directory(), "mute");
    ASSERT_TRUE(mute.listen(path));
    std::unique_ptr<QLocalSocket> peer;
    QObject::connect(&mute, &QLocalServer::newConnection, [&] {
        // The unique_ptr takes ownership of the accepted socket.
        peer.reset(mute.nextPendingConnection());
        QObject::connect(peer.get(), &QLocalSocket::readyRead, [&] {
            // Only the first message, the Connect, is answered; later ones are read and dropped.
            if (peer->property("answered").toBool()) {
                peer->readAll();
                return;
            }
            peer->readAll();
            peer->setProperty("answered", true);
            dde::wire::Message r;
            r.type = dde::wire::Type::ConnectReply;
            r.arg = 1;
            peer->write(dde::wire::encode(r));
        });
    });
    Client c;
    const HCONV conv = c.open("mute", "T");
    ASSERT_NE(conv, 0u);
    HSZ item = createStringHandle(c.m_id, "x");
    // A 200 ms timeout; the request is read and dropped, so the call returns 0 with
    // DMLERR_TIMEOUT.
    EXPECT_EQ(clientTransaction(c.m_id, {}, conv, item, CF_TEXT, XTYP_REQUEST, 200), 0u);
    EXPECT_EQ(getLastError(c.m_id), uint(DMLERR_TIMEOUT));
}

TEST_F(Dde, DataHandlesHoldTheirBytesUntilFreed)
{
    Client c;
    // Four bytes including the NUL, so the size is 4 and p can be read as a C string.
    const HDDEDATA d = createDataHandle(c.m_id, "abc", 4, 0, CF_TEXT);
    qsizetype n = 0;
    const char *p = accessData(d, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(n, 4);
    EXPECT_STREQ(p, "abc");
    EXPECT_EQ(dataFormat(d), CF_TEXT);
    EXPECT_TRUE(freeDataHandle(d));
    // After the free the handle yields no data and a second free fails.
    EXPECT_EQ(accessData(d, &n), nullptr);
    EXPECT_FALSE(freeDataHandle(d));
    // Null data with size -1 is refused with handle 0.
    EXPECT_EQ(createDataHandle(c.m_id, nullptr, -1, 0, 0), 0u);
}

namespace {

// A client that stops reading must not make the server keep every update it missed: while
// it is behind, only the latest data per item waits, and that reaches it once it reads.
TEST_F(Dde, AStalledAdviseClientGetsTheLatestValueNotEveryUpdate)
{
    Server s;
    ASSERT_TRUE(s.start());
    QLocalSocket raw;
    raw.connectToServer(runtime::socketPath(runtime::directory(), "svc"));
    ASSERT_TRUE(raw.waitForConnected(5000));
    QByteArray in;
    // Parses one frame from `in` as a client would; bytes are removed only when a whole frame was
    // taken, so a partial frame waits for more input.
    auto next = [&](dde::wire::Message &out) {
        qsizetype pos = 0;
        const auto p = dde::wire::takeFrame(in, &pos, dde::wire::Side::Client, out);
        if (p == dde::wire::Parse::Complete)
            in.remove(0, pos);
        return p == dde::wire::Parse::Complete;
    };
    // Waits up to 5 s for the next frame and accepts it only with the given type and arg 1.
    auto answer = [&](dde::wire::Type type) {
        dde::wire::Message m;
        EXPECT_TRUE(platform::waitUntil(
            [&] {
                in += raw.readAll();
                return next(m);
            },
            5000, true));
        return m.type == type && m.arg == 1;
    };
    dde::wire::Message m;
    m.type = dde::wire::Type::Connect;
    m.name1 = "svc";
    m.name2 = "T";
    raw.write(dde::wire::encode(m));
    ASSERT_TRUE(answer(dde::wire::Type::ConnectReply));
    m = {};
    m.type = dde::wire::Type::AdvStart;
    m.seq = 1;
    m.name1 = "x";
    m.format = CF_TEXT;
    raw.write(dde::wire::encode(m));
    ASSERT_TRUE(answer(dde::wire::Type::Reply));

    // From here the client reads nothing: Qt stops taking bytes off the socket for it.
    raw.setReadBufferSize(1);
    // 20000 posts of 200-character values add up to about 4 MB of advise data for a client that
    // reads nothing.
    constexpr int kPosts = 20000;
    for (int i = 1; i <= kPosts; ++i) {
        s.value = QByteArray::number(i).rightJustified(200, '0');
        postAdvise(s.m_id, s.m_topic, s.m_item);
        // Lets the server's socket events run during the loop, so it sees the client falling
        // behind.
        if (i % 500 == 0)
            QCoreApplication::processEvents();
    }
    // A buffer size of 0 is unlimited, so reading resumes.
    raw.setReadBufferSize(0);
    int received = 0;
    QByteArray last;
    ASSERT_TRUE(platform::waitUntil(
        [&] {
            in += raw.readAll();
            dde::wire::Message d;
            while (next(d))
                if (d.type == dde::wire::Type::AdvData) {
                    ++received;
                    last = d.data;
                }
            // Done once the final value, with its NUL, has arrived.
            return last == s.value + '\0';
        },
        10000, true))
        << received;
    // Fewer than half the posts delivered means waiting updates were replaced rather than queued.
    EXPECT_LT(received, kPosts / 2);
}

TEST_F(Dde, AConnectionThatNeverConnectsIsClosed)
{
    Server s;
    ASSERT_TRUE(s.start());
    // A 200 ms limit for a connection to send its Connect.
    setHandshakeTimeout(200);
    QLocalSocket silent;
    silent.connectToServer(runtime::socketPath(runtime::directory(), "svc"));
    ASSERT_TRUE(silent.waitForConnected(5000));
    EXPECT_TRUE(platform::waitUntil(
        [&] { return silent.state() == QLocalSocket::UnconnectedState; }, 5000, true));
    // Set back to 10000 before the conversation below.
    setHandshakeTimeout(10000);
    // A conversation that did connect is not affected.
    Client c;
    const HCONV conv = c.open("svc", "T");
    ASSERT_NE(conv, 0u);
    QElapsedTimer t;
    t.start();
    // Idles over 400 ms, twice the earlier limit, before using the conversation.
    platform::waitUntil([&] { return t.elapsed() > 400; }, 1000, true);
    EXPECT_EQ(c.request(conv, "x"), s.value + '\0');
}

} // namespace
