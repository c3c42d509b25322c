/*
 * Builds the editor's sub-dialogs: IP settings, mode setup with its two entry lists, one editor
 * per list entry, password input and password change. Each dialog reads its starting values from
 * an EditorSession, or from a list held by ModeSetup. On OK it writes back into the session's
 * values and sets a flag such as ipChanged or modeChanged. ModeSetup edits private copies of the
 * grant and server lists; its entry editors change those copies in place, and the copies reach the
 * session only when ModeSetup's OK passes checkModeSettings. Refusals from the check functions
 * appear as exclamation messages and keep the dialog open.
 */
#include "dialogs.h"

#include "uitexts.h"

#include "platform/messages.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace modcfg {

namespace {

// Sets the object name and returns the same pointer, so a widget is created and named in one
// expression. These names are what findChild looks up, as PasswordInput does for cmdCancel.
template <typename T> T *named(T *widget, const char *name)
{
    widget->setObjectName(name);
    return widget;
}

// A maxLength of 0 or less leaves Qt's default length limit in place.
QLineEdit *box(const char *name, const QString &text = {}, int maxLength = 0)
{
    auto *b = named(new QLineEdit(text), name);
    if (maxLength > 0)
        b->setMaxLength(maxLength);
    return b;
}

// OK and Cancel under a dialog's content; OK runs `onOk`, which decides whether to close.
QPushButton *addButtons(QDialog *dialog, QVBoxLayout *layout, std::function<void()> onOk)
{
    // OK carries AcceptRole but closes nothing by itself; only the dialog's own onOk calls accept.
    // Cancel is returned nowhere, so callers find it by its object name.
    auto *buttons = new QDialogButtonBox;
    auto *ok = named(buttons->addButton(ui("&OK"), QDialogButtonBox::AcceptRole), "cmdOK");
    auto *cancel = named(buttons->addButton(ui("&Cancel"), QDialogButtonBox::RejectRole), "cmdCancel");
    // The dialog is the connection's context object, so the connection ends when the dialog is
    // destroyed.
    QObject::connect(ok, &QPushButton::clicked, dialog, onOk);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    return ok;
}

void warn(const QString &text)
{
    // A refusal message never closes the dialog that raised it; the user corrects the boxes and
    // presses OK again.
    platform::showMessage(text, QString::fromLatin1(kCaption), platform::MessageIcon::Exclamation);
}

// A zero address shows as an empty box instead of 0.0.0.0.
QString ipOrEmpty(quint32 ip) { return ip ? LongToIp(ip) : QString(); }

} // namespace

// --- IpSetup ---------------------------------------------------------------------------------

IpSetup::IpSetup(EditorSession &session, QWidget *parent) : QDialog(parent), m_session(session)
{
    setObjectName("IpSetup");
    setWindowTitle(ui("IP Setting"));
    optAuto = named(new QRadioButton(ui("Obtain an IP address automatically")), "optAuto");
    optFixed = named(new QRadioButton(ui("Use the following IP address:")), "optFixed");
    const ModuleRecord &r = session.record();
    txtIP = box("txtIP", LongToIp(session.values.ip ? session.values.ip : r.ip));
    txtMask = box("txtMask", LongToIp(session.values.mask ? session.values.mask : r.mask));
    txtGateway = box("txtGateway",
                     LongToIp(session.values.gateway ? session.values.gateway : r.gateway));
    auto *form = new QFormLayout;
    form->addRow(ui("IP address:"), txtIP);
    form->addRow(ui("Subnet mask:"), txtMask);
    form->addRow(ui("Default gateway:"), txtGateway);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(optAuto);
    layout->addWidget(optFixed);
    layout->addLayout(form);
    cmdOK = addButtons(this, layout, [this] { takeOk(); });
    // The three address boxes are editable only under the fixed-address choice. Both radios share
    // this dialog as parent, so they exclude each other, and optFixed toggles on both transitions.
    auto enable = [this] {
        for (QLineEdit *b : {txtIP, txtMask, txtGateway})
            b->setEnabled(optFixed->isChecked());
    };
    connect(optFixed, &QRadioButton::toggled, this, enable);
    (session.values.dhcp ? optAuto : optFixed)->setChecked(true);
    // When optAuto is the one checked, optFixed never toggles, so this call is what disables the
    // boxes in that case.
    enable();
}

void IpSetup::takeOk()
{
    // No check of the texts: one that is not four numbers becomes 0.0.0.0.
    m_session.values.dhcp = optAuto->isChecked();
    if (!m_session.values.dhcp) {
        // Only the fixed choice reads the boxes; with automatic addressing the earlier ip, mask
        // and gateway values stay in the session unchanged.
        m_session.values.ip = IpToLong(txtIP->text());
        m_session.values.mask = IpToLong(txtMask->text());
        m_session.values.gateway = IpToLong(txtGateway->text());
    }
    // ipChanged is set on every OK, even when nothing was altered.
    m_session.ipChanged = true;
    accept();
}

// --- ModeSetup -------------------------------------------------------------------------------

ModeSetup::ModeSetup(EditorSession &session, QWidget *parent)
    : QDialog(parent), m_session(session)
{
    setObjectName("ModeSetup");
    setWindowTitle(ui("Mode Setup"));
    optServer = named(new QRadioButton(ui("Server")), "optServer");
    optClient = named(new QRadioButton(ui("Client")), "optClient");
    // The two modes sit in separate frames but exclude each other.
    auto *modes = new QButtonGroup(this);
    modes->addButton(optServer);
    modes->addButton(optClient);
    chkGrantIP = named(new QCheckBox(ui("Open List Only")), "chkGrantIP");
    chkMyLink = named(new QCheckBox(ui("Enable MyLink")), "chkMyLink");
    txtMyLinkIP = box("txtMyLinkIP");
    // Each grid has one row per list slot, so every slot shows whether it is used or not.
    MSFlexGrid1 = named(new QTableWidget(GrantIpList::kSlots, 2), "MSFlexGrid1");
    MSFlexGrid1->setHorizontalHeaderLabels({ui("IP"), ui("Size")});
    MSFlexGrid2 = named(new QTableWidget(ServerList::kSlots, 4), "MSFlexGrid2");
    MSFlexGrid2->setHorizontalHeaderLabels({ui("IP"), ui("Port"), ui("Start #"), ui("End #")});
    for (QTableWidget *grid : {MSFlexGrid1, MSFlexGrid2}) {
        grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
        grid->setSelectionBehavior(QAbstractItemView::SelectRows);
        grid->setSelectionMode(QAbstractItemView::SingleSelection);
        grid->horizontalHeader()->setStretchLastSection(true);
        // The filter routes typed characters on either grid to eventFilter below.
        grid->installEventFilter(this);
    }
    // Column 0 is widened to fit the widest dotted address plus a margin.
    MSFlexGrid1->setColumnWidth(0, MSFlexGrid1->fontMetrics().horizontalAdvance("255.255.255.255") + 24);

    auto *server = new QGroupBox;
    auto *serverLayout = new QGridLayout(server);
    serverLayout->addWidget(optServer, 0, 0);
    serverLayout->addWidget(chkGrantIP, 1, 0);
    serverLayout->addWidget(MSFlexGrid1, 2, 0, 1, 2);
    serverLayout->addWidget(chkMyLink, 3, 0);
    // The label text holds a CR-LF pair, which becomes a plain newline so the label breaks into
    // two lines.
    auto *myLinkLabel = new QLabel(ui("MyLink Server IP:\r\n(Rungsmith)").replace("\r\n", "\n"));
    myLinkLabel->setBuddy(txtMyLinkIP);
    serverLayout->addWidget(myLinkLabel, 4, 0);
    serverLayout->addWidget(txtMyLinkIP, 4, 1);
    auto *client = new QGroupBox;
    auto *clientLayout = new QVBoxLayout(client);
    clientLayout->addWidget(optClient);
    clientLayout->addWidget(MSFlexGrid2);
    auto *columns = new QHBoxLayout;
    columns->addWidget(server);
    columns->addWidget(client, 1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(columns);
    cmdOK = addButtons(this, layout, [this] { takeOk(); });

    const EditorValues &v = session.values;
    chkMyLink->setChecked(v.tcpMode == TcpServerMyLink);
    txtMyLinkIP->setText(ipOrEmpty(v.myLinkIp));
    // This must run before the copies below. From then on the dialog edits only m_grants and
    // m_servers, and the session's lists change only in takeOk, so Cancel leaves them as they
    // were.
    session.readModeSettings();
    m_grants = session.grants();
    m_servers = session.servers();
    // After an earlier accepted Mode Setup the session's grantOn wins; before that the flag comes
    // from the list's on field, where any nonzero value counts as on.
    chkGrantIP->setChecked(session.modeChanged ? v.grantOn : m_grants.on != 0);
    (v.tcpMode == TcpClient ? optClient : optServer)->setChecked(true);
    showLists();
    for (QAbstractButton *b : std::initializer_list<QAbstractButton *>{optServer, optClient, chkMyLink})
        connect(b, &QAbstractButton::toggled, this, &ModeSetup::updateEnabling);
    connect(MSFlexGrid1, &QTableWidget::cellDoubleClicked, this,
            [this](int row, int) { editGrantRow(row); });
    connect(MSFlexGrid2, &QTableWidget::cellDoubleClicked, this,
            [this](int row, int) { editServerRow(row); });
    // The setChecked calls above ran before these connections existed, so this one call brings the
    // enabling in line with them.
    updateEnabling();
    resize(sizeHint().expandedTo(QSize(760, 380)));
}

// Rebuilds every cell from the copies. A grant row is blank when its size is 0, and a server row
// when its ip is 0, whatever the other fields hold. The method also runs after each accepted entry
// editor.
void ModeSetup::showLists()
{
    for (int row = 0; row < GrantIpList::kSlots; ++row) {
        const GrantIpEntry &e = m_grants.entries[std::size_t(row)];
        MSFlexGrid1->setItem(row, 0, new QTableWidgetItem(e.size ? LongToIp(e.ip) : QString()));
        MSFlexGrid1->setItem(row, 1, new QTableWidgetItem(e.size ? QString::number(e.size) : QString()));
    }
    for (int row = 0; row < ServerList::kSlots; ++row) {
        const ServerEntry &e = m_servers.entries[std::size_t(row)];
        const bool used = e.ip != 0;
        const QStringList cells{used ? LongToIp(e.ip) : QString(),
                                used ? QString::number(e.port) : QString(),
                                used ? QString::number(e.start) : QString(),
                                used ? QString::number(e.end) : QString()};
        for (int c = 0; c < 4; ++c)
            MSFlexGrid2->setItem(row, c, new QTableWidgetItem(cells[c]));
    }
}

void ModeSetup::updateEnabling()
{
    // In server mode the grant grid, its checkbox and MyLink are usable and the server grid is
    // not; client mode is the reverse. The MyLink address box also needs chkMyLink checked.
    const bool server = optServer->isChecked();
    for (QWidget *w : std::initializer_list<QWidget *>{chkGrantIP, MSFlexGrid1, chkMyLink})
        w->setEnabled(server);
    txtMyLinkIP->setEnabled(server && chkMyLink->isChecked());
    MSFlexGrid2->setEnabled(!server);
}

void ModeSetup::editGrantRow(int row, const QString &startText)
{
    // The editor gets a reference to m_grants and writes the row itself; an accept redraws the
    // grids. open() is window-modal and returns at once, and the editor deletes itself on close.
    auto *edit = new GrantIpEdit(m_grants, row, startText, this);
    edit->setAttribute(Qt::WA_DeleteOnClose);
    connect(edit, &QDialog::accepted, this, &ModeSetup::showLists);
    edit->open();
}

void ModeSetup::editServerRow(int row, const QString &startText)
{
    auto *edit = new IpListEdit(m_servers, row, startText, this);
    edit->setAttribute(Qt::WA_DeleteOnClose);
    connect(edit, &QDialog::accepted, this, &ModeSetup::showLists);
    edit->open();
}

bool ModeSetup::eventFilter(QObject *watched, QEvent *event)
{
    // Typing on a row opens its editor with that character as the start of the entry.
    if (event->type() == QEvent::KeyPress) {
        const QString text = static_cast<QKeyEvent *>(event)->text();
        // Only printable characters start an edit, and only when a row is current. Arrows, Enter
        // and control keys go on to the grid's default handling.
        if (!text.isEmpty() && text[0].isPrint()) {
            if (watched == MSFlexGrid1 && MSFlexGrid1->currentRow() >= 0) {
                editGrantRow(MSFlexGrid1->currentRow(), text);
                return true;
            }
            if (watched == MSFlexGrid2 && MSFlexGrid2->currentRow() >= 0) {
                editServerRow(MSFlexGrid2->currentRow(), text);
                return true;
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

void ModeSetup::takeOk()
{
    // Client wins over MyLink, because the MyLink box matters only in server mode. For example,
    // server with chkMyLink checked gives TcpServerMyLink.
    const quint8 mode = optClient->isChecked()
                            ? TcpClient
                            : (chkMyLink->isChecked() ? TcpServerMyLink : TcpServer);
    // checkModeSettings sees the whole pending state. A nonempty result is shown and the dialog
    // stays open with nothing written to the session.
    const QString refusal = checkModeSettings(mode, chkGrantIP->isChecked(), m_grants,
                                              chkMyLink->isChecked(), txtMyLinkIP->text(),
                                              m_servers);
    if (!refusal.isEmpty()) {
        warn(refusal);
        return;
    }
    EditorValues &v = m_session.values;
    v.tcpMode = mode;
    v.grantOn = chkGrantIP->isChecked();
    // The MyLink address is taken only in MyLink mode; in any other mode v.myLinkIp keeps its
    // previous value.
    if (mode == TcpServerMyLink) {
        v.myLinkIp = IpToLong(txtMyLinkIP->text());
        m_session.myLinkEdited = true;
    }
    // grants() and servers() are assigned through, so the edited copies replace the session's
    // lists here and only here.
    m_session.grants() = m_grants;
    m_session.servers() = m_servers;
    m_session.modeChanged = true;
    accept();
}

// --- entry editors ---------------------------------------------------------------------------

GrantIpEdit::GrantIpEdit(GrantIpList &list, int row, const QString &startText, QWidget *parent)
    : QDialog(parent), m_list(list), m_row(row)
{
    setObjectName("GrantIpEdit");
    setWindowTitle(ui("Open IP Edit"));
    const GrantIpEntry &e = list.entries[std::size_t(row)];
    // A typed start character replaces the address, so typing on the grid begins a fresh entry.
    // Without one, an unused slot (size 0) shows an empty address even if its ip field is set.
    txtIP = box("txtIP", startText.isEmpty() ? ipOrEmpty(e.size ? e.ip : 0) : startText);
    txtSize = box("txtSize", e.size ? QString::number(e.size) : QString());
    auto *form = new QFormLayout;
    form->addRow(ui("IP"), txtIP);
    form->addRow(ui("Size"), txtSize);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(new QLabel(ui("Empty for delete")));
    cmdOK = addButtons(this, layout, [this] {
        // The namespace-level editGrantRow, not ModeSetup's method, checks the texts and writes
        // the row into the list. A nonempty refusal keeps this dialog open.
        const QString refusal = modcfg::editGrantRow(m_list, m_row, txtIP->text(), txtSize->text());
        if (!refusal.isEmpty())
            return warn(refusal);
        accept();
    });
}

IpListEdit::IpListEdit(ServerList &list, int row, const QString &startText, QWidget *parent)
    : QDialog(parent), m_list(list), m_row(row)
{
    setObjectName("IpListEdit");
    setWindowTitle(ui("Remote Server (IP)"));
    const ServerEntry &e = list.entries[std::size_t(row)];
    // A server slot counts as used when its ip is nonzero; an unused slot shows all four boxes
    // empty.
    const bool used = e.ip != 0;
    txtIP = box("txtIP", startText.isEmpty() ? ipOrEmpty(e.ip) : startText);
    txtPort = box("txtPort", used ? QString::number(e.port) : QString());
    txtStart = box("txtStart", used ? QString::number(e.start) : QString());
    txtEnd = box("txtEnd", used ? QString::number(e.end) : QString());
    auto *form = new QFormLayout;
    form->addRow(ui("Remote Server (IP)"), txtIP);
    form->addRow(ui("Port"), txtPort);
    auto *stations = new QGroupBox(ui("Station Number"));
    auto *range = new QFormLayout(stations);
    range->addRow(ui("Start:"), txtStart);
    range->addRow(ui("End:"), txtEnd);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(stations);
    layout->addWidget(new QLabel(ui("Empty for delete")));
    cmdOK = addButtons(this, layout, [this] {
        const QString refusal = modcfg::editServerRow(m_list, m_row, txtIP->text(), txtPort->text(),
                                                      txtStart->text(), txtEnd->text());
        if (!refusal.isEmpty())
            return warn(refusal);
        accept();
    });
}

// --- passwords -------------------------------------------------------------------------------

PasswordInput::PasswordInput(QWidget *parent) : QDialog(parent)
{
    setObjectName("Password");
    setWindowTitle(ui("Password Input"));
    txtPassword = box("txtPassword", {}, kPasswordMaxChars);
    txtPassword->setEchoMode(QLineEdit::Password);
    // textEdited fires only on typing, never on setText, so edited stays false when code fills the
    // box. A typed empty password can therefore be told from an untouched box.
    connect(txtPassword, &QLineEdit::textEdited, this, [this] { edited = true; });
    auto *form = new QFormLayout;
    form->addRow(ui("Password:"), txtPassword);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    // OK closes at once; the caller reads txtPassword and edited afterwards.
    cmdOK = addButtons(this, layout, [this] { accept(); });
    // addButtons returns only OK, so Cancel is looked up by the object name addButtons gave it.
    cmdCancel = findChild<QPushButton *>("cmdCancel");
}

PasswordChange::PasswordChange(EditorSession &session, QWidget *parent)
    : QDialog(parent), m_session(session)
{
    setObjectName("PasswordChange");
    setWindowTitle(ui("Password"));
    txtOld = box("txtOld", {}, kPasswordMaxChars);
    txtNew = box("txtNew", {}, kPasswordMaxChars);
    txtConfirm = box("txtConfirm", {}, kPasswordMaxChars);
    txtNew->setToolTip(ui("Use Blank to Clear Password"));
    for (QLineEdit *b : {txtOld, txtNew, txtConfirm}) {
        b->setEchoMode(QLineEdit::Password);
        connect(b, &QLineEdit::textEdited, this, [this] { m_edited = true; });
    }
    cmdGet = named(new QPushButton(ui("Get")), "cmdGet");
    // Get is usable only when session.serial() is true.
    cmdGet->setEnabled(session.serial());
    auto *form = new QGridLayout;
    form->addWidget(new QLabel(ui("Old Password:")), 0, 0);
    form->addWidget(txtOld, 0, 1);
    form->addWidget(cmdGet, 0, 2);
    form->addWidget(new QLabel(ui("New Password:")), 1, 0);
    form->addWidget(txtNew, 1, 1);
    form->addWidget(new QLabel(ui("Confirm Password:")), 2, 0);
    form->addWidget(txtConfirm, 2, 1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    cmdOK = addButtons(this, layout, [this] { takeOk(); });
    connect(cmdGet, &QPushButton::clicked, this, [this] {
        // The click is ignored while the session is busy. On Outcome::Done the password that was
        // read fills the Old box; any other outcome leaves the box as it was.
        if (m_session.busy())
            return;
        QString password;
        if (m_session.readPassword(&password) == Outcome::Done)
            txtOld->setText(password);
    });
}

void PasswordChange::takeOk()
{
    // While the session is busy, OK does nothing and the dialog stays open.
    if (m_session.busy())
        return;
    // A new password that differs from its confirmation is dropped without a word.
    if (m_edited && (!txtOld->text().isEmpty() || !txtNew->text().isEmpty()) &&
        txtNew->text() == txtConfirm->text())
        m_session.changePassword(txtOld->text(), txtNew->text());
    // The session's stored password is cleared on every OK, whether or not a change was sent.
    m_session.password().clear();
    accept();
}

} // namespace modcfg
