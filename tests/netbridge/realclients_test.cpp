// Real Modbus TCP clients from Debian (libmodbus in-process, mbpoll as a process) against the
// netbridge program in headless mode, with the simulated PLC on a pseudo-terminal as COM 1.
// Also the headless start and its clean stop by signal.

#include "platform/portmap.h"
#include "platform/settings.h"
#include "platform/waits.h"
#include "protocol/linkframe.h"
#include "ptyplc.h"
#include "support/testenv.h"
#include "headless_fixture.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#ifdef HAVE_LIBMODBUS
#include <modbus/modbus.h>
#endif

namespace {

using namespace nbtest;

#ifdef HAVE_LIBMODBUS

// One libmodbus call checked end to end: prepare seeds the simulated PLC, call runs the Modbus
// function through netbridge and checks its result, frame is the single link request the PLC may
// see, and check reads PLC memory afterwards; the test skips a null prepare or check.
struct RoundTrip {
    const char *name;
    std::function<void(plcsim::PlcModel &)> prepare;
    std::function<void(modbus_t *)> call; // runs the function and checks what came back
    std::string frame;                    // the link frame the PLC must see
    std::function<void(plcsim::PlcModel &)> check;
};

// For reads ("50") and writes ("60") the frame data is a four-digit hex PLC address, then a byte
// count of two per register, then any written bytes. Coil 3 is bit 515, which is 0x203, so its on
// ("70") and off ("71") frames carry "0203".
const RoundTrip kRoundTrips[] = {
    {"f01_read_coils_Y0_Y7", [](plcsim::PlcModel &m) { m.setByte(64, 0xA5); },
     [](modbus_t *ctx) {
         uint8_t bits[8] = {};
         ASSERT_EQ(modbus_read_bits(ctx, 0, 8, bits), 8) << modbus_strerror(errno);
         // Byte 64 is 0x40, the address in frame "004001", which asks for 1 byte. The byte holds
         // 0xA5 = 1010 0101, so read lowest bit first it gives 1,0,1,0,0,1,0,1.
         const uint8_t expected[8] = {1, 0, 1, 0, 0, 1, 0, 1};
         EXPECT_EQ(std::vector<uint8_t>(bits, bits + 8),
                   std::vector<uint8_t>(expected, expected + 8));
     },
     plc::buildRequest(0, "50", "004001"), nullptr},
    {"f02_read_inputs_X0_X17",
     [](plcsim::PlcModel &m) {
         // 0x3C sets bits 2 to 5 of the first byte, and 0x01 sets bit 0 of the second, which is
         // input 8. The sums below check that those five are on and their neighbours off.
         m.setByte(0, 0x3C);
         m.setByte(1, 0x01);
     },
     [](modbus_t *ctx) {
         uint8_t bits[16] = {};
         ASSERT_EQ(modbus_read_input_bits(ctx, 0, 16, bits), 16) << modbus_strerror(errno);
         EXPECT_EQ(bits[2] + bits[3] + bits[4] + bits[5] + bits[8], 5);
         EXPECT_EQ(bits[0] + bits[1] + bits[6] + bits[7] + bits[9], 0);
     },
     plc::buildRequest(0, "50", "000002"), nullptr},
    {"f03_read_registers_D0_D1",
     [](plcsim::PlcModel &m) {
         // D0 and D1 lie two bytes apart from 0x1C00, so two registers make the frame ask for 4
         // bytes at 1C00.
         m.setValue(0x1C00, 2, 0x1234);
         m.setValue(0x1C02, 2, 0x5678);
     },
     [](modbus_t *ctx) {
         uint16_t regs[2] = {};
         ASSERT_EQ(modbus_read_registers(ctx, 0, 2, regs), 2) << modbus_strerror(errno);
         // PLC memory order: the low byte of D0 comes first.
         EXPECT_EQ(regs[0], 0x3412);
         EXPECT_EQ(regs[1], 0x7856);
     },
     plc::buildRequest(0, "50", "1C0004"), nullptr},
    {"f05_coil_3_on", nullptr,
     [](modbus_t *ctx) { ASSERT_EQ(modbus_write_bit(ctx, 3, 1), 1) << modbus_strerror(errno); },
     plc::buildRequest(0, "70", "0203"), [](plcsim::PlcModel &m) { EXPECT_TRUE(m.bit(515)); }},
    {"f05_coil_3_off", [](plcsim::PlcModel &m) { m.setBit(515, true); },
     [](modbus_t *ctx) { ASSERT_EQ(modbus_write_bit(ctx, 3, 0), 1) << modbus_strerror(errno); },
     plc::buildRequest(0, "71", "0203"), [](plcsim::PlcModel &m) { EXPECT_FALSE(m.bit(515)); }},
    {"f06_register_8759", nullptr,
     [](modbus_t *ctx) {
         // Register 8759 lands at byte 6878 (hex 1ADE, the frame's address), not at 0x1C00 plus
         // twice the register number. Its value keeps the order it was sent in, 0x12 then 0x34.
         ASSERT_EQ(modbus_write_register(ctx, 8759, 0x1234), 1) << modbus_strerror(errno);
     },
     plc::buildRequest(0, "60", "1ADE021234"),
     [](plcsim::PlcModel &m) {
         EXPECT_EQ(m.byteAt(6878), 0x12);
         EXPECT_EQ(m.byteAt(6879), 0x34);
     }},
    {"f15_coils_at_8", nullptr,
     [](modbus_t *ctx) {
         // Read lowest bit first, the first eight values make 0xA5 and the next eight make 0x5A.
         // Coil 8 starts at byte 65 (hex 41), one past the byte that holds coils 0 to 7.
         uint8_t bits[16] = {1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0};
         ASSERT_EQ(modbus_write_bits(ctx, 8, 16, bits), 16) << modbus_strerror(errno);
     },
     plc::buildRequest(0, "60", "004102A55A"),
     [](plcsim::PlcModel &m) {
         EXPECT_EQ(m.byteAt(65), 0xA5);
         EXPECT_EQ(m.byteAt(66), 0x5A);
     }},
    {"f16_registers_D0_D1", nullptr,
     [](modbus_t *ctx) {
         // Each register travels high byte first, so the PLC gets 01 02 03 04 at 0x1C00. Read back
         // as one 4-byte value stored low byte first, that is 0x04030201.
         const uint16_t regs[2] = {0x0102, 0x0304};
         ASSERT_EQ(modbus_write_registers(ctx, 0, 2, regs), 2) << modbus_strerror(errno);
     },
     plc::buildRequest(0, "60", "1C000401020304"),
     [](plcsim::PlcModel &m) { EXPECT_EQ(m.value(0x1C00, 4), 0x04030201); }},
};

class LibmodbusRoundTrips : public RealClients, public ::testing::WithParamInterface<RoundTrip>
{
};

TEST_P(LibmodbusRoundTrips, GiveTheExactLinkFrame)
{
    const auto &c = GetParam();
    // The seeding comes after startAll, so it goes into the simulated PLC that netbridge is
    // talking to.
    startAll();
    if (c.prepare)
        plc->withModel(c.prepare);
    ModbusClient client(netbridge->modbusPort);
    ASSERT_TRUE(client.connected);
    c.call(client.ctx);
    // Exactly one frame: each Modbus function must become a single link request, with nothing
    // extra or repeated.
    EXPECT_EQ(plc->requests(), std::vector<std::string>{c.frame});
    if (c.check)
        plc->withModel(c.check);
}

// Each row is named by its name field, so a failure shows which function broke.
INSTANTIATE_TEST_SUITE_P(Functions, LibmodbusRoundTrips, ::testing::ValuesIn(kRoundTrips),
                         [](const auto &info) { return std::string(info.param.name); });

// A request sent byte for byte, with the exception function and code the answer must carry and the
// line netbridge must log.
struct ExceptionCase {
    const char *name;
    std::vector<uint8_t> pdu; // unit + function + data
    uint8_t function, code;
    const char *logLine;
};

// e02_coils_at_4 starts coils at 4, which is not a multiple of 8. e03_count_past_data declares 200
// data bytes where only two follow.
const ExceptionCase kExceptions[] = {
    {"e01_function_4", {1, 4, 0, 0, 0, 1}, 0x84, 1, "Wrong Function!"},
    {"e02_spec_d", {1, 6, 0x22, 0x38, 0, 1}, 0x86, 2, "SpecD can't write!"},
    {"e02_spec_m", {1, 5, 0x1D, 0x00, 0xFF, 0}, 0x85, 2, "SpecM can't write!"},
    {"e02_coils_at_4", {1, 15, 0, 4, 0, 16, 2, 1, 2}, 0x8F, 2, "Wrong Address, Multiple of 8!"},
    {"e03_count_past_data", {1, 15, 0, 8, 0, 16, 200, 1, 2}, 0x8F, 3, "Wrong Length!"},
    // Exception 12 is no Modbus code: masters report it as invalid; 3 is what they expect.
    {"e03_quantity_12", {1, 15, 0, 8, 0, 12, 2, 1, 2}, 0x8F, 3, "Wrong Length, Multiple of 8!"},
};

class LibmodbusExceptions : public RealClients, public ::testing::WithParamInterface<ExceptionCase>
{
};

TEST_P(LibmodbusExceptions, AnswerNineBytesAndLogTheLine)
{
    const auto &c = GetParam();
    startAll();
    ModbusClient client(netbridge->modbusPort);
    ASSERT_TRUE(client.connected);
    // A raw request lets the test send byte counts and quantities that libmodbus's own write
    // functions would compute correctly.
    ASSERT_GT(modbus_send_raw_request(client.ctx, c.pdu.data(), static_cast<int>(c.pdu.size())), 0);
    uint8_t response[MODBUS_TCP_MAX_ADU_LENGTH] = {};
    const int n = modbus_receive_confirmation(client.ctx, response);
    // Nine bytes are the 7-byte Modbus TCP header (transaction, protocol, length, unit) plus the
    // exception function and code. The length of 3 counts unit, function and code, and the
    // function is the request's plus 0x80, e.g. 4 becomes 0x84.
    ASSERT_EQ(n, 9) << modbus_strerror(errno);
    EXPECT_EQ(response[4], 0);
    EXPECT_EQ(response[5], 3);
    EXPECT_EQ(response[6], 1);
    EXPECT_EQ(response[7], c.function);
    EXPECT_EQ(response[8], c.code);
    EXPECT_TRUE(netbridge->waitOutput(c.logLine)) << netbridge->output.toStdString();
    // netbridge refuses each of these itself, and no frame reaches the PLC.
    EXPECT_TRUE(plc->requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Codes, LibmodbusExceptions, ::testing::ValuesIn(kExceptions),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RealClients, SixtyFourRegistersServedSixtyFiveRefused)
{
    startAll();
    {
        // The first client lives in its own scope, so it is closed before the second one connects.
        ModbusClient client(netbridge->modbusPort);
        ASSERT_TRUE(client.connected);
        uint16_t regs[65] = {};
        ASSERT_EQ(modbus_read_registers(client.ctx, 0, 64, regs), 64) << modbus_strerror(errno);
        // 64 registers are 128 bytes, hex 80, the last two digits of the frame.
        EXPECT_EQ(plc->requests(), std::vector<std::string>{plc::buildRequest(0, "50", "1C0080")});
    }
    ModbusClient client(netbridge->modbusPort, 1, 1000);
    ASSERT_TRUE(client.connected);
    uint16_t regs[65] = {};
    EXPECT_EQ(modbus_read_registers(client.ctx, 0, 65, regs), -1);
    // EMBXILVAL is how libmodbus reports exception code 3, illegal data value.
    EXPECT_EQ(errno, EMBXILVAL);
    EXPECT_TRUE(netbridge->waitOutput("Error: Read up to 64 components!"));
    // The count stays at 1: the 65-register request never reached the PLC.
    EXPECT_EQ(plc->requests().size(), 1u);
}

// box is the text handed to startAll, plcStation is the simulated PLC's own station, and
// frameStation is the station the link frame must carry.
struct StationCase {
    const char *name;
    const char *box;
    int plcStation;
    int frameStation;
};

class StationBox : public RealClients, public ::testing::WithParamInterface<StationCase>
{
};

TEST_P(StationBox, DecidesBetweenStationZeroAndTheUnit)
{
    const auto &c = GetParam();
    startAll(c.box, c.plcStation);
    plc->withModel([](plcsim::PlcModel &m) { m.setValue(0x1C00, 2, 0x0102); });
    ModbusClient client(netbridge->modbusPort, 5);
    ASSERT_TRUE(client.connected);
    uint16_t reg = 0;
    ASSERT_EQ(modbus_read_registers(client.ctx, 0, 1, &reg), 1) << modbus_strerror(errno);
    // The PLC holds 0x0102 low byte first, so the master reads 0x0201.
    EXPECT_EQ(reg, 0x0201);
    // With box "0" the frame carries station 0 even though unit 5 asked and the PLC is station 1.
    // With box "1" it carries unit 5, which the PLC at station 5 answers.
    EXPECT_EQ(lastFrame(), plc::buildRequest(c.frameStation, "50", "1C0002"));
}

INSTANTIATE_TEST_SUITE_P(Unit5, StationBox,
                         ::testing::Values(StationCase{"box_0_plc_1", "0", 1, 0},
                                           StationCase{"box_1_plc_5", "1", 5, 5}),
                         [](const auto &info) { return std::string(info.param.name); });

#endif // HAVE_LIBMODBUS

TEST_F(RealClients, MbpollReadsAndWritesThroughNetbridge)
{
    const QString mbpoll = QStandardPaths::findExecutable("mbpoll");
    // The test is skipped, not failed, where the tool is absent.
    if (mbpoll.isEmpty())
        GTEST_SKIP() << "mbpoll is not installed (Debian package mbpoll)";
    startAll();
    plc->withModel([](plcsim::PlcModel &m) { m.setValue(0x1C00 + 2 * 10, 2, 0x3039); });
    // Each call is one mbpoll process. -1 polls once, -0 makes the given reference the Modbus
    // address itself, and -o 3 sets a timeout of 3 seconds.
    const auto run = [&](const QStringList &args) {
        QProcess p;
        p.start(mbpoll, QStringList{"-m", "tcp", "-p", QString::number(netbridge->modbusPort), "-1",
                                    "-0", "-o", "3"} +
                            args);
        EXPECT_TRUE(p.waitForFinished(kWait));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return QString::fromUtf8(p.readAllStandardOutput());
    };
    // Register 10 is D10; the PLC holds 0x3039 low byte first, so the master reads 0x3930.
    EXPECT_TRUE(
        run({"-t", "4:hex", "-r", "10", "-c", "1", "127.0.0.1"}).contains("[10]: \t0x3930"));
    EXPECT_EQ(lastFrame(), plc::buildRequest(0, "50", "1C1402"));
    // 258 is 0x0102, so the frame writes 2 bytes, 01 02, at 0x1C16, which is 0x1C00 + 2 × 11.
    run({"-t", "4", "-r", "11", "127.0.0.1", "258"});
    EXPECT_EQ(lastFrame(), plc::buildRequest(0, "60", "1C16020102"));
    // Setting coil 3 to 1 gives the same "70" frame at 0203 as libmodbus's function 5.
    run({"-t", "0", "-r", "3", "127.0.0.1", "1"});
    EXPECT_EQ(lastFrame(), plc::buildRequest(0, "70", "0203"));
}

TEST_F(RealClients, HeadlessStopsCleanlyOnEachSignal)
{
    // Each signal gets its own netbridge and PLC. Both are reset at the end of the pass so that
    // the next startAll builds new ones.
    for (int sig : {SIGINT, SIGTERM}) {
        startAll();
        const quint16 modbusPort = netbridge->modbusPort;
        ::kill(static_cast<pid_t>(netbridge->process.processId()), sig);
        ASSERT_TRUE(netbridge->process.waitForFinished(kWait));
        EXPECT_EQ(netbridge->process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(netbridge->process.exitCode(), 0);
        // Reading after the exit collects the shutdown lines that waitOutput had not yet taken in.
        netbridge->output += QString::fromUtf8(netbridge->process.readAllStandardOutput());
        EXPECT_TRUE(netbridge->output.contains(QString("stopped by signal %1").arg(sig)));
        QTcpServer again; // the listener is gone with the process
        // Binding the same port succeeds only once netbridge's Modbus listener has been released.
        EXPECT_TRUE(again.listen(QHostAddress::LocalHost, modbusPort));
        netbridge.reset();
        plc.reset();
    }
}

// Run by systemd, the journal stamps each line, so netbridge leaves out its own clock time;
// run elsewhere, the line keeps it.
TEST_F(RealClients, HeadlessLeavesTheClockTimeToTheJournal)
{
    // The PLC on COM 1 is made here rather than by startAll, because each pass starts its own
    // Headless with its own environment.
    plc = std::make_unique<plcsim::PtyPlc>();
    ASSERT_TRUE(plc->isValid()) << plc->error();
    ASSERT_TRUE(platform::setSerialDevice(1, QString::fromStdString(plc->devicePath())));
    for (const bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "under the journal" : "on a terminal");
        Headless h(config, "0");
        QProcessEnvironment env = h.process.processEnvironment();
        if (journal)
            env.insert("JOURNAL_STREAM", "8:12345");
        else
            env.remove("JOURNAL_STREAM");
        h.process.setProcessEnvironment(env);
        ASSERT_TRUE(h.start()) << h.process.readAllStandardError().toStdString();
        QTcpSocket client;
        // A plain connection to the TCP port is enough to make netbridge log "User Connected".
        client.connectToHost(QHostAddress::LocalHost, h.tcpPort);
        ASSERT_TRUE(h.waitOutput("User Connected")) << h.output.toStdString();
        const QString line = h.output.split('\n').filter("User Connected").first();
        // A stamp is HH:MM:SS and a space directly before the message.
        const bool stamped = QRegularExpression("^\\d\\d:\\d\\d:\\d\\d TCP User Connected")
                                 .match(line).hasMatch();
        EXPECT_EQ(stamped, !journal) << line.toStdString();
        EXPECT_EQ(line.startsWith("TCP User Connected"), journal) << line.toStdString();
    }
}

// Without a display the window cannot open: one line says so and points to --headless;
// --version needs no display either.
TEST(NetbridgeProgram, WithoutADisplaySaysSoAndNamesHeadless)
{
    // Without these three variables Qt finds no platform with a display to open the window on.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(name);
    const auto run = [&](const QStringList &args) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(testenv::binaryDir() + "/netbridge", args);
        EXPECT_TRUE(p.waitForFinished(kWait));
        // stdout and stderr are joined, so the check holds whichever stream the line goes to.
        return std::pair{p.exitCode(), QString::fromUtf8(p.readAllStandardOutput() +
                                                         p.readAllStandardError())};
    };
    const auto [windowCode, windowText] = run({});
    EXPECT_EQ(windowCode, 1);
    // Exactly one newline: the complaint is a single line.
    EXPECT_EQ(windowText.count('\n'), 1) << windowText.toStdString();
    EXPECT_TRUE(windowText.contains("no display") && windowText.contains("--headless"))
        << windowText.toStdString();
    const auto [versionCode, versionText] = run({"--version"});
    EXPECT_EQ(versionCode, 0);
    EXPECT_TRUE(versionText.startsWith("netbridge ")) << versionText.toStdString();
}

TEST_F(RealClients, HeadlessHelpAndAListenerThatCannotStart)
{
    QProcess help;
    help.start(testenv::binaryDir() + "/netbridge", {"--help"});
    ASSERT_TRUE(help.waitForFinished(kWait));
    EXPECT_EQ(help.exitCode(), 0);
    const QByteArray helpText = help.readAllStandardOutput();
    EXPECT_TRUE(helpText.contains("--headless"));
    EXPECT_TRUE(helpText.contains("Exit status:"));

    plc = std::make_unique<plcsim::PtyPlc>();
    Headless h(config, "0");
    // Holding the port makes netbridge's Modbus listener fail to bind.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, h.modbusPort));
    h.process.start();
    ASSERT_TRUE(h.process.waitForFinished(kWait));
    // A failed start exits with 1, names the handler on stderr and writes Error.log under the
    // temporary data folder.
    EXPECT_EQ(h.process.exitCode(), 1);
    EXPECT_TRUE(h.process.readAllStandardError().contains("pc2plc.chkServer_Click"));
    QFile log(config.path() + "/data/Oltan/netbridge/Error.log");
    EXPECT_TRUE(log.exists());
}

} // namespace
