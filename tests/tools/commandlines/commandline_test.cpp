// The rules every program's command line keeps, over all of them as processes: a wrong option
// is wrong usage (2) even where a window program has no display to open; --com N and
// --port N are one option wherever a COM port is taken; --json is one compact object a line.

#include "platform/portmap.h"
#include "platform/registry.h"
#include "platform/waits.h"
#include "ptyplc.h"
#include "support/jsonlines.h"
#include "support/packagewriter.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace {

// SetUp maps COM 3 to the simulated PLC, while the module cases start enetsim on COM 6, so the two
// are kept on separate ports.
constexpr int kPlcPort = 3;
constexpr int kModulePort = 6;

struct Outcome {
    // Stays -1 on a timeout or an abnormal exit such as a crash, so neither can pass for a real
    // status.
    int code = -1;
    QString out, err;
};

// Runs a program of the build with the test's settings folders and no display at all;
// `extra` adds to its environment.
Outcome run(const QString &program, const QStringList &args,
            const QList<QPair<QString, QString>> &extra = {}, int timeoutMs = 60000)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto &[name, value] : extra)
        env.insert(name, value);
    // Without these variables window programs find no display. QT_QPA_PLATFORM goes too, so the
    // offscreen value main() set for this process does not reach the child.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    p.setProcessEnvironment(env);
    // A program that reads stdin gets end of file at once instead of waiting.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(testenv::binaryDir() + "/" + program, args);
    Outcome r;
    // On timeout the child is killed and reaped, and the Outcome keeps code -1 with empty output.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

class CommandLines : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_plc.isValid());
        // m_config was built before m_plc and before SetUp, so this port map entry lands in the
        // temporary settings.
        ASSERT_TRUE(platform::setSerialDevice(kPlcPort, QString::fromStdString(m_plc.devicePath())));
    }
    // Writes a small newer-layout package with 20 pattern words to the temporary folder and
    // returns its path, for the download and --info cases.
    QString package()
    {
        testpkg::PackageContent content;
        content.format = 95300;
        content.typeCode = 22;
        content.targetVersion = 200;
        content.minimumVersion = 150;
        content.words = testpkg::patternWords(20, 1);
        const std::vector<std::uint8_t> bytes = testpkg::writePackage(content);
        QFile f(m_config.path() + "/small.PKG");
        // EXPECT, since gtest's ASSERT macros need a void function; a failed open still fails the
        // test.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size()));
        return f.fileName();
    }

    // Declared before m_plc, so the XDG variables already point at the temporary folder when the
    // PLC is built, and are restored only after it is gone.
    testenv::TempConfig m_config;
    plcsim::PtyPlc m_plc;
};

TEST_F(CommandLines, AWrongOptionIsWrongUsageWithOrWithoutADisplay)
{
    for (const char *program : {"plcsim", "linkcli", "plccli", "plcreg", "ddeclient", "ddehost",
                                "enetsim", "linkdemo", "netbridge", "ddegate", "progload",
                                "modcfg"}) {
        // Status 2 and no display message mean the option is rejected before any window program
        // looks for a display.
        const Outcome r = run(program, {"--no-such-option"});
        EXPECT_EQ(r.code, 2) << program << ": " << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("no-such-option")) << program << ": " << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("no display")) << program << ": " << r.err.toStdString();
    }
    // Right options without a display still say so, with status 1.
    for (const char *program : {"linkdemo", "netbridge", "ddegate", "progload", "modcfg"}) {
        // With no arguments the window programs reach the display check, report it, and exit with
        // 1.
        const Outcome r = run(program, {});
        EXPECT_EQ(r.code, 1) << program;
        EXPECT_TRUE(r.err.contains("no display")) << program << ": " << r.err.toStdString();
    }
}

TEST_F(CommandLines, ComAndPortAreOneOption)
{
    const QString port = QString::number(kPlcPort);
    const QString pkg = package();
    struct Case {
        const char *program;
        QStringList before;
        QString value; // of the port option
        QStringList after;
        int code;
        const char *out; // expected in stdout
    };
    // Ports 17 and 0 must be refused as wrong usage. An empty expected text is contained in any
    // output, so those cases check only the status.
    const Case cases[] = {
        {"linkcli", {"--station", "1"}, port, {"D0"}, 0, "D0=0"},
        {"plccli", {"--station", "1"}, port, {"read", "D0"}, 0, "D0=0"},
        {"progload", {"--download", pkg, "--station", "1"}, port, {}, 0, "Completed!"},
        {"modcfg", {"--discover"}, port, {}, 4, ""}, // a PLC, no module, on that port
        {"linkcli", {}, "17", {"D0"}, 2, ""},
        {"progload", {"--download", pkg}, "0", {}, 2, ""},
    };
    for (const Case &c : cases) {
        for (const char *option : {"--com", "--port"}) {
            // The port option sits in place, e.g. linkcli --station 1 --com 3 D0.
            const QStringList args = c.before + QStringList{option, c.value} + c.after;
            const Outcome r = run(c.program, args);
            EXPECT_EQ(r.code, c.code) << c.program << ' ' << args.join(' ').toStdString() << ": "
                                      << r.err.toStdString();
            EXPECT_TRUE(r.out.contains(c.out)) << c.program << ' ' << option << ": "
                                               << r.out.toStdString();
        }
    }

    // The simulators take either name for the port they enter in the port map.
    for (const char *option : {"--com", "--port"}) {
        // enetsim runs as a separate process because it must stay up while modcfg discovers it;
        // "ready" on its output marks when discovery can start.
        QProcess module;
        module.start(testenv::binaryDir() + "/enetsim",
                     {option, QString::number(kModulePort), "--name", "PLANT7"});
        ASSERT_TRUE(module.waitForStarted(10000));
        // Each wait allows up to 10 s for more output until "ready" appears.
        while (!module.readAll().contains("ready"))
            ASSERT_TRUE(module.waitForReadyRead(10000)) << "enetsim " << option << " did not start";
        const Outcome found = run("modcfg", {"--discover", "--com", QString::number(kModulePort)});
        EXPECT_EQ(found.code, 0) << option << ": " << found.err.toStdString();
        EXPECT_TRUE(found.out.contains("PLANT7")) << option << ": " << found.out.toStdString();
        // The simulator is stopped and reaped before the other option name starts a new one on the
        // same port.
        module.terminate();
        ASSERT_TRUE(module.waitForFinished(10000));
    }
}

TEST_F(CommandLines, JsonIsOneCompactObjectALine)
{
    const QString port = QString::number(kPlcPort);
    struct Case {
        const char *program;
        QStringList args;
        int objects;
    };
    // With --repeat 2 and no interval, linkcli reads D0 twice, and each reading must be its own
    // line.
    const Case cases[] = {
        {"linkcli", {"--port", port, "--station", "1", "--json", "D0", "D1"}, 2},
        {"linkcli", {"--port", port, "--station", "1", "--json", "--repeat", "2", "--interval", "0", "D0"}, 2},
        {"plccli", {"--port", port, "--station", "1", "--json", "read", "D0", "M0", "X0"}, 3},
        {"progload", {"--info", package(), "--json"}, 1},
    };
    for (const Case &c : cases) {
        const Outcome r = run(c.program, c.args);
        ASSERT_EQ(r.code, 0) << c.program << ": " << r.err.toStdString();
        QString bad;
        const QJsonArray objects = testenv::jsonLines(r.out, &bad);
        EXPECT_TRUE(bad.isEmpty()) << c.program << ": not one object on its line: " << bad.toStdString();
        EXPECT_EQ(objects.size(), c.objects) << c.program << ": " << r.out.toStdString();
        // Counting newlines catches blank lines and a missing final newline, which jsonLines skips
        // or accepts.
        EXPECT_EQ(r.out.count('\n'), c.objects) << c.program << ": " << r.out.toStdString();
    }

    // modcfg's discovery over a COM port: one line per module.
    QProcess module;
    module.start(testenv::binaryDir() + "/enetsim",
                 {"--com", QString::number(kModulePort), "--name", "PLANT7"});
    ASSERT_TRUE(module.waitForStarted(10000));
    while (!module.readAll().contains("ready"))
        ASSERT_TRUE(module.waitForReadyRead(10000)) << "enetsim did not start";
    const Outcome r = run("modcfg", {"--discover", "--com", QString::number(kModulePort), "--json"});
    // The simulator is stopped before the checks, so an ASSERT that returns early does not leave
    // it running.
    module.terminate();
    module.waitForFinished(10000);
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    QString bad;
    const QJsonArray modules = testenv::jsonLines(r.out, &bad);
    EXPECT_TRUE(bad.isEmpty()) << bad.toStdString();
    ASSERT_EQ(modules.size(), 1) << r.out.toStdString();
    EXPECT_EQ(modules[0].toObject()["name"].toString(), "PLANT7");
    EXPECT_EQ(r.out.count('\n'), 1);
}

TEST_F(CommandLines, ServiceLinesCarryTheirJournalPriority)
{
    // A setting out of range ends netbridge with 2, an error; no project ends ddegate with 3.
    ASSERT_TRUE(QDir().mkpath(m_config.configHome() + "/Oltan"));
    QFile settings(m_config.configHome() + "/Oltan/netbridge.conf");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write("[Settings]\nModbusPort=99999\n");
    settings.close();
    struct Case {
        const char *program;
        QStringList args;
        int code;
        const char *line; // the start of its stderr
    };
    const Case cases[] = {
        {"netbridge", {"--headless"}, 2, "netbridge: setting \"ModbusPort\""},
        {"ddegate", {"--headless"}, 3, "ddegate: no project file"},
    };
    for (const Case &c : cases) {
        for (const bool journal : {false, true}) {
            QList<QPair<QString, QString>> env;
            // With JOURNAL_STREAM set, stderr lines must begin with <3>, the journal's error
            // priority; without it they start bare.
            if (journal)
                env.append(qMakePair(QString("JOURNAL_STREAM"), QString("8:12345")));
            const Outcome r = run(c.program, c.args, env);
            EXPECT_EQ(r.code, c.code) << c.program << ": " << r.err.toStdString();
            const QString expected = (journal ? "<3>" : "") + QString(c.line);
            EXPECT_TRUE(r.err.startsWith(expected))
                << c.program << (journal ? " (journal)" : "") << ": " << r.err.toStdString();
        }
    }
}

TEST_F(CommandLines, NetbridgeReadsAServiceFolderDirectly)
{
    // The service's folder holds netbridge.conf and ports.conf themselves, no Oltan folder.
    const QString folder = m_config.path() + "/etc/oltan/netbridge/line1";
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto write = [&](const QString &name, const QByteArray &text) {
        QFile f(folder + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    write("netbridge.conf", "[Settings]\nModbusPort=0\n");
    Outcome r = run("netbridge", {"--headless", "--settings-dir", folder});
    EXPECT_EQ(r.code, 2) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(folder + "/netbridge.conf")) << r.err.toStdString();

    // Its port map too: COM 1 is the device named there.
    write("netbridge.conf", "[Settings]\nModbusPort=15020\nUdpPort=15021\nTcpPort=15021\n");
    // COM1 maps to a missing device; the stderr message that mentions dialout must name that
    // mapped path.
    write("ports.conf", "[Ports]\nCOM1=" + (folder + "/no-such-tty").toUtf8() + "\n");
    QProcess gate;
    gate.start(testenv::binaryDir() + "/netbridge",
               {"--headless", "--settings-dir", folder, "--data-dir", m_config.path()});
    ASSERT_TRUE(gate.waitForStarted(10000));
    QByteArray err;
    // Stderr is gathered across polls because each read returns only what is new; the wait lasts
    // up to 20 s.
    platform::waitUntil([&] { return (err += gate.readAllStandardError()).contains("dialout"); },
                        20000, true);
    gate.terminate();
    gate.waitForFinished(10000);
    EXPECT_TRUE(err.contains((folder + "/no-such-tty").toUtf8())) << err.constData();

    // A settings folder that does not exist is wrong usage too.
    r = run("netbridge", {"--headless", "--settings-dir", folder + "/missing"});
    EXPECT_EQ(r.code, 2) << r.err.toStdString();
}

TEST_F(CommandLines, LinkdemoRegistersTheComponentForANewUser)
{
    // The fresh temporary config starts with no registration, so finding one later shows that
    // linkdemo wrote it.
    ASSERT_FALSE(platform::findRegistration("plclink.commPlcCB"));
    QProcess demo;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Unlike run(), this child keeps the offscreen platform, so its window can open.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    demo.setProcessEnvironment(env);
    demo.start(testenv::binaryDir() + "/linkdemo");
    ASSERT_TRUE(demo.waitForStarted(10000));
    // The window comes up with the component: registered before it, from beside the program.
    const bool registered = platform::waitUntil(
        [] { return platform::findRegistration("plclink.commPlcCB").has_value(); }, 20000, true);
    demo.terminate();
    // Falls back to kill when terminate is not honoured in 10 s.
    if (!demo.waitForFinished(10000)) {
        demo.kill();
        demo.waitForFinished();
    }
    ASSERT_TRUE(registered) << demo.readAllStandardError().toStdString();
    // The library must be the one beside the program in the build's bin folder.
    EXPECT_EQ(platform::findRegistration("plclink.commPlcCB")->library,
              testenv::binaryDir() + "/libplclink.so");
}

TEST_F(CommandLines, DdegateNamesARuntimeFolderItMayNotUse)
{
    // The socket folder exists but is open to others: the library is there, the folder is not
    // fit, and the message says so.
    const QString runtime = m_config.path() + "/run";
    ASSERT_TRUE(QDir().mkpath(runtime + "/oltan-dde"));
    // Owner has full rights and others may read and enter, which is the state ddegate must refuse.
    ASSERT_TRUE(QFile::setPermissions(runtime + "/oltan-dde",
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ReadOther | QFile::ExeOther));
    // The project file does not exist, but status 1 with the folder message, and no load failure,
    // shows the folder check ends the run first.
    const Outcome r = run("ddegate", {"--headless", m_config.path() + "/none.DDE"},
                          {{"XDG_RUNTIME_DIR", runtime}});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains("runtime folder cannot be used")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(runtime + "/oltan-dde")) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("Cannot load")) << r.err.toStdString();
}

} // namespace
