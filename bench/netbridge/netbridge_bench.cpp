// netbridge side by side with its floor and a plain bridge, in one run on one pseudo-terminal
// and one simulated PLC:
//   direct     the link exchange on the serial line itself (the floor)
//   tcp, udp   netbridge forwarding own-parity (0x82) link frames
//   ser2net    Debian's ser2net as a plain TCP-to-serial bridge forwarding the same frames
//   modbus     netbridge Modbus TCP round trips (read one register)
//   masters    1, 10 and 50 Modbus masters at once, each asking again as soon as it has its
//              answer; then a slow PLC (50 ms per answer; and 600 ms, slower than the reply
//              timer), and ten masters beside a stalled one that never reads its answers
//   churn      netbridge's open descriptors and resident memory before and after 5,000
//              connect/close cycles of a Modbus master
// Prints requests/s, latency p50/p99, and netbridge's CPU time per request. Loopback only.
//   netbridge_bench [--count N] [--modbus-count N] [--seconds S] [--cycles N]

#include "bench/benchrow.h"
#include "platform/linkexchange.h"
#include "platform/portmap.h"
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

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

struct Figures {
    const char *name = "";
    int count = 0;
    int failed = 0;
    double seconds = 0;
    std::vector<double> latencyUs;
    std::optional<double> cpuUsPerRequest;
};

quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// CPU seconds (user + system) a process has used, from /proc.
double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // After the command: state is field 3, utime field 14, stime field 15 (1-based, full line).
    if (fields.size() < 13)
        return 0;
    return (fields[11].toDouble() + fields[12].toDouble()) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs `one` `count` times; each call returns whether its answer was right.
Figures measure(const char *name, int count, const std::function<bool()> &one, qint64 cpuPid = 0)
{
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
    auto sorted = f.latencyUs;
    std::sort(sorted.begin(), sorted.end());
    const auto pct = [&](double p) {
        return sorted.empty() ? 0.0
                              : sorted[std::min(sorted.size() - 1,
                                                static_cast<std::size_t>(p * sorted.size()))];
    };
    std::printf("%-10s %7d %6d %11.0f %10.0f %10.0f", f.name, f.count, f.failed,
                f.seconds > 0 ? f.count / f.seconds : 0.0, pct(0.50), pct(0.99));
    if (f.cpuUsPerRequest)
        std::printf(" %12.1f", *f.cpuUsPerRequest);
    std::printf("\n");
    std::fflush(stdout);
    const std::string what = std::string("netbridge bench ") + f.name;
    bench::row(what + " requests", f.seconds > 0 ? f.count / f.seconds : 0.0, "/s");
    bench::row(what + " p50", pct(0.50), "us");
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

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir work;
    qputenv("XDG_CONFIG_HOME", (work.path() + "/config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", (work.path() + "/data").toLocal8Bit());
    QCoreApplication app(argc, argv);
    int count = 1000, modbusCount = 100, cycles = 5000;
    double seconds = 3;
    const QStringList args = app.arguments();
    if (args.contains("--help") || args.contains("-h")) {
        std::printf("Usage: netbridge_bench [--count N] [--modbus-count N] [--seconds S] "
                    "[--cycles N]\n"
                    "Requests/s, latency and CPU of a direct link exchange, netbridge over TCP,\n"
                    "UDP and Modbus TCP, and ser2net, on one pseudo-terminal and simulated PLC.\n");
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
    }

    plcsim::PtyPlc plc({.station = 1, .demo = false, .parityBit = true});
    if (!plc.isValid()) {
        std::fprintf(stderr, "netbridge_bench: %s\n", plc.error().c_str());
        return 1;
    }
    plc.withModel([](plcsim::PlcModel &m) {
        // D1 .. D59 hold their own number, for the rows of many masters.
        for (int i = 1; i < 60; ++i)
            m.setValue(0x1C00 + 2 * i, 2, i);
        m.setValue(0x1C00, 2, 0x1234);
    });
    const QString device = QString::fromStdString(plc.devicePath());
    platform::setSerialDevice(1, device);

    const std::string frame = plc::buildRequest(1, "50", plc::readRequestData(0x1C00, 2));
    const QByteArray ownParity = QByteArray::fromStdString(plc::addEvenParity(frame));
    const QByteArray reply = QByteArray::fromStdString(plc::buildResponse(1, "50", "00", "3412"));
    const int replyLength = static_cast<int>(reply.size());

    std::printf(
        "netbridge_bench: %d link requests per way, %d Modbus; one pty, one simulated PLC\n", count,
        modbusCount);
    std::printf("%-10s %7s %6s %11s %10s %10s %12s\n", "way", "count", "failed", "requests/s",
                "p50 us", "p99 us", "nb CPU us/rq");
    std::vector<Figures> results;

    // The floor: the exchange on the line itself.
    {
        platform::SerialLine line;
        if (!line.openDevice(device, "19200,N,8,1")) {
            std::fprintf(stderr, "netbridge_bench: %s\n", qPrintable(line.errorString()));
            return 1;
        }
        const platform::ExchangeTiming timing{2000, 1, false, true, true, false};
        print(measure("direct", count, [&] {
            return platform::exchange(line, 1, "50", plc::readRequestData(0x1C00, 2), replyLength,
                                      timing)
                .ok();
        }));
    }

    // netbridge in headless mode, as users run it.
    const quint16 linkPort = freePort(), modbusPort = freePort();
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
    set("ModbusClients", "64");
    QProcess netbridge;
    netbridge.start(QCoreApplication::applicationDirPath() + "/netbridge", {"--headless"});
    QByteArray nbOut;
    if (!waitForLine(netbridge, "server mode", nbOut)) {
        std::fprintf(stderr, "netbridge_bench: netbridge did not start: %s\n",
                     netbridge.readAllStandardError().constData());
        return 1;
    }
    const qint64 nbPid = netbridge.processId();
    {
        QTcpSocket tcp;
        tcp.connectToHost(QHostAddress::LocalHost, linkPort);
        tcp.waitForConnected(5000);
        print(measure(
            "tcp", count,
            [&] {
                tcp.write(ownParity);
                tcp.waitForBytesWritten(2000);
                return readExactly(tcp, replyLength) == reply;
            },
            nbPid));
        tcp.disconnectFromHost();
    }
    {
        QUdpSocket udp;
        udp.bind(QHostAddress::LocalHost, 0);
        print(measure(
            "udp", count,
            [&] {
                udp.writeDatagram(ownParity, QHostAddress::LocalHost, linkPort);
                if (!udp.hasPendingDatagrams() && !udp.waitForReadyRead(2000))
                    return false;
                QByteArray got(static_cast<int>(udp.pendingDatagramSize()), 0);
                udp.readDatagram(got.data(), got.size());
                return got == reply;
            },
            nbPid));
    }
    {
        QTcpSocket mb;
        mb.connectToHost(QHostAddress::LocalHost, modbusPort);
        mb.waitForConnected(5000);
        int transaction = 0;
        const QByteArray expectedTail("\x01\x03\x02\x34\x12", 5);
        print(measure(
            "modbus", modbusCount,
            [&] {
                ++transaction;
                QByteArray request("\0\0\0\0\0\x06\x01\x03\0\0\0\x01", 12);
                request[0] = static_cast<char>(transaction >> 8);
                request[1] = static_cast<char>(transaction);
                mb.write(request);
                mb.waitForBytesWritten(2000);
                const QByteArray got = readExactly(mb, 11);
                return got.size() == 11 && got.left(2) == request.left(2) &&
                       got.endsWith(expectedTail);
            },
            nbPid));
        mb.disconnectFromHost();
    }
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
        plc.withModel([](plcsim::PlcModel &m) { m.faults().delayMs = 50; });
        rows("slow 50ms", 10);
        plc.withModel([](plcsim::PlcModel &m) { m.faults().delayMs = 600; });
        {
            Masters one(modbusPort, 1, 1);
            print(one.run("slow 600", std::max(seconds, 6.0)));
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
    ::kill(static_cast<pid_t>(nbPid), SIGTERM);
    netbridge.waitForFinished(5000);

    // ser2net: a plain TCP-to-serial bridge on the same line.
    const QString ser2net =
        QStandardPaths::findExecutable("ser2net", {"/usr/sbin", "/usr/bin", "/sbin"});
    if (ser2net.isEmpty()) {
        std::printf("%-9s skipped: ser2net is not installed\n", "ser2net");
    } else {
        const quint16 port = freePort();
        QFile conf(work.path() + "/ser2net.yaml");
        conf.open(QIODevice::WriteOnly);
        conf.write(QStringLiteral("connection: &bench\n"
                                  "  accepter: tcp,127.0.0.1,%1\n"
                                  "  connector: serialdev,%2,19200n81,local\n"
                                  "  options:\n"
                                  "    kickolduser: true\n"
                                  "    mdns: false\n")
                       .arg(port)
                       .arg(device)
                       .toUtf8());
        conf.close();
        QProcess bridge;
        bridge.start(ser2net,
                     {"-n", "-u", "-P", work.path() + "/ser2net.pid", "-c", conf.fileName()});
        QTcpSocket tcp;
        const bool up = platform::waitUntil(
            [&] {
                tcp.abort();
                tcp.connectToHost(QHostAddress::LocalHost, port);
                return tcp.waitForConnected(200);
            },
            10000, true);
        if (!up) {
            std::printf("%-9s skipped: ser2net did not listen: %s\n", "ser2net",
                        bridge.readAllStandardError().constData());
        } else {
            print(measure(
                "ser2net", count,
                [&] {
                    tcp.write(ownParity);
                    tcp.waitForBytesWritten(2000);
                    // ser2net passes the parity bits through: compare with them cleared.
                    QByteArray got = readExactly(tcp, replyLength);
                    for (char &c : got)
                        c = static_cast<char>(c & 0x7F);
                    return got == reply;
                },
                bridge.processId()));
        }
        tcp.abort();
        bridge.terminate();
        bridge.waitForFinished(5000);
    }
    std::printf("(the CPU column is the bridging process: netbridge, or ser2net on its row)\n");
    return 0;
}
