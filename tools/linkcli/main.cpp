// linkcli: reads PLC devices with plain link exchanges ("50"), the quickest way to see
// whether a PLC answers on a port.
//
// SIGINT and SIGTERM end it after the exchange under way, with the status of the reads made;
// so does a reader of its output that has gone (`linkcli --repeat 0 D0 | head -1`), with
// the port closed for the next client.

#include "platform/linkexchange.h"
#include "platform/portmap.h"
#include "platform/programinfo.h"
#include "platform/serialline.h"
#include "protocol/devicename.h"
#include "protocol/linktexts.h"
#include "protocol/linkvalue.h"
#include "tools/common/clioutput.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// Set by the signal handlers and read by over; a volatile sig_atomic_t is the type a handler may
// write.
volatile std::sig_atomic_t g_stop = 0;

// Whether the run is over: interrupted, or the output's reader has gone.
bool over()
{
    // Checked before each exchange and between rounds, so an exchange already under way always
    // finishes.
    return g_stop || clioutput::readerGone();
}

// Waits `ms` milliseconds, or less when the run is over meanwhile.
void pause(int ms)
{
    // Sleeps in slices of at most 50 ms so that a stop is noticed soon. A pause of 120 ms sleeps
    // 50, 50 and then about 20.
    QElapsedTimer clock;
    clock.start();
    while (!over() && clock.elapsed() < ms)
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(50, ms - clock.elapsed())));
}

} // namespace

int main(int argc, char **argv)
{
    // Done first, so that writing to a reader that has gone shows up through readerGone and flush
    // instead of ending the process.
    clioutput::ignoreBrokenPipe();
    // The handlers only set the flag; the read in progress completes, and the status of the reads
    // made so far is returned.
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    platform::useLeanEventLoop();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    platform::describeProgram(parser, "linkcli",
                              "Reads PLC devices over the link and prints NAME=value lines.",
                              {{0, "every read answered"},
                               {1, "the port did not open, or a name or a read failed (each "
                                   "says so; the others are still read)"},
                               {2, "wrong usage"}});
    const QCommandLineOption portOpt({"port", "com"}, "COM port number 1 to 16 (see the port map).", "N");
    const QCommandLineOption stationOpt("station", "Station number 0 to 255 (default 0, whichever "
                                        "PLC is on the line).", "N", "0");
    const QCommandLineOption baudOpt("baud", "Baud rate (default 19200).", "B", "19200");
    const QCommandLineOption settingsOpt("line", "Line settings; --baud replaces their rate "
                                         "(default 19200,e,7,1).", "SETTINGS", "19200,e,7,1");
    const QCommandLineOption repeatOpt("repeat", "Read N times (default 1, 0 = until interrupted).", "N", "1");
    const QCommandLineOption intervalOpt("interval", "Milliseconds between reads (default 500).", "MS", "500");
    const QCommandLineOption jsonOpt("json", "One JSON object per line, with its time (UTC) "
                                             "when reading more than once.");
    parser.addOptions({portOpt, stationOpt, baudOpt, settingsOpt, repeatOpt, intervalOpt, jsonOpt});
    parser.addPositionalArgument("NAME", "Device names such as D0, C200, K4M0; a bit device shows the byte that holds it.", "NAME...");
    if (int code = 0; !platform::parseCommandLine(parser, &code))
        return code;

    // stdout is flushed first, so an error line comes after the values printed before it when both
    // streams go to the same place.
    auto report = [](const QString &message) {
        std::fflush(stdout);
        std::fprintf(stderr, "linkcli: %s\n", qPrintable(message));
    };
    auto usage = [&](const QString &message) {
        report(message);
        return platform::exitstatus::Usage;
    };
    // Each usage error returns exitstatus::Usage before the port is opened.
    bool ok = false;
    const int port = parser.value(portOpt).toInt(&ok);
    if (!ok || !platform::isComPortNumber(port))
        return usage("--port takes 1 to 16");
    const int station = parser.value(stationOpt).toInt(&ok);
    if (!ok || station < 0 || station > 255)
        return usage("--station takes 0 to 255");
    const int baud = parser.value(baudOpt).toInt(&ok);
    if (!ok || baud <= 0)
        return usage("--baud takes a rate such as 9600 or 19200");
    const int repeat = parser.value(repeatOpt).toInt(&ok);
    if (!ok || repeat < 0)
        return usage("--repeat takes a count");
    const int interval = parser.value(intervalOpt).toInt(&ok);
    if (!ok || interval < 0)
        return usage("--interval takes milliseconds");
    const QStringList names = parser.positionalArguments();
    if (names.isEmpty())
        return usage("name at least one device");
    QStringList lineSettings = parser.value(settingsOpt).split(',');
    if (parser.isSet(baudOpt) || !parser.isSet(settingsOpt))
        lineSettings[0] = QString::number(baud);
    const bool json = parser.isSet(jsonOpt);
    // A repeat of 0 is stamped too, since it reads more than once.
    const bool stamped = repeat != 1;

    struct Device {
        QString name;
        plc::DeviceAddress address;
    };
    // A bad name reports itself; the others are still read.
    int status = platform::exitstatus::Done;
    std::vector<Device> devices;
    // A name fails when byteAddressOf rejects it, when it sends a message through the callback, or
    // when its bytes lie outside the PLC image. Each failure is reported and marks the run as
    // failed; the remaining names are kept.
    for (const QString &name : names) {
        std::string message;
        const auto a = plc::byteAddressOf(name.toUpper().toStdString(),
                                          [&](const std::string &m) { message = m; });
        QString why;
        if (!a.ok)
            why = QString::fromStdString(a.error);
        else if (!message.empty())
            why = QString::fromStdString(message);
        else if (!plc::isInImage(a.address, a.length))
            why = name + " lies outside the PLC memory";
        if (!why.isEmpty()) {
            report(why);
            status = platform::exitstatus::Failed;
            continue;
        }
        devices.push_back({name.toUpper(), a});
    }
    // Reached only when every name was bad, so status is already Failed and there is nothing to
    // read.
    if (devices.empty())
        return status;

    platform::SerialLine line;
    if (!line.open(port, lineSettings.join(','))) {
        report(line.errorString());
        return platform::exitstatus::Failed;
    }

    const platform::ExchangeTiming timing{1000, 3, false, false, true, false};
    // With a repeat of 0 the loop runs until over. The pause comes before every round except the
    // first, so no wait follows the last read.
    for (int round = 0; (repeat == 0 || round < repeat) && !over(); ++round) {
        if (round > 0) {
            pause(interval);
            if (over())
                break;
        }
        for (const Device &d : devices) {
            if (over())
                break;
            // Each device takes one "50" exchange that asks for its bytes and expects the reply
            // length those bytes need. A failed exchange is reported and the next device is still
            // read.
            const auto r = platform::exchange(line, station, "50",
                                              plc::readRequestData(d.address.address, d.address.length),
                                              plc::responseLength(d.address.length), timing);
            if (!r.ok()) {
                report(d.name + ": " + QString::fromStdString(
                    plc::linkResultText(r.result, r.plcError, plc::Language::English)));
                status = platform::exitstatus::Failed;
                continue;
            }
            // A whole good reply of 10 characters passes the checks but holds no value.
            const std::optional<std::int32_t> decoded = plc::decodeValue(r.data(), d.address.length);
            if (!decoded) {
                report(d.name + ": the reply holds no value (data \"" +
                       QString::fromLatin1(r.data().data(), static_cast<qsizetype>(r.data().size())) +
                       "\")");
                status = platform::exitstatus::Failed;
                continue;
            }
            const int value = *decoded;
            // Plain output is NAME=value. JSON output adds the time only when stamped.
            if (!json) {
                std::printf("%s=%d\n", qPrintable(d.name), value);
                continue;
            }
            QJsonObject o;
            if (stamped)
                o["time"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
            o["name"] = d.name;
            o["value"] = value;
            std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
        }
        // Flushing after each round lets a reader see values as they come. If the reader has gone,
        // the loop ends and the status so far is returned.
        const auto flushed = clioutput::flush();
        if (flushed == clioutput::Flushed::ReaderGone)
            break;
        if (flushed == clioutput::Flushed::Failed) {
            // errno is saved before calling report, whose fflush and fprintf may change it.
            const int why = errno;
            report(QStringLiteral("cannot write the output: %1")
                       .arg(QString::fromLocal8Bit(std::strerror(why))));
            return platform::exitstatus::Failed;
        }
    }
    // The status stays Done only when every name resolved and every read gave a value.
    return status;
}
