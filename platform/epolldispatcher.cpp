#include "platform/epolldispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};
constexpr int kMaxEvents = 32;
// Turns in a row a descriptor may be ready before the loop makes sure that its number still
// names the file the set watches: one check in this many turns costs nothing on a busy socket.
constexpr std::uint32_t kRecheckAfterTurns = 256;

// What wakes each kind of notifier, as for poll(2): a hang-up or an error wakes them all, so
// that their owners read or write and learn of it, and the set does not report it for ever.
constexpr std::uint32_t kWakes[3] = {EPOLLIN | EPOLLHUP | EPOLLERR, EPOLLOUT | EPOLLHUP | EPOLLERR,
                                     EPOLLPRI | EPOLLHUP | EPOLLERR};
constexpr std::uint32_t kWatch[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};

qint64 monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qint64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::uint64_t keyOf(int fd, std::uint32_t serial)
{
    return (static_cast<std::uint64_t>(serial) << 32) | static_cast<std::uint32_t>(fd);
}

} // namespace

EpollEventDispatcher::EpollEventDispatcher(QObject *parent)
    : QAbstractEventDispatcher(parent)
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll >= 0 && m_wake >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeKey;
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev) != 0) {
            ::close(m_wake);
            m_wake = -1;
        }
    }
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    if (m_wake >= 0)
        ::close(m_wake);
    if (m_epoll >= 0)
        ::close(m_epoll);
}

// --- descriptors --------------------------------------------------------------------------------

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = static_cast<int>(notifier->socket());
    const int type = static_cast<int>(notifier->type());
    if (fd < 0 || type < 0 || type > 2)
        return;
    if (static_cast<std::size_t>(fd) >= m_descriptors.size())
        m_descriptors.resize(static_cast<std::size_t>(fd) + 1);
    Descriptor &d = m_descriptors[static_cast<std::size_t>(fd)];
    if (!d.any()) {
        d.serial = ++m_serial;
        d.events = 0;
    } else if (d.notifiers[type] && d.notifiers[type] != notifier) {
        // Another notifier of this kind still holds the number: most likely its descriptor
        // was closed under it and the number now names a new one, which the set may not hold
        // yet (two live notifiers of one kind on one descriptor are a slip Qt only warns of).
        renew(fd, d);
    }
    d.notifiers[type] = notifier;
    watch(fd, d);
}

// Makes the next watch() hand the descriptor to the set again under a new key, so that what
// the set still reports of the file that had the number is told apart (and dropped).
void EpollEventDispatcher::renew(int fd, Descriptor &d)
{
    d.serial = ++m_serial;
    d.events = 0;
    const auto ready = std::find(m_alwaysReady.begin(), m_alwaysReady.end(), fd);
    if (ready != m_alwaysReady.end())
        m_alwaysReady.erase(ready);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = static_cast<int>(notifier->socket());
    const int type = static_cast<int>(notifier->type());
    if (fd < 0 || static_cast<std::size_t>(fd) >= m_descriptors.size() || type < 0 || type > 2)
        return;
    Descriptor &d = m_descriptors[static_cast<std::size_t>(fd)];
    if (d.notifiers[type] != notifier)
        return;
    d.notifiers[type] = nullptr;
    watch(fd, d);
}

// Brings the epoll set in line with the descriptor's notifiers. A descriptor the set refuses
// (a plain file, which is always readable and writable to poll(2)) counts as always ready.
void EpollEventDispatcher::watch(int fd, Descriptor &d)
{
    std::uint32_t wanted = 0;
    for (int t = 0; t < 3; ++t)
        if (d.notifiers[t])
            wanted |= kWatch[t];
    const auto ready = std::find(m_alwaysReady.begin(), m_alwaysReady.end(), fd);
    if (!wanted) {
        if (d.polled)
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr); // fails harmlessly if already closed
        d.polled = false;
        d.events = 0;
        if (ready != m_alwaysReady.end())
            m_alwaysReady.erase(ready);
        return;
    }
    if (ready != m_alwaysReady.end() || (d.polled && wanted == d.events))
        return;
    epoll_event ev{};
    ev.events = wanted;
    ev.data.u64 = keyOf(fd, d.serial);
    int rc = epoll_ctl(m_epoll, d.polled ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0 && errno == ENOENT) {
        // Closed and opened again under the same number. The set may still hold the old file
        // (a copy of it lives on) and report it under the old key: a new key tells it apart.
        d.serial = ++m_serial;
        ev.data.u64 = keyOf(fd, d.serial);
        rc = epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
    } else if (rc != 0 && errno == EEXIST)
        rc = epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
    if (rc == 0) {
        d.polled = true;
        d.events = wanted;
    } else if (errno == EPERM) {
        d.polled = false;
        if (wanted & (EPOLLIN | EPOLLOUT))
            m_alwaysReady.push_back(fd);
    } else {
        qWarning("QSocketNotifier: cannot watch descriptor %d: %s", fd, strerror(errno));
    }
}

// The set reported a descriptor it should no longer hold: one closed while its notifier was
// still registered, whose file lives on elsewhere (a child process's copy). Such an entry can
// only be dropped with the whole set.
void EpollEventDispatcher::rebuild()
{
    const int fresh = epoll_create1(EPOLL_CLOEXEC);
    if (fresh < 0)
        return;
    ::close(m_epoll);
    m_epoll = fresh;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
    for (std::size_t fd = 0; fd < m_descriptors.size(); ++fd) {
        Descriptor &d = m_descriptors[fd];
        if (!d.polled)
            continue;
        d.polled = false;
        d.events = 0;
        if (d.any())
            watch(static_cast<int>(fd), d);
    }
}

// A descriptor ready on every turn for long may be one closed under its enabled notifier
// whose file lives on elsewhere (a child's copy): the set reports that file for ever while
// the owner reads a closed or another descriptor, and the loop spins. poll(2) would call the
// number invalid, and Qt's loop warns and disables the notifiers; so does this one. A number
// that names another file by now is watched anew, as poll(2) would watch it.
void EpollEventDispatcher::recheck(int fd)
{
    Descriptor &d = m_descriptors[static_cast<std::size_t>(fd)];
    epoll_event ev{};
    ev.events = d.events;
    ev.data.u64 = keyOf(fd, d.serial);
    if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) == 0)
        return; // still the file it watches: just a busy descriptor
    if (errno == ENOENT) {
        renew(fd, d);
        d.polled = false;
        watch(fd, d);
        return;
    }
    if (errno != EBADF)
        return;
    d.polled = false; // what the set still reports of the old file is dropped as stale
    static const char *const kTypes[3] = {"Read", "Write", "Exception"};
    for (int t = 0; t < 3; ++t) {
        if (QSocketNotifier *notifier = d.notifiers[t]) {
            qWarning("QSocketNotifier: Invalid socket %d with type %s, disabling...", fd,
                     kTypes[t]);
            notifier->setEnabled(false);
        }
    }
}

void EpollEventDispatcher::pend(int fd, std::uint32_t serial, int type)
{
    for (std::size_t i = m_pendingNext; i < m_pending.size(); ++i)
        if (m_pending[i].fd == fd && m_pending[i].serial == serial && m_pending[i].type == type)
            return;
    m_pending.push_back({fd, serial, type});
}

// Pending notifications are shared by every level of nested loops, as in Qt's own loop: a loop
// started from a handler takes over those not yet delivered, so none is delivered twice.
int EpollEventDispatcher::dispatchPending()
{
    int delivered = 0;
    while (m_pendingNext < m_pending.size()) {
        const Pending p = m_pending[m_pendingNext++];
        if (m_pendingNext == m_pending.size()) {
            // All taken: the list starts again at its front, keeping its room.
            m_pending.clear();
            m_pendingNext = 0;
        }
        if (static_cast<std::size_t>(p.fd) >= m_descriptors.size())
            continue;
        const Descriptor &d = m_descriptors[static_cast<std::size_t>(p.fd)];
        QSocketNotifier *notifier = d.notifiers[p.type];
        if (d.serial != p.serial || !notifier)
            continue; // unregistered since
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
        ++delivered;
    }
    return delivered;
}

// --- timers ------------------------------------------------------------------------------------

EpollEventDispatcher::Timer *EpollEventDispatcher::findTimer(int id)
{
    for (Timer &t : m_timers)
        if (t.id == id)
            return &t;
    return nullptr;
}

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                         QObject *object)
{
    if (timerId <= 0 || interval < 0 || !object)
        return;
    const qint64 due = monotonicNs() + interval * 1000000;
    m_timers.push_back({timerId, interval, timerType, object, due, false});
    m_nextDueNs = std::min(m_nextDueNs, due);
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    const auto it = std::find_if(m_timers.begin(), m_timers.end(),
                                 [timerId](const Timer &t) { return t.id == timerId; });
    if (it == m_timers.end())
        return false;
    m_timers.erase(it);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject *object)
{
    const auto before = m_timers.size();
    std::erase_if(m_timers, [object](const Timer &t) { return t.object == object; });
    return m_timers.size() != before;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(
    QObject *object) const
{
    QList<TimerInfo> list;
    for (const Timer &t : m_timers)
        if (t.object == object)
            list.append(TimerInfo(t.id, static_cast<int>(t.intervalMs), t.type));
    return list;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    const Timer *t = findTimer(timerId);
    if (!t)
        return -1;
    const qint64 left = t->dueNs - monotonicNs();
    return left <= 0 ? 0 : static_cast<int>(std::min<qint64>((left + 999999) / 1000000, INT_MAX));
}

// How long the loop may sleep: until the next timer that is not running its handler, rounded
// up to the millisecond so it never wakes before it is due; -1 without such a timer.
int EpollEventDispatcher::waitMs(bool includeTimers)
{
    if (!includeTimers)
        return -1;
    qint64 next = LLONG_MAX;
    for (const Timer &t : m_timers)
        if (!t.firing)
            next = std::min(next, t.dueNs);
    m_nextDueNs = next;
    if (next == LLONG_MAX)
        return -1;
    const qint64 left = next - monotonicNs();
    return left <= 0 ? 0 : static_cast<int>(std::min<qint64>((left + 999999) / 1000000, INT_MAX));
}

// Every timer due now fires once, in the order they fell due (those due together in the order
// they were started), as in Qt's loop: a reply's timer that fell due first is served before a
// time-out armed earlier that fell due later. One whose handler runs a nested loop does not
// fire again inside it. A timer late by more than its interval skips the beats it missed.
// Counts the timers with an interval: a zero-interval timer always has work, and a turn that
// only served such timers tells "process until nothing is left" that nothing was left.
int EpollEventDispatcher::activateTimers()
{
    if (m_timers.empty())
        return 0;
    const qint64 now = monotonicNs();
    if (now < m_nextDueNs)
        return 0; // the usual turn: woken by a descriptor, no timer due yet
    struct Due {
        qint64 at;
        std::size_t started;
        int id;
    };
    Due few[16];
    std::vector<Due> many; // only when more than 16 are due at once
    std::size_t count = 0;
    qint64 nextNotDue = LLONG_MAX;
    for (std::size_t i = 0; i < m_timers.size(); ++i) {
        const Timer &t = m_timers[i];
        if (t.firing)
            continue;
        if (t.dueNs > now) {
            nextNotDue = std::min(nextNotDue, t.dueNs);
            continue;
        }
        const Due due{t.dueNs, i, t.id};
        if (count < std::size(few)) {
            few[count++] = due;
            continue;
        }
        if (many.empty())
            many.assign(few, few + count);
        many.push_back(due);
    }
    Due *const first = many.empty() ? few : many.data();
    Due *const last = first + (many.empty() ? count : many.size());
    std::sort(first, last, [](const Due &a, const Due &b) {
        return a.at != b.at ? a.at < b.at : a.started < b.started;
    });
    // From here on the bound is kept by what changes it: a timer started (registerTimer) and
    // each timer fired, whose next beat is below. Those due but not fired yet keep it down
    // while they wait: a handler's own turns (a nested loop) must still find them due.
    m_nextDueNs = first != last ? first->at : nextNotDue;

    int fired = 0;
    for (const Due *due = first; due != last; ++due) {
        const int id = due->id;
        Timer *t = findTimer(id);
        if (!t || t->firing || t->dueNs > now)
            continue; // stopped (or stopped and started anew) by a handler before it
        const qint64 step = t->intervalMs * 1000000;
        t->dueNs += step;
        if (t->dueNs <= now)
            t->dueNs = now + step;
        t->firing = true;
        if (step > 0)
            ++fired;
        QObject *object = t->object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        // The handler may have stopped the timer, or stopped it and started another under
        // the same number, which is not firing.
        if (Timer *after = findTimer(id)) {
            after->firing = false;
            m_nextDueNs = std::min(m_nextDueNs, after->dueNs);
        }
    }
    return fired;
}

// --- the loop ----------------------------------------------------------------------------------

void EpollEventDispatcher::wakeUp()
{
    if (m_wakeUps.testAndSetAcquire(0, 1)) {
        const std::uint64_t one = 1;
        while (::write(m_wake, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

void EpollEventDispatcher::interrupt()
{
    m_interrupted.storeRelaxed(1);
    wakeUp();
}

void EpollEventDispatcher::drainWakeUps()
{
    std::uint64_t count = 0;
    while (::read(m_wake, &count, sizeof count) < 0 && errno == EINTR) {
    }
    m_wakeUps.storeRelease(0);
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupted.storeRelaxed(0);
    emit awake();
    QCoreApplication::sendPostedEvents();

    const bool includeTimers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool includeNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool mayWait = (flags & QEventLoop::WaitForMoreEvents) && !m_interrupted.loadRelaxed();
    if (mayWait)
        emit aboutToBlock();
    if (m_interrupted.loadRelaxed())
        return false;

    int timeout = mayWait ? waitMs(includeTimers) : 0;
    if (includeNotifiers && (m_pendingNext < m_pending.size() || !m_alwaysReady.empty()))
        timeout = 0;

    int nevents = 0;
    if (includeNotifiers) {
        epoll_event events[kMaxEvents];
        const int n = epoll_wait(m_epoll, events, kMaxEvents, timeout);
        if (n < 0 && errno != EINTR)
            qErrnoWarning("epoll_wait");
        bool stale = false;
        int suspect = -1;
        ++m_turn;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t key = events[i].data.u64;
            if (key == kWakeKey) {
                drainWakeUps();
                ++nevents;
                continue;
            }
            const int fd = static_cast<int>(key & 0xFFFFFFFFu);
            const auto serial = static_cast<std::uint32_t>(key >> 32);
            Descriptor *d = static_cast<std::size_t>(fd) < m_descriptors.size()
                                ? &m_descriptors[static_cast<std::size_t>(fd)]
                                : nullptr;
            if (!d || d->serial != serial || !d->polled) {
                stale = true;
                continue;
            }
            d->readyTurns = d->lastReady + 1 == m_turn ? d->readyTurns + 1 : 0;
            d->lastReady = m_turn;
            if (d->readyTurns >= kRecheckAfterTurns) {
                d->readyTurns = 0;
                suspect = fd;
            }
            for (int t = 0; t < 3; ++t)
                if (d->notifiers[t] && (events[i].events & kWakes[t]))
                    pend(fd, serial, t);
        }
        if (suspect >= 0)
            recheck(suspect);
        if (stale)
            rebuild();
        for (int fd : m_alwaysReady) {
            const Descriptor &d = m_descriptors[static_cast<std::size_t>(fd)];
            for (int t = 0; t < 2; ++t)
                if (d.notifiers[t])
                    pend(fd, d.serial, t);
        }
        nevents += dispatchPending();
    } else {
        pollfd wake{m_wake, POLLIN, 0};
        if (::poll(&wake, 1, timeout) > 0) {
            drainWakeUps();
            ++nevents;
        }
    }
    if (includeTimers)
        nevents += activateTimers();
    return nevents > 0;
}

} // namespace platform
