#pragma once

// frmLoader, the loader's main window: the package's PLC type, the Download button with a
// progress bar, the status bar, and the menu items Open, COM port setting and content list.
// Thin: LoaderSession holds the state and does the work; questions of the download are
// answered with message boxes.

#include "progload/session.h"

#include <QMainWindow>

class QAction;
class QLabel;
class QProgressBar;
class QPushButton;
class QStatusBar;

namespace progload {

class LoaderWindow : public QMainWindow
{
    Q_OBJECT
  public:
    // Reads the settings and captions the controls; opens no file (see openAtStart).
    explicit LoaderWindow(QWidget *parent = nullptr);

    LoaderSession &session() { return m_session; }

    // The start: opens `path`, or the file dialog when it is empty. False when no package is
    // loaded (the program then ends).
    bool openAtStart(const QString &path);
    // Opens a package and shows its type and name.
    bool openFile(const QString &path);
    // "Open": the file dialog (modal).
    void openWithDialog();
    // The COM port dialog (modal); true when it was closed with a port set.
    bool showConfigDialog();
    // The content list (modal), after the COM port dialog when no port is set.
    void showFileItems();
    // The Download button: DownloadToPlc. Waits without serving events except in its boxes.
    DownloadOutcome download();

  protected:
    void closeEvent(QCloseEvent *event) override;

  private:
    void buildControls();
    void refresh();
    void showProgress(int percent);

    LoaderSession m_session;
    bool m_busy = false;
    bool m_closePending = false;

    QAction *mnuOpen = nullptr;
    QAction *mnuConfig = nullptr;
    QAction *mnuFileItems = nullptr;
    QLabel *lblPlcType = nullptr;
    QLabel *lblInit = nullptr;
    QPushButton *cmdOK = nullptr;
    QProgressBar *prgDownload = nullptr;
    QStatusBar *StatusBar1 = nullptr;
};

} // namespace progload
