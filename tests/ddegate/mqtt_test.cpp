// Publishing to MQTT against a real Mosquitto broker on a loopback port: the simulated PLC on
// a pseudo-terminal -> plclink -> the engine -> the publisher -> mosquitto -> a libmosquitto
// subscriber of the test, and writes the other way. The names and payloads alone first.

#include "gatefixture.h"
#include "mqttbroker.h"

#include "ddegate/gateengine.h"
#include "ddegate/headless.h"
#include "ddegate/mqttpublisher.h"
#include "ddegate/mqttsettings.h"
#include "ddegate/mqtttopics.h"
#include "ddegate/projectjson.h"
#include "ddegate/settingskeys.h"
#include "platform/messages.h"
#include "platform/portmap.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "platform/stringtable.h"
#include "protocol/devicename.h"
#include "ptyplc.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <bit>
#include <csignal>
#include <memory>

using namespace ddegate;
using namespace gatetest;
using mqtttest::Broker;
using mqtttest::Client;

namespace {

// The port number that the projects name as "COM 3"; SetUp maps serial device 3 to the
// pseudo-terminal of the simulated PLC, so that channel reaches it.
constexpr int kPort = 3;
// The default topic prefix that loadMqttSettings reports when TopicPrefix is unset; the fixture
// tests never set it, so every topic they build starts with this.
const QByteArray kPrefix = "oltan/ddegate";

// The empty callback swallows whatever text byteAddressOf hands it, so only the byte address is
// used.
int addressOf(const char *name)
{
    return plc::byteAddressOf(name, [](const std::string &) {}).address;
}

// A payload that is not a JSON object (or no message at all) gives an empty object, whose "value"
// never equals a number, so the waits built on it just keep polling.
QJsonObject json(const QByteArray &payload)
{
    return QJsonDocument::fromJson(payload).object();
}

// Writes into the [MQTT] section that loadMqttSettings reads; it must run before the settings are
// loaded, as startEngine does after the tests set their keys.
void setMqtt(const QString &key, const QString &value)
{
    platform::saveSetting(kAppName, kSectionMqtt, key, value);
}

// The plant of the JSON-project tests: one press with D100, on COM 3.
ProjectRecord plantProject()
{
    ProjectRecord p;
    p.name = "Plant";
    p.channels = {channel("Line1", "COM 3", {station("Press", 1, {item("D100", 'D', 'W')})})};
    return p;
}

// True once the file opened and the write reported no error; the QFile closes when it goes out of
// scope.
bool writeJsonProject(const QString &path, const ProjectRecord &p)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(projectToJson(p)) >= 0;
}

// Runs a command to its end; true when it exited with 0.
bool runTool(const QString &program, const QStringList &args)
{
    // Gives false after 30 s without an end, on a crash, or on any non-zero exit code.
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

// ---- names and payloads ----

TEST(MqttTopics, NamesAreEscapedOneLevelEach)
{
    // Each case is checked both ways: escaping the name gives the level, and unescaping the level
    // gives the name back.
    struct Case {
        QString name;
        QByteArray level;
    };
    // The characters that MQTT gives meaning to (/, + and #), the $ that marks system topics, the
    // % of the escape itself and NUL become %XX; non-ASCII text stays as its UTF-8 bytes.
    const Case cases[] = {
        {"Line1", "Line1"},
        {"A/B", "A%2FB"},
        {"x+y#z", "x%2By%23z"},
        {"$SYS", "%24SYS"},
        {"50%", "50%25"},
        {QString(QChar(0)) + "n", "%00n"},
        {QString::fromUtf8("Presse \xc3\xa4"), "Presse \xc3\xa4"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(mqtt::escapeLevel(c.name), c.level) << c.level.constData();
        EXPECT_EQ(mqtt::unescapeLevel(c.level), c.name) << c.level.constData();
    }
    // A truncated escape or one with a non-hex digit gives no result at all.
    EXPECT_FALSE(mqtt::unescapeLevel("bad%2"));
    EXPECT_FALSE(mqtt::unescapeLevel("bad%+1"));
    // The prefix is kept as given, slash included, while channel, station and item are each
    // escaped to exactly one level.
    EXPECT_EQ(mqtt::itemTopic("p/q", "Dial/Up", "Far+#1", "D1"), "p/q/Dial%2FUp/Far%2B%231/D1");
    // The literal "$state" level cannot clash with an item, since an item named "$state" would be
    // escaped to "%24state".
    EXPECT_EQ(mqtt::stationStateTopic("p", "L", "S"), "p/L/S/$state");
}

TEST(MqttTopics, PayloadsCarryNumberTextQualityAndTime)
{
    struct Case {
        ItemRecord item;
        std::int32_t value;
        bool good;
        QByteArray payload;
    };
    // One fixed UTC instant, so every expected payload carries the same time text with
    // milliseconds and a Z.
    const qint64 ts = QDateTime(QDate(2026, 12, 13), QTime(8, 0), Qt::UTC).toMSecsSinceEpoch();
    // The text follows the item's format ('H' gives hex text), good false gives "stale", and for
    // 'R' items the value is the float's bit pattern; the NaN pattern publishes value null because
    // JSON has no NaN, and "nan" as text.
    const Case cases[] = {
        {item("D100", 'D', 'W'), -2, true,
         R"({"value": -2, "text": "-2", "quality": "good", "ts": "2026-12-13T08:00:00.000Z"})"},
        {item("D101", 'D', 'W'), 0, true,
         R"({"value": 0, "text": "0", "quality": "good", "ts": "2026-12-13T08:00:00.000Z"})"},
        {item("D102", 'H', 'W'), 255, false,
         R"({"value": 255, "text": "H00FF", "quality": "stale", "ts": "2026-12-13T08:00:00.000Z"})"},
        {item("M5", 'b', 'b'), 1, true,
         R"({"value": 1, "text": "1", "quality": "good", "ts": "2026-12-13T08:00:00.000Z"})"},
        {item("D200", 'R', 'L'), std::bit_cast<std::int32_t>(1.5f), true,
         R"({"value": 1.5, "text": "1.5", "quality": "good", "ts": "2026-12-13T08:00:00.000Z"})"},
        {item("D300", 'D', 'L'), 100000, true,
         R"({"value": 100000, "text": "100000", "quality": "good", "ts": "2026-12-13T08:00:00.000Z"})"},
        {item("D400", 'R', 'L'), 0x7FC00000, true,
         R"({"value": null, "text": "nan", "quality": "good", "ts": "2026-12-13T08:00:00.000Z"})"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mqtt::valuePayload(c.item, c.value, c.good, ts), c.payload)
            << c.payload.constData();
    EXPECT_EQ(mqtt::errorPayload("a/b\"c", R"("x\\y")", "bad\n"),
              R"({"topic": "a/b\"c", "value": "x\\y", "error": "bad\u000A"})");
}

TEST(MqttTopics, WritesAreNumbersOrValueObjects)
{
    struct Case {
        ItemRecord item;
        QByteArray payload;
        std::optional<std::int32_t> value;
        QByteArray valueJson;
    };
    // Accepted: a bare number with surrounding whitespace, {"value": n}, or an exponent form that
    // is whole; 'R' items get the float's bits. Refused payloads still give valueJson: a number as
    // normalised JSON ("1e300" becomes "1e+300"), anything else the whole payload as a quoted
    // string.
    const Case cases[] = {
        {item("D100", 'D', 'W'), "12", 12, "12"},
        {item("D100", 'D', 'W'), " -3\n", -3, "-3"},
        {item("D100", 'D', 'W'), R"({"value": 7})", 7, "7"},
        {item("D100", 'D', 'W'), "1e3", 1000, "1000"},
        {item("D200", 'R', 'L'), "2.5", std::bit_cast<std::int32_t>(2.5f), "2.5"},
        {item("D200", 'R', 'L'), R"({"value": -1})", std::bit_cast<std::int32_t>(-1.0f), "-1"},
        {item("D100", 'D', 'W'), "1.5", std::nullopt, "1.5"},
        {item("D100", 'D', 'W'), "abc", std::nullopt, "\"abc\""},
        {item("D100", 'D', 'W'), R"({"value": "7"})", std::nullopt, R"("{\"value\": \"7\"}")"},
        {item("D100", 'D', 'W'), "", std::nullopt, "\"\""},
        {item("D100", 'D', 'W'), "nan", std::nullopt, "\"nan\""},
        {item("D300", 'D', 'L'), "4294967296", std::nullopt, "4294967296"},
        {item("D200", 'R', 'L'), "1e300", std::nullopt, "1e+300"},
    };
    for (const Case &c : cases) {
        const mqtt::WriteRequest w = mqtt::parseWrite(c.item, c.payload);
        EXPECT_EQ(w.value, c.value) << c.payload.constData();
        EXPECT_EQ(w.valueJson, c.valueJson) << c.payload.constData();
        // An error text is present exactly when no value came out, so every refusal carries a
        // reason.
        EXPECT_EQ(w.error.isEmpty(), c.value.has_value()) << c.payload.constData();
    }
}

TEST(MqttSettings, BadValuesNameTheirKey)
{
    // The temporary configuration directory that holds this test's settings file and its secret
    // files.
    testenv::TempConfig env;
    QFile secret(env.path() + "/secret");
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    // Only the first line of a password file counts; the accepted case below expects "s3cret"
    // alone.
    secret.write("s3cret\nignored\n");
    secret.close();
    {
        // With nothing set: publishing off, a client id starting "ddegate-", the default prefix,
        // QoS 1 and no writes.
        const MqttSettingsResult r = loadMqttSettings();
        ASSERT_FALSE(r.problem);
        EXPECT_FALSE(r.settings.enabled);
        EXPECT_TRUE(r.settings.clientId.startsWith("ddegate-"));
        EXPECT_EQ(r.settings.topicPrefix, "oltan/ddegate");
        EXPECT_EQ(r.settings.qos, 1);
        EXPECT_FALSE(r.settings.writes);
    }
    struct Case {
        std::vector<std::pair<QString, QString>> values;
        const char *problem; // empty: accepted
    };
    // A path in the temporary directory that is never created.
    const QString missing = env.path() + "/none";
    const Case cases[] = {
        {{{"Broker", "mqtt://127.0.0.1:1884"},
          {"Username", "u"},
          {"PasswordFile", secret.fileName()}},
         ""},
        {{{"Broker", "http://127.0.0.1:1884"}},
         "setting [MQTT] Broker is \"http://127.0.0.1:1884\""},
        {{{"Broker", "mqtt://:1884"}}, "setting [MQTT] Broker"},
        {{{"Broker", "mqtt://h:99999"}}, "setting [MQTT] Broker"},
        {{{"Qos", "2"}}, "setting [MQTT] Qos is \"2\": accepted 0 or 1"},
        {{{"Writes", "yes"}}, "setting [MQTT] Writes is \"yes\": accepted true or false"},
        {{{"TopicPrefix", "a/#"}}, "setting [MQTT] TopicPrefix"},
        {{{"TopicPrefix", "/a"}}, "setting [MQTT] TopicPrefix"},
        {{{"PasswordFile", missing}}, "setting [MQTT] PasswordFile"},
        {{{"PasswordFile", secret.fileName()}}, "setting [MQTT] PasswordFile"}, // no Username
        {{{"Password", "s3cret"}}, "setting [MQTT] Password"},
        {{{"Broker", "mqtt://h:1"}, {"CaFile", secret.fileName()}}, "setting [MQTT] CaFile"},
        {{{"Broker", "mqtts://h:1"}, {"CertFile", secret.fileName()}}, "setting [MQTT] KeyFile"},
    };
    for (const Case &c : cases) {
        // Each case starts from an empty settings file, so no key from an earlier case carries
        // over.
        QFile::remove(platform::settingsPath(kAppName));
        for (const auto &[key, value] : c.values)
            setMqtt(key, value);
        const MqttSettingsResult r = loadMqttSettings();
        // An empty problem string marks a case that must load.
        if (*c.problem == 0) {
            EXPECT_FALSE(r.problem) << r.problem.value_or("").toStdString();
            EXPECT_EQ(r.settings.password, "s3cret");
            EXPECT_EQ(r.settings.port, 1884);
        } else {
            ASSERT_TRUE(r.problem) << c.problem;
            EXPECT_TRUE(r.problem->startsWith(c.problem)) << r.problem->toStdString();
            EXPECT_FALSE(r.problem->contains("s3cret")) << "a password is never shown";
        }
    }
}

TEST(MqttSettings, TheWindowSaysABadValueOnceAndGoesOnWithoutABroker)
{
    testenv::TempConfig env;
    platform::CapturedMessages messages;
    GateEngine engine;
    // No Broker at all is not an error: no publisher and no message.
    EXPECT_EQ(startPublisherForWindow(engine), nullptr); // no broker set: nothing to say
    EXPECT_TRUE(messages.texts().isEmpty());
    // Port 1 is used where no broker is expected; the bad Qos alone must keep the publisher from
    // starting.
    setMqtt("Broker", "mqtt://127.0.0.1:1");
    setMqtt("Qos", "5");
    EXPECT_EQ(startPublisherForWindow(engine), nullptr);
    // Exactly one message, starting with the key and the quoted bad value.
    ASSERT_EQ(messages.texts().size(), 1);
    EXPECT_TRUE(messages.texts().front().startsWith("setting [MQTT] Qos is \"5\""))
        << messages.texts().front().toStdString();
    // A good one starts it (the broker there need not answer yet).
    messages.clear();
    setMqtt("Qos", "0");
    const auto publisher = startPublisherForWindow(engine);
    EXPECT_NE(publisher, nullptr);
    EXPECT_TRUE(messages.texts().isEmpty());
}

// ---- against the broker ----

namespace {

// Runs the whole chain against a live mosquitto: SetUp builds the pseudo-terminal PLC, maps COM 3
// to it, registers libplclink and seeds the values the tests expect; each test starts the broker
// (or replaces it first with TLS or password options), sets its MQTT keys and only then calls
// startEngine.
class MqttGateTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // An empty broker path means mosquitto was not found, so the whole fixture skips.
        if (mqtttest::broker().isEmpty())
            GTEST_SKIP() << "mosquitto is not installed (scripts/install-deps.sh)";
        // The log lines and error texts these tests match (" refused: ", "not authorised", "lost")
        // are the English ones.
        platform::setLanguageOverride(platform::Language::English);
        // Station 1 is the number the Press station of plant() uses.
        m_plc = std::make_unique<plcsim::PtyPlc>(
            plcsim::PtyOptions{.station = 1, .demo = false, .parityBit = true});
        ASSERT_TRUE(m_plc->isValid()) << m_plc->error();
        ASSERT_TRUE(platform::setSerialDevice(kPort, QString::fromStdString(m_plc->devicePath())));
        QString message;
        // A non-zero return fails SetUp and shows the message the export filled in.
        ASSERT_EQ(platform::runRegistrationExport(testenv::binaryDir() + "/libplclink.so", false,
                                                  &message),
                  0)
            << message.toStdString();
        // The first values the tests expect: D100 -2 in two bytes, D102 255 (shown as H00FF), D200
        // the bits of 1.5f and D300 100000 in four bytes, M5 set; D101 and M6 stay 0.
        m_plc->withModel([](plcsim::PlcModel &m) {
            m.setValue(addressOf("D100"), 2, -2);
            m.setValue(addressOf("D102"), 2, 255);
            m.setValue(addressOf("D200"), 4, std::bit_cast<std::int32_t>(1.5f));
            m.setValue(addressOf("D300"), 4, 100000);
            m.setBit(plc::bitAddressOf("M5").address, true);
        });
    }
    void TearDown() override
    {
        // The publisher was built on *engine, so it is destroyed first.
        publisher.reset();
        engine.reset();
        // Gives later tests the normal language again.
        platform::setLanguageOverride(std::nullopt);
    }

    // Line1 on COM 3 with Press (station 1); a modem channel whose station never connects.
    ProjectRecord plant()
    {
        // Press holds exactly seven items, which the loop over items 1 to 7 in the first test
        // relies on.
        ProjectRecord p;
        p.name = "Plant";
        p.channels = {
            channel("Line1", "COM 3",
                    {station("Press", 1,
                             {item("D100", 'D', 'W'), item("D101", 'D', 'W'),
                              item("D102", 'H', 'W'), item("M5", 'b', 'b'), item("M6", 'b', 'b'),
                              item("D200", 'R', 'L'), item("D300", 'D', 'L')})})};
        // A modem channel with no port; its names need escaping at every level, and its station
        // never answers, so its item stays stale and its state offline.
        ChannelRecord modem =
            channel("Dial/Up", "", {station("Far+#1", 1, {item("D1", 'D', 'W')})});
        modem.connectionType = 'M';
        p.channels.push_back(modem);
        return p;
    }
    QByteArray topic(const char *item) const { return kPrefix + "/Line1/Press/" + item; }

    // Saves the project and the Broker key, then loads the settings, so any key the test set
    // before is included. The publisher is connected to logs and started before the project is
    // opened and connected, so publishing is already in place when the first polls return.
    void startEngine(const ProjectRecord &p, const QString &brokerUrl)
    {
        const QString path = env.path() + "/plant.DDE";
        ASSERT_TRUE(writeProject(path, p));
        setMqtt("Broker", brokerUrl);
        const MqttSettingsResult settings = loadMqttSettings();
        // The problem text is only streamed when the assertion fails, that is, when a problem is
        // present.
        ASSERT_FALSE(settings.problem) << settings.problem->toStdString();
        EngineOptions options;
        options.ddeLibraryCandidates = {testenv::binaryDir() + "/libddecore.so"};
        options.codePage = "Windows-1252";
        engine = std::make_unique<GateEngine>(options);
        publisher = std::make_unique<MqttPublisher>(*engine, settings.settings);
        QObject::connect(publisher.get(), &MqttPublisher::logLine,
                         [this](const QString &line) { logs.append(line); });
        ASSERT_TRUE(engine->bindComponent());
        ASSERT_TRUE(engine->setupDde()) << engine->ddeError().toStdString();
        QString error;
        ASSERT_TRUE(publisher->start(&error)) << error.toStdString();
        ASSERT_TRUE(engine->openFile(path));
        engine->connectAll();
    }
    // Connects to this fixture's broker and subscribes to everything under the default prefix;
    // failures are recorded but the client is still returned.
    std::unique_ptr<Client> subscriber(const char *id, const mqtttest::ClientOptions &o = {})
    {
        auto c = std::make_unique<Client>(id, o);
        EXPECT_TRUE(c->connect(broker->port()));
        EXPECT_TRUE(c->subscribe("oltan/ddegate/#"));
        return c;
    }
    // Runs f on the PLC model through withModel and returns whatever f returns.
    template <typename F> auto plcDo(F &&f) { return m_plc->withModel(std::forward<F>(f)); }
    // Reads len bytes at the item's byte address, e.g. 2 for a word item, 4 for a long or float
    // item.
    std::int32_t plcValue(const char *name, int len)
    {
        return plcDo([&](plcsim::PlcModel &m) { return m.value(addressOf(name), len); });
    }
    bool waitFor(const std::function<bool()> &condition, int ms = kWait)
    {
        return platform::waitUntil(condition, ms, true);
    }
    // The quality and value of an item as the broker has it last.
    bool itemIs(Client &c, const char *name, const QJsonValue &value, const char *quality = "good")
    {
        const QJsonObject o = json(c.last(topic(name)));
        return o.value("value") == value && o.value("quality").toString() == quality;
    }

    // Members are destroyed in reverse order, so the temporary configuration outlives everything
    // else; the broker is built with default options but started only by each test.
    testenv::TempConfig env;
    platform::CapturedMessages messages;
    std::unique_ptr<plcsim::PtyPlc> m_plc;
    std::unique_ptr<Broker> broker = std::make_unique<Broker>();
    std::unique_ptr<GateEngine> engine;
    std::unique_ptr<MqttPublisher> publisher;
    QStringList logs;
};

} // namespace

TEST_F(MqttGateTest, RetainedValuesAndStatesAfterConnecting)
{
    // Started before startEngine, whose settings take the broker's URL.
    ASSERT_TRUE(broker->start());
    startEngine(plant(), broker->url());
    ASSERT_TRUE(waitFor([&] { return publisher->isConnected(); }));
    // A subscriber that comes later gets every value from the broker's retained messages.
    // Every item's first value (0 included) posted and handed to the broker first.
    ASSERT_TRUE(waitFor([&] {
        for (int i = 1; i <= 7; ++i)
            if (engine->item(1, 1, 1, i)->valueText.isEmpty())
                return false;
        return publisher->pending() == 0 && publisher->outstanding() == 0;
    }));
    // Subscribing only now, it can get these values only as retained messages.
    auto sub = subscriber("late");
    struct Case {
        QByteArray topic;
        QJsonValue value;
        const char *text, *quality;
    };
    // M6 and D101 were never set in SetUp, so their first value is 0, which must be published like
    // any other.
    const Case cases[] = {
        {topic("D100"), -2, "-2", "good"},
        {topic("D101"), 0, "0", "good"},
        {topic("D102"), 255, "H00FF", "good"},
        {topic("M5"), 1, "1", "good"},
        {topic("M6"), 0, "0", "good"},
        {topic("D200"), 1.5, "1.5", "good"},
        {topic("D300"), 100000, "100000", "good"},
        // Never read: no value, and no earlier run's value taken as current.
        {kPrefix + "/Dial%2FUp/Far%2B%231/D1", QJsonValue::Null, "", "stale"},
    };
    // Milliseconds and a Z, as in the fixed-time payload test.
    const QRegularExpression isoTime(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)");
    for (const Case &c : cases) {
        ASSERT_TRUE(waitFor([&] { return sub->has(c.topic); })) << c.topic.constData();
        const mqtttest::Client::Message m = sub->lastByTopic().value(c.topic);
        EXPECT_TRUE(m.retained) << c.topic.constData();
        const QJsonObject o = json(m.payload);
        EXPECT_EQ(o.value("value"), c.value) << m.payload.constData();
        EXPECT_EQ(o.value("text").toString(), c.text) << m.payload.constData();
        EXPECT_EQ(o.value("quality").toString(), c.quality) << m.payload.constData();
        // The never-read modem item has a null value and its time is not checked.
        if (o.value("value") != QJsonValue::Null) {
            EXPECT_TRUE(isoTime.match(o.value("ts").toString()).hasMatch())
                << m.payload.constData();
        }
    }
    // The prefix itself carries the gateway's state; each station has its own under its channel.
    EXPECT_TRUE(sub->waitFor(kPrefix + "/$state", "online"));
    EXPECT_TRUE(sub->waitFor(kPrefix + "/Line1/Press/$state", "online"));
    EXPECT_TRUE(sub->waitFor(kPrefix + "/Dial%2FUp/Far%2B%231/$state", "offline"));

    // A change reaches the subscriber.
    plcDo([](plcsim::PlcModel &m) { m.setValue(addressOf("D100"), 2, 7); });
    EXPECT_TRUE(waitFor([&] { return itemIs(*sub, "D100", 7); }));
    plcDo([](plcsim::PlcModel &m) { m.setBit(plc::bitAddressOf("M5").address, false); });
    EXPECT_TRUE(waitFor([&] { return itemIs(*sub, "M5", 0); }));

    // The PLC falls silent: the station goes offline and its items stay with their last
    // values, stale; when it answers again they are good again.
    plcDo([](plcsim::PlcModel &m) { m.faults().fault = plcsim::Fault::Silent; });
    EXPECT_TRUE(sub->waitFor(kPrefix + "/Line1/Press/$state", "offline"));
    EXPECT_TRUE(waitFor([&] { return itemIs(*sub, "D100", 7, "stale"); }));
    EXPECT_TRUE(waitFor([&] { return itemIs(*sub, "D101", 0, "stale"); }));
    plcDo([](plcsim::PlcModel &m) { m.faults().fault = plcsim::Fault::None; });
    EXPECT_TRUE(sub->waitFor(kPrefix + "/Line1/Press/$state", "online"));
    // Seven again, as before the fault: the values read after recovery are good again.
    EXPECT_TRUE(waitFor([&] { return itemIs(*sub, "D100", 7, "good"); }));
}

TEST_F(MqttGateTest, WritesTakeThePokeRules)
{
    ASSERT_TRUE(broker->start());
    // Set before startEngine, which loads the settings.
    setMqtt("Writes", "true");
    startEngine(plant(), broker->url());
    auto sub = subscriber("writer");
    // The first value arriving shows that publishing is up before any write is sent.
    ASSERT_TRUE(waitFor([&] { return itemIs(*sub, "D100", -2); }));
    struct Case {
        const char *item;
        QByteArray payload;
        const char *error; // empty: written
        std::function<bool()> plcHas;
    };
    // Accepted writes are checked in PLC memory; refused ones by the error text on $errors. 70000
    // lies above 65535, the top of the range the refusal names.
    const Case cases[] = {
        {"D100", "1234", "", [&] { return plcValue("D100", 2) == 1234; }},
        {"D100", R"({"value": -5})", "", [&] { return plcValue("D100", 2) == -5; }},
        {"M6", "1", "",
         [&] {
             return plcDo(
                 [](plcsim::PlcModel &m) { return m.bit(plc::bitAddressOf("M6").address); });
         }},
        {"D200", "2.5", "",
         [&] { return plcValue("D200", 4) == std::bit_cast<std::int32_t>(2.5f); }},
        {"D100", "70000", "the item holds -32768 to 65535", nullptr},
        {"M5", "2", "a bit is 0 or 1", nullptr},
        {"D100", "1.5", "not a whole number", nullptr},
        {"D100", "hello", "not a number, nor {\"value\": number}", nullptr},
        {"D999", "1", "no such item", nullptr},
    };
    // Counts the refusals so far; each must add exactly one " refused: " log line.
    int refused = 0;
    for (const Case &c : cases) {
        // Writes go to the item's topic with "/set" appended.
        const QByteArray set = topic(c.item) + "/set";
        ASSERT_TRUE(sub->publish(set, c.payload)) << c.item;
        if (!*c.error) {
            EXPECT_TRUE(waitFor(c.plcHas)) << c.item << " " << c.payload.constData();
            continue;
        }
        ++refused;
        EXPECT_TRUE(waitFor([&] {
            // Both the topic and the error of the newest $errors message must match this case, so
            // an older refusal cannot pass for it.
            return json(sub->last(kPrefix + "/$errors")).value("topic").toString() == set &&
                   json(sub->last(kPrefix + "/$errors")).value("error").toString() == c.error;
        })) << c.item
            << " " << c.payload.constData() << ": " << sub->last(kPrefix + "/$errors").constData();
        EXPECT_EQ(logs.filter(" refused: ").size(), refused) << logs.join('\n').toStdString();
        EXPECT_TRUE(logs.last().contains(QString::fromUtf8(set))) << logs.last().toStdString();
    }
    // D100 was last written -5 by the second case; none of the refused D100 writes changed it.
    EXPECT_EQ(plcValue("D100", 2), -5) << "a refused write leaves the PLC alone";
    // One wildcard subscription covers channel, station and item levels for every /set topic.
    EXPECT_TRUE(broker->log().contains(kPrefix + "/+/+/+/set")) << "the one subscription";
    // The written values come back from the PLC's polls.
    EXPECT_TRUE(waitFor([&] { return itemIs(*sub, "D100", -5) && itemIs(*sub, "D200", 2.5); }));
    // Errors are events, never retained.
    for (const auto &m : sub->all())
        if (m.topic == kPrefix + "/$errors") {
            EXPECT_FALSE(m.retained);
        }
}

TEST_F(MqttGateTest, WithoutWritesNothingIsSubscribed)
{
    // Writes is left at its default, off.
    ASSERT_TRUE(broker->start());
    startEngine(plant(), broker->url());
    auto sub = subscriber("nowrites");
    ASSERT_TRUE(waitFor([&] { return itemIs(*sub, "D100", -2); }));
    ASSERT_TRUE(sub->publish(topic("D100") + "/set", "99"));
    // A change made after the write reaches the subscriber: the write had its chance.
    plcDo([](plcsim::PlcModel &m) { m.setValue(addressOf("D101"), 2, 5); });
    ASSERT_TRUE(waitFor([&] { return itemIs(*sub, "D101", 5); }));
    EXPECT_EQ(plcValue("D100", 2), -2);
    EXPECT_FALSE(sub->has(kPrefix + "/$errors"));
    EXPECT_FALSE(broker->log().contains(kPrefix + "/+/+/+/set")) << "no subscription at all";
}

TEST_F(MqttGateTest, TlsWithTheTestsOwnCertificates)
{
    const QString openssl = QStandardPaths::findExecutable("openssl");
    ASSERT_FALSE(openssl.isEmpty()) << "openssl is not installed (scripts/install-deps.sh)";
    const QString d = env.path();
    auto key = [&](const QString &name) {
        return runTool(openssl, {"genpkey", "-algorithm", "EC", "-pkeyopt",
                                 "ec_paramgen_curve:prime256v1", "-out", d + "/" + name + ".key"});
    };
    // Writes the extension text to its own file, then makes a key, a signing request with that CN
    // and a certificate signed by the test CA.
    auto signedCert = [&](const QString &name, const QString &cn, const QString &ext) {
        QFile e(d + "/" + name + ".ext");
        e.open(QIODevice::WriteOnly);
        e.write(ext.toUtf8());
        e.close();
        return key(name) &&
               runTool(openssl, {"req", "-new", "-key", d + "/" + name + ".key", "-subj",
                                 "/CN=" + cn, "-out", d + "/" + name + ".csr"}) &&
               runTool(openssl, {"x509", "-req", "-in", d + "/" + name + ".csr", "-CA",
                                 d + "/ca.crt", "-CAkey", d + "/ca.key", "-CAcreateserial", "-days",
                                 "2", "-extfile", e.fileName(), "-out", d + "/" + name + ".crt"});
    };
    ASSERT_TRUE(key("ca"));
    ASSERT_TRUE(runTool(openssl, {"req", "-x509", "-new", "-key", d + "/ca.key", "-subj",
                                  "/CN=ddegate test CA", "-days", "2", "-out", d + "/ca.crt"}));
    // The IP subject alternative name is what lets the client accept a broker reached at
    // 127.0.0.1.
    ASSERT_TRUE(signedCert("server", "127.0.0.1", "subjectAltName=IP:127.0.0.1\n"));
    ASSERT_TRUE(signedCert("client", "ddegate", "extendedKeyUsage=clientAuth\n"));

    mqtttest::BrokerOptions tls;
    tls.caFile = d + "/ca.crt";
    tls.certFile = d + "/server.crt";
    tls.keyFile = d + "/server.key";
    // The broker is replaced before it is ever started.
    broker = std::make_unique<Broker>(tls);
    ASSERT_TRUE(broker->start());
    EXPECT_TRUE(broker->url().startsWith("mqtts://"));
    // The publisher uses the same CA and the client certificate, read by startEngine through
    // loadMqttSettings.
    setMqtt("CaFile", d + "/ca.crt");
    setMqtt("CertFile", d + "/client.crt");
    setMqtt("KeyFile", d + "/client.key");
    startEngine(plant(), broker->url());
    mqtttest::ClientOptions client;
    client.caFile = d + "/ca.crt";
    client.certFile = d + "/client.crt";
    client.keyFile = d + "/client.key";
    auto sub = subscriber("tls", client);
    EXPECT_TRUE(sub->waitFor(kPrefix + "/$state", "online"));
    EXPECT_TRUE(waitFor([&] { return itemIs(*sub, "D100", -2); }));

    // A broker whose certificate names another host is refused, however good its CA.
    ASSERT_TRUE(signedCert("other", "other.example", "subjectAltName=DNS:other.example\n"));
    mqtttest::BrokerOptions otherTls = tls;
    otherTls.certFile = d + "/other.crt";
    otherTls.keyFile = d + "/other.key";
    Broker impostor(otherTls);
    ASSERT_TRUE(impostor.start());
    // A second publisher on the same engine, pointed at the impostor, with its own client id.
    MqttSettings settings = loadMqttSettings().settings;
    settings.port = impostor.port();
    settings.brokerText = impostor.url();
    settings.clientId = "ddegate-impostor-check";
    MqttPublisher second(*engine, settings);
    QStringList secondLogs;
    QObject::connect(&second, &MqttPublisher::logLine,
                     [&](const QString &line) { secondLogs.append(line); });
    QString error;
    // Starting succeeds; the TLS failure shows up later as a log line, not as a start error.
    ASSERT_TRUE(second.start(&error)) << error.toStdString();
    // Exactly one TLS log line, and no connection.
    EXPECT_TRUE(waitFor([&] { return secondLogs.filter("TLS").size() == 1; }))
        << secondLogs.join('\n').toStdString();
    EXPECT_FALSE(second.isConnected());
    second.stop();
}

TEST_F(MqttGateTest, AWrongPasswordIsRefusedWithOneLogLine)
{
    const QString passwd = QStandardPaths::findExecutable("mosquitto_passwd");
    ASSERT_FALSE(passwd.isEmpty());
    const QString users = env.path() + "/users";
    // Creates the password file with the single user "gate" whose password is "right".
    ASSERT_TRUE(runTool(passwd, {"-b", "-c", users, "gate", "right"}));
    mqtttest::BrokerOptions withUsers;
    withUsers.passwordFile = users;
    broker = std::make_unique<Broker>(withUsers);
    ASSERT_TRUE(broker->start());
    QFile secret(env.path() + "/password");
    // The publisher gets the wrong password through its password file.
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("wrong\n");
    secret.close();
    setMqtt("Username", "gate");
    setMqtt("PasswordFile", secret.fileName());
    startEngine(plant(), broker->url());
    // The broker refuses the first attempt and the ones after 1 s and 2 s more.
    ASSERT_TRUE(waitFor([&] { return broker->log().count("not authorised") >= 3; }, 8000))
        << broker->log().constData();
    EXPECT_FALSE(publisher->isConnected());
    const QStringList refusals = logs.filter("not authorised");
    // However many attempts are refused, the log says so once, and never shows the password.
    EXPECT_EQ(refusals.size(), 1) << logs.join('\n').toStdString();
    EXPECT_FALSE(logs.join('\n').contains("wrong"));
}

TEST_F(MqttGateTest, ABrokerRestartUnderLoadLosesNoCurrentValue)
{
    ASSERT_TRUE(broker->start());
    ProjectRecord p = plant();
    std::vector<ItemRecord> many;
    // 200 word items D1000 to D1199 replace Press's items.
    for (int n = 0; n < 200; ++n)
        many.push_back(item(QStringLiteral("D%1").arg(1000 + n).toLatin1().constData(), 'D', 'W'));
    p.channels[0].stations[0].items = many;
    startEngine(p, broker->url());
    ASSERT_TRUE(waitFor([&] { return publisher->isConnected(); }));
    std::int32_t round = 0;
    // Each round gives every item a new value, round * 100 + n; e.g. round 3 sets D1005 to 305. At
    // 50 ms a round, the roughly 2 s of changes stay far inside a 2-byte value.
    auto change = [&] {
        ++round;
        plcDo([&](plcsim::PlcModel &m) {
            for (int n = 0; n < 200; ++n)
                m.setValue(addressOf(QStringLiteral("D%1").arg(1000 + n).toLatin1().constData()), 2,
                           round * 100 + n);
        });
    };
    // Changes the values and lets events run for 50 ms between rounds, for ms milliseconds.
    auto changeFor = [&](int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            change();
            platform::pumpEventsFor(50);
        }
    };
    changeFor(600);
    // The broker is stopped with values still moving, and more changes follow while it is away.
    broker->stop();
    EXPECT_TRUE(waitFor([&] { return !publisher->isConnected(); }));
    changeFor(800);
    // While away each item and station waits at most once, with its latest value.
    EXPECT_LE(publisher->pending(), 201 + 2);
    ASSERT_TRUE(broker->start()); // empty: no retained message survived
    // Values keep changing while the publisher reconnects.
    changeFor(600);
    ASSERT_TRUE(waitFor([&] { return publisher->isConnected(); }, 15000));
    // No more changes after this, so the PLC holds this round's values, which must all reach the
    // broker.
    const std::int32_t last = round;
    auto sub = subscriber("after");
    EXPECT_TRUE(waitFor([&] {
        for (int n = 0; n < 200; ++n)
            if (json(sub->last(kPrefix + "/Line1/Press/D" + QByteArray::number(1000 + n)))
                    .value("value") != last * 100 + n)
                return false;
        return true;
    })) << "D1000 is "
        << sub->last(kPrefix + "/Line1/Press/D1000").constData() << ", PLC round " << last;
    // The lost connection is logged once.
    EXPECT_EQ(logs.filter("lost").size(), 1) << logs.join('\n').toStdString();
}

// ---- the program ----

TEST(JsonProjects, OpenAndSaveInTheirOwnForm)
{
    // Captures the message texts, so a failure can show why the file was refused.
    testenv::TempConfig env;
    platform::CapturedMessages messages;
    const ProjectRecord p = plantProject();
    const QString path = env.path() + "/plant.json";
    ASSERT_TRUE(writeJsonProject(path, p));
    GateEngine engine;
    ASSERT_TRUE(engine.openFile(path)) << messages.texts().join('|').toStdString();
    // The first item of the first station of the first channel of the first project is D100.
    ASSERT_NE(engine.item(1, 1, 1, 1), nullptr);
    EXPECT_EQ(engine.item(1, 1, 1, 1)->name, "D100");
    // Saved again under a .json name it stays text an admin can read and edit.
    const QString copy = env.path() + "/copy.JSON";
    ASSERT_TRUE(engine.saveAs(copy));
    QFile saved(copy);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray text = saved.readAll();
    // The saved text is byte for byte what projectToJson gives for the same project.
    EXPECT_EQ(text, projectToJson(p));
    // A broken one is refused with where it broke, and nothing is loaded.
    QFile broken(env.path() + "/broken.json");
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    // The document stops after a key, so it cannot parse.
    broken.write("{ \"name\": ");
    broken.close();
    EXPECT_FALSE(engine.openFile(broken.fileName()));
    // The failed open also leaves no project open, not even the one opened before.
    EXPECT_FALSE(engine.hasProject());
    EXPECT_TRUE(messages.texts().last().contains("not valid JSON"))
        << messages.texts().last().toStdString();
}

TEST(MqttProgram, HeadlessServesAJsonProjectAndLeavesItsWillWhenKilled)
{
    if (mqtttest::broker().isEmpty())
        GTEST_SKIP() << "mosquitto is not installed";
    testenv::TempConfig env;
    // Its own PLC, on the same COM 3 mapping that the fixture uses.
    plcsim::PtyPlc plc({.station = 1, .demo = false, .parityBit = true});
    ASSERT_TRUE(plc.isValid());
    ASSERT_TRUE(platform::setSerialDevice(3, QString::fromStdString(plc.devicePath())));
    plc.withModel([](plcsim::PlcModel &m) { m.setValue(addressOf("D100"), 2, 321); });
    const QString jsonPath = env.path() + "/plant.json";
    ASSERT_TRUE(writeJsonProject(jsonPath, plantProject()));
    Broker broker;
    ASSERT_TRUE(broker.start());
    Client sub("watcher");
    ASSERT_TRUE(sub.connect(broker.port()));
    // The prefix is set to "site/gw1" below, so the watcher subscribes to "site/#".
    ASSERT_TRUE(sub.subscribe("site/#"));

    // A bad value stops the service before anything else, naming its key.
    struct Bad {
        const char *key, *value;
    };
    // Each bad key ends the run with kBadSettings and one stderr line that names it.
    for (const Bad &b :
         {Bad{"Qos", "2"}, Bad{"Broker", "tcp://127.0.0.1:1"}, Bad{"Writes", "on"}}) {
        // Only the one bad key is in the settings for each run.
        QFile::remove(platform::settingsPath(kAppName));
        setMqtt(b.key, b.value);
        const RunResult r = run(tool("ddegate"), {"--headless", jsonPath});
        EXPECT_EQ(r.code, kBadSettings) << b.key;
        EXPECT_TRUE(r.err.startsWith(QByteArray("ddegate: setting [MQTT] ") + b.key))
            << r.err.constData();
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.constData();
    }

    QFile::remove(platform::settingsPath(kAppName));
    setMqtt("Broker", broker.url());
    setMqtt("TopicPrefix", "site/gw1");
    // Runs the program as a service on the JSON project, with this test's configuration directory.
    Proc gate(tool("ddegate"), {"--headless", jsonPath, "--config-dir", env.configHome()});
    ASSERT_TRUE(gate.waitOut("ddegate: serving " + jsonPath.toLocal8Bit()))
        << gate.errLines.join('\n').constData() << gate.lines.join('\n').constData();
    EXPECT_TRUE(sub.waitFor("site/gw1/$state", "online"));
    EXPECT_TRUE(platform::waitUntil(
        [&] { return json(sub.last("site/gw1/Line1/Press/D100")).value("value") == 321; }, kWait,
        true))
        << sub.last("site/gw1/Line1/Press/D100").constData();
    // SIGKILL leaves the program no time to publish anything, so the offline state that follows is
    // the last will the broker sends for it.
    gate.signal(SIGKILL);
    ASSERT_TRUE(gate.waitFinished());
    EXPECT_TRUE(sub.waitFor("site/gw1/$state", "offline"));

    // Stopped by SIGTERM it says so itself, after its stations went offline.
    Proc again(tool("ddegate"), {"--headless", jsonPath, "--config-dir", env.configHome()});
    ASSERT_TRUE(again.waitOut("ddegate: serving " + jsonPath.toLocal8Bit()));
    EXPECT_TRUE(sub.waitFor("site/gw1/$state", "online"));
    again.signal(SIGTERM);
    ASSERT_TRUE(again.waitFinished());
    EXPECT_EQ(again.exitCode(), 0);
    EXPECT_TRUE(sub.waitFor("site/gw1/$state", "offline"));
    EXPECT_TRUE(sub.waitFor("site/gw1/Line1/Press/$state", "offline"));
    EXPECT_EQ(json(sub.last("site/gw1/Line1/Press/D100")).value("quality").toString(), "stale");
}
