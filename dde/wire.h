#pragma once

// The messages of one conversation on a service socket, and their framing.
//
// Frame: 32-bit little-endian body length, then the body:
//   u8 type, u32 sequence, u32 arg, u16 format, u64 token,
//   u8 length + bytes of name1, u8 length + bytes of name2,
//   u32 length + bytes of data, u16 pair count + (u8 length + bytes) x 2 per pair.
// All integers little-endian. Names are 1..255 bytes where a type needs them and empty where
// it does not; a body with anything left over, a field running past its end, a type the
// receiving side does not expect or a body over kMaxBody is malformed, and the receiver
// closes the conversation.
//
// Client -> server: Connect (name1 service, name2 topic, token of the client instance),
//   WildConnect (optional name1 service, optional name2 topic; the connection then closes),
//   Request, AdvStart, AdvStop (name1 item, format), Poke (name1 item, format, data),
//   Execute (data). Each carries a sequence number the answer repeats.
// Server -> client: ConnectReply (arg 1 accepted, 0 refused), WildReply (pairs of service and
//   topic names), Reply (arg the status word or TRUE/FALSE; for a request arg 1 and the data
//   when there is data), AdvData (name1 item, format, data; unsolicited).

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QtGlobal>

#include <optional>

namespace dde::wire {

enum class Type : quint8 {
    Connect = 1,
    ConnectReply,
    WildConnect,
    WildReply,
    Request,
    Poke,
    Execute,
    Reply,
    AdvStart,
    AdvStop,
    AdvData,
};

constexpr qsizetype kMaxName = 255;
constexpr qsizetype kMaxBody = 1 << 20;
constexpr int kMaxPairs = 4096;

struct Message {
    Type type = Type::Reply;
    quint32 seq = 0;
    quint32 arg = 0;
    quint16 format = 0;
    quint64 token = 0;
    QByteArray name1;
    QByteArray name2;
    QByteArray data;
    QList<QPair<QByteArray, QByteArray>> pairs;
};

// Which side may receive a type.
enum class Side { Server, Client };

// The whole frame (length prefix and body) for `message`; empty when a field is over its
// bound (a name over kMaxName, too many pairs, a body over kMaxBody).
QByteArray encode(const Message &message);
// The same into `out`, whose room is kept from one frame to the next; false (and `out`
// empty) where encode gives an empty frame.
bool encodeInto(const Message &message, QByteArray &out);

// Result of taking one frame off the front of a receive buffer.
enum class Parse { Complete, NeedMore, Malformed };

// Decodes the frame that starts at `*pos` of `buffer` into `out` for the receiving side
// `side` and moves `*pos` past it when the frame is complete. NeedMore leaves `*pos` as it
// was; Malformed means the conversation must close (the buffer is then of no further use).
Parse takeFrame(const QByteArray &buffer, qsizetype *pos, Side side, Message &out);

// Decodes one body (without the length prefix); false when malformed for `side`.
bool decodeBody(const char *body, qsizetype length, Side side, Message &out);

} // namespace dde::wire
