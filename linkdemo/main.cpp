// linkdemo: an example client of plclink. Connects one station on a COM port and reads and
// writes one bit device and one register through commPlcCB, created through the component
// registry (registered for the user at start when it is not yet).

#include "linkdemo/democlient.h"
#include "linkdemo/window/linkdemowindow.h"

#include "platform/messages.h"
#include "platform/programinfo.h"
#include "platform/registry.h"
#include "platform/widgets/application.h"
#include "platform/widgets/boxmessages.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

#include <memory>

int main(int argc, char **argv)
{
    // The settings folder (port map, component registration) must be chosen before anything
    // reads it.
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--config-dir")
            qputenv("XDG_CONFIG_HOME",
                    QDir(QString::fromLocal8Bit(argv[i + 1])).absolutePath().toLocal8Bit());

    // --help and --version must work without a display.
    const std::unique_ptr<QCoreApplication> application = platform::makeApplication(argc, argv);
    QCommandLineParser parser;
    platform::describeProgram(
        parser, linkdemo::kProgramName,
        "Connects a PLC station on a COM port at 19200 baud and reads and writes one bit device\n"
        "and one register through the plclink component.\n"
        "The component that came with the program is registered for the user when no\n"
        "registration is there yet (plcreg does the same by hand).\n"
        "COM ports map to devices in $XDG_CONFIG_HOME/Oltan/ports.conf.",
        {{0, "the window was closed"}, {1, "no display to show the window on"},
         {2, "wrong usage"}});
    const QCommandLineOption configOpt(
        "config-dir", "Read the port map and the component registration under DIR/Oltan.", "DIR");
    parser.addOption(configOpt);
    if (int code = 0; !platform::parseCommandLine(parser, &code))
        return code;

    // A new user has no registration yet: register the component that came with the program,
    // as plccli and ddegate do. One that names a library no longer there is made anew.
    if (const auto entry = platform::findRegistration(QStringLiteral("plclink.commPlcCB"));
        !entry || !QFileInfo(entry->library).isFile()) {
        QString message;
        platform::runRegistrationExport(platform::bundledLibrary(QStringLiteral("libplclink.so")),
                                        false, &message);
    }

    platform::BoxMessageSink boxes;
    platform::setMessageSink(&boxes);
    int code = 0;
    {
        linkdemo::LinkDemoWindow window;
        window.show();
        code = QApplication::exec();
    }
    platform::setMessageSink(nullptr);
    return code;
}
