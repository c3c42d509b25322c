#pragma once

// What every program of the suite says about itself: its name, the suite's version (from the
// build), --help with the exit statuses, --version, and where its sibling files are.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QString>

#include <initializer_list>

namespace platform {

// The suite's version, as the build names it ("1.0.0").
inline constexpr char kSuiteVersion[] = OLTAN_VERSION;

// The exit statuses most tools share; a program lists the ones it uses in its --help.
namespace exitstatus {
inline constexpr int Done = 0;
inline constexpr int Failed = 1; // the device, port or peer failed, or nothing to do
inline constexpr int Usage = 2;  // wrong usage or a value outside what the device holds
} // namespace exitstatus

struct ExitStatusText {
    int code;
    const char *meaning;
};

// Names the application and its version, gives `parser` the description followed by an
// "Exit status:" list, and adds --help and --version.
void describeProgram(QCommandLineParser &parser, const QString &programName,
                     const QString &description, std::initializer_list<ExitStatusText> exitStatuses);

// Parses the application's arguments. --help and --version print to stdout and set
// `*exitCode` to 0; a wrong option prints "NAME: what is wrong" on stderr and sets it to 2;
// right options when the window cannot be shown (setWindowUnavailable) print that line and
// set it to 1. Returns true when the program should go on.
bool parseCommandLine(QCommandLineParser &parser, int *exitCode);

// A window program without a display says so only once its options are known to be right,
// so a mistyped option still ends with the usage error and status 2. `message` is the line
// reportWindowUnavailable prints.
void setWindowUnavailable(const QString &message);

// When the window cannot be shown: prints the line on stderr, sets `*exitCode` to 1 and
// returns true. A program that parses its options itself calls it before its window.
bool reportWindowUnavailable(int *exitCode);

// Syslog priorities of sd-daemon(3) for a line a program writes.
enum class LinePriority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// Whether the output goes to the journal: systemd sets JOURNAL_STREAM for a service.
bool journalCollectsOutput();

// `text` as the journal should file it: under systemd each of its lines starts with "<N>"
// (the priority), so `journalctl -p warning` finds errors and warnings; elsewhere `text` as
// it is. Info lines get no prefix: the journal files plain lines as info.
QString forJournal(LinePriority priority, const QString &text);

// A shared library of the suite: beside the program (a build tree), or in the suite's private
// library folder of an installed tree (../lib/<multiarch>/oltan-suite), or in ../lib. Returns
// an absolute path, or the path beside the program when none exists.
QString bundledLibrary(const QString &fileName);

// For a program without a window, before its application object: the epoll loop
// (EpollEventDispatcher) for the main thread, and Qt's own dispatcher instead of GLib's main
// loop for threads started later, unless QT_NO_GLIB is already set. A gateway or a tool
// handles a wake-up per request; GLib's loop costs several microseconds more per wake-up, Qt's
// poll loop a few more than epoll, and nothing without a window needs either. With
// OLTAN_EVENT_LOOP=qt the main thread keeps Qt's loop too.
void useLeanEventLoop();

// A helper program of the suite, beside this one (found by absolute path, never via PATH).
QString bundledProgram(const QString &name);

} // namespace platform
