/*
 * Builds and parses ICMP echo packets that carry configuration messages. It provides a checksummed
 * echo request around a payload, a splitter that skips an optional IP header, and a filter that
 * accepts only echo replies carrying a module message with bit 15 of its status word set.
 */
#include "modcfg/icmppacket.h"

#include "modcfg/message.h"

namespace modcfg {

quint16 internetChecksum(const QByteArray &bytes)
{
    quint32 sum = 0;
    // Bytes pair up low byte first, and an odd last byte stands alone; for example, 01 02 03 sums
    // 0x0201 + 0x0003 = 0x0204, which inverts to 0xFDFB.
    for (int i = 0; i < bytes.size(); i += 2) {
        quint32 word = quint8(bytes[i]);
        if (i + 1 < bytes.size())
            word |= quint32(quint8(bytes[i + 1])) << 8;
        sum += word;
    }
    sum = (sum >> 16) + (sum & 0xFFFF);
    // Folding twice absorbs the carry that the first fold can produce.
    sum = (sum >> 16) + (sum & 0xFFFF);
    return quint16(~sum);
}

QByteArray buildEchoRequest(quint16 identifier, quint16 sequence, const QByteArray &payload)
{
    // The header and payload together may not exceed 241 bytes, so a payload can be at most 233
    // bytes.
    if (kIcmpHeaderSize + payload.size() > kMaxIcmpPacket)
        return {};
    QByteArray packet(kIcmpHeaderSize, '\0');
    packet[0] = 8;
    writeU16(packet, 4, identifier);
    writeU16(packet, 6, sequence);
    packet.append(payload);
    // The checksum is computed while its field is still zero and stored low byte first, matching
    // the order used for summing.
    const quint16 sum = internetChecksum(packet);
    packet[2] = char(sum & 0xFF);
    packet[3] = char(sum >> 8);
    return packet;
}

std::optional<EchoMessage> splitEchoPacket(const QByteArray &packet, bool withIpHeader)
{
    int at = 0;
    if (withIpHeader) {
        if (packet.isEmpty())
            return std::nullopt;
        // The low nibble counts 32-bit words, so 0x45 gives a 20-byte header; anything under 20 is
        // rejected.
        at = 4 * (quint8(packet[0]) & 0x0F);
        if (at < 20)
            return std::nullopt;
    }
    if (packet.size() < at + kIcmpHeaderSize)
        return std::nullopt;
    EchoMessage m;
    m.type = quint8(packet[at]);
    m.identifier = readU16(packet, at + 4);
    m.sequence = readU16(packet, at + 6);
    m.payload = packet.mid(at + kIcmpHeaderSize);
    return m;
}

std::optional<QByteArray> moduleReplyOf(const QByteArray &packet, bool withIpHeader)
{
    const auto m = splitEchoPacket(packet, withIpHeader);
    if (!m || m->type != 0 || !hasSignature(m->payload))
        return std::nullopt;
    const auto word = statusWord(m->payload);
    if (!word || !(*word & 0x8000))
        return std::nullopt;
    return m->payload;
}

} // namespace modcfg
