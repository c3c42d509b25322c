/*
 * Start-up steps shared by the suite's programs: describing and parsing the command line with
 * fixed exit statuses, reporting a window that could not be had, putting the epoll loop in place
 * before the application object exists, marking lines with journal priorities, and finding
 * libraries and programs beside or below the program's folder.
 */
#include "platform/programinfo.h"

#include "platform/epolldispatcher.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <memory>

#include <cstdio>

// The suite's private library folder of an installed tree, relative to its prefix.
#ifndef OLTAN_PRIVATE_LIBDIR
#define OLTAN_PRIVATE_LIBDIR "lib/oltan-suite"
#endif

namespace platform {

void describeProgram(QCommandLineParser &parser, const QString &programName,
                     const QString &description, std::initializer_list<ExitStatusText> exitStatuses)
{
    QCoreApplication::setApplicationName(programName);
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kSuiteVersion));
    QString text = description;
    if (exitStatuses.size() > 0) {
        text += QStringLiteral("\n\nExit status:");
        for (const ExitStatusText &e : exitStatuses)
            text += QStringLiteral("\n  %1  %2").arg(e.code).arg(QString::fromUtf8(e.meaning));
    }
    parser.setApplicationDescription(text);
    parser.addHelpOption();
    parser.addVersionOption();
}

bool parseCommandLine(QCommandLineParser &parser, int *exitCode)
{
    // A false return tells the caller to exit with *exitCode: Usage after a parse error, Done
    // after help or version.
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "%s: %s (see --help)\n",
                     qPrintable(QCoreApplication::applicationName()), qPrintable(parser.errorText()));
        *exitCode = exitstatus::Usage;
        return false;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        *exitCode = exitstatus::Done;
        return false;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
                    qPrintable(QCoreApplication::applicationVersion()));
        *exitCode = exitstatus::Done;
        return false;
    }
    // Reports success only when no window message was set; otherwise the message is printed and
    // the code becomes Failed.
    return !reportWindowUnavailable(exitCode);
}

namespace {
QString &windowUnavailableMessage()
{
    // A function-local static exists from its first use, so setting it during other static
    // initialisation is still valid.
    static QString message;
    return message;
}
} // namespace

void setWindowUnavailable(const QString &message)
{
    windowUnavailableMessage() = message;
}

bool reportWindowUnavailable(int *exitCode)
{
    const QString &message = windowUnavailableMessage();
    if (message.isEmpty())
        return false;
    std::fprintf(stderr, "%s\n", qPrintable(message));
    *exitCode = exitstatus::Failed;
    return true;
}

void useLeanEventLoop()
{
    // Set first, so that if Qt's own loop is used after all it is the one without GLib; a value
    // already in the environment is kept.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    // Must run before the QCoreApplication is constructed; an existing application or thread
    // dispatcher, or OLTAN_EVENT_LOOP=qt, leaves Qt's loop in place.
    if (QCoreApplication::instance() || QThread::currentThread()->eventDispatcher() ||
        qEnvironmentVariable("OLTAN_EVENT_LOOP") == QLatin1String("qt"))
        return;
    auto dispatcher = std::make_unique<EpollEventDispatcher>();
    // An invalid dispatcher is deleted by the unique_ptr, and Qt then creates its own.
    if (dispatcher->isValid())
        QCoreApplication::setEventDispatcher(dispatcher.release());
}

bool journalCollectsOutput()
{
    return !qEnvironmentVariableIsEmpty("JOURNAL_STREAM");
}

QString forJournal(LinePriority priority, const QString &text)
{
    // Each non-empty line gets "<N>", N being the priority's value, because the journal reads the
    // priority line by line.
    if (priority == LinePriority::Info || !journalCollectsOutput())
        return text;
    const QString prefix = QStringLiteral("<%1>").arg(int(priority));
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines)
        if (!line.isEmpty())
            line.prepend(prefix);
    return lines.join(QLatin1Char('\n'));
}

QString bundledLibrary(const QString &fileName)
{
    const QDir programDir(QCoreApplication::applicationDirPath());
    const QString beside = programDir.absoluteFilePath(fileName);
    if (QFileInfo(beside).isFile())
        return beside;
    // Searched after the program's folder: ../lib/oltan-suite (or the configured folder), then
    // ../lib; when none holds the file, the path beside the program is returned anyway.
    for (const char *libDir : {OLTAN_PRIVATE_LIBDIR, "lib"}) {
        const QString installed = QDir::cleanPath(
            programDir.absoluteFilePath(QStringLiteral("../%1/").arg(QLatin1String(libDir)) + fileName));
        if (QFileInfo(installed).isFile())
            return installed;
    }
    return beside;
}

QString bundledProgram(const QString &name)
{
    // The path is not checked for existence.
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(name);
}

} // namespace platform
