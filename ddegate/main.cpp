// ddegate: the data-exchange server of PLC values. Keeps a project of channels, stations and
// items, watches every item through the plclink component and serves it to data-exchange
// clients through libddecore.

#include "ddegate/codepage.h"
#include "ddegate/headless.h"
#include "ddegate/projectfile.h"
#include "ddegate/projectjson.h"
#include "ddegate/texts.h"
#include "ddegate/gateengine.h"
#include "ddegate/mqttpublisher.h"
#include "ddegate/window/gatewindow.h"

#include "platform/messages.h"
#include "platform/programinfo.h"
#include "platform/settings.h"
#include "platform/widgets/application.h"
#include "platform/widgets/boxmessages.h"

#include <QCommandLineParser>
#include <QApplication>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <memory>
#include <optional>

namespace {

// Prints "ddegate: MESSAGE" on stderr and returns 1, so each caller can return fail(...) as its
// exit status.
int fail(const QString &message)
{
    std::fprintf(stderr, "ddegate: %s\n", qPrintable(message));
    return 1;
}

// Reads `path`, or stdin for "-", through readBounded. On failure it returns empty bytes and sets
// *error to "path: reason". It writes *error only on failure, so callers pass an empty string and
// test it rather than the bytes.
QByteArray readInput(const QString &path, QString *error)
{
    QFile file;
    // The comma operator sets the file name before open(); stdin is opened through its FILE handle
    // instead.
    if (path == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly)
                                   : (file.setFileName(path), file.open(QIODevice::ReadOnly))) {
        QString why;
        if (std::optional<QByteArray> bytes = ddegate::readBounded(file, &why))
            return *bytes;
        *error = QStringLiteral("%1: %2").arg(path, why);
        return {};
    }
    *error = QStringLiteral("%1: %2").arg(path, file.errorString());
    return {};
}

// Decodes a .DDE project with the configured code page and prints it as JSON, to stdout or to
// `output`. A file that is not a project fails with one text, and a damaged one fails with the
// byte offset where reading stopped.
int exportProject(const QString &path, const QString &output)
{
    QString error;
    const QByteArray bytes = readInput(path, &error);
    if (!error.isEmpty())
        return fail(error);
    const ddegate::ReadResult read = ddegate::readProjectBytes(bytes, ddegate::configuredCodePage());
    switch (read.status) {
    case ddegate::ReadStatus::NotProject:
        return fail(ddegate::text(ddegate::kTextNotDdeFile));
    case ddegate::ReadStatus::Damaged:
        return fail(ddegate::text(ddegate::kTextFileDamaged).arg(read.errorOffset));
    // An empty project is still exported, but it skips the checks below.
    case ddegate::ReadStatus::Empty:
    case ddegate::ReadStatus::Loaded:
        break;
    }
    const QByteArray json = ddegate::projectToJson(read.project);
    // What import would refuse is not exported, so that export then import always gives the
    // file back.
    if (read.status == ddegate::ReadStatus::Loaded) {
        // Refused as opening it refuses it, then as import would.
        if (const std::optional<QString> broken = ddegate::checkProject(read.project))
            return fail(*broken);
        // The JSON just produced is parsed back; if import would refuse it, nothing is written.
        const ddegate::JsonImport back = ddegate::projectFromJson(json);
        if (!back.project)
            return fail(back.error);
    }
    // An absent --output or "-" means stdout; the JSON is written as produced, with nothing added.
    if (output.isEmpty() || output == QLatin1String("-")) {
        std::fwrite(json.constData(), 1, std::size_t(json.size()), stdout);
        return 0;
    }
    // saveProjectFile returns an empty string on success and the reason otherwise.
    error = ddegate::saveProjectFile(output, json);
    return error.isEmpty() ? 0 : fail(QStringLiteral("%1: %2").arg(output, error));
}

// The reverse of export: JSON from a file or stdin is checked, encoded with the configured code
// page and saved. There is no stdout form, so --output is required, and it is checked before any
// input is read.
int importProject(const QString &path, const QString &output)
{
    if (output.isEmpty())
        return fail(QStringLiteral("--import needs --output FILE"));
    QString error;
    const QByteArray json = readInput(path, &error);
    if (!error.isEmpty())
        return fail(error);
    ddegate::JsonImport imported = ddegate::projectFromJson(json);
    if (!imported.project)
        return fail(imported.error);
    // written.ok() false carries the encoder's reason in written.error.
    const ddegate::WriteResult written =
        ddegate::writeProjectBytes(*imported.project, ddegate::configuredCodePage());
    if (!written.ok())
        return fail(written.error);
    error = ddegate::saveProjectFile(output, written.bytes);
    return error.isEmpty() ? 0 : fail(QStringLiteral("%1: %2").arg(output, error));
}

} // namespace

int main(int argc, char **argv)
{
    // Settings and data folders must be chosen before anything reads them.
    for (int i = 1; i + 1 < argc; ++i) {
        // This scans before the parser so the settings and data folders are set before anything
        // reads them. DIR becomes an absolute path. `i + 1 < argc` ensures a value follows, and a
        // trailing option with no value is left to the parser.
        const QByteArray arg(argv[i]);
        if (arg == "--config-dir")
            qputenv("XDG_CONFIG_HOME",
                    QDir(QString::fromLocal8Bit(argv[i + 1])).absolutePath().toLocal8Bit());
        else if (arg == "--data-dir")
            qputenv("XDG_DATA_HOME",
                    QDir(QString::fromLocal8Bit(argv[i + 1])).absolutePath().toLocal8Bit());
    }

    // The window needs a display; the headless mode, the JSON form, --help and --version not.
    const std::unique_ptr<QCoreApplication> application =
        platform::makeApplication(argc, argv, {"--headless", "--export", "--import"});
    QCommandLineParser parser;
    platform::describeProgram(
        parser, "ddegate",
        "Serves the PLC devices of a project (channels, stations, items) to data-exchange\n"
        "clients (service \"ddecoreer\", topic CHANNEL.STATION, item DEVICE), kept live through\n"
        "the plclink component. Settings: section [DDE] of $XDG_CONFIG_HOME/Oltan/ddegate.conf\n"
        "(FileName, AutoOpenFile, CodePage); section [MQTT] publishes every item to a broker\n"
        "(Broker, ClientId, Username, PasswordFile, CaFile, CertFile, KeyFile, TopicPrefix,\n"
        "Qos, Writes). COM ports map to devices in $XDG_CONFIG_HOME/Oltan/ports.conf.",
        {{0, "done, or stopped by SIGINT or SIGTERM"},
         {1, "a file could not be read or written, the server could not start or no project "
             "could be opened"},
         {2, "wrong usage, or an [MQTT] setting out of its range (--headless)"},
         {ddegate::kExitNoProject, "--headless: no project to serve (none named, no saved FileName)"}});
    // A flag with no value; the project comes from the positional FILE.
    const QCommandLineOption headlessOpt(
        "headless", "Run without a window: open FILE (.DDE, or .json in the --export form; else "
                    "the saved FileName), publish it, connect every station, log on stdout, "
                    "stop with SIGINT or SIGTERM.");
    const QCommandLineOption exportOpt("export", "Print the project FILE as JSON.", "FILE");
    const QCommandLineOption importOpt(
        "import", "Write the project of JSON (a file, or - for stdin) to --output.", "JSON");
    const QCommandLineOption outputOpt("output", "Where --export and --import write.", "PATH");
    const QCommandLineOption configOpt("config-dir",
                                       "Read settings, the port map and the component "
                                       "registration under DIR/Oltan.",
                                       "DIR");
    const QCommandLineOption dataOpt("data-dir", "Keep data files under DIR.", "DIR");
    parser.addOptions({headlessOpt, exportOpt, importOpt, outputOpt, configOpt, dataOpt});
    parser.addPositionalArgument("FILE", "Project file (.DDE, or .json) to serve.", "[FILE]");
    // When parsing says the program should end (e.g. --help, --version or a bad option), `code` is
    // the exit status it chose.
    if (int code = 0; !platform::parseCommandLine(parser, &code))
        return code;

    // The settings are read whole at their first use: an endless one would exhaust memory.
    if (const auto why = ddegate::unreadableFile(platform::settingsFolder() + "/ddegate.conf"))
        return fail(*why);
    const QStringList files = parser.positionalArguments();
    // A second positional argument fails with status 1 before any mode runs.
    if (files.size() > 1)
        return fail(QStringLiteral("name at most one project file (see --help)"));
    // Only one mode runs, in this order: --export, --import, --headless, then the window. With
    // several set, the first one wins.
    if (parser.isSet(exportOpt))
        return exportProject(parser.value(exportOpt), parser.value(outputOpt));
    if (parser.isSet(importOpt))
        return importProject(parser.value(importOpt), parser.value(outputOpt));
    if (parser.isSet(headlessOpt))
        return ddegate::runHeadless(files.value(0));
    // The window: it hides on close and lives on in the tray until Exit.
    QApplication::setQuitOnLastWindowClosed(false);
    // Messages become boxes while the window runs; the sink is unregistered before `boxes` leaves
    // scope.
    platform::BoxMessageSink boxes;
    platform::setMessageSink(&boxes);
    // This stays 0 only if the window starts; otherwise it becomes 1 without entering the event
    // loop.
    int code = 0;
    {
        // Declared before the window, so the window is destroyed first and the engine outlives it.
        ddegate::GateEngine engine;
        // The log (connections, refused pokes, writes the PLC did not take) without boxes.
        QObject::connect(&engine, &ddegate::GateEngine::logLine, [](const QString &line) {
            std::fprintf(stderr, "ddegate: %s\n", qPrintable(line));
        });
        ddegate::GateWindow window(engine);
        // On failure, the engine's DDE error is shown in a critical box and no publisher is
        // started.
        if (!window.start()) {
            platform::showMessage(engine.ddeError(), QStringLiteral("ddegate"),
                                  platform::MessageIcon::Critical);
            code = 1;
        } else {
            // Without a broker when [MQTT] is wrong, after one message.
            const auto publisher = ddegate::startPublisherForWindow(engine);
            window.show();
            // Closing the window does not end this loop because quitOnLastWindowClosed is false;
            // only a quit does.
            code = QApplication::exec();
            // The engine exits before the publisher stops, the same order as runHeadless.
            engine.exit();
            if (publisher)
                publisher->stop();
        }
    }
    platform::setMessageSink(nullptr);
    return code;
}
