/*
 * Builds the gateway's window and keeps it in step with GatewayEngine. The constructor creates the
 * controls, loads GatewaySettings into the engine and the fields, wires control edits to engine
 * calls and engine signals to the controls, then starts the saved mode. applyMode swaps the server
 * and client frames when the engine reports a mode, and a timer copies each channel's activity
 * state onto its icon. An application-wide event filter watches this window's widgets for key
 * presses, focus-in and focus-out: they drive the traffic-log switch, build the COM list on first
 * use and commit a field when it is left. The position and size are read in twips at start, and
 * written back on close only when they changed.
 */
#include "pc2plc.h"

#include "statusicons.h"

#include "netbridge/gatewaysettings.h"
#include "netbridge/texts.h"

#include "platform/messages.h"
#include "platform/settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace netbridge {

namespace {

QString comEntry(int number)
{
    return QStringLiteral("COM %1").arg(number);
}

// Stored text is trimmed before parsing, so " 300 " gives 300. Text that does not parse as an
// integer gives `fallback` instead of 0.
int twipsSetting(const char *key, int fallback)
{
    bool ok = false;
    const int v = platform::getSetting(kAppName, kSection, key, QString::number(fallback))
                      .trimmed()
                      .toInt(&ok);
    return ok ? v : fallback;
}

// A maxWidth of 0 or less leaves the width unconstrained.
QLineEdit *field(const char *name, int maxWidth = 0, bool readOnly = false)
{
    auto *edit = new QLineEdit;
    edit->setObjectName(name);
    edit->setReadOnly(readOnly);
    if (maxWidth > 0)
        edit->setMaximumWidth(maxWidth);
    return edit;
}

// Every icon starts as Down, and its "iconState" property records that, so setIcon's equality
// check stays true to what is drawn. The label is fixed to the pixmap's size so the layouts never
// stretch it.
QLabel *image(const char *name)
{
    auto *label = new QLabel;
    label->setObjectName(name);
    label->setPixmap(statusIcon(IconState::Down));
    label->setProperty("iconState", static_cast<int>(IconState::Down));
    label->setFixedSize(label->pixmap().size());
    return label;
}

} // namespace

// Order matters here: the controls must exist before the settings fill them, and both signal sets
// are connected before startMode so that its modeStarted reaches applyMode.
Pc2Plc::Pc2Plc(const Pc2PlcOptions &options, QWidget *parent) : QWidget(parent)
{
    setObjectName("Pc2Plc");
    m_engine.setTiming(options.timing);
    if (!options.errorLogPath.isEmpty())
        m_engine.setErrorLogPath(options.errorLogPath);

    buildControls();
    setWindowTitle(text(kTextCaption));
    cmdTest->setText(text(kTextTest));
    cmdConnect->setText(text(kTextConnect));

    const GatewaySettings settings = GatewaySettings::load();
    m_engine.configure(settings);
    m_trafficLogKey = settings.trafficLogKey.toUpper();
    // Until the combo first takes focus, it holds only the engine's current port; rebuildComList
    // fills in the full list.
    cbComPort->addItem(comEntry(m_engine.comPort()));
    cbComPort->setCurrentIndex(0);
    // The fields are filled before connectControls runs, so these setText calls close no channel
    // and send no remote address to the engine.
    txtRemoteIP->setText(settings.remoteIp);
    txtRemotePort->setText(QString::number(settings.remotePort));
    txtLocalPortUdp->setText(QString::number(settings.udpPort));
    txtLocalPortTcp->setText(QString::number(settings.tcpPort));
    txtModbusPort->setText(QString::number(settings.modbusPort));
    txtSN->setText(settings.stationNum);
    chkServer->setChecked(settings.server);
    m_wan.setUrl(settings.wanIpUrl);

    connectEngine();
    connectControls();
    m_engine.startMode(settings.server);

    placeAtStart();
    connect(&m_imageTimer, &QTimer::timeout, this, &Pc2Plc::updateIcons);
    if (options.iconIntervalMs > 0)
        m_imageTimer.start(options.iconIntervalMs);
    // The window hears every key press of its controls, as the traffic-log switch needs.
    qApp->installEventFilter(this);
}

Pc2Plc::~Pc2Plc()
{
    // Removed first, so no key or focus event of a child reaches a window that is being torn down.
    qApp->removeEventFilter(this);
    // The controls go after the engine; nothing it reports while stopping may reach them.
    m_engine.disconnect(this);
    m_wan.disconnect(this);
    // Runs only after the disconnects above, so whatever the engine emits while stopping finds no
    // slot in this window.
    m_engine.shutdown();
}

void Pc2Plc::buildControls()
{
    chkServer = new QCheckBox("Server");
    chkServer->setObjectName("chkServer");

    auto *lblComPort = new QLabel("COM Port:");
    cbComPort = new QComboBox;
    cbComPort->setObjectName("cbComPort");
    cbComPort->setMinimumContentsLength(6);
    lblComPort->setBuddy(cbComPort);
    ImageComPort = image("ImageComPort");
    cmdTest = new QPushButton;
    cmdTest->setObjectName("cmdTest");
    txtSN = field("txtSN", 48);
    txtSN->setToolTip("Station Number");
    txtSN->setMaxLength(3);
    txtSN->setAlignment(Qt::AlignRight);

    auto *row = new QHBoxLayout;
    row->addWidget(chkServer);
    row->addStretch(1);
    row->addWidget(lblComPort);
    row->addWidget(cbComPort);
    row->addWidget(ImageComPort);
    row->addSpacing(8);
    row->addWidget(cmdTest);
    row->addWidget(txtSN);

    // Server frame: a row per socket, port field, icon, then the peer it last heard from.
    fraServer = new QGroupBox("Server");
    fraServer->setObjectName("fraServer");
    txtLocalIP = field("txtLocalIP", 0, true);
    lblUDP = new QLabel("UDP Port:");
    lblUDP->setObjectName("lblUDP");
    lblTCP = new QLabel("TCP Port:");
    lblTCP->setObjectName("lblTCP");
    lblModbus = new QLabel("Modbus Port:");
    lblModbus->setObjectName("lblModbus");
    txtLocalPortUdp = field("txtLocalPortUdp", 80);
    txtLocalPortTcp = field("txtLocalPortTcp", 80);
    txtModbusPort = field("txtModbusPort", 80);
    txtRemoteUDP = field("txtRemoteUDP", 0, true);
    txtRemoteTCP = field("txtRemoteTCP", 0, true);
    txtRemoteModbus = field("txtRemoteModbus", 0, true);
    ImageUdp = image("ImageUdp");
    ImageTCP = image("ImageTCP");
    ImageModbus = image("ImageModbus");
    lblWanIP = new QLabel;
    lblWanIP->setObjectName("lblWanIP");
    txtWanIP = field("txtWanIP", 0, true);
    // Stays hidden until WanLookup reports a non-empty address.
    txtWanIP->hide();

    auto *serverGrid = new QGridLayout(fraServer);
    serverGrid->addWidget(new QLabel("IP:"), 0, 0);
    serverGrid->addWidget(txtLocalIP, 0, 1, 1, 2);
    auto *wan = new QHBoxLayout;
    wan->addWidget(lblWanIP);
    wan->addWidget(txtWanIP, 1);
    serverGrid->addLayout(wan, 0, 3);
    // Each row pairs a port label (the buddy of its field) with the port field, the icon and the
    // last peer, placed in grid rows 1 to 3; row 0 holds the local IP and the WAN address.
    const struct {
        QLabel *label;
        QLineEdit *port;
        QLabel *icon;
        QLineEdit *peer;
    } rows[] = {{lblUDP, txtLocalPortUdp, ImageUdp, txtRemoteUDP},
                {lblTCP, txtLocalPortTcp, ImageTCP, txtRemoteTCP},
                {lblModbus, txtModbusPort, ImageModbus, txtRemoteModbus}};
    int r = 1;
    for (const auto &row : rows) {
        row.label->setBuddy(row.port);
        serverGrid->addWidget(row.label, r, 0);
        serverGrid->addWidget(row.port, r, 1);
        serverGrid->addWidget(row.icon, r, 2);
        serverGrid->addWidget(row.peer, r, 3);
        ++r;
    }
    serverGrid->setColumnStretch(3, 1);

    // Client frame: where to connect to.
    fraClient = new QGroupBox("TCP Client");
    fraClient->setObjectName("fraClient");
    txtRemoteIP = field("txtRemoteIP");
    txtRemotePort = field("txtRemotePort", 80);
    cmdConnect = new QPushButton;
    cmdConnect->setObjectName("cmdConnect");
    ImageTcpC = image("ImageTcpC");
    auto *clientRow = new QHBoxLayout(fraClient);
    clientRow->addWidget(new QLabel("IP:"));
    clientRow->addWidget(txtRemoteIP, 1);
    clientRow->addWidget(new QLabel("Port:"));
    clientRow->addWidget(txtRemotePort);
    clientRow->addWidget(ImageTcpC);
    clientRow->addWidget(cmdConnect);
    // Hidden at start; applyMode shows one frame or the other once the engine reports its mode.
    fraClient->hide();

    // m_top is placed by hand in layoutLog and is not part of any layout. txtLog, created below,
    // is placed the same way.
    m_top = new QWidget(this);
    auto *top = new QVBoxLayout(m_top);
    top->setContentsMargins(8, 8, 8, 0);
    top->addLayout(row);
    top->addWidget(fraServer);
    top->addWidget(fraClient);

    txtLog = new QPlainTextEdit(this);
    txtLog->setObjectName("txtLog");
    txtLog->setReadOnly(true);
    txtLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    txtLog->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    setTabOrder(chkServer, cbComPort);
    setTabOrder(cbComPort, cmdTest);
    setTabOrder(cmdTest, txtSN);
    chkServer->setFocus();
    resize(kDesignWidth, kDesignHeight);
}

void Pc2Plc::connectControls()
{
    // The engine answers with modeStarted. applyMode then sets the box again with its signals
    // blocked, so the toggle does not call back into startMode.
    connect(chkServer, &QCheckBox::toggled, this, [this](bool on) { m_engine.startMode(on); });
    connect(cmdConnect, &QPushButton::clicked, this, [this] { m_engine.reconnect(); });
    connect(cmdTest, &QPushButton::clicked, this, [this] {
        m_comTest.run(comTestStation(txtSN->text()));
    });

    const struct {
        QLineEdit *field;
        Channel channel;
    } ports[] = {{txtLocalPortUdp, Channel::Udp},
                 {txtLocalPortTcp, Channel::Tcp},
                 {txtModbusPort, Channel::Modbus}};
    // Any edit closes that channel at once; the new port reaches the engine only on commit, by
    // Return here or by focus leaving the field in eventFilter.
    for (const auto &p : ports) {
        connect(p.field, &QLineEdit::textChanged, this,
                [this, channel = p.channel] { m_engine.closeChannel(channel); });
        connect(p.field, &QLineEdit::returnPressed, this, [this, f = p.field] { commitField(f); });
    }
    // Each edit of either field passes both current values to the engine. Return or leaving the
    // field then calls commitRemote for the field that was edited.
    for (QLineEdit *remote : {txtRemoteIP, txtRemotePort}) {
        connect(remote, &QLineEdit::textChanged, this, [this] {
            m_engine.setRemote(txtRemoteIP->text().trimmed(), portNumber(txtRemotePort->text()));
        });
        connect(remote, &QLineEdit::returnPressed, this, [this, remote] { commitField(remote); });
    }

    connect(cbComPort, &QComboBox::activated, this, [this](int index) {
        // The number is the entry's last two characters: "COM 3" and "COM 12" alike.
        m_engine.setComPort(cbComPort->itemText(index).right(2).trimmed().toInt());
    });
    // Clearing the box to type a new number leaves the engine's station number unchanged until a
    // digit arrives.
    connect(txtSN, &QLineEdit::textChanged, this, [this](const QString &t) {
        if (!t.isEmpty())
            m_engine.setStationNumber(portNumber(t));
    });
}

void Pc2Plc::connectEngine()
{
    connect(&m_engine, &GatewayEngine::logLine, this, &Pc2Plc::Show2);
    connect(&m_engine, &GatewayEngine::logCleared, this, &Pc2Plc::clearLog);
    connect(&m_engine, &GatewayEngine::modeStarted, this, &Pc2Plc::applyMode);
    connect(&m_engine, &GatewayEngine::listenerFailed, this, [this](Channel channel) {
        // Any channel other than Udp or Tcp maps to the Modbus label. applyMode enables all three
        // labels again on the next mode start.
        QLabel *label = channel == Channel::Udp   ? lblUDP
                        : channel == Channel::Tcp ? lblTCP
                                                  : lblModbus;
        label->setEnabled(false);
    });
    connect(&m_engine, &GatewayEngine::peerChanged, this,
            [this](Channel channel, const QString &peer) {
                QLineEdit *box = channel == Channel::Udp   ? txtRemoteUDP
                                 : channel == Channel::Tcp ? txtRemoteTCP
                                                           : txtRemoteModbus;
                box->setText(peer);
            });
    // setText fires txtSN's textChanged, so the station that was found is also passed to the
    // engine through setStationNumber.
    connect(&m_comTest, &ComTest::stationFound, this, [this](int station) {
        txtSN->setText(QString::number(station));
        txtSN->setVisible(true);
    });
    connect(&m_wan, &WanLookup::logLine, this, &Pc2Plc::Show2);
    // An empty address blanks the label and hides the field, as at start.
    connect(&m_wan, &WanLookup::addressChanged, this, [this](const QString &address) {
        lblWanIP->setText(address.isEmpty() ? QString() : QStringLiteral("WAN IP:"));
        txtWanIP->setText(address);
        txtWanIP->setVisible(!address.isEmpty());
    });
}

// The frames of a mode; the engine has closed the sockets and starts them after this.
void Pc2Plc::applyMode(bool server)
{
    {
        // Blocked so that the state reported by the engine does not emit toggled and restart the
        // mode.
        const QSignalBlocker blocker(chkServer);
        chkServer->setChecked(server);
    }
    fraServer->setVisible(server);
    fraClient->setVisible(!server);
    if (!server) {
        fraClient->setTitle("TCP Client");
        cmdConnect->show();
    }
    for (QLabel *label : {lblUDP, lblTCP, lblModbus})
        label->setEnabled(true);
    // In server mode the local address is shown and a WAN lookup is scheduled for it; client mode
    // cancels any lookup still pending.
    if (server) {
        txtLocalIP->setText(m_engine.localIp());
        m_wan.schedule(m_engine.localIp());
    } else {
        m_wan.cancel();
    }
    // Every icon goes back to Down; the next timer tick shows the engine's real state.
    for (QLabel *icon : {ImageUdp, ImageTCP, ImageModbus, ImageTcpC})
        setIcon(icon, IconState::Down);
    // The visible frame may have a different height, so the log is placed again.
    layoutLog();
}

void Pc2Plc::Show2(const QString &text)
{
    // The whole ring is rendered again for each appended line. CRLF pairs become single newlines
    // before the text reaches the box.
    m_ring.append(text);
    QString shown = m_ring.text();
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    txtLog->setPlainText(shown);
}

void Pc2Plc::clearLog()
{
    m_ring.clear();
    txtLog->clear();
}

void Pc2Plc::setIcon(QLabel *image, IconState state)
{
    // Skips the pixmap update when the state is unchanged, so an idle channel costs nothing on
    // each tick.
    if (image->property("iconState").toInt() == static_cast<int>(state))
        return;
    image->setProperty("iconState", static_cast<int>(state));
    image->setPixmap(statusIcon(state));
}

// Only the icons of the current mode's frame are read, plus the COM port's icon in both modes.
// Each takeIconState call also clears that channel's activity marks.
void Pc2Plc::updateIcons()
{
    if (m_engine.isServer()) {
        setIcon(ImageTCP, m_engine.takeIconState(Channel::Tcp));
        setIcon(ImageUdp, m_engine.takeIconState(Channel::Udp));
        setIcon(ImageModbus, m_engine.takeIconState(Channel::Modbus));
    } else {
        setIcon(ImageTcpC, m_engine.takeIconState(Channel::Tcp));
    }
    setIcon(ImageComPort, m_engine.takeIconState(Channel::Com));
}

// --- place and size ----------------------------------------------------------------------------

void Pc2Plc::placeAtStart()
{
    // Defaults are the design size in twips: 640 × 15 = 9600 wide and 460 × 15 = 6900 high. Only
    // the position is applied here. The saved width and height feed the off-screen test below and
    // savePosition's comparison.
    m_startLeft = twipsSetting("Left", 0);
    m_startTop = twipsSetting("Top", 0);
    m_startWidth = twipsSetting("Width", kDesignWidth * kTwipsPerPixel);
    m_startHeight = twipsSetting("Height", kDesignHeight * kTwipsPerPixel);
    // A position saved on a larger screen, or on one that is gone, would open the window
    // out of sight.
    QRect screen(0, 0, 800, 600);
    // Without a primary screen, an 800×600 area at the origin is assumed.
    if (const QScreen *s = QGuiApplication::primaryScreen())
        screen = s->virtualGeometry();
    // On a 1920×1080 desktop at the origin this gives 28800 × 16200 twips. A saved Left of 30000
    // lies beyond it, and so does a Left of −12000 with a width of 9600 (it ends at −2400); both
    // reset to 0.
    const int screenWidth = (screen.x() + screen.width()) * kTwipsPerPixel;
    const int screenHeight = (screen.y() + screen.height()) * kTwipsPerPixel;
    int left = m_startLeft, top = m_startTop;
    if (left > screenWidth || left + m_startWidth < 0)
        left = 0;
    if (top > screenHeight || top + m_startHeight < 0)
        top = 0;
    // Integer division truncates, so 1000 twips place the window at pixel 66.
    move(left / kTwipsPerPixel, top / kTwipsPerPixel);
}

void Pc2Plc::savePosition()
{
    // A maximized, minimized or full-screen window stores nothing, so its geometry never replaces
    // the normal one.
    if (windowState() != Qt::WindowNoState)
        return;
    // The place is the frame's, as move() takes it; the size is the inside, as resize() does.
    const int left = x() * kTwipsPerPixel, top = y() * kTwipsPerPixel;
    const int width = this->width() * kTwipsPerPixel, height = this->height() * kTwipsPerPixel;
    // Each pair is written only if it differs from what was read at start; a window that was
    // neither moved nor resized writes no settings. For example, x = 100 pixels is stored as 1500
    // twips.
    if (left != m_startLeft || top != m_startTop) {
        GatewaySettings::save("Left", QString::number(left));
        GatewaySettings::save("Top", QString::number(top));
    }
    if (width != m_startWidth || height != m_startHeight) {
        GatewaySettings::save("Width", QString::number(width));
        GatewaySettings::save("Height", QString::number(height));
    }
}

// The log fills the window below the visible frame.
void Pc2Plc::layoutLog()
{
    // m_top is sized to its hint and its layout is activated first, so the frame's position is
    // current before it is measured.
    const int topHeight = m_top->sizeHint().height();
    m_top->setGeometry(0, 0, width(), topHeight);
    m_top->layout()->activate();
    // isVisibleTo reflects applyMode's choice even before the window is shown.
    const QGroupBox *frame = fraServer->isVisibleTo(this) ? fraServer : fraClient;
    const int frameBottom = frame->mapTo(this, QPoint(0, 0)).y() + frame->height();
    // Rounds the gap to the nearest pixel: (50 + 7) / 15 = 3 pixels.
    const int logTop = frameBottom + (kLogGapTwips + kTwipsPerPixel / 2) / kTwipsPerPixel;
    txtLog->setGeometry(0, logTop, width(), std::max(0, height() - logTop));
    // The minimum height is the log's top edge, so the log may shrink to zero height but the
    // frames are never cut.
    setMinimumSize(m_top->minimumSizeHint().width(), logTop);
}

void Pc2Plc::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutLog();
}

void Pc2Plc::closeEvent(QCloseEvent *event)
{
    // Only open TCP or Modbus connections prompt. The dialog's default is Yes, and answering No
    // keeps the window open with nothing shut down.
    if (m_engine.isConnected(Channel::Tcp) || m_engine.isConnected(Channel::Modbus)) {
        const auto answer = platform::showMessage(
            text(kTextCloseWhileConnected), text(kTextCaption), platform::MessageIcon::Question,
            platform::MessageButtons::YesNo, platform::MessageAnswer::Yes);
        if (answer == platform::MessageAnswer::No) {
            event->ignore();
            return;
        }
    }
    // The engine and the WAN lookup are stopped and the geometry is saved before the event is
    // accepted.
    m_engine.shutdown();
    m_wan.cancel();
    savePosition();
    event->accept();
}

// --- fields and keys ------------------------------------------------------------------------------

void Pc2Plc::commitField(QLineEdit *field)
{
    // Port fields pass their parsed number to the engine. The remote fields only say which field
    // was committed, because textChanged has already handed over both values. Any other line edit
    // is ignored, so focus-out from read-only fields does nothing.
    if (field == txtLocalPortUdp)
        m_engine.commitPort(Channel::Udp, portNumber(field->text()));
    else if (field == txtLocalPortTcp)
        m_engine.commitPort(Channel::Tcp, portNumber(field->text()));
    else if (field == txtModbusPort)
        m_engine.commitPort(Channel::Modbus, portNumber(field->text()));
    else if (field == txtRemoteIP)
        m_engine.commitRemote(RemoteField::Address);
    else if (field == txtRemotePort)
        m_engine.commitRemote(RemoteField::Port);
}

void Pc2Plc::rebuildComList()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The engine's COM port is closed before the system ports are listed.
    m_engine.closeComPort();
    const QList<int> found = availableComPorts();
    {
        // Blocked so that clearing and refilling the combo emit nothing. If the engine's port is
        // not among those found, findText returns −1 and no entry is selected.
        const QSignalBlocker blocker(cbComPort);
        cbComPort->clear();
        for (int n : found)
            cbComPort->addItem(comEntry(n));
        cbComPort->setCurrentIndex(cbComPort->findText(comEntry(m_engine.comPort())));
    }
    QApplication::restoreOverrideCursor();
    // An empty scan leaves the flag false, so the next focus-in scans again.
    m_comListBuilt = !found.isEmpty();
}

void Pc2Plc::onKeyPress(QKeyEvent *event)
{
    const auto mods = event->modifiers();
    if (event->key() == Qt::Key_M && mods.testFlag(Qt::ControlModifier) &&
        mods.testFlag(Qt::AltModifier)) {
        // Capture starts only when a traffic-log key is configured. Each Ctrl+Alt+M also throws
        // away what was typed so far.
        m_capturing = !m_trafficLogKey.isEmpty();
        m_keyBuffer.clear();
        return;
    }
    const QString typed = event->text();
    if (!m_capturing || typed.isEmpty() || !typed.at(0).isPrint())
        return;
    m_keyBuffer += typed.at(0);
    // With the key "ABC", the sequence Ctrl+Alt+M, a, b, c turns the traffic log on, because the
    // buffer is compared in upper case against the key, which was upper-cased when loaded. A wrong
    // guess of the same length ends the capture, and Ctrl+Alt+M must be pressed again.
    if (m_keyBuffer.size() < m_trafficLogKey.size())
        return;
    m_capturing = false;
    if (m_keyBuffer.toUpper() == m_trafficLogKey) {
        m_engine.setTrafficLog(true);
        Show2("Show Log");
    }
}

bool Pc2Plc::eventFilter(QObject *watched, QEvent *event)
{
    // Only widgets whose top-level window is this one are handled. The filter always returns
    // false, so every event still reaches its widget.
    if (!watched->isWidgetType())
        return false;
    auto *widget = static_cast<QWidget *>(watched);
    if (widget->window() != this)
        return false;
    switch (event->type()) {
    case QEvent::KeyPress: {
        auto *key = static_cast<QKeyEvent *>(event);
        const bool passedUp = event == m_lastKey && key->key() == m_lastKeyCode &&
                              key->timestamp() == m_lastKeyTime && m_lastKeyTarget &&
                              widget != m_lastKeyTarget && widget->isAncestorOf(m_lastKeyTarget);
        if (passedUp)
            break;
        // The first receiver of a new key press is recorded so that the same event, passed up to a
        // parent, is recognised and skipped.
        m_lastKey = event;
        m_lastKeyCode = key->key();
        m_lastKeyTime = key->timestamp();
        m_lastKeyTarget = widget;
        onKeyPress(key);
        break;
    }
    case QEvent::FocusIn:
        // The COM list is built on the combo's first focus, not at start, because building it
        // closes the engine's COM port.
        if (widget == cbComPort && !m_comListBuilt)
            rebuildComList();
        break;
    case QEvent::FocusOut: {
        // Leaving a field commits it; the window losing focus (a message box, another
        // program) is not leaving.
        const auto reason = static_cast<QFocusEvent *>(event)->reason();
        if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason)
            break;
        // Only line edits commit; commitField ignores those it does not know.
        if (auto *edit = qobject_cast<QLineEdit *>(widget))
            commitField(edit);
        break;
    }
    default:
        break;
    }
    return false;
}

} // namespace netbridge
