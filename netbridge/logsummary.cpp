#include "logsummary.h"

namespace netbridge {

namespace {

// The text of a line without the time of day ("hh:mm:ss ") that starts warning and
// connection lines.
QString kindOf(const QString &line)
{
    const auto digit = [&](int i) { return line.at(i).isDigit(); };
    const bool timed = line.size() >= 9 && digit(0) && digit(1) && line.at(2) == ':' && digit(3) &&
                       digit(4) && line.at(5) == ':' && digit(6) && digit(7) && line.at(8) == ' ';
    return timed ? line.mid(9) : line;
}

} // namespace

LogSummary::LogSummary(QObject *parent) : QObject(parent)
{
    m_clock.start();
    m_flushTimer.setInterval(kWindowMs);
    connect(&m_flushTimer, &QTimer::timeout, this, &LogSummary::flush);
}

void LogSummary::add(const QString &line)
{
    const qint64 now = m_clock.elapsed();
    Entry &e = m_entries[kindOf(line)];
    if (e.shownAt != 0 && now - e.shownAt < kWindowMs) {
        if (e.repeats++ == 0)
            ++m_counting;
        e.last = line;
        if (!m_flushTimer.isActive())
            m_flushTimer.start();
        return;
    }
    // Repeats counted so far happened before this line: they are reported first, so the
    // log keeps the order in which things happened.
    if (m_counting > 0)
        for (Entry &other : m_entries)
            report(other);
    e.shownAt = now == 0 ? 1 : now;
    // Every kind is forgotten a window after it was shown, or a long run would keep them all.
    if (!m_flushTimer.isActive())
        m_flushTimer.start();
    emit shown(line);
}

void LogSummary::report(Entry &entry)
{
    if (entry.repeats == 0)
        return;
    const int repeats = entry.repeats;
    entry.repeats = 0;
    --m_counting;
    emit shown(entry.last + QStringLiteral(" (repeated %1 times)").arg(repeats));
}

void LogSummary::flush()
{
    const qint64 now = m_clock.elapsed();
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (now - it->shownAt >= kWindowMs) {
            report(*it);
            it = m_entries.erase(it); // the next line of this kind is shown at once again
        } else {
            ++it;
        }
    }
    if (m_entries.isEmpty())
        m_flushTimer.stop();
}

} // namespace netbridge
