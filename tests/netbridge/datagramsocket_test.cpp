// The gateway's UDP socket: who sent a datagram, and that the answer reaches that sender, for
// each kind of listen address; a port already taken is reported as such.

#include "netbridge/datagramsocket.h"

#include "platform/waits.h"

#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QPointer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

using netbridge::DatagramSocket;

namespace {

struct SenderCase {
    const char *name;
    QHostAddress listen;
    QHostAddress client;
    const char *seenAs;
};

} // namespace

TEST(DatagramSocket, ReadsTheSenderAndAnswersIt)
{
    const SenderCase cases[] = {
        {"ipv4", QHostAddress("127.0.0.1"), QHostAddress("127.0.0.1"), "127.0.0.1"},
        {"ipv6", QHostAddress("::1"), QHostAddress("::1"), "::1"},
        // Both families on one socket: an IPv4 sender reads as IPv4, as the allow list has it.
        {"both_families_ipv4_sender", QHostAddress(QHostAddress::Any), QHostAddress("127.0.0.1"),
         "127.0.0.1"},
    };
    for (const SenderCase &c : cases) {
        SCOPED_TRACE(c.name);
        DatagramSocket gateway;
        if (!gateway.bind(c.listen, 0)) {
            // A host without IPv6 loopback cannot run the IPv6 rows.
            ASSERT_NE(c.listen.protocol(), QAbstractSocket::IPv4Protocol) << qPrintable(gateway.errorString());
            continue;
        }
        ASSERT_NE(gateway.localPort(), 0);
        QUdpSocket client;
        ASSERT_TRUE(client.bind(c.client, 0));
        int arrivals = 0;
        QObject::connect(&gateway, &DatagramSocket::readyRead, [&] { ++arrivals; });
        const QHostAddress to = c.listen.protocol() == QAbstractSocket::AnyIPProtocol
                                    ? c.client
                                    : c.listen;
        client.writeDatagram("\x02" "0150", to, gateway.localPort());
        ASSERT_TRUE(platform::waitUntil([&] { return arrivals > 0; }, 2000, true));

        char buffer[64];
        QHostAddress from;
        quint16 port = 0;
        ASSERT_EQ(gateway.receive(buffer, sizeof buffer, &from, &port), 5);
        EXPECT_EQ(QByteArray(buffer, 5), QByteArray("\x02" "0150"));
        EXPECT_EQ(from.toString(), c.seenAs);
        EXPECT_EQ(port, client.localPort());
        EXPECT_EQ(gateway.receive(buffer, sizeof buffer, &from, &port), -1); // nothing more

        ASSERT_TRUE(gateway.send("\x06" "0150", from, port));
        ASSERT_TRUE(platform::waitUntil([&] { return client.hasPendingDatagrams(); }, 2000, true));
        EXPECT_EQ(client.receiveDatagram().data(), QByteArray("\x06" "0150"));
    }
}

TEST(DatagramSocket, APortAlreadyTakenIsReportedAndTheSocketStaysClosed)
{
    QUdpSocket holder;
    ASSERT_TRUE(holder.bind(QHostAddress("127.0.0.1"), 0));
    DatagramSocket gateway;
    EXPECT_FALSE(gateway.bind(QHostAddress("127.0.0.1"), holder.localPort()));
    EXPECT_EQ(gateway.error(), QAbstractSocket::AddressInUseError);
    EXPECT_FALSE(gateway.errorString().isEmpty());
    EXPECT_FALSE(gateway.isBound());
    EXPECT_EQ(gateway.localPort(), 0);
    holder.close();
    EXPECT_TRUE(gateway.bind(QHostAddress("127.0.0.1"), 0));
    EXPECT_TRUE(gateway.isBound());
}

// Datagrams waiting together are read in one call, each whole and with its own sender; a
// batch that is not full left nothing waiting.
TEST(DatagramSocket, ABatchReadsEachWaitingDatagramWholeWithItsSender)
{
    DatagramSocket gateway;
    ASSERT_TRUE(gateway.bind(QHostAddress("127.0.0.1"), 0));
    QUdpSocket first, second;
    ASSERT_TRUE(first.bind(QHostAddress("127.0.0.1"), 0));
    ASSERT_TRUE(second.bind(QHostAddress("127.0.0.1"), 0));
    const QByteArray largest(65507, 'x'); // the most an IPv4 datagram carries
    const struct {
        QUdpSocket *from;
        QByteArray bytes;
    } sent[] = {{&first, "one"}, {&second, largest}, {&first, "three"}};
    for (const auto &s : sent)
        ASSERT_EQ(s.from->writeDatagram(s.bytes, QHostAddress("127.0.0.1"), gateway.localPort()),
                  s.bytes.size());

    std::vector<std::tuple<QByteArray, QString, quint16>> got;
    ASSERT_TRUE(platform::waitUntil(
        [&] {
            const int n = gateway.receiveBatch();
            for (int i = 0; i < n; ++i) {
                const auto &d = gateway.datagram(i);
                got.emplace_back(QByteArray(d.data.data(), static_cast<qsizetype>(d.data.size())),
                                 d.from.toString(), d.port);
            }
            return got.size() >= std::size(sent);
        },
        2000, true));
    ASSERT_EQ(got.size(), std::size(sent));
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(std::get<0>(got[i]) == sent[i].bytes) << i;
        EXPECT_EQ(std::get<1>(got[i]), "127.0.0.1");
        EXPECT_EQ(std::get<2>(got[i]), sent[i].from->localPort());
    }
    EXPECT_EQ(gateway.receiveBatch(), 0);

    // More than a batch: the first read is full, the rest follows.
    for (int i = 0; i < DatagramSocket::kBatch + 2; ++i)
        first.writeDatagram(QByteArray::number(i), QHostAddress("127.0.0.1"), gateway.localPort());
    ASSERT_TRUE(platform::waitUntil([&] { return first.bytesToWrite() == 0; }, 2000, true));
    platform::pumpEventsFor(20);
    EXPECT_EQ(gateway.receiveBatch(), DatagramSocket::kBatch);
    EXPECT_EQ(gateway.datagram(DatagramSocket::kBatch - 1).data,
              std::to_string(DatagramSocket::kBatch - 1));
    EXPECT_EQ(gateway.receiveBatch(), 2);
    EXPECT_EQ(gateway.receiveBatch(), 0);
}

// The owner is called straight from the loop's event and may close or delete the socket
// there; nothing of the socket is used after, and nothing more reaches the owner.
TEST(DatagramSocket, AnOwnerMayCloseOrDeleteTheSocketFromInsideItsReadHandler)
{
    for (const bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "delete" : "close");
        QPointer<DatagramSocket> gateway = new DatagramSocket;
        ASSERT_TRUE(gateway->bind(QHostAddress("127.0.0.1"), 0));
        const quint16 port = gateway->localPort();
        int calls = 0;
        QByteArray got;
        gateway->setReadHandler([&calls, &got, s = gateway.data(), remove] {
            ++calls;
            char buffer[64];
            QHostAddress from;
            quint16 fromPort = 0;
            const qint64 n = s->receive(buffer, sizeof buffer, &from, &fromPort);
            if (n > 0)
                got.append(buffer, n);
            if (remove)
                delete s;
            else
                s->close();
        });
        QUdpSocket client;
        ASSERT_TRUE(client.bind(QHostAddress("127.0.0.1"), 0));
        client.writeDatagram("\x02" "0150", QHostAddress("127.0.0.1"), port);
        client.writeDatagram("more", QHostAddress("127.0.0.1"), port);
        ASSERT_TRUE(platform::waitUntil([&] { return calls > 0; }, 2000, true));
        platform::pumpEventsFor(50);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(got, QByteArray("\x02" "0150"));
        EXPECT_EQ(gateway.isNull(), remove);
        delete gateway;
    }
}
