/*
 * Runs an editing session on one module slot. The session copies that slot's record and lists from
 * the refresher, or loads them from a file, and derives the editable values from them. ok() checks
 * the values, writes the mode's list, then writes the record, and on success copies the record
 * back into the list. Reads, writes and password commands all go through the refresher's shared
 * ModuleClient and password, with BusyGuard raising m_busy while each runs. The free functions
 * hold the sub-dialogs' checks; each returns a message, empty when the input is accepted.
 */
#include "modcfg/editorsession.h"

#include "modcfg/namequery.h"
#include "modcfg/texts.h"

#include "platform/messages.h"

namespace modcfg {

namespace {

// Empty text is skipped, so callers can pass a message that may be empty.
void warn(const QString &text)
{
    if (!text.isEmpty())
        platform::showMessage(text, kCaption, platform::MessageIcon::Exclamation);
}

// Sets the flag for its scope and clears it on every return path, including ok()'s early returns;
// it restores false, not the earlier value.
class BusyGuard
{
public:
    explicit BusyGuard(bool &flag) : m_flag(flag) { m_flag = true; }
    ~BusyGuard() { m_flag = false; }

private:
    bool &m_flag;
};

} // namespace

EditorSession::EditorSession(ModuleRefresher &refresher, int slot)
    : m_refresher(refresher), m_slot(slot)
{
    // For an invalid slot the record stays default-constructed, and the values are still derived
    // from it.
    if (refresher.list().validSlot(slot))
        m_file.record = refresher.list().record(slot);
    values = editorValuesOf(m_file.record, m_file.grants);
}

QString EditorSession::caption() const
{
    const QString host = m_file.record.host.trimmed();
    const QString shown = host.isEmpty() || host[0].unicode() == 0 ? LongToIp(m_file.record.ip)
                                                                   : host;
    return "Module Setup(" + shown + ")";
}

bool EditorSession::readModeSettings()
{
    if (fileMode())
        return true;
    BusyGuard guard(m_busy);
    ModuleClient &client = m_refresher.client();
    // The client's own messages are off over the network and on over RS-232, and the previous
    // setting is restored after both reads.
    const bool show = client.showMessages();
    client.setShowMessages(!serial());
    Outcome outcome = client.readGrantList(target(), m_file.grants);
    // The server list is read only when the grant list read succeeded.
    if (outcome == Outcome::Done)
        outcome = client.readServerList(target(), m_file.servers);
    client.setShowMessages(show);
    if (outcome != Outcome::Done && serial())
        warn(m_file.record.client == 1 ? texts::text(texts::SerialHint) : client.lastMessage());
    return outcome == Outcome::Done;
}

Outcome EditorSession::applyMode()
{
    ModuleClient &client = m_refresher.client();
    // The flag is stored even in client mode, where only the server list is written.
    m_file.grants.on = values.grantOn ? 1 : 0;
    if (values.tcpMode == TcpClient)
        return client.writeServerList(target(), m_file.servers, password());
    return client.writeGrantList(target(), m_file.grants, password());
}

OkResult EditorSession::ok()
{
    BusyGuard guard(m_busy);
    // Static addresses typed in are shown in the list entry before any write, so they remain even
    // when a later step keeps the editor open.
    if (ipChanged && !values.dhcp && m_refresher.list().validSlot(m_slot)) {
        ModuleEntry &e = m_refresher.list().entry(m_slot);
        e.ipText = LongToIp(values.ip);
        e.maskText = LongToIp(values.mask);
        e.gatewayText = LongToIp(values.gateway);
    }
    // The list goes first; a refused password asks for it as a refused record does (a loaded
    // file on a protected module), and the same write then starts again from here.
    if (modeChanged) {
        const Outcome mode = applyMode();
        if (mode == Outcome::WrongPassword)
            return OkResult::WrongPassword;
        if (mode != Outcome::Done)
            return OkResult::Stayed;
    }
    QString message;
    // The host name check runs before the network name query, and a refusal stops before anything
    // is written.
    if (checkHostName(values, &message) != ApplyResult::Applied) {
        warn(message);
        return OkResult::Stayed;
    }
    if (needsNameQuery(m_file.record, values, serial())) {
        const QString name = values.host.trimmed().toUpper();
        // The name is upper-cased and compared case-insensitively with the answer; for example,
        // typing "plc1" when a host answers "PLC1" is refused as used.
        if (queryHostName(name).compare(name, Qt::CaseInsensitive) == 0) {
            warn(texts::text(texts::HostNameUsed) + " (" + name + ")");
            return OkResult::Stayed;
        }
    }
    ModuleRecord written = m_file.record;
    applyEditor(written, values);
    // Unless myLink was edited or the mode is TcpServerMyLink, the written record keeps the myLink
    // address as read, overriding applyEditor.
    if (!myLinkEdited && values.tcpMode != TcpServerMyLink)
        written.myLinkIp = m_file.record.myLinkIp;
    switch (m_refresher.client().writeConfig(target(), written, password())) {
    case Outcome::Done:
        // Only a successful write updates the session's record and the slot's record.
        m_file.record = written;
        if (m_refresher.list().validSlot(m_slot))
            m_refresher.list().record(m_slot) = written;
        platform::showMessage("Setting success! \r\nPlease confirm PLC settings are the same.",
                              kCaption, platform::MessageIcon::Information);
        password().clear();
        return OkResult::Written;
    case Outcome::WrongPassword:
        return OkResult::WrongPassword;
    default:
        return OkResult::Stayed;
    }
}

bool EditorSession::openFile(const QString &path)
{
    QString error;
    // The file is loaded into a copy, so a failed read leaves the session unchanged.
    ConfigFile loaded = m_file;
    if (!ReadConfigFile(path, m_refresher.client().codec(), loaded, &error)) {
        warn(error);
        return false;
    }
    m_file = loaded;
    values = editorValuesOf(m_file.record, m_file.grants);
    // Both flags are set so the next ok() writes the file's IP settings and the mode's list; the
    // refresher is switched to file mode.
    ipChanged = modeChanged = true;
    m_refresher.setFileMode(true);
    return true;
}

bool EditorSession::saveFile(const QString &path)
{
    ConfigFile out = m_file;
    applyEditor(out.record, values);
    // The port written to the file is the record's own, whatever the editor's port field holds.
    out.record.port = m_file.record.port; // the port of the record, as it was read or loaded
    out.grants.on = values.grantOn ? 1 : 0;
    QString error;
    if (!WriteConfigFile(path, out, m_refresher.client().codec(), &error)) {
        warn(error);
        return false;
    }
    return true;
}

Outcome EditorSession::changePassword(const QString &oldPassword, const QString &newPassword)
{
    BusyGuard guard(m_busy);
    const Outcome outcome = m_refresher.client().changePassword(target(), oldPassword, newPassword);
    if (outcome == Outcome::Done)
        platform::showMessage(texts::text(texts::PasswordChanged), kCaption,
                              platform::MessageIcon::Information);
    // Cleared on every outcome, not only on success.
    password().clear();
    return outcome;
}

Outcome EditorSession::readPassword(QString *out)
{
    BusyGuard guard(m_busy);
    const Outcome outcome = m_refresher.client().readPassword(target().com, out);
    // out is dereferenced, so it must be non-null; only a successful read replaces the current
    // password.
    if (outcome == Outcome::Done)
        password() = *out;
    return outcome;
}

// --- the dialogs' rules --------------------------------------------------------------------

ProtocolReaction protocolReaction(int position, const QStringList &currentParams)
{
    ProtocolReaction r;
    r.params = currentParams;
    const bool has7E1 = r.params.value(0) == "7,E,1";
    // An unlisted position keeps the parameters unchanged and leaves the other fields at their
    // defaults.
    if (!isListedProtocolPosition(position)) {
        r.keepsRecord = true;
        return r;
    }
    // Example: position 4 gives port "1000", mode "Server", an enabled mode button, and parameters
    // without a leading "7,E,1", disabled; position 2 gives port "502", a disabled mode button and
    // enabled parameters.
    if (position == 0 || position == 1) {
        r.port = "1000";
        if (!has7E1)
            r.params.prepend("7,E,1");
    } else {
        r.port = position == 4 ? "1000" : "502";
        r.modeServer = true;
        r.modeButtonEnabled = position == 4;
        if (has7E1)
            r.params.removeFirst();
    }
    r.paramPosition = 0;
    r.paramsEnabled = position == 2 || position == 3;
    return r;
}

QString numberRefusal(const QString &field, int min, int max)
{
    return QStringLiteral("%1 must be a whole number from %2 to %3!").arg(field).arg(min).arg(max);
}

QString editGrantRow(GrantIpList &list, int row, const QString &address, const QString &size)
{
    // An out-of-range row is accepted with no message, and the list is unchanged.
    if (row < 0 || row >= GrantIpList::kSlots)
        return {};
    bool ok = false;
    const quint32 ip = IpToLong(address, &ok);
    if (!address.trimmed().isEmpty() && !ok)
        return "Wrong IP Address!";
    int count = 0;
    if (!size.trimmed().isEmpty()) {
        const auto n = wholeNumber(size, 1, 255);
        if (!n)
            return numberRefusal("Size", 1, 255);
        count = *n;
    }
    if (ok && count > 0)
        list.entries[std::size_t(row)] = {quint8(std::min(count, 255)), ip};
    else
        list.entries[std::size_t(row)] = {};
    return {};
}

QString editServerRow(ServerList &list, int row, const QString &address, const QString &port,
                      const QString &start, const QString &end)
{
    if (row < 0 || row >= ServerList::kSlots)
        return {};
    // An empty address clears the row before any other field is checked.
    if (address.trimmed().isEmpty()) {
        list.entries[std::size_t(row)] = {};
        return {};
    }
    if (start.trimmed().isEmpty())
        return "Start of Station Number is empty!";
    if (end.trimmed().isEmpty())
        return "End of Station Number is empty!";
    const auto portNumber = wholeNumber(port, 1, 65535);
    if (!portNumber)
        return numberRefusal("Port", 1, 65535);
    const auto firstNumber = wholeNumber(start, 0, 255), lastNumber = wholeNumber(end, 0, 255);
    if (!firstNumber)
        return numberRefusal("Start", 0, 255);
    if (!lastNumber)
        return numberRefusal("End", 0, 255);
    const int first = *firstNumber, last = *lastNumber;
    // Two ranges overlap unless one ends before the other begins. Example: 5..10 against a row at
    // index 2 holding 8..20 is refused with "(row = 3)"; rows with address 0 are skipped.
    for (int other = 0; other < ServerList::kSlots; ++other) {
        const ServerEntry &e = list.entries[std::size_t(other)];
        if (other == row || e.ip == 0)
            continue;
        const bool overlap = !(last < e.start || first > e.end);
        if (overlap)
            return QStringLiteral("The Station Number is overlap! (row = %1)").arg(other + 1);
    }
    ServerEntry &e = list.entries[std::size_t(row)];
    e.ip = IpToLong(address);
    e.port = quint16(*portNumber);
    e.start = quint8(first);
    e.end = quint8(last);
    return {};
}

QString checkModeSettings(quint8 mode, bool grantOn, const GrantIpList &grants, bool myLinkOn,
                          const QString &myLinkText, const ServerList &servers)
{
    // In non-client modes only the grant list and myLink are checked; in client mode only the
    // server list is checked.
    if (mode != TcpClient) {
        const bool anyGrant = std::any_of(grants.entries.begin(), grants.entries.end(),
                                          [](const GrantIpEntry &e) { return e.size != 0; });
        // "Null Open IP!" takes precedence over "Null myLink IP!" when both apply.
        if (grantOn && !anyGrant)
            return "Null Open IP!";
        if (myLinkOn && myLinkText.trimmed().isEmpty())
            return "Null myLink IP!";
        return {};
    }
    const bool anyServer = std::any_of(servers.entries.begin(), servers.entries.end(),
                                       [](const ServerEntry &e) { return e.ip != 0; });
    return anyServer ? QString() : "Null Server IP!";
}

} // namespace modcfg
