// modcfg against simulated modules on a test network: discovery by broadcast and by address,
// both ICMP socket kinds, the signature filter, writes with the host-name query, files, the
// link test through the module, and the auto-refresh that finds a restarting module again.
// Every modcfg run happens inside a namespace of the test network.

#include "testnet.h"

#include "modcfg/client.h"
#include "modcfg/message.h"
#include "modcfg/refresher.h"
#include "modcfg/settings.h"

#include "platform/messages.h"
#include "platform/portmap.h"
#include "platform/waits.h"
#include "support/jsonlines.h"
#include "support/testenv.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

using namespace modcfg;
using testnet::RunResult;
using testnet::TestNetwork;

namespace {

// When this variable is set, the binary runs as the inner process of the auto-refresh test, and
// the InsideTestNetwork test runs instead of skipping.
const char kInsideVariable[] = "MODCFG_INSIDE_TEST_NETWORK";

QString bin(const QString &name) { return testenv::binaryDir() + "/" + name; }

// One test network and one set of simulated modules are shared by every test of this fixture.
// Tests change module state (names, remarks, protocols), so later tests see what earlier ones
// wrote. gtest runs tests in declaration order unless shuffling is on.
class ModulesOnTheWire : public ::testing::Test
{
protected:
    // Builds the network once for the suite. If the network reports a skip reason, no hosts are
    // made and each test skips in SetUp. Otherwise s_ready stays false when any step fails, and
    // each test then fails in SetUp instead of running against a half-built network.
    static void SetUpTestSuite()
    {
        // The settings written below go into this temporary configuration. It is created before
        // any saveSetting call.
        s_config = new testenv::TempConfig;
        s_net = new TestNetwork;
        if (!s_net->skipReason().isEmpty())
            return;
        // Every default that could point off the test network is set here.
        saveSetting(kKeyLocalAddress, "198.51.100.1");
        saveSetting(kKeyBroadcast, "198.51.100.255");
        saveSetting(kKeyNameQueryAddress, "198.51.100.255");
        saveSetting(kKeyNameQueryPort, "137");
        saveSetting(kKeyCodePage, "CP1252");
        s_host = s_net->addHost("h", {"198.51.100.1"}, false);
        const QString m1 = s_net->addHost("m1", {"198.51.100.20", "198.51.100.21"}, true);
        const QString m2 = s_net->addHost("m2", {"198.51.100.30"}, true);
        const QString m3 = s_net->addHost("m3", {"198.51.100.50"}, true);
        s_kernel = s_net->addHost("k", {"198.51.100.40"}, false);
        const auto env = QProcessEnvironment::systemEnvironment();
        // The && chain keeps the start order and stops at the first failure. The first simulator
        // on m1 must have its serial device 3 show up as a pseudo-terminal before the m1 module
        // simulator starts with --plc-com 3. m1 carries two addresses with --modules 2, so it
        // answers as two modules. m2's 4000 ms restart is what the auto-refresh test waits out. m3
        // gives short replies.
        s_ready = !s_host.isEmpty() && !m1.isEmpty() && !m2.isEmpty() && !m3.isEmpty() &&
                  !s_kernel.isEmpty() &&
                  s_net->start(m1, bin("plcsim"), {"--com", "3", "--station", "0"}, env, "") &&
                  platform::waitUntil([] { return platform::serialDevice(3).startsWith("/dev/pts"); },
                                      15000, true) &&
                  s_net->start(m1, bin("enetsim"),
                               {"--icmp", "--modules", "2", "--ip", "198.51.100.20",
                                "--netbios", "137", "--restart-ms", "200", "--plc-com", "3"},
                               env, "ready") &&
                  s_net->start(m2, bin("enetsim"),
                               {"--icmp", "--ip", "198.51.100.30", "--name", "OTHER",
                                "--firmware", "1.4.8", "--password", "s3cret", "--netbios",
                                "137", "--restart-ms", "4000"},
                               env, "ready") &&
                  s_net->start(m3, bin("enetsim"),
                               {"--icmp", "--ip", "198.51.100.50", "--name", "SHORT",
                                "--fault", "short-reply"},
                               env, "ready");
    }
    static void TearDownTestSuite()
    {
        delete s_net;
        delete s_config;
        s_net = nullptr;
        s_config = nullptr;
    }
    // A missing network skips the test. A network that exists but whose simulators did not start
    // fails it.
    void SetUp() override
    {
        if (!s_net->skipReason().isEmpty())
            GTEST_SKIP() << qPrintable(s_net->skipReason());
        ASSERT_TRUE(s_ready) << "the simulated modules did not start";
    }

    // Runs modcfg inside the namespace of host h, so its packets go over the test network only.
    static RunResult modcfg(const QStringList &args)
    {
        return s_net->run(s_host, bin("modcfg"), args, QProcessEnvironment::systemEnvironment());
    }
    // Each line of output must be one JSON object, one per module found. A line that is not one
    // fails the test through EXPECT, and the objects parsed so far are still returned.
    static QJsonArray discover(const QStringList &extra = {}, int *exitCode = nullptr)
    {
        const RunResult r = modcfg(QStringList{"--discover", "--json"} + extra);
        if (exitCode)
            *exitCode = r.exitCode;
        QString bad;
        const QJsonArray modules = testenv::jsonLines(r.out, &bad);
        EXPECT_TRUE(bad.isEmpty()) << "not a JSON object on a line: " << qPrintable(bad);
        return modules;
    }
    static QStringList names(const QJsonArray &modules)
    {
        QStringList out;
        for (const auto &m : modules)
            out << m.toObject()["name"].toString();
        return out;
    }

    static testenv::TempConfig *s_config;
    static TestNetwork *s_net;
    static QString s_host, s_kernel;
    static bool s_ready;
};

testenv::TempConfig *ModulesOnTheWire::s_config = nullptr;
TestNetwork *ModulesOnTheWire::s_net = nullptr;
QString ModulesOnTheWire::s_host, ModulesOnTheWire::s_kernel;
bool ModulesOnTheWire::s_ready = false;

} // namespace

// Discovery of all modules: three modules answer, and the short-replying one is reported on stderr
// but not listed.
TEST_F(ModulesOnTheWire, BroadcastFindsEveryModuleOnce)
{
    int code = -1;
    const QJsonArray modules = discover({}, &code);
    EXPECT_EQ(code, 0);
    // The short-replying module is not listed; each other module once although it answered
    // both passes.
    EXPECT_EQ(names(modules), (QStringList{"ENET", "ENET2", "OTHER"}));
    // The short answer is named, once although it came in both passes.
    const RunResult text = modcfg({"--discover"});
    // A count of exactly 1 proves the two discovery passes do not report the same short answer
    // twice.
    EXPECT_EQ(text.err.count("Receive data is wrong!"), 1) << qPrintable(text.err);
    EXPECT_TRUE(text.err.contains("Receive data is wrong! (198.51.100.50)")) << qPrintable(text.err);
    const QJsonObject other = modules[2].toObject();
    // QJsonObject keeps its keys sorted, so this list is in alphabetical order rather than output
    // order.
    EXPECT_EQ(other.keys(), (QStringList{"baud", "dataBits", "dhcp", "gateway", "internetConfig",
                                         "ip", "mac", "mask", "myLinkIp", "name", "parity",
                                         "port", "protocol", "protocolName", "remark", "status",
                                         "stopBits", "tcpMode", "version"}));
    EXPECT_EQ(other["ip"].toString(), "198.51.100.30");
    EXPECT_EQ(other["mac"].toString(), "00:1B:2C:33:64:1E");
    EXPECT_EQ(other["version"].toString(), "1.4.8");
    EXPECT_EQ(other["protocolName"].toString(), "Oltan UDP");
    EXPECT_EQ(other["protocol"].toInt(), 1);
    EXPECT_FALSE(other["dhcp"].toBool());
}

// An address with no module gives an empty list and exit status 4. A module address gives only the
// module at that address.
TEST_F(ModulesOnTheWire, ProbeByAddressAndTheLocalInterfacesBroadcast)
{
    EXPECT_EQ(names(discover({"--remote", "198.51.100.21"})), QStringList{"ENET2"});
    int code = -1;
    EXPECT_TRUE(discover({"--remote", "198.51.100.99"}, &code).isEmpty());
    EXPECT_EQ(code, 4);
    // Without the broadcast setting the interface holding the local address gives it.
    saveSetting(kKeyBroadcast, "");
    const QStringList found = names(discover());
    saveSetting(kKeyBroadcast, "198.51.100.255");
    EXPECT_EQ(found, (QStringList{"ENET", "ENET2", "OTHER"}));
}

// Host k is a plain host, so only its kernel replies to the ping. Exit status 4 shows an echo
// without the module signature counts as no answer at all.
TEST_F(ModulesOnTheWire, EchoRepliesWithoutTheSignatureAreIgnored)
{
    // The kernel of 198.51.100.40 answers the ping itself, echoing the request.
    int code = -1;
    EXPECT_TRUE(discover({"--remote", "198.51.100.40"}, &code).isEmpty());
    EXPECT_EQ(code, 4);
}

TEST_F(ModulesOnTheWire, UnprivilegedDatagramSocketAndAClearMessageWithoutEither)
{
    // A range covering every group lets any user open an unprivileged ICMP datagram socket.
    ASSERT_TRUE(s_net->sysctl(s_host, "net.ipv4.ping_group_range=0 2147483647"));
    EXPECT_EQ(names(discover()).size(), 3);
    const RunResult denied =
        s_net->runUnprivileged(s_host, bin("modcfg"), {"--discover", "--remote", "198.51.100.20"},
                               QProcessEnvironment::systemEnvironment());
    // nobody is in the range now: the datagram socket works without any privilege.
    EXPECT_EQ(denied.exitCode, 0) << qPrintable(denied.err);
    // A range of "1 0" is empty, so the datagram socket is refused. The unprivileged run then has
    // no way to ping, and it exits 1 with a message naming both the sysctl and the capability to
    // grant. The sysctl is left like this for the tests that follow.
    ASSERT_TRUE(s_net->sysctl(s_host, "net.ipv4.ping_group_range=1 0"));
    const RunResult none =
        s_net->runUnprivileged(s_host, bin("modcfg"), {"--discover", "--remote", "198.51.100.20"},
                               QProcessEnvironment::systemEnvironment());
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_TRUE(none.err.contains("net.ipv4.ping_group_range")) << qPrintable(none.err);
    EXPECT_TRUE(none.err.contains("CAP_NET_RAW")) << qPrintable(none.err);
}

TEST_F(ModulesOnTheWire, SetChecksTheHostNameOnTheNetworkAndThePassword)
{
    // The name query finds a module already called ENET2, compared without case, so the write is
    // refused with status 1. A host name starting with a digit is also status 1. An unknown key
    // gives usage status 2, and a wrong password gives status 5.
    RunResult r = modcfg({"--set", "198.51.100.20", "host=enet2"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("Host name was used! (ENET2)")) << qPrintable(r.err);
    r = modcfg({"--set", "198.51.100.20", "host=9x"});
    EXPECT_EQ(r.exitCode, 1);
    r = modcfg({"--set", "198.51.100.20", "colour=red"});
    EXPECT_EQ(r.exitCode, 2);
    r = modcfg({"--set", "198.51.100.30", "remark=nope"});
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_TRUE(r.err.contains("Wrong Password!"));
    // This renames the second module on m1 from ENET2 to FRESH for every later test. Choosing the
    // Modbus TCP protocol also moves the port to 502. The params 8,E,1 read back as 8 data bits
    // and parity code 2.
    r = modcfg({"--set", "198.51.100.21", "host=fresh", "remark=north hall", "protocol=modbus-tcp",
                "params=8,E,1"});
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    const QJsonArray after = discover({"--remote", "198.51.100.21"});
    ASSERT_EQ(after.size(), 1);
    const QJsonObject m = after[0].toObject();
    EXPECT_EQ(m["name"].toString(), "FRESH");
    EXPECT_EQ(m["remark"].toString(), "north hall");
    EXPECT_EQ(m["protocolName"].toString(), "Modbus TCP");
    EXPECT_EQ(m["port"].toInt(), 502);
    EXPECT_EQ(m["dataBits"].toInt(), 8);
    EXPECT_EQ(m["parity"].toInt(), 2);
    // Modbus UDP needs firmware 1.4.9: refused for OTHER (1.4.8) before anything is sent.
    r = modcfg({"--set", "198.51.100.30", "--password", "s3cret", "protocol=modbus-udp"});
    EXPECT_EQ(r.exitCode, 1);
}

TEST_F(ModulesOnTheWire, SaveAndApplyRestoreAConfiguration)
{
    // The file lives in the suite's temporary configuration directory, which is removed with it.
    const QString file = s_config->path() + "/ENET.CFG";
    RunResult r = modcfg({"--save", "198.51.100.20", file});
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    // 113 bytes is the size of a .CFG file whose grant and server lists are both empty.
    EXPECT_EQ(QFileInfo(file).size(), 113);
    ASSERT_EQ(modcfg({"--set", "198.51.100.20", "remark=changed"}).exitCode, 0);
    ASSERT_EQ(discover({"--remote", "198.51.100.20"})[0].toObject()["remark"].toString(), "changed");
    r = modcfg({"--apply", file, "198.51.100.20"});
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    // "simulated module" is the remark the module had when saved, so apply wrote the file's record
    // back over the change.
    EXPECT_EQ(discover({"--remote", "198.51.100.20"})[0].toObject()["remark"].toString(),
              "simulated module");
    // A file that is no configuration changes nothing.
    QFile bad(s_config->path() + "/BAD.CFG");
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    // 200 bytes of 'x' pass the minimum length but not the file signature.
    bad.write(QByteArray(200, 'x'));
    bad.close();
    r = modcfg({"--apply", bad.fileName(), "198.51.100.20"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("Wrong File Format!"));
}

TEST_F(ModulesOnTheWire, ShortRepliesAreRefused)
{
    // A write to the module that gives short replies stops at its short configuration read, with
    // status 1.
    const RunResult r = modcfg({"--set", "198.51.100.50", "remark=x"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("Receive data is wrong!")) << qPrintable(r.err);
}

// Each --test sends through the module to the PLC simulator on serial device 3, once for each of
// three protocols. The last --set returns m1's first module to the UDP protocol, code 1, and its
// port reads back as 1000. That shows a protocol change also sets its default port.
TEST_F(ModulesOnTheWire, TestThroughTheModuleReachesThePlc)
{
    RunResult r = modcfg({"--test", "198.51.100.20"});
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.err + r.out);
    EXPECT_TRUE(r.out.contains("Test OK!"));
    ASSERT_EQ(modcfg({"--set", "198.51.100.20", "protocol=oltan-tcp"}).exitCode, 0);
    r = modcfg({"--test", "198.51.100.20"});
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.err);
    ASSERT_EQ(modcfg({"--set", "198.51.100.20", "protocol=modbus-tcp"}).exitCode, 0);
    r = modcfg({"--test", "198.51.100.20"});
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.err);
    ASSERT_EQ(modcfg({"--set", "198.51.100.20", "protocol=oltan-udp"}).exitCode, 0);
    EXPECT_EQ(discover({"--remote", "198.51.100.20"})[0].toObject()["port"].toInt(), 1000);
}

TEST_F(ModulesOnTheWire, AutoRefreshFindsTheModuleAfterItsRestart)
{
    // The refresher runs inside the test network: this binary again, in the host namespace.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The inner run gets the whole system environment plus this variable, and a 60 s limit.
    env.insert(kInsideVariable, "1");
    const RunResult r =
        s_net->run(s_host, QCoreApplication::applicationFilePath(),
                   {"--gtest_filter=InsideTestNetwork.*"}, env, 60000);
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.out + r.err);
    // A skipped inner test would print no "1 test" PASSED line, so this check also shows the inner
    // test really ran.
    EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << qPrintable(r.out);
}

// Runs only as the child started above, inside host h's namespace, so the refresher's sockets
// reach the simulated modules.
TEST(InsideTestNetwork, WriteThenAutoRefresh)
{
    if (qEnvironmentVariableIsEmpty(kInsideVariable))
        GTEST_SKIP() << "runs inside the test network only";
    ModuleRefresher refresher(TextCodec("CP1252"));
    refresher.client().setShowMessages(false);
    refresher.setConnectType(ConnectType::Intranet);
    // Created before the first refresh so that it collects the messages the refresh produces.
    platform::CapturedMessages messages;
    ASSERT_TRUE(refresher.refresh(true));
    // The short answer of 198.51.100.50 is told once, not stored.
    EXPECT_EQ(messages.texts(), QStringList{"Receive data is wrong!"});
    // FindSlot gives 0 for an address not in the list, so valid slots start at 1.
    EXPECT_EQ(refresher.list().FindSlot(IpToLong("198.51.100.50")), 0);
    const int slot = refresher.list().FindSlot(IpToLong("198.51.100.30"));
    ASSERT_NE(slot, 0);
    ModuleRecord record = refresher.list().record(slot);
    record.remark = "after restart";
    // Writing makes m2 restart, and it stays silent for 4000 ms.
    ASSERT_EQ(refresher.client().writeConfig(refresher.targetOf(slot), record, "s3cret"),
              Outcome::Done);
    bool pointerOff = false;
    // pointerOff holds the last state signalled, so it is true only if the busy pointer was
    // switched off after any switch on.
    QObject::connect(&refresher, &ModuleRefresher::busyPointer,
                     [&](bool on) { pointerOff = !on; });
    refresher.startAutoRefresh(slot);
    // startAutoRefresh marks the entry as not found at once. The later found flag therefore comes
    // from a refresh that reached the restarted module.
    EXPECT_FALSE(refresher.list().entry(slot).found);
    // The module is silent for 4 s: the refresh at 3 s misses it, the one at 5 s finds it.
    ASSERT_TRUE(platform::waitUntil([&] { return !refresher.autoRefreshActive(); }, 15000, true));
    EXPECT_TRUE(pointerOff);
    EXPECT_TRUE(refresher.list().entry(slot).found);
    // The remark read back after the restart shows the write survived it.
    EXPECT_EQ(refresher.list().record(slot).remark, "after restart");
    // The user's refresh and at least one automatic one; how many depends on the load.
    EXPECT_GE(refresher.refreshCount(), 2);
}

namespace {

// Reads what a simulator printed so far.
QString drained(QProcess *p)
{
    // Waits at most 200 ms for output, then returns all that is buffered, possibly nothing. What
    // it returns is consumed, so a later call sees only newer output.
    p->waitForReadyRead(200);
    return QString::fromLocal8Bit(p->readAllStandardOutput());
}

} // namespace

// Uses its own network and configuration, apart from the fixture. It sets no code page and starts
// no PLC simulator.
TEST(WritesOnTheWire, OnlyTheTargetsAnswerCountsAndBroadcastTargetsAreRefused)
{
    testenv::TempConfig config;
    TestNetwork net;
    if (!net.skipReason().isEmpty())
        GTEST_SKIP() << qPrintable(net.skipReason());
    saveSetting(kKeyLocalAddress, "198.51.100.1");
    saveSetting(kKeyBroadcast, "198.51.100.255");
    saveSetting(kKeyNameQueryAddress, "198.51.100.255");
    saveSetting(kKeyNameQueryPort, "137");
    const QString host = net.addHost("h", {"198.51.100.1"}, false);
    const QString busy = net.addHost("m1", {"198.51.100.20", "198.51.100.21"}, true);
    const QString silent = net.addHost("m2", {"198.51.100.60"}, true);
    ASSERT_FALSE(host.isEmpty() || busy.isEmpty() || silent.isEmpty());
    const auto env = QProcessEnvironment::systemEnvironment();
    ASSERT_TRUE(net.start(busy, bin("enetsim"), {"--icmp", "--modules", "2", "--ip", "198.51.100.20"},
                          env, "ready"));
    // Answers reads, never a write; prints every request it sees.
    QProcess *log = net.start(silent, bin("enetsim"),
                              {"--icmp", "--ip", "198.51.100.60", "--name", "SILENT", "--fault",
                               "silent-writes", "--log-requests"},
                              env, "ready");
    ASSERT_NE(log, nullptr);
    // Every modcfg run here happens in host h's namespace with the system environment.
    auto modcfg = [&](const QStringList &args) { return net.run(host, bin("modcfg"), args, env); };

    // Addresses that are no module: refused with usage status before anything is sent.
    const QList<QStringList> refused = {
        {"--set", "198.51.100.255", "remark=everyone"},
        {"--set", "255.255.255.255", "remark=everyone"},
        {"--set", "0.0.0.0", "remark=nobody"},
        {"--set", "224.0.0.1", "remark=group"},
        {"--passwd", "198.51.100.255", "--old", "a", "--new", "b"},
        {"--test", "198.51.100.255"},
        {"--apply", config.path() + "/none.CFG", "198.51.100.255"},
    };
    // Broadcast, limited broadcast, zero and multicast addresses are each refused with usage
    // status 2. This holds for --set, --passwd, --test and --apply, and --apply is refused even
    // though its file does not exist.
    for (const QStringList &args : refused) {
        const RunResult r = modcfg(args);
        EXPECT_EQ(r.exitCode, 2) << qPrintable(args.join(' ') + ": " + r.err);
        EXPECT_TRUE(r.err.contains("no module address")) << qPrintable(r.err);
    }
    // Refused commands must send nothing, so the silent module must have logged no request at all.
    EXPECT_FALSE(drained(log).contains("request")) << "a refused target reached a module";

    // Two modules answer a discovery that runs all the time; the silent module's write must
    // still end without its answer.
    ASSERT_TRUE(net.start(host, "sh",
                          {"-c", "while :; do '" + bin("modcfg") + "' --discover >/dev/null 2>&1; done"},
                          env, ""));
    // Waits until the silent module has logged a request to the broadcast address, which shows the
    // looping discovery is running.
    ASSERT_TRUE(platform::waitUntil([&] { return drained(log).contains("to 198.51.100.255"); },
                                    5000, true));
    for (int run = 0; run < 3; ++run) {
        const RunResult r = modcfg({"--set", "198.51.100.60", "remark=never"});
        // Replies from the two busy modules to the running discovery must not count as the answer
        // to the write. Each write ends with status 4 and no success text.
        EXPECT_EQ(r.exitCode, 4) << run << ": " << qPrintable(r.out + r.err);
        EXPECT_TRUE(r.err.contains("198.51.100.60No Response!")) << qPrintable(r.err);
        EXPECT_FALSE(r.out.contains("Setting success!"));
    }
    // The discovery went on meanwhile, and the silent module saw the writes.
    const QString seen = drained(log);
    EXPECT_TRUE(seen.contains("request 1 from 198.51.100.1 to 198.51.100.255")) << qPrintable(seen);
    EXPECT_TRUE(seen.contains("request 2 from 198.51.100.1 to 198.51.100.60")) << qPrintable(seen);
}
