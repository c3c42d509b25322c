/*
 * Turns the comma-separated allow list into address and prefix-length pairs, then tests each peer
 * against them. A lone address becomes a /32 or /128 block, and one bad entry rejects the whole
 * list.
 */
#include "peerfilter.h"

namespace netbridge {

std::optional<PeerFilter> PeerFilter::parse(const QString &text, QString *badEntry)
{
    PeerFilter filter;
    for (const QString &raw : text.split(',', Qt::SkipEmptyParts)) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty())
            continue;
        QPair<QHostAddress, int> block;
        // "198.51.100" would parse as 198.51.0.100: an IPv4 address must have its four parts.
        const QString address = entry.section('/', 0, 0);
        if (!address.contains(':') && address.count('.') != 3) {
            if (badEntry)
                *badEntry = entry;
            return std::nullopt;
        }
        if (entry.contains('/')) {
            block = QHostAddress::parseSubnet(entry);
        } else {
            const QHostAddress address(entry);
            if (!address.isNull())
                block = {address, address.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32};
        }
        // A failed parseSubnet gives a null address and prefix -1.
        if (block.first.isNull() || block.second < 0) {
            if (badEntry)
                *badEntry = entry;
            return std::nullopt;
        }
        filter.m_blocks.append(block);
    }
    return filter;
}

bool PeerFilter::allows(const QHostAddress &peer) const
{
    if (m_blocks.isEmpty())
        return true;
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    // toIPv4Address succeeds for both plain and mapped IPv4 peers, so IPv4 blocks match either.
    const QHostAddress plain = isV4 ? QHostAddress(v4) : peer;
    for (const auto &block : m_blocks)
        if (plain.isInSubnet(block))
            return true;
    return false;
}

} // namespace netbridge
