// netbridge side by side with its floor and a plain bridge, in one run on one pseudo-terminal
// and one simulated PLC:
//   direct     the link exchange on the serial line itself (the floor)
//   link rows  sequential 14-character link reads (read D0) over TCP and over UDP, in both
//              frame forms (parity bit in bit 7, and plain STX), through netbridge and through
//              Debian's ser2net (chardelay off) on the same pseudo-terminal; the two bridges
//              take turns on the line, round after round, and each figure is the best of the
//              rounds, since the machine is shared and noisy
//   modbus     netbridge Modbus TCP round trips of 1 master (read one register), in the same
//              rounds
//   masters    1, 10, 50 and 100 Modbus masters at once (ModbusClients=100), each asking again
//              as soon as it has its answer; then a slow PLC (50 ms per answer; and 600 ms,
//              slower than the reply timer: the first request and the settled pace), and ten
//              masters beside a stalled one that never reads its answers
//   flood      10 s of random UDP datagrams (some with STX .. ETX inside) while a Modbus master
//              with a 1 s time-out polls once a second: answers it got, datagrams sent, memory
//   churn      netbridge's open descriptors and resident memory before and after 5,000
//              connect/close cycles of a Modbus master
// Prints requests/s, latency p50/p99, and the bridge's CPU time per request. Loopback only.
// ser2net's rows need ser2net installed; inside a network namespace that has only loopback,
// ser2net cannot resolve its listening address, so run it outside one or give the namespace
// an interface of its own (scripts/bench.sh does).
//   netbridge_bench [--count N] [--rounds N] [--modbus-count N] [--seconds S] [--cycles N]
//                   [--link-only]

#include "bench/benchrow.h"
#include "platform/linkexchange.h"
#include "platform/portmap.h"
#include "platform/programinfo.h"
#include "platform/serialline.h"
#include "platform/settings.h"
#include "platform/waits.h"
#include "protocol/linkframe.h"
#include "ptyplc.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include <QThread>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Figures {
    std::string name;
    int count = 0;
    int failed = 0;
    double seconds = 0;
    std::vector<double> latencyUs;
    std::optional<double> cpuUsPerRequest;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// The best figures of a way over the rounds: the highest rate, the lowest p50, p99 and CPU.
struct Best {
    int count = 0;
    int failed = 0;
    double rate = 0, p50 = 0, p99 = 0, cpu = 0;
    void keep(const Figures &f)
    {
        const double r = f.seconds > 0 ? f.count / f.seconds : 0;
        const double q50 = percentile(f.latencyUs, 0.50), q99 = percentile(f.latencyUs, 0.99);
        const double c = f.cpuUsPerRequest.value_or(0);
        const bool first = count == 0;
        count += f.count;
        failed += f.failed;
        rate = first ? r : std::max(rate, r);
        p50 = first ? q50 : std::min(p50, q50);
        p99 = first ? q99 : std::min(p99, q99);
        cpu = first ? c : std::min(cpu, c);
    }
    void print(const std::string &name) const
    {
        std::printf("%-30s %7d %6d %11.0f %10.1f %10.1f %11.1f\n", name.c_str(), count, failed,
                    rate, p50, p99, cpu);
    }
};

std::string key(const char *bridge, const char *way, const char *form)
{
    return std::string(bridge) + " " + way + " " + form;
}

quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

quint16 freeUdpPort()
{
    QUdpSocket s;
    s.bind(QHostAddress::LocalHost, 0);
    return s.localPort();
}

// CPU seconds (user + system) a process has used, to the nanosecond.
double cpuSeconds(qint64 pid)
{
    clockid_t clock;
    timespec ts{};
    if (clock_getcpuclockid(static_cast<pid_t>(pid), &clock) != 0 || clock_gettime(clock, &ts) != 0)
        return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs `one` `count` times; each call returns whether its answer was right. The way first
// runs unmeasured for a quarter of a second on the same socket, so that a row measures a
// bridge at its pace and not a process that has just started: without it netbridge's first
// TCP row read about a sixth slower than its second, in either frame form. (ser2net's first
// connection stays slower even so, at more CPU per request; that one is its own.)
Figures measure(const std::string &name, int count, const std::function<bool()> &one,
                qint64 cpuPid = 0)
{
    QElapsedTimer warm;
    warm.start();
    while (warm.elapsed() < 250)
        one();
    Figures f;
    f.name = name;
    f.count = count;
    const double cpu0 = cpuPid ? cpuSeconds(cpuPid) : 0;
    QElapsedTimer total, each;
    total.start();
    for (int i = 0; i < count; ++i) {
        each.start();
        if (!one())
            ++f.failed;
        f.latencyUs.push_back(static_cast<double>(each.nsecsElapsed()) / 1000.0);
    }
    f.seconds = static_cast<double>(total.nsecsElapsed()) / 1e9;
    if (cpuPid)
        f.cpuUsPerRequest = (cpuSeconds(cpuPid) - cpu0) * 1e6 / count;
    return f;
}

void print(const Figures &f)
{
    const double rate = f.seconds > 0 ? f.count / f.seconds : 0.0;
    std::printf("%-10s %7d %6d %11.0f %10.0f %10.0f", f.name.c_str(), f.count, f.failed, rate,
                percentile(f.latencyUs, 0.50), percentile(f.latencyUs, 0.99));
    if (f.cpuUsPerRequest)
        std::printf(" %12.1f", *f.cpuUsPerRequest);
    std::printf("\n");
    std::fflush(stdout);
    const std::string what = "netbridge Modbus " + f.name;
    bench::row(what, rate, "/s");
    bench::row(what + " p50", percentile(f.latencyUs, 0.50), "us");
}

// Reads until `count` bytes came or 2 s passed, without an event loop.
QByteArray readExactly(QAbstractSocket &s, int count)
{
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (got.size() < count && t.elapsed() < 2000) {
        if (!s.bytesAvailable())
            s.waitForReadyRead(static_cast<int>(std::max<qint64>(1, 2000 - t.elapsed())));
        got += s.read(count - got.size());
    }
    return got;
}

// Masters in the event loop, each sending its next request (read D<index>) as soon as the
// answer to the last one came; every answer checked by transaction id and value.
class Masters
{
  public:
    Masters(quint16 port, int count, int firstIndex = 0)
    {
        for (int i = 0; i < count; ++i) {
            auto m = std::make_unique<One>();
            m->index = firstIndex + i;
            m->socket.connectToHost(QHostAddress::LocalHost, port);
            One *raw = m.get();
            QObject::connect(&m->socket, &QTcpSocket::readyRead, [this, raw] { onReady(*raw); });
            m_masters.push_back(std::move(m));
        }
        for (auto &m : m_masters)
            m->socket.waitForConnected(5000);
    }
    // Runs for `seconds`; the figures of that stretch.
    Figures run(const char *name, double seconds)
    {
        m_figures = Figures{};
        m_figures.name = name;
        m_running = true;
        QElapsedTimer total;
        total.start();
        for (auto &m : m_masters)
            send(*m);
        platform::waitUntil([] { return false; }, static_cast<int>(seconds * 1000), true);
        m_running = false;
        m_figures.seconds = static_cast<double>(total.nsecsElapsed()) / 1e9;
        // Answers still on their way finish without counting.
        platform::waitUntil([] { return false; }, 1500, true);
        return m_figures;
    }

  private:
    struct One {
        int index = 0;
        QTcpSocket socket;
        QByteArray buffer;
        int transaction = 0;
        QElapsedTimer sent;
    };
    void send(One &m)
    {
        ++m.transaction;
        QByteArray request("\0\0\0\0\0\x06\x01\x03\0\0\0\x01", 12);
        request[0] = static_cast<char>((m.transaction >> 8) & 0xFF);
        request[1] = static_cast<char>(m.transaction & 0xFF);
        request[8] = static_cast<char>(m.index >> 8);
        request[9] = static_cast<char>(m.index & 0xFF);
        m.sent.start();
        m.socket.write(request);
    }
    void onReady(One &m)
    {
        m.buffer += m.socket.readAll();
        while (m.buffer.size() >= 9) {
            const QByteArray answer = m.buffer.left(m.buffer[7] & 0x80 ? 9 : 11);
            if (answer.size() < 9 || (!(answer[7] & 0x80) && answer.size() < 11))
                return;
            m.buffer.remove(0, answer.size());
            if (!m_running)
                continue;
            const int transaction = (static_cast<unsigned char>(answer[0]) << 8) |
                                    static_cast<unsigned char>(answer[1]);
            // D<index> holds its index, low byte first as the PLC keeps it.
            const bool right = transaction == (m.transaction & 0xFFFF) && answer.size() == 11 &&
                               static_cast<unsigned char>(answer[9]) == (m.index & 0xFF);
            ++m_figures.count;
            if (!right)
                ++m_figures.failed;
            m_figures.latencyUs.push_back(static_cast<double>(m.sent.nsecsElapsed()) / 1000.0);
            send(m);
        }
    }
    std::vector<std::unique_ptr<One>> m_masters;
    Figures m_figures;
    bool m_running = false;
};

int openDescriptors(qint64 pid)
{
    return static_cast<int>(
        QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// Resident memory in kB.
long residentKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

bool waitForLine(QProcess &p, const QByteArray &text, QByteArray &out)
{
    return platform::waitUntil(
        [&] {
            out += p.readAllStandardOutput();
            return out.contains(text);
        },
        10000, true);
}

void configureNetbridge(quint16 linkPort, quint16 modbusPort)
{
    const auto set = [](const char *key, const QString &value) {
        platform::saveSetting("netbridge", "Settings", key, value);
    };
    set("ComPort", "1");
    set("Server", "1");
    set("ListenAddress", "127.0.0.1");
    set("WanIpUrl", "");
    set("RemoteIP", "127.0.0.1");
    set("UdpPort", QString::number(linkPort));
    set("TcpPort", QString::number(linkPort));
    set("ModbusPort", QString::number(modbusPort));
    set("StationNum", "0");
    set("ModbusClients", "100");
}

// ser2net as a plain bridge of the same line: a TCP and a UDP port on loopback, the line
// passed through unchanged, no wait after each character (chardelay off).
QString writeSer2netConfig(const QString &dir, const QString &device, quint16 tcpPort,
                           quint16 udpPort)
{
    QFile conf(dir + "/ser2net.yaml");
    conf.open(QIODevice::WriteOnly);
    for (const auto &[name, accepter] :
         {std::pair{"benchtcp", QStringLiteral("tcp,127.0.0.1,%1").arg(tcpPort)},
          std::pair{"benchudp", QStringLiteral("udp,127.0.0.1,%1").arg(udpPort)}})
        conf.write(QStringLiteral("connection: &%1\n"
                                  "  accepter: %2\n"
                                  "  connector: serialdev,%3,19200n81,local\n"
                                  "  options:\n"
                                  "    kickolduser: true\n"
                                  "    chardelay: false\n"
                                  "    mdns: false\n")
                       .arg(QString::fromLatin1(name), accepter, device)
                       .toUtf8());
    return conf.fileName();
}

// netbridge --headless serving the settings above, once it says it serves.
std::unique_ptr<QProcess> startNetbridge()
{
    auto p = std::make_unique<QProcess>();
    p->start(QCoreApplication::applicationDirPath() + "/netbridge", {"--headless"});
    QByteArray out;
    if (!waitForLine(*p, "server mode", out)) {
        std::fprintf(stderr, "netbridge_bench: netbridge did not start: %s\n",
                     p->readAllStandardError().constData());
        return nullptr;
    }
    return p;
}

void stopProcess(QProcess &p)
{
    if (p.state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    if (!p.waitForFinished(5000))
        p.kill();
    p.waitForFinished(2000);
}

bool connectTcp(QTcpSocket &s, quint16 port, int timeoutMs)
{
    s.abort();
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(timeoutMs))
        return false;
    s.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return true;
}

// Bit 7 cleared: ser2net passes the PLC's parity bits through, netbridge takes them off.
bool sameReply(QByteArray got, const QByteArray &reply)
{
    for (char &c : got)
        c = static_cast<char>(c & 0x7F);
    return got == reply;
}

bool tcpExchange(QTcpSocket &tcp, const QByteArray &request, const QByteArray &reply)
{
    tcp.write(request);
    tcp.waitForBytesWritten(2000);
    return sameReply(readExactly(tcp, static_cast<int>(reply.size())), reply);
}

// A reply may come in more than one datagram from a bridge that sends what the line gives.
bool udpExchange(QUdpSocket &udp, quint16 port, const QByteArray &request,
                 const QByteArray &reply)
{
    udp.writeDatagram(request, QHostAddress::LocalHost, port);
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (got.size() < reply.size() && t.elapsed() < 2000) {
        if (!udp.hasPendingDatagrams() &&
            !udp.waitForReadyRead(static_cast<int>(std::max<qint64>(1, 2000 - t.elapsed()))))
            continue;
        while (udp.hasPendingDatagrams()) {
            QByteArray d(static_cast<int>(udp.pendingDatagramSize()), 0);
            udp.readDatagram(d.data(), d.size());
            got += d;
        }
    }
    return sameReply(got, reply);
}

// Read holding register 0 (D0, 0x1234) with transaction `transaction`.
bool modbusExchange(QTcpSocket &mb, int transaction)
{
    QByteArray request("\0\0\0\0\0\x06\x01\x03\0\0\0\x01", 12);
    request[0] = static_cast<char>(transaction >> 8);
    request[1] = static_cast<char>(transaction);
    mb.write(request);
    mb.waitForBytesWritten(2000);
    const QByteArray got = readExactly(mb, 11);
    return got.size() == 11 && got.left(2) == request.left(2) &&
           got.endsWith(QByteArray("\x01\x03\x02\x34\x12", 5));
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir work;
    qputenv("XDG_CONFIG_HOME", (work.path() + "/config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", (work.path() + "/data").toLocal8Bit());
    platform::useLeanEventLoop();
    QCoreApplication app(argc, argv);
    int count = 1000, modbusCount = 1000, cycles = 5000, rounds = 3;
    double seconds = 3;
    const QStringList args = app.arguments();
    if (args.contains("--help") || args.contains("-h")) {
        std::printf("Usage: netbridge_bench [--count N] [--rounds N] [--modbus-count N] "
                    "[--seconds S] [--cycles N] [--link-only]\n"
                    "Requests/s, latency and CPU of a direct link exchange, netbridge over TCP,\n"
                    "UDP and Modbus TCP, and ser2net, on one pseudo-terminal and simulated PLC;\n"
                    "then many Modbus masters, a slow PLC, a stalled master and connection\n"
                    "churn (left out with --link-only).\n");
        return 0;
    }
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--count")
            count = std::max(1, args[i + 1].toInt());
        if (args[i] == "--modbus-count")
            modbusCount = std::max(1, args[i + 1].toInt());
        if (args[i] == "--seconds")
            seconds = std::max(0.5, args[i + 1].toDouble());
        if (args[i] == "--cycles")
            cycles = std::max(1, args[i + 1].toInt());
        if (args[i] == "--rounds")
            rounds = std::max(1, args[i + 1].toInt());
    }
    const bool linkOnly = args.contains("--link-only");

    plcsim::PtyPlc plc({.station = 1, .demo = false, .parityBit = true});
    if (!plc.isValid()) {
        std::fprintf(stderr, "netbridge_bench: %s\n", plc.error().c_str());
        return 1;
    }
    plc.withModel([](plcsim::PlcModel &m) {
        // D1 .. D119 hold their own number, for the rows of many masters.
        for (int i = 1; i < 120; ++i)
            m.setValue(0x1C00 + 2 * i, 2, i);
        m.setValue(0x1C00, 2, 0x1234);
    });
    const QString device = QString::fromStdString(plc.devicePath());
    platform::setSerialDevice(1, device);

    const std::string frame = plc::buildRequest(1, "50", plc::readRequestData(0x1C00, 2));
    const QByteArray ownParity = QByteArray::fromStdString(plc::addEvenParity(frame));
    const QByteArray plainFrame = QByteArray::fromStdString(frame);
    const QByteArray reply = QByteArray::fromStdString(plc::buildResponse(1, "50", "00", "3412"));
    const int replyLength = static_cast<int>(reply.size());

    std::printf("netbridge_bench: %d link requests per way and round, %d rounds, %d Modbus; "
                "one pty, one simulated PLC\n",
                count, rounds, modbusCount);
    const QString ser2net =
        QStandardPaths::findExecutable("ser2net", {"/usr/sbin", "/usr/bin", "/sbin"});

    // The line each bridge holds in turn; the figures of each way are the best of the rounds.
    const quint16 linkPort = freePort(), modbusPort = freePort();
    const quint16 s2nTcpPort = freePort(), s2nUdpPort = freeUdpPort();
    configureNetbridge(linkPort, modbusPort);
    const QString s2nConfig = writeSer2netConfig(work.path(), device, s2nTcpPort, s2nUdpPort);
    std::map<std::string, Best> best;
    const auto keep = [&](const Figures &f) { best[f.name].keep(f); };
    const std::vector<std::pair<const char *, QByteArray>> forms = {
        {"parity-bit", ownParity}, {"plain STX", plainFrame}};
    QString ser2netProblem = ser2net.isEmpty() ? QStringLiteral("not installed") : QString();
    for (int round = 0; round < rounds; ++round) {
        // The floor: the exchange on the line itself, in both of the line's forms.
        for (const auto &[name, settings] :
             {std::pair{"direct", "19200,N,8,1"}, std::pair{"direct parity-bit", "19200,e,7,1"}}) {
            platform::SerialLine line;
            if (!line.openDevice(device, settings)) {
                std::fprintf(stderr, "netbridge_bench: %s\n", qPrintable(line.errorString()));
                return 1;
            }
            const platform::ExchangeTiming timing{2000, 1, false, true, true, false};
            keep(measure(name, count, [&] {
                return platform::exchange(line, 1, "50", plc::readRequestData(0x1C00, 2),
                                          replyLength, timing)
                    .ok();
            }));
        }
        const auto netbridgeTurn = [&]() -> bool {
            // netbridge in headless mode, as users run it.
            auto nb = startNetbridge();
            if (!nb)
                return false;
            const qint64 pid = nb->processId();
            for (const auto &[form, request] : forms) {
                QTcpSocket tcp;
                if (!connectTcp(tcp, linkPort, 5000))
                    return false;
                keep(measure(key("netbridge", "tcp", form), count,
                             [&] { return tcpExchange(tcp, request, reply); }, pid));
            }
            for (const auto &[form, request] : forms) {
                QUdpSocket udp;
                udp.bind(QHostAddress::LocalHost, 0);
                keep(measure(key("netbridge", "udp", form), count,
                             [&] { return udpExchange(udp, linkPort, request, reply); }, pid));
            }
            QTcpSocket mb;
            if (!connectTcp(mb, modbusPort, 5000))
                return false;
            int transaction = 0;
            keep(measure("netbridge modbus 1 master", modbusCount,
                         [&] { return modbusExchange(mb, ++transaction); }, pid));
            stopProcess(*nb);
            return true;
        };
        const auto ser2netTurn = [&]() {
            if (!ser2netProblem.isEmpty())
                return;
            QProcess bridge;
            bridge.setProcessChannelMode(QProcess::MergedChannels);
            bridge.start(ser2net,
                         {"-n", "-u", "-P", work.path() + "/ser2net.pid", "-c", s2nConfig});
            const qint64 pid = bridge.processId();
            // The TCP connection holds the line until it closes; then the UDP one takes it.
            for (const auto &[form, request] : forms) {
                QTcpSocket tcp;
                if (!platform::waitUntil([&] { return connectTcp(tcp, s2nTcpPort, 200); }, 10000,
                                         true)) {
                    ser2netProblem = QStringLiteral("did not listen: ") +
                                     QString::fromLocal8Bit(bridge.readAll()).simplified();
                    stopProcess(bridge);
                    return;
                }
                keep(measure(key("ser2net", "tcp", form), count,
                             [&] { return tcpExchange(tcp, request, reply); }, pid));
                tcp.disconnectFromHost();
                // ser2net lets the line go once the connection has closed.
                platform::pumpEventsFor(200);
            }
            QUdpSocket udp;
            udp.bind(QHostAddress::LocalHost, 0);
            for (const auto &[form, request] : forms)
                keep(measure(key("ser2net", "udp", form), count,
                             [&] { return udpExchange(udp, s2nUdpPort, request, reply); }, pid));
            stopProcess(bridge);
        };
        // Who goes first alternates, so neither always meets a warm or a cold line.
        if (round % 2 == 1)
            ser2netTurn();
        if (!netbridgeTurn()) {
            std::fprintf(stderr, "netbridge_bench: netbridge did not start or take a client\n");
            return 1;
        }
        if (round % 2 == 0)
            ser2netTurn();
    }

    std::printf("%-30s %7s %6s %11s %10s %10s %11s\n", "way (best of rounds)", "count", "failed",
                "requests/s", "p50 us", "p99 us", "CPU us/rq");
    for (const auto &[name, b] : best)
        b.print(name);
    if (!ser2netProblem.isEmpty())
        std::printf("ser2net: %s\n", qPrintable(ser2netProblem));
    std::printf("(the CPU column is the bridging process: netbridge, or ser2net on its rows)\n\n");
    bench::row("link exchange on the line (floor) p50", best["direct"].p50, "us");
    for (const char *way : {"tcp", "udp"})
        for (const auto &[form, request] : forms) {
            const Best &nb = best[key("netbridge", way, form)];
            const auto s2 = best.find(key("ser2net", way, form));
            const bool have = s2 != best.end() && s2->second.count > 0;
            const std::string what = std::string("netbridge link ") + way + ", " + form;
            const auto ref = [&](double mine, double theirs, const char *unit) {
                return have ? bench::reference("ser2net", theirs, unit, mine / theirs)
                            : "ser2net " + ser2netProblem.toStdString();
            };
            bench::row(what, nb.rate, "/s", ref(nb.rate, have ? s2->second.rate : 0, "/s"));
            bench::row(what + " p50", nb.p50, "us", ref(nb.p50, have ? s2->second.p50 : 0, "us"));
            bench::row(what + " p99", nb.p99, "us", ref(nb.p99, have ? s2->second.p99 : 0, "us"));
            bench::row(what + " CPU/request", nb.cpu, "us",
                       ref(nb.cpu, have ? s2->second.cpu : 0, "us"));
        }
    {
        const Best &mb = best["netbridge modbus 1 master"];
        bench::row("netbridge Modbus TCP, 1 master", mb.rate, "/s");
        bench::row("netbridge Modbus TCP, 1 master p50", mb.p50, "us");
        bench::row("netbridge Modbus TCP, 1 master p99", mb.p99, "us");
        bench::row("netbridge Modbus TCP, 1 master CPU/request", mb.cpu, "us");
    }
    if (linkOnly)
        return 0;

    std::printf("%-10s %7s %6s %11s %10s %10s %12s\n", "way", "count", "failed", "requests/s",
                "p50 us", "p99 us", "nb CPU us/rq");
    auto nbProcess = startNetbridge();
    if (!nbProcess) {
        std::fprintf(stderr, "netbridge_bench: netbridge did not start\n");
        return 1;
    }
    QProcess &netbridge = *nbProcess;
    const qint64 nbPid = netbridge.processId();
    // Many masters at once, a slow PLC, a stalled master.
    {
        const auto rows = [&](const char *name, int masters, int firstIndex = 1) {
            Masters m(modbusPort, masters, firstIndex);
            const double cpu0 = cpuSeconds(nbPid);
            Figures f = m.run(name, seconds);
            if (f.count)
                f.cpuUsPerRequest = (cpuSeconds(nbPid) - cpu0) * 1e6 / f.count;
            print(f);
        };
        rows("1 master", 1);
        rows("10 mstrs", 10);
        rows("50 mstrs", 50);
        rows("100 mstrs", 100);
        plc.withModel([](plcsim::PlcModel &m) { m.faults().delayMs = 50; });
        rows("slow 50ms", 10);
        plc.withModel([](plcsim::PlcModel &m) { m.faults().delayMs = 600; });
        {
            Masters one(modbusPort, 1, 1);
            const Figures f = one.run("slow 600", std::max(seconds, 8.0));
            print(f);
            // The gateway learns the PLC's pace: the first request may cost a resend and the
            // quiet wait after it; the later ones should cost about the PLC's own 600 ms.
            if (f.latencyUs.size() >= 4) {
                double settled = 0;
                for (std::size_t i = 3; i < f.latencyUs.size(); ++i)
                    settled += f.latencyUs[i];
                settled /= static_cast<double>(f.latencyUs.size() - 3);
                std::printf("%-9s first request %.0f ms, then %.0f ms a request (mean of %zu)\n",
                            "", f.latencyUs[0] / 1000.0, settled / 1000.0, f.latencyUs.size() - 3);
            }
        }
        {
            // Four masters sharing the slow line, once its pace is known.
            Masters four(modbusPort, 4, 1);
            const Figures f = four.run("slow600 x4", std::max(seconds, 8.0));
            print(f);
            std::printf("%-9s %.0f ms of line time a request\n", "",
                        f.count ? f.seconds * 1000.0 / f.count : 0.0);
        }
        plc.withModel([](plcsim::PlcModel &m) { m.faults().delayMs = 0; });
        // A stalled master: a header cut short on one connection, and on another a stream of
        // requests whose answers are never read. The ten others must not notice.
        QTcpSocket cut, deaf;
        cut.connectToHost(QHostAddress::LocalHost, modbusPort);
        deaf.connectToHost(QHostAddress::LocalHost, modbusPort);
        cut.waitForConnected(5000);
        deaf.waitForConnected(5000);
        cut.write(QByteArray("\0\1\0\0", 4));
        QTimer flood;
        QObject::connect(&flood, &QTimer::timeout, [&] {
            for (int i = 0; i < 20; ++i)
                deaf.write(QByteArray("\0\1\0\0\0\x06\x01\x03\0\0\0\x40", 12));
        });
        flood.start(5);
        rows("stalled+10", 10);
        flood.stop();
        std::printf("%-9s the deaf master is %s\n", "",
                    deaf.state() == QAbstractSocket::ConnectedState ? "still connected"
                                                                     : "dropped by netbridge");
    }
    // A flood of random UDP datagrams from another thread while a master polls once a second
    // with a 1 s time-out, as a plant's SCADA would.
    {
        std::atomic<bool> flooding{true};
        std::atomic<long> sent{0};
        std::thread flood([&] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(linkPort);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            std::mt19937 random(42);
            char datagram[256];
            while (flooding) {
                const int size = 1 + static_cast<int>(random() % 200);
                for (int i = 0; i < size; ++i)
                    datagram[i] = static_cast<char>(random());
                if (size > 12 && random() % 2) { // junk that merely holds STX .. ETX
                    datagram[0] = 0x02;
                    datagram[size - 3] = 0x03;
                }
                if (::sendto(fd, datagram, static_cast<size_t>(size), 0,
                             reinterpret_cast<const sockaddr *>(&to), sizeof to) > 0)
                    ++sent;
            }
            ::close(fd);
        });
        const long rss0 = residentKb(nbPid);
        QTcpSocket master;
        master.connectToHost(QHostAddress::LocalHost, modbusPort);
        master.waitForConnected(5000);
        int answered = 0, polls = 0;
        std::vector<double> latencyUs;
        QElapsedTimer clock;
        clock.start();
        for (; polls < 10; ++polls) {
            QElapsedTimer each;
            each.start();
            QByteArray request("\0\0\0\0\0\x06\x01\x03\0\x01\0\x01", 12);
            request[1] = static_cast<char>(polls + 1);
            master.write(request);
            master.waitForBytesWritten(1000);
            QByteArray got;
            while (got.size() < 11 && each.elapsed() < 1000) {
                if (!master.bytesAvailable())
                    master.waitForReadyRead(
                        static_cast<int>(std::max<qint64>(1, 1000 - each.elapsed())));
                got += master.read(11 - got.size());
            }
            if (got.size() == 11 && got[1] == request[1] && got[9] == 1 && got[10] == 0) {
                ++answered;
                latencyUs.push_back(static_cast<double>(each.nsecsElapsed()) / 1000.0);
            } else {
                // A master that timed out starts afresh, as libmodbus does.
                master.abort();
                master.connectToHost(QHostAddress::LocalHost, modbusPort);
                master.waitForConnected(1000);
            }
            while (clock.elapsed() < (polls + 1) * 1000)
                QThread::msleep(10);
        }
        const long rssFlood = residentKb(nbPid);
        flooding = false;
        flood.join();
        std::sort(latencyUs.begin(), latencyUs.end());
        std::printf("flood     %d of %d polls answered within 1 s during 10 s of %ld random "
                    "datagrams (%.0f/s); answer p50 %.0f us, max %.0f us; RSS %ld -> %ld kB\n",
                    answered, polls, sent.load(), static_cast<double>(sent.load()) / 10.0,
                    latencyUs.empty() ? 0.0 : latencyUs[latencyUs.size() / 2],
                    latencyUs.empty() ? 0.0 : latencyUs.back(), rss0, rssFlood);
        std::fflush(stdout);
        master.abort();
    }
    // Connection churn: descriptors and memory before and after.
    {
        const int fd0 = openDescriptors(nbPid);
        const long rss0 = residentKb(nbPid);
        QElapsedTimer t;
        t.start();
        int answered = 0;
        for (int i = 0; i < cycles; ++i) {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, modbusPort);
            if (!s.waitForConnected(2000))
                continue;
            if (i % 2 == 0) { // every other one asks once before it closes
                s.write(QByteArray("\0\1\0\0\0\x06\x01\x03\0\0\0\x01", 12));
                s.waitForBytesWritten(2000);
                answered += readExactly(s, 11).size() == 11 ? 1 : 0;
            }
            s.abort();
        }
        platform::waitUntil([] { return false; }, 500, true);
        std::printf("churn     %d connect/close cycles in %.1f s (%d of %d answered): "
                    "fds %d -> %d, RSS %ld -> %ld kB\n",
                    cycles, static_cast<double>(t.elapsed()) / 1000.0, answered, (cycles + 1) / 2,
                    fd0, openDescriptors(nbPid), rss0, residentKb(nbPid));
    }
    stopProcess(netbridge);
    std::printf("(the CPU column is netbridge's)\n");
    return 0;
}
