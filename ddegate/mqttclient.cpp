#include "ddegate/mqttclient.h"

#include <QMetaObject>

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace ddegate {

namespace {

std::once_flag g_libraryOnce;

// A key with a passphrase would make OpenSSL ask on the terminal; a service has none.
int noKeyPassphrase(char *, int, int, void *)
{
    return 0;
}

QString libraryError(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(errno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

constexpr int kFirstDelaySeconds = 1;
constexpr int kLastDelaySeconds = 30;

} // namespace

// Everything the network thread touches. It owns the mosquitto object and destroys it when it
// ends; `client` is cleared under the mutex before the object goes, so a thread left running
// never calls into a deleted object.
struct MqttClient::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool finished = false;
    MqttClient *client = nullptr;
    mosquitto *mosq = nullptr;
    MqttClientOptions options;
    // Filled on the network thread, taken on the program's thread.
    std::vector<int> acks;
    bool acksPosted = false;
    std::atomic<bool> connackOk{false};
    QString refusal; // CONNACK's reason when the broker refused

    // Runs f(client) on the client's thread, unless the client has stopped.
    template <class F> void post(F f)
    {
        std::lock_guard lock(mutex);
        postLocked(std::move(f));
    }
    template <class F> void postLocked(F f)
    {
        if (client)
            QMetaObject::invokeMethod(
                client, [c = client, f = std::move(f)] { f(c); }, Qt::QueuedConnection);
    }

    static void onConnect(mosquitto *, void *obj, int rc)
    {
        auto *self = static_cast<Shared *>(obj);
        if (rc != 0) {
            self->refusal = QString::fromUtf8(mosquitto_connack_string(rc));
            return;
        }
        self->connackOk = true;
        self->post([](MqttClient *c) { c->onConnected(); });
    }

    static void onPublish(mosquitto *, void *obj, int mid)
    {
        // Acknowledgements come in thousands a second under load: one queued call takes
        // every one that arrived before it runs.
        auto *self = static_cast<Shared *>(obj);
        std::lock_guard lock(self->mutex);
        self->acks.push_back(mid);
        if (!self->acksPosted && self->client) {
            self->acksPosted = true;
            self->postLocked([](MqttClient *c) { c->onAcknowledged(); });
        }
    }

    static void onMessage(mosquitto *, void *obj, const mosquitto_message *m)
    {
        auto *self = static_cast<Shared *>(obj);
        QByteArray topic(m->topic);
        QByteArray payload(static_cast<const char *>(m->payload), m->payloadlen);
        self->post([topic, payload](MqttClient *c) { emit c->messageReceived(topic, payload); });
    }

    // The network thread: attempts, the loop while connected, the backoff between.
    void run()
    {
        int delay = kFirstDelaySeconds;
        const QByteArray host = options.host.toUtf8();
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (stop)
                    break;
            }
            connackOk = false;
            refusal.clear();
            int rc =
                mosquitto_connect(mosq, host.constData(), options.port, options.keepAliveSeconds);
            if (rc == MOSQ_ERR_SUCCESS) {
                {
                    std::lock_guard lock(mutex);
                    if (stop)
                        mosquitto_disconnect(mosq);
                }
                // Returns once the connection ends: lost, refused, or closed after the
                // DISCONNECT that stop() queued.
                while ((rc = mosquitto_loop(mosq, 1000, 1)) == MOSQ_ERR_SUCCESS) {
                }
            }
            const bool wasConnected = connackOk;
            const QString reason = !refusal.isEmpty() ? refusal : libraryError(rc);
            std::unique_lock lock(mutex);
            if (stop)
                break;
            postLocked(
                [wasConnected, reason](MqttClient *c) { c->onAttemptEnded(wasConnected, reason); });
            if (wasConnected)
                delay = kFirstDelaySeconds;
            wake.wait_for(lock, std::chrono::seconds(delay), [this] { return stop; });
            delay = std::min(delay * 2, kLastDelaySeconds);
        }
        std::lock_guard lock(mutex);
        mosquitto_destroy(mosq);
        mosq = nullptr;
        finished = true;
        wake.notify_all();
    }
};

MqttClient::MqttClient(const MqttClientOptions &options, QObject *parent)
    : QObject(parent), m_options(options)
{
}

MqttClient::~MqttClient()
{
    stop(0);
}

bool MqttClient::start(QString *error)
{
    std::call_once(g_libraryOnce, [] { mosquitto_lib_init(); });
    auto shared = std::make_shared<Shared>();
    shared->options = m_options;
    const QByteArray id = m_options.clientId.toUtf8();
    mosquitto *m = mosquitto_new(id.constData(), true, shared.get());
    if (!m) {
        *error = QStringLiteral("the MQTT client could not be made: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    auto fail = [&](const QString &what, int rc) {
        *error = what + QStringLiteral(": ") + libraryError(rc);
        mosquitto_destroy(m);
        return false;
    };
    mosquitto_threaded_set(m, true);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // A change goes out as it comes, not held back to be joined with the next one.
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(m, unsigned(m_options.window));
    mosquitto_connect_callback_set(m, &Shared::onConnect);
    mosquitto_publish_callback_set(m, &Shared::onPublish);
    mosquitto_message_callback_set(m, &Shared::onMessage);
    int rc = MOSQ_ERR_SUCCESS;
    if (!m_options.willTopic.isEmpty() &&
        (rc = mosquitto_will_set(m, m_options.willTopic.constData(),
                                 int(m_options.willPayload.size()),
                                 m_options.willPayload.constData(), m_options.willQos, true)))
        return fail(QStringLiteral("the last will"), rc);
    if (!m_options.username.isEmpty()) {
        const QByteArray user = m_options.username.toUtf8();
        rc = mosquitto_username_pw_set(
            m, user.constData(),
            m_options.password.isNull() ? nullptr : m_options.password.constData());
        if (rc)
            return fail(QStringLiteral("user name and password"), rc);
    }
    if (m_options.tls) {
        const QByteArray ca = m_options.caFile.toLocal8Bit();
        const QByteArray cert = m_options.certFile.toLocal8Bit();
        const QByteArray key = m_options.keyFile.toLocal8Bit();
        rc = mosquitto_tls_set(m, ca.isEmpty() ? nullptr : ca.constData(),
                               ca.isEmpty() ? "/etc/ssl/certs" : nullptr,
                               cert.isEmpty() ? nullptr : cert.constData(),
                               key.isEmpty() ? nullptr : key.constData(), noKeyPassphrase);
        if (rc)
            return fail(QStringLiteral("TLS certificates"), rc);
    }
    shared->mosq = m;
    shared->client = this;
    m_shared = shared;
    std::thread([shared] { shared->run(); }).detach();
    return true;
}

void MqttClient::stop(int waitMs)
{
    if (m_stopped || !m_shared) {
        m_stopped = true;
        return;
    }
    m_stopped = true;
    m_connected = false;
    const std::shared_ptr<Shared> shared = m_shared;
    std::unique_lock lock(shared->mutex);
    shared->stop = true;
    shared->client = nullptr;
    if (shared->mosq)
        mosquitto_disconnect(shared->mosq);
    shared->wake.notify_all();
    // The thread ends on its own in any case and takes the mosquitto object with it.
    shared->wake.wait_for(lock, std::chrono::milliseconds(waitMs),
                          [&] { return shared->finished; });
}

bool MqttClient::publish(const QByteArray &topic, const QByteArray &payload, int qos, bool retain)
{
    if (!m_connected || m_stopped)
        return false;
    int mid = 0;
    const int rc = mosquitto_publish(m_shared->mosq, &mid, topic.constData(), int(payload.size()),
                                     payload.constData(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS)
        return false;
    m_inFlight.insert(mid);
    return true;
}

bool MqttClient::subscribe(const QByteArray &filter, int qos)
{
    if (!m_connected || m_stopped)
        return false;
    return mosquitto_subscribe(m_shared->mosq, nullptr, filter.constData(), qos) ==
           MOSQ_ERR_SUCCESS;
}

void MqttClient::onConnected()
{
    if (m_stopped)
        return;
    m_connected = true;
    m_inFlight.clear();
    emit connected();
}

void MqttClient::onAttemptEnded(bool wasConnected, const QString &reason)
{
    if (m_stopped)
        return;
    m_connected = false;
    // What libmosquitto sends again after the next connect is acknowledged under mids this
    // object no longer counts.
    m_inFlight.clear();
    if (wasConnected)
        emit connectionLost(reason);
    else
        emit connectFailed(reason);
}

void MqttClient::onAcknowledged()
{
    std::vector<int> acks;
    {
        std::lock_guard lock(m_shared->mutex);
        acks.swap(m_shared->acks);
        m_shared->acksPosted = false;
    }
    const int before = outstanding();
    for (const int mid : acks)
        m_inFlight.remove(mid);
    if (outstanding() != before)
        emit acknowledged();
}

} // namespace ddegate
