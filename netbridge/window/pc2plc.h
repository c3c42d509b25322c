#pragma once

// Pc2Plc, netbridge's one window: the mode, the ports and peers of the three sockets, the COM
// port and the PLC's station number, a status icon per channel, the public address in server
// mode, and the log. Thin: sockets, the serial port, requests and the settings of the engine
// belong to GatewayEngine, which the headless mode runs the same way; the window turns its
// fields' edits into engine calls and shows what the engine reports. The "Test" button runs
// a ComTest on the engine's line; a WanLookup finds the public address after a server start.

#include "netbridge/comtest.h"
#include "netbridge/gatewayengine.h"
#include "netbridge/logring.h"
#include "netbridge/wanlookup.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace netbridge {

struct Pc2PlcOptions {
    EngineTiming timing;
    QString errorLogPath;     // empty: the engine's default
    int iconIntervalMs = 500; // tmImage; 0 leaves it stopped (tests tick it by hand)
};

class Pc2Plc : public QWidget
{
    Q_OBJECT
  public:
    // Settings keep positions and sizes in twips, as they always have.
    static constexpr int kTwipsPerPixel = 15;
    static constexpr int kDesignWidth = 640;  // pixels
    static constexpr int kDesignHeight = 460; // pixels
    static constexpr int kLogGapTwips = 50;   // between the visible frame and the log

    // Reads the settings, captions the controls and starts the saved mode (which may show a
    // message box when a listener fails). The window is placed but not shown.
    explicit Pc2Plc(const Pc2PlcOptions &options = {}, QWidget *parent = nullptr);
    ~Pc2Plc() override;

    GatewayEngine &engine() { return m_engine; }
    WanLookup &wanLookup() { return m_wan; }

    // Appends one line to the log ring and shows the ring in the log box.
    void Show2(const QString &text);
    // Empties the ring and the box.
    void clearLog();
    // One tick of the icon timer: each visible icon shows its channel's state, and the
    // activity marks it used are cleared.
    void updateIcons();

  protected:
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    void buildControls();
    void connectControls();
    void connectEngine();
    void applyMode(bool server);
    void placeAtStart();
    void savePosition();
    void layoutLog();
    void onKeyPress(QKeyEvent *event);
    void commitField(QLineEdit *field);
    void rebuildComList();
    void setIcon(QLabel *image, IconState state);

    GatewayEngine m_engine;
    ComTest m_comTest{m_engine};
    WanLookup m_wan;
    LogRing m_ring;
    QTimer m_imageTimer;
    QString m_trafficLogKey;

    // Traffic-log switch: Ctrl+Alt+M starts a capture of as many characters as the key has.
    bool m_capturing = false;
    QString m_keyBuffer;
    // A key press that a child ignores travels up to its parents; the same event seen again
    // on an ancestor of its first receiver is not a new key.
    const QEvent *m_lastKey = nullptr;
    int m_lastKeyCode = 0;
    quint64 m_lastKeyTime = 0;
    QPointer<QWidget> m_lastKeyTarget;

    bool m_comListBuilt = false;
    int m_startLeft = 0, m_startTop = 0, m_startWidth = 0, m_startHeight = 0; // twips

    // Controls, named as the form names them.
    QWidget *m_top = nullptr; // the row of common controls and the two frames
    QCheckBox *chkServer = nullptr;
    QGroupBox *fraServer = nullptr;
    QLineEdit *txtLocalIP = nullptr;
    QLabel *lblUDP = nullptr, *lblTCP = nullptr, *lblModbus = nullptr;
    QLineEdit *txtLocalPortUdp = nullptr, *txtLocalPortTcp = nullptr, *txtModbusPort = nullptr;
    QLineEdit *txtRemoteUDP = nullptr, *txtRemoteTCP = nullptr, *txtRemoteModbus = nullptr;
    QLabel *ImageUdp = nullptr, *ImageTCP = nullptr, *ImageModbus = nullptr;
    QLabel *lblWanIP = nullptr;
    QLineEdit *txtWanIP = nullptr;
    QGroupBox *fraClient = nullptr;
    QLineEdit *txtRemoteIP = nullptr, *txtRemotePort = nullptr;
    QPushButton *cmdConnect = nullptr;
    QLabel *ImageTcpC = nullptr;
    QComboBox *cbComPort = nullptr;
    QLabel *ImageComPort = nullptr;
    QPushButton *cmdTest = nullptr;
    QLineEdit *txtSN = nullptr;
    QPlainTextEdit *txtLog = nullptr;
};

} // namespace netbridge
