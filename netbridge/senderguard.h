#pragma once

// Senders whose frames were refused (no request the PLC could take): for a while each may
// send only a few arrivals a second, the rest dropped before they are framed, so a flood of
// junk costs the gateway little and its masters nothing. Senders never refused pass without
// a lookup. Plain C++ over any key, for the fuzzers.

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace netbridge {

template <typename Key, typename Hash = std::hash<Key>> class SenderGuard
{
  public:
    static constexpr int kPerSecond = 10;          // arrivals a refused sender may send
    static constexpr std::int64_t kHoldMs = 10000; // how long after its last refusal
    static constexpr std::size_t kMaxSenders = 4096;

    // Whether an arrival from `sender` at `nowMs` may be framed.
    bool admit(const Key &sender, std::int64_t nowMs)
    {
        if (m_held.empty())
            return true;
        const auto it = m_held.find(sender);
        if (it == m_held.end())
            return true;
        Held &h = it->second;
        if (nowMs >= h.until) {
            m_held.erase(it);
            return true;
        }
        // One arrival every 1000 / kPerSecond ms, a second's worth saved up at most.
        const std::int64_t step = 1000 / kPerSecond;
        h.credit = std::min<std::int64_t>(1000, h.credit + (nowMs - h.refilled));
        h.refilled = nowMs;
        if (h.credit < step) {
            ++h.dropped;
            return false;
        }
        h.credit -= step;
        return true;
    }

    // `sender`'s frame was refused at `nowMs`: it is held to its few arrivals a second. True
    // when it was not held yet (the caller logs it once).
    bool refuse(const Key &sender, std::int64_t nowMs)
    {
        if (m_held.size() >= kMaxSenders && m_held.find(sender) == m_held.end())
            forgetExpired(nowMs);
        // A flood from ever new senders: the oldest holds go; new senders are held anyway.
        if (m_held.size() >= kMaxSenders)
            m_held.clear();
        const auto [it, added] = m_held.try_emplace(sender, Held{nowMs, 0, nowMs, 0});
        it->second.until = nowMs + kHoldMs;
        return added;
    }

    // `sender` is gone (a closed connection): a newcomer under the same key starts afresh.
    void forget(const Key &sender)
    {
        if (!m_held.empty())
            m_held.erase(sender);
    }

    std::size_t heldCount() const { return m_held.size(); }
    bool holdsAny() const { return !m_held.empty(); }
    // Arrivals dropped from `sender` while it was held.
    std::int64_t dropped(const Key &sender) const
    {
        const auto it = m_held.find(sender);
        return it == m_held.end() ? 0 : it->second.dropped;
    }
    void clear() { m_held.clear(); }

  private:
    struct Held {
        std::int64_t until;
        std::int64_t credit; // ms of sending time saved up
        std::int64_t refilled;
        std::int64_t dropped;
    };
    void forgetExpired(std::int64_t nowMs)
    {
        for (auto it = m_held.begin(); it != m_held.end();)
            it = nowMs >= it->second.until ? m_held.erase(it) : std::next(it);
    }

    std::unordered_map<Key, Held, Hash> m_held;
};

} // namespace netbridge
