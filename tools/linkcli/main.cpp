// linkcli: reads PLC devices with plain link exchanges ("50"), the quickest way to see
// whether a PLC answers on a port.

#include "platform/linkexchange.h"
#include "platform/portmap.h"
#include "platform/programinfo.h"
#include "platform/serialline.h"
#include "protocol/devicename.h"
#include "protocol/linktexts.h"
#include "protocol/linkvalue.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    platform::describeProgram(parser, "linkcli",
                              "Reads PLC devices over the link and prints NAME=value lines.",
                              {{0, "every read answered"},
                               {1, "the port did not open or the PLC did not answer"},
                               {2, "wrong usage"}});
    const QCommandLineOption portOpt("port", "COM port number 1 to 16 (see the port map).", "N");
    const QCommandLineOption stationOpt("station", "Station number (default 1).", "S", "1");
    const QCommandLineOption settingsOpt("line", "Line settings (default 19200,e,7,1).", "SETTINGS", "19200,e,7,1");
    const QCommandLineOption repeatOpt("repeat", "Read N times (default 1, 0 = until interrupted).", "N", "1");
    const QCommandLineOption intervalOpt("interval", "Milliseconds between reads (default 500).", "MS", "500");
    parser.addOptions({portOpt, stationOpt, settingsOpt, repeatOpt, intervalOpt});
    parser.addPositionalArgument("NAME", "Device names such as D0, C200, K4M0; a bit device shows the byte that holds it.", "NAME...");
    if (int code = 0; !platform::parseCommandLine(parser, &code))
        return code;

    auto fail = [](const QString &message) {
        std::fprintf(stderr, "linkcli: %s\n", qPrintable(message));
        return 1;
    };
    bool ok = false;
    const int port = parser.value(portOpt).toInt(&ok);
    if (!ok || !platform::isComPortNumber(port))
        return fail("--port takes 1 to 16");
    const int station = parser.value(stationOpt).toInt(&ok);
    if (!ok || station < 0 || station > 255)
        return fail("--station takes 0 to 255");
    const int repeat = parser.value(repeatOpt).toInt(&ok);
    if (!ok || repeat < 0)
        return fail("--repeat takes a count");
    const int interval = parser.value(intervalOpt).toInt(&ok);
    if (!ok || interval < 0)
        return fail("--interval takes milliseconds");
    const QStringList names = parser.positionalArguments();
    if (names.isEmpty())
        return fail("name at least one device");

    struct Device {
        QString name;
        plc::DeviceAddress address;
    };
    std::vector<Device> devices;
    for (const QString &name : names) {
        std::string message;
        const auto a = plc::byteAddressOf(name.toUpper().toStdString(),
                                          [&](const std::string &m) { message = m; });
        if (!a.ok)
            return fail(QString::fromStdString(a.error));
        if (!message.empty())
            return fail(QString::fromStdString(message));
        if (!plc::isInImage(a.address, a.length))
            return fail(name + " lies outside the PLC memory");
        devices.push_back({name.toUpper(), a});
    }

    platform::SerialLine line;
    if (!line.open(port, parser.value(settingsOpt)))
        return fail(line.errorString());

    const platform::ExchangeTiming timing{1000, 3, false, false, true, false};
    for (int round = 0; repeat == 0 || round < repeat; ++round) {
        if (round > 0)
            QThread::msleep(static_cast<unsigned long>(interval));
        for (const Device &d : devices) {
            const auto r = platform::exchange(line, station, "50",
                                              plc::readRequestData(d.address.address, d.address.length),
                                              plc::responseLength(d.address.length), timing);
            if (!r.ok())
                return fail(QString::fromStdString(
                    plc::linkResultText(r.result, r.plcError, plc::Language::English)));
            const auto value = plc::decodeValue(r.data(), d.address.length);
            std::printf("%s=%d\n", qPrintable(d.name), value.value_or(0));
        }
        std::fflush(stdout);
    }
    return 0;
}
