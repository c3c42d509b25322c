#pragma once

// Section [MQTT] of ddegate's settings: where and how the items are published to a broker.
//
//   Broker        mqtt://HOST:PORT or mqtts://HOST:PORT (port 1883 / 8883 when left out);
//                 empty, the default: no broker
//   ClientId      default "ddegate-" and the host name
//   Username      empty: none
//   PasswordFile  a file whose first line is the password (the password itself is never a
//                 setting; a "Password" key is refused)
//   CaFile        certificates the broker's is checked against (mqtts only; default: the
//                 system's)
//   CertFile      this client's certificate, with KeyFile its key (mqtts only)
//   KeyFile
//   TopicPrefix   default "oltan/ddegate"
//   Qos           0 or 1, default 1
//   Writes        true or false, default false: take writes on ITEM/set

#include <QByteArray>
#include <QString>

#include <optional>

namespace ddegate {

inline constexpr char kSectionMqtt[] = "MQTT";

struct MqttSettings {
    bool enabled = false;
    bool tls = false;
    QString host;
    int port = 0;
    QString clientId;
    QString username;
    QByteArray password; // read from PasswordFile
    QString caFile, certFile, keyFile;
    QByteArray topicPrefix = "oltan/ddegate";
    int qos = 1;
    bool writes = false;
    QString brokerText; // as set, for log lines
};

struct MqttSettingsResult {
    MqttSettings settings;
    // The first bad value, naming its key: "setting [MQTT] Qos is \"2\": accepted 0 or 1".
    std::optional<QString> problem;
};

// Reads and checks the section of ddegate's settings file (and the files it names).
MqttSettingsResult loadMqttSettings();

} // namespace ddegate
