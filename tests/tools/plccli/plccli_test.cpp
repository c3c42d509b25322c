// plccli against `plcsim --demo` on a pseudo-terminal entered in a temporary port map: read,
// write and watch, and the one-line failures.

#include "platform/registry.h"
#include "support/testenv.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>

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

TEST_F(PlccliTest, FailuresExitWithOneLineOnStderr)
{
    // 1: the port, PLC or device failed; 2: wrong usage or a value the device cannot hold.
    const struct {
        const char *what;
        QStringList args;
        QStringList common;
        int exitCode;
        const char *says;
    } cases[] = {
        {"unknown name", {"read", "Q5"}, {"--port", "5", "--station", "1"}, 1, "Error : no Q5"},
        {"port not mapped", {"read", "D0"}, {"--port", "7", "--station", "1"}, 1, "COM 7"},
        {"no PLC at the station", {"read", "D0"}, {"--port", "5", "--station", "9"}, 1, "(SN 9)"},
        {"outside the image", {"read", "D8999"}, {"--port", "5", "--station", "1"}, 1, "D8999"},
        {"bad value", {"write", "D1=x"}, {"--port", "5", "--station", "1"}, 2, "D1"},
        {"no port", {"read", "D0"}, {"--station", "1"}, 2, "--port"},
        {"port out of range", {"read", "D0"}, {"--port", "17", "--station", "1"}, 2, "--port"},
        {"unknown command", {"poke", "D0"}, {"--port", "5", "--station", "1"}, 2, "poke"},
        {"no names", {"read"}, {"--port", "5", "--station", "1"}, 2, "read"},
        {"unknown option", {"read", "D0", "--colour"}, {"--port", "5"}, 2, "colour"},
    };
    for (const auto &c : cases) {
        const CliRun r = plccli(c.args, c.common);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
        EXPECT_TRUE(r.out.isEmpty()) << c.what;
        EXPECT_EQ(r.err.count('\n'), 1) << c.what << ": " << r.err.toStdString();
        EXPECT_TRUE(r.err.startsWith("plccli: ")) << c.what;
        EXPECT_TRUE(r.err.contains(QLatin1String(c.says))) << c.what << ": " << r.err.toStdString();
    }
}

TEST_F(PlccliTest, ValuesTheDeviceCannotHoldAreRefusedBeforeAnythingIsSent)
{
    ASSERT_EQ(plccli({"write", "D12=7", "M100=1"}).exitCode, 0);
    const struct {
        QStringList writes;
        const char *says;
    } cases[] = {
        {{"D12=70000"}, "D12"},
        {{"D12=-40000"}, "D12"},
        {{"M100=2"}, "M100"},
        {{"D12=9", "M100=-1"}, "M100"}, // a good write next to a bad one is not sent either
        {{"K1M100=300"}, "K1M100"},
    };
    for (const auto &c : cases) {
        const CliRun r = plccli(QStringList{"write"} + c.writes);
        EXPECT_EQ(r.exitCode, 2) << c.says;
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(c.says))) << r.err.toStdString();
    }
    EXPECT_EQ(plccli({"read", "D12", "M100"}).out, QStringList({"D12=7", "M100=1"}));
    // What fits is taken: 65535 and -32768 are both 16 bits.
    ASSERT_EQ(plccli({"write", "D12=65535", "D13=-32768", "C300=H80000000"}).exitCode, 0);
    EXPECT_EQ(plccli({"read", "D12", "D13"}).out, QStringList({"D12=-1", "D13=-32768"}));
}

TEST_F(PlccliTest, OneBadNameReportsItselfAndTheOthersAreRead)
{
    const CliRun r = plccli({"read", "D0", "Q5", "D8999", "Y0"});
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_EQ(r.out.size(), 2) << r.out.join(' ').toStdString();
    EXPECT_TRUE(r.out[0].startsWith("D0="));
    EXPECT_TRUE(r.out[1].startsWith("Y0="));
    EXPECT_EQ(r.err.count('\n'), 2) << r.err.toStdString();
}

TEST_F(PlccliTest, DefaultStationZeroReachesThePlcOnTheLine)
{
    const CliRun r = plccli({"read", "D100"}, {"--port", "5"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringList({"D100=0"}));
}

TEST_F(PlccliTest, JsonLinesCarryNamesValuesAndForWatchTheirTime)
{
    CliRun r = plccli({"--json", "read", "D100", "Y0"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringList({R"({"name":"D100","value":0})", R"({"name":"Y0","value":0})"}));
    r = plccli({"--json", "watch", "D0", "--seconds", "0.5"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    ASSERT_GE(r.out.size(), 1);
    const QRegularExpression line(
        R"(^\{"name":"D0","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","value":\d+\}$)");
    for (const QString &l : r.out)
        EXPECT_TRUE(line.match(l).hasMatch()) << l.toStdString();
}

TEST_F(PlccliTest, WatchStartsWithTheValueAndSaysWhenTheStationStopsAndIsBack)
{
    // M100 never changes, so its one line is the starting value.
    CliRun r = plccli({"watch", "M100", "--seconds", "0.3"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringList({"M100=0"}));

    QProcess watch;
    watch.start(testenv::binaryDir() + "/plccli", {"--port", "5", "watch", "M100"});
    ASSERT_TRUE(watch.waitForStarted(10000));
    // Empty once `text` came on stderr; what came instead after 20 s or when it ended.
    auto waitForErr = [&](const char *text) {
        QByteArray err;
        QElapsedTimer clock;
        clock.start();
        while (!err.contains(text)) {
            if (clock.elapsed() > 20000 || !watch.waitForReadyRead(15000))
                return QString::fromLocal8Bit(err.isEmpty() ? QByteArray("<nothing>") : err);
            err += watch.readAllStandardError();
        }
        return QString();
    };
    const qint64 simPid = m_sim.processId();
    ASSERT_GT(simPid, 0); // kill(0) would signal the whole process group
    // Once it printed the starting value it is watching.
    while (!watch.canReadLine())
        ASSERT_TRUE(watch.waitForReadyRead(15000));
    EXPECT_EQ(watch.readLine().trimmed(), "M100=0");
    watch.setReadChannel(QProcess::StandardError);
    ::kill(static_cast<pid_t>(simPid), SIGSTOP);
    QString err = waitForErr("station 0 stopped answering");
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    ::kill(static_cast<pid_t>(simPid), SIGCONT);
    err = waitForErr("station 0 answers again");
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    watch.terminate();
    ASSERT_TRUE(watch.waitForFinished(10000));
    EXPECT_EQ(watch.exitCode(), 0);
    EXPECT_TRUE(watch.readAllStandardOutput().isEmpty());
}

// An outage shorter than the four sends of a poll request is shown too: the values turn
// stale after 1.5 s without a good answer, and the station is back with its first one.
TEST_F(PlccliTest, ShortOutagesAreShownAsStaleValuesInTextAndJson)
{
    const qint64 simPid = m_sim.processId();
    ASSERT_GT(simPid, 0); // kill(0) would signal the whole process group
    const struct {
        bool json;
        const char *stale;
        const char *back;
    } cases[] = {
        {false, "plccli: station 0 stopped answering; the values shown are the last it gave",
         "plccli: station 0 answers again"},
        {true, R"("answering":false,"communicating":true,"stale":true,"station":0,)",
         R"("answering":true,"communicating":true,"stale":false,"station":0,)"},
    };
    for (const auto &c : cases) {
        QProcess watch;
        watch.start(testenv::binaryDir() + "/plccli",
                    QStringList{"--port", "5"} + (c.json ? QStringList{"--json"} : QStringList{})
                        + QStringList{"watch", "M100"});
        ASSERT_TRUE(watch.waitForStarted(10000));
        while (!watch.canReadLine())
            ASSERT_TRUE(watch.waitForReadyRead(15000));
        watch.readLine();
        watch.setReadChannel(c.json ? QProcess::StandardOutput : QProcess::StandardError);
        ::kill(static_cast<pid_t>(simPid), SIGSTOP);
        QElapsedTimer outage;
        outage.start();
        QByteArray said;
        // A generous wait that still ends before the PLC's three seconds of silence do.
        while (!said.contains(c.stale) && outage.elapsed() < 2900) {
            watch.waitForReadyRead(50);
            said += watch.readAll();
        }
        while (outage.elapsed() < 3000)
            watch.waitForReadyRead(50);
        ::kill(static_cast<pid_t>(simPid), SIGCONT);
        EXPECT_TRUE(said.contains(c.stale)) << c.json << ": " << said.toStdString();
        QElapsedTimer back;
        back.start();
        while (!said.contains(c.back) && back.elapsed() < 10000) {
            watch.waitForReadyRead(100);
            said += watch.readAll();
        }
        EXPECT_TRUE(said.contains(c.back)) << c.json << ": " << said.toStdString();
        // The component's flag keeps its own rule: four sends of a second each.
        EXPECT_FALSE(said.contains(R"("communicating":false)")) << said.toStdString();
        watch.terminate();
        ASSERT_TRUE(watch.waitForFinished(10000));
        EXPECT_EQ(watch.exitCode(), 0);
    }
}

// A client whose reader has gone ends and leaves the port to the next one: through a
// value that never changes (nothing more is written, the closed pipe is noticed), one
// that changes (the next write fails), and a read whose reader leaves at once.
TEST_F(PlccliTest, AClientWhoseOutputIsGoneEndsAndTheNextOneReads)
{
    const struct {
        const char *what;
        const char *command;
    } cases[] = {
        {"watch of a constant value", "watch M100 | head -1"},
        {"watch of a counter", "--json watch D0 | head -1"},
        {"read to nobody", "read D0 D1 D2 D3 D4 D5 D6 D7 | true"},
    };
    const QString program = testenv::binaryDir() + "/plccli";
    for (const auto &c : cases) {
        QProcess shell;
        // The pipeline's first status is plccli's own.
        shell.start("bash",
                    {"-c", QStringLiteral("'%1' --port 5 %2; echo \"status ${PIPESTATUS[0]}\"")
                               .arg(program, QLatin1String(c.command))});
        ASSERT_TRUE(shell.waitForStarted(10000)) << c.what;
        const bool ended = shell.waitForFinished(15000);
        if (!ended) {
            shell.kill();
            shell.waitForFinished();
        }
        ASSERT_TRUE(ended) << c.what << ": plccli kept running";
        const QString out = QString::fromLocal8Bit(shell.readAllStandardOutput());
        EXPECT_TRUE(out.endsWith("status 0\n")) << c.what << ": " << out.toStdString();
        EXPECT_EQ(QString::fromLocal8Bit(shell.readAllStandardError()), QString()) << c.what;

        const CliRun r = plccli({"read", "D100"});
        EXPECT_EQ(r.exitCode, 0) << c.what << ": " << r.err.toStdString();
        EXPECT_EQ(r.out, QStringList({"D100=0"})) << c.what;
    }
}

// The simulator ends under a running watch, as an unplugged adapter would: plccli says so
// once, in its own words, without Qt's complaints about reading a closed device.
TEST_F(PlccliTest, ALineThatFailsUnderAWatchIsReportedOnceWithoutQtWarnings)
{
    QProcess watch;
    watch.start(testenv::binaryDir() + "/plccli", {"--port", "5", "watch", "D0"});
    ASSERT_TRUE(watch.waitForStarted(10000));
    while (!watch.canReadLine())
        ASSERT_TRUE(watch.waitForReadyRead(15000));
    m_sim.terminate();
    ASSERT_TRUE(m_sim.waitForFinished(10000));
    watch.setReadChannel(QProcess::StandardError);
    QByteArray err;
    QElapsedTimer clock;
    clock.start();
    while (!err.contains("Error 57") && clock.elapsed() < 10000) {
        watch.waitForReadyRead(100);
        err += watch.readAll();
    }
    // Whatever follows the failure comes within a few polls.
    while (clock.elapsed() < 10000 && watch.waitForReadyRead(1500))
        err += watch.readAll();
    watch.terminate();
    ASSERT_TRUE(watch.waitForFinished(10000));
    err += watch.readAllStandardError();
    EXPECT_TRUE(err.contains("Error 57")) << err.toStdString();
    EXPECT_FALSE(err.contains("QIODevice")) << err.toStdString();
    EXPECT_FALSE(err.contains("QSerialPort")) << err.toStdString();
}

// A write that fails for another reason than a reader that left is an error.
TEST_F(PlccliTest, AnOutputThatCannotBeWrittenIsAFailure)
{
    QProcess p;
    p.setStandardOutputFile("/dev/full");
    p.start(testenv::binaryDir() + "/plccli", {"--port", "5", "read", "D0"});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 1);
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    EXPECT_TRUE(err.startsWith("plccli: cannot write the output: ")) << err.toStdString();
    EXPECT_EQ(err.count('\n'), 1);
}

TEST_F(PlccliTest, HelpExitsZero)
{
    const CliRun r = plccli({"--help"}, {});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.join('\n').contains("watch")) << r.out.join('\n').toStdString();
}

} // namespace
