#include "dde/endpoint_p.h"

#include "dde/clientconversation_p.h"
#include "dde/serverconversation_p.h"

namespace dde::detail {

Endpoint::Endpoint(Instance *owner, QLocalSocket *socket, wire::Side side)
    : QObject(owner), m_owner(owner), m_socket(socket), m_side(side)
{
    init();
}

Endpoint *findEndpoint(Instance *inst, HCONV conv)
{
    if (auto it = inst->serverConvs.find(conv); it != inst->serverConvs.end())
        return it->second;
    if (auto it = inst->clientConvs.find(conv); it != inst->clientConvs.end())
        return it->second;
    return nullptr;
}

QLocalSocket *openSocket(const QString &path, int timeoutMs)
{
    auto *socket = new QLocalSocket;
    socket->connectToServer(path);
    if (!socket->waitForConnected(timeoutMs)) {
        delete socket;
        return nullptr;
    }
    return socket;
}

} // namespace dde::detail
