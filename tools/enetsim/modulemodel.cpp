/*
 * Turns one request message into the reply a module would give, or into silence. respond checks
 * the signature and size, any injected fault and the restart window, then dispatches on the
 * command word at offset 4. Reads build replies from the stored state. Writes check the password,
 * change the state and answer with a 16-byte acknowledgement from header. All state lives in the
 * model's own ModuleState, and nothing in it is locked, so callers must not run respond on one
 * model from two threads at once. defaultModule fills a state with fixed line settings and names
 * for a given address.
 */
#include "modulemodel.h"

#include "modcfg/message.h"

namespace enetsim {

using namespace modcfg;

namespace {
constexpr int kShortReplySize = kConfigReplyMinSize - 1;
// The length of every acknowledgement and error reply that header builds.
constexpr int kAckSize = 16;
} // namespace

ModuleModel::ModuleModel(const ModuleState &state, const TextCodec &codec)
    : m_state(state), m_codec(codec)
{
}

// Accepts the module's own address, the all-ones broadcast and its subnet's directed broadcast.
// For example, ip 0x0A000005 with mask 0xFFFFFF00 also answers 0x0A0000FF.
bool ModuleModel::answersTo(quint32 address) const
{
    const ModuleRecord &r = m_state.record;
    return address == r.ip || address == 0xFFFFFFFFu || address == (r.ip | ~r.mask);
}

// Starts from 16 zero bytes with putHeader applied, then rewrites the word at offset 4 as 0x8000 |
// flags | the low byte of code. Code 2 with the wrong-password flag 0x0100 gives 0x8102, so flags
// must leave the low byte clear.
QByteArray ModuleModel::header(int code, quint16 flags) const
{
    QByteArray reply(kAckSize, '\0');
    putHeader(reply, code);
    writeU16(reply, 4, quint16(0x8000 | flags | (code & 0xFF)));
    return reply;
}

// The given password runs from offset to the first NUL or the end of the request; an offset past
// the end gives an empty one. An empty module password accepts anything, but the WrongPassword
// fault refuses even then.
bool ModuleModel::passwordOk(const QByteArray &request, int offset) const
{
    if (m_fault == Fault::WrongPassword)
        return false;
    QByteArray given;
    for (int i = offset; i < request.size() && request[i] != '\0'; ++i)
        given.append(request[i]);
    return m_state.password.isEmpty() || given == m_state.password.toLatin1();
}

std::optional<QByteArray> ModuleModel::respond(const QByteArray &request, qint64 nowMs)
{
    // Requests shorter than kHeaderSize are dropped, so the code read at offset 4 is always in
    // range.
    if (m_fault == Fault::NoAnswer || !hasSignature(request) || request.size() < kHeaderSize)
        return std::nullopt;
    // m_quietUntil stays -1 until the first accepted write. After a write at nowMs 10000 with the
    // default 3000 ms, requests up to 12999 get no answer and one at 13000 is answered.
    if (m_quietUntil >= 0 && nowMs < m_quietUntil)
        return std::nullopt;
    const int code = readU16(request, 4);
    // Under SilentWrites the five writing commands get no answer and change nothing, while reads
    // are still answered.
    if (m_fault == Fault::SilentWrites &&
        (code == CmdWriteConfig || code == CmdChangePassword || code == CmdWriteGrantList ||
         code == CmdWriteServerList || code == CmdSetLinkSpeed))
        return std::nullopt;
    const quint16 flags = m_fault == Fault::ErrorFlags ? m_errorFlags : 0;
    // The error-flag reply is returned before the switch, so under ErrorFlags no command changes
    // the state.
    if (flags)
        return header(code, flags);
    const quint16 wrongPassword = 0x0100;

    switch (code) {
    case CmdReadConfig: {
        QByteArray reply = buildConfigReply(m_state.record, m_codec);
        // ShortReply affects only this command.
        if (m_fault == Fault::ShortReply)
            reply.truncate(kShortReplySize);
        return reply;
    }
    case CmdWriteConfig:
        if (!passwordOk(request, 124))
            return header(code, wrongPassword);
        // parseWriteRequest replaces the record; its result is not looked at, and the write is
        // counted and the silent period starts in every case.
        parseWriteRequest(request, m_codec, m_state.record, nullptr);
        ++m_state.writes;
        m_quietUntil = nowMs + m_restartMs;
        return header(code);
    case CmdReadPassword: {
        QByteArray reply = header(code);
        // This command checks no password; the stored password goes into the reply from offset 8.
        putPassword(reply, 8, 16, m_state.password);
        return reply;
    }
    case CmdChangePassword: {
        if (!passwordOk(request, 8))
            return header(code, wrongPassword);
        // The old password is checked at offset 8. The new one is taken from bytes 16 to 23 and
        // stops early at a NUL or at the end of the request, so at most 8 characters are stored.
        QByteArray next;
        for (int i = 16; i < 24 && i < request.size() && request[i] != '\0'; ++i)
            next.append(request[i]);
        m_state.password = QString::fromLatin1(next);
        return header(code);
    }
    case CmdReadGrantList:
        return buildGrantReply(m_state.grants);
    case CmdWriteGrantList: {
        if (!passwordOk(request, 124))
            return header(code, wrongPassword);
        // The list is read from the first 124 bytes, with the password after them. The stored
        // count is recomputed from entries with a nonzero size rather than taken from the request.
        GrantIpList list = readGrantList(request.left(124));
        int used = 0;
        for (const auto &e : list.entries)
            used += e.size != 0;
        list.count = quint8(used);
        m_state.grants = list;
        return header(code);
    }
    case CmdReadServerList:
        return buildServerReply(m_state.servers, m_codec);
    case CmdWriteServerList: {
        if (!passwordOk(request, 204))
            return header(code, wrongPassword);
        // The server list is handled the same way within the first 204 bytes; an entry counts when
        // it has an address or a name.
        ServerList list = readServerList(request.left(204), m_codec);
        int used = 0;
        for (const auto &e : list.entries)
            used += e.ip != 0 || !e.name.isEmpty();
        list.count = quint8(used);
        m_state.servers = list;
        return header(code);
    }
    case CmdSetLinkSpeed:
        // Byte 8 equal to 1 turns auto-negotiation on, and any other value turns it off. This
        // command needs no password.
        m_state.autoNegotiation = readU8(request, 8) == 1;
        return header(code);
    default:
        // Any other command code gets a reply with flag 0x0200 and leaves the state unchanged.
        return header(code, 0x0200);
    }
}

ModuleState defaultModule(quint32 ip, const QString &host, const QString &version)
{
    ModuleState s;
    ModuleRecord &r = s.record;
    const QStringList v = version.split('.');
    // Missing version parts read as 0, so "1.4" gives 1.4.0, and each part keeps only its low 8
    // bits.
    r.ver1 = quint8(v.value(0).toUInt());
    r.ver2 = quint8(v.value(1).toUInt());
    r.ver3 = quint8(v.value(2).toUInt());
    r.ip = ip;
    r.mask = IpToLong("255.255.255.0");
    // The gateway keeps the low 24 bits of ip and puts 1 in the top byte: 0x146433C6 gives
    // 0x016433C6.
    r.gateway = (ip & 0x00FFFFFF) | 0x01000000u;
    r.baudRate = 19200;
    r.dhcp = 0;
    r.protocol = ProtoOltanUdp;
    r.port = 1000;
    r.parity = 2;
    r.dataBits = 7;
    r.stopBits = 1;
    r.reserved2 = 1;
    r.host = host.toUpper();
    r.name2 = "PX-ENET";
    r.remark = "simulated module";
    // After three fixed bytes, the MAC takes bits 8 to 31 of ip in that order; the low byte of ip
    // does not enter it.
    r.mac = {0x00, 0x1B, 0x2C, quint8(ip >> 8), quint8(ip >> 16), quint8(ip >> 24)};
    r.marker = kRecordMarker;
    return s;
}

} // namespace enetsim
