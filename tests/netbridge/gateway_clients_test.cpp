// netbridge as a gateway for several real clients at once, in tables: every reply reaches the
// peer that asked and carries that request's data; bits, ranges and exceptions as Modbus
// masters expect them; fairness between link senders; the allow list; the settings check of
// the headless start. libmodbus in-process, mbpoll and pymodbus (Debian's python3) as
// processes, raw sockets where a master would hide what matters.

#include "headless_fixture.h"
#include "protocol/linkframe.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace {

using namespace nbtest;

// Test frames hold NUL bytes, so std::string carries them and this converts one for a socket
// write.
QByteArray bytes(const std::string &s)
{
    return QByteArray::fromStdString(s);
}

// Returns the low 16 bits, high byte first. For example, 513 gives 0x02 0x01.
std::string be16(int v)
{
    return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

// A Modbus TCP request: transaction `id`, protocol `protocol`, unit 1, then `pdu`.
std::string mbap(int id, const std::string &pdu, int protocol = 0)
{
    // The length field counts the unit byte plus the PDU. pdu(3, 0, 1) is 5 bytes, so the length
    // is 6 and the whole frame is 12 bytes.
    return be16(id) + be16(protocol) + be16(static_cast<int>(pdu.size()) + 1) + '\1' + pdu;
}

// The function byte is followed by two big-endian words, address then quantity or value. `extra`
// carries a byte count and data for the multiple writes. For example, pdu(3, 0, 1) is 03 00 00 00
// 01.
std::string pdu(int function, int address, int value, const std::string &extra = {})
{
    return std::string(1, static_cast<char>(function)) + be16(address) + be16(value) + extra;
}

// A master that shows exactly what comes back.
struct RawMaster {
    // `from`: the local address to connect from (127.0.0.2 and up stand for other hosts).
    explicit RawMaster(quint16 port, const char *from = nullptr)
    {
        if (from)
            socket.bind(QHostAddress(QString::fromLatin1(from)), 0);
        socket.connectToHost(QHostAddress::LocalHost, port);
        // Tests assert this before sending anything.
        connected = socket.waitForConnected(kWait);
    }
    // Eleven bytes is the usual one-register reply: the 7-byte header, then function, byte count
    // and two data bytes.
    QByteArray exchange(const std::string &request, int expect)
    {
        socket.write(bytes(request));
        socket.flush();
        return receive(expect);
    }
    QByteArray receive(int expect, int timeoutMs = kWait)
    {
        QByteArray got;
        // The reply may arrive in pieces, so reads are accumulated.
        platform::waitUntil(
            [&] {
                got += socket.readAll();
                // The wait ends early when the gateway closes the socket. A replaced master thus
                // returns short at once instead of waiting out the timeout.
                return got.size() >= expect || socket.state() != QAbstractSocket::ConnectedState;
            },
            timeoutMs, true);
        return got;
    }
    QTcpSocket socket;
    bool connected = false;
};

// Adds nothing to RealClients. It gives these tests their own suite name and a base for the
// parameterised suites.
class Gateway : public RealClients
{
};

#ifdef HAVE_LIBMODBUS

// --- 1: several masters, each reply to its own peer ---------------------------------------------

TEST_F(Gateway, SeveralMastersAtOnceEachGetTheirOwnRegisters)
{
    // Four allowed masters means none of the four connections below replaces another.
    startAll("0", 1, {{"ModbusClients", "4"}});
    plc->withModel([](plcsim::PlcModel &m) {
        m.faults().delayMs = 20; // keeps requests of the others waiting in the queue
        // Register i lives at byte 0x1C00 + 2·i with value 0x0101·(i+1), for example 0x0303 for i
        // = 2. A reply routed to the wrong master shows the wrong value.
        for (int i = 0; i < 4; ++i)
            m.setValue(0x1C00 + 2 * i, 2, 0x0101 * (i + 1));
    });
    std::vector<std::unique_ptr<ModbusClient>> masters;
    for (int i = 0; i < 4; ++i) {
        masters.push_back(std::make_unique<ModbusClient>(netbridge->modbusPort));
        ASSERT_TRUE(masters.back()->connected);
    }
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    // Each thread reads only its own register on its own context. A failed read and a wrong value
    // count alike.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < 10; ++n) {
                uint16_t reg = 0;
                if (modbus_read_registers(masters[static_cast<std::size_t>(i)]->ctx, i, 1, &reg) != 1 ||
                    reg != 0x0101 * (i + 1))
                    ++wrong[static_cast<std::size_t>(i)];
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

struct PeerCase {
    const char *name;
    // The ModbusClients setting, as text.
    const char *clients;
    int connect;              // masters connected in turn
    std::vector<bool> served; // which of them a read still reaches
};

class Peers : public Gateway, public ::testing::WithParamInterface<PeerCase>
{
};

// Every master is served once as it connects. The second pass then shows which ones the later
// newcomers pushed out.
TEST_P(Peers, NewcomerBeyondTheNumberReplacesTheOldest)
{
    const auto &c = GetParam();
    startAll("0", 1, {{"ModbusClients", c.clients}});
    std::vector<std::unique_ptr<RawMaster>> masters;
    for (int i = 0; i < c.connect; ++i) {
        masters.push_back(std::make_unique<RawMaster>(netbridge->modbusPort));
        ASSERT_TRUE(masters.back()->connected);
        // Served before the next one connects, so they are accepted in this order.
        ASSERT_EQ(masters.back()->exchange(mbap(100 + i, pdu(3, 0, 1)), 11).size(), 11);
    }
    for (int i = 0; i < c.connect; ++i) {
        auto &m = *masters[static_cast<std::size_t>(i)];
        // A socket that is already closed counts as not served without a request being written.
        const bool open = m.socket.state() == QAbstractSocket::ConnectedState &&
                          m.exchange(mbap(i, pdu(3, 0, 1)), 11).size() == 11;
        EXPECT_EQ(open, c.served[static_cast<std::size_t>(i)]) << "master " << i;
    }
}

// With "2" and three masters, the third replaces the first, so only the first reads fail
// afterwards.
INSTANTIATE_TEST_SUITE_P(
    Table, Peers,
    ::testing::Values(PeerCase{"one_replaces", "1", 2, {false, true}},
                      PeerCase{"two_of_three", "2", 3, {false, true, true}},
                      PeerCase{"three_of_three", "3", 3, {true, true, true}}),
    [](const auto &info) { return std::string(info.param.name); });

#endif // HAVE_LIBMODBUS

// One host opening connection after connection: beyond the number allowed it replaces only
// its own connections once it holds its share, so the other hosts' masters stay served.
struct ShareCase {
    const char *name;
    const char *key; // "ModbusClients" or "TcpClients"
    const char *clients;
    std::vector<const char *> hosts; // connections in the order made, by source address
    std::vector<bool> served;        // which are still served at the end
};

class Shares : public Gateway, public ::testing::WithParamInterface<ShareCase>
{
};

TEST_P(Shares, AHostThatHoldsItsShareReplacesOnlyItsOwn)
{
    const auto &c = GetParam();
    startAll("0", 1, {{c.key, c.clients}});
    // The setting's name picks both the port connected to and the kind of request sent.
    const bool modbus = std::string(c.key) == "ModbusClients";
    // A one-register Modbus read expects an 11-byte reply; the link request from plc::buildRequest
    // expects 14 bytes back.
    const auto ask = [&](RawMaster &m, int id) {
        return modbus ? m.exchange(mbap(id, pdu(3, 0, 1)), 11).size() == 11
                      : m.exchange(plc::buildRequest(1, "03"), 14).size() == 14;
    };
    std::vector<std::unique_ptr<RawMaster>> masters;
    for (std::size_t i = 0; i < c.hosts.size(); ++i) {
        masters.push_back(std::make_unique<RawMaster>(
            modbus ? netbridge->modbusPort : netbridge->tcpPort, c.hosts[i]));
        ASSERT_TRUE(masters.back()->connected);
        // Served before the next one connects, so they are accepted in this order.
        ASSERT_TRUE(ask(*masters.back(), 100 + static_cast<int>(i))) << "connection " << i;
    }
    for (std::size_t i = 0; i < c.hosts.size(); ++i) {
        auto &m = *masters[i];
        // Checks run in connection order with fresh request ids. A closed socket counts as not
        // served.
        const bool open =
            m.socket.state() == QAbstractSocket::ConnectedState && ask(m, static_cast<int>(i));
        EXPECT_EQ(open, c.served[i]) << "connection " << i << " from " << c.hosts[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Shares,
    ::testing::Values(ShareCase{"modbus_flooding_host_replaces_its_own",
                                "ModbusClients",
                                "4",
                                {"127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.3",
                                 "127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.3"},
                                {true, false, false, false, false, false, true, true, true}},
                      ShareCase{"modbus_two_hosts_half_each",
                                "ModbusClients",
                                "4",
                                {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.3",
                                 "127.0.0.3"},
                                {true, true, false, false, true, true}},
                      ShareCase{"modbus_new_host_takes_the_oldest",
                                "ModbusClients",
                                "2",
                                {"127.0.0.2", "127.0.0.2", "127.0.0.3"},
                                {false, true, true}},
                      ShareCase{"tcp_flooding_host_replaces_its_own",
                                "TcpClients",
                                "2",
                                {"127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.3"},
                                {true, false, false, true}}),
    [](const auto &info) { return std::string(info.param.name); });

// Connections beyond what the process may open are refused by the system: the start says so.
TEST_F(Gateway, StartSaysWhenTheDescriptorLimitCannotServeTheClients)
{
    // The simulated PLC on a pseudo terminal is made COM 1's device before the headless start.
    plc = std::make_unique<plcsim::PtyPlc>();
    ASSERT_TRUE(platform::setSerialDevice(1, QString::fromStdString(plc->devicePath())));
    Headless h(config, "0", {{"ModbusClients", "1000"}, {"TcpClients", "1000"}});
    // Keeps the arguments Headless prepared, so they can be passed on through bash.
    const QStringList args = h.process.arguments();
    h.process.setProgram("/bin/bash");
    // exec replaces bash with netbridge, so the 256-descriptor limit applies to netbridge itself.
    // "$0" is the binary path and "$@" the original arguments.
    h.process.setArguments(QStringList{"-c", "ulimit -n 256 && exec \"$0\" \"$@\"",
                                       testenv::binaryDir() + "/netbridge"} +
                           args);
    ASSERT_TRUE(h.start()) << h.output.toStdString();
    // The start reports the limit it found, and then the number of files its client settings would
    // need.
    EXPECT_TRUE(h.waitOutput("may open 256")) << h.output.toStdString();
    EXPECT_TRUE(h.output.contains("need about 2064 open files")) << h.output.toStdString();
}

#ifdef HAVE_LIBMODBUS

// A master that leaves with its request still at the PLC: its answer must not go to the
// master that connects next, whatever the number of masters.
TEST_F(Gateway, AnswerOfAMasterThatLeftReachesNobody)
{
    // One round per setting. Each round starts its own gateway and PLC, and the resets at the end
    // let the next round start fresh.
    for (const char *clients : {"1", "2"}) {
        startAll("0", 1, {{"ModbusClients", clients}});
        plc->withModel([](plcsim::PlcModel &m) {
            // The 200 ms delay keeps the first request at the PLC while its master disconnects. D0
            // and D1 hold different values.
            m.faults().delayMs = 200;
            m.setValue(0x1C00, 2, 0x1111);
            m.setValue(0x1C02, 2, 0x2222);
        });
        {
            // The master is destroyed at the closing brace, only after the PLC has received its
            // request, so it leaves with the answer still pending.
            RawMaster leaving(netbridge->modbusPort);
            leaving.socket.write(bytes(mbap(7, pdu(3, 0, 1))));
            leaving.socket.flush();
            ASSERT_TRUE(plc->waitForRequests(1, kWait));
        }
        ModbusClient next(netbridge->modbusPort);
        ASSERT_TRUE(next.connected);
        uint16_t reg = 0;
        // Reads D1. A leaked D0 answer of 0x1111 would pass the length check but fail the value
        // check below.
        EXPECT_EQ(modbus_read_registers(next.ctx, 1, 1, &reg), 1) << clients << modbus_strerror(errno);
        EXPECT_EQ(reg, 0x2222) << clients;
        netbridge.reset();
        plc.reset();
    }
}

// --- 2: a PLC slower than the reply timer -------------------------------------------------------

// The PLC takes 600 ms, the reply timer 500 ms: every request is written twice and its second
// answer comes while the next request would be out. Alternating reads of equal length must
// each get their own data or an exception, never the other's.
TEST_F(Gateway, SlowPlcNeverHandsOutAnotherRequestsData)
{
    // The PLC's 600 ms delay is longer than the 500 ms reply timer.
    startAll("0", 1, {{"ReplyTimeoutMs", "500"}});
    plc->withModel([](plcsim::PlcModel &m) {
        m.faults().delayMs = 600;
        m.setValue(0x1C00, 2, 0x1111); // D0
        m.setValue(0x1C00 + 200, 2, 0x2222); // D100
    });
    ModbusClient master(netbridge->modbusPort, 1, 8000);
    ASSERT_TRUE(master.connected);
    int right = 0, exceptions = 0, wrong = 0;
    for (int i = 0; i < 4; ++i) {
        // Alternates D0 and D100 with reads of equal length, so a late answer could pass as the
        // next request's.
        const int address = i % 2 ? 100 : 0;
        uint16_t reg = 0;
        if (modbus_read_registers(master.ctx, address, 1, &reg) != 1)
            ++exceptions;
        else if (reg == (address ? 0x2222 : 0x1111))
            ++right;
        else
            ++wrong;
    }
    // Exceptions are allowed, but no read may return the other address's value, and at least one
    // must succeed.
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(right, 0);
    std::printf("slow PLC: %d right, %d exceptions, %d wrong\n", right, exceptions, wrong);
}

// --- 3 and 4: bits, ranges, and an answer to every request ---------------------------------------

struct BitCase {
    const char *name;
    // true reads discrete inputs (function 2), false reads coils (function 1).
    bool inputs;
    int address, quantity;
    std::function<void(plcsim::PlcModel &)> prepare;
    // One byte per bit, as libmodbus fills the buffer.
    std::vector<uint8_t> bits;
};

class Bits : public Gateway, public ::testing::WithParamInterface<BitCase>
{
};

TEST_P(Bits, ReadFromAnyAddressGivesTheBitsAskedFor)
{
    const auto &c = GetParam();
    startAll();
    plc->withModel(c.prepare);
    ModbusClient master(netbridge->modbusPort);
    ASSERT_TRUE(master.connected);
    // libmodbus writes one byte per requested bit, so the buffer needs `quantity` entries.
    std::vector<uint8_t> bits(static_cast<std::size_t>(c.quantity));
    const int n = c.inputs ? modbus_read_input_bits(master.ctx, c.address, c.quantity, bits.data())
                           : modbus_read_bits(master.ctx, c.address, c.quantity, bits.data());
    ASSERT_EQ(n, c.quantity) << modbus_strerror(errno);
    EXPECT_EQ(bits, c.bits);
}

// Traced from the cases: coil n sits at bit n%8 of byte 64 + n/8, and input n at bit n%8 of byte
// n/8. Coil 6 is bit 6 of byte 64, coil 9 is bit 1 of byte 65, and coil 802 is bit 2 of byte 0xA4.
INSTANTIATE_TEST_SUITE_P(
    Table, Bits,
    ::testing::Values(
        // M290..M292 hold 0 0 1 in a byte whose low bits are set.
        BitCase{"coils_802_3", false, 802, 3, [](auto &m) { m.setByte(0xA4, 0x13); }, {0, 0, 1}},
        BitCase{"coils_6_over_two_bytes", false, 6, 4, [](auto &m) {
                    m.setByte(64, 0x40);
                    m.setByte(65, 0x02);
                }, {1, 0, 0, 1}},
        BitCase{"inputs_13_10", true, 13, 10, [](auto &m) {
                    m.setByte(1, 0x20);
                    m.setByte(2, 0x40);
                }, {1, 0, 0, 0, 0, 0, 0, 0, 0, 1}}),
    [](const auto &info) { return std::string(info.param.name); });

struct AnswerCase {
    const char *name;
    // The PDU after the MBAP header, as the master sends it.
    std::string pdu;
    std::function<void(plcsim::PlcModel &)> prepare; // may be empty
    std::string answer; // after the MBAP header: function and code, or function and data
    // The silent case expects two frames, the refused cases none.
    int plcFrames;      // frames the PLC must see (writes that must not happen: 0)
    // Text the gateway's output must show. Empty means no output is checked.
    const char *logLine;
};

class Answers : public Gateway, public ::testing::WithParamInterface<AnswerCase>
{
};

TEST_P(Answers, EveryRequestGetsItsAnswer)
{
    const auto &c = GetParam();
    // A 100 ms reply timer keeps the silent-PLC and spoiled-reply cases short.
    startAll("0", 1, {{"ReplyTimeoutMs", "100"}});
    if (c.prepare)
        plc->withModel(c.prepare);
    RawMaster master(netbridge->modbusPort);
    ASSERT_TRUE(master.connected);
    // The reply must echo transaction 0x4242 and protocol 0, and its length field must count the
    // answer plus the unit byte.
    const QByteArray got = master.exchange(mbap(0x4242, c.pdu), static_cast<int>(7 + c.answer.size()));
    EXPECT_EQ(got.toStdString(), be16(0x4242) + be16(0) + be16(static_cast<int>(c.answer.size()) + 1) +
                                     '\1' + c.answer);
    EXPECT_EQ(static_cast<int>(plc->requests().size()), c.plcFrames);
    // Empty text skips the log check.
    if (*c.logLine) {
        EXPECT_TRUE(netbridge->waitOutput(c.logLine)) << netbridge->output.toStdString();
    }
    // Nothing was written by a refused write.
    plc->withModel([](plcsim::PlcModel &m) {
        EXPECT_EQ(m.value(5632, 2), 0); // D9000
        EXPECT_EQ(m.byteAt(992), 0);    // M9000..M9007
    });
}

// Byte count 4, then the registers 1 and 2.
const std::string kTwoRegs = std::string("\4\0\1\0\2", 5);

// Exception 2 marks addresses outside the map or in the write-protected areas. Exception 3 marks
// bad quantities and byte counts, such as 65 registers, coil quantity 12, or byte count 1 for 16
// coils. Exception 4 is a PLC error and 0x0B is no usable reply. served_D0 shows 0x0102 answered
// as bytes 02 01.
INSTANTIATE_TEST_SUITE_P(
    Table, Answers,
    ::testing::Values(
        AnswerCase{"e03_zero_registers", pdu(3, 0, 0), nullptr, "\x83\x03", 0, ""},
        AnswerCase{"e03_65_registers", pdu(3, 0, 65), nullptr, "\x83\x03", 0,
                   "Error: Read up to 64 components!"},
        AnswerCase{"e03_126_registers", pdu(3, 0, 126), nullptr, "\x83\x03", 0, ""},
        AnswerCase{"e03_bits_needing_129_bytes", pdu(1, 513, 1024), nullptr, "\x81\x03", 0, ""},
        AnswerCase{"e02_register_out_of_map", pdu(3, 9016, 1), nullptr, "\x83\x02", 0, ""},
        AnswerCase{"e02_read_across_D_T", pdu(3, 8191, 2), nullptr, "\x83\x02", 0, ""},
        AnswerCase{"e02_registers_into_D9000", pdu(16, 8759, 2, kTwoRegs), nullptr, "\x90\x02",
                   0, "SpecD can't write!"},
        AnswerCase{"e02_coils_into_M9000", pdu(15, 7416, 16, std::string("\2\xFF\xFF", 3)),
                   nullptr, std::string("\x8F\x02", 2), 0, "SpecM can't write!"},
        AnswerCase{"e03_coils_quantity_12", pdu(15, 8, 12, std::string("\2\1\2", 3)), nullptr,
                   "\x8F\x03", 0, "Wrong Length, Multiple of 8!"},
        AnswerCase{"e03_coils_count_not_quantity", pdu(15, 8, 16, std::string("\1\1", 2)),
                   nullptr, "\x8F\x03", 0, "Wrong Length!"},
        AnswerCase{"e03_registers_odd_count", pdu(16, 0, 2, std::string("\3\1\2\3", 4)), nullptr,
                   "\x90\x03", 0, ""},
        AnswerCase{"e04_plc_error_12", pdu(3, 0, 1),
                   [](auto &m) { m.faults().errorFor["50"] = "12"; }, "\x83\x04", 1,
                   "PLC error 12"},
        AnswerCase{"e0b_silent_plc", pdu(3, 0, 1),
                   [](auto &m) { m.faults().fault = plcsim::Fault::Silent; }, "\x83\x0B", 2,
                   "PLC no Response."},
        AnswerCase{"e0b_spoiled_reply", pdu(3, 0, 1),
                   [](auto &m) { m.faults().fault = plcsim::Fault::BadChecksum; }, "\x83\x0B", 1,
                   ""},
        AnswerCase{"served_D0", pdu(3, 0, 1), [](auto &m) { m.setValue(0x1C00, 2, 0x0102); },
                   std::string("\x03\x02\x02\x01", 4), 1, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Gateway, OtherProtocolIdsAndTruncatedHeadersCannotDerailTheStream)
{
    startAll("0", 1, {{"ReplyTimeoutMs", "100"}});
    plc->withModel([](plcsim::PlcModel &m) { m.setValue(0x1C00, 2, 0x0102); });
    RawMaster master(netbridge->modbusPort);
    ASSERT_TRUE(master.connected);
    // Protocol id 0xFFFF: not Modbus, so not executed and not answered.
    master.socket.write(bytes(mbap(1, pdu(6, 0, 0xABCD), 0xFFFF)));
    // Then a header cut short, and after the reply timer a whole request.
    master.socket.write(bytes(mbap(2, pdu(3, 0, 1)).substr(0, 4)));
    master.socket.flush();
    // 300 ms is longer than the 100 ms reply timer, so the cut header has been dropped by the time
    // the next request arrives.
    const QByteArray none = master.receive(1, 300);
    EXPECT_TRUE(none.isEmpty());
    // The whole request gets exactly its own reply, with id 3, and nothing is left over from the
    // earlier bytes.
    EXPECT_EQ(master.exchange(mbap(3, pdu(3, 0, 1)), 11).toStdString(),
              mbap(3, std::string("\x03\x02\x02\x01", 4)));
    // The function 6 write sent under protocol 0xFFFF left D0 unchanged.
    plc->withModel([](plcsim::PlcModel &m) { EXPECT_EQ(m.value(0x1C00, 2), 0x0102); });
}

// --- 5: register byte order ----------------------------------------------------------------------

struct OrderCase {
    const char *name;
    // The RegisterByteOrder setting.
    const char *order;
    uint16_t readAs;        // D0 holding 0x1234
    std::uint8_t lowByte;   // what FC6 0xABCD leaves in the PLC's first byte of D1
};

class ByteOrder : public Gateway, public ::testing::WithParamInterface<OrderCase>
{
};

// Reads D0 and writes D1, which starts at byte 0x1C02, checking both directions of the chosen
// order.
TEST_P(ByteOrder, RegistersReadAndWriteInTheChosenOrder)
{
    const auto &c = GetParam();
    startAll("0", 1, {{"RegisterByteOrder", c.order}});
    plc->withModel([](plcsim::PlcModel &m) { m.setValue(0x1C00, 2, 0x1234); });
    ModbusClient master(netbridge->modbusPort);
    ASSERT_TRUE(master.connected);
    uint16_t reg = 0;
    ASSERT_EQ(modbus_read_registers(master.ctx, 0, 1, &reg), 1);
    EXPECT_EQ(reg, c.readAs);
    ASSERT_EQ(modbus_write_register(master.ctx, 1, 0xABCD), 1);
    plc->withModel([&](plcsim::PlcModel &m) { EXPECT_EQ(m.byteAt(0x1C02), c.lowByte); });
    // mbpoll sees the same.
    const QString mbpoll = QStandardPaths::findExecutable("mbpoll");
    // mbpoll is optional here, and the libmodbus checks above already ran.
    if (mbpoll.isEmpty())
        return;
    QProcess p;
    p.start(mbpoll, {"-m", "tcp", "-p", QString::number(netbridge->modbusPort), "-1", "-0", "-t",
                     "4:hex", "-r", "0", "127.0.0.1"});
    ASSERT_TRUE(p.waitForFinished(kWait));
    // For 0x3412, arg gives "0x3412". toUpper raises the hex letters and also the x, which replace
    // turns back, so 0xABCD would read "0xABCD".
    EXPECT_TRUE(p.readAllStandardOutput().contains(
        QString("[0]: \t0x%1").arg(c.readAs, 4, 16, QChar('0')).toUpper().replace("0X", "0x").toLatin1()));
}

// With "plc", D0's 0x1234 reads as 0x3412 and the write leaves 0xAB first. With "big", the value
// reads unchanged and 0xCD comes first.
INSTANTIATE_TEST_SUITE_P(Table, ByteOrder,
                         ::testing::Values(OrderCase{"plc", "plc", 0x3412, 0xAB},
                                           OrderCase{"big", "big", 0x1234, 0xCD}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- 7: allow list -------------------------------------------------------------------------------

struct AllowCase {
    const char *name;
    // The AllowedClients setting: addresses or CIDR blocks separated by commas. Empty lets
    // everyone in.
    const char *allowed;
    bool served;
};

class AllowList : public Gateway, public ::testing::WithParamInterface<AllowCase>
{
};

TEST_P(AllowList, RefusedPeersNeverReachThePlc)
{
    const auto &c = GetParam();
    startAll("0", 1, {{"AllowedClients", c.allowed}});
    ModbusClient master(netbridge->modbusPort, 1, 500);
    uint16_t reg = 0;
    // Served only if the connection was kept and a read succeeded.
    const bool modbusServed = master.connected && modbus_read_registers(master.ctx, 0, 1, &reg) == 1;
    QUdpSocket udp;
    ASSERT_TRUE(udp.bind(QHostAddress::LocalHost, 0));
    udp.writeDatagram(bytes(plc::buildRequest(1, "03")), QHostAddress::LocalHost, netbridge->udpPort);
    // When no answer is expected, 500 ms is enough to show none comes.
    const bool udpServed = platform::waitUntil([&] { return udp.hasPendingDatagrams(); },
                                               c.served ? kWait : 500, true);
    EXPECT_EQ(modbusServed, c.served);
    EXPECT_EQ(udpServed, c.served);
    if (!c.served) {
        EXPECT_TRUE(plc->requests().empty());
        EXPECT_TRUE(netbridge->waitOutput("Refused 127.0.0.1"));
        EXPECT_EQ(netbridge->output.count("Refused 127.0.0.1"), 1); // once per peer
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AllowList,
    ::testing::Values(AllowCase{"everyone", "", true}, AllowCase{"loopback_block", "127.0.0.0/8", true},
                      AllowCase{"list_with_loopback", "198.51.100.7, 127.0.0.1", true},
                      AllowCase{"other_block", "198.51.100.0/24", false}),
    [](const auto &info) { return std::string(info.param.name); });

#endif // HAVE_LIBMODBUS

// --- 6: fairness and floods of link senders ----------------------------------------------------

// One sender dribbling a frame a byte at a time while another asks normally: the other is
// served at once and the dribble never reaches the PLC.
TEST_F(Gateway, SlowSenderHoldsUpNobody)
{
    // Two TCP peers are allowed and the reply timer is 200 ms.
    startAll("0", 1, {{"TcpClients", "2"}, {"ReplyTimeoutMs", "200"}});
    QTcpSocket slow, quick;
    slow.connectToHost(QHostAddress::LocalHost, netbridge->tcpPort);
    ASSERT_TRUE(slow.waitForConnected(kWait));
    const std::string frame = plc::buildRequest(1, "03");
    // Four bytes arrive, one every 100 ms, so the frame is still incomplete when the second peer
    // asks.
    for (int i = 0; i < 4; ++i) {
        slow.write(bytes(frame.substr(static_cast<std::size_t>(i), 1)));
        slow.flush();
        platform::waitUntil([] { return false; }, 100, true); // the sender's own pace
    }
    quick.connectToHost(QHostAddress::LocalHost, netbridge->tcpPort);
    ASSERT_TRUE(quick.waitForConnected(kWait));
    quick.write(bytes(frame));
    QByteArray got;
    // The quick peer gets its 14-byte reply while the slow frame is unfinished.
    ASSERT_TRUE(platform::waitUntil([&] { return (got += quick.readAll()).size() >= 14; }, kWait, true));
    // By now the reply timer has run out many times over, so the gateway has dropped the first
    // four bytes.
    slow.write(bytes(frame.substr(4))); // far too late: its start is gone
    slow.flush();
    // Leaves time for any late frame to reach the PLC.
    platform::waitUntil([] { return false; }, 300, true);
    // Only the quick peer's frame reached the PLC.
    EXPECT_EQ(plc->requests(), std::vector<std::string>{frame});
}

// A hundred UDP senders at once, one request each, while one of them floods: every sender
// gets its answer, and the flood's queue-full lines are summarised.
TEST_F(Gateway, HundredUdpSendersAreAllServedAndFloodsAreSummarised)
{
    startAll();
    // A 2 ms delay per request makes the queue fill while the flood is pending.
    plc->withModel([](plcsim::PlcModel &m) { m.faults().delayMs = 2; });
    const QByteArray frame = bytes(plc::addEvenParity(plc::buildRequest(1, "03")));
    QUdpSocket flood;
    ASSERT_TRUE(flood.bind(QHostAddress::LocalHost, 0));
    // Fewer datagrams at once than the receive buffer of a loaded machine holds: the kernel
    // would drop the rest before netbridge sees them.
    for (int i = 0; i < 60; ++i)
        flood.writeDatagram(frame, QHostAddress::LocalHost, netbridge->udpPort);
    std::vector<std::unique_ptr<QUdpSocket>> senders;
    for (int i = 0; i < 100; ++i) {
        senders.push_back(std::make_unique<QUdpSocket>());
        ASSERT_TRUE(senders.back()->bind(QHostAddress::LocalHost, 0));
        senders.back()->writeDatagram(frame, QHostAddress::LocalHost, netbridge->udpPort);
        // Pauses 20 ms after every 25th sender.
        if (i % 25 == 24)
            platform::waitUntil([] { return false; }, 20, true);
    }
    int answered = 0;
    // Each sender has its own bound port, so a pending datagram means its answer came back to that
    // sender.
    platform::waitUntil(
        [&] {
            answered = 0;
            for (auto &s : senders)
                answered += s->hasPendingDatagrams() ? 1 : 0;
            return answered == 100;
        },
        kWait, true);
    EXPECT_EQ(answered, 100) << netbridge->output.toStdString();
    ASSERT_TRUE(netbridge->waitOutput("(repeated"));
    // The flood's repeats are folded into a "(repeated" line, leaving at most three "Queue Full"
    // lines.
    EXPECT_LE(netbridge->output.count("Queue Full"), 3);
}

// A plain STX frame ends its reply by length like the parity form does: both kinds, and the
// TCP port with two peers, each answered with its own frame's reply.
TEST_F(Gateway, TwoTcpPeersEachGetTheirOwnReplies)
{
    // Two TCP peers are allowed, so neither connection replaces the other.
    startAll("0", 1, {{"TcpClients", "2"}});
    plc->withModel([](plcsim::PlcModel &m) {
        m.setValue(0x1C00, 2, 0x1111);
        m.setValue(0x1C02, 2, 0x2222);
    });
    QTcpSocket a, b;
    for (QTcpSocket *s : {&a, &b}) {
        s->connectToHost(QHostAddress::LocalHost, netbridge->tcpPort);
        ASSERT_TRUE(s->waitForConnected(kWait));
    }
    // All ten requests are sent without waiting, peer a's plain and peer b's with parity, so both
    // peers' requests are in flight together.
    for (int i = 0; i < 5; ++i) {
        a.write(bytes(plc::buildRequest(1, "50", plc::readRequestData(0x1C00, 2))));
        b.write(bytes(plc::addEvenParity(plc::buildRequest(1, "50", plc::readRequestData(0x1C02, 2)))));
    }
    QByteArray gotA, gotB;
    platform::waitUntil(
        [&] {
            gotA += a.readAll();
            gotB += b.readAll();
            // Five replies of 14 bytes each make 70 bytes per peer.
            return gotA.size() >= 70 && gotB.size() >= 70;
        },
        kWait, true);
    std::string wantA, wantB;
    for (int i = 0; i < 5; ++i) {
        wantA += plc::buildResponse(1, "50", "00", "1111");
        wantB += plc::addEvenParity(plc::buildResponse(1, "50", "00", "2222"));
    }
    // The simulator answers with the parity bit set, as a 7E1 line looks to an 8N1 reader.
    EXPECT_EQ(plc::stripParity(gotA.toStdString()), wantA);
    // Both sides are stripped of parity, since the expected frames were built with it.
    EXPECT_EQ(plc::stripParity(gotB.toStdString()), plc::stripParity(wantB));
}

// --- mbpoll ----------------------------------------------------------------------------------------

struct MbpollCase {
    const char *name;
    std::function<void(plcsim::PlcModel &)> prepare; // may be empty
    // Options such as the register type, first register and count.
    QStringList args;                                 // before the host (and values to write)
    // Values to write, placed after the host.
    QStringList values;
    QStringList expected; // texts the output must hold (stdout and stderr)
};

class Mbpoll : public Gateway, public ::testing::WithParamInterface<MbpollCase>
{
};

// Each case checks mbpoll's printed result or libmodbus's error text for the matching exception.
TEST_P(Mbpoll, SeesWhatAModbusDeviceWouldAnswer)
{
    const auto &c = GetParam();
    const QString mbpoll = QStandardPaths::findExecutable("mbpoll");
    if (mbpoll.isEmpty())
        GTEST_SKIP() << "mbpoll is not installed (Debian package mbpoll)";
    startAll("0", 1, {{"ReplyTimeoutMs", "100"}});
    if (c.prepare)
        plc->withModel(c.prepare);
    QProcess p;
    // Merges the channels so the error texts are found wherever mbpoll prints them.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(mbpoll, QStringList{"-m", "tcp", "-p", QString::number(netbridge->modbusPort), "-1", "-0",
                                "-o", "3"} +
                        c.args + QStringList{"127.0.0.1"} + c.values);
    ASSERT_TRUE(p.waitForFinished(kWait));
    const QString out = QString::fromUtf8(p.readAll());
    for (const QString &text : c.expected)
        EXPECT_TRUE(out.contains(text)) << "missing \"" << text.toStdString() << "\" in\n"
                                        << out.toStdString();
}

// The error texts are libmodbus's names for exceptions 3, 2, 0x0B and 4, from the same requests as
// in the Answers table.
INSTANTIATE_TEST_SUITE_P(
    Table, Mbpoll,
    ::testing::Values(
        MbpollCase{"coils_802_3", [](auto &m) { m.setByte(0xA4, 0x13); },
                   {"-t", "0", "-r", "802", "-c", "3"}, {},
                   {"[802]: \t0", "[803]: \t0", "[804]: \t1"}},
        MbpollCase{"registers_65", nullptr, {"-t", "4", "-r", "0", "-c", "65"}, {},
                   {"Illegal data value"}},
        MbpollCase{"write_into_D9000", nullptr, {"-t", "4", "-r", "8759"}, {"1", "2"},
                   {"Illegal data address"}},
        MbpollCase{"out_of_map", nullptr, {"-t", "4", "-r", "9016"}, {}, {"Illegal data address"}},
        MbpollCase{"silent_plc", [](auto &m) { m.faults().fault = plcsim::Fault::Silent; },
                   {"-t", "4", "-r", "0"}, {}, {"Target device failed to respond"}},
        MbpollCase{"plc_error", [](auto &m) { m.faults().errorFor["50"] = "12"; },
                   {"-t", "4", "-r", "0"}, {}, {"Slave device or server failure"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Gateway, TwoMbpollsAtOnceEachReadTheirOwnRegister)
{
    const QString mbpoll = QStandardPaths::findExecutable("mbpoll");
    if (mbpoll.isEmpty())
        GTEST_SKIP() << "mbpoll is not installed (Debian package mbpoll)";
    // Two masters are allowed. The 30 ms delay makes the two processes' requests overlap at the
    // gateway.
    startAll("0", 1, {{"ModbusClients", "2"}});
    plc->withModel([](plcsim::PlcModel &m) {
        m.faults().delayMs = 30;
        m.setValue(0x1C00, 2, 0x0A0A);
        // D10, at 0x1C00 + 20, holds a different value from D0.
        m.setValue(0x1C14, 2, 0x0B0B);
    });
    const char *registers[2] = {"0", "10"};
    const char *values[2] = {"0x0A0A", "0x0B0B"};
    for (int round = 0; round < 5; ++round) {
        std::array<QProcess, 2> polls;
        for (int i = 0; i < 2; ++i)
            polls[static_cast<std::size_t>(i)].start(
                mbpoll, {"-m", "tcp", "-p", QString::number(netbridge->modbusPort), "-0", "-1",
                         "-t", "4:hex", "-r", registers[i], "-c", "1", "127.0.0.1"});
        for (int i = 0; i < 2; ++i) {
            auto &p = polls[static_cast<std::size_t>(i)];
            ASSERT_TRUE(p.waitForFinished(kWait));
            const QString out = QString::fromUtf8(p.readAllStandardOutput());
            EXPECT_TRUE(out.contains(values[i])) << out.toStdString();
            // The other poll's value showing up would mean a reply went to the wrong peer.
            EXPECT_FALSE(out.contains(values[1 - i])) << out.toStdString();
        }
    }
}

// --- pymodbus ------------------------------------------------------------------------------------

TEST_F(Gateway, PymodbusReadsWritesAndSeesExceptions)
{
    const QString python = "/usr/bin/python3";
    QProcess probe;
    // Trying the import decides whether pymodbus is usable before the gateway starts.
    probe.start(python, {"-c", "from pymodbus.client import ModbusTcpClient"});
    if (!probe.waitForFinished(kWait) || probe.exitCode() != 0)
        GTEST_SKIP() << "pymodbus does not import (Debian packages python3-pymodbus, "
                        "python3-serial-asyncio)";
    startAll("0", 1, {{"ModbusClients", "2"}});
    plc->withModel([](plcsim::PlcModel &m) {
        // In the default plc byte order, 0x1234 reads back as 0x3412, which is what the script
        // expects.
        m.setValue(0x1C00, 2, 0x1234);
        // The same coil byte as the coils_802_3 cases, so coils 802..804 read 0, 0, 1.
        m.setByte(0xA4, 0x13);
    });
    // Seven checks, each printing its name and "ok" or "FAIL". The fc16 write is read back through
    // the same byte order, so its values come back unchanged.
    const char *script = R"(
import sys
from pymodbus.client import ModbusTcpClient
c = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]), timeout=5)
assert c.connect()
def check(name, ok):
    print(name, "ok" if ok else "FAIL")
r = c.read_holding_registers(0, 1, slave=1)
check("fc3", not r.isError() and r.registers == [0x3412])
r = c.read_coils(802, 3, slave=1)
check("fc1_unaligned", not r.isError() and r.bits[:3] == [False, False, True])
r = c.write_registers(2, [0x0102, 0x0304], slave=1)
check("fc16", not r.isError())
r = c.read_holding_registers(2, 2, slave=1)
check("fc16_back", not r.isError() and r.registers == [0x0102, 0x0304])
r = c.read_holding_registers(0, 65, slave=1)
check("fc3_65_exception_3", r.isError() and r.exception_code == 3)
r = c.write_registers(8759, [1, 2], slave=1)
check("fc16_into_D9000_exception_2", r.isError() and r.exception_code == 2)
r = c.read_holding_registers(9016, 1, slave=1)
check("fc3_out_of_map_exception_2", r.isError() and r.exception_code == 2)
c.close()
)";
    QProcess p;
    p.start(python, {"-c", script, QString::number(netbridge->modbusPort)});
    // A long wait covers the interpreter's start and seven round trips.
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    EXPECT_FALSE(out.contains("FAIL")) << out.toStdString();
    // Exactly seven " ok" lines: a check that never printed would fail here too.
    EXPECT_EQ(out.count(" ok"), 7) << out.toStdString();
}

// --- 9: settings checked at a headless start -----------------------------------------------------

struct SettingCase {
    const char *name;
    const char *key;
    const char *value;
    const char *accepted; // part of the message
};

class BadSetting : public Gateway, public ::testing::WithParamInterface<SettingCase>
{
};

// A bad value stops the start with exit status 2. The error output quotes the key and says what is
// accepted.
TEST_P(BadSetting, StopsTheHeadlessStartWithStatusTwo)
{
    const auto &c = GetParam();
    plc = std::make_unique<plcsim::PtyPlc>();
    Headless h(config, "0", {{c.key, c.value}});
    h.process.start();
    ASSERT_TRUE(h.process.waitForFinished(kWait));
    EXPECT_EQ(h.process.exitCode(), 2);
    const QString err = QString::fromUtf8(h.process.readAllStandardError());
    EXPECT_TRUE(err.contains(QString("\"%1\"").arg(c.key))) << err.toStdString();
    EXPECT_TRUE(err.contains(c.accepted)) << err.toStdString();
}

// For example, TcpPort 70000 lies outside 1 to 65535, and ReplyTimeoutMs 5 lies below 20.
INSTANTIATE_TEST_SUITE_P(
    Table, BadSetting,
    ::testing::Values(SettingCase{"udp_port_text", "UdpPort", "abc", "1 to 65535"},
                      SettingCase{"modbus_port_0", "ModbusPort", "0", "1 to 65535"},
                      SettingCase{"tcp_port_70000", "TcpPort", "70000", "1 to 65535"},
                      SettingCase{"com_port_17", "ComPort", "17", "1 to 16"},
                      SettingCase{"listen_not_an_address", "ListenAddress", "127.0.0.300",
                                  "address"},
                      SettingCase{"bad_cidr", "AllowedClients", "198.51.100.0/40", "CIDR"},
                      SettingCase{"reply_timeout_5", "ReplyTimeoutMs", "5", "20 to 60000"},
                      SettingCase{"byte_order_little", "RegisterByteOrder", "little", "plc or big"},
                      SettingCase{"modbus_clients_0", "ModbusClients", "0", "1 to 1024"},
                      SettingCase{"tcp_clients_1025", "TcpClients", "1025", "1 to 1024"}),
    [](const auto &info) { return std::string(info.param.name); });

// Files that parse as ini files but are no netbridge settings stop the headless start and
// name the line; a file of comments, blank lines and known keys starts.
struct FileCase {
    const char *name;
    std::string text;       // the file's first lines
    bool withOurs;          // the fixture's [Settings] block with loopback ports follows the text
    int line;               // the line named, 0: the start goes ahead
    std::string after = {}; // lines after the fixture's block (a line of -1: the first of them)
};

class SettingsFile : public Gateway, public ::testing::WithParamInterface<FileCase>
{
};

TEST_P(SettingsFile, AFileThatIsNoSettingsFileStopsTheStartNamingTheLine)
{
    const auto &c = GetParam();
    plc = std::make_unique<plcsim::PtyPlc>();
    ASSERT_TRUE(platform::setSerialDevice(1, QString::fromStdString(plc->devicePath())));
    Headless h(config, "0");
    QFile f(platform::settingsPath("netbridge"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The fixture's settings are kept so that cases can append them after their own lines.
    const QByteArray ours = f.readAll(); // the fixture's [Settings] with loopback ports
    f.close();
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const QByteArray text = QByteArray::fromStdString(c.text) + (c.withOurs ? ours : QByteArray());
    f.write(text + QByteArray::fromStdString(c.after));
    f.close();
    // A line of -1 becomes the first line after the fixture's block: the lines of `text` plus one.
    const int line = c.line < 0 ? static_cast<int>(text.count('\n')) + 1 : c.line;
    if (line == 0) {
        EXPECT_TRUE(h.start()) << h.process.readAllStandardError().toStdString();
        return;
    }
    h.process.start();
    ASSERT_TRUE(h.process.waitForFinished(kWait));
    EXPECT_EQ(h.process.exitCode(), 2);
    const QString err = QString::fromUtf8(h.process.readAllStandardError());
    EXPECT_TRUE(err.contains(QStringLiteral("line %1 ").arg(line))) << err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsFile,
    ::testing::Values(FileCase{"keys_before_any_section", "UdpPort=5000\n", true, 1},
                      FileCase{"section_setting", "[setting]\nUdpPort=5000\n", false, 1},
                      FileCase{"second_section_after", "", true, -1, "[Other]\nx=1\n"},
                      FileCase{"not_key_value_after", "", true, -1, "UdpPort 5000\n"},
                      FileCase{"section_general_after", "[General]\nx=1\n", false, 1},
                      FileCase{"html", "<html><body>UdpPort=5000</body></html>\n", false, 1},
                      FileCase{"json", "{\n  \"UdpPort\": 5000\n}\n", false, 1},
                      FileCase{"binary",
                               std::string("\x7F"
                                           "ELF\x02\x01\x01\0\0\0=\xFF\n",
                                           13),
                               false, 1},
                      FileCase{"unknown_key", "; the gateway\n[Settings]\nUdpPrt=5000\n", true, 3},
                      FileCase{"comments_only", "\n; the gateway\n# nothing else\n", false, 2},
                      FileCase{"comments_blank_lines_known_keys", "; the gateway\n# line 1\n\n",
                               true, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The defaults on every interface: only where the test has a network of its own.
TEST_F(Gateway, AnEmptySettingsFileStartsWithTheDefaultsAndSaysWhereItListens)
{
    const auto interfaces = QNetworkInterface::allInterfaces();
    if (std::any_of(interfaces.begin(), interfaces.end(), [](const QNetworkInterface &i) {
            return !(i.flags() & QNetworkInterface::IsLoopBack);
        }))
        GTEST_SKIP() << "the defaults listen on every interface: run in a network namespace";
    plc = std::make_unique<plcsim::PtyPlc>();
    ASSERT_TRUE(platform::setSerialDevice(1, QString::fromStdString(plc->devicePath())));
    // Runs once with an empty file and once with no file; both must start with the defaults.
    for (const bool absent : {false, true}) {
        Headless h(config, "0");
        QFile f(platform::settingsPath("netbridge"));
        if (absent) {
            ASSERT_TRUE(f.remove());
        } else {
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.close();
        }
        h.process.start();
        EXPECT_TRUE(h.waitOutput("(absent or empty): the defaults apply, listening on every "
                                 "interface (0.0.0.0), UDP 1000, TCP 1000, Modbus 502"))
            << (absent ? "absent: " : "empty: ") << h.output.toStdString();
        // The defaults line appears exactly once per start.
        EXPECT_EQ(h.output.count("the defaults apply"), 1);
    }
}

TEST_F(Gateway, HeadlessRefusesAnUnreadableFileAMissingFolderAndNeverRewritesTheFile)
{
    plc = std::make_unique<plcsim::PtyPlc>();
    ASSERT_TRUE(platform::setSerialDevice(1, QString::fromStdString(plc->devicePath())));
    {
        Headless h(config, "0");
        const QString file = platform::settingsPath("netbridge");
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray before = f.readAll();
        f.close();
        // The modification time is kept along with the contents, so even an identical rewrite
        // would show.
        const QDateTime modified = QFileInfo(file).lastModified();
        ASSERT_TRUE(h.start());
        // The file is compared only after the process has ended, so no write during shutdown is
        // missed.
        h.process.terminate();
        ASSERT_TRUE(h.process.waitForFinished(kWait));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), before);
        EXPECT_EQ(QFileInfo(file).lastModified(), modified);
    }
    QProcess missing;
    // A config folder that does not exist stops the start with status 2.
    missing.start(testenv::binaryDir() + "/netbridge",
                  {"--headless", "--config-dir", config.path() + "/no-such-folder"});
    ASSERT_TRUE(missing.waitForFinished(kWait));
    EXPECT_EQ(missing.exitCode(), 2);
    EXPECT_TRUE(missing.readAllStandardError().contains("no such folder"));

    Headless garbled(config, "0");
    QFile f(platform::settingsPath("netbridge"));
    ASSERT_TRUE(f.open(QIODevice::Append));
    // An unclosed section header and an unterminated quote make the file unreadable as settings.
    f.write("\n[Settings\nUdpPort=\"unterminated\n");
    f.close();
    garbled.process.start();
    ASSERT_TRUE(garbled.process.waitForFinished(kWait));
    EXPECT_EQ(garbled.process.exitCode(), 2);
    EXPECT_TRUE(garbled.process.readAllStandardError().contains("settings file"));
}

TEST_F(Gateway, HeadlessSaysPlainlyWhenTheComPortCannotOpen)
{
    Headless h(config, "0");
    // The device path does not exist, so opening COM 1 fails after the start.
    ASSERT_TRUE(platform::setSerialDevice(1, config.path() + "/no-such-device"));
    ASSERT_TRUE(h.start());
    QByteArray err;
    // Error output is gathered until it mentions the serial device's group.
    ASSERT_TRUE(platform::waitUntil(
        [&] { return (err += h.process.readAllStandardError()).contains("dialout"); }, kWait, true));
    EXPECT_TRUE(err.contains("COM 1"));
}

TEST_F(Gateway, PortBelow1024ThatCannotBeBoundNamesTheCapability)
{
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    if (setpriv.isEmpty())
        GTEST_SKIP() << "setpriv is not installed";
    plc = std::make_unique<plcsim::PtyPlc>();
    ASSERT_TRUE(platform::setSerialDevice(1, QString::fromStdString(plc->devicePath())));
    Headless h(config, "0", {{"ModbusPort", "502"}});
    // Without the capability, as an ordinary service user would run it.
    h.process.setProgram(setpriv);
    // Clears the inheritable capabilities and drops net_bind_service from the bounding set, so
    // binding port 502 should fail.
    h.process.setArguments(QStringList{"--inh-caps=-all", "--bounding-set=-net_bind_service", "--",
                                       testenv::binaryDir() + "/netbridge", "--headless",
                                       "--config-dir", config.configHome()});
    h.process.start();
    ASSERT_TRUE(h.process.waitForFinished(kWait));
    const QByteArray err = h.process.readAllStandardError();
    // Skips where dropping the capability did not take effect, or where setpriv itself reported a
    // problem.
    if (h.process.exitCode() == 0 || err.contains("setpriv"))
        GTEST_SKIP() << "cannot drop the capability here: " << err.toStdString();
    // Failing to bind exits with 1, apart from the status 2 of the settings checks.
    EXPECT_EQ(h.process.exitCode(), 1);
    EXPECT_TRUE(err.contains("CAP_NET_BIND_SERVICE")) << err.toStdString();
}

} // namespace
