// Twenty Modbus masters on netbridge for thirty seconds (NETBRIDGE_LOAD_SECONDS to change),
// each writing its own registers and reading them back, now and then hanging up with a
// request outstanding and connecting again. Every reply is checked by transaction id and
// values: one reply that reached the wrong master, or carried another request's data, fails.

#include "headless_fixture.h"

#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace nbtest;

constexpr int kMasters = 20;

std::string be16(int v)
{
    return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

int be16At(const QByteArray &b, int i)
{
    return (static_cast<unsigned char>(b[i]) << 8) | static_cast<unsigned char>(b[i + 1]);
}

// One master: write two registers, read them back, repeat; each connection numbers its
// transactions from its own base, so a reply meant for an earlier connection cannot pass.
class Master
{
  public:
    Master(int index, quint16 port) : m_index(index), m_port(port) { connectAgain(); }

    int good = 0;
    int wrong = 0;       // replies with a foreign transaction id or wrong values
    int exceptions = 0;  // exception responses (a full queue may answer "busy")
    int reconnects = 0;
    QString firstFault;

  private:
    void connectAgain()
    {
        m_socket = std::make_unique<QTcpSocket>();
        m_buffer.clear();
        m_base = (m_base + 0x1000) & 0xF000;
        m_tid = m_base;
        QObject::connect(m_socket.get(), &QTcpSocket::connected, [this] { sendNext(); });
        QObject::connect(m_socket.get(), &QTcpSocket::readyRead, [this] { onReady(); });
        m_socket->connectToHost(QHostAddress::LocalHost, m_port);
    }

    void sendNext()
    {
        ++m_tid;
        if (m_tid == m_base + 0x0FFF)
            m_tid = m_base + 1;
        const int address = 10 * m_index;
        std::string pdu;
        if (m_writing) {
            m_value = (m_value + 0x0101) & 0xFFFF;
            pdu = std::string("\x10", 1) + be16(address) + be16(2) + '\4' + be16(m_value) +
                  be16(m_value ^ 0xFFFF);
        } else {
            pdu = std::string("\x03", 1) + be16(address) + be16(2);
        }
        const std::string request = be16(m_tid) + be16(0) + be16(static_cast<int>(pdu.size()) + 1) +
                                    '\1' + pdu;
        m_socket->write(QByteArray::fromStdString(request));
        // Now and then hang up with the request outstanding and come back on a new
        // connection: the answer to this one must never show up there.
        if (++m_sent % 97 == 0) {
            m_socket->disconnect();
            m_socket->abort();
            m_socket.release()->deleteLater();
            ++reconnects;
            m_writing = true;
            connectAgain();
        }
    }

    void fault(const QString &what)
    {
        ++wrong;
        if (firstFault.isEmpty())
            firstFault = QStringLiteral("master %1: %2").arg(m_index).arg(what);
    }

    void onReady()
    {
        m_buffer += m_socket->readAll();
        while (m_buffer.size() >= 9) {
            const int length = be16At(m_buffer, 4);
            if (m_buffer.size() < 6 + length)
                return;
            const QByteArray reply = m_buffer.left(6 + length);
            m_buffer.remove(0, 6 + length);
            check(reply);
            m_writing = !m_writing;
            sendNext();
        }
    }

    void check(const QByteArray &reply)
    {
        if (be16At(reply, 0) != m_tid) {
            fault(QStringLiteral("transaction %1 for %2").arg(be16At(reply, 0)).arg(m_tid));
            return;
        }
        const int function = static_cast<unsigned char>(reply[7]);
        if (function & 0x80) {
            ++exceptions;
            return;
        }
        if (m_writing) {
            if (function != 0x10 || be16At(reply, 8) != 10 * m_index)
                fault("write echo");
            else
                ++good;
            return;
        }
        if (function != 0x03 || reply.size() != 13 || reply[8] != 4) {
            fault("read shape");
            return;
        }
        // Written and read in the same byte order, so the values come back as written.
        if (be16At(reply, 9) != m_value || be16At(reply, 11) != (m_value ^ 0xFFFF))
            fault(QStringLiteral("values %1 for %2").arg(be16At(reply, 9), 4, 16).arg(m_value, 4, 16));
        else
            ++good;
    }

    int m_index;
    quint16 m_port;
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_buffer;
    int m_base = 0;
    int m_tid = 0;
    int m_sent = 0;
    bool m_writing = true;
    int m_value = 0;
};

class Load : public RealClients
{
};

TEST_F(Load, TwentyMastersEveryReplyTheirOwn)
{
    const int seconds = qEnvironmentVariableIsSet("NETBRIDGE_LOAD_SECONDS")
                            ? qEnvironmentVariableIntValue("NETBRIDGE_LOAD_SECONDS")
                            : 30;
    startAll("0", 1, {{"ModbusClients", QString::number(kMasters)}});
    std::vector<std::unique_ptr<Master>> masters;
    for (int i = 0; i < kMasters; ++i)
        masters.push_back(std::make_unique<Master>(i, netbridge->modbusPort));
    platform::waitUntil([] { return false; }, seconds * 1000, true);

    int good = 0, wrong = 0, exceptions = 0, reconnects = 0, idle = 0;
    QString firstFault;
    for (const auto &m : masters) {
        good += m->good;
        wrong += m->wrong;
        exceptions += m->exceptions;
        reconnects += m->reconnects;
        idle += m->good == 0 ? 1 : 0;
        if (firstFault.isEmpty())
            firstFault = m->firstFault;
    }
    std::printf("%d masters, %d s: %d good replies, %d exceptions, %d wrong, %d reconnects\n",
                kMasters, seconds, good, exceptions, wrong, reconnects);
    EXPECT_EQ(wrong, 0) << firstFault.toStdString();
    EXPECT_EQ(idle, 0); // every master was served
    EXPECT_GT(good, kMasters * 10);
}

} // namespace
