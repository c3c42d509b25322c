/*
 * Runs the gateway's main window: a tree of projects, channels and stations on the left, and on
 * the right a topic line over a four-column grid whose rows depend on the selection. A tree click
 * writes indices into the engine's Selection and sets viewType to 1 (project), 2 (channel) or 3
 * (station), then refills the grid and menu enabling; a row click narrows the selection, and an
 * item row turns viewType into 4. Menu and toolbar commands act on that shared Selection, return
 * early while the engine is busy, and after a dialog or delete call afterEdit to rebuild the tree
 * and grid. Engine signals update the status text, item values and station icons, and column
 * widths are kept per view family and written to settings on exit.
 */
#include "gatewindow.h"

#include "captions.h"
#include "dialogs.h"
#include "nodeimages.h"

#include "ddegate/settingskeys.h"
#include "ddegate/valueformat.h"
#include "ddegate/texts.h"
#include "platform/messages.h"
#include "platform/settings.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace ddegate {

namespace {

// Indices are 1-based and 0 means the level is absent, so a channel node holds {p, c, 0};
// selectNode derives viewType from which entries are zero.
constexpr int kIndexRole = Qt::UserRole;      // p, c, s of a tree node; the index of a grid row
constexpr int kKeyRole = Qt::UserRole + 1;    // the tree key of a node

// Settings sections for the column widths, in family() order: 0 for the project's channel list, 1
// for a channel's station list, 2 for a station's item list.
const char *const kFamilySections[] = {"frmChannel", "frmStation", "frmItem"};

// After trimming, "True" in any case, "-1" or "1" count as on, and anything else, including an
// empty string, is off. For example " true " gives true and "0" gives false.
bool isTrue(const QString &value)
{
    const QString v = value.trimmed();
    return v.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0 || v == QLatin1String("-1") ||
           v == QLatin1String("1");
}

// Writes the "True"/"False" form, which isTrue reads back as the same value.
QString boolText(bool on)
{
    return on ? QStringLiteral("True") : QStringLiteral("False");
}

TextId formatName(const ItemRecord &it)
{
    // The item's input choice letter picks the grid's Format column text; any letter not listed
    // falls to plain decimal.
    switch (itemInputOf(it).choice) {
    case 'H':
        return kTextHexadecimal;
    case 'b':
        return kTextBit;
    case 'd':
        return kTextDecimal32;
    case 'h':
        return kTextHexadecimal32;
    case 'R':
        return kTextRealNumber;
    default:
        return kTextDecimal;
    }
}

TextId priorityName(char priority)
{
    // '1' gives high, '4' gives low, and every other character gives middle.
    return priority == '1' ? kTextHigh : priority == '4' ? kTextLow : kTextMiddle;
}

} // namespace

GateWindow::GateWindow(GateEngine &engine, QWidget *parent)
    : QMainWindow(parent), m_engine(engine), m_editor(engine)
{
    // Each modal dialog and file choice in this file goes through these two assignable members
    // rather than calling exec or QFileDialog directly.
    setObjectName("ddecoreer");
    setWindowIcon(programIcon());
    runDialog = [](QDialog &d) { return d.exec(); };
    // An empty returned path means the user cancelled, which fileOpen and saveAsLoop take as a
    // reason to stop.
    chooseFile = [this](bool save, const QString &filter, const QString &dir) {
        return save ? QFileDialog::getSaveFileName(this, QString(), dir, filter)
                    : QFileDialog::getOpenFileName(this, QString(), dir, filter);
    };

    TreeView1 = new QTreeWidget;
    TreeView1->setObjectName("TreeView1");
    TreeView1->setHeaderHidden(true);
    // The grid always keeps four columns; fillGrid only relabels the headers and refills the rows
    // for each view.
    MSFlexGrid1 = new QTableWidget(0, 4);
    MSFlexGrid1->setObjectName("MSFlexGrid1");
    // One whole row at a time and no in-place editing, so records change only through the dialogs.
    MSFlexGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    MSFlexGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    MSFlexGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    MSFlexGrid1->verticalHeader()->hide();
    // eventFilter intercepts the Delete key on the grid.
    MSFlexGrid1->installEventFilter(this);
    textTopic = new QLineEdit;
    textTopic->setObjectName("textTopic");
    // Read-only; selectNode and afterEdit fill it with the selected station's topic name.
    textTopic->setReadOnly(true);

    auto *right = new QWidget;
    auto *rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->addWidget(textTopic);
    rightLayout->addWidget(MSFlexGrid1, 1);
    auto *splitter = new QSplitter;
    splitter->addWidget(TreeView1);
    splitter->addWidget(right);
    splitter->setStretchFactor(1, 3);
    setCentralWidget(splitter);

    m_statusPanel = new QLabel(QStringLiteral(" "));
    m_statusPanel->setObjectName("StatusBar1Panel1");
    statusBar()->setObjectName("StatusBar1");
    // The engine's statusTextChanged signal replaces this panel's text later on.
    statusBar()->addWidget(m_statusPanel, 1);

    // updateEnabling looks actions up by name, so buildMenus has to run first; loadWidths must
    // fill m_widths before any fillGrid applies them.
    buildMenus();
    loadWidths();
    updateCaption();
    updateEnabling();

    connect(TreeView1, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem *node) { selectNode(node); });
    connect(MSFlexGrid1, &QTableWidget::cellClicked, this, [this](int row, int) { clickRow(row); });
    connect(MSFlexGrid1, &QTableWidget::cellDoubleClicked, this,
            [this](int row, int) { doubleClickRow(row); });
    // fillGrid's own setColumnWidth calls also raise sectionResized, so m_fillingGrid keeps only
    // user drags. Dragging column 2 to 150 px while a station is shown stores m_widths[2][2] =
    // 150.
    connect(MSFlexGrid1->horizontalHeader(), &QHeaderView::sectionResized, this,
            [this](int column, int, int width) {
                if (!m_fillingGrid && column >= 0 && column < 4)
                    m_widths[std::size_t(family())][std::size_t(column)] = width;
            });
    // The tree, the grid and the window background all pop up the same Project menu at the click
    // point.
    for (QWidget *w : {static_cast<QWidget *>(TreeView1), static_cast<QWidget *>(MSFlexGrid1),
                       static_cast<QWidget *>(this)}) {
        w->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(w, &QWidget::customContextMenuRequested, this,
                [this, w](const QPoint &at) { mnuProject->popup(w->mapToGlobal(at)); });
    }
    auto *altX = new QShortcut(QKeySequence(QStringLiteral("Alt+X")), this);
    // The tray menu's Exit entry names this key in its text.
    connect(altX, &QShortcut::activated, this, &GateWindow::exitProgram);

    connect(&m_engine, &GateEngine::statusTextChanged, m_statusPanel, &QLabel::setText);
    // Refresh ticks rewrite the item values in place, and station state changes swap tree icons.
    connect(&m_engine, &GateEngine::refreshTick, this, &GateWindow::refreshValues);
    connect(&m_engine, &GateEngine::stationStateChanged, this, &GateWindow::stationStateChanged);
    resize(760, 480);
}

GateWindow::~GateWindow() = default;

bool GateWindow::start()
{
    // When DDE setup fails, start returns false before reading any settings or creating the tray.
    m_engine.bindComponent();
    if (!m_engine.setupDde())
        return false;
    const bool autoOpen = isTrue(platform::getSetting(kAppName, kSectionDde, kKeyAutoOpenFile,
                                                      QStringLiteral("False")));
    // setChecked emits toggled, not triggered, so restoring the check does not run toggleAutoOpen
    // and rewrite the setting.
    action("mnuAutoOpenFile")->setChecked(autoOpen);
    m_engine.selection().workDir = platform::getSetting(kAppName, kSectionDde, kKeyWorkDir);
    if (m_engine.autoOpen()) {
        m_projectFileOpen = true;
        buildTree();
        // The item view of the last station, as after connecting all.
        const Selection sel = m_engine.selection();
        // clickNode returns false when the station has no node in the tree; in that case the
        // freshly built tree stays without a selection.
        if (const StationRecord *st = m_engine.station(sel.project, sel.channel, sel.station))
            clickNode(st->treeKey);
    }
    updateCaption();
    updateEnabling();
    // Controls whether closeEvent shows the tray notice; it defaults to on.
    m_notice = isTrue(platform::getSetting(kAppName, kSectionDde, kKeyNotice, QStringLiteral("True")));
    // The tray is created only where a system tray exists, and hidesOnClose depends on it;
    // double-clicking the icon brings the window back.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_tray = new QSystemTrayIcon(programIcon(), this);
        m_tray->setToolTip(QString::fromLatin1(kCaption));
        m_tray->setContextMenu(mnuShell);
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
            if (r == QSystemTrayIcon::DoubleClick)
                restoreFromTray();
        });
        m_tray->show();
    }
    return true;
}

// ---- menus ----

void GateWindow::buildMenus()
{
    // One row per command: key is the accelerator letter (0 for none), and key and dots are passed
    // to caption; SP_CustomBase marks an entry with no icon.
    struct Entry {
        const char *name;
        TextId text;
        char key;
        bool dots;
        void (GateWindow::*handler)();
        QStyle::StandardPixmap icon;
    };
    const Entry entries[] = {
        {"mnuFileOpen", kTextMenuOpen, 'O', true, &GateWindow::fileOpen, QStyle::SP_DialogOpenButton},
        {"mnuFileSave", kTextMenuSave, 'S', true, &GateWindow::fileSave, QStyle::SP_DialogSaveButton},
        {"mnuFileSaveAs", kTextMenuSaveAs, 'A', true, &GateWindow::fileSaveAs, QStyle::SP_CustomBase},
        {"mnuFileClose", kTextMenuClose, 0, false, &GateWindow::fileClose, QStyle::SP_CustomBase},
        {"mnuExit", kTextMenuExit, 'X', false, &GateWindow::exitProgram, QStyle::SP_CustomBase},
        {"mnuProjectEdit", kTextMenuProjectEdit, 0, true, &GateWindow::editProject, QStyle::SP_CustomBase},
        {"mnuConnect", kTextMenuConnect, 0, false, &GateWindow::connectStation, QStyle::SP_MediaPlay},
        {"mnuDisconnect", kTextMenuDisconnect, 0, false, &GateWindow::disconnectStation, QStyle::SP_MediaStop},
        {"mnuChannelAdd", kTextMenuChannelAdd, 'C', true, &GateWindow::addChannel, QStyle::SP_FileDialogNewFolder},
        {"mnuChannelEdit", kTextMenuChannelEdit, 0, true, &GateWindow::editChannel, QStyle::SP_CustomBase},
        {"mnuChannelDel", kTextMenuChannelDel, 0, false, &GateWindow::deleteChannel, QStyle::SP_CustomBase},
        {"mnuStationAdd", kTextMenuStationAdd, 'S', true, &GateWindow::addStation, QStyle::SP_ComputerIcon},
        {"mnuStationEdit", kTextMenuStationEdit, 0, true, &GateWindow::editStation, QStyle::SP_CustomBase},
        {"mnuStationDel", kTextMenuStationDel, 0, false, &GateWindow::deleteStation, QStyle::SP_CustomBase},
        {"mnuItemAdd", kTextMenuItemAdd, 'I', true, &GateWindow::addItem, QStyle::SP_FileIcon},
        {"mnuItemEdit", kTextMenuItemEdit, 0, true, &GateWindow::editItem, QStyle::SP_CustomBase},
        {"mnuItemDel", kTextMenuItemDel, 0, false, &GateWindow::deleteItem, QStyle::SP_CustomBase},
        {"mnuAutoOpenFile", kTextMenuAutoOpen, 0, false, &GateWindow::toggleAutoOpen, QStyle::SP_CustomBase},
        {"mnuAbout", kTextMenuAbout, 'A', true, &GateWindow::showAbout, QStyle::SP_CustomBase},
        {"mnuShellOpen", kTextMenuShellOpen, 0, false, &GateWindow::restoreFromTray, QStyle::SP_CustomBase},
        {"tbDelete", kTextDelete, 0, false, &GateWindow::deleteSelected, QStyle::SP_TrashIcon},
    };
    for (const Entry &e : entries) {
        // A zero key becomes a null QChar.
        auto *a = new QAction(caption(e.text, e.key ? QChar(QLatin1Char(e.key)) : QChar(), e.dots), this);
        a->setObjectName(QLatin1String(e.name));
        if (e.icon != QStyle::SP_CustomBase)
            a->setIcon(style()->standardIcon(e.icon));
        // The member-function pointer is connected directly to triggered, so each entry's handler
        // runs on this window.
        connect(a, &QAction::triggered, this, e.handler);
        // Actions are stored under their object name, which is the key action() looks up.
        m_actions.insert(QLatin1String(e.name), a);
    }
    // Only the auto-open entry is checkable; its state is read by toggleAutoOpen and set by start.
    action("mnuAutoOpenFile")->setCheckable(true);
    // The tray menu's Exit names its key.
    auto *shellExit = new QAction(text(kTextMenuExit) + QStringLiteral("(&Alt-X)"), this);
    shellExit->setObjectName("mnuShellExit");
    connect(shellExit, &QAction::triggered, this, &GateWindow::exitProgram);
    m_actions.insert("mnuShellExit", shellExit);

    QMenu *file = menuBar()->addMenu(caption(kTextMenuFile, QLatin1Char('F')));
    file->setObjectName("mnuFile");
    file->addActions({action("mnuFileOpen"), action("mnuFileSave"), action("mnuFileSaveAs"),
                      action("mnuFileClose")});
    file->addSeparator();
    file->addAction(action("mnuExit"));
    mnuProject = menuBar()->addMenu(caption(kTextMenuProject, QLatin1Char('P')));
    mnuProject->setObjectName("mnuProject");
    mnuProject->addAction(action("mnuProjectEdit"));
    mnuProject->addSeparator();
    mnuProject->addActions({action("mnuConnect"), action("mnuDisconnect")});
    mnuProject->addSeparator();
    mnuProject->addActions({action("mnuChannelAdd"), action("mnuChannelEdit"), action("mnuChannelDel")});
    mnuProject->addSeparator();
    mnuProject->addActions({action("mnuStationAdd"), action("mnuStationEdit"), action("mnuStationDel")});
    mnuProject->addSeparator();
    mnuProject->addActions({action("mnuItemAdd"), action("mnuItemEdit"), action("mnuItemDel")});
    QMenu *optional = menuBar()->addMenu(caption(kTextMenuOptional, QLatin1Char('O')));
    optional->setObjectName("mnuOptional");
    optional->addAction(action("mnuAutoOpenFile"));
    QMenu *help = menuBar()->addMenu(caption(kTextMenuHelp, QLatin1Char('H')));
    help->setObjectName("mnuHelp");
    help->addAction(action("mnuAbout"));
    // Not in the menu bar; start attaches it to the tray icon as its context menu.
    mnuShell = new QMenu(this);
    mnuShell->setObjectName("mnuShell");
    mnuShell->addActions({action("mnuShellOpen"), shellExit});

    Toolbar1 = addToolBar(QStringLiteral("Toolbar1"));
    Toolbar1->setObjectName("Toolbar1");
    // The toolbar reuses the same QAction objects, so updateEnabling greys out menu entries and
    // buttons together.
    for (const char *name : {"mnuFileOpen", "mnuFileSave", "mnuChannelAdd", "mnuStationAdd",
                             "mnuItemAdd", "tbDelete", "mnuConnect", "mnuDisconnect"})
        Toolbar1->addAction(action(name));
}

QAction *GateWindow::action(const char *name) const
{
    // Returns null for a name that was never inserted.
    return m_actions.value(QLatin1String(name));
}

void GateWindow::updateEnabling()
{
    // First disables all thirteen selection-dependent actions, then enables the set for the
    // current view. For example, viewType 3 (a station) enables station add, edit and delete, item
    // add, connect, disconnect and the toolbar delete.
    const int view = m_engine.selection().viewType;
    const bool project = m_engine.hasProject();
    for (const char *name : {"mnuProjectEdit", "mnuChannelAdd", "mnuChannelEdit", "mnuChannelDel",
                             "mnuStationAdd", "mnuStationEdit", "mnuStationDel", "mnuItemAdd",
                             "mnuItemEdit", "mnuItemDel", "mnuConnect", "mnuDisconnect", "tbDelete"})
        action(name)->setEnabled(false);
    auto on = [this](std::initializer_list<const char *> names) {
        for (const char *n : names)
            action(n)->setEnabled(true);
    };
    if (!project)
        on({"mnuProjectEdit"}); // makes a new project
    else if (view == 1)
        on({"mnuChannelAdd", "mnuProjectEdit", "tbDelete"});
    else if (view == 2)
        on({"mnuChannelAdd", "mnuChannelEdit", "mnuChannelDel", "mnuStationAdd", "tbDelete"});
    else if (view == 3)
        on({"mnuStationAdd", "mnuStationEdit", "mnuStationDel", "mnuItemAdd", "mnuConnect",
            "mnuDisconnect", "tbDelete"});
    else if (view == 4)
        on({"mnuItemAdd", "mnuItemEdit", "mnuItemDel", "tbDelete"});
    // The file commands depend only on whether a file was opened or a project exists, not on the
    // selection.
    for (const char *name : {"mnuFileSave", "mnuFileSaveAs", "mnuFileClose"})
        action(name)->setEnabled(m_projectFileOpen || project);
}

void GateWindow::updateCaption()
{
    const QString file = m_engine.selection().fileName;
    // A file "a.dde" with a loaded project gives the caption followed by " [a.dde]"; with no name
    // or no project only the caption is shown.
    setWindowTitle(file.isEmpty() || !m_engine.hasProject()
                       ? QString::fromLatin1(kCaption)
                       : QString::fromLatin1(kCaption) + QStringLiteral(" [") + file + QLatin1Char(']'));
}

// ---- tree and grid ----

void GateWindow::buildTree()
{
    // Indices run from 1, and a null record is skipped while its number is still used up, so each
    // node's indices match the engine's numbering even with gaps.
    TreeView1->clear();
    for (int p = 1; p <= int(m_engine.projects().size()); ++p) {
        const ProjectRecord *pr = m_engine.project(p);
        if (!pr)
            continue;
        auto *pn = new QTreeWidgetItem(TreeView1, {pr->name});
        pn->setIcon(0, nodeImage(NodeImage::Open));
        pn->setData(0, kIndexRole, QVariantList{p, 0, 0});
        pn->setData(0, kKeyRole, projectTreeKey(p));
        for (int c = 1; c <= int(pr->channels.size()); ++c) {
            const ChannelRecord *ch = m_engine.channel(p, c);
            if (!ch)
                continue;
            auto *cn = new QTreeWidgetItem(pn, {ch->name});
            cn->setIcon(0, nodeImage(NodeImage::Channel));
            cn->setData(0, kIndexRole, QVariantList{p, c, 0});
            cn->setData(0, kKeyRole, channelTreeKey(p, c));
            for (int s = 1; s <= int(ch->stations.size()); ++s) {
                const StationRecord *st = m_engine.station(p, c, s);
                if (!st)
                    continue;
                auto *sn = new QTreeWidgetItem(cn, {st->name});
                // A station with a non-zero hStation starts with the connected icon.
                sn->setIcon(0, nodeImage(st->hStation ? NodeImage::Connect : NodeImage::Station));
                sn->setData(0, kIndexRole, QVariantList{p, c, s});
                sn->setData(0, kKeyRole, stationTreeKey(p, c, s));
            }
        }
    }
    TreeView1->expandAll();
}

QTreeWidgetItem *GateWindow::nodeOf(const QString &treeKey) const
{
    // Walks every node in the tree and compares stored keys, so the cost grows with the tree's
    // size; returns null when no node matches.
    for (QTreeWidgetItemIterator it(TreeView1); *it; ++it)
        if ((*it)->data(0, kKeyRole).toString() == treeKey)
            return *it;
    return nullptr;
}

bool GateWindow::clickNode(const QString &treeKey)
{
    // Makes the node current and then runs the same selection path as a user click; false when the
    // key has no node.
    QTreeWidgetItem *node = nodeOf(treeKey);
    if (!node)
        return false;
    TreeView1->setCurrentItem(node);
    selectNode(node);
    return true;
}

void GateWindow::selectNode(QTreeWidgetItem *node)
{
    if (!node)
        return;
    // Reads {p, c, s} back from the node. For example {1, 2, 0} sets channel 2 of project 1,
    // clears the item and gives viewType 2.
    const QVariantList at = node->data(0, kIndexRole).toList();
    Selection &sel = m_engine.selection();
    sel.project = at.value(0).toInt();
    sel.channel = at.value(1).toInt();
    sel.station = at.value(2).toInt();
    sel.item = 0;
    sel.viewType = sel.station ? 3 : sel.channel ? 2 : 1;
    const ChannelRecord *ch = m_engine.channel(sel.project, sel.channel);
    const StationRecord *st = m_engine.station(sel.project, sel.channel, sel.station);
    // The topic is shown only when both channel and station exist, which means only for station
    // nodes.
    textTopic->setText(ch && st ? topicName(*ch, *st) : QString());
    fillGrid();
    updateEnabling();
}

int GateWindow::family() const
{
    const int view = m_engine.selection().viewType;
    // viewType 0 or 1 gives family 0, 2 gives 1, and 3 or 4 gives 2, so selecting an item keeps
    // the station view's widths.
    return view <= 1 ? 0 : view == 2 ? 1 : 2;
}

void GateWindow::fillGrid()
{
    // Stays true until the end so that the width and header changes below are not stored as user
    // resizes.
    m_fillingGrid = true;
    MSFlexGrid1->clearContents();
    MSFlexGrid1->setRowCount(0);
    const Selection &sel = m_engine.selection();
    struct Row {
        int index;
        QStringList cells;
    };
    std::vector<Row> rows;
    std::array<TextId, 4> headers{kTextName, kTextConnectType, kTextParameter, kTextDescription};
    // Builds the rows for the view: channels with their connection fields, stations with number
    // and connect status, or items with priority, format and formatted value. Missing records
    // leave zero rows, but the headers are still set.
    if (sel.viewType == 1) {
        if (const ProjectRecord *pr = m_engine.project(sel.project))
            for (int c = 1; c <= int(pr->channels.size()); ++c)
                if (const ChannelRecord *ch = m_engine.channel(sel.project, c))
                    rows.push_back({c, {ch->name, ch->connection, ch->connection2, ch->description}});
    } else if (sel.viewType == 2) {
        headers = {kTextName, kTextStationNumber, kTextStatus, kTextDescription};
        if (const ChannelRecord *ch = m_engine.channel(sel.project, sel.channel))
            for (int s = 1; s <= int(ch->stations.size()); ++s)
                if (const StationRecord *st = m_engine.station(sel.project, sel.channel, s))
                    rows.push_back({s,
                                    {st->name, QString::number(st->stationNumber),
                                     st->hStation ? text(kTextStatusConnect) : QString(),
                                     st->description}});
    } else if (sel.viewType >= 3) {
        headers = {kTextName, kTextPriority, kTextFormat, kTextValue};
        if (const StationRecord *st = m_engine.station(sel.project, sel.channel, sel.station))
            for (int i = 1; i <= int(st->items.size()); ++i)
                if (const ItemRecord *it = m_engine.item(sel.project, sel.channel, sel.station, i))
                    rows.push_back({i,
                                    {it->name, text(priorityName(it->priority)),
                                     text(formatName(*it)),
                                     formatValue(it->value, it->displayFormat, it->size)}});
    }
    QStringList headerTexts;
    for (TextId id : headers)
        headerTexts.append(text(id));
    MSFlexGrid1->setHorizontalHeaderLabels(headerTexts);
    MSFlexGrid1->setRowCount(int(rows.size()));
    for (int r = 0; r < int(rows.size()); ++r)
        for (int col = 0; col < 4; ++col) {
            auto *cell = new QTableWidgetItem(rows[std::size_t(r)].cells.value(col));
            // Every cell of a row carries the record's index; clickRow and refreshValues read it
            // from column 0.
            cell->setData(kIndexRole, rows[std::size_t(r)].index);
            // Item values and station numbers are right-aligned.
            if ((sel.viewType >= 3 && col == 3) || (sel.viewType == 2 && col == 1))
                cell->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            MSFlexGrid1->setItem(r, col, cell);
        }
    // Widths are reapplied on every fill because the family, and so the stored set, may have
    // changed.
    for (int col = 0; col < 4; ++col)
        MSFlexGrid1->setColumnWidth(col, m_widths[std::size_t(family())][std::size_t(col)]);
    m_fillingGrid = false;
}

void GateWindow::refreshValues()
{
    const Selection &sel = m_engine.selection();
    // Works only in the item views with a station chosen, and skips while the engine is busy.
    if (sel.viewType < 3 || !sel.station || m_engine.busy())
        return;
    // Updates names and values in place rather than refilling, so the selected row and scroll
    // position stay; a value cell is rewritten only when its text changed.
    for (int r = 0; r < MSFlexGrid1->rowCount(); ++r) {
        QTableWidgetItem *name = MSFlexGrid1->item(r, 0);
        QTableWidgetItem *value = MSFlexGrid1->item(r, 3);
        if (!name || !value)
            continue;
        const ItemRecord *it = m_engine.item(sel.project, sel.channel, sel.station,
                                             name->data(kIndexRole).toInt());
        if (!it)
            continue;
        name->setText(it->name);
        const QString shown = formatValue(it->value, it->displayFormat, it->size);
        if (value->text() != shown)
            value->setText(shown);
    }
}

void GateWindow::clickRow(int row)
{
    // Column 0's stored index is the record number. In the station view a row with index 5 sets
    // sel.item = 5 and viewType 4; in views 1 and 2 the grid is left as it is.
    QTableWidgetItem *cell = MSFlexGrid1->item(row, 0);
    if (!cell)
        return;
    MSFlexGrid1->selectRow(row);
    Selection &sel = m_engine.selection();
    const int index = cell->data(kIndexRole).toInt();
    if (sel.viewType == 1)
        sel.channel = index;
    else if (sel.viewType == 2)
        sel.station = index;
    else if (sel.viewType >= 3) {
        sel.item = index;
        sel.viewType = 4;
    }
    updateEnabling();
}

void GateWindow::doubleClickRow(int row)
{
    // clickRow runs first so the selection matches the double-clicked row; after it a view of 3
    // has become 4, so the station view opens the item dialog.
    clickRow(row);
    const int view = m_engine.selection().viewType;
    if (view == 1)
        editChannel();
    else if (view == 2)
        editStation();
    else if (view == 4)
        editItem();
}

void GateWindow::stationStateChanged(int p, int c, int s, bool connected)
{
    // A change of state swaps the icon between connect and disconnect; the grid is refilled only
    // when it is listing that channel's stations, where the status column shows.
    if (QTreeWidgetItem *node = nodeOf(stationTreeKey(p, c, s)))
        node->setIcon(0, nodeImage(connected ? NodeImage::Connect : NodeImage::Disconnect));
    const Selection &sel = m_engine.selection();
    if (sel.viewType == 2 && sel.project == p && sel.channel == c && !m_engine.busy())
        fillGrid();
}

void GateWindow::afterEdit()
{
    // The selection is copied before rebuilding, and the deepest level that still exists picks the
    // node. After deleteStation, station is 0, so the channel node is chosen.
    const Selection sel = m_engine.selection();
    buildTree();
    QString key = projectTreeKey(sel.project);
    if (sel.station && m_engine.station(sel.project, sel.channel, sel.station))
        key = stationTreeKey(sel.project, sel.channel, sel.station);
    else if (sel.channel && m_engine.channel(sel.project, sel.channel))
        key = channelTreeKey(sel.project, sel.channel);
    // Only setCurrentItem is called, not selectNode, so the viewType and indices set by the
    // command stay as they are.
    if (QTreeWidgetItem *node = nodeOf(key))
        TreeView1->setCurrentItem(node);
    // Keep the view the user was in; the rows follow the records.
    Selection &now = m_engine.selection();
    const ChannelRecord *ch = m_engine.channel(now.project, now.channel);
    const StationRecord *st = m_engine.station(now.project, now.channel, now.station);
    // The topic shows only in the station and item views.
    textTopic->setText(ch && st && now.viewType >= 3 ? topicName(*ch, *st) : QString());
    fillGrid();
    updateEnabling();
}

bool GateWindow::eventFilter(QObject *watched, QEvent *event)
{
    // Delete on the grid is always consumed; it removes the selected item only in the item view,
    // and it does so without the question deleteSelected asks.
    if (watched == MSFlexGrid1 && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent *>(event)->key() == Qt::Key_Delete) {
        if (m_engine.selection().viewType == 4 && m_engine.selection().item)
            deleteItem();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---- file commands ----

bool GateWindow::askSaveBeforeClosing()
{
    // true means the caller may go on. An unchanged project passes at once, Cancel stops, No
    // discards the changes, and Yes saves, with an untitled project going through saveAsLoop, so
    // that the result of the save decides.
    if (!m_engine.projectChanged())
        return true;
    const auto answer = platform::showMessage(text(kTextFileChanged), QString::fromLatin1(kProgramTitle),
                                              platform::MessageIcon::Question,
                                              platform::MessageButtons::YesNoCancel,
                                              platform::MessageAnswer::Yes);
    if (answer == platform::MessageAnswer::Cancel)
        return false;
    if (answer == platform::MessageAnswer::Yes) {
        if (m_engine.selection().fileName.isEmpty())
            return saveAsLoop();
        return m_engine.save();
    }
    return true;
}

void GateWindow::fileOpen()
{
    if (m_engine.busy() || !askSaveBeforeClosing())
        return;
    // The open dialog starts in the remembered working directory, which is updated from the chosen
    // path even if opening then fails.
    const QString path = chooseFile(false, fileDialogFilter(text(kTextFileFilter)),
                                    m_engine.selection().workDir);
    if (path.isEmpty())
        return;
    m_engine.selection().workDir = QFileInfo(path).absolutePath();
    // The current project is closed before the new file is read, and the tree is rebuilt from
    // whatever the engine then holds.
    m_engine.closeProject();
    m_projectFileOpen = m_engine.openFile(path);
    buildTree();
    if (m_projectFileOpen)
        clickNode(projectTreeKey(1));
    else
        fillGrid();
    updateCaption();
    updateEnabling();
}

void GateWindow::fileSave()
{
    if (m_engine.busy() || !m_engine.hasProject())
        return;
    // A project without a file name is saved through the Save As chooser.
    if (m_engine.selection().fileName.isEmpty())
        saveAsLoop();
    else
        m_engine.save();
    updateCaption();
}

void GateWindow::fileSaveAs()
{
    if (m_engine.busy() || !m_engine.hasProject())
        return;
    saveAsLoop();
    updateCaption();
}

bool GateWindow::saveAsLoop()
{
    // Repeats the chooser until the user cancels, picks a new path, or confirms overwriting;
    // answering No to the overwrite question goes back to the chooser. A failed saveAs returns
    // false without asking again.
    for (;;) {
        const QString path = chooseFile(true, fileDialogFilter(text(kTextFileFilter)),
                                        m_engine.selection().workDir);
        if (path.isEmpty())
            return false;
        if (QFileInfo::exists(path) &&
            platform::showMessage(path + text(kTextFileExists), QString::fromLatin1(kProgramTitle),
                                  platform::MessageIcon::Question, platform::MessageButtons::YesNo,
                                  platform::MessageAnswer::No) != platform::MessageAnswer::Yes)
            continue;
        m_engine.selection().workDir = QFileInfo(path).absolutePath();
        if (!m_engine.saveAs(path))
            return false;
        // Stores the selection's file name in settings only after a successful save.
        platform::saveSetting(kAppName, kSectionDde, kKeyFileName, m_engine.selection().fileName);
        m_projectFileOpen = true;
        updateEnabling();
        return true;
    }
}

void GateWindow::fileClose()
{
    if (m_engine.busy() || !askSaveBeforeClosing())
        return;
    m_engine.closeProject();
    m_projectFileOpen = false;
    TreeView1->clear();
    textTopic->clear();
    fillGrid();
    updateCaption();
    updateEnabling();
}

void GateWindow::exitProgram()
{
    if (m_engine.busy() || !askSaveBeforeClosing())
        return;
    // Set before close() so that closeEvent accepts instead of hiding to the tray.
    m_exiting = true;
    if (m_tray)
        m_tray->hide();
    // Settings are written before the engine is told to exit.
    saveSettings();
    m_engine.exit();
    close();
    QCoreApplication::exit(0);
}

void GateWindow::toggleAutoOpen()
{
    // Writes the flag and the current file name together each time the entry is toggled.
    const bool on = action("mnuAutoOpenFile")->isChecked();
    platform::saveSetting(kAppName, kSectionDde, kKeyAutoOpenFile, boolText(on));
    platform::saveSetting(kAppName, kSectionDde, kKeyFileName, m_engine.selection().fileName);
}

// ---- settings ----

void GateWindow::loadWidths()
{
    // Width of twelve "M" characters; an 8 px M gives 96. A missing, non-numeric or non-positive
    // stored width falls back to it.
    const int fallback = fontMetrics().horizontalAdvance(QStringLiteral("M")) * 12;
    for (int f = 0; f < 3; ++f)
        for (int col = 0; col < 4; ++col) {
            bool ok = false;
            const int w = platform::getSetting(kAppName, QLatin1String(kFamilySections[f]),
                                               QStringLiteral("Width%1").arg(col))
                              .toInt(&ok);
            m_widths[std::size_t(f)][std::size_t(col)] = ok && w > 0 ? w : fallback;
        }
}

void GateWindow::saveSettings()
{
    // Writes all twelve widths, three families by four columns, then the working directory and the
    // notice flag.
    for (int f = 0; f < 3; ++f)
        for (int col = 0; col < 4; ++col)
            platform::saveSetting(kAppName, QLatin1String(kFamilySections[f]),
                                  QStringLiteral("Width%1").arg(col),
                                  QString::number(m_widths[std::size_t(f)][std::size_t(col)]));
    platform::saveSetting(kAppName, kSectionDde, kKeyWorkDir, m_engine.selection().workDir);
    platform::saveSetting(kAppName, kSectionDde, kKeyNotice, boolText(m_notice));
}

// ---- closing and the tray ----

bool GateWindow::hidesOnClose() const
{
    // Hiding is used only when a tray icon was made and a tray is still available.
    return m_tray && QSystemTrayIcon::isSystemTrayAvailable();
}

void GateWindow::closeEvent(QCloseEvent *event)
{
    // Only exitProgram lets the close through; every other close is ignored and the window is
    // hidden or minimized.
    if (m_exiting) {
        event->accept();
        return;
    }
    if (m_notice &&
        platform::showMessage(text(kTextTrayNotice), QString::fromLatin1(kProgramTitle),
                              platform::MessageIcon::Information, platform::MessageButtons::YesNo,
                              platform::MessageAnswer::Yes) == platform::MessageAnswer::No) {
        // Answering No turns the notice off and saves that, so it is not shown again; Yes keeps
        // it.
        m_notice = false;
        platform::saveSetting(kAppName, kSectionDde, kKeyNotice, boolText(false));
    }
    event->ignore();
    // Without a tray there would be no way back to a hidden window.
    if (hidesOnClose())
        hide();
    else
        showMinimized();
}

void GateWindow::restoreFromTray()
{
    // Clears the minimized flag left by showMinimized so the window comes back at its normal size.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void GateWindow::showAbout()
{
    // A stack dialog: the labels and button belong to it through its layout and go away when it
    // returns.
    QDialog about(this);
    about.setObjectName("About");
    about.setWindowTitle(text(kTextMenuAbout));
    auto *layout = new QVBoxLayout(&about);
    auto *title = new QLabel(QStringLiteral("<b>%1</b>").arg(QString::fromLatin1(kCaption)));
    layout->addWidget(title);
    layout->addWidget(new QLabel(text(kTextVersion) + QLatin1Char(' ') +
                                 QCoreApplication::applicationVersion()));
    layout->addWidget(new QLabel(QStringLiteral("\nServer Name: ddecoreer\n")));
    auto *notice = new QLabel(text(kTextLegalNotice));
    notice->setWordWrap(true);
    layout->addWidget(notice);
    auto *ok = new QPushButton(caption(kTextOk, QLatin1Char('O')));
    ok->setObjectName("cmdOK");
    connect(ok, &QPushButton::clicked, &about, &QDialog::accept);
    auto *row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(ok);
    layout->addLayout(row);
    runDialog(about);
}

// ---- project commands ----

void GateWindow::editProject()
{
    if (m_engine.busy())
        return;
    // With no project the dialog adds one; after it the tree is rebuilt and the node of the
    // project index held by the selection is clicked.
    const bool add = !m_engine.hasProject();
    ProjectDialog dialog(m_editor, m_engine, add, this);
    if (runDialog(dialog) != QDialog::Accepted)
        return;
    if (add) {
        buildTree();
        clickNode(projectTreeKey(m_engine.selection().project));
    } else {
        afterEdit();
    }
}

void GateWindow::addChannel()
{
    // Adding a channel needs the selected project to exist.
    if (m_engine.busy() || !m_engine.project(m_engine.selection().project))
        return;
    ChannelDialog dialog(m_editor, m_engine, true, this);
    if (runDialog(dialog) == QDialog::Accepted)
        afterEdit();
}

void GateWindow::editChannel()
{
    const Selection &sel = m_engine.selection();
    if (m_engine.busy() || !m_engine.channel(sel.project, sel.channel))
        return;
    ChannelDialog dialog(m_editor, m_engine, false, this);
    if (runDialog(dialog) == QDialog::Accepted)
        afterEdit();
}

void GateWindow::deleteChannel()
{
    // No confirmation is asked here; deleteSelected asks first, and the selection falls back to
    // the project view.
    Selection &sel = m_engine.selection();
    if (m_engine.busy() || !m_engine.channel(sel.project, sel.channel))
        return;
    m_engine.deleteChannel(sel.project, sel.channel);
    sel.channel = sel.station = sel.item = 0;
    sel.viewType = 1;
    afterEdit();
}

void GateWindow::addStation()
{
    const Selection &sel = m_engine.selection();
    if (m_engine.busy() || !m_engine.channel(sel.project, sel.channel))
        return;
    StationDialog dialog(m_editor, m_engine, true, this);
    if (runDialog(dialog) == QDialog::Accepted)
        afterEdit();
}

void GateWindow::editStation()
{
    const Selection &sel = m_engine.selection();
    if (m_engine.busy() || !m_engine.station(sel.project, sel.channel, sel.station))
        return;
    StationDialog dialog(m_editor, m_engine, false, this);
    if (runDialog(dialog) == QDialog::Accepted)
        afterEdit();
}

void GateWindow::deleteStation()
{
    Selection &sel = m_engine.selection();
    if (m_engine.busy() || !m_engine.station(sel.project, sel.channel, sel.station))
        return;
    m_engine.deleteStation(sel.project, sel.channel, sel.station);
    // After the delete the selection returns to the channel's station list.
    sel.station = sel.item = 0;
    sel.viewType = 2;
    afterEdit();
}

void GateWindow::addItem()
{
    const Selection &sel = m_engine.selection();
    if (m_engine.busy() || !m_engine.station(sel.project, sel.channel, sel.station))
        return;
    ItemDialog dialog(m_editor, m_engine, true, this);
    if (runDialog(dialog) == QDialog::Accepted)
        afterEdit();
}

void GateWindow::editItem()
{
    const Selection &sel = m_engine.selection();
    if (m_engine.busy() || !m_engine.item(sel.project, sel.channel, sel.station, sel.item))
        return;
    ItemDialog dialog(m_editor, m_engine, false, this);
    if (runDialog(dialog) == QDialog::Accepted)
        afterEdit();
}

void GateWindow::deleteItem()
{
    Selection &sel = m_engine.selection();
    if (m_engine.busy() || !m_engine.item(sel.project, sel.channel, sel.station, sel.item))
        return;
    m_engine.deleteItem(sel.project, sel.channel, sel.station, sel.item);
    // After the delete the selection returns to the station's item list.
    sel.item = 0;
    sel.viewType = 3;
    afterEdit();
}

void GateWindow::deleteSelected()
{
    const Selection &sel = m_engine.selection();
    auto ask = [this](const QString &question) {
        return platform::showMessage(question, QString::fromLatin1(kProgramTitle),
                                     platform::MessageIcon::Question,
                                     platform::MessageButtons::YesNo,
                                     platform::MessageAnswer::No) == platform::MessageAnswer::Yes;
    };
    // Deletes the deepest selected level: an item at once in view 4; a station in view 3, or in
    // view 2 once a station row is clicked; otherwise a channel in view 2, or in view 1 once a
    // channel row is clicked. Station and channel deletes ask first with No as the default, and
    // view 1 with no channel row does nothing.
    if (sel.viewType == 4) {
        deleteItem();
    } else if (sel.viewType == 3 || (sel.viewType == 2 && sel.station)) {
        if (const StationRecord *st = m_engine.station(sel.project, sel.channel, sel.station))
            if (ask(text(kTextAskDeleteStation).arg(st->name)))
                deleteStation();
    } else if (sel.viewType == 2 || (sel.viewType == 1 && sel.channel)) {
        if (const ChannelRecord *ch = m_engine.channel(sel.project, sel.channel))
            if (ask(text(kTextAskDeleteChannel).arg(ch->name)))
                deleteChannel();
    }
}

void GateWindow::connectStation()
{
    const Selection sel = m_engine.selection();
    if (m_engine.busy() || !m_engine.station(sel.project, sel.channel, sel.station))
        return;
    m_engine.connectStation(sel.project, sel.channel, sel.station);
    // The grid is refilled after connecting; disconnecting below leaves the grid as it is.
    fillGrid();
}

void GateWindow::disconnectStation()
{
    const Selection sel = m_engine.selection();
    if (m_engine.busy() || !m_engine.station(sel.project, sel.channel, sel.station))
        return;
    m_engine.disconnectStation(sel.project, sel.channel, sel.station);
}

void GateWindow::showWarning(const QString &message)
{
    // Shows the message with the exclamation icon under the program title.
    platform::showMessage(message, QString::fromLatin1(kProgramTitle), platform::MessageIcon::Exclamation);
}

} // namespace ddegate
