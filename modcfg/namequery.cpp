/*
 * Builds and parses name-service packets by hand and sends one query over UDP. Names are padded to
 * 16 characters and first-level encoded: each byte is split into two nibbles and each nibble is
 * added to 'A', giving 32 characters. Decoding reverses this for the first 15 characters and drops
 * trailing spaces. queryHostName sends what buildNameQuery makes and accepts what parseNameAnswer
 * recognises; queriedName and buildNameAnswer serve the answering side.
 */
#include "modcfg/namequery.h"

#include "modcfg/discovery.h"
#include "modcfg/message.h"
#include "modcfg/settings.h"

#include "platform/waits.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>

namespace modcfg {

namespace {

constexpr int kNameLength = 16, kEncodedLength = 32;

// Names longer than 16 bytes are cut. A space (0x20) encodes as "CA" and 'A' (0x41) as "EB".
QByteArray encodeName(const QByteArray &name)
{
    QByteArray padded = name.left(kNameLength);
    padded.append(QByteArray(kNameLength - padded.size(), ' '));
    QByteArray encoded;
    for (char c : padded) {
        encoded.append(char('A' + (quint8(c) >> 4)));
        encoded.append(char('A' + (quint8(c) & 0x0F)));
    }
    return encoded;
}

// Reads 2 × characters bytes from `offset` without checking bounds itself, so callers check the
// datagram length first.
QString decodeName(const QByteArray &bytes, int offset, int characters)
{
    QByteArray name;
    for (int i = 0; i < characters; ++i) {
        const int hi = quint8(bytes[offset + 2 * i]) - 'A';
        const int lo = quint8(bytes[offset + 2 * i + 1]) - 'A';
        name.append(char((hi & 0x0F) << 4 | (lo & 0x0F)));
    }
    while (name.endsWith(' '))
        name.chop(1);
    return QString::fromLatin1(name);
}

} // namespace

QByteArray buildNameQuery(const QString &name)
{
    if (name.isEmpty())
        return {};
    // The query is 12 header bytes, the length byte, 32 encoded bytes, a zero terminator and four
    // bytes of type and class: 50 bytes in all.
    QByteArray q(12, '\0');
    q[2] = 0x01;
    q[3] = 0x10;
    q[5] = 1; // one question
    q.append(char(kEncodedLength));
    q.append(encodeName(name.toLatin1()));
    q.append('\0');
    q.append('\0').append(char(0x20)); // NB
    q.append('\0').append(char(0x01)); // IN
    return q;
}

QString parseNameAnswer(const QByteArray &d)
{
    // Bytes 54-55 are where buildNameAnswer places the data length: 46 echoed bytes, then 4 of
    // type and class, then 4 of TTL.
    if (d.size() < 56 || quint8(d[12]) != kEncodedLength || readU16(d, 54) != 6)
        return {};
    return decodeName(d, 13, 15);
}

QString queriedName(const QByteArray &query)
{
    if (query.size() < 50 || quint8(query[12]) != kEncodedLength)
        return {};
    return decodeName(query, 13, 15);
}

QByteArray buildNameAnswer(const QByteArray &query, quint32 ip)
{
    // The first 46 bytes are the query's header and encoded name, so the answer repeats the
    // transaction and the name that was asked for.
    QByteArray a = query.left(46);
    a.resize(46, '\0');
    a[2] = char(0x85); // response, authoritative
    a[3] = 0x00;
    a[4] = 0;
    a[5] = 0; // no questions
    a[6] = 0;
    a[7] = 1; // one answer
    a.append(QByteArray::fromHex("00200001")); // NB, IN
    a.append(QByteArray::fromHex("000493E0")); // TTL
    a.append(QByteArray::fromHex("0006"));     // data length
    a.append(QByteArray::fromHex("0000"));     // flags
    QByteArray address(4, '\0');
    writeIp(address, 0, ip);
    a.append(address);
    return a;
}

QString queryHostName(const QString &name, int attempts, int waitMs)
{
    const QByteArray query = buildNameQuery(name);
    if (query.isEmpty())
        return {};
    QString destination = setting(kKeyNameQueryAddress, QString());
    if (destination.isEmpty()) {
        const quint32 local = localAddress();
        if (local == 0)
            return {};
        destination = LongToIp((local & 0x00FFFFFF) | 0xFF000000u);
    }
    const quint16 port = quint16(setting(kKeyNameQueryPort, "137").toUInt());
    QUdpSocket socket;
    if (!socket.bind(QHostAddress::AnyIPv4, 0))
        return {};
    for (int attempt = 0; attempt < attempts; ++attempt) {
        socket.writeDatagram(query, QHostAddress(destination), port);
        // Each attempt sends the query again and waits up to waitMs. Only one datagram is read per
        // attempt, so an unrelated packet uses up that attempt.
        if (!platform::waitUntil([&] { return socket.hasPendingDatagrams(); }, waitMs, true))
            continue;
        const QString answer = parseNameAnswer(socket.receiveDatagram().data());
        if (!answer.isEmpty())
            return answer;
    }
    return {};
}

} // namespace modcfg
