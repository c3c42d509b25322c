/*
 * Builds the main window that opens a program package, sets the port and content options in two
 * modal dialogs, and runs the download through LoaderSession. The window keeps no package state of
 * its own: refresh() reads the caption, the PLC type and the enabled states from the session after
 * each change. During a download, WindowHost turns the session's DownloadHost calls into message
 * boxes, the port dialog, status and progress updates and the wait cursor. m_busy blocks a second
 * download, and a close asked for meanwhile waits in m_closePending until the download ends.
 */
#include "loaderwindow.h"

#include "configdialog.h"
#include "fileitemsdialog.h"

#include "progload/texts.h"

#include "platform/messages.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>

namespace progload {

namespace {

template <typename T> T *named(T *widget, const char *name)
{
    widget->setObjectName(name);
    return widget;
}

// Questions become boxes; the port dialog and the status bar are the window's own.
class WindowHost : public DownloadHost
{
  public:
    WindowHost(LoaderWindow &window, std::function<void(int)> progress)
        : m_window(window), m_progress(std::move(progress))
    {
    }

    bool ask(Question question, const QString &text) override
    {
        using platform::MessageAnswer;
        using platform::MessageButtons;
        // Only the version question is Yes/No; every other question is OK/Cancel. Both default to
        // the negative button, so Enter declines, and either positive answer returns true.
        const bool yesNo = question == Question::VersionDiffers;
        const MessageAnswer answer = platform::showMessage(
            text, progload::text(kTextCaption), platform::MessageIcon::Question,
            yesNo ? MessageButtons::YesNo : MessageButtons::OkCancel,
            yesNo ? MessageAnswer::No : MessageAnswer::Cancel);
        return answer == MessageAnswer::Yes || answer == MessageAnswer::Ok;
    }

    // The LinkSettings argument is left untouched; the port dialog stores its values through the
    // session.
    void choosePort(LinkSettings &) override { m_window.showConfigDialog(); }

    void showStatus(const QString &text, int percent) override
    {
        m_window.session().showStatus(text);
        // A negative percent updates only the status text and leaves the bar where it was.
        if (percent >= 0)
            m_progress(percent);
    }

    void setBusy(bool busy) override
    {
        // m_cursor records whether this host pushed the override cursor, so repeated calls push it
        // once at most and restore only what was pushed, which keeps Qt's cursor stack balanced.
        if (busy && !m_cursor)
            QApplication::setOverrideCursor(Qt::WaitCursor);
        else if (!busy && m_cursor)
            QApplication::restoreOverrideCursor();
        m_cursor = busy;
    }

    // Restores the cursor however the download ends, because the host is destroyed when download()
    // returns.
    ~WindowHost() override { setBusy(false); }

  private:
    LoaderWindow &m_window;
    std::function<void(int)> m_progress;
    bool m_cursor = false;
};

} // namespace

LoaderWindow::LoaderWindow(QWidget *parent) : QMainWindow(parent)
{
    setObjectName("frmLoader");
    setWindowIcon(QIcon::fromTheme(QStringLiteral("document-send"),
                                   style()->standardIcon(QStyle::SP_ArrowDown)));
    buildControls();
    connect(&m_session, &LoaderSession::statusChanged, this, [this](const QString &t) {
        StatusBar1->showMessage(t);
        // The download waits without serving events: paint the text now.
        StatusBar1->repaint();
    });
    refresh();
}

void LoaderWindow::buildControls()
{
    mnuOpen = menuBar()->addAction(text(kTextMenuOpen));
    mnuOpen->setObjectName("mnuOpen");
    mnuConfig = menuBar()->addAction(text(kTextMenuComPort) + "...");
    mnuConfig->setObjectName("mnuConfig");
    mnuFileItems = menuBar()->addAction(text(kTextMenuContentList) + "...");
    mnuFileItems->setObjectName("mnuFileItems");

    auto *central = new QWidget;
    auto *grid = new QGridLayout(central);
    lblPlcType = named(new QLabel, "lblPlcType");
    lblInit = named(new QLabel(text(kTextInitNote)), "lblInit");
    cmdOK = named(new QPushButton(text(kTextDownload)), "cmdOK");
    cmdOK->setDefault(true);
    prgDownload = named(new QProgressBar, "prgDownload");
    prgDownload->setRange(0, 100);
    prgDownload->setValue(0);
    grid->addWidget(lblPlcType, 0, 0);
    grid->addWidget(cmdOK, 0, 1);
    grid->addWidget(lblInit, 1, 0, 1, 2);
    grid->addWidget(prgDownload, 2, 0, 1, 2);
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(3, 1);
    setCentralWidget(central);
    StatusBar1 = named(new QStatusBar, "StatusBar1");
    setStatusBar(StatusBar1);
    // Wide enough for the whole menu bar and the note in every language.
    setMinimumWidth(std::max(menuBar()->sizeHint().width() + fontMetrics().averageCharWidth() * 4,
                             fontMetrics().horizontalAdvance(text(kTextInitNote)) * 3 / 2));

    connect(mnuOpen, &QAction::triggered, this, [this] { openWithDialog(); });
    connect(mnuConfig, &QAction::triggered, this, [this] { showConfigDialog(); });
    connect(mnuFileItems, &QAction::triggered, this, [this] { showFileItems(); });
    connect(cmdOK, &QPushButton::clicked, this, [this] { download(); });
}

void LoaderWindow::refresh()
{
    setWindowTitle(m_session.caption());
    lblPlcType->setText(m_session.plcTypeText());
    lblInit->setVisible(m_session.hasPackage() && m_session.package().initialise);
    // Download stays disabled while one runs, so the button cannot start another from the event
    // loop of a message box.
    cmdOK->setEnabled(m_session.hasPackage() && !m_busy);
    mnuFileItems->setEnabled(m_session.hasPackage());
}

bool LoaderWindow::openAtStart(const QString &path)
{
    if (path.isEmpty())
        openWithDialog();
    else
        openFile(path);
    // Reports whether any package is loaded, not whether this open succeeded.
    return m_session.hasPackage();
}

bool LoaderWindow::openFile(const QString &path)
{
    const bool ok = m_session.openFile(path);
    refresh();
    return ok;
}

void LoaderWindow::openWithDialog()
{
    if (m_busy)
        return;
    m_session.showStatus(text(kTextOpenFile));
    const QString path = QFileDialog::getOpenFileName(
        this, text(kTextOpenFile), {}, "*.PKG;*.BIN (*.PKG *.BIN *.pkg *.bin);;*.* (*)");
    // A cancelled dialog gives an empty path and keeps the current package.
    if (!path.isEmpty())
        openFile(path);
}

bool LoaderWindow::showConfigDialog()
{
    m_session.showStatus(text(kTextWaiting));
    ConfigDialog dialog(m_session, this);
    return dialog.exec() == QDialog::Accepted;
}

void LoaderWindow::showFileItems()
{
    if (!m_session.hasPackage() || m_busy)
        return;
    // With no port saved, the port dialog comes first; if it is not accepted, the content list is
    // not shown.
    if (m_session.settings().comPort == 0 && !showConfigDialog())
        return;
    FileItemsDialog dialog(m_session, this);
    dialog.exec();
}

void LoaderWindow::showProgress(int percent)
{
    prgDownload->setValue(percent);
    // Repainted at once because the download does not return to the event loop between its steps.
    prgDownload->repaint();
}

DownloadOutcome LoaderWindow::download()
{
    if (m_busy || !m_session.hasPackage())
        return DownloadOutcome::Stopped;
    // Set before the host is built, so refresh() disables Download, and Open and the content list
    // refuse to act until the outcome is known.
    m_busy = true;
    refresh();
    showProgress(0);
    WindowHost host(*this, [this](int percent) { showProgress(percent); });
    const DownloadOutcome outcome = m_session.download(host);
    m_busy = false;
    refresh();
    // A close that closeEvent refused during the download is carried out now that m_busy is clear.
    if (m_closePending)
        close();
    return outcome;
}

void LoaderWindow::closeEvent(QCloseEvent *event)
{
    if (m_busy) {
        // Deferred rather than lost: download() closes the window when it finishes.
        m_closePending = true;
        event->ignore();
        return;
    }
    event->accept();
}

} // namespace progload
