// dde_bench: figures for libddecore over the transport, host in this process and clients in
// child processes (this same program in a client mode).
//   1. request round trips: one client asks for one item again and again; in the same run and
//      the same client process, rounds of a bare request/reply of the same sizes over a Unix
//      socket pair (the floor) alternate with rounds of the DDE request. p50 and p99 are the
//      best of the rounds for each, since the machine is shared and noisy.
//   2. advise: N clients hold links on every item while the host posts changes to every item,
//      round after round, as fast as it can. Measured until quiescence, the moment every
//      client holds the last value of every item: the time to it, deliveries per second
//      until then, and how many updates were coalesced (a client that falls behind receives
//      only the latest value of an item, so fewer deliveries than updates is right).
// Prints figures only; nothing here passes or fails on time.

#include "bench/benchrow.h"
#include "dde/dde.h"
#include "dde/wire.h"
#include "ddecore/ddecore.h"
#include "platform/programinfo.h"
#include "platform/waits.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <tuple>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace dde;

namespace {

// Long enough for a loaded machine; every wait below ends as soon as its event comes.
constexpr int kWait = 600000;
const QByteArray kTopic = "Bench";
const QByteArray kValueText = "12345";
constexpr int kValue = 12345;
constexpr int kFinalBase = 1000000;

QByteArray itemName(int i)
{
    return "D" + QByteArray::number(i);
}

qint64 monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The sizes of the frames a request of item D0 and its answer take on the wire.
std::pair<qsizetype, qsizetype> requestSizes()
{
    wire::Message q;
    q.type = wire::Type::Request;
    q.seq = 1;
    q.format = CF_TEXT;
    q.name1 = itemName(0);
    wire::Message r;
    r.type = wire::Type::Reply;
    r.seq = 1;
    r.arg = 1;
    r.format = CF_TEXT;
    r.data = kValueText + '\0';
    return {wire::encode(q).size(), wire::encode(r).size()};
}

bool readAll(int fd, char *p, qsizetype n)
{
    while (n > 0) {
        const ssize_t got = ::read(fd, p, size_t(n));
        if (got <= 0)
            return false;
        p += got;
        n -= got;
    }
    return true;
}

bool writeAll(int fd, const char *p, qsizetype n)
{
    while (n > 0) {
        const ssize_t put = ::write(fd, p, size_t(n));
        if (put <= 0)
            return false;
        p += put;
        n -= put;
    }
    return true;
}

// The floor's server: answers every request of `in` bytes with `out` bytes until the socket
// closes. Blocking reads and writes, nothing else.
[[noreturn]] void floorServer(int fd, qsizetype in, qsizetype out)
{
    std::vector<char> q(static_cast<size_t>(in)), r(static_cast<size_t>(out), 'r');
    while (readAll(fd, q.data(), in) && writeAll(fd, r.data(), out)) {
    }
    _exit(0);
}

struct ClientInstance {
    quint32 id = 0;
    HCONV conv = 0;
    std::function<void(HSZ, HDDEDATA)> onData;
    ClientInstance()
    {
        initialize(&id,
                   [this](uint type, uint, HCONV, HSZ, HSZ item, HDDEDATA data, quintptr,
                          quintptr) -> HDDEDATA {
                       if (type == XTYP_ADVDATA && onData)
                           onData(item, data);
                       return DDE_FACK;
                   },
                   APPCMD_CLIENTONLY);
        const HSZ s = createStringHandle(id, "ddecoreer"), t = createStringHandle(id, kTopic);
        conv = connect(id, s, t, 5000);
    }
    ~ClientInstance() { uninitialize(id); }
};

struct Latency {
    double p50 = 0, p99 = 0, perSecond = 0;
};

Latency summarise(std::vector<qint64> &ns, qint64 totalNs)
{
    std::sort(ns.begin(), ns.end());
    return {ns[ns.size() / 2] / 1e3, ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1e3,
            ns.size() / (totalNs / 1e9)};
}

// Keeps the best (lowest) p50 and p99 and the highest rate over rounds.
void keepBest(Latency &best, const Latency &round, bool first)
{
    if (first) {
        best = round;
        return;
    }
    best.p50 = std::min(best.p50, round.p50);
    best.p99 = std::min(best.p99, round.p99);
    best.perSecond = std::max(best.perSecond, round.perSecond);
}

// Client mode: `rounds` rounds, each `count` floor round trips on `floorFd` then `count` DDE
// requests of one item; prints "floor p50 p99 rate dde p50 p99 rate" (microseconds, per second).
int requestClient(int floorFd, qsizetype in, qsizetype out, int count, int rounds)
{
    ClientInstance c;
    if (!c.conv)
        return 1;
    const HSZ item = createStringHandle(c.id, itemName(0));
    const QByteArray expected = kValueText + '\0';
    std::vector<char> q(static_cast<size_t>(in), 'q'), r(static_cast<size_t>(out));
    Latency floorBest, ddeBest;
    std::vector<qint64> ns;
    ns.reserve(size_t(count));
    for (int round = 0; round < rounds; ++round) {
        ns.clear();
        qint64 start = monotonicNs();
        for (int i = 0; i < count; ++i) {
            const qint64 t = monotonicNs();
            if (!writeAll(floorFd, q.data(), in) || !readAll(floorFd, r.data(), out))
                return 1;
            ns.push_back(monotonicNs() - t);
        }
        keepBest(floorBest, summarise(ns, monotonicNs() - start), round == 0);
        ns.clear();
        start = monotonicNs();
        for (int i = 0; i < count; ++i) {
            const qint64 t = monotonicNs();
            const HDDEDATA d = clientTransaction(c.id, {}, c.conv, item, CF_TEXT, XTYP_REQUEST);
            ns.push_back(monotonicNs() - t);
            qsizetype length = 0;
            const char *bytes = accessData(d, &length);
            if (!bytes || QByteArrayView(bytes, length) != expected)
                return 1;
            freeDataHandle(d);
        }
        keepBest(ddeBest, summarise(ns, monotonicNs() - start), round == 0);
    }
    std::printf("%.2f %.2f %.0f %.2f %.2f %.0f\n", floorBest.p50, floorBest.p99,
                floorBest.perSecond, ddeBest.p50, ddeBest.p99, ddeBest.perSecond);
    return 0;
}

// Client mode: advise links on `items` items, "ready"; then counts deliveries until every
// item holds `finalValue`, and prints "done <monotonic ns> <deliveries>".
int adviseClient(int items, int finalValue)
{
    ClientInstance c;
    if (!c.conv)
        return 1;
    QHash<HSZ, int> index;
    for (int i = 0; i < items; ++i) {
        const HSZ h = createStringHandle(c.id, itemName(i));
        index.insert(h, i);
        if (!clientTransaction(c.id, {}, c.conv, h, CF_TEXT, XTYP_ADVSTART))
            return 1;
    }
    std::vector<char> latest(static_cast<size_t>(items), 0);
    long long deliveries = 0;
    int pending = items;
    qint64 doneAt = 0;
    c.onData = [&](HSZ item, HDDEDATA data) {
        ++deliveries;
        const int i = index.value(item, -1);
        if (i < 0)
            return;
        const bool isFinal = getData(data).toInt() == finalValue;
        if (isFinal && !latest[size_t(i)]) {
            latest[size_t(i)] = 1;
            if (--pending == 0)
                doneAt = monotonicNs();
        }
    };
    std::printf("ready\n");
    std::fflush(stdout);
    if (!platform::waitUntil([&] { return pending == 0; }, kWait, true))
        return 1;
    std::printf("done %lld %lld\n", (long long)doneAt, deliveries);
    std::fflush(stdout);
    return 0;
}

std::unique_ptr<QProcess> spawn(const QStringList &args)
{
    auto p = std::make_unique<QProcess>();
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(QCoreApplication::applicationFilePath(), args);
    return p;
}

bool waitOutput(QProcess &p, QByteArray &out, const QByteArray &want)
{
    return platform::waitUntil(
               [&] {
                   out += p.readAllStandardOutput();
                   return out.contains(want) || p.state() == QProcess::NotRunning;
               },
               kWait, true) &&
           out.contains(want);
}

int requests(int count, int rounds)
{
    auto p = spawn({"--request-client", QString::number(count), "--request-rounds",
                    QString::number(rounds)});
    // The host serves from a plain event loop, as a server program does, until the client ends.
    QEventLoop loop;
    QObject::connect(p.get(), &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kWait, &loop, &QEventLoop::quit);
    if (p->state() != QProcess::NotRunning)
        loop.exec();
    const QByteArray out = p->readAllStandardOutput();
    const QList<QByteArray> f = out.trimmed().split(' ');
    if (f.size() < 6)
        return 1;
    const double floorP50 = f[0].toDouble(), floorP99 = f[1].toDouble(),
                 floorRate = f[2].toDouble();
    const double p50 = f[3].toDouble(), p99 = f[4].toDouble(), rate = f[5].toDouble();
    const auto [in, outSize] = requestSizes();
    std::printf("request round trips, %d rounds of %d each way, best round (request %lld bytes, "
                "answer %lld bytes):\n",
                rounds, count, (long long)in, (long long)outSize);
    std::printf("  floor (socket pair)  p50 %7.2f us  p99 %7.2f us  %8.0f per second\n", floorP50,
                floorP99, floorRate);
    std::printf("  DDE request          p50 %7.2f us  p99 %7.2f us  %8.0f per second\n", p50, p99,
                rate);
    std::printf("  DDE / floor at p50: %.2f\n", p50 / floorP50);
    bench::row("dde request p50", p50, "us",
               bench::reference("socket-pair floor p50", floorP50, "us", p50 / floorP50));
    bench::row("dde request p99", p99, "us",
               bench::reference("socket-pair floor p99", floorP99, "us", p99 / floorP99));
    bench::row("dde requests", rate, "/s",
               bench::reference("socket-pair floor", floorRate, "/s", rate / floorRate));
    return 0;
}

int advise(const std::vector<uint32_t> &handles, int clients, int rounds)
{
    const int items = int(handles.size());
    const int finalValue = kFinalBase + rounds;
    std::vector<std::unique_ptr<QProcess>> children;
    std::vector<QByteArray> outs(static_cast<size_t>(clients));
    for (int i = 0; i < clients; ++i)
        children.push_back(spawn({"--advise-client", QString::number(items), "--final",
                                  QString::number(finalValue)}));
    for (int i = 0; i < clients; ++i)
        if (!waitOutput(*children[size_t(i)], outs[size_t(i)], "ready\n"))
            return 1;
    const qint64 start = monotonicNs();
    for (int r = 1; r <= rounds; ++r) {
        for (uint32_t h : handles)
            PostAdviseDDE(h, kFinalBase + r);
        QCoreApplication::processEvents(); // lets the sockets write what was posted
    }
    const double postSeconds = (monotonicNs() - start) / 1e9;
    long long deliveries = 0;
    qint64 last = start;
    for (int i = 0; i < clients; ++i) {
        // The host's event loop runs meanwhile and drains what the clients have not read yet.
        if (!waitOutput(*children[size_t(i)], outs[size_t(i)], "done ")) {
            std::fprintf(stderr, "dde_bench: an advise client gave up\n");
            return 1;
        }
        platform::waitUntil(
            [&] {
                outs[size_t(i)] += children[size_t(i)]->readAllStandardOutput();
                return outs[size_t(i)].endsWith('\n');
            },
            kWait, true);
        const QList<QByteArray> f =
            outs[size_t(i)].mid(outs[size_t(i)].indexOf("done ")).trimmed().split(' ');
        last = std::max(last, qint64(f.value(1).toLongLong()));
        deliveries += f.value(2).toLongLong();
    }
    for (auto &c : children)
        c->waitForFinished(5000);
    const double seconds = (last - start) / 1e9;
    const long long updates = (long long)rounds * items * clients;
    std::printf("advise: %d clients x %d items, %d rounds of posts (posting took %.3f s):\n",
                clients, items, rounds, postSeconds);
    std::printf("  quiescent after %.3f s: %lld deliveries = %.0f per second; %lld of %lld "
                "updates coalesced (%.1f %%)\n",
                seconds, deliveries, deliveries / seconds, updates - deliveries, updates,
                100.0 * double(updates - deliveries) / double(updates));
    bench::row("dde advise to quiescence", seconds * 1e3, "ms");
    bench::row("dde advise deliveries", deliveries / seconds, "/s");
    bench::row("dde advise updates coalesced", 100.0 * double(updates - deliveries) / updates,
               "%");
    return 0;
}

int host(int count, int rounds, int clients, int items, int adviseRounds)
{
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    if (!SetupDDE(1, nullptr, nullptr))
        return 1;
    std::vector<uint32_t> handles;
    for (int i = 0; i < items; ++i)
        handles.push_back(AddItemDDE(kTopic.constData(), itemName(i).constData()));
    PostAdviseDDE(handles[0], kValue);
    int status = requests(count, rounds);
    if (status == 0)
        status = advise(handles, clients, adviseRounds);
    UninitializeDDE();
    return status;
}

int argValue(int argc, char **argv, const char *name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::max(1, std::atoi(argv[i + 1]));
    return fallback;
}

} // namespace

int main(int argc, char **argv)
{
    // The floor's server is forked before anything else runs, so it is a bare process.
    int floorFd = -1;
    qsizetype floorIn = 0, floorOut = 0;
    if (argValue(argc, argv, "--request-client", 0)) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return 1;
        std::tie(floorIn, floorOut) = requestSizes();
        if (::fork() == 0) {
            ::close(sv[0]);
            floorServer(sv[1], floorIn, floorOut);
        }
        ::close(sv[1]);
        floorFd = sv[0];
    }
    platform::useLeanEventLoop();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Figures for libddecore over the transport.");
    parser.addHelpOption();
    const QCommandLineOption requestClientOpt("request-client", "(child mode)", "N");
    const QCommandLineOption adviseClientOpt("advise-client", "(child mode)", "ITEMS");
    const QCommandLineOption finalOpt("final", "(child mode)", "VALUE", "0");
    const QCommandLineOption requestsOpt(
        "requests", "Request round trips per round and way (default 4000).", "N", "4000");
    const QCommandLineOption requestRoundsOpt(
        "request-rounds", "Rounds of requests, floor and DDE alternating (default 5).", "N", "5");
    const QCommandLineOption clientsOpt("clients", "Advise clients (default 10).", "N", "10");
    const QCommandLineOption itemsOpt("items", "Items per client (default 1000).", "N", "1000");
    const QCommandLineOption adviseRoundsOpt("rounds", "Rounds of posts (default 100).", "N",
                                             "100");
    parser.addOptions({requestClientOpt, adviseClientOpt, finalOpt, requestsOpt, requestRoundsOpt,
                       clientsOpt, itemsOpt, adviseRoundsOpt});
    parser.process(app);
    if (parser.isSet(requestClientOpt)) {
        const int status =
            requestClient(floorFd, floorIn, floorOut,
                          std::max(1, parser.value(requestClientOpt).toInt()),
                          std::max(1, parser.value(requestRoundsOpt).toInt()));
        ::close(floorFd);
        ::wait(nullptr);
        return status;
    }
    if (parser.isSet(adviseClientOpt))
        return adviseClient(std::max(1, parser.value(adviseClientOpt).toInt()),
                            parser.value(finalOpt).toInt());
    return host(std::max(1, parser.value(requestsOpt).toInt()),
                std::max(1, parser.value(requestRoundsOpt).toInt()),
                std::max(1, parser.value(clientsOpt).toInt()),
                std::max(1, parser.value(itemsOpt).toInt()),
                std::max(1, parser.value(adviseRoundsOpt).toInt()));
}
