#include "platform/waits.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace platform {

namespace {
constexpr qint64 kRecheckMs = 10;
} // namespace

bool waitUntil(const std::function<bool()> &condition, int timeoutMs, bool pumpEvents)
{
    QElapsedTimer clock;
    clock.start();
    if (!pumpEvents) {
        while (!condition()) {
            if (clock.elapsed() >= timeoutMs)
                return false;
            QThread::usleep(500);
        }
        return true;
    }
    // The wake-up timer guarantees that the blocking event wait below returns in time. It is
    // re-armed on every round: a coarse timer may fire a little early, and a wait with no timer
    // left would block until some unrelated event comes. It never sleeps longer than
    // kRecheckMs, so a condition that another thread makes true is seen without an event.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    while (!condition()) {
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
            return false;
        deadline.start(int(std::min<qint64>(left, kRecheckMs)));
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void pumpEventsFor(int ms)
{
    waitUntil([] { return false; }, ms, true);
}

} // namespace platform
