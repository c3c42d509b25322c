// modcfg: finds PX-ENET modules on the local network or a COM port, reads and edits their
// configuration, writes it back, and keeps configurations in files.

#include "modcfg/commandline.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

int main(int argc, char **argv)
{
    // Settings must be chosen before anything reads them.
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--config-dir")
            qputenv("XDG_CONFIG_HOME",
                    QDir(QString::fromLocal8Bit(argv[i + 1])).absolutePath().toLocal8Bit());
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("modcfg");
    const QStringList arguments = QCoreApplication::arguments();
    if (!modcfg::isCommandLine(arguments) && !arguments.contains("--help") &&
        !arguments.contains("-h")) {
        std::fprintf(stderr, "modcfg: choose an action (see --help)\n");
        return modcfg::ExitUsage;
    }
    return modcfg::runCommandLine(arguments);
}
