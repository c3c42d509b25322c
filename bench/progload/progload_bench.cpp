// progload benchmark: downloads a full program (16384 words), 14 file register pages and a
// data bank into the simulated PLC on a paced line (plcsim's --pace) and reports the time
// against the wire time of the same frames at that baud rate (10 bits a character), the
// physical limit. Prints figures; never passes or fails on time.

#include "bench/benchrow.h"
#include "progload/downloader.h"

#include "platform/messages.h"
#include "platform/portmap.h"
#include "platform/programinfo.h"
#include "plcmodel.h"
#include "protocol/linkframe.h"
#include "ptyplc.h"
#include "support/packagewriter.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// Answers every question with yes and ignores port choice and status text, so the download runs
// without anyone at the keyboard.
class QuietHost : public progload::DownloadHost
{
  public:
    bool ask(progload::Question, const QString &) override { return true; }
    void choosePort(progload::LinkSettings &) override {}
    void showStatus(const QString &, int) override {}
};

// Writes the package to bytes and parses it back, so the downloader gets a package exactly as read
// from a file; if it does not read back, the program exits with 1.
progload::ProgramPackage benchPackage(int dataBankPages)
{
    testpkg::PackageContent s;
    s.typeCode = 22;
    s.targetVersion = 200;
    s.minimumVersion = 100;
    s.words = testpkg::patternWords(16384, 1); // count field 16383: all 256 blocks
    s.fileRegisterPages = 14;
    // 14 pages of 500 words each, plus 125 attribute bytes per page.
    s.fileRegisterWords = testpkg::patternWords(14 * 500, 2);
    s.fileRegisterAttributes = testpkg::patternBytes(14 * 125, 3);
    // Pages 0..pages-1 with 128 bytes each, e.g. 64 pages give 0..63 and 8192 bytes.
    s.dataBank =
        testpkg::DataBank{0, dataBankPages - 1, testpkg::patternBytes(dataBankPages * 128, 4)};
    const auto bytes = testpkg::writePackage(s);
    progload::ReadResult r = progload::readPackage(bytes);
    if (!r.ok()) {
        std::fprintf(stderr, "progload_bench: the package did not read back\n");
        std::exit(1);
    }
    return std::move(r.package);
}

// Characters of every request and of the reply each one expects.
long long wireCharacters(const std::vector<std::string> &requests)
{
    long long total = 0;
    for (const std::string &r : requests) {
        // The command is two characters at offset 3. Only command "50" carries a count: two hex
        // digits at offset 9, e.g. "1F" gives 31. Other commands pass a count of 0.
        const std::string command = r.substr(3, 2);
        int count = 0;
        if (command == "50" && r.size() >= 13)
            count = std::stoi(r.substr(9, 2), nullptr, 16);
        // Adds the request's own length to the reply length expected for it.
        total += static_cast<long long>(r.size()) + plc::expectedResponseLength(command, count);
    }
    return total;
}

} // namespace

int main(int argc, char **argv)
{
    platform::useLeanEventLoop();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Times a full program download on a paced simulated line.");
    parser.addHelpOption();
    const QCommandLineOption baudOpt("baud", "Baud rates to run (default 19200,38400).", "LIST",
                                     "19200,38400");
    const QCommandLineOption pagesOpt("pages", "Data bank pages (default 64).", "N", "64");
    parser.addOptions({baudOpt, pagesOpt});
    parser.process(app);

    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    // Clamped to 1..2046; a value that is not a number reads as 0 and becomes 1.
    const int pages = std::max(1, std::min(2046, parser.value(pagesOpt).toInt()));
    const progload::ProgramPackage package = benchPackage(pages);

    std::printf("%-7s %7s %10s %10s %10s %8s %10s\n", "baud", "frames", "chars", "elapsed_s",
                "wire_s", "ratio", "words/s");
    std::fflush(stdout);
    // Empty entries are dropped, and an entry that is not a positive number is skipped.
    for (const QString &b : parser.value(baudOpt).split(',', Qt::SkipEmptyParts)) {
        const int baud = b.toInt();
        if (baud <= 0)
            continue;
        // A fresh simulator for each baud rate, so its request log holds only this run, and COM 1
        // is pointed at it.
        plcsim::PtyPlc plc(
            plcsim::PtyOptions{.station = 1, .demo = false, .parityBit = false, .paceBaud = baud});
        if (!plc.isValid() ||
            !platform::setSerialDevice(1, QString::fromStdString(plc.devicePath()))) {
            std::fprintf(stderr, "progload_bench: no pseudo-terminal\n");
            return 1;
        }
        progload::LinkSettings settings{1, baud, 1};
        QuietHost host;
        // Every item the package holds, the data bank among them (a plain download leaves it).
        progload::Downloader downloader(package, progload::heldItems(package), settings, host);
        // Collects messages raised during the download; they are printed after the row.
        platform::CapturedMessages messages;
        QElapsedTimer clock;
        clock.start();
        const progload::DownloadOutcome outcome = downloader.run();
        const double elapsed = clock.nsecsElapsed() / 1e9;
        const auto requests = plc.requests();
        const long long characters = wireCharacters(requests);
        // Ten bits per character, e.g. 192000 characters at 19200 baud give 100 s.
        const double wire = static_cast<double>(characters) * 10.0 / baud;
        // Words per second counts only the 16384 program words.
        std::printf("%-7d %7zu %10lld %10.2f %10.2f %8.3f %10.0f%s\n", baud, requests.size(),
                    characters, elapsed, wire, elapsed / wire, 16384 / elapsed,
                    outcome == progload::DownloadOutcome::Completed ? "" : "  (not completed)");
        // Only a completed download is reported to bench::row.
        if (outcome == progload::DownloadOutcome::Completed) {
            char what[96];
            std::snprintf(what, sizeof what, "progload download at %d baud, %d data bank pages",
                          baud, pages);
            bench::row(what, elapsed, "s", bench::reference("wire time", wire, "s", elapsed / wire));
        }
        for (const QString &m : messages.texts())
            std::printf("  message: %s\n", qPrintable(m));
        std::fflush(stdout);
    }
    return 0;
}
