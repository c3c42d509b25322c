// enetsim: simulated PX-ENET modules for trying and testing modcfg without hardware. Modules
// answer the configuration protocol on a pseudo-terminal and over ICMP echo (inside a network
// namespace whose kernel echo replies are off), answer NetBIOS name queries, and relay PLC
// link frames and Modbus TCP to a PLC on a COM port.

#include "modulemodel.h"
#include "netresponder.h"
#include "ptymodule.h"

#include "modcfg/message.h"
#include "netbridge/gatewayengine.h"
#include "platform/portmap.h"
#include "platform/programinfo.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Self-pipe for shutdown: the signal handler writes a byte into end 1 and the event loop watches
// end 0, so the quit happens on the main thread and not inside the handler. Both ends stay -1
// until socketpair succeeds.
int g_signalPipe[2] = {-1, -1};

// Does nothing but a single write, which may be called from a signal handler; its result is
// dropped.
void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] auto n = ::write(g_signalPipe[1], &c, 1);
}

// Prints the message to stderr and yields exit status 1, the status the help text gives for
// unusable values and for sockets, pseudo-terminals or relays that failed to open.
int fail(const QString &message)
{
    std::fprintf(stderr, "enetsim: %s\n", qPrintable(message));
    return 1;
}

struct FaultName {
    const char *name;
    enetsim::Fault fault;
};
// Maps each --fault KIND to a model fault. The lookup compares only the part before any colon, so
// "error-flags:0800" finds "error-flags".
constexpr FaultName kFaults[] = {
    {"no-answer", enetsim::Fault::NoAnswer},
    {"wrong-password", enetsim::Fault::WrongPassword},
    {"short-reply", enetsim::Fault::ShortReply},
    {"error-flags", enetsim::Fault::ErrorFlags},
    {"silent-writes", enetsim::Fault::SilentWrites},
};

} // namespace

int main(int argc, char **argv)
{
    platform::useLeanEventLoop();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    platform::describeProgram(
        parser, "enetsim",
        "Simulated PX-ENET modules. They answer the configuration protocol on a pseudo-terminal\n"
        "and over ICMP echo, and NetBIOS name queries, until interrupted. Run the ICMP side in a\n"
        "network namespace with net.ipv4.icmp_echo_ignore_all=1, so only the simulator answers.",
        {{0, "stopped by SIGINT or SIGTERM"},
         {1, "a value it cannot use, or a socket, pseudo-terminal or relay that could not open"},
         {2, "wrong usage"}});
    const QCommandLineOption countOpt("modules", "Number of modules (default 1).", "N", "1");
    const QCommandLineOption ipOpt("ip", "Address of the first module; the next ones count up.",
                                   "ADDR", "198.51.100.20");
    const QCommandLineOption maskOpt("mask", "Subnet mask.", "MASK", "255.255.255.0");
    const QCommandLineOption nameOpt("name", "Host name; further modules get a number appended.",
                                     "NAME", "ENET");
    const QCommandLineOption firmwareOpt("firmware", "Firmware version.", "X.Y.Z", "1.4.9");
    const QCommandLineOption passwordOpt("password", "Module password (default none).", "P");
    const QCommandLineOption statusOpt("status", "Status flags byte, hexadecimal.", "HEX", "0");
    const QCommandLineOption icmpOpt("icmp", "Answer configuration messages over ICMP echo.");
    const QCommandLineOption netbiosOpt("netbios", "Answer NetBIOS name queries on UDP PORT.",
                                        "PORT");
    const QCommandLineOption linkOpt("link", "Put the first module on a pseudo-terminal and "
                                     "create a symlink PATH to it.", "PATH");
    // --com and --port name the same option. N is not checked here; setSerialDevice below refuses
    // numbers outside 1 to 16.
    const QCommandLineOption comOpt({"com", "port"}, "Put the first module on a pseudo-terminal entered "
                                    "in the port map as COM N.", "N");
    const QCommandLineOption restartOpt("restart-ms", "Silence after a configuration write.",
                                        "MS", "3000");
    const QCommandLineOption faultOpt("fault", "no-answer, wrong-password, short-reply, "
                                      "error-flags[:HEX], silent-writes (reads are answered, "
                                      "writes are not).", "KIND");
    const QCommandLineOption logOpt("log-requests", "Print one line per ICMP echo request "
                                    "received: \"request CODE from ADDR to ADDR\".");
    const QCommandLineOption plcOpt("plc-com", "Relay PLC link frames (UDP and TCP on the "
                                    "module's port) and Modbus TCP (502) to the PLC on COM N.",
                                    "N");
    parser.addOptions({countOpt, ipOpt, maskOpt, nameOpt, firmwareOpt, passwordOpt, statusOpt,
                       icmpOpt, netbiosOpt, linkOpt, comOpt, restartOpt, faultOpt, plcOpt,
                       logOpt});
    // When parseCommandLine declines to go on, the status it left in code becomes the exit status.
    if (int code = 0; !platform::parseCommandLine(parser, &code))
        return code;

    bool ok = false;
    const int count = parser.value(countOpt).toInt(&ok);
    // Each module gets an address of its own, so 4000 modules take 4000 consecutive addresses.
    if (!ok || count < 1 || count > 4000)
        return fail("--modules takes 1 to 4000");
    const quint32 first = modcfg::IpToLong(parser.value(ipOpt), &ok);
    if (!ok)
        return fail("--ip takes a dotted address");
    const quint32 mask = modcfg::IpToLong(parser.value(maskOpt), &ok);
    if (!ok)
        return fail("--mask takes a dotted mask");
    // 0x0400 is the flag word used when --fault error-flags has no :HEX suffix;
    // ModuleModel::setFault has the same default.
    enetsim::Fault fault = enetsim::Fault::None;
    quint16 errorFlags = 0x0400;
    if (parser.isSet(faultOpt)) {
        // Splitting on ':' always yields at least one part, so parts[0] exists even for an empty
        // value.
        const QStringList parts = parser.value(faultOpt).split(':');
        bool known = false;
        for (const auto &f : kFaults)
            if (parts[0] == QLatin1String(f.name)) {
                fault = f.fault;
                known = true;
            }
        if (!known)
            return fail("unknown fault " + parts[0]);
        // The suffix is read as hexadecimal with no check, so text that does not parse gives 0.
        // With error-flags, a zero flag word makes respond answer as if no fault were set.
        if (parts.size() > 1)
            errorFlags = quint16(parts[1].toUInt(nullptr, 16));
    }

    std::vector<std::unique_ptr<enetsim::ModuleModel>> modules;
    const quint32 firstHost = modcfg::ipToHostOrder(first);
    for (int i = 0; i < count; ++i) {
        const quint32 ip = modcfg::ipFromHostOrder(firstHost + quint32(i));
        // The first module keeps the plain name, and later ones get their position from 2 on: by
        // default ENET, ENET2, ENET3.
        const QString name = parser.value(nameOpt) + (i ? QString::number(i + 1) : QString());
        // defaultModule sets its own mask, which --mask overwrites on the next line.
        enetsim::ModuleState state = enetsim::defaultModule(ip, name, parser.value(firmwareOpt));
        state.record.mask = mask;
        // The status is read as hexadecimal without a check and cut to one byte: "1FF" gives 0xFF,
        // and unreadable text gives 0.
        state.record.status = quint8(parser.value(statusOpt).toUInt(nullptr, 16));
        state.password = parser.value(passwordOpt);
        auto model = std::make_unique<enetsim::ModuleModel>(state);
        model->setFault(fault, errorFlags);
        // An unreadable --restart-ms gives 0, so after a write the module has no silent period.
        model->setRestartMs(parser.value(restartOpt).toInt());
        modules.push_back(std::move(model));
    }

    // The responder holds a reference to modules, which lives until main returns, after the event
    // loop has ended.
    enetsim::NetResponder responder(modules);
    responder.setLogRequests(parser.isSet(logOpt));
    QString error;
    // Both network sides are optional. Without --icmp and --netbios no socket is opened, and the
    // modules are reached only over the pseudo-terminal.
    if (parser.isSet(icmpOpt) && !responder.openIcmp(&error))
        return fail(error);
    if (parser.isSet(netbiosOpt) &&
        !responder.openNetBios(quint16(parser.value(netbiosOpt).toUInt()), &error))
        return fail(error);

    std::unique_ptr<enetsim::PtyModule> pty;
    // 0 means no COM mapping; the restore after exec depends on this.
    const int comNumber = parser.isSet(comOpt) ? parser.value(comOpt).toInt() : 0;
    QString device, replaced;
    if (parser.isSet(linkOpt) || parser.isSet(comOpt)) {
        // PtyModule keeps its own copy of the first module, made after the fault and restart
        // settings were applied. Settings written over the pseudo-terminal are therefore not seen
        // on the ICMP side, and the reverse also holds.
        pty = std::make_unique<enetsim::PtyModule>(*modules.front());
        if (!pty->isValid())
            return fail(QString::fromStdString(pty->error()));
        device = QString::fromStdString(pty->devicePath());
        if (parser.isSet(linkOpt)) {
            // Anything already at PATH is removed first, because QFile::link returns false when
            // the link name exists.
            QFile::remove(parser.value(linkOpt));
            if (!QFile::link(device, parser.value(linkOpt)))
                return fail("cannot create the link " + parser.value(linkOpt));
        }
        // What the map held before is put back on exit.
        replaced = platform::mappedSerialDevice(comNumber);
        // setSerialDevice refuses numbers outside 1 to 16.
        if (parser.isSet(comOpt) && !platform::setSerialDevice(comNumber, device))
            return fail("--com takes 1 to 16");
        std::printf("enetsim: module on %s\n", qPrintable(device));
    }

    std::unique_ptr<netbridge::GatewayEngine> relay;
    if (parser.isSet(plcOpt)) {
        netbridge::GatewaySettings s;
        s.comPort = parser.value(plcOpt).toInt();
        // The relay listens for link frames on the first module's configured port, which is 1000
        // from defaultModule, over both UDP and TCP. It listens for Modbus TCP on 502.
        s.udpPort = s.tcpPort = modules.front()->state().record.port;
        s.modbusPort = 502;
        s.wanIpUrl.clear();
        relay = std::make_unique<netbridge::GatewayEngine>();
        relay->setErrorLogPath(QString());
        relay->configure(s);
        if (!relay->startMode(true))
            return fail("the PLC relay could not listen");
    }

    // The pipe is created after all setup that can fail, and the handlers are installed only once
    // it exists, so a signal never writes to an unopened end.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return fail("socketpair failed");
    QSocketNotifier stop(g_signalPipe[0], QSocketNotifier::Read);
    // quit makes exec return 0, the status given for SIGINT and SIGTERM.
    QObject::connect(&stop, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    std::printf("enetsim: ready, %d module(s) from %s\n", count,
                qPrintable(modcfg::LongToIp(first)));
    // Flushed at once so that a script reading through a pipe sees the ready line before it sends
    // its first request.
    std::fflush(stdout);
    const int code = QCoreApplication::exec();
    // Removing the link here means PATH does not outlive the pseudo-terminal behind it.
    if (parser.isSet(linkOpt))
        QFile::remove(parser.value(linkOpt));
    // Only a mapping that is still ours is undone; one changed since stays.
    if (comNumber && platform::mappedSerialDevice(comNumber) == device)
        platform::setSerialDevice(comNumber, replaced);
    // On return, relay, pty and responder are destroyed in reverse order of creation, after the
    // link and the port mapping have been dealt with.
    return code;
}
