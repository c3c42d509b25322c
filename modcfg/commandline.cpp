#include "modcfg/commandline.h"

#include "modcfg/cfgfile.h"
#include "modcfg/client.h"
#include "modcfg/discovery.h"
#include "modcfg/namequery.h"
#include "modcfg/texts.h"

#include "platform/programinfo.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <functional>
#include <map>

namespace modcfg {

namespace {

const QStringList kActions{"discover", "set", "save", "apply", "passwd", "test", "link-speed"};

void printErr(const QString &text)
{
    if (!text.isEmpty())
        std::fprintf(stderr, "modcfg: %s\n", qPrintable(QString(text).replace("\r\n", "\n")));
}

void printOut(const QString &text)
{
    std::fprintf(stdout, "%s\n", qPrintable(text));
    std::fflush(stdout);
}

int exitOf(Outcome outcome)
{
    return int(outcome);
}

int usage(const QString &why)
{
    printErr(why + " (see --help)");
    return ExitUsage;
}

// --- discovery output ----------------------------------------------------------------------

QJsonObject moduleJson(const ModuleRecord &r, const ModuleEntry &e)
{
    return QJsonObject{
        {"name", r.host.trimmed()},
        {"ip", e.ipText},
        {"mask", LongToIp(r.mask)},
        {"gateway", LongToIp(r.gateway)},
        {"mac", macText(r.mac)},
        {"protocol", r.protocol},
        {"protocolName", protocolName(r.protocol)},
        {"port", r.port},
        {"remark", r.remark.trimmed()},
        {"version", versionText(r)},
        {"dhcp", r.dhcp != 0},
        {"tcpMode", r.tcpMode},
        {"baud", r.baudRate},
        {"dataBits", r.dataBits},
        {"parity", r.parity},
        {"stopBits", r.stopBits},
        {"status", r.status},
        {"internetConfig", r.internetCfg != 0},
        {"myLinkIp", LongToIp(r.myLinkIp)},
    };
}

void printModules(const ModuleList &list, bool json)
{
    const std::vector<GridRow> rows = list.gridRows(ColName, true, nullptr);
    if (json) {
        for (const GridRow &row : rows)
            printOut(QString::fromUtf8(
                QJsonDocument(moduleJson(list.record(row.slot), list.entry(row.slot)))
                    .toJson(QJsonDocument::Compact)));
        return;
    }
    printOut(QStringLiteral("%1 %2 %3 %4 %5 %6")
                 .arg("Module Name", -17).arg("IP Address", -16).arg("Ethernet MAC Address", -18)
                 .arg("Protocol", -11).arg("Version", -8).arg("Remark"));
    for (const GridRow &row : rows)
        printOut(QStringLiteral("%1 %2 %3 %4 %5 %6")
                     .arg(row.cells[ColName], -17).arg(row.cells[ColIp], -16)
                     .arg(row.cells[ColMac], -18).arg(row.cells[ColProtocol], -11)
                     .arg(row.cells[ColVersion], -8).arg(row.cells[ColRemark]));
}

// --- --set keys ----------------------------------------------------------------------------

struct SetContext {
    ModuleRecord record;
    EditorValues values;
    bool portGiven = false;
    bool dhcpGiven = false;
    bool protocolGiven = false;
    bool modeGiven = false;
};

bool parseBool(const QString &v, bool *out)
{
    const QString t = v.trimmed().toLower();
    if (t == "1" || t == "yes" || t == "true" || t == "on")
        *out = true;
    else if (t == "0" || t == "no" || t == "false" || t == "off")
        *out = false;
    else
        return false;
    return true;
}

bool parseAddress(const QString &v, quint32 *out)
{
    bool ok = false;
    *out = IpToLong(v, &ok);
    return ok;
}

int protocolCodeOfText(const QString &v)
{
    const QString t = QString(v).remove(' ').remove('-').remove('_').toLower();
    static const std::map<QString, int> kNames{{"oltantcp", 0}, {"oltanudp", 1},
                                               {"modbustcp", 2}, {"modbusudp", 3},
                                               {"pwudp", 4}};
    if (const auto it = kNames.find(t); it != kNames.end())
        return it->second;
    bool ok = false;
    const int code = v.toInt(&ok);
    return ok && code >= 0 && code <= 4 ? code : -1;
}

using KeyHandler = std::function<QString(SetContext &, const QString &)>;

const std::map<QString, KeyHandler> &keyHandlers()
{
    static const std::map<QString, KeyHandler> kHandlers{
        {"host", [](SetContext &c, const QString &v) -> QString {
             if (v.size() > kHostMaxChars)
                 return "host takes at most 15 characters";
             c.values.host = v;
             return {};
         }},
        {"ip", [](SetContext &c, const QString &v) -> QString {
             if (!parseAddress(v, &c.values.ip))
                 return "ip takes a dotted address";
             if (!c.dhcpGiven)
                 c.values.dhcp = false;
             return {};
         }},
        {"mask", [](SetContext &c, const QString &v) -> QString {
             return parseAddress(v, &c.values.mask) ? QString() : "mask takes a dotted mask";
         }},
        {"gateway", [](SetContext &c, const QString &v) -> QString {
             return parseAddress(v, &c.values.gateway) ? QString()
                                                       : "gateway takes a dotted address";
         }},
        {"dhcp", [](SetContext &c, const QString &v) -> QString {
             c.dhcpGiven = true;
             return parseBool(v, &c.values.dhcp) ? QString() : "dhcp takes 0 or 1";
         }},
        {"protocol", [](SetContext &c, const QString &v) -> QString {
             const int code = protocolCodeOfText(v);
             if (code < 0)
                 return "protocol takes oltan-udp, oltan-tcp, modbus-tcp, modbus-udp, pw-udp or "
                        "a code 0..4";
             if (code == ProtoModbusUdp && !offersModbusUdp(c.record))
                 return "Modbus UDP needs firmware 1.4.9 or later";
             c.protocolGiven = true;
             c.values.protocolPosition = protocolPositionOfCode(code);
             return {};
         }},
        {"port", [](SetContext &c, const QString &v) -> QString {
             bool ok = false;
             const int port = v.toInt(&ok);
             if (!ok || port < 1 || port > 65535)
                 return "port takes 1 to 65535";
             c.values.port = port;
             c.portGiven = true;
             return {};
         }},
        {"baud", [](SetContext &c, const QString &v) -> QString {
             if (!QStringList{"4800", "9600", "19200", "38400"}.contains(v))
                 return "baud takes 4800, 9600, 19200 or 38400";
             c.values.baudRate = v.toInt();
             return {};
         }},
        {"params", [](SetContext &c, const QString &v) -> QString {
             const int position = paramEntries(false).indexOf(v.toUpper());
             if (v.toUpper() == "7,E,1") {
                 c.values.paramListHas7E1 = true;
                 c.values.paramPosition = 0;
                 return {};
             }
             if (position < 0)
                 return "params takes 7,E,1, 8,N,1, 8,O,1 or 8,E,1";
             c.values.paramListHas7E1 = false;
             c.values.paramPosition = position;
             return {};
         }},
        {"remark", [](SetContext &c, const QString &v) -> QString {
             if (v.size() > kRemarkMaxChars)
                 return "remark takes at most 31 characters";
             c.values.remark = v;
             return {};
         }},
        {"internet", [](SetContext &c, const QString &v) -> QString {
             return parseBool(v, &c.values.internetCfg) ? QString() : "internet takes 0 or 1";
         }},
        {"mode", [](SetContext &c, const QString &v) -> QString {
             static const std::map<QString, quint8> kModes{
                 {"server", TcpServer}, {"0", TcpServer}, {"client", TcpClient},
                 {"1", TcpClient}, {"mylink", TcpServerMyLink}, {"2", TcpServerMyLink}};
             const auto it = kModes.find(v.toLower());
             if (it == kModes.end())
                 return "mode takes server, client or mylink";
             c.values.tcpMode = it->second;
             c.modeGiven = true;
             return {};
         }},
        {"mylinkip", [](SetContext &c, const QString &v) -> QString {
             return parseAddress(v, &c.values.myLinkIp) ? QString()
                                                        : "mylinkip takes a dotted address";
         }},
    };
    return kHandlers;
}

// The editor's protocol and mode rules: Modbus runs in server mode at port 502, the Oltan
// protocols at 1000 unless a port was given; MyLink and client mode speak Oltan only.
QString reconcile(SetContext &c)
{
    EditorValues &v = c.values;
    int code = protocolCodeOfPosition(v.protocolPosition);
    bool modbus = code == ProtoModbusTcp || code == ProtoModbusUdp;
    if (modbus && v.tcpMode != TcpServer) {
        if (c.protocolGiven && c.modeGiven)
            return "Modbus protocols run in server mode only";
        if (c.protocolGiven) {
            v.tcpMode = TcpServer;
        } else {
            // Client and MyLink modes offer the Oltan protocols only.
            v.protocolPosition = 0;
            c.protocolGiven = true;
        }
    }
    code = protocolCodeOfPosition(v.protocolPosition);
    modbus = code == ProtoModbusTcp || code == ProtoModbusUdp;
    if (c.protocolGiven && !c.portGiven)
        v.port = modbus ? 502 : 1000;
    if (v.tcpMode == TcpServerMyLink && v.myLinkIp == 0)
        return "Null myLink IP!";
    // Oltan protocols run the PLC link at 7,E,1; Modbus at the chosen 8-bit parameters.
    if (!modbus && code != ProtoPwUdp) {
        v.paramListHas7E1 = true;
        v.paramPosition = 0;
    } else if (v.paramListHas7E1 && v.paramPosition == 0) {
        v.paramListHas7E1 = false;
        v.paramPosition = 0;
    }
    return {};
}

// --- actions -------------------------------------------------------------------------------

struct Args {
    QCommandLineParser &parser;
    QStringList positional;
    ModuleClient &client;
};

std::optional<Target> targetArg(const QString &text)
{
    return Target::parse(text);
}

int report(ModuleClient &client, Outcome outcome)
{
    if (outcome != Outcome::Done)
        printErr(client.lastMessage());
    return exitOf(outcome);
}

int runDiscover(Args &a)
{
    ModuleList list;
    const bool json = a.parser.isSet("json");
    if (a.parser.isSet("com")) {
        bool ok = false;
        const int com = a.parser.value("com").toInt(&ok);
        if (!ok || com < 1 || com > 16)
            return usage("--com takes 1 to 16");
        const Outcome outcome = readSerialModule(com, list, a.client);
        if (outcome != Outcome::Done)
            return report(a.client, outcome);
        printModules(list, json);
        return ExitDone;
    }
    quint32 target = 0;
    if (a.parser.isSet("remote")) {
        bool ok = false;
        target = IpToLong(a.parser.value("remote"), &ok);
        if (!ok)
            return usage("--remote takes a dotted address");
    } else {
        target = intranetTarget();
    }
    QString message;
    if (probeNetwork(target, list, a.client.codec(), &message) != Outcome::Done) {
        printErr(message);
        return ExitRefused;
    }
    printModules(list, json);
    return list.foundCount() > 0 ? ExitDone : ExitNoResponse;
}

int runSet(Args &a)
{
    if (a.positional.isEmpty())
        return usage("--set needs a target");
    const auto target = targetArg(a.positional.first());
    if (!target)
        return usage("the target is com:N or a dotted address");
    const QStringList pairs = a.positional.mid(1);
    if (pairs.isEmpty())
        return usage("--set needs KEY=VALUE pairs");
    SetContext c;
    const Outcome read = a.client.readConfig(*target, c.record);
    if (read != Outcome::Done)
        return report(a.client, read);
    GrantIpList grants;
    c.values = editorValuesOf(c.record, grants);
    for (const QString &pair : pairs) {
        const qsizetype eq = pair.indexOf('=');
        const auto handler = keyHandlers().find(pair.left(eq).toLower());
        if (eq <= 0 || handler == keyHandlers().end())
            return usage("unknown key in " + pair);
        const QString error = handler->second(c, pair.mid(eq + 1));
        if (!error.isEmpty()) {
            printErr(error);
            return ExitRefused;
        }
    }
    if (const QString error = reconcile(c); !error.isEmpty()) {
        printErr(error);
        return ExitRefused;
    }
    QString message;
    if (checkHostName(c.values, &message) != ApplyResult::Applied) {
        printErr(message);
        return ExitRefused;
    }
    if (c.values.tcpMode == TcpClient) {
        ServerList servers;
        const Outcome listed = a.client.readServerList(*target, servers);
        if (listed != Outcome::Done)
            return report(a.client, listed);
        const bool any = std::any_of(servers.entries.begin(), servers.entries.end(),
                                     [](const ServerEntry &e) { return e.ip != 0; });
        if (!any) {
            printErr("Null Server IP!");
            return ExitRefused;
        }
    }
    if (needsNameQuery(c.record, c.values, target->serial())) {
        const QString name = c.values.host.trimmed().toUpper();
        const QString answer = queryHostName(name);
        if (answer.compare(name, Qt::CaseInsensitive) == 0) {
            printErr(texts::text(texts::HostNameUsed) + " (" + name + ")");
            return ExitRefused;
        }
    }
    applyEditor(c.record, c.values);
    const Outcome written =
        a.client.writeConfig(*target, c.record, a.parser.value("password"));
    if (written == Outcome::Done)
        printOut("Setting success! Please confirm PLC settings are the same.");
    return report(a.client, written);
}

int runSave(Args &a)
{
    if (a.positional.size() != 2)
        return usage("--save takes TARGET FILE");
    const auto target = targetArg(a.positional[0]);
    if (!target)
        return usage("the target is com:N or a dotted address");
    ConfigFile file;
    Outcome outcome = a.client.readConfig(*target, file.record);
    if (outcome != Outcome::Done)
        return report(a.client, outcome);
    // Older firmware may not know the list commands; the file then holds empty lists.
    for (auto readList : {+[](ModuleClient &c, const Target &t, ConfigFile &f) {
                              return c.readGrantList(t, f.grants);
                          },
                          +[](ModuleClient &c, const Target &t, ConfigFile &f) {
                              return c.readServerList(t, f.servers);
                          }}) {
        outcome = readList(a.client, *target, file);
        if (outcome == Outcome::NoResponse || outcome == Outcome::WrongPassword)
            return report(a.client, outcome);
        if (outcome != Outcome::Done)
            printErr("warning: " + a.client.lastMessage());
    }
    QString error;
    if (!WriteConfigFile(a.positional[1], file, a.client.codec(), &error)) {
        printErr(error);
        return ExitRefused;
    }
    printOut("Saved " + a.positional[1]);
    return ExitDone;
}

int runApply(Args &a)
{
    if (a.positional.size() != 2)
        return usage("--apply takes FILE TARGET");
    const auto target = targetArg(a.positional[1]);
    if (!target)
        return usage("the target is com:N or a dotted address");
    ConfigFile file;
    QString error;
    // Read the file before talking to the module, so a bad file changes nothing.
    ConfigFile loaded;
    if (!ReadConfigFile(a.positional[0], a.client.codec(), loaded, &error)) {
        printErr(error);
        return ExitRefused;
    }
    Outcome outcome = a.client.readConfig(*target, file.record);
    if (outcome != Outcome::Done)
        return report(a.client, outcome);
    ReadConfigFile(a.positional[0], a.client.codec(), file, &error);
    const QString password = a.parser.value("password");
    // The mode's list goes first: the module restarts once it takes the configuration.
    if (file.record.tcpMode == TcpClient)
        outcome = a.client.writeServerList(*target, file.servers, password);
    else
        outcome = a.client.writeGrantList(*target, file.grants, password);
    if (outcome != Outcome::Done)
        return report(a.client, outcome);
    file.record.marker = kRecordMarker;
    outcome = a.client.writeConfig(*target, file.record, password);
    if (outcome == Outcome::Done)
        printOut("Setting success! Please confirm PLC settings are the same.");
    return report(a.client, outcome);
}

int runPasswd(Args &a)
{
    if (a.positional.size() != 1)
        return usage("--passwd takes TARGET");
    const auto target = targetArg(a.positional[0]);
    if (!target)
        return usage("the target is com:N or a dotted address");
    if (!a.parser.isSet("old") || !a.parser.isSet("new"))
        return usage("--passwd needs --old and --new");
    const QString oldPw = a.parser.value("old"), newPw = a.parser.value("new");
    if (oldPw.size() > kPasswordMaxChars || newPw.size() > kPasswordMaxChars) {
        printErr("a password has at most 7 characters");
        return ExitRefused;
    }
    const Outcome outcome = a.client.changePassword(*target, oldPw, newPw);
    if (outcome == Outcome::Done)
        printOut(texts::text(texts::PasswordChanged));
    return report(a.client, outcome);
}

int runTest(Args &a)
{
    if (a.positional.size() != 1)
        return usage("--test takes TARGET");
    const auto target = targetArg(a.positional[0]);
    if (!target || target->serial())
        return usage("--test takes the module's address");
    ModuleRecord record;
    const Outcome outcome = a.client.readConfig(*target, record);
    if (outcome != Outcome::Done)
        return report(a.client, outcome);
    if (record.tcpMode == TcpClient) {
        printErr("a module in client mode cannot be tested");
        return ExitRefused;
    }
    QString detail;
    if (testThroughModule(target->ip, record.protocol, record.port, &detail)) {
        printOut("Test OK!");
        return ExitDone;
    }
    printErr(detail.isEmpty() ? "Test Fail!" : detail + " Test Fail!");
    return detail.isEmpty() || detail == "Connect Fail!" ? ExitNoResponse : ExitRefused;
}

int runLinkSpeed(Args &a)
{
    if (a.positional.size() != 2)
        return usage("--link-speed takes com:N auto|10");
    const auto target = targetArg(a.positional[0]);
    if (!target || !target->serial())
        return usage("--link-speed works on a COM port only (com:N)");
    const QString speed = a.positional[1].toLower();
    if (speed != "auto" && speed != "10")
        return usage("--link-speed takes auto or 10");
    const Outcome outcome = a.client.setLinkSpeed(target->com, speed == "auto");
    if (outcome == Outcome::Done)
        printOut(speed == "auto" ? "Link speed: auto-negotiation" : "Link speed: 10BASE-T");
    return report(a.client, outcome);
}

} // namespace

bool isCommandLine(const QStringList &arguments)
{
    for (const QString &arg : arguments)
        for (const QString &action : kActions)
            if (arg == "--" + action)
                return true;
    return false;
}

int runCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    platform::describeProgram(
        parser, "modcfg",
        "Finds PX-ENET modules and reads, changes, saves and restores their configuration.\n"
        "TARGET is com:N (a COM port of the port map) or the module's address.\n"
        "Without an action it opens its window.",
        {{ExitDone, "done"},
         {ExitRefused, "refused by a check (the message says why)"},
         {ExitUsage, "wrong usage"},
         {ExitNoResponse, "no response from the module"},
         {ExitWrongPassword, "wrong password"}});
    parser.addOptions({
        {"discover", "List the modules of the local network, of --remote ADDR or of --com N."},
        {{"com", "port"}, "COM port to read the module from.", "N"},
        {"remote", "Address to probe instead of the local network's broadcast.", "ADDR"},
        {"json", "Print each module as one line of JSON."},
        {"set", "TARGET KEY=VALUE...: change settings (host, ip, mask, gateway, dhcp, protocol, "
                "port, baud, params, remark, internet, mode, mylinkip)."},
        {"password", "The module password for writes.", "P"},
        {"save", "TARGET FILE: save the module's configuration to a .CFG file."},
        {"apply", "FILE TARGET: write a .CFG file to the module."},
        {"passwd", "TARGET: change the module password (--old, --new)."},
        {"old", "Current password.", "O"},
        {"new", "New password (empty clears it).", "N"},
        {"test", "TARGET: test the PLC link through the module."},
        {"link-speed", "com:N auto|10: set the module's Ethernet link speed."},
        {"config-dir", "Read settings and the port map under DIR/Oltan.", "DIR"},
    });
    parser.addPositionalArgument("args", "Targets, files and KEY=VALUE pairs of the action.");
    if (!parser.parse(arguments))
        return usage(parser.errorText());
    if (parser.isSet("help")) {
        printOut(parser.helpText());
        return ExitDone;
    }
    if (parser.isSet("version")) {
        printOut(QCoreApplication::applicationName() + ' ' + QCoreApplication::applicationVersion());
        return ExitDone;
    }
    QStringList chosen;
    for (const QString &action : kActions)
        if (parser.isSet(action))
            chosen << action;
    if (chosen.size() != 1)
        return usage("choose one of --discover, --set, --save, --apply, --passwd, --test, "
                     "--link-speed");
    ModuleClient client(codecFromSettings());
    client.setShowMessages(false);
    Args args{parser, parser.positionalArguments(), client};
    static const std::map<QString, int (*)(Args &)> kRun{
        {"discover", runDiscover}, {"set", runSet},       {"save", runSave},
        {"apply", runApply},       {"passwd", runPasswd}, {"test", runTest},
        {"link-speed", runLinkSpeed}};
    return kRun.at(chosen.first())(args);
}

} // namespace modcfg
