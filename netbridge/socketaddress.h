#pragma once

// Socket addresses of the gateway's own sockets, to and from Qt's addresses.

#include <QHostAddress>

#include <sys/socket.h>

namespace netbridge {

// `address` and `port` for a socket of the IPv6 family when `ipv6Socket` (an IPv4 address
// becomes ::ffff:a.b.c.d), else of the address's own family. Returns the length used.
socklen_t toSockaddr(const QHostAddress &address, quint16 port, bool ipv6Socket,
                     sockaddr_storage &out);
quint16 portOf(const sockaddr_storage &address);

} // namespace netbridge
