#pragma once

// One connection to an MQTT broker through Debian's libmosquitto (MQTT 3.1.1), kept up with
// a backoff of 1, 2, 4, 8, 16 and then 30 s between attempts.
//
// Why a thread: name lookup, the TCP connect and the TLS handshake of libmosquitto block,
// and a broker on another machine that does not answer would hold the program's one thread
// (and with it the polling of every PLC) for up to two minutes per attempt. So the network
// side runs on a thread of its own: it connects, runs mosquitto_loop() and waits out the
// backoff. libmosquitto is told it is used from threads (mosquitto_threaded_set), so
// publish() and subscribe() from the program's thread only queue their packet and wake the
// loop. What the loop learns (connected, lost, acknowledged, a message) comes back as queued
// calls into this object, so the rest of ddegate sees everything on its own thread, in order.
//
// States as the program's thread sees them:
//   Connecting  an attempt is running or the backoff waits
//               CONNACK accepted -> Connected (connected())
//               refused or failed -> Connecting (connectFailed(reason), backoff)
//   Connected   publish() and subscribe() hand packets over
//               connection lost -> Connecting (connectionLost(reason), backoff from 1 s)
//   Stopped     after stop(): nothing more is sent or reported

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

namespace ddegate {

struct MqttClientOptions {
    QString host;
    int port = 1883;
    QString clientId;
    QString username;
    QByteArray password;
    bool tls = false;
    QString caFile, certFile, keyFile; // caFile empty with tls: the system's certificates
    QByteArray willTopic, willPayload; // retained, at `willQos`
    int willQos = 1;
    int keepAliveSeconds = 30;
    // Messages handed over and not yet acknowledged (QoS 1) or written (QoS 0) that
    // libmosquitto keeps at most; see outstanding().
    int window = 1000;
};

class MqttClient : public QObject
{
    Q_OBJECT
  public:
    explicit MqttClient(const MqttClientOptions &options, QObject *parent = nullptr);
    // Stops without waiting for anything still outstanding.
    ~MqttClient() override;
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    // Starts the thread and the first attempt. False with `*error` when libmosquitto refuses
    // the options (a certificate it cannot load, an id it does not take).
    bool start(QString *error);
    // Sends DISCONNECT after everything handed over, so the broker does not publish the will,
    // and waits up to `waitMs` for the thread; a thread still stuck in a connect is left to
    // end on its own. Does not let events run.
    void stop(int waitMs = 2000);

    bool isConnected() const { return m_connected; }
    // Hands one message to libmosquitto. False when not connected or the library refused it.
    bool publish(const QByteArray &topic, const QByteArray &payload, int qos, bool retain);
    bool subscribe(const QByteArray &filter, int qos);
    // Messages published on this connection and not yet acknowledged or written; callers
    // keep it below options().window, which bounds what libmosquitto holds.
    int outstanding() const { return int(m_inFlight.size()); }
    const MqttClientOptions &options() const { return m_options; }

    struct Shared; // what the network thread and this object share

  signals:
    void connected();
    void connectFailed(const QString &reason);
    void connectionLost(const QString &reason);
    // outstanding() went down.
    void acknowledged();
    void messageReceived(const QByteArray &topic, const QByteArray &payload);

  private:
    // Called on this object's thread through queued calls from the network thread.
    void onConnected();
    void onAttemptEnded(bool wasConnected, const QString &reason);
    void onAcknowledged();

    MqttClientOptions m_options;
    std::shared_ptr<Shared> m_shared;
    bool m_connected = false;
    bool m_stopped = false;
    QSet<int> m_inFlight;

    friend struct Shared;
};

} // namespace ddegate
