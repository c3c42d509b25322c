#pragma once

// The main window "Oltan DDE Server" (form ddecoreer) over the engine: the project tree, the
// four-column grid of the selected node's children (live values rewritten every 100 ms), the
// topic box, menus, toolbar, status bar and the tray icon. Closing the window hides it (or
// minimises it where the desktop has no tray) and the program keeps serving; Exit ends it.

#include "ddegate/editor.h"
#include "ddegate/gateengine.h"

#include <QHash>
#include <QMainWindow>

#include <array>
#include <functional>

class QLabel;
class QLineEdit;
class QMenu;
class QSystemTrayIcon;
class QTableWidget;
class QToolBar;
class QTreeWidget;
class QTreeWidgetItem;

namespace ddegate {

class GateWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit GateWindow(GateEngine &engine, QWidget *parent = nullptr);
    ~GateWindow() override;

    // The start-up steps after the window exists: the component, the server, the automatic
    // open, the tray icon. False when the server cannot start (the caller shows why and ends).
    bool start();

    // Hooks the tests replace: how a dialog runs (exec by default) and how a file name is
    // asked for (the file dialogs by default; an empty result cancels).
    std::function<int(QDialog &)> runDialog;
    std::function<QString(bool save, const QString &filter, const QString &dir)> chooseFile;

    GateEngine &engine() { return m_engine; }
    QAction *action(const char *name) const;
    // Selects the node of the tree key ("K1", "K1_2", "K1_2_3") as a click would.
    bool clickNode(const QString &treeKey);
    // Selects grid row `row` as a click would (view 3 rows give view 4).
    void clickRow(int row);
    void doubleClickRow(int row);

    // The commands of the menus and toolbar.
    void fileOpen();
    void fileSave();
    void fileSaveAs();
    void fileClose();
    void exitProgram();
    void editProject();
    void addChannel();
    void editChannel();
    void deleteChannel();
    void addStation();
    void editStation();
    void deleteStation();
    void addItem();
    void editItem();
    void deleteItem();
    void connectStation();
    void disconnectStation();
    void deleteSelected();
    void toggleAutoOpen();
    void showAbout();
    void restoreFromTray();

    // Whether closing hides the window (a tray exists) or minimises it.
    bool hidesOnClose() const;

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildMenus();
    void buildTree();
    void fillGrid();
    void refreshValues();
    void updateEnabling();
    void updateCaption();
    void stationStateChanged(int p, int c, int s, bool connected);
    QTreeWidgetItem *nodeOf(const QString &treeKey) const;
    void selectNode(QTreeWidgetItem *node);
    void afterEdit();
    bool askSaveBeforeClosing(); // false: the user cancelled
    bool saveAsLoop();
    void loadWidths();
    void saveSettings();
    int family() const; // 0 channels, 1 stations, 2 items
    void showWarning(const QString &message);

    GateEngine &m_engine;
    ProjectEditor m_editor;
    QTreeWidget *TreeView1;
    QTableWidget *MSFlexGrid1;
    QLineEdit *textTopic;
    QLabel *m_statusPanel;
    QToolBar *Toolbar1;
    QMenu *mnuProject;
    QMenu *mnuShell;
    QSystemTrayIcon *m_tray = nullptr;
    QHash<QString, QAction *> m_actions;
    std::array<std::array<int, 4>, 3> m_widths{};
    bool m_projectFileOpen = false;
    bool m_exiting = false;
    bool m_notice = true;
    bool m_fillingGrid = false;
};

} // namespace ddegate
