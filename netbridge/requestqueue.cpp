#include "requestqueue.h"

#include <algorithm>

namespace netbridge {

QString GatewayRequest::sourceKey() const
{
    if (source == Source::Udp)
        return QStringLiteral("u%1:%2").arg(host).arg(port);
    return QStringLiteral("c%1").arg(reinterpret_cast<quintptr>(peer.data()));
}

bool RequestQueue::push(GatewayRequest request)
{
    const std::string key = request.sourceKey().toStdString();
    auto &waiting = m_bySource[key];
    if (m_size >= kTotal || static_cast<int>(waiting.size()) >= kPerSource) {
        if (waiting.empty())
            m_bySource.erase(key);
        return false;
    }
    if (waiting.empty())
        m_turns.push_back(key);
    waiting.push_back(std::move(request));
    ++m_size;
    return true;
}

std::optional<GatewayRequest> RequestQueue::pop()
{
    if (m_turns.empty())
        return std::nullopt;
    const std::string key = m_turns.front();
    m_turns.pop_front();
    auto it = m_bySource.find(key);
    GatewayRequest next = std::move(it->second.front());
    it->second.pop_front();
    --m_size;
    if (it->second.empty())
        m_bySource.erase(it);
    else
        m_turns.push_back(key);
    return next;
}

void RequestQueue::dropSource(const QString &sourceKey)
{
    const std::string key = sourceKey.toStdString();
    const auto it = m_bySource.find(key);
    if (it == m_bySource.end())
        return;
    m_size -= static_cast<int>(it->second.size());
    m_bySource.erase(it);
    m_turns.erase(std::remove(m_turns.begin(), m_turns.end(), key), m_turns.end());
}

void RequestQueue::clear()
{
    m_bySource.clear();
    m_turns.clear();
    m_size = 0;
}

} // namespace netbridge
