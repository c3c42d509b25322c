// The modcfg command line against the simulated module on a pseudo-terminal: options, JSON
// and exit statuses are a contract with users' scripts.

#include "modcfg/cfgfile.h"
#include "modcfg/message.h"

#include "platform/portmap.h"
#include "platform/waits.h"
#include "ptymodule.h"
#include "support/jsonlines.h"
#include "support/testenv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <functional>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace modcfg;

namespace {

// Outcome of one modcfg run. code stays -1 when the run had to be killed after its 20-second wait,
// so any check on an exit status then fails.
struct Result {
    int code = -1;
    QString out, err;
};

// Each test gets a fresh simulated module behind a pseudo-terminal, reachable as COM 4. m_config
// gives it a temporary configuration directory that the port mapping and saved files use.
class CommandLine : public ::testing::Test
{
protected:
    // The address, name and version set here are the ones the discovery test reads back. The
    // password "pw" is what every --password option below sends.
    void SetUp() override
    {
        enetsim::ModuleState state =
            enetsim::defaultModule(IpToLong("198.51.100.20"), "PLANT7", "1.5.0");
        state.password = "pw";
        enetsim::ModuleModel model(state, TextCodec("CP1252"));
        model.setRestartMs(0);
        m_module = std::make_unique<enetsim::PtyModule>(model);
        // If the pseudo-terminal could not be opened, the test stops here, before COM 4 is mapped
        // to anything.
        ASSERT_TRUE(m_module->isValid());
        // Maps COM 4 to the pseudo-terminal's device path, so both "--com 4" and the "com:4"
        // target reach the simulated module.
        platform::setSerialDevice(4, QString::fromStdString(m_module->devicePath()));
    }
    // Runs the built modcfg binary and collects its exit code and both output streams as UTF-8. A
    // run still going after 20 s is killed and reaped, and the Result keeps code -1 with empty
    // text.
    Result modcfg(const QStringList &args)
    {
        QProcess p;
        p.start(testenv::binaryDir() + "/modcfg", args);
        Result r;
        if (!p.waitForFinished(20000)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        r.code = p.exitCode();
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }
    // Runs f on the module's model through withModel and hands back f's result. Tests use it to
    // read or change the state the module serves between two modcfg runs.
    template <typename F> auto module(F &&f) { return m_module->withModel(f); }

    // Declared before m_module, so it is destroyed after the module.
    testenv::TempConfig m_config;
    std::unique_ptr<enetsim::PtyModule> m_module;
};

} // namespace

TEST_F(CommandLine, DiscoverOverTheComPortAsJson)
{
    // With --json, modcfg prints one JSON object per module found. jsonLines puts any line it
    // could not take as an object of its own into bad.
    const Result r = modcfg({"--discover", "--com", "4", "--json"});
    ASSERT_EQ(r.code, 0) << qPrintable(r.err);
    QString bad;
    const QJsonArray modules = testenv::jsonLines(r.out, &bad);
    EXPECT_TRUE(bad.isEmpty()) << "not a JSON object on a line of its own: " << qPrintable(bad);
    ASSERT_EQ(modules.size(), 1);
    const QJsonObject m = modules[0].toObject();
    EXPECT_EQ(m["name"].toString(), "PLANT7");
    EXPECT_EQ(m["ip"].toString(), "198.51.100.20");
    // SetUp does not set the mask, serial parameters, internetConfig or myLinkIp, so these values
    // come from defaultModule.
    EXPECT_EQ(m["mask"].toString(), "255.255.255.0");
    EXPECT_EQ(m["version"].toString(), "1.5.0");
    EXPECT_EQ(m["baud"].toInt(), 19200);
    EXPECT_EQ(m["dataBits"].toInt(), 7);
    EXPECT_EQ(m["stopBits"].toInt(), 1);
    EXPECT_EQ(m["internetConfig"].toBool(), false);
    EXPECT_EQ(m["myLinkIp"].toString(), "0.0.0.0");
    // The same discovery without --json prints text, and only the module name is looked for in it.
    const Result text = modcfg({"--discover", "--com", "4"});
    EXPECT_TRUE(text.out.contains("PLANT7")) << qPrintable(text.out);
}

TEST_F(CommandLine, UsageErrorsExitWithTwo)
{
    // Each argument list is malformed in its own way and must end with status 2. The arguments
    // joined by spaces name the case that failed.
    const QList<QStringList> cases = {
        {"--json"},
        {"--discover", "--set", "com:4", "host=x"},
        {"--set", "com:4"},
        {"--set", "com:99", "host=x"},
        {"--set", "nowhere", "host=x"},
        {"--set", "com:4", "colour=blue"},
        {"--link-speed", "198.51.100.20", "auto"},
        {"--link-speed", "com:4", "100"},
        {"--passwd", "com:4", "--old", "pw"},
        {"--discover", "--com", "17"},
        {"--no-such-option"},
    };
    for (const QStringList &args : cases)
        EXPECT_EQ(modcfg(args).code, 2) << qPrintable(args.join(' '));
}

TEST_F(CommandLine, SetOverTheComPortTakesKeysAsTheEditorDoes)
{
    // Without a password the run ends with 5, the same status a wrong old password gives to
    // --passwd below.
    Result r = modcfg({"--set", "com:4", "host=line4", "remark=x"});
    EXPECT_EQ(r.code, 5);
    // Keys take the editor's names and values. The checks show how each is stored: the host
    // upper-cased, modbus-udp as protocol 3 with port 502, "8,O,1" as 8 data bits and parity 1,
    // and internet=1 setting both internetCfg and reserved2.
    r = modcfg({"--set", "com:4", "--password", "pw", "host=line4", "ip=198.51.100.44",
                "mask=255.255.0.0", "baud=9600", "protocol=modbus-udp", "params=8,O,1",
                "internet=1"});
    ASSERT_EQ(r.code, 0) << qPrintable(r.err);
    module([](enetsim::ModuleModel &m) {
        const ModuleRecord &rec = m.state().record;
        EXPECT_EQ(rec.host, "LINE4");
        EXPECT_EQ(LongToIp(rec.ip), "198.51.100.44");
        EXPECT_EQ(rec.dhcp, 0);
        EXPECT_EQ(LongToIp(rec.mask), "255.255.0.0");
        EXPECT_EQ(rec.baudRate, 9600);
        EXPECT_EQ(rec.protocol, 3);
        EXPECT_EQ(rec.port, 502);
        EXPECT_EQ(rec.dataBits, 8);
        EXPECT_EQ(rec.parity, 1);
        EXPECT_EQ(rec.internetCfg, 1);
        EXPECT_EQ(rec.reserved2, 1);
    });
    // Each refusal is a key set the tool must reject with status 1 and an error containing
    // message.
    struct Refusal { QStringList keys; const char *message; };
    const Refusal refusals[] = {
        {{"host=9x"}, "Legal character"},
        {{"mode=mylink"}, "Null myLink IP!"},
        {{"mode=client"}, "Null Server IP!"},
        {{"protocol=modbus-tcp", "mode=client"}, "server mode only"},
        {{"port=70000"}, "port takes"},
        {{"baud=1200"}, "baud takes"},
        {{"remark=" + QString(32, 'r')}, "at most 31"},
    };
    for (const Refusal &refusal : refusals) {
        // The refused keys go after the password options, so only the keys differ from the
        // accepted run.
        r = modcfg(QStringList{"--set", "com:4", "--password", "pw"} + refusal.keys);
        EXPECT_EQ(r.code, 1) << qPrintable(refusal.keys.join(' '));
        EXPECT_TRUE(r.err.contains(refusal.message)) << qPrintable(r.err);
    }
    // One write in all: the successful --set. Neither the password-less run nor any refusal
    // reached the module's record.
    module([](enetsim::ModuleModel &m) { EXPECT_EQ(m.state().writes, 1); });
}

TEST_F(CommandLine, SaveApplyPasswordAndLinkSpeed)
{
    const QString file = m_config.path() + "/LINE.CFG";
    // --save writes the module's current configuration to a 113-byte file.
    ASSERT_EQ(modcfg({"--save", "com:4", file}).code, 0);
    EXPECT_EQ(QFileInfo(file).size(), 113);
    // Only the module's remark changes, so the apply must put back the remark the file saved,
    // "simulated module".
    module([](enetsim::ModuleModel &m) { m.state().record.remark = "drifted"; });
    Result r = modcfg({"--apply", file, "com:4", "--password", "pw"});
    ASSERT_EQ(r.code, 0) << qPrintable(r.err);
    module([](enetsim::ModuleModel &m) {
        EXPECT_EQ(m.state().record.remark, "simulated module");
        EXPECT_EQ(m.state().record.name2, ""); // the file's blank second name goes as empty
    });
    // A file that does not exist gives 1, not the usage status 2.
    EXPECT_EQ(modcfg({"--apply", m_config.path() + "/none.CFG", "com:4"}).code, 1);

    // A wrong old password gives 5. An eight-character new password is refused with 1, while the
    // seven-character one is taken.
    r = modcfg({"--passwd", "com:4", "--old", "bad", "--new", "x"});
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(modcfg({"--passwd", "com:4", "--old", "pw", "--new", "eightchr"}).code, 1);
    r = modcfg({"--passwd", "com:4", "--old", "pw", "--new", "seven77"});
    ASSERT_EQ(r.code, 0) << qPrintable(r.err);
    EXPECT_TRUE(r.out.contains("Changed password is finished!"));
    module([](enetsim::ModuleModel &m) { EXPECT_EQ(m.state().password, "seven77"); });

    // --link-speed needs no password here. 10 turns auto-negotiation off, and auto turns it back
    // on.
    ASSERT_EQ(modcfg({"--link-speed", "com:4", "10"}).code, 0);
    module([](enetsim::ModuleModel &m) { EXPECT_FALSE(m.state().autoNegotiation); });
    ASSERT_EQ(modcfg({"--link-speed", "com:4", "auto"}).code, 0);
    module([](enetsim::ModuleModel &m) { EXPECT_TRUE(m.state().autoNegotiation); });
}

TEST_F(CommandLine, NoModuleOnThePortIsNoResponse)
{
    // COM 6 is mapped to a second pseudo-terminal with no module behind it.
    testenv::QuietPty quiet;
    platform::setSerialDevice(6, quiet.path());
    const Result r = modcfg({"--discover", "--com", "6"});
    // Status 4 means no response. The error names the port and adds the hint about the network
    // connection.
    EXPECT_EQ(r.code, 4);
    EXPECT_TRUE(r.err.contains("No Response! (COM 6)")) << qPrintable(r.err);
    EXPECT_TRUE(r.err.contains("If the network connection"));
}

TEST_F(CommandLine, ApplyRefusesFilesTheEditorWouldNotWriteBeforeSendingAnything)
{
    ConfigFile good;
    // The base file encodes the record the module already holds, so applying it unspoiled must
    // pass.
    good.record = module([](enetsim::ModuleModel &m) { return m.state().record; });
    const QByteArray base = encodeConfigFile(good, TextCodec("CP1252"));
    // Overwrites bytes in place. The buffer keeps its size, so every field after the spoiled one
    // keeps its offset.
    auto put = [](QByteArray &b, int at, const QByteArray &bytes) { b.replace(at, bytes.size(), bytes); };
    struct Row { const char *name; std::function<void(QByteArray &)> spoil; const char *field; };
    // Each row spoils one field of a copy of base, and field is text the error must contain. Going
    // by the row names, protocol at 28 and port at 30 are two bytes with the low byte first: 7, 0
    // gives 7 and FF, FF gives -1.
    const Row rows[] = {
        {"illegal host", [&](QByteArray &b) { put(b, 46, "BAD/NAME"); }, "host name"},
        {"host without terminator", [&](QByteArray &b) { put(b, 46, "ABCDEFGHIJKLMNOP"); }, "host name"},
        {"remark over its width", [&](QByteArray &b) { put(b, 78, QByteArray(32, 'r')); }, "remark"},
        {"mode 2 with MyLink 0", [&](QByteArray &b) { b[26] = 2; b[27] = 0; }, "MyLink"},
        {"mode 3", [&](QByteArray &b) { b[26] = 3; }, "mode"},
        {"protocol 7", [&](QByteArray &b) { b[28] = 7; b[29] = 0; }, "protocol"},
        {"protocol -1", [&](QByteArray &b) { b[28] = char(0xFF); b[29] = char(0xFF); }, "protocol"},
        {"data bits 6", [&](QByteArray &b) { b[37] = 6; }, "data bits"},
        {"parity 3", [&](QByteArray &b) { b[36] = 3; }, "parity"},
        {"port 0", [&](QByteArray &b) { b[30] = 0; b[31] = 0; }, "port"},
        {"client without servers", [&](QByteArray &b) { b[26] = 1; }, "Null Server IP!"},
    };
    const QString path = m_config.path() + "/BAD.CFG";
    for (const Row &row : rows) {
        QByteArray bytes = base;
        row.spoil(bytes);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        file.close();
        // The request count is taken before the run. A refused file must leave it unchanged, so
        // not even a read may be sent.
        const int before = m_module->requestCount();
        const Result r = modcfg({"--apply", path, "com:4", "--password", "pw"});
        EXPECT_EQ(r.code, 1) << row.name;
        EXPECT_TRUE(r.err.contains(row.field)) << row.name << ": " << qPrintable(r.err);
        EXPECT_EQ(m_module->requestCount(), before) << row.name << ": something was sent";
    }
    // No spoiled file wrote anything to the module.
    module([](enetsim::ModuleModel &m) { EXPECT_EQ(m.state().writes, 0); });
    // Applying the untouched base bytes from the same path with the same password must succeed.
    // This shows the refusals came from the spoiled bytes.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(base);
    file.close();
    const Result r = modcfg({"--apply", path, "com:4", "--password", "pw"});
    EXPECT_EQ(r.code, 0) << qPrintable(r.err);
    module([](enetsim::ModuleModel &m) { EXPECT_EQ(m.state().writes, 1); });
}

TEST_F(CommandLine, PasswordFromAFileOrTheTerminalNeverOnlyFromTheCommandLine)
{
    const QString file = m_config.path() + "/pw.txt";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("pw\n");
    f.close();
    // The file ends in a newline, and the run still succeeds with "pw", so the trailing newline is
    // not taken as part of the password.
    Result r = modcfg({"--set", "com:4", "--password-file", file, "remark=from file"});
    ASSERT_EQ(r.code, 0) << qPrintable(r.err);
    module([](enetsim::ModuleModel &m) { EXPECT_EQ(m.state().record.remark, "from file"); });
    EXPECT_EQ(modcfg({"--set", "com:4", "--password-file", file + ".none", "remark=x"}).code, 1);
    // Giving both --password-file and --password is a usage error.
    EXPECT_EQ(modcfg({"--set", "com:4", "--password-file", file, "--password", "pw", "remark=x"}).code, 2);
    // Without a terminal a password option without value cannot be asked for.
    r = modcfg({"--set", "com:4", "remark=x", "--password"});
    EXPECT_EQ(r.code, 2);
    // The refusal points the user to --password-file.
    EXPECT_TRUE(r.err.contains("--password-file")) << qPrintable(r.err);

    // On a terminal it is asked for, without echo.
    int master = -1;
    // Built before forkpty, so the child does nothing between fork and execl except the exec
    // itself.
    const QByteArray program = (testenv::binaryDir() + "/modcfg").toLocal8Bit();
    // forkpty makes a new pseudo-terminal the child's controlling terminal and standard streams,
    // so modcfg sees a terminal and prompts. master is the test's end of it.
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    // _exit(127) runs only if execl fails. It leaves the child without running the parent's exit
    // handlers.
    if (child == 0) {
        ::execl(program.constData(), program.constData(), "--set", "com:4", "remark=typed",
                "--password", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    QByteArray seen;
    // Reads master in 50 ms polls into seen. It stops when until appears, when ms have passed, or
    // when read returns 0 or an error, as it can once the child's side closes. An empty until
    // reads for the full time.
    auto readFor = [&](int ms, const QByteArray &until) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms && (until.isEmpty() || !seen.contains(until))) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buffer[256];
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                seen.append(buffer, int(n));
            }
        }
    };
    readFor(10000, "Password: ");
    ASSERT_TRUE(seen.contains("Password: ")) << seen.constData();
    // Types the password and a newline at the prompt, then waits for the success message.
    ASSERT_EQ(::write(master, "pw\n", 3), 3);
    readFor(10000, "Setting success!");
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen.constData();
    // Only the text after the prompt is searched. Any "pw" there means the typed input was echoed
    // back.
    EXPECT_FALSE(seen.mid(seen.indexOf("Password: ")).contains("pw")) << "the password was echoed";
    module([](enetsim::ModuleModel &m) { EXPECT_EQ(m.state().record.remark, "typed"); });
}

TEST_F(CommandLine, TargetsThatAreNoModuleAndNumbersThatAreNoNumbers)
{
    // Zero, limited broadcast, multicast and loopback-broadcast addresses must be refused with 2
    // by every action that takes a target.
    for (const char *target : {"0.0.0.0", "255.255.255.255", "224.0.0.1", "239.1.2.3",
                               "127.255.255.255"}) {
        for (const QStringList &args :
             {QStringList{"--set", target, "remark=x"}, QStringList{"--test", target},
              QStringList{"--passwd", target, "--old", "a", "--new", "b"},
              QStringList{"--save", target, m_config.path() + "/x.CFG"}}) {
            const Result r = modcfg(args);
            EXPECT_EQ(r.code, 2) << qPrintable(args.join(' ') + ": " + r.err);
        }
    }
    // Non-digits, empty, zero, a leading plus and a value above 65535 are each refused with 1 and
    // the same message.
    for (const char *port : {"port=1000x", "port=", "port=0", "port=+80", "port=70000"}) {
        const Result r = modcfg({"--set", "com:4", "--password", "pw", port});
        EXPECT_EQ(r.code, 1) << port;
        EXPECT_TRUE(r.err.contains("whole number from 1 to 65535")) << qPrintable(r.err);
    }
    // Nothing was written, since every --set in this test was refused.
    module([](enetsim::ModuleModel &m) { EXPECT_EQ(m.state().writes, 0); });
}

TEST(EnetsimProgram, PutsBackThePortMapEntryItReplaced)
{
    testenv::TempConfig config;
    // COM 9 already maps to a device, and enetsim must restore that mapping when it stops.
    platform::setSerialDevice(9, "/dev/ttyUSB7");
    QProcess sim;
    sim.start(testenv::binaryDir() + "/enetsim", {"--com", "9"});
    ASSERT_TRUE(sim.waitForStarted(5000));
    QByteArray out;
    // Polls stdout for up to 10 s until enetsim prints "ready". Output is gathered across polls,
    // so a word split between reads is still found.
    ASSERT_TRUE(platform::waitUntil([&] {
        out += sim.readAllStandardOutput();
        return out.contains("ready");
    }, 10000, true)) << out.constData();
    // While enetsim runs, COM 9 points to its pseudo-terminal.
    EXPECT_TRUE(platform::mappedSerialDevice(9).startsWith("/dev/pts/"));
    // terminate sends SIGTERM. The run must end with 0 and the old mapping back.
    sim.terminate();
    ASSERT_TRUE(sim.waitForFinished(5000));
    EXPECT_EQ(sim.exitCode(), 0);
    EXPECT_EQ(platform::mappedSerialDevice(9), "/dev/ttyUSB7");
}

TEST_F(CommandLine, SetWritesBackWhatTheListsDoNotHold)
{
    struct Row { qint16 protocol; qint32 baud; quint8 dataBits, parity; };
    // Protocols 7 and -1, bauds 57600 and 0 and other parameters fall outside the editor's lists.
    // A --set that changes only the remark must still write them back unchanged.
    for (const Row &row : {Row{7, 57600, 8, 5}, Row{4, 0, 7, 2}, Row{-1, 19200, 7, 2}}) {
        module([&](enetsim::ModuleModel &m) {
            ModuleRecord &r = m.state().record;
            r.protocol = row.protocol;
            r.baudRate = row.baud;
            r.dataBits = row.dataBits;
            r.parity = row.parity;
            // 40000 does not fit qint16, so it is stored as the same bit pattern, -25536 (40000 -
            // 65536).
            r.port = qint16(quint16(40000));
        });
        // Read back after the change, so expected also holds anything the model adjusted when the
        // values were set.
        const ModuleRecord before = module([](enetsim::ModuleModel &m) { return m.state().record; });
        const Result r = modcfg({"--set", "com:4", "--password", "pw", "remark=kept"});
        ASSERT_EQ(r.code, 0) << qPrintable(r.err);
        ModuleRecord expected = before;
        expected.remark = "kept";
        module([&](enetsim::ModuleModel &m) { EXPECT_EQ(m.state().record, expected) << row.protocol; });
    }
}
