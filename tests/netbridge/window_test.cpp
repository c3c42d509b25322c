// The window Pc2Plc offscreen over the real engine: start-up from the settings, the log box,
// the fields that close and reopen sockets, the COM port list, the traffic-log switch, the
// public address from a page served on loopback, the status icons and closing. Every COM port
// is mapped to a pseudo-terminal or a missing file under the temporary folder, and every
// address the window could reach is a loopback one.

#include "netbridge/window/pc2plc.h"

#include "netbridge/gatewaysettings.h"

#include "platform/messages.h"
#include "platform/portmap.h"
#include "platform/settings.h"
#include "platform/stringtable.h"
#include "platform/waits.h"
#include "protocol/linkframe.h"
#include "ptyplc.h"
#include "support/guitest.h"
#include "support/testenv.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace netbridge;

namespace {

constexpr int kWait = 10000; // generous deadline for anything that should happen

// The fallback "unsaved" lets a test tell a key never written apart from any value the window
// could save.
QString setting(const char *key, const QString &fallback = "unsaved")
{
    return platform::getSetting(kAppName, kSection, key, fallback);
}

void saveSetting(const char *key, const QString &value)
{
    platform::saveSetting(kAppName, kSection, key, value);
}

// A port on loopback that nobody listens on once the probe is gone.
quint16 freePort()
{
    // Gives 0 if no port can be bound. The probe's destructor frees the port before the caller
    // uses it.
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

using Pty = testenv::QuietPty;

// Serves one page per connection on loopback, as a what-is-my-IP site would; with an empty
// body it closes the connection without an answer.
class PageServer : public QObject
{
  public:
    // Listens on an ephemeral loopback port, which url() reports.
    explicit PageServer(QByteArray body) : m_body(std::move(body))
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // Every pending connection is taken on each signal, and each socket deletes itself
            // once disconnected.
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                // An empty body means closing unanswered, which the window sees as a failed fetch
                // (the fetch_fails case).
                if (m_body.isEmpty()) {
                    s->close();
                    continue;
                }
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    m_request += s->readAll();
                    // The request can arrive in pieces, so it is collected until the blank line
                    // that ends the headers.
                    if (!m_request.contains("\r\n\r\n"))
                        return;
                    // A Content-Length and "Connection: close" let the client read the whole page
                    // and then see the end. disconnectFromHost still flushes what was written.
                    s->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                             "Content-Length: " +
                             QByteArray::number(m_body.size()) + "\r\n\r\n" + m_body);
                    s->disconnectFromHost();
                });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(m_server.serverPort()); }

  private:
    QTcpServer m_server;
    QByteArray m_body;
    QByteArray m_request;
};

class WindowTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // English captions, so the tests can compare texts literally.
        platform::setLanguageOverride(plc::Language::English);
        // No COM port may reach a real device: each is a file that does not exist until a
        // test maps it to a pseudo-terminal.
        for (int n = platform::kFirstComPort; n <= platform::kLastComPort; ++n)
            ASSERT_TRUE(platform::setSerialDevice(n, missingDevice(n)));
        // Loopback only. An empty WanIpUrl means no lookup unless a test sets one, and a free
        // RemotePort means client mode reaches nothing.
        saveSetting("ListenAddress", "127.0.0.1");
        saveSetting("WanIpUrl", "");
        saveSetting("RemoteIP", "127.0.0.1");
        saveSetting("RemotePort", QString::number(freePort()));
        for (const char *key : {"UdpPort", "TcpPort", "ModbusPort"})
            saveSetting(key, "0"); // any free port
    }
    void TearDown() override
    {
        // The window goes first, while the language override and the temporary config still stand.
        window.reset();
        platform::setLanguageOverride(std::nullopt);
    }

    // One path per port in the temporary folder, so no two ports share a file.
    QString missingDevice(int n) const { return config.path() + "/no-com" + QString::number(n); }

    Pc2Plc &open()
    {
        window = std::make_unique<Pc2Plc>(
            Pc2PlcOptions{.timing = {}, .errorLogPath = config.path() + "/Error.log",
                          .iconIntervalMs = 0});
        return *window;
    }

    template <typename T> T *child(const char *name) const
    {
        // A miss is recorded with the object's name, and the null is still returned.
        T *w = window->findChild<T *>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QLineEdit *edit(const char *name) const { return child<QLineEdit>(name); }
    int iconState(const char *name) const
    {
        // Reads the dynamic property the window keeps on each status label.
        return child<QLabel>(name)->property("iconState").toInt();
    }
    QString logText() const { return child<QPlainTextEdit>("txtLog")->toPlainText(); }
    bool waitLog(const QString &text) const
    {
        // Polls with events processed until the text shows or kWait runs out.
        return platform::waitUntil([&] { return logText().contains(text); }, kWait, true);
    }
    void focusIn(QWidget *w)
    {
        // The event goes straight to the widget, so the handler runs at once without the window
        // being shown or focused.
        QFocusEvent event(QEvent::FocusIn, Qt::TabFocusReason);
        QApplication::sendEvent(w, &event);
    }
    void focusOut(QWidget *w)
    {
        QFocusEvent event(QEvent::FocusOut, Qt::TabFocusReason);
        QApplication::sendEvent(w, &event);
    }
    std::unique_ptr<QTcpSocket> connectTo(Channel channel, const char *peerBox)
    {
        auto s = std::make_unique<QTcpSocket>();
        // The port the engine actually bound, since SetUp saved 0 for every port.
        s->connectToHost(QHostAddress::LocalHost, window->engine().localPort(channel));
        EXPECT_TRUE(platform::waitUntil(
            [&] {
                // The wait also covers the peer box being filled, so the window has taken the peer
                // before the test goes on.
                return s->state() == QAbstractSocket::ConnectedState &&
                       !edit(peerBox)->text().isEmpty();
            },
            kWait, true));
        return s;
    }

    // Declared first, so it is destroyed after the window and the captured messages.
    testenv::TempConfig config;
    // Captures message boxes so that none blocks. Tests read their texts and script their answers.
    platform::CapturedMessages messages;
    std::unique_ptr<Pc2Plc> window;
};

// --- start-up -----------------------------------------------------------------------------------

TEST_F(WindowTest, StartsWithTheCaptionsAndStartTextsOfTheSettings)
{
    // Server "0" shows the client frame. Removing the port keys shows the defaults 1000, 1000 and
    // 502.
    saveSetting("Server", "0");
    for (const char *key : {"UdpPort", "TcpPort", "ModbusPort"})
        platform::openSettings(kAppName)->remove(QString(kSection) + '/' + key);
    const QString remotePort = setting("RemotePort");
    open();
    EXPECT_EQ(window->windowTitle(), "netbridge");
    EXPECT_EQ(child<QPushButton>("cmdTest")->text(), "&Test");
    EXPECT_EQ(child<QPushButton>("cmdConnect")->text(), "&Connect");
    EXPECT_EQ(child<QCheckBox>("chkServer")->text(), "Server");
    EXPECT_FALSE(child<QCheckBox>("chkServer")->isChecked());
    EXPECT_EQ(child<QGroupBox>("fraServer")->title(), "Server");
    EXPECT_EQ(child<QGroupBox>("fraClient")->title(), "TCP Client");
    EXPECT_TRUE(child<QGroupBox>("fraClient")->isVisibleTo(window.get()));
    EXPECT_FALSE(child<QGroupBox>("fraServer")->isVisibleTo(window.get()));
    EXPECT_EQ(edit("txtLocalPortUdp")->text(), "1000");
    EXPECT_EQ(edit("txtLocalPortTcp")->text(), "1000");
    EXPECT_EQ(edit("txtModbusPort")->text(), "502");
    EXPECT_EQ(edit("txtRemoteIP")->text(), "127.0.0.1");
    EXPECT_EQ(edit("txtRemotePort")->text(), remotePort);
    EXPECT_EQ(edit("txtSN")->text(), "0");
    EXPECT_EQ(edit("txtSN")->toolTip(), "Station Number");
    for (const char *peer : {"txtRemoteUDP", "txtRemoteTCP", "txtRemoteModbus"})
        EXPECT_TRUE(edit(peer)->text().isEmpty()) << peer;
    auto *com = child<QComboBox>("cbComPort");
    // Only the saved port is listed: the COM list is not probed at start.
    ASSERT_EQ(com->count(), 1);
    EXPECT_EQ(com->currentText(), "COM 1");
}

struct StartCase {
    const char *name;
    const char *comPort;
    const char *left, *top;
    const char *comShown;
    int x, y; // pixels
};

class StartPlacement : public WindowTest, public ::testing::WithParamInterface<StartCase>
{
};

TEST_P(StartPlacement, ComPortAndPositionAreCheckedAgainstTheirRanges)
{
    const auto &c = GetParam();
    saveSetting("ComPort", c.comPort);
    saveSetting("Left", c.left);
    saveSetting("Top", c.top);
    open();
    auto *com = child<QComboBox>("cbComPort");
    ASSERT_EQ(com->count(), 1);
    EXPECT_EQ(com->currentText(), c.comShown);
    // "COM 16".mid(4) is "16", the port the engine was given.
    EXPECT_EQ(window->engine().comPort(), QString(c.comShown).mid(4).toInt());
    // At 15 twips per pixel, 3000 and 1500 give 200 and 100. COM 0 and COM 17 fall back to COM 1.
    // Top 12500 lies past 12000 and becomes 0, left 150 gives 10, and top -15 is kept as -1. Left
    // -9700 and -9601 put the 9600-twip window wholly off the left edge and become 0.
    EXPECT_EQ(window->x(), c.x);
    EXPECT_EQ(window->y(), c.y);
}

// The offscreen screen is 800 x 800 pixels, 12000 x 12000 twips; the window is 9600 x 6900.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartPlacement,
    ::testing::Values(StartCase{"com0_left30000", "0", "30000", "0", "COM 1", 0, 0},
                      StartCase{"com17", "17", "0", "0", "COM 1", 0, 0},
                      StartCase{"com16_inside", "16", "3000", "1500", "COM 16", 200, 100},
                      StartCase{"top_below_screen", "5", "150", "12500", "COM 5", 10, 0},
                      StartCase{"left_off_to_the_left", "2", "-9700", "-15", "COM 2", 0, -1},
                      StartCase{"right_edge_gone", "3", "-9601", "0", "COM 3", 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// --- the log --------------------------------------------------------------------------------------

TEST_F(WindowTest, TwentyOneLinesShowTheNewestAnEmptyLineThenLinesThreeToTwenty)
{
    open();
    for (int i = 1; i <= 21; ++i)
        window->Show2(QStringLiteral("line %1").arg(i));
    QString expected = "line 21\n\n";
    for (int i = 3; i <= 20; ++i)
        expected += QStringLiteral("line %1\n").arg(i);
    expected += "\n";
    EXPECT_EQ(logText(), expected);

    window->clearLog();
    EXPECT_EQ(logText(), "");
    window->Show2("again");
    // After clearLog, a single line is followed by empty lines.
    EXPECT_TRUE(logText().startsWith("again\n\n\n"));
}

TEST_F(WindowTest, LogBoxFillsTheWindowBelowTheVisibleFrame)
{
    open();
    auto *log = child<QPlainTextEdit>("txtLog");
    for (bool server : {true, false}) {
        child<QCheckBox>("chkServer")->setChecked(server);
        const QWidget *frame = child<QGroupBox>(server ? "fraServer" : "fraClient");
        // Rendered once per mode, so the image shows the layout being checked.
        guitest::renderToPng(window.get(), server ? "netbridge-log-server" : "netbridge-log-client");
        for (const QSize size : {QSize(700, 600), QSize(900, 300)}) {
            window->resize(size);
            QApplication::processEvents();
            const int frameBottom = frame->mapTo(window.get(), QPoint(0, 0)).y() + frame->height();
            // 50 twips at 15 twips per pixel is 3 pixels, rounded down.
            EXPECT_EQ(log->y(), frameBottom + 3); // 50 twips
            EXPECT_EQ(log->x(), 0);
            EXPECT_EQ(log->width(), window->width());
            // The max keeps the height at zero rather than negative when the window ends above the
            // log box's top.
            EXPECT_EQ(log->height(), std::max(0, window->height() - log->y()));
        }
    }
}

// --- port and remote fields ------------------------------------------------------------------------

struct PortFieldCase {
    const char *name;
    const char *field;
    Channel channel;
    const char *key;
    const char *peerBox; // a connected peer is dropped by the change; nullptr for UDP
    bool commitByEnter;  // else by leaving the field
};

class PortField : public WindowTest, public ::testing::WithParamInterface<PortFieldCase>
{
};

TEST_P(PortField, ChangeClosesTheSocketAndEnterOrLeavingOpensItOnTheNewPort)
{
    const auto &c = GetParam();
    open();
    GatewayEngine &engine = window->engine();
    ASSERT_NE(engine.localPort(c.channel), 0);
    std::unique_ptr<QTcpSocket> peer;
    // TCP and Modbus get a real peer, so the test can see it dropped by the edit.
    if (c.peerBox)
        peer = connectTo(c.channel, c.peerBox);

    // Taken after open, so it differs from the port the engine bound.
    const quint16 port = freePort();
    QLineEdit *field = edit(c.field);
    field->setText(QString::number(port));
    // The edit alone closes the socket, before any commit.
    EXPECT_EQ(engine.localPort(c.channel), 0);
    if (peer) {
        EXPECT_TRUE(platform::waitUntil(
            [&] { return peer->state() == QAbstractSocket::UnconnectedState; }, kWait, true));
        EXPECT_TRUE(edit(c.peerBox)->text().isEmpty());
    }
    EXPECT_EQ(setting(c.key), "0"); // saved only when committed

    // Enter and leaving the field are the two ways to commit; either reopens the socket and saves
    // the port.
    if (c.commitByEnter)
        QTest::keyClick(field, Qt::Key_Return);
    else
        focusOut(field);
    EXPECT_EQ(engine.localPort(c.channel), port);
    EXPECT_EQ(setting(c.key), QString::number(port));
    // A port that opens raises no message box.
    EXPECT_TRUE(messages.messages().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortField,
    ::testing::Values(
        PortFieldCase{"udp_enter", "txtLocalPortUdp", Channel::Udp, "UdpPort", nullptr, true},
        PortFieldCase{"udp_leave", "txtLocalPortUdp", Channel::Udp, "UdpPort", nullptr, false},
        PortFieldCase{"tcp_enter", "txtLocalPortTcp", Channel::Tcp, "TcpPort", "txtRemoteTCP",
                      true},
        PortFieldCase{"tcp_leave", "txtLocalPortTcp", Channel::Tcp, "TcpPort", "txtRemoteTCP",
                      false},
        PortFieldCase{"modbus_enter", "txtModbusPort", Channel::Modbus, "ModbusPort",
                      "txtRemoteModbus", true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WindowTest, PortThatCannotListenWarnsWithThePort)
{
    open();
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    QLineEdit *field = edit("txtModbusPort");
    field->setText(QString::number(taken.serverPort()));
    QTest::keyClick(field, Qt::Key_Return);
    // Exactly one warning, ending with the port that could not be opened.
    ASSERT_EQ(messages.messages().size(), 1);
    EXPECT_TRUE(messages.messages()[0].text.endsWith(
        QStringLiteral("(Port: %1)").arg(taken.serverPort())));
    // The socket stays closed after the failed listen.
    EXPECT_EQ(window->engine().localPort(Channel::Modbus), 0);
}

TEST_F(WindowTest, RemoteFieldChangeDropsTheClientAndEnterConnectsToTheNewRemote)
{
    QTcpServer first, second;
    ASSERT_TRUE(first.listen(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(second.listen(QHostAddress::LocalHost, 0));
    saveSetting("Server", "0");
    saveSetting("RemotePort", QString::number(first.serverPort()));
    open();
    // In client mode the window connects to the saved remote as soon as it opens.
    ASSERT_TRUE(platform::waitUntil([&] { return first.hasPendingConnections(); }, kWait, true));
    std::unique_ptr<QTcpSocket> accepted(first.nextPendingConnection());
    ASSERT_TRUE(waitLog(" TCP User Connected127.0.0.1"));

    QLineEdit *port = edit("txtRemotePort");
    // Editing the port drops the connection at once, before the new value is committed.
    port->setText(QString::number(second.serverPort()));
    EXPECT_TRUE(platform::waitUntil(
        [&] { return accepted->state() == QAbstractSocket::UnconnectedState; }, kWait, true));
    // Enter connects to the new remote and saves only RemotePort. RemoteIP and the mode keep their
    // values.
    QTest::keyClick(port, Qt::Key_Return);
    EXPECT_TRUE(platform::waitUntil([&] { return second.hasPendingConnections(); }, kWait, true));
    EXPECT_EQ(setting("RemotePort"), QString::number(second.serverPort()));
    EXPECT_EQ(setting("RemoteIP"), "127.0.0.1");
    EXPECT_EQ(setting("Server"), "0");
}

// Committing one remote field saves that field's setting only, even when the other one has
// been edited without being committed.
TEST_F(WindowTest, RemoteFieldsAreSavedEachOnItsOwn)
{
    const QString savedPort = setting("RemotePort");
    saveSetting("Server", "0");
    open();
    const struct {
        const char *committed;
        const char *key;
        const char *edited; // changed, not committed
        const char *otherKey;
        QString otherSaved;
    } cases[] = {{"txtRemoteIP", "RemoteIP", "txtRemotePort", "RemotePort", savedPort},
                 {"txtRemotePort", "RemotePort", "txtRemoteIP", "RemoteIP", "127.0.0.2"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.committed);
        // The other field gets a free-port number and is left uncommitted.
        edit(c.edited)->setText(QString::number(freePort()));
        const QString value = c.committed == std::string("txtRemoteIP")
                                  ? QStringLiteral("127.0.0.2")
                                  : QString::number(freePort());
        edit(c.committed)->setText(value);
        QTest::keyClick(edit(c.committed), Qt::Key_Return);
        EXPECT_EQ(setting(c.key), value);
        EXPECT_EQ(setting(c.otherKey), c.otherSaved);
        edit(c.edited)->setText(setting(c.otherKey)); // as saved, for the next case
    }
}

TEST_F(WindowTest, ServerCheckBoxSwitchesFramesSocketsAndTheSavedMode)
{
    open();
    auto *server = child<QCheckBox>("chkServer");
    // SetUp writes no Server key, so the window starts in server mode.
    ASSERT_TRUE(server->isChecked());
    EXPECT_EQ(setting("Server"), "1");
    EXPECT_FALSE(edit("txtLocalIP")->text().isEmpty());
    window->Show2("old line");
    // Leaving server mode saves "0", clears the log and closes the UDP and Modbus listeners.
    server->click();
    EXPECT_EQ(setting("Server"), "0");
    EXPECT_FALSE(logText().contains("old line"));
    EXPECT_TRUE(child<QGroupBox>("fraClient")->isVisibleTo(window.get()));
    EXPECT_EQ(window->engine().localPort(Channel::Udp), 0);
    EXPECT_EQ(window->engine().localPort(Channel::Modbus), 0);
    server->click();
    EXPECT_EQ(setting("Server"), "1");
    EXPECT_TRUE(child<QGroupBox>("fraServer")->isVisibleTo(window.get()));
    EXPECT_NE(window->engine().localPort(Channel::Modbus), 0);
}

// --- COM port list and station box ---------------------------------------------------------------

TEST_F(WindowTest, ComListIsRebuiltOnFirstFocusFromThePortsThatOpen)
{
    Pty three, seven, later;
    // An empty path means no pseudo-terminal could be opened.
    ASSERT_FALSE(three.path().isEmpty());
    ASSERT_TRUE(platform::setSerialDevice(3, three.path()));
    ASSERT_TRUE(platform::setSerialDevice(7, seven.path()));
    saveSetting("ComPort", "7");
    open();
    auto *com = child<QComboBox>("cbComPort");
    ASSERT_EQ(com->count(), 1); // not during start

    // The first focus probes the COM ports and lists those that open. Here that is 3 and 7; the
    // rest are missing files. The saved COM 7 stays selected.
    focusIn(com);
    ASSERT_EQ(com->count(), 2);
    EXPECT_EQ(com->itemText(0), "COM 3");
    EXPECT_EQ(com->itemText(1), "COM 7");
    EXPECT_EQ(com->currentText(), "COM 7");
    EXPECT_EQ(setting("ComPort"), "7");

    ASSERT_TRUE(platform::setSerialDevice(12, later.path()));
    focusIn(com); // built once: a port that appears later waits for the next start
    EXPECT_EQ(com->count(), 2);

    // Emitted as if the user had picked the first entry: the engine switches to COM 3 and the
    // setting is saved.
    emit com->activated(0);
    EXPECT_EQ(window->engine().comPort(), 3);
    EXPECT_EQ(setting("ComPort"), "3");
}

TEST_F(WindowTest, EmptyComListIsRebuiltAtTheNextFocus)
{
    open();
    auto *com = child<QComboBox>("cbComPort");
    focusIn(com);
    // No port opens, so the list is empty.
    EXPECT_EQ(com->count(), 0);
    Pty two;
    ASSERT_TRUE(platform::setSerialDevice(2, two.path()));
    // An empty list is rebuilt on each focus, and this time it finds COM 2.
    focusIn(com);
    ASSERT_EQ(com->count(), 1);
    EXPECT_EQ(com->itemText(0), "COM 2");
    EXPECT_EQ(com->currentIndex(), -1); // the start-up port COM 1 did not open
    EXPECT_EQ(window->engine().comPort(), 1);
}

// The COM test takes the station from the box as it stands: an empty box is station 00, a
// decimal is rounded, a negative number keeps its low bits.
TEST_F(WindowTest, ComTestAsksTheStationTheBoxHolds)
{
    plcsim::PtyPlc plc(plcsim::PtyOptions{.station = 9, .demo = false, .parityBit = true});
    ASSERT_TRUE(plc.isValid()) << plc.error();
    ASSERT_TRUE(platform::setSerialDevice(1, QString::fromStdString(plc.devicePath())));
    open();
    const struct {
        const char *box;
        int asked;
    } cases[] = {{"", 0}, {"1.6", 2}, {"-1", 0xFF}, {"9", 9}};
    QLineEdit *station = edit("txtSN");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.box);
        // Setting "12" first makes the next setText a real change, even for the empty box.
        station->setText("12");
        station->setText(c.box);
        // The log is cleared so that the first request is this click's.
        plc.clearLog();
        child<QPushButton>("cmdTest")->click();
        ASSERT_FALSE(plc.requests().empty());
        EXPECT_EQ(plc.requests().front(), plc::buildRequest(c.asked, "03"));
    }
    EXPECT_TRUE(logText().trimmed().endsWith("COM Port testing is OK!")) << logText().toStdString();
}

TEST_F(WindowTest, StationBoxFeedsTheEngineAndTheProbeWritesIt)
{
    plcsim::PtyPlc plc(plcsim::PtyOptions{.station = 9, .demo = false, .parityBit = true});
    ASSERT_TRUE(plc.isValid()) << plc.error();
    ASSERT_TRUE(platform::setSerialDevice(1, QString::fromStdString(plc.devicePath())));
    saveSetting("StationNum", "4");
    open();
    // StationNum is read at start.
    EXPECT_EQ(window->engine().stationNumber(), 4);
    QLineEdit *station = edit("txtSN");
    station->setText("12");
    EXPECT_EQ(window->engine().stationNumber(), 12);
    station->clear();
    EXPECT_EQ(window->engine().stationNumber(), 12); // an empty box changes nothing

    station->setText("5");
    child<QPushButton>("cmdTest")->click(); // station 5 is silent; the probe finds 9
    EXPECT_EQ(station->text(), "9");
    EXPECT_EQ(window->engine().stationNumber(), 9);
    EXPECT_TRUE(logText().contains("COM Port testing is Fail!"));
    EXPECT_EQ(setting("StationNum"), "4"); // never written
}

// --- traffic-log switch ---------------------------------------------------------------------------

struct KeyCase {
    const char *name;
    const char *keySetting; // nullptr: the default
    bool ctrlAltM;
    const char *typed;
    const char *target; // the control the keys go to; nullptr: the window
    bool switchedOn;
};

class TrafficSwitch : public WindowTest, public ::testing::WithParamInterface<KeyCase>
{
};

TEST_P(TrafficSwitch, CtrlAltMThenTheKeySwitchesTheTrafficLogOn)
{
    const auto &c = GetParam();
    if (c.keySetting)
        saveSetting("TrafficLogKey", c.keySetting);
    open();
    QWidget *target = c.target ? child<QWidget>(c.target) : window.get();
    // Ctrl+Alt+M arms the switch, and the letters typed after it are compared with the key.
    if (c.ctrlAltM)
        QTest::keyClick(target, Qt::Key_M, Qt::ControlModifier | Qt::AltModifier);
    QTest::keyClicks(target, c.typed);
    EXPECT_EQ(window->engine().trafficLog(), c.switchedOn);
    // "Show Log" appears once, even when the key is typed twice.
    EXPECT_EQ(logText().count("Show Log"), c.switchedOn ? 1 : 0);
}

// Case does not matter ("VIEWTRK"). In "xviewtrk" the seven letters taken are "xviewtr", so the
// switch stays off. The keys reach the window through a focused button or field. A saved key
// replaces the default, and an empty one turns the switch off.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrafficSwitch,
    ::testing::Values(KeyCase{"lower", nullptr, true, "viewtrk", nullptr, true},
                      KeyCase{"upper", nullptr, true, "VIEWTRK", nullptr, true},
                      KeyCase{"without_ctrl_alt_m", nullptr, false, "viewtrk", nullptr, false},
                      KeyCase{"eighth_letter_not_taken", nullptr, true, "xviewtrk", nullptr,
                              false},
                      KeyCase{"letters_after_the_seventh_ignored", nullptr, true, "viewtrkviewtrk",
                              nullptr, true},
                      KeyCase{"through_a_button", nullptr, true, "viewtrk", "cmdTest", true},
                      KeyCase{"through_a_field", nullptr, true, "viewtrk", "txtSN", true},
                      KeyCase{"own_key", "Abc", true, "abc", nullptr, true},
                      KeyCase{"default_key_replaced", "Abc", true, "viewtrk", nullptr, false},
                      KeyCase{"empty_key_is_off", "", true, "viewtrk", nullptr, false}),
    [](const auto &info) { return std::string(info.param.name); });

// --- public address ---------------------------------------------------------------------------------

struct WanCase {
    const char *name;
    const char *page; // empty: the connection closes without an answer
    const char *address;
    const char *logLine;
};

class WanAddress : public WindowTest, public ::testing::WithParamInterface<WanCase>
{
};

TEST_P(WanAddress, PageAddressShowsOnceInServerMode)
{
    const auto &c = GetParam();
    // The page is served on loopback, and the lookup starts when the window opens.
    PageServer page(c.page);
    saveSetting("WanIpUrl", page.url());
    open();
    bool finished = false;
    QObject::connect(&window->wanLookup(), &WanLookup::finished,
                     [&] { finished = true; });
    ASSERT_TRUE(platform::waitUntil([&] { return finished; }, kWait, true));
    EXPECT_EQ(edit("txtWanIP")->text(), c.address);
    // When no address is found, the label is empty and the field hidden.
    EXPECT_EQ(child<QLabel>("lblWanIP")->text(), *c.address ? "WAN IP:" : "");
    EXPECT_EQ(edit("txtWanIP")->isVisibleTo(window.get()), *c.address != 0);
    if (*c.address)
        guitest::renderToPng(window.get(), QString("netbridge-wan-") + c.name);
    if (*c.logLine)
        EXPECT_TRUE(logText().contains(c.logLine)) << logText().toStdString();
    else
        EXPECT_EQ(logText().trimmed(), "");
}

// An address comes from the text after a single colon, up to the markup. Two colons or none give
// nothing. An address equal to the loopback one the window listens on is not shown, and a failed
// fetch logs "Show WAN IP ".
INSTANTIATE_TEST_SUITE_P(
    Cases, WanAddress,
    ::testing::Values(
        WanCase{"label_colon_address_markup", "Current IP Address: 1.2.3.4</body>", "1.2.3.4",
                "Virtual Server can be set in the default gateway for Internet connection!"},
        WanCase{"whole_page",
                "<html><head><title>Current IP Check</title></head><body>Current IP Address: "
                "203.0.113.7</body></html>\r\n",
                "203.0.113.7",
                "Virtual Server can be set in the default gateway for Internet connection!"},
        WanCase{"two_colons", "Address: 1.2.3.4 Time: 12</body>", "", ""},
        WanCase{"no_colon", "1.2.3.4", "", ""},
        WanCase{"same_as_local", "Current IP Address: 127.0.0.1</body>", "", ""},
        WanCase{"fetch_fails", "", "", "Show WAN IP "}),
    [](const auto &info) { return std::string(info.param.name); });

// --- status icons, closing, rendering ----------------------------------------------------------------

class WindowWithPlc : public WindowTest
{
  protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        // Station 1, matching the requests built with station 1 below.
        plc = std::make_unique<plcsim::PtyPlc>(
            plcsim::PtyOptions{.station = 1, .demo = false, .parityBit = true});
        ASSERT_TRUE(plc->isValid()) << plc->error();
        ASSERT_TRUE(platform::setSerialDevice(1, QString::fromStdString(plc->devicePath())));
    }
    void TearDown() override
    {
        // The window goes first, so it lets go of the pseudo-terminal before the PLC is destroyed.
        WindowTest::TearDown();
        plc.reset();
    }
    std::unique_ptr<plcsim::PtyPlc> plc;
};

TEST_F(WindowWithPlc, StatusIconsFollowTrafficPerChannelAndMode)
{
    open();
    // With no traffic every icon shows 5.
    window->updateIcons();
    for (const char *icon : {"ImageUdp", "ImageTCP", "ImageModbus", "ImageComPort"})
        EXPECT_EQ(iconState(icon), 5) << icon;

    QUdpSocket udp;
    ASSERT_TRUE(udp.bind(QHostAddress::LocalHost, 0));
    // A request to the UDP port is answered through the PLC, so both the UDP and the COM icons
    // move.
    udp.writeDatagram(QByteArray::fromStdString(plc::buildRequest(1, "03")), QHostAddress::LocalHost,
                      window->engine().localPort(Channel::Udp));
    ASSERT_TRUE(platform::waitUntil([&] { return udp.hasPendingDatagrams(); }, kWait, true));
    // Each updateIcons call moves the state on: 4 on the first call after traffic, then 1 on the
    // next.
    window->updateIcons();
    EXPECT_EQ(iconState("ImageUdp"), 4);
    EXPECT_EQ(iconState("ImageComPort"), 4);
    EXPECT_EQ(iconState("ImageTCP"), 5);
    guitest::renderToPng(window.get(), "netbridge-server-traffic");
    window->updateIcons();
    EXPECT_EQ(iconState("ImageUdp"), 1);
    EXPECT_EQ(iconState("ImageComPort"), 1);

    auto tcp = connectTo(Channel::Tcp, "txtRemoteTCP");
    tcp->write(QByteArray::fromStdString(plc::buildRequest(1, "03")));
    // 14 bytes is the answer length the test waits for, as for the UDP request.
    ASSERT_TRUE(platform::waitUntil([&] { return tcp->bytesAvailable() >= 14; }, kWait, true));
    window->updateIcons();
    EXPECT_EQ(iconState("ImageTCP"), 4);
    window->updateIcons();
    EXPECT_EQ(iconState("ImageTCP"), 1);

    // Client mode: only the client icon and the COM icon move.
    QTcpServer remote;
    ASSERT_TRUE(remote.listen(QHostAddress::LocalHost, 0));
    // The remote port is set before switching modes, so client mode connects to this listener.
    edit("txtRemotePort")->setText(QString::number(remote.serverPort()));
    child<QCheckBox>("chkServer")->click();
    window->updateIcons();
    // The client icon shows 5 before it connects, 1 once connected and 4 after traffic.
    EXPECT_EQ(iconState("ImageTcpC"), 5);
    ASSERT_TRUE(platform::waitUntil([&] { return remote.hasPendingConnections(); }, kWait, true));
    std::unique_ptr<QTcpSocket> peer(remote.nextPendingConnection());
    ASSERT_TRUE(waitLog(" TCP User Connected127.0.0.1"));
    window->updateIcons();
    EXPECT_EQ(iconState("ImageTcpC"), 1);
    peer->write(QByteArray::fromStdString(plc::buildRequest(1, "03")));
    ASSERT_TRUE(platform::waitUntil([&] { return peer->bytesAvailable() >= 14; }, kWait, true));
    window->updateIcons();
    EXPECT_EQ(iconState("ImageTcpC"), 4);
    EXPECT_EQ(iconState("ImageComPort"), 4);
    guitest::renderToPng(window.get(), "netbridge-client-traffic");
}

TEST_F(WindowTest, ClosingWithAConnectedPeerAsksAndNoKeepsTheWindow)
{
    open();
    window->show();
    auto tcp = connectTo(Channel::Tcp, "txtRemoteTCP");
    messages.scriptAnswer(platform::MessageAnswer::No);
    // No keeps the window open: close returns false and the listener and its peer stay.
    EXPECT_FALSE(window->close());
    ASSERT_EQ(messages.texts(), QStringList{"Connecting, you sure want to close?"});
    EXPECT_EQ(messages.messages()[0].buttons, platform::MessageButtons::YesNo);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(tcp->state(), QAbstractSocket::ConnectedState);
    EXPECT_NE(window->engine().localPort(Channel::Tcp), 0);

    messages.scriptAnswer(platform::MessageAnswer::Yes);
    // Yes closes the window, shuts the TCP listener and drops the peer.
    EXPECT_TRUE(window->close());
    EXPECT_EQ(window->engine().localPort(Channel::Tcp), 0);
    EXPECT_TRUE(platform::waitUntil(
        [&] { return tcp->state() == QAbstractSocket::UnconnectedState; }, kWait, true));
}

TEST_F(WindowTest, ClosingSavesOnlyTheChangedPositionOrSize)
{
    saveSetting("Left", "1500");
    saveSetting("Top", "750");
    open();
    window->show();
    // 1500 and 750 twips are 100 and 50 pixels.
    EXPECT_EQ(window->pos(), QPoint(100, 50));
    EXPECT_TRUE(window->close()); // nothing connected: no question
    EXPECT_TRUE(messages.messages().isEmpty());
    EXPECT_EQ(setting("Left"), "1500");
    EXPECT_EQ(setting("Width"), "unsaved"); // still the design size

    // open replaces the previous window.
    open();
    window->show();
    window->move(40, 20);
    window->resize(700, 500);
    QApplication::processEvents();
    EXPECT_TRUE(window->close());
    // Settings are saved in twips, pixels × 15: 700 × 15 is 10500 and 500 × 15 is 7500.
    EXPECT_EQ(setting("Left"), QString::number(window->x() * 15));
    EXPECT_EQ(setting("Top"), QString::number(window->y() * 15));
    EXPECT_EQ(setting("Width"), "10500");
    EXPECT_EQ(setting("Height"), "7500");
}

struct RenderCase {
    const char *name;
    plc::Language language;
    bool server;
    const char *test;
};

class Rendering : public WindowTest, public ::testing::WithParamInterface<RenderCase>
{
};

TEST_P(Rendering, WindowRendersToPng)
{
    const auto &c = GetParam();
    // Each row sets its own language. TearDown clears the override.
    platform::setLanguageOverride(c.language);
    saveSetting("Server", c.server ? "1" : "0");
    open();
    // A log line is added so that the image shows a filled log box.
    window->Show2("12:00:00 TCP User Connected127.0.0.1");
    EXPECT_EQ(child<QPushButton>("cmdTest")->text(), c.test);
    const QString path = guitest::renderToPng(window.get(), QString("netbridge-") + c.name);
    EXPECT_FALSE(path.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rendering,
    ::testing::Values(RenderCase{"server-en", plc::Language::English, true, "&Test"},
                      RenderCase{"client-en", plc::Language::English, false, "&Test"},
                      RenderCase{"server-zh-tw", plc::Language::TraditionalChinese, true,
                                 "測試(&T)"},
                      RenderCase{"client-zh-tw", plc::Language::TraditionalChinese, false,
                                 "測試(&T)"},
                      RenderCase{"server-zh-cn", plc::Language::SimplifiedChinese, true,
                                 "测试(&T)"}),
    [](const auto &info) {
        std::string n = info.param.name;
        // GoogleTest names take only letters, digits and underscores, so '-' becomes '_'.
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });

// --- the program ---------------------------------------------------------------------------------

TEST_F(WindowTest, ProgramWithoutHeadlessRunsTheWindowInTheSavedMode)
{
    QTcpServer remote;
    ASSERT_TRUE(remote.listen(QHostAddress::LocalHost, 0));
    saveSetting("Server", "0");
    saveSetting("RemotePort", QString::number(remote.serverPort()));
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the window run without a display. XDG_DATA_HOME and --config-dir
    // keep the program's data and settings in the temporary folder.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_DATA_HOME", config.path() + "/data");
    program.setProcessEnvironment(env);
    program.start(testenv::binaryDir() + "/netbridge", {"--config-dir", config.configHome()});
    // The window's client mode connects out to the saved remote.
    EXPECT_TRUE(platform::waitUntil(
        [&] { return remote.hasPendingConnections() || program.state() == QProcess::NotRunning; },
        kWait, true));
    EXPECT_TRUE(remote.hasPendingConnections()) << program.readAllStandardError().toStdString();
    EXPECT_EQ(program.state(), QProcess::Running);
    // The window does not stop by itself, so the process is killed.
    program.kill();
    program.waitForFinished(kWait);
}

} // namespace
