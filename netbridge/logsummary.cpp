#include "logsummary.h"

#include <QRegularExpression>

namespace netbridge {

namespace {

// The text of a line without the time of day that starts warning and connection lines.
QString kindOf(const QString &line)
{
    static const QRegularExpression timeOfDay(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d "));
    const auto m = timeOfDay.match(line);
    return m.hasMatch() ? line.mid(m.capturedLength()) : line;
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
        ++e.repeats;
        e.last = line;
        if (!m_flushTimer.isActive())
            m_flushTimer.start();
        return;
    }
    report(e);
    e.shownAt = now == 0 ? 1 : now;
    emit shown(line);
}

void LogSummary::report(Entry &entry)
{
    if (entry.repeats > 0)
        emit shown(entry.last + QStringLiteral(" (repeated %1 times)").arg(entry.repeats));
    entry.repeats = 0;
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
