// The gateway engine in-process: link frames over UDP and TCP and Modbus TCP requests reach
// the simulated PLC on a pseudo-terminal, and replies return to their senders.

#include "netbridge/comtest.h"
#include "netbridge/gatewayengine.h"
#include "netbridge/texts.h"

#include "platform/messages.h"
#include "platform/portmap.h"
#include "platform/settings.h"
#include "platform/stringtable.h"
#include "platform/waits.h"
#include "protocol/linkframe.h"
#include "ptyplc.h"
#include "support/testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

using namespace netbridge;

namespace {

// Deadline in milliseconds for the fixture's helpers and most waits below; a passing wait ends as
// soon as its condition holds, so only a failing test spends the full ten seconds.
constexpr int kWait = 10000; // generous deadline for anything that should happen

// Builds the reply a PLC at `station` should send. The body is the station as two hex digits, the
// command, "00", the data and ETX; the checksum covers the body alone, and ACK is put in front
// afterwards. Four data characters give 14 bytes (1 + 2 + 2 + 2 + 4 + 1 and a two-character sum),
// the count the TCP tests wait for; eight give 18.
std::string reply(int station, const std::string &command, const std::string &data)
{
    std::string body = plc::hexField(station, 2) + command + "00" + data + plc::ETX;
    return std::string(1, plc::ACK) + body + plc::checksum(body);
}

// fromStdString takes the string's full size, so the zero bytes inside the Modbus headers built
// below survive the conversion.
QByteArray bytes(const std::string &s)
{
    return QByteArray::fromStdString(s);
}

// A Modbus TCP request for register D0 with transaction `id`, unit 1.
std::string mbapRead(int id)
{
    // Twelve bytes, traced from the list: transaction 0 and `id`, protocol 0 0, length 0 6
    // counting the six bytes after it, unit 1, function 3, start address 0 0, count 0 1. `id`
    // fills only the low transaction byte, so values above 255 do not fit; mbap(id, 1,
    // readRegisters(0, 1)) below builds the same bytes.
    return std::string{0, static_cast<char>(id), 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
}

// Each test gets a fresh simulator on a pseudo-terminal, serial device 1 pointed at it, and an
// engine configured for loopback with system-chosen ports. Nothing is started yet: tests that
// change settings, timing or the device mapping do so before they call startServer or startMode
// themselves.
class EngineTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The log and box texts matched below are the English ones; TearDown clears the override
        // only after the engine is gone.
        platform::setLanguageOverride(plc::Language::English);
        // The forwarding test expects the raw bytes this simulator receives to be the even-parity
        // form of each frame.
        plc = std::make_unique<plcsim::PtyPlc>(
            plcsim::PtyOptions{.station = 1, .demo = false, .parityBit = true});
        ASSERT_TRUE(plc->isValid()) << plc->error();
        // Device number 1 now opens this simulator. Tests that need a failing open point the same
        // number at an absent path in the config directory, then point it back.
        ASSERT_TRUE(platform::setSerialDevice(1, QString::fromStdString(plc->devicePath())));
        // The tests expect reads of these two words to show as "3412" and "7856", and a four-byte
        // read from 0x1C00 as "34127856".
        plc->withModel([](plcsim::PlcModel &m) {
            m.setValue(0x1C00, 2, 0x1234);
            m.setValue(0x1C02, 2, 0x5678);
        });
        engine = std::make_unique<GatewayEngine>();
        // Error records go into the temporary config directory, where the listener test at the end
        // reads them back.
        engine->setErrorLogPath(config.path() + "/Error.log");
        // Every line the engine logs is kept in `log`, in order, for logHas, waitLog and the tests
        // that read the last line or count matches.
        QObject::connect(engine.get(), &GatewayEngine::logLine,
                         [this](const QString &l) { log << l; });
        settings.listenAddress = "127.0.0.1";
        settings.wanIpUrl.clear();
        settings.remoteIp = "127.0.0.1";
        // Port 0 lets the system pick free ports, so runs never collide; tests read the real
        // numbers back with localPort.
        settings.udpPort = settings.tcpPort = settings.modbusPort = 0; // any free port
        // Tests that change `settings` later call configure again before they start a mode.
        engine->configure(settings);
    }
    void TearDown() override
    {
        // The engine is destroyed first, while the simulator it talks to still exists and the
        // English override still holds.
        engine.reset();
        platform::setLanguageOverride(std::nullopt);
    }

    // Server mode with the given timing; setTiming comes before startMode. An ASSERT failure here
    // ends only this helper, and the calling test runs on.
    void startServer(const EngineTiming &timing = {})
    {
        engine->setTiming(timing);
        ASSERT_TRUE(engine->startMode(true));
        // A bound UDP listener shows the start really opened its sockets.
        ASSERT_NE(engine->localPort(Channel::Udp), 0);
    }

    // Substring match over every logged line, so a test can name the fixed part of a line that
    // also holds a time or an address.
    bool logHas(const QString &text) const
    {
        return std::any_of(log.begin(), log.end(),
                           [&](const QString &l) { return l.contains(text); });
    }
    // Polls logHas until the line appears or kWait runs out, for lines logged some time after the
    // traffic that causes them.
    bool waitLog(const QString &text)
    {
        return platform::waitUntil([&] { return logHas(text); }, kWait, true);
    }

    // Binding before the first send fixes the client's port, so the port it reports is the one the
    // engine answers to. It uses EXPECT because gtest's ASSERT works only in functions returning
    // void.
    std::unique_ptr<QUdpSocket> udpClient()
    {
        auto s = std::make_unique<QUdpSocket>();
        EXPECT_TRUE(s->bind(QHostAddress::LocalHost, 0));
        return s;
    }
    void sendUdp(QUdpSocket &s, const QByteArray &data)
    {
        // The engine's UDP port is read again at each send.
        s.writeDatagram(data, QHostAddress::LocalHost, engine->localPort(Channel::Udp));
    }
    // An empty array on time-out lets the caller's comparison report the failure instead of
    // waiting without end.
    QByteArray receiveUdp(QUdpSocket &s)
    {
        if (!platform::waitUntil([&] { return s.hasPendingDatagrams(); }, kWait, true))
            return {};
        return s.receiveDatagram().data();
    }
    // Also waits for the engine to list the peer, since the client can report a connection before
    // the engine has taken it; bytes written afterwards go to a connection the engine already
    // tracks.
    std::unique_ptr<QTcpSocket> tcpClient(Channel channel)
    {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress::LocalHost, engine->localPort(channel));
        EXPECT_TRUE(platform::waitUntil(
            [&] {
                return s->state() == QAbstractSocket::ConnectedState &&
                       !engine->peer(channel).isEmpty();
            },
            kWait, true));
        return s;
    }
    // Gathers everything readable until at least `count` bytes are in. On time-out it returns what
    // came; it may return more than `count` when further bytes arrived together.
    QByteArray receiveTcp(QTcpSocket &s, int count)
    {
        QByteArray got;
        platform::waitUntil(
            [&] {
                got += s.readAll();
                return got.size() >= count;
            },
            kWait, true);
        return got;
    }

    // Temporary settings directory; its path also holds the error log and the absent device paths.
    testenv::TempConfig config;
    // Collects the boxes the engine raises; tests count and read them through messages().
    platform::CapturedMessages messages;
    // Declared before `engine`, so the engine would be destroyed first even without TearDown.
    std::unique_ptr<plcsim::PtyPlc> plc;
    std::unique_ptr<GatewayEngine> engine;
    GatewaySettings settings;
    QStringList log;
};

// One forwarding case: the test's name, the channel the frame comes in on, and whether the sender
// sets the parity bits itself.
struct ForwardCase {
    const char *name;
    Source source;
    bool ownParity; // STX 0x82 with the parity bits made by the sender
};

class Forwarding : public EngineTest, public ::testing::WithParamInterface<ForwardCase>
{
};

// The same four-byte read from 0x1C00 goes out by UDP or TCP, with or without parity set by the
// sender. Either way the simulator must decode exactly the plain frame, and the client must get
// the 18-byte reply.
TEST_P(Forwarding, FrameReachesThePlcUnchangedAndTheReplyReturns)
{
    const auto &c = GetParam();
    startServer();
    const std::string frame = plc::buildRequest(1, "50", plc::readRequestData(0x1C00, 4));
    const std::string sent = c.ownParity ? plc::addEvenParity(frame) : frame;
    QByteArray got;
    std::unique_ptr<QUdpSocket> udp;
    std::unique_ptr<QTcpSocket> tcp;
    if (c.source == Source::Udp) {
        udp = udpClient();
        sendUdp(*udp, bytes(sent));
        got = receiveUdp(*udp);
    } else {
        tcp = tcpClient(Channel::Tcp);
        tcp->write(bytes(sent));
        // 18 bytes: the reply to a four-byte read, with eight data characters.
        got = receiveTcp(*tcp, 18);
    }
    EXPECT_EQ(got.toStdString(), reply(1, "50", "34127856"));
    // The simulator must have recorded the request before rawReceived is read.
    ASSERT_TRUE(plc->waitForRequests(1, kWait));
    // On the wire the frame carries 7E1 parity, which an own-parity frame already holds.
    EXPECT_EQ(plc->rawReceived(), plc::addEvenParity(frame));
    // requests() holds decoded frames, compared here with the plain frame; a single entry also
    // shows that the frame went out once, with no resend.
    EXPECT_EQ(plc->requests(), std::vector<std::string>{frame});
    // With the reply delivered, no request may remain current.
    EXPECT_FALSE(engine->isBusy());
}

// Two sources times two parity forms; the last lambda turns each row's name into its test name.
INSTANTIATE_TEST_SUITE_P(UdpAndTcp, Forwarding,
                         ::testing::Values(ForwardCase{"udp_own_parity", Source::Udp, true},
                                           ForwardCase{"udp_plain", Source::Udp, false},
                                           ForwardCase{"tcp_own_parity", Source::Tcp, true},
                                           ForwardCase{"tcp_plain", Source::Tcp, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Four senders each read a byte of their own, 0xA0 + i at 0x1C10 + i, so a reply's data tells
// which request it answers. The PLC's 100 ms delay keeps one request on the line while the rest
// queue.
TEST_F(EngineTest, UdpRepliesGoToTheirOwnSendersWithOthersQueuedBetween)
{
    startServer();
    plc->withModel([](plcsim::PlcModel &m) {
        m.faults().delayMs = 100; // keeps the engine busy while the others arrive
        for (int i = 0; i < 4; ++i)
            m.setByte(0x1C10 + i, static_cast<std::uint8_t>(0xA0 + i));
    });
    std::vector<std::unique_ptr<QUdpSocket>> senders;
    for (int i = 0; i < 4; ++i) {
        senders.push_back(udpClient());
        sendUdp(*senders.back(), bytes(plc::addEvenParity(plc::buildRequest(
                                     1, "50", plc::readRequestData(0x1C10 + i, 1)))));
    }
    // At least one request must wait in the queue; otherwise the test would not cover replies
    // routed past a queue.
    ASSERT_TRUE(platform::waitUntil([&] { return engine->queuedCount() >= 1; }, kWait, true));
    // Sender 2, for instance, must get reply(1, "50", hexField(0xA2, 2)).
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(receiveUdp(*senders[static_cast<std::size_t>(i)]).toStdString(),
                  reply(1, "50", plc::hexField(0xA0 + i, 2)))
            << "sender " << i;
}

// A PLC or line that spoils a reply: each client reads its own reply once or nothing, and
// the next request's reply is never mixed with what the spoiled one left behind.
struct ReplyFaultCase {
    const char *name;
    // Applied to the first reply only; count is set to 1 below.
    plcsim::Fault fault;
    // Channel the client uses. A Modbus master gets the 9-byte exception where a link client would
    // get nothing.
    Source source;
    bool forwarded; // the first request's answer still goes out (once)
};

class ReplyFaults : public EngineTest, public ::testing::WithParamInterface<ReplyFaultCase>
{
};

// The first request meets the fault, and the test waits until the engine is idle. The second
// request must then come back clean, with its own data, preceded by the first reply exactly once
// only for faults marked forwarded.
TEST_P(ReplyFaults, EachClientReadsOnlyItsOwnReplyOrNothing)
{
    const auto &c = GetParam();
    startServer();
    plc->withModel([&](plcsim::PlcModel &m) {
        m.faults().fault = c.fault;
        m.faults().count = 1; // the first reply only
    });
    // Two-byte reads at 0x1C00 and 0x1C02 give different data, "3412" and "7856", so a reply to
    // one can never pass for the other.
    const std::string first = plc::buildRequest(1, "50", plc::readRequestData(0x1C00, 2));
    const std::string second = plc::buildRequest(1, "50", plc::readRequestData(0x1C02, 2));
    const std::string firstReply = reply(1, "50", "3412"), secondReply = reply(1, "50", "7856");
    // Holds once the simulator has seen a request and the engine holds none, so the first
    // exchange, fault and all, is over before the second begins.
    const auto idle = [&] {
        return platform::waitUntil([&] { return !plc->requests().empty() && !engine->isBusy(); },
                                   kWait, true);
    };
    std::string got;
    if (c.source == Source::Udp) {
        auto udp = udpClient();
        sendUdp(*udp, bytes(first));
        ASSERT_TRUE(idle());
        sendUdp(*udp, bytes(second));
        std::vector<std::string> datagrams;
        ASSERT_TRUE(platform::waitUntil(
            [&] {
                // Drains every waiting datagram at each poll, with parity removed, as is done for
                // the stream below.
                while (udp->hasPendingDatagrams())
                    datagrams.push_back(
                        plc::stripParity(udp->receiveDatagram().data().toStdString()));
                // Stops at the second reply, which must be the last datagram so far.
                return !datagrams.empty() && datagrams.back() == secondReply;
            },
            kWait, true));
        // Gives any stray copy or leftover of the first reply time to arrive after the second;
        // none may.
        platform::pumpEventsFor(100);
        ASSERT_FALSE(udp->hasPendingDatagrams());
        // Forwarded faults deliver the first reply once, ahead of the second; the others deliver
        // nothing for the first request.
        std::vector<std::string> expected{secondReply};
        if (c.forwarded)
            expected.insert(expected.begin(), firstReply);
        EXPECT_EQ(datagrams, expected);
        return;
    }
    const bool modbus = c.source == Source::Modbus;
    // A link client sends the frame; a Modbus client sends transaction 1.
    auto tcp = tcpClient(modbus ? Channel::Modbus : Channel::Tcp);
    tcp->write(bytes(modbus ? mbapRead(1) : first));
    ASSERT_TRUE(idle());
    // The second read asks for D1 over Modbus, the same bytes as the link frame's.
    tcp->write(bytes(modbus ? std::string{0, 2, 0, 0, 0, 6, 1, 3, 0, 1, 0, 1} : second));
    // Eleven bytes: transaction 0 2, protocol 0 0, length 0 5, unit 1, function 3, byte count 2,
    // then the two data bytes.
    const std::string secondAnswer =
        modbus ? std::string("\x00\x02\x00\x00\x00\x05\x01\x03\x02\x78\x56", 11) : secondReply;
    // Link replies carry the simulator's parity bits; Modbus bytes are binary.
    const auto take = [&] {
        // Appends whatever is readable at each call, so bytes seen by one poll are never read
        // twice.
        const std::string raw = tcp->readAll().toStdString();
        got += modbus ? raw : plc::stripParity(raw);
    };
    // The stream must end with the second answer; whatever the first request produced comes before
    // it and is checked afterwards.
    ASSERT_TRUE(platform::waitUntil(
        [&] {
            take();
            return got.size() >= secondAnswer.size() &&
                   got.compare(got.size() - secondAnswer.size(), secondAnswer.size(),
                               secondAnswer) == 0;
        },
        kWait, true))
        << got;
    // A last pause and read catch bytes arriving after the second answer; none may.
    platform::pumpEventsFor(100);
    take();
    // What the first request must have produced. The unforwarded Modbus case is 9 bytes: length 3
    // covers the unit, function 0x83 (function 3 with its high bit set) and code 0x0B.
    const std::string firstAnswer =
        !modbus       ? firstReply
        : c.forwarded ? std::string("\x00\x01\x00\x00\x00\x05\x01\x03\x02\x34\x12", 11)
                      : std::string("\x00\x01\x00\x00\x00\x03\x01\x83\x0B", 9); // no answer
    // A Modbus master always gets an answer for its first transaction, data or exception; a link
    // client gets the first reply only when it is forwarded.
    EXPECT_EQ(got, (c.forwarded || modbus ? firstAnswer : std::string()) + secondAnswer);
}

// Five faults times three sources make the 15 cases.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyFaults, ::testing::ValuesIn([] {
        const struct {
            const char *name;
            plcsim::Fault fault;
            bool forwarded;
        } faults[] = {{"doubled", plcsim::Fault::Doubled, true},
                      {"noise_after", plcsim::Fault::NoiseAfter, true},
                      {"no_ack", plcsim::Fault::NoAck, false},
                      {"truncated", plcsim::Fault::Truncate, false},
                      {"bad_checksum", plcsim::Fault::BadChecksum, false}};
        const struct {
            const char *name;
            Source source;
        } sources[] = {{"udp", Source::Udp}, {"tcp", Source::Tcp}, {"modbus", Source::Modbus}};
        // Test parameters keep only a const char * name, so the names live in a static vector
        // reserved to 15 entries. Without the reserve, a reallocation could move the short strings
        // and leave earlier pointers dangling.
        static std::vector<std::string> names;
        std::vector<ReplyFaultCase> cases;
        names.reserve(15);
        for (const auto &f : faults)
            for (const auto &src : sources) {
                names.push_back(std::string(f.name) + "_" + src.name);
                cases.push_back({names.back().c_str(), f.fault, src.source, f.forwarded});
            }
        return cases;
    }()),
    [](const auto &info) { return std::string(info.param.name); });

// A PLC that writes every reply twice: a stream client reading one reply per request reads
// each request's own data, never the reply before.
TEST_F(EngineTest, EveryReplyDoubledStillGivesEachTcpReadItsOwnData)
{
    // Every reply comes twice, and twenty one-byte reads run one after another, byte 0x40 + i at
    // 0x1C20 + i. A stale second copy would therefore show as wrong data in the next read.
    startServer();
    plc->withModel([](plcsim::PlcModel &m) {
        m.faults().fault = plcsim::Fault::Doubled;
        for (int i = 0; i < 20; ++i)
            m.setByte(0x1C20 + i, static_cast<std::uint8_t>(0x40 + i));
    });
    auto tcp = tcpClient(Channel::Tcp);
    QByteArray stream;
    for (int i = 0; i < 20; ++i) {
        tcp->write(bytes(plc::buildRequest(1, "50", plc::readRequestData(0x1C20 + i, 1))));
        const std::string want = reply(1, "50", plc::hexField(0x40 + i, 2));
        // Waits until at least one whole reply's length has arrived, keeping any surplus in
        // `stream`.
        ASSERT_TRUE(platform::waitUntil(
            [&] { return (stream += tcp->readAll()).size() >= static_cast<int>(want.size()); },
            kWait, true));
        EXPECT_EQ(plc::stripParity(stream.left(static_cast<int>(want.size())).toStdString()), want)
            << "read " << i;
        // Removes only the reply just checked; a doubled copy would stay at the front and fail the
        // next comparison.
        stream.remove(0, static_cast<int>(want.size()));
    }
    // After the last read nothing may remain: the engine dropped every second copy and logs that
    // it did.
    platform::pumpEventsFor(100);
    EXPECT_TRUE((stream += tcp->readAll()).isEmpty());
    EXPECT_TRUE(waitLog("Bytes besides the PLC reply dropped"));
}

// Frames that are no request the PLC can take never use the line; their sender is named
// once however many it sends, and another sender is served as if nothing happened.
struct RefusalCase {
    const char *name;
    // Sent three times; each copy must be refused before it reaches the line.
    std::string frame;
    Source source;
};

class RefusedFrames : public EngineTest, public ::testing::WithParamInterface<RefusalCase>
{
};

// Three refused frames from one sender must produce exactly one log line naming it. A good frame
// from another address is then served and is the only request the simulator ever sees.
TEST_P(RefusedFrames, NeverReachThePlcAndTheSenderIsNamedOnce)
{
    const auto &c = GetParam();
    startServer();
    std::unique_ptr<QUdpSocket> udp;
    std::unique_ptr<QTcpSocket> tcp;
    if (c.source == Source::Udp)
        udp = udpClient();
    else
        tcp = tcpClient(Channel::Tcp);
    for (int i = 0; i < 3; ++i) {
        if (udp)
            sendUdp(*udp, bytes(c.frame));
        else
            tcp->write(bytes(c.frame));
    }
    // The refusal line must exist before the count below, so that the count checks for duplicates
    // rather than racing a line still on its way.
    ASSERT_TRUE(waitLog("Refused frames from"));
    QUdpSocket other; // another host
    ASSERT_TRUE(other.bind(QHostAddress("127.0.0.2"), 0));
    const std::string good = plc::buildRequest(1, "50", plc::readRequestData(0x1C00, 2));
    sendUdp(other, bytes(good));
    // The data "3412" comes from the two bytes at 0x1C00.
    EXPECT_EQ(plc::stripParity(receiveUdp(other).toStdString()), reply(1, "50", "3412"));
    EXPECT_EQ(plc->requests(), std::vector<std::string>{good});
    // Exactly one line, though three frames were refused; the whole log is printed on failure.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const QString &l) { return l.contains("Refused frames from"); }),
              1)
        << log.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedFrames, ::testing::ValuesIn([] {
                             // Always changes the frame's last character: '0' becomes '1', and
                             // anything else becomes '0'.
                             const auto spoilSum = [](std::string f) {
                                 f.back() = f.back() == '0' ? '1' : '0';
                                 return f;
                             };
                             const struct {
                                 const char *name;
                                 std::string frame;
                             } frames[] = {
                                 {"bad_checksum", spoilSum(plc::buildRequest(1, "50", "1C0002"))},
                                 {"unknown_command", plc::buildRequest(1, "99", "1C0002")},
                                 {"read_without_count", plc::buildRequest(1, "50", "1C00")},
                                 {"junk_between_stx_and_etx", std::string("\x02junk\x03zz")},
                             };
                             // Four frames times two sources make 8 names; as in the reply-fault
                             // table, the reserve keeps the c_str pointers handed to the cases
                             // valid.
                             static std::vector<std::string> names;
                             names.reserve(8);
                             std::vector<RefusalCase> cases;
                             for (const auto &f : frames)
                                 for (const auto &[name, source] :
                                      {std::pair{"udp", Source::Udp},
                                       std::pair{"tcp", Source::Tcp}}) {
                                     names.push_back(std::string(f.name) + "_" + name);
                                     cases.push_back({names.back().c_str(), f.frame, source});
                                 }
                             return cases;
                         }()),
                         [](const auto &info) { return std::string(info.param.name); });

// A datagram beginning "Con" is only written to the log. The engine stays idle, the simulator sees
// no byte, and the serial port is not even opened.
TEST_F(EngineTest, DatagramStartingConIsOnlyLogged)
{
    startServer();
    auto udp = udpClient();
    sendUdp(*udp, "Connect test from a module tool");
    ASSERT_TRUE(waitLog("Connect test from a module tool"));
    EXPECT_FALSE(engine->isBusy());
    EXPECT_TRUE(plc->rawReceived().empty());
    EXPECT_FALSE(engine->isComOpen());
}

// A box runs events while it is open, and a datagram that arrives then is read from inside it.
// The datagrams read in the same batch as the one that raised the box are still served after.
class BoxRunningEvents : public platform::MessageSink
{
  public:
    // Installs itself as the message sink for its lifetime and restores the one it replaced, so
    // boxes raised during a test come here and later ones go back to the earlier sink.
    explicit BoxRunningEvents(std::function<void()> whileOpen)
        : m_whileOpen(std::move(whileOpen)), m_previous(&platform::messageSink())
    {
        platform::setMessageSink(this);
    }
    ~BoxRunningEvents() override { platform::setMessageSink(m_previous); }
    // Runs the callback from inside the first box only, before that box is answered, then returns
    // the box's default answer; later boxes are only counted.
    platform::MessageAnswer show(const platform::Message &message) override
    {
        ++shown;
        if (shown == 1)
            m_whileOpen();
        return message.defaultAnswer;
    }
    int shown = 0;

  private:
    std::function<void()> m_whileOpen;
    platform::MessageSink *m_previous;
};

// Device 1 points at an absent path, so a request fails to open the port and raises a box. Inside
// the box, the real device returns and a fourth sender is served to the end. After the box,
// senders 1 and 2, read in the same batch, must still get their answers; sender 0's outcome is not
// checked.
TEST_F(EngineTest, DatagramsReadWithOneThatRaisedABoxAreServedAfterIt)
{
    startServer();
    const QString device = QString::fromStdString(plc->devicePath());
    ASSERT_TRUE(platform::setSerialDevice(1, config.path() + "/not-plugged-in"));
    const QByteArray frame = bytes(plc::buildRequest(1, "50", plc::readRequestData(0x1C00, 4)));
    const std::string answer = reply(1, "50", "34127856");
    auto late = udpClient();
    QByteArray lateGot;
    // The callback waits for the late sender's reply, so that request is served entirely while the
    // box is open.
    BoxRunningEvents box([&] {
        // The adapter is plugged in while the box is open and another sender asks meanwhile.
        platform::setSerialDevice(1, device);
        sendUdp(*late, frame);
        lateGot = receiveUdp(*late);
    });
    std::vector<std::unique_ptr<QUdpSocket>> senders;
    for (int i = 0; i < 3; ++i) {
        senders.push_back(udpClient());
        sendUdp(*senders.back(), frame); // all three wait on the socket: one batch
    }
    for (std::size_t i = 1; i < senders.size(); ++i)
        EXPECT_EQ(receiveUdp(*senders[i]).toStdString(), answer) << "sender " << i;
    // Only one box, though three requests came before the device returned.
    EXPECT_EQ(box.shown, 1);
    EXPECT_EQ(lateGot.toStdString(), answer);
}

// The connection that sent two frames at once closes while the first one's box is open: its
// second frame goes nowhere (the answer would have nowhere to go) and nothing reads the
// connection's freed record.
TEST_F(EngineTest, FramesOfAConnectionThatClosedDuringABoxAreDropped)
{
    // Two frames arrive in one write, and the first raises the box. Inside it, the client aborts
    // and the engine must forget the peer before the box returns. Afterwards neither frame may
    // reach the simulator, and the engine must be idle.
    startServer();
    const QString device = QString::fromStdString(plc->devicePath());
    ASSERT_TRUE(platform::setSerialDevice(1, config.path() + "/not-plugged-in"));
    auto tcp = tcpClient(Channel::Tcp);
    BoxRunningEvents box([&] {
        platform::setSerialDevice(1, device);
        tcp->abort();
        EXPECT_TRUE(platform::waitUntil([&] { return engine->peer(Channel::Tcp).isEmpty(); },
                                        kWait, true));
    });
    const std::string frame = plc::buildRequest(1, "50", plc::readRequestData(0x1C00, 2));
    tcp->write(bytes(frame + frame));
    ASSERT_TRUE(platform::waitUntil([&] { return box.shown > 0; }, kWait, true));
    // A condition that never holds turns waitUntil into a plain 200 ms pause, giving any wrongly
    // kept frame time to go out.
    platform::waitUntil([] { return false; }, 200, true);
    EXPECT_FALSE(engine->isBusy());
    EXPECT_TRUE(plc->requests().empty());
}

// A 60 s reply timer and a silent PLC keep the first request current for the whole test, so each
// later frame waits in the queue. Ten fit; the eleventh is dropped with a log line.
TEST_F(EngineTest, EleventhWaitingRequestIsDroppedWithTheQueueFullLine)
{
    startServer({.replyMs = 60000});
    plc->withModel([](plcsim::PlcModel &m) { m.faults().fault = plcsim::Fault::Silent; });
    auto udp = udpClient();
    const QByteArray frame = bytes(plc::buildRequest(1, "03"));
    sendUdp(*udp, frame); // becomes the current request
    ASSERT_TRUE(platform::waitUntil([&] { return engine->isBusy(); }, kWait, true));
    for (int i = 0; i < 11; ++i)
        sendUdp(*udp, frame);
    // The message text starts with a space because the logged line starts with the time, as the
    // pattern below requires.
    ASSERT_TRUE(waitLog(" Warnning! Queue Full. Discard packet."));
    EXPECT_EQ(engine->queuedCount(), 10);
    // The ASSERT on waitLog above guarantees a match, so dereferencing `line` is valid here.
    const auto line = std::find_if(log.begin(), log.end(),
                                   [](const QString &l) { return l.contains("Queue Full"); });
    // The whole line: hh:mm:ss, one space, the message, and nothing after it.
    EXPECT_TRUE(
        QRegularExpression("^\\d\\d:\\d\\d:\\d\\d Warnning! Queue Full\\. Discard packet\\.$")
            .match(*line)
            .hasMatch())
        << line->toStdString();
}

// Under a 150 ms timer with two silent turns, the first request is written, written again, then
// given up; the second, queued meanwhile, is answered. The 14 bytes are the reply with four data
// characters, and the first request gets nothing on the stream.
TEST_F(EngineTest, SilentPlcGetsTheFrameTwiceThenTheNextRequestGoesOut)
{
    startServer({.replyMs = 150});
    plc->withModel([](plcsim::PlcModel &m) {
        m.faults().fault = plcsim::Fault::Silent;
        m.faults().count = 2; // the first request's two writes go unanswered
    });
    auto tcp = tcpClient(Channel::Tcp);
    const std::string first = plc::buildRequest(1, "03");
    const std::string second = plc::buildRequest(1, "50", plc::readRequestData(0x1C00, 2));
    tcp->write(bytes(first));
    ASSERT_TRUE(platform::waitUntil([&] { return engine->isBusy(); }, kWait, true));
    tcp->write(bytes(second));
    EXPECT_EQ(receiveTcp(*tcp, 14).toStdString(), reply(1, "50", "3412"));
    // The simulator's list proves the write count: two of the first request, one of the second.
    EXPECT_EQ(plc->requests(), (std::vector<std::string>{first, first, second}));
    EXPECT_TRUE(logHas(" Warnning! PLC no Response."));
}

// A PLC slower than the reply timer and its resend: the first request is given up, but its
// late answer teaches the PLC's pace, so the client's repeat and every later request are
// written once and answered with their own data.
TEST_F(EngineTest, ASteadySlowPlcIsAskedOnceARequestOnceItsPaceIsKnown)
{
    // A 250 ms PLC against a 100 ms timer: both the first request and its resend time out before
    // the answer comes.
    startServer({.replyMs = 100});
    plc->withModel([](plcsim::PlcModel &m) {
        m.faults().delayMs = 250;
        for (int i = 0; i < 5; ++i)
            m.setByte(0x1C10 + i, static_cast<std::uint8_t>(0xB0 + i));
    });
    auto udp = udpClient();
    // Sends one read and waits up to 2 s, well past the PLC's 250 ms, for the reply; an empty
    // string stands for the client giving up.
    const auto ask = [&](int i) {
        sendUdp(*udp, bytes(plc::buildRequest(1, "50", plc::readRequestData(0x1C10 + i, 1))));
        if (!platform::waitUntil([&] { return udp->hasPendingDatagrams(); }, 2000, true))
            return std::string(); // the client's own time-out
        return plc::stripParity(udp->receiveDatagram().data().toStdString());
    };
    // The answer to this first request comes too late to be delivered.
    EXPECT_EQ(ask(0), std::string()); // written twice, given up
    // Starting again at i = 0, every read must now come back at the first try with byte 0xB0 + i.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ask(i), reply(1, "50", plc::hexField(0xB0 + i, 2))) << "request " << i;
    // Twice for the one given up, then once each (12 if every request went out twice).
    EXPECT_GE(plc->requests().size(), 7u);
    EXPECT_LT(plc->requests().size(), 10u);
}

TEST_F(EngineTest, KnownReplyLengthEndsTheCollectionWithoutAQuietGap)
{
    // With a gap no test would wait for, only the expected length can end the collection:
    // for a frame with its parity bits and for a plain one alike.
    startServer({.quietGapMs = 600000});
    auto udp = udpClient();
    const std::string frame = plc::buildRequest(1, "50", plc::readRequestData(0x1C00, 4));
    // Both forms of the frame must bring back the full 18-byte reply within kWait, far short of
    // the 600 s gap.
    for (const std::string &sent : {plc::addEvenParity(frame), frame}) {
        sendUdp(*udp, bytes(sent));
        EXPECT_EQ(receiveUdp(*udp).size(), 18);
    }
}

// A frame is forwarded when it is whole, however the TCP stream cuts it.
TEST_F(EngineTest, TcpFrameSplitOverTwoArrivalsIsForwardedWhole)
{
    startServer();
    auto tcp = tcpClient(Channel::Tcp);
    const std::string frame = plc::buildRequest(1, "50", plc::readRequestData(0x1C00, 2));
    // Five characters, a flush and a 50 ms pause make the frame arrive in two pieces; the engine
    // must forward it only once it is whole.
    tcp->write(bytes(frame.substr(0, 5)));
    tcp->flush();
    platform::waitUntil([] { return false; }, 50, true);
    tcp->write(bytes(frame.substr(5)));
    EXPECT_EQ(plc::stripParity(receiveTcp(*tcp, 14).toStdString()), reply(1, "50", "3412"));
    // One request: the first piece was never sent on alone.
    EXPECT_EQ(plc->requests(), std::vector<std::string>{frame});
}

TEST_F(EngineTest, LateBytesAfterAGivenUpRequestReachNobody)
{
    // Two silent turns under a 100 ms timer make the engine give up the first request and log it.
    startServer({.replyMs = 100});
    plc->withModel([](plcsim::PlcModel &m) {
        m.faults().fault = plcsim::Fault::Silent;
        m.faults().count = 2;
    });
    auto udp = udpClient();
    sendUdp(*udp, bytes(plc::buildRequest(1, "03")));
    ASSERT_TRUE(waitLog("PLC no Response."));
    // inject puts bytes on the line unasked, here a complete answer to the request already given
    // up.
    plc->inject(plc::buildResponse(1, "03", "00", "0000")); // the answer, far too late
    // The next request's reply must come back alone; hasPendingDatagrams right after it shows the
    // late answer was not delivered too.
    sendUdp(*udp, bytes(plc::buildRequest(1, "50", plc::readRequestData(0x1C00, 2))));
    // Only the second request's own answer arrives.
    EXPECT_EQ(receiveUdp(*udp).toStdString(), reply(1, "50", "3412"));
    EXPECT_FALSE(udp->hasPendingDatagrams());
}

// The device goes away under the open port and comes back under the same number: the
// request in hand is answered as unanswered and the next one opens the new device.
TEST_F(EngineTest, LineThatFailsMidRunRecoversWithoutARestart)
{
    // Transaction 1 is answered with the 11-byte data reply.
    startServer({.replyMs = 100});
    auto mb = tcpClient(Channel::Modbus);
    mb->write(bytes(mbapRead(1)));
    ASSERT_EQ(receiveTcp(*mb, 11).size(), 11);
    // Destroying the simulator removes the pseudo-terminal from under the engine.
    plc.reset(); // the simulator stops: the device is gone
    mb->write(bytes(mbapRead(2)));
    // No PLC: exception 0x0B for this request.
    EXPECT_EQ(receiveTcp(*mb, 9).toStdString(),
              std::string("\x00\x02\x00\x00\x00\x03\x01\x83\x0B", 9));
    // The failed request must be finished before the device returns, so the next request finds the
    // port to open again.
    EXPECT_TRUE(platform::waitUntil([&] { return !engine->isBusy(); }, kWait, true));
    // The new simulator may have a different path, so device 1 is pointed at it again. The value
    // 0x4321 proves the answer comes from the new device: bytes 0x21 0x43 end the reply.
    plc = std::make_unique<plcsim::PtyPlc>(
        plcsim::PtyOptions{.station = 1, .demo = false, .parityBit = true});
    ASSERT_TRUE(platform::setSerialDevice(1, QString::fromStdString(plc->devicePath())));
    plc->withModel([](plcsim::PlcModel &m) { m.setValue(0x1C00, 2, 0x4321); });
    mb->write(bytes(mbapRead(3)));
    EXPECT_EQ(receiveTcp(*mb, 11).toStdString(),
              std::string("\x00\x03\x00\x00\x00\x05\x01\x03\x02\x21\x43", 11));
}

// A second connection on the TCP channel drops the first. The newcomer is served, and the log
// names its address right after the fixed text.
TEST_F(EngineTest, NewTcpPeerReplacesTheOldOne)
{
    startServer();
    auto first = tcpClient(Channel::Tcp);
    // Connected by hand, since tcpClient's check on the engine's peer would already hold for the
    // first connection.
    auto second = std::make_unique<QTcpSocket>();
    second->connectToHost(QHostAddress::LocalHost, engine->localPort(Channel::Tcp));
    ASSERT_TRUE(platform::waitUntil(
        [&] { return first->state() == QAbstractSocket::UnconnectedState; }, kWait, true));
    second->write(bytes(plc::buildRequest(1, "03")));
    EXPECT_EQ(receiveTcp(*second, 14).size(), 14);
    EXPECT_TRUE(logHas(" TCP User Connected127.0.0.1"));
}

// A connection replaced by a newer one loses the requests it still had waiting; the one on
// the line finishes, its answer going nowhere.
TEST_F(EngineTest, ReplacedConnectionsWaitingRequestsNeverReachThePlc)
{
    startServer();
    // A 200 ms PLC delay keeps the first request on the line while two more queue behind it.
    plc->withModel([](plcsim::PlcModel &m) { m.faults().delayMs = 200; });
    auto first = tcpClient(Channel::Tcp);
    const std::string waiting = plc::buildRequest(1, "50", plc::readRequestData(0x1C00, 2));
    first->write(bytes(waiting));
    ASSERT_TRUE(platform::waitUntil([&] { return engine->isBusy(); }, kWait, true));
    first->write(bytes(waiting + waiting));
    ASSERT_TRUE(platform::waitUntil([&] { return engine->queuedCount() == 2; }, kWait, true));
    // The replacing connection drops the first one. Its two queued frames must be discarded, the
    // frame already on the line completes unseen, and the newcomer's read of 0x1C02 returns
    // "7856".
    auto second = std::make_unique<QTcpSocket>();
    second->connectToHost(QHostAddress::LocalHost, engine->localPort(Channel::Tcp));
    ASSERT_TRUE(platform::waitUntil(
        [&] { return first->state() == QAbstractSocket::UnconnectedState; }, kWait, true));
    const std::string own = plc::buildRequest(1, "50", plc::readRequestData(0x1C02, 2));
    second->write(bytes(own));
    EXPECT_EQ(receiveTcp(*second, 14).toStdString(), reply(1, "50", "7856"));
    // The simulator sees `waiting` once, then `own`, and nothing else.
    EXPECT_EQ(plc->requests(), (std::vector<std::string>{waiting, own}));
}

// Connections beyond the allowed count, each replacing the last, and their ends leave no
// descriptor open.
TEST_F(EngineTest, ConnectionChurnLeavesNoDescriptorBehind)
{
    // Posted deferred deletes are delivered first, so sockets already scheduled for deletion are
    // gone before the entries of /proc/self/fd are counted. System keeps entries such as socket
    // links in the count.
    const auto openDescriptors = [] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size();
    };
    startServer();
    for (Channel channel : {Channel::Tcp, Channel::Modbus})
        tcpClient(channel)->abort(); // anything made at the first connection is made now
    // The baseline is taken only once both channels report no peer.
    ASSERT_TRUE(platform::waitUntil(
        [&] { return engine->peerCount(Channel::Tcp) + engine->peerCount(Channel::Modbus) == 0; },
        kWait, true));
    const auto before = openDescriptors();
    // Ten rounds of four clients per channel, each new one replacing the one before, after which
    // all are closed.
    for (int round = 0; round < 10; ++round) {
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < 4; ++i)
            for (Channel channel : {Channel::Tcp, Channel::Modbus}) {
                clients.push_back(std::make_unique<QTcpSocket>());
                clients.back()->connectToHost(QHostAddress::LocalHost, engine->localPort(channel));
            }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            ASSERT_TRUE(clients[i]->waitForConnected(kWait));
            // Even-indexed clients get SO_LINGER on with a zero time, so closing them resets the
            // connection; odd ones close with the normal handshake. The engine must free its
            // descriptors for both kinds of end.
            if (i % 2 == 0) { // half reset, half closed in order
                const int fd = static_cast<int>(clients[i]->socketDescriptor());
                const linger now{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            }
        }
        // A short pause lets the engine see the connections before the clients go.
        platform::waitUntil([] { return false; }, 20, true);
        // Destroying the clients closes them.
        clients.clear();
        ASSERT_TRUE(platform::waitUntil(
            [&] { return engine->peer(Channel::Tcp).isEmpty() && engine->peer(Channel::Modbus).isEmpty(); },
            kWait, true));
    }
    // The same count as before the churn: no descriptor is left open.
    EXPECT_EQ(openDescriptors(), before);
}

// Whole frames, a frame split over two arrivals with others between, an empty datagram and
// more datagrams than are read at one turn: each sender gets its own answer, once.
TEST_F(EngineTest, UdpFloodWithASplitFrameBetweenGivesEverySenderItsOwnAnswer)
{
    // Eighty senders each read the byte i stored at 0x1C20 + i. The split sender reads index 80,
    // which the model loop fills because it runs to kSenders + 1.
    constexpr int kSenders = 80;
    startServer();
    plc->withModel([](plcsim::PlcModel &m) {
        for (int i = 0; i < kSenders + 1; ++i)
            m.setByte(0x1C20 + i, static_cast<std::uint8_t>(i));
    });
    const auto ask = [](int i) { return plc::buildRequest(1, "50", plc::readRequestData(0x1C20 + i, 1)); };
    const auto answer = [](int i) { return reply(1, "50", plc::hexField(i, 2)); };
    auto split = udpClient();
    auto empty = udpClient();
    std::vector<std::unique_ptr<QUdpSocket>> senders;
    for (int i = 0; i < kSenders; ++i)
        senders.push_back(udpClient());
    const std::string splitFrame = ask(kSenders);
    // The first 7 characters go out ahead of the flood and the rest after it, so the split frame's
    // two datagrams come from one sender with 80 others between them.
    sendUdp(*split, bytes(splitFrame.substr(0, 7)));
    for (int i = 0; i < kSenders; ++i) {
        sendUdp(*senders[static_cast<std::size_t>(i)], bytes(ask(i)));
        // The empty datagram follows sender 40's frame.
        if (i == kSenders / 2)
            sendUdp(*empty, QByteArray());
    }
    sendUdp(*split, bytes(splitFrame.substr(7)));
    // Each reply holds its sender's own index; sender 5, for instance, gets hexField(5, 2).
    for (int i = 0; i < kSenders; ++i)
        EXPECT_EQ(receiveUdp(*senders[static_cast<std::size_t>(i)]).toStdString(), answer(i)) << i;
    EXPECT_EQ(receiveUdp(*split).toStdString(), answer(kSenders));
    platform::waitUntil([] { return false; }, 50, true);
    for (const auto &s : senders)
        EXPECT_FALSE(s->hasPendingDatagrams());
    EXPECT_FALSE(empty->hasPendingDatagrams());
    // 81 requests: one per sender plus the reassembled split frame; the empty datagram adds none.
    EXPECT_EQ(plc->requests().size(), static_cast<std::size_t>(kSenders + 1));
}

// An arrival holding one whole frame and the start of the next: both go out, in order.
TEST_F(EngineTest, TcpArrivalWithAWholeFrameAndThePartOfAnotherForwardsBoth)
{
    // The first write holds the whole first frame and six characters of the second. The 28 bytes
    // expected are the two 14-byte replies, in order.
    startServer();
    auto tcp = tcpClient(Channel::Tcp);
    const std::string one = plc::buildRequest(1, "50", plc::readRequestData(0x1C00, 2));
    const std::string two = plc::buildRequest(1, "50", plc::readRequestData(0x1C02, 2));
    tcp->write(bytes(one + two.substr(0, 6)));
    tcp->flush();
    platform::waitUntil([] { return false; }, 50, true);
    tcp->write(bytes(two.substr(6)));
    EXPECT_EQ(plc::stripParity(receiveTcp(*tcp, 28).toStdString()),
              reply(1, "50", "3412") + reply(1, "50", "7856"));
    EXPECT_EQ(plc->requests(), (std::vector<std::string>{one, two}));
}

// Traffic lines are absent while the switch is off and appear once it is on.
TEST_F(EngineTest, TrafficLogLinesOnlyWhenSwitchedOn)
{
    startServer();
    auto udp = udpClient();
    const std::string frame = plc::buildRequest(1, "03");
    sendUdp(*udp, bytes(frame));
    ASSERT_FALSE(receiveUdp(*udp).isEmpty());
    EXPECT_FALSE(logHas("cT: "));
    engine->setTrafficLog(true);
    sendUdp(*udp, bytes(frame));
    ASSERT_FALSE(receiveUdp(*udp).isEmpty());
    // The pattern wants a number of up to five digits with an optional fraction, then "cT: ", then
    // each byte of the frame as two hex digits followed by a space, trailing space included.
    const QRegularExpression cT("^\\d{1,5}(\\.\\d+)? cT: 02 30 31 30 33 03 43 37 $");
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const QString &l) {
        return cT.match(l).hasMatch();
    })) << log.join('\n').toStdString();
    // The reply is logged too, under "cR: ", and is checked only by its start.
    EXPECT_TRUE(logHas("cR: 06 30 31 30 33 30 30 "));
}

// With a 200 ms idle time, the port closes after a served request, and a later request opens it
// again.
TEST_F(EngineTest, IdlePortClosesAndReopensOnTheNextWrite)
{
    startServer({.idleCloseMs = 200});
    auto udp = udpClient();
    sendUdp(*udp, bytes(plc::buildRequest(1, "03")));
    ASSERT_FALSE(receiveUdp(*udp).isEmpty());
    // A take reports activity since the previous take; here the port was used in both directions.
    EXPECT_EQ(engine->takeIconState(Channel::Com), IconState::SentReceived);
    ASSERT_TRUE(platform::waitUntil([&] { return !engine->isComOpen(); }, kWait, true));
    // A closed port reads as Down.
    EXPECT_EQ(engine->takeIconState(Channel::Com), IconState::Down);
    sendUdp(*udp, bytes(plc::buildRequest(1, "03")));
    EXPECT_FALSE(receiveUdp(*udp).isEmpty());
}

// --- COM test -------------------------------------------------------------------------------

struct ComTestCase {
    const char *name;
    // Station the test is run for.
    int boxStation;
    // Station the simulator answers as.
    int plcStation;
    bool silent;
    // What run() must return.
    bool passes;
    int probed; // station written into the box, -1 when none
};

class ComTestRun : public EngineTest, public ::testing::WithParamInterface<ComTestCase>
{
};

// The test sends "03" to the station under test. On failure it also sends "15" to station 0, and
// the station found that way, if any, is reported through stationFound.
TEST_P(ComTestRun, LogsOkOrFailAndProbesTheStation)
{
    const auto &c = GetParam();
    startServer();
    // With traffic logging on, the test's own write appears as a cT line.
    engine->setTrafficLog(true);
    plc->withModel([&](plcsim::PlcModel &m) {
        m.setStation(c.plcStation);
        if (c.silent)
            m.faults().fault = plcsim::Fault::Silent;
    });
    ComTest test(*engine);
    int found = -1;
    QObject::connect(&test, &ComTest::stationFound, [&](int s) { found = s; });
    EXPECT_EQ(test.run(c.boxStation), c.passes);
    // The outcome is the last line logged.
    EXPECT_EQ(log.last(), c.passes ? "COM Port testing is OK!" : "COM Port testing is Fail!");
    EXPECT_EQ(found, c.probed);
    std::vector<std::string> expected{plc::buildRequest(c.boxStation, "03")};
    if (!c.passes)
        expected.push_back(plc::buildRequest(0, "15"));
    EXPECT_EQ(plc->requests(), expected);
    EXPECT_TRUE(logHas("cT: " + QString::fromStdString(plc::buildRequest(c.boxStation, "03"))));
}

// "ok" passes; station 5 against a PLC at 7 fails and the probe finds 7; a silent PLC fails and
// the probe finds nothing.
INSTANTIATE_TEST_SUITE_P(Cases, ComTestRun,
                         ::testing::Values(ComTestCase{"ok", 1, 1, false, true, -1},
                                           ComTestCase{"fail_probe_finds_7", 5, 7, false, false, 7},
                                           ComTestCase{"fail_silent", 1, 1, true, false, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Port 16 mapped to an absent path: the test fails with exactly one box, whose text ends with that
// port's name.
TEST_F(EngineTest, ComTestOnAMissingPortWarnsAndFails)
{
    startServer();
    engine->setComPort(16); // /dev/ttyS15 is unmapped and absent in the test
    ASSERT_TRUE(platform::setSerialDevice(16, config.path() + "/no-such-device"));
    EXPECT_FALSE(ComTest(*engine).run(0));
    ASSERT_EQ(messages.messages().size(), 1);
    EXPECT_TRUE(messages.messages()[0].text.endsWith(" (COM16)"));
    EXPECT_EQ(log.last(), "COM Port testing is Fail!");
}

// A port that opens but will not take the frame (its output is suspended) says so once; the
// station probe is not tried on it.
TEST_F(EngineTest, ComTestOnAPortThatCannotBeWrittenWarnsOnce)
{
    startServer();
    testenv::QuietPty pty;
    ASSERT_FALSE(pty.path().isEmpty());
    ASSERT_TRUE(platform::setSerialDevice(2, pty.path()));
    engine->setComPort(2);
    // A second descriptor on the same terminal lets tcflow suspend its output with TCOOFF, so the
    // engine's write cannot go through.
    const int fd = ::open(pty.path().toLocal8Bit().constData(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::tcflow(fd, TCOOFF), 0);
    // Output is resumed and the descriptor closed before the checks below.
    EXPECT_FALSE(ComTest(*engine).run(1));
    ::tcflow(fd, TCOON);
    ::close(fd);
    // Exactly one box, so the probe added no second warning.
    EXPECT_EQ(messages.messages().size(), 1);
    // EXPECT does not stop the test, so the index is guarded against an empty list.
    if (!messages.messages().empty()) {
        EXPECT_TRUE(messages.messages()[0].text.endsWith(" (COM2)"));
    }
    EXPECT_EQ(log.last(), "COM Port testing is Fail!");
}

// --- Modbus through the engine -------------------------------------------------------------

std::string mbap(int transaction, int unit, const std::string &pdu)
{
    // MBAP header: transaction high and low byte, two zero protocol bytes, a length counting the
    // unit byte and the PDU, then the unit. For mbap(2, 1, readRegisters(0, 1)), the PDU is 5
    // bytes, the length 6, and the whole request 12 bytes.
    std::string s;
    s += static_cast<char>(transaction >> 8);
    s += static_cast<char>(transaction & 0xFF);
    // The explicit length is needed: built from the literal alone, the string would stop at its
    // first zero byte.
    s += std::string("\0\0", 2);
    s += static_cast<char>((pdu.size() + 1) >> 8);
    s += static_cast<char>((pdu.size() + 1) & 0xFF);
    s += static_cast<char>(unit);
    return s + pdu;
}

std::string readRegisters(int address, int count)
{
    // Function 3, start address high and low, then a count whose high byte is 0, so counts above
    // 255 do not fit.
    return std::string{3, static_cast<char>(address >> 8), static_cast<char>(address & 0xFF), 0,
                       static_cast<char>(count)};
}

// The first master's request finds no port and raises the box; while it is open the adapter
// is plugged in and a second master is served. Each master gets exactly its own outcome: the
// first its "no response" exception, the second its data and nothing after it.
TEST_F(EngineTest, ARequestServedWhileABoxIsOpenKeepsItsAnswerAndTheFailedOneGetsItsOwn)
{
    // Two Modbus masters at once; configure runs again because SetUp already applied the old
    // settings.
    settings.modbusClients = 2;
    engine->configure(settings);
    startServer();
    const QString device = QString::fromStdString(plc->devicePath());
    ASSERT_TRUE(platform::setSerialDevice(1, config.path() + "/not-plugged-in"));
    auto first = tcpClient(Channel::Modbus);
    auto second = tcpClient(Channel::Modbus);
    QByteArray secondGot;
    // Inside the box, the device returns and the second master's request is served to the end
    // before the first master's failure is answered.
    BoxRunningEvents box([&] {
        platform::setSerialDevice(1, device);
        second->write(bytes(mbap(2, 1, readRegisters(0, 1))));
        secondGot = receiveTcp(*second, 11);
    });
    first->write(bytes(mbap(1, 1, readRegisters(0, 1))));
    // Nine bytes: mbap gives length 3 for the two-byte exception PDU.
    EXPECT_EQ(receiveTcp(*first, 9).toStdString(), mbap(1, 1, std::string("\x83\x0B", 2)));
    EXPECT_EQ(box.shown, 1);
    EXPECT_EQ(secondGot.toStdString(), mbap(2, 1, std::string("\x03\x02\x34\x12", 4)));
    // After a pause, the second master must have nothing more; any leftover is printed in hex.
    platform::waitUntil([] { return false; }, 200, true);
    EXPECT_EQ(second->bytesAvailable(), 0) << second->readAll().toHex().toStdString();
    EXPECT_FALSE(engine->isBusy());
}

TEST_F(EngineTest, PipelinedModbusRequestsAreAnsweredEachWithItsOwnData)
{
    startServer();
    // A 50 ms delay per answer keeps requests arriving while earlier ones are on the line.
    plc->withModel([](plcsim::PlcModel &m) { m.faults().delayMs = 50; });
    auto mb = tcpClient(Channel::Modbus);
    // Two requests in one arrival, a third split over two.
    const std::string third = mbap(3, 1, readRegisters(0, 2));
    // Two whole requests and the first four header bytes of the third, all in one write.
    mb->write(bytes(mbap(1, 1, readRegisters(0, 1)) + mbap(2, 1, readRegisters(1, 1)) +
                    third.substr(0, 4)));
    mb->flush();
    // The rest of the third is sent only once the simulator has a request, so the split spans a
    // request being served.
    ASSERT_TRUE(platform::waitUntil([&] { return plc->requests().size() >= 1; }, kWait, true));
    mb->write(bytes(third.substr(4)));
    // 11 + 11 + 13: a two-register read returns four data bytes, so its reply is 7 + 2 + 4 bytes.
    const QByteArray got = receiveTcp(*mb, 11 + 11 + 13);
    EXPECT_EQ(got.toStdString(), mbap(1, 1, std::string("\x03\x02\x34\x12", 4)) +
                                     mbap(2, 1, std::string("\x03\x02\x78\x56", 4)) +
                                     mbap(3, 1, std::string("\x03\x04\x34\x12\x78\x56", 6)));
}

// Answers leave at once on every kind of connection: with Nagle's rule an answer waits while
// the one before it is unacknowledged, which costs a master that sends its next request
// before reading up to its delayed-ACK time (tens of milliseconds) per answer.
TEST_F(EngineTest, EveryConnectionSendsItsAnswersWithoutNaglesDelay)
{
    // The engine's connected stream sockets, found among its children.
    const auto engineConnections = [&] {
        QList<netbridge::StreamSocket *> up;
        for (auto *s : engine->findChildren<netbridge::StreamSocket *>())
            if (s->isConnected())
                up << s;
        return up;
    };
    // TCP_NODELAY is read from the socket's own descriptor.
    const auto noDelay = [](netbridge::StreamSocket *s) {
        int on = 0;
        socklen_t length = sizeof on;
        ::getsockopt(s->descriptor(), IPPROTO_TCP, TCP_NODELAY, &on, &length);
        return on != 0;
    };

    startServer();
    auto link = tcpClient(Channel::Tcp);
    auto mb = tcpClient(Channel::Modbus);
    // One connection per channel.
    ASSERT_EQ(engineConnections().size(), 2);
    for (auto *s : engineConnections())
        EXPECT_TRUE(noDelay(s)) << s->peerPort();
    // The clients go before the engine switches to client mode.
    link.reset();
    mb.reset();

    // In client mode the engine connects to this server, and that socket too must have Nagle's
    // rule off.
    QTcpServer remote; // client mode: the connection the engine makes
    ASSERT_TRUE(remote.listen(QHostAddress::LocalHost, 0));
    settings.remotePort = remote.serverPort();
    engine->configure(settings);
    ASSERT_TRUE(engine->startMode(false));
    ASSERT_TRUE(platform::waitUntil([&] { return engineConnections().size() == 1; }, kWait, true));
    EXPECT_TRUE(noDelay(engineConnections().front()));
}

TEST_F(EngineTest, ModbusRefusalsAreAnsweredAtOnce)
{
    startServer();
    auto mb = tcpClient(Channel::Modbus);
    // 65 registers: the log line and exception 3, no serial traffic; function 4: exception 1.
    mb->write(bytes(mbap(7, 1, readRegisters(0, 65))));
    // Nine bytes: transaction 7, length 3, unit 1, then 0x83 and code 3.
    EXPECT_EQ(receiveTcp(*mb, 9).toStdString(),
              std::string("\x00\x07\x00\x00\x00\x03\x01\x83\x03", 9));
    EXPECT_TRUE(waitLog("Error: Read up to 64 components!"));
    // Function 4 is answered with 0x84 and code 1.
    mb->write(bytes(mbap(8, 1, std::string("\x04\x00\x00\x00\x01", 5))));
    EXPECT_EQ(receiveTcp(*mb, 9).toStdString(),
              std::string("\x00\x08\x00\x00\x00\x03\x01\x84\x01", 9));
    EXPECT_TRUE(logHas("Wrong Function!"));
    // A request too short for its function: exception 3; the next one is served.
    mb->write(bytes(mbap(9, 1, std::string("\x03\x00", 2)) + mbap(10, 1, readRegisters(0, 1))));
    EXPECT_EQ(receiveTcp(*mb, 9 + 11).toStdString(),
              std::string("\x00\x09\x00\x00\x00\x03\x01\x83\x03", 9) +
                  mbap(10, 1, std::string("\x03\x02\x34\x12", 4)));
    // Only the last read reached the line; the engine answered every refusal itself.
    EXPECT_EQ(plc->requests().size(), 1u);
}

// --- modes and listeners --------------------------------------------------------------------

TEST_F(EngineTest, ClientModeConnectsOutAndReconnectsAfterThePeerCloses)
{
    // Client mode connects out to this listener; the mode is saved as "0" under Server.
    QTcpServer remote;
    ASSERT_TRUE(remote.listen(QHostAddress::LocalHost, 0));
    settings.remotePort = remote.serverPort();
    engine->configure(settings);
    ASSERT_TRUE(engine->startMode(false));
    EXPECT_EQ(platform::getSetting("netbridge", "Settings", "Server"), "0");
    ASSERT_TRUE(platform::waitUntil([&] { return remote.hasPendingConnections(); }, kWait, true));
    std::unique_ptr<QTcpSocket> peer(remote.nextPendingConnection());
    ASSERT_TRUE(waitLog(" TCP User Connected127.0.0.1"));
    // Client mode opens no listeners, so UDP and Modbus report port 0.
    EXPECT_EQ(engine->localPort(Channel::Udp), 0);
    EXPECT_EQ(engine->localPort(Channel::Modbus), 0);

    peer->write(bytes(plc::buildRequest(1, "03")));
    EXPECT_EQ(receiveTcp(*peer, 14).size(), 14);

    // When the remote side closes, the engine logs it and connects again.
    peer->close();
    ASSERT_TRUE(waitLog(" TCP User Close"));
    ASSERT_TRUE(platform::waitUntil([&] { return remote.hasPendingConnections(); }, kWait, true));
}

TEST_F(EngineTest, ClientModeKeepsTryingUntilTheRemoteListens)
{
    // The probe takes a free port and frees it on leaving the block, so nobody listens there.
    quint16 port = 0;
    {
        QTcpServer probe; // a port nobody listens on once the probe is gone
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    settings.remotePort = port;
    engine->configure(settings);
    // Retries every 20 ms.
    engine->setTiming({.reconnectMs = 20});
    ASSERT_TRUE(engine->startMode(false));
    const auto openDescriptors = [] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size();
    };
    // Descriptors are counted only after a few attempts, so what the first attempt sets up is
    // already in the baseline.
    platform::pumpEventsFor(100); // a few refused attempts
    const auto before = openDescriptors();
    platform::pumpEventsFor(300); // more of them leave no descriptor open (one may be trying)
    // One extra descriptor is allowed for an attempt in progress at the second count.
    EXPECT_LE(openDescriptors(), before + 1);
    QTcpServer remote;
    // The same port now listens, and the engine's next attempt must get through.
    ASSERT_TRUE(remote.listen(QHostAddress::LocalHost, port));
    EXPECT_TRUE(platform::waitUntil([&] { return remote.hasPendingConnections(); }, kWait, true));
    EXPECT_TRUE(waitLog(" TCP User Connected127.0.0.1"));
}

// Client mode waits out its pause only after a connect that failed; a connection that was up
// and drops, however it drops, is made again at once.
struct DropCase {
    const char *name;
    bool refused;     // nobody listens: the connect fails
    bool socketError; // the connection fails with an error rather than being closed
};

class ClientDrop : public EngineTest, public ::testing::WithParamInterface<DropCase>
{
};

TEST_P(ClientDrop, PausesOnlyAfterAFailedConnect)
{
    const auto &c = GetParam();
    QTcpServer remote;
    ASSERT_TRUE(remote.listen(QHostAddress::LocalHost, 0));
    settings.remotePort = remote.serverPort();
    if (c.refused)
        remote.close();
    engine->configure(settings);
    // A pause this long cannot end within the test, so a reconnect that does arrive proves no
    // pause was taken.
    engine->setTiming({.reconnectMs = 600000}); // a pause would outlast the test
    ASSERT_TRUE(engine->startMode(false));
    // With nobody listening, the connect fails and a pause must be pending.
    if (c.refused) {
        EXPECT_TRUE(platform::waitUntil([&] { return engine->reconnectPending(); }, kWait, true));
        return;
    }
    ASSERT_TRUE(platform::waitUntil([&] { return remote.hasPendingConnections(); }, kWait, true));
    std::unique_ptr<QTcpSocket> first(remote.nextPendingConnection());
    ASSERT_TRUE(waitLog(" TCP User Connected127.0.0.1"));
    if (c.socketError) {
        const auto sockets = engine->findChildren<netbridge::StreamSocket *>();
        ASSERT_EQ(sockets.size(), 1);
        // The error is raised on the engine's only socket directly, without the remote side
        // closing anything.
        emit sockets.front()->errorOccurred(QAbstractSocket::NetworkError);
    } else {
        first->abort();
    }
    EXPECT_TRUE(platform::waitUntil([&] { return remote.hasPendingConnections(); }, kWait, true));
    // The second connection came without a pause.
    EXPECT_FALSE(engine->reconnectPending());
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientDrop,
                         ::testing::Values(DropCase{"refused", true, false},
                                           DropCase{"peer_closes", false, false},
                                           DropCase{"network_error", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The Modbus port is taken, so the start fails and reports that channel alone, though UDP and TCP
// are already bound. The mode is not saved, one box appears, and the error record goes to the file
// set in SetUp, with CRLF line ends.
TEST_F(EngineTest, ListenerThatCannotBindStopsTheStartWithAnErrorRecord)
{
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    settings.modbusPort = taken.serverPort();
    engine->configure(settings);
    std::vector<Channel> failed;
    QObject::connect(engine.get(), &GatewayEngine::listenerFailed,
                     [&](Channel c) { failed.push_back(c); });
    EXPECT_FALSE(engine->startMode(true));
    EXPECT_EQ(failed, std::vector<Channel>{Channel::Modbus});
    EXPECT_NE(engine->localPort(Channel::Udp), 0);
    EXPECT_NE(engine->localPort(Channel::Tcp), 0);
    // The default "unsaved" comes back only if no value was written.
    EXPECT_EQ(platform::getSetting("netbridge", "Settings", "Server", "unsaved"), "unsaved");
    ASSERT_EQ(messages.messages().size(), 1);
    EXPECT_TRUE(messages.messages()[0].text.contains("pc2plc.chkServer_Click\n"));
    QFile file(config.path() + "/Error.log");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("Position  : pc2plc.chkServer_Click.0\r\n"));
}

// closeChannel drops the listener and its connection. commitPort reopens it on the given port, 0
// meaning any free one, and saves that value.
TEST_F(EngineTest, ChangingAPortFieldClosesThatSocketAndCommittingReopensIt)
{
    startServer();
    auto tcp = tcpClient(Channel::Tcp);
    engine->closeChannel(Channel::Tcp);
    EXPECT_TRUE(platform::waitUntil(
        [&] { return tcp->state() == QAbstractSocket::UnconnectedState; }, kWait, true));
    EXPECT_EQ(engine->localPort(Channel::Tcp), 0);
    EXPECT_TRUE(engine->commitPort(Channel::Tcp, 0));
    EXPECT_NE(engine->localPort(Channel::Tcp), 0);
    EXPECT_EQ(platform::getSetting("netbridge", "Settings", "TcpPort"), "0");
}

// A channel reads Down until something happens on it. After an exchange, the first take reports
// SentReceived and the next Quiet, since nothing happened in between; TCP, with no connection,
// stays Down.
TEST_F(EngineTest, IconStatesFollowTheMarks)
{
    startServer();
    EXPECT_EQ(engine->takeIconState(Channel::Udp), IconState::Down); // silent until a datagram
    auto udp = udpClient();
    sendUdp(*udp, bytes(plc::buildRequest(1, "03")));
    ASSERT_FALSE(receiveUdp(*udp).isEmpty());
    EXPECT_EQ(engine->takeIconState(Channel::Udp), IconState::SentReceived);
    EXPECT_EQ(engine->takeIconState(Channel::Udp), IconState::Quiet);
    EXPECT_EQ(engine->takeIconState(Channel::Tcp), IconState::Down);
}

} // namespace
