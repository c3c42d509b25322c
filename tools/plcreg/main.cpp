// plcreg: registers a component library for the current user (or removes its registration),
// by calling the library's DllRegisterServer / DllUnregisterServer.

#include "platform/registry.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("plcreg");
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Registers a component library (such as libplclink.so) for the current user, so "
        "programs can create its classes. The library is loaded from the given path only.");
    parser.addHelpOption();
    const QCommandLineOption unregisterOpt({"u", "unregister"}, "Remove the registration.");
    const QCommandLineOption silentOpt({"s", "silent"}, "Print nothing on success.");
    parser.addOptions({unregisterOpt, silentOpt});
    parser.addPositionalArgument("library", "Path of the library.");
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    if (args.size() != 1) {
        std::fprintf(stderr, "plcreg: name one library (see --help)\n");
        return 1;
    }
    QString message;
    const int result =
        platform::runRegistrationExport(args.front(), parser.isSet(unregisterOpt), &message);
    if (result != platform::comresult::Ok) {
        std::fprintf(stderr, "plcreg: %s\n", qPrintable(message));
        return 1;
    }
    if (!parser.isSet(silentOpt))
        std::printf("%s\n", qPrintable(message));
    return 0;
}
