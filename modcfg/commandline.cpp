/*
 * Runs the program as a command-line tool: one action chosen by option (--discover, --set, --save,
 * --apply, --passwd, --test or --link-speed) works on one target, given as com:N or a module
 * address, and ends with an exit status. runCommandLine strips secret options given without a
 * value, parses the rest, checks that exactly one action is set and dispatches to its run function
 * through Args, which carries the parser, the positional arguments, one ModuleClient and the
 * resolved password. The client's own message display is turned off, so failures reach stderr only
 * through report and printErr, while results go to stdout. Each write checks the target, the
 * password source and the values before anything is sent.
 */
#include "modcfg/commandline.h"

#include "modcfg/cfgfile.h"
#include "modcfg/client.h"
#include "modcfg/discovery.h"
#include "modcfg/namequery.h"
#include "modcfg/texts.h"

#include "platform/programinfo.h"

#include <QCommandLineParser>
#include <QFile>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>

#include <termios.h>
#include <unistd.h>

namespace modcfg {

namespace {

// The action names, without their leading dashes; both isCommandLine and the one-action check in
// runCommandLine go through this list in this order.
const QStringList kActions{"discover", "set", "save", "apply", "passwd", "test", "link-speed"};

// Empty text prints nothing, so callers can pass a message that may be empty; CRLF pairs in
// message texts become plain line ends.
void printErr(const QString &text)
{
    if (!text.isEmpty())
        std::fprintf(stderr, "modcfg: %s\n", qPrintable(QString(text).replace("\r\n", "\n")));
}

// Flushed after every line, so a reader of a pipe sees each line as soon as it is printed.
void printOut(const QString &text)
{
    std::fprintf(stdout, "%s\n", qPrintable(text));
    std::fflush(stdout);
}

// The Outcome value itself is the exit status; the help text in runCommandLine names the statuses.
int exitOf(Outcome outcome)
{
    return int(outcome);
}

// Prints the reason with a pointer to --help and returns the usage status, so callers can return
// it directly.
int usage(const QString &why)
{
    printErr(why + " (see --help)");
    return ExitUsage;
}

// --- discovery output ----------------------------------------------------------------------

QJsonObject moduleJson(const ModuleRecord &r, const ModuleEntry &e)
{
    // Name and remark are trimmed of padding; the port passes through quint16, so only its low 16
    // bits, read unsigned (0..65535), reach the JSON.
    return QJsonObject{
        {"name", r.host.trimmed()},
        {"ip", e.ipText},
        {"mask", LongToIp(r.mask)},
        {"gateway", LongToIp(r.gateway)},
        {"mac", macText(r.mac)},
        {"protocol", r.protocol},
        {"protocolName", protocolName(r.protocol)},
        {"port", int(quint16(r.port))},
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

// Prints the same rows the module grid would build, in the order gridRows gives for ColName: one
// compact JSON object per line, or a fixed-width table.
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
    // A negative field width left-aligns and pads, e.g. "Module Name" takes 17 columns; the remark
    // is last and unpadded.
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
    // The module's record as read from the target; handlers check against it, such as the firmware
    // version for Modbus UDP.
    ModuleRecord record;
    // Editor values filled from the record first, so every key not given keeps the module's
    // current value.
    EditorValues values;
    // The four flags record which keys were given, so reconcile can tell a chosen value from one
    // inherited from the module.
    bool portGiven = false;
    bool dhcpGiven = false;
    bool protocolGiven = false;
    bool modeGiven = false;
};

// Case-insensitive after trimming; on an unknown word it returns false and leaves *out as it was.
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

// IpToLong writes *out even when the text is not an address; only the returned flag says whether
// it is usable.
bool parseAddress(const QString &v, quint32 *out)
{
    bool ok = false;
    *out = IpToLong(v, &ok);
    return ok;
}

// Spaces, hyphens and underscores are dropped before lookup, so "Modbus-TCP" and "modbus_tcp" both
// become "modbustcp" and give 2; anything else is tried as a code, so "2" gives 2 and "5" gives
// -1.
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

// Built once; each handler returns an empty string on success or the message that stops --set.
const std::map<QString, KeyHandler> &keyHandlers()
{
    static const std::map<QString, KeyHandler> kHandlers{
        {"host", [](SetContext &c, const QString &v) -> QString {
             // The message states the limit as 15 characters; the check uses kHostMaxChars.
             if (v.size() > kHostMaxChars)
                 return "host takes at most 15 characters";
             c.values.host = v;
             return {};
         }},
        {"ip", [](SetContext &c, const QString &v) -> QString {
             if (!parseAddress(v, &c.values.ip))
                 return "ip takes a dotted address";
             // An address turns DHCP off unless dhcp came earlier; a later dhcp key sets it again
             // anyway, so an explicit dhcp wins in either order.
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
             // The firmware check uses the record read from the module, so Modbus UDP is refused
             // for modules whose firmware does not offer it.
             if (code == ProtoModbusUdp && !offersModbusUdp(c.record))
                 return "Modbus UDP needs firmware 1.4.9 or later";
             c.protocolGiven = true;
             c.values.protocolPosition = protocolPositionOfCode(code);
             // Choosing a protocol drops the module's current serial format, so reconcile decides
             // the parameters.
             c.values.keepSerialFormat = false;
             return {};
         }},
        {"port", [](SetContext &c, const QString &v) -> QString {
             // wholeNumber yields no value outside 1..65535 or for text that is not a whole
             // number.
             const auto port = wholeNumber(v, 1, 65535);
             if (!port)
                 return "port takes a whole number from 1 to 65535";
             c.values.port = *port;
             c.portGiven = true;
             return {};
         }},
        {"baud", [](SetContext &c, const QString &v) -> QString {
             // Exact text match, so "09600" or " 9600" is refused.
             if (!QStringList{"4800", "9600", "19200", "38400"}.contains(v))
                 return "baud takes 4800, 9600, 19200 or 38400";
             c.values.baudRate = v.toInt();
             return {};
         }},
        {"params", [](SetContext &c, const QString &v) -> QString {
             // Input is uppercased, so "8,n,1" is found; 7,E,1 is handled on its own as position 0
             // of the list that includes it, while the other entries are looked up in the list
             // without it.
             const int position = paramEntries(false).indexOf(v.toUpper());
             c.values.keepSerialFormat = false;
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
             // Lookup is lowercased; the names and the digits 0, 1 and 2 are aliases for the same
             // three modes.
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
    // Works on the values after all keys were applied, so the result does not depend on the order
    // the keys were given.
    EditorValues &v = c.values;
    // A protocol the editor's list does not know stays as the module has it.
    auto codeOf = [&c](int position) {
        return isListedProtocolPosition(position) ? protocolCodeOfPosition(position)
                                                  : int(c.record.protocol);
    };
    // Example: protocol=modbus-tcp given on a module in client mode, mode not given, sets server
    // mode, and with no port given, port 502.
    int code = codeOf(v.protocolPosition);
    bool modbus = code == ProtoModbusTcp || code == ProtoModbusUdp;
    if (modbus && v.tcpMode != TcpServer) {
        // If mode was given but protocol was not, the module's Modbus protocol yields: position 0
        // is taken and counted as a chosen protocol, so the port default below applies.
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
    // Recomputed because the block above may have changed the protocol position.
    code = codeOf(v.protocolPosition);
    modbus = code == ProtoModbusTcp || code == ProtoModbusUdp;
    // The default port applies only when a protocol was chosen or forced and no port key was
    // given; a module keeping its protocol keeps its port.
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
    // Parser and client are borrowed from runCommandLine and live for the whole action.
    QCommandLineParser &parser;
    QStringList positional;
    ModuleClient &client;
    QString password;              // for writes: --password, its prompt or --password-file
    QStringList prompted;          // options given without a value: asked on the terminal
};

std::optional<Target> targetArg(const QString &text)
{
    return Target::parse(text);
}

// A target that names no single module (a broadcast, multicast or unspecified address) would
// reach every module at once, password and all: refused before anything is sent.
int refuseTarget(const Target &target)
{
    // Serial targets carry no address, so only network targets are checked; a nonzero result is
    // the exit status of the refusal.
    if (target.serial())
        return ExitDone;
    const QString why = notModuleAddress(target.ip);
    return why.isEmpty() ? ExitDone : usage(why);
}

// Reads a password from the terminal without echoing it; nullopt when stdin is no terminal.
std::optional<QString> promptPassword(const char *label)
{
    // No terminal means nothing can be asked; callers turn nullopt into a usage error.
    if (!::isatty(STDIN_FILENO))
        return std::nullopt;
    // Echo goes off before the prompt shows, so nothing typed after it is ever echoed.
    termios old{};
    // If the terminal settings cannot be read, the prompt still shows but echo stays on.
    const bool quiet = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (quiet) {
        termios silent = old;
        // TCSAFLUSH also discards input typed before the prompt, so it cannot be taken as the
        // password.
        silent.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    std::fprintf(stderr, "%s", label);
    std::fflush(stderr);
    // At most 255 bytes of the line are read; a longer line leaves its rest unread in stdin.
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, stdin) != nullptr;
    if (quiet)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // The user's Enter was not echoed, so a line end is printed to keep later output off the
    // prompt line.
    std::fprintf(stderr, "\n");
    if (!got)
        return QString();
    QString text = QString::fromLocal8Bit(line);
    while (text.endsWith('\n') || text.endsWith('\r'))
        text.chop(1);
    return text;
}

// The first line of a password file, without its line end.
std::optional<QString> passwordFromFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = "cannot read the password file " + path + ": " + file.errorString();
        return std::nullopt;
    }
    // Only the first line is read, capped in length; an empty file gives an empty password.
    QString text = QString::fromLocal8Bit(file.readLine(256));
    while (text.endsWith('\n') || text.endsWith('\r'))
        text.chop(1);
    return text;
}

// Where --password, --old and --new are given without a value (the last argument, or followed
// by another option), they are asked for on the terminal: their names go to `prompted`.
QStringList takePromptedOptions(const QStringList &arguments, QStringList *prompted)
{
    QStringList out;
    // The program name is skipped; e.g. "modcfg --passwd com:1 --old --new" puts old and new into
    // prompted and passes "modcfg --passwd com:1" on.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &arg = arguments[i];
        const bool secret = arg == "--password" || arg == "--old" || arg == "--new";
        // Removing these options keeps the parser from failing on a missing value; a value
        // starting with a single dash still counts as a value.
        if (i > 0 && secret && (i + 1 == arguments.size() || arguments[i + 1].startsWith("--"))) {
            *prompted << arg.mid(2);
            continue;
        }
        out << arg;
    }
    return out;
}

// The write password: --password P, --password alone on a terminal, or --password-file FILE.
// Returns ExitDone, or the exit status of a refusal (already reported).
int resolvePassword(Args &a)
{
    const bool prompt = a.prompted.contains("password");
    // The three sources exclude each other; more than one is a usage error.
    const int sources = int(a.parser.isSet("password")) + int(prompt) +
                        int(a.parser.isSet("password-file"));
    if (sources > 1)
        return usage("give the password once: --password, or --password-file FILE");
    if (a.parser.isSet("password")) {
        a.password = a.parser.value("password");
    } else if (prompt) {
        const auto typed = promptPassword("Password: ");
        if (!typed)
            return usage("--password needs a value when no terminal can ask for it "
                         "(or use --password-file FILE)");
        a.password = *typed;
    } else if (a.parser.isSet("password-file")) {
        QString error;
        const auto read = passwordFromFile(a.parser.value("password-file"), &error);
        if (!read) {
            printErr(error);
            return ExitRefused;
        }
        a.password = *read;
    }
    // With no source at all the password stays empty and the write goes ahead with it.
    return ExitDone;
}

// Messages are shown only here, since the client's own display is turned off in runCommandLine.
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
        // The serial read fills the same list the network probe would, so printing is the same.
        const auto com = wholeNumber(a.parser.value("com"), 1, 16);
        if (!com)
            return usage("--com takes a whole number from 1 to 16");
        const Outcome outcome = readSerialModule(*com, list, a.client);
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
        // Without --remote, the local network's address to probe comes from intranetTarget.
        target = intranetTarget();
    }
    QString message;
    ProbeStats stats;
    if (probeNetwork(target, list, a.client.codec(), &message, &stats) != Outcome::Done) {
        printErr(message);
        return ExitRefused;
    }
    // The summary goes to stderr, so stdout holds only the list, which keeps --json output
    // parseable.
    printErr(shortAnswerMessage(stats, true));
    printModules(list, json);
    // A probe that finds no module exits with the no-response status, not success.
    return list.foundCount() > 0 ? ExitDone : ExitNoResponse;
}

int runSet(Args &a)
{
    if (a.positional.isEmpty())
        return usage("--set needs a target");
    const auto target = targetArg(a.positional.first());
    if (!target)
        return usage("the target is com:N or a dotted address");
    // The target and the password are settled before anything is read, so a refused target never
    // prompts.
    if (const int refused = refuseTarget(*target))
        return refused;
    const QStringList pairs = a.positional.mid(1);
    if (pairs.isEmpty())
        return usage("--set needs KEY=VALUE pairs");
    if (const int refused = resolvePassword(a))
        return refused;
    SetContext c;
    // The module is read first; its record fills the values, so unnamed settings are written back
    // unchanged.
    const Outcome read = a.client.readConfig(*target, c.record);
    if (read != Outcome::Done)
        return report(a.client, read);
    GrantIpList grants;
    c.values = editorValuesOf(c.record, grants);
    for (const QString &pair : pairs) {
        const qsizetype eq = pair.indexOf('=');
        // Without '=' eq is -1 and left() gives the whole text; the eq check below refuses it, as
        // it refuses an empty key such as "=5".
        const auto handler = keyHandlers().find(pair.left(eq).toLower());
        if (eq <= 0 || handler == keyHandlers().end())
            return usage("unknown key in " + pair);
        // The value is everything after the first '=', so a value may itself contain '='.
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
    // Client mode needs a server to connect to: the module's stored server list must hold at least
    // one nonzero address, since --set cannot change that list.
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
        // A reply carrying the same name, in any case, means another machine uses it.
        if (answer.compare(name, Qt::CaseInsensitive) == 0) {
            printErr(texts::text(texts::HostNameUsed) + " (" + name + ")");
            return ExitRefused;
        }
    }
    // Only now are the values folded into the record that is written.
    applyEditor(c.record, c.values);
    const Outcome written = a.client.writeConfig(*target, c.record, a.password);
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
    if (const int refused = refuseTarget(*target))
        return refused;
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
        // A silent module or a wrong password ends the save; any other list failure is reported as
        // a warning and the save goes on.
        if (outcome == Outcome::NoResponse || outcome == Outcome::WrongPassword)
            return report(a.client, outcome);
        if (outcome != Outcome::Done)
            printErr("warning: " + a.client.lastMessage());
    }
    QString error;
    // Nothing is written to the file before both reads ended.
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
    if (const int refused = refuseTarget(*target))
        return refused;
    if (const int refused = resolvePassword(a))
        return refused;
    // The file is read once and checked by the editor's rules before the module hears of it.
    const QString path = a.positional[0];
    QByteArray bytes;
    ConfigFile loaded;
    QString error;
    // A file that cannot be read or decoded is refused before the module is contacted.
    if (!ReadConfigBytes(path, bytes, &error) ||
        !decodeConfigFile(bytes, a.client.codec(), loaded, &error)) {
        printErr(path + ": " + error);
        return ExitRefused;
    }
    if (const QString refusal = checkConfigFile(loaded); !refusal.isEmpty()) {
        printErr(path + ": " + refusal);
        return ExitRefused;
    }
    ModuleRecord module;
    Outcome outcome = a.client.readConfig(*target, module);
    if (outcome != Outcome::Done)
        return report(a.client, outcome);
    // The firmware check needs the module's version, so it follows the read.
    if (loaded.record.protocol == ProtoModbusUdp && !offersModbusUdp(module)) {
        printErr(path + ": protocol: Modbus UDP needs firmware 1.4.9 or later, the module has " +
                 versionText(module));
        return ExitRefused;
    }
    // The file's fields over the module's record (its MAC and status stay), then the editor's
    // OK: the same record the window would send after File > Open.
    ConfigFile file;
    file.record = module;
    // The same bytes decode without error this time, since they already decoded into loaded, so
    // the result is not checked.
    decodeConfigFile(bytes, a.client.codec(), file, nullptr);
    const EditorValues values = editorValuesOf(file.record, file.grants);
    if (needsNameQuery(module, values, target->serial())) {
        const QString name = values.host.trimmed().toUpper();
        if (queryHostName(name).compare(name, Qt::CaseInsensitive) == 0) {
            printErr(texts::text(texts::HostNameUsed) + " (" + name + ")");
            return ExitRefused;
        }
    }
    applyEditor(file.record, values);
    // The mode's list goes first: the module restarts once it takes the configuration.
    if (file.record.tcpMode == TcpClient)
        outcome = a.client.writeServerList(*target, file.servers, a.password);
    else
        outcome = a.client.writeGrantList(*target, file.grants, a.password);
    if (outcome != Outcome::Done)
        return report(a.client, outcome);
    // The configuration is written only if the list write succeeded.
    outcome = a.client.writeConfig(*target, file.record, a.password);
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
    if (const int refused = refuseTarget(*target))
        return refused;
    // Each password from its option, the terminal (option without a value), or for the old
    // one --password-file.
    QString oldPw, newPw;
    if (a.parser.isSet("old")) {
        oldPw = a.parser.value("old");
    } else if (a.prompted.contains("old")) {
        const auto typed = promptPassword("Old password: ");
        if (!typed)
            return usage("--old needs a value when no terminal can ask for it");
        oldPw = *typed;
    } else if (a.parser.isSet("password-file")) {
        // resolvePassword also refuses --password given together with --password-file.
        if (const int refused = resolvePassword(a))
            return refused;
        oldPw = a.password;
    } else {
        return usage("--passwd needs --old and --new");
    }
    if (a.parser.isSet("new")) {
        newPw = a.parser.value("new");
    } else if (a.prompted.contains("new")) {
        const auto typed = promptPassword("New password: ");
        // The confirmation is asked only after the first password was read.
        const auto again = typed ? promptPassword("Confirm password: ") : std::nullopt;
        if (!typed || !again)
            return usage("--new needs a value when no terminal can ask for it");
        if (*typed != *again) {
            printErr("the new password and its confirmation differ");
            return ExitRefused;
        }
        newPw = *typed;
    } else {
        return usage("--passwd needs --old and --new");
    }
    // The length is checked here so a longer password is refused with a message rather than sent.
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
    // The PLC test goes over the network, so a COM target is a usage error.
    if (!target || target->serial())
        return usage("--test takes the module's address");
    if (const int refused = refuseTarget(*target))
        return refused;
    ModuleRecord record;
    // The module's record supplies the protocol and port the test uses.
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
    // A connect failure or no detail counts as no response; any other detail, such as an
    // untestable protocol, is a refusal.
    return detail.isEmpty() || detail == "Connect Fail!" ? ExitNoResponse : ExitRefused;
}

int runLinkSpeed(Args &a)
{
    if (a.positional.size() != 2)
        return usage("--link-speed takes com:N auto|10");
    const auto target = targetArg(a.positional[0]);
    if (!target || !target->serial())
        return usage("--link-speed works on a COM port only (com:N)");
    // Case is ignored, so "AUTO" is accepted.
    const QString speed = a.positional[1].toLower();
    if (speed != "auto" && speed != "10")
        return usage("--link-speed takes auto or 10");
    const Outcome outcome = a.client.setLinkSpeed(target->com, speed == "auto");
    if (outcome == Outcome::Done)
        printOut(speed == "auto" ? "Link speed: auto-negotiation" : "Link speed: 10BASE-T");
    return report(a.client, outcome);
}

} // namespace

// Any argument equal to "--" plus an action name selects command-line mode; "--set=x" or an action
// name without dashes does not.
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
        {"password", "The module password for writes; without a value it is asked for on the "
                     "terminal (others can read a command line in the process list).", "P"},
        {"password-file", "Read the module password from the first line of FILE.", "FILE"},
        {"save", "TARGET FILE: save the module's configuration to a .CFG file."},
        {"apply", "FILE TARGET: write a .CFG file to the module."},
        {"passwd", "TARGET: change the module password (--old, --new)."},
        {"old", "Current password; without a value it is asked for on the terminal.", "O"},
        {"new", "New password (empty clears it); without a value it is asked for.", "N"},
        {"test", "TARGET: test the PLC link through the module."},
        {"link-speed", "com:N auto|10: set the module's Ethernet link speed."},
        {"config-dir", "Read settings and the port map under DIR/Oltan.", "DIR"},
    });
    parser.addPositionalArgument("args", "Targets, files and KEY=VALUE pairs of the action.");
    QStringList prompted;
    // Secret options without a value are removed before parsing and remembered in prompted.
    if (!parser.parse(takePromptedOptions(arguments, &prompted)))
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
    // No action and two actions are both usage errors, as are help and version combined with
    // nothing else only after they were handled above.
    if (chosen.size() != 1)
        return usage("choose one of --discover, --set, --save, --apply, --passwd, --test, "
                     "--link-speed");
    ModuleClient client(codecFromSettings());
    // Texts stay in lastMessage; report prints them to stderr.
    client.setShowMessages(false);
    Args args{parser, parser.positionalArguments(), client, QString(), prompted};
    static const std::map<QString, int (*)(Args &)> kRun{
        {"discover", runDiscover}, {"set", runSet},       {"save", runSave},
        {"apply", runApply},       {"passwd", runPasswd}, {"test", runTest},
        {"link-speed", runLinkSpeed}};
    // chosen holds exactly one name from kActions, and kRun has an entry for each of the seven, so
    // at() always finds it.
    return kRun.at(chosen.first())(args);
}

} // namespace modcfg
