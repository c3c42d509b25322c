/*
 * Converts between Qt host addresses and the sockaddr structures the gateway's own sockets pass to
 * the system. toSockaddr fills a zeroed sockaddr_storage and returns the length to hand to the
 * socket call. portOf reads the port back out in host order.
 */
#include "socketaddress.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace netbridge {

quint16 portOf(const sockaddr_storage &address)
{
    // Any family other than AF_INET6 is read as sockaddr_in, and the port is stored in network
    // order, hence ntohs.
    return address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
}

socklen_t toSockaddr(const QHostAddress &address, quint16 port, bool ipv6Socket,
                     sockaddr_storage &out)
{
    // The zeroing leaves the first ten bytes of a mapped IPv6 address, and sin6_flowinfo, at 0.
    std::memset(&out, 0, sizeof out);
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (!ipv6Socket && isV4) {
        auto *in = reinterpret_cast<sockaddr_in *>(&out);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(v4);
        return sizeof(sockaddr_in);
    }
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (isV4) { // ::ffff:a.b.c.d
        in6->sin6_addr.s6_addr[10] = 0xFF;
        in6->sin6_addr.s6_addr[11] = 0xFF;
        const quint32 network = htonl(v4);
        std::memcpy(&in6->sin6_addr.s6_addr[12], &network, 4);
    } else {
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof in6->sin6_addr);
    }
    // An address without a numeric scope gives toUInt() 0, which means no scope.
    in6->sin6_scope_id = address.scopeId().toUInt();
    return sizeof(sockaddr_in6);
}

} // namespace netbridge
