#pragma once

// The client end of a conversation: the answers its transactions wait for, advise data.

#include "dde/endpoint_p.h"

#include <map>

namespace dde::detail {

// The client end of one conversation.
// States: connecting (hconv 0, waiting for ConnectReply) -> connected -> closed.
class ClientConversation : public Endpoint
{
public:
    ClientConversation(Instance *owner, int fd) : Endpoint(owner, fd, wire::Side::Client)
    {
    }
    ~ClientConversation() override
    {
        if (!m_owner || g_instances.count(m_owner->id) == 0)
            return;
        if (service)
            m_owner->releaseString(service);
        if (topic)
            m_owner->releaseString(topic);
    }

    HCONV hconv = 0;
    HSZ service = 0;
    HSZ topic = 0;
    quint64 peerToken = 0;
    struct Answer {
        bool done = false;
        wire::Message message;
    };
    Answer connectReply;
    std::map<quint32, Answer> pending; // sequence -> answer, while a transaction waits
    quint32 nextSeq = 1;

protected:
    void handle(const wire::Message &m) override
    {
        switch (m.type) {
        case wire::Type::ConnectReply:
            if (!hconv)
                connectReply = {true, m};
            break;
        case wire::Type::Reply: {
            auto it = pending.find(m.seq);
            if (it != pending.end()) // an answer after its timeout is dropped
                it->second = {true, m};
            break;
        }
        case wire::Type::AdvData:
            if (hconv)
                onAdvData(m);
            break;
        default:
            qCWarning(lcDde, "unexpected message from a server; closing the conversation");
            closeBy(true);
        }
    }

    void closed(bool peer) override
    {
        if (!hconv)
            return;
        m_owner->clientConvs.erase(hconv);
        if (peer)
            m_owner->call(XTYP_DISCONNECT, 0, hconv, 0, 0, 0, 0, 0);
    }

private:
    void onAdvData(const wire::Message &m)
    {
        TempString item(m_owner, m.name1);
        const HDDEDATA data = newData(m_owner->id, m.data, item.get(), m.format);
        m_owner->call(XTYP_ADVDATA, m.format, hconv, topic, item.get(), data, 0, 0);
        freeDataHandle(data);
    }
};

} // namespace dde::detail
