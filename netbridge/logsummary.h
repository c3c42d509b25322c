#pragma once

// Repeated log lines summarised: a flood of the same warning (a full queue, a silent PLC, a
// refused peer) would push everything else out of the log. The first line of a kind is shown
// at once; repeats within the next second are counted and reported in one line, which comes
// before any later line of another kind.

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

namespace netbridge {

class LogSummary : public QObject
{
    Q_OBJECT
  public:
    static constexpr int kWindowMs = 1000;

    explicit LogSummary(QObject *parent = nullptr);
    // Passes `line` on through `shown` unless a line of the same text (a leading "hh:mm:ss "
    // aside) was shown less than a second ago; then it is counted.
    void add(const QString &line);
    // Reports every count still open.
    void flush();

  signals:
    void shown(const QString &line);

  private:
    struct Entry {
        qint64 shownAt = 0;
        int repeats = 0;
        QString last;
    };
    void report(Entry &entry);

    QElapsedTimer m_clock;
    QHash<QString, Entry> m_entries;
    QTimer m_flushTimer;
    int m_counting = 0; // entries with repeats not yet reported
};

} // namespace netbridge
