// The windowless programs' event loop, held to what Qt programs expect of any loop: timers,
// socket notifiers on pipes and sockets (ready, hung up, closed and reused, plain files),
// posted events and wake-ups from other threads, and Qt's own users of them (QProcess, TCP).
// Each test starts from a loop with nothing left to do and counts loop turns instead of time.

#include "platform/epolldispatcher.h"
#include "platform/waits.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkDatagram>
#include <QPointer>
#include <QProcess>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Table rows print, and name their tests, by their `name`.
template <typename Case>
    requires requires(const Case &c) { c.name; }
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

struct CaseName {
    template <typename Info>
    std::string operator()(const Info &info) const
    {
        return std::string(info.param.name);
    }
};

// --- fixtures ------------------------------------------------------------------------------------

QAbstractEventDispatcher *loop()
{
    return QAbstractEventDispatcher::instance();
}

// Runs turns that do not wait until one finds nothing to do (a wake-up or notification left
// over from the test before), so that what a test counts afterwards is its own.
void settle()
{
    for (int i = 0; i < 50 && loop()->processEvents(QEventLoop::AllEvents); ++i) {
    }
}

// How many of `n` turns that do not wait found something to do. A loop that keeps reporting a
// descriptor nobody can serve spins: every turn is busy.
int busyTurns(int n, QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents)
{
    int busy = 0;
    for (int i = 0; i < n; ++i)
        if (loop()->processEvents(flags))
            ++busy;
    return busy;
}

// How many turns a waiting loop takes while a 10 ms timer runs out: one or two, unless
// something it cannot serve (a hang-up nobody is told of, a stale descriptor) keeps waking it.
int waitingTurns()
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    bool fired = false;
    QObject::connect(&timer, &QTimer::timeout, [&] { fired = true; });
    timer.start(10);
    int turns = 0;
    while (!fired && turns < 10000) {
        loop()->processEvents(QEventLoop::WaitForMoreEvents);
        ++turns;
    }
    return turns;
}

bool waitFor(const std::function<bool()> &condition, int ms = 5000)
{
    return platform::waitUntil(condition, ms, true);
}

// A single-shot timer that ends a wait which would otherwise block for good.
struct Guard {
    QTimer timer;
    bool fired = false;
    explicit Guard(int ms = 5000)
    {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [this] { fired = true; });
        timer.start(ms);
    }
};

class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// A descriptor the loop watches (`local`) and the far end a test writes into or hangs up.
enum class Kind { SocketPair, Pipe, Udp, Tcp };
struct Channel {
    Fd local;
    Fd peer;
};

const char *kindName(Kind kind);
void PrintTo(Kind kind, std::ostream *os)
{
    *os << kindName(kind);
}

const char *kindName(Kind kind)
{
    switch (kind) {
    case Kind::SocketPair:
        return "socketpair";
    case Kind::Pipe:
        return "pipe";
    case Kind::Udp:
        return "udp";
    case Kind::Tcp:
        return "tcp";
    }
    return "?";
}

sockaddr_in loopbackAddress(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return address;
}

Fd boundLoopbackSocket(int type)
{
    Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return {};
    return fd;
}

bool connectTo(int fd, int to)
{
    const sockaddr_in address = loopbackAddress(to);
    return ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

void makeNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

Channel makeChannel(Kind kind)
{
    Channel channel;
    int fds[2] = {-1, -1};
    switch (kind) {
    case Kind::SocketPair:
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            channel.local.reset(fds[0]);
            channel.peer.reset(fds[1]);
        }
        break;
    case Kind::Pipe:
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            channel.local.reset(fds[0]);
            channel.peer.reset(fds[1]);
        }
        break;
    case Kind::Udp: {
        Fd a = boundLoopbackSocket(SOCK_DGRAM);
        Fd b = boundLoopbackSocket(SOCK_DGRAM);
        if (a.get() >= 0 && b.get() >= 0 && connectTo(a.get(), b.get()) &&
            connectTo(b.get(), a.get())) {
            makeNonBlocking(a.get());
            makeNonBlocking(b.get());
            channel.local = std::move(a);
            channel.peer = std::move(b);
        }
        break;
    }
    case Kind::Tcp: {
        Fd listener = boundLoopbackSocket(SOCK_STREAM);
        Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (listener.get() >= 0 && ::listen(listener.get(), 1) == 0 &&
            connectTo(client.get(), listener.get())) {
            channel.local.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            makeNonBlocking(channel.local.get());
            makeNonBlocking(client.get());
            channel.peer = std::move(client);
        }
        break;
    }
    }
    return channel;
}

void put(int fd, const std::string &data)
{
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK)
        n = ::write(fd, data.data(), data.size());
    ASSERT_EQ(n, static_cast<ssize_t>(data.size()));
}

struct Drained {
    std::string data;
    bool eof = false;
};

// Reads what the descriptor holds now, as a notifier's owner does.
Drained drain(int fd)
{
    Drained out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.data.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        out.eof = n == 0;
        return out;
    }
}

// A socket notifier that counts its activations and runs the test's handler.
struct Probe {
    std::unique_ptr<QSocketNotifier> notifier;
    int activations = 0;
    std::function<void()> onActivated;

    Probe(int fd, QSocketNotifier::Type type)
        : notifier(std::make_unique<QSocketNotifier>(fd, type))
    {
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] {
            ++activations;
            if (onActivated)
                onActivated();
        });
    }
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;
};

// An object with raw timers (startTimer), as QObject subclasses use them.
class Ticker : public QObject
{
public:
    std::function<void(int)> onTick;

protected:
    void timerEvent(QTimerEvent *event) override
    {
        if (onTick)
            onTick(event->timerId());
    }
};

// --- the loop in place ---------------------------------------------------------------------------

TEST(EventLoop, TheWindowlessLoopRunsTheTests)
{
    auto *dispatcher = qobject_cast<platform::EpollEventDispatcher *>(loop());
    ASSERT_NE(dispatcher, nullptr);
    EXPECT_TRUE(dispatcher->isValid());
    EXPECT_EQ(QThread::currentThread()->eventDispatcher(), dispatcher);
}

// --- timers --------------------------------------------------------------------------------------

struct FiringCase {
    const char *name;
    int intervalMs;
    bool singleShot;
    int waitFor;      // fires to wait for
    int exactlyAfter; // fires after a further 20 ms of events; -1: keeps firing
};
const FiringCase kFiringCases[] = {
    {"single_shot", 1, true, 1, 1},
    {"zero_single_shot", 0, true, 1, 1},
    {"repeating", 1, false, 3, -1},
    {"zero_repeating", 0, false, 3, -1},
};

using TimerFiring = ::testing::TestWithParam<FiringCase>;

TEST_P(TimerFiring, SingleShotsFireOnceRepeatingTimersAgain)
{
    const FiringCase &c = GetParam();
    QTimer timer;
    timer.setSingleShot(c.singleShot);
    int fires = 0;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++fires; });
    timer.start(c.intervalMs);
    ASSERT_TRUE(waitFor([&] { return fires >= c.waitFor; }));
    const int before = fires;
    platform::pumpEventsFor(20);
    if (c.exactlyAfter >= 0)
        EXPECT_EQ(fires, c.exactlyAfter);
    else
        EXPECT_GT(fires, before);
}

INSTANTIATE_TEST_SUITE_P(EventLoopTimers, TimerFiring, ::testing::ValuesIn(kFiringCases),
                         CaseName{});

struct StopCase {
    const char *name;
    bool deleteObject; // else the timer is killed
};
using TimerStoppedInTurn = ::testing::TestWithParam<StopCase>;

// Both timers are due in the same turn; the first to fire stops the other, which must not
// fire afterwards in that turn (its object may be gone).
TEST_P(TimerStoppedInTurn, ATimerStoppedByAnotherHandlerDoesNotFire)
{
    const StopCase &c = GetParam();
    settle();
    std::unique_ptr<Ticker> tickers[2] = {std::make_unique<Ticker>(), std::make_unique<Ticker>()};
    int ids[2] = {0, 0};
    int fires = 0;
    for (int i = 0; i < 2; ++i) {
        tickers[i]->onTick = [&, i](int id) {
            ++fires;
            tickers[i]->killTimer(id);
            auto &other = tickers[1 - i];
            if (!other)
                return;
            if (c.deleteObject)
                other.reset();
            else
                other->killTimer(ids[1 - i]);
        };
        ids[i] = tickers[i]->startTimer(1, Qt::PreciseTimer);
    }
    std::this_thread::sleep_for(5ms);
    loop()->processEvents(QEventLoop::AllEvents);
    EXPECT_EQ(fires, 1);
    platform::pumpEventsFor(10);
    EXPECT_EQ(fires, 1);
}

INSTANTIATE_TEST_SUITE_P(EventLoopTimers, TimerStoppedInTurn,
                         ::testing::Values(StopCase{"killed", false}, StopCase{"deleted", true}),
                         CaseName{});

// A timer whose handler waits in a nested loop (a modal wait) must not fire again inside it,
// nor keep the nested loop from sleeping, while other timers and descriptors are served.
TEST(EventLoopTimers, AHandlerRunningANestedLoopIsNotReentered)
{
    Channel channel = makeChannel(Kind::SocketPair);
    put(channel.peer.get(), "x");
    Probe probe(channel.local.get(), QSocketNotifier::Read);
    probe.onActivated = [&] { drain(channel.local.get()); };

    QTimer other;
    other.setInterval(5);
    int otherFires = 0;
    QObject::connect(&other, &QTimer::timeout, [&] { ++otherFires; });

    QTimer outer;
    outer.setInterval(1);
    outer.setTimerType(Qt::PreciseTimer);
    int outerFires = 0, reentered = 0, nestedTurns = 0;
    bool inNested = false, nestedEnded = false;
    QObject::connect(&outer, &QTimer::timeout, [&] {
        ++outerFires;
        if (inNested) {
            ++reentered;
            return;
        }
        if (outerFires > 1)
            return;
        inNested = true;
        other.start();
        QEventLoop nested;
        QObject::connect(loop(), &QAbstractEventDispatcher::awake, &nested, [&] { ++nestedTurns; });
        Guard guard;
        QObject::connect(&guard.timer, &QTimer::timeout, &nested, &QEventLoop::quit);
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, [&] {
            if (otherFires >= 3 && probe.activations >= 1)
                nested.quit();
        });
        check.start(1);
        nested.exec();
        nestedEnded = !guard.fired;
        other.stop();
        inNested = false;
    });
    outer.start();
    ASSERT_TRUE(waitFor([&] { return outerFires >= 3; }));
    EXPECT_TRUE(nestedEnded);
    EXPECT_EQ(reentered, 0);
    EXPECT_GE(otherFires, 3);
    EXPECT_EQ(probe.activations, 1);
    // Three 5 ms beats need a handful of turns; a loop that counts the running timer as due
    // never sleeps and turns thousands of times.
    EXPECT_LT(nestedTurns, 200);
}

TEST(EventLoopTimers, ATimerRestartedFromItsOwnHandlerFiresAgain)
{
    QTimer timer;
    timer.setSingleShot(true);
    int fires = 0;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (++fires < 4)
            timer.start(fires); // 1, 2, 3 ms: the new timer takes the old one's number
    });
    timer.start(0);
    ASSERT_TRUE(waitFor([&] { return fires >= 4; }));
    platform::pumpEventsFor(20);
    EXPECT_EQ(fires, 4);

    // The same with raw timers: killed and started anew inside the handler.
    Ticker ticker;
    int ticks = 0;
    ticker.onTick = [&](int id) {
        ticker.killTimer(id);
        if (++ticks < 4)
            ticker.startTimer(1, Qt::PreciseTimer);
    };
    ticker.startTimer(1, Qt::PreciseTimer);
    ASSERT_TRUE(waitFor([&] { return ticks >= 4; }));
    platform::pumpEventsFor(20);
    EXPECT_EQ(ticks, 4);
}

TEST(EventLoopTimers, RemainingTimeCountsDownToZeroAndIsMinusOneWhenStopped)
{
    QTimer far;
    far.setTimerType(Qt::PreciseTimer);
    far.start(10000);
    EXPECT_GT(far.remainingTime(), 0);
    EXPECT_LE(far.remainingTime(), 10000);
    far.stop();
    EXPECT_EQ(far.remainingTime(), -1);

    QTimer overdue;
    overdue.setSingleShot(true);
    overdue.start(1);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(loop()->remainingTime(overdue.timerId()), 0);
    overdue.stop();
    EXPECT_EQ(loop()->remainingTime(123456), -1);
}

TEST(EventLoopTimers, RegisteredTimersListsAnObjectsOwnTimers)
{
    Ticker ticker, other;
    const int fast = ticker.startTimer(50, Qt::PreciseTimer);
    const int slow = ticker.startTimer(1000, Qt::CoarseTimer);
    other.startTimer(20);
    auto timers = loop()->registeredTimers(&ticker);
    ASSERT_EQ(timers.size(), 2);
    for (const auto &t : timers) {
        if (t.timerId == fast) {
            EXPECT_EQ(t.interval, 50);
            EXPECT_EQ(t.timerType, Qt::PreciseTimer);
        } else {
            EXPECT_EQ(t.timerId, slow);
            EXPECT_EQ(t.interval, 1000);
            EXPECT_EQ(t.timerType, Qt::CoarseTimer);
        }
    }
    ticker.killTimer(fast);
    timers = loop()->registeredTimers(&ticker);
    ASSERT_EQ(timers.size(), 1);
    EXPECT_EQ(timers.front().timerId, slow);
}

// Moving an object to another thread hands its timers over through registeredTimers().
TEST(EventLoopTimers, AnObjectMovedToAThreadTakesItsTimerAlong)
{
    QThread worker;
    worker.start();
    auto *ticker = new Ticker;
    std::atomic<bool> tickedInWorker{false};
    ticker->onTick = [&](int) {
        if (QThread::currentThread() == &worker)
            tickedInWorker = true;
    };
    ticker->startTimer(2);
    ticker->moveToThread(&worker);
    EXPECT_TRUE(loop()->registeredTimers(ticker).isEmpty());
    EXPECT_TRUE(waitFor([&] { return tickedInWorker.load(); }));
    QMetaObject::invokeMethod(
        ticker, [ticker] { delete ticker; }, Qt::BlockingQueuedConnection);
    worker.quit();
    worker.wait();
}

TEST(EventLoopTimers, ZeroIntervalTimersDoNotStarveDescriptorsOrPostedEvents)
{
    QTimer busy;
    int spins = 0;
    QObject::connect(&busy, &QTimer::timeout, [&] { ++spins; });
    busy.start(0);
    Channel channel = makeChannel(Kind::SocketPair);
    Probe probe(channel.local.get(), QSocketNotifier::Read);
    std::string got;
    probe.onActivated = [&] { got += drain(channel.local.get()).data; };
    put(channel.peer.get(), "data");
    QObject context;
    bool posted = false;
    QMetaObject::invokeMethod(
        &context, [&] { posted = true; }, Qt::QueuedConnection);
    EXPECT_TRUE(waitFor([&] { return got == "data" && posted; }));
    EXPECT_GT(spins, 0);
}

// When the loop was held up past several deadlines, the timers fire in the order they fell
// due, as in Qt's loop: a reply timer that fell due first is handled before the time-out
// that was armed earlier but fell due later.
TEST(EventLoopTimers, TimersDueInTheSameTurnFireInTheOrderTheyFellDue)
{
    settle();
    std::string order;
    QTimer timeout, reply, alsoReply;
    for (QTimer *t : {&timeout, &reply, &alsoReply}) {
        t->setSingleShot(true);
        t->setTimerType(Qt::PreciseTimer);
    }
    QObject::connect(&timeout, &QTimer::timeout, [&] { order += 'T'; });
    QObject::connect(&reply, &QTimer::timeout, [&] { order += 'R'; });
    QObject::connect(&alsoReply, &QTimer::timeout, [&] { order += 'A'; });
    timeout.start(30);
    reply.start(1);
    alsoReply.start(1); // due together with `reply`: the one started first goes first
    std::this_thread::sleep_for(60ms);
    loop()->processEvents(QEventLoop::AllEvents);
    EXPECT_EQ(order, "RAT");
}

// Timers due in the same turn as one whose handler runs turns of its own fire in those turns,
// also when they do not wait (so never ask how long they might sleep): a handler that waits
// for another timer's beat this way is not left waiting for a timer that is long due.
TEST(EventLoopTimers, TimersDueWithAHandlerRunningTurnsFireInThem)
{
    for (const auto flags : {QEventLoop::ProcessEventsFlags(QEventLoop::AllEvents),
                             QEventLoop::ProcessEventsFlags(QEventLoop::WaitForMoreEvents)}) {
        settle();
        QTimer first, second, later;
        for (QTimer *t : {&first, &second, &later}) {
            t->setSingleShot(true);
            t->setTimerType(Qt::PreciseTimer);
        }
        bool secondFired = false, secondInside = false;
        QObject::connect(&second, &QTimer::timeout, [&] { secondFired = true; });
        QObject::connect(&first, &QTimer::timeout, [&] {
            for (int turn = 0; turn < 2000 && !secondFired; ++turn)
                loop()->processEvents(flags);
            secondInside = secondFired;
        });
        QObject::connect(&later, &QTimer::timeout, [] {});
        first.start(1);
        second.start(1);
        later.start(10000); // the next timer not yet due when the turn began
        std::this_thread::sleep_for(20ms);
        loop()->processEvents(QEventLoop::AllEvents);
        EXPECT_TRUE(secondInside) << (flags & QEventLoop::WaitForMoreEvents ? "waiting" : "busy");
    }
}

// A zero-interval timer always has work, yet a turn that only served it does not count as
// having handled events, as in Qt's loop; otherwise "process until nothing is left" never ends.
TEST(EventLoopTimers, ATurnThatOnlyServedZeroTimersReportsNothingHandled)
{
    settle();
    QTimer busy;
    int spins = 0;
    QObject::connect(&busy, &QTimer::timeout, [&] { ++spins; });
    busy.start(0);
    int turns = 0;
    while (turns < 10000 && loop()->processEvents(QEventLoop::AllEvents))
        ++turns;
    EXPECT_LT(turns, 10);
    EXPECT_GE(spins, 1);
    const int before = spins;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1000);
    EXPECT_LT(spins - before, 10);
}

// --- socket notifiers ----------------------------------------------------------------------------

using NotifierBothWays = ::testing::TestWithParam<Kind>;

TEST_P(NotifierBothWays, ReadAndWriteNotifiersShareOneDescriptor)
{
    Channel channel = makeChannel(GetParam());
    ASSERT_GE(channel.local.get(), 0);
    const int fd = channel.local.get();
    Probe reader(fd, QSocketNotifier::Read), writer(fd, QSocketNotifier::Write);
    std::string got;
    reader.onActivated = [&] { got += drain(fd).data; };
    writer.onActivated = [&] { writer.notifier->setEnabled(false); };
    ASSERT_TRUE(waitFor([&] { return writer.activations == 1; }));
    EXPECT_EQ(reader.activations, 0);
    put(channel.peer.get(), "ping");
    ASSERT_TRUE(waitFor([&] { return got == "ping"; }));
    EXPECT_EQ(writer.activations, 1);
    writer.notifier->setEnabled(true);
    ASSERT_TRUE(waitFor([&] { return writer.activations == 2; }));
    settle();
    EXPECT_EQ(busyTurns(20), 0);
    EXPECT_LT(waitingTurns(), 10);
    EXPECT_EQ(reader.activations, 1);
}

INSTANTIATE_TEST_SUITE_P(EventLoopNotifiers, NotifierBothWays,
                         ::testing::Values(Kind::SocketPair, Kind::Udp, Kind::Tcp),
                         [](const auto &info) { return std::string(kindName(info.param)); });

struct InTurnCase {
    const char *name;
    bool oneDescriptor; // a read and a write notifier on one descriptor, else two descriptors
    bool deleteIt;      // else disabled
};
using NotifierStoppedInTurn = ::testing::TestWithParam<InTurnCase>;

// Both notifiers are ready in the same turn; the first one served disables or deletes the
// other, which must not be delivered afterwards in that turn (nor later).
TEST_P(NotifierStoppedInTurn, ANotifierStoppedByAnotherHandlerIsNotDelivered)
{
    const InTurnCase &c = GetParam();
    settle();
    Channel first = makeChannel(Kind::SocketPair), second = makeChannel(Kind::SocketPair);
    put(first.peer.get(), "1");
    put(second.peer.get(), "2");
    std::unique_ptr<Probe> probes[2];
    if (c.oneDescriptor) {
        probes[0] = std::make_unique<Probe>(first.local.get(), QSocketNotifier::Read);
        probes[1] = std::make_unique<Probe>(first.local.get(), QSocketNotifier::Write);
    } else {
        probes[0] = std::make_unique<Probe>(first.local.get(), QSocketNotifier::Read);
        probes[1] = std::make_unique<Probe>(second.local.get(), QSocketNotifier::Read);
    }
    int delivered[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        probes[i]->onActivated = [&, i] {
            ++delivered[i];
            auto &other = probes[1 - i];
            if (!other)
                return;
            if (c.deleteIt)
                other.reset();
            else
                other->notifier->setEnabled(false);
        };
    }
    loop()->processEvents(QEventLoop::AllEvents);
    EXPECT_EQ(delivered[0] + delivered[1], 1);
    busyTurns(3);
    EXPECT_TRUE(delivered[0] == 0 || delivered[1] == 0);
}

INSTANTIATE_TEST_SUITE_P(EventLoopNotifiers, NotifierStoppedInTurn,
                         ::testing::Values(InTurnCase{"two_descriptors_disabled", false, false},
                                           InTurnCase{"two_descriptors_deleted", false, true},
                                           InTurnCase{"one_descriptor_disabled", true, false},
                                           InTurnCase{"one_descriptor_deleted", true, true}),
                         CaseName{});

// A handler that waits in a nested loop lets it serve the notifications its own turn had not
// delivered yet; the outer turn must not deliver them a second time.
TEST(EventLoopNotifiers, ANestedLoopTakesOverTheOuterTurnsNotifications)
{
    settle();
    Channel channels[3] = {makeChannel(Kind::SocketPair), makeChannel(Kind::SocketPair),
                           makeChannel(Kind::SocketPair)};
    std::unique_ptr<Probe> probes[3];
    bool nestedRan = false;
    for (int i = 0; i < 3; ++i) {
        put(channels[i].peer.get(), "x");
        const int fd = channels[i].local.get();
        probes[i] = std::make_unique<Probe>(fd, QSocketNotifier::Read);
        probes[i]->onActivated = [&, fd] {
            drain(fd);
            if (nestedRan)
                return;
            nestedRan = true;
            QEventLoop nested;
            for (int turn = 0; turn < 3; ++turn)
                nested.processEvents();
        };
    }
    loop()->processEvents(QEventLoop::AllEvents);
    settle();
    EXPECT_TRUE(nestedRan);
    for (const auto &probe : probes)
        EXPECT_EQ(probe->activations, 1);
}

struct HangUpCase {
    const char *name;
    Kind kind;
    bool shutdownOnly; // the peer stops writing but keeps its end
    bool afterRead;    // the peer hangs up once its data was read, so the end comes alone
};
using NotifierHangUp = ::testing::TestWithParam<HangUpCase>;

// The peer's last data and its hang-up reach the read notifier; once the owner has seen the
// end and disabled it, the loop is quiet again.
TEST_P(NotifierHangUp, TheEndReachesTheReaderAndTheLoopStaysQuiet)
{
    const HangUpCase &c = GetParam();
    Channel channel = makeChannel(c.kind);
    ASSERT_GE(channel.local.get(), 0);
    const int fd = channel.local.get();
    Probe reader(fd, QSocketNotifier::Read);
    std::string got;
    bool eof = false;
    reader.onActivated = [&] {
        const Drained d = drain(fd);
        got += d.data;
        if (d.eof) {
            eof = true;
            reader.notifier->setEnabled(false);
        }
    };
    put(channel.peer.get(), "last");
    if (c.afterRead) {
        ASSERT_TRUE(waitFor([&] { return got == "last"; }));
    }
    if (c.shutdownOnly)
        ::shutdown(channel.peer.get(), SHUT_WR);
    else
        channel.peer.reset();
    ASSERT_TRUE(waitFor([&] { return eof; }));
    EXPECT_EQ(got, "last");
    EXPECT_LE(reader.activations, 2);
    settle();
    EXPECT_EQ(busyTurns(20), 0);
    EXPECT_LT(waitingTurns(), 10);
}

INSTANTIATE_TEST_SUITE_P(
    EventLoopNotifiers, NotifierHangUp,
    ::testing::Values(HangUpCase{"pipe_writer_closes", Kind::Pipe, false, false},
                      HangUpCase{"pipe_writer_closes_later", Kind::Pipe, false, true},
                      HangUpCase{"socketpair_peer_closes", Kind::SocketPair, false, false},
                      HangUpCase{"socketpair_peer_closes_later", Kind::SocketPair, false, true},
                      HangUpCase{"socketpair_peer_shuts_down", Kind::SocketPair, true, false},
                      HangUpCase{"tcp_peer_closes", Kind::Tcp, false, false},
                      HangUpCase{"tcp_peer_closes_later", Kind::Tcp, false, true},
                      HangUpCase{"tcp_peer_shuts_down", Kind::Tcp, true, false}),
    CaseName{});

// A descriptor is closed while its read notifier is still enabled; a copy keeps its file open
// (a child's copy does), so the kernel keeps reporting it under the old number. The number
// then comes back for a new descriptor with a notifier of its own.
enum class OldNotifier { DeletedBeforeReuse, DeletedAfterReuse, DeletedAfterTheNewOne, Kept };
struct ReuseCase {
    const char *name;
    OldNotifier old;
    QSocketNotifier::Type newType;
};
using NotifierNumberReused = ::testing::TestWithParam<ReuseCase>;

TEST_P(NotifierNumberReused, TheNewNotifierWorksAndTheOldFileIsNotDeliveredToAnyone)
{
    const ReuseCase &c = GetParam();
    settle();
    Channel old = makeChannel(Kind::SocketPair);
    put(old.peer.get(), "old"); // the old file stays readable throughout
    const int number = old.local.get();
    auto oldProbe = std::make_unique<Probe>(number, QSocketNotifier::Read);
    Fd copy(::dup(number));
    ::close(old.local.release());
    if (c.old == OldNotifier::DeletedBeforeReuse)
        oldProbe.reset();

    Channel fresh = makeChannel(Kind::SocketPair);
    ASSERT_EQ(fresh.local.get(), number);
    if (c.old == OldNotifier::DeletedAfterReuse)
        oldProbe.reset();
    Probe probe(number, c.newType);
    std::string got;
    int emptyWakes = 0;
    probe.onActivated = [&] {
        if (c.newType == QSocketNotifier::Write) {
            probe.notifier->setEnabled(false);
            return;
        }
        const Drained d = drain(number);
        if (d.data.empty() && !d.eof)
            ++emptyWakes;
        got += d.data;
    };
    if (c.old == OldNotifier::DeletedAfterTheNewOne)
        oldProbe.reset();

    if (c.newType == QSocketNotifier::Read) {
        put(fresh.peer.get(), "new");
        ASSERT_TRUE(waitFor([&] { return got == "new"; }));
        EXPECT_EQ(emptyWakes, 0);
    } else {
        ASSERT_TRUE(waitFor([&] { return probe.activations == 1; }));
    }
    settle();
    EXPECT_EQ(busyTurns(20), 0);
    EXPECT_LT(waitingTurns(), 10);
    if (oldProbe) {
        EXPECT_EQ(oldProbe->activations, 0);
    }
    EXPECT_EQ(probe.activations, 1);
}

INSTANTIATE_TEST_SUITE_P(
    EventLoopNotifiers, NotifierNumberReused,
    ::testing::Values(
        ReuseCase{"old_deleted_before_reuse", OldNotifier::DeletedBeforeReuse,
                  QSocketNotifier::Read},
        ReuseCase{"old_deleted_after_reuse", OldNotifier::DeletedAfterReuse, QSocketNotifier::Read},
        ReuseCase{"old_deleted_after_new_one", OldNotifier::DeletedAfterTheNewOne,
                  QSocketNotifier::Read},
        ReuseCase{"old_kept", OldNotifier::Kept, QSocketNotifier::Read},
        ReuseCase{"old_deleted_new_writer", OldNotifier::DeletedAfterReuse, QSocketNotifier::Write},
        ReuseCase{"old_kept_new_writer", OldNotifier::Kept, QSocketNotifier::Write}),
    CaseName{});

struct ClosedCase {
    const char *name;
    bool numberReused; // by a descriptor without a notifier of its own
};
using NotifierLeftOnClosedDescriptor = ::testing::TestWithParam<ClosedCase>;

// A descriptor is closed under its enabled read notifier, which its owner never disables; a
// copy keeps the file open and readable. poll(2) calls the number invalid, and Qt's loop
// warns and disables the notifier; a number taken again is watched as the new descriptor.
// Either way the loop must not keep delivering the old file to an owner that cannot read it.
TEST_P(NotifierLeftOnClosedDescriptor, TheLoopStopsDeliveringTheOldFile)
{
    const ClosedCase &c = GetParam();
    settle();
    Channel old = makeChannel(Kind::SocketPair);
    put(old.peer.get(), "old");
    const int number = old.local.get();
    Probe probe(number, QSocketNotifier::Read);
    std::string got;
    probe.onActivated = [&] { got += drain(number).data; };
    Fd copy(::dup(number));
    ::close(old.local.release());
    Channel fresh;
    if (c.numberReused) {
        fresh = makeChannel(Kind::SocketPair);
        ASSERT_EQ(fresh.local.get(), number);
    }
    busyTurns(1000);
    const int activations = probe.activations;
    EXPECT_LT(activations, 1000);
    settle();
    EXPECT_EQ(busyTurns(20), 0);
    EXPECT_LT(waitingTurns(), 10);
    EXPECT_EQ(probe.activations, activations);
    EXPECT_EQ(got, "");
    if (!c.numberReused) {
        EXPECT_FALSE(probe.notifier->isEnabled());
        return;
    }
    put(fresh.peer.get(), "new");
    EXPECT_TRUE(waitFor([&] { return got == "new"; }));
}

INSTANTIATE_TEST_SUITE_P(EventLoopNotifiers, NotifierLeftOnClosedDescriptor,
                         ::testing::Values(ClosedCase{"number_free", false},
                                           ClosedCase{"number_reused", true}),
                         CaseName{});

struct PlainFileCase {
    const char *name;
    int openFlags;
    QSocketNotifier::Type type;
    bool alwaysReady; // what poll(2) says of a plain file: readable and writable, no urgent data
};
using NotifierOnPlainFile = ::testing::TestWithParam<PlainFileCase>;

// epoll refuses plain files; poll(2), and so Qt's loop, reports them ready on every turn.
TEST_P(NotifierOnPlainFile, APlainFileIsReadyOnEveryTurnLikePollSaysUntilDisabled)
{
    const PlainFileCase &c = GetParam();
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write("content");
    file.flush();
    Fd fd(::open(file.fileName().toLocal8Bit().constData(), c.openFlags | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    settle();
    Probe probe(fd.get(), c.type);
    if (!c.alwaysReady) {
        EXPECT_EQ(busyTurns(5), 0);
        EXPECT_EQ(probe.activations, 0);
        return;
    }
    EXPECT_EQ(busyTurns(5), 5);
    EXPECT_EQ(probe.activations, 5);
    {
        Guard guard; // a turn that may wait does not wait for a ready file
        loop()->processEvents(QEventLoop::WaitForMoreEvents);
        EXPECT_FALSE(guard.fired);
        EXPECT_EQ(probe.activations, 6);
    }
    probe.notifier->setEnabled(false);
    settle();
    EXPECT_EQ(busyTurns(5), 0);
    EXPECT_LT(waitingTurns(), 10);
    EXPECT_EQ(probe.activations, 6);
    probe.notifier->setEnabled(true);
    EXPECT_EQ(busyTurns(2), 2);
    EXPECT_EQ(probe.activations, 8);
}

INSTANTIATE_TEST_SUITE_P(
    EventLoopNotifiers, NotifierOnPlainFile,
    ::testing::Values(PlainFileCase{"read", O_RDONLY, QSocketNotifier::Read, true},
                      PlainFileCase{"write", O_WRONLY, QSocketNotifier::Write, true},
                      PlainFileCase{"exception", O_RDONLY, QSocketNotifier::Exception, false}),
    CaseName{});

// --- flags, posted events and wake-ups -----------------------------------------------------------

struct FlagCase {
    const char *name;
    QEventLoop::ProcessEventsFlags flags;
    bool notifierServed;
    bool timerServed;
};
using TurnFlags = ::testing::TestWithParam<FlagCase>;

// A turn leaves out what its flags exclude; the next full turn serves it.
TEST_P(TurnFlags, ExcludedSourcesWaitForTheNextFullTurn)
{
    const FlagCase &c = GetParam();
    settle();
    Channel channel = makeChannel(Kind::SocketPair);
    put(channel.peer.get(), "x");
    Probe probe(channel.local.get(), QSocketNotifier::Read);
    probe.onActivated = [&] { drain(channel.local.get()); };
    QTimer timer;
    timer.setSingleShot(true);
    int fires = 0;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++fires; });
    timer.start(1);
    std::this_thread::sleep_for(5ms);
    loop()->processEvents(c.flags);
    EXPECT_EQ(probe.activations, c.notifierServed ? 1 : 0);
    EXPECT_EQ(fires, c.timerServed ? 1 : 0);
    loop()->processEvents(QEventLoop::AllEvents);
    EXPECT_EQ(probe.activations, 1);
    EXPECT_EQ(fires, 1);
}

INSTANTIATE_TEST_SUITE_P(
    EventLoopFlags, TurnFlags,
    ::testing::Values(FlagCase{"all", QEventLoop::AllEvents, true, true},
                      FlagCase{"no_notifiers", QEventLoop::ExcludeSocketNotifiers, false, true},
                      FlagCase{"no_timers", QEventLoop::X11ExcludeTimers, true, false},
                      FlagCase{"neither",
                               QEventLoop::ExcludeSocketNotifiers | QEventLoop::X11ExcludeTimers,
                               false, false}),
    CaseName{});

// A waiting turn that leaves out descriptors sleeps until its timer, although a descriptor is
// ready; one that leaves out timers wakes for the descriptor and leaves the due timer alone.
TEST(EventLoopFlags, AWaitingTurnWakesOnlyForWhatItServes)
{
    settle();
    Channel channel = makeChannel(Kind::SocketPair);
    put(channel.peer.get(), "x");
    Probe probe(channel.local.get(), QSocketNotifier::Read);
    probe.onActivated = [&] { drain(channel.local.get()); };
    QTimer timer;
    timer.setSingleShot(true);
    int fires = 0;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++fires; });
    timer.start(5);
    for (int i = 0; i < 100 && fires == 0; ++i)
        loop()->processEvents(QEventLoop::ExcludeSocketNotifiers | QEventLoop::WaitForMoreEvents);
    EXPECT_EQ(fires, 1);
    EXPECT_EQ(probe.activations, 0);

    timer.start(1);
    std::this_thread::sleep_for(5ms);
    {
        Guard guard;
        loop()->processEvents(QEventLoop::X11ExcludeTimers | QEventLoop::WaitForMoreEvents);
        EXPECT_FALSE(guard.fired);
    }
    EXPECT_EQ(probe.activations, 1);
    EXPECT_EQ(fires, 1);
    loop()->processEvents(QEventLoop::AllEvents);
    EXPECT_EQ(fires, 2);
}

class Receiver : public QObject
{
public:
    std::function<void(QEvent *)> onEvent;

protected:
    bool event(QEvent *e) override
    {
        if (e->type() >= QEvent::User && onEvent) {
            onEvent(e);
            return true;
        }
        return QObject::event(e);
    }
};

TEST(EventLoopPosted, PostedEventsAndDeferredDeletesRunWithoutAnotherWakeUp)
{
    settle();
    Receiver receiver;
    std::vector<int> seen;
    receiver.onEvent = [&](QEvent *e) { seen.push_back(int(e->type()) - QEvent::User); };
    QCoreApplication::postEvent(&receiver, new QEvent(QEvent::Type(QEvent::User + 1)));
    QCoreApplication::postEvent(&receiver, new QEvent(QEvent::Type(QEvent::User + 2)));
    loop()->processEvents(QEventLoop::AllEvents);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));

    // Inside a running loop with nothing else to wake it: an event posted by a handler, and a
    // deferred delete asked for by another, still run.
    QEventLoop running;
    QPointer<QObject> doomed = new QObject;
    QObject::connect(doomed, &QObject::destroyed, &running, &QEventLoop::quit);
    receiver.onEvent = [&](QEvent *) { doomed->deleteLater(); };
    QTimer::singleShot(1, &receiver, [&] {
        QCoreApplication::postEvent(&receiver, new QEvent(QEvent::Type(QEvent::User + 3)));
    });
    Guard guard;
    QObject::connect(&guard.timer, &QTimer::timeout, &running, &QEventLoop::quit);
    running.exec();
    EXPECT_FALSE(guard.fired);
    EXPECT_TRUE(doomed.isNull());
}

enum class Poster { StdThread, QtThread };
void PrintTo(Poster poster, std::ostream *os)
{
    *os << (poster == Poster::StdThread ? "std::thread" : "QThread");
}

using WakeUp = ::testing::TestWithParam<Poster>;

// The loop sleeps with nothing to wait for; another thread's queued call wakes it.
TEST_P(WakeUp, AQueuedCallFromAnotherThreadEndsABlockingWait)
{
    settle();
    QEventLoop running;
    std::atomic<bool> blocking{false};
    bool ran = false;
    QObject::connect(loop(), &QAbstractEventDispatcher::aboutToBlock, &running,
                     [&] { blocking = true; });
    const auto post = [&] {
        while (!blocking)
            std::this_thread::yield();
        std::this_thread::sleep_for(5ms); // let it reach the kernel's wait
        QMetaObject::invokeMethod(
            &running,
            [&] {
                ran = true;
                running.quit();
            },
            Qt::QueuedConnection);
    };
    Guard guard;
    QObject::connect(&guard.timer, &QTimer::timeout, &running, &QEventLoop::quit);
    std::thread stdThread;
    std::unique_ptr<QThread> qtThread;
    if (GetParam() == Poster::StdThread) {
        stdThread = std::thread(post);
    } else {
        qtThread.reset(QThread::create(post));
        qtThread->start();
    }
    running.exec();
    if (stdThread.joinable())
        stdThread.join();
    if (qtThread)
        qtThread->wait();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(guard.fired);
}

INSTANTIATE_TEST_SUITE_P(EventLoopWakeUps, WakeUp,
                         ::testing::Values(Poster::StdThread, Poster::QtThread),
                         [](const auto &info) {
                             return std::string(info.param == Poster::StdThread ? "std_thread"
                                                                                : "qthread");
                         });

// Several threads post at once, so wake-ups keep arriving while the loop is taking in the
// last one; one lost there leaves the loop asleep with calls queued.
TEST(EventLoopWakeUps, NoWakeUpIsLostWhileOthersArrive)
{
    constexpr int kThreads = 4, kCalls = 5000;
    QEventLoop running;
    int served = 0;
    Guard guard(10000);
    QObject::connect(&guard.timer, &QTimer::timeout, &running, &QEventLoop::quit);
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                QMetaObject::invokeMethod(
                    &running,
                    [&] {
                        if (++served == kThreads * kCalls)
                            running.quit();
                    },
                    Qt::QueuedConnection);
                if (i % 8 == 0)
                    std::this_thread::yield();
            }
        });
    }
    running.exec();
    for (auto &poster : posters)
        poster.join();
    EXPECT_FALSE(guard.fired);
    settle();
    EXPECT_EQ(served, kThreads * kCalls);
}

TEST(EventLoopWakeUps, ExitFromAnotherThreadEndsTheLoop)
{
    QEventLoop running;
    std::atomic<bool> blocking{false};
    QObject::connect(loop(), &QAbstractEventDispatcher::aboutToBlock, &running,
                     [&] { blocking = true; });
    QTimer::singleShot(5000, &running, [&] { running.exit(-1); });
    std::thread worker([&] {
        while (!blocking)
            std::this_thread::yield();
        std::this_thread::sleep_for(5ms);
        running.exit(7);
    });
    EXPECT_EQ(running.exec(), 7);
    worker.join();
}

// platform::waitUntil's blocking turns: woken by an event, by its own re-check timer for a
// condition another thread sets, and ending at its time-out.
TEST(EventLoopWakeUps, WaitUntilSeesEventsOtherThreadsAndItsTimeOut)
{
    Channel channel = makeChannel(Kind::Pipe);
    Probe probe(channel.local.get(), QSocketNotifier::Read);
    probe.onActivated = [&] { drain(channel.local.get()); };
    put(channel.peer.get(), "x");
    EXPECT_TRUE(platform::waitUntil([&] { return probe.activations > 0; }, 5000, true));

    std::atomic<bool> flag{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(5ms);
        flag = true; // no event: only the re-check sees it
    });
    EXPECT_TRUE(platform::waitUntil([&] { return flag.load(); }, 5000, true));
    setter.join();

    EXPECT_FALSE(platform::waitUntil([] { return false; }, 20, true));
}

// --- Qt's own users ------------------------------------------------------------------------------

struct ProcessCase {
    const char *name;
    const char *program;
    QStringList arguments;
    QByteArray input;
    QByteArray output;
    int exitCode;
};
using ProcessRun = ::testing::TestWithParam<ProcessCase>;

TEST_P(ProcessRun, AChildsPipesAndEndAreServed)
{
    const ProcessCase &c = GetParam();
    QProcess process;
    QEventLoop running;
    QByteArray output;
    QObject::connect(&process, &QProcess::readyReadStandardOutput,
                     [&] { output += process.readAllStandardOutput(); });
    QObject::connect(&process, &QProcess::finished, &running, &QEventLoop::quit);
    Guard guard;
    QObject::connect(&guard.timer, &QTimer::timeout, &running, &QEventLoop::quit);
    process.start(c.program, c.arguments);
    process.write(c.input);
    process.closeWriteChannel();
    running.exec();
    ASSERT_FALSE(guard.fired);
    output += process.readAllStandardOutput();
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), c.exitCode);
}

INSTANTIATE_TEST_SUITE_P(
    EventLoopQtUsers, ProcessRun,
    ::testing::Values(
        ProcessCase{"cat", "/bin/cat", {}, QByteArray(100000, 'c'), QByteArray(100000, 'c'), 0},
        ProcessCase{"status", "/bin/sh", {"-c", "printf done; exit 3"}, {}, "done", 3}),
    CaseName{});

TEST(EventLoopQtUsers, TcpEchoOverLoopbackEndToEnd)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QTcpSocket *served = nullptr;
    bool serverSawEnd = false;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        served = server.nextPendingConnection();
        QObject::connect(served, &QTcpSocket::readyRead, [&] { served->write(served->readAll()); });
        QObject::connect(served, &QTcpSocket::disconnected, [&] { serverSawEnd = true; });
    });
    const QByteArray payload(256 * 1024, 'e');
    QTcpSocket client;
    QByteArray echoed;
    QObject::connect(&client, &QTcpSocket::connected, [&] { client.write(payload); });
    QObject::connect(&client, &QTcpSocket::readyRead, [&] { echoed += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(waitFor([&] { return echoed.size() >= payload.size(); }));
    EXPECT_EQ(echoed, payload);
    client.disconnectFromHost();
    EXPECT_TRUE(waitFor([&] { return serverSawEnd; }));
}

TEST(EventLoopQtUsers, UdpDatagramsBothWaysOverLoopback)
{
    QUdpSocket a, b;
    ASSERT_TRUE(a.bind(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(b.bind(QHostAddress::LocalHost, 0));
    int echoed = 0;
    QObject::connect(&b, &QUdpSocket::readyRead, [&] {
        while (b.hasPendingDatagrams()) {
            const auto d = b.receiveDatagram();
            b.writeDatagram(d.data(), d.senderAddress(), quint16(d.senderPort()));
        }
    });
    QObject::connect(&a, &QUdpSocket::readyRead, [&] {
        while (a.hasPendingDatagrams())
            if (a.receiveDatagram().data().startsWith("datagram"))
                ++echoed;
    });
    for (int i = 0; i < 20; ++i)
        a.writeDatagram("datagram " + QByteArray::number(i), QHostAddress::LocalHost,
                        b.localPort());
    EXPECT_TRUE(waitFor([&] { return echoed == 20; }));
}

} // namespace
