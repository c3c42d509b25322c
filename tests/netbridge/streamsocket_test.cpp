// The gateway's TCP connections: an accepted one reads and answers its peer and reports the
// peer's address; its end is signalled once, from the event loop, never from inside a read;
// a connection out reaches a listener by address or by name, or reports why not; answers the
// peer does not read yet are kept and arrive whole and in order.

#include "netbridge/streamsocket.h"

#include "platform/waits.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>

#include <sys/socket.h>

using netbridge::StreamListener;
using netbridge::StreamSocket;

namespace {

constexpr int kWait = 3000;

// A listener of ours and a Qt client connected to it; the accepted side is `gateway`.
struct AcceptedPair {
    StreamListener listener;
    QTcpSocket client;
    StreamSocket gateway;

    bool open(const QHostAddress &address)
    {
        if (!listener.listen(address, 0))
            return false;
        client.connectToHost(address, listener.serverPort());
        if (!client.waitForConnected(kWait))
            return false;
        std::vector<qintptr> taken;
        if (!platform::waitUntil(
                [&] {
                    for (qintptr d : listener.takeDescriptors())
                        taken.push_back(d);
                    return !taken.empty();
                },
                kWait, true))
            return false;
        return taken.size() == 1 && gateway.adopt(taken.front());
    }
};

QByteArray receiveAll(StreamSocket &socket, int size)
{
    QByteArray got;
    char buffer[4096];
    platform::waitUntil(
        [&] {
            for (qint64 n; (n = socket.receive(buffer, sizeof buffer)) > 0;)
                got.append(buffer, n);
            return got.size() >= size;
        },
        kWait, true);
    return got;
}

} // namespace

TEST(StreamSocket, AnAcceptedConnectionReadsAndAnswersItsPeer)
{
    const struct {
        const char *name;
        QHostAddress address;
    } cases[] = {{"ipv4", QHostAddress("127.0.0.1")}, {"ipv6", QHostAddress("::1")}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AcceptedPair pair;
        if (!pair.listener.listen(c.address, 0)) {
            // A host without IPv6 loopback cannot run the IPv6 row.
            ASSERT_EQ(c.address.protocol(), QAbstractSocket::IPv6Protocol);
            continue;
        }
        pair.listener.close();
        ASSERT_TRUE(pair.open(c.address));
        EXPECT_TRUE(pair.gateway.isConnected());
        EXPECT_EQ(pair.gateway.peerAddress(), pair.client.localAddress());
        EXPECT_EQ(pair.gateway.peerPort(), pair.client.localPort());
        EXPECT_TRUE(pair.gateway.setLowDelay());

        char buffer[64];
        EXPECT_EQ(pair.gateway.receive(buffer, sizeof buffer), -1); // nothing yet
        pair.client.write("\x02" "01501C0002\x03" "FF");
        pair.client.flush();
        EXPECT_EQ(receiveAll(pair.gateway, 14), QByteArray("\x02" "01501C0002\x03" "FF"));

        pair.gateway.write(QByteArray("\x06" "015000341203"));
        EXPECT_EQ(pair.gateway.bytesToWrite(), 0);
        ASSERT_TRUE(platform::waitUntil([&] { return pair.client.bytesAvailable() >= 13; }, kWait,
                                        true));
        EXPECT_EQ(pair.client.readAll(), QByteArray("\x06" "015000341203"));
    }
}

// The owner may be in the middle of handling what it read when the read finds the end: the
// end comes later, once, as disconnected (an orderly close or a reset alike).
TEST(StreamSocket, ThePeersEndIsSignalledOnceAfterTheReadThatFoundIt)
{
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        AcceptedPair pair;
        ASSERT_TRUE(pair.open(QHostAddress("127.0.0.1")));
        int ends = 0, errors = 0;
        QObject::connect(&pair.gateway, &StreamSocket::disconnected, [&] { ++ends; });
        QObject::connect(&pair.gateway, &StreamSocket::errorOccurred, [&] { ++errors; });
        if (reset) {
            // Lingering for no time makes the close a reset.
            const linger now{1, 0};
            ASSERT_EQ(::setsockopt(static_cast<int>(pair.client.socketDescriptor()), SOL_SOCKET,
                                   SO_LINGER, &now, sizeof now),
                      0);
            pair.client.abort();
        } else {
            pair.client.disconnectFromHost();
        }
        char buffer[64];
        ASSERT_TRUE(platform::waitUntil(
            [&] { return pair.gateway.receive(buffer, sizeof buffer) == -1 && !pair.gateway.isConnected(); },
            kWait, false));
        EXPECT_EQ(ends, 0); // not from inside the read
        EXPECT_TRUE(platform::waitUntil([&] { return ends > 0; }, kWait, true));
        platform::pumpEventsFor(50);
        EXPECT_EQ(ends, 1);
        EXPECT_EQ(errors, 0);
        EXPECT_EQ(pair.gateway.receive(buffer, sizeof buffer), -1);
    }
}

TEST(StreamSocket, AConnectionOutReachesItsListenerOrSaysWhyNot)
{
    QTcpServer open;
    ASSERT_TRUE(open.listen(QHostAddress("127.0.0.1"), 0));
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress("127.0.0.1"), 0));
    const quint16 refusingPort = closed.serverPort();
    closed.close();
    const struct {
        const char *name;
        QString host; // "localhost" is read from the hosts file, no name server is asked
        quint16 port;
        bool reaches;
        QAbstractSocket::SocketError error;
    } cases[] = {
        {"address", "127.0.0.1", open.serverPort(), true, {}},
        {"name", "localhost", open.serverPort(), true, {}},
        {"refused", "127.0.0.1", refusingPort, false, QAbstractSocket::ConnectionRefusedError},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StreamSocket out;
        int connects = 0;
        std::vector<QAbstractSocket::SocketError> errors;
        QObject::connect(&out, &StreamSocket::connected, [&] { ++connects; });
        QObject::connect(&out, &StreamSocket::errorOccurred,
                         [&](QAbstractSocket::SocketError e) { errors.push_back(e); });
        out.connectToHost(c.host, c.port);
        // Whatever comes of it comes from the event loop.
        EXPECT_EQ(connects, 0);
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(out.peerName(), c.host);
        ASSERT_TRUE(platform::waitUntil([&] { return connects > 0 || !errors.empty(); }, kWait, true));
        if (!c.reaches) {
            EXPECT_EQ(connects, 0);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors.front(), c.error);
            EXPECT_FALSE(out.errorString().isEmpty());
            EXPECT_FALSE(out.isConnected());
            continue;
        }
        EXPECT_TRUE(errors.empty());
        EXPECT_TRUE(out.isConnected());
        ASSERT_TRUE(platform::waitUntil([&] { return open.hasPendingConnections(); }, kWait, true));
        std::unique_ptr<QTcpSocket> far(open.nextPendingConnection());
        EXPECT_EQ(out.peerPort(), open.serverPort());
        EXPECT_TRUE(out.peerAddress().isLoopback());
        out.write(QByteArray("hello"));
        ASSERT_TRUE(platform::waitUntil([&] { return far->bytesAvailable() >= 5; }, kWait, true));
        EXPECT_EQ(far->readAll(), QByteArray("hello"));
    }
}

// What is written while the connection is still being made goes out once it is made.
TEST(StreamSocket, WhatIsWrittenWhileConnectingFollowsTheConnect)
{
    QTcpServer far;
    ASSERT_TRUE(far.listen(QHostAddress("127.0.0.1"), 0));
    StreamSocket out;
    out.connectToHost("127.0.0.1", far.serverPort());
    out.write(QByteArray("early"));
    EXPECT_EQ(out.bytesToWrite(), 5);
    ASSERT_TRUE(platform::waitUntil([&] { return far.hasPendingConnections(); }, kWait, true));
    std::unique_ptr<QTcpSocket> peer(far.nextPendingConnection());
    ASSERT_TRUE(platform::waitUntil([&] { return peer->bytesAvailable() >= 5; }, kWait, true));
    EXPECT_EQ(peer->readAll(), QByteArray("early"));
    EXPECT_EQ(out.bytesToWrite(), 0);
}

// A peer that reads late gets every byte, in order; what waited is counted meanwhile.
TEST(StreamSocket, AnswersThePeerDoesNotReadYetAreKeptAndArriveInOrder)
{
    AcceptedPair pair;
    ASSERT_TRUE(pair.open(QHostAddress("127.0.0.1")));
    pair.client.setReadBufferSize(1); // Qt reads no further ahead than this
    QByteArray sent;
    for (int i = 0; i < 64; ++i) {
        QByteArray chunk(64 * 1024, Qt::Uninitialized);
        for (int j = 0; j < chunk.size(); ++j)
            chunk[j] = static_cast<char>((i * 131 + j) & 0xFF);
        pair.gateway.write(chunk);
        sent += chunk;
    }
    EXPECT_GT(pair.gateway.bytesToWrite(), 0); // 4 MiB is more than the socket buffers hold
    EXPECT_LT(pair.gateway.bytesToWrite(), sent.size());

    pair.client.setReadBufferSize(0);
    QByteArray got;
    ASSERT_TRUE(platform::waitUntil(
        [&] {
            got += pair.client.readAll();
            return got.size() >= sent.size();
        },
        10000, true));
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(pair.gateway.bytesToWrite(), 0);
}

TEST(StreamSocket, AbortDropsWhatWaitsAndSignalsNothing)
{
    AcceptedPair pair;
    ASSERT_TRUE(pair.open(QHostAddress("127.0.0.1")));
    int heard = 0;
    QObject::connect(&pair.gateway, &StreamSocket::disconnected, [&] { ++heard; });
    QObject::connect(&pair.gateway, &StreamSocket::errorOccurred, [&] { ++heard; });
    pair.client.disconnectFromHost();
    char buffer[8];
    ASSERT_TRUE(platform::waitUntil(
        [&] { return pair.gateway.receive(buffer, sizeof buffer) == -1 && !pair.gateway.isConnected(); },
        kWait, false));
    pair.gateway.abort(); // before the end found by the read is signalled
    platform::pumpEventsFor(50);
    EXPECT_EQ(heard, 0);
    EXPECT_EQ(pair.gateway.state(), StreamSocket::State::Unconnected);
}

// Connections the listener accepted and nobody took are closed with it.
TEST(StreamSocket, AListenerClosesTheConnectionsNobodyTook)
{
    StreamListener listener;
    ASSERT_TRUE(listener.listen(QHostAddress("127.0.0.1"), 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress("127.0.0.1"), listener.serverPort());
    ASSERT_TRUE(client.waitForConnected(kWait));
    bool accepted = false;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] { accepted = true; });
    ASSERT_TRUE(platform::waitUntil([&] { return accepted; }, kWait, true));
    listener.close();
    EXPECT_TRUE(platform::waitUntil(
        [&] {
            client.waitForReadyRead(10);
            return client.state() == QAbstractSocket::UnconnectedState;
        },
        kWait, true));
}

// The owner is called straight from the loop's event and may end the connection there, the
// socket going with it at once or later; nothing of the socket is used after, and nothing more
// reaches the owner. An owner without a handler hears readyRead instead.
TEST(StreamSocket, AnOwnerMayEndTheConnectionFromInsideItsReadHandler)
{
    enum class End { Abort, DeleteLater, Delete, None };
    const struct {
        const char *name;
        End end;
    } cases[] = {{"abort", End::Abort}, {"delete_later", End::DeleteLater},
                 {"delete", End::Delete}, {"no_handler", End::None}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StreamListener listener;
        ASSERT_TRUE(listener.listen(QHostAddress("127.0.0.1"), 0));
        QTcpSocket client;
        client.connectToHost(QHostAddress("127.0.0.1"), listener.serverPort());
        ASSERT_TRUE(client.waitForConnected(kWait));
        std::vector<qintptr> taken;
        ASSERT_TRUE(platform::waitUntil(
            [&] { return !(taken = listener.takeDescriptors()).empty(); }, kWait, true));
        QPointer<StreamSocket> socket = new StreamSocket;
        ASSERT_TRUE(socket->adopt(taken.front()));

        int calls = 0, readyReads = 0;
        QByteArray got;
        QObject::connect(socket, &StreamSocket::readyRead, [&] {
            ++readyReads;
            char buffer[64];
            for (qint64 n; (n = socket->receive(buffer, sizeof buffer)) > 0;)
                got.append(buffer, n);
        });
        if (c.end != End::None)
            socket->setReadHandler([&calls, &got, s = socket.data(), end = c.end] {
                ++calls;
                char buffer[64];
                for (qint64 n; (n = s->receive(buffer, sizeof buffer)) > 0;)
                    got.append(buffer, n);
                if (end == End::Abort)
                    s->abort();
                else if (end == End::DeleteLater)
                    s->deleteLater();
                else
                    delete s;
            });
        client.write("\x02" "0150");
        client.flush();
        ASSERT_TRUE(platform::waitUntil([&] { return got.size() >= 5; }, kWait, true));
        EXPECT_EQ(got, QByteArray("\x02" "0150"));
        client.write("more");
        client.flush();
        platform::pumpEventsFor(50);
        if (c.end == End::None) {
            EXPECT_GE(readyReads, 1);
            EXPECT_EQ(got, QByteArray("\x02" "0150" "more"));
            delete socket;
            continue;
        }
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(readyReads, 0);
        EXPECT_EQ(socket.isNull(), c.end != End::Abort);
        delete socket;
    }
}
