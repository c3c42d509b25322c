// Discovery of many simulated modules in one refresh: one enetsim process answering for N
// modules (198.51.100.10 upward) in a namespace of a test network, modcfg's probe running in
// another. Prints per refresh the modules found, the replies taken, the wall time and the
// CPU time the probe used during its half-second windows, for the raw and the datagram ICMP
// socket. Figures only; needs root.
//   modcfg_bench [--modules N] [--refreshes N]

#include "bench/benchrow.h"
#include "testnet.h"

#include "modcfg/discovery.h"
#include "modcfg/icmpsocket.h"
#include "modcfg/settings.h"
#include "platform/programinfo.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Set by the outer process in the child's environment; main only checks that it is set, never its
// value, to choose the probing path.
const char kInside[] = "MODCFG_BENCH_INSIDE";

// Adds user and system time from getrusage into milliseconds; for example 1 s user plus 250000 us
// system gives 1000 + 250 = 1250 ms.
double cpuMs(int who)
{
    rusage u{};
    ::getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Yields 0 when /proc/<pid>/stat cannot be opened, so a vanished simulator reads as zero CPU.
double processCpuMs(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    // Cutting after the last ')' plus two characters skips the command name, which may hold spaces
    // or parentheses; index 0 is then the state field, so indices 11 and 12 are utime and stime in
    // clock ticks.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    // Ticks become milliseconds through the clock rate; 150 ticks at 100 per second give 1500 ms.
    return ticks * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

int argValue(const QStringList &args, const QString &name, int fallback)
{
    const qsizetype i = args.indexOf(name);
    // The fallback applies only when the flag is missing or last; a non-numeric value reads as 0,
    // which main's clamps then raise to 1.
    return i >= 0 && i + 1 < args.size() ? args[i + 1].toInt() : fallback;
}

// Inside the host namespace: the refreshes themselves.
int runProbes(int refreshes, int expected)
{
    const modcfg::TextCodec codec("CP1252");
    const quint32 target = modcfg::intranetTarget();
    modcfg::IcmpSocket probe;
    QString error;
    // The socket is opened only to learn and print which kind is available, and is closed again
    // before any refresh runs.
    if (!probe.open(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const char *kind = probe.kind() == modcfg::IcmpSocket::Kind::Raw ? "raw" : "datagram";
    probe.close();
    std::printf("%-9s %8s %8s %8s %10s %9s %7s\n", "socket", "refresh", "found", "replies",
                "wall ms", "cpu ms", "cpu %");
    int failures = 0;
    double wallSum = 0, cpuSum = 0;
    // Starting at the expected count means the minimum can only fall; refreshes that find more
    // than expected leave it unchanged.
    int foundMin = expected;
    for (int i = 1; i <= refreshes; ++i) {
        modcfg::ModuleList list;
        modcfg::ProbeStats stats;
        QElapsedTimer wall;
        const double cpuBefore = cpuMs(RUSAGE_SELF);
        wall.start();
        if (modcfg::probeNetwork(target, list, codec, &error, &stats) != modcfg::Outcome::Done) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        const double ms = double(wall.nsecsElapsed()) / 1e6;
        const double cpu = cpuMs(RUSAGE_SELF) - cpuBefore;
        // A refresh counts as a failure whenever the found count differs from the expected one, in
        // either direction.
        failures += list.foundCount() != expected;
        wallSum += ms;
        cpuSum += cpu;
        foundMin = std::min(foundMin, list.foundCount());
        std::printf("%-9s %8d %8d %8d %10.1f %9.2f %7.2f\n", kind, i, list.foundCount(),
                    stats.replies, ms, cpu, 100.0 * cpu / ms);
        std::fflush(stdout);
    }
    const std::string what = std::string("modcfg discovery of ") + std::to_string(expected) +
                             " modules, " + kind + " socket";
    bench::row(what + ": refresh", wallSum / refreshes, "ms");
    bench::row(what + ": probe CPU per refresh", cpuSum / refreshes, "ms");
    bench::row(what + ": fewest found", foundMin, "modules");
    // Exit code 3 marks refreshes with the wrong count; 1 is kept for socket or probe errors.
    return failures ? 3 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    platform::useLeanEventLoop();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // At most 240 modules keeps the last address, 10 + 239 = 249, inside the final octet.
    const int modules = std::clamp(argValue(args, "--modules", 200), 1, 240);
    const int refreshes = std::max(1, argValue(args, "--refreshes", 5));
    // The re-run child inside the host namespace takes this path and skips all network setup.
    if (qEnvironmentVariableIsSet(kInside))
        return runProbes(refreshes, modules);

    QTemporaryDir config;
    // Settings go to a throwaway directory; the child is started with the system environment read
    // after this change, so it sees the same directory.
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    modcfg::saveSetting(modcfg::kKeyLocalAddress, "198.51.100.1");
    modcfg::saveSetting(modcfg::kKeyBroadcast, "198.51.100.255");
    modcfg::saveSetting(modcfg::kKeyNameQueryAddress, "198.51.100.255");

    testnet::TestNetwork net;
    if (!net.skipReason().isEmpty()) {
        std::fprintf(stderr, "modcfg_bench: %s\n", qPrintable(net.skipReason()));
        return 1;
    }
    QStringList addresses;
    for (int i = 0; i < modules; ++i)
        addresses << QStringLiteral("198.51.100.%1").arg(10 + i);
    const QString host = net.addHost("h", {"198.51.100.1"}, false);
    const QString sims = net.addHost("m", addresses, true);
    if (host.isEmpty() || sims.isEmpty()) {
        std::fprintf(stderr, "modcfg_bench: the test network could not be made\n");
        return 1;
    }
    QProcess *sim = net.start(sims, QCoreApplication::applicationDirPath() + "/enetsim",
                              {"--icmp", "--modules", QString::number(modules), "--ip",
                               "198.51.100.10"},
                              QProcessEnvironment::systemEnvironment(), "ready");
    if (!sim) {
        std::fprintf(stderr, "modcfg_bench: enetsim did not start\n");
        return 1;
    }
    std::printf("%d simulated modules, %d refreshes per socket kind, 2 passes of 0.5 s each\n",
                modules, refreshes);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kInside, "1");
    int code = 0;
    // A group range of "1 0" is empty, so no group may open datagram ICMP sockets; "0 2147483647"
    // admits every group.
    for (const char *range : {"1 0", "0 2147483647"}) { // raw socket, then datagram socket
        net.sysctl(host, QStringLiteral("net.ipv4.ping_group_range=%1").arg(range));
        // The simulator's CPU is sampled before and after each child run, so the printed
        // difference covers only that socket kind's refreshes.
        const double simBefore = processCpuMs(sim->processId());
        const testnet::RunResult r =
            net.run(host, QCoreApplication::applicationFilePath(),
                    {"--modules", QString::number(modules), "--refreshes",
                     QString::number(refreshes)},
                    env, 120000);
        std::printf("%s", qPrintable(r.out));
        std::fprintf(stderr, "%s", qPrintable(r.err));
        std::printf("simulator CPU for these refreshes: %.1f ms\n\n",
                    processCpuMs(sim->processId()) - simBefore);
        // The worst exit code of the two passes becomes the program's result.
        code = std::max(code, r.exitCode);
    }
    return code;
}
