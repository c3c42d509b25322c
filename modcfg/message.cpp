/*
 * Builds and reads the configuration protocol's messages as plain byte arrays. It holds the
 * command table with each command's network length and request size, writes headers, classifies
 * reply status words and gives the user texts for errors. It also has the byte-level field helpers
 * that every encoder uses. All readers go through byteAt, so an offset outside the buffer reads as
 * zero instead of failing, and setByte grows the buffer to fit each write. Integers are stored
 * high byte first; addresses are stored with the lowest byte first, in dotted order.
 */
#include "modcfg/message.h"

#include "modcfg/texts.h"

#include <QStringList>

namespace modcfg {

namespace {

// Each row is, in order, the command code, its network length and its request buffer size.
constexpr CommandLayout kCommands[] = {
    {CmdReadConfig, 136, 137},      {CmdWriteConfig, 134, 135},
    {CmdReadPassword, 0, 0},        {CmdChangePassword, 136, 0},
    {CmdReadGrantList, 136, 0},     {CmdWriteGrantList, 136, 137},
    {CmdReadServerList, 212, 221},  {CmdWriteServerList, 212, 213},
    {CmdSetLinkSpeed, 0, 137},
};

// Bit 15 marks any reply, and 0x7F00 holds the error flags. The password flag is tested before the
// short-data flag, so 0x8001 is Good and 0x8500 is WrongPassword, because the 0x0100 test comes
// first.
constexpr quint16 kReplyBit = 0x8000;
constexpr quint16 kErrorFlags = 0x7F00;
constexpr quint16 kWrongPasswordFlag = 0x0100;
constexpr quint16 kNotEnoughFlag = 0x0400;

// Negative offsets and offsets past the end read as 0. This is where readU8, readU16, readU32 and
// readIp get their zero-past-the-end behaviour.
quint8 byteAt(const QByteArray &bytes, int offset)
{
    return offset >= 0 && offset < bytes.size() ? quint8(bytes[offset]) : 0;
}

// A negative offset is silently ignored. An offset past the end grows the buffer with zero bytes,
// so a write never fails but may make the message longer.
void setByte(QByteArray &bytes, int offset, quint8 value)
{
    if (offset < 0)
        return;
    if (offset >= bytes.size())
        bytes.resize(offset + 1, '\0');
    bytes[offset] = char(value);
}

// right(digits) keeps only the lowest digits and rightJustified pads short values. So hex(0x12345,
// 4) gives "2345" and hex(0xA, 2) gives "0A".
QString hex(quint32 value, int digits)
{
    return QString::number(value, 16).toUpper().rightJustified(digits, '0').right(digits);
}

} // namespace

// Scans the rows in order and returns the first whose code matches; a code with no row gives
// nullptr.
const CommandLayout *commandLayout(int code)
{
    for (const CommandLayout &c : kCommands)
        if (c.code == code)
            return &c;
    return nullptr;
}

int serialTimeoutMs(int code)
{
    // Any code not listed here, unknown ones included, falls through to the short 100 ms.
    switch (code) {
    case 2: case 4: case 6: case 12: case 14:
        return 750;
    default:
        return 100;
    }
}

// The buffer only grows, never shrinks, so a request already sized for its command keeps its bytes
// after offset 7. The version word 0x0100 goes out as the bytes 01 00.
void putHeader(QByteArray &request, int code)
{
    if (request.size() < kHeaderSize)
        request.resize(kHeaderSize, '\0');
    for (int i = 0; i < 4; ++i)
        request[i] = char(kSignature[std::size_t(i)]);
    writeU16(request, 4, quint16(code));
    writeU16(request, 6, 0x0100);
}

QByteArray networkPayload(const QByteArray &request, int length)
{
    // left() cuts a longer buffer to the network length, so bytes past it are never put into the
    // echo payload.
    QByteArray payload = request.left(length);
    if (payload.size() < length)
        payload.resize(length, '\0');
    return payload;
}

bool hasSignature(const QByteArray &message)
{
    if (message.size() < 4)
        return false;
    for (int i = 0; i < 4; ++i)
        if (quint8(message[i]) != kSignature[std::size_t(i)])
            return false;
    return true;
}

// A reply of 5 bytes or fewer gives nullopt, not a zero-filled word read through readU16.
std::optional<quint16> statusWord(const QByteArray &reply)
{
    if (reply.size() < 6)
        return std::nullopt;
    return readU16(reply, 4);
}

ReplyStatus classifyReply(const QByteArray &reply)
{
    const auto word = statusWord(reply);
    // The tests run in a fixed order: reply bit, then any error flag, then password, then short
    // data. Any other error bit, e.g. 0x8200, ends as GeneralError.
    if (!word || !(*word & kReplyBit))
        return ReplyStatus::NotReply;
    if (!(*word & kErrorFlags))
        return ReplyStatus::Good;
    if (*word & kWrongPasswordFlag)
        return ReplyStatus::WrongPassword;
    if (*word & kNotEnoughFlag)
        return ReplyStatus::NotEnoughData;
    return ReplyStatus::GeneralError;
}

// Both NotReply and Good leave the text empty, but only Good returns true. So false with an empty
// message means no usable reply arrived.
bool CheckReply(const QByteArray &reply, QString *message)
{
    QString text;
    const ReplyStatus status = classifyReply(reply);
    switch (status) {
    case ReplyStatus::NotReply:
    case ReplyStatus::Good:
        break;
    case ReplyStatus::WrongPassword:
        text = texts::text(texts::WrongPassword);
        break;
    case ReplyStatus::NotEnoughData:
        text = texts::text(texts::DataNotEnough);
        break;
    case ReplyStatus::GeneralError:
        // The status word is shown as a signed 16-bit number, so 0x8200 appears as (-32256).
        // Reaching GeneralError guarantees statusWord has a value here.
        text = texts::text(texts::ErrorPrefix) + "(" +
               QString::number(qint16(*statusWord(reply))) + ")";
        break;
    }
    if (message)
        *message = text;
    return status == ReplyStatus::Good;
}

bool CheckModeReply(const QByteArray &reply, ModeReplyKind kind, QString *message)
{
    QString text;
    const auto word = statusWord(reply);
    bool good = false;
    // Unlike CheckReply, a missing reply does produce a text here. With error flags set, the
    // server list shows the word as four hex digits, e.g. " (H8200)".
    if (!word || !(*word & kReplyBit))
        text = texts::text(texts::RemoteNoResponse);
    else if (*word & kErrorFlags)
        text = texts::text(texts::NotSupportCommand) +
               (kind == ModeReplyKind::GrantList ? " (" + QString::number(qint16(*word))
                                                 : " (H" + Hex4(*word)) + ")";
    else
        good = true;
    if (message)
        *message = text;
    return good;
}

QString Hex2(quint32 value) { return hex(value & 0xFF, 2); }
QString Hex4(quint32 value) { return hex(value & 0xFFFF, 4); }
QString Hex8(quint32 value) { return hex(value, 8); }

quint32 IpToLong(const QString &text, bool *ok)
{
    const QStringList parts = text.trimmed().split('.');
    quint32 value = 0;
    bool good = parts.size() == 4;
    for (int i = 0; good && i < 4; ++i) {
        bool numberOk = false;
        const uint n = parts[i].toUInt(&numberOk);
        good = numberOk && n <= 255 && !parts[i].isEmpty();
        value |= quint32(n & 0xFF) << (8 * i);
    }
    if (ok)
        *ok = good;
    return good ? value : 0;
}

QString LongToIp(quint32 value)
{
    // Inverse of IpToLong: prints from the lowest byte upward.
    return QStringLiteral("%1.%2.%3.%4")
        .arg(value & 0xFF)
        .arg((value >> 8) & 0xFF)
        .arg((value >> 16) & 0xFF)
        .arg((value >> 24) & 0xFF);
}

quint32 readIp(const QByteArray &bytes, int offset)
{
    // The byte at `offset` becomes the lowest byte, matching IpToLong. A buffer that ends early
    // yields zeros for the missing octets.
    return quint32(byteAt(bytes, offset)) | quint32(byteAt(bytes, offset + 1)) << 8 |
           quint32(byteAt(bytes, offset + 2)) << 16 | quint32(byteAt(bytes, offset + 3)) << 24;
}

void writeIp(QByteArray &bytes, int offset, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        setByte(bytes, offset + i, quint8(value >> (8 * i)));
}

quint8 readU8(const QByteArray &bytes, int offset) { return byteAt(bytes, offset); }

quint16 readU16(const QByteArray &bytes, int offset)
{
    // High byte first. readU32 and writeU32 are built on this pair, so they are big-endian as
    // well.
    return quint16(byteAt(bytes, offset) << 8 | byteAt(bytes, offset + 1));
}

quint32 readU32(const QByteArray &bytes, int offset)
{
    return quint32(readU16(bytes, offset)) << 16 | readU16(bytes, offset + 2);
}

void writeU16(QByteArray &bytes, int offset, quint16 value)
{
    setByte(bytes, offset, quint8(value >> 8));
    setByte(bytes, offset + 1, quint8(value));
}

void writeU32(QByteArray &bytes, int offset, quint32 value)
{
    writeU16(bytes, offset, quint16(value >> 16));
    writeU16(bytes, offset + 2, quint16(value));
}

// Unlike setByte, this never grows the buffer. Writing stops at `end`, at the buffer's size or
// after the last character, whichever comes first. Nothing after the last character is written, so
// any zeros after a short password must already be in the caller's buffer.
int putPassword(QByteArray &bytes, int offset, int end, const QString &password)
{
    const QByteArray latin = password.toLatin1();
    int stored = 0;
    for (int i = 0; i < latin.size() && offset + i < end && offset + i < bytes.size(); ++i) {
        bytes[offset + i] = latin[i];
        ++stored;
    }
    return stored;
}

} // namespace modcfg
