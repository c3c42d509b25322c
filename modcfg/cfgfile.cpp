/*
 * Converts a module configuration to and from its binary *.CFG image and reads and writes such
 * files. Writer appends little-endian numbers and space-padded text fields. Reader walks a byte
 * array the same way and returns 0 past its end. Encoding writes only the list entries in use,
 * each preceded by its count. Decoding first checks the size and both counts against the raw
 * bytes, then parses into a copy and commits it only on success. checkConfigFile applies the
 * editor's rules one by one and reports the first failure.
 */
#include "modcfg/cfgfile.h"

#include "modcfg/texts.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>

namespace modcfg {

namespace {

// The signature is the first thing written, and decoding rejects any file whose first four bytes
// differ from it.
constexpr quint32 kFileSignature = 0x26204393;
constexpr int kServerNameWidth = 16;

class Writer
{
public:
    void u8(quint8 v) { m_bytes.append(char(v)); }
    // The low byte goes first. For example, u16(0x1234) appends 0x34 and then 0x12, and u32 puts
    // its low half first in the same way.
    void u16(quint16 v) { u8(quint8(v)); u8(quint8(v >> 8)); }
    void u32(quint32 v) { u16(quint16(v)); u16(quint16(v >> 16)); }
    void text(const QString &t, int width, const TextCodec &codec)
    {
        // The field starts as all spaces, and the codec's bytes are copied up to the first zero
        // byte or the full width. A short text therefore ends in spaces rather than zeros, as the
        // format requires.
        QByteArray field(width, ' ');
        QByteArray scratch;
        codec.putFieldText(scratch, 0, width, t);
        for (int i = 0; i < width && scratch[i] != '\0'; ++i)
            field[i] = scratch[i];
        m_bytes.append(field);
    }
    QByteArray bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

class Reader
{
public:
    explicit Reader(const QByteArray &bytes) : m_bytes(bytes) {}
    bool has(int n) const { return m_at + n <= m_bytes.size(); }
    // A read past the end yields 0 and does not advance. u16 and u32 are built from u8, so they
    // also read zeros for the missing bytes.
    quint8 u8() { return m_at < m_bytes.size() ? quint8(m_bytes[m_at++]) : 0; }
    quint16 u16() { const quint16 lo = u8(); return quint16(lo | u8() << 8); }
    quint32 u32() { const quint32 lo = u16(); return lo | quint32(u16()) << 16; }
    QString text(int width, const TextCodec &codec)
    {
        const QString t = codec.getFieldText(m_bytes, m_at, width);
        m_at += width;
        return t;
    }

private:
    // The bytes are held by reference, so the array must outlive the Reader.
    const QByteArray &m_bytes;
    int m_at = 0;
};

// Host names are ASCII (hostNameAllowed); a loaded file may still hold other bytes, which
// are kept as they are so that saving what was loaded gives the same file again (a full
// upper-casing would turn a stray "\u00df" into two letters and shift the field).
QString asciiUpper(QString text)
{
    for (QChar &c : text)
        if (c >= 'a' && c <= 'z')
            c = QChar(c.unicode() - 'a' + 'A');
    return text;
}

// A grant slot counts only when both its size and its address are nonzero. A server slot counts
// when it has either an address or a non-blank name.
bool grantEntryUsed(const GrantIpEntry &e) { return e.size != 0 && e.ip != 0; }
bool serverEntryUsed(const ServerEntry &e) { return e.ip != 0 || !e.name.trimmed().isEmpty(); }

} // namespace

QByteArray encodeConfigFile(const ConfigFile &file, const TextCodec &codec)
{
    const ModuleRecord &r = file.record;
    Writer w;
    w.u32(kFileSignature);
    w.u8(r.ver1);
    w.u8(r.ver2);
    w.u16(r.ver3);
    w.u32(r.ip);
    w.u32(r.mask);
    w.u32(r.gateway);
    w.u32(quint32(r.baudRate));
    w.u8(r.dhcp);
    w.u8(r.internetCfg);
    w.u8(r.tcpMode);
    // In mode TcpServerMyLink the MyLink byte is written as 1 whatever the record holds.
    w.u8(r.tcpMode == TcpServerMyLink ? 1 : r.myLink);
    w.u16(quint16(r.protocol));
    w.u16(quint16(r.port));
    w.u32(r.addr2);
    w.u8(r.parity);
    w.u8(r.dataBits);
    w.u8(r.stopBits);
    w.u8(r.reserved1);
    w.u8(r.reserved2);
    // The client byte is derived from the mode instead of copied from the record: it is 1 for
    // TcpClient and 0 otherwise.
    w.u8(r.tcpMode == TcpClient ? 1 : 0);
    w.u32(r.myLinkIp);
    w.text(asciiUpper(r.host.trimmed()), kHostWidth, codec);
    w.text(QString(), kName2Width, codec);
    w.text(r.remark, kRemarkWidth, codec);

    // Unused slots are skipped both when counting and when writing, so the count always matches
    // the entries that follow it.
    int grants = 0;
    for (const GrantIpEntry &e : file.grants.entries)
        grants += grantEntryUsed(e);
    w.u8(quint8(grants));
    w.u8(file.grants.on);
    for (const GrantIpEntry &e : file.grants.entries) {
        if (!grantEntryUsed(e))
            continue;
        w.u32(e.ip);
        w.u8(e.size);
        // These three zero bytes pad each grant entry to 8 bytes, the stride that decoding
        // assumes.
        w.u8(0);
        w.u16(0);
    }
    int servers = 0;
    for (const ServerEntry &e : file.servers.entries)
        servers += serverEntryUsed(e);
    w.u8(quint8(servers));
    for (const ServerEntry &e : file.servers.entries) {
        if (!serverEntryUsed(e))
            continue;
        w.u32(e.ip);
        w.u16(e.port);
        w.u8(e.start);
        w.u8(e.end);
        w.text(e.name.trimmed(), kServerNameWidth, codec);
    }
    return w.bytes();
}

bool decodeConfigFile(const QByteArray &bytes, const TextCodec &codec, ConfigFile &into,
                      QString *error)
{
    auto refuse = [&] {
        if (error)
            *error = texts::text(texts::WrongFileFormat);
        return false;
    };
    // Both counts are read straight from the raw bytes so that every length is known before
    // parsing begins. For example, 2 grants put the server count at byte 112 + 16 = 128. Three
    // servers then need 128 + 1 + 3 × 24 = 201 bytes, and a shorter file is refused.
    if (bytes.size() < kCfgMinSize)
        return refuse();
    const int grantCount = quint8(bytes[110]);
    if (grantCount > GrantIpList::kSlots)
        return refuse();
    const int serverCountAt = 112 + 8 * grantCount;
    if (serverCountAt >= bytes.size())
        return refuse();
    const int serverCount = quint8(bytes[serverCountAt]);
    if (serverCount > ServerList::kSlots || serverCountAt + 1 + 24 * serverCount > bytes.size())
        return refuse();

    Reader in(bytes);
    if (in.u32() != kFileSignature)
        return refuse();
    // Parsing works on a copy so that a refusal leaves `into` as it was. Record fields this
    // function does not read keep the values they already had in `into`.
    ConfigFile f = into;
    ModuleRecord &r = f.record;
    r.ver1 = in.u8();
    r.ver2 = in.u8();
    r.ver3 = quint8(in.u16());
    r.ip = in.u32();
    r.mask = in.u32();
    r.gateway = in.u32();
    r.baudRate = qint32(in.u32());
    r.dhcp = in.u8();
    r.internetCfg = in.u8();
    r.tcpMode = in.u8();
    r.myLink = in.u8();
    r.protocol = qint16(in.u16());
    r.port = qint16(in.u16());
    r.addr2 = in.u32();
    r.parity = in.u8();
    r.dataBits = in.u8();
    r.stopBits = in.u8();
    r.reserved1 = in.u8();
    r.reserved2 = in.u8();
    r.client = in.u8();
    r.myLinkIp = in.u32();
    r.host = in.text(kHostWidth, codec);
    r.name2 = in.text(kName2Width, codec);
    r.remark = in.text(kRemarkWidth, codec);

    // Both lists are reset before filling, so slots beyond the stored counts hold default entries
    // and not old data.
    f.grants = GrantIpList{};
    f.grants.count = quint8(in.u8());
    f.grants.on = in.u8();
    for (int i = 0; i < grantCount; ++i) {
        GrantIpEntry &e = f.grants.entries[std::size_t(i)];
        e.ip = in.u32();
        e.size = in.u8();
        in.u8();
        in.u16();
    }
    f.servers = ServerList{};
    f.servers.count = in.u8();
    for (int i = 0; i < serverCount; ++i) {
        ServerEntry &e = f.servers.entries[std::size_t(i)];
        e.ip = in.u32();
        e.port = in.u16();
        e.start = in.u8();
        e.end = in.u8();
        e.name = in.text(kServerNameWidth, codec).trimmed();
    }
    into = f;
    return true;
}

QString checkConfigFile(const ConfigFile &file)
{
    const ModuleRecord &r = file.record;
    // Only the trailing padding spaces are removed, so leading spaces still count toward the
    // length limits.
    auto rightTrimmed = [](QString t) {
        while (!t.isEmpty() && t.back() == ' ')
            t.chop(1);
        return t;
    };
    const QString host = rightTrimmed(r.host);
    if (host.size() > kHostMaxChars)
        return QStringLiteral("host name: no terminator within %1 characters").arg(kHostMaxChars);
    if (!hostNameAllowed(host.trimmed()))
        return "host name \"" + host.trimmed() + "\": " + texts::text(texts::HostNameRule);
    if (rightTrimmed(r.remark).size() > kRemarkMaxChars)
        return QStringLiteral("remark: longer than %1 characters").arg(kRemarkMaxChars);
    if (r.tcpMode > TcpServerMyLink)
        return QStringLiteral("mode: %1 is none of 0 (server), 1 (client), 2 (server with MyLink)")
            .arg(r.tcpMode);
    if (r.tcpMode == TcpServerMyLink && r.myLink != 1)
        return QStringLiteral("MyLink: %1 in mode 2 (server with MyLink), which needs 1").arg(r.myLink);
    if (r.tcpMode == TcpServerMyLink && r.myLinkIp == 0)
        return "MyLink address: Null myLink IP!";
    if (r.protocol < ProtoOltanTcp || r.protocol > ProtoPwUdp)
        return QStringLiteral("protocol: code %1 is none of 0 to 4").arg(r.protocol);
    if ((r.protocol == ProtoModbusTcp || r.protocol == ProtoModbusUdp) && r.tcpMode != TcpServer)
        return "protocol: Modbus runs in server mode only";
    if (r.dataBits != 7 && r.dataBits != 8)
        return QStringLiteral("data bits: %1 is neither 7 nor 8").arg(r.dataBits);
    if (r.parity > 2)
        return QStringLiteral("parity: %1 is none of 0 (none), 1 (odd), 2 (even)").arg(r.parity);
    // The port is read as unsigned. A stored -1 is port 65535 and passes; only 0 is refused.
    if (quint16(r.port) == 0)
        return "port: 0 is no port (1 to 65535)";
    // In client mode at least one server must have an address. In the other modes, a grant list
    // that is switched on must have at least one slot in use.
    if (r.tcpMode == TcpClient &&
        std::none_of(file.servers.entries.begin(), file.servers.entries.end(),
                     [](const ServerEntry &e) { return e.ip != 0; }))
        return "server list: Null Server IP!";
    if (r.tcpMode != TcpClient && file.grants.on &&
        std::none_of(file.grants.entries.begin(), file.grants.entries.end(),
                     [](const GrantIpEntry &e) { return e.size != 0 && e.ip != 0; }))
        return "grant list: Null Open IP!";
    return {};
}

bool WriteConfigFile(const QString &path, const ConfigFile &file, const TextCodec &codec,
                     QString *error)
{
    // QSaveFile writes to a temporary file and replaces the target only on commit. A failure at
    // open, write or commit leaves any existing file as it was and reports the file's error text.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(encodeConfigFile(file, codec)) < 0 ||
        !out.commit()) {
        if (error)
            *error = out.errorString();
        return false;
    }
    return true;
}

bool ReadConfigBytes(const QString &path, QByteArray &bytes, QString *error)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        if (error)
            *error = texts::text(texts::FileOpenFailed) + in.errorString();
        return false;
    }
    // A configuration file is a few hundred bytes; anything far larger is not one.
    bytes = in.read(64 * 1024);
    return true;
}

bool ReadConfigFile(const QString &path, const TextCodec &codec, ConfigFile &into,
                    QString *error)
{
    QByteArray bytes;
    // Decoding runs only after a successful read, so `into` stays unchanged on either failure.
    return ReadConfigBytes(path, bytes, error) && decodeConfigFile(bytes, codec, into, error);
}

} // namespace modcfg
