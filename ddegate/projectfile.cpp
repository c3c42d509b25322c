/*
 * Converts a project to and from the bytes of its file, and reads and saves files under a size
 * cap. Reader walks the bytes with a position and an ok flag that stays false once a read fails;
 * readChannel, readStation and readItem call it in the file's field order. Writer appends the same
 * fields in the same order through writeChannel, writeStation and writeItem, and keeps only its
 * first error. Each level writes or reads a count right before its child records, so both sides
 * must keep the same order.
 */
#include "ddegate/projectfile.h"

#include "ddegate/texts.h"

#include <QFileDevice>
#include <QFileInfo>
#include <QSaveFile>
#include <QtEndian>

#include <cstring>

namespace ddegate {

namespace {

constexpr int kSignatureSize = 8;
constexpr int kReservedSize = 8;

// Reads the little-endian body; any short or malformed read makes `ok` false and later reads
// yield defaults, so the caller checks once at the end of each record.
class Reader
{
public:
    // Holds references, so the bytes and the code page must outlive the Reader.
    Reader(const QByteArray &bytes, const CodePage &codePage)
        : m_bytes(bytes), m_codePage(codePage)
    {
    }

    bool ok() const { return m_ok; }
    qsizetype offset() const { return m_pos; }

    void skip(qsizetype n)
    {
        if (!need(n))
            return;
        m_pos += n;
    }
    std::int16_t i16()
    {
        if (!need(2))
            return 0;
        const auto v = qFromLittleEndian<qint16>(m_bytes.constData() + m_pos);
        m_pos += 2;
        return v;
    }
    std::int32_t i32()
    {
        if (!need(4))
            return 0;
        const auto v = qFromLittleEndian<qint32>(m_bytes.constData() + m_pos);
        m_pos += 4;
        return v;
    }
    char ch()
    {
        if (!need(1))
            return 0;
        return m_bytes[m_pos++];
    }
    // A counted and an optional text have the same form when read: a length, then the bytes.
    QString text()
    {
        // A negative length marks the file damaged; a length of 0 reads no bytes.
        const int length = i16();
        if (length < 0) {
            m_ok = false;
            return {};
        }
        // A length longer than the bytes left fails the Reader instead of taking fewer bytes.
        if (!need(length))
            return {};
        const QByteArray raw = m_bytes.mid(m_pos, length);
        m_pos += length;
        return m_codePage.decode(raw);
    }
    // A count of records: 0..32767.
    int count()
    {
        // Counts are signed 16-bit, so 0..32767; a negative count, such as bytes FF FF giving -1,
        // marks the file damaged and yields 0.
        const int n = i16();
        if (n < 0)
            m_ok = false;
        return m_ok ? n : 0;
    }

private:
    bool need(qsizetype n)
    {
        // Once m_ok is false every later need fails too, so one ok() check after a record covers
        // all its reads.
        if (m_ok && n >= 0 && m_bytes.size() - m_pos >= n)
            return true;
        m_ok = false;
        return false;
    }
    const QByteArray &m_bytes;
    const CodePage &m_codePage;
    qsizetype m_pos = 0;
    bool m_ok = true;
};

bool readItem(Reader &r, ItemRecord &item)
{
    item.name = r.text();
    item.address = r.i32();
    item.displayFormat = r.ch();
    item.size = r.ch();
    item.priority = r.ch();
    item.spare = r.ch();
    // Only 32-bit items get a length here; the others keep the default 0.
    if (item.size == 'L')
        item.length = 4;
    return r.ok();
}

bool readStation(Reader &r, StationRecord &station)
{
    station.name = r.text();
    station.description = r.text();
    station.stationNumber = r.i16();
    // The saved flag is read to keep the position in step but dropped, so every loaded station
    // starts disconnected.
    r.i16(); // the connected flag of the time of saving
    station.connected = 0;
    const int items = r.count();
    // Checked before resize, so a failed count never sizes the vector.
    if (!r.ok())
        return false;
    // A count larger than the records actually present fails on the first short read inside the
    // loop.
    station.items.resize(std::size_t(items));
    for (ItemRecord &item : station.items)
        if (!readItem(r, item))
            return false;
    return true;
}

bool readChannel(Reader &r, ChannelRecord &channel)
{
    channel.name = r.text();
    channel.description = r.text();
    channel.connectionType = r.ch();
    channel.reserved = r.ch();
    channel.mode = r.ch();
    channel.dataBits = r.ch();
    channel.parity = r.ch();
    channel.stopBits = r.ch();
    channel.baudRate = r.i32();
    channel.connection = r.text();
    channel.connection2 = r.text();
    const int stations = r.count();
    if (!r.ok())
        return false;
    channel.stations.resize(std::size_t(stations));
    for (StationRecord &station : channel.stations)
        if (!readStation(r, station))
            return false;
    return true;
}

class Writer
{
public:
    explicit Writer(const CodePage &codePage) : m_codePage(codePage) {}

    // The qint16 cast cuts values outside -32768..32767 to 16 bits, so callers check counts first.
    void i16(int v)
    {
        char b[2];
        qToLittleEndian<qint16>(qint16(v), b);
        m_bytes.append(b, 2);
    }
    void i32(std::int32_t v)
    {
        char b[4];
        qToLittleEndian<qint32>(v, b);
        m_bytes.append(b, 4);
    }
    void ch(char c) { m_bytes.append(c); }
    // `what` names the text in an error: "channel Line1", "item D100 of station Press" ...
    void text(const QString &t, const QString &what)
    {
        // No bytes come back when a character has no form in the code page; the text is then left
        // out and the error recorded.
        const auto bytes = m_codePage.encode(t);
        if (!bytes) {
            fail(QStringLiteral("the text \"%1\" of %2 has characters that code page %3 cannot hold")
                     .arg(t, what, m_codePage.name()));
            return;
        }
        // The length goes in a signed 16-bit field, so 32767 bytes is the most a text can hold.
        if (bytes->size() > 32767) {
            fail(QStringLiteral("a text of %1 is longer than 32767 bytes").arg(what));
            return;
        }
        i16(int(bytes->size()));
        m_bytes.append(*bytes);
    }
    void fail(const QString &error)
    {
        // Writing goes on after a failure, but writeProjectBytes drops the bytes when an error
        // exists.
        if (m_error.isEmpty())
            m_error = error;
    }
    QByteArray &bytes() { return m_bytes; }
    QString error() const { return m_error; }

private:
    const CodePage &m_codePage;
    QByteArray m_bytes;
    QString m_error;
};

void writeItem(Writer &w, const ItemRecord &item, const QString &where)
{
    w.text(item.name, QStringLiteral("an item of %1").arg(where));
    w.i32(item.address);
    w.ch(item.displayFormat);
    w.ch(item.size);
    w.ch(item.priority);
    w.ch(item.spare);
}

void writeStation(Writer &w, const StationRecord &station, const QString &channelName)
{
    const QString what = QStringLiteral("station %1 of channel %2").arg(station.name, channelName);
    w.text(station.name, what);
    w.text(station.description, what);
    w.i16(station.stationNumber);
    w.i16(station.connected);
    // The count is of live records only and exactly those are written after it, so the count
    // matches and the file has no holes.
    const int items = liveCount(station.items);
    // A count above kMaxItems (32767) would not fit the signed 16-bit field.
    if (items > kMaxItems)
        w.fail(QStringLiteral("%1 has more than %2 items").arg(what).arg(kMaxItems));
    w.i16(items);
    for (const ItemRecord &item : station.items)
        if (item.live())
            writeItem(w, item, what);
}

void writeChannel(Writer &w, const ChannelRecord &channel)
{
    const QString what = QStringLiteral("channel %1").arg(channel.name);
    w.text(channel.name, what);
    w.text(channel.description, what);
    // The six setting characters, in the order readChannel reads them.
    for (char c : {channel.connectionType, channel.reserved, channel.mode, channel.dataBits,
                   channel.parity, channel.stopBits})
        w.ch(c);
    w.i32(channel.baudRate);
    w.text(channel.connection, what);
    w.text(channel.connection2, what);
    const int stations = liveCount(channel.stations);
    if (stations > kMaxItems)
        w.fail(QStringLiteral("%1 has more than %2 stations").arg(what).arg(kMaxItems));
    w.i16(stations);
    for (const StationRecord &station : channel.stations)
        if (station.live())
            writeStation(w, station, channel.name);
}

} // namespace

ReadResult readProjectBytes(const QByteArray &bytes, const CodePage &codePage)
{
    ReadResult result;
    // Only the first 8 bytes, the signature without its terminating NUL, are compared; a 3-byte
    // file "\0ab" is Empty and "Are" is NotProject.
    if (bytes.size() >= kSignatureSize &&
        std::memcmp(bytes.constData(), kFileSignature, kSignatureSize) == 0) {
        Reader r(bytes, codePage);
        // Skips the signature and the 8 reserved bytes, which are not checked.
        r.skip(kSignatureSize + kReservedSize);
        ProjectRecord &p = result.project;
        p.name = r.text();
        p.description = r.text();
        const int channels = r.count();
        bool ok = r.ok();
        if (ok) {
            p.channels.resize(std::size_t(channels));
            // The assignment keeps ok in step with each channel, so the first failure stops the
            // loop.
            for (ChannelRecord &channel : p.channels)
                if (!(ok = readChannel(r, channel)))
                    break;
        }
        result.status = ok ? ReadStatus::Loaded : ReadStatus::Damaged;
        // The offset is the reader's position when reading stopped; bytes after the last channel
        // are not looked at.
        result.errorOffset = ok ? 0 : r.offset();
        // A damaged file gives no partial project.
        if (!ok)
            result.project = {};
        return result;
    }
    // A file too short for the signature reads as zeros past its end.
    result.status = (bytes.isEmpty() || bytes[0] == 0) ? ReadStatus::Empty : ReadStatus::NotProject;
    return result;
}

WriteResult writeProjectBytes(const ProjectRecord &project, const CodePage &codePage)
{
    Writer w(codePage);
    w.bytes().append(kFileSignature, kSignatureSize);
    w.bytes().append(QByteArray(kReservedSize, '\0'));
    const QString what = QStringLiteral("project %1").arg(project.name);
    w.text(project.name, what);
    w.text(project.description, what);
    w.i16(liveCount(project.channels));
    for (const ChannelRecord &channel : project.channels)
        if (channel.live())
            writeChannel(w, channel);
    WriteResult result;
    result.error = w.error();
    // On any error bytes stays empty, so no part of a failed project reaches a file.
    if (result.ok())
        result.bytes = std::move(w.bytes());
    return result;
}

std::optional<QByteArray> readBounded(QIODevice &file, QString *error)
{
    QByteArray bytes;
    // A pipe gives its bytes in pieces: read to its end, or to one byte past the cap.
    while (bytes.size() <= kMaxFileSize) {
        // Each read asks only for what is left up to one byte past the cap, so a 20 MiB input
        // stops after 16 MiB + 1 bytes.
        const QByteArray piece = file.read(kMaxFileSize + 1 - bytes.size());
        // An empty piece ends the loop both at end of input and on a read error; a file error is
        // told apart below.
        if (piece.isEmpty())
            break;
        bytes += piece;
    }
    // kMaxFileSize / (1024 * 1024) is 16, the cap in MiB shown in the message.
    if (bytes.size() > kMaxFileSize) {
        *error = text(kTextFileTooLarge).arg(kMaxFileSize / (1024 * 1024));
        return std::nullopt;
    }
    // Only file devices report an error here; other devices just end at the first empty read.
    if (const auto *f = qobject_cast<QFileDevice *>(&file); f && f->error() != QFileDevice::NoError) {
        *error = f->errorString();
        return std::nullopt;
    }
    return bytes;
}

std::optional<QString> unreadableFile(const QString &path)
{
    const QFileInfo info(path);
    // A missing file is not reported here, leaving that to whoever opens it.
    if (!info.exists())
        return std::nullopt;
    if (!info.isFile())
        return QStringLiteral("%1: not a regular file").arg(path);
    if (info.size() > kMaxFileSize)
        return QStringLiteral("%1: %2").arg(path, text(kTextFileTooLarge).arg(kMaxFileSize / (1024 * 1024)));
    return std::nullopt;
}

QString saveProjectFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    // QSaveFile writes to a separate file, and only commit() puts it in place of path.
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (file.write(bytes) != bytes.size()) {
        // The reason is taken before cancelWriting, which discards the partial write so the old
        // file stays.
        const QString error = file.errorString();
        file.cancelWriting();
        return error;
    }
    if (!file.commit())
        return file.errorString();
    return {};
}

} // namespace ddegate
