// plcreg: registers a component library for the current user (or removes its registration),
// by calling the library's DllRegisterServer / DllUnregisterServer.

#include "platform/programinfo.h"
#include "platform/registry.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

// Success and failure exit with literal 0 and 1; plccli runs this with -s and retries creating its
// component only when the exit code is 0.
int main(int argc, char **argv)
{
    platform::useLeanEventLoop();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    platform::describeProgram(
        parser, "plcreg",
        "Registers a component library (such as libplclink.so) for the current user, so "
        "programs can create its classes. The library is loaded from the given path only.",
        {{0, "registered (or, with -u, unregistered)"},
         {1, "the library did not load or its registration failed"},
         {2, "wrong usage"}});
    const QCommandLineOption unregisterOpt({"u", "unregister"}, "Remove the registration.");
    const QCommandLineOption silentOpt({"s", "silent"}, "Print nothing on success.");
    parser.addOptions({unregisterOpt, silentOpt});
    parser.addPositionalArgument("library", "Path of the library.");
    // When parsing ends the program early, parseCommandLine has set code and main returns it
    // unchanged.
    if (int code = 0; !platform::parseCommandLine(parser, &code))
        return code;

    const QStringList args = parser.positionalArguments();
    // No path or more than one gives the usage status.
    if (args.size() != 1) {
        std::fprintf(stderr, "plcreg: name one library (see --help)\n");
        return platform::exitstatus::Usage;
    }
    QString message;
    // The message filled in here is the one line printed either way: on stderr on failure, on
    // stdout on success unless -s is set, which silences only that success line.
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
