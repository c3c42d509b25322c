// plclink_bench: the poll engine under load. Four simulated PLCs on pseudo-terminals (COM 1
// to 4 of a temporary port map), four station slots on each (the simulator answers one
// station number, so each port connects it four times), about 1000 registered items per
// slot, and values that change all the time. Prints figures; never fails on time.
//
//   plclink_bench [--seconds N]

#include "bench/benchrow.h"
#include "plclink/commplccbobject.h"
#include "plclink/linkengine.h"
#include "platform/portmap.h"
#include "platform/programinfo.h"
#include "platform/waits.h"
#include "ptyplc.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kPorts = 4;
constexpr int kSlotsPerPort = 4;
constexpr int kWords = 800; // D0..D799: 1600 bytes, 67 blocks
constexpr int kBits = 200;  // M0..M199: 25 bytes, 2 blocks

// Reads CPU time spent by the calling thread only, not by the process's other threads, so the
// figure covers the thread that pumps the events: seconds plus nanoseconds over 1e9, e.g. 2 s and
// 500000000 ns give 2.5.
double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The second field of /proc/self/statm is the resident page count, scaled by the page size in KiB,
// e.g. 300 pages at 4096 bytes give 300 * 4 = 1200 KiB. If the file cannot be read, both fields
// stay 0 and the result is 0.
long residentKb()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Takes the vector by value, so sorting leaves the caller's samples in arrival order. The empty
// case returns 0 before v.size() - 1 could wrap around.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // Rounds the index down: with 101 samples, p = 0.99 gives index 99, the second-largest value.
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

// Counts Advise calls and records two latencies for each one. It holds references to main's reply
// times, clock and simulators, so those must stay alive as long as the engine can still call
// Advise.
class Counter : public plclink::AdviseCallback
{
public:
    Counter(const std::array<qint64, kPorts + 1> &replyAt, const QElapsedTimer &clock,
            const std::vector<std::unique_ptr<plcsim::PtyPlc>> &plcs)
        : m_replyAt(replyAt), m_clock(clock), m_plcs(plcs)
    {
    }
    void Advise(std::int32_t &hStation, std::int32_t &, std::int32_t &, int &, std::int32_t &,
                bool &) override
    {
        ++calls;
        // Dividing the station handle by 4096 gives the port to time, e.g. 8195 / 4096 = 2. A
        // handle outside ports 1..kPorts is counted in calls but adds no latency.
        const int port = hStation / 4096;
        if (port >= 1 && port <= kPorts) {
            // The time since the latest replyChecked signal for this port, converted from
            // nanoseconds to microseconds.
            latenciesUs.push_back(static_cast<double>(m_clock.nsecsElapsed()
                                                      - m_replyAt[static_cast<std::size_t>(port)])
                                  / 1000.0);
            // Wire latency runs from the simulator's record of when it wrote its last reply byte
            // up to now, measured on the steady clock.
            const auto sent = m_plcs[static_cast<std::size_t>(port - 1)]->lastReplyWritten();
            wireLatenciesUs.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent)
                    .count());
        }
    }
    long calls = 0;
    std::vector<double> latenciesUs;     // from the engine's receive event
    std::vector<double> wireLatenciesUs; // from the reply's last byte leaving the simulator

private:
    // References, not copies, so each Advise sees the reply times that the replyChecked handler
    // wrote last.
    const std::array<qint64, kPorts + 1> &m_replyAt;
    const QElapsedTimer &m_clock;
    const std::vector<std::unique_ptr<plcsim::PtyPlc>> &m_plcs;
};

} // namespace

int main(int argc, char **argv)
{
    platform::useLeanEventLoop();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Measures plclink's poll engine against simulated PLCs.");
    parser.addHelpOption();
    const QCommandLineOption secondsOpt("seconds", "Measuring time (default 10).", "N", "10");
    parser.addOption(secondsOpt);
    parser.process(app);
    // A missing or non-numeric value reads as 0 and is raised to 1 second.
    const int seconds = std::max(1, parser.value(secondsOpt).toInt());

    // The port map of a temporary settings folder, never the user's own.
    QTemporaryDir config;
    // Must be set before setSerialDevice below, so the port map is written into this folder; the
    // folder is deleted when main returns.
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());

    std::vector<std::unique_ptr<plcsim::PtyPlc>> plcs;
    for (int port = 1; port <= kPorts; ++port) {
        plcs.push_back(std::make_unique<plcsim::PtyPlc>(
            plcsim::PtyOptions{.station = 1, .demo = false, .parityBit = true}));
        // On failure, the simulators created so far are destroyed together with the vector.
        if (!plcs.back()->isValid() ||
            !platform::setSerialDevice(port, QString::fromStdString(plcs.back()->devicePath()))) {
            std::fprintf(stderr, "plclink_bench: no pseudo-terminal: %s\n",
                         plcs.back()->error().c_str());
            return 1;
        }
    }

    // Taken after the simulators exist, so the difference covers the engine, the connections and
    // the registered items.
    const long rssBefore = residentKb();
    auto obj = plclink::createComponent();
    plclink::LinkEngine *engine = plclink::threadEngine();

    QElapsedTimer clock;
    clock.start();
    std::array<qint64, kPorts + 1> replyAt{};
    long goodReplies = 0, badReplies = 0;
    // Stores the receive time per port for Counter to read, and adds one to the good or the bad
    // tally.
    QObject::connect(engine, &plclink::LinkEngine::replyChecked, [&](int port, bool good) {
        replyAt[static_cast<std::size_t>(port)] = clock.nsecsElapsed();
        ++(good ? goodReplies : badReplies);
    });
    auto counter = platform::ComPtr<Counter>::adopt(new Counter(replyAt, clock, plcs));

    std::vector<std::int32_t> handles;
    for (int port = 1; port <= kPorts; ++port)
        for (int s = 0; s < kSlotsPerPort; ++s) {
            // Connects to station 1 at 19200 baud, four times per port, for 16 handles in all; a
            // handle of 0 means the connection failed.
            const auto h = obj->Connect(port, 1, 19200).value;
            if (h == 0) {
                std::fprintf(stderr, "plclink_bench: COM %d did not connect\n", port);
                return 1;
            }
            handles.push_back(h);
            std::int32_t item = 1;
            for (int d = 0; d < kWords; ++d)
                obj->AddItem(h, item++, 0x1C00 + 2 * d, 2, false);
            for (int m = 0; m < kBits; ++m)
                obj->AddItem(h, item++, 0x400 + m, 1, true);
            obj->RegAdivse(h, "bench", counter.get(), true);
        }
    const long rssAfter = residentKb();

    // Values change all the time: every 20 ms, 40 words and 8 bit bytes on every PLC.
    std::mt19937 rng(12345);
    QTimer changer;
    QObject::connect(&changer, &QTimer::timeout, [&] {
        for (auto &plc : plcs)
            plc->withModel([&](plcsim::PlcModel &m) {
                for (int i = 0; i < 40; ++i) {
                    // Uses the same addresses as the word items, so each increment is a change
                    // that the engine's items can see.
                    const int d = static_cast<int>(rng() % kWords);
                    m.setValue(0x1C00 + 2 * d, 2, m.value(0x1C00 + 2 * d, 2) + 1);
                }
                for (int i = 0; i < 8; ++i)
                    m.setByte(0x80 + static_cast<int>(rng() % (kBits / 8)),
                              static_cast<std::uint8_t>(rng()));
            });
    });
    // The timer fires only while events are pumped, that is, during the warm-up and the
    // measurement.
    changer.start(20);

    // Warm up: the first pass reports every non-zero value and is not typical.
    platform::pumpEventsFor(2000);
    // Resets the counters so the figures cover only the measuring window.
    goodReplies = badReplies = 0;
    counter->calls = 0;
    counter->latenciesUs.clear();
    // CPU time and wall time bracket the same pump, so their ratio is the share of one core.
    const double cpu0 = threadCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    platform::pumpEventsFor(seconds * 1000);
    const double elapsed = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    const double cpu = threadCpuSeconds() - cpu0;
    changer.stop();

    std::printf("plclink poll engine: %d ports x %d station slots, %d items per slot "
                "(%d words + %d bits), %.1f s\n",
                kPorts, kSlotsPerPort, kWords + kBits, kWords, kBits, elapsed);
    std::printf("  polls/s (good replies)         %10.1f   (%ld bad)\n",
                static_cast<double>(goodReplies) / elapsed, badReplies);
    std::printf("  Advise callbacks/s             %10.1f\n",
                static_cast<double>(counter->calls) / elapsed);
    std::printf("  reply's last byte -> Advise p50 %9.1f us\n",
                percentile(counter->wireLatenciesUs, 0.50));
    std::printf("  reply's last byte -> Advise p99 %9.1f us\n",
                percentile(counter->wireLatenciesUs, 0.99));
    std::printf("  receive event -> Advise  p50   %10.1f us\n",
                percentile(counter->latenciesUs, 0.50));
    std::printf("  receive event -> Advise  p99   %10.1f us\n",
                percentile(counter->latenciesUs, 0.99));
    // Guards against zero good replies. The percentage is cpu / elapsed, e.g. 0.5 s of CPU over 10
    // s gives 5 %.
    std::printf("  client-thread CPU per poll     %10.1f us   (%.1f %% of one core)\n",
                goodReplies ? cpu * 1e6 / static_cast<double>(goodReplies) : 0.0,
                100.0 * cpu / elapsed);
    // The growth in resident memory divided by the 16 slots, printed next to the static size of
    // one slot.
    std::printf("  resident memory per slot       %10.1f KiB  (tables %zu bytes)\n",
                static_cast<double>(rssAfter - rssBefore) / (kPorts * kSlotsPerPort),
                sizeof(plclink::StationSlot));

    // Passes a subset of the printed figures to bench::row.
    bench::row("plclink polls (good replies)", static_cast<double>(goodReplies) / elapsed, "/s");
    bench::row("plclink Advise callbacks", static_cast<double>(counter->calls) / elapsed, "/s");
    bench::row("plclink reply -> Advise p50", percentile(counter->wireLatenciesUs, 0.50), "us");
    bench::row("plclink reply -> Advise p99", percentile(counter->wireLatenciesUs, 0.99), "us");
    bench::row("plclink CPU per poll",
               goodReplies ? cpu * 1e6 / static_cast<double>(goodReplies) : 0.0, "us");

    // Disconnects every slot before the component is released.
    for (auto h : handles)
        obj->Disconnect(h);
    obj.reset();
    return 0;
}
