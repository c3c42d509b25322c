// plccli against `plcsim --demo` on a pseudo-terminal entered in a temporary port map: read,
// write and watch, and the one-line failures.

#include "platform/registry.h"
#include "support/testenv.h"

#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

constexpr int kPort = 5;

struct CliRun {
    int exitCode = -1;
    QStringList out; // lines
    QString err;
};

class PlccliTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_sim.setProgram(testenv::binaryDir() + "/plcsim");
        m_sim.setArguments({"--demo", "--parity-bit", "--com", QString::number(kPort)});
        m_sim.start();
        ASSERT_TRUE(m_sim.waitForStarted(10000));
        // It enters itself in the port map, then says so.
        while (!m_sim.canReadLine())
            ASSERT_TRUE(m_sim.waitForReadyRead(10000)) << "plcsim did not start";
        ASSERT_TRUE(m_sim.readLine().contains("as COM 5"));
    }
    void TearDown() override
    {
        m_sim.terminate();
        if (!m_sim.waitForFinished(10000)) {
            m_sim.kill();
            m_sim.waitForFinished();
        }
    }

    static CliRun plccli(QStringList args, const QStringList &common = {"--port", "5", "--station", "1"})
    {
        QProcess p;
        p.start(testenv::binaryDir() + "/plccli", common + args);
        CliRun r;
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromLocal8Bit(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        r.err = QString::fromLocal8Bit(p.readAllStandardError());
        return r;
    }

    testenv::TempConfig m_config;
    QProcess m_sim;
};

TEST_F(PlccliTest, ReadsWritesAndReadsBack)
{
    CliRun r = plccli({"read", "D0", "X0", "M0", "C200"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    ASSERT_EQ(r.out.size(), 4);
    const QRegularExpression line("^(D0|X0|M0|C200)=(-?\\d+)$");
    for (int i = 0; i < 4; ++i) {
        const auto m = line.match(r.out[i]);
        ASSERT_TRUE(m.hasMatch()) << r.out[i].toStdString();
        EXPECT_EQ(m.captured(1), QStringList({"D0", "X0", "M0", "C200"})[i]);
    }
    // The first run registered the component for this user, with plcreg beside plccli.
    EXPECT_TRUE(platform::findRegistration("plclink.commPlcCB"));

    r = plccli({"write", "D100=1234", "D101=H1F", "D102=-5", "Y0=1", "Y1=0", "C300=H186A0"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty());
    r = plccli({"read", "D100", "D101", "D102", "Y0", "Y1", "K1Y0", "C300"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringList({"D100=1234", "D101=31", "D102=-5", "Y0=1", "Y1=0", "K1Y0=1",
                                  "C300=100000"}));
}

TEST_F(PlccliTest, WatchPrintsALinePerChange)
{
    const CliRun r = plccli({"watch", "D0", "--seconds", "1.5"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The demo counts D0 up every 100 ms.
    ASSERT_GE(r.out.size(), 3) << r.out.join(' ').toStdString();
    int last = -1;
    for (const QString &l : r.out) {
        ASSERT_TRUE(l.startsWith("D0=")) << l.toStdString();
        const int v = l.mid(3).toInt();
        EXPECT_GT(v, last);
        last = v;
    }
}

TEST_F(PlccliTest, FailuresExitOneWithOneLineOnStderr)
{
    const struct {
        const char *what;
        QStringList args;
        QStringList common;
        const char *says;
    } cases[] = {
        {"unknown name", {"read", "Q5"}, {"--port", "5", "--station", "1"}, "Error : no Q5"},
        {"port not mapped", {"read", "D0"}, {"--port", "7", "--station", "1"}, "COM 7"},
        {"no PLC at the station", {"read", "D0"}, {"--port", "5", "--station", "9"}, "(SN 9)"},
        {"outside the image", {"read", "D8999"}, {"--port", "5", "--station", "1"}, "D8999"},
        {"bad value", {"write", "D1=x"}, {"--port", "5", "--station", "1"}, "D1"},
        {"no station", {"read", "D0"}, {"--port", "5"}, "--station"},
        {"port out of range", {"read", "D0"}, {"--port", "17", "--station", "1"}, "--port"},
        {"unknown command", {"poke", "D0"}, {"--port", "5", "--station", "1"}, "poke"},
        {"no names", {"read"}, {"--port", "5", "--station", "1"}, "read"},
    };
    for (const auto &c : cases) {
        const CliRun r = plccli(c.args, c.common);
        EXPECT_EQ(r.exitCode, 1) << c.what;
        EXPECT_TRUE(r.out.isEmpty()) << c.what;
        EXPECT_EQ(r.err.count('\n'), 1) << c.what << ": " << r.err.toStdString();
        EXPECT_TRUE(r.err.startsWith("plccli: ")) << c.what;
        EXPECT_TRUE(r.err.contains(QLatin1String(c.says))) << c.what << ": " << r.err.toStdString();
    }
}

TEST_F(PlccliTest, HelpExitsZero)
{
    const CliRun r = plccli({"--help"}, {});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.join('\n').contains("watch")) << r.out.join('\n').toStdString();
}

} // namespace
