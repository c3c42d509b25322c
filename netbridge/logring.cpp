/*
 * append writes the current slot, advances through 0..19 and empties the next one, so the empty
 * slot follows the newest line. Slot 20 is never written.
 */
#include "logring.h"

namespace netbridge {

void LogRing::append(const QString &line)
{
    m_slots[static_cast<std::size_t>(m_position)] = line;
    if (++m_position == kLineSlots)
        m_position = 0;
    m_slots[static_cast<std::size_t>(m_position)].clear();
}

void LogRing::clear()
{
    for (auto &s : m_slots)
        s.clear();
    m_position = 0;
}

QString LogRing::text() const
{
    QString t;
    for (const auto &s : m_slots)
        t += s + "\r\n";
    return t;
}

} // namespace netbridge
