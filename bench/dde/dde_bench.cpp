// dde_bench: figures for libddecore over the transport, host in this process and clients in
// child processes (this same program in a client mode).
//   1. request round trips per second and latency p50/p99 from one client;
//   2. advise deliveries per second with 10 clients holding links on 1000 items each while
//      the host posts changes to every item, round after round.
// Prints figures only; nothing here passes or fails on time.

#include "ddecore/ddecore.h"
#include "dde/dde.h"
#include "platform/waits.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace dde;

namespace {

constexpr int kWait = 120000;
const QByteArray kTopic = "Bench";

QByteArray itemName(int i)
{
    return "D" + QByteArray::number(i);
}

struct ClientInstance {
    quint32 id = 0;
    HCONV conv = 0;
    long long updates = 0;
    ClientInstance()
    {
        initialize(&id,
                   [this](uint type, uint, HCONV, HSZ, HSZ, HDDEDATA, quintptr,
                          quintptr) -> HDDEDATA {
                       if (type == XTYP_ADVDATA)
                           ++updates;
                       return DDE_FACK;
                   },
                   APPCMD_CLIENTONLY);
        const HSZ s = createStringHandle(id, "ddecoreer"), t = createStringHandle(id, kTopic);
        conv = connect(id, s, t, 5000);
    }
    ~ClientInstance() { uninitialize(id); }
};

// Client mode: N requests of one item, then one line "p50 p99 seconds" (microseconds).
int requestClient(int count)
{
    ClientInstance c;
    if (!c.conv)
        return 1;
    const HSZ item = createStringHandle(c.id, itemName(0));
    std::vector<qint64> ns;
    ns.reserve(size_t(count));
    QElapsedTimer total, one;
    total.start();
    for (int i = 0; i < count; ++i) {
        one.start();
        const HDDEDATA d = clientTransaction(c.id, {}, c.conv, item, CF_TEXT, XTYP_REQUEST);
        ns.push_back(one.nsecsElapsed());
        if (!d)
            return 1;
        freeDataHandle(d);
    }
    const double seconds = total.nsecsElapsed() / 1e9;
    std::sort(ns.begin(), ns.end());
    std::printf("%.1f %.1f %.6f\n", ns[ns.size() / 2] / 1e3, ns[ns.size() * 99 / 100] / 1e3,
                seconds);
    return 0;
}

// Client mode: advise links on `items` items, "ready", then counts updates until it has the
// number the host sends on standard input, and prints it.
int adviseClient(int items)
{
    ClientInstance c;
    if (!c.conv)
        return 1;
    for (int i = 0; i < items; ++i) {
        const HSZ h = createStringHandle(c.id, itemName(i));
        if (!clientTransaction(c.id, {}, c.conv, h, CF_TEXT, XTYP_ADVSTART))
            return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    long long expected = -1;
    QSocketNotifier in(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&in, &QSocketNotifier::activated, [&] {
        char buf[64] = {};
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf - 1);
        expected = n > 0 ? QByteArray(buf).trimmed().toLongLong() : 0;
        in.setEnabled(false);
    });
    platform::waitUntil([&] { return expected >= 0 && c.updates >= expected; }, kWait, true);
    std::printf("%lld\n", c.updates);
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

int host(int requests, int clients, int items, int rounds)
{
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    if (!SetupDDE(1, nullptr, nullptr))
        return 1;
    std::vector<uint32_t> handles;
    for (int i = 0; i < items; ++i)
        handles.push_back(AddItemDDE(kTopic.constData(), itemName(i).constData()));
    PostAdviseDDE(handles[0], 12345);

    // 1. Request round trips.
    {
        auto p = spawn({"--request-client", QString::number(requests)});
        QByteArray out;
        if (!waitOutput(*p, out, "\n"))
            return 1;
        platform::waitUntil([&] { return p->state() == QProcess::NotRunning; }, kWait, true);
        const QList<QByteArray> f = out.trimmed().split(' ');
        const double seconds = f.value(2).toDouble();
        std::printf("request round trips: %d in %.3f s = %.0f per second; latency p50 %s us, "
                    "p99 %s us\n",
                    requests, seconds, requests / seconds, f.value(0).constData(),
                    f.value(1).constData());
    }

    // 2. Advise deliveries.
    std::vector<std::unique_ptr<QProcess>> children;
    std::vector<QByteArray> outs(static_cast<size_t>(clients));
    for (int i = 0; i < clients; ++i)
        children.push_back(spawn({"--advise-client", QString::number(items)}));
    for (int i = 0; i < clients; ++i)
        if (!waitOutput(*children[size_t(i)], outs[size_t(i)], "ready\n"))
            return 1;
    QElapsedTimer clock;
    clock.start();
    for (int r = 1; r <= rounds; ++r) {
        for (uint32_t h : handles)
            PostAdviseDDE(h, 1000000 + r);
        QCoreApplication::processEvents(); // lets the sockets write what was posted
    }
    const double postSeconds = clock.nsecsElapsed() / 1e9;
    const long long perClient = (long long)rounds * items;
    for (auto &c : children)
        c->write(QByteArray::number(perClient) + "\n");
    long long total = 0;
    for (int i = 0; i < clients; ++i) {
        QProcess &c = *children[size_t(i)];
        platform::waitUntil([&] { return c.state() == QProcess::NotRunning; }, kWait, true);
        outs[size_t(i)] += c.readAllStandardOutput();
        total += outs[size_t(i)].mid(outs[size_t(i)].indexOf("ready\n") + 6).trimmed().toLongLong();
    }
    const double seconds = clock.nsecsElapsed() / 1e9;
    std::printf("advise: %d clients x %d items, %d rounds of posts (posting took %.3f s): "
                "%lld deliveries of %lld in %.3f s = %.0f per second\n",
                clients, items, rounds, postSeconds, total, perClient * clients, seconds,
                total / seconds);
    UninitializeDDE();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Figures for libddecore over the transport.");
    parser.addHelpOption();
    const QCommandLineOption requestClientOpt("request-client", "(child mode)", "N");
    const QCommandLineOption adviseClientOpt("advise-client", "(child mode)", "ITEMS");
    const QCommandLineOption requestsOpt("requests", "Request round trips (default 20000).",
                                         "N", "20000");
    const QCommandLineOption clientsOpt("clients", "Advise clients (default 10).", "N", "10");
    const QCommandLineOption itemsOpt("items", "Items per client (default 1000).", "N", "1000");
    const QCommandLineOption roundsOpt("rounds", "Rounds of posts (default 100).", "N", "100");
    parser.addOptions(
        {requestClientOpt, adviseClientOpt, requestsOpt, clientsOpt, itemsOpt, roundsOpt});
    parser.process(app);
    if (parser.isSet(requestClientOpt))
        return requestClient(std::max(1, parser.value(requestClientOpt).toInt()));
    if (parser.isSet(adviseClientOpt))
        return adviseClient(std::max(1, parser.value(adviseClientOpt).toInt()));
    return host(std::max(1, parser.value(requestsOpt).toInt()),
                std::max(1, parser.value(clientsOpt).toInt()),
                std::max(1, parser.value(itemsOpt).toInt()),
                std::max(1, parser.value(roundsOpt).toInt()));
}
