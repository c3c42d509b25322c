// The gateway's UDP socket: who sent a datagram, and that the answer reaches that sender, for
// each kind of listen address; a port already taken is reported as such.

#include "netbridge/datagramsocket.h"

#include "platform/waits.h"

#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <gtest/gtest.h>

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
