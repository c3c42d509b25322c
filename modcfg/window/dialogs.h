#pragma once

// The editor's sub-dialogs. Each works on the editor's session and returns through it; each
// is opened window-modal without a nested event loop (QDialog::open), so nothing blocks.

#include "modcfg/editorsession.h"

#include <QDialog>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTableWidget;

namespace modcfg {

// "IP Setting": automatic address or the three typed addresses.
class IpSetup : public QDialog
{
    Q_OBJECT
public:
    IpSetup(EditorSession &session, QWidget *parent);
    QRadioButton *optAuto, *optFixed;
    QLineEdit *txtIP, *txtMask, *txtGateway;
    QPushButton *cmdOK;

private:
    void takeOk();
    EditorSession &m_session;
};

// "Mode Setup": server mode with the grant list and MyLink, or client mode with the server
// list. Opening it reads both lists from the module unless a file was loaded.
class ModeSetup : public QDialog
{
    Q_OBJECT
public:
    ModeSetup(EditorSession &session, QWidget *parent);
    QRadioButton *optServer, *optClient;
    QCheckBox *chkGrantIP, *chkMyLink;
    QLineEdit *txtMyLinkIP;
    QTableWidget *MSFlexGrid1, *MSFlexGrid2;
    QPushButton *cmdOK;

    void showLists();
    // Opens the entry editor of a row (tests call it as a double click does).
    void editGrantRow(int row, const QString &startText = {});
    void editServerRow(int row, const QString &startText = {});

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateEnabling();
    void takeOk();
    EditorSession &m_session;
    GrantIpList m_grants;
    ServerList m_servers;
};

// "Open IP Edit": one grant entry.
class GrantIpEdit : public QDialog
{
    Q_OBJECT
public:
    GrantIpEdit(GrantIpList &list, int row, const QString &startText, QWidget *parent);
    QLineEdit *txtIP, *txtSize;
    QPushButton *cmdOK;

private:
    GrantIpList &m_list;
    int m_row;
};

// One server entry with its station range.
class IpListEdit : public QDialog
{
    Q_OBJECT
public:
    IpListEdit(ServerList &list, int row, const QString &startText, QWidget *parent);
    QLineEdit *txtIP, *txtPort, *txtStart, *txtEnd;
    QPushButton *cmdOK;

private:
    ServerList &m_list;
    int m_row;
};

// "Password Input": the password for the write the module refused.
class PasswordInput : public QDialog
{
    Q_OBJECT
public:
    explicit PasswordInput(QWidget *parent);
    QLineEdit *txtPassword;
    QPushButton *cmdOK, *cmdCancel;
    bool edited = false;
};

// "Password": change the module password; Get reads it over RS-232.
class PasswordChange : public QDialog
{
    Q_OBJECT
public:
    PasswordChange(EditorSession &session, QWidget *parent);
    QLineEdit *txtOld, *txtNew, *txtConfirm;
    QPushButton *cmdOK, *cmdGet;

private:
    void takeOk();
    EditorSession &m_session;
    bool m_edited = false;
};

} // namespace modcfg
