// netbridge: a PC standing in for the PLC's Ethernet module. PLC link frames over UDP and TCP,
// and Modbus TCP requests, reach a PLC on a COM port.

#include "errorlog.h"
#include "headless.h"
#include "window/pc2plc.h"

#include "platform/messages.h"
#include "platform/programinfo.h"
#include "platform/widgets/application.h"
#include "platform/widgets/boxmessages.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>

#include <cstdio>
#include <memory>

// The folder options are scanned by hand before any Qt object exists, because XDG_CONFIG_HOME and
// XDG_DATA_HOME must be set before anything reads them. The bound i + 1 < argc skips an option
// that has no value after it, and a relative DIR is made absolute.
int main(int argc, char **argv)
{
    // Settings and data folders must be chosen before anything reads them.
    for (int i = 1; i + 1 < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--config-dir")
            qputenv("XDG_CONFIG_HOME",
                    QDir(QString::fromLocal8Bit(argv[i + 1])).absolutePath().toLocal8Bit());
        else if (arg == "--data-dir")
            qputenv("XDG_DATA_HOME",
                    QDir(QString::fromLocal8Bit(argv[i + 1])).absolutePath().toLocal8Bit());
    }

    // The window needs a display; the headless mode, --help and --version must not.
    const std::unique_ptr<QCoreApplication> application = platform::makeApplication(argc, argv, {"--headless"});
    QCommandLineParser parser;
    // Sets the help text, including the table of exit statuses that runHeadless and the checks
    // below return.
    platform::describeProgram(
        parser, "netbridge",
        "Stands in for the PLC's Ethernet module: forwards PLC link frames arriving over UDP and\n"
        "TCP, and Modbus TCP requests, to the PLC on a COM port, and the replies back.\n"
        "Settings: section [Settings] of $XDG_CONFIG_HOME/Oltan/netbridge.conf (ComPort, Server,\n"
        "UdpPort, TcpPort, ModbusPort, RemoteIP, RemotePort, StationNum, ListenAddress, "
        "WanIpUrl,\nTrafficLogKey, ModbusClients, TcpClients, ReplyTimeoutMs, RegisterByteOrder,\n"
        "AllowedClients; the window also Left, Top, Width, Height). --headless checks them\n"
        "first and exits with status 2 naming a value out of range, or a line of the file that\n"
        "is no such setting; an absent or empty file starts with the defaults and says so.\n"
        "COM ports map to devices in $XDG_CONFIG_HOME/Oltan/ports.conf.",
        {{0, "stopped by SIGINT or SIGTERM, or the window closed"},
         {1, "the saved mode could not start"},
         {2, "a setting out of its range, a line of the settings file that is no setting, a folder "
             "that does not exist, or wrong usage"}});
    const QCommandLineOption headlessOpt(
        "headless",
        "Run without a window: the saved mode, log lines on stdout, stop with SIGINT or SIGTERM.");
    const QCommandLineOption trafficOpt("traffic-log",
                                        "Log every frame sent and received as well.");
    const QCommandLineOption configOpt("config-dir",
                                       "Read settings and the port map under DIR/Oltan.", "DIR");
    const QCommandLineOption dataOpt("data-dir", "Write Error.log under DIR/Oltan/netbridge.",
                                     "DIR");
    parser.addOptions({headlessOpt, trafficOpt, configOpt, dataOpt});
    // A false result means the program ends now (help, version or bad usage), with the status in
    // code.
    if (int code = 0; !platform::parseCommandLine(parser, &code))
        return code;

    // The environment variables are already set; a named folder that does not exist still stops
    // the program with status 2 before anything runs.
    for (const auto *dirOpt : {&configOpt, &dataOpt})
        if (parser.isSet(*dirOpt) && !QDir(parser.value(*dirOpt)).exists()) {
            std::fprintf(stderr, "netbridge: --%s %s: no such folder\n",
                         qPrintable(dirOpt->names().first()), qPrintable(parser.value(*dirOpt)));
            return netbridge::kBadSettings;
        }
    // Headless mode returns runHeadless's status directly; no window and no message-box sink are
    // created.
    if (parser.isSet(headlessOpt)) {
        netbridge::HeadlessOptions options;
        options.trafficLog = parser.isSet(trafficOpt);
        return netbridge::runHeadless(options);
    }
    platform::BoxMessageSink boxes;
    platform::setMessageSink(&boxes);
    int code = 0;
    {
        netbridge::Pc2Plc window;
        // The --traffic-log flag goes to the window's engine, as it does to the headless engine.
        window.engine().setTrafficLog(parser.isSet(trafficOpt));
        window.show();
        code = QCoreApplication::exec();
    }
    platform::setMessageSink(nullptr);
    return code;
}
