#pragma once

// A real Mosquitto broker for a test: started on a free loopback port with a configuration
// written into a temporary folder (never the machine's own broker or its settings), and a
// client of it through libmosquitto that records every message it receives.

#include "platform/waits.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <mosquitto.h>

#include <mutex>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace mqtttest {

inline QString broker()
{
    return QStandardPaths::findExecutable("mosquitto", {"/usr/sbin", "/usr/bin", "/sbin"});
}

inline int freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

struct BrokerOptions {
    QString passwordFile;              // users allowed; anonymous ones are not then
    QString caFile, certFile, keyFile; // a TLS listener that wants a client certificate
};

class Broker
{
  public:
    explicit Broker(const BrokerOptions &options = {}) : m_options(options) { m_port = freePort(); }
    ~Broker() { stop(); }

    int port() const { return m_port; }
    QString url() const
    {
        return QStringLiteral("%1://127.0.0.1:%2")
            .arg(m_options.caFile.isEmpty() ? "mqtt" : "mqtts")
            .arg(m_port);
    }
    // Its log (connections, refusals) as it wrote it so far.
    QByteArray log()
    {
        m_log += m_process.readAllStandardError();
        return m_log;
    }

    // Starts it (again, on the same port) and waits until it takes connections.
    bool start()
    {
        const QString conf = m_dir.path() + "/mosquitto.conf";
        QFile f(conf);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        const passwd *pw = getpwuid(getuid());
        QByteArray text = "listener " + QByteArray::number(m_port) +
                          " 127.0.0.1\n"
                          "persistence false\n"
                          "log_dest stderr\n"
                          "log_type all\n"
                          "user " +
                          QByteArray(pw ? pw->pw_name : "root") + "\n";
        if (m_options.passwordFile.isEmpty())
            text += "allow_anonymous true\n";
        else
            text += "allow_anonymous false\npassword_file " + m_options.passwordFile.toLocal8Bit() +
                    "\n";
        if (!m_options.caFile.isEmpty())
            text += "cafile " + m_options.caFile.toLocal8Bit() + "\ncertfile " +
                    m_options.certFile.toLocal8Bit() + "\nkeyfile " +
                    m_options.keyFile.toLocal8Bit() + "\nrequire_certificate true\n";
        f.write(text);
        f.close();
        m_process.start(broker(), {"-c", conf});
        if (!m_process.waitForStarted(5000))
            return false;
        return platform::waitUntil(
            [&] {
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, quint16(m_port));
                return probe.waitForConnected(200);
            },
            10000, true);
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        m_process.waitForFinished(5000);
        log();
    }

  private:
    BrokerOptions m_options;
    QTemporaryDir m_dir;
    QProcess m_process;
    QByteArray m_log;
    int m_port = 0;
};

struct ClientOptions {
    QString caFile, certFile, keyFile;
    QString username, password;
};

// A subscriber and publisher with libmosquitto's own thread; what it receives is kept per
// topic (the last payload and whether it came retained) and in order.
class Client
{
  public:
    struct Message {
        QByteArray topic, payload;
        bool retained;
    };

    explicit Client(const char *id, const ClientOptions &options = {})
    {
        mosquitto_lib_init();
        m_mosq = mosquitto_new(id, true, this);
        mosquitto_message_callback_set(m_mosq, [](mosquitto *, void *obj,
                                                  const mosquitto_message *m) {
            auto *self = static_cast<Client *>(obj);
            std::lock_guard lock(self->m_mutex);
            Message msg{m->topic, QByteArray(static_cast<const char *>(m->payload), m->payloadlen),
                        m->retain};
            self->m_last[msg.topic] = msg;
            self->m_all.push_back(msg);
        });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto *, void *obj, int, int, const int *) {
            auto *self = static_cast<Client *>(obj);
            std::lock_guard lock(self->m_mutex);
            ++self->m_subacks;
        });
        if (!options.username.isEmpty())
            mosquitto_username_pw_set(m_mosq, options.username.toUtf8().constData(),
                                      options.password.toUtf8().constData());
        if (!options.caFile.isEmpty())
            mosquitto_tls_set(m_mosq, options.caFile.toLocal8Bit().constData(), nullptr,
                              options.certFile.toLocal8Bit().constData(),
                              options.keyFile.toLocal8Bit().constData(), nullptr);
    }
    ~Client()
    {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }

    bool connect(int port)
    {
        if (mosquitto_connect(m_mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
            return false;
        return mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
    }
    // Subscribes and waits for the broker's answer (events of the test's thread run).
    bool subscribe(const char *filter)
    {
        int before;
        {
            std::lock_guard lock(m_mutex);
            before = m_subacks;
        }
        if (mosquitto_subscribe(m_mosq, nullptr, filter, 1) != MOSQ_ERR_SUCCESS)
            return false;
        return platform::waitUntil(
            [&] {
                std::lock_guard lock(m_mutex);
                return m_subacks > before;
            },
            10000, true);
    }
    bool publish(const QByteArray &topic, const QByteArray &payload, bool retain = false)
    {
        return mosquitto_publish(m_mosq, nullptr, topic.constData(), int(payload.size()),
                                 payload.constData(), 1, retain) == MOSQ_ERR_SUCCESS;
    }

    QByteArray last(const QByteArray &topic)
    {
        std::lock_guard lock(m_mutex);
        return m_last.value(topic).payload;
    }
    bool has(const QByteArray &topic)
    {
        std::lock_guard lock(m_mutex);
        return m_last.contains(topic);
    }
    std::vector<Message> all()
    {
        std::lock_guard lock(m_mutex);
        return m_all;
    }
    QHash<QByteArray, Message> lastByTopic()
    {
        std::lock_guard lock(m_mutex);
        return m_last;
    }
    // Waits (events of the test's thread running) until `topic` carries `payload`.
    bool waitFor(const QByteArray &topic, const QByteArray &payload, int ms = 10000)
    {
        return platform::waitUntil([&] { return last(topic) == payload; }, ms, true);
    }

  private:
    mosquitto *m_mosq = nullptr;
    std::mutex m_mutex;
    QHash<QByteArray, Message> m_last;
    std::vector<Message> m_all;
    int m_subacks = 0;
};

} // namespace mqtttest
