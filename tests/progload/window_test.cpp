// progload's windows offscreen: the settings read at start, the COM port dialog with its scan,
// the content list's rows, the status bar, a download from the Download button into the
// simulated PLC, and renders in English and Traditional Chinese.

#include "progload/loadersettings.h"
#include "progload/window/configdialog.h"
#include "progload/window/fileitemsdialog.h"
#include "progload/window/loaderwindow.h"

#include "platform/messages.h"
#include "platform/portmap.h"
#include "platform/settings.h"
#include "platform/stringtable.h"
#include "platform/waits.h"
#include "plcmodel.h"
#include "ptyplc.h"
#include "support/guitest.h"
#include "support/packagewriter.h"
#include "support/testenv.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using namespace progload;

// Port 12 is the only COM port that reaches the pty PLC; SetUp points every other port at a path
// under the temporary config that nothing creates, so a scan finds "COM 12" alone.
constexpr int kPlcPort = 12;

class LoaderWindowTest : public ::testing::Test
{
  protected:
    // Each test starts in English, with the simulated PLC on port 12 answering as station 9 with
    // loader model 22 and version 162, which match the type and target version that content()
    // writes.
    void SetUp() override
    {
        platform::setLanguageOverride(platform::Language::English);
        // Every port in the platform's range gets a device first, so no port can reach a real
        // serial device while the tests run.
        for (int n = platform::kFirstComPort; n <= platform::kLastComPort; ++n)
            ASSERT_TRUE(
                platform::setSerialDevice(n, config.path() + "/no-com" + QString::number(n)));
        ASSERT_TRUE(plc.isValid());
        ASSERT_TRUE(platform::setSerialDevice(kPlcPort, QString::fromStdString(plc.devicePath())));
        plc.withModel([](plcsim::PlcModel &m) {
            m.setStation(9);
            m.loader().setModel(m, 22, 162);
        });
    }
    // The language override is cleared so that a test that sets Traditional Chinese does not carry
    // it into the next test.
    void TearDown() override { platform::setLanguageOverride(std::nullopt); }

    // Writes the package bytes into the temporary config directory and returns the file's path;
    // the QFile is destroyed on return, which closes and flushes it before the caller opens that
    // path.
    QString write(const testpkg::PackageContent &content, const QString &name = "PROGRAM.PKG")
    {
        QFile f(config.path() + "/" + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        const auto bytes = testpkg::writePackage(content);
        f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<qint64>(bytes.size()));
        return f.fileName();
    }

    // The package covers every row of the content list: 301 program words, a hold range, port
    // settings, the calendar and two data bank pages, with initialisation on.
    static testpkg::PackageContent content()
    {
        testpkg::PackageContent s;
        s.typeCode = 22;
        s.targetVersion = 162;
        s.minimumVersion = 100;
        s.initialise = true;
        s.words = testpkg::patternWords(301, 1);
        s.holdRanges = std::vector<testpkg::HoldRange>{{378, 379, {1, 2}}};
        // A 14-character port setting whose characters 7-8 hold the station "01"; ContentListRows
        // types 17 and expects "11" there, which is 17 in hexadecimal.
        s.com2 = "18    01      ";
        s.calendar = true;
        // Pages 0 to 1 are what the data bank row later shows as "Data Bank (Page): 0 - 1".
        s.dataBank = testpkg::DataBank{0, 1, testpkg::patternBytes(256, 2)};
        return s;
    }

    // Points the session at the simulated PLC's port and station so that a download or scan from
    // the window reaches it.
    void setLink(LoaderWindow &w)
    {
        w.session().settings().comPort = kPlcPort;
        w.session().settings().station = 9;
    }

    testenv::TempConfig config;
    platform::CapturedMessages messages;
    plcsim::PtyPlc plc;
};

// Worked cases: loader port 3 with Rungsmith port 5 gives 5; Rungsmith baud 38400 without a port
// keeps port 3 and takes the baud; with nothing saved the port is 0 and the baud 19200. The
// station always comes from the loader's "StationNum", 17.
TEST_F(LoaderWindowTest, StartSettingsComeFromTheLoaderAndRungsmith)
{
    struct Case {
        const char *loaderPort, *rungsmithPort, *rungsmithBaud;
        int port, baud;
    } cases[] = {
        {"3", "5", nullptr, 5, 19200},
        {"3", nullptr, "38400", 3, 38400},
        {"3", "0", nullptr, 3, 19200},
        // Rungsmith's port replaces the loader's whenever they differ; 0, none, or a number
        // that is no port means Rungsmith has none and keeps the loader's.
        {"3", "17", nullptr, 3, 19200},
        {"3", "-2", nullptr, 3, 19200},
        {nullptr, "5", nullptr, 5, 19200},
        {"0", "16", nullptr, 16, 19200},
        {nullptr, nullptr, nullptr, 0, 19200},
    };
    for (const Case &c : cases) {
        testenv::TempConfig fresh;
        if (c.loaderPort)
            platform::saveSetting(kAppName, kSection, "CommPort", c.loaderPort);
        platform::saveSetting(kAppName, kSection, "StationNum", "17");
        if (c.rungsmithPort)
            platform::saveSetting(kRungsmithAppName, kSection, "CommPort", c.rungsmithPort);
        if (c.rungsmithBaud)
            platform::saveSetting(kRungsmithAppName, kSection, "BaudRate", c.rungsmithBaud);
        const LinkSettings s = readStartSettings();
        EXPECT_EQ(s.comPort, c.port);
        EXPECT_EQ(s.baudRate, c.baud);
        EXPECT_EQ(s.station, 17);
    }
}

TEST_F(LoaderWindowTest, MainWindowShowsThePackage)
{
    LoaderWindow w;
    // The PLC type label "PX1" and the visible initialise label follow from content()'s type code
    // 22 and initialise flag.
    ASSERT_TRUE(w.openFile(write(content())));
    EXPECT_EQ(w.windowTitle(), "progload (PROGRAM.PKG)");
    EXPECT_EQ(w.findChild<QLabel *>("lblPlcType")->text(), "PLC Type: PX1");
    EXPECT_TRUE(w.findChild<QLabel *>("lblInit")->isVisibleTo(&w));
    EXPECT_EQ(w.findChild<QPushButton *>("cmdOK")->text(), "&Download");
    guitest::renderToPng(&w, "progload-main");

    // A file that cannot be read keeps the package that was loaded.
    EXPECT_FALSE(w.openFile(config.path() + "/missing.PKG"));
    EXPECT_EQ(w.windowTitle(), "progload (PROGRAM.PKG)");
    EXPECT_EQ(messages.messages().size(), 1);
}

// waitUntil polls for up to 10000 ms; the 2000 ms lower bound shows the text was not cleared at
// once.
TEST_F(LoaderWindowTest, StatusTextClearsItselfAfterThreeSeconds)
{
    LoaderWindow w;
    auto *bar = w.findChild<QStatusBar *>("StatusBar1");
    w.session().showStatus("Open File");
    EXPECT_EQ(bar->currentMessage(), "Open File");
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(platform::waitUntil([&] { return bar->currentMessage().isEmpty(); }, 10000, true));
    // Not at once: the text stays for its time (the bound is loose, the order is the point).
    EXPECT_GE(clock.elapsed(), 2000);
}

// The scan tries every port, and only port 12 has a device that answers, so the combo box gets one
// entry.
TEST_F(LoaderWindowTest, ComPortDialogScansAndSaves)
{
    LoaderWindow w;
    w.session().settings().comPort = 0;
    ConfigDialog dialog(w.session(), &w);
    auto *ports = dialog.findChild<QComboBox *>("cbComPort");
    auto *station = dialog.findChild<QLineEdit *>("txtStationNum");
    auto *baud = dialog.findChild<QComboBox *>("cbBaudRate");
    EXPECT_EQ(ports->count(), 0);
    dialog.scan();
    ASSERT_EQ(ports->count(), 1);
    EXPECT_EQ(ports->itemText(0), "COM 12");
    // Choosing the port puts the station that answered on it into the box.
    station->setText("0");
    ports->setCurrentIndex(0);
    // setCurrentIndex does not emit QComboBox::activated, which Qt emits only for user choices, so
    // the signal is emitted by hand to run the dialog's handler.
    emit ports->activated(0);
    EXPECT_EQ(station->text(), "9");
    baud->setCurrentText("38400");
    guitest::renderToPng(&dialog, "progload-comport");
    // ok() writes the port, baud and station both into the session and into the loader's saved
    // settings.
    dialog.ok();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(w.session().settings().comPort, 12);
    EXPECT_EQ(w.session().settings().station, 9);
    EXPECT_EQ(platform::getSetting(kAppName, kSection, "CommPort"), "12");
    EXPECT_EQ(platform::getSetting(kAppName, kSection, "BaudRate"), "38400");
    EXPECT_EQ(platform::getSetting(kAppName, kSection, "StationNum"), "9");

    // An entry without a number after its fourth character keeps the dialog open.
    ConfigDialog again(w.session(), &w);
    auto *ports2 = again.findChild<QComboBox *>("cbComPort");
    ports2->clear();
    ports2->addItem("COM ");
    again.show();
    again.ok();
    EXPECT_NE(again.result(), QDialog::Accepted);
    EXPECT_TRUE(again.isVisible());
    EXPECT_EQ(portOfEntry("COM 12"), 12);
    EXPECT_EQ(portOfEntry("COM "), 0);
}

TEST_F(LoaderWindowTest, ContentListRows)
{
    LoaderWindow w;
    setLink(w);
    ASSERT_TRUE(w.openFile(write(content())));
    {
        FileItemsDialog dialog(w.session(), &w);
        const auto box = [&](const char *name) { return dialog.findChild<QCheckBox *>(name); };
        EXPECT_TRUE(box("chkProgram")->isChecked());
        // The program row is always checked and cannot be unchecked.
        EXPECT_FALSE(box("chkProgram")->isEnabled());
        EXPECT_TRUE(box("chkProgram")->text().contains("300"));
        EXPECT_TRUE(box("chkHoldArea")->isChecked());
        EXPECT_TRUE(box("chkHoldArea")->isVisibleTo(&dialog));
        // What overwrites the PLC's own clock, port settings and data bank starts unchecked.
        for (const char *name : {"chkCalendar", "chkComExt", "chkDataBank"}) {
            EXPECT_TRUE(box(name)->isVisibleTo(&dialog)) << name;
            EXPECT_FALSE(box(name)->isChecked()) << name;
        }
        EXPECT_FALSE(w.session().items().calendar || w.session().items().com2 ||
                     w.session().items().dataBank);
        // No password is in content(), so the password row is hidden and unchecked.
        EXPECT_FALSE(box("chkPassword")->isVisibleTo(&dialog));
        EXPECT_FALSE(box("chkPassword")->isChecked());
        EXPECT_EQ(box("chkDataBank")->text(), "Data Bank (Page): 0 - 1");
        EXPECT_EQ(dialog.findChild<QLabel *>("lblApplication")->text(), "Application: Modbus");
        EXPECT_EQ(dialog.findChild<QLabel *>("lblPlcVer")->text(), "PLC Ver: V1.62");
        guitest::renderToPng(&dialog, "progload-contentlist");

        // A new station 17 for a Modbus port goes into characters 7-8 as "11".
        auto *station = dialog.findChild<QLineEdit *>("txtStationNumExt");
        EXPECT_EQ(station->text(), "1");
        // Typing into the station box changes com2Settings in the session's package directly,
        // without any OK.
        guitest::typeText(station, "17");
        EXPECT_EQ(w.session().package().com2Settings, "18    11      ");

        box("chkHoldArea")->setChecked(false);
        EXPECT_FALSE(w.session().items().holdArea);
    }

    testpkg::PackageContent withPassword = content();
    withPassword.password = "pw";
    // Without hold ranges the hold area row is hidden, and the session's item is off as well.
    withPassword.holdRanges.reset();
    ASSERT_TRUE(w.openFile(write(withPassword, "PW.BIN")));
    FileItemsDialog dialog(w.session(), &w);
    EXPECT_TRUE(dialog.findChild<QCheckBox *>("chkPassword")->isChecked());
    EXPECT_FALSE(dialog.findChild<QCheckBox *>("chkHoldArea")->isVisibleTo(&dialog));
    EXPECT_FALSE(w.session().items().holdArea);
}

TEST_F(LoaderWindowTest, DownloadButtonWritesThePackage)
{
    LoaderWindow w;
    setLink(w);
    ASSERT_TRUE(w.openFile(write(content())));
    w.show();
    // The click returns only after the whole download, so the status bar and progress bar can be
    // checked right away.
    QTest::mouseClick(w.findChild<QPushButton *>("cmdOK"), Qt::LeftButton);
    EXPECT_TRUE(messages.texts().isEmpty()) << messages.texts().join("|").toStdString();
    EXPECT_EQ(w.findChild<QStatusBar *>("StatusBar1")->currentMessage(), "Completed!");
    EXPECT_EQ(w.findChild<QProgressBar *>("prgDownload")->value(), 100);
    // withModel runs the lambda against the PLC model and returns its result; the first 301 words
    // written must equal the package's pattern.
    const auto words = plc.withModel([](plcsim::PlcModel &m) { return m.loader().programWords(); });
    const auto expected = testpkg::patternWords(301, 1);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), words.begin()));
    // The rows left unchecked were not sent.
    for (const std::string &r : plc.requests())
        EXPECT_TRUE(r.substr(3, 2) != "21" && r.substr(3, 2) != "14" && r.substr(3, 2) != "23")
            << r.substr(3, 2);
    guitest::renderToPng(&w, "progload-completed");
}

TEST_F(LoaderWindowTest, QuestionsAreAskedInBoxes)
{
    // Status word 1 makes the PLC report that it is running, so the download asks before it stops
    // it.
    plc.withModel([](plcsim::PlcModel &m) { m.setStatusWord(1); });
    LoaderWindow w;
    setLink(w);
    ASSERT_TRUE(w.openFile(write(content())));
    // The scripted answer goes to the next message box; Cancel ends the download as Stopped after
    // one OK/Cancel question.
    messages.scriptAnswer(platform::MessageAnswer::Cancel);
    EXPECT_EQ(w.download(), DownloadOutcome::Stopped);
    ASSERT_EQ(messages.messages().size(), 1);
    EXPECT_EQ(messages.texts()[0], "Do you stop PLC running then Download the program?");
    EXPECT_EQ(messages.messages()[0].buttons, platform::MessageButtons::OkCancel);

    messages.clear();
    messages.scriptAnswer(platform::MessageAnswer::Ok);
    EXPECT_EQ(w.download(), DownloadOutcome::Completed);
}

TEST_F(LoaderWindowTest, RendersInTraditionalChinese)
{
    // TearDown clears this override, so later tests are back in English.
    platform::setLanguageOverride(platform::Language::TraditionalChinese);
    LoaderWindow w;
    setLink(w);
    ASSERT_TRUE(w.openFile(write(content())));
    EXPECT_EQ(w.findChild<QPushButton *>("cmdOK")->text(), "下載(&D)");
    guitest::renderToPng(&w, "progload-main-zh_TW");
    ConfigDialog config(w.session(), &w);
    EXPECT_EQ(config.windowTitle(), "通訊埠設定");
    guitest::renderToPng(&config, "progload-comport-zh_TW");
    FileItemsDialog items(w.session(), &w);
    guitest::renderToPng(&items, "progload-contentlist-zh_TW");
}

} // namespace
