// The plcsim program leaves others alone: a port mapping it replaces comes back when it ends
// (also on SIGINT and SIGTERM), a real device's mapping and another simulator's link are
// refused.

#include "platform/portmap.h"
#include "support/testenv.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace {

// The port number also appears in the literal "as COM 6" that each test looks for in the
// simulator's first line, so the two must change together.
constexpr int kPort = 6;

// Each test makes its scratch files and links under m_config.path(), and reads and sets the port
// mapping through platform calls.
class PlcsimProgram : public ::testing::Test
{
protected:
    // The QProcess sits behind a unique_ptr so that start can return a Sim by value, because a
    // QObject can be neither copied nor moved.
    struct Sim {
        std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
        QString line; // what it printed once started
    };

    // Starts plcsim; returns once it said where it is or ended.
    static Sim start(const QStringList &args)
    {
        Sim s;
        s.process->start(testenv::binaryDir() + "/plcsim", args);
        EXPECT_TRUE(s.process->waitForStarted(10000));
        // waitForReadyRead may return with only part of a line, so the loop checks again. If
        // plcsim ends without printing, line stays empty and the callers' contains checks fail and
        // show it.
        while (!s.process->canReadLine() && s.process->state() == QProcess::Running)
            s.process->waitForReadyRead(10000);
        s.line = QString::fromLocal8Bit(s.process->readLine()).trimmed();
        return s;
    }
    // Stops it with `signal` and returns its exit status (-1 when it crashed or hung).
    static int stop(Sim &s, int signal = SIGTERM)
    {
        // A process that already ended has id 0, and kill(0) would signal the whole group.
        const qint64 pid = s.process->processId();
        if (pid > 0)
            ::kill(static_cast<pid_t>(pid), signal);
        // A simulator that ignores the signal for 10 s is killed and reported as -1, so the test
        // fails and does not leave it running.
        if (!s.process->waitForFinished(10000)) {
            s.process->kill();
            s.process->waitForFinished();
            return -1;
        }
        // A process ended by the signal itself counts as CrashExit and gives -1. A 0 from stop
        // therefore means plcsim caught the signal, cleaned up and exited on its own.
        return s.process->exitStatus() == QProcess::NormalExit ? s.process->exitCode() : -1;
    }
    // Runs plcsim that is expected to refuse: its exit status and stderr.
    static std::pair<int, QString> refused(const QStringList &args)
    {
        // Unlike start, this waits for the process to end. One that stays running has accepted and
        // is killed, and the result is -1.
        QProcess p;
        p.start(testenv::binaryDir() + "/plcsim", args);
        if (!p.waitForFinished(10000)) {
            p.kill();
            p.waitForFinished();
            return {-1, {}};
        }
        // Only stderr is collected; whatever the refusing run printed on stdout is ignored.
        return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardError())};
    }

    testenv::TempConfig m_config;
};

TEST_F(PlcsimProgram, PutsBackTheMappingItReplacedOnEitherStopSignal)
{
    // Four runs in all: each stop signal with a previous mapping to a path that was never created,
    // and with no mapping at all (QString()).
    const QString gone = m_config.path() + "/unplugged";
    for (const int signal : {SIGTERM, SIGINT}) {
        for (const QString &before : {gone, QString()}) {
            ASSERT_TRUE(platform::setSerialDevice(kPort, before));
            Sim sim = start({"--port", QString::number(kPort)});
            ASSERT_TRUE(sim.line.contains("as COM 6")) << sim.line.toStdString();
            // While it runs, plcsim has put its own device on the port, and its first line names
            // that device.
            EXPECT_NE(platform::mappedSerialDevice(kPort), before);
            EXPECT_TRUE(sim.line.contains(platform::mappedSerialDevice(kPort)));
            EXPECT_EQ(stop(sim, signal), 0);
            // The signal number is printed so a failure shows which of the two stop signals lost
            // the mapping.
            EXPECT_EQ(platform::mappedSerialDevice(kPort), before) << signal;
        }
    }
}

TEST_F(PlcsimProgram, LeavesARealDevicesMappingAloneUnlessForced)
{
    // The mapping points at an existing device. Without --force plcsim must exit with 1, name the
    // device and --force on stderr, and leave the mapping untouched.
    ASSERT_TRUE(platform::setSerialDevice(kPort, "/dev/null"));
    const auto [code, err] = refused({"--port", QString::number(kPort)});
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(err.contains("/dev/null") && err.contains("--force")) << err.toStdString();
    EXPECT_EQ(platform::mappedSerialDevice(kPort), "/dev/null");

    // With --force it takes the port anyway, and it must restore /dev/null when it stops.
    Sim forced = start({"--port", QString::number(kPort), "--force"});
    ASSERT_TRUE(forced.line.contains("as COM 6")) << forced.line.toStdString();
    EXPECT_NE(platform::mappedSerialDevice(kPort), "/dev/null");
    EXPECT_EQ(stop(forced), 0);
    EXPECT_EQ(platform::mappedSerialDevice(kPort), "/dev/null");
}

TEST_F(PlcsimProgram, StandsInForAnotherSimulatorAndHandsItsPortBack)
{
    // The second simulator replaces the first one's mapping and hands it back on stop. The port
    // must be empty once the first one stops as well.
    Sim first = start({"--port", QString::number(kPort)});
    ASSERT_TRUE(first.line.contains("as COM 6")) << first.line.toStdString();
    const QString firstDevice = platform::mappedSerialDevice(kPort);
    Sim second = start({"--port", QString::number(kPort)});
    ASSERT_TRUE(second.line.contains("as COM 6")) << second.line.toStdString();
    EXPECT_NE(platform::mappedSerialDevice(kPort), firstDevice);
    EXPECT_EQ(stop(second), 0);
    EXPECT_EQ(platform::mappedSerialDevice(kPort), firstDevice);
    EXPECT_EQ(stop(first), 0);
    EXPECT_TRUE(platform::mappedSerialDevice(kPort).isEmpty());
}

TEST_F(PlcsimProgram, LinkTakesOnlyAFreePathOrAStaleLink)
{
    // plcsim creates a symbolic link at this path to its device, and the test records the link
    // target to check later that nothing moved it.
    const QString link = m_config.path() + "/plc";
    Sim owner = start({"--link", link});
    ASSERT_TRUE(owner.line.contains(link)) << owner.line.toStdString();
    const QString target = QFileInfo(link).symLinkTarget();

    // A second simulator asking for a link that a live one owns must exit with 1 and leave the
    // target as it was.
    auto [code, err] = refused({"--link", link});
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(err.contains("another running simulator")) << err.toStdString();
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), target);

    // A regular file at the link path is refused as "not a link" and must still be a file
    // afterwards.
    const QString file = m_config.path() + "/notes.txt";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    std::tie(code, err) = refused({"--link", file});
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(err.contains("not a link")) << err.toStdString();
    EXPECT_TRUE(QFileInfo(file).isFile());

    EXPECT_EQ(stop(owner), 0);
    // Stopping the owner removes its link. A link pointing at a path that was never created then
    // counts as stale, and a new simulator takes it over.
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    ASSERT_TRUE(QFile::link(m_config.path() + "/long-gone", link));
    Sim taker = start({"--link", link});
    EXPECT_TRUE(taker.line.contains(link)) << taker.line.toStdString();
    EXPECT_EQ(stop(taker), 0);
}

} // namespace
