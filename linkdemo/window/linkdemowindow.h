#pragma once

// linkdemo's one window: a COM port and station to connect, and one bit device and one
// register to read and write by name. Thin: every action is LinkDemoClient's; the window
// turns control events into its calls and shows what they return.

#include "linkdemo/democlient.h"

#include <QWidget>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace linkdemo {

class LinkDemoWindow : public QWidget
{
    Q_OBJECT
public:
    // Builds the controls and runs the window's load: creates the component (a failure is
    // shown as a warning and the window still comes up), fills the port list and takes the
    // port, station and names from the controls. Placed but not shown.
    explicit LinkDemoWindow(QWidget *parent = nullptr);
    // Releases the component.
    ~LinkDemoWindow() override;

    LinkDemoClient &client() { return m_client; }

protected:
    // Disconnects a connected station. While an exchange is waiting the close is put off
    // until it is over.
    void closeEvent(QCloseEvent *event) override;

private:
    void buildControls();
    void connectControls();
    void showState();
    // Runs a handler, then a close put off while it waited.
    template <typename F> void act(F &&handler);

    LinkDemoClient m_client;
    bool m_closePending = false;
    QTimer *tmState = nullptr; // refreshes lblState while a station is connected

    // Controls, named as the form names them.
    QLabel *lblComPort = nullptr;
    QComboBox *cbComPort = nullptr;
    QLabel *lblStationNum = nullptr;
    QLineEdit *txtStationNum = nullptr;
    QPushButton *cmdConnect = nullptr;
    QPushButton *cmdDisconnect = nullptr;
    QGroupBox *Frame1 = nullptr;
    QLabel *lblName = nullptr, *lblRead = nullptr, *lblWrite = nullptr;
    QLabel *lblContact = nullptr;
    QLineEdit *txtContact = nullptr;
    QPushButton *cmdContactRead = nullptr;
    QLineEdit *txtContactRead = nullptr;
    QLineEdit *txtContactWrite = nullptr;
    QLabel *lblReg = nullptr;
    QLineEdit *txtReg = nullptr;
    QPushButton *cmdRegRead = nullptr;
    QLineEdit *txtRegRead = nullptr;
    QLineEdit *txtRegWrite = nullptr;
    QLabel *lblState = nullptr; // how current the station's values are
};

} // namespace linkdemo
