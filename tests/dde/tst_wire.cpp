// Framing and decoding of conversation messages: what goes out comes back, and every kind of
// damaged frame is told apart from one that is only incomplete.

#include "dde/wire.h"

#include <gtest/gtest.h>

#include <QtEndian>

using namespace dde::wire;

namespace {

// Fills only the fields that each type carries, so the round trip also checks that absent fields
// decode as empty. The seq 0x01020304 has four distinct bytes, so a byte-order mistake could not
// round-trip to the same value.
Message sample(Type type)
{
    Message m;
    m.type = type;
    m.seq = 0x01020304;
    m.format = 1;
    switch (type) {
    case Type::Connect:
        m.name1 = "ddecoreer";
        m.name2 = "System";
        m.token = 0x1122334455667788ULL;
        break;
    case Type::ConnectReply:
        m.arg = 1;
        m.token = 42;
        break;
    case Type::WildConnect:
        m.name2 = "Topic";
        break;
    case Type::WildReply:
        m.pairs = {{"ddecoreer", "A"}, {"ddecoreer", "System"}};
        break;
    case Type::Poke:
        m.name1 = "D100";
        // The length of 3 keeps the trailing zero byte in the data, which a plain C-string
        // constructor would drop.
        m.data = QByteArray("-7\0", 3);
        break;
    case Type::Execute:
        m.data = "[cmd]";
        break;
    case Type::Reply:
        m.arg = 0x8000;
        m.data = QByteArray(300, 'x');
        break;
    case Type::AdvData:
        m.name1 = "Item";
        m.data = QByteArray("12\0", 3);
        break;
    // Every remaining type between Connect and AdvData carries only an item name.
    default:
        m.name1 = "Item";
    }
    return m;
}

// Replies and advise data are decoded by the client; every other type is decoded by the server.
// The round-trip test also uses this to choose the wrong side on purpose.
Side receiverOf(Type t)
{
    switch (t) {
    case Type::ConnectReply:
    case Type::WildReply:
    case Type::Reply:
    case Type::AdvData:
        return Side::Client;
    default:
        return Side::Server;
    }
}

// Prepends a 4-byte little-endian length to any body, so tests can build frames that encode()
// would never produce.
QByteArray frameOfBody(const QByteArray &body)
{
    QByteArray f(4, '\0');
    qToLittleEndian(quint32(body.size()), f.data());
    return f + body;
}

} // namespace

TEST(Wire, EveryTypeSurvivesTheRoundTripOnItsReceivingSide)
{
    // Relies on Connect through AdvData being consecutive enum values, so every type is visited.
    for (int t = int(Type::Connect); t <= int(Type::AdvData); ++t) {
        const Message m = sample(Type(t));
        const QByteArray frame = encode(m);
        ASSERT_FALSE(frame.isEmpty()) << t;
        Message out;
        qsizetype pos = 0;
        ASSERT_EQ(takeFrame(frame, &pos, receiverOf(m.type), out), Parse::Complete) << t;
        // takeFrame moves pos past exactly one frame; pos equal to the frame size proves nothing
        // was left unread.
        EXPECT_EQ(pos, frame.size());
        EXPECT_EQ(out.type, m.type);
        EXPECT_EQ(out.seq, m.seq);
        EXPECT_EQ(out.arg, m.arg);
        EXPECT_EQ(out.token, m.token);
        EXPECT_EQ(out.name1, m.name1);
        EXPECT_EQ(out.name2, m.name2);
        EXPECT_EQ(out.data, m.data);
        EXPECT_EQ(out.pairs, m.pairs);
        // The same frame on the wrong side is a protocol fault.
        pos = 0;
        const Side other = receiverOf(m.type) == Side::Server ? Side::Client : Side::Server;
        EXPECT_EQ(takeFrame(frame, &pos, other, out), Parse::Malformed) << t;
    }
}

TEST(Wire, FramesArriveInPiecesAndBackToBack)
{
    const QByteArray a = encode(sample(Type::Request));
    const QByteArray b = encode(sample(Type::Poke));
    const QByteArray all = a + b;
    Message out;
    // Every prefix shorter than the first frame must give NeedMore and leave pos at 0, so a reader
    // can append bytes and retry from the same place.
    for (qsizetype cut = 0; cut < a.size(); ++cut) {
        qsizetype pos = 0;
        EXPECT_EQ(takeFrame(all.left(cut), &pos, Side::Server, out), Parse::NeedMore) << cut;
        EXPECT_EQ(pos, 0);
    }
    qsizetype pos = 0;
    ASSERT_EQ(takeFrame(all, &pos, Side::Server, out), Parse::Complete);
    EXPECT_EQ(out.type, Type::Request);
    ASSERT_EQ(takeFrame(all, &pos, Side::Server, out), Parse::Complete);
    EXPECT_EQ(out.type, Type::Poke);
    // After both frames, pos sits at the end, and an empty remainder is NeedMore, not Malformed.
    EXPECT_EQ(takeFrame(all, &pos, Side::Server, out), Parse::NeedMore);
}

TEST(Wire, DamagedFramesAreMalformed)
{
    // The body of a Poke frame without its length prefix, so single bytes can be altered and the
    // result reframed with frameOfBody.
    const QByteArray good = encode(sample(Type::Poke)).mid(4);
    struct Case {
        const char *what;
        QByteArray frame;
    };
    QByteArray unknown = good;
    // Byte 0 of the body is overwritten with 99, which the case list names an unknown type.
    unknown[0] = char(99);
    QByteArray longName = good;
    longName[19] = char(200); // name1 length now runs past the body
    QByteArray noItem = encode(sample(Type::Request)).mid(4);
    noItem[19] = 0; // item length 0 ...
    noItem.remove(20, 4); // ... and its bytes gone
    // These three messages are built through encode, so the test expects them to be framed and
    // then refused only by the decoder.
    Message connectNoTopic = sample(Type::Connect);
    connectNoTopic.name2.clear();
    Message dataInRequest = sample(Type::Request);
    dataInRequest.data = "x";
    Message emptyPair = sample(Type::WildReply);
    emptyPair.pairs.append(qMakePair(QByteArray("svc"), QByteArray()));
    // A bare header claiming kMaxBody + 1 bytes with no body: it must be Malformed from the length
    // alone rather than NeedMore while waiting for bytes.
    QByteArray huge(4, '\0');
    qToLittleEndian(quint32(kMaxBody + 1), huge.data());
    const Case cases[] = {
        {"unknown type", frameOfBody(unknown)},
        {"empty body", frameOfBody({})},
        {"truncated body", frameOfBody(good.left(good.size() - 3))},
        {"trailing bytes", frameOfBody(good + "z")},
        {"name past the end", frameOfBody(longName)},
        {"request without item", frameOfBody(noItem)},
        {"connect without topic", encode(connectNoTopic)},
        {"data where none belongs", encode(dataInRequest)},
        {"length over the bound", huge},
    };
    for (const Case &c : cases) {
        Message out;
        qsizetype pos = 0;
        EXPECT_EQ(takeFrame(c.frame, &pos, Side::Server, out), Parse::Malformed) << c.what;
    }
    Message out;
    qsizetype pos = 0;
    // A WildReply is decoded on the client side here; on the server side it would fail as a
    // wrong-side frame, and that would hide the empty-topic check.
    EXPECT_EQ(takeFrame(encode(emptyPair), &pos, Side::Client, out), Parse::Malformed);
}

// encode returns an empty array rather than a frame. The Reply data of exactly kMaxBody bytes is
// refused because the body also holds the header fields, which pushes it past kMaxBody.
TEST(Wire, FieldsOverTheirBoundsAreNotEncoded)
{
    Message m = sample(Type::Request);
    m.name1 = QByteArray(kMaxName + 1, 'a');
    EXPECT_TRUE(encode(m).isEmpty());
    m = sample(Type::Reply);
    m.data = QByteArray(kMaxBody, 'a');
    EXPECT_TRUE(encode(m).isEmpty());
}
