// modcfg: finds PX-ENET modules on the local network or a COM port, reads and edits their
// configuration, writes it back, and keeps configurations in files. Without an action on the
// command line it opens its window.

#include "modcfg/commandline.h"
#include "modcfg/window/etherconfig.h"

#include "platform/messages.h"
#include "platform/programinfo.h"
#include "platform/widgets/application.h"
#include "platform/widgets/boxmessages.h"

#include <QApplication>
#include <QDir>

#include <memory>

int main(int argc, char **argv)
{
    // Settings must be chosen before anything reads them.
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--config-dir")
            qputenv("XDG_CONFIG_HOME",
                    QDir(QString::fromLocal8Bit(argv[i + 1])).absolutePath().toLocal8Bit());
    // The command line's actions must work without a display.
    const std::unique_ptr<QCoreApplication> application = platform::makeApplication(
        argc, argv, {"--discover", "--set", "--save", "--apply", "--passwd", "--test",
                     "--link-speed"});
    QCoreApplication::setApplicationName("modcfg");
    QCoreApplication::setApplicationVersion(QStringLiteral(OLTAN_VERSION));
    const QStringList arguments = QCoreApplication::arguments();
    // Anything but the settings folder is for the command line, which also refuses what it
    // does not know.
    QStringList rest = arguments.mid(1);
    if (const qsizetype at = rest.indexOf("--config-dir"); at >= 0)
        rest.remove(at, std::min<qsizetype>(2, rest.size() - at));
    if (!rest.isEmpty())
        return modcfg::runCommandLine(arguments);
    if (int code = 0; platform::reportWindowUnavailable(&code))
        return code;

    platform::BoxMessageSink boxes;
    platform::setMessageSink(&boxes);
    int code = 0;
    {
        modcfg::EtherConfig window;
        window.show();
        code = QApplication::exec();
    }
    platform::setMessageSink(nullptr);
    return code;
}
