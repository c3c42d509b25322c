// ddehost (libddecore loaded by its export names) and ddeclient as separate processes, as a
// host and its clients meet in use. Every wait is on a line a process prints.

#include "dde/runtimedir.h"
#include "platform/waits.h"
#include "support/testenv.h"

#include <gtest/gtest.h>

#include <QLocalSocket>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <functional>
#include <memory>

namespace {

// Ten seconds in milliseconds. It bounds every wait in this file: a printed line, a socket state
// or a process end.
constexpr int kWait = 10000;

// Appends the terminating zero byte that --raw output carries, so the text can be compared byte
// for byte; z("42") gives '4','2',0 and z("") gives a single 0 byte.
QByteArray z(const char *text)
{
    return QByteArray(text) + '\0';
}

// Builds the path of a helper executable from the test binary directory, e.g. tool("ddehost")
// gives binaryDir() + "/ddehost".
QString tool(const char *name)
{
    return testenv::binaryDir() + "/" + name;
}

// A process whose output is read line by line as it comes.
class Proc
{
public:
    // The program starts at once. Each output channel is appended to its own buffer and cut into
    // complete lines, so the waits only ever see whole lines; a partial line stays in m_out or
    // m_err until its newline arrives.
    Proc(const char *program, const QStringList &args)
    {
        m_p.setProgram(tool(program));
        m_p.setArguments(args);
        QObject::connect(&m_p, &QProcess::readyReadStandardOutput, [this] {
            m_out += m_p.readAllStandardOutput();
            split(m_out, lines);
        });
        QObject::connect(&m_p, &QProcess::readyReadStandardError, [this] {
            m_err += m_p.readAllStandardError();
            split(m_err, errLines);
        });
        m_p.start();
    }
    ~Proc()
    {
        // Closing stdin is what ends a host, and terminate is what ends an advise client. kill is
        // used only when neither has finished within kWait, and the second wait reaps the killed
        // process.
        if (m_p.state() != QProcess::NotRunning) {
            m_p.closeWriteChannel(); // ends a host
            m_p.terminate();         // ends an advise client
            if (!m_p.waitForFinished(kWait))
                m_p.kill();
            m_p.waitForFinished(kWait);
        }
    }
    bool waitLine(const QByteArray &line, const QList<QByteArray> &in)
    {
        // `in` is a reference to one of the public line lists, so lines the readyRead handlers
        // append while waitUntil runs are seen by the predicate.
        return platform::waitUntil([&] { return in.contains(line); }, kWait, true);
    }
    bool waitOut(const QByteArray &line) { return waitLine(line, lines); }
    bool waitErr(const QByteArray &line) { return waitLine(line, errLines); }
    bool waitLineCount(int n)
    {
        // Counts every line ever read from stdout, not only new ones, so callers pass the running
        // total they expect, e.g. 3 after three updates.
        return platform::waitUntil([&] { return lines.size() >= n; }, kWait, true);
    }
    // Sends a command and waits for its one-line answer.
    QByteArray command(const QByteArray &line)
    {
        // The count is taken before writing, so only a line that arrives after this command raises
        // it. Lines starting with "poke " are not counted as answers.
        const qsizetype before = answers();
        m_p.write(line + "\n");
        if (!platform::waitUntil([&] { return answers() > before; }, kWait, true))
            return "<no answer>";
        return lastAnswer;
    }
    void terminate() { m_p.terminate(); }
    bool waitFinished()
    {
        return platform::waitUntil([&] { return m_p.state() == QProcess::NotRunning; }, kWait,
                                   true);
    }
    int exitCode() const { return m_p.exitCode(); }

    QList<QByteArray> lines, errLines;
    QByteArray lastAnswer;

private:
    // Rescans all stdout lines on each call, counting the non-poke ones and leaving lastAnswer at
    // the latest. The host's earlier "ready" line is counted too, which does no harm because
    // command compares against the count taken before its write.
    qsizetype answers()
    {
        qsizetype n = 0;
        for (const QByteArray &l : lines)
            if (!l.startsWith("poke ")) {
                ++n;
                lastAnswer = l;
            }
        return n;
    }
    // Moves each newline-terminated piece of buffer into `into`, without the newline; e.g.
    // "a\nb\nc" yields "a" and "b" and leaves "c" in buffer.
    static void split(QByteArray &buffer, QList<QByteArray> &into)
    {
        qsizetype nl;
        while ((nl = buffer.indexOf('\n')) >= 0) {
            into.append(buffer.left(nl));
            buffer.remove(0, nl + 1);
        }
    }
    QProcess m_p;
    QByteArray m_out, m_err;
};

// Outcome of one finished ddeclient run; code is -1 when the process did not exit normally.
struct ClientRun {
    int code;
    QByteArray out, err;
};

// Runs ddeclient to its end, serving this process's events meanwhile.
ClientRun client(const QStringList &args)
{
    QProcess p;
    p.start(tool("ddeclient"), args);
    // platform::waitUntil keeps this process's events flowing while the client runs, so the Proc
    // objects of a test keep collecting their output. The waitForFinished that follows settles the
    // final state before the output is read.
    platform::waitUntil([&] { return p.state() == QProcess::NotRunning; }, kWait, true);
    p.waitForFinished(kWait);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            p.readAllStandardOutput(), p.readAllStandardError()};
}

class Processes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each test gets its own host serving topic Line.St, with D100 holding 42 and D101 given
        // no value. SetUp fails at once, showing the host's stderr, if "ready" never appears.
        host = std::make_unique<Proc>("ddehost", QStringList{"--item", "Line.St:D100=42",
                                                              "--item", "Line.St:D101"});
        ASSERT_TRUE(host->waitOut("ready")) << host->errLines.join('\n').constData();
    }
    // ddeclient advising `items`. It prints each item's value as it stands first; those
    // lines are checked and taken off, so `lines` holds the updates.
    std::unique_ptr<Proc> advise(const QStringList &items)
    {
        auto p = std::make_unique<Proc>("ddeclient", QStringList{"advise", "Line.St"} + items);
        for (const QString &i : items)
            EXPECT_TRUE(p->waitErr("advising Line.St " + i.toLocal8Bit()));
        // One line per item is awaited, and the lines are dropped front first in the order the
        // items were named, so they must arrive in that order.
        EXPECT_TRUE(p->waitLineCount(int(items.size())));
        for (const QString &i : items)
            if (!p->lines.isEmpty()) {
                EXPECT_TRUE(p->lines.front().startsWith("Line.St " + i.toLocal8Bit() + ' '))
                    << p->lines.front().constData();
                p->lines.removeFirst();
            }
        return p;
    }

    testenv::TempConfig env;
    std::unique_ptr<Proc> host;
};

} // namespace

TEST_F(Processes, ConnectsTopicsAndRemovedTopics)
{
    // Without --raw the list is printed tab-separated with a closing newline.
    EXPECT_EQ(client({"request", "System", "Topics"}).out, "Line.St\tSystem\n");
    // Exit code 1 is expected both for an unknown topic and for a service nobody serves.
    const ClientRun never = client({"request", "Never", "X"});
    EXPECT_EQ(never.code, 1);
    EXPECT_EQ(never.err, "ddeclient: service \"ddecoreer\" has no topic \"Never\"\n");
    const ClientRun otherService = client({"--service", "othersvc", "request", "System", "Topics"});
    EXPECT_EQ(otherService.code, 1);
    EXPECT_EQ(otherService.err, "ddeclient: service \"othersvc\" is not running\n");

    // Removing the topic while an advise link is open ends the advise client with exit code 4.
    // "line.st" removes Line.St, so topic names match without regard to case, and a second removal
    // finds nothing.
    auto watcher = advise({"D100"});
    EXPECT_EQ(host->command("remove-topic line.st"), "removed 1");
    ASSERT_TRUE(watcher->waitFinished());
    EXPECT_EQ(watcher->exitCode(), 4);
    EXPECT_EQ(client({"request", "Line.St", "D100"}).code, 1);
    EXPECT_EQ(host->command("remove-topic Line.St"), "removed 0");
}

TEST_F(Processes, WildConnectListsEveryTopicEndingWithSystem)
{
    // The listing puts the newest topic first and System last, as the expected text shows.
    host->command("topic Newest");
    const ClientRun topics = client({"topics"});
    EXPECT_EQ(topics.code, 0);
    EXPECT_EQ(topics.out, "Newest\nLine.St\nSystem\n");
    EXPECT_EQ(client({"services"}).out, "ddecoreer\n");
    const ClientRun other = client({"--service", "othersvc", "topics"});
    EXPECT_EQ(other.code, 1);
    EXPECT_TRUE(other.out.isEmpty());
}

TEST_F(Processes, ListTextsAreExact)
{
    struct Case {
        const char *topic, *item;
        QByteArray raw;
    };
    // Under --raw each list is tab-separated and ends in a zero byte; D101, which has no value,
    // gives a lone zero byte.
    const Case cases[] = {
        {"System", "SysItems",
         z("Protocols\tSysItems\tTopics\tFormats\tTopicItemList")},
        {"System", "Topics", z("Line.St\tSystem")},
        {"Line.St", "TopicItemList", z("D101\tD100\tFormats\tTopicItemList")},
        {"Line.St", "Formats", z("TEXT")},
        {"System", "Formats", z("TEXT")},
        {"System", "Protocols", z("Execute Control 1")},
        {"Line.St", "D100", z("42")},
        {"Line.St", "D101", z("")},
    };
    for (const Case &c : cases) {
        const ClientRun r = client({"request", "--raw", c.topic, c.item});
        EXPECT_EQ(r.code, 0) << c.item;
        EXPECT_EQ(r.out, c.raw) << c.item;
    }
    // Asking for format 2 instead of the TEXT listed under Formats gives exit 3 and no output.
    const ClientRun bitmap = client({"request", "--format", "2", "Line.St", "D100"});
    EXPECT_EQ(bitmap.code, 3);
    EXPECT_TRUE(bitmap.out.isEmpty());
}

TEST_F(Processes, PostedValuesAndAdvise)
{
    auto watcher = advise({"D101"});
    // The first value is served though it equals the initial last value; the same again is not.
    EXPECT_EQ(host->command("post Line.St D101 0"), "posted");
    EXPECT_EQ(client({"request", "--raw", "Line.St", "D101"}).out, z("0"));
    // The repeated 0 and the repeated -15 are not passed on, so the watcher sees exactly three
    // updates.
    host->command("post Line.St D101 0");
    host->command("post Line.St D101 -15");
    host->command("post Line.St D101 -15");
    host->command("post Line.St D101 3");
    ASSERT_TRUE(watcher->waitLineCount(3));
    EXPECT_EQ(watcher->lines,
              (QList<QByteArray>{"Line.St D101 0", "Line.St D101 -15", "Line.St D101 3"}));
    EXPECT_EQ(client({"request", "Line.St", "D101"}).out, "3\n");
}

TEST_F(Processes, PokesReachTheHostAndTheOtherAdviseClients)
{
    auto a = advise({"D100"});
    auto b = advise({"D100"});
    struct Case {
        const char *text;
        const char *value;
    };
    // --text sends what is not a number as it is, so the server's reading of it shows.
    const Case cases[] = {{"-7", "-7"}, {"12abc", "12"}};
    // n is the number of pokes sent so far; each poke must add one line to both watchers, and the
    // host prints the value it read from the text.
    int n = 0;
    for (const Case &c : cases) {
        ++n;
        const ClientRun r = client({"poke", "--text", "Line.St", "D100", "--", c.text});
        EXPECT_EQ(r.code, 0) << r.err.constData();
        EXPECT_TRUE(host->waitOut(QByteArray("poke Line.St D100 ") + c.value));
        ASSERT_TRUE(a->waitLineCount(n) && b->waitLineCount(n));
        EXPECT_EQ(a->lines.last(), QByteArray("Line.St D100 ") + c.value);
        EXPECT_EQ(b->lines.last(), QByteArray("Line.St D100 ") + c.value);
    }
    // A poke of a System item is not processed (exit 3), and an execute on either topic also gives
    // exit 3.
    const ClientRun topics = client({"poke", "System", "Topics", "1"});
    EXPECT_EQ(topics.code, 3);
    EXPECT_EQ(topics.err,
              "ddeclient: the poke of \"Topics\" on topic \"System\" was not processed\n");
    for (const char *topic : {"System", "Line.St"})
        EXPECT_EQ(client({"execute", topic, "[Open(\"x\")]"}).code, 3) << topic;
}

TEST_F(Processes, OneStopSilencesTheItemUntilANewStart)
{
    auto a = advise({"D100"});
    auto b = advise({"D100"});
    host->command("post Line.St D100 1");
    ASSERT_TRUE(a->waitLineCount(1) && b->waitLineCount(1));
    b->terminate(); // stops its link on the way out
    ASSERT_TRUE(b->waitFinished());
    EXPECT_EQ(b->exitCode(), 0);
    // Value 2 reaches nobody: b's stop halted D100's updates for a as well, as a's expected lines
    // show. c's new advise starts them again for both.
    host->command("post Line.St D100 2");
    auto c = advise({"D100"});
    host->command("post Line.St D100 3");
    ASSERT_TRUE(a->waitLineCount(2) && c->waitLineCount(1));
    EXPECT_EQ(a->lines, (QList<QByteArray>{"Line.St D100 1", "Line.St D100 3"}));
    EXPECT_EQ(c->lines, (QList<QByteArray>{"Line.St D100 3"}));
}

TEST_F(Processes, AClientSendingGarbageIsDroppedAndTheOthersGoOn)
{
    auto watcher = advise({"D100"});
    QLocalSocket raw;
    // Connects straight to the host's socket, beside the clients, so that bytes no client would
    // send can be written.
    raw.connectToServer(dde::runtime::socketPath(dde::runtime::directory(), "ddecoreer"));
    ASSERT_TRUE(raw.waitForConnected(kWait));
    // The explicit length of 25 keeps the embedded zero bytes. The host is expected to drop this
    // connection, which shows as the socket becoming unconnected, while the watcher keeps
    // receiving.
    raw.write(QByteArray("\x10\x00\x00\x00this is not a message", 25));
    ASSERT_TRUE(platform::waitUntil(
        [&] { return raw.state() == QLocalSocket::UnconnectedState; }, kWait, true));
    host->command("post Line.St D100 77");
    ASSERT_TRUE(watcher->waitLineCount(1));
    EXPECT_EQ(watcher->lines.last(), "Line.St D100 77");
    EXPECT_EQ(client({"request", "Line.St", "D100"}).out, "77\n");
}

TEST_F(Processes, HandlesOfNothingArePostedHarmlessly)
{
    EXPECT_EQ(host->command("post-handle 0 5"), "posted");
    EXPECT_EQ(host->command("post-handle 4000000000 5"), "posted");
    const QByteArray item = host->command("item Line.St D100");
    // The handle is the last space-separated word of the host's answer to "item".
    const QByteArray handle = item.mid(item.lastIndexOf(' ') + 1);
    EXPECT_EQ(host->command("remove-item Line.St D100"), "removed 1");
    // Posting to the handle of an item that has just been removed must still answer "posted", and
    // the host must go on serving requests.
    EXPECT_EQ(host->command("post-handle " + handle + " 9"), "posted");
    EXPECT_EQ(client({"request", "System", "Topics"}).code, 0);
}

TEST_F(Processes, PokesOfWhatIsNotANumberAreRefusedBeforeSending)
{
    for (const char *text : {"abc", "12abc", "", "1.5"}) {
        // Each of these texts is refused by ddeclient itself with exit 2 and exactly one error
        // line.
        const ClientRun r = client({"poke", "Line.St", "D100", "--", text});
        EXPECT_EQ(r.code, 2) << text;
        EXPECT_TRUE(r.err.startsWith("ddeclient: ")) << r.err.constData();
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.constData();
    }
    // The host answers in order, so a poke sent before the request would show by now.
    EXPECT_EQ(client({"request", "Line.St", "D100"}).out, "42\n");
    for (const QByteArray &l : host->lines)
        EXPECT_FALSE(l.startsWith("poke ")) << l.constData();
}

TEST_F(Processes, AdviseStartsWithTheValueAndABadItemLeavesTheOthersGoing)
{
    // Proc is used directly because advise() would expect a starting line for Nope too, which
    // fails.
    Proc p("ddeclient", {"advise", "--json", "Line.St", "Nope", "D100"});
    ASSERT_TRUE(p.waitErr("advising Line.St D100"));
    ASSERT_TRUE(p.waitLineCount(1));
    // The JSON keys come in alphabetical order, and time is a UTC timestamp ending in Z. Only the
    // value digits are captured.
    const QRegularExpression line(
        R"re(^\{"item":"D100","time":"[-0-9T:.]+Z","topic":"Line.St","value":"(\d+)"\}$)re");
    auto m = line.match(QString::fromLocal8Bit(p.lines.front()));
    ASSERT_TRUE(m.hasMatch()) << p.lines.front().constData();
    EXPECT_EQ(m.captured(1), "42");
    host->command("post Line.St D100 43");
    ASSERT_TRUE(p.waitLineCount(2));
    m = line.match(QString::fromLocal8Bit(p.lines.at(1)));
    EXPECT_EQ(m.captured(1), "43");
    // The failing item is reported on stderr, and D100's advise goes on regardless.
    EXPECT_TRUE(p.errLines.front().contains("Nope")) << p.errLines.front().constData();
    p.terminate();
    ASSERT_TRUE(p.waitFinished());
    EXPECT_EQ(p.exitCode(), 3); // the bad item's status
}

TEST_F(Processes, ListsAsJsonLines)
{
    EXPECT_EQ(client({"services", "--json"}).out, "{\"service\":\"ddecoreer\"}\n");
    EXPECT_EQ(client({"topics", "--json"}).out,
              "{\"service\":\"ddecoreer\",\"topic\":\"Line.St\"}\n"
              "{\"service\":\"ddecoreer\",\"topic\":\"System\"}\n");
    EXPECT_EQ(client({"request", "--json", "Line.St", "D100"}).out,
              "{\"item\":\"D100\",\"topic\":\"Line.St\",\"value\":\"42\"}\n");
}

// A host must know when its server serves nothing: SetupDDE gives 0 and says why.
TEST_F(Processes, ASecondServerOrAnUnusableRuntimeFolderFailsSetup)
{
    const struct {
        const char *what;
        std::function<void(QProcessEnvironment &)> prepare;
        const char *says;
    } cases[] = {
        {"second server", [](QProcessEnvironment &) {}, "another server already serves it"},
        {"folder open to others",
         [&](QProcessEnvironment &e) {
             // The lambda captures env by reference; the folder is built under its path and handed
             // to the host through XDG_RUNTIME_DIR.
             const QString runtime = env.path() + "/shared-runtime";
             QDir().mkpath(runtime + "/oltan-dde");
             // Owner may read, write and search; others may read and search. The host is expected
             // to refuse a runtime folder with these permissions.
             QFile::setPermissions(runtime + "/oltan-dde",
                                   QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                       QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                       QFileDevice::ExeOther);
             e.insert("XDG_RUNTIME_DIR", runtime);
         },
         "runtime folder"},
    };
    for (const auto &c : cases) {
        QProcess second;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        c.prepare(e);
        second.setProcessEnvironment(e);
        // The second host is started with no items. With the first case's unchanged environment it
        // meets the running host, and it must exit with code 2 within kWait rather than wait on
        // stdin.
        second.start(tool("ddehost"), {});
        ASSERT_TRUE(second.waitForFinished(kWait)) << c.what;
        EXPECT_EQ(second.exitCode(), 2) << c.what;
        const QString err = QString::fromLocal8Bit(second.readAllStandardError());
        EXPECT_TRUE(err.contains("SetupDDE failed")) << err.toStdString();
        EXPECT_TRUE(err.contains(c.says)) << c.what << ": " << err.toStdString();
    }
    // The first server still serves.
    EXPECT_EQ(client({"request", "Line.St", "D100"}).out, "42\n");
}
