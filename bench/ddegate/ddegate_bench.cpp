// ddegate_bench: the data-exchange server under load. 16 simulated PLCs on pseudo-terminals
// (COM 1 to 16 of a temporary port map), one station of 500 word items (D0..D499) on each,
// `ddegate --headless` serving them, and one ddeclient advising every item of each topic.
//   1. latency: one item per station changes every 200 ms; time from the change in PLC
//      memory to its advise line at the client (p50, p99);
//   2. throughput: every item of every station changes all the time; advise lines per second
//      reaching the clients;
// and the CPU and memory of the ddegate process in each phase. Prints figures; never fails
// on time.
//
//   ddegate_bench [--stations N] [--items N] [--seconds N]

#include "bench/benchrow.h"
#include "ddegate/projectfile.h"
#include "platform/portmap.h"
#include "platform/waits.h"
#include "protocol/devicename.h"
#include "ptyplc.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::size_t(p * double(v.size() - 1))];
}

// User + system CPU seconds of a process.
double cpuSeconds(qint64 pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long statusKb(qint64 pid, const char *key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::strlen(key) + 1));
    return 0;
}

int wordAddress(int n)
{
    return plc::byteAddressOf("D" + std::to_string(n), [](const std::string &) {}).address;
}

struct Lines {
    QByteArray buffer;
    template <typename F> void feed(const QByteArray &bytes, F &&onLine)
    {
        buffer += bytes;
        qsizetype nl;
        while ((nl = buffer.indexOf('\n')) >= 0) {
            onLine(buffer.left(nl));
            buffer.remove(0, nl + 1);
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("ddegate under load: figures, never pass or fail.");
    parser.addHelpOption();
    const QCommandLineOption stationsOpt("stations", "Stations, one per COM port (1-16).", "N", "16");
    const QCommandLineOption itemsOpt("items", "Word items per station.", "N", "500");
    const QCommandLineOption secondsOpt("seconds", "Length of each phase.", "N", "10");
    parser.addOptions({stationsOpt, itemsOpt, secondsOpt});
    parser.process(app);
    const int stations = std::clamp(parser.value(stationsOpt).toInt(), 1, 16);
    const int items = std::clamp(parser.value(itemsOpt).toInt(), 1, 2000);
    const int seconds = std::max(1, parser.value(secondsOpt).toInt());

    QTemporaryDir dir;
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", (dir.path() + "/runtime").toLocal8Bit());
    QDir().mkpath(dir.path() + "/runtime");
    QFile::setPermissions(dir.path() + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString bin = QCoreApplication::applicationDirPath();

    std::vector<std::unique_ptr<plcsim::PtyPlc>> plcs;
    ddegate::ProjectRecord project;
    project.name = "Bench";
    std::vector<int> addresses;
    for (int n = 0; n < items; ++n)
        addresses.push_back(wordAddress(n));
    for (int s = 1; s <= stations; ++s) {
        plcs.push_back(std::make_unique<plcsim::PtyPlc>(
            plcsim::PtyOptions{.station = 1, .demo = false, .parityBit = true}));
        if (!plcs.back()->isValid()) {
            std::fprintf(stderr, "no pseudo-terminal: %s\n", plcs.back()->error().c_str());
            return 1;
        }
        platform::setSerialDevice(s, QString::fromStdString(plcs.back()->devicePath()));
        ddegate::ChannelRecord ch;
        ch.name = QStringLiteral("Ch%1").arg(s);
        ch.connection = QStringLiteral("COM %1").arg(s);
        ddegate::StationRecord st;
        st.name = "S";
        st.stationNumber = 1;
        for (int n = 0; n < items; ++n) {
            ddegate::ItemRecord it;
            it.name = QStringLiteral("D%1").arg(n);
            st.items.push_back(it);
        }
        ch.stations.push_back(st);
        project.channels.push_back(ch);
    }
    const QString file = dir.path() + "/bench.DDE";
    ddegate::saveProjectFile(file, ddegate::writeProjectBytes(project, ddegate::CodePage()).bytes);

    std::printf("ddegate_bench: %d stations x %d items over pseudo-terminals, %d s per phase\n",
                stations, items, seconds);
    QElapsedTimer startup;
    startup.start();
    QProcess gate;
    gate.setProgram(bin + "/ddegate");
    gate.setArguments({"--headless", file});
    gate.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bool serving = false;
    Lines gateLines;
    QObject::connect(&gate, &QProcess::readyReadStandardOutput, [&] {
        gateLines.feed(gate.readAllStandardOutput(), [&](const QByteArray &l) {
            if (l.startsWith("ddegate: serving"))
                serving = true;
        });
    });
    gate.start();
    if (!platform::waitUntil([&] { return serving || gate.state() == QProcess::NotRunning; },
                             1800000, true) || !serving) {
        std::fprintf(stderr, "ddegate did not come up\n");
        return 1;
    }
    const qint64 pid = gate.processId();
    std::printf("start-up (publish, connect, register every item): %.1f s, RSS %ld kB\n",
                double(startup.elapsed()) / 1000, statusKb(pid, "VmRSS:"));
    bench::row(QStringLiteral("ddegate start-up, %1 x %2 items").arg(stations).arg(items)
                   .toStdString(),
               double(startup.elapsed()) / 1000, "s");

    // One advising client per topic; a line is "TOPIC ITEM VALUE".
    struct Pending {
        std::int32_t value;
        Clock::time_point at;
    };
    QHash<QByteArray, Pending> pending; // "TOPIC ITEM" -> the change awaited
    std::vector<double> latencies;
    long long deliveries = 0;
    std::vector<std::unique_ptr<QProcess>> clients;
    std::vector<Lines> clientLines(static_cast<std::size_t>(stations));
    int advising = 0;
    for (int s = 1; s <= stations; ++s) {
        auto c = std::make_unique<QProcess>();
        QStringList args{"advise", QStringLiteral("Ch%1.S").arg(s)};
        for (int n = 0; n < items; ++n)
            args.append(QStringLiteral("D%1").arg(n));
        QProcess *p = c.get();
        Lines *lines = &clientLines[std::size_t(s - 1)];
        QObject::connect(p, &QProcess::readyReadStandardOutput, [p, lines, &pending, &latencies,
                                                                 &deliveries] {
            const auto now = Clock::now();
            lines->feed(p->readAllStandardOutput(), [&](const QByteArray &l) {
                ++deliveries;
                const qsizetype cut = l.lastIndexOf(' ');
                const QByteArray key = l.left(cut);
                const auto it = pending.find(key);
                if (it != pending.end() && l.mid(cut + 1).toInt() == it->value) {
                    latencies.push_back(
                        std::chrono::duration<double, std::milli>(now - it->at).count());
                    pending.erase(it);
                }
            });
        });
        QObject::connect(p, &QProcess::readyReadStandardError, [p, &advising] {
            advising += int(p->readAllStandardError().count("advising "));
        });
        p->start(bin + "/ddeclient", args);
        clients.push_back(std::move(c));
    }
    platform::waitUntil([&] { return advising >= stations * items; }, 120000, true);

    std::mt19937 random(7);
    std::int32_t next = 1000;
    auto phase = [&](const char *name, int intervalMs, bool everyItem) {
        deliveries = 0;
        latencies.clear();
        pending.clear();
        const double cpu0 = cpuSeconds(pid);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < seconds * 1000) {
            for (int s = 1; s <= stations; ++s) {
                plcs[std::size_t(s - 1)]->withModel([&](plcsim::PlcModel &m) {
                    if (everyItem) {
                        for (int n = 0; n < items; ++n)
                            m.setValue(addresses[std::size_t(n)], 2, (next + n) & 0x7FFF);
                        return;
                    }
                    const int n = int(random() % unsigned(items));
                    const std::int32_t v = ++next & 0x7FFF;
                    m.setValue(addresses[std::size_t(n)], 2, v);
                    pending.insert(QStringLiteral("Ch%1.S D%2").arg(s).arg(n).toLatin1(),
                                   {v, Clock::now()});
                });
            }
            if (everyItem)
                next += 7;
            platform::pumpEventsFor(intervalMs);
        }
        platform::pumpEventsFor(1500); // let the last changes arrive
        const double elapsed = double(t.elapsed()) / 1000;
        const double cpu = cpuSeconds(pid) - cpu0;
        std::printf("%s: %lld advise lines, %.0f per second; ddegate CPU %.0f%% of one core",
                    name, deliveries, double(deliveries) / elapsed, 100 * cpu / elapsed);
        if (!everyItem)
            std::printf("; change -> advise line p50 %.1f ms, p99 %.1f ms (%zu changes, %zu not seen)",
                        percentile(latencies, 0.5), percentile(latencies, 0.99), latencies.size(),
                        std::size_t(pending.size()));
        std::printf("\n");
        if (everyItem) {
            bench::row("ddegate advise lines, every item changing", double(deliveries) / elapsed,
                       "/s");
            bench::row("ddegate CPU, every item changing", 100 * cpu / elapsed, "% core");
        } else {
            bench::row("ddegate PLC change -> advise p50", percentile(latencies, 0.5), "ms");
            bench::row("ddegate PLC change -> advise p99", percentile(latencies, 0.99), "ms");
        }
    };
    phase("latency (one change per station every 200 ms)", 200, false);
    phase("throughput (every item changing)", 100, true);
    std::printf("ddegate memory: RSS %ld kB, peak %ld kB\n", statusKb(pid, "VmRSS:"),
                statusKb(pid, "VmHWM:"));
    bench::row("ddegate peak resident memory", double(statusKb(pid, "VmHWM:")) / 1024, "MiB");

    for (auto &c : clients)
        c->terminate();
    gate.terminate();
    platform::waitUntil([&] { return gate.state() == QProcess::NotRunning; }, 20000, true);
    std::printf("ddegate exit status after SIGTERM: %d\n", gate.exitCode());
    for (auto &c : clients)
        c->waitForFinished(5000);
    return 0;
}
