#include "platform/waits.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

namespace platform {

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
    // The deadline timer guarantees that the blocking event wait below wakes up in time. A
    // timer may fire a little before the clock says the time is up (coarse timers do); it is
    // then armed again for the rest, or the wait would block with nothing left to wake it.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    deadline.start(timeoutMs);
    while (!condition()) {
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
            return false;
        if (!deadline.isActive())
            deadline.start(static_cast<int>(left));
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void pumpEventsFor(int ms)
{
    waitUntil([] { return false; }, ms, true);
}

} // namespace platform
