/*
 * Runs the gate without a window until SIGINT or SIGTERM. The signal handler only writes the
 * signal number into a socket pair; a QSocketNotifier on the read end turns it into an event on
 * the program's thread. That event cancels pending connects and starts a 20 ms timer, which ends
 * the event loop once the engine is not busy and setup has finished. A guard object restores the
 * default signal actions and closes both sockets on every return after the handlers are installed.
 * Engine and publisher log lines go to stdout, and errors go to stderr.
 */
#include "ddegate/headless.h"

#include "ddegate/gateengine.h"
#include "ddegate/mqttpublisher.h"
#include "ddegate/settingskeys.h"

#include "platform/programinfo.h"
#include "platform/settings.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace ddegate {

namespace {

// Socket pair from socketpair(): [1] is written by the handler and [0] is read by the notifier; -1
// until created.
int g_signalPipe[2] = {-1, -1};

void onStopSignal(int signal)
{
    // Only write() is called here, since it may run at any point of the program; the signal number
    // travels as one byte, e.g. 15 for SIGTERM on Linux.
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &byte, 1);
}

} // namespace

int runHeadless(const QString &file)
{
    // A mistyped broker setting must stop a service, not start it publishing elsewhere or
    // not at all.
    const MqttSettingsResult mqtt = loadMqttSettings();
    if (mqtt.problem) {
        QTextStream(stderr) << "ddegate: " << *mqtt.problem << Qt::endl;
        return kBadSettings;
    }
    // This returns before any handler is installed, so the guard below has nothing to undo;
    // SOCK_CLOEXEC keeps both ends out of programs this one executes.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return 1;
    // The handler only writes a byte; the stop runs as an event, never inside an exchange.
    struct sigaction action {
    };
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // System calls cut by the signal are restarted instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // Every way out puts the signals back and closes the pipe.
    struct Restore {
        // Declared after sigaction and outside the engine block, so it runs on every later return,
        // after the engine and publisher are destroyed.
        ~Restore()
        {
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            ::close(g_signalPipe[0]);
            ::close(g_signalPipe[1]);
        }
    } restore;

    QTextStream out(stdout);
    QTextStream err(stderr);
    {
        GateEngine engine;
        QObject::connect(&engine, &GateEngine::logLine,
                         [&out](const QString &line) { out << line << Qt::endl; });
        QObject::connect(&engine, &GateEngine::statusTextChanged, [&out](const QString &text) {
            if (!text.trimmed().isEmpty())
                out << text << Qt::endl;
        });

        bool stopAsked = false;
        bool serving = false;
        int stopSignal = 0;
        QSocketNotifier stopNotifier(g_signalPipe[0], QSocketNotifier::Read);
        // A stop that arrives while a PLC exchange lets events run waits for its end.
        QTimer stopWhenIdle;
        stopWhenIdle.setInterval(20);
        QObject::connect(&stopWhenIdle, &QTimer::timeout, [&] {
            // `serving` stays false until setup ends, so a stop taken while setup lets events run
            // does not call exit() before exec() starts.
            if (!engine.busy() && serving)
                QCoreApplication::exit(0);
        });
        QObject::connect(&stopNotifier, &QSocketNotifier::activated, [&] {
            char byte = 0;
            [[maybe_unused]] const auto n = ::read(g_signalPipe[0], &byte, 1);
            // A second signal's byte stays unread, so the stop runs once; stopSignal keeps the
            // first one.
            stopNotifier.setEnabled(false);
            stopAsked = true;
            stopSignal = byte;
            engine.cancelConnects();
            stopWhenIdle.start();
        });

        engine.bindComponent();
        if (!engine.setupDde()) {
            err << platform::forJournal(platform::LinePriority::Error,
                                        "ddegate: " + engine.ddeError())
                << Qt::endl;
            return 1;
        }
        MqttPublisher publisher(engine, mqtt.settings);
        QObject::connect(&publisher, &MqttPublisher::logLine,
                         [&out](const QString &line) { out << line << Qt::endl; });
        // This runs only with a broker enabled; start() fills `error`. From here on, each early
        // return calls engine.exit() first.
        if (QString error; mqtt.settings.enabled && !publisher.start(&error)) {
            err << "ddegate: MQTT: " << error << Qt::endl;
            engine.exit();
            return kBadSettings;
        }
        // A named file wins over the saved "FileName" setting.
        const QString path =
            file.isEmpty() ? platform::getSetting(kAppName, kSectionDde, kKeyFileName) : file;
        if (path.isEmpty()) {
            err << platform::forJournal(
                       platform::LinePriority::Error,
                       "ddegate: no project file: name one, or open one in the window first")
                << Qt::endl;
            engine.exit();
            return kExitNoProject;
        }
        // The service opens what it is told and leaves "FileName" to the window.
        if (!engine.openFile(path, false)) {
            engine.exit();
            return 1;
        }
        engine.connectAll();
        serving = true;
        // A stop taken during setup already set stopAsked, so the loop is skipped rather than
        // entered and left waiting.
        if (!stopAsked) {
            out << "ddegate: serving " << engine.selection().fileName << Qt::endl;
            QCoreApplication::exec();
        }
        // The engine exits before the publisher stops, the same order as the window mode.
        engine.exit();
        publisher.stop();
        out << "ddegate: stopped by signal " << stopSignal << Qt::endl;
    }
    return 0;
}

} // namespace ddegate
