/*
 * Encodes and decodes protocol frames. A frame is a 4-byte little-endian body length, then a body
 * with fixed numeric fields, two names prefixed by a length byte, length-prefixed data and a
 * counted list of name pairs. encodeInto checks limits, computes the exact size and fills the
 * buffer through Writer. takeFrame reads the length, waits for the whole body and passes it to
 * decodeBody. decodeBody reads the body through Reader, then checks it against the kRules entry
 * for its type, including which side may receive it.
 */
#include "dde/wire.h"

#include <QtEndian>

#include <cstring>

namespace dde::wire {

namespace {

// Writes fields into a buffer sized for the whole frame beforehand, so a frame costs one
// allocation.
class Writer
{
public:
    // The buffer is resized once to the full frame size. The writes that follow advance m_p
    // without any bounds check, so the size passed in must be exact.
    Writer(QByteArray &out, qsizetype size) : m_out(out)
    {
        m_out.resize(size);
        m_p = m_out.data();
    }
    void u8(quint8 v) { *m_p++ = char(v); }
    void u16(quint16 v) { put(v); }
    void u32(quint32 v) { put(v); }
    void u64(quint64 v) { put(v); }
    void raw(const QByteArray &s)
    {
        if (!s.isEmpty())
            memcpy(m_p, s.constData(), size_t(s.size()));
        m_p += s.size();
    }
    void name(const QByteArray &s)
    {
        // The length byte keeps only the low 8 bits of the size, so encodeInto checks every name
        // against kMaxName before anything is written.
        u8(quint8(s.size()));
        raw(s);
    }

private:
    template <typename T> void put(T v)
    {
        qToLittleEndian(v, m_p);
        m_p += sizeof(T);
    }
    QByteArray &m_out;
    char *m_p;
};

// Reads fields off a body; every read checks the remaining length and a failed read sticks.
class Reader
{
public:
    Reader(const char *p, qsizetype n) : m_p(p), m_end(p + n) {}
    bool ok() const { return m_ok; }
    bool atEnd() const { return m_p == m_end; }

    // A read past the end returns 0 and marks the reader failed, and every later read then fails
    // too. This lets decodeBody check ok() once after a run of reads.
    template <typename T> T num()
    {
        if (!take(sizeof(T)))
            return 0;
        return qFromLittleEndian<T>(m_p - sizeof(T));
    }
    QByteArray bytes(qsizetype n)
    {
        if (n < 0 || !take(n))
            return {};
        return QByteArray(m_p - n, n);
    }
    QByteArray name() { return bytes(num<quint8>()); }

private:
    bool take(qsizetype n)
    {
        // Comparing the remaining byte count, rather than adding n to the pointer, keeps a huge
        // length taken from a frame from overflowing the pointer.
        if (!m_ok || m_end - m_p < n) {
            m_ok = false;
            return false;
        }
        m_p += n;
        return true;
    }
    const char *m_p;
    const char *m_end;
    bool m_ok = true;
};

// What each type carries: which side receives it and which names it needs.
struct TypeRule {
    Type type;
    Side receiver;
    bool needsName1;
    bool allowsName1;
    bool allowsName2;
    bool allowsData;
    bool allowsPairs;
};

// Columns: type, receiving side, name1 required, then whether name1, name2, data and pairs may be
// non-empty. For example, Execute may carry data only, and a Reply arriving on the server side is
// rejected.
constexpr TypeRule kRules[] = {
    {Type::Connect, Side::Server, true, true, true, false, false},
    {Type::ConnectReply, Side::Client, false, false, false, false, false},
    {Type::WildConnect, Side::Server, false, true, true, false, false},
    {Type::WildReply, Side::Client, false, false, false, false, true},
    {Type::Request, Side::Server, true, true, false, false, false},
    {Type::Poke, Side::Server, true, true, false, true, false},
    {Type::Execute, Side::Server, false, false, false, true, false},
    {Type::Reply, Side::Client, false, false, false, true, false},
    {Type::AdvStart, Side::Server, true, true, false, false, false},
    {Type::AdvStop, Side::Server, true, true, false, false, false},
    {Type::AdvData, Side::Client, true, true, false, true, false},
};

const TypeRule *ruleFor(quint8 type)
{
    for (const TypeRule &r : kRules)
        if (quint8(r.type) == type)
            return &r;
    return nullptr;
}

} // namespace

QByteArray encode(const Message &m)
{
    QByteArray out;
    encodeInto(m, out);
    return out;
}

bool encodeInto(const Message &m, QByteArray &out)
{
    out.resize(0);
    // On any limit failure, out is left empty and false is returned.
    if (m.name1.size() > kMaxName || m.name2.size() > kMaxName || m.pairs.size() > kMaxPairs)
        return false;
    for (const auto &p : m.pairs)
        if (p.first.size() > kMaxName || p.second.size() > kMaxName)
            return false;
    // Length, type, sequence, arg, format, token, two name lengths, data length, pair count.
    qsizetype size = 4 + 1 + 4 + 4 + 2 + 8 + 1 + m.name1.size() + 1 + m.name2.size() + 4 +
                     m.data.size() + 2;
    // Each pair adds two length bytes plus both names. With empty names, no data and no pairs, the
    // frame is 4+1+4+4+2+8+1+1+4+2 = 31 bytes, a body of 27.
    for (const auto &p : m.pairs)
        size += 2 + p.first.size() + p.second.size();
    // kMaxBody bounds the body only; the 4-byte length prefix is not counted.
    if (size - 4 > kMaxBody)
        return false;
    Writer w(out, size);
    w.u32(quint32(size - 4));
    w.u8(quint8(m.type));
    w.u32(m.seq);
    w.u32(m.arg);
    w.u16(m.format);
    w.u64(m.token);
    w.name(m.name1);
    w.name(m.name2);
    w.u32(quint32(m.data.size()));
    w.raw(m.data);
    w.u16(quint16(m.pairs.size()));
    for (const auto &p : m.pairs) {
        w.name(p.first);
        w.name(p.second);
    }
    return true;
}

bool decodeBody(const char *body, qsizetype length, Side side, Message &out)
{
    Reader r(body, length);
    const quint8 type = r.num<quint8>();
    const TypeRule *rule = ruleFor(type);
    // The type is read and checked first, so an unknown type or one meant for the other side is
    // rejected before anything else is read.
    if (!r.ok() || !rule || rule->receiver != side)
        return false;
    // out is reset only after the type passes. A later failure may leave it holding a partly
    // decoded message.
    out = Message{};
    out.type = Type(type);
    out.seq = r.num<quint32>();
    out.arg = r.num<quint32>();
    out.format = r.num<quint16>();
    out.token = r.num<quint64>();
    out.name1 = r.name();
    out.name2 = r.name();
    out.data = r.bytes(qsizetype(r.num<quint32>()));
    const quint16 pairCount = r.num<quint16>();
    // The pair count is bounded before any pair is read.
    if (!r.ok() || pairCount > kMaxPairs)
        return false;
    for (int i = 0; i < pairCount && r.ok(); ++i) {
        QByteArray service = r.name();
        QByteArray topic = r.name();
        // A pair with an empty service or topic rejects the whole frame.
        if (service.isEmpty() || topic.isEmpty())
            return false;
        out.pairs.append({service, topic});
    }
    // Leftover bytes after the last pair make the frame malformed, so the body length must match
    // its contents exactly.
    if (!r.ok() || !r.atEnd())
        return false;
    if (rule->needsName1 && out.name1.isEmpty())
        return false;
    if ((!rule->allowsName1 && !out.name1.isEmpty()) ||
        (!rule->allowsName2 && !out.name2.isEmpty()) ||
        (!rule->allowsData && !out.data.isEmpty()) ||
        (!rule->allowsPairs && !out.pairs.isEmpty()))
        return false;
    // A connect names both the service and the topic.
    if (out.type == Type::Connect && out.name2.isEmpty())
        return false;
    return true;
}

Parse takeFrame(const QByteArray &buffer, qsizetype *pos, Side side, Message &out)
{
    // *pos moves only on Complete. NeedMore and Malformed leave it in place, so the caller can
    // retry once more bytes arrive in the buffer.
    const qsizetype left = buffer.size() - *pos;
    if (left < 4)
        return Parse::NeedMore;
    const char *start = buffer.constData() + *pos;
    const quint32 length = qFromLittleEndian<quint32>(start);
    // An oversized length is rejected at once, without waiting for a body of that size to arrive.
    if (length > quint32(kMaxBody))
        return Parse::Malformed;
    if (left - 4 < qsizetype(length))
        return Parse::NeedMore;
    if (!decodeBody(start + 4, qsizetype(length), side, out))
        return Parse::Malformed;
    *pos += 4 + qsizetype(length);
    return Parse::Complete;
}

} // namespace dde::wire
