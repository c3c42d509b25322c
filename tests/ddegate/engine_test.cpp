// The engine end to end: simulated PLC on a pseudo-terminal -> plclink (created through the
// registry) -> the engine -> libddecore (loaded by name) -> ddeclient processes.

#include "gatefixture.h"

#include "ddegate/gateengine.h"
#include "ddegate/texts.h"
#include "platform/messages.h"
#include "platform/portmap.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "platform/stringtable.h"
#include "protocol/devicename.h"
#include "ptyplc.h"

#include <bit>
#include <memory>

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
