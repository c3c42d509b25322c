// The modcfg command line against the simulated module on a pseudo-terminal: options, JSON
// and exit statuses are a contract with users' scripts.

#include "modcfg/message.h"

#include "platform/portmap.h"
#include "ptymodule.h"
#include "support/jsonlines.h"
#include "support/testenv.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

using namespace modcfg;

namespace {

struct Result {
    int code = -1;
    QString out, err;
};

class CommandLine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        enetsim::ModuleState state =
            enetsim::defaultModule(IpToLong("198.51.100.20"), "PLANT7", "1.5.0");
        state.password = "pw";
        enetsim::ModuleModel model(state, TextCodec("CP1252"));
        model.setRestartMs(0);
        m_module = std::make_unique<enetsim::PtyModule>(model);
        ASSERT_TRUE(m_module->isValid());
        platform::setSerialDevice(4, QString::fromStdString(m_module->devicePath()));
    }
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
    template <typename F> auto module(F &&f) { return m_module->withModel(f); }

    testenv::TempConfig m_config;
    std::unique_ptr<enetsim::PtyModule> m_module;
};

} // namespace

TEST_F(CommandLine, DiscoverOverTheComPortAsJson)
{
    const Result r = modcfg({"--discover", "--com", "4", "--json"});
    ASSERT_EQ(r.code, 0) << qPrintable(r.err);
    QString bad;
    const QJsonArray modules = testenv::jsonLines(r.out, &bad);
    EXPECT_TRUE(bad.isEmpty()) << "not a JSON object on a line of its own: " << qPrintable(bad);
    ASSERT_EQ(modules.size(), 1);
    const QJsonObject m = modules[0].toObject();
    EXPECT_EQ(m["name"].toString(), "PLANT7");
    EXPECT_EQ(m["ip"].toString(), "198.51.100.20");
    EXPECT_EQ(m["mask"].toString(), "255.255.255.0");
    EXPECT_EQ(m["version"].toString(), "1.5.0");
    EXPECT_EQ(m["baud"].toInt(), 19200);
    EXPECT_EQ(m["dataBits"].toInt(), 7);
    EXPECT_EQ(m["stopBits"].toInt(), 1);
    EXPECT_EQ(m["internetConfig"].toBool(), false);
    EXPECT_EQ(m["myLinkIp"].toString(), "0.0.0.0");
    const Result text = modcfg({"--discover", "--com", "4"});
    EXPECT_TRUE(text.out.contains("PLANT7")) << qPrintable(text.out);
}

TEST_F(CommandLine, UsageErrorsExitWithTwo)
{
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
    Result r = modcfg({"--set", "com:4", "host=line4", "remark=x"});
    EXPECT_EQ(r.code, 5);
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
        r = modcfg(QStringList{"--set", "com:4", "--password", "pw"} + refusal.keys);
        EXPECT_EQ(r.code, 1) << qPrintable(refusal.keys.join(' '));
        EXPECT_TRUE(r.err.contains(refusal.message)) << qPrintable(r.err);
    }
    module([](enetsim::ModuleModel &m) { EXPECT_EQ(m.state().writes, 1); });
}

TEST_F(CommandLine, SaveApplyPasswordAndLinkSpeed)
{
    const QString file = m_config.path() + "/LINE.CFG";
    ASSERT_EQ(modcfg({"--save", "com:4", file}).code, 0);
    EXPECT_EQ(QFileInfo(file).size(), 113);
    module([](enetsim::ModuleModel &m) { m.state().record.remark = "drifted"; });
    Result r = modcfg({"--apply", file, "com:4", "--password", "pw"});
    ASSERT_EQ(r.code, 0) << qPrintable(r.err);
    module([](enetsim::ModuleModel &m) {
        EXPECT_EQ(m.state().record.remark, "simulated module");
        EXPECT_EQ(m.state().record.name2, ""); // the file's blank second name goes as empty
    });
    EXPECT_EQ(modcfg({"--apply", m_config.path() + "/none.CFG", "com:4"}).code, 1);

    r = modcfg({"--passwd", "com:4", "--old", "bad", "--new", "x"});
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(modcfg({"--passwd", "com:4", "--old", "pw", "--new", "eightchr"}).code, 1);
    r = modcfg({"--passwd", "com:4", "--old", "pw", "--new", "seven77"});
    ASSERT_EQ(r.code, 0) << qPrintable(r.err);
    EXPECT_TRUE(r.out.contains("Changed password is finished!"));
    module([](enetsim::ModuleModel &m) { EXPECT_EQ(m.state().password, "seven77"); });

    ASSERT_EQ(modcfg({"--link-speed", "com:4", "10"}).code, 0);
    module([](enetsim::ModuleModel &m) { EXPECT_FALSE(m.state().autoNegotiation); });
    ASSERT_EQ(modcfg({"--link-speed", "com:4", "auto"}).code, 0);
    module([](enetsim::ModuleModel &m) { EXPECT_TRUE(m.state().autoNegotiation); });
}

TEST_F(CommandLine, NoModuleOnThePortIsNoResponse)
{
    testenv::QuietPty quiet;
    platform::setSerialDevice(6, quiet.path());
    const Result r = modcfg({"--discover", "--com", "6"});
    EXPECT_EQ(r.code, 4);
    EXPECT_TRUE(r.err.contains("No Response! (COM 6)")) << qPrintable(r.err);
    EXPECT_TRUE(r.err.contains("If the network connection"));
}
