#pragma once

// Requests waiting for the serial line, one queue per source, served round robin: a busy or
// flooding source waits behind its own requests and never starves the others. Plain C++ over
// any request type, keyed by a source name, so the fuzzers drive it without sockets.

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace netbridge {

template <typename Request> class SourceQueue
{
  public:
    static constexpr int kPerSource = 10; // what the whole queue once held
    static constexpr int kTotal = 640;    // every source together

    // False when `source` already has kPerSource waiting or the queue is full.
    bool push(const std::string &source, Request request)
    {
        if (m_size >= kTotal || waiting(source) >= kPerSource)
            return false;
        auto &list = m_bySource[source];
        if (list.empty())
            m_turns.push_back(source);
        list.push_back(std::move(request));
        ++m_size;
        return true;
    }

    // The next source's oldest request, round robin; nullopt when nothing waits.
    std::optional<Request> pop()
    {
        if (m_turns.empty())
            return std::nullopt;
        const std::string source = std::move(m_turns.front());
        m_turns.pop_front();
        auto it = m_bySource.find(source);
        Request next = std::move(it->second.front());
        it->second.pop_front();
        --m_size;
        if (it->second.empty())
            m_bySource.erase(it);
        else
            m_turns.push_back(source);
        return next;
    }

    // Drops what `source` has waiting (its connection is gone).
    void dropSource(const std::string &source)
    {
        const auto it = m_bySource.find(source);
        if (it == m_bySource.end())
            return;
        m_size -= static_cast<int>(it->second.size());
        m_bySource.erase(it);
        m_turns.erase(std::remove(m_turns.begin(), m_turns.end(), source), m_turns.end());
    }

    void clear()
    {
        m_bySource.clear();
        m_turns.clear();
        m_size = 0;
    }

    int waiting(const std::string &source) const
    {
        const auto it = m_bySource.find(source);
        return it == m_bySource.end() ? 0 : static_cast<int>(it->second.size());
    }
    int size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }

  private:
    std::unordered_map<std::string, std::deque<Request>> m_bySource; // none empty
    std::deque<std::string> m_turns; // sources with something waiting, next first
    int m_size = 0;
};

} // namespace netbridge
