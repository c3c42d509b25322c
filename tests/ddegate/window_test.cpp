// The window and its dialogs offscreen over the engine: the real libplclink.so through the
// registry, libddecore.so by name, the simulated PLC on a pseudo-terminal as COM 3. Dialogs
// run through the window's hook, so none is ever modal; message boxes are captured.

#include "gatefixture.h"

#include "ddegate/window/captions.h"
#include "ddegate/window/dialogs.h"
#include "ddegate/window/gatewindow.h"
#include "platform/messages.h"
#include "platform/portmap.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "platform/stringtable.h"
#include "protocol/devicename.h"
#include "ptyplc.h"
#include "support/guitest.h"

#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>

#include <memory>

using namespace ddegate;
using namespace gatetest;

namespace {

// Byte address of a device name; the empty callback discards any parse message.
int addressOf(const char *name)
{
    return plc::byteAddressOf(name, [](const std::string &) {}).address;
}

// Finds a child by objectName. A missing one fails the test with the name and returns nullptr.
template <class T> T *child(QWidget *w, const char *name)
{
    T *c = w->findChild<T *>(QLatin1String(name));
    EXPECT_TRUE(c) << name;
    return c;
}

// The combo box entries in their order, so a test can compare the whole list.
QStringList comboTexts(QComboBox *box)
{
    QStringList t;
    for (int i = 0; i < box->count(); ++i)
        t.append(box->itemText(i));
    return t;
}

class WindowTest : public ::testing::Test
{
protected:
    // Order matters here. English captions come first, then the simulated PLC as COM 3, the
    // library registration, the PLC's starting value, the project file, the engine and finally the
    // window, which opens the project through the chooseFile hook.
    void SetUp() override
    {
        platform::setLanguageOverride(platform::Language::English);
        m_plc = std::make_unique<plcsim::PtyPlc>(
            plcsim::PtyOptions{.station = 1, .demo = false, .parityBit = true});
        ASSERT_TRUE(m_plc->isValid());
        ASSERT_TRUE(platform::setSerialDevice(3, QString::fromStdString(m_plc->devicePath())));
        // Every other COM number from 1 to 16 is pointed at a path that does not exist in the
        // temporary folder, so Line2 on COM 4 never reaches a real serial device.
        for (int n = 1; n <= 16; ++n)
            if (n != 3)
                platform::setSerialDevice(n, env.path() + "/missing-tty");
        QString message;
        // Registration must return 0; the message it fills in is not checked.
        ASSERT_EQ(platform::runRegistrationExport(testenv::binaryDir() + "/libplclink.so", false,
                                                  &message),
                  0);
        // D100 holds -2 as a two-byte value; the grid and ddeclient checks below expect "-2".
        m_plc->withModel([](plcsim::PlcModel &m) { m.setValue(addressOf("D100"), 2, -2); });
        // Line1/Press holds D100 (word, decimal), M5 (bit) and D200 (long, real number).
        // Line2/Oven is station 2 with C210 on COM 4.
        ProjectRecord p;
        p.name = "Plant";
        p.channels = {channel("Line1", "COM 3",
                              {station("Press", 1,
                                       {item("D100", 'D', 'W'), item("M5", 'b', 'b'),
                                        item("D200", 'R', 'L')})}),
                      channel("Line2", "COM 4", {station("Oven", 2, {item("C210", 'D', 'L')})})};
        path = env.path() + "/plant.DDE";
        ASSERT_TRUE(writeProject(path, p));
        EngineOptions options;
        options.ddeLibraryCandidates = {testenv::binaryDir() + "/libddecore.so"};
        options.codePage = "Windows-1252";
        engine = std::make_unique<GateEngine>(options);
        window = makeWindow();
        ASSERT_TRUE(window->start());
        // chooseFile returns path, so this opens the project file written above.
        window->fileOpen();
        ASSERT_TRUE(engine->hasProject());
    }
    // The window goes before the engine it was built over, and the language override is cleared so
    // later tests start from the default.
    void TearDown() override
    {
        window.reset();
        engine.reset();
        platform::setLanguageOverride(std::nullopt);
    }
    // chooseFile ignores its arguments and always returns path. runDialog never execs: it lets
    // onDialog act on the dialog and returns its result. With no onDialog set, the dialog's
    // unchanged result comes back.
    std::unique_ptr<GateWindow> makeWindow()
    {
        auto w = std::make_unique<GateWindow>(*engine);
        w->chooseFile = [this](bool, const QString &, const QString &) { return path; };
        w->runDialog = [this](QDialog &d) {
            if (onDialog)
                onDialog(d);
            return d.result();
        };
        return w;
    }
    // The item and list grid, found by its objectName.
    QTableWidget *grid() { return child<QTableWidget>(window.get(), "MSFlexGrid1"); }
    // A cell with no item reads as an empty string, so the list always has one entry per row.
    QStringList column(int col)
    {
        QStringList t;
        for (int r = 0; r < grid()->rowCount(); ++r)
            t.append(grid()->item(r, col) ? grid()->item(r, col)->text() : QString());
        return t;
    }
    // Enabled actions are returned in this fixed order, so a test can compare the whole list.
    QStringList enabledActions()
    {
        QStringList on;
        for (const char *n : {"mnuProjectEdit", "mnuChannelAdd", "mnuChannelEdit", "mnuChannelDel",
                              "mnuStationAdd", "mnuStationEdit", "mnuStationDel", "mnuItemAdd",
                              "mnuItemEdit", "mnuItemDel", "mnuConnect", "mnuDisconnect"})
            if (window->action(n)->isEnabled())
                on.append(n);
        return on;
    }
    // Presses the dialog's OK button with a mouse click, so its checks run as they do for a user.
    static void ok(QDialog &d) { QTest::mouseClick(child<QPushButton>(&d, "cmdOK"), Qt::LeftButton); }
    // Polls c, with this thread's events running, for up to kWait; live values and server changes
    // arrive that way.
    bool waitFor(const std::function<bool()> &c) { return platform::waitUntil(c, kWait, true); }

    testenv::TempConfig env;
    platform::CapturedMessages messages;
    std::unique_ptr<plcsim::PtyPlc> m_plc;
    std::unique_ptr<GateEngine> engine;
    std::unique_ptr<GateWindow> window;
    // Called by runDialog for each dialog the window shows; tests set it to press OK or to inspect
    // the dialog.
    std::function<void(QDialog &)> onDialog;
    QString path;
};

} // namespace

// Tree keys as used here: K1 is the project, K1_1 the channel Line1, K1_1_1 the station Press, and
// "row" the first grid row, giving view types 1 to 4.
TEST_F(WindowTest, EnablingFollowsTheViewType)
{
    EXPECT_EQ(window->windowTitle(), "Oltan DDE Server [" + path + "]");
    struct Case {
        const char *click; // a tree key, or "row" for the first grid row
        int view;
        QStringList enabled;
    };
    const Case cases[] = {
        {"K1", 1, {"mnuProjectEdit", "mnuChannelAdd"}},
        {"K1_1", 2, {"mnuChannelAdd", "mnuChannelEdit", "mnuChannelDel", "mnuStationAdd"}},
        {"K1_1_1", 3,
         {"mnuStationAdd", "mnuStationEdit", "mnuStationDel", "mnuItemAdd", "mnuConnect",
          "mnuDisconnect"}},
        {"row", 4, {"mnuItemAdd", "mnuItemEdit", "mnuItemDel"}},
    };
    // The cases run in order. "row" clicks the first grid row of the station view that the case
    // before it opened.
    for (const Case &c : cases) {
        if (QByteArray(c.click) == "row")
            window->clickRow(0);
        else
            ASSERT_TRUE(window->clickNode(c.click));
        EXPECT_EQ(engine->selection().viewType, c.view) << c.click;
        EXPECT_EQ(enabledActions(), c.enabled) << c.click;
    }
    for (const char *n : {"mnuFileSave", "mnuFileSaveAs", "mnuFileClose"})
        EXPECT_TRUE(window->action(n)->isEnabled()) << n;
    // With no project open, the title loses the bracketed path and the three file actions are
    // disabled.
    window->fileClose();
    EXPECT_EQ(window->windowTitle(), "Oltan DDE Server");
    for (const char *n : {"mnuFileSave", "mnuFileSaveAs", "mnuFileClose"})
        EXPECT_FALSE(window->action(n)->isEnabled()) << n;
}

// The project view lists channels with their connections. The station view lists item name,
// priority and format, then the live value in column 3 once connected.
TEST_F(WindowTest, GridsOfEachViewAndLiveValues)
{
    window->clickNode("K1");
    EXPECT_EQ(column(0), (QStringList{"Line1", "Line2"}));
    EXPECT_EQ(column(1), (QStringList{"COM 3", "COM 4"}));
    window->clickNode("K1_1_1");
    EXPECT_EQ(child<QLineEdit>(window.get(), "textTopic")->text(), "Line1.Press");
    EXPECT_EQ(column(0), (QStringList{"D100", "M5", "D200"}));
    EXPECT_EQ(column(1), (QStringList{"Middle", "Middle", "Middle"}));
    EXPECT_EQ(column(2), (QStringList{"Decimal", "Bit", "Real Number"}));
    window->action("mnuConnect")->trigger();
    EXPECT_TRUE(waitFor([&] { return column(3).value(0) == "-2"; }));
    m_plc->withModel([](plcsim::PlcModel &m) { m.setValue(addressOf("D100"), 2, 555); });
    // A change in the PLC must reach the grid without any action in the window.
    EXPECT_TRUE(waitFor([&] { return column(3).value(0) == "555"; }));
    // In the channel view, column 2 shows "Connect" for the connected Press; Oven under K1_2 was
    // never connected and shows an empty cell.
    window->clickNode("K1_1");
    EXPECT_EQ(column(2), (QStringList{"Connect"}));
    window->clickNode("K1_2");
    EXPECT_EQ(column(2), (QStringList{""}));
}

// The checks come in order: empty name, a name used by another channel ignoring case, a port
// already in use, then acceptance. Each case stops at the first failing check with one message.
TEST_F(WindowTest, ChannelDialogChecksInOrder)
{
    window->clickNode("K1");
    struct Case {
        const char *name, *port;
        const char *message; // nullptr: accepted
    };
    const Case cases[] = {
        {"", "COM 5", "Name is null!"},
        {"LINE1", "COM 5", "Name is used!"},
        {"Line3", "COM 3", "Com Port is used!"},
        {"Line3", "COM 5", nullptr},
    };
    ProjectEditor editor(*engine);
    for (const Case &c : cases) {
        messages.clear();
        // Each round builds a new add-mode dialog offering COM 3 and COM 5.
        ChannelDialog d(editor, *engine, true, nullptr, {"COM 3", "COM 5"});
        child<QLineEdit>(&d, "textName")->setText(c.name);
        child<QComboBox>(&d, "cbConnect")->setCurrentText(c.port);
        ok(d);
        if (c.message) {
            EXPECT_EQ(messages.texts(), QStringList{c.message}) << c.name;
            EXPECT_NE(d.result(), QDialog::Accepted);
        } else {
            EXPECT_TRUE(messages.texts().isEmpty()) << messages.texts().join('|').toStdString();
            EXPECT_EQ(d.result(), QDialog::Accepted);
        }
    }
    // The accepted case added Line3 on COM 5 as the third channel and marked the project changed.
    EXPECT_EQ(engine->channel(1, 3)->name, "Line3");
    EXPECT_EQ(engine->channel(1, 3)->connection, "COM 5");
    EXPECT_TRUE(engine->projectChanged());
    // RTU forces 8 data bits.
    ChannelDialog d(editor, *engine, true, nullptr, {"COM 5"});
    auto *frameBits = child<QGroupBox>(&d, "frameDataBits");
    EXPECT_TRUE(child<QRadioButton>(&d, "obDataBit7")->isChecked());
    child<QRadioButton>(&d, "obRtu")->setChecked(true);
    EXPECT_TRUE(child<QRadioButton>(&d, "obDataBit8")->isChecked());
    EXPECT_FALSE(frameBits->isEnabled());
    child<QRadioButton>(&d, "obAscii")->setChecked(true);
    EXPECT_TRUE(frameBits->isEnabled());
}

// After the save clears the changed flag, pressing OK on an unaltered channel must not set it.
// Once something else has set it, the same OK must not clear it.
TEST_F(WindowTest, EditingAChannelWithoutChangesKeepsAnEarlierChange)
{
    engine->markChanged();
    ASSERT_TRUE(engine->save());
    EXPECT_FALSE(engine->projectChanged());
    window->clickNode("K1");
    window->clickRow(0);
    onDialog = [](QDialog &d) { ok(d); };
    window->editChannel();
    EXPECT_FALSE(engine->projectChanged());
    engine->markChanged();
    window->editChannel();
    EXPECT_TRUE(engine->projectChanged());
}

// Station checks in the Line1 view: empty name, "press" against Press ignoring case, "01" read as
// number 1 (Press's), 300 out of the 0 to 255 range, then 5 accepted.
TEST_F(WindowTest, StationDialogChecks)
{
    window->clickNode("K1_1");
    struct Case {
        const char *name, *number, *message;
    };
    const Case cases[] = {
        {"", "5", "Name is null!"},
        {"press", "5", "Name is used!"},
        {"Mixer", "01", "Station Number is used!"},
        {"Mixer", "300", "Station Number is 0~255!"},
        {"Mixer", "5", nullptr},
    };
    ProjectEditor editor(*engine);
    for (const Case &c : cases) {
        messages.clear();
        StationDialog d(editor, *engine, true);
        child<QLineEdit>(&d, "textName")->setText(c.name);
        child<QLineEdit>(&d, "textStationNumber")->setText(c.number);
        ok(d);
        EXPECT_EQ(messages.texts(), c.message ? QStringList{c.message} : QStringList{}) << c.number;
    }
    // The new station's topic is served at once.
    EXPECT_EQ(ddeclient({"topics"}).out, "Line1.Mixer\nLine2.Oven\nLine1.Press\nSystem\n");
}

// Formats are offered by the letter of the name: M gives only Bit, T and C give decimal and
// hexadecimal, and D gives five formats. Each new name moves the choice back to the first entry.
TEST_F(WindowTest, ItemDialogFormatsFollowTheLetter)
{
    window->clickNode("K1_1_1");
    ProjectEditor editor(*engine);
    ItemDialog d(editor, *engine, true);
    auto *name = child<QLineEdit>(&d, "textName");
    auto *formats = child<QComboBox>(&d, "Combo1");
    struct Case {
        const char *typed;
        QStringList offered;
    };
    const Case cases[] = {
        {"M5", {"Bit"}},
        {"T3", {"Decimal", "Hexadecimal"}},
        {"d0", {"Decimal", "Hexadecimal", "32-bit Decimal", "32-bit Hexadecimal", "Real Number"}},
        {"C210", {"Decimal", "Hexadecimal"}},
    };
    for (const Case &c : cases) {
        guitest::typeText(name, c.typed);
        // The typed name is shown in upper case.
        EXPECT_EQ(name->text(), QString(c.typed).toUpper());
        EXPECT_EQ(comboTexts(formats), c.offered) << c.typed;
        EXPECT_EQ(formats->currentIndex(), 0);
    }
    EXPECT_EQ(child<QComboBox>(&d, "Combo2")->currentText(), "Middle");
    EXPECT_FALSE(child<QLineEdit>(&d, "textValue")->isEnabled()); // add mode
}

// Press is connected first, because the value box opens only for a connected station in edit mode.
TEST_F(WindowTest, ItemDialogChecksAndWritesATypedValue)
{
    window->clickNode("K1_1_1");
    window->action("mnuConnect")->trigger();
    ASSERT_NE(engine->station(1, 1, 1)->hStation, 0);
    ProjectEditor editor(*engine);
    {
        // The list never offers Bit for D; the check holds for any other way in.
        EXPECT_EQ(editor.applyItem({"d1", 'b', '2', {}, false}, true), kTextNoBitOfD);
        // A used name, then a new item d300 stored as D300.
        ItemDialog d(editor, *engine, true);
        // "m5" clashes with M5 ignoring case. The same dialog then takes "d300", which becomes the
        // fourth item under its upper-case name with the address of D300.
        guitest::typeText(child<QLineEdit>(&d, "textName"), "m5");
        ok(d);
        EXPECT_EQ(messages.texts(), QStringList{"Name is used!"});
        messages.clear();
        guitest::typeText(child<QLineEdit>(&d, "textName"), "d300");
        ok(d);
        EXPECT_TRUE(messages.texts().isEmpty()) << messages.texts().join('|').toStdString();
        EXPECT_EQ(d.result(), QDialog::Accepted);
    }
    ASSERT_TRUE(engine->item(1, 1, 1, 4));
    EXPECT_EQ(engine->item(1, 1, 1, 4)->name, "D300");
    EXPECT_EQ(engine->item(1, 1, 1, 4)->address, addressOf("D300"));
    // Edit D100: the value box is open on a connected station; H1F writes 31.
    engine->selection().item = 1;
    ItemDialog edit(editor, *engine, false);
    auto *value = child<QLineEdit>(&edit, "textValue");
    EXPECT_TRUE(value->isEnabled());
    // The address is shown zero-padded to five digits, so an address of 42 would read "00042".
    EXPECT_EQ(child<QLineEdit>(&edit, "textAddr")->text(),
              QString::number(addressOf("D100")).rightJustified(5, '0'));
    guitest::typeText(value, "H1F");
    ok(edit);
    // The write reaches the PLC asynchronously, so the test polls the model until D100 holds 31;
    // the item's text and a DDE request must then agree.
    EXPECT_TRUE(waitFor([&] {
        return m_plc->withModel([](plcsim::PlcModel &m) { return m.value(addressOf("D100"), 2); }) == 31;
    }));
    EXPECT_EQ(engine->item(1, 1, 1, 1)->valueText, "31");
    EXPECT_EQ(ddeclient({"request", "Line1.Press", "D100"}).out, "31\n");
}

// In the station view with no row chosen, Delete removes nothing. After the M5 row is chosen,
// Delete removes it from the grid, the engine and the server, where a request for M5 exits with 3.
TEST_F(WindowTest, DeleteKeyOnlyInTheItemView)
{
    window->clickNode("K1_1_1");
    grid()->setFocus();
    QTest::keyClick(grid(), Qt::Key_Delete);
    EXPECT_EQ(grid()->rowCount(), 3);
    window->clickRow(1);
    QTest::keyClick(grid(), Qt::Key_Delete);
    EXPECT_EQ(column(0), (QStringList{"D100", "D200"}));
    EXPECT_EQ(engine->item(1, 1, 1, 2), nullptr);
    EXPECT_EQ(ddeclient({"request", "Line1.Press", "M5"}).code, 3);
}

// Deleting a connected station asks first, and answering No keeps it. Yes removes the station,
// drops its topic from the server, empties Line1's branch of the tree and returns to the channel
// view (2).
TEST_F(WindowTest, DeletingAConnectedStationDisconnectsAndDropsItsTopic)
{
    window->clickNode("K1_1_1");
    window->action("mnuConnect")->trigger();
    ASSERT_NE(engine->station(1, 1, 1)->hStation, 0);
    messages.scriptAnswer(platform::MessageAnswer::No);
    window->action("tbDelete")->trigger();
    EXPECT_TRUE(engine->station(1, 1, 1)); // No keeps it
    messages.scriptAnswer(platform::MessageAnswer::Yes);
    window->action("tbDelete")->trigger();
    EXPECT_EQ(engine->station(1, 1, 1), nullptr);
    EXPECT_EQ(messages.texts().value(0), "Delete station Press?");
    EXPECT_EQ(ddeclient({"topics"}).out, "Line2.Oven\nSystem\n");
    auto *tree = child<QTreeWidget>(window.get(), "TreeView1");
    EXPECT_EQ(tree->topLevelItem(0)->child(0)->childCount(), 0);
    EXPECT_EQ(engine->selection().viewType, 2);
}

// While the notice is on, closing asks once; answering No stores Notice as "False". The window
// then hides or minimises depending on hidesOnClose, and the project keeps serving.
TEST_F(WindowTest, ClosingHidesOrMinimisesAndAsksWhileNoticeIsOn)
{
    window->show();
    messages.scriptAnswer(platform::MessageAnswer::No);
    window->close();
    EXPECT_EQ(messages.texts(),
              QStringList{"Program minimized in System Tray. If don't want to show this message "
                          "again then click NO."});
    EXPECT_EQ(platform::getSetting("ddegate", "DDE", "Notice"), "False");
    EXPECT_TRUE(window->hidesOnClose() ? window->isHidden() : window->isMinimized());
    window->restoreFromTray();
    messages.clear();
    // With the notice off, a second close asks nothing.
    window->close();
    EXPECT_TRUE(messages.texts().isEmpty());
    EXPECT_TRUE(engine->hasProject()); // still serving
    EXPECT_EQ(ddeclient({"topics"}).code, 0);
}

// The answers in order: the existing file (replace refused with No), the same file again (accepted
// with Yes), and a third name that is not used. So exactly two questions are asked and the project
// ends up saved as other.
TEST_F(WindowTest, SaveAsAsksBeforeReplacing)
{
    const QString other = env.path() + "/other.DDE";
    QFile(other).open(QIODevice::WriteOnly);
    QStringList answers{other, other, env.path() + "/third.DDE"};
    window->chooseFile = [&](bool, const QString &filter, const QString &) {
        EXPECT_EQ(filter, "DDE File (*.DDE *.dde);;All File (*)");
        return answers.isEmpty() ? QString() : answers.takeFirst();
    };
    messages.scriptAnswer(platform::MessageAnswer::No);
    messages.scriptAnswer(platform::MessageAnswer::Yes);
    window->fileSaveAs();
    EXPECT_EQ(messages.texts().size(), 2);
    // The question is the path directly followed by the text, with no space between.
    EXPECT_EQ(messages.texts().value(0), other + "File exists. Do you want to replace it?");
    EXPECT_EQ(engine->selection().fileName, other);
    // The empty file was replaced by more than 16 bytes of project.
    EXPECT_TRUE(QFile(other).size() > 16);
}

// For each language, a new window over the same engine renders the four views and the four dialogs
// in edit mode to PNG files named by view or dialog and by language.
TEST_F(WindowTest, RendersInBothLanguages)
{
    for (auto lang : {platform::Language::English, platform::Language::TraditionalChinese}) {
        platform::setLanguageOverride(lang);
        const QString suffix = lang == platform::Language::English ? "en" : "zh_TW";
        window = makeWindow();
        window->fileOpen();
        window->clickNode("K1_1_1");
        window->action("mnuConnect")->trigger();
        const char *views[] = {"K1", "K1_1", "K1_1_1", "row"};
        for (int v = 0; v < 4; ++v) {
            if (QByteArray(views[v]) == "row")
                window->clickRow(0);
            else
                window->clickNode(views[v]);
            EXPECT_FALSE(guitest::renderToPng(window.get(),
                                              QStringLiteral("ddegate-view%1-%2").arg(v + 1).arg(suffix))
                             .isEmpty());
        }
        ProjectEditor editor(*engine);
        // The dialogs are built for item 1 of Press in the item view, keeping the current file
        // name.
        engine->selection() = Selection{1, 1, 1, 1, 4, engine->selection().fileName, {}};
        ProjectDialog project(editor, *engine, false);
        ChannelDialog channelDialog(editor, *engine, false, nullptr, {"COM 3", "COM 5"});
        StationDialog stationDialog(editor, *engine, false);
        ItemDialog itemDialog(editor, *engine, false);
        for (auto [dialog, name] : {std::pair<QDialog *, const char *>{&project, "project"},
                                    {&channelDialog, "channel"},
                                    {&stationDialog, "station"},
                                    {&itemDialog, "item"}})
            EXPECT_FALSE(guitest::renderToPng(dialog, QStringLiteral("ddegate-%1-%2").arg(name, suffix))
                             .isEmpty());
    }
    // The override is still Traditional Chinese after the loop, so the caption comes in that
    // language; TearDown clears it.
    EXPECT_EQ(caption(kTextMenuOpen, 'O', true), "開啟(&O)...");
}

// Captions put the & before the given letter, or append it in brackets in Chinese; file filters
// turn into a Qt filter string. This test is not in the fixture, so it clears the override itself.
TEST(Captions, AcceleratorsAndFilters)
{
    platform::setLanguageOverride(platform::Language::English);
    EXPECT_EQ(caption(kTextMenuOpen, 'O', true), "&Open...");
    EXPECT_EQ(caption(kTextMenuSaveAs, 'A', true), "Save &As...");
    EXPECT_EQ(caption(kTextMenuChannelAdd, 'C', true), "Add &Channel...");
    EXPECT_EQ(fileDialogFilter(text(kTextFileFilter)), "DDE File (*.DDE *.dde);;All File (*)");
    platform::setLanguageOverride(platform::Language::SimplifiedChinese);
    EXPECT_EQ(caption(kTextMenuFile, 'F'), "档案(&F)");
    EXPECT_EQ(fileDialogFilter(text(kTextFileFilter)), "DDE 档案 (*.DDE *.dde);;所有档 (*)");
    platform::setLanguageOverride(std::nullopt);
}

// A column width set in the item grid is saved on exit under frmItem/Width0. Switching on
// AutoOpenFile stores "True" together with the current file name. Exit also writes Notice and
// WorkDir and releases the component.
TEST_F(WindowTest, SettingsAreKeptAtExit)
{
    window->clickNode("K1_1_1");
    grid()->horizontalHeader()->resizeSection(0, 123);
    window->action("mnuAutoOpenFile")->trigger();
    EXPECT_EQ(platform::getSetting("ddegate", "DDE", "AutoOpenFile"), "True");
    EXPECT_EQ(platform::getSetting("ddegate", "DDE", "FileName"), path);
    window->exitProgram();
    EXPECT_EQ(platform::getSetting("ddegate", "frmItem", "Width0"), "123");
    EXPECT_EQ(platform::getSetting("ddegate", "DDE", "Notice"), "True");
    EXPECT_EQ(platform::getSetting("ddegate", "DDE", "WorkDir"), env.path());
    EXPECT_FALSE(engine->hasComponent()); // released
    // The next window reads the widths back.
    window = makeWindow();
    window->fileOpen();
    window->clickNode("K1_1_1");
    EXPECT_EQ(grid()->columnWidth(0), 123);
}

// The tray menu holds exactly Open and Exit. Exiting with unsaved changes asks, and Cancel leaves
// everything running.
TEST_F(WindowTest, ExitAsksAboutUnsavedChangesAndTheTrayMenuOffersOpenAndExit)
{
    auto *shell = window->findChild<QMenu *>("mnuShell");
    ASSERT_TRUE(shell);
    QStringList entries;
    for (QAction *a : shell->actions())
        entries.append(a->text());
    EXPECT_EQ(entries, (QStringList{"Open", "Exit(&Alt-X)"}));
    engine->markChanged();
    messages.scriptAnswer(platform::MessageAnswer::Cancel);
    window->exitProgram();
    EXPECT_EQ(messages.texts(), QStringList{"File is changed. Do you save?"});
    EXPECT_TRUE(engine->hasComponent()); // still running
    // The item dialog's Read button reads the PLC.
    window->clickNode("K1_1_1");
    window->action("mnuConnect")->trigger();
    window->clickRow(0);
    m_plc->withModel([](plcsim::PlcModel &m) { m.setValue(addressOf("D100"), 2, 4321); });
    ProjectEditor editor(*engine);
    ItemDialog d(editor, *engine, false);
    // Read fetches D100 from the PLC at once, so the new 4321 appears in the box.
    QTest::mouseClick(child<QPushButton>(&d, "cmdRead"), Qt::LeftButton);
    EXPECT_EQ(child<QLineEdit>(&d, "textValue")->text(), "4321");
    bool shown = false;
    // The About dialog goes through the runDialog hook like every other dialog, so onDialog sees
    // it.
    onDialog = [&](QDialog &about) {
        shown = true;
        EXPECT_EQ(about.objectName(), "About");
        guitest::renderToPng(&about, "ddegate-about-en");
    };
    window->action("mnuAbout")->trigger();
    EXPECT_TRUE(shown);
}

// A watcher advising on Line1.Press must end when the station is renamed, because its topic goes.
// The new topic serves at once, while the old one is refused with exit 1.
TEST_F(WindowTest, RenamesKeepTheServerInStep)
{
    window->clickNode("K1_1_1");
    window->action("mnuConnect")->trigger();
    EXPECT_TRUE(waitFor([&] { return ddeclient({"request", "Line1.Press", "D100"}).out == "-2\n"; }));
    auto watcher = std::make_unique<Proc>(tool("ddeclient"), QStringList{"advise", "Line1.Press", "D100"});
    ASSERT_TRUE(watcher->waitErr("advising Line1.Press D100"));
    // A station's new name: the old topic goes (its clients with it), the new one serves.
    onDialog = [](QDialog &d) {
        child<QLineEdit>(&d, "textName")->setText("Stamp");
        ok(d);
    };
    window->editStation();
    ASSERT_TRUE(watcher->waitFinished());
    EXPECT_EQ(ddeclient({"request", "Line1.Stamp", "D100"}).out, "-2\n");
    EXPECT_EQ(ddeclient({"request", "Line1.Press", "D100"}).code, 1);
    // A channel's new name moves its stations' topics along.
    window->clickNode("K1");
    window->clickRow(0);
    onDialog = [](QDialog &d) {
        child<QLineEdit>(&d, "textName")->setText("Hall");
        ok(d);
    };
    window->editChannel();
    EXPECT_EQ(ddeclient({"topics"}).out, "Hall.Stamp\nLine2.Oven\nSystem\n");
    // Live values still flow under the new names.
    auto hall = std::make_unique<Proc>(tool("ddeclient"), QStringList{"advise", "Hall.Stamp", "D100"});
    ASSERT_TRUE(hall->waitErr("advising Hall.Stamp D100"));
    m_plc->withModel([](plcsim::PlcModel &m) { m.setValue(addressOf("D100"), 2, 99); });
    EXPECT_TRUE(hall->waitOut("Hall.Stamp D100 99"));
}
