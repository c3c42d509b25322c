/*
 * Runs the gateway without a window. It first rejects a settings file with a bad value, then
 * installs SIGINT and SIGTERM handlers that only write a byte into a socket pair. It sends the
 * engine's and the WAN lookup's lines to stdout, starts the saved mode, opens the COM port and
 * runs the event loop. A QSocketNotifier reads the signal byte on the event loop, so the stop
 * (cancel the lookup, shut the engine down, exit) runs as an ordinary event. A WAN lookup is
 * scheduled only while the engine reports server mode.
 */
#include "headless.h"

#include "gatewayengine.h"
#include "gatewaysettings.h"
#include "settingscheck.h"
#include "wanlookup.h"

#include "platform/portmap.h"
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

// Write end [1] is used by onStopSignal and read end [0] by the stop notifier; both are -1 until
// runHeadless creates the pair. It lives at file scope because a signal handler receives no user
// data.
int g_signalPipe[2] = {-1, -1};

// Does nothing but one write(2), which may be called from a signal handler. The byte carries the
// signal number, so the stop message can name it.
void onStopSignal(int signal)
{
    const char byte = static_cast<char>(signal);
    // The result is ignored: if the write fails, the handler has no way to report it.
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &byte, 1);
}

// Under systemd the journal stamps every line itself, so the engine's own clock time at the
// start of a line (hh:mm:ss, or seconds since midnight on traffic lines) would only repeat it.
bool journalCollectsOutput()
{
    return !qEnvironmentVariableIsEmpty("JOURNAL_STREAM");
}

QString withoutClockTime(const QString &line)
{
    // Matches a leading "hh:mm:ss" with an optional space, or a number of up to five digits with
    // an optional decimal part followed by a space. For example, "12:03:45 Queue full" becomes
    // "Queue full" and "43425.120 RX ..." becomes "RX ...". It is static, so it is compiled once.
    static const QRegularExpression clockTime(
        QStringLiteral("^(?:\\d{2}:\\d{2}:\\d{2} ?|\\d{1,5}(?:\\.\\d+)? )"));
    const QRegularExpressionMatch match = clockTime.match(line);
    // The pattern is anchored at the start, so the captured length is exactly the prefix to drop;
    // a line without the prefix passes unchanged.
    return match.hasMatch() ? line.mid(match.capturedLength()) : line;
}

} // namespace

int runHeadless(const HeadlessOptions &options)
{
    QTextStream err(stderr);
    // A mistyped value must stop a service, not start it on another port or interface.
    if (const auto problem = checkSettingsFile()) {
        err << "netbridge: " << *problem << Qt::endl;
        // Returned before the socket pair or any handler exists, so there is nothing to undo.
        return kBadSettings;
    }
    // SOCK_CLOEXEC keeps both descriptors out of any child process. A failure here exits with 1,
    // like a mode that cannot start.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return 1;
    // The handler only writes a byte; the stop itself runs as an event, so it never lands in
    // the middle of a serial write or a socket call.
    struct sigaction action {
    };
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // A system call interrupted by the signal resumes instead of failing with EINTR in the
    // engine's serial or socket code.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    QTextStream out(stdout);
    GatewayEngine engine;
    const bool journal = journalCollectsOutput();
    QObject::connect(&engine, &GatewayEngine::logLine, [&out, journal](const QString &line) {
        out << (journal ? withoutClockTime(line) : line) << Qt::endl;
    });
    WanLookup wan;
    QObject::connect(&wan, &WanLookup::logLine,
                     [&out](const QString &line) { out << line << Qt::endl; });
    QObject::connect(&wan, &WanLookup::addressChanged, [&out](const QString &address) {
        if (!address.isEmpty())
            out << "WAN IP: " << address << Qt::endl;
    });
    // Server mode schedules a public-address lookup based on the engine's local IP, and client
    // mode cancels any pending one.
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
    // The engine is configured before startMode, and setSaveSettings(false) keeps this run from
    // ever writing the settings file.
    engine.configure(settings);
    wan.setUrl(settings.wanIpUrl);
    engine.setSaveSettings(false);
    engine.setTrafficLog(options.trafficLog);

    QSocketNotifier stopNotifier(g_signalPipe[0], QSocketNotifier::Read);
    // Never changed, so a stop by signal exits with 0.
    int exitCode = 0;
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, [&] {
        char byte = 0;
        [[maybe_unused]] const auto n = ::read(g_signalPipe[0], &byte, 1);
        // Disabled first, so that a second signal byte already in the pair cannot run shutdown and
        // exit again.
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
    // A COM port that will not open is reported, but the run goes on; the mode already started
    // stays up.
    if (!engine.openComPort(&comError))
        err << "netbridge: COM " << settings.comPort << " ("
            << platform::serialDevice(settings.comPort) << ") cannot be opened: " << comError
            << ". Is the device there, and is this user allowed to use it (group dialout)? "
               "Requests are answered as unanswered until it opens."
            << Qt::endl;

    const int code = QCoreApplication::exec();
    engine.shutdown();
    // The default handlers come back before the pair is closed, so a late signal no longer writes
    // to a closed descriptor.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    return code;
}

} // namespace netbridge
