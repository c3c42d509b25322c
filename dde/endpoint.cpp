/*
 * Builds conversation ends on a connected socket, looks a conversation handle up in an instance's
 * server and client maps, and opens client sockets with a bounded wait.
 */
#include "dde/endpoint_p.h"

#include "dde/clientconversation_p.h"
#include "dde/serverconversation_p.h"

namespace dde::detail {

Endpoint::Endpoint(Instance *owner, int fd, wire::Side side)
    : QObject(owner), m_owner(owner), m_stream(new Stream(fd, this)), m_side(side)
{
    // Incoming bytes go to pump; a closed stream counts as the partner ending the conversation.
    m_stream->onReadyRead = [this] { pump(); };
    m_stream->onClosed = [this] { closeBy(/*peer=*/true); };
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
