// The program's command line as a process: --info (text and JSON keys) and --download against
// the simulated PLC, with the exit codes scripts rely on.

#include "progload/cli.h"

#include "platform/portmap.h"
#include "plcmodel.h"
#include "ptyplc.h"
#include "support/packagewriter.h"
#include "support/testenv.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

// kPort is mapped to the simulated PLC's device in SetUp. kMissingPort is mapped to a path that
// does not exist, for the cases where the port cannot be opened.
constexpr int kPort = 4;
constexpr int kMissingPort = 5;

// Holds the exit code and both output streams of one progload run.
struct ProcessRun {
    int exitCode = -1;
    QString out, err;
};

class CommandLineTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(plc.isValid());
        // The mappings are made before any progload run, so a child started later with --port 4 or
        // 5 resolves them.
        ASSERT_TRUE(platform::setSerialDevice(kPort, QString::fromStdString(plc.devicePath())));
        ASSERT_TRUE(platform::setSerialDevice(kMissingPort, config.path() + "/no-such-device"));
    }

    // Writes the bytes into the temporary config folder and returns the file's path. A failed open
    // only records a test failure, so the returned name may then point at no file.
    QString write(const QString &name, const std::vector<std::uint8_t> &bytes)
    {
        QFile f(config.path() + "/" + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<qint64>(bytes.size()));
        return f.fileName();
    }

    ProcessRun run(const QStringList &args)
    {
        QProcess p;
        // Standard input is the null device, so progload has no terminal to ask on. The "question
        // without a terminal" case depends on this and expects the answer no.
        p.setStandardInputFile(QProcess::nullDevice());
        p.start(testenv::binaryDir() + "/progload", args);
        // Waits up to 60 seconds. The exit code is read either way, so a hung run shows up both as
        // a timeout failure and as a wrong code.
        EXPECT_TRUE(p.waitForFinished(60000));
        return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardOutput()),
                QString::fromLocal8Bit(p.readAllStandardError())};
    }

    // Takes the two characters at offset 3 of each request the simulator logged; the tests compare
    // these as command codes. A request shorter than 3 characters would make substr throw.
    std::vector<std::string> commands() const
    {
        std::vector<std::string> out;
        for (const std::string &r : plc.requests())
            out.push_back(r.substr(3, 2));
        return out;
    }

    testenv::TempConfig config;
    plcsim::PtyPlc plc;
};

// Builds a package with every optional part filled, so --info has a value for each key, including
// hold ranges, a data bank, nicknames, comments and three I/O modules.
testpkg::PackageContent fullContent()
{
    testpkg::PackageContent s;
    s.format = 95300;
    s.typeCode = 22;
    s.targetVersion = 200;
    s.minimumVersion = 150;
    s.noUpload = true;
    s.initialise = true;
    s.station = 7;
    s.password = "secret";
    s.calendar = true;
    s.com2 = "18    01      ";
    // The --info check below expects programWords 100 for these 101 words.
    s.words = testpkg::patternWords(101, 1);
    s.fileRegisterPages = 1;
    s.fileRegisterWords = testpkg::patternWords(500, 2);
    s.fileRegisterAttributes = testpkg::patternBytes(125, 3);
    // The two ranges carry 10 and 2 bytes, which matches the holdAreaBytes of 12 expected below.
    s.holdRanges = std::vector<testpkg::HoldRange>{{378, 387, testpkg::patternBytes(10, 4)},
                                                   {900, 901, {1, 2}}};
    s.dataBank = testpkg::DataBank{2, 3, testpkg::patternBytes(256, 5)};
    s.nicknameCount = 2;
    s.nicknameBytes = testpkg::patternBytes(38, 6);
    s.commentCount = 40;
    s.commentBytes = testpkg::patternBytes(40, 7);
    s.ioModules = std::vector<std::array<std::int16_t, 3>>{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    return s;
}

TEST_F(CommandLineTest, InfoPrintsTheContractKeys)
{
    const QString file = write("full.PKG", testpkg::writePackage(fullContent()));
    const ProcessRun r = run({"--info", file, "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The whole JSON object is compared, so an extra or missing key fails just like a wrong value.
    const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8()).object();
    const QJsonObject expected{
        {"format", 95300},      {"layout", "newer"},
        {"typeCode", 22},       {"typeName", "PX1"},
        {"targetVersion", 200}, {"minimumVersion", 150},
        {"noUpload", true},     {"initialise", true},
        {"station", 7},         {"password", true},
        {"calendar", true},     {"com2", "18    01      "},
        {"programWords", 100},  {"fileRegisterPages", 1},
        {"nicknames", 2},       {"commentBytes", 40},
        {"holdAreaBytes", 12},  {"dataBank", QJsonObject{{"first", 2}, {"last", 3}}},
        {"ioModules", 3},
    };
    EXPECT_EQ(o, expected) << r.out.toStdString();
    // The password appears only as a true flag; its text must not be printed.
    EXPECT_FALSE(r.out.contains("secret"));

    // A minimal package shows which keys become null and which fall back to false or 0 when a part
    // is absent.
    testpkg::PackageContent bare;
    bare.format = 94000;
    bare.words = testpkg::patternWords(3, 1);
    const ProcessRun r2 = run({"--info", write("bare.BIN", testpkg::writePackage(bare)), "--json"});
    const QJsonObject o2 = QJsonDocument::fromJson(r2.out.toUtf8()).object();
    EXPECT_EQ(o2["layout"], "older");
    EXPECT_TRUE(o2["com2"].isNull());
    EXPECT_TRUE(o2["dataBank"].isNull());
    EXPECT_EQ(o2["password"], false);
    EXPECT_EQ(o2["holdAreaBytes"], 0);

    // Without --json, the same data comes out as text lines.
    const ProcessRun text = run({"--info", file});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_TRUE(text.out.contains("PLC type: PX1 (22)")) << text.out.toStdString();
}

TEST_F(CommandLineTest, ExitCodes)
{
    const QString full = write("full.PKG", testpkg::writePackage(fullContent()));
    testpkg::PackageContent other = fullContent();
    // Only the target version differs from the 200 that the simulator reports, and this difference
    // triggers the version question.
    other.targetVersion = 210;
    const QString otherVersion = write("other.PKG", testpkg::writePackage(other));
    // Twelve zero bytes form no readable package, so --download on this file exits with 2.
    const QString broken = write("broken.PKG", std::vector<std::uint8_t>(12, 0));
    const QString port = QString::number(kPort);

    // The cases show these exit codes: 0 means completed, 1 means an error reply from the PLC, 2
    // means bad arguments or an unreadable file (port 17 included), 3 means a download that was
    // refused or declined, and 4 means a port that does not open.
    struct Case {
        const char *name;
        QStringList args;
        std::function<void(plcsim::PlcModel &)> setup;
        int exitCode;
        QString inOutput;
    } cases[] = {
        {"completed", {"--download", full, "--port", port, "--station", "1"}, {}, 0, "Completed!"},
        {"question without a terminal",
         {"--download", otherVersion, "--port", port, "--station", "1"},
         {},
         3,
         "PLC Version is different. Do you want to Continue? no"},
        {"question with --yes",
         {"--download", otherVersion, "--port", port, "--station", "1", "--yes"},
         {},
         0,
         "Completed!"},
        {"another type",
         {"--download", full, "--port", port, "--station", "1"},
         [](plcsim::PlcModel &m) { m.loader().setModel(m, 24, 200); },
         3,
         "Not completed!"},
        {"PLC error on 32",
         {"--download", full, "--port", port, "--station", "1"},
         [](plcsim::PlcModel &m) { m.faults().errorFor["32"] = "13"; },
         1,
         "Not completed!"},
        {"port that does not open",
         {"--download", full, "--port", QString::number(kMissingPort)},
         {},
         4,
         {}},
        {"unreadable file", {"--download", broken, "--port", port}, {}, 2, {}},
        {"missing file", {"--info", broken + "x"}, {}, 2, {}},
        {"no port", {"--download", full}, {}, 2, {}},
        {"port 17", {"--download", full, "--port", "17"}, {}, 2, {}},
        {"unknown item",
         {"--download", full, "--port", port, "--items", "program,firmware"},
         {},
         2,
         {}},
    };
    // Before each case, the simulator is reset to type 22 at version 200 with an empty FaultPlan,
    // and then the case's own setup is applied, so no case inherits another's faults or model.
    for (const Case &c : cases) {
        plc.withModel([&](plcsim::PlcModel &m) {
            m.loader().setModel(m, 22, 200);
            m.faults() = plcsim::FaultPlan{};
            if (c.setup)
                c.setup(m);
        });
        const ProcessRun r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n"
                                          << r.out.toStdString() << r.err.toStdString();
        // inOutput is checked only when it is set, because some failures print nothing to stdout.
        if (!c.inOutput.isEmpty()) {
            EXPECT_TRUE(r.out.contains(c.inOutput)) << c.name << "\n" << r.out.toStdString();
        }
    }
}

TEST_F(CommandLineTest, APlainDownloadSendsTheDefaultItemsOnly)
{
    const QString full = write("full.PKG", testpkg::writePackage(fullContent()));
    // The log is cleared first, so commands() holds only the requests from this run.
    plc.clearLog();
    const ProcessRun r =
        run({"--download", full, "--port", QString::number(kPort), "--station", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    const std::vector<std::string> sent = commands();
    // Codes in the first list must never be sent, and each code in the second list must be sent at
    // least once.
    for (const char *left : {"21", "14", "23"})
        EXPECT_EQ(std::count(sent.begin(), sent.end(), left), 0) << left;
    for (const char *written : {"33", "81", "83", "32", "60"})
        EXPECT_GE(std::count(sent.begin(), sent.end(), written), 1) << written;

    const ProcessRun help = run({"--help"});
    // simplified() folds line breaks and repeated spaces, so the help text may wrap this phrase
    // anywhere.
    EXPECT_TRUE(help.out.simplified().contains("default: program,password,holdarea"))
        << help.out.toStdString();
}

TEST_F(CommandLineTest, StopsBeforeWritingAndSaysWhy)
{
    // A program too large for the PLC, with initialise and a password: only the reads go.
    testpkg::PackageContent large = fullContent();
    // The message expected below reports 9000 > 8192 for these 9001 words and a capacity set to 8.
    large.words = testpkg::patternWords(9001, 1);
    const QString file = write("large.PKG", testpkg::writePackage(large));
    plc.withModel([](plcsim::PlcModel &m) { m.loader().setCapacity(m, 8); });
    plc.clearLog();
    ProcessRun r = run({"--download", file, "--port", QString::number(kPort), "--station", "1"});
    EXPECT_EQ(r.exitCode, 3) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("Over PLC memory Size! (9000 > 8192)")) << r.err.toStdString();
    // Only these two codes may be logged, which shows the size check stops the run before anything
    // is written.
    for (const std::string &c : commands())
        EXPECT_TRUE(c == "03" || c == "50") << c;

    // A port that does not open: one line, exit 4, at once.
    r = run({"--download", file, "--port", QString::number(kMissingPort)});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.startsWith("progload: COM 5 cannot be opened: ")) << r.err.toStdString();

    // A file with another signature is no package, and the command line says so.
    auto bytes = testpkg::writePackage(fullContent());
    // Changing byte 6 alters the signature, so both --info and --download reject the file with
    // exit 2.
    bytes[6] = 'X';
    const QString foreign = write("foreign.PKG", bytes);
    for (const QStringList &args : {QStringList{"--info", foreign},
                                    QStringList{"--download", foreign, "--port", "4"}}) {
        r = run(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.err.contains("not a program package")) << r.err.toStdString();
    }
}

TEST_F(CommandLineTest, ItemsChooseWhatIsSentAndASilentPlcGivesFour)
{
    const QString full = write("full.PKG", testpkg::writePackage(fullContent()));
    plc.clearLog();
    const ProcessRun r = run({"--download", full, "--port", QString::number(kPort), "--station",
                              "1", "--items", "holdarea"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    // With --items holdarea, only these codes may appear in the log.
    for (const std::string &c : commands())
        EXPECT_TRUE(c == "03" || c == "50" || c == "33" || c == "60" || c == "02" || c == "11" ||
                    c == "12")
            << c;

    // The Silent fault makes the simulator stop answering, so a plain download must end with exit
    // 4 and the no-response message.
    plc.withModel([](plcsim::PlcModel &m) { m.faults().fault = plcsim::Fault::Silent; });
    const ProcessRun silent =
        run({"--download", full, "--port", QString::number(kPort), "--station", "1"});
    EXPECT_EQ(silent.exitCode, 4);
    EXPECT_TRUE(silent.err.contains("PLC is no response!")) << silent.err.toStdString();
}

} // namespace
