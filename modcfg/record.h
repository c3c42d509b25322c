#pragma once

// Everything modcfg knows about one module: the configuration record, filled from the reply
// of command 1 and sent back by command 2, and the two lists of the mode settings (grant-IP
// list for server mode, server list for client mode), with their wire forms.

#include "modcfg/textcodec.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <vector>

namespace modcfg {

enum TcpMode : quint8 { TcpServer = 0, TcpClient = 1, TcpServerMyLink = 2 };
enum ProtocolCode : qint16 {
    ProtoOltanTcp = 0,
    ProtoOltanUdp = 1,
    ProtoModbusTcp = 2,
    ProtoModbusUdp = 3,
    ProtoPwUdp = 4,
};
inline constexpr quint8 kStatusNameInUse = 0x10;
inline constexpr quint32 kRecordMarker = 0x55AA;
inline constexpr int kHostWidth = 16, kName2Width = 16, kRemarkWidth = 32;
inline constexpr int kHostMaxChars = 15, kRemarkMaxChars = 31, kPasswordMaxChars = 7;
inline constexpr int kConfigReplyMinSize = 125;

struct ModuleRecord {
    quint8 ver1 = 0, ver2 = 0;
    quint32 ip = 0, mask = 0, gateway = 0;
    qint32 baudRate = 0;
    quint8 dhcp = 0, internetCfg = 0, tcpMode = 0, myLink = 0;
    qint16 protocol = 0, port = 0;
    quint32 addr2 = 0;
    quint8 parity = 0, dataBits = 0, stopBits = 0, reserved1 = 0, reserved2 = 0, status = 0,
           reserved3 = 0, client = 0;
    quint32 myLinkIp = 0, marker = 0;
    QString host, name2, remark;
    std::array<quint8, 6> mac{};
    quint8 ver3 = 0, reserved4 = 0;

    bool operator==(const ModuleRecord &) const = default;
};

struct GrantIpEntry {
    quint8 size = 0; // consecutive addresses granted; 0 = empty entry
    quint32 ip = 0;
    bool operator==(const GrantIpEntry &) const = default;
};
struct GrantIpList {
    static constexpr int kSlots = 11, kWireEntries = 10;
    quint8 count = 0, on = 0;
    std::array<GrantIpEntry, kSlots> entries{};
    bool operator==(const GrantIpList &) const = default;
};

struct ServerEntry {
    quint32 ip = 0;
    quint16 port = 0;
    quint8 start = 0, end = 0; // first and last station served
    QString name;
    bool operator==(const ServerEntry &) const = default;
};
struct ServerList {
    static constexpr int kSlots = 8;
    quint8 count = 0, on = 0, status1 = 0, status2 = 0;
    std::array<ServerEntry, kSlots> entries{};
    bool operator==(const ServerList &) const = default;
};

// --- names and rules -----------------------------------------------------------------------
// "Oltan TCP", "Oltan UDP", "Modbus TCP", "Modbus UDP", "PW UDP"; empty for other codes.
QString protocolName(int code);
// The editor's protocol list: position 0 "Oltan UDP" is code 1, position 1 "Oltan TCP" code 0,
// positions 2..4 codes 2..4. A code outside them has the position kKeepProtocol: the editor
// shows it as an entry of its own and writes the record's code back unchanged.
inline constexpr int kKeepProtocol = -1;
int protocolCodeOfPosition(int position);
int protocolPositionOfCode(int code);
bool isListedProtocolPosition(int position);
// "PW UDP", or "code 7" for a code without a name.
QString protocolEntryText(int code);
// "1.4.9"
QString versionText(const ModuleRecord &record);
// Modbus UDP is offered from firmware x.4.9 and x.5 on.
bool offersModbusUdp(const ModuleRecord &record);
// "00:1B:2C:3D:4E:5F"
QString macText(const std::array<quint8, 6> &mac);
// Empty, or a letter followed by letters, digits, ".", "-" and "_".
bool hostNameAllowed(const QString &name);

// --- the configuration block ---------------------------------------------------------------
// Fills `record` from a reply of command 1; false (record untouched) when the reply is shorter
// than 125 bytes.
bool parseConfigReply(const QByteArray &reply, const TextCodec &codec, ModuleRecord &record);
// The request of command 2 (135 bytes, header left zero): the block from offset 8 with the
// record's texts trimmed, the marker sent as zero bytes, and the password from offset 124.
QByteArray buildWriteRequest(const ModuleRecord &record, const QString &password,
                             const TextCodec &codec);
// The inverse of buildWriteRequest (a module reading what command 2 brought). Fields command 2
// does not carry stay as they are in `record`.
void parseWriteRequest(const QByteArray &request, const TextCodec &codec, ModuleRecord &record,
                       QString *password);
// A reply of command 1 as a module sends it (tests and the simulator).
QByteArray buildConfigReply(const ModuleRecord &record, const TextCodec &codec);

// --- the lists -----------------------------------------------------------------------------
// Reads the reply of command 7: entries until a size of 0, 10 entries, or the end of the
// reply; the count is limited to 10.
GrantIpList readGrantList(const QByteArray &reply);
// The request of command 8 (137 bytes): count 10, the switch, the non-empty entries packed,
// the password from offset 124.
QByteArray buildGrantRequest(const GrantIpList &list, const QString &password);
// Reads the reply of command 11: at most 8 entries, none reaching past the reply.
ServerList readServerList(const QByteArray &reply, const TextCodec &codec);
// The request of command 12 (213 bytes): count 8, the switch, the entries with an address or
// a name packed, the password from offset 204.
QByteArray buildServerRequest(const ServerList &list, const QString &password,
                              const TextCodec &codec);
// The replies as a module sends them (tests and the simulator).
QByteArray buildGrantReply(const GrantIpList &list);
QByteArray buildServerReply(const ServerList &list, const TextCodec &codec);

// --- the editor ----------------------------------------------------------------------------
// What the configuration editor holds: the main dialog's boxes and what its IP and mode
// dialogs gave.
struct EditorValues {
    QString host;
    int protocolPosition = 0;
    int port = 1000;
    int baudRate = 19200;
    int paramPosition = 0;           // position in the serial-parameter list
    bool paramListHas7E1 = false;    // the list starts with "7,E,1"
    // The record's data bits, parity and stop bits are none of the list's entries: they are
    // shown as an entry of their own and written back as read while it stays chosen.
    bool keepSerialFormat = false;
    QString remark;
    bool internetCfg = false;
    // IP dialog
    bool dhcp = true;
    quint32 ip = 0, mask = 0, gateway = 0;
    // mode dialog
    quint8 tcpMode = TcpServer;
    bool grantOn = false;
    quint32 myLinkIp = 0;
};

// What the editor shows of a record (ShowRecord).
struct EditorView {
    QString host;
    bool hostInUse = false; // red background, tool tip "Host name was used!"
    QString ipText;         // "198.51.100.10" or "198.51.100.10 (Fixed)"
    QString modeText;       // "Server", "Server (Grant)", "Client", "Server + MyLink"
    int protocolPosition = 0;
    int port = 0;
    QString baudText; // the record's rate, also one the list does not offer ("57600", "0")
    QStringList paramEntries;
    int paramPosition = 0;
    QString keptParamText; // "8,5,1" when the record's serial format is no list entry
    QString remark;
    bool internetCfg = false;
    QString versionText;
};

// ShowRecord: the view of `record` (which gets bytMyLink forced to 1 in mode 2).
EditorView showRecord(ModuleRecord &record, const GrantIpList &grants);
// The editor's values for a record as ShowRecord leaves the boxes.
EditorValues editorValuesOf(const ModuleRecord &record, const GrantIpList &grants);

// ApplyDefaults: the editor's values with the defaults; baud rate and serial parameters stay.
void applyDefaults(EditorValues &values);

enum class ApplyResult { Applied, HostNameRefused, HostNameInUse };
// ApplyEditor steps 1, 3, 4 and 5 (the name query of step 2 is the caller's, between
// checking and applying): the host-name rule, then every field the editor sets.
ApplyResult checkHostName(const EditorValues &values, QString *message);
void applyEditor(ModuleRecord &record, const EditorValues &values);
// Whether the editor's host name needs the network's name query: not empty, different from
// the record's, and not over RS-232.
bool needsNameQuery(const ModuleRecord &record, const EditorValues &values, bool serial);

// Serial parameter list entries.
QStringList paramEntries(bool with7E1);
// Whether the record's data bits, parity and stop bits are one of the list's entries.
bool serialFormatListed(const ModuleRecord &record);
// The baud-rate list.
QStringList baudEntries();

// One entry of the editor's protocol list and the position it stands for.
struct ProtocolEntry {
    QString text;
    int position = 0;
    bool own = false; // the record's protocol, which the list would not offer
};
// Whether the list offers `position` to this module (Oltan, Modbus TCP, Modbus UDP on firmware
// that has it).
bool protocolOffered(const ModuleRecord &record, int position);
// The protocol list: the two Oltan protocols; unless `oltanOnly` (MyLink), Modbus TCP, Modbus
// UDP for firmware that has it, and the record's own protocol when it is none of these.
std::vector<ProtocolEntry> protocolList(const ModuleRecord &record, bool oltanOnly);

// A typed whole number from `min` to `max` (digits only, surrounding blanks allowed).
std::optional<int> wholeNumber(const QString &text, int min, int max);

} // namespace modcfg
