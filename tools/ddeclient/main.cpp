// ddeclient: reaches a data-exchange server from the shell: list services and topics,
// request, poke, execute, and follow items with advise links.
//
// Exit status: 0 done, 1 the service or topic is not there, 2 wrong usage, 3 the server
// refused or had no data, 4 no answer in time or the conversation was lost.

#include "dde/dde.h"
#include "platform/programinfo.h"
#include "tools/common/clioutput.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

using namespace dde;

namespace {

// These are the process exit statuses, listed in the same order as in the help given to
// describeProgram.
enum Exit { Done = 0, Missing = 1, Usage = 2, Refused = 3, Lost = 4 };

// Written only by the SIGINT and SIGTERM handlers installed in advise, hence volatile
// sig_atomic_t, and polled by advise's timer.
volatile std::sig_atomic_t g_interrupted = 0;
bool g_json = false;
// Set once a write of the output failed (its reader gone, or a full disk); nothing more is
// written and an advise loop ends.
bool g_outputEnded = false;

// One line of output: plain text, or with --json one object (keys in this order: topic,
// item, value, time) per line.
void printLine(const QByteArray &plain, const QJsonObject &json)
{
    // Once a write has failed, every later line is dropped, advise updates included.
    if (g_outputEnded)
        return;
    if (g_json)
        std::printf("%s\n", QJsonDocument(json).toJson(QJsonDocument::Compact).constData());
    else
        std::printf("%s\n", plain.constData());
    const auto flushed = clioutput::flush();
    if (flushed == clioutput::Flushed::Ok)
        return;
    // errno is saved right after the flush, before anything else can overwrite it, so the message
    // reports the write's own error.
    const int why = errno;
    g_outputEnded = true;
    // A reader that left (`ddeclient advise ... | head -1`) ends the run quietly.
    if (flushed == clioutput::Flushed::Failed)
        std::fprintf(stderr, "ddeclient: cannot write the output: %s\n", std::strerror(why));
}

// An item's value as a line; `stamped` adds the time (UTC) to a JSON line.
void printValue(const QByteArray &topic, const QByteArray &item, const QByteArray &value,
                bool stamped)
{
    // The JSON values are decoded from the local encoding, while the plain line keeps the raw
    // bytes.
    QJsonObject o{{"topic", QString::fromLocal8Bit(topic)},
                  {"item", QString::fromLocal8Bit(item)},
                  {"value", QString::fromLocal8Bit(value)}};
    // Only advise passes stamped, so request lines in JSON carry no time.
    if (stamped)
        o["time"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    // The plain form is the three parts joined by single spaces, e.g. "PLC D0 42".
    printLine(topic + ' ' + item + ' ' + value, o);
}

// A poke value is a number: decimal with an optional sign, or H and hexadecimal digits.
bool isNumber(const QString &text)
{
    // Compiled once. "-12", "+7" and "H1F" match; "1.5", "0x1F" and a bare "H" do not.
    static const QRegularExpression number(QStringLiteral("^([-+]?[0-9]+|[Hh][0-9A-Fa-f]+)$"));
    return number.match(text).hasMatch();
}

// Returns code so that callers can print and exit in one statement: return fail(...).
int fail(int code, const QString &message)
{
    std::fprintf(stderr, "ddeclient: %s\n", qPrintable(message));
    return code;
}

// Text of CF_TEXT data: up to its zero byte.
QByteArray textOf(const QByteArray &data)
{
    // "42\0junk" gives "42"; data without a zero byte comes back whole.
    const qsizetype zero = data.indexOf('\0');
    return zero < 0 ? data : data.left(zero);
}

// Holds one client-only instance and at most one conversation. Either wild is used, or open
// followed by any number of transact calls. The instance's callback prints advise data and records
// a disconnect.
class Session
{
public:
    Session(const QByteArray &service, int timeoutMs) : m_service(service), m_timeout(timeoutMs)
    {
        // The callback captures this and reads m_topic, which open sets, so updates name the topic
        // of the open conversation.
        initialize(&m_id,
                   [this](uint type, uint, HCONV, HSZ, HSZ item, HDDEDATA data, quintptr,
                          quintptr) -> HDDEDATA {
                       // Each update is printed with its time and the item name taken from its
                       // handle, then acknowledged with DDE_FACK.
                       if (type == XTYP_ADVDATA) {
                           printValue(m_topic, queryString(m_id, item), textOf(getData(data)),
                                      true);
                           return DDE_FACK;
                       }
                       // Only recorded here; advise's timer sees it through lost() and ends the
                       // loop.
                       if (type == XTYP_DISCONNECT)
                           m_lost = true;
                       return 0;
                   },
                   APPCMD_CLIENTONLY);
    }
    ~Session() { uninitialize(m_id); }

    QList<QPair<QByteArray, QByteArray>> wild(const QByteArray &service)
    {
        // An empty name passes 0, which the services command uses to ask every running service.
        // The result is a list of (service, topic) pairs.
        const HSZ s = service.isEmpty() ? 0 : createStringHandle(m_id, service);
        auto pairs = wildConnect(m_id, s, 0, m_timeout);
        if (s)
            freeStringHandle(m_id, s);
        return pairs;
    }

    // Opens the conversation; on failure prints why and returns the exit status.
    int open(const QByteArray &topic)
    {
        m_topic = topic;
        const HSZ s = createStringHandle(m_id, m_service), t = createStringHandle(m_id, topic);
        // A null handle means the name was rejected, which the message ties to its length.
        if (!s || !t)
            return fail(Usage, "service and topic names take 1 to 255 characters");
        m_conv = connect(m_id, s, t, m_timeout);
        if (m_conv)
            return Done;
        // A timeout gives status 4. Otherwise a wild connect to the service tells "not running"
        // (no pairs) apart from "no such topic"; both give status 1.
        if (getLastError(m_id) == DMLERR_TIMEOUT)
            return fail(Lost, QStringLiteral("service \"%1\" did not answer")
                                  .arg(QString::fromLocal8Bit(m_service)));
        if (wild(m_service).isEmpty())
            return fail(Missing, QStringLiteral("service \"%1\" is not running")
                                     .arg(QString::fromLocal8Bit(m_service)));
        return fail(Missing, QStringLiteral("service \"%1\" has no topic \"%2\"")
                                 .arg(QString::fromLocal8Bit(m_service),
                                      QString::fromLocal8Bit(topic)));
    }

    // Runs one transaction; returns the data (request) and the exit status through `code`.
    QByteArray transact(uint type, const QByteArray &item, const QByteArray &data, int *code,
                        uint format = CF_TEXT)
    {
        // execute passes an empty item and so sends a 0 handle.
        const HSZ i = item.isEmpty() ? 0 : createStringHandle(m_id, item);
        uint status = 0;
        const HDDEDATA r = clientTransaction(m_id, data, m_conv, i, format, type, m_timeout,
                                             &status);
        if (i)
            freeStringHandle(m_id, i);
        QByteArray out;
        // Only a request's result holds data to copy and free; for the other types a non-null
        // result just means success.
        if (type == XTYP_REQUEST && r) {
            out = getData(r);
            freeDataHandle(r);
        }
        // With no result, DMLERR_NOTPROCESSED gives Refused (3) and any other error, such as a
        // timeout, gives Lost (4).
        const uint error = r ? uint(DMLERR_NO_ERROR) : getLastError(m_id);
        *code = r ? Done
                  : (error == DMLERR_NOTPROCESSED ? Refused : Lost);
        return out;
    }

    bool lost() const { return m_lost; }

private:
    QByteArray m_service;
    int m_timeout;
    quint32 m_id = 0;
    HCONV m_conv = 0;
    QByteArray m_topic;
    bool m_lost = false;
};

// Starts a link for each item and prints its value as it stands, then every update until
// interrupted or `seconds` are over. An item without a link reports itself and the others
// go on; the status is then that item's.
int advise(Session &session, const QByteArray &topic, const QStringList &items, int seconds)
{
    // Holds the code of the last item that failed. For items X (refused) then Y (no answer), the
    // result is 4.
    int status = Done;
    QStringList started;
    for (const QString &item : items) {
        int code = Done;
        session.transact(XTYP_ADVSTART, item.toLocal8Bit(), {}, &code);
        if (code != Done) {
            status = fail(code, code == Refused ? QStringLiteral("no advise link for \"%1\" on "
                                                                  "topic \"%2\"")
                                                      .arg(item, QString::fromLocal8Bit(topic))
                                                : QStringLiteral("no answer to the advise start of \"%1\"")
                                                      .arg(item));
            // A failed item is not requested, and it gets no advise stop later.
            continue;
        }
        started << item;
        // Requesting right after the link starts prints the current value at once. A failed
        // request prints nothing and leaves status as it is.
        const QByteArray now = session.transact(XTYP_REQUEST, item.toLocal8Bit(), {}, &code);
        if (code == Done)
            printValue(topic, item.toLocal8Bit(), textOf(now), true);
        // Goes to stderr so that stdout carries only values.
        std::fprintf(stderr, "advising %s %s\n", topic.constData(), qPrintable(item));
    }
    if (started.isEmpty())
        return status;
    // The handlers are installed only once there is a loop to end, and they just set the flag.
    // Captureless lambdas convert to plain function pointers.
    std::signal(SIGINT, [](int) { g_interrupted = 1; });
    std::signal(SIGTERM, [](int) { g_interrupted = 1; });
    QElapsedTimer clock;
    clock.start();
    QTimer tick;
    // Checked every 50 ms, so --seconds 3 quits at the first tick with 3000 ms or more elapsed, up
    // to about 50 ms late. A zero for seconds means no limit.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (!g_outputEnded && clioutput::readerGone())
            g_outputEnded = true;
        if (g_interrupted || g_outputEnded || session.lost()
            || (seconds > 0 && clock.elapsed() >= seconds * 1000))
            QCoreApplication::quit();
    });
    tick.start(50);
    QCoreApplication::exec();
    // A lost conversation skips the advise stops and returns 4, overriding any earlier status.
    if (session.lost())
        return fail(Lost, "the server ended the conversation");
    int code = Done;
    // The advise stops' results are ignored, so the status stays the one from starting the links.
    for (const QString &item : started)
        session.transact(XTYP_ADVSTOP, item.toLocal8Bit(), {}, &code);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before any output, so a reader that leaves makes a write fail with EPIPE instead
    // of killing the program mid-run.
    clioutput::ignoreBrokenPipe();
    platform::useLeanEventLoop();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    platform::describeProgram(parser, "ddeclient",
        "Talks to a data-exchange server.\n\n"
        "Commands:\n"
        "  services                  list the running services\n"
        "  topics                    list the service's topics\n"
        "  request TOPIC ITEM        print the item's text\n"
        "  poke TOPIC ITEM VALUE     write a number to the item (\"--\" before a negative one)\n"
        "  execute TOPIC CMD         send a command\n"
        "  advise TOPIC ITEM...      print \"TOPIC ITEM value\" now and for every update\n\n"
        "A poke value is a decimal or H-hexadecimal number; anything else is refused before\n"
        "it is sent, unless --text says to send it as it is.",
        {{Done, "done"}, {Missing, "the service or topic is not there"}, {Usage, "wrong usage"},
         {Refused, "the server refused or had no data"},
         {Lost, "no answer in time or the conversation was lost"}});
    const QCommandLineOption serviceOpt("service", "Service name (default ddecoreer).", "NAME",
                                        "ddecoreer");
    const QCommandLineOption timeoutOpt("timeout", "Answer timeout in ms (default 5000).", "MS",
                                        "5000");
    // Zero means advise runs until interrupted, its reader leaves or the conversation ends.
    const QCommandLineOption secondsOpt("seconds", "advise: stop after N seconds.", "N", "0");
    const QCommandLineOption formatOpt("format", "request: format number (default 1, text).",
                                       "N", "1");
    const QCommandLineOption rawOpt("raw", "request: write the data as it came, zero byte and "
                                           "all, with no line end.");
    const QCommandLineOption textOpt("text", "poke: send the value as it is, number or not.");
    const QCommandLineOption jsonOpt("json", "services, topics, request, advise: one JSON object "
                                             "per line; advised values carry their time (UTC).");
    parser.addOptions({serviceOpt, timeoutOpt, secondsOpt, formatOpt, rawOpt, textOpt, jsonOpt});
    parser.addPositionalArgument("command", "services, topics, request, poke, execute, advise");
    if (int code = 0; !platform::parseCommandLine(parser, &code))
        return code;

    const QStringList args = parser.positionalArguments();
    bool ok = false;
    const int timeout = parser.value(timeoutOpt).toInt(&ok);
    if (!ok || timeout <= 0)
        return fail(Usage, "--timeout takes milliseconds");
    const int seconds = parser.value(secondsOpt).toInt(&ok);
    if (!ok || seconds < 0)
        return fail(Usage, "--seconds takes a count");
    const uint format = parser.value(formatOpt).toUInt(&ok);
    // Format numbers must fit in 16 bits, and 0 is rejected.
    if (!ok || format == 0 || format > 0xFFFF)
        return fail(Usage, "--format takes a format number 1 to 65535");
    if (args.isEmpty())
        return fail(Usage, "name a command (see --help)");
    const QString command = args.first();
    g_json = parser.isSet(jsonOpt);
    const QByteArray service = parser.value(serviceOpt).toLocal8Bit();

    // Counts the arguments after the command name. "advise T A B" gives n = 3, within advise's 2
    // or more.
    struct Shape {
        const char *name;
        int minArgs, maxArgs; // after the command, -1 = any number
    };
    static const Shape shapes[] = {{"services", 0, 0}, {"topics", 0, 0}, {"request", 2, 2},
                                   {"poke", 3, 3},     {"execute", 2, 2}, {"advise", 2, -1}};
    const Shape *shape = nullptr;
    for (const Shape &s : shapes)
        if (command == QLatin1String(s.name))
            shape = &s;
    const int n = int(args.size()) - 1;
    if (!shape)
        return fail(Usage, QStringLiteral("unknown command \"%1\"").arg(command));
    if (n < shape->minArgs || (shape->maxArgs >= 0 && n > shape->maxArgs))
        return fail(Usage, QStringLiteral("wrong number of arguments for %1").arg(command));

    // Created only after every usage check has passed, so wrong usage exits with 2 without
    // starting an instance.
    Session session(service, timeout);
    if (command == "services" || command == "topics") {
        // topics asks the named service; services passes an empty name to ask all of them.
        const auto pairs = session.wild(command == "topics" ? service : QByteArray());
        if (command == "topics" && pairs.isEmpty())
            return fail(Missing, QStringLiteral("service \"%1\" is not running")
                                     .arg(QString::fromLocal8Bit(service)));
        QList<QByteArray> seen;
        for (const auto &[s, t] : pairs) {
            const QByteArray line = command == "topics" ? t : s;
            // A service appears once for each of its topics, so names are deduplicated ignoring
            // case, and the first spelling wins.
            if (command == "services" && seen.contains(line.toLower()))
                continue;
            seen.append(line.toLower());
            const QJsonObject o = command == "topics"
                                      ? QJsonObject{{"service", QString::fromLocal8Bit(s)},
                                                    {"topic", QString::fromLocal8Bit(t)}}
                                      : QJsonObject{{"service", QString::fromLocal8Bit(s)}};
            printLine(line, o);
        }
        return Done;
    }

    // Checked before any conversation opens. "poke T D0 abc" exits with 2 and nothing is sent.
    if (command == "poke" && !parser.isSet(textOpt) && !isNumber(args.at(3)))
        return fail(Usage, QStringLiteral("\"%1\" is not a number to poke (--text sends any text)")
                               .arg(args.at(3)));
    const QByteArray topic = args.at(1).toLocal8Bit();
    // open has already printed why it failed.
    if (const int code = session.open(topic); code != Done)
        return code;
    int code = Done;
    if (command == "request") {
        const QByteArray data =
            session.transact(XTYP_REQUEST, args.at(2).toLocal8Bit(), {}, &code, format);
        // --raw writes the bytes exactly as received, with no line end. A Lost request falls
        // through to the check after the branches.
        if (code == Done && parser.isSet(rawOpt))
            std::fwrite(data.constData(), 1, size_t(data.size()), stdout);
        else if (code == Done)
            printLine(textOf(data), {{"topic", args.at(1)}, {"item", args.at(2)},
                                     {"value", QString::fromLocal8Bit(textOf(data))}});
        else if (code == Refused)
            return fail(code, QStringLiteral("no data for \"%1\" on topic \"%2\"")
                                  .arg(args.at(2), args.at(1)));
    } else if (command == "poke") {
        // The value text is sent with a zero byte appended, so "-5" goes out as three bytes.
        session.transact(XTYP_POKE, args.at(2).toLocal8Bit(), args.at(3).toLocal8Bit() + '\0',
                         &code);
        if (code == Refused)
            return fail(code, QStringLiteral("the poke of \"%1\" on topic \"%2\" was not "
                                             "processed")
                                  .arg(args.at(2), args.at(1)));
    } else if (command == "execute") {
        // execute names no item; the command text is sent zero-terminated.
        session.transact(XTYP_EXECUTE, {}, args.at(2).toLocal8Bit() + '\0', &code);
        if (code == Refused)
            return fail(code, QStringLiteral("the command was not processed"));
    } else {
        return advise(session, topic, args.mid(2), seconds);
    }
    // Any transaction that timed out or lost the conversation ends here with status 4.
    if (code == Lost)
        return fail(code, "no answer from the server");
    return code;
}
