// The program as a process: the JSON form in and out, and the headless service against a
// simulated PLC, stopped by a signal.

#include "gatefixture.h"

#include "platform/portmap.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "protocol/devicename.h"
#include "ptyplc.h"

#include <QRegularExpression>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include <csignal>
#include <optional>
#include <utility>
#include <vector>

using namespace gatetest;

namespace {

// Every test starts the program through this one path, so where the binary is looked up is decided
// only here.
QString gateProgram()
{
    return tool("ddegate");
}

// The whole project of these tests: one channel "Line1" on COM 3 with one station numbered 1 and
// the items D100 (decimal word) and M5 (bit). Later cases build bad inputs from it with
// QByteArray::replace, which matches the text exactly. If the spacing, quoting or line breaks here
// change, for example the "\"number\": 1,\n          \"items\": [" run, a replace silently finds
// nothing and the case tests a valid project.
const char kJson[] = R"({
  "name": "Plant", "description": "demo",
  "channels": [
    { "name": "Line1", "description": "", "type": "C", "mode": "A", "dataBits": "7",
      "parity": "E", "stopBits": "1", "baud": 19200, "connection": "COM 3", "connection2": "",
      "stations": [
        { "name": "Press", "description": "", "number": 1,
          "items": [
            { "name": "D100", "address": 0, "format": "D", "size": "W", "priority": "2" },
            { "name": "M5", "address": 0, "format": "b", "size": "b", "priority": "1" }
          ] }
      ] }
  ]
})";

// Each test gets its own TempConfig. Files are written under env.path(), and env.configHome() is
// handed to the program with --config-dir where a run needs settings.
class ProgramTest : public ::testing::Test
{
protected:
    // A failed open is reported through EXPECT without stopping the test. The path is returned
    // either way, so the program run that follows shows its own error for the file.
    QString write(const char *name, const QByteArray &bytes)
    {
        const QString path = env.path() + "/" + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    // A file that cannot be opened reads as the marker "<missing>" rather than as empty, so a
    // failed comparison shows why.
    QByteArray read(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    testenv::TempConfig env;
};

} // namespace

// The import, export, import cycle must be lossless. The .DDE built from the exported JSON has to
// equal, byte for byte, the one built from kJson.
TEST_F(ProgramTest, ImportExportRoundTrip)
{
    const QString json = write("plant.json", kJson);
    const QString file = env.path() + "/plant.DDE";
    const RunResult imported = run(gateProgram(), {"--import", json, "--output", file});
    ASSERT_EQ(imported.code, 0) << imported.err.constData();
    // Only the leading bytes are checked here; the full content is compared after the second
    // import.
    EXPECT_TRUE(read(file).startsWith("Area_DDE"));
    const RunResult exported = run(gateProgram(), {"--export", file});
    ASSERT_EQ(exported.code, 0) << exported.err.constData();
    const QString again = write("again.json", exported.out);
    const QString file2 = env.path() + "/again.DDE";
    ASSERT_EQ(run(gateProgram(), {"--import", again, "--output", file2}).code, 0);
    // Any field that export drops or writes in a form import reads differently makes these two
    // files differ.
    EXPECT_EQ(read(file2), read(file));
    // --output for export writes a file.
    ASSERT_EQ(run(gateProgram(), {"--export", file, "--output", env.path() + "/out.json"}).code, 0);
    // With --output, export writes the same bytes to the file that it prints on stdout without it.
    EXPECT_EQ(read(env.path() + "/out.json"), exported.out);
}

// For each refused import: exit status 1, stderr beginning with the given message, and no output
// file.
TEST_F(ProgramTest, RefusedImportsWriteNothing)
{
    struct Case {
        const char *what;
        QByteArray json;
        const char *message;
    };
    // The second case makes D100 a bit item. The third closes Press after "number": 1 with an
    // empty item list and opens a second station "Oven" that is also numbered 1 and takes over
    // D100 and M5, so the clash is reported against Oven.
    const Case cases[] = {
        {"bad JSON", "{ \"name\": ", "ddegate: not valid JSON"},
        {"D as a bit", QByteArray(kJson).replace("\"format\": \"D\"", "\"format\": \"b\""),
         "ddegate: Component D is no bit value! (item D100 of station Press of channel Line1)"},
        {"station number used",
         QByteArray(kJson).replace("\"number\": 1,\n          \"items\": [",
                                   "\"number\": 1, \"items\": [] },\n        { \"name\": \"Oven\", "
                                   "\"number\": 1,\n          \"items\": ["),
         "ddegate: Station Number is used! (station Oven of channel Line1)"},
    };
    for (const Case &c : cases) {
        const QString json = write("bad.json", c.json);
        // Every case uses the same output path, so the absence check in each round also covers the
        // earlier cases.
        const QString out = env.path() + "/never.DDE";
        const RunResult r = run(gateProgram(), {"--import", json, "--output", out});
        EXPECT_EQ(r.code, 1) << c.what;
        // Only the start is compared, because the program may write more after the message.
        EXPECT_TRUE(r.err.startsWith(c.message)) << c.what << ": " << r.err.constData();
        EXPECT_FALSE(QFile::exists(out)) << c.what;
    }
    // A file holding just "hello" is not a DDE project. Export must refuse it with exactly this
    // one line, including its newline.
    const RunResult foreign = run(gateProgram(), {"--export", write("foreign.DDE", "hello")});
    EXPECT_EQ(foreign.code, 1);
    EXPECT_EQ(foreign.err, "ddegate: Not DDE File format!\n");
    const RunResult help = run(gateProgram(), {"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.contains("Exit status:"));
}

// The three variables are saved and removed, so both runs below start with no display in the
// environment.
TEST_F(ProgramTest, WithoutADisplaySaysSoAndNamesHeadless)
{
    std::vector<std::pair<const char *, std::optional<QByteArray>>> saved;
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        saved.emplace_back(name, qEnvironmentVariableIsSet(name)
                                     ? std::optional<QByteArray>(qgetenv(name))
                                     : std::nullopt);
        qunsetenv(name);
    }
    const RunResult window = run(gateProgram(), {});
    const RunResult version = run(gateProgram(), {"--version"});
    // Only variables that were set before are put back; those that were unset stay unset.
    // Restoring happens before the checks.
    for (const auto &[name, value] : saved)
        if (value)
            qputenv(name, *value);
    EXPECT_EQ(window.code, 1);
    // Exactly one line on stderr, which must both say there is no display and point to --headless.
    EXPECT_EQ(window.err.count('\n'), 1) << window.err.constData();
    EXPECT_TRUE(window.err.contains("no display") && window.err.contains("--headless"))
        << window.err.constData();
    EXPECT_EQ(version.code, 0);
    // --version needs no display and still succeeds.
    EXPECT_TRUE(version.out.startsWith("ddegate ")) << version.out.constData();
}

TEST_F(ProgramTest, HeadlessServesUntilASignal)
{
    // The simulated PLC answers as station 1, the station number that kJson gives Press.
    plcsim::PtyPlc plc({.station = 1, .demo = false, .parityBit = true});
    ASSERT_TRUE(plc.isValid());
    // COM 3, the connection in kJson, is mapped to the pseudo-terminal, so the headless program
    // reaches the simulated PLC.
    ASSERT_TRUE(platform::setSerialDevice(3, QString::fromStdString(plc.devicePath())));
    // The byte address of D100; the empty callback discards any parse message.
    const int d100 = plc::byteAddressOf("D100", [](const std::string &) {}).address;
    // The two-byte value 321 is set before the program starts, so its first DDE read of D100 must
    // give "321\n".
    plc.withModel([&](plcsim::PlcModel &m) { m.setValue(d100, 2, 321); });
    const QString file = env.path() + "/plant.DDE";
    ASSERT_EQ(run(gateProgram(), {"--import", write("plant.json", kJson), "--output", file}).code, 0);

    // plclink is not registered: the program registers the library beside it.
    ASSERT_FALSE(platform::findRegistration("plclink.commPlcCB"));
    // The second run is as systemd starts it: the journal stamps the lines, which carry no
    // clock time of their own and reach it on stdout.
    for (int sig : {SIGTERM, SIGINT}) {
        // Only the SIGINT run gets JOURNAL_STREAM, which imitates a start by systemd; the SIGTERM
        // run has it removed.
        const bool journal = sig == SIGINT;
        if (journal)
            qputenv("JOURNAL_STREAM", "8:12345");
        else
            qunsetenv("JOURNAL_STREAM");
        Proc gate(gateProgram(), {"--headless", file, "--config-dir", env.configHome()});
        // It is cleared as soon as the process is started, so the ddeclient runs below and the
        // next round do not inherit it.
        qunsetenv("JOURNAL_STREAM");
        // Waits for the line naming the served file. On failure the program's stderr lines are
        // printed.
        ASSERT_TRUE(gate.waitOut("ddegate: serving " + file.toLocal8Bit()))
            << gate.errLines.join('\n').constData();
        EXPECT_TRUE(gate.lines.contains("Line1.Press connected"));
        // Polls the DDE server through ddeclient until D100 reads 321, or until kWait passes.
        EXPECT_TRUE(platform::waitUntil(
            [] { return ddeclient({"request", "Line1.Press", "D100"}).out == "321\n"; }, kWait,
            true));
        gate.signal(sig);
        ASSERT_TRUE(gate.waitFinished());
        EXPECT_EQ(gate.exitCode(), 0);
        // The exit line must name the number of the very signal that was sent.
        EXPECT_TRUE(gate.lines.contains("ddegate: stopped by signal " + QByteArray::number(sig)));
        EXPECT_TRUE(gate.lines.contains("Line1.Press disconnected"));
        // In both runs, no output line may begin with two digits, a colon and two digits.
        const QRegularExpression clockTime("^\\d\\d:\\d\\d");
        for (const QByteArray &line : gate.lines)
            EXPECT_FALSE(clockTime.match(QString::fromUtf8(line)).hasMatch())
                << (journal ? "journal: " : "terminal: ") << line.constData();
    }
    // The registration that was absent before the runs must now exist.
    EXPECT_TRUE(platform::findRegistration("plclink.commPlcCB"));

    // A project file that does not exist makes the headless start fail with status 1.
    const RunResult missing = run(gateProgram(), {"--headless", env.path() + "/none.DDE"});
    EXPECT_EQ(missing.code, 1);
}

// The service opens the file it is given and leaves "FileName", which the window's Open and
// the automatic open use, as it was.
TEST_F(ProgramTest, HeadlessLeavesFileNameAsItWas)
{
    const QString file = write("service.DDE", ""); // an empty project: no line to open
    struct Case {
        const char *what;
        std::optional<QString> before; // nullopt: not set
    };
    const Case cases[] = {
        {"another file", env.path() + "/window.DDE"},
        {"not set", std::nullopt},
    };
    // The inner block ends the settings object's life before the program starts, so the program
    // and this test do not hold it at the same time.
    for (const Case &c : cases) {
        {
            auto settings = platform::openSettings("ddegate");
            settings->remove("DDE/FileName");
            if (c.before)
                settings->setValue("DDE/FileName", *c.before);
        }
        Proc gate(gateProgram(), {"--headless", file, "--config-dir", env.configHome()});
        ASSERT_TRUE(gate.waitOut("ddegate: serving " + file.toLocal8Bit()))
            << c.what << ": " << gate.errLines.join('\n').constData();
        gate.signal(SIGTERM);
        ASSERT_TRUE(gate.waitFinished()) << c.what;
        EXPECT_EQ(gate.exitCode(), 0) << c.what;
        // Reopened after the program exits, so it reads what the program left.
        auto settings = platform::openSettings("ddegate");
        EXPECT_EQ(settings->contains("DDE/FileName"), c.before.has_value()) << c.what;
        // value_or(QString()) makes the "not set" case expect an empty string.
        EXPECT_EQ(settings->value("DDE/FileName").toString().toStdString(),
                  c.before.value_or(QString()).toStdString())
            << c.what;
    }
}

// Export refuses what opening the file refuses, with the same message, so that what it
// gives always imports again; and no input makes it read without end.
TEST_F(ProgramTest, ExportRefusesWhatOpeningRefusesAndReadsBounded)
{
    // A valid one-channel, one-station, one-item project. Each case spoils its own copy.
    ddegate::ProjectRecord plant;
    plant.name = "Plant";
    plant.channels = {channel("Line1", "COM 3", {station("Press", 1, {item("D100", 'D', 'W')})})};
    struct Case {
        const char *what;
        std::function<void(ddegate::ProjectRecord &)> spoil;
        const char *message;
    };
    // The refusals: a station number above 255, two channels whose names differ only in case, and
    // two stations of one channel whose names differ only in case.
    const Case cases[] = {
        {"station 257", [](auto &p) { p.channels[0].stations[0].stationNumber = 257; },
         "ddegate: Station Number is 0~255! (station Press of channel Line1)\n"},
        {"channels by case", [](auto &p) { p.channels.push_back(channel("LINE1", "COM 4", {})); },
         "ddegate: Name is used! (channel Line1 and channel LINE1)\n"},
        {"stations by case",
         [](auto &p) { p.channels[0].stations.push_back(station("press", 2, {})); },
         "ddegate: Name is used! (station Press and station press of channel Line1)\n"},
    };
    for (const Case &c : cases) {
        ddegate::ProjectRecord p = plant;
        c.spoil(p);
        const QString file = env.path() + "/spoilt.DDE";
        // The spoilt record is written straight to a DDE file, so export has to find the fault
        // itself.
        ASSERT_TRUE(writeProject(file, p)) << c.what;
        const RunResult r = run(gateProgram(), {"--export", file});
        EXPECT_EQ(r.code, 1) << c.what;
        EXPECT_EQ(r.err, c.message) << c.what;
        // A refused export prints nothing on stdout.
        EXPECT_TRUE(r.out.isEmpty()) << c.what;
    }
    // /dev/zero never ends, so export and import must both stop at the size limit rather than read
    // on. The import must also leave no output file, which is checked once both have run.
    for (const QStringList &args : {QStringList{"--export", "/dev/zero"},
                                    QStringList{"--import", "/dev/zero", "--output",
                                                env.path() + "/never.DDE"}}) {
        const RunResult r = run(gateProgram(), args);
        EXPECT_EQ(r.code, 1) << args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains("larger than 16 MB")) << r.err.constData();
    }
    EXPECT_FALSE(QFile::exists(env.path() + "/never.DDE"));

    // Nor does a settings file: the program says which and stops before reading it.
    const QString settings = env.configHome() + "/Oltan/ddegate.conf";
    QDir().mkpath(env.configHome() + "/Oltan");
    QFile::remove(settings);
    // The settings file is a symlink to /dev/zero. It must be refused by its path as not a regular
    // file, with exit status 1.
    ASSERT_TRUE(QFile::link("/dev/zero", settings));
    const QString file = env.path() + "/plant.DDE";
    ASSERT_TRUE(writeProject(file, plant));
    const RunResult endless = run(gateProgram(), {"--export", file});
    EXPECT_EQ(endless.code, 1);
    EXPECT_EQ(endless.err, "ddegate: " + settings.toLocal8Bit() + ": not a regular file\n");
    QFile::remove(settings);
    QFile big(settings);
    // A regular settings file one byte over kMaxFileSize must also be refused as too large.
    ASSERT_TRUE(big.open(QIODevice::WriteOnly) && big.resize(ddegate::kMaxFileSize + 1));
    big.close();
    const RunResult large = run(gateProgram(), {"--export", file});
    EXPECT_EQ(large.code, 1);
    EXPECT_TRUE(large.err.contains("larger than 16 MB")) << large.err.constData();
    QFile::remove(settings);
    // With the settings file gone, the same export succeeds, so both failures came from the
    // settings file alone.
    EXPECT_EQ(run(gateProgram(), {"--export", file}).code, 0);
}
