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
    // The deadline timer guarantees that the blocking event wait below wakes up in time.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(timeoutMs);
    while (!condition()) {
        if (clock.elapsed() >= timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void pumpEventsFor(int ms)
{
    waitUntil([] { return false; }, ms, true);
}

} // namespace platform
