/*
 * A dialog that edits one module's record. It fills the controls from the session's record, copies
 * the controls back into m_session.values, and on OK asks the session to write them, asking for a
 * password when the module refuses it. m_showing is set while controls are filled by code, so the
 * change handlers ignore those fills. markChanged records user edits; edits that alter how the
 * module is reached (host, port, protocol, baud rate, serial parameters) also disable Test until
 * the record is shown again. The IP, mode and password sub-dialogs edit the same session, and the
 * File menu opens and saves .CFG files through it.
 */
#include "configsetup.h"

#include "dialogs.h"
#include "uitexts.h"

#include "platform/messages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace modcfg {

namespace {

// Sets the object name and returns the widget, so creating and naming fit in one expression.
template <typename T> T *named(T *widget, const char *name)
{
    widget->setObjectName(name);
    return widget;
}

// Qt filter string: .CFG files first, then all files.
const char kFileFilter[] = "*.CFG (*.CFG);;*.* (*)";
// Marks the protocol entry of the module's own protocol that the list would not offer.
constexpr int kOwnRole = Qt::UserRole + 1;

} // namespace

// Order matters: the controls must exist before showRecord fills them, and signals are connected
// only after that first fill, so the fill runs no handler.
ConfigSetup::ConfigSetup(ModuleRefresher &refresher, int slot, QWidget *parent)
    : QDialog(parent), m_session(refresher, slot), m_refresher(refresher), m_slot(slot)
{
    setObjectName("ConfigSetup");
    applyWindowFont(this);
    buildControls();
    setWindowTitle(m_session.caption());
    showRecord();
    connectControls();
}

void ConfigSetup::buildControls()
{
    txtHost = named(new QLineEdit, "txtHost");
    txtHost->setMaxLength(kHostMaxChars);
    txtIP = named(new QLabel, "txtIP");
    cmdIPSetup = named(new QPushButton(ui("IP Setting")), "cmdIPSetup");
    cmdIPSetup->setToolTip(ui("Fixed IP for Server if operates by IP."));
    txtMode = named(new QLabel, "txtMode");
    cmdMode = named(new QPushButton(ui("Mode:")), "cmdMode");
    cbProtocol = named(new QComboBox, "cbProtocol");
    txtPort = named(new QLineEdit, "txtPort");
    txtPort->setAlignment(Qt::AlignRight);
    cbBaudRate = named(new QComboBox, "cbBaudRate");
    // These entries are replaced by baudEntries() in showRecord.
    cbBaudRate->addItems({"4800", "9600", "19200", "38400"});
    cbPara = named(new QComboBox, "cbPara");
    txtRemark = named(new QLineEdit, "txtRemark");
    txtRemark->setMaxLength(kRemarkMaxChars);
    chkInternetCfg = named(new QCheckBox(ui("Allow Internet Configuration")), "chkInternetCfg");
    lblVersion = named(new QLabel, "lblVersion");
    cmdDefault = named(new QPushButton(ui("Default")), "cmdDefault");

    auto *menuBar = new QMenuBar(this);
    QMenu *file = menuBar->addMenu(ui("&File"));
    mnuOpen = file->addAction(ui("&Open..."));
    mnuOpen->setObjectName("mnuOpen");
    mnuSave = file->addAction(ui("&Save..."));
    mnuSave->setObjectName("mnuSave");
    mnuPasswordChange = file->addAction(ui("&Password..."));
    mnuPasswordChange->setObjectName("mnuPasswordChange");
    mnuTest = menuBar->addAction(ui("Test"));
    mnuTest->setObjectName("mnuTest");

    auto *grid = new QGridLayout;
    int row = 0;
    // Puts a buddy label in column 0, the field in column 1 and an optional extra widget in column
    // 2, then moves to the next row.
    auto addRow = [&](const QString &label, QWidget *field, QWidget *extra = nullptr) {
        auto *l = new QLabel(label);
        l->setBuddy(field);
        grid->addWidget(l, row, 0);
        grid->addWidget(field, row, 1);
        if (extra)
            grid->addWidget(extra, row, 2);
        ++row;
    };
    addRow(ui("Module Name"), txtHost);
    grid->addWidget(cmdIPSetup, row, 0);
    // The IP and Mode rows use their buttons in place of labels, and the value spans columns 1 and
    // 2.
    grid->addWidget(txtIP, row++, 1, 1, 2);
    grid->addWidget(cmdMode, row, 0);
    grid->addWidget(txtMode, row++, 1, 1, 2);
    addRow(ui("Protocol"), cbProtocol);
    addRow(ui("Port"), txtPort);
    addRow(ui("Serial Baud Rate:"), cbBaudRate);
    addRow(ui("Serial Parameters:"), cbPara);
    addRow(ui("Remark:"), txtRemark);
    grid->addWidget(chkInternetCfg, row++, 0, 1, 3);
    grid->addWidget(new QLabel(ui("Version")), row, 0);
    grid->addWidget(lblVersion, row++, 1);
    grid->setColumnStretch(1, 1);

    auto *buttons = new QDialogButtonBox;
    cmdOK = named(buttons->addButton(ui("&OK"), QDialogButtonBox::AcceptRole), "cmdOK");
    cmdCancel = named(buttons->addButton(ui("&Cancel"), QDialogButtonBox::RejectRole), "cmdCancel");
    buttons->addButton(cmdDefault, QDialogButtonBox::ResetRole);

    auto *layout = new QVBoxLayout(this);
    layout->setMenuBar(menuBar);
    layout->addLayout(grid);
    layout->addWidget(buttons);
    // At least 460 pixels wide; the height comes from the layout.
    resize(sizeHint().expandedTo(QSize(460, 0)));
}

// Fills every control from the session's record and resets m_session.values from that record,
// discarding values gathered earlier.
void ConfigSetup::showRecord()
{
    m_showing = true;
    const EditorView view = modcfg::showRecord(m_session.record(), m_session.grants());
    m_session.values = editorValuesOf(m_session.record(), m_session.grants());
    txtHost->setText(view.host);
    txtHost->setStyleSheet(view.hostInUse ? "background-color: red;" : QString());
    txtHost->setToolTip(view.hostInUse ? ui("Host name was used!") : QString());
    txtIP->setText(view.ipText);
    fillProtocols(false);
    // findData returns -1 when the position is not listed, and max turns that into the first
    // entry.
    cbProtocol->setCurrentIndex(std::max(0, cbProtocol->findData(view.protocolPosition)));
    // gatherValues compares the port text with this to tell an untouched port, which goes back as
    // read, from a typed one.
    m_shownPort = QString::number(view.port);
    txtPort->setText(m_shownPort);
    // A rate the list does not offer is shown as itself, so it is written back as it was.
    cbBaudRate->clear();
    cbBaudRate->addItems(baudEntries());
    if (cbBaudRate->findText(view.baudText) < 0)
        cbBaudRate->addItem(view.baudText);
    cbBaudRate->setCurrentIndex(cbBaudRate->findText(view.baudText));
    showParams(view.paramEntries, view.paramPosition, view.keptParamText);
    const int position = m_session.values.protocolPosition;
    // Protocol positions 2 and 3 enable the serial parameters and disable Mode; every other
    // position does the reverse.
    cbPara->setEnabled(position == 2 || position == 3);
    cmdMode->setEnabled(position != 2 && position != 3);
    cbProtocol->setEnabled(m_session.values.tcpMode != TcpClient);
    txtRemark->setText(view.remark);
    chkInternetCfg->setChecked(view.internetCfg);
    lblVersion->setText(view.versionText);
    // Test is enabled here and then turned off again by showModeText in Client mode.
    mnuTest->setEnabled(true);
    showModeText();
    m_showing = false;
}

// Rebuilds the protocol list and keeps the selected position when the new list has it; otherwise
// the first entry is selected. Before the first fill nothing is selected, so the record's protocol
// code supplies the position. Callers set m_showing, because clearing and refilling fire
// currentIndexChanged.
void ConfigSetup::fillProtocols(bool oltanOnly)
{
    const int chosen = cbProtocol->currentData().isValid() ? cbProtocol->currentData().toInt()
                                                           : protocolPositionOfCode(m_session.record().protocol);
    cbProtocol->clear();
    for (const ProtocolEntry &e : protocolList(m_session.record(), oltanOnly)) {
        cbProtocol->addItem(e.text, e.position);
        // Each item holds its position as data and whether it is the module's own protocol under
        // kOwnRole.
        cbProtocol->setItemData(cbProtocol->count() - 1, e.own, kOwnRole);
    }
    cbProtocol->setCurrentIndex(std::max(0, cbProtocol->findData(chosen)));
}

// The entry equal to `kept` gets true as its data, which gatherValues reads as keepSerialFormat;
// an empty `kept` marks none. A position of -1 leaves nothing selected.
void ConfigSetup::showParams(const QStringList &entries, int position, const QString &kept)
{
    cbPara->clear();
    for (const QString &entry : entries)
        cbPara->addItem(entry, !kept.isEmpty() && entry == kept);
    cbPara->setCurrentIndex(position);
}

// Test can only lose its enabled state here: Client mode turns it off, and other modes leave it as
// it was.
void ConfigSetup::showModeText()
{
    const EditorValues &v = m_session.values;
    QString text = v.tcpMode == TcpClient          ? "Client"
                   : v.tcpMode == TcpServerMyLink  ? "Server + MyLink"
                   : v.grantOn                     ? "Server (Grant)"
                                                   : "Server";
    txtMode->setText(text);
    mnuTest->setEnabled(mnuTest->isEnabled() && v.tcpMode != TcpClient);
}

void ConfigSetup::connectControls()
{
    // textEdited and activated fire only on user action, not on setText or setCurrentIndex, so
    // only user edits mark the dialog; currentIndexChanged does fire on code changes, which is why
    // onProtocolChanged checks m_showing.
    connect(cbProtocol, &QComboBox::currentIndexChanged, this, &ConfigSetup::onProtocolChanged);
    connect(txtHost, &QLineEdit::textEdited, this, [this] { markChanged(true); });
    connect(txtPort, &QLineEdit::textEdited, this, [this] { markChanged(true); });
    connect(txtRemark, &QLineEdit::textEdited, this, [this] { markChanged(false); });
    connect(cbBaudRate, &QComboBox::activated, this, [this] { markChanged(true); });
    connect(cbPara, &QComboBox::activated, this, [this] { markChanged(true); });
    connect(chkInternetCfg, &QCheckBox::clicked, this, [this] { markChanged(false); });
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(cmdOK, &QPushButton::clicked, this, &ConfigSetup::runOk);
    // gatherValues first moves the current entries into values, so applyDefaults overwrites only
    // what it defaults; its port refusal is ignored here. Selecting the first protocol may run
    // onProtocolChanged and set a port, which the following line then replaces with 1000.
    connect(cmdDefault, &QPushButton::clicked, this, [this] {
        (void)gatherValues();
        applyDefaults(m_session.values);
        m_session.ipChanged = true;
        txtHost->clear();
        cbProtocol->setCurrentIndex(0);
        txtIP->setText(LongToIp(m_session.record().ip));
        txtPort->setText("1000");
        txtRemark->clear();
        chkInternetCfg->setChecked(false);
        showModeText();
        markChanged(true);
    });
    // IpSetup edits m_session directly. On accept, the shown address is updated only for a fixed
    // address; choosing DHCP leaves the old text. open() returns at once, and WA_DeleteOnClose
    // frees the dialog once it closes.
    connect(cmdIPSetup, &QPushButton::clicked, this, [this] {
        auto *dialog = new IpSetup(m_session, this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        connect(dialog, &QDialog::accepted, this, [this] {
            if (!m_session.values.dhcp)
                txtIP->setText(LongToIp(m_session.values.ip));
            markChanged(false);
        });
        dialog->open();
    });
    // Skipped while the session is busy. The controls are gathered first so ModeSetup sees the
    // current values; if the typed port is refused, the previous port is restored instead of
    // stopping here.
    connect(cmdMode, &QPushButton::clicked, this, [this] {
        if (m_session.busy())
            return;
        // A half-typed port is checked at OK.
        const int port = m_session.values.port;
        if (!gatherValues().isEmpty())
            m_session.values.port = port;
        auto *dialog = new ModeSetup(m_session, this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        connect(dialog, &QDialog::accepted, this, &ConfigSetup::onModeAccepted);
        dialog->open();
    });
    connect(mnuOpen, &QAction::triggered, this, [this] {
        // An empty path means the file dialog was cancelled.
        const QString path = QFileDialog::getOpenFileName(this, ui("&Open..."), {}, kFileFilter);
        if (!path.isEmpty())
            openFile(path);
    });
    connect(mnuSave, &QAction::triggered, this, [this] {
        const QString path = QFileDialog::getSaveFileName(this, ui("&Save..."), {}, kFileFilter);
        if (!path.isEmpty())
            saveFile(path);
    });
    connect(mnuPasswordChange, &QAction::triggered, this, [this] {
        auto *dialog = new PasswordChange(m_session, this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
    });
    connect(mnuTest, &QAction::triggered, this, &ConfigSetup::runTest);
}

// Changes made while m_showing is set are ignored.
void ConfigSetup::markChanged(bool disablesTest)
{
    if (m_showing)
        return;
    m_changed = true;
    if (disablesTest)
        mnuTest->setEnabled(false);
}

// Reacts to the user's protocol choice: protocolReaction gives the port, the serial parameter list
// and the button states for the new position, based on the parameter texts now listed.
void ConfigSetup::onProtocolChanged(int index)
{
    if (m_showing || index < 0)
        return;
    markChanged(true);
    const int position = cbProtocol->itemData(index).toInt();
    QStringList params;
    for (int i = 0; i < cbPara->count(); ++i)
        params << cbPara->itemText(i);
    const ProtocolReaction r = protocolReaction(position, params);
    // Either the reaction keeps the record or the entry carries the own flag.
    if (r.keepsRecord || cbProtocol->itemData(index, kOwnRole).toBool()) {
        // The module's own protocol again: its port and serial format as read.
        ModuleRecord record = m_session.record();
        const EditorView view = modcfg::showRecord(record, m_session.grants());
        cmdMode->setEnabled(true);
        txtPort->setText(m_shownPort);
        showParams(view.paramEntries, view.paramPosition, view.keptParamText);
        cbPara->setEnabled(false);
        return;
    }
    cmdMode->setEnabled(r.modeButtonEnabled);
    // Forces plain Server mode and clears the grant, shown at once in the mode text.
    if (r.modeServer) {
        m_session.values.tcpMode = TcpServer;
        m_session.values.grantOn = false;
        txtMode->setText("Server");
    }
    txtPort->setText(r.port);
    // The entry marked as kept in the old list is passed on, so a kept serial format stays marked
    // if the new list has the same text.
    QString kept;
    for (int i = 0; i < cbPara->count(); ++i)
        if (cbPara->itemData(i).toBool())
            kept = cbPara->itemText(i);
    showParams(r.params, r.paramPosition, kept);
    cbPara->setEnabled(r.paramsEnabled);
}

void ConfigSetup::onModeAccepted()
{
    // The mode has just been set in the session by ModeSetup.
    const quint8 mode = m_session.values.tcpMode;
    const int before = cbProtocol->currentData().toInt();
    m_showing = true;
    // Server mode brings the Modbus entries back, MyLink keeps only the Oltan protocols.
    if (mode == TcpServer && cbProtocol->findData(2) < 0)
        fillProtocols(false);
    else if (mode == TcpServerMyLink)
        fillProtocols(true);
    m_showing = false;
    if (mode == TcpClient)
        cbProtocol->setCurrentIndex(0);
    // onProtocolChanged runs again only if the refill or Client mode changed the selected
    // position.
    if (cbProtocol->currentData().toInt() != before)
        onProtocolChanged(cbProtocol->currentIndex());
    cbProtocol->setEnabled(mode != TcpClient);
    showModeText();
    markChanged(false);
}

// Copies every control into m_session.values and returns a refusal text, empty when the values are
// acceptable; only the port can be refused. Example: an untouched "502" yields the record's port,
// while a typed "70000" yields a refusal and leaves v.port unchanged.
QString ConfigSetup::gatherValues()
{
    EditorValues &v = m_session.values;
    v.host = txtHost->text();
    v.protocolPosition = cbProtocol->currentIndex() >= 0 ? cbProtocol->currentData().toInt() : 0;
    // The port as read goes back as it was; a typed one must be a port.
    QString refusal;
    if (txtPort->text() != m_shownPort) {
        if (const auto port = wholeNumber(txtPort->text(), 1, 65535))
            v.port = *port;
        else
            refusal = numberRefusal(ui("Port"), 1, 65535);
    } else {
        v.port = quint16(m_session.record().port);
    }
    v.baudRate = cbBaudRate->currentText().toInt();
    // paramPosition is an index into whichever list is shown, so the session is also told whether
    // that list starts with "7,E,1".
    v.paramListHas7E1 = cbPara->itemText(0) == "7,E,1";
    v.paramPosition = std::max(0, cbPara->currentIndex());
    // The serial format is kept when the marked entry is chosen or when the protocol is the
    // module's own.
    v.keepSerialFormat = cbPara->currentData().toBool() ||
                         cbProtocol->currentData(kOwnRole).toBool();
    v.remark = txtRemark->text();
    v.internetCfg = chkInternetCfg->isChecked();
    return refusal;
}

void ConfigSetup::runOk()
{
    // Ignored while the session or the refresher is in a transaction, since their waits let
    // events, such as a second click, run.
    if (m_session.busy() || m_refresher.isBusy())
        return;
    if (const QString refusal = gatherValues(); !refusal.isEmpty()) {
        platform::showMessage(refusal, kCaption, platform::MessageIcon::Exclamation);
        txtPort->setFocus();
        return;
    }
    switch (m_session.ok()) {
    case OkResult::Written:
        m_written = true;
        accept();
        break;
    case OkResult::WrongPassword:
        askPassword();
        break;
    case OkResult::Stayed:
        break;
    }
}

// Hides this dialog and shows a PasswordInput that is created once. It is parented to this
// dialog's parent so it stays visible while this dialog is hidden.
void ConfigSetup::askPassword()
{
    hide();
    if (!m_passwordDialog) {
        m_passwordDialog = new PasswordInput(parentWidget());
        // Each accept stores the password only if it was edited, then retries ok(). A write closes
        // both dialogs; any other result reopens the input.
        connect(m_passwordDialog, &QDialog::accepted, this, [this] {
            if (m_passwordDialog->edited)
                m_session.password() = m_passwordDialog->txtPassword->text();
            if (m_session.ok() == OkResult::Written) {
                m_written = true;
                m_passwordDialog->deleteLater();
                m_passwordDialog = nullptr;
                accept();
                return;
            }
            m_passwordDialog->open(); // stays, with the focus
            m_passwordDialog->txtPassword->setFocus();
        });
        // The slot is checked before the list entry is marked, then listChanged lets views update.
        connect(m_passwordDialog, &QDialog::rejected, this, [this] {
            // Cancel: nothing is written; the module counts as not found until a refresh.
            if (m_refresher.list().validSlot(m_slot))
                m_refresher.list().entry(m_slot).found = false;
            emit m_refresher.listChanged();
            m_passwordDialog->deleteLater();
            m_passwordDialog = nullptr;
            reject();
        });
    }
    m_passwordDialog->open();
}

bool ConfigSetup::openFile(const QString &path)
{
    // On failure the controls keep what they show.
    if (!m_session.openFile(path))
        return false;
    showRecord();
    return true;
}

bool ConfigSetup::saveFile(const QString &path)
{
    // A refused port stops the save before anything is written.
    if (const QString refusal = gatherValues(); !refusal.isEmpty()) {
        platform::showMessage(refusal, kCaption, platform::MessageIcon::Exclamation);
        return false;
    }
    return m_session.saveFile(path);
}

void ConfigSetup::runTest()
{
    // Client mode has no test.
    if (m_session.values.tcpMode == TcpClient)
        return;
    if (const QString refusal = gatherValues(); !refusal.isEmpty()) {
        platform::showMessage(refusal, kCaption, platform::MessageIcon::Exclamation);
        return;
    }
    const int position = m_session.values.protocolPosition;
    QString detail;
    // A listed position supplies its protocol code; any other position falls back to the record's
    // own protocol code. The port comes from the gathered values.
    const bool passed = testThroughModule(
        m_session.record().ip,
        isListedProtocolPosition(position) ? protocolCodeOfPosition(position)
                                           : m_session.record().protocol,
        m_session.values.port, &detail);
    // Any detail is shown first, followed by the pass or fail message.
    if (!passed && !detail.isEmpty())
        platform::showMessage(detail, kCaption, platform::MessageIcon::Exclamation);
    platform::showMessage(passed ? ui("Test OK!") : ui("Test Fail!"), kCaption,
                          passed ? platform::MessageIcon::Information
                                 : platform::MessageIcon::Exclamation);
}

} // namespace modcfg
