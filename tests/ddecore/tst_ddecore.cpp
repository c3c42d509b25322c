// libddecore in this process, reached by client instances of the transport over the real
// service socket: the registry and its list texts, values and advise, pokes, the System
// topic, conversations and the trace.

#include "ddecore/ddecore.h"
#include "dde/runtimedir.h"
#include "dde/wire.h"
#include "platform/waits.h"
#include "support/testenv.h"
#include "testclient.h"

#include <gtest/gtest.h>

#include <QLocalSocket>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <functional>

using testdde::Client;
using Pairs = QList<QPair<QByteArray, QByteArray>>;

namespace {

// One host poke callback as received, kept so tests can check the topic and item handles and the
// parsed value.
struct Poke {
    uint32_t topic, item;
    int32_t value;
};
// These are globals because onPoke is handed to SetupDDE as a plain function; SetUp resets all
// three before each test.
std::vector<Poke> g_pokes;
std::function<void()> g_duringPoke;
int32_t g_pokeAnswer = DDECORE_POKE_SERVE;

// Records the poke first, then runs g_duringPoke, so a test can act inside the callback before the
// answer is returned.
int32_t onPoke(uint32_t topic, uint32_t item, int32_t value)
{
    g_pokes.push_back({topic, item, value});
    if (g_duringPoke)
        g_duringPoke();
    return g_pokeAnswer;
}

// Served texts end with a zero byte, so expectations are built with one.
QByteArray z(const char *text)
{
    return QByteArray(text) + '\0';
}

class DdeCore : public ::testing::Test
{
protected:
    // Host instance 1; SetupDDE must return nonzero. env is a member, so it is constructed before
    // SetUp runs.
    void SetUp() override
    {
        g_pokes.clear();
        g_duringPoke = nullptr;
        g_pokeAnswer = DDECORE_POKE_SERVE;
        ASSERT_NE(SetupDDE(1, nullptr, onPoke), 0u);
    }
    void TearDown() override
    {
        g_duringPoke = nullptr;
        EXPECT_NE(UninitializeDDE(), 0);
    }
    bool waitFor(const std::function<bool()> &condition)
    {
        // Polls the condition for up to 5000 ms.
        return platform::waitUntil(condition, 5000, true);
    }

    testenv::TempConfig env;
};

} // namespace

// With host instance 0 no socket is served: a wild connect finds nothing, a connect is refused and
// adding a topic returns 0.
TEST(DdeCoreSetup, HostInstanceZeroSetsNothingUp)
{
    testenv::TempConfig env;
    EXPECT_EQ(SetupDDE(0, nullptr, onPoke), 0u);
    Client c;
    EXPECT_TRUE(c.wild().isEmpty());
    EXPECT_EQ(c.open("System"), 0u);
    EXPECT_EQ(AddTopicDDE("T"), 0u);
}

TEST_F(DdeCore, SystemTopicListsRightAfterSetup)
{
    Client c;
    const dde::HCONV sys = c.open("System");
    ASSERT_NE(sys, 0u);
    struct Case {
        const char *item;
        QByteArray text;
    };
    // Lists are tab-separated and end with a zero byte. Item names match case-insensitively, as
    // the "protocols" row shows.
    const Case cases[] = {
        {"SysItems", z("Protocols\tSysItems\tTopics\tFormats\tTopicItemList")},
        {"TopicItemList", z("Protocols\tSysItems\tTopics\tFormats\tTopicItemList")},
        {"Topics", z("System")},
        {"Formats", z("TEXT")},
        {"Protocols", z("Execute Control 1")},
        {"protocols", z("Execute Control 1")},
    };
    for (const Case &k : cases)
        EXPECT_EQ(c.request(sys, k.item), k.text) << k.item;
    // Only format 1, text, is served; any other format and any unknown item both yield no data.
    EXPECT_EQ(c.request(sys, "Topics", 2), "<none>");
    EXPECT_EQ(c.request(sys, "Nothing"), "<none>");
    EXPECT_EQ(c.open("Never"), 0u);
}

TEST_F(DdeCore, TopicsAndItemsAreListedNewestFirst)
{
    const uint32_t a = AddTopicDDE("Alpha");
    ASSERT_NE(a, 0u);
    // Topic names match case-insensitively, so "ALPHA" returns Alpha's handle and the first
    // spelling is kept.
    EXPECT_EQ(AddTopicDDE("ALPHA"), a);
    const uint32_t x = AddItemDDE("Beta", "X"); // creates Beta
    ASSERT_NE(x, 0u);
    AddItemDDE("Beta", "Y");
    AddTopicDDE("Gamma");
    Client c;
    const dde::HCONV sys = c.open("System"), beta = c.open("beta"), alpha = c.open("Alpha");
    ASSERT_TRUE(sys && beta && alpha);
    // Newest first: Gamma, then Beta, then Alpha; System was added at setup, so it comes last.
    EXPECT_EQ(c.request(sys, "Topics"), z("Gamma\tBeta\tAlpha\tSystem"));
    // Each topic gets Formats and TopicItemList of its own; items the host adds are listed before
    // them, newest first.
    EXPECT_EQ(c.request(alpha, "TopicItemList"), z("Formats\tTopicItemList"));
    EXPECT_EQ(c.request(beta, "TopicItemList"), z("Y\tX\tFormats\tTopicItemList"));
    EXPECT_EQ(c.request(beta, "Formats"), z("TEXT"));
    EXPECT_EQ(c.request(sys, "Formats"), z("TEXT"));
    // Adding an item that exists, in any case, returns its handle and leaves the list unchanged.
    EXPECT_EQ(AddItemDDE("beta", "x"), x);
    EXPECT_EQ(c.request(beta, "TopicItemList"), z("Y\tX\tFormats\tTopicItemList"));
    EXPECT_EQ(c.wild(), (Pairs{{"ddecoreer", "Gamma"},
                               {"ddecoreer", "Beta"},
                               {"ddecoreer", "Alpha"},
                               {"ddecoreer", "System"}}));
    // Service and topic match case-insensitively, and the answer uses the stored spellings.
    EXPECT_EQ(c.wild("DDECOREER", "beta"), (Pairs{{"ddecoreer", "Beta"}}));
    EXPECT_TRUE(c.wild("ddecoreer", "Nope").isEmpty());

    // Removing a topic from the middle keeps the rest, in order and reachable.
    EXPECT_EQ(RemoveItemDDE("Alpha", "X"), 0); // X lives only in Beta
    EXPECT_EQ(RemoveTopicDDE("Nope"), 0);
    EXPECT_EQ(RemoveTopicDDE("BETA"), 1);
    EXPECT_EQ(c.request(sys, "Topics"), z("Gamma\tAlpha\tSystem"));
    EXPECT_NE(c.open("Gamma"), 0u);
    EXPECT_NE(c.open("Alpha"), 0u);
    // Built-in items can be removed too; a second removal finds nothing and returns 0.
    EXPECT_EQ(RemoveItemDDE("Gamma", "Formats"), 1);
    EXPECT_EQ(RemoveItemDDE("Gamma", "Formats"), 0);
}

// Bypasses Client and sends a WildConnect naming another service straight to this server's socket.
// The server must answer with an empty WildReply, otherwise waitFor times out.
TEST_F(DdeCore, AnotherServicesWildConnectGetsNothing)
{
    AddTopicDDE("T");
    // Straight to this server's socket, naming another service.
    QLocalSocket raw;
    raw.connectToServer(dde::runtime::socketPath(dde::runtime::directory(), "ddecoreer"));
    ASSERT_TRUE(raw.waitForConnected(5000));
    dde::wire::Message m;
    m.type = dde::wire::Type::WildConnect;
    m.name1 = "othersvc";
    raw.write(dde::wire::encode(m));
    QByteArray in;
    dde::wire::Message reply;
    qsizetype pos = 0;
    ASSERT_TRUE(waitFor([&] {
        in += raw.readAll();
        // pos restarts at 0 on each poll because the whole accumulated buffer is parsed again.
        pos = 0;
        return dde::wire::takeFrame(in, &pos, dde::wire::Side::Client, reply) ==
               dde::wire::Parse::Complete;
    }));
    EXPECT_EQ(reply.type, dde::wire::Type::WildReply);
    EXPECT_TRUE(reply.pairs.isEmpty());
}

TEST_F(DdeCore, ValuesServeTextAndPostOneAdvisePerChange)
{
    const uint32_t item = AddItemDDE("T", "D100");
    Client watcher, reader;
    const dde::HCONV w = watcher.open("T"), r = reader.open("t");
    ASSERT_TRUE(w && r);
    // A new item serves empty text until a value is posted.
    EXPECT_EQ(reader.request(r, "D100"), z(""));
    EXPECT_EQ(reader.request(r, "D100", 2), "<none>");
    EXPECT_EQ(reader.request(r, "D101"), "<none>");
    PostAdviseDDE(item, 0); // the first value, though it equals the initial last value
    EXPECT_EQ(reader.request(r, "d100"), z("0"));
    PostAdviseDDE(item, 0); // the same again: nothing changes
    EXPECT_EQ(reader.request(r, "d100"), z("0"));
    PostAdviseDDE(item, 7); // no advise link yet: the text changes, nothing is sent
    EXPECT_EQ(reader.request(r, "D100"), z("7"));

    ASSERT_TRUE(watcher.adviseStart(w, "D100"));
    PostAdviseDDE(item, -15);
    // The repeated -15 is not a change, so only two updates are expected, not three.
    PostAdviseDDE(item, -15);
    PostAdviseDDE(item, 2147483647);
    ASSERT_TRUE(waitFor([&] { return watcher.updates.size() >= 2; }));
    EXPECT_EQ(reader.request(r, "D100"), z("2147483647"));
    watcher.request(w, "D100"); // everything posted earlier has arrived by now
    EXPECT_EQ(watcher.updates, (std::vector<QByteArray>{"D100=-15", "D100=2147483647"}));
    // reader never started an advise link, so the posts reach it only through requests.
    EXPECT_TRUE(reader.updates.empty());

    // Handles of nothing, and of a removed item, are ignored; handles are not reused.
    PostAdviseDDE(0, 5);
    PostAdviseDDE(item + 1000, 5);
    ASSERT_EQ(RemoveItemDDE("T", "D100"), 1);
    // Posting to a removed item's handle does nothing; the re-added item gets a new handle and
    // starts with empty text.
    PostAdviseDDE(item, 99);
    const uint32_t again = AddItemDDE("T", "D100");
    EXPECT_NE(again, item);
    EXPECT_EQ(reader.request(r, "D100"), z(""));
}

TEST_F(DdeCore, PokesReachTheHostAndEveryAdviseClient)
{
    const uint32_t topic = AddTopicDDE("T");
    const uint32_t item = AddItemDDE("T", "D100");
    Client poker, watcher;
    const dde::HCONV p = poker.open("T"), w = watcher.open("T");
    ASSERT_TRUE(p && w);
    ASSERT_TRUE(watcher.adviseStart(w, "D100"));
    struct Case {
        QByteArray text;
        int32_t value;
        const char *served;
    };
    // Traced parses: leading spaces and a sign are accepted, parsing stops at the first non-digit,
    // no digits gives 0, and out-of-range values clamp to the int32 bounds. The host gets the
    // value, and its decimal form is what is served and advised.
    const Case cases[] = {
        {"-7", -7, "-7"},
        {"12abc", 12, "12"},
        {"abc", 0, "0"},
        {"  +42", 42, "42"},
        {"99999999999", 2147483647, "2147483647"},
        {"-99999999999", -2147483647 - 1, "-2147483648"},
        // Only the first 39 characters count: the 40th digit is cut off.
        {QByteArray(38, '0') + "12", 1, "1"},
        {QByteArray(2000, ' ') + "5", 0, "0"},
    };
    for (const Case &k : cases) {
        g_pokes.clear();
        watcher.updates.clear();
        uint status = 0;
        EXPECT_EQ(poker.poke(p, "D100", k.text, &status), dde::DDE_FACK) << k.text.left(50).data();
        ASSERT_EQ(g_pokes.size(), 1u);
        EXPECT_EQ(g_pokes[0].topic, topic);
        EXPECT_EQ(g_pokes[0].item, item);
        EXPECT_EQ(g_pokes[0].value, k.value) << k.text.left(50).data();
        EXPECT_EQ(poker.request(p, "D100"), z(k.served));
        // The watcher gets exactly one update per accepted poke, even though the poker has no link
        // of its own.
        ASSERT_TRUE(waitFor([&] { return watcher.updates.size() == 1; }));
        EXPECT_EQ(watcher.updates[0], QByteArray("D100=") + k.served);
    }
    // A poke leaves the last value alone: posting it again changes nothing.
    PostAdviseDDE(item, 0);
    EXPECT_EQ(poker.request(p, "D100"), z("0"));
}

// A host that refuses a poke, or writes it elsewhere before it posts the value, keeps the
// item's text: the poker hears the refusal, the other clients hear nothing.
TEST_F(DdeCore, APokeTheHostHoldsOrRefusesKeepsTheText)
{
    const uint32_t item = AddItemDDE("T", "D100");
    PostAdviseDDE(item, 5);
    Client poker, watcher;
    const dde::HCONV p = poker.open("T"), w = watcher.open("T");
    ASSERT_TRUE(p && w);
    ASSERT_TRUE(watcher.adviseStart(w, "D100"));
    watcher.updates.clear();
    struct Case {
        int32_t answer;
        uint reply; // what the poker hears
    };
    // HOLD still acknowledges the poke to the poker; REFUSE and any other answer, here -7, make
    // the transaction fail.
    const Case cases[] = {{DDECORE_POKE_HOLD, uint(dde::DDE_FACK)},
                          {DDECORE_POKE_REFUSE, Client::kFailed},
                          {-7, Client::kFailed}};
    for (const Case &k : cases) {
        g_pokes.clear();
        g_pokeAnswer = k.answer;
        EXPECT_EQ(poker.poke(p, "D100", "70000"), k.reply) << k.answer;
        ASSERT_EQ(g_pokes.size(), 1u);
        // The host sees the parsed value whatever it then answers.
        EXPECT_EQ(g_pokes[0].value, 70000);
        EXPECT_EQ(poker.request(p, "D100"), z("5")) << k.answer;
    }
    // What the host posts once the value is written is what everybody sees.
    PostAdviseDDE(item, 6);
    EXPECT_EQ(poker.request(p, "D100"), z("6"));
    ASSERT_TRUE(waitFor([&] { return !watcher.updates.empty(); }));
    // The held and refused pokes sent nothing, so the only update is the value the host posted.
    EXPECT_EQ(watcher.updates, std::vector<QByteArray>{"D100=6"});
}

TEST_F(DdeCore, PokesAndExecutesThatAreNotProcessed)
{
    AddItemDDE("T", "D100");
    Client c;
    const dde::HCONV sys = c.open("System"), t = c.open("T");
    ASSERT_TRUE(sys && t);
    uint status = 1;
    // Pokes to a System item, to a built-in item or to a missing item fail, and so do executes on
    // any topic; the status word says DDE_FNOTPROCESSED, and the host is never called.
    EXPECT_EQ(c.poke(sys, "Topics", "1", &status), Client::kFailed);
    EXPECT_EQ(status, dde::DDE_FNOTPROCESSED);
    EXPECT_EQ(c.poke(t, "Formats", "1"), Client::kFailed);
    EXPECT_EQ(c.poke(t, "Missing", "1"), Client::kFailed);
    EXPECT_EQ(c.execute(sys, "[Open]", &status), Client::kFailed);
    EXPECT_EQ(status, dde::DDE_FNOTPROCESSED);
    EXPECT_EQ(c.execute(t, "[Open]"), Client::kFailed);
    EXPECT_TRUE(g_pokes.empty());
}

TEST_F(DdeCore, AdviseFlagIsOnePerItem)
{
    const uint32_t item = AddItemDDE("T", "D1");
    Client a, b;
    const dde::HCONV ca = a.open("T"), cb = b.open("T");
    ASSERT_TRUE(ca && cb);
    ASSERT_TRUE(a.adviseStart(ca, "D1"));
    ASSERT_TRUE(b.adviseStart(cb, "D1"));
    PostAdviseDDE(item, 1);
    ASSERT_TRUE(waitFor([&] { return a.updates.size() == 1 && b.updates.size() == 1; }));
    // Stopping by b turns off the item's single flag for every client, so a gets nothing for 2 and
    // 3.
    ASSERT_TRUE(b.adviseStop(cb, "D1"));
    PostAdviseDDE(item, 2);
    PostAdviseDDE(item, 3);
    // Requests act as a barrier: any advise posted before them would have arrived by now.
    a.request(ca, "D1");
    b.request(cb, "D1");
    EXPECT_EQ(a.updates.size(), 1u); // a kept its link, but the item's flag is off
    EXPECT_EQ(b.updates.size(), 1u);
    // A new start by any client turns the flag back on for both links.
    ASSERT_TRUE(b.adviseStart(cb, "D1"));
    PostAdviseDDE(item, 4);
    ASSERT_TRUE(waitFor([&] { return a.updates.size() == 2 && b.updates.size() == 2; }));
    EXPECT_EQ(a.updates[1], "D1=4");
    // An advise on an item that does not exist is refused.
    EXPECT_FALSE(a.adviseStart(ca, "Nope"));
}

TEST_F(DdeCore, RemovingATopicDisconnectsItsClientsAndRefusesNewOnes)
{
    AddItemDDE("T", "D1");
    AddItemDDE("U", "D1");
    Client c;
    const dde::HCONV t1 = c.open("T"), t2 = c.open("T"), u = c.open("U");
    ASSERT_TRUE(t1 && t2 && u);
    EXPECT_EQ(RemoveTopicDDE("T"), 1);
    // Both conversations on T are disconnected; the one on U is kept and still serves.
    ASSERT_TRUE(waitFor([&] { return c.disconnected.size() == 2; }));
    EXPECT_EQ(c.open("T"), 0u);
    EXPECT_EQ(c.request(u, "D1"), z(""));
    EXPECT_EQ(c.request(t1, "D1"), "<none>");
}

TEST_F(DdeCore, AHostThatRemovesThePokedTopicInsideItsCallback)
{
    AddItemDDE("T", "D1");
    Client watcher, poker;
    const dde::HCONV w = watcher.open("T"), p = poker.open("T");
    ASSERT_TRUE(w && p);
    ASSERT_TRUE(watcher.adviseStart(w, "D1"));
    // Removes the topic inside the callback, before the answer is made.
    g_duringPoke = [] { RemoveTopicDDE("T"); };
    // The topic is gone when the answer is made; the poking conversation went with it.
    EXPECT_EQ(poker.poke(p, "D1", "5"), Client::kFailed);
    ASSERT_EQ(g_pokes.size(), 1u);
    // The watcher's conversation on T is dropped too, and no advise was posted for the poke.
    ASSERT_TRUE(waitFor([&] { return watcher.disconnected.size() == 1; }));
    EXPECT_TRUE(watcher.updates.empty());
}

TEST_F(DdeCore, TraceLinesAreOffUntilSwitchedOnAndCutToTheirBuffer)
{
    // Static because the handler lambda has no captures, so it can become the plain function
    // pointer that qInstallMessageHandler takes.
    static QStringList lines;
    lines.clear();
    auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &ctx,
                                              const QString &msg) {
        if (QByteArray(ctx.category) == "oltan.ddecore.trace")
            lines.append(msg);
    });
    AddTopicDDE("Quiet");
    // Trace lines in this category are off by default, so adding Quiet logs nothing.
    EXPECT_TRUE(lines.isEmpty());
    QLoggingCategory::setFilterRules("oltan.ddecore.trace.debug=true");
    AddTopicDDE("Loud");
    const QByteArray longName(300, 'n');
    RemoveTopicDDE(longName.constData());
    QLoggingCategory::setFilterRules({});
    // The filter and handler are restored before any assertion, so an early return from a failed
    // ASSERT cannot leave them installed.
    qInstallMessageHandler(previous);
    ASSERT_FALSE(lines.isEmpty());
    // Adding a topic first looks it up, and the lookup logs 0 for a topic not yet known.
    EXPECT_EQ(lines.first(), "FindTopicFromName(Loud)=0");
    EXPECT_TRUE(lines.filter(QRegularExpression("^AddDDETopic\\(Loud\\) = [0-9a-f]+, [0-9a-f]+$"))
                    .size() == 1);
    // "AddDDEItem(Loud, Formats)=" is 26 characters, so mid(26) takes what follows the "=". The
    // check passes only if that line has the "=" directly after the closing bracket, with no
    // spaces.
    EXPECT_TRUE(lines.contains("AddDDEItem(Loud, Formats)=" +
                               lines.filter("AddDDEItem(Loud, Formats)").value(0).mid(26)));
    const QString cut = lines.filter("RemoveDDETopic(nnn").value(0);
    // The 300-character name makes the line too long, and it is cut to 255 characters.
    EXPECT_EQ(cut.size(), 255);
}
