#pragma once

// The allow list of the setting "AllowedClients": addresses and CIDR blocks, separated by
// commas. An empty list lets everyone in.

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace netbridge {

class PeerFilter
{
  public:
    // The list in `text`, or nullopt when an entry is no address and no CIDR block
    // (`badEntry` then names it).
    static std::optional<PeerFilter> parse(const QString &text, QString *badEntry = nullptr);

    bool allowsEveryone() const { return m_blocks.isEmpty(); }
    // An IPv4 peer seen through an IPv6 socket (::ffff:a.b.c.d) counts as a.b.c.d.
    bool allows(const QHostAddress &peer) const;

  private:
    QList<QPair<QHostAddress, int>> m_blocks;
};

} // namespace netbridge
