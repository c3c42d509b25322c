// The engine end to end: simulated PLC on a pseudo-terminal -> plclink (created through the
// registry) -> the engine -> libddecore (loaded by name) -> ddeclient processes.

#include "gatefixture.h"

#include "ddegate/editor.h"
#include "ddegate/gateengine.h"
#include "ddegate/texts.h"
#include "platform/messages.h"
#include "platform/portmap.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "platform/stringtable.h"
#include "protocol/devicename.h"
#include "protocol/linkframe.h"
#include "ptyplc.h"

#include <bit>
#include <memory>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using namespace ddegate;
using namespace gatetest;

namespace {

constexpr int kPort = 3;

int addressOf(const char *name)
{
    return plc::byteAddressOf(name, [](const std::string &) {}).address;
}

class GateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        platform::setLanguageOverride(platform::Language::English);
        m_plc = std::make_unique<plcsim::PtyPlc>(
            plcsim::PtyOptions{.station = 1, .demo = false, .parityBit = true});
        ASSERT_TRUE(m_plc->isValid()) << m_plc->error();
        ASSERT_TRUE(platform::setSerialDevice(kPort, QString::fromStdString(m_plc->devicePath())));
        QString message;
        ASSERT_EQ(platform::runRegistrationExport(plclinkPath(), false, &message), 0)
            << message.toStdString();
        m_plc->withModel([](plcsim::PlcModel &m) {
            m.setValue(addressOf("D100"), 2, -2);
            m.setValue(addressOf("D200"), 4, std::bit_cast<std::int32_t>(1.5f));
        });
        m_path = env.path() + "/plant.DDE";
    }
    void TearDown() override
    {
        engine.reset();
        platform::setLanguageOverride(std::nullopt);
    }
    static QString plclinkPath() { return testenv::binaryDir() + "/libplclink.so"; }

    // Line1 on COM 3 with Press (station 1): D100 word, M5 bit, D200 real.
    ProjectRecord plant()
    {
        ProjectRecord p;
        p.name = "Plant";
        p.channels = {channel("Line1", "COM 3",
                              {station("Press", 1,
                                       {item("D100", 'D', 'W'), item("M5", 'b', 'b'),
                                        item("D200", 'R', 'L')})})};
        return p;
    }
    void startEngine(const ProjectRecord &p)
    {
        ASSERT_TRUE(writeProject(m_path, p));
        EngineOptions options;
        options.ddeLibraryCandidates = {testenv::binaryDir() + "/libddecore.so"};
        options.codePage = "Windows-1252";
        engine = std::make_unique<GateEngine>(options);
        ASSERT_TRUE(engine->bindComponent());
        ASSERT_TRUE(engine->setupDde()) << engine->ddeError().toStdString();
        ASSERT_TRUE(engine->openFile(m_path));
    }
    QByteArray request(const char *topic, const char *itemName)
    {
        const RunResult r = ddeclient({"request", topic, itemName});
        return r.code == 0 ? r.out.trimmed() : "<exit " + QByteArray::number(r.code) + ">";
    }
    std::unique_ptr<Proc> advise(const QStringList &items)
    {
        auto p = std::make_unique<Proc>(tool("ddeclient"), QStringList{"advise", "Line1.Press"} + items);
        for (const QString &i : items)
            EXPECT_TRUE(p->waitErr("advising Line1.Press " + i.toLocal8Bit()));
        return p;
    }
    template <typename F> void plcDo(F &&f) { m_plc->withModel(std::forward<F>(f)); }
    bool waitFor(const std::function<bool()> &condition)
    {
        return platform::waitUntil(condition, kWait, true);
    }

    std::int32_t plcValue(const char *name, int len)
    {
        return m_plc->withModel([&](plcsim::PlcModel &m) { return m.value(addressOf(name), len); });
    }
    bool plcBit(const char *name)
    {
        return m_plc->withModel(
            [&](plcsim::PlcModel &m) { return m.bit(plc::bitAddressOf(name).address); });
    }
    // The text the server gives for the item, once it is `want`.
    bool servedBecomes(const char *itemName, const QByteArray &want)
    {
        return waitFor([&] { return request("Line1.Press", itemName) == want; });
    }
    // Lets the engine poll the station's whole image a few more times.
    void letPollsPass(int frames = 6)
    {
        const std::size_t want = m_plc->requests().size() + std::size_t(frames);
        ASSERT_TRUE(waitFor([&] { return m_plc->requests().size() >= want; }));
    }
    void selectStation()
    {
        engine->selection().project = 1;
        engine->selection().channel = 1;
        engine->selection().station = 1;
    }

    testenv::TempConfig env;
    platform::CapturedMessages messages;
    std::unique_ptr<plcsim::PtyPlc> m_plc;
    std::unique_ptr<GateEngine> engine;
    QString m_path;
};

} // namespace

TEST_F(GateTest, RequestAdviseAndPokeReachThePlc)
{
    startEngine(plant());
    EXPECT_EQ(request("Line1.Press", "D100"), ""); // published, not read yet
    ASSERT_TRUE(engine->connectStation(1, 1, 1));
    // The first poll brings every value.
    EXPECT_TRUE(waitFor([&] { return request("Line1.Press", "D100") == "-2"; }));
    EXPECT_TRUE(waitFor([&] { return request("line1.press", "d200") == "1069547520"; }))
        << "a real is served as its bit pattern";
    EXPECT_EQ(engine->item(1, 1, 1, 1)->valueText, "-2");
    EXPECT_EQ(engine->item(1, 1, 1, 3)->valueText, "1.5");

    auto watcher = advise({"D100", "M5"});
    plcDo([](plcsim::PlcModel &m) { m.setValue(addressOf("D100"), 2, 7); });
    EXPECT_TRUE(watcher->waitOut("Line1.Press D100 7"));
    plcDo([](plcsim::PlcModel &m) {
        m.setValue(addressOf("D100"), 2, 8);
        m.setBit(plc::bitAddressOf("M5").address, true);
    });
    EXPECT_TRUE(watcher->waitOut("Line1.Press D100 8"));
    EXPECT_TRUE(watcher->waitOut("Line1.Press M5 1"));
    EXPECT_TRUE(waitFor([&] { return engine->item(1, 1, 1, 2)->valueText == "1"; }));

    // A 32-bit item reaches clients whole, whichever of its words changed.
    auto reals = advise({"D200"});
    struct Wide {
        float value;
        const char *line, *shown;
    };
    const Wide wides[] = {
        {2.5f, "Line1.Press D200 1075838976", "2.5"},          // only the high word changes
        {std::bit_cast<float>(0x40201234), "Line1.Press D200 1075843636", nullptr}, // both
        {std::bit_cast<float>(0x40205678), "Line1.Press D200 1075861112", nullptr}, // only low
    };
    for (const Wide &w : wides) {
        plcDo([&](plcsim::PlcModel &m) {
            m.setValue(addressOf("D200"), 4, std::bit_cast<std::int32_t>(w.value));
        });
        EXPECT_TRUE(reals->waitOut(w.line)) << w.line;
        if (w.shown) {
            EXPECT_EQ(engine->item(1, 1, 1, 3)->valueText, w.shown);
        }
    }

    EXPECT_EQ(ddeclient({"poke", "Line1.Press", "D100", "1234"}).code, 0);
    EXPECT_TRUE(waitFor([&] {
        return m_plc->withModel([](plcsim::PlcModel &m) { return m.value(addressOf("D100"), 2); }) ==
               1234;
    }));
    EXPECT_TRUE(watcher->waitOut("Line1.Press D100 1234"));
    EXPECT_EQ(ddeclient({"poke", "Line1.Press", "M5", "0"}).code, 0);
    EXPECT_TRUE(waitFor([&] {
        return !m_plc->withModel(
            [](plcsim::PlcModel &m) { return m.bit(plc::bitAddressOf("M5").address); });
    }));
}

TEST_F(GateTest, AdviseChecksEveryPartOfTheCall)
{
    startEngine(plant());
    ASSERT_TRUE(engine->connectStation(1, 1, 1));
    const std::int32_t h = engine->station(1, 1, 1)->hStation;
    EXPECT_EQ(h, 3 * 4096 + 16);
    const ItemRecord d100 = *engine->item(1, 1, 1, 1);
    const ItemRecord m5 = *engine->item(1, 1, 1, 2);
    struct Case {
        const char *what;
        std::int32_t hStation, hItem, addr;
        bool contact;
        bool accepted;
    };
    const Case cases[] = {
        {"another station handle", h + 16, d100.itemKey, d100.address, false, false},
        {"another address", h, d100.itemKey, d100.address + 2, false, false},
        {"a bit flag on a word", h, d100.itemKey, d100.address, true, false},
        {"a word flag on a bit", h, m5.itemKey, m5.address, false, false},
        {"no such item", h, d100.itemKey + 10, d100.address, false, false},
        {"no such station", h, d100.itemKey + 0x10000, d100.address, false, false},
        {"no such project", h, d100.itemKey + 0x10000000, d100.address, false, false},
        {"all matching", h, d100.itemKey, d100.address, false, true},
    };
    std::int32_t value = 500;
    for (const Case &c : cases) {
        ++value;
        std::int32_t hs = c.hStation, hi = c.hItem, addr = c.addr, v = value;
        int len = 2;
        bool contact = c.contact;
        engine->callback()->Advise(hs, hi, addr, len, v, contact);
        EXPECT_EQ(engine->item(1, 1, 1, 1)->value == value, c.accepted) << c.what;
    }
    EXPECT_EQ(request("Line1.Press", "D100"), QByteArray::number(value));
    EXPECT_EQ(engine->item(1, 1, 1, 1)->valueText, QString::number(value));
}

TEST_F(GateTest, AfterAReconnectTheOldHandleIsIgnored)
{
    startEngine(plant());
    ASSERT_TRUE(engine->connectStation(1, 1, 1));
    const std::int32_t oldHandle = engine->station(1, 1, 1)->hStation;
    EXPECT_TRUE(waitFor([&] { return engine->item(1, 1, 1, 1)->value == -2; }));
    // The station number changes on the PLC and in the project; the reconnect uses the
    // channel's own baud rate and registers the items anew.
    plcDo([](plcsim::PlcModel &m) { m.setStation(2); });
    engine->station(1, 1, 1)->stationNumber = 2;
    engine->channel(1, 1)->baudRate = 9600;
    ASSERT_TRUE(engine->reconnectStation(1, 1, 1));
    const std::int32_t newHandle = engine->station(1, 1, 1)->hStation;
    EXPECT_EQ(newHandle, 3 * 4096 + 32);

    const ItemRecord d100 = *engine->item(1, 1, 1, 1);
    std::int32_t hs = oldHandle, hi = d100.itemKey, addr = d100.address, v = 999;
    int len = 2;
    bool contact = false;
    engine->callback()->Advise(hs, hi, addr, len, v, contact);
    EXPECT_EQ(engine->item(1, 1, 1, 1)->value, -2);
    EXPECT_EQ(request("Line1.Press", "D100"), "-2");
    // Live values flow on the new handle.
    auto watcher = advise({"D100"});
    plcDo([](plcsim::PlcModel &m) { m.setValue(addressOf("D100"), 2, 77); });
    EXPECT_TRUE(watcher->waitOut("Line1.Press D100 77"));
}

TEST_F(GateTest, ASilentStationStaysDisconnected)
{
    testenv::QuietPty quiet;
    ASSERT_FALSE(quiet.path().isEmpty());
    ASSERT_TRUE(platform::setSerialDevice(4, quiet.path()));
    ProjectRecord p = plant();
    p.channels.push_back(channel("Line2", "COM 4", {station("Ghost", 7, {item("D1", 'D', 'W')})}));
    ChannelRecord modem = channel("Dial", "", {station("Far", 1, {item("D1", 'D', 'W')})});
    modem.connectionType = 'M';
    p.channels.push_back(modem);
    startEngine(p);
    QList<std::tuple<int, int, bool>> states;
    QObject listener; // goes before `states` does
    QObject::connect(engine.get(), &GateEngine::stationStateChanged, &listener,
                     [&](int, int c, int s, bool on) { states.append({c, s, on}); });
    engine->connectAll();
    EXPECT_NE(engine->station(1, 1, 1)->hStation, 0);
    EXPECT_EQ(engine->station(1, 2, 1)->hStation, 0);
    EXPECT_EQ(engine->station(1, 3, 1)->hStation, 0);
    EXPECT_TRUE(states.contains({2, 1, false}));
    EXPECT_TRUE(states.contains({3, 1, false}));
    EXPECT_TRUE(messages.texts().contains("No the Station Number!(SN 7)"))
        << messages.texts().join('|').toStdString();
    // Its topic is served all the same, with no value yet.
    EXPECT_EQ(request("Line2.Ghost", "D1"), "");
    // A poke to it still goes to the component, which says the station is not there.
    messages.clear();
    EXPECT_EQ(ddeclient({"poke", "Line2.Ghost", "D1", "5"}).code, 0);
    EXPECT_TRUE(waitFor([&] { return !messages.texts().isEmpty(); }));
    // Nothing was written, so nothing is served.
    EXPECT_EQ(request("Line2.Ghost", "D1"), "");
    EXPECT_EQ(engine->item(1, 2, 1, 1)->value, 0);
}

TEST_F(GateTest, DeletingAStationDropsItsClients)
{
    startEngine(plant());
    ASSERT_TRUE(engine->connectStation(1, 1, 1));
    auto watcher = advise({"D100"});
    engine->deleteStation(1, 1, 1);
    ASSERT_TRUE(watcher->waitFinished());
    EXPECT_EQ(watcher->exitCode(), 4); // the conversation was lost
    EXPECT_EQ(request("Line1.Press", "D100"), "<exit 1>");
    EXPECT_EQ(engine->station(1, 1, 1), nullptr);
    EXPECT_TRUE(engine->projectChanged());
    // The freed slot is taken by the next station.
    EXPECT_EQ(freeSlot(engine->channel(1, 1)->stations), 1);
}

TEST_F(GateTest, CloseDisconnectsAndRemovesTopics)
{
    startEngine(plant());
    ASSERT_TRUE(engine->connectStation(1, 1, 1));
    EXPECT_EQ(ddeclient({"topics"}).out, "Line1.Press\nSystem\n");
    engine->closeProject();
    EXPECT_FALSE(engine->hasProject());
    EXPECT_EQ(ddeclient({"topics"}).out, "System\n");
}

TEST_F(GateTest, StatusTextStaysTenSeconds)
{
    startEngine(plant());
    QStringList shown;
    QObject listener;
    QObject::connect(engine.get(), &GateEngine::statusTextChanged, &listener,
                     [&](const QString &t) { shown.append(t); });
    engine->setStatusText("hello");
    engine->tick();
    EXPECT_EQ(engine->statusText(), "hello");
    for (int i = 1; i < GateEngine::kStatusTicks; ++i)
        engine->tick();
    EXPECT_EQ(engine->statusText(), "hello");
    engine->tick();
    EXPECT_EQ(engine->statusText(), " ");
    EXPECT_EQ(shown, (QStringList{"hello", " "}));
}

TEST_F(GateTest, SaveKeepsTheFileAndClearsChanged)
{
    startEngine(plant());
    engine->deleteItem(1, 1, 1, 2);
    EXPECT_TRUE(engine->projectChanged());
    ASSERT_TRUE(engine->save());
    EXPECT_FALSE(engine->projectChanged());
    const ReadResult back = [&] {
        QFile f(m_path);
        f.open(QIODevice::ReadOnly);
        return readProjectBytes(f.readAll(), CodePage("Windows-1252"));
    }();
    ASSERT_EQ(back.status, ReadStatus::Loaded);
    ASSERT_EQ(back.project.channels[0].stations[0].items.size(), 2u);
    EXPECT_EQ(back.project.channels[0].stations[0].items[1].name, "D200");
    // A save that fails leaves the project marked changed.
    engine->deleteItem(1, 1, 1, 1);
    ASSERT_FALSE(engine->saveAs(env.path() + "/no/such/dir/x.DDE"));
    EXPECT_TRUE(engine->projectChanged());
}

TEST_F(GateTest, OpenRefusesWhatIsNotAProject)
{
    startEngine(plant());
    struct Case {
        const char *what;
        QByteArray bytes;
        bool opens;
        const char *message;
    };
    const Case cases[] = {
        {"foreign", "[General]\n", false, "Not DDE File format!"},
        {"damaged", QByteArray("Area_DDE\0\0\0\0\0\0\0\0\x05\0Pl", 20), false,
         "The file is damaged: its content breaks off at byte 18!"},
        {"empty", "", true, nullptr},
    };
    for (const Case &c : cases) {
        const QString path = env.path() + "/" + c.what + ".DDE";
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.bytes);
        f.close();
        messages.clear();
        EXPECT_EQ(engine->openFile(path), c.opens) << c.what;
        if (c.message)
            EXPECT_EQ(messages.texts(), QStringList{c.message}) << c.what;
        else
            EXPECT_TRUE(messages.texts().isEmpty()) << c.what;
    }
    // The empty file is an empty project named after the file.
    ASSERT_TRUE(engine->project(1));
    EXPECT_EQ(engine->project(1)->name, "empty");
    EXPECT_TRUE(engine->project(1)->channels.empty());
    messages.clear();
    EXPECT_FALSE(engine->openFile(env.path() + "/missing/folder/x.DDE"));
    ASSERT_EQ(messages.texts().size(), 1);
    EXPECT_TRUE(messages.texts().front().endsWith("(" + env.path() + "/missing/folder/x.DDE)"));
}

TEST(GateBinding, UnregisteredComponentIsRegisteredAndCreated)
{
    testenv::TempConfig env;
    platform::CapturedMessages messages;
    EngineOptions options;
    options.ddeLibraryCandidates = {testenv::binaryDir() + "/libddecore.so"};
    options.plclinkLibrary = testenv::binaryDir() + "/libplclink.so";
    {
        GateEngine engine(options);
        EXPECT_TRUE(engine.bindComponent());
        EXPECT_TRUE(messages.texts().isEmpty()) << messages.texts().join('|').toStdString();
    }
    platform::removeRegistration(plclink::kProgId, options.plclinkLibrary);
    options.plclinkLibrary = env.path() + "/nothing.so";
    GateEngine engine(options);
    EXPECT_FALSE(engine.bindComponent());
    ASSERT_EQ(messages.texts().size(), 1);
    EXPECT_TRUE(messages.texts().front().startsWith(
        "The component plclink.commPlcCB could not be created"));
    // Without the component the engine carries on: a project opens and publishes.
    EXPECT_FALSE(engine.connectStation(1, 1, 1));
}

TEST(GateBinding, MissingLibraryOrEntryPointIsNamed)
{
    DdeLibrary missing({"/nonexistent/libddecore.so"});
    EXPECT_FALSE(missing.load());
    EXPECT_TRUE(missing.error().contains("libddecore.so")) << missing.error().toStdString();
    EXPECT_EQ(missing.AddTopicDDE("T"), 0u);
    DdeLibrary wrong({testenv::binaryDir() + "/libplclink.so"});
    EXPECT_FALSE(wrong.load());
    EXPECT_TRUE(wrong.error().contains("no entry point SetupDDE")) << wrong.error().toStdString();
}

TEST_F(GateTest, AutoOpenConnectsEveryStationAndLookupFindsValues)
{
    ASSERT_TRUE(writeProject(m_path, plant()));
    platform::saveSetting("ddegate", "DDE", "FileName", m_path);
    EngineOptions options;
    options.ddeLibraryCandidates = {testenv::binaryDir() + "/libddecore.so"};
    options.codePage = "Windows-1252";
    engine = std::make_unique<GateEngine>(options);
    ASSERT_TRUE(engine->bindComponent());
    ASSERT_TRUE(engine->setupDde());
    EXPECT_FALSE(engine->autoOpen()); // AutoOpenFile is off by default
    platform::saveSetting("ddegate", "DDE", "AutoOpenFile", "True");
    ASSERT_TRUE(engine->autoOpen());
    const StationRecord *press = engine->station(1, 1, 1);
    ASSERT_TRUE(press);
    EXPECT_NE(press->hStation, 0);
    const ItemRecord *d100 = engine->item(1, 1, 1, 1);
    EXPECT_TRUE(waitFor([&] { return d100->value == -2; }));
    EXPECT_EQ(engine->lookupValue(press->topicHandle, d100->ddeHandle), -2);
    EXPECT_EQ(engine->lookupValue(press->topicHandle, d100->ddeHandle + 1), 0);
    EXPECT_EQ(engine->lookupValue(0, d100->ddeHandle), 0);
    EXPECT_EQ(engine->selection().fileName, m_path);
}

// Every item is given the PLC's value once the station connects, also when that value is 0
// (which the component's change reports never bring) and also after a reconnect, by the
// channel or after a new station number, when it became 0 meanwhile.
TEST_F(GateTest, EveryItemGetsItsValueAfterConnectingZeroIncluded)
{
    ProjectRecord p = plant();
    p.channels[0].stations[0].items = {item("D100", 'D', 'W'), item("M5", 'b', 'b'),
                                       item("D200", 'D', 'L')};
    struct Case {
        const char *item;
        int len;
        std::int32_t before, whileAway;
        bool renumber; // the station comes back under a new number, not by a reconnect
    };
    const Case cases[] = {
        {"D100", 2, 0, 0, false},       {"D100", 2, 5, 0, false},
        {"D100", 2, 0, -7, false},      {"D100", 2, -2, -2, false},
        {"D100", 2, 300, 0, true},      {"M5", 1, 0, 0, false},
        {"M5", 1, 1, 0, false},         {"M5", 1, 1, 0, true},
        {"D200", 4, 0, 0, false},       {"D200", 4, 70000, 0, false},
        {"D200", 4, 0, -1, false},      {"D200", 4, 0x10000, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.item << " " << c.before << " -> " << c.whileAway
                                        << (c.renumber ? " renumbered" : ""));
        const auto set = [&](std::int32_t v) {
            plcDo([&](plcsim::PlcModel &m) {
                if (c.len == 1)
                    m.setBit(plc::bitAddressOf(c.item).address, v != 0);
                else
                    m.setValue(addressOf(c.item), c.len, v);
            });
        };
        plcDo([](plcsim::PlcModel &m) { m.setStation(1); });
        set(c.before);
        startEngine(p); // a fresh server: nothing served yet
        ASSERT_TRUE(engine->connectStation(1, 1, 1));
        EXPECT_TRUE(servedBecomes(c.item, QByteArray::number(c.before)));
        if (c.renumber) {
            // The station is given number 2 while connected: the engine reconnects it.
            plcDo([](plcsim::PlcModel &m) { m.setStation(2); });
            set(c.whileAway);
            selectStation();
            ProjectEditor editor(*engine);
            StationInput in{"Press", "", "2"};
            ASSERT_FALSE(editor.applyStation(in, false));
            ASSERT_EQ(engine->station(1, 1, 1)->hStation, 3 * 4096 + 2 * 16);
        } else {
            engine->disconnectStation(1, 1, 1);
            set(c.whileAway);
            ASSERT_TRUE(engine->connectStation(1, 1, 1));
        }
        EXPECT_TRUE(servedBecomes(c.item, QByteArray::number(c.whileAway)));
        EXPECT_EQ(engine->item(1, 1, 1, c.len == 1 ? 2 : (c.len == 2 ? 1 : 3))->value, c.whileAway);
        engine.reset();
    }
    EXPECT_TRUE(messages.texts().isEmpty()) << messages.texts().join('|').toStdString();
}

// A 32-bit value reaches clients once per change, whole: never the new high word with the
// old low word, whichever words change, also for an item added while the station is
// connected.
TEST_F(GateTest, ThirtyTwoBitValuesAreNeverPostedTorn)
{
    ProjectRecord p = plant();
    p.channels[0].stations[0].items = {item("D100", 'D', 'W'), item("D200", 'D', 'L')};
    startEngine(p);
    ASSERT_TRUE(engine->connectStation(1, 1, 1));
    // D300 comes in through the item dialog while the station is connected.
    selectStation();
    ProjectEditor editor(*engine);
    ItemInput added;
    added.name = "D300";
    added.choice = 'd';
    ASSERT_FALSE(editor.applyItem(added, true));
    ASSERT_EQ(engine->item(1, 1, 1, 3)->length, 4);
    auto watcher = advise({"D200", "D300"});
    struct Case {
        const char *item;
        std::int32_t from, to;
    };
    const Case cases[] = {
        {"D200", 0x0000FFFF, 0x00010000}, // the carry: 65535, then 65536 and nothing between
        {"D200", 0x00010000, 0x0000FFFF},
        {"D200", 0, -1},
        {"D200", -1, 0},
        {"D200", 0x12345678, 0x12345679},  // the low word only
        {"D200", 0x12345678, 0x22345678},  // the high word only
        {"D200", 0x7FFFFFFF, std::int32_t(0x80000000)},
        {"D300", 0x0000FFFF, 0x00010000},
        {"D300", 0x00010000, 0x00020000}, // the high word only, of an item added while connected
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.item << " " << c.from << " -> " << c.to);
        const int a = addressOf(c.item);
        plcDo([&](plcsim::PlcModel &m) { m.setValue(a, 4, c.from); });
        ASSERT_TRUE(servedBecomes(c.item, QByteArray::number(c.from)));
        letPollsPass();
        const qsizetype seen = watcher->lines.size();
        plcDo([&](plcsim::PlcModel &m) { m.setValue(a, 4, c.to); });
        const QByteArray line = "Line1.Press " + QByteArray(c.item) + " " + QByteArray::number(c.to);
        ASSERT_TRUE(watcher->waitOut(line));
        letPollsPass();
        EXPECT_EQ(watcher->lines.mid(seen).join('|').toStdString(), line.toStdString());
    }
}

// A poke the item cannot hold is refused before anything is sent: the client hears the
// refusal, the log has one line, no box is shown, the PLC and the served text keep their
// values. An accepted poke is served once the PLC has taken it, as the PLC reads it back.
TEST_F(GateTest, PokesTheItemCannotHoldAreRefused)
{
    ProjectRecord p = plant();
    p.channels[0].stations[0].items = {item("D100", 'D', 'W'), item("M5", 'b', 'b'),
                                       item("Q5", 'D', 'W'), item("D99999", 'D', 'W'),
                                       item("D200", 'D', 'L'), item("D8999", 'D', 'W')};
    startEngine(p);
    QStringList log;
    QObject listener;
    QObject::connect(engine.get(), &GateEngine::logLine, &listener,
                     [&](const QString &line) { log.append(line); });
    ASSERT_TRUE(engine->connectStation(1, 1, 1));
    ASSERT_TRUE(servedBecomes("D100", "-2"));
    ASSERT_TRUE(servedBecomes("M5", "0"));
    struct Case {
        const char *item;
        QStringList value; // as ddeclient takes it
        int exit;          // 0 accepted, 3 refused
        std::optional<std::int32_t> plc; // the PLC's value afterwards (bits: 0/1)
        const char *served;
    };
    const Case cases[] = {
        {"D100", {"1234"}, 0, 1234, "1234"},
        {"D100", {"70000"}, 3, 1234, "1234"},
        {"D100", {"--", "-32769"}, 3, 1234, "1234"},
        {"D100", {"--", "-32768"}, 0, -32768, "-32768"},
        {"D100", {"65535"}, 0, -1, "-1"},          // a word holds 0..65535 too; it reads back -1
        {"D100", {"65536"}, 3, -1, "-1"},
        {"M5", {"5"}, 3, 0, "0"},
        {"M5", {"--", "-1"}, 3, 0, "0"},
        {"M5", {"1"}, 0, 1, "1"},
        {"M5", {"0"}, 0, 0, "0"},
        {"Q5", {"1"}, 3, std::nullopt, ""},      // no such device
        {"D99999", {"7"}, 3, std::nullopt, ""},  // beyond every device number
        {"D8999", {"7"}, 3, std::nullopt, ""},   // a name outside the PLC's memory image
        {"D200", {"--", "-70000"}, 0, -70000, "-70000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.item << " " << c.value.join(' ').toStdString());
        log.clear();
        const RunResult r = ddeclient(QStringList{"poke", "Line1.Press", c.item} + c.value);
        EXPECT_EQ(r.code, c.exit) << r.err.constData();
        if (c.exit == 0) {
            EXPECT_TRUE(servedBecomes(c.item, c.served));
        } else {
            EXPECT_EQ(request("Line1.Press", c.item), c.served);
            ASSERT_EQ(log.size(), 1) << log.join('|').toStdString();
            EXPECT_TRUE(log.front().startsWith(QStringLiteral("poke Line1.Press %1 = ").arg(c.item)))
                << log.front().toStdString();
            EXPECT_TRUE(log.front().contains("refused")) << log.front().toStdString();
        }
        if (c.plc && QByteArray(c.item) == "M5") {
            EXPECT_EQ(plcBit("M5"), *c.plc != 0);
        } else if (c.plc) {
            EXPECT_EQ(plcValue(c.item, QByteArray(c.item) == "D200" ? 4 : 2), *c.plc);
        }
    }
    // A write the PLC does not take is acknowledged as taken for writing, but the served
    // value stays what the PLC holds, and the log says so.
    plcDo([](plcsim::PlcModel &m) { m.faults().errorFor["61"] = "04"; });
    log.clear();
    EXPECT_EQ(ddeclient({"poke", "Line1.Press", "D100", "77"}).code, 0);
    EXPECT_TRUE(waitFor([&] { return log.contains("poke Line1.Press D100 = 77 not written"); }))
        << log.join('|').toStdString();
    EXPECT_EQ(request("Line1.Press", "D100"), "-1");
    EXPECT_EQ(plcValue("D100", 2), -1);
    EXPECT_TRUE(messages.texts().isEmpty()) << messages.texts().join('|').toStdString();

    // The item dialog refuses a name that is no device, and a value the device cannot hold.
    plcDo([](plcsim::PlcModel &m) { m.faults().errorFor.clear(); });
    selectStation();
    ProjectEditor editor(*engine);
    const std::size_t items = engine->station(1, 1, 1)->items.size();
    for (const char *name : {"Q6", "D99998", "D8998", "Z1"}) {
        ItemInput in;
        in.name = name;
        EXPECT_EQ(editor.applyItem(in, true), kTextNoSuchDevice) << name;
    }
    ItemInput big;
    big.name = "D101";
    big.valueText = "70000";
    big.valueTyped = true;
    EXPECT_EQ(editor.applyItem(big, true), kTextOverflow);
    EXPECT_EQ(engine->station(1, 1, 1)->items.size(), items);
    EXPECT_TRUE(messages.texts().isEmpty()) << messages.texts().join('|').toStdString();
}

// A new baud rate reaches the line though two stations of the channel keep it open: the
// port is closed and opened again at the new rate, with its presence test.
TEST_F(GateTest, ANewBaudRateReopensTheLineForEveryStation)
{
    ProjectRecord p = plant();
    p.channels[0].stations.push_back(station("Oven", 2, {}));
    startEngine(p);
    engine->connectAll();
    ASSERT_NE(engine->station(1, 1, 1)->hStation, 0);
    ASSERT_NE(engine->station(1, 1, 2)->hStation, 0); // the open port is taken as it is
    const auto lineSpeed = [&] {
        const int fd = ::open(m_plc->devicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        const bool ok = fd >= 0 && ::tcgetattr(fd, &t) == 0;
        if (fd >= 0)
            ::close(fd);
        return ok ? cfgetospeed(&t) : speed_t(0);
    };
    EXPECT_EQ(lineSpeed(), speed_t(B19200));
    m_plc->clearLog();
    engine->selection().project = 1;
    engine->selection().channel = 1;
    ProjectEditor editor(*engine);
    ChannelInput in;
    in.name = "Line1";
    in.connection = "COM 3";
    in.baudText = "9600";
    ASSERT_FALSE(editor.applyChannel(in, false));
    EXPECT_EQ(engine->channel(1, 1)->baudRate, 9600);
    EXPECT_NE(engine->station(1, 1, 1)->hStation, 0);
    EXPECT_NE(engine->station(1, 1, 2)->hStation, 0);
    EXPECT_EQ(lineSpeed(), speed_t(B9600));
    const std::vector<std::string> sent = m_plc->requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), plc::buildRequest(1, "51", plc::readRequestData(0x1602, 2)))
        << "the presence test of the line opened anew";
    auto watcher = advise({"D100"});
    plcDo([](plcsim::PlcModel &m) { m.setValue(addressOf("D100"), 2, 91); });
    EXPECT_TRUE(watcher->waitOut("Line1.Press D100 91"));
}

// What the dialogs refuse, a file cannot bring in: the file is refused with the message
// naming what breaks the rule, and nothing of it is loaded or published.
TEST_F(GateTest, OpenRefusesAFileThatBreaksTheDialogsRules)
{
    startEngine(plant());
    struct Case {
        const char *what;
        std::function<void(ProjectRecord &)> spoil;
        const char *message;
    };
    const Case cases[] = {
        {"station 257", [](ProjectRecord &p) { p.channels[0].stations[0].stationNumber = 257; },
         "Station Number is 0~255! (station Press of channel Line1)"},
        {"channels by case",
         [](ProjectRecord &p) { p.channels.push_back(channel("LINE1", "COM 4", {})); },
         "Name is used! (channel Line1 and channel LINE1)"},
        {"stations by case",
         [](ProjectRecord &p) { p.channels[0].stations.push_back(station("PRESS", 2, {})); },
         "Name is used! (station Press and station PRESS of channel Line1)"},
    };
    for (const Case &c : cases) {
        ProjectRecord p = plant();
        c.spoil(p);
        const QString path = env.path() + "/spoilt.DDE";
        ASSERT_TRUE(writeProject(path, p)) << c.what;
        messages.clear();
        EXPECT_FALSE(engine->openFile(path)) << c.what;
        EXPECT_EQ(messages.texts(), QStringList{c.message}) << c.what;
        EXPECT_FALSE(engine->hasProject()) << c.what;
        EXPECT_EQ(ddeclient({"topics"}).out, "System\n") << c.what;
    }
    // The window's Open remembers the file; a refused one is not remembered.
    EXPECT_EQ(platform::getSetting("ddegate", "DDE", "FileName"), m_path);
}
