#pragma once

// The PX-ENET configuration protocol: one request message and one reply message per exchange,
// the same bytes over ICMP echo and over the serial line.
//
//   offset 0  4 bytes  signature 26 20 43 93
//   offset 4  2 bytes  request: command code; reply: status word (high byte first)
//   offset 6  2 bytes  request: version word 0x0100; reply of command 1: firmware version
//   offset 8  ...      command data
//
// A request buffer is sized per command (the serial line sends all of it, the network only the
// command's network length). Nothing here does I/O.

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace modcfg {

inline constexpr std::array<quint8, 4> kSignature{0x26, 0x20, 0x43, 0x93};
inline constexpr int kHeaderSize = 8;
inline constexpr int kReplyBufferSize = 313; // what most callers size the reply buffer to

enum Command : int {
    CmdReadConfig = 1,
    CmdWriteConfig = 2,
    CmdReadPassword = 5,
    CmdChangePassword = 6,
    CmdReadGrantList = 7,
    CmdWriteGrantList = 8,
    CmdReadServerList = 11,
    CmdWriteServerList = 12,
    CmdSetLinkSpeed = 14,
};

struct CommandLayout {
    int code;
    int networkLength; // bytes of message in the echo payload; 0 = serial only
    int sendSize;      // size the request buffer is set to; 0 = the previous size is kept
};

// The command table; nullptr for a code the module does not know.
const CommandLayout *commandLayout(int code);

// Serial reply time-out: 750 ms for the writing commands 2, 4, 6, 12 and 14, else 100 ms.
int serialTimeoutMs(int code);

// Writes signature, command code and version word into bytes 0..7 (grows a shorter buffer).
void putHeader(QByteArray &request, int code);

// The first `length` bytes of the request, zero-padded when the buffer is shorter: what one
// echo request carries.
QByteArray networkPayload(const QByteArray &request, int length);

bool hasSignature(const QByteArray &message);

// The reply's status word; nullopt when the reply is too short to hold one.
std::optional<quint16> statusWord(const QByteArray &reply);

enum class ReplyStatus {
    NotReply,      // too short or bit 15 clear
    Good,          // a reply without error flags
    WrongPassword, // 0x0100
    NotEnoughData, // 0x0400
    GeneralError,  // any other bit of 0x7F00
};

ReplyStatus classifyReply(const QByteArray &reply);

// The reply check of every transaction: true for a good reply; otherwise false and, where the
// reply carries error flags, the message a user is shown in `message` (empty for no reply).
bool CheckReply(const QByteArray &reply, QString *message);

// The mode dialog's own checks: "Remote no response!" without bit 15, "Not Support this
// Command! (" + decimal + ")" for the grant list and "(H" + hexadecimal + ")" for the server
// list when error flags are set.
enum class ModeReplyKind { GrantList, ServerList };
bool CheckModeReply(const QByteArray &reply, ModeReplyKind kind, QString *message);

// Upper-case hexadecimal with leading zeros.
QString Hex2(quint32 value);
QString Hex4(quint32 value);
QString Hex8(quint32 value);

// Addresses held as 32-bit values whose lowest byte is the first octet.
quint32 IpToLong(const QString &text, bool *ok = nullptr);
QString LongToIp(quint32 value);
// The numeric form QHostAddress and the socket API use (first octet most significant).
inline quint32 ipToHostOrder(quint32 ip)
{
    return (ip & 0xFF) << 24 | (ip >> 8 & 0xFF) << 16 | (ip >> 16 & 0xFF) << 8 | ip >> 24;
}
inline quint32 ipFromHostOrder(quint32 v) { return ipToHostOrder(v); }

// Four bytes in dotted order at `offset` (zero bytes past the end of `bytes`).
quint32 readIp(const QByteArray &bytes, int offset);
void writeIp(QByteArray &bytes, int offset, quint32 value);

// Big-endian fields of the wire; readers give 0 past the end of `bytes`.
quint16 readU16(const QByteArray &bytes, int offset);
quint32 readU32(const QByteArray &bytes, int offset);
quint8 readU8(const QByteArray &bytes, int offset);
void writeU16(QByteArray &bytes, int offset, quint16 value);
void writeU32(QByteArray &bytes, int offset, quint32 value);

// Password bytes (one byte per character, Latin-1) from `offset`, never past `end` or the
// buffer. Returns how many bytes were stored.
int putPassword(QByteArray &bytes, int offset, int end, const QString &password);

} // namespace modcfg
