// linkcli against the plcsim program on a pseudo-terminal entered in a temporary port map.

#include "support/testenv.h"

#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Outcome of one linkcli run: exitCode stays -1 when the run timed out or did not exit normally,
// out holds stdout split into non-empty lines, err holds all of stderr.
struct CliRun {
    int exitCode = -1;
    QStringList out;
    QString err;
};

class LinkcliTest : public ::testing::Test
{
protected:
    // Starts plcsim on port 4 as station 3 and waits for its first whole line of output, so no
    // test runs linkcli before the simulator has announced itself.
    void SetUp() override
    {
        m_sim.setProgram(testenv::binaryDir() + "/plcsim");
        m_sim.setArguments({"--port", "4", "--station", "3"});
        m_sim.start();
        ASSERT_TRUE(m_sim.waitForStarted(10000));
        // Each wait allows up to 10 s for more output; the loop ends only once a complete line has
        // arrived, and the test fails if nothing comes.
        while (!m_sim.canReadLine())
            ASSERT_TRUE(m_sim.waitForReadyRead(10000)) << "plcsim did not start";
    }
    void TearDown() override
    {
        m_sim.terminate();
        m_sim.waitForFinished(10000);
    }
    // Runs linkcli synchronously with a 30 s limit; a run that hangs is killed and reported as
    // exit code -1 with empty output, so the test fails instead of blocking.
    static CliRun linkcli(const QStringList &args)
    {
        QProcess p;
        p.start(testenv::binaryDir() + "/linkcli", args);
        CliRun r;
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        // A crash also yields -1, so it can never pass for exit code 0.
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        // SkipEmptyParts drops the empty piece after the final newline, so "D0=0\n" becomes
        // {"D0=0"}.
        r.out = QString::fromLocal8Bit(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        r.err = QString::fromLocal8Bit(p.readAllStandardError());
        return r;
    }

    // Created with the fixture, before SetUp starts plcsim, and destroyed after TearDown has
    // stopped it.
    testenv::TempConfig m_config;
    QProcess m_sim;
};

TEST_F(LinkcliTest, ReadsWithTheSharedOptionsAndDefaultStation)
{
    // Station 0 (the default) and the simulator's own station 3 both answer.
    for (const QStringList &args : {QStringList{"--port", "4", "D0"},
                                    QStringList{"--port", "4", "--station", "3", "--baud", "9600", "D0"}}) {
        const CliRun r = linkcli(args);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(r.out, QStringList{"D0=0"});
    }
}

// Q5 and D8999 each fail with their own stderr line, while D0 and C200 are still printed in order
// and the run exits with 1.
TEST_F(LinkcliTest, OneBadNameReportsItselfAndTheOthersAreRead)
{
    const CliRun r = linkcli({"--port", "4", "D0", "Q5", "D8999", "C200"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, QStringList({"D0=0", "C200=0"}));
    EXPECT_EQ(r.err.count('\n'), 2) << r.err.toStdString();
}

// A single read prints no time field; with --repeat 2 each line gets a time between name and
// value, matched here as digits, dashes, T, colons and dots ending in Z.
TEST_F(LinkcliTest, JsonLinesCarryTheirTimeWhenRepeated)
{
    CliRun r = linkcli({"--port", "4", "--json", "D0"});
    EXPECT_EQ(r.out, QStringList{R"({"name":"D0","value":0})"});
    r = linkcli({"--port", "4", "--json", "--repeat", "2", "--interval", "10", "D0"});
    ASSERT_EQ(r.out.size(), 2);
    const QRegularExpression line(R"(^\{"name":"D0","time":"[-0-9T:.]+Z","value":0\}$)");
    for (const QString &l : r.out)
        EXPECT_TRUE(line.match(l).hasMatch()) << l.toStdString();
}

// A whole good reply without data (ACK 03 50 00 ETX sum) passes the link's checks; it holds no
// value, so nothing is printed for the device and the run says why.
TEST(LinkcliReply, AGoodReplyWithoutDataIsNoValue)
{
    testenv::TempConfig config;
    QProcess sim;
    // With --error 50=00 the simulator's reply to command 50 is the data-less frame described
    // above.
    sim.start(testenv::binaryDir() + "/plcsim", {"--port", "4", "--station", "3", "--error", "50=00"});
    ASSERT_TRUE(sim.waitForStarted(10000));
    while (!sim.canReadLine())
        ASSERT_TRUE(sim.waitForReadyRead(10000)) << "plcsim did not start";
    QProcess p;
    p.start(testenv::binaryDir() + "/linkcli", {"--port", "4", "D0"});
    // Unlike the fixture's helper, a hanging run is not killed here; the assertion alone ends the
    // test.
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
    EXPECT_TRUE(QString::fromLocal8Bit(p.readAllStandardError()).contains("D0: the reply holds no value"));
    sim.terminate();
    sim.waitForFinished(10000);
}

// An endless run ends cleanly when told to or when its reader has gone, and the port is
// free for the next client at once.
TEST_F(LinkcliTest, AnEndlessRunEndsOnSignalsAndWhenItsOutputIsGone)
{
    const QString program = testenv::binaryDir() + "/linkcli";
    // For each signal an endless run is started, its first line awaited so the signal lands while
    // it polls, and a fresh read afterwards shows the port was released.
    for (const int sig : {SIGINT, SIGTERM}) {
        QProcess run;
        run.start(program, {"--port", "4", "--repeat", "0", "--interval", "100", "D0"});
        ASSERT_TRUE(run.waitForStarted(10000));
        while (!run.canReadLine())
            ASSERT_TRUE(run.waitForReadyRead(15000));
        ::kill(static_cast<pid_t>(run.processId()), sig);
        ASSERT_TRUE(run.waitForFinished(10000)) << sig;
        EXPECT_EQ(run.exitStatus(), QProcess::NormalExit) << sig;
        EXPECT_EQ(run.exitCode(), 0) << sig;
        EXPECT_EQ(linkcli({"--port", "4", "D0"}).out, QStringList{"D0=0"}) << sig;
    }
    QProcess shell;
    // head -1 exits after one line and closes the pipe; PIPESTATUS[0] is linkcli's own exit
    // status, which must be 0.
    shell.start("bash", {"-c", QStringLiteral("'%1' --port 4 --repeat 0 D0 | head -1; "
                                              "echo \"status ${PIPESTATUS[0]}\"").arg(program)});
    ASSERT_TRUE(shell.waitForStarted(10000));
    // A run still alive after 15 s is killed before the assertion so it does not outlive the test.
    const bool ended = shell.waitForFinished(15000);
    if (!ended) {
        shell.kill();
        shell.waitForFinished();
    }
    ASSERT_TRUE(ended) << "linkcli kept running";
    EXPECT_EQ(QString::fromLocal8Bit(shell.readAllStandardOutput()), "D0=0\nstatus 0\n");
    EXPECT_EQ(linkcli({"--port", "4", "D0"}).out, QStringList{"D0=0"});
}

TEST_F(LinkcliTest, UsageErrorsExitTwo)
{
    // A port out of range, no names, a station out of range and an unknown option each exit with 2
    // and exactly one stderr line.
    for (const QStringList &args : {QStringList{"--port", "17", "D0"}, QStringList{"--port", "4"},
                                    QStringList{"--port", "4", "--station", "300", "D0"},
                                    QStringList{"--port", "4", "--bogus", "D0"}}) {
        const CliRun r = linkcli(args);
        EXPECT_EQ(r.exitCode, 2) << args.join(' ').toStdString();
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
    }
}

} // namespace
