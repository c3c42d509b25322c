#pragma once

// "PX-ENET Configuration": the connection type, the COM port list, the remote address, the
// module grid, the editor, the link-speed menu and the settings, over ModuleRefresher.

#include "modcfg/refresher.h"

#include <QMainWindow>

class QAction;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QRadioButton;
class QTableWidget;

namespace modcfg {

class ConfigSetup;

// The service-code capture of the window's key handler: Shift+P starts it, Space ends it.
class ServiceCodeCapture
{
public:
    explicit ServiceCodeCapture(const QStringList &codes) : m_codes(codes) {}
    // Feeds one key; true when Space ended a capture that matched a code.
    bool feed(int key, Qt::KeyboardModifiers modifiers, const QString &text);

private:
    QStringList m_codes;
    QString m_captured;
    bool m_capturing = false;
};

// The "ServiceCodes" setting: codes separated by commas; empty switches the capture off.
QStringList serviceCodes();

class EtherConfig : public QMainWindow
{
    Q_OBJECT
public:
    explicit EtherConfig(QWidget *parent = nullptr);
    ~EtherConfig() override;

    ModuleRefresher &refresher() { return m_refresher; }
    ConfigSetup *editor() const { return m_editor; }

    QGroupBox *Frame1;
    QRadioButton *Option1[3];
    QLabel *lblComPort, *lblRemoteIP;
    QComboBox *cbComPort;
    QLineEdit *txtRemoteIP;
    QTableWidget *MSFlexGrid1;
    QPushButton *cmdRefresh, *cmdCancel;
    QAction *mnuConfig, *mnuHelp, *mnuAbout, *mnuAutoNego, *mnu10BaseT;
    QMenu *mnuMenu;

    // The read button and F5.
    void readData();
    // Fills the COM list from the ports that open (once per choice of RS-232).
    void fillComList();
    // A click on a grid row or header, a double click, a right click (tests call these as
    // the mouse does).
    void chooseRow(int row);
    void sortBy(int column);
    void openEditor();
    // Shows the link-speed menu at `pos` when the row qualifies; returns whether it did.
    bool offerLinkSpeedMenu(int row, const QPoint &pos);
    bool busyPointer() const { return m_busyPointer; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void buildControls();
    void connectControls();
    void loadSettings();
    void saveSettings();
    void chooseConnectType(int index);
    void chooseComEntry(const QString &text);
    void showData();
    void setLinkSpeed(bool autoNegotiation);
    void setBusyPointer(bool on);
    void showAbout();

    ModuleRefresher m_refresher;
    ServiceCodeCapture m_capture;
    int m_module = 1;
    int m_sortColumn = ColName;
    bool m_ascending = true;
    bool m_comListFilled = false;
    bool m_busyPointer = false;
    bool m_closePending = false;
    ConfigSetup *m_editor = nullptr;
};

} // namespace modcfg
