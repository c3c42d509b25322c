/*
 * Converts between the module's configuration wire layouts and ModuleRecord, GrantIpList and
 * ServerList. It also holds the editor logic that turns a record into what the dialog shows and
 * turns edited values back into the record. One block layout works in both directions: getBlock
 * reads it from a command 1 reply or a command 2 request, and putBlock writes it. The builders add
 * version, marker, MAC and password around the block, and the build...Reply functions make the
 * module's side of each exchange. checkHostName, needsNameQuery and applyEditor carry the edited
 * values back into the record.
 */
#include "modcfg/record.h"

#include "modcfg/message.h"
#include "modcfg/texts.h"

#include <algorithm>

namespace modcfg {

namespace {

// Offsets of the configuration block in a reply of command 1 and a request of command 2.
enum BlockOffset : int {
    // OffVer1 and OffVer2 are bytes 6-7, the header's version word, which a command 1 reply uses
    // for the firmware version.
    OffVer1 = 6, OffVer2 = 7, OffIp = 8, OffMask = 12, OffGateway = 16, OffBaud = 20,
    OffDhcp = 24, OffInternet = 25, OffTcpMode = 26, OffMyLink = 27, OffProtocol = 28,
    OffPort = 30, OffAddr2 = 32, OffSerialBytes = 36, OffMyLinkIp = 44, OffMarker = 48,
    OffHost = 52, OffName2 = 68, OffRemark = 84, OffMac = 116, OffVer3 = 122,
    OffReserved4 = 123, OffPassword = 124,
};
// The password starts at OffPassword (124), so a 135-byte write request leaves 11 bytes for it.
constexpr int kWriteRequestSize = 135;

// Grant entries are 8 bytes each from offset 12, with the size at +0 and the address at +4. Server
// entries are 24 bytes each: address, port, start byte, end byte, then a 16-byte name.
constexpr int kGrantEntriesAt = 12, kGrantEntrySize = 8, kGrantPasswordAt = 124;
constexpr int kGrantRequestSize = 137;
constexpr int kServerEntriesAt = 12, kServerEntrySize = 24, kServerPasswordAt = 204;
constexpr int kServerRequestSize = 213, kServerNameWidth = 16;

// Only trailing whitespace is removed, so leading spaces are written as they are.
QString trimmedRight(const QString &text)
{
    qsizetype n = text.size();
    while (n > 0 && text[n - 1].isSpace())
        --n;
    return text.left(n);
}

// These are the eight serial bytes at OffSerialBytes, in wire order. The pointers need a non-const
// record, which is why putBlock reads them from a copy.
std::array<quint8 *, 8> serialBytes(ModuleRecord &r)
{
    return {&r.parity, &r.dataBits, &r.stopBits, &r.reserved1,
            &r.reserved2, &r.status, &r.reserved3, &r.client};
}

// The indexed writes below do not grow the buffer, so it must already reach OffVer3; every caller
// allocates the whole message first.
void putBlock(QByteArray &out, const ModuleRecord &record, const TextCodec &codec)
{
    writeIp(out, OffIp, record.ip);
    writeIp(out, OffMask, record.mask);
    writeIp(out, OffGateway, record.gateway);
    writeU32(out, OffBaud, quint32(record.baudRate));
    out[OffDhcp] = char(record.dhcp);
    out[OffInternet] = char(record.internetCfg);
    out[OffTcpMode] = char(record.tcpMode);
    out[OffMyLink] = char(record.myLink);
    writeU16(out, OffProtocol, quint16(record.protocol));
    writeU16(out, OffPort, quint16(record.port));
    writeIp(out, OffAddr2, record.addr2);
    ModuleRecord copy = record;
    const auto bytes = serialBytes(copy);
    for (int i = 0; i < 8; ++i)
        out[OffSerialBytes + i] = char(*bytes[std::size_t(i)]);
    writeIp(out, OffMyLinkIp, record.myLinkIp);
    codec.putFieldText(out, OffHost, kHostWidth, trimmedRight(record.host));
    codec.putFieldText(out, OffName2, kName2Width, trimmedRight(record.name2));
    codec.putFieldText(out, OffRemark, kRemarkWidth, trimmedRight(record.remark));
    out[OffVer3] = char(record.ver3);
}

void getBlock(const QByteArray &in, const TextCodec &codec, ModuleRecord &record)
{
    // Every read goes through the zero-past-the-end helpers, so a short buffer yields zero fields
    // rather than failing.
    record.ip = readIp(in, OffIp);
    record.mask = readIp(in, OffMask);
    record.gateway = readIp(in, OffGateway);
    // Baud, protocol and port are big-endian and taken as signed, so a port of 40000 reads as
    // -25536; showRecord turns it back into an unsigned number.
    record.baudRate = qint32(readU32(in, OffBaud));
    record.dhcp = readU8(in, OffDhcp);
    record.internetCfg = readU8(in, OffInternet);
    record.tcpMode = readU8(in, OffTcpMode);
    record.myLink = readU8(in, OffMyLink);
    record.protocol = qint16(readU16(in, OffProtocol));
    record.port = qint16(readU16(in, OffPort));
    record.addr2 = readIp(in, OffAddr2);
    const auto bytes = serialBytes(record);
    for (int i = 0; i < 8; ++i)
        *bytes[std::size_t(i)] = readU8(in, OffSerialBytes + i);
    record.myLinkIp = readIp(in, OffMyLinkIp);
    record.host = codec.getFieldText(in, OffHost, kHostWidth);
    record.name2 = codec.getFieldText(in, OffName2, kName2Width);
    record.remark = codec.getFieldText(in, OffRemark, kRemarkWidth);
    record.ver3 = readU8(in, OffVer3);
}

} // namespace

QString protocolName(int code)
{
    static const char *const kNames[] = {"Oltan TCP", "Oltan UDP", "Modbus TCP", "Modbus UDP",
                                         "PW UDP"};
    // Codes 0-4 index kNames. Any other code gives an empty string, which protocolEntryText turns
    // into "code N".
    return code >= 0 && code < 5 ? QString::fromLatin1(kNames[code]) : QString();
}

int protocolCodeOfPosition(int position)
{
    // The editor list puts UDP before TCP for the first pair, so positions 0 and 1 swap with their
    // codes; from position 2 on, the position equals the code.
    if (position == 0)
        return ProtoOltanUdp;
    if (position == 1)
        return ProtoOltanTcp;
    return position;
}

int protocolPositionOfCode(int code)
{
    if (code == ProtoOltanUdp)
        return 0;
    if (code == ProtoOltanTcp)
        return 1;
    // A code outside the swapped pair and the ProtoModbusTcp..ProtoPwUdp range maps to
    // kKeepProtocol.
    return code >= ProtoModbusTcp && code <= ProtoPwUdp ? code : kKeepProtocol;
}

bool isListedProtocolPosition(int position)
{
    return position >= 0 && position <= 4;
}

QString protocolEntryText(int code)
{
    const QString name = protocolName(code);
    return name.isEmpty() ? QStringLiteral("code %1").arg(code) : name;
}

std::vector<ProtocolEntry> protocolList(const ModuleRecord &record, bool oltanOnly)
{
    // Positions 0-2 are always listed, and 3 only when offersModbusUdp allows it. A record whose
    // own protocol is not offered gets one extra entry, marked true, with its own text and
    // position, so the current setting stays selectable.
    std::vector<ProtocolEntry> list{{"Oltan UDP", 0}, {"Oltan TCP", 1}};
    if (oltanOnly)
        return list;
    list.push_back({"Modbus TCP", 2});
    if (offersModbusUdp(record))
        list.push_back({"Modbus UDP", 3});
    const int own = protocolPositionOfCode(record.protocol);
    if (!protocolOffered(record, own))
        list.push_back({protocolEntryText(record.protocol), own, true});
    return list;
}

bool protocolOffered(const ModuleRecord &record, int position)
{
    return (position >= 0 && position <= 2) || (position == 3 && offersModbusUdp(record));
}

std::optional<int> wholeNumber(const QString &text, int min, int max)
{
    const QString t = text.trimmed();
    // Only digits are allowed, with no sign, and at most nine so toInt cannot overflow. For
    // example " 0042 " gives 42, while "-5" and "1e3" give nullopt.
    if (t.isEmpty() || t.size() > 9)
        return std::nullopt;
    for (QChar c : t)
        if (c < '0' || c > '9')
            return std::nullopt;
    const int value = t.toInt();
    if (value < min || value > max)
        return std::nullopt;
    return value;
}

QStringList baudEntries()
{
    return {"4800", "9600", "19200", "38400"};
}

bool serialFormatListed(const ModuleRecord &r)
{
    // The listed formats are 7,E,1 and 8 data bits with parity 0-2, always with one stop bit,
    // matching paramEntries.
    return r.stopBits == 1 && ((r.dataBits == 7 && r.parity == 2) ||
                               (r.dataBits == 8 && r.parity <= 2));
}

QString versionText(const ModuleRecord &r)
{
    return QStringLiteral("%1.%2.%3").arg(r.ver1).arg(r.ver2).arg(r.ver3);
}

bool offersModbusUdp(const ModuleRecord &r)
{
    // True for 4.9 and later in the second number's 4 series, or any second number of 5 or more;
    // ver1 is not checked.
    return (r.ver2 == 4 && r.ver3 >= 9) || r.ver2 >= 5;
}

QString macText(const std::array<quint8, 6> &mac)
{
    QStringList parts;
    for (quint8 b : mac)
        parts << Hex2(b);
    return parts.join(':');
}

bool hostNameAllowed(const QString &name)
{
    // An empty name is accepted. Otherwise the first character must be an ASCII letter and the
    // rest letters, digits, '.', '-' or '_'. So "ROOM-1" passes and "1ROOM" fails.
    if (name.isEmpty())
        return true;
    auto letter = [](QChar c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    };
    if (!letter(name[0]))
        return false;
    for (QChar c : name)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-' && c != '_')
            return false;
    return true;
}

bool parseConfigReply(const QByteArray &reply, const TextCodec &codec, ModuleRecord &record)
{
    if (reply.size() < kConfigReplyMinSize)
        return false;
    // The work is done on a copy that is assigned at the end, so a short reply leaves the caller's
    // record untouched. Fields the reply does not set keep their earlier values.
    ModuleRecord r = record;
    r.ver1 = readU8(reply, OffVer1);
    r.ver2 = readU8(reply, OffVer2);
    getBlock(reply, codec, r);
    r.marker = readU32(reply, OffMarker);
    for (int i = 0; i < 6; ++i)
        r.mac[std::size_t(i)] = readU8(reply, OffMac + i);
    r.reserved4 = readU8(reply, OffReserved4);
    record = r;
    return true;
}

QByteArray buildWriteRequest(const ModuleRecord &record, const QString &password,
                             const TextCodec &codec)
{
    // Bytes 0-7, the versions, the marker and the MAC stay zero; only the block and the password
    // are written.
    QByteArray out(kWriteRequestSize, '\0');
    putBlock(out, record, codec);
    putPassword(out, OffPassword, kWriteRequestSize, password);
    return out;
}

void parseWriteRequest(const QByteArray &request, const TextCodec &codec, ModuleRecord &record,
                       QString *password)
{
    getBlock(request, codec, record);
    if (password) {
        QByteArray bytes;
        // The password runs from offset 124 to the first zero byte or the end of the request.
        for (int i = OffPassword; i < request.size() && request[i] != '\0'; ++i)
            bytes.append(request[i]);
        *password = QString::fromLatin1(bytes);
    }
}

QByteArray buildConfigReply(const ModuleRecord &record, const TextCodec &codec)
{
    QByteArray out(kConfigReplyMinSize, '\0');
    // putHeader writes the signature, then the code word becomes 0x8001 (reply bit plus command
    // 1). Bytes 6-7 are then overwritten with the record's ver1 and ver2.
    putHeader(out, 0);
    writeU16(out, 4, 0x8000 | CmdReadConfig);
    putBlock(out, record, codec);
    out[OffVer1] = char(record.ver1);
    out[OffVer2] = char(record.ver2);
    writeU32(out, OffMarker, record.marker);
    for (int i = 0; i < 6; ++i)
        out[OffMac + i] = char(record.mac[std::size_t(i)]);
    out[OffReserved4] = char(record.reserved4);
    return out;
}

GrantIpList readGrantList(const QByteArray &reply)
{
    GrantIpList list;
    // count is capped at kWireEntries. Entries are read until a zero size or the end of the
    // buffer, whatever count says.
    list.count = std::min<quint8>(readU8(reply, 8), GrantIpList::kWireEntries);
    list.on = readU8(reply, 9);
    for (int i = 0; i < GrantIpList::kWireEntries; ++i) {
        const int at = kGrantEntriesAt + i * kGrantEntrySize;
        if (at + kGrantEntrySize > reply.size())
            break;
        const quint8 size = readU8(reply, at);
        if (size == 0)
            break;
        list.entries[std::size_t(i)] = {size, readIp(reply, at + 4)};
    }
    return list;
}

QByteArray buildGrantRequest(const GrantIpList &list, const QString &password)
{
    QByteArray out(kGrantRequestSize, '\0');
    // Byte 8 always holds kWireEntries, not the number of entries used. Entries with a zero size
    // or address are skipped, the rest are packed from the first position, and any beyond
    // kWireEntries are dropped.
    out[8] = char(GrantIpList::kWireEntries);
    out[9] = char(list.on);
    int k = 0;
    for (const GrantIpEntry &e : list.entries) {
        if (e.size == 0 || e.ip == 0 || k == GrantIpList::kWireEntries)
            continue;
        const int at = kGrantEntriesAt + k++ * kGrantEntrySize;
        out[at] = char(e.size);
        writeIp(out, at + 4, e.ip);
    }
    putPassword(out, kGrantPasswordAt, kGrantRequestSize, password);
    return out;
}

ServerList readServerList(const QByteArray &reply, const TextCodec &codec)
{
    ServerList list;
    // count is kept as sent; every entry that fits in the reply is read, whatever count says.
    list.count = readU8(reply, 8);
    list.on = readU8(reply, 9);
    list.status1 = readU8(reply, 10);
    list.status2 = readU8(reply, 11);
    for (int i = 0; i < ServerList::kSlots; ++i) {
        const int at = kServerEntriesAt + i * kServerEntrySize;
        if (at + kServerEntrySize > reply.size())
            break;
        ServerEntry &e = list.entries[std::size_t(i)];
        e.ip = readIp(reply, at);
        e.port = readU16(reply, at + 4);
        e.start = readU8(reply, at + 6);
        e.end = readU8(reply, at + 7);
        e.name = codec.getFieldText(reply, at + 8, kServerNameWidth);
    }
    return list;
}

QByteArray buildServerRequest(const ServerList &list, const QString &password,
                              const TextCodec &codec)
{
    QByteArray out(kServerRequestSize, '\0');
    // Byte 8 always holds kSlots. Only entries blank in both address and name are skipped, so a
    // named entry with address 0 is still sent; the rest are packed from the first position.
    out[8] = char(ServerList::kSlots);
    out[9] = char(list.on);
    int k = 0;
    for (const ServerEntry &e : list.entries) {
        if (e.ip == 0 && e.name.trimmed().isEmpty())
            continue;
        const int at = kServerEntriesAt + k++ * kServerEntrySize;
        writeIp(out, at, e.ip);
        writeU16(out, at + 4, e.port);
        out[at + 6] = char(e.start);
        out[at + 7] = char(e.end);
        codec.putFieldText(out, at + 8, kServerNameWidth, e.name.trimmed());
    }
    putPassword(out, kServerPasswordAt, kServerRequestSize, password);
    return out;
}

QByteArray buildGrantReply(const GrantIpList &list)
{
    // Unlike the request, entries with address 0 are kept, and the list's own count goes into byte
    // 8.
    QByteArray out(kGrantRequestSize, '\0');
    putHeader(out, 0);
    writeU16(out, 4, 0x8000 | CmdReadGrantList);
    out[8] = char(list.count);
    out[9] = char(list.on);
    int k = 0;
    for (const GrantIpEntry &e : list.entries) {
        if (e.size == 0 || k == GrantIpList::kWireEntries)
            continue;
        const int at = kGrantEntriesAt + k++ * kGrantEntrySize;
        out[at] = char(e.size);
        writeIp(out, at + 4, e.ip);
    }
    return out;
}

QByteArray buildServerReply(const ServerList &list, const TextCodec &codec)
{
    // Reuses the request layout without a password, then replaces the header, count and status
    // bytes and cuts the buffer at the password offset, leaving 204 bytes.
    QByteArray out = buildServerRequest(list, QString(), codec);
    putHeader(out, 0);
    writeU16(out, 4, 0x8000 | CmdReadServerList);
    out[8] = char(list.count);
    out[10] = char(list.status1);
    out[11] = char(list.status2);
    out.resize(kServerPasswordAt);
    return out;
}

// --- the editor ----------------------------------------------------------------------------

QStringList paramEntries(bool with7E1)
{
    // Positions 0-2 match parity 0-2 (N, O, E). Prepending 7,E,1 moves them down by one, which
    // applyEditor undoes through paramListHas7E1.
    QStringList list{"8,N,1", "8,O,1", "8,E,1"};
    if (with7E1)
        list.prepend("7,E,1");
    return list;
}

// The record is taken by reference because server-plus-MyLink mode forces myLink to 1 in the
// record itself; editorValuesOf passes a copy, so its record stays unchanged.
EditorView showRecord(ModuleRecord &record, const GrantIpList &grants)
{
    EditorView v;
    v.host = record.host.trimmed();
    v.hostInUse = record.status & kStatusNameInUse;
    v.ipText = LongToIp(record.ip) + (record.dhcp == 0 ? " (Fixed)" : "");
    switch (record.tcpMode) {
    case TcpClient:
        v.modeText = "Client";
        break;
    case TcpServerMyLink:
        v.modeText = "Server + MyLink";
        break;
    default:
        // Any tcpMode other than client or server-plus-MyLink is shown as a server.
        v.modeText = grants.on ? "Server (Grant)" : "Server";
        break;
    }
    v.protocolPosition = protocolPositionOfCode(record.protocol);
    if (record.tcpMode == TcpServerMyLink)
        record.myLink = 1;
    // The port travels as 16 bits; ports above 32767 are no negative numbers to the user.
    v.port = quint16(record.port);
    v.baudText = QString::number(record.baudRate);
    const bool sevenBits = record.dataBits == 7;
    v.paramEntries = paramEntries(sevenBits);
    // A format the list does not have is shown as itself and stays chosen.
    v.paramPosition = sevenBits ? 0 : (record.parity <= 2 ? record.parity : 0);
    if (!serialFormatListed(record)) {
        // For example, 8 data bits, parity 2 and 2 stop bits is not listed, so "8,E,2" is appended
        // and selected. A parity above 2 is shown as its number.
        static const char kParity[] = "NOE";
        const QString parity =
            record.parity <= 2 ? QString(QChar(kParity[record.parity])) : QString::number(record.parity);
        v.keptParamText =
            QStringLiteral("%1,%2,%3").arg(record.dataBits).arg(parity).arg(record.stopBits);
        v.paramEntries << v.keptParamText;
        v.paramPosition = int(v.paramEntries.size()) - 1;
    }
    v.remark = record.remark.trimmed();
    v.internetCfg = record.internetCfg != 0;
    v.versionText = versionText(record);
    return v;
}

EditorValues editorValuesOf(const ModuleRecord &record, const GrantIpList &grants)
{
    ModuleRecord copy = record;
    const EditorView view = showRecord(copy, grants);
    EditorValues v;
    v.host = view.host;
    v.protocolPosition = view.protocolPosition;
    v.port = view.port;
    v.baudRate = record.baudRate;
    // This tells from the list whether 7,E,1 was prepended, so applyEditor can move paramPosition
    // back.
    v.paramListHas7E1 = view.paramEntries.value(0) == "7,E,1";
    v.paramPosition = view.paramPosition;
    // The serial format of a protocol the list does not offer goes back as read, like the
    // protocol itself.
    v.keepSerialFormat = !view.keptParamText.isEmpty() ||
                         !protocolOffered(record, protocolPositionOfCode(record.protocol));
    v.remark = view.remark;
    v.internetCfg = view.internetCfg;
    v.dhcp = record.dhcp != 0;
    v.ip = record.ip;
    v.mask = record.mask;
    v.gateway = record.gateway;
    v.tcpMode = record.tcpMode;
    v.grantOn = grants.on != 0;
    v.myLinkIp = record.myLinkIp;
    return v;
}

// Only these fields are reset; the addresses, baud rate, serial position and myLinkIp keep their
// current values.
void applyDefaults(EditorValues &v)
{
    v.host.clear();
    v.protocolPosition = 0;
    v.dhcp = true;
    v.tcpMode = TcpServer;
    v.grantOn = false;
    v.port = 1000;
    v.remark.clear();
    v.internetCfg = false;
}

ApplyResult checkHostName(const EditorValues &values, QString *message)
{
    // Only the character rule is checked here; the length is cut later by applyEditor to
    // kHostMaxChars.
    if (hostNameAllowed(values.host.toUpper()))
        return ApplyResult::Applied;
    if (message)
        *message = texts::text(texts::HostNameRule);
    return ApplyResult::HostNameRefused;
}

bool needsNameQuery(const ModuleRecord &record, const EditorValues &values, bool serial)
{
    const QString name = values.host.trimmed().toUpper();
    // Both names are trimmed and upper-cased before comparing, so changing only case or spaces
    // needs no query. An empty name, or any serial connection, never needs one.
    return !name.isEmpty() && name != record.host.trimmed().toUpper() && !serial;
}

void applyEditor(ModuleRecord &r, const EditorValues &v)
{
    r.dhcp = v.dhcp ? 1 : 0;
    r.ip = v.ip;
    r.mask = v.mask;
    r.gateway = v.gateway;
    r.myLinkIp = v.myLinkIp;
    // The host is stored trimmed, upper-cased and cut to kHostMaxChars, so mixed case typed by the
    // user never reaches the module.
    r.host = v.host.trimmed().toUpper().left(kHostMaxChars);
    r.tcpMode = v.tcpMode;
    // A protocol the list does not know goes back as the module gave it, and with it its serial
    // format.
    const bool keptProtocol = !isListedProtocolPosition(v.protocolPosition);
    if (!keptProtocol)
        r.protocol = qint16(protocolCodeOfPosition(v.protocolPosition));
    r.myLink = v.tcpMode == TcpServerMyLink ? 1 : 0;
    r.client = v.tcpMode == TcpClient ? 1 : 0;
    r.port = qint16(v.port);
    // reserved2 and reserved3 are forced to 1 and 0 on every apply, and reserved1 to 0 below,
    // whatever the module sent.
    r.reserved2 = 1;
    r.reserved3 = 0;
    r.baudRate = v.baudRate;
    if (keptProtocol || v.keepSerialFormat) {
        // data bits, parity and stop bits as read
    } else if (r.protocol >= ProtoModbusTcp && r.protocol <= ProtoPwUdp) {
        r.dataBits = 8;
        // With "7,E,1" in front the 8-bit entries sit one further down the list.
        const int position = v.paramPosition - (v.paramListHas7E1 ? 1 : 0);
        r.parity = quint8(std::clamp(position, 0, 2));
    } else {
        r.dataBits = 7;
        r.parity = 2;
    }
    if (!keptProtocol && !v.keepSerialFormat)
        r.stopBits = 1;
    r.reserved1 = 0;
    r.remark = v.remark.left(kRemarkMaxChars);
    r.internetCfg = v.internetCfg ? 1 : 0;
    // Every applied record gets kRecordMarker, whatever marker parseConfigReply read from the
    // module.
    r.marker = kRecordMarker;
}

} // namespace modcfg
