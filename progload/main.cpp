// progload: downloads a Rungsmith program package (.PKG, .BIN) into a PLC. With a window by
// default; --info and --download work without one.

#include "progload/cli.h"
#include "progload/texts.h"
#include "progload/window/loaderwindow.h"

#include "platform/messages.h"
#include "platform/programinfo.h"
#include "platform/widgets/application.h"
#include "platform/widgets/boxmessages.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>

#include <cstdio>
#include <memory>

namespace {

// Every command-line mistake goes through here: the message goes to stderr with a pointer to
// --help, and main exits with kExitUsage.
int usage(const QString &message)
{
    std::fprintf(stderr, "progload: %s (see --help)\n", qPrintable(message));
    return progload::kExitUsage;
}

// out is written even when the result is false; "17" with range 1..16 sets out to 17 and returns
// false, so callers use out only on true.
bool number(const QString &text, int low, int high, int &out)
{
    bool ok = false;
    out = text.toInt(&ok);
    return ok && out >= low && out <= high;
}

} // namespace

int main(int argc, char **argv)
{
    // The settings folder (port map, settings) must be chosen before anything reads it.
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--config-dir")
            qputenv("XDG_CONFIG_HOME",
                    QDir(QString::fromLocal8Bit(argv[i + 1])).absolutePath().toLocal8Bit());

    // The application object gets the two windowless option names, and it must exist before the
    // parser reads app.arguments().
    const std::unique_ptr<QCoreApplication> application =
        platform::makeApplication(argc, argv, {"--info", "--download"});
    QCoreApplication &app = *application;
    QCoreApplication::setApplicationName("progload");
    QCoreApplication::setApplicationVersion(QStringLiteral(OLTAN_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Downloads a program package (.PKG, .BIN) into a PLC on a COM port.\n"
        "Without options: the window, opening FILE or asking for one.\n"
        "Exit status of --download: 0 completed, 1 not completed, 2 usage or unreadable file,\n"
        "3 stopped by a check or a question answered no, 4 PLC not responding.\n"
        "COM ports map to devices in $XDG_CONFIG_HOME/Oltan/ports.conf.");
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption infoOpt("info", "Print what the package FILE holds.", "FILE");
    const QCommandLineOption jsonOpt("json", "With --info: print it as one line of JSON.");
    const QCommandLineOption downloadOpt("download", "Download FILE without windows.", "FILE");
    const QCommandLineOption portOpt({"port", "com"}, "With --download: COM port number 1-16.", "N");
    const QCommandLineOption stationOpt(
        "station", "With --download: station number 0-255 (default: the setting).", "S");
    const QCommandLineOption baudOpt(
        "baud", "With --download: baud rate (default: Rungsmith's, else 19200).", "B");
    const QCommandLineOption itemsOpt(
        "items",
        "With --download: comma-separated from program, comments, nicknames, password, holdarea, "
        "databank, calendar, com2, noupload (default: program,password,holdarea, those the "
        "package holds; the clock, 2nd COM port, data bank, comments, nicknames and no-upload go "
        "only when named).",
        "LIST");
    const QCommandLineOption yesOpt("yes", "With --download: answer every question yes.");
    const QCommandLineOption configOpt(
        "config-dir", "Read the settings and the port map under DIR/Oltan.", "DIR");
    parser.addOptions(
        {infoOpt, jsonOpt, downloadOpt, portOpt, stationOpt, baudOpt, itemsOpt, yesOpt, configOpt});
    parser.addPositionalArgument("FILE", "The package to open in the window.", "[FILE]");
    // parse() is used instead of process(), so errors, help and version are handled below and
    // their exit codes and streams stay under main's control.
    if (!parser.parse(app.arguments()))
        return usage(parser.errorText());
    if (parser.isSet("help")) {
        std::fprintf(stdout, "%s", qPrintable(parser.helpText()));
        return 0;
    }
    if (parser.isSet("version")) {
        std::fprintf(stdout, "progload %s\n", OLTAN_VERSION);
        return 0;
    }

    // --info is checked first; asking for it together with --download is refused rather than one
    // of them being ignored.
    if (parser.isSet(infoOpt)) {
        if (parser.isSet(downloadOpt))
            return usage("--info and --download do not go together");
        return progload::runInfo(parser.value(infoOpt), parser.isSet(jsonOpt));
    }
    if (parser.isSet(downloadOpt)) {
        // Only options that were given are filled in. A missing station or baud rate stays at the
        // request's default, which the help text describes as the setting or Rungsmith's rate.
        progload::DownloadRequest request;
        request.file = parser.value(downloadOpt);
        // The port is required. number runs only when --port is set, so "--port 0" and a missing
        // --port give the same message.
        if (!parser.isSet(portOpt) || !number(parser.value(portOpt), 1, 16, request.port))
            return usage("--download needs --port N with N from 1 to 16");
        // value is reused for the station and the baud rate and is copied out only after it passes
        // its range check.
        int value = 0;
        if (parser.isSet(stationOpt)) {
            if (!number(parser.value(stationOpt), 0, 255, value))
                return usage("--station takes 0 to 255");
            request.station = value;
        }
        if (parser.isSet(baudOpt)) {
            // 50..4000000 is only a plausibility bound; the rate is not checked against a list of
            // standard rates.
            if (!number(parser.value(baudOpt), 50, 4000000, value))
                return usage("--baud takes a baud rate");
            request.baudRate = value;
        }
        // The item list goes on as raw text for runDownload to interpret.
        if (parser.isSet(itemsOpt))
            request.items = parser.value(itemsOpt);
        request.yes = parser.isSet(yesOpt);
        return progload::runDownload(request);
    }
    // Reached only when neither --info nor --download is set; the options that only qualify those
    // two are refused here.
    if (parser.isSet(jsonOpt) || parser.isSet(portOpt) || parser.isSet(itemsOpt) ||
        parser.isSet(yesOpt))
        return usage("--json goes with --info; --port, --station, --baud, --items and --yes with "
                     "--download");

    // When no window can be shown, reportWindowUnavailable returns true with code set, and main
    // exits with that code.
    if (int code = 0; platform::reportWindowUnavailable(&code))
        return code;
    // Messages go to boxes from here on, so failures while opening a file show as message boxes.
    // The sink is cleared after the window is gone, before boxes goes out of scope.
    platform::BoxMessageSink boxes;
    platform::setMessageSink(&boxes);
    int code = 0;
    {
        // The window lives in its own block so it is destroyed before the message sink is reset.
        progload::LoaderWindow window;
        // value(0) is empty when no FILE was given. If openAtStart returns false, the event loop
        // never runs and code stays 0.
        if (window.openAtStart(parser.positionalArguments().value(0))) {
            window.show();
            // The event loop's return value becomes main's exit status.
            code = QApplication::exec();
        }
    }
    platform::setMessageSink(nullptr);
    return code;
}
