/*
 * Carries out the two command-line actions. runInfo loads a package and prints its contents as
 * text or as single-line JSON. runDownload loads a package, settles the items, and builds link
 * settings from the saved start settings and the request. It then runs a Downloader with a
 * terminal host: CommandLineHost answers its questions and draws its status, and BarAwareMessages
 * sends messages to stderr through that host. exitCodeOf turns the outcome into the process
 * status.
 */
#include "progload/cli.h"

#include "progload/loadersettings.h"
#include "progload/packagefile.h"
#include "progload/texts.h"

#include "platform/messages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace progload {

namespace {

// Pairs an item name with the DownloadItems flag it stands for, through a pointer to member, so
// the same loop serves parsing and the check of held items.
struct ItemName {
    const char *name;
    bool DownloadItems::*member;
};
// Input is lower-cased before comparison, so the names are listed in lower case; this order is
// also the order of the skipped-item warnings in runDownload.
constexpr ItemName kItemNames[] = {
    {"program", &DownloadItems::program},     {"comments", &DownloadItems::comments},
    {"nicknames", &DownloadItems::nicknames}, {"password", &DownloadItems::password},
    {"holdarea", &DownloadItems::holdArea},   {"databank", &DownloadItems::dataBank},
    {"calendar", &DownloadItems::calendar},   {"com2", &DownloadItems::com2},
    {"noupload", &DownloadItems::noUpload},
};

// Flushes after each line, so plain lines, prompts and the progress bar come out in the order they
// were written.
void printLine(const QString &line, FILE *to = stdout)
{
    std::fprintf(to, "%s\n", line.toLocal8Bit().constData());
    std::fflush(to);
}

// Questions: --yes answers yes, a terminal is asked, anything else answers no.
// Status texts: each new one on a line of its own, or one line with a bar on a terminal.
class CommandLineHost : public DownloadHost
{
  public:
    // Whether stdout is a terminal is read once, here; it decides between a redrawn bar and one
    // line per status.
    explicit CommandLineHost(bool yes) : m_yes(yes), m_terminal(::isatty(STDOUT_FILENO)) {}
    // Closes a bar still open, so whatever is printed after the host is gone starts on a new line.
    ~CommandLineHost() override { endBar(); }

    bool ask(Question, const QString &text) override
    {
        // A question never shares a line with the bar.
        endBar();
        if (m_yes) {
            printLine(text + " yes (--yes)");
            return true;
        }
        // With no terminal on stdin there is nobody to answer, so the question is printed with its
        // answer and refused.
        if (!::isatty(STDIN_FILENO)) {
            printLine(text + " no (not asked without a terminal; --yes answers yes)");
            return false;
        }
        std::fprintf(stdout, "%s [y/N] ", text.toLocal8Bit().constData());
        std::fflush(stdout);
        std::string answer;
        std::getline(std::cin, answer);
        // Only an answer that starts with y or Y counts as yes; an empty line or the end of input
        // leaves the string empty, which is a no.
        return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
    }

    // The port comes only from the request; leaving comPort at 0 makes the downloader end with
    // NoPort, and so with exit status 2.
    void choosePort(LinkSettings &) override {}

    void showStatus(const QString &text, int percent) override
    {
        // A repeated text is dropped even when the percent differs, so a bar redraws only when the
        // text changes; the downloader puts the percent into the text where it must show.
        if (text == m_last)
            return;
        m_last = text;
        // A negative percent marks a status without progress; such a status gets a line of its
        // own, as every status does off a terminal.
        if (!m_terminal || percent < 0) {
            endBar();
            printLine(text);
            return;
        }
        constexpr int kWidth = 30;
        // Integer arithmetic: 50 % fills 15 of the 30 columns, and 33 % fills 990 / 100 = 9.
        const int filled = percent * kWidth / 100;
        // The carriage return redraws the same line, and the text is padded to 45 columns, so a
        // text of up to 45 characters covers what a longer one left behind.
        std::fprintf(stdout, "\r%-45s [%s%s] %3d%%", text.toLocal8Bit().constData(),
                     std::string(static_cast<std::size_t>(filled), '#').c_str(),
                     std::string(static_cast<std::size_t>(kWidth - filled), ' ').c_str(), percent);
        std::fflush(stdout);
        // The cursor now stands at the end of a bar, and endBar must close it with a newline.
        m_barOpen = true;
    }

    // Ends a progress bar line so what follows starts on a line of its own.
    void endBar()
    {
        if (m_barOpen)
            std::fputc('\n', stdout);
        m_barOpen = false;
    }

  private:
    bool m_yes;
    bool m_terminal;
    bool m_barOpen = false;
    QString m_last;
};

// Messages go to stderr as usual, after the bar's line is ended.
class BarAwareMessages : public platform::MessageSink
{
  public:
    explicit BarAwareMessages(CommandLineHost &host) : m_host(host)
    {
        // Becomes the global message sink for the object's lifetime; the destructor unregisters
        // it.
        platform::setMessageSink(this);
    }
    ~BarAwareMessages() override { platform::setMessageSink(nullptr); }
    platform::MessageAnswer show(const platform::Message &message) override
    {
        m_host.endBar();
        return m_stderr.show(message);
    }

  private:
    CommandLineHost &m_host;
    platform::StderrMessageSink m_stderr;
};

QString flagText(bool on)
{
    return on ? "yes" : "no";
}

} // namespace

// NoPort means no port was given or chosen, so it counts as a usage error; the return after the
// switch covers any value outside the enumerators.
int exitCodeOf(DownloadOutcome outcome)
{
    switch (outcome) {
    case DownloadOutcome::Completed:
        return kExitCompleted;
    case DownloadOutcome::NotCompleted:
        return kExitNotCompleted;
    case DownloadOutcome::Stopped:
        return kExitStopped;
    case DownloadOutcome::NoResponse:
        return kExitNoResponse;
    case DownloadOutcome::NoPort:
        return kExitUsage;
    }
    return kExitNotCompleted;
}

// Every key is written in every case: absent sections give 0 for their counts and null for com2
// and dataBank; com2 carries the whole settings string.
QJsonObject packageInfoJson(const ProgramPackage &p)
{
    QJsonObject o;
    o["format"] = p.formatNumber;
    o["layout"] = p.newerLayout ? "newer" : "older";
    o["typeCode"] = p.typeCode;
    o["typeName"] = typeName(p.typeCode);
    o["targetVersion"] = p.targetVersion;
    o["minimumVersion"] = p.minimumVersion;
    o["noUpload"] = p.noUpload;
    o["initialise"] = p.initialise;
    o["station"] = p.station;
    o["password"] = p.hasPassword;
    o["calendar"] = p.calendar;
    o["com2"] = p.hasCom2
                    ? QJsonValue(QString::fromLatin1(p.com2Settings.data(),
                                                     static_cast<qsizetype>(p.com2Settings.size())))
                    : QJsonValue(QJsonValue::Null);
    o["programWords"] = p.programWordCount;
    o["fileRegisterPages"] = p.fileRegisterPages;
    o["nicknames"] = p.hasNicknames ? p.nicknameCount : 0;
    o["commentBytes"] = p.hasComments ? p.commentBytes : 0;
    o["holdAreaBytes"] = p.holdAreaBytes;
    if (p.hasDataBank)
        o["dataBank"] = QJsonObject{{"first", p.dataBankFirstPage}, {"last", p.dataBankLastPage}};
    else
        o["dataBank"] = QJsonValue(QJsonValue::Null);
    o["ioModules"] = static_cast<int>(p.ioModules.size());
    return o;
}

// Lines of text with the same contents as packageInfoJson; the com2 line shows the first 14
// characters of the settings and the application name that com2ApplicationName derives from them.
QString packageInfoText(const ProgramPackage &p)
{
    QStringList lines;
    lines << QString("Format: %1 (%2 layout)")
                 .arg(p.formatNumber)
                 .arg(p.newerLayout ? "newer" : "older");
    lines << QString("PLC type: %1 (%2)").arg(typeName(p.typeCode)).arg(p.typeCode);
    lines << QString("Target version: %1, minimum version: %2")
                 .arg(p.targetVersion)
                 .arg(p.minimumVersion);
    lines << QString("Disable upload: %1, initialise: %2")
                 .arg(flagText(p.noUpload), flagText(p.initialise));
    lines << QString("Station: %1").arg(p.station);
    lines << QString("Password: %1").arg(flagText(p.hasPassword));
    lines << QString("Real time clock: %1").arg(flagText(p.calendar));
    lines << QString("2nd COM port: %1")
                 .arg(p.hasCom2
                          ? "\"" + QString::fromLatin1(p.com2Settings.data(), 14) + "\" (" +
                                QString::fromStdString(com2ApplicationName(p.com2Settings)) + ")"
                          : QString("none"));
    lines << QString("Program words: %1").arg(p.programWordCount);
    lines << QString("File register pages: %1").arg(p.fileRegisterPages);
    lines << QString("Nicknames: %1").arg(p.hasNicknames ? p.nicknameCount : 0);
    lines << QString("Comment bytes: %1").arg(p.hasComments ? p.commentBytes : 0);
    lines << QString("Hold area bytes: %1").arg(p.holdAreaBytes);
    lines
        << QString("Data bank: %1")
               .arg(p.hasDataBank
                        ? QString("pages %1 to %2").arg(p.dataBankFirstPage).arg(p.dataBankLastPage)
                        : QString("none"));
    lines << QString("I/O modules: %1").arg(p.ioModules.size());
    return lines.join('\n');
}

// Empty pieces between commas are skipped, and names are trimmed and lower-cased, so " Program,
// ,COMMENTS" sets program and comments; a name given twice just sets its flag again, and an empty
// list returns a default-constructed DownloadItems.
std::optional<DownloadItems> parseItems(const QString &list, QString *error)
{
    DownloadItems items;
    for (const QString &raw : list.split(',', Qt::SkipEmptyParts)) {
        const QString name = raw.trimmed().toLower();
        bool known = false;
        for (const ItemName &n : kItemNames)
            if (name == QLatin1String(n.name)) {
                items.*n.member = true;
                known = true;
            }
        if (!known) {
            // The message quotes the name as it was typed, apart from trimming.
            if (error)
                *error = "unknown item \"" + raw.trimmed() +
                         "\" (program, comments, nicknames, password, holdarea, databank, "
                         "calendar, com2, noupload)";
            return std::nullopt;
        }
    }
    return items;
}

namespace {

// Reads the package; a file that is not a package at all is said so here, where the window
// stays silent.
std::optional<ProgramPackage> loadForCommandLine(const QString &path)
{
    ReadFailure failure = ReadFailure::None;
    std::optional<ProgramPackage> package = loadPackageFile(path, &failure);
    if (!package && failure == ReadFailure::WrongSignature)
        printLine("progload: " + path +
                      ": not a program package (the signature \"OltanPLC\" of its newer layout "
                      "is missing)",
                  stderr);
    return package;
}

} // namespace

// An unreadable package gives exit status 2; the JSON form is printed on a single line.
int runInfo(const QString &path, bool json)
{
    const std::optional<ProgramPackage> package = loadForCommandLine(path);
    if (!package)
        return kExitUsage;
    if (json)
        printLine(QString::fromUtf8(
                      QJsonDocument(packageInfoJson(*package)).toJson(QJsonDocument::Compact))
                      .trimmed());
    else
        printLine(packageInfoText(*package));
    return kExitCompleted;
}

int runDownload(const DownloadRequest &request)
{
    const std::optional<ProgramPackage> package = loadForCommandLine(request.file);
    if (!package)
        return kExitUsage;
    // Without --items the defaults apply; with it, the list replaces them entirely rather than
    // adding to them.
    DownloadItems items = defaultItems(*package);
    if (request.items) {
        QString error;
        const auto chosen = parseItems(*request.items, &error);
        if (!chosen) {
            printLine("progload: " + error, stderr);
            return kExitUsage;
        }
        items = *chosen;
        // A chosen item the package cannot send is only reported, not treated as an error; the
        // Downloader drops it itself through availableOnly. Program is always held, so it is never
        // reported.
        const DownloadItems held = heldItems(*package);
        for (const ItemName &n : kItemNames)
            if (items.*n.member && !(held.*n.member))
                printLine(QString("progload: the package holds no %1 that can be sent; skipped")
                              .arg(n.name),
                          stderr);
    }
    // The saved settings are the base. The request's port always replaces the saved one, 0
    // included, while station and baud rate replace it only when given.
    LinkSettings settings = readStartSettings();
    settings.comPort = request.port;
    if (request.station)
        settings.station = *request.station;
    if (request.baudRate)
        settings.baudRate = *request.baudRate;

    CommandLineHost host(request.yes);
    // Declared after the host, so it is destroyed first and unregisters before the host it uses
    // goes away.
    BarAwareMessages messages(host);
    Downloader downloader(*package, items, settings, host);
    const DownloadOutcome outcome = downloader.run();
    // Every outcome but Completed also prints the not-completed text; the exit status tells them
    // apart.
    if (outcome != DownloadOutcome::Completed)
        printLine(text(kTextNotCompleted));
    return exitCodeOf(outcome);
}

} // namespace progload
