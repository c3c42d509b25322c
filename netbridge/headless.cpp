#include "headless.h"

#include "gatewayengine.h"
#include "gatewaysettings.h"
#include "settingscheck.h"
#include "wanlookup.h"

#include "platform/portmap.h"
#include "platform/programinfo.h"
#include "platform/settings.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace netbridge {

namespace {

int g_signalPipe[2] = {-1, -1};

void onStopSignal(int signal)
{
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &byte, 1);
}

using platform::journalCollectsOutput;
using platform::LinePriority;

// The engine's log lines carry no priority of their own: the ones an operator must act on
// are known by their words. Under systemd they reach the journal as warnings.
LinePriority priorityOf(const QString &line)
{
    for (const char *words : {"Warnning!", "PLC error", "Refused ", "(COM "})
        if (line.contains(QLatin1String(words)))
            return LinePriority::Warning;
    return LinePriority::Info;
}

QString withoutClockTime(const QString &line)
{
    static const QRegularExpression clockTime(
        QStringLiteral("^(?:\\d{2}:\\d{2}:\\d{2} ?|\\d{1,5}(?:\\.\\d+)? )"));
    const QRegularExpressionMatch match = clockTime.match(line);
    return match.hasMatch() ? line.mid(match.capturedLength()) : line;
}

} // namespace

int runHeadless(const HeadlessOptions &options)
{
    QTextStream err(stderr);
    // A mistyped value must stop a service, not start it on another port or interface.
    if (const auto problem = checkSettingsFile()) {
        err << platform::forJournal(LinePriority::Error, "netbridge: " + *problem) << Qt::endl;
        return kBadSettings;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return 1;
    // The handler only writes a byte; the stop itself runs as an event, so it never lands in
    // the middle of a serial write or a socket call.
    struct sigaction action {
    };
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    QTextStream out(stdout);
    GatewayEngine engine;
    const bool journal = journalCollectsOutput();
    QObject::connect(&engine, &GatewayEngine::logLine, [&out, journal](const QString &line) {
        out << platform::forJournal(priorityOf(line), journal ? withoutClockTime(line) : line)
            << Qt::endl;
    });
    WanLookup wan;
    QObject::connect(&wan, &WanLookup::logLine, [&out](const QString &line) {
        out << platform::forJournal(line.startsWith("Show WAN IP") ? LinePriority::Warning
                                                                   : LinePriority::Info,
                                    line)
            << Qt::endl;
    });
    QObject::connect(&wan, &WanLookup::addressChanged, [&out](const QString &address) {
        if (!address.isEmpty())
            out << "WAN IP: " << address << Qt::endl;
    });
    QObject::connect(&engine, &GatewayEngine::modeStarted, [&wan, &engine](bool server) {
        if (server)
            wan.schedule(engine.localIp());
        else
            wan.cancel();
    });

    GatewaySettings settings = GatewaySettings::load();
    if (noSettingsStored())
        out << "netbridge: no settings in " << platform::settingsPath(kAppName)
            << " (absent or empty): the defaults apply, listening on "
            << (settings.listenAddress.isEmpty() ? QStringLiteral("every interface (0.0.0.0)")
                                                 : settings.listenAddress)
            << ", UDP " << settings.udpPort << ", TCP " << settings.tcpPort << ", Modbus "
            << settings.modbusPort << Qt::endl;
    // A server reaches out to the internet only when the file asks for it.
    if (!settingStored("WanIpUrl"))
        settings.wanIpUrl.clear();
    engine.configure(settings);
    wan.setUrl(settings.wanIpUrl);
    engine.setSaveSettings(false);
    engine.setTrafficLog(options.trafficLog);

    QSocketNotifier stopNotifier(g_signalPipe[0], QSocketNotifier::Read);
    int exitCode = 0;
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, [&] {
        char byte = 0;
        [[maybe_unused]] const auto n = ::read(g_signalPipe[0], &byte, 1);
        stopNotifier.setEnabled(false);
        wan.cancel();
        engine.shutdown();
        out << "netbridge: stopped by signal " << int(byte) << Qt::endl;
        QCoreApplication::exit(exitCode);
    });

    if (!engine.startMode(settings.server)) {
        engine.shutdown();
        return 1;
    }
    out << "netbridge: " << (settings.server ? "server" : "client") << " mode";
    if (settings.server)
        out << ", UDP " << engine.localPort(Channel::Udp) << ", TCP "
            << engine.localPort(Channel::Tcp) << ", Modbus " << engine.localPort(Channel::Modbus);
    else
        out << ", connecting to " << settings.remoteIp << ':' << settings.remotePort;
    out << ", COM " << settings.comPort << Qt::endl;
    QString comError;
    if (!engine.openComPort(&comError))
        err << platform::forJournal(
                   LinePriority::Warning,
                   QStringLiteral("netbridge: COM %1 (%2) cannot be opened: %3. Is the device "
                                  "there, and is this user allowed to use it (group dialout)? "
                                  "Requests are answered as unanswered until it opens.")
                       .arg(settings.comPort)
                       .arg(platform::serialDevice(settings.comPort), comError))
            << Qt::endl;

    const int code = QCoreApplication::exec();
    engine.shutdown();
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    return code;
}

} // namespace netbridge
