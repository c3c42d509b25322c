// ddegate_bench: the data-exchange server under load. 15 simulated PLCs on pseudo-terminals
// (COM 1 to 15 of a temporary port map), one station of 500 word items (D0..D499) on each,
// `ddegate --headless` serving them, and one ddeclient advising every item of each topic.
//   1. latency: one item per station changes every 200 ms; time from the change in PLC
//      memory to its advise line at the client (p50, p99);
//   2. throughput: every item of every station changes all the time; advise lines per second
//      reaching the clients;
// and the CPU and memory of the ddegate process in each phase. Prints figures; never fails
// on time.
//
// With mosquitto installed, ddegate also publishes to a broker of the bench's own (a loopback
// port, a configuration in the temporary folder) and a libmosquitto subscriber takes every
// message: the same changes are timed to the subscriber beside the advise lines (and the
// difference per change, the broker path's own cost), messages per second are counted in both
// phases, and two bursts show what the broker path carries when
// the PLCs do not limit it: every item published once after ddegate connects, and every
// current value published again after the broker was restarted.
//
//   ddegate_bench [--stations N] [--items N] [--seconds N]

#include "bench/benchrow.h"
#include "ddegate/projectfile.h"
#include "platform/programinfo.h"
#include "platform/settings.h"
#include "platform/portmap.h"
#include "platform/waits.h"
#include "protocol/devicename.h"
#include "ptyplc.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <mosquitto.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include <climits>
#include <pwd.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Takes the vector by value, so sorting leaves the caller's samples in their order. An empty set
// gives 0. The index is p times (size - 1), truncated: with 5 samples and p = 0.99 that is 3.96,
// so index 3, the fourth smallest and not the largest; with 4 samples and p = 0.5 it is 1.5, so
// index 1.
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
    // If the process has gone, the line stays empty, rfind finds no ')' and the result is 0.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name in parentheses may itself hold spaces and parentheses, so the split starts
    // after the last ')'. Skipping ") " (close + 2) makes the stream begin at field 3, which is
    // why the counter starts at 3.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        // Fields 14 and 15 are utime and stime, counted in clock ticks. The loop stops after field
        // 15, so later fields are never read.
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    // Ticks become seconds through _SC_CLK_TCK, e.g. 250 ticks at 100 per second give 2.5 s.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Returns the number on the first line of /proc/PID/status that begins with `key`, or 0 if no line
// does. rfind(key, 0) == 0 is a prefix test. std::stol skips the blanks after the colon and stops
// at " kB".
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
    // The callback passed to byteAddressOf discards whatever string it is handed. Only the address
    // field of the result is kept.
    return plc::byteAddressOf("D" + std::to_string(n), [](const std::string &) {}).address;
}

// A mosquitto of the bench's own on a loopback port, without persistence: a restart empties it.
class Broker
{
public:
    // Listening on port 0 lets the system pick a free loopback port. The temporary server closes
    // when `s` leaves the constructor, so mosquitto can bind that port later.
    explicit Broker(const QString &dir) : m_dir(dir)
    {
        QTcpServer s;
        s.listen(QHostAddress::LocalHost, 0);
        m_port = s.serverPort();
        QFile f(dir + "/mosquitto.conf");
        f.open(QIODevice::WriteOnly);
        // The `user` line names the current account, so a broker started as root switches to it.
        // If getpwuid finds no entry, "root" is written.
        const passwd *pw = getpwuid(getuid());
        f.write("listener " + QByteArray::number(m_port) +
                " 127.0.0.1\nallow_anonymous true\npersistence false\nuser " +
                QByteArray(pw ? pw->pw_name : "root") +
                // The subscriber takes a whole burst: none of it may be dropped on the way
                // to it (the default queue per client holds 1000).
                "\nmax_queued_messages 0\nmax_inflight_messages 0\n");
    }
    ~Broker() { stop(); }
    int port() const { return m_port; }
    // Returns false at once when no mosquitto executable is found in the two folders or on PATH.
    bool start()
    {
        const QString exe = QStandardPaths::findExecutable("mosquitto", {"/usr/sbin", "/usr/bin"});
        if (exe.isEmpty())
            return false;
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(exe, {"-c", m_dir + "/mosquitto.conf"});
        // A started process may not be listening yet, so TCP probes retry, each waiting up to 200
        // ms, until one connects or 10 s pass.
        return m_process.waitForStarted(5000) &&
               platform::waitUntil(
                   [&] {
                       QTcpSocket probe;
                       probe.connectToHost(QHostAddress::LocalHost, quint16(m_port));
                       return probe.waitForConnected(200);
                   },
                   10000, true);
    }
    // Returns at once when no broker runs, so the destructor may call it after an explicit stop.
    // terminate sends SIGTERM, then the call waits up to 5 s.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        m_process.waitForFinished(5000);
    }

private:
    QString m_dir;
    QProcess m_process;
    int m_port = 0;
};

// Every message with the time it arrived, taken on libmosquitto's thread.
class Subscriber
{
public:
    struct Message {
        QByteArray topic;
        long long value; // of {"value": N, ...}; LLONG_MIN for any other payload
        Clock::time_point at;
    };
    // `this` is passed as the user data, which libmosquitto hands to the callback as `obj`. The
    // null id and clean session mean the broker keeps nothing for this client between connections.
    explicit Subscriber(int port)
    {
        mosquitto_lib_init();
        m_mosq = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(m_mosq, [](mosquitto *, void *obj, const mosquitto_message *m) {
            // The time is taken before parsing and before the lock, so waiting for the main thread
            // to finish take() does not delay the stamp.
            const auto now = Clock::now();
            auto *self = static_cast<Subscriber *>(obj);
            const QByteArray payload(static_cast<const char *>(m->payload), m->payloadlen);
            long long value = LLONG_MIN;
            // The prefix is exactly 10 characters, hence the + 10. "{\"value\": 42, ...}" yields
            // 42. "{\"value\": \"x\"}" leaves `end` on the quote and keeps LLONG_MIN.
            if (payload.startsWith("{\"value\": ")) {
                char *end = nullptr;
                const long long v = std::strtoll(payload.constData() + 10, &end, 10);
                if (end && (*end == ',' || *end == '}'))
                    value = v;
            }
            std::lock_guard lock(self->m_mutex);
            self->m_messages.push_back({m->topic, value, now});
            ++self->m_count;
        });
        // Connect, subscribe with QoS 1 to every topic under oltan/ddegate, then start the network
        // thread. && stops at the first step that fails and leaves ok false.
        ok = mosquitto_connect(m_mosq, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS &&
             mosquitto_subscribe(m_mosq, nullptr, "oltan/ddegate/#", 1) == MOSQ_ERR_SUCCESS &&
             mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
    }
    ~Subscriber()
    {
        // The disconnect comes first, so loop_stop with force false can wait for the network
        // thread to end on its own before destroy frees the handle.
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    // Swapping under the lock returns each message exactly once and leaves the buffer empty for
    // the callback to refill.
    std::vector<Message> take()
    {
        std::lock_guard lock(m_mutex);
        std::vector<Message> out;
        out.swap(m_messages);
        return out;
    }
    // A running total since construction, which take() does not reset.
    long long count()
    {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    bool ok = false;

private:
    mosquitto *m_mosq = nullptr;
    std::mutex m_mutex;
    std::vector<Message> m_messages;
    long long m_count = 0;
};

// Messages per second of a burst: from its first message until `expected` had arrived.
double burstRate(Subscriber &sub, long long expected, int timeoutMs, long long *got)
{
    // Drains the subscriber until at least `expected` messages have arrived or the timeout passes.
    // The number actually collected goes to *got either way.
    std::vector<Subscriber::Message> seen;
    platform::waitUntil(
        [&] {
            for (auto &m : sub.take())
                seen.push_back(std::move(m));
            return (long long)seen.size() >= expected;
        },
        timeoutMs, true);
    *got = (long long)seen.size();
    // Fewer than two messages give no interval to divide by.
    if (seen.size() < 2)
        return 0;
    // The interval ends at the expected-th message, or at the last one if fewer came, so later
    // traffic does not stretch it. With expected 7516 and 7600 received: index 7515, and the rate
    // is 7516 / (t[7515] - t[0]).
    const auto last = seen[std::size_t(std::min<long long>(expected, *got) - 1)].at;
    const double s = std::chrono::duration<double>(last - seen.front().at).count();
    return s > 0 ? double(std::min<long long>(expected, *got)) / s : 0;
}

// Turns output that arrives in arbitrary chunks into whole lines. An unfinished tail stays in
// `buffer` until a later feed completes it.
struct Lines {
    QByteArray buffer;
    template <typename F> void feed(const QByteArray &bytes, F &&onLine)
    {
        buffer += bytes;
        qsizetype nl;
        // Feeding "a\nb" calls onLine("a") and keeps "b". A following "c\n" then yields "bc".
        while ((nl = buffer.indexOf('\n')) >= 0) {
            onLine(buffer.left(nl));
            buffer.remove(0, nl + 1);
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    platform::useLeanEventLoop();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("ddegate under load: figures, never pass or fail.");
    parser.addHelpOption();
    // A project holds 15 channels (the item key's limit), and each simulated PLC has a line
    // of its own: 15 stations at most.
    const QCommandLineOption stationsOpt("stations", "Stations, one per COM port (1-15).", "N", "15");
    const QCommandLineOption itemsOpt("items", "Word items per station.", "N", "500");
    const QCommandLineOption secondsOpt("seconds", "Length of each phase.", "N", "10");
    parser.addOptions({stationsOpt, itemsOpt, secondsOpt});
    parser.process(app);
    const int stations = std::clamp(parser.value(stationsOpt).toInt(), 1, 15);
    // Items are clamped to 1..2000 and seconds to at least 1, so a bad or missing number never
    // yields an empty phase.
    const int items = std::clamp(parser.value(itemsOpt).toInt(), 1, 2000);
    const int seconds = std::max(1, parser.value(secondsOpt).toInt());

    QTemporaryDir dir;
    // These are set before any child starts, so ddegate, ddeclient and the saved settings all
    // inherit the temporary folders.
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", (dir.path() + "/runtime").toLocal8Bit());
    QDir().mkpath(dir.path() + "/runtime");
    // The runtime folder is made owner-only (0700), the mode the XDG base directory specification
    // requires of it.
    QFile::setPermissions(dir.path() + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString bin = QCoreApplication::applicationDirPath();

    std::vector<std::unique_ptr<plcsim::PtyPlc>> plcs;
    ddegate::ProjectRecord project;
    project.name = "Bench";
    // Word addresses are parsed once per index and reused for every station in the write loops.
    std::vector<int> addresses;
    for (int n = 0; n < items; ++n)
        addresses.push_back(wordAddress(n));
    for (int s = 1; s <= stations; ++s) {
        // Every simulated PLC answers as station 1, which fits because each has a line of its own.
        // COM s is then mapped to that PLC's pseudo-terminal.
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
    Broker broker(dir.path());
    std::unique_ptr<Subscriber> sub;
    if (broker.start()) {
        platform::saveSetting("ddegate", "MQTT", "Broker",
                              QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()));
        sub = std::make_unique<Subscriber>(broker.port());
        if (!sub->ok)
            sub.reset();
    }
    if (!sub)
        std::printf("no mosquitto broker (scripts/install-deps.sh): the MQTT figures are left out\n");
    // One message per item, one per station and one more for the gateway. For 15 x 500 that is
    // 7500 + 15 + 1 = 7516.
    const long long everything = (long long)stations * items + stations + 1;
    // Start-up time runs from before the launch until ddegate prints its serving line.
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
    // Waits up to 30 minutes. The loop also ends if ddegate exits, and the separate !serving check
    // tells that exit from success.
    if (!platform::waitUntil([&] { return serving || gate.state() == QProcess::NotRunning; },
                             1800000, true) || !serving) {
        std::fprintf(stderr, "ddegate did not come up\n");
        return 1;
    }
    // The pid lets the CPU and memory figures be read from /proc while ddegate runs.
    const qint64 pid = gate.processId();
    std::printf("start-up (publish, connect, register every item): %.1f s, RSS %ld kB\n",
                double(startup.elapsed()) / 1000, statusKb(pid, "VmRSS:"));
    bench::row(QStringLiteral("ddegate start-up, %1 x %2 items").arg(stations).arg(items)
                   .toStdString(),
               double(startup.elapsed()) / 1000, "s");
    if (sub) {
        long long got = 0;
        // The messages ddegate publishes on connecting are the first burst, timed right after it
        // reports serving.
        const double rate = burstRate(*sub, everything, 60000, &got);
        std::printf("MQTT burst after connecting (gateway, every station, every item once): "
                    "%lld of %lld messages, %.0f per second at the subscriber\n",
                    std::min(got, everything), everything, rate);
        bench::row("ddegate MQTT burst after connecting", rate, "msg/s");
    }

    // One advising client per topic; a line is "TOPIC ITEM VALUE".
    struct Pending {
        std::int32_t value;
        Clock::time_point at;
    };
    QHash<QByteArray, Pending> pending; // "TOPIC ITEM" -> the change awaited
    std::vector<double> latencies;
    // When each awaited change reached each client, by "TOPIC ITEM VALUE": the broker path's
    // own cost is the difference per change.
    QHash<QByteArray, Clock::time_point> ddeSeen, mqttSeen;
    // Counts every advise line, whether or not it answers an awaited change.
    long long deliveries = 0;
    std::vector<std::unique_ptr<QProcess>> clients;
    // Each client gets its own splitter, because lines of different streams must not be joined.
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
                                                                 &deliveries, &ddeSeen] {
            // One timestamp serves every line of a chunk, so lines arriving together share one
            // arrival time.
            const auto now = Clock::now();
            lines->feed(p->readAllStandardOutput(), [&](const QByteArray &l) {
                ++deliveries;
                // For "Ch3.S D17 1234" the key is "Ch3.S D17" and the value 1234. Only a line
                // carrying the awaited value counts. Erasing the entry keeps later duplicate lines
                // from adding latencies.
                const qsizetype cut = l.lastIndexOf(' ');
                const QByteArray key = l.left(cut);
                const auto it = pending.find(key);
                if (it != pending.end() && l.mid(cut + 1).toInt() == it->value) {
                    latencies.push_back(
                        std::chrono::duration<double, std::milli>(now - it->at).count());
                    ddeSeen.insert(l, now);
                    pending.erase(it);
                }
            });
        });
        QObject::connect(p, &QProcess::readyReadStandardError, [p, &advising] {
            // Counts "advising " in stderr chunks as they arrive; the wait below compares this
            // count with stations times items.
            advising += int(p->readAllStandardError().count("advising "));
        });
        p->start(bin + "/ddeclient", args);
        clients.push_back(std::move(c));
    }
    platform::waitUntil([&] { return advising >= stations * items; }, 120000, true);

    // A fixed seed makes every run pick the same sequence of items.
    std::mt19937 random(7);
    std::int32_t next = 1000;
    // The same changes at the broker's subscriber: topic -> the change awaited.
    QHash<QByteArray, Pending> pendingMqtt;
    std::vector<double> mqttLatencies;
    long long mqttMessages = 0;
    // Counts every message and times those matching an awaited topic and value. The topic is
    // rewritten into the advise-line form, e.g. oltan/ddegate/Ch3/S/D17 with 1234 becomes "Ch3.S
    // D17 1234", so mqttSeen and ddeSeen share keys.
    auto drainMqtt = [&] {
        if (!sub)
            return;
        for (const Subscriber::Message &m : sub->take()) {
            ++mqttMessages;
            const auto it = pendingMqtt.find(m.topic);
            if (it != pendingMqtt.end() && m.value == it->value) {
                mqttLatencies.push_back(
                    std::chrono::duration<double, std::milli>(m.at - it->at).count());
                const QList<QByteArray> level = m.topic.split('/'); // oltan/ddegate/ChN/S/DM
                // Only topics with exactly five levels can be rewritten. Any other topic is timed
                // but left out of the per-change comparison.
                if (level.size() == 5)
                    mqttSeen.insert(level[2] + '.' + level[3] + ' ' + level[4] + ' ' +
                                        QByteArray::number(m.value),
                                    m.at);
                pendingMqtt.erase(it);
            }
        }
    };
    auto phase = [&](const char *name, int intervalMs, bool everyItem) {
        deliveries = 0;
        latencies.clear();
        pending.clear();
        // Messages still buffered from earlier are drained before the counters are zeroed, so they
        // count toward no phase.
        drainMqtt();
        mqttMessages = 0;
        mqttLatencies.clear();
        pendingMqtt.clear();
        ddeSeen.clear();
        mqttSeen.clear();
        // CPU is read as a difference from this baseline, since the counters in /proc only grow.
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
                    // One random item per station per round. If the same item is picked again
                    // before its change arrives, insert replaces the earlier pending change, which
                    // is then never counted.
                    const int n = int(random() % unsigned(items));
                    const std::int32_t v = ++next & 0x7FFF;
                    m.setValue(addresses[std::size_t(n)], 2, v);
                    const auto now = Clock::now();
                    pending.insert(QStringLiteral("Ch%1.S D%2").arg(s).arg(n).toLatin1(), {v, now});
                    pendingMqtt.insert(QStringLiteral("oltan/ddegate/Ch%1/S/D%2").arg(s).arg(n).toLatin1(),
                                       {v, now});
                });
            }
            // Adding 7 gives every item a new value each round: 1000 + n in one round, 1007 + n in
            // the next.
            if (everyItem)
                next += 7;
            // Running the event loop here is what lets the client output handlers read and time
            // the advise lines.
            platform::pumpEventsFor(intervalMs);
            drainMqtt();
        }
        platform::pumpEventsFor(1500); // let the last changes arrive
        drainMqtt();
        const double elapsed = double(t.elapsed()) / 1000;
        // CPU share is CPU seconds over wall seconds; 2.5 s over 12.5 s prints 20%. The wall time
        // includes the 1.5 s tail.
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
        if (!sub)
            return;
        std::printf("  MQTT in the same run: %lld messages, %.0f per second at the subscriber",
                    mqttMessages, double(mqttMessages) / elapsed);
        if (!everyItem)
            std::printf("; change -> subscriber p50 %.1f ms, p99 %.1f ms (%zu changes, %zu not seen)",
                        percentile(mqttLatencies, 0.5), percentile(mqttLatencies, 0.99),
                        mqttLatencies.size(), std::size_t(pendingMqtt.size()));
        std::printf("\n");
        if (everyItem)
            return;
        // For each change seen at both ends: subscriber time minus advise-line time. A positive
        // figure means MQTT arrived later.
        std::vector<double> extra;
        for (auto it = mqttSeen.cbegin(); it != mqttSeen.cend(); ++it)
            if (const auto dde = ddeSeen.constFind(it.key()); dde != ddeSeen.cend())
                extra.push_back(std::chrono::duration<double, std::milli>(*it - *dde).count());
        std::printf("  subscriber minus advise line, per change seen by both: p50 %+.1f ms, "
                    "p99 %+.1f ms (%zu changes)\n",
                    percentile(extra, 0.5), percentile(extra, 0.99), extra.size());
        bench::row("ddegate PLC change -> MQTT subscriber p50", percentile(mqttLatencies, 0.5), "ms");
        bench::row("ddegate PLC change -> MQTT subscriber p99", percentile(mqttLatencies, 0.99), "ms");
        bench::row("ddegate MQTT minus advise, per change p99", percentile(extra, 0.99), "ms");
    };
    phase("latency (one change per station every 200 ms)", 200, false);
    phase("throughput (every item changing)", 100, true);
    // VmHWM is the peak resident size over the process's life.
    std::printf("ddegate memory: RSS %ld kB, peak %ld kB\n", statusKb(pid, "VmRSS:"),
                statusKb(pid, "VmHWM:"));
    // The kB figure is divided by 1024 to give MiB.
    bench::row("ddegate peak resident memory", double(statusKb(pid, "VmHWM:")) / 1024, "MiB");
    if (sub) {
        // The broker goes away and comes back empty: ddegate publishes every current value
        // again once it has reconnected (its first attempt comes 1 s after the loss).
        const double cpu0 = cpuSeconds(pid);
        QElapsedTimer t;
        t.start();
        // The old subscriber is dropped first so it disconnects before its broker goes away. The
        // restarted broker reuses the same port and configuration.
        sub.reset();
        broker.stop();
        broker.start();
        sub = std::make_unique<Subscriber>(broker.port());
        // If the new subscriber failed, the burst wait below runs to its 60 s timeout and reports
        // what arrived, if anything.
        if (!sub->ok)
            std::printf("the subscriber did not reconnect\n");
        long long got = 0;
        const double rate = burstRate(*sub, everything, 60000, &got);
        // The elapsed time includes stopping and restarting the broker, so the CPU share covers
        // the whole reconnection.
        const double elapsed = double(t.elapsed()) / 1000;
        std::printf("MQTT burst after a broker restart (every current value again): %lld of %lld "
                    "messages, %.0f per second at the subscriber; ddegate CPU %.0f%% of one core "
                    "over the %.1f s from the restart; RSS %ld kB\n",
                    std::min(got, everything), everything, rate,
                    100 * (cpuSeconds(pid) - cpu0) / elapsed, elapsed, statusKb(pid, "VmRSS:"));
        bench::row("ddegate MQTT burst after a broker restart", rate, "msg/s");
    }

    for (auto &c : clients)
        c->terminate();
    // The clients get SIGTERM first, then ddegate. Its exit status after SIGTERM is printed once
    // it stops or 20 s pass.
    gate.terminate();
    platform::waitUntil([&] { return gate.state() == QProcess::NotRunning; }, 20000, true);
    std::printf("ddegate exit status after SIGTERM: %d\n", gate.exitCode());
    for (auto &c : clients)
        c->waitForFinished(5000);
    return 0;
}
