// plccli: read, write and watch PLC devices from the shell through plclink, as any client
// does: it creates plclink.commPlcCB through the component registry and uses its interface.
//
//   plccli --port N [--station S] [--baud B] [--json] read NAME...
//   plccli --port N [--station S] [--baud B] write NAME=VALUE...
//   plccli --port N [--station S] [--baud B] [--json] watch NAME... [--seconds T]
//
// Exit status 0 done, 1 the component, port, PLC or one of the devices failed (each says so
// in one line on stderr; the others are still read), 2 wrong usage or a value the device
// cannot hold (nothing is sent then).
//
// When the reader of the output goes away (`plccli watch D0 | head -1`), plccli stops within
// a second, disconnects, which closes the port for the next client, and ends with status 0.

#include "plclink/commplccb.h"
#include "tools/common/clioutput.h"
#include "platform/portmap.h"
#include "platform/programinfo.h"
#include "platform/registry.h"
#include "protocol/devicename.h"
#include "protocol/linkvalue.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace {

using platform::exitstatus::Done;
using platform::exitstatus::Failed;
using platform::exitstatus::Usage;

// The station every tool of the suite asks unless told otherwise: 00 reaches whichever PLC
// is on the line.
constexpr int kDefaultStation = 0;
// How often watch asks whether the station still answers its polls; its values turn stale
// 1.5 s after an unanswered request.
constexpr int kHealthCheckMs = 100;

struct Device {
    QString name; // as typed
    std::int32_t addr = 0;
    int len = 1;
    bool contact = false;
    std::int32_t value = 0; // for write
};

// Thrown to end the program with its status and one line.
struct Failure {
    int code;
    QString message;
};

[[noreturn]] void fail(int code, const QString &message)
{
    throw Failure{code, message};
}

void report(const QString &message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "plccli: %s\n", qPrintable(message));
}

volatile std::sig_atomic_t g_stop = 0;

// watch ends on SIGINT or SIGTERM by ending its event loop, so that it disconnects.
void stopOnSignals()
{
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
}

// Bit devices go by the bit mapping, everything else (T and C present values, D, K-forms)
// by the byte mapping.
bool isBitName(const QString &name)
{
    return !name.isEmpty() && QStringLiteral("XYMS").contains(name[0]);
}

// Decimal with an optional sign, or "H" followed by hexadecimal digits (H1F is 31), as a
// 64-bit number so a value too wide for its device can be told from one that fits.
std::optional<qint64> parseValue(const QString &text)
{
    bool ok = false;
    qint64 v = 0;
    if (text.startsWith('H', Qt::CaseInsensitive) && text.size() > 1) {
        v = text.mid(1).toLongLong(&ok, 16);
        if (ok && (v < 0 || v > 0xFFFFFFFFLL))
            ok = false;
    } else {
        v = text.toLongLong(&ok, 10);
    }
    if (!ok)
        return std::nullopt;
    return v;
}

int intOption(const QCommandLineParser &parser, const QCommandLineOption &opt, int lo, int hi)
{
    bool ok = false;
    const int v = parser.value(opt).toInt(&ok);
    if (!ok || v < lo || v > hi)
        fail(Usage, QStringLiteral("--%1 takes a number from %2 to %3").arg(opt.names().front()).arg(lo).arg(hi));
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
        fail(Failed, QStringLiteral("error %1: %2").arg(created.error).arg(created.message));
    return created.object;
}

// What watch knows of the station: whether its values are stale (no good answer for 1.5 s
// to a request) and the component's communicating flag (the last poll answered, false only
// once a poll used up its resends).
struct Health {
    bool stale = false;
    bool communicating = true;
    bool operator==(const Health &) const = default;
};

// Writes the lines: "NAME=value" or, with --json, one object per line with the time for
// watched values. Once a write fails nothing more is written; ended() then says so.
class Output
{
public:
    explicit Output(bool json) : m_json(json) {}
    void value(const QString &name, std::int32_t v, bool stamped)
    {
        if (m_end != clioutput::Flushed::Ok)
            return;
        if (!m_json) {
            std::printf("%s=%d\n", qPrintable(name), v);
        } else {
            QJsonObject o;
            if (stamped)
                o["time"] = now();
            o["name"] = name;
            o["value"] = v;
            line(o);
        }
        flush();
    }
    // A watched station's health changed. Text: a line on stderr when its values turn stale
    // and when it answers again. JSON: a line with both flags; "answering" is the opposite
    // of "stale".
    void station(int station, const Health &was, const Health &now)
    {
        if (!m_json) {
            if (now.stale != was.stale)
                report(now.stale ? QStringLiteral("station %1 stopped answering; the values "
                                                  "shown are the last it gave").arg(station)
                                 : QStringLiteral("station %1 answers again").arg(station));
            return;
        }
        if (m_end != clioutput::Flushed::Ok)
            return;
        QJsonObject o;
        o["time"] = Output::now();
        o["station"] = station;
        o["answering"] = !now.stale;
        o["stale"] = now.stale;
        o["communicating"] = now.communicating;
        line(o);
        flush();
    }
    // Whether the output is over: its reader left, or a write failed.
    bool ended() const { return m_end != clioutput::Flushed::Ok; }
    // A write failed for another reason than a reader that left: why, in one line.
    std::optional<QString> failure() const
    {
        if (m_end != clioutput::Flushed::Failed)
            return std::nullopt;
        return QStringLiteral("cannot write the output: %1")
            .arg(QString::fromLocal8Bit(std::strerror(m_errno)));
    }
    // The reader left without a write failing (a value that does not change).
    void readerGone() { m_end = clioutput::Flushed::ReaderGone; }

private:
    static QString now() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs); }
    static void line(const QJsonObject &o)
    {
        std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
    }
    void flush()
    {
        m_end = clioutput::flush();
        m_errno = errno;
        // Inside Advise: the watch loop ends at its next look.
        if (m_end != clioutput::Flushed::Ok)
            QCoreApplication::quit();
    }
    bool m_json;
    clioutput::Flushed m_end = clioutput::Flushed::Ok;
    int m_errno = 0;
};

class Printer : public plclink::AdviseCallback
{
public:
    Printer(const std::vector<Device> &devices, Output &out) : m_devices(devices), m_out(out) {}
    void Advise(std::int32_t &, std::int32_t &, std::int32_t &lngAddr, int &,
                std::int32_t &lngVal, bool &blnContact) override
    {
        for (std::size_t i = 0; i < m_devices.size(); ++i) {
            const Device &d = m_devices[i];
            if (d.contact == blnContact && d.addr == lngAddr)
                show(i, lngVal);
        }
    }
    // Prints device `i` unless its value is the one printed last.
    void show(std::size_t i, std::int32_t value)
    {
        const auto last = m_last.find(i);
        if (last != m_last.end() && last->second == value)
            return;
        m_last[i] = value;
        m_out.value(m_devices[i].name, value, true);
    }

private:
    std::vector<Device> m_devices;
    Output &m_out;
    std::map<std::size_t, std::int32_t> m_last;
};

// Resolves a device name through the component; the reason when it has no address.
std::optional<QString> resolve(plclink::commPlcCB &plc, Device &d)
{
    d.contact = isBitName(d.name.toUpper());
    // GetAddr adds its message without clearing the last one; GetItem on handle 0 (no port)
    // clears it and does nothing else.
    std::int32_t unused = 0;
    plc.GetItem(0, 0, 1, unused, false, false);
    const plclink::CallError e = plc.GetAddr(d.name.toUpper(), d.addr, d.len, d.contact);
    if (e)
        return QStringLiteral("%1: %2").arg(d.name, e.description);
    // A letter outside the map is reported through strErrMsg, not the result.
    if (!plc.get_strErrMsg().isEmpty())
        return plc.get_strErrMsg();
    return std::nullopt;
}

using ReadNow = std::function<bool(const Device &, std::int32_t &)>;

// The station's health as the component knows it: from its state interface when it has one
// (values stale 1.5 s after an unanswered request), else from GetItem's communicating flag.
Health healthOf(plclink::commPlcCB &plc, plclink::commPlcCBState *state, std::int32_t h,
                const Device &d)
{
    plclink::StationState s;
    if (state && state->GetStationState(h, s))
        return {s.stale, s.communicating};
    std::int32_t v = 0;
    const bool communicating = plc.GetItem(h, d.addr, d.len, v, d.contact, false).value;
    return {!communicating, communicating};
}

// Prints each device's value first, then every change, until interrupted, `seconds` are
// over or the output's reader has gone; says when the station stops answering (its values
// stale: no good answer for 1.5 s; they are then its last) and when it answers again. A
// device that cannot be watched reports itself and the others go on. Returns false when
// some device could not be read or watched.
bool watch(QCoreApplication &app, plclink::commPlcCB &plc, std::int32_t h, int station,
           const std::vector<Device> &devices, Output &out, double seconds, const ReadNow &readNow)
{
    auto printer = platform::ComPtr<Printer>::adopt(new Printer(devices, out));
    bool allGood = true;
    std::vector<std::size_t> watched;
    std::int32_t item = 1;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const Device &d = devices[i];
        std::int32_t v = 0;
        if (readNow(d, v))
            printer->show(i, v);
        else
            allGood = false;
        if (!plc.AddItem(h, item++, d.addr, d.len, d.contact).value) {
            const QString text = plc.get_strErrMsg();
            report(d.name + ": " + (text.isEmpty() ? QStringLiteral("cannot watch it") : text));
            allGood = false;
            continue;
        }
        watched.push_back(i);
    }
    if (watched.empty())
        return false;
    if (out.ended())
        return allGood;
    if (!plc.RegAdivse(h, "plccli", printer.get(), true).value) {
        report(QStringLiteral("cannot turn advise on"));
        return false;
    }
    stopOnSignals();
    QTimer stopCheck;
    QObject::connect(&stopCheck, &QTimer::timeout, &app, [&] {
        if (!out.ended() && clioutput::readerGone())
            out.readerGone();
        if (g_stop || out.ended())
            app.quit();
    });
    stopCheck.start(100);
    const auto state = platform::ComPtr<plclink::commPlcCBState>::adopt(
        static_cast<plclink::commPlcCBState *>(
            plc.queryInterface(plclink::commPlcCBState::kInterfaceId)));
    Health health;
    QTimer healthCheck;
    QObject::connect(&healthCheck, &QTimer::timeout, &app, [&] {
        const Health now = healthOf(plc, state.get(), h, devices[watched.front()]);
        if (!(now == health))
            out.station(station, health, now);
        health = now;
    });
    healthCheck.start(kHealthCheckMs);
    if (seconds >= 0)
        QTimer::singleShot(static_cast<int>(seconds * 1000), &app, &QCoreApplication::quit);
    if (!g_stop)
        app.exec();
    plc.RegAdivse(h, "plccli", nullptr, false);
    return allGood;
}

int run(QCoreApplication &app)
{
    QCommandLineParser parser;
    platform::describeProgram(parser, "plccli",
        "Reads, writes and watches PLC devices through plclink.\n\n"
        "  read NAME...           print NAME=value for each device\n"
        "  write NAME=VALUE...    write each device; VALUE is decimal or H followed by hex\n"
        "  watch NAME...          print each device's value, then NAME=value whenever it\n"
        "                         changes; says when the station stops answering (no good\n"
        "                         answer for 1.5 s: the values shown are its last) and\n"
        "                         when it is back; ends when its output is no longer read\n\n"
        "X, Y, M and S names are bits (0 or 1); T and C read their present value; D and\n"
        "K-forms (K4M0) are words. A value the device cannot hold (70000 into D12, 2 into\n"
        "M100) is refused before anything is sent. Ports are numbered 1 to 16 as in\n"
        "Oltan/ports.conf; station 0 reaches whichever PLC is on the line.",
        {{Done, "done"},
         {Failed, "the component, port or PLC failed, or one of the devices did (the others "
                  "are still read)"},
         {Usage, "wrong usage or a value the device cannot hold; nothing was sent"}});
    const QCommandLineOption portOpt({"port", "com"}, "COM port number, 1 to 16.", "N");
    const QCommandLineOption stationOpt("station", "Station number, 0 to 255 (default 0).", "N",
                                        QString::number(kDefaultStation));
    const QCommandLineOption baudOpt("baud", "Baud rate (default 19200).", "B", "19200");
    const QCommandLineOption secondsOpt("seconds", "watch: stop after T seconds (default: until interrupted).", "T");
    const QCommandLineOption jsonOpt("json", "read, watch: one JSON object per line; watched "
                                             "values carry their time (UTC), and the station's "
                                             "health is a line with \"station\", \"answering\", "
                                             "\"stale\" and \"communicating\".");
    parser.addOptions({portOpt, stationOpt, baudOpt, secondsOpt, jsonOpt});
    parser.addPositionalArgument("command", "read, write or watch");
    parser.addPositionalArgument("names", "Device names (NAME=VALUE for write).", "NAME...");
    if (int code = 0; !platform::parseCommandLine(parser, &code))
        return code;
    if (!parser.isSet(portOpt))
        fail(Usage, QStringLiteral("--port is required (see --help)"));
    const int port = intOption(parser, portOpt, 1, 16);
    const int station = intOption(parser, stationOpt, 0, 255);
    const int baud = intOption(parser, baudOpt, 1, 4000000);
    QStringList args = parser.positionalArguments();
    if (args.isEmpty())
        fail(Usage, QStringLiteral("name a command: read, write or watch (see --help)"));
    const QString command = args.takeFirst();
    if (command != "read" && command != "write" && command != "watch")
        fail(Usage, QStringLiteral("unknown command %1 (see --help)").arg(command));
    if (args.isEmpty())
        fail(Usage, QStringLiteral("%1 needs at least one device name").arg(command));
    double seconds = -1;
    if (parser.isSet(secondsOpt)) {
        bool ok = false;
        seconds = parser.value(secondsOpt).toDouble(&ok);
        if (!ok || seconds < 0 || seconds > 1e6)
            fail(Usage, QStringLiteral("--seconds takes a number of seconds"));
    }
    Output out(parser.isSet(jsonOpt));

    auto plc = createComponent();
    plc->put_blnShowMsgBox(false);
    // What the component said last, or `fallback`.
    auto reason = [&](const QString &fallback) {
        const QString text = plc->get_strErrMsg();
        return text.isEmpty() ? fallback : text;
    };

    // Writes are checked whole before any is sent; for reads a bad name reports itself and
    // the others go on.
    int status = Done;
    std::vector<Device> devices;
    for (const QString &arg : args) {
        Device d;
        d.name = arg;
        std::optional<qint64> value;
        if (command == "write") {
            const qsizetype eq = arg.indexOf('=');
            if (eq <= 0)
                fail(Usage, QStringLiteral("write takes NAME=VALUE, not %1").arg(arg));
            d.name = arg.left(eq);
            value = parseValue(arg.mid(eq + 1));
            if (!value)
                fail(Usage, QStringLiteral("%1: not a value: %2").arg(d.name, arg.mid(eq + 1)));
        }
        if (const auto why = resolve(*plc, d)) {
            if (command == "write")
                fail(Usage, *why);
            report(*why);
            status = Failed;
            continue;
        }
        if (value) {
            const int bits = plc::heldBits(d.name.toUpper().toStdString(), d.len, d.contact);
            if (!plc::fitsBits(*value, bits))
                fail(Usage, QStringLiteral("%1 cannot hold %2 (%3)")
                                .arg(d.name, arg.mid(arg.indexOf('=') + 1),
                                     bits == 1 ? QStringLiteral("a bit is 0 or 1")
                                               : QStringLiteral("%1 bits").arg(bits)));
            d.value = static_cast<std::int32_t>(*value);
        }
        devices.push_back(d);
    }
    if (devices.empty())
        return status;

    const auto connected = plc->Connect(port, station, baud);
    if (connected.failed())
        fail(Failed, connected.error.description);
    const std::int32_t h = connected.value;
    if (h == 0)
        fail(Failed, reason(QStringLiteral("cannot connect station %1").arg(station)) + " on "
                         + platform::serialDevice(port));

    // Reads a device directly; false after reporting why.
    const ReadNow readNow = [&](const Device &d, std::int32_t &v) {
        const auto r = plc->GetItem(h, d.addr, d.len, v, d.contact, true);
        if (r.failed())
            report(QStringLiteral("%1: %2").arg(d.name, r.error.description));
        else if (!r.value)
            report(d.name + ": " + reason(QStringLiteral("the PLC did not answer the read")));
        return !r.failed() && r.value;
    };

    if (command == "read") {
        for (const Device &d : devices) {
            if (out.ended())
                break;
            std::int32_t v = 0;
            if (readNow(d, v))
                out.value(d.name, v, false);
            else
                status = Failed;
        }
    } else if (command == "write") {
        for (const Device &d : devices) {
            const auto r = plc->SetItem(h, d.addr, d.len, d.value, d.contact);
            if (r.failed())
                report(QStringLiteral("%1: %2").arg(d.name, r.error.description));
            else if (!r.value)
                report(d.name + ": " + reason(QStringLiteral("the PLC did not take the write")));
            if (r.failed() || !r.value)
                status = Failed;
        }
    } else {
        status = watch(app, *plc, h, station, devices, out, seconds, readNow) ? status : Failed;
    }
    plc->Disconnect(h);
    if (!out.ended())
        clioutput::flush();
    if (const auto why = out.failure()) {
        report(*why);
        return Failed;
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    clioutput::ignoreBrokenPipe();
    platform::useLeanEventLoop();
    QCoreApplication app(argc, argv);
    try {
        return run(app);
    } catch (const Failure &f) {
        report(f.message);
        return f.code;
    }
}
