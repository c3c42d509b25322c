// plccli: read, write and watch PLC devices from the shell through plclink, as any client
// does: it creates plclink.commPlcCB through the component registry and uses its interface.
//
//   plccli --port N --station S [--baud B] read NAME...
//   plccli --port N --station S [--baud B] write NAME=VALUE...
//   plccli --port N --station S [--baud B] watch NAME... [--seconds T]
//
// Exit status 0 on success, 1 with one line on stderr on any failure.

#include "plclink/commplccb.h"
#include "platform/portmap.h"
#include "platform/programinfo.h"
#include "platform/registry.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

struct Device {
    QString name; // as typed
    std::int32_t addr = 0;
    int len = 1;
    bool contact = false;
    std::int32_t value = 0; // for write
};

// Thrown to end the program with status 1 and its one line.
struct Failure {
    QString message;
};

[[noreturn]] void fail(const QString &message)
{
    throw Failure{message};
}

volatile std::sig_atomic_t g_stop = 0;

// Bit devices go by the bit mapping, everything else (T and C present values, D, K-forms)
// by the byte mapping.
bool isBitName(const QString &name)
{
    return !name.isEmpty() && QStringLiteral("XYMS").contains(name[0]);
}

// Decimal with an optional sign, or "H" followed by hexadecimal digits (H1F is 31).
std::optional<std::int32_t> parseValue(const QString &text)
{
    bool ok = false;
    qint64 v = 0;
    if (text.startsWith('H', Qt::CaseInsensitive) && text.size() > 1) {
        v = text.mid(1).toLongLong(&ok, 16);
        if (ok && v > 0xFFFFFFFFLL)
            ok = false;
        // Eight hex digits name the 32 bits of the value, sign bit included.
        v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    } else {
        v = text.toLongLong(&ok, 10);
        if (ok && (v < INT32_MIN || v > INT32_MAX))
            ok = false;
    }
    if (!ok)
        return std::nullopt;
    return static_cast<std::int32_t>(v);
}

int intOption(const QCommandLineParser &parser, const QCommandLineOption &opt, int lo, int hi)
{
    bool ok = false;
    const int v = parser.value(opt).toInt(&ok);
    if (!ok || v < lo || v > hi)
        fail(QStringLiteral("--%1 takes a number from %2 to %3").arg(opt.names().front()).arg(lo).arg(hi));
    return v;
}

// The component, registering it first (with plcreg beside this program) when it is not.
platform::ComPtr<plclink::commPlcCB> createComponent()
{
    auto created = platform::createObject<plclink::commPlcCB>(plclink::kProgId);
    if (created.error == platform::kErrorCannotCreateObject) {
        QProcess reg;
        reg.start(platform::bundledProgram("plcreg"), {"-s", platform::bundledLibrary("libplclink.so")});
        if (reg.waitForFinished(30000) && reg.exitStatus() == QProcess::NormalExit
            && reg.exitCode() == 0)
            created = platform::createObject<plclink::commPlcCB>(plclink::kProgId);
    }
    if (!created.ok())
        fail(QStringLiteral("error %1: %2").arg(created.error).arg(created.message));
    return created.object;
}

class Printer : public plclink::AdviseCallback
{
public:
    explicit Printer(const std::vector<Device> &devices) : m_devices(devices) {}
    void Advise(std::int32_t &, std::int32_t &, std::int32_t &lngAddr, int &,
                std::int32_t &lngVal, bool &blnContact) override
    {
        for (const Device &d : m_devices)
            if (d.contact == blnContact && d.addr == lngAddr)
                std::printf("%s=%d\n", qPrintable(d.name), lngVal);
        std::fflush(stdout);
    }

private:
    std::vector<Device> m_devices;
};

int run(QCoreApplication &app)
{
    QCommandLineParser parser;
    platform::describeProgram(parser, "plccli",
        "Reads, writes and watches PLC devices through plclink.\n\n"
        "  read NAME...           print NAME=value for each device\n"
        "  write NAME=VALUE...    write each device; VALUE is decimal or H followed by hex\n"
        "  watch NAME...          print NAME=value whenever a device changes\n\n"
        "X, Y, M and S names are bits (0 or 1); T and C read their present value; D and\n"
        "K-forms (K4M0) are words. Ports are numbered 1 to 16 as in Oltan/ports.conf.",
        {{0, "done"}, {1, "the component, port or PLC failed"}});
    const QCommandLineOption portOpt("port", "COM port number, 1 to 16.", "N");
    const QCommandLineOption stationOpt("station", "Station number, 0 to 255.", "S");
    const QCommandLineOption baudOpt("baud", "Baud rate (default 19200).", "B", "19200");
    const QCommandLineOption secondsOpt("seconds", "watch: stop after T seconds (default: until interrupted).", "T");
    parser.addOptions({portOpt, stationOpt, baudOpt, secondsOpt});
    parser.addPositionalArgument("command", "read, write or watch");
    parser.addPositionalArgument("names", "Device names (NAME=VALUE for write).", "NAME...");
    if (int code = 0; !platform::parseCommandLine(parser, &code))
        return code;
    if (!parser.isSet(portOpt) || !parser.isSet(stationOpt))
        fail(QStringLiteral("--port and --station are required (see --help)"));
    const int port = intOption(parser, portOpt, 1, 16);
    const int station = intOption(parser, stationOpt, 0, 255);
    const int baud = intOption(parser, baudOpt, 1, 4000000);
    QStringList args = parser.positionalArguments();
    if (args.isEmpty())
        fail(QStringLiteral("name a command: read, write or watch (see --help)"));
    const QString command = args.takeFirst();
    if (command != "read" && command != "write" && command != "watch")
        fail(QStringLiteral("unknown command %1 (see --help)").arg(command));
    if (args.isEmpty())
        fail(QStringLiteral("%1 needs at least one device name").arg(command));
    double seconds = -1;
    if (parser.isSet(secondsOpt)) {
        bool ok = false;
        seconds = parser.value(secondsOpt).toDouble(&ok);
        if (!ok || seconds < 0 || seconds > 1e6)
            fail(QStringLiteral("--seconds takes a number of seconds"));
    }

    auto plc = createComponent();
    plc->put_blnShowMsgBox(false);
    // What the component said last, or `fallback`.
    auto reason = [&](const QString &fallback) {
        const QString text = plc->get_strErrMsg();
        return text.isEmpty() ? fallback : text;
    };

    std::vector<Device> devices;
    for (const QString &arg : args) {
        Device d;
        QString name = arg;
        if (command == "write") {
            const qsizetype eq = arg.indexOf('=');
            if (eq <= 0)
                fail(QStringLiteral("write takes NAME=VALUE, not %1").arg(arg));
            name = arg.left(eq);
            const auto v = parseValue(arg.mid(eq + 1));
            if (!v)
                fail(QStringLiteral("%1: not a value: %2").arg(name, arg.mid(eq + 1)));
            d.value = *v;
        }
        d.name = name;
        d.contact = isBitName(name.toUpper());
        const plclink::CallError e = plc->GetAddr(name.toUpper(), d.addr, d.len, d.contact);
        if (e)
            fail(QStringLiteral("%1: %2").arg(name, e.description));
        // A letter outside the map is reported through strErrMsg, not the result.
        if (!plc->get_strErrMsg().isEmpty())
            fail(plc->get_strErrMsg());
        devices.push_back(d);
    }

    const auto connected = plc->Connect(port, station, baud);
    if (connected.failed())
        fail(connected.error.description);
    const std::int32_t h = connected.value;
    if (h == 0)
        fail(reason(QStringLiteral("cannot connect station %1").arg(station)) + " on "
             + platform::serialDevice(port));

    if (command == "read") {
        for (const Device &d : devices) {
            std::int32_t v = 0;
            const auto r = plc->GetItem(h, d.addr, d.len, v, d.contact, true);
            if (r.failed())
                fail(QStringLiteral("%1: %2").arg(d.name, r.error.description));
            if (!r.value)
                fail(d.name + ": " + reason(QStringLiteral("the PLC did not answer the read")));
            std::printf("%s=%d\n", qPrintable(d.name), v);
        }
    } else if (command == "write") {
        for (const Device &d : devices) {
            const auto r = plc->SetItem(h, d.addr, d.len, d.value, d.contact);
            if (r.failed())
                fail(QStringLiteral("%1: %2").arg(d.name, r.error.description));
            if (!r.value)
                fail(d.name + ": " + reason(QStringLiteral("the PLC did not take the write")));
        }
    } else {
        std::int32_t item = 1;
        for (const Device &d : devices)
            if (!plc->AddItem(h, item++, d.addr, d.len, d.contact).value)
                fail(d.name + ": " + reason(QStringLiteral("cannot watch it")));
        auto printer = platform::ComPtr<Printer>::adopt(new Printer(devices));
        if (!plc->RegAdivse(h, "plccli", printer.get(), true).value)
            fail(reason(QStringLiteral("cannot turn advise on")));
        std::signal(SIGINT, [](int) { g_stop = 1; });
        std::signal(SIGTERM, [](int) { g_stop = 1; });
        QTimer stopCheck;
        QObject::connect(&stopCheck, &QTimer::timeout, &app, [&] {
            if (g_stop)
                app.quit();
        });
        stopCheck.start(100);
        if (seconds >= 0)
            QTimer::singleShot(static_cast<int>(seconds * 1000), &app, &QCoreApplication::quit);
        app.exec();
        plc->RegAdivse(h, "plccli", nullptr, false);
    }
    plc->Disconnect(h);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("plccli");
    try {
        return run(app);
    } catch (const Failure &f) {
        std::fflush(stdout);
        std::fprintf(stderr, "plccli: %s\n", qPrintable(f.message));
        return 1;
    }
}
