/*
 * Builds the per-source key: "u" with UDP address and port, otherwise "c" with the connection's
 * pointer.
 */
#include "requestqueue.h"

namespace netbridge {

QString GatewayRequest::sourceKey() const
{
    if (source == Source::Udp)
        return QStringLiteral("u%1:%2").arg(host).arg(port);
    return QStringLiteral("c%1").arg(reinterpret_cast<quintptr>(peer.data()));
}

} // namespace netbridge
