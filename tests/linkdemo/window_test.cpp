// linkdemo's window offscreen: commPlcCB created through the registry from the real
// libplclink.so, the simulated PLC (station 1, own parity) on a pseudo-terminal mapped as
// COM 3, every other COM port a pseudo-terminal nobody answers on or a missing file. Clicks
// and keys go through QTest; message boxes are captured.

#include "linkdemo/window/linkdemowindow.h"

#include "platform/messages.h"
#include "platform/portmap.h"
#include "platform/programinfo.h"
#include "platform/registry.h"
#include "platform/stringtable.h"
#include "platform/waits.h"
#include "protocol/devicename.h"
#include "protocol/linkframe.h"
#include "ptyplc.h"
#include "support/guitest.h"
#include "support/testenv.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using linkdemo::LinkDemoWindow;

// SetUp maps COM 3 to the simulator's pseudo-terminal. connectTo and portOpen are called with this
// number.
constexpr int kPlcPort = 3;
constexpr int kSilentPort = 4;  // a pseudo-terminal with nobody on the other side
// SetUp does not remap this port afterwards, so it keeps its missing no-com5 file and opening it
// fails.
constexpr int kMissingPort = 5; // a device file that does not exist
// In milliseconds. It is used as the polling deadline for the state line.
constexpr int kWait = 10000;    // generous deadline for anything that should happen

// Both the in-process registration and the plcreg tool load the component from this path.
QString libraryPath() { return testenv::binaryDir() + "/libplclink.so"; }

using SilentPty = testenv::QuietPty;

// How many descriptors of this process have `device` open. The pseudo-terminals' owners keep
// one each, so the component's port is open while the count is above what it was before.
int openCount(const QString &device)
{
    // The fd links point at resolved paths, so the device is resolved the same way before
    // comparing. A path that does not exist resolves to an empty string.
    const QString target = QFileInfo(device).canonicalFilePath();
    int n = 0;
    for (const QFileInfo &fd : QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::Files))
        if (fd.symLinkTarget() == target)
            ++n;
    return n;
}

// Builds the whole request the window should send for a bit command at station 1. Tests can then
// compare complete frames with what the simulator logged.
std::string bitFrame(const char *command, const char *name)
{
    return plc::buildRequest(1, command, plc::bitRequestData(plc::bitAddressOf(name).address));
}

class LinkDemoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // English is forced so that the label, tooltip and message texts the tests expect match.
        platform::setLanguageOverride(platform::Language::English);
        // Every COM port first points at a missing file under the temporary config. A port the
        // test does not set up therefore fails to open, and no real serial device is touched.
        for (int n = platform::kFirstComPort; n <= platform::kLastComPort; ++n)
            ASSERT_TRUE(platform::setSerialDevice(n, config.path() + "/no-com" + QString::number(n)));
        // The simulator answers as station 1 with the parity bit on. isValid is checked before its
        // device path is used.
        m_plc = std::make_unique<plcsim::PtyPlc>(
            plcsim::PtyOptions{.station = 1, .demo = false, .parityBit = true});
        ASSERT_TRUE(m_plc->isValid()) << m_plc->error();
        ASSERT_TRUE(platform::setSerialDevice(kPlcPort, devicePath()));
        ASSERT_FALSE(m_silent.path().isEmpty());
        ASSERT_TRUE(platform::setSerialDevice(kSilentPort, m_silent.path()));
        // The baseline is taken after all mapping, once the pseudo-terminal owners hold their own
        // descriptors. portOpen then counts only descriptors opened later by the component.
        for (int n = platform::kFirstComPort; n <= platform::kLastComPort; ++n)
            m_openBefore[n] = openCount(platform::serialDevice(n));
    }
    void TearDown() override
    {
        // The window is destroyed first, while the language override and the simulator are still
        // in place.
        window.reset();
        platform::setLanguageOverride(std::nullopt);
    }

    void registerComponent()
    {
        QString message;
        // A result of 0 means the component was registered. Otherwise the message explains why,
        // and the test stops.
        ASSERT_EQ(platform::runRegistrationExport(libraryPath(), false, &message), 0)
            << message.toStdString();
    }
    LinkDemoWindow &open()
    {
        // Each call makes a fresh window. Showing it and running events lets the load finish,
        // including any message about registration, before open returns.
        window = std::make_unique<LinkDemoWindow>();
        window->show();
        QApplication::processEvents();
        return *window;
    }

    template <typename T> T *child(const char *name) const
    {
        // A missing child is reported with its object name. The caller still receives the null
        // pointer.
        T *w = window->findChild<T *>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QLineEdit *edit(const char *name) const { return child<QLineEdit>(name); }
    void click(const char *button) { QTest::mouseClick(child<QPushButton>(button), Qt::LeftButton); }
    // With enter set, Enter is pressed after the text, and that is what triggers a write. Without
    // it the box only changes.
    void type(const char *box, const QString &text, bool enter = false)
    {
        guitest::typeText(edit(box), text, enter);
    }

    // Chooses COM `port` and station 1, clicks Connect, and clears the simulator's log.
    void connectTo(int port)
    {
        // Index port - 1, because the list starts at COM 1.
        child<QComboBox>("cbComPort")->setCurrentIndex(port - 1);
        type("txtStationNum", "1");
        click("cmdConnect");
        // Connecting itself sends a read. Clearing the log here means later checks see only the
        // frames their own actions cause.
        m_plc->clearLog();
    }

    // Whether the component holds COM `port` open.
    bool portOpen(int port) const
    {
        // Compares with the baseline from SetUp, which holds a count for every COM port.
        return openCount(platform::serialDevice(port)) > m_openBefore.value(port);
    }
    QString devicePath() const { return QString::fromStdString(m_plc->devicePath()); }
    std::vector<std::string> requests() const { return m_plc->requests(); }
    // Runs f on the simulator's model and returns whatever f returns, so tests can set or inspect
    // PLC memory.
    template <typename F> auto plcDo(F &&f) { return m_plc->withModel(std::forward<F>(f)); }

    testenv::TempConfig config;
    platform::CapturedMessages messages;
    std::unique_ptr<plcsim::PtyPlc> m_plc;
    SilentPty m_silent;
    QHash<int, int> m_openBefore;
    std::unique_ptr<LinkDemoWindow> window;
};

// --- load ----------------------------------------------------------------------------------------

TEST_F(LinkDemoTest, LoadsWithTheControlsOfTheFormAndTheFrameDisabled)
{
    registerComponent();
    open();
    // With the component registered, loading shows no message at all.
    EXPECT_TRUE(messages.messages().isEmpty()) << messages.texts().join('|').toStdString();
    EXPECT_TRUE(window->client().hasComponent());
    EXPECT_EQ(window->windowTitle(), "linkdemo");

    const struct {
        const char *name;
        const char *text;
    } labels[] = {{"lblComPort", "COM Port:"}, {"lblStationNum", "Station Number:"},
                  {"lblName", "Name:"},        {"lblRead", "Read"},
                  {"lblWrite", "Write"},       {"lblContact", "Contact:"},
                  {"lblReg", "Register:"}},
      buttons[] = {{"cmdConnect", "Connect"},
                   {"cmdDisconnect", "Disconnect"},
                   {"cmdContactRead", "Read"},
                   {"cmdRegRead", "Read"}},
      boxes[] = {{"txtStationNum", "0"},  {"txtContact", "Y0"},      {"txtContactRead", "0"},
                 {"txtContactWrite", "1"}, {"txtReg", "D7000"},      {"txtRegRead", "0"},
                 {"txtRegWrite", "1234"}};
    for (const auto &l : labels)
        EXPECT_EQ(child<QLabel>(l.name)->text(), l.text) << l.name;
    for (const auto &b : buttons)
        EXPECT_EQ(child<QPushButton>(b.name)->text(), b.text) << b.name;
    for (const auto &b : boxes)
        EXPECT_EQ(edit(b.name)->text(), b.text) << b.name;
    EXPECT_EQ(edit("txtContactWrite")->toolTip(), "Enter for Write");
    EXPECT_EQ(edit("txtRegWrite")->toolTip(), "Enter for Write");

    auto *com = child<QComboBox>("cbComPort");
    ASSERT_EQ(com->count(), 16);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(com->itemText(i), QStringLiteral("COM %1").arg(i + 1));
    EXPECT_EQ(com->currentIndex(), 0);

    auto *frame = child<QGroupBox>("Frame1");
    EXPECT_EQ(frame->title(), "PLC");
    EXPECT_FALSE(frame->isEnabled());
    // The client mirrors the form's defaults: port 1 from index 0, station 0 from the "0" box, and
    // the Y0 and D7000 names.
    EXPECT_EQ(window->client().port(), 1);
    EXPECT_EQ(window->client().station(), 0);
    EXPECT_EQ(window->client().contactName(), "Y0");
    EXPECT_EQ(window->client().regName(), "D7000");
    EXPECT_FALSE(guitest::renderToPng(window.get(), "linkdemo").isEmpty());
}

TEST_F(LinkDemoTest, UnregisteredComponentIsAWarningAndTheWindowStillComesUp)
{
    open();
    // Loading without registration shows exactly one message. The window is still created.
    ASSERT_EQ(messages.messages().size(), 1);
    const platform::Message load = messages.messages().front();
    EXPECT_EQ(load.icon, platform::MessageIcon::Exclamation);
    EXPECT_EQ(load.title, "linkdemo");
    EXPECT_TRUE(load.text.contains("not registered")) << load.text.toStdString();
    EXPECT_FALSE(window->client().hasComponent());
    // The rest of the load ran.
    EXPECT_EQ(child<QComboBox>("cbComPort")->count(), 16);
    EXPECT_EQ(window->client().port(), 1);
    EXPECT_EQ(window->client().regName(), "D7000");
    guitest::renderToPng(window.get(), "linkdemo-unregistered");

    // Every action says the same instead of reaching for a missing object.
    messages.clear();
    // Each of these three actions shows the load's message again, giving three identical texts.
    // The read box keeps its 0.
    click("cmdConnect");
    click("cmdRegRead");
    type("txtRegWrite", "5", true);
    EXPECT_EQ(messages.texts(), QStringList(3, load.text));
    EXPECT_EQ(edit("txtRegRead")->text(), "0");
    EXPECT_TRUE(window->close());
}

TEST_F(LinkDemoTest, FindsTheRegistrationThatPlcregMade)
{
    // The separate registration tool is run instead of registerComponent. The window must find
    // what that tool registered.
    QProcess plcreg;
    plcreg.start(testenv::binaryDir() + "/plcreg", {libraryPath()});
    ASSERT_TRUE(plcreg.waitForFinished(30000));
    ASSERT_EQ(plcreg.exitCode(), 0) << plcreg.readAllStandardError().toStdString();
    open();
    EXPECT_TRUE(messages.messages().isEmpty()) << messages.texts().join('|').toStdString();
    connectTo(kPlcPort);
    // The handle is built from port 3, station 1 and 0, the same way the connect test expects.
    EXPECT_EQ(window->client().handle(), plclink::makeStationHandle(kPlcPort, 1, 0));
}

// --- connecting ----------------------------------------------------------------------------------

TEST_F(LinkDemoTest, ConnectReadsD9001At19200AndEnablesTheFrame)
{
    registerComponent();
    open();
    child<QComboBox>("cbComPort")->setCurrentIndex(kPlcPort - 1);
    type("txtStationNum", "1");
    click("cmdConnect");
    EXPECT_TRUE(messages.messages().isEmpty()) << messages.texts().join('|').toStdString();
    EXPECT_EQ(window->client().handle(), plclink::makeStationHandle(kPlcPort, 1, 0));
    // A successful connect sends exactly one frame: command 51 from station 1, reading 2 bytes at
    // 0x1602.
    EXPECT_EQ(requests(), std::vector<std::string>{
                              plc::buildRequest(1, "51", plc::readRequestData(0x1602, 2))});
    EXPECT_TRUE(child<QGroupBox>("Frame1")->isEnabled());
    EXPECT_TRUE(portOpen(kPlcPort));

    // Disconnecting clears the handle, disables the frame and releases the port's descriptor.
    click("cmdDisconnect");
    EXPECT_EQ(window->client().handle(), 0);
    EXPECT_FALSE(child<QGroupBox>("Frame1")->isEnabled());
    EXPECT_FALSE(portOpen(kPlcPort));
}

// name becomes the suffix of the test name. message and title are what the single message box must
// show.
struct FailedConnectCase {
    const char *name;
    int port;
    const char *stationText;
    const char *message;
    const char *title;
};

class FailedConnect : public LinkDemoTest, public ::testing::WithParamInterface<FailedConnectCase>
{
};

TEST_P(FailedConnect, ShowsTheMessageAndStillEnablesTheFrame)
{
    const auto &c = GetParam();
    registerComponent();
    open();
    child<QComboBox>("cbComPort")->setCurrentIndex(c.port - 1);
    type("txtStationNum", c.stationText);
    click("cmdConnect");
    ASSERT_EQ(messages.messages().size(), 1) << messages.texts().join('|').toStdString();
    EXPECT_EQ(messages.messages().front().text, c.message);
    EXPECT_EQ(messages.messages().front().title, c.title);
    EXPECT_EQ(messages.messages().front().icon, platform::MessageIcon::Exclamation);
    EXPECT_EQ(window->client().handle(), 0);
    // The frame is enabled even though connecting failed. The handle stays 0 and the port is not
    // held open.
    EXPECT_TRUE(child<QGroupBox>("Frame1")->isEnabled());
    EXPECT_FALSE(portOpen(c.port));
    // Clears whatever the failed connect may have logged, so the check below covers only the read
    // and the write.
    m_plc->clearLog();

    // Handle 0 names port 0: a read is refused quietly, a write with message 101.
    messages.clear();
    click("cmdRegRead");
    EXPECT_TRUE(messages.messages().isEmpty());
    EXPECT_EQ(edit("txtRegRead")->text(), "0");
    type("txtContactWrite", "1", true);
    EXPECT_EQ(messages.texts(), QStringList{"COM Port doesn't open or COM Port is 1~16!"});
    // Neither the refused read nor the refused write reaches the simulator.
    EXPECT_TRUE(requests().empty());
}

// The first four messages come from the component and carry its title. The overflow is caught
// before any call and carries the window's title.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedConnect,
    ::testing::Values(
        FailedConnectCase{"no_plc_answers", kSilentPort, "1", "No the Station Number!(SN 1)",
                          "plclink"},
        FailedConnectCase{"wrong_station", kPlcPort, "2", "No the Station Number!(SN 2)",
                          "plclink"},
        FailedConnectCase{"port_missing", kMissingPort, "1", "Open COM Port fail! (COM 5)",
                          "plclink"},
        // Nearest integer, half to even: 2.5 is station 2.
        FailedConnectCase{"station_rounded", kPlcPort, "2.5", "No the Station Number!(SN 2)",
                          "plclink"},
        // Beyond a 16-bit integer: said, and no call is made.
        FailedConnectCase{"station_overflow", kPlcPort, "99999", "Overflow", "linkdemo"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- the bit device and the register -------------------------------------------------------------

TEST_F(LinkDemoTest, TypedBitNameIsUpperCasedReadAndWrittenWith70And71)
{
    registerComponent();
    open();
    connectTo(kPlcPort);
    // The read for a bit asks for the one byte that holds it, at y0 / 8.
    const int y0 = plc::bitAddressOf("Y0").address;
    plcDo([&](plcsim::PlcModel &m) { m.setBit(y0, true); });

    // The name is upper-cased as it is typed, before any read.
    type("txtContact", "y0");
    EXPECT_EQ(window->client().contactName(), "Y0");
    click("cmdContactRead");
    EXPECT_EQ(edit("txtContactRead")->text(), "1");
    EXPECT_EQ(requests(),
              std::vector<std::string>{plc::buildRequest(1, "51", plc::readRequestData(y0 / 8, 1))});

    // "0" clears the bit with 71 and "1" sets it with 70. "abc" reads as 0, so it also clears.
    const struct {
        const char *typed;
        const char *command;
        bool bit;
    } writes[] = {{"0", "71", false}, {"1", "70", true}, {"abc", "71", false}};
    // 5 is no bit value: it is refused (BadInput, "bit_value_two").
    for (const auto &w : writes) {
        // The log is cleared for each write, so each case expects exactly one frame.
        m_plc->clearLog();
        type("txtContactWrite", w.typed, true);
        EXPECT_EQ(requests(), std::vector<std::string>{bitFrame(w.command, "Y0")}) << w.typed;
        EXPECT_EQ(plcDo([&](plcsim::PlcModel &m) { return m.bit(y0); }), w.bit) << w.typed;
    }
    // Typing without Enter writes nothing.
    m_plc->clearLog();
    type("txtContactWrite", "1");
    EXPECT_TRUE(requests().empty());

    // The last Enter write was "abc", that is 0, so the read now shows the bit cleared.
    click("cmdContactRead");
    EXPECT_EQ(edit("txtContactRead")->text(), "0");
    EXPECT_TRUE(messages.messages().isEmpty()) << messages.texts().join('|').toStdString();
}

TEST_F(LinkDemoTest, RegisterWriteOf1234SendsD204At52B0AndReadShowsThePlcValue)
{
    registerComponent();
    open();
    connectTo(kPlcPort);
    // 1234 is 0x04D2. The write data "D204" puts the low byte D2 at 0x52B0 and 04 at 0x52B1, and
    // the model's bytes confirm this.
    type("txtRegWrite", "1234", true);
    EXPECT_EQ(requests(),
              std::vector<std::string>{plc::buildRequest(1, "61", plc::writeRequestData(0x52B0, "D204"))});
    EXPECT_EQ(plcDo([](plcsim::PlcModel &m) { return m.byteAt(0x52B0); }), 0xD2);
    EXPECT_EQ(plcDo([](plcsim::PlcModel &m) { return m.byteAt(0x52B1); }), 0x04);

    // -2 stored in two bytes is read back as a signed value.
    plcDo([](plcsim::PlcModel &m) { m.setValue(0x52B0, 2, -2); });
    m_plc->clearLog();
    click("cmdRegRead");
    EXPECT_EQ(edit("txtRegRead")->text(), "-2");
    EXPECT_EQ(requests(),
              std::vector<std::string>{plc::buildRequest(1, "51", plc::readRequestData(0x52B0, 2))});

    // A read the PLC does not answer leaves the box as it was, without a message.
    plcDo([](plcsim::PlcModel &m) { m.setValue(0x52B0, 2, 77); });
    // Silent makes the simulator stop answering. The value 77 set before it must therefore never
    // reach the box.
    plcDo([](plcsim::PlcModel &m) { m.faults() = {plcsim::Fault::Silent, -1, 0, {}}; });
    click("cmdRegRead");
    EXPECT_EQ(edit("txtRegRead")->text(), "-2");
    EXPECT_TRUE(messages.messages().isEmpty()) << messages.texts().join('|').toStdString();
}

// The line under the frame says whether the station answers; a read it leaves unanswered
// for 1.5 s makes the values shown stale, greyed, until a read is answered again.
TEST_F(LinkDemoTest, TheStateLineShowsWhenTheValuesAreStale)
{
    registerComponent();
    open();
    auto *state = child<QLabel>("lblState");
    EXPECT_EQ(state->text(), "");
    connectTo(kPlcPort);
    EXPECT_EQ(state->text(), "Station 1 answers.");
    // The normal text colour is kept so the stale grey can be told apart from it, and later its
    // return.
    const QColor normal = edit("txtRegRead")->palette().color(QPalette::Text);

    plcDo([](plcsim::PlcModel &m) { m.faults() = {plcsim::Fault::Silent, -1, 0, {}}; });
    click("cmdRegRead");
    // The state line changes only after the unanswered read has waited, so it is polled up to
    // kWait.
    EXPECT_TRUE(platform::waitUntil([&] { return state->text().contains("has not answered"); },
                                    kWait, true))
        << state->text().toStdString();
    EXPECT_TRUE(state->text().endsWith("the values shown are the last it gave."));
    EXPECT_NE(edit("txtRegRead")->palette().color(QPalette::Text), normal);
    guitest::renderToPng(window.get(), "linkdemo-stale");

    // Clearing the faults lets the next read be answered. That answer restores both the line and
    // the colour.
    plcDo([](plcsim::PlcModel &m) { m.faults() = {}; });
    click("cmdRegRead");
    EXPECT_TRUE(platform::waitUntil([&] { return state->text() == "Station 1 answers."; }, kWait,
                                    true))
        << state->text().toStdString();
    EXPECT_EQ(edit("txtRegRead")->palette().color(QPalette::Text), normal);
    click("cmdDisconnect");
    // Disconnecting leaves no station to describe, so the line is empty again.
    EXPECT_EQ(state->text(), "");
    EXPECT_TRUE(messages.messages().isEmpty()) << messages.texts().join('|').toStdString();
}

// The name is typed without Enter, so it only sets the device. The value is then typed with Enter,
// which starts the write.
struct BadInputCase {
    const char *name;
    const char *box;     // the name box
    const char *device;  // typed into it
    const char *valueBox;
    const char *value;   // typed, then Enter
    const char *message;
    const char *title;
};

class BadInput : public LinkDemoTest, public ::testing::WithParamInterface<BadInputCase>
{
};

// None of these reaches the PLC: each is said once and the window carries on.
TEST_P(BadInput, IsShownAndNothingIsSent)
{
    const auto &c = GetParam();
    registerComponent();
    open();
    connectTo(kPlcPort);
    type(c.box, c.device);
    type(c.valueBox, c.value, true);
    // Exactly one message is shown, with the expected text and title.
    EXPECT_EQ(messages.texts(), QStringList{c.message});
    ASSERT_FALSE(messages.messages().isEmpty());
    EXPECT_EQ(messages.messages().front().title, c.title);
    // Nothing was logged since connectTo cleared the log, so every refusal happened before
    // sending.
    EXPECT_TRUE(requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInput,
    ::testing::Values(
        // The component gives address 0 after its message; writing there would hit another device.
        BadInputCase{"unknown_letter", "txtReg", "Q5", "txtRegWrite", "1", "Error : no Q5",
                     "plclink"},
        BadInputCase{"value_beyond_32_bits", "txtReg", "D7000", "txtRegWrite", "3000000000",
                     "Overflow", "linkdemo"},
        BadInputCase{"bit_value_beyond_32_bits", "txtContact", "Y0", "txtContactWrite", "1e12",
                     "Overflow", "linkdemo"},
        // Values the device cannot hold would be cut on the way.
        BadInputCase{"register_beyond_16_bits", "txtReg", "D12", "txtRegWrite", "70000",
                     "Overflow", "linkdemo"},
        BadInputCase{"bit_value_two", "txtContact", "M100", "txtContactWrite", "2", "Overflow",
                     "linkdemo"},
        BadInputCase{"k_form_beyond_its_bits", "txtReg", "K1M0", "txtRegWrite", "16",
                     "Overflow", "linkdemo"}),
    [](const auto &info) { return std::string(info.param.name); });

// D99999 as a register and D0 as a contact both fail inside the component. The window shows one
// message titled linkdemo with the component's non-empty description.
TEST_F(LinkDemoTest, CallErrorsOfTheComponentAreShownWithTheirDescription)
{
    registerComponent();
    open();
    connectTo(kPlcPort);
    const char *names[][2] = {{"txtReg", "D99999"}, {"txtContact", "D0"}};
    for (const auto &n : names) {
        messages.clear();
        type(n[0], n[1]);
        // The read button that belongs to the box just typed into is clicked.
        click(n[0] == std::string("txtReg") ? "cmdRegRead" : "cmdContactRead");
        ASSERT_EQ(messages.messages().size(), 1) << n[1];
        EXPECT_EQ(messages.messages().front().title, "linkdemo") << n[1];
        EXPECT_FALSE(messages.messages().front().text.isEmpty()) << n[1];
    }
    EXPECT_TRUE(requests().empty());
}

// --- closing -------------------------------------------------------------------------------------

TEST_F(LinkDemoTest, ClosingWhileConnectedDisconnectsAndClosesThePort)
{
    registerComponent();
    open();
    connectTo(kPlcPort);
    ASSERT_NE(window->client().handle(), 0);
    ASSERT_TRUE(portOpen(kPlcPort));
    // Closing while connected succeeds straight away. It disconnects, closes the port, and sends
    // nothing to the PLC.
    EXPECT_TRUE(window->close());
    EXPECT_EQ(window->client().handle(), 0);
    EXPECT_FALSE(portOpen(kPlcPort));
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(messages.messages().isEmpty()) << messages.texts().join('|').toStdString();
}

TEST_F(LinkDemoTest, CloseDuringAReadWaitsForItThenDisconnects)
{
    registerComponent();
    open();
    connectTo(kPlcPort);
    // The 300 ms answer delay keeps the read waiting when the 50 ms timer fires.
    plcDo([](plcsim::PlcModel &m) {
        m.setValue(0x52B0, 2, 321);
        m.faults().delayMs = 300;
    });
    // Asked while the read waits for the PLC: events run then.
    bool closeAsked = false;
    // The close arrives while the read is in progress. The window stays shown and connected until
    // the read returns.
    QTimer::singleShot(50, window.get(), [&] {
        closeAsked = true;
        window->close();
        EXPECT_TRUE(window->isVisible());
        EXPECT_NE(window->client().handle(), 0);
    });
    // The click returns only after the read. By then the value 321 is shown, and the deferred
    // close has hidden the window and disconnected.
    click("cmdRegRead");
    EXPECT_TRUE(closeAsked);
    EXPECT_EQ(edit("txtRegRead")->text(), "321");
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->client().handle(), 0);
    EXPECT_FALSE(portOpen(kPlcPort));
}

// --- look ----------------------------------------------------------------------------------------

TEST_F(LinkDemoTest, WidensWithTheWindowAndRendersConnected)
{
    registerComponent();
    open();
    connectTo(kPlcPort);
    click("cmdRegRead");
    auto *frame = child<QGroupBox>("Frame1");
    // The write box's width before the resize, for comparison afterwards.
    const int narrow = edit("txtRegWrite")->width();
    guitest::renderToPng(window.get(), "linkdemo-connected");
    window->resize(window->width() + 300, window->height() + 200);
    QApplication::processEvents();
    // The frame keeps equal margins: its width is the window's width minus twice its left offset.
    EXPECT_EQ(frame->width(), window->width() - 2 * frame->x());
    EXPECT_GT(edit("txtRegWrite")->width(), narrow);
    // Extra height goes below the frame, not into the rows.
    EXPECT_LT(frame->height(), window->height() / 2);
    EXPECT_FALSE(guitest::renderToPng(window.get(), "linkdemo-wide").isEmpty());
}

// --- the program ---------------------------------------------------------------------------------

TEST_F(LinkDemoTest, ProgramTellsHowToRegisterTheComponent)
{
    QProcess program;
    // The help text must name the plcreg tool and the --config-dir option.
    program.start(testenv::binaryDir() + "/linkdemo", {"--help"});
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitCode(), 0);
    const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
    EXPECT_TRUE(out.contains("plcreg")) << out.toStdString();
    EXPECT_TRUE(out.contains("--config-dir")) << out.toStdString();
}

} // namespace

namespace {

TEST_F(LinkDemoTest, ProgramWithoutADisplaySaysSoInOneLine)
{
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With all three variables removed, Qt has no display platform to use.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    program.setProcessEnvironment(env);
    program.start(testenv::binaryDir() + "/linkdemo", {});
    ASSERT_TRUE(program.waitForFinished(30000));
    // A normal exit means the program ended itself with code 1 rather than aborting.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit); // no abort
    EXPECT_EQ(program.exitCode(), 1);
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    // The error is exactly one line, starting with the program name.
    EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
    EXPECT_TRUE(err.startsWith("linkdemo: no display")) << err.toStdString();
}

TEST_F(LinkDemoTest, ProgramAnswersVersion)
{
    QProcess program;
    program.start(testenv::binaryDir() + "/linkdemo", {"--version"});
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitCode(), 0);
    // The printed version is the suite's own version constant.
    EXPECT_EQ(QString::fromLocal8Bit(program.readAllStandardOutput()).trimmed(),
              "linkdemo " + QString::fromLatin1(platform::kSuiteVersion));
}

} // namespace
