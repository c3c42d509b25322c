#pragma once

// The event loop of a program without a window: one epoll set for its descriptors and a short
// list of timers. Qt's own loop rebuilds and walks its whole poll set on every turn and hands
// each descriptor to the kernel anew; a gateway that wakes twice per request spends more there
// than on the request. Behaves as Qt's loop does towards the program: socket notifiers, timers
// (never re-entered while their own handler runs), posted events, wake-ups from other threads
// and nested loops.

#include <QAbstractEventDispatcher>
#include <QAtomicInt>

#include <cstdint>
#include <vector>

class QSocketNotifier;

namespace platform {

class EpollEventDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT
public:
    explicit EpollEventDispatcher(QObject *parent = nullptr);
    ~EpollEventDispatcher() override;

    // False when the kernel refused the epoll set or the wake-up counter; the program then
    // keeps Qt's own loop.
    bool isValid() const { return m_epoll >= 0 && m_wake >= 0; }

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

private:
    // The notifiers of one descriptor; `serial` tells its events from those of a descriptor
    // that had the same number before.
    struct Descriptor {
        QSocketNotifier *notifiers[3] = {nullptr, nullptr, nullptr}; // read, write, exception
        std::uint32_t serial = 0;
        std::uint32_t events = 0;     // what the epoll set watches
        std::uint32_t lastReady = 0;  // the last turn it was reported ready
        std::uint32_t readyTurns = 0; // turns in a row before that one
        bool polled = false;          // in the epoll set; else always ready (a plain file)
        bool any() const { return notifiers[0] || notifiers[1] || notifiers[2]; }
    };
    struct Timer {
        int id;
        qint64 intervalMs;
        Qt::TimerType type;
        QObject *object;
        qint64 dueNs;
        bool firing = false;
    };

    struct Pending {
        int fd;
        std::uint32_t serial;
        int type;
    };

    void watch(int fd, Descriptor &d);
    void renew(int fd, Descriptor &d);
    void recheck(int fd);
    void rebuild();
    void drainWakeUps();
    void pend(int fd, std::uint32_t serial, int type);
    int dispatchPending();
    int activateTimers();
    int waitMs(bool includeTimers);
    Timer *findTimer(int id);

    int m_epoll = -1;
    int m_wake = -1;
    QAtomicInt m_wakeUps;
    QAtomicInt m_interrupted;
    std::uint32_t m_serial = 0;
    std::uint32_t m_turn = 0;
    std::vector<Descriptor> m_descriptors; // by descriptor number
    std::vector<int> m_alwaysReady;        // descriptors epoll refuses (plain files)
    std::vector<Timer> m_timers;
    // No timer that is not firing falls due before this: turns before it skip the timer list.
    qint64 m_nextDueNs = 0;
    std::vector<Pending> m_pending; // shared by nested loops; those before m_pendingNext are done
    std::size_t m_pendingNext = 0;
};

} // namespace platform
