#pragma once

// Publishes every item of the engine's project to an MQTT broker and, with Writes=true, takes
// writes from it (topics and payloads: mqtttopics.h).
//
// What it publishes is only what the engine learnt: an item's value once the engine posted
// it (the PLC reported it), a station "online" while its polls succeed. Values are not sent
// as they come but marked: a queue holds each item and station at most once, and a message is
// built from the current value when it is sent. While the broker is away, or while the
// window of unacknowledged messages is full, changes only mark their item, so memory stays
// bounded by the project and the broker gets the latest value of each item, never a backlog
// of old ones. After every connect the gateway state, every station and every item are
// marked: a broker that restarted empty has every current value back.

#include "ddegate/mqttclient.h"
#include "ddegate/mqttsettings.h"
#include "ddegate/project.h"

#include <QHash>
#include <QObject>
#include <QTimer>

#include <deque>
#include <memory>
#include <vector>

namespace ddegate {

class GateEngine;

class MqttPublisher : public QObject
{
    Q_OBJECT
  public:
    // How often the stations' poll state is looked at (no PLC exchange).
    static constexpr int kStationCheckMs = 250;

    MqttPublisher(GateEngine &engine, const MqttSettings &settings, QObject *parent = nullptr);
    ~MqttPublisher() override;

    // Starts connecting; false with `*error` when libmosquitto refuses the settings.
    bool start(QString *error);
    // The gateway says "offline", what is marked and outstanding is sent (events run, at
    // most `waitMs`), and the connection is closed without the will.
    void stop(int waitMs = 3000);

    bool isConnected() const { return m_client && m_client->isConnected(); }
    // Items and stations marked and not yet handed to the broker.
    int pending() const { return int(m_queue.size() + m_raw.size()); }
    int outstanding() const { return m_client ? m_client->outstanding() : 0; }

  signals:
    void logLine(const QString &line);

  private:
    struct ItemEntry {
        ItemIndex at;
        int station = 0;  // m_stations index
        ItemRecord shape; // name, display format and size, for the payload
        QByteArray topic, setTopic;
        bool known = false; // the engine posted a value
        std::int32_t value = 0;
        qint64 ts = 0;
        bool queued = false;
    };
    struct StationEntry {
        ItemIndex at; // item 0
        QByteArray stateTopic;
        bool online = false;
        bool queued = false;
        std::vector<int> items;
    };
    struct RawMessage {
        QByteArray topic, payload;
        bool retain;
    };

    // The entries from the engine's project; keepValues: an edit of the same project, so
    // what was learnt stays and everything is marked.
    void rebuild(bool keepValues);
    void onValuePosted(const ItemRecord &item);
    void onStationState(int p, int c, int s, bool connected);
    void checkStations();
    void setOnline(int station, bool online);
    void markItem(int index);
    void markStation(int station, bool withItems);
    void markAll();
    void pump();
    bool send(const QByteArray &topic, const QByteArray &payload, bool retain);
    QByteArray itemPayload(const ItemEntry &e) const;
    void onConnected();
    void onMessage(const QByteArray &topic, const QByteArray &payload);
    void refuse(const QByteArray &topic, const QByteArray &valueJson, const QString &error);
    void log(const QString &line) { emit logLine(QStringLiteral("MQTT: ") + line); }

    GateEngine &m_engine;
    MqttSettings m_settings;
    MqttClient *m_client = nullptr;
    QTimer m_stationTimer;
    std::vector<ItemEntry> m_items;
    std::vector<StationEntry> m_stations;
    QHash<std::int32_t, int> m_byKey;    // item key -> m_items index
    QHash<QByteArray, int> m_bySetTopic; // ITEM/set topic -> m_items index
    // Marked entries: an item index, or -(station index + 1).
    std::deque<int> m_queue;
    // Messages that name no entry: $errors, and topics of items no longer in the project.
    std::deque<RawMessage> m_raw;
    bool m_gatewayQueued = false;
    QString m_lastFailure;
    bool m_stopping = false;
};

// The window's way to start publishing: [MQTT] loaded and checked, the publisher made and
// started, its log lines going to the engine's log and the status bar. A bad value, or settings
// libmosquitto refuses, is shown once as a message and the window goes on without a broker
// (nullptr, as with no broker set).
std::unique_ptr<MqttPublisher> startPublisherForWindow(GateEngine &engine);

} // namespace ddegate
