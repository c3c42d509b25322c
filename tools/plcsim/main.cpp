// plcsim: a PLC on a pseudo-terminal, for demos, tests and trying the suite without hardware.

#include "ptyplc.h"
#include "simulators.h"

#include "platform/portmap.h"
#include "platform/programinfo.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// Pairs each --fault spelling with its enum value; the loop in main compares only the text before
// any colon.
struct FaultName {
    const char *name;
    plcsim::Fault fault;
};
// Ten entries, one for every Fault except None, so "none" is rejected as an unknown fault.
constexpr FaultName kFaults[] = {
    {"silent", plcsim::Fault::Silent},           {"truncate", plcsim::Fault::Truncate},
    {"nak", plcsim::Fault::Nak},                 {"wrong-station", plcsim::Fault::WrongStation},
    {"wrong-command", plcsim::Fault::WrongCommand}, {"no-etx", plcsim::Fault::NoEtx},
    {"bad-checksum", plcsim::Fault::BadChecksum}, {"doubled", plcsim::Fault::Doubled},
    {"noise-after", plcsim::Fault::NoiseAfter},   {"no-ack", plcsim::Fault::NoAck},
};

// Prints the message prefixed with the program name to stderr and returns 1, so `return fail(...)`
// both reports and ends main with exit code 1.
int fail(const QString &message)
{
    std::fprintf(stderr, "plcsim: %s\n", qPrintable(message));
    return 1;
}

// A mapping that may be replaced without --force: one to a running simulator's pty, or to a
// device that is not there any more.
bool isSimulatorOrGone(const QString &path)
{
    // True when nothing is at the path any more, or when isOtherLiveSimulator reports the path as
    // another simulator's.
    return !QFileInfo::exists(path) || plcsim::isOtherLiveSimulator(path);
}

// Why `link` must not be made, or empty: only a free path or a stale symlink is taken over.
QString linkRefusal(const QString &link)
{
    // The symlink test comes first because QFileInfo::exists follows links, so a dangling link
    // would look free. Any link that isOtherLiveSimulator does not claim gets an empty result and
    // is replaced later.
    const QFileInfo info(link);
    if (info.isSymLink())
        return plcsim::isOtherLiveSimulator(link)
                   ? link + " is the link of another running simulator"
                   : QString();
    // An existing regular file or device is refused; a path with nothing at it is free.
    return info.exists() ? link + " exists and is not a link" : QString();
}

} // namespace

int main(int argc, char **argv)
{
    platform::useLeanEventLoop();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    platform::describeProgram(
        parser, "plcsim",
        "A simulated PLC on a pseudo-terminal. It answers the link protocol until interrupted.",
        {{0, "stopped by SIGINT or SIGTERM"},
         {1, "no pseudo-terminal, link or port map entry could be made"},
         {2, "wrong usage"}});
    const QCommandLineOption linkOpt("link", "Create a symlink PATH to the pseudo-terminal.", "PATH");
    const QCommandLineOption comOpt({"port", "com"}, "Enter the pseudo-terminal in the port map as COM N.", "N");
    const QCommandLineOption stationOpt(
        "station", "The PLC's own station number (default 1); it also answers station 0.", "N", "1");
    const QCommandLineOption demoOpt("demo", "Change values: D0 counts, M0 blinks, X0-X7 walk, C200 counts down.");
    const QCommandLineOption parityOpt("parity-bit", "Send replies with the even-parity bit in bit 7.");
    const QCommandLineOption faultOpt("fault",
        "Spoil replies: silent, truncate, nak, wrong-station, wrong-command, no-etx, bad-checksum, "
        "doubled, noise-after, no-ack; "
        "KIND:N spoils the next N only.", "KIND[:N]");
    const QCommandLineOption delayOpt("delay", "Wait MS milliseconds before each reply.", "MS", "0");
    const QCommandLineOption errorOpt("error", "Answer command CMD with PLC error code CODE (repeatable).", "CMD=CODE");
    const QCommandLineOption baudOpt(
        "baud", "Accepted so a command line can be shared with the clients; a pseudo-terminal "
                "carries any rate.", "B", "19200");
    const QCommandLineOption forceOpt(
        "force", "With --port: replace a mapping to a device that is not a simulator's.");
    const QCommandLineOption statusOpt("status", "Status word, hexadecimal (default 0000).", "HEX", "0000");
    parser.addOptions({linkOpt, comOpt, stationOpt, demoOpt, parityOpt, faultOpt, delayOpt, errorOpt, statusOpt, forceOpt, baudOpt});
    const QCommandLineOption modelOpt("model", "PLC type code and version the loader reads (default 22:200).",
                                      "TYPE:VERSION", "22:200");
    const QCommandLineOption capacityOpt("capacity", "Program capacity code: K x 1024 words (default 16).", "K", "16");
    const QCommandLineOption passwordOpt("password", "The PLC holds this program password.", "TEXT");
    const QCommandLineOption silentAfterOpt("silent-after-block", "Fall silent after answering block K of \"30\".", "K");
    const QCommandLineOption paceOpt("pace", "Hold replies back as a real line at BAUD would.", "BAUD");
    const QCommandLineOption dumpOpt("dump", "On exit, write what was downloaded to FILE as JSON.", "FILE");
    parser.addOptions({modelOpt, capacityOpt, passwordOpt, silentAfterOpt, paceOpt, dumpOpt});
    // When parsing says to stop, main returns whatever exit code parseCommandLine put in code.
    if (int code = 0; !platform::parseCommandLine(parser, &code))
        return code;

    bool ok = false;
    plcsim::PtyOptions options;
    // ok is reused by every later parse, so each check reads the result of the toInt or toUInt
    // call just before it.
    options.station = parser.value(stationOpt).toInt(&ok);
    if (!ok || options.station < 0 || options.station > 255)
        return fail("--station takes 0 to 255");
    options.demo = parser.isSet(demoOpt);
    options.parityBit = parser.isSet(parityOpt);

    plcsim::FaultPlan plan;
    plan.delayMs = parser.value(delayOpt).toInt(&ok);
    if (!ok || plan.delayMs < 0)
        return fail("--delay takes milliseconds");
    if (parser.isSet(faultOpt)) {
        // For example "nak:3" spoils the next three replies. "nak" alone leaves count at -1, so
        // every reply is spoiled. "nak:0" spoils none. Anything after a second colon is ignored.
        const QStringList parts = parser.value(faultOpt).split(':');
        bool known = false;
        // The loop does not break, but the names are distinct, so at most one entry matches.
        for (const auto &f : kFaults)
            if (parts[0] == QLatin1String(f.name)) {
                plan.fault = f.fault;
                known = true;
            }
        if (!known)
            return fail("unknown fault " + parts[0]);
        if (parts.size() > 1) {
            plan.count = parts[1].toInt(&ok);
            if (!ok || plan.count < 0)
                return fail("--fault KIND:N takes a count");
        }
    }
    // Each --error such as "50=13" makes respond answer command "50" with code "13" whenever the
    // checksum is good. A later entry for the same command overwrites an earlier one.
    for (const QString &e : parser.values(errorOpt)) {
        const QStringList kv = e.split('=');
        if (kv.size() != 2 || kv[0].size() != 2 || kv[1].size() != 2)
            return fail("--error takes CMD=CODE, two characters each");
        plan.errorFor[kv[0].toStdString()] = kv[1].toStdString();
    }
    // Fewer than four digits are also accepted ("1F" gives 0x001F); only values above 0xFFFF or
    // non-hex text are refused.
    const uint status = parser.value(statusOpt).toUInt(&ok, 16);
    if (!ok || status > 0xFFFF)
        return fail("--status takes four hexadecimal digits");

    const QStringList model = parser.value(modelOpt).split(':');
    // model.value returns an empty string for a missing part, which fails toInt. typeOk captures
    // the first result before the version parse overwrites ok.
    const int typeCode = model.value(0).toInt(&ok);
    const bool typeOk = ok && typeCode >= 0 && typeCode <= 65;
    const int version = model.value(1).toInt(&ok);
    // Exactly one colon is required, so "22" and "22:200:1" are both refused.
    if (model.size() != 2 || !typeOk || !ok || version < 0 || version > 999)
        return fail("--model takes TYPE:VERSION, such as 22:200");
    const int capacity = parser.value(capacityOpt).toInt(&ok);
    if (!ok || capacity < 0 || capacity > 0xFFFF)
        return fail("--capacity takes a number");
    // -1 is the loader's value for never falling silent.
    int silentAfter = -1;
    if (parser.isSet(silentAfterOpt)) {
        silentAfter = parser.value(silentAfterOpt).toInt(&ok);
        if (!ok || silentAfter < 0)
            return fail("--silent-after-block takes a block number");
    }
    if (parser.isSet(paceOpt)) {
        options.paceBaud = parser.value(paceOpt).toInt(&ok);
        if (!ok || options.paceBaud <= 0)
            return fail("--pace takes a baud rate");
    }

    // 0 stands for no port map entry; every later `comNumber ?` test relies on this.
    int comNumber = 0;
    if (parser.isSet(comOpt)) {
        comNumber = parser.value(comOpt).toInt(&ok);
        if (!ok || !platform::isComPortNumber(comNumber))
            return fail("--port takes 1 to 16");
    }

    // Block the stop signals before the simulator's thread starts so only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Constructing PtyPlc starts its thread, which takes the signal mask blocked just above.
    plcsim::PtyPlc plc(options);
    if (!plc.isValid())
        return fail(QString::fromStdString(plc.error()));
    // This setup runs after the thread has started, so a request that arrives before it sees the
    // model's defaults.
    plc.withModel([&](plcsim::PlcModel &m) {
        m.faults() = plan;
        m.setStatusWord(static_cast<std::uint16_t>(status));
        m.loader().setModel(m, typeCode, version);
        m.loader().setCapacity(m, capacity);
        // An unset --password gives an empty string, which means the PLC holds no password.
        m.loader().setPassword(m, parser.value(passwordOpt).toStdString());
        m.loader().setSilentAfterBlock(silentAfter);
    });

    const QString device = QString::fromStdString(plc.devicePath());
    QString exposed = device;
    const QString link = parser.value(linkOpt);
    if (!link.isEmpty()) {
        if (const QString why = linkRefusal(link); !why.isEmpty())
            return fail(why);
        // Removes the stale link, if any, because QFile::link does not replace an existing path.
        QFile::remove(link);
        if (!QFile::link(device, link))
            return fail("cannot create the link " + link);
        // From here on the port map and announcements refer to the link instead of the pty device.
        exposed = link;
    }
    // What the map held before is kept and put back on exit.
    const QString replaced = comNumber ? platform::mappedSerialDevice(comNumber) : QString();
    // A mapping to a real device is kept unless --force is given. The link made above is removed
    // first, so a refused run leaves nothing behind.
    if (comNumber && !replaced.isEmpty() && !parser.isSet(forceOpt)
        && !isSimulatorOrGone(replaced)) {
        if (!link.isEmpty())
            QFile::remove(link);
        return fail(QStringLiteral("COM %1 is mapped to %2, which is not a simulator's; "
                                   "--force replaces the mapping")
                        .arg(comNumber)
                        .arg(replaced));
    }
    if (comNumber && !platform::setSerialDevice(comNumber, exposed))
        return fail("cannot write the port map");
    plcsim::SimulatorAnnouncement announcement;
    // A failed announcement is only reported; the simulator keeps running.
    if (QString why; !announcement.announce(device, link, &why))
        std::fprintf(stderr, "plcsim: %s\n", qPrintable(why));

    QTextStream out(stdout);
    out << "plcsim: station " << options.station << " on " << device;
    if (!link.isEmpty())
        out << " (link " << link << ")";
    if (comNumber)
        out << " as COM " << comNumber;
    out << Qt::endl;

    int signal = 0;
    // The main thread sleeps here while the simulator thread answers. Both signals end in the same
    // cleanup and exit code 0.
    sigwait(&stopSignals, &signal);

    if (parser.isSet(dumpOpt)) {
        QFile dump(parser.value(dumpOpt));
        const std::string text = plc.withModel([](plcsim::PlcModel &m) { return m.loader().dump(m); });
        // A failed dump is only reported, and the exit code stays 0.
        if (!dump.open(QIODevice::WriteOnly) || dump.write(text.data(), static_cast<qint64>(text.size())) < 0)
            std::fprintf(stderr, "plcsim: cannot write %s\n", qPrintable(dump.fileName()));
    }
    // Only what is still ours is undone: a mapping or link someone changed since stays.
    if (comNumber && platform::mappedSerialDevice(comNumber) == exposed)
        platform::setSerialDevice(comNumber, replaced);
    // The link is removed only if it still points at this simulator's device.
    if (!link.isEmpty() && QFileInfo(link).symLinkTarget() == device)
        QFile::remove(link);
    return 0;
}
