// modcfg's windows offscreen against the simulated module on a pseudo-terminal (COM 5); every
// other COM port is a missing file. Dialogs open without nested event loops, so the tests find
// and drive them; message boxes are captured. The Intranet case runs this binary again inside
// a test network of simulated modules (root only).

#include "modcfg/message.h"
#include "modcfg/settings.h"
#include "modcfg/window/configsetup.h"
#include "modcfg/window/dialogs.h"
#include "modcfg/window/etherconfig.h"

#include "platform/messages.h"
#include "platform/portmap.h"
#include "platform/stringtable.h"
#include "platform/waits.h"
#include "ptymodule.h"
#include "support/guitest.h"
#include "support/testenv.h"
#include "testnet.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

using namespace modcfg;

namespace {

// COM number mapped to the simulated module; the port list and messages show it as "COM 5".
constexpr int kCom = 5;
const TextCodec kCodec("CP1252");

// SetUp maps every COM number from 1 to 16 to a missing file, so the only port that opens is the
// one startModule later remaps. It also points every network setting at loopback. m_messages
// captures message boxes for the whole test, and m_config provides the temporary folder and
// settings each test starts from.
class Windows : public ::testing::Test
{
protected:
    void SetUp() override
    {
        platform::setLanguageOverride(platform::Language::English);
        for (int n = 1; n <= 16; ++n)
            platform::setSerialDevice(n, m_config.path() + QStringLiteral("/missing%1").arg(n));
        // Nothing of the network defaults may leave the machine.
        saveSetting(kKeyBroadcast, "127.255.255.255");
        saveSetting(kKeyLocalAddress, "127.0.0.1");
        saveSetting(kKeyNameQueryAddress, "127.0.0.1");
        saveSetting(kKeyNameQueryPort, "9");
        saveSetting(kKeyRemoteIp, "127.0.0.1");
    }
    // Clears the language override so tests that run later see the default language.
    void TearDown() override { platform::setLanguageOverride(std::nullopt); }

    // tweak runs after the password is set and before the model is built, so it can change any
    // field of the module's state.
    void startModule(quint32 ip, const QString &password = {},
                     const std::function<void(enetsim::ModuleState &)> &tweak = {})
    {
        enetsim::ModuleState state = enetsim::defaultModule(ip, "PLANT7", "1.4.9");
        state.password = password;
        if (tweak)
            tweak(state);
        enetsim::ModuleModel model(state, kCodec);
        // A restart time of 0 lets reads right after a write get an answer at once.
        model.setRestartMs(0);
        m_module = std::make_unique<enetsim::PtyModule>(model);
        ASSERT_TRUE(m_module->isValid());
        platform::setSerialDevice(kCom, QString::fromStdString(m_module->devicePath()));
    }
    // A window on RS-232 with the module read into its list.
    std::unique_ptr<EtherConfig> serialWindow()
    {
        // Settings are saved before the window is built, because EtherConfig picks up the
        // connection type and COM port when it is constructed.
        saveSetting(kKeyConnectType, "2");
        saveSetting(kKeyComPort, QString::number(kCom));
        auto w = std::make_unique<EtherConfig>();
        w->show();
        // Pressing Refresh reads the module over the pty. Tests then rely on it being row 0.
        QTest::mouseClick(w->cmdRefresh, Qt::LeftButton);
        return w;
    }
    // Puts a module straight into the window's list without any transaction. It builds the
    // configuration reply that module would send, stores it under the given address, and emits
    // listChanged by hand so the grid is redrawn.
    static void storeModule(EtherConfig &w, const QString &host, const QString &ip, int protocol,
                            quint8 status = 0)
    {
        enetsim::ModuleState s = enetsim::defaultModule(IpToLong(ip), host, "1.5.0");
        s.record.protocol = qint16(protocol);
        s.record.status = status;
        w.refresher().list().store(buildConfigReply(s.record, kCodec), IpToLong(ip), kCodec);
        emit w.refresher().listChanged();
    }
    // Polls for up to 5 s for a visible child of parent with the given object name. If none
    // becomes visible, it returns the last lookup, which may be nullptr or a hidden dialog.
    template <typename T> static T *dialog(QWidget *parent, const char *name)
    {
        T *d = nullptr;
        platform::waitUntil([&] {
            d = parent->findChild<T *>(name);
            return d && d->isVisible();
        }, 5000, true);
        return d;
    }

    // The editor of the module read over RS-232.
    ConfigSetup *openEditor(EtherConfig &w)
    {
        // Selects the first grid row, then opens the editor for it; editor() returns that open
        // editor.
        w.chooseRow(0);
        w.openEditor();
        return w.editor();
    }
    ModuleRecord moduleRecord()
    {
        return m_module->withModel([](enetsim::ModuleModel &m) { return m.state().record; });
    }
    int moduleWrites()
    {
        return m_module->withModel([](enetsim::ModuleModel &m) { return m.state().writes; });
    }

    testenv::TempConfig m_config;
    platform::CapturedMessages m_messages;
    std::unique_ptr<enetsim::PtyModule> m_module;
};

} // namespace

TEST_F(Windows, ValuesTheListsDoNotHoldAreShownAndWrittenBackUnchanged)
{
    // Each row gives the module's protocol code and baud rate, and the text the editor's combos
    // must show for them. Codes the list has no name for appear as "code N".
    struct Row { qint16 protocol; qint32 baud; const char *protocolText, *baudText; };
    const Row rows[] = {
        {4, 19200, "PW UDP", "19200"}, {7, 19200, "code 7", "19200"},
        {-1, 19200, "code -1", "19200"}, {1, 57600, "Oltan UDP", "57600"},
        {0, 0, "Oltan TCP", "0"},
    };
    for (const Row &row : rows) {
        // Every row gets a fresh module, so the write count below starts from zero each time.
        startModule(IpToLong("198.51.100.20"), {}, [&](enetsim::ModuleState &s) {
            s.record.protocol = row.protocol;
            s.record.baudRate = row.baud;
        });
        // Taken before the window reads anything, so it is what the module held originally.
        const ModuleRecord before = moduleRecord();
        auto w = serialWindow();
        ConfigSetup *e = openEditor(*w);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->cbProtocol->currentText(), row.protocolText);
        EXPECT_EQ(e->cbBaudRate->currentText(), row.baudText);
        guitest::typeText(e->txtRemark, "remark only");
        QTest::mouseClick(e->cmdOK, Qt::LeftButton);
        ASSERT_TRUE(platform::waitUntil([&] { return w->editor() == nullptr; }, 5000, true))
            << row.protocolText << ": " << qPrintable(m_messages.texts().join('|'));
        // Only the remark may differ: values the combos cannot hold, such as unnamed codes or baud
        // 0, must go back exactly as they were read.
        ModuleRecord expected = before;
        expected.remark = "remark only";
        EXPECT_EQ(moduleRecord(), expected) << row.protocolText << " " << row.baudText;
        EXPECT_EQ(moduleWrites(), 1);
    }
}

TEST_F(Windows, TypedPortsThatAreNoPortAreRefusedAndTheEditorStays)
{
    startModule(IpToLong("198.51.100.20"));
    auto w = serialWindow();
    ConfigSetup *e = openEditor(*w);
    ASSERT_NE(e, nullptr);
    // Non-digits, a value above 65535, empty, zero and negative: each one gets the same message,
    // and the editor stays open.
    for (const char *typed : {"1000x", "70000", "", "0", "-1"}) {
        guitest::typeText(e->txtPort, typed);
        QTest::mouseClick(e->cmdOK, Qt::LeftButton);
        // Compares the newest captured message, since each pass adds one.
        EXPECT_EQ(m_messages.texts().value(m_messages.texts().size() - 1),
                  "Port must be a whole number from 1 to 65535!") << typed;
        EXPECT_TRUE(e->isVisible()) << typed;
        EXPECT_EQ(w->editor(), e) << typed;
    }
    // None of the refused attempts reached the module.
    EXPECT_EQ(moduleWrites(), 0);
    guitest::typeText(e->txtPort, "65535");
    QTest::mouseClick(e->cmdOK, Qt::LeftButton);
    ASSERT_TRUE(platform::waitUntil([&] { return w->editor() == nullptr; }, 5000, true));
    // 65535, the top of the accepted range, is written.
    EXPECT_EQ(quint16(moduleRecord().port), 65535);
}

TEST_F(Windows, ALoadedFileOnAProtectedModuleAsksForThePasswordAndWritesOnce)
{
    startModule(IpToLong("198.51.100.20"), "pw");
    ConfigFile file;
    // The file carries its own host name at the module's address, plus a grant entry, so the write
    // can be told apart from what the module held.
    file.record = enetsim::defaultModule(IpToLong("198.51.100.20"), "FROMFILE").record;
    file.record.remark = "from the file";
    file.grants.on = 1;
    file.grants.entries[0] = {2, IpToLong("198.51.100.64")};
    const QString path = m_config.path() + "/PLANT.CFG";
    ASSERT_TRUE(WriteConfigFile(path, file, kCodec, nullptr));

    auto w = serialWindow();
    ConfigSetup *e = openEditor(*w);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->openFile(path));
    // Pressing OK on a module with a password: the first attempt is refused, the editor hides, and
    // a password dialog opens on the main window.
    QTest::mouseClick(e->cmdOK, Qt::LeftButton);
    auto *password = dialog<PasswordInput>(w.get(), "Password");
    ASSERT_NE(password, nullptr) << qPrintable(m_messages.texts().join('|'));
    EXPECT_FALSE(e->isVisible());
    EXPECT_EQ(m_messages.texts().value(0), "Wrong Password! Please setup password then retry.");
    // The refused attempt wrote nothing.
    EXPECT_EQ(moduleWrites(), 0);
    guitest::typeText(password->txtPassword, "pw");
    QTest::mouseClick(password->cmdOK, Qt::LeftButton);
    // The editor goes away only once the write with the typed password has finished.
    ASSERT_TRUE(platform::waitUntil([&] { return w->editor() == nullptr; }, 5000, true));
    // Exactly one write: the record and the file's grant list arrive together, not as separate
    // writes.
    EXPECT_EQ(moduleWrites(), 1);
    m_module->withModel([](enetsim::ModuleModel &m) {
        EXPECT_EQ(m.state().record.host, "FROMFILE");
        EXPECT_EQ(m.state().record.remark, "from the file");
        EXPECT_EQ(m.state().grants.entries[0].size, 2);
        EXPECT_EQ(m.state().grants.on, 1);
    });
    EXPECT_TRUE(m_messages.texts().last().startsWith("Setting success!"));
}

TEST_F(Windows, AnEditorOpenedInMyLinkModeOffersTheModbusProtocols)
{
    // tweak puts the module in MyLink server mode with a MyLink address.
    startModule(IpToLong("198.51.100.20"), {}, [](enetsim::ModuleState &s) {
        s.record.tcpMode = TcpServerMyLink;
        s.record.myLink = 1;
        s.record.myLinkIp = IpToLong("198.51.100.5");
    });
    auto w = serialWindow();
    ConfigSetup *e = openEditor(*w);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->txtMode->text(), "Server + MyLink");
    // In MyLink mode the protocol combo offers four entries. Items 2 and 3 are the Modbus ones.
    ASSERT_EQ(e->cbProtocol->count(), 4);
    EXPECT_EQ(e->cbProtocol->itemText(2), "Modbus TCP");
    EXPECT_EQ(e->cbProtocol->itemText(3), "Modbus UDP");
    // Choosing Modbus puts the module in server mode, as in any other mode.
    e->cbProtocol->setCurrentIndex(2);
    EXPECT_EQ(e->txtMode->text(), "Server");
    // Choosing Modbus TCP also puts 502 in the port field.
    EXPECT_EQ(e->txtPort->text(), "502");
    // reject closes the editor without writing.
    e->reject();
}

TEST_F(Windows, ConnectTypeThreeAtStartSelectsInternet)
{
    saveSetting(kKeyConnectType, "3");
    EtherConfig w;
    // Setting "3" checks the third connection option. It also enables the remote address field,
    // disables the COM combo, and shows the saved remote address.
    EXPECT_TRUE(w.Option1[2]->isChecked());
    EXPECT_TRUE(w.txtRemoteIP->isEnabled());
    EXPECT_FALSE(w.cbComPort->isEnabled());
    EXPECT_TRUE(w.cmdRefresh->isEnabled());
    EXPECT_EQ(w.txtRemoteIP->text(), "127.0.0.1");
    EXPECT_EQ(w.windowTitle(), "PX-ENET Configuration");
    w.close();
    // Closing the window saves the connection type again.
    EXPECT_EQ(setting(kKeyConnectType, ""), "3"); // written back at close
}

TEST_F(Windows, NoComPortLeavesTheReadButtonDisabled)
{
    saveSetting(kKeyConnectType, "2");
    EtherConfig w;
    w.show();
    // Setting "2" checks the first option, RS-232. With no COM port chosen, Read stays disabled.
    EXPECT_TRUE(w.Option1[0]->isChecked());
    EXPECT_FALSE(w.cmdRefresh->isEnabled());
    // fillComList probes the ports. All of them are missing files here, so the list stays empty.
    w.fillComList();
    EXPECT_EQ(w.cbComPort->count(), 0);
    EXPECT_FALSE(w.cmdRefresh->isEnabled());
    // The second option needs no COM port, so Read becomes enabled.
    QTest::mouseClick(w.Option1[1], Qt::LeftButton);
    EXPECT_TRUE(w.cmdRefresh->isEnabled());
}

TEST_F(Windows, ComListHoldsThePortsThatOpen)
{
    startModule(IpToLong("198.51.100.20"));
    saveSetting(kKeyConnectType, "2");
    EtherConfig w;
    // Of the sixteen mapped ports, only COM 5, the pty, opens.
    w.fillComList();
    ASSERT_EQ(w.cbComPort->count(), 1);
    EXPECT_EQ(w.cbComPort->itemText(0), "COM 5");
    // Emitting textActivated stands in for the user picking the entry. The refresher then gets
    // port 5, and Read is enabled.
    emit w.cbComPort->textActivated("COM 5");
    EXPECT_TRUE(w.cmdRefresh->isEnabled());
    EXPECT_EQ(w.refresher().comPort(), 5);
}

TEST_F(Windows, ServiceCodeEnablesModuleSetup)
{
    struct Row { const char *typed; const char *codes; bool enabled; };
    // While nothing is saved, "7391" and "50718293" enable module setup and "7390" does not. Once
    // ServiceCodes is saved empty, "7391" no longer works. After "42" is saved, "42" works. The
    // saved value carries over to the rows after it.
    const Row rows[] = {{"7391", nullptr, true}, {"50718293", nullptr, true},
                        {"7390", nullptr, false}, {"7391", "", false}, {"42", "42", true}};
    for (const Row &row : rows) {
        if (row.codes)
            saveSetting("ServiceCodes", row.codes);
        EtherConfig w;
        w.show();
        ASSERT_FALSE(w.mnuConfig->isEnabled());
        // The code is typed into the grid as Shift+P, then the digits, then Space.
        QTest::keyClick(w.MSFlexGrid1, Qt::Key_P, Qt::ShiftModifier);
        QTest::keyClicks(w.MSFlexGrid1, row.typed);
        QTest::keyClick(w.MSFlexGrid1, Qt::Key_Space);
        EXPECT_EQ(w.mnuConfig->isEnabled(), row.enabled) << row.typed;
    }
}

TEST_F(Windows, GridShowsAndSortsModules)
{
    EtherConfig w;
    // The status passed for bravo makes its name show in parentheses, which is what the sort check
    // below expects.
    storeModule(w, "bravo", "198.51.100.30", 2, 0x10);
    storeModule(w, "alpha", "198.51.100.31", 5);
    ASSERT_EQ(w.MSFlexGrid1->rowCount(), 2);
    // Sorted as text: the parenthesis of a name in use comes before the letters.
    EXPECT_EQ(w.MSFlexGrid1->item(0, ColName)->text(), "(BRAVO)");
    EXPECT_EQ(w.MSFlexGrid1->item(1, ColName)->text(), "ALPHA");
    EXPECT_EQ(w.MSFlexGrid1->item(1, ColProtocol)->text(), ""); // code 5 has no name
    // The slot column still holds the slot number even though it is hidden: alpha was stored
    // second, so it is in slot 2.
    EXPECT_EQ(w.MSFlexGrid1->item(1, ColSlot)->text(), "2");
    EXPECT_TRUE(w.MSFlexGrid1->isColumnHidden(ColSlot));
    w.sortBy(ColName); // same column: descending
    EXPECT_EQ(w.MSFlexGrid1->item(0, ColName)->text(), "ALPHA");
    w.sortBy(ColIp); // another column: ascending
    EXPECT_EQ(w.MSFlexGrid1->item(0, ColIp)->text(), "198.51.100.30");
}

TEST_F(Windows, LinkSpeedMenuOnlyForSeriallyReadModulesAtZero)
{
    startModule(0);
    auto w = serialWindow();
    ASSERT_EQ(w->MSFlexGrid1->rowCount(), 1);
    EXPECT_EQ(w->MSFlexGrid1->item(0, ColIp)->text(), "0.0.0.0");
    // For row 0 the menu is offered and shown at the given global point.
    ASSERT_TRUE(w->offerLinkSpeedMenu(0, w->mapToGlobal(QPoint(10, 10))));
    EXPECT_TRUE(w->mnuMenu->isVisible());
    // Choosing 10BaseT turns off the module's autonegotiation.
    w->mnu10BaseT->trigger();
    w->mnuMenu->hide();
    m_module->withModel([](enetsim::ModuleModel &m) { EXPECT_FALSE(m.state().autoNegotiation); });
    EXPECT_EQ(w->MSFlexGrid1->rowCount(), 0); // the list is cleared and redrawn

    // Reading again brings the module back into the list before the negative cases.
    QTest::mouseClick(w->cmdRefresh, Qt::LeftButton);
    QTest::mouseClick(w->Option1[1], Qt::LeftButton); // Intranet: no menu
    EXPECT_FALSE(w->offerLinkSpeedMenu(0, QPoint()));
    // This module is read at a real address; back on the first option, its row gets no menu.
    storeModule(*w, "other", "198.51.100.9", 1);
    QTest::mouseClick(w->Option1[0], Qt::LeftButton);
    const int other = w->MSFlexGrid1->findItems("198.51.100.9", Qt::MatchExactly).value(0)->row();
    EXPECT_FALSE(w->offerLinkSpeedMenu(other, QPoint()));
}

TEST_F(Windows, ProtocolChoiceSetsPortParametersAndModeButton)
{
    startModule(IpToLong("198.51.100.20"));
    auto w = serialWindow();
    w->chooseRow(0);
    w->openEditor();
    ConfigSetup *e = w->editor();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->windowTitle(), "Module Setup(PLANT7)");
    // Oltan UDP with fixed port parameters: one entry, "7,E,1", and the combo is disabled.
    EXPECT_EQ(e->cbPara->itemText(0), "7,E,1");
    EXPECT_FALSE(e->cbPara->isEnabled());
    e->cbProtocol->setCurrentIndex(2); // Modbus TCP
    EXPECT_EQ(e->txtPort->text(), "502");
    // With Modbus TCP the mode button and the test menu are disabled. The parameter combo offers
    // three choices and can be changed.
    EXPECT_FALSE(e->cmdMode->isEnabled());
    EXPECT_EQ(e->cbPara->count(), 3);
    EXPECT_TRUE(e->cbPara->isEnabled());
    EXPECT_EQ(e->txtMode->text(), "Server");
    EXPECT_FALSE(e->mnuTest->isEnabled());
    // Going back to Oltan TCP restores port 1000, the mode button and the fixed "7,E,1".
    e->cbProtocol->setCurrentIndex(1); // Oltan TCP
    EXPECT_EQ(e->txtPort->text(), "1000");
    EXPECT_TRUE(e->cmdMode->isEnabled());
    EXPECT_EQ(e->cbPara->currentText(), "7,E,1");
    EXPECT_FALSE(e->cbPara->isEnabled());
    // Firmware 1.4.9 offers Modbus UDP.
    EXPECT_EQ(e->cbProtocol->count(), 4);
    e->reject();
}

TEST_F(Windows, WrongPasswordThenTheRightOneCompletesTheSameWrite)
{
    startModule(IpToLong("198.51.100.20"), "pw");
    auto w = serialWindow();
    w->chooseRow(0);
    w->openEditor();
    ConfigSetup *e = w->editor();
    ASSERT_NE(e, nullptr);
    guitest::typeText(e->txtRemark, "north hall");
    QTest::mouseClick(e->cmdOK, Qt::LeftButton);
    // The first attempt with no password is refused, and the editor hides while the password
    // dialog is up.
    EXPECT_FALSE(e->isVisible());
    auto *password = dialog<PasswordInput>(w.get(), "Password");
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(m_messages.texts().value(0), "Wrong Password! Please setup password then retry.");
    guitest::typeText(password->txtPassword, "pw");
    QTest::mouseClick(password->cmdOK, Qt::LeftButton);
    ASSERT_TRUE(platform::waitUntil([&] { return w->editor() == nullptr; }, 5000, true));
    m_module->withModel([](enetsim::ModuleModel &m) {
        EXPECT_EQ(m.state().record.remark, "north hall");
        EXPECT_EQ(m.state().writes, 1);
    });
    EXPECT_TRUE(m_messages.texts().last().startsWith("Setting success!"));
    EXPECT_TRUE(w->refresher().autoRefreshActive()); // the module is looked for again
    EXPECT_TRUE(w->busyPointer());
    EXPECT_TRUE(w->refresher().password().isEmpty()); // forgotten after the write
    // Auto refresh ends within 8 s. The busy pointer is then gone, and the redrawn grid shows the
    // new remark.
    ASSERT_TRUE(platform::waitUntil([&] { return !w->refresher().autoRefreshActive(); }, 8000, true));
    EXPECT_FALSE(w->busyPointer());
    EXPECT_EQ(w->MSFlexGrid1->item(0, ColRemark)->text(), "north hall");
}

TEST_F(Windows, OverlappingStationRangesAreRefused)
{
    startModule(IpToLong("198.51.100.20"));
    m_module->withModel([](enetsim::ModuleModel &m) {
        // Server row 0 covers stations 5 to 20, which the typed ranges below are checked against.
        m.state().servers.entries[0] = {IpToLong("198.51.100.7"), 1000, 5, 20, "north"};
    });
    auto w = serialWindow();
    w->chooseRow(0);
    w->openEditor();
    QTest::mouseClick(w->editor()->cmdMode, Qt::LeftButton);
    auto *mode = dialog<ModeSetup>(w->editor(), "ModeSetup");
    ASSERT_NE(mode, nullptr);
    // Column 2 of the server grid shows a row's first station.
    EXPECT_EQ(mode->MSFlexGrid2->item(0, 2)->text(), "5");
    // Edits the second server row, the empty one after the module's entry.
    mode->editServerRow(1);
    auto *edit = dialog<IpListEdit>(mode, "IpListEdit");
    ASSERT_NE(edit, nullptr);
    guitest::typeText(edit->txtIP, "198.51.100.8");
    guitest::typeText(edit->txtPort, "1000");
    // Stations 1 to 10 overlap 5 to 20. The message names row 1, and the edit dialog stays open.
    guitest::typeText(edit->txtStart, "1");
    guitest::typeText(edit->txtEnd, "10");
    QTest::mouseClick(edit->cmdOK, Qt::LeftButton);
    EXPECT_EQ(m_messages.texts().last(), "The Station Number is overlap! (row = 1)");
    EXPECT_TRUE(edit->isVisible());
    // Stations 21 to 30 do not overlap, so the row is accepted into the grid.
    guitest::typeText(edit->txtStart, "21");
    guitest::typeText(edit->txtEnd, "30");
    QTest::mouseClick(edit->cmdOK, Qt::LeftButton);
    EXPECT_EQ(mode->MSFlexGrid2->item(1, 2)->text(), "21");
}

TEST_F(Windows, FileModeShowsTheFilesListsWithoutATransaction)
{
    startModule(IpToLong("198.51.100.20"));
    ConfigFile file;
    file.record = enetsim::defaultModule(IpToLong("198.51.100.20"), "FROMFILE").record;
    file.grants.on = 1;
    file.grants.entries[0] = {3, IpToLong("198.51.100.64")};
    const QString path = m_config.path() + "/SAVED.CFG";
    ASSERT_TRUE(WriteConfigFile(path, file, kCodec, nullptr));

    auto w = serialWindow();
    w->chooseRow(0);
    w->openEditor();
    ConfigSetup *e = w->editor();
    ASSERT_TRUE(e->openFile(path));
    EXPECT_EQ(e->txtHost->text(), "FROMFILE");
    // With its grant list on, the file's mode shows as "Server (Grant)".
    EXPECT_EQ(e->txtMode->text(), "Server (Grant)");
    // The request count must not change: the mode dialog shows the lists loaded from the file
    // instead of reading them from the module.
    const int before = m_module->requestCount();
    QTest::mouseClick(e->cmdMode, Qt::LeftButton);
    auto *mode = dialog<ModeSetup>(e, "ModeSetup");
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->MSFlexGrid1->item(0, 0)->text(), "198.51.100.64");
    EXPECT_EQ(mode->MSFlexGrid1->item(0, 1)->text(), "3");
    EXPECT_TRUE(mode->chkGrantIP->isChecked());
    EXPECT_EQ(m_module->requestCount(), before);
    mode->reject();
    // Saving what the editor shows gives the same file back.
    ASSERT_TRUE(e->saveFile(m_config.path() + "/AGAIN.CFG"));
    ConfigFile again;
    ASSERT_TRUE(ReadConfigFile(m_config.path() + "/AGAIN.CFG", kCodec, again, nullptr));
    EXPECT_EQ(again.grants.entries[0], file.grants.entries[0]);
    // The host name read back is compared after trimming.
    EXPECT_EQ(again.record.host.trimmed(), "FROMFILE");
    e->reject();
}

TEST_F(Windows, ModeDialogChecksAndGrantEditor)
{
    startModule(IpToLong("198.51.100.20"));
    auto w = serialWindow();
    w->chooseRow(0);
    w->openEditor();
    QTest::mouseClick(w->editor()->cmdMode, Qt::LeftButton);
    auto *mode = dialog<ModeSetup>(w->editor(), "ModeSetup");
    ASSERT_NE(mode, nullptr);
    struct Row { bool client, grant, myLink; const char *message; };
    // Each row checks a mode and option but leaves the address that option needs empty, so OK is
    // refused with that row's message.
    for (const Row &row : {Row{false, true, false, "Null Open IP!"},
                           Row{false, false, true, "Null myLink IP!"},
                           Row{true, false, false, "Null Server IP!"}}) {
        (row.client ? mode->optClient : mode->optServer)->setChecked(true);
        mode->chkGrantIP->setChecked(row.grant);
        mode->chkMyLink->setChecked(row.myLink);
        QTest::mouseClick(mode->cmdOK, Qt::LeftButton);
        EXPECT_EQ(m_messages.texts().last(), row.message);
    }
    mode->optServer->setChecked(true);
    mode->chkMyLink->setChecked(false);
    // Starts editing grant row 0 as if the character "1" had been typed.
    mode->editGrantRow(0, "1");
    auto *grant = dialog<GrantIpEdit>(mode, "GrantIpEdit");
    ASSERT_NE(grant, nullptr);
    EXPECT_EQ(grant->txtIP->text(), "1"); // the typed character starts the entry
    QTest::mouseClick(grant->cmdOK, Qt::LeftButton);
    // "1" alone is not an IP address, so OK is refused and the dialog stays open.
    EXPECT_EQ(m_messages.texts().last(), "Wrong IP Address!");
    guitest::typeText(grant->txtIP, "198.51.100.128");
    guitest::typeText(grant->txtSize, "8");
    QTest::mouseClick(grant->cmdOK, Qt::LeftButton);
    EXPECT_EQ(mode->MSFlexGrid1->item(0, 0)->text(), "198.51.100.128");
    mode->chkGrantIP->setChecked(true);
    // With grant on and one entry, OK is accepted, and the editor's mode text shows the grant.
    QTest::mouseClick(mode->cmdOK, Qt::LeftButton);
    EXPECT_EQ(w->editor()->txtMode->text(), "Server (Grant)") << qPrintable(m_messages.texts().join("|"));
}

TEST_F(Windows, Renders)
{
    // Renders the main window, the editor and the mode dialog in English and in Traditional
    // Chinese. Each render must give a non-empty result.
    for (const auto &[language, suffix] :
         {std::pair{platform::Language::English, "en"},
          std::pair{platform::Language::TraditionalChinese, "zh_TW"}}) {
        platform::setLanguageOverride(language);
        startModule(IpToLong("198.51.100.20"));
        auto w = serialWindow();
        storeModule(*w, "LINE4", "198.51.100.21", 2);
        storeModule(*w, "PRESS", "198.51.100.22", 0, 0x10);
        EXPECT_FALSE(guitest::renderToPng(w.get(), QStringLiteral("modcfg-main-%1").arg(suffix)).isEmpty());
        w->chooseRow(0);
        w->openEditor();
        ASSERT_NE(w->editor(), nullptr);
        EXPECT_FALSE(guitest::renderToPng(w->editor(), QStringLiteral("modcfg-editor-%1").arg(suffix)).isEmpty());
        QTest::mouseClick(w->editor()->cmdMode, Qt::LeftButton);
        auto *mode = dialog<ModeSetup>(w->editor(), "ModeSetup");
        ASSERT_NE(mode, nullptr);
        EXPECT_FALSE(guitest::renderToPng(mode, QStringLiteral("modcfg-mode-%1").arg(suffix)).isEmpty());
        // The mode dialog is closed before the editor, its parent.
        mode->reject();
        w->editor()->reject();
    }
}

namespace {

// Set only for the second run of this binary inside the test network. It tells the inner test to
// run instead of skipping.
const char kInsideVariable[] = "MODCFG_WINDOW_INSIDE_TEST_NETWORK";

} // namespace

// Builds a host namespace and two module namespaces on the bridge and starts a simulator in each
// module namespace. It then runs this binary again in the host namespace, limited to the inner
// test.
TEST(WindowOnTestNetwork, IntranetReadListsEachModuleOnce)
{
    testenv::TempConfig config;
    testnet::TestNetwork net;
    // Skips when the network cannot be built, for instance without root.
    if (!net.skipReason().isEmpty())
        GTEST_SKIP() << qPrintable(net.skipReason());
    const QString host = net.addHost("h", {"198.51.100.1"}, false);
    // m1 carries two addresses. In both module namespaces the kernel ignores echo requests, so
    // only the simulators answer.
    const QString m1 = net.addHost("m1", {"198.51.100.20", "198.51.100.21"}, true);
    const QString m2 = net.addHost("m2", {"198.51.100.30"}, true);
    ASSERT_FALSE(host.isEmpty() || m1.isEmpty() || m2.isEmpty());
    const auto env = QProcessEnvironment::systemEnvironment();
    const QString enetsim = testenv::binaryDir() + "/enetsim";
    // start returns only after the simulator prints "ready"; otherwise the ASSERT fails.
    ASSERT_TRUE(net.start(m1, enetsim, {"--icmp", "--modules", "2", "--ip", "198.51.100.20"},
                          env, "ready"));
    ASSERT_TRUE(net.start(m2, enetsim, {"--icmp", "--ip", "198.51.100.30", "--name", "OTHER"},
                          env, "ready"));
    // The window runs in the host's namespace: this binary again, with a config of its own.
    QProcessEnvironment inside = env;
    inside.insert(kInsideVariable, "1");
    const testnet::RunResult r =
        net.run(host, QCoreApplication::applicationFilePath(),
                {"--gtest_filter=WindowInsideTestNetwork.*"}, inside, 60000);
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.out + r.err);
    // The exit code alone would also be 0 if the inner test skipped. The count of passed tests
    // confirms it really ran.
    EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << qPrintable(r.out);
}

TEST(WindowInsideTestNetwork, ReadDataThenDoubleClickOpensTheModule)
{
    if (qEnvironmentVariableIsEmpty(kInsideVariable))
        GTEST_SKIP() << "runs inside the test network only";
    testenv::TempConfig config;
    platform::CapturedMessages messages;
    platform::setLanguageOverride(platform::Language::English);
    // Every address the window may use stays on the test network.
    saveSetting(kKeyConnectType, "1");
    saveSetting(kKeyLocalAddress, "198.51.100.1");
    saveSetting(kKeyBroadcast, "198.51.100.255");
    saveSetting(kKeyNameQueryAddress, "198.51.100.255");
    saveSetting(kKeyNameQueryPort, "137");
    saveSetting(kKeyRemoteIp, "198.51.100.20");
    saveSetting(kKeyCodePage, "CP1252");
    EtherConfig w;
    w.show();
    // Setting "1" selects the second option, and Read is enabled without any COM port.
    ASSERT_TRUE(w.Option1[1]->isChecked());
    ASSERT_TRUE(w.cmdRefresh->isEnabled());
    // Collects captured messages and the grid's name and address pairs, for the failure output.
    const auto shown = [&] {
        QStringList lines = messages.texts();
        for (int i = 0; i < w.MSFlexGrid1->rowCount(); ++i)
            lines << w.MSFlexGrid1->item(i, ColName)->text() + " " +
                         w.MSFlexGrid1->item(i, ColIp)->text();
        return lines.join(" | ");
    };
    // A module whose simulator is still starting, or too slow for the half-second window on a
    // loaded machine, answers the next read; the user would press F5 again too.
    bool found = false;
    // Up to five F5 presses, each waiting up to 4 s for three rows.
    for (int attempt = 0; attempt < 5 && !found; ++attempt) {
        QTest::keyClick(w.MSFlexGrid1, Qt::Key_F5);
        found = platform::waitUntil([&] { return w.MSFlexGrid1->rowCount() >= 3; }, 4000, true);
    }
    ASSERT_TRUE(found) << qPrintable(shown());
    // Every module answers both passes of the broadcast, yet shows once.
    struct Row { const char *name, *ip; };
    const Row rows[] = {{"ENET", "198.51.100.20"}, {"ENET2", "198.51.100.21"},
                        {"OTHER", "198.51.100.30"}};
    // Exactly three rows: m1's two addresses and m2's one, each shown once even though every
    // module answers twice.
    ASSERT_EQ(w.MSFlexGrid1->rowCount(), 3) << qPrintable(shown());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(w.MSFlexGrid1->item(i, ColName)->text(), rows[i].name) << i;
        EXPECT_EQ(w.MSFlexGrid1->item(i, ColIp)->text(), rows[i].ip) << i;
    }
    // A successful read shows no message box.
    EXPECT_TRUE(messages.texts().isEmpty()) << qPrintable(shown());

    const int row = w.MSFlexGrid1->findItems("198.51.100.30", Qt::MatchExactly).value(0)->row();
    const QRect cell = w.MSFlexGrid1->visualItemRect(w.MSFlexGrid1->item(row, ColName));
    // A real double click starts with a click; the view needs its press.
    QTest::mouseClick(w.MSFlexGrid1->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(w.MSFlexGrid1->viewport(), Qt::LeftButton, {}, cell.center());
    ConfigSetup *e = w.editor();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->windowTitle(), "Module Setup(OTHER)");
    EXPECT_EQ(e->txtHost->text(), "OTHER");
    // The editor shows the module's address with "(Fixed)" after it.
    EXPECT_EQ(e->txtIP->text().toStdString(), "198.51.100.30 (Fixed)");
    e->reject();
    // This test has no fixture TearDown, so it clears the language override itself.
    platform::setLanguageOverride(std::nullopt);
}

TEST(ModcfgProgram, HelpWorksWithoutADisplay)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With every display variable removed, no GUI platform can be chosen.
    env.remove("QT_QPA_PLATFORM");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    p.setProcessEnvironment(env);
    p.start(testenv::binaryDir() + "/modcfg", {"--help"});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0);
    const QByteArray help = p.readAllStandardOutput();
    // --help exits 0 and lists --discover and the exit statuses.
    EXPECT_TRUE(help.contains("--discover"));
    EXPECT_TRUE(help.contains("Exit status:"));

    p.start(testenv::binaryDir() + "/modcfg", {"--version"});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_TRUE(p.readAllStandardOutput().startsWith("modcfg "));

    // The window cannot open: one line says so, and modcfg has no --headless to point to.
    p.start(testenv::binaryDir() + "/modcfg", QStringList{});
    ASSERT_TRUE(p.waitForFinished(10000));
    // With no arguments and no display, modcfg exits with status 1 and says so on stderr.
    EXPECT_EQ(p.exitCode(), 1);
    const QByteArray said = p.readAllStandardError();
    EXPECT_TRUE(said.contains("no display")) << said.constData();
    EXPECT_FALSE(said.contains("--headless")) << said.constData();
}
