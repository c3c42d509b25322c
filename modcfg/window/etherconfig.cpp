/*
 * Runs the main window. The user picks a connection type (RS-232, intranet or internet), reads the
 * module list through ModuleRefresher, and opens the ConfigSetup editor for a grid row. The
 * refresher owns the list and signals listChanged, which redraws the grid, and busyPointer, which
 * drives the wait cursor. The chosen module is kept as its slot number taken from a hidden last
 * column, so sorting cannot change which module a row stands for. An application-wide event filter
 * handles F5, fills the COM list on first focus, and feeds keystrokes to ServiceCodeCapture, which
 * can enable Module Setup. Settings load at start and are saved when the window closes.
 */
#include "etherconfig.h"

#include "configsetup.h"
#include "uitexts.h"

#include "modcfg/settings.h"
#include "platform/messages.h"
#include "platform/serialline.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace modcfg {

namespace {

template <typename T> T *named(T *widget, const char *name)
{
    widget->setObjectName(name);
    return widget;
}

// ModuleList gives its widths in twips; dividing by this turns them into pixels. For example, 1500
// twips becomes 100 pixels before the margin is added.
constexpr int kTwipsPerPixel = 15;

} // namespace

// Splits the setting on commas, drops empty pieces and trims blanks; for example " a , b," gives a
// and b.
QStringList serviceCodes()
{
    const QString text = setting("ServiceCodes", "50718293,7391");
    QStringList codes;
    for (const QString &c : text.split(',', Qt::SkipEmptyParts))
        codes << c.trimmed();
    return codes;
}

// Shift+P starts a fresh capture, and a repeated Shift+P restarts it. Until Space arrives, every
// key with text except P is appended. Space ends the capture and returns true only when the
// captured text equals one of the codes; an empty code list never matches. For example, Shift+P,
// 1, 2, Space captures "12".
bool ServiceCodeCapture::feed(int key, Qt::KeyboardModifiers modifiers, const QString &text)
{
    if (key == Qt::Key_P && (modifiers & Qt::ShiftModifier)) {
        m_captured.clear();
        m_capturing = true;
        return false;
    }
    // Keys typed before any Shift+P are ignored.
    if (!m_capturing)
        return false;
    if (key == Qt::Key_Space) {
        m_capturing = false;
        return !m_codes.isEmpty() && m_codes.contains(m_captured);
    }
    // Both cases of P are left out because the key, not the text, is tested.
    if (key != Qt::Key_P && !text.isEmpty())
        m_captured += text;
    return false;
}

EtherConfig::EtherConfig(QWidget *parent)
    : QMainWindow(parent), m_refresher(codecFromSettings()), m_capture(serviceCodes())
{
    setObjectName("EtherConfig");
    setWindowTitle(ui("PX-ENET Configuration"));
    setWindowIcon(QIcon::fromTheme(QStringLiteral("network-wired"),
                                   style()->standardIcon(QStyle::SP_ComputerIcon)));
    applyWindowFont(this);
    buildControls();
    connectControls();
    // Settings are loaded after the connections exist, and the grid is drawn last from the
    // refresher's current list.
    loadSettings();
    showData();
    // Installed on the application, so the filter sees key presses for every widget before they
    // arrive; eventFilter keeps only those whose window is this one.
    qApp->installEventFilter(this);
}

EtherConfig::~EtherConfig()
{
    qApp->removeEventFilter(this);
    // If the window goes while the wait cursor is on, the override is popped here so set and
    // restore stay paired.
    if (m_busyPointer)
        QApplication::restoreOverrideCursor();
}

void EtherConfig::buildControls()
{
    Frame1 = named(new QGroupBox(ui("Connect Type")), "Frame1");
    auto *types = new QHBoxLayout(Frame1);
    const char *labels[] = {"RS-232", "Intranet", "Internet"};
    for (int i = 0; i < 3; ++i) {
        Option1[i] = new QRadioButton(ui(labels[i]));
        Option1[i]->setObjectName(QStringLiteral("Option1_%1").arg(i));
        types->addWidget(Option1[i]);
    }
    lblComPort = named(new QLabel(ui("COM Port:")), "lblComPort");
    cbComPort = named(new QComboBox, "cbComPort");
    cbComPort->setMinimumContentsLength(8);
    // The filter watches this combo's focus so the port scan runs only when the combo is used.
    cbComPort->installEventFilter(this);
    lblComPort->setBuddy(cbComPort);
    lblRemoteIP = named(new QLabel(ui("Remote IP:")), "lblRemoteIP");
    txtRemoteIP = named(new QLineEdit, "txtRemoteIP");
    lblRemoteIP->setBuddy(txtRemoteIP);

    MSFlexGrid1 = named(new QTableWidget(0, 7), "MSFlexGrid1");
    MSFlexGrid1->setHorizontalHeaderLabels({ui("Module Name"), ui("IP Address"),
                                            ui("Ethernet MAC Address"), ui("Protocol"),
                                            ui("Remark"), ui("Version"), QString()});
    // This column holds each row's slot number in the refresher's list. chooseRow reads it, so the
    // chosen module stays right after sorting.
    MSFlexGrid1->setColumnHidden(ColSlot, true);
    MSFlexGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    MSFlexGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    MSFlexGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    MSFlexGrid1->verticalHeader()->hide();
    MSFlexGrid1->setContextMenuPolicy(Qt::CustomContextMenu);
    MSFlexGrid1->horizontalHeader()->setSectionsClickable(true);
    for (int c = 0; c < ColSlot; ++c)
        MSFlexGrid1->setColumnWidth(c, ModuleList::kColumnWidths[c] / kTwipsPerPixel + 20);
    MSFlexGrid1->horizontalHeader()->setStretchLastSection(false);
    MSFlexGrid1->setMinimumWidth(ModuleList::gridWidth() / kTwipsPerPixel + 120);

    cmdRefresh = named(new QPushButton(ui("Read Data") + "(F5)"), "cmdRefresh");
    cmdCancel = named(new QPushButton(ui("e&Xit")), "cmdCancel");

    QMenu *module = menuBar()->addMenu(ui("&Module"));
    mnuConfig = module->addAction(ui("Module &Setup..."));
    mnuConfig->setObjectName("mnuConfig");
    // Module Setup stays off until a row with an address is chosen or a service code is typed.
    mnuConfig->setEnabled(false);
    mnuHelp = menuBar()->addAction(ui("&Help..."));
    mnuHelp->setObjectName("mnuHelp");
    mnuAbout = menuBar()->addAction(ui("&About..."));
    mnuAbout->setObjectName("mnuAbout");
    // This popup is not in the menu bar; offerLinkSpeedMenu shows it from the grid's context menu.
    mnuMenu = new QMenu(this);
    mnuMenu->setObjectName("mnuMenu");
    mnuAutoNego = mnuMenu->addAction(ui("Auto"));
    mnuAutoNego->setObjectName("mnuAutoNego");
    mnu10BaseT = mnuMenu->addAction(ui("10BASE-T"));
    mnu10BaseT->setObjectName("mnu10BaseT");

    auto *where = new QGridLayout;
    where->addWidget(lblComPort, 0, 0);
    where->addWidget(cbComPort, 0, 1);
    where->addWidget(lblRemoteIP, 1, 0);
    where->addWidget(txtRemoteIP, 1, 1);
    auto *top = new QHBoxLayout;
    top->addWidget(Frame1);
    top->addLayout(where);
    top->addStretch(1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cmdRefresh);
    buttons->addWidget(cmdCancel);
    auto *central = new QWidget;
    auto *layout = new QVBoxLayout(central);
    layout->addLayout(top);
    layout->addWidget(MSFlexGrid1, 1);
    layout->addLayout(buttons);
    setCentralWidget(central);
    resize(sizeHint().expandedTo(QSize(ModuleList::gridWidth() / kTwipsPerPixel + 80, 360)));
}

void EtherConfig::connectControls()
{
    for (int i = 0; i < 3; ++i)
        connect(Option1[i], &QRadioButton::clicked, this, [this, i] { chooseConnectType(i); });
    connect(cbComPort, &QComboBox::textActivated, this, &EtherConfig::chooseComEntry);
    connect(cmdRefresh, &QPushButton::clicked, this, &EtherConfig::readData);
    connect(cmdCancel, &QPushButton::clicked, this, &QWidget::close);
    connect(MSFlexGrid1, &QTableWidget::cellClicked, this, [this](int row, int) { chooseRow(row); });
    connect(MSFlexGrid1, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
        chooseRow(row);
        if (!MSFlexGrid1->item(row, ColIp) || MSFlexGrid1->item(row, ColIp)->text().isEmpty())
            return;
        m_refresher.setFileMode(false);
        openEditor();
    });
    connect(MSFlexGrid1->horizontalHeader(), &QHeaderView::sectionClicked, this, &EtherConfig::sortBy);
    connect(MSFlexGrid1, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        offerLinkSpeedMenu(MSFlexGrid1->rowAt(pos.y()), MSFlexGrid1->viewport()->mapToGlobal(pos));
    });
    connect(mnuConfig, &QAction::triggered, this, &EtherConfig::openEditor);
    connect(mnuAutoNego, &QAction::triggered, this, [this] { setLinkSpeed(true); });
    connect(mnu10BaseT, &QAction::triggered, this, [this] { setLinkSpeed(false); });
    connect(mnuHelp, &QAction::triggered, this, [] {
        // The suite's documentation: the README's modcfg section next to the build or install.
        const QDir dir(QCoreApplication::applicationDirPath());
        for (const char *candidate : {"../share/doc/oltan-suite/README.md", "../README.md",
                                      "../../README.md"})
            if (QFileInfo::exists(dir.filePath(candidate))) {
                QDesktopServices::openUrl(QUrl::fromLocalFile(dir.filePath(candidate)));
                return;
            }
        platform::showMessage("The documentation was not found beside the program.", kCaption,
                              platform::MessageIcon::Information);
    });
    connect(mnuAbout, &QAction::triggered, this, &EtherConfig::showAbout);
    connect(&m_refresher, &ModuleRefresher::listChanged, this, &EtherConfig::showData);
    connect(&m_refresher, &ModuleRefresher::busyPointer, this, &EtherConfig::setBusyPointer);
}

void EtherConfig::loadSettings()
{
    const int com = setting(kKeyComPort, "0").toInt();
    // A saved port above 0 becomes the combo's only entry, so it shows before any scan; 0 or a
    // missing setting means no port.
    if (com > 0) {
        cbComPort->addItem(QStringLiteral("COM %1").arg(com));
        m_refresher.setComPort(com);
    } else {
        m_refresher.setComPort(0);
    }
    txtRemoteIP->setText(setting(kKeyRemoteIp, "192.168.11.12"));
    const int type = setting(kKeyConnectType, "1").toInt();
    // The saved type maps to a radio index: 2 gives RS-232 (0), 3 gives Internet (2), and anything
    // else, including 1, gives Intranet (1).
    const int index = type == 2 ? 0 : type == 3 ? 2 : 1;
    Option1[index]->setChecked(true);
    // setChecked does not emit clicked, so the connect-type logic is run here by hand.
    chooseConnectType(index);
}

void EtherConfig::saveSettings()
{
    modcfg::saveSetting(kKeyConnectType, QString::number(int(m_refresher.connectType())));
    modcfg::saveSetting(kKeyComPort, QString::number(m_refresher.comPort()));
    modcfg::saveSetting(kKeyRemoteIp, txtRemoteIP->text());
}

void EtherConfig::chooseConnectType(int index)
{
    const ConnectType type = index == 0   ? ConnectType::Serial
                             : index == 2 ? ConnectType::Internet
                                          : ConnectType::Intranet;
    m_refresher.setConnectType(type);
    const bool serial = type == ConnectType::Serial;
    // For RS-232, Read Data stays disabled until a port above 0 is chosen. Remote IP is editable
    // only for Internet.
    cmdRefresh->setEnabled(!serial || m_refresher.comPort() > 0);
    lblComPort->setEnabled(serial);
    cbComPort->setEnabled(serial);
    lblRemoteIP->setEnabled(type == ConnectType::Internet);
    txtRemoteIP->setEnabled(type == ConnectType::Internet);
    // Choosing RS-232 again forces a fresh port scan on the combo's next focus.
    if (serial)
        m_comListFilled = false;
}

void EtherConfig::fillComList()
{
    if (m_comListFilled)
        return;
    // The flag is set before the scan, so a focus event during the scan cannot start it again.
    m_comListFilled = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    cbComPort->clear();
    for (int n = 1; n <= 16; ++n) {
        platform::SerialLine line;
        // Each of COM 1 to 16 is opened with the settings "19200,N,8,1"; only ports that open are
        // listed, and each is closed again at once.
        if (line.open(n, "19200,N,8,1")) {
            line.close();
            cbComPort->addItem(QStringLiteral("COM %1").arg(n));
        }
    }
    const int chosen = m_refresher.comPort();
    if (chosen > 0)
        cbComPort->setCurrentIndex(cbComPort->findText(QStringLiteral("COM %1").arg(chosen)));
    QApplication::restoreOverrideCursor();
}

void EtherConfig::chooseComEntry(const QString &text)
{
    // Entries read "COM n", so the number starts at position 4; for example "COM 12" gives 12.
    // Text that is not a number gives 0, which disables Read Data.
    const int com = text.mid(4).toInt();
    m_refresher.setComPort(com);
    cmdRefresh->setEnabled(!text.isEmpty() && com > 0);
}

void EtherConfig::readData()
{
    // F5 calls this directly, so the button's state is checked here as well.
    if (!cmdRefresh->isEnabled() || m_refresher.isBusy())
        return;
    // The button stays disabled while refresh runs, because a refresh lets events run and a second
    // click must not start another read.
    cmdRefresh->setEnabled(false);
    m_refresher.setRemoteAddress(txtRemoteIP->text());
    m_refresher.refresh(true);
    cmdRefresh->setEnabled(true);
    // A close asked for during the refresh was ignored by closeEvent and is carried out now.
    if (m_closePending) {
        m_closePending = false;
        close();
    }
}

void EtherConfig::showData()
{
    bool incomplete = false;
    // gridRows sorts by the current column and direction; the incomplete flag is filled but not
    // used here.
    const std::vector<GridRow> rows = m_refresher.list().gridRows(m_sortColumn, m_ascending, &incomplete);
    MSFlexGrid1->setRowCount(int(rows.size()));
    for (int r = 0; r < int(rows.size()); ++r) {
        for (int c = 0; c < ColSlot; ++c) {
            auto *item = new QTableWidgetItem(rows[std::size_t(r)].cells[c]);
            item->setTextAlignment(Qt::AlignCenter);
            MSFlexGrid1->setItem(r, c, item);
        }
        // The slot goes into the hidden column so chooseRow can map a row back to its module after
        // sorting.
        MSFlexGrid1->setItem(r, ColSlot, new QTableWidgetItem(QString::number(rows[std::size_t(r)].slot)));
    }
}

void EtherConfig::chooseRow(int row)
{
    // Rows outside the grid, such as -1, are ignored.
    if (row < 0 || row >= MSFlexGrid1->rowCount())
        return;
    m_module = MSFlexGrid1->item(row, ColSlot)->text().toInt();
    // Only a row with an address turns Module Setup on; an address-less row leaves it as it was,
    // so it never turns off here.
    if (!MSFlexGrid1->item(row, ColIp)->text().isEmpty())
        mnuConfig->setEnabled(true);
}

void EtherConfig::sortBy(int column)
{
    // Clicking the same header again flips the order; a new column starts ascending.
    m_ascending = column == m_sortColumn ? !m_ascending : true;
    m_sortColumn = column;
    showData();
}

void EtherConfig::openEditor()
{
    // Only one editor opens at a time, and only for a slot the list still holds.
    if (m_editor || !m_refresher.list().validSlot(m_module))
        return;
    m_editor = new ConfigSetup(m_refresher, m_module, this);
    m_editor->setAttribute(Qt::WA_DeleteOnClose);
    // finished fires for OK and Cancel alike. configChanged is read before the pointer is cleared,
    // and the dialog then deletes itself. A written configuration starts the auto-refresh of that
    // module.
    connect(m_editor, &QDialog::finished, this, [this] {
        const bool changed = m_editor->configChanged();
        m_editor = nullptr;
        if (changed)
            m_refresher.startAutoRefresh(m_module);
    });
    m_editor->open();
}

bool EtherConfig::offerLinkSpeedMenu(int row, const QPoint &pos)
{
    if (row < 0 || row >= MSFlexGrid1->rowCount() ||
        m_refresher.connectType() != ConnectType::Serial ||
        MSFlexGrid1->item(row, ColIp)->text() != "0.0.0.0")
        return false;
    chooseRow(row);
    mnuMenu->popup(pos);
    return true;
}

void EtherConfig::setLinkSpeed(bool autoNegotiation)
{
    // Sends the speed over the chosen COM port, then empties the list and the grid, so the modules
    // have to be read again.
    m_refresher.client().setLinkSpeed(m_refresher.comPort(), autoNegotiation);
    m_refresher.list().clear();
    showData();
}

void EtherConfig::setBusyPointer(bool on)
{
    // A repeated call with the same state is ignored, so each setOverrideCursor has exactly one
    // restore on Qt's cursor stack.
    if (on == m_busyPointer)
        return;
    m_busyPointer = on;
    if (on)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void EtherConfig::showAbout()
{
    auto *about = new QDialog(this);
    about->setObjectName("frmAbout");
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->setWindowTitle(ui("About"));
    auto *layout = new QVBoxLayout(about);
    auto *logo = new QLabel;
    logo->setPixmap(windowIcon().pixmap(48, 48));
    layout->addWidget(logo, 0, Qt::AlignHCenter);
    layout->addWidget(new QLabel(ui("PX-ENET Configuration")), 0, Qt::AlignHCenter);
    layout->addWidget(new QLabel(ui("Version") + ": " + QCoreApplication::applicationVersion()),
                      0, Qt::AlignHCenter);
    auto *ok = new QPushButton(ui("&OK"));
    connect(ok, &QPushButton::clicked, about, &QDialog::accept);
    layout->addWidget(ok, 0, Qt::AlignHCenter);
    about->open();
}

bool EtherConfig::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == cbComPort && event->type() == QEvent::FocusIn)
        fillComList();
    // Only key presses in widgets of this window count; dialogs are windows of their own, so their
    // keys are skipped.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
        static_cast<QWidget *>(watched)->window() == this) {
        auto *key = static_cast<QKeyEvent *>(event);
        // F5 without Shift, Ctrl or Alt leaves file mode and reads the list. The key is consumed.
        if (key->key() == Qt::Key_F5 &&
            !(key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier))) {
            m_refresher.setFileMode(false);
            readData();
            return true;
        }
        // Every other key press goes to the capture; a match enables Module Setup, and the key
        // still reaches its widget.
        if (m_capture.feed(key->key(), key->modifiers(), key->text()))
            mnuConfig->setEnabled(true);
    }
    return QMainWindow::eventFilter(watched, event);
}

void EtherConfig::closeEvent(QCloseEvent *event)
{
    if (m_refresher.isBusy()) {
        // A refresh lets events run; the window closes once it is over.
        m_closePending = true;
        event->ignore();
        return;
    }
    // Settings are saved only when the close is accepted.
    saveSettings();
    event->accept();
}

} // namespace modcfg
