#pragma once

// "Module Setup": the editor of one module's configuration over EditorSession. Its OK runs
// the session's sequence; a refused password hides it and asks for the password, then the
// same write runs again.

#include "modcfg/editorsession.h"

#include <QDialog>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace modcfg {

class PasswordInput;

class ConfigSetup : public QDialog
{
    Q_OBJECT
public:
    ConfigSetup(ModuleRefresher &refresher, int slot, QWidget *parent = nullptr);

    EditorSession &session() { return m_session; }
    // The configuration was written (the main window then starts the auto-refresh).
    bool configChanged() const { return m_written; }

    QLineEdit *txtHost, *txtPort, *txtRemark;
    QLabel *txtIP, *txtMode, *lblVersion;
    QPushButton *cmdIPSetup, *cmdMode, *cmdOK, *cmdCancel, *cmdDefault;
    QComboBox *cbProtocol, *cbBaudRate, *cbPara;
    QCheckBox *chkInternetCfg;
    QAction *mnuOpen, *mnuSave, *mnuPasswordChange, *mnuTest;
    PasswordInput *passwordDialog() const { return m_passwordDialog; }

    // The File menu's work after the file dialog.
    bool openFile(const QString &path);
    bool saveFile(const QString &path);
    // The editor's OK.
    void runOk();
    // The Test menu item: "Test OK!" or "Test Fail!".
    void runTest();

private:
    void buildControls();
    void connectControls();
    void showRecord();
    void showModeText();
    void onProtocolChanged(int position);
    void onModeAccepted();
    // Takes the boxes into the session's values; the refusal of a typed number, else empty.
    QString gatherValues();
    void fillProtocols(bool oltanOnly);
    void showParams(const QStringList &entries, int position, const QString &kept);
    void markChanged(bool disablesTest);
    void askPassword();

    EditorSession m_session;
    ModuleRefresher &m_refresher;
    int m_slot;
    bool m_showing = false;
    bool m_changed = false;
    bool m_written = false;
    QString m_shownPort; // the port as the record gave it
    PasswordInput *m_passwordDialog = nullptr;
};

} // namespace modcfg
