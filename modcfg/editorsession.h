#pragma once

// The configuration editor without its dialogs: the record, lists and flags the editor and
// its sub-dialogs share, the checks of the entry editors and the mode dialog, and the OK
// sequence (IP settings, then the mode's list, then the record with command 2).
//
//   open --readModeSettings (unless a file was loaded)--> lists shown in the mode dialog
//   open --ok(): written------------------------------> closed, password forgotten, auto-refresh
//   open --ok(): wrong password-----------------------> password asked, then ok() again
//   open --ok(): refused / no response----------------> stays open (the message was shown)

#include "modcfg/cfgfile.h"
#include "modcfg/refresher.h"

namespace modcfg {

enum class OkResult { Written, WrongPassword, Stayed };

class EditorSession
{
public:
    EditorSession(ModuleRefresher &refresher, int slot);

    ModuleRecord &record() { return m_file.record; }
    GrantIpList &grants() { return m_file.grants; }
    ServerList &servers() { return m_file.servers; }
    EditorValues values;

    bool serial() const { return m_refresher.connectType() == ConnectType::Serial; }
    Target target() const { return m_refresher.targetOf(m_slot); }
    QString &password() { return m_refresher.password(); }

    bool ipChanged = false;
    bool modeChanged = false;
    bool myLinkEdited = false;
    bool fileMode() const { return m_refresher.fileMode(); }
    // Whether a busy serial transaction should make clicks be ignored.
    bool busy() const { return m_busy; }

    // "Module Setup(NAME)", or the address when the name is empty.
    QString caption() const;
    // Reads the grant list (7) and the server list (11) unless a file was loaded. False when a
    // read failed (its message shown); over RS-232 with the serial texts of the mode button.
    bool readModeSettings();

    // The editor's OK. Shows every message on the way.
    OkResult ok();

    // File menu: false with the message shown.
    bool openFile(const QString &path);
    bool saveFile(const QString &path);

    // Command 6; the dialog's own check (new equals confirmation) is the caller's. Shows
    // "Changed password is finished!" on success; the password is forgotten either way.
    Outcome changePassword(const QString &oldPassword, const QString &newPassword);
    // Command 5 over RS-232: the password read becomes the current one.
    Outcome readPassword(QString *password);

private:
    Outcome applyMode();

    ModuleRefresher &m_refresher;
    int m_slot;
    ConfigFile m_file;
    bool m_busy = false;
};

// The protocol list's reaction to a new position: the port text, whether the mode button is
// enabled and the mode text becomes "Server", the parameter list and its chosen entry. The
// entry of a protocol the list does not know (kKeepProtocol) brings back the record's port and
// serial format (`keepsRecord`).
struct ProtocolReaction {
    bool keepsRecord = false;
    QString port;
    bool modeButtonEnabled = true;
    bool modeServer = false;
    QStringList params;
    int paramPosition = 0;
    bool paramsEnabled = false;
};
ProtocolReaction protocolReaction(int position, const QStringList &currentParams);

// The message for a typed number outside its range.
QString numberRefusal(const QString &field, int min, int max);

// GrantIpEdit's OK: "Wrong IP Address!" for an address text that is not one, a size that is not
// a whole number 1..255; otherwise the row is set (address and size given) or cleared.
// Returns the message, empty when taken.
QString editGrantRow(GrantIpList &list, int row, const QString &address, const QString &size);
// IpListEdit's OK: empty start/end refused when an address is given, so are a port that is not
// a whole number 1..65535 and stations that are not 0..255; an overlap with another row's range
// refused with " (row = N)" (rows from 1); an empty address clears the row.
QString editServerRow(ServerList &list, int row, const QString &address, const QString &port,
                      const QString &start, const QString &end);
// ModeSetup's OK checks in order; empty when the settings may be taken.
QString checkModeSettings(quint8 mode, bool grantOn, const GrantIpList &grants, bool myLinkOn,
                          const QString &myLinkText, const ServerList &servers);

} // namespace modcfg
