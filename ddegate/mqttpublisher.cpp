/*
 * Mirrors the engine's project onto MQTT topics. rebuild() flattens the engine's project, channel,
 * station and item records into item and station tables, with lookups by item key and by set
 * topic. The engine's signals (a posted value, a station that lost its connection, a project
 * opened or closed) and the 250 ms station check only update those tables, mark entries and call
 * pump(). pump() is the one place that hands messages to MqttClient: first the gateway state, then
 * raw messages, then marked entries, and only while the client's outstanding count is below its
 * window. Acknowledgements and connects call pump() again. Writes arrive on ITEM/set topics; each
 * is parsed against its item's shape and passed to the engine's poke, and a refusal goes to the
 * log and to the $errors topic.
 */
#include "ddegate/mqttpublisher.h"

#include "ddegate/gateengine.h"
#include "ddegate/mqtttopics.h"

#include "platform/messages.h"
#include "platform/waits.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>

namespace ddegate {

namespace {

// $errors messages waiting for the broker beyond this many are dropped (their log line is
// still written): a flood of bad writes must not grow the program without bound.
constexpr std::size_t kMaxRawMessages = 10000;

} // namespace

// With no broker set, the publisher follows nothing: no signal is connected and the station timer
// never gets its interval, so the tables stay empty.
MqttPublisher::MqttPublisher(GateEngine &engine, const MqttSettings &settings, QObject *parent)
    : QObject(parent), m_engine(engine), m_settings(settings)
{
    if (!m_settings.enabled)
        return; // no broker: nothing to follow
    m_stationTimer.setInterval(kStationCheckMs);
    connect(&m_stationTimer, &QTimer::timeout, this, &MqttPublisher::checkStations);
    connect(&m_engine, &GateEngine::valuePosted, this, &MqttPublisher::onValuePosted);
    connect(&m_engine, &GateEngine::stationStateChanged, this, &MqttPublisher::onStationState);
    // A newly opened project gets fresh tables with nothing learnt. Marking everything replaces
    // each retained topic with the unknown payload until the PLC reports a value.
    connect(&m_engine, &GateEngine::projectOpened, this, [this] {
        rebuild(false);
        markAll();
        pump();
    });
    connect(&m_engine, &GateEngine::projectClosed, this, [this] {
        // The stations' last states and stale values are still to be sent; they no longer
        // name entries once the project is gone.
        while (!m_queue.empty()) {
            // Negative entries are stations: k = -3 is station index 2 (-k - 1). Payloads are
            // built now from the current tables, because the clearing below would leave the
            // queue's indices pointing at nothing.
            const int k = m_queue.front();
            m_queue.pop_front();
            if (k >= 0)
                m_raw.push_back(
                    {m_items[std::size_t(k)].topic, itemPayload(m_items[std::size_t(k)]), true});
            else {
                const StationEntry &st = m_stations[std::size_t(-k - 1)];
                m_raw.push_back({st.stateTopic, st.online ? "online" : "offline", true});
            }
        }
        m_items.clear();
        m_stations.clear();
        m_byKey.clear();
        m_bySetTopic.clear();
        pump();
    });
}

// stop(0) waits for nothing. The client is a child of this object, so QObject's destructor deletes
// it afterwards.
MqttPublisher::~MqttPublisher()
{
    if (m_client)
        m_client->stop(0);
}

bool MqttPublisher::start(QString *error)
{
    if (!m_settings.enabled) {
        *error = QStringLiteral("no broker set");
        return false;
    }
    // A project opened before (the window's automatic open) has its tables already, with
    // what the engine learnt since.
    if (m_items.empty() && m_stations.empty())
        rebuild(false);
    // The will is the gateway's own $state topic. If the connection ends without DISCONNECT, the
    // broker publishes "offline" there. After each connect, pump() puts "online" on that same
    // topic.
    MqttClientOptions o;
    o.host = m_settings.host;
    o.port = m_settings.port;
    o.clientId = m_settings.clientId;
    o.username = m_settings.username;
    o.password = m_settings.password;
    o.tls = m_settings.tls;
    o.caFile = m_settings.caFile;
    o.certFile = m_settings.certFile;
    o.keyFile = m_settings.keyFile;
    o.willTopic = m_settings.topicPrefix + "/$state";
    o.willPayload = "offline";
    o.willQos = m_settings.qos;
    m_client = new MqttClient(o, this);
    connect(m_client, &MqttClient::connected, this, &MqttPublisher::onConnected);
    connect(m_client, &MqttClient::acknowledged, this, &MqttPublisher::pump);
    connect(m_client, &MqttClient::messageReceived, this, &MqttPublisher::onMessage);
    connect(m_client, &MqttClient::connectFailed, this, [this](const QString &reason) {
        // A broker that refuses (a wrong password) or is away is tried again and again;
        // the log says so once, not at every attempt.
        if (reason == m_lastFailure)
            return;
        // Only a changed reason is logged. m_lastFailure is cleared on connect and on a lost
        // connection, so the first failure after either of them is logged again.
        m_lastFailure = reason;
        log(QStringLiteral("%1: %2; trying again every 1 to 30 s")
                .arg(m_settings.brokerText, reason));
    });
    connect(m_client, &MqttClient::connectionLost, this, [this](const QString &reason) {
        m_lastFailure.clear();
        log(QStringLiteral("connection to %1 lost: %2; reconnecting")
                .arg(m_settings.brokerText, reason));
    });
    // On failure the client object stays as a child, but the station timer never starts and
    // nothing is sent; startPublisherForWindow then drops the whole publisher.
    if (!m_client->start(error))
        return false;
    m_stationTimer.start();
    log(QStringLiteral("publishing to %1 as %2 under %3%4")
            .arg(m_settings.brokerText, m_settings.clientId,
                 QString::fromUtf8(m_settings.topicPrefix),
                 m_settings.writes ? QStringLiteral(", taking writes") : QString()));
    return true;
}

// A second call, or a call before start(), returns at once. m_stopping also keeps onConnected from
// marking everything again and keeps onMessage from taking writes while the last messages go out.
void MqttPublisher::stop(int waitMs)
{
    if (!m_client || m_stopping)
        return;
    m_stopping = true;
    m_stationTimer.stop();
    // What is marked (the stations' last states and stale values) goes first, the gateway's
    // "offline" last, so nothing after it says otherwise.
    const auto sent = [&] {
        // Done when the connection is gone, since nothing more can leave, or when nothing is
        // queued and nothing waits for acknowledgement.
        return !m_client->isConnected() || (pending() == 0 && outstanding() == 0);
    };
    QElapsedTimer spent;
    spent.start();
    pump();
    // Events run while waiting, so each acknowledgement calls pump() again and the marked backlog
    // drains within waitMs.
    platform::waitUntil(sent, waitMs, true);
    // "offline" goes last and only while still connected. Its wait gets what is left of waitMs,
    // but never less than 500 ms: after 2800 of 3000 ms spent on the backlog, it still gets 500.
    if (m_client->isConnected() && send(m_settings.topicPrefix + "/$state", "offline", true))
        platform::waitUntil(sent, std::max<qint64>(500, waitMs - spent.elapsed()), true);
    // The client's stop sends DISCONNECT, so the broker does not publish the will on top of the
    // "offline" just sent.
    m_client->stop();
}

// ---- the tables ----

void MqttPublisher::rebuild(bool keepValues)
{
    // old keeps each previous entry by topic, so a learnt value survives only for an item whose
    // topic is unchanged. gone starts with every old topic and loses each one found again.
    QHash<QByteArray, ItemEntry> old;
    QSet<QByteArray> gone;
    for (const ItemEntry &e : m_items) {
        old.insert(e.topic, e);
        gone.insert(e.topic);
    }
    m_items.clear();
    m_stations.clear();
    m_byKey.clear();
    m_bySetTopic.clear();
    // Queue entries are indices into the tables being cleared, so the queue goes too. With
    // keepValues, markAll() refills it at the end.
    m_queue.clear();
    const QByteArray &prefix = m_settings.topicPrefix;
    std::vector<ProjectRecord> &projects = m_engine.projects();
    // The engine's indices start at 1 and every level is looked up through the engine. A null
    // project or channel ends its inner loop through the loop condition.
    for (int p = 1; p <= int(projects.size()); ++p) {
        const ProjectRecord *pr = m_engine.project(p);
        for (int c = 1; pr && c <= int(pr->channels.size()); ++c) {
            const ChannelRecord *ch = m_engine.channel(p, c);
            for (int s = 1; ch && s <= int(ch->stations.size()); ++s) {
                const StationRecord *st = m_engine.station(p, c, s);
                if (!st)
                    continue;
                // A station gets an entry even with no served items. It is pushed after its items,
                // so each item's station field is the index it will get.
                StationEntry se;
                se.at = {p, c, s, 0};
                se.stateTopic = mqtt::stationStateTopic(prefix, ch->name, st->name);
                for (int i = 1; i <= int(st->items.size()); ++i) {
                    const ItemRecord *it = m_engine.item(p, c, s, i);
                    if (!it || it->itemKey == 0)
                        continue; // not served: no key reports its value
                    ItemEntry e;
                    e.at = {p, c, s, i};
                    e.station = int(m_stations.size());
                    e.shape.name = it->name;
                    e.shape.displayFormat = it->displayFormat;
                    e.shape.size = it->size;
                    e.topic = mqtt::itemTopic(prefix, ch->name, st->name, it->name);
                    e.setTopic = e.topic + "/set";
                    if (keepValues && old.contains(e.topic)) {
                        const ItemEntry &o = old[e.topic];
                        e.known = o.known;
                        e.value = o.value;
                        e.ts = o.ts;
                    }
                    gone.remove(e.topic);
                    // Both lookups store the index the entry is about to get. A repeated key or
                    // set topic keeps only the last item.
                    m_byKey.insert(it->itemKey, int(m_items.size()));
                    m_bySetTopic.insert(e.setTopic, int(m_items.size()));
                    se.items.push_back(int(m_items.size()));
                    m_items.push_back(std::move(e));
                }
                m_stations.push_back(std::move(se));
            }
        }
    }
    // An item that left the project leaves the broker too: an empty retained message
    // clears its topic.
    for (const QByteArray &topic : gone)
        m_raw.push_back({topic, QByteArray(), true});
    // Only an edit marks everything here; a newly opened project is marked by its caller.
    if (keepValues)
        markAll();
}

// The queued flag keeps each item in m_queue at most once. pump() clears the flag when it sends
// and builds the payload then, so many posts in between send only the latest value.
void MqttPublisher::markItem(int index)
{
    ItemEntry &e = m_items[std::size_t(index)];
    if (!e.queued) {
        e.queued = true;
        m_queue.push_back(index);
    }
}

// Stations share the queue as -(index + 1), so station 0 is -1 and never collides with item 0.
void MqttPublisher::markStation(int station, bool withItems)
{
    StationEntry &st = m_stations[std::size_t(station)];
    if (!st.queued) {
        st.queued = true;
        m_queue.push_back(-station - 1);
    }
    if (withItems)
        for (const int i : st.items)
            markItem(i);
}

// The gateway flag is sent ahead of the whole queue. Each station is queued just before its own
// items.
void MqttPublisher::markAll()
{
    m_gatewayQueued = true;
    for (int s = 0; s < int(m_stations.size()); ++s)
        markStation(s, true);
}

// ---- what the engine learns ----

void MqttPublisher::onValuePosted(const ItemRecord &item)
{
    // Key 0 is an item that is not served; rebuild() leaves such items out too.
    if (item.itemKey == 0)
        return;
    // An index is trusted only if its entry still has the posted item's name, display format and
    // size. Otherwise a key reused after an edit would publish under another item's topic or in
    // the wrong shape.
    const auto matches = [&](int index) {
        if (index < 0)
            return false;
        const ItemRecord &shape = m_items[std::size_t(index)].shape;
        return shape.name == item.name && shape.displayFormat == item.displayFormat &&
               shape.size == item.size;
    };
    int index = m_byKey.value(item.itemKey, -1);
    if (!matches(index)) {
        // The project was edited in the window since the tables were made.
        rebuild(true);
        index = m_byKey.value(item.itemKey, -1);
        // Still no match after a rebuild with kept values: the post is dropped.
        if (!matches(index))
            return;
    }
    ItemEntry &e = m_items[std::size_t(index)];
    e.known = true;
    e.value = item.value;
    // The timestamp is the time of the post, in milliseconds since the epoch, and goes into the
    // payload.
    e.ts = QDateTime::currentMSecsSinceEpoch();
    // A value the PLC reported says its station communicates.
    setOnline(e.station, true);
    markItem(index);
    pump();
}

void MqttPublisher::onStationState(int p, int c, int s, bool connected)
{
    if (connected)
        return; // online once its polls succeed (checkStations)
    // A station is found by its engine indices with item 0. Going offline marks the station and
    // every item, and they go out as stale.
    for (int k = 0; k < int(m_stations.size()); ++k)
        if (m_stations[std::size_t(k)].at == ItemIndex{p, c, s, 0})
            setOnline(k, false);
    pump();
}

void MqttPublisher::checkStations()
{
    // Every 250 ms each station's state is recomputed. Without a PLC component or a station
    // handle, a station counts as not communicating.
    plclink::commPlcCB *plc = m_engine.component();
    for (int k = 0; k < int(m_stations.size()); ++k) {
        const ItemIndex at = m_stations[std::size_t(k)].at;
        const StationRecord *st = m_engine.station(at.project, at.channel, at.station);
        bool communicating = false;
        if (plc && st && st->hStation != 0) {
            // Without waiting, GetItem answers from the polled image and tells whether the
            // station's last poll succeeded; no exchange with the PLC.
            std::int32_t value = 0;
            const auto r = plc->GetItem(st->hStation, 0, 1, value, false, false);
            // Online only when the call did not fail and r.value holds.
            communicating = !r.failed() && r.value;
        }
        setOnline(k, communicating);
    }
    pump();
}

void MqttPublisher::setOnline(int station, bool online)
{
    StationEntry &st = m_stations[std::size_t(station)];
    // No change means no marking. Otherwise the 250 ms check would queue every item of every
    // station four times a second.
    if (st.online == online)
        return;
    st.online = online;
    // Every item follows with its last value: "good" again, or "stale".
    markStation(station, true);
}

// ---- sending ----

QByteArray MqttPublisher::itemPayload(const ItemEntry &e) const
{
    // Before any post, an item publishes the unknown payload whatever its station's state.
    if (!e.known)
        return mqtt::unknownPayload();
    // good follows the station, so the same value turns stale when its station goes offline.
    const bool good = m_stations[std::size_t(e.station)].online;
    return mqtt::valuePayload(e.shape, e.value, good, e.ts);
}

bool MqttPublisher::send(const QByteArray &topic, const QByteArray &payload, bool retain)
{
    // Every message uses the configured QoS. false is MqttClient refusing it: not connected, or
    // the library refused.
    return m_client->publish(topic, payload, m_settings.qos, retain);
}

void MqttPublisher::pump()
{
    // Nothing leaves while disconnected. Marks stay queued, and onConnected marks everything
    // anyway.
    if (!isConnected())
        return;
    const int window = m_client->options().window;
    // With window 1000 and 1000 outstanding, nothing is sent; each acknowledgement runs pump()
    // again to refill the window.
    while (m_client->outstanding() < window) {
        bool sent = true;
        if (m_gatewayQueued) {
            m_gatewayQueued = false;
            sent = send(m_settings.topicPrefix + "/$state", "online", true);
        } else if (!m_raw.empty()) {
            const RawMessage m = m_raw.front();
            m_raw.pop_front();
            sent = send(m.topic, m.payload, m.retain);
        } else if (!m_queue.empty()) {
            const int k = m_queue.front();
            m_queue.pop_front();
            if (k >= 0) {
                ItemEntry &e = m_items[std::size_t(k)];
                // The flag is cleared before sending, so an entry whose send fails is not queued
                // again until the next connect marks it.
                e.queued = false;
                sent = send(e.topic, itemPayload(e), true);
            } else {
                StationEntry &st = m_stations[std::size_t(-k - 1)];
                st.queued = false;
                sent = send(st.stateTopic, st.online ? "online" : "offline", true);
            }
        } else {
            break;
        }
        // Not sent: the connection just ended; the next connect marks everything again.
        if (!sent)
            break;
    }
}

void MqttPublisher::onConnected()
{
    m_lastFailure.clear();
    log(QStringLiteral("connected to %1").arg(m_settings.brokerText));
    if (m_settings.writes)
        m_client->subscribe(m_settings.topicPrefix + "/+/+/+/set", m_settings.qos);
    // During stop() only what is already queued goes out; marking everything again would keep the
    // queue from draining before "offline".
    if (!m_stopping)
        markAll();
    pump();
}

// ---- writes ----

void MqttPublisher::onMessage(const QByteArray &topic, const QByteArray &payload)
{
    if (!m_settings.writes || m_stopping)
        return;
    // An unknown topic, or an entry whose records the engine no longer has, is refused. The
    // payload is parsed against an empty item only to get its JSON text for the message.
    const int index = m_bySetTopic.value(topic, -1);
    const ItemEntry *e = index >= 0 ? &m_items[std::size_t(index)] : nullptr;
    const ItemIndex at = e ? e->at : ItemIndex{};
    const ItemRecord *it = e ? m_engine.item(at.project, at.channel, at.station, at.item) : nullptr;
    const StationRecord *st = e ? m_engine.station(at.project, at.channel, at.station) : nullptr;
    if (!it || !st) {
        refuse(topic, mqtt::parseWrite(ItemRecord{}, payload).valueJson,
               QStringLiteral("no such item"));
        return;
    }
    const mqtt::WriteRequest w = mqtt::parseWrite(*it, payload);
    if (!w.value) {
        refuse(topic, w.valueJson, w.error);
        return;
    }
    // The data-exchange poke's own way: the same checks, queued behind a running exchange.
    QPointer<MqttPublisher> self(this);
    m_engine.poke(st->topicHandle, it->ddeHandle, *w.value,
                  [self, topic, valueJson = w.valueJson](const QString &refusal) {
                      if (self && !refusal.isEmpty())
                          self->refuse(topic, valueJson, refusal);
                  });
}

void MqttPublisher::refuse(const QByteArray &topic, const QByteArray &valueJson,
                           const QString &error)
{
    log(QStringLiteral("write %1 = %2 refused: %3")
            .arg(QString::fromUtf8(topic), QString::fromUtf8(valueJson), error));
    // Unlike item and state messages, $errors messages are not retained.
    if (m_raw.size() < kMaxRawMessages)
        m_raw.push_back({m_settings.topicPrefix + "/$errors",
                         mqtt::errorPayload(topic, valueJson, error), false});
    pump();
}

std::unique_ptr<MqttPublisher> startPublisherForWindow(GateEngine &engine)
{
    const MqttSettingsResult mqtt = loadMqttSettings();
    QString problem = mqtt.problem.value_or(QString());
    std::unique_ptr<MqttPublisher> publisher;
    // A publisher is made only when the settings loaded without a problem and a broker is set.
    // With no broker, nullptr comes back without a message.
    if (problem.isEmpty() && mqtt.settings.enabled) {
        publisher = std::make_unique<MqttPublisher>(engine, mqtt.settings);
        // Into the engine's log (wherever the window sends it) and the status bar.
        QObject::connect(publisher.get(), &MqttPublisher::logLine, &engine, &GateEngine::logLine);
        QObject::connect(publisher.get(), &MqttPublisher::logLine, &engine,
                         &GateEngine::setStatusText);
        // A start refused by libmosquitto drops the publisher, so the window runs as with no
        // broker, and the reason is shown below.
        if (QString error; !publisher->start(&error)) {
            problem = QStringLiteral("MQTT: ") + error;
            publisher.reset();
        }
    }
    if (!problem.isEmpty())
        platform::showMessage(problem, QStringLiteral("ddegate"),
                              platform::MessageIcon::Exclamation);
    return publisher;
}

} // namespace ddegate
