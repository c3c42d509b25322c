#pragma once

// ICMP echo packets that carry configuration messages. Pure functions, no I/O.

#include <QByteArray>

#include <optional>

namespace modcfg {

inline constexpr int kIcmpHeaderSize = 8;
inline constexpr int kMaxIcmpPacket = 241;

// RFC 1071 checksum as the bytes lie (16-bit words low byte first), inverted.
quint16 internetChecksum(const QByteArray &bytes);

// An echo request (type 8) with `payload` after the 8-byte header; the checksum filled in.
// Empty when the packet would exceed 241 bytes.
QByteArray buildEchoRequest(quint16 identifier, quint16 sequence, const QByteArray &payload);

struct EchoMessage {
    quint8 type = 0;
    quint16 identifier = 0, sequence = 0;
    QByteArray payload;
};

// Splits an ICMP packet (with its IP header when `withIpHeader`, as a raw socket gives it).
// nullopt when the packet is too short for its headers.
std::optional<EchoMessage> splitEchoPacket(const QByteArray &packet, bool withIpHeader);

// The module's reply message inside a received packet: an echo reply (type 0) whose payload
// carries the message signature and a status word with bit 15 set. nullopt for anything else
// (other hosts' echo replies, the kernel's own answer, our own requests).
std::optional<QByteArray> moduleReplyOf(const QByteArray &packet, bool withIpHeader);

} // namespace modcfg
