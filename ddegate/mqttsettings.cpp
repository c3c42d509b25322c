/*
 * Reads the [MQTT] group of the program's settings and checks the values one after another. It
 * stops at the first bad one with a message naming its key, its value and what is accepted. Keys
 * left out keep MqttSettings' defaults. A Broker that parses makes the result enabled, and the
 * certificate checks depend on that and on its scheme. The password comes from the first line of
 * the file PasswordFile names, never from the settings themselves.
 */
#include "ddegate/mqttsettings.h"

#include "ddegate/settingskeys.h"

#include "platform/settings.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSysInfo>
#include <QUrl>

namespace ddegate {

namespace {

// QSettings reads a value with commas as a list; the file's text is what counts.
QString textOf(const QVariant &value)
{
    return value.typeId() == QMetaType::QStringList ? value.toStringList().join(',')
                                                    : value.toString();
}

QString problem(const char *key, const QString &value, const QString &accepted)
{
    return QStringLiteral("setting [MQTT] %1 is \"%2\": %3")
        .arg(QLatin1String(key), value, accepted);
}

// A file the program will read: empty is no file.
std::optional<QString> readableFile(const char *key, const QString &path)
{
    // Returns a problem only for a named path that is not a readable regular file; nullopt means
    // fine or not set.
    if (path.isEmpty())
        return std::nullopt;
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable())
        return problem(key, path, QStringLiteral("accepted a readable file"));
    return std::nullopt;
}

} // namespace

MqttSettingsResult loadMqttSettings()
{
    MqttSettingsResult r;
    MqttSettings &s = r.settings;
    // A settings file that cannot be read is the one problem reported; nothing else is checked.
    const auto settings = platform::openSettings(QString::fromLatin1(kAppName));
    if (settings->status() != QSettings::NoError) {
        r.problem = QStringLiteral("settings file %1 cannot be read")
                        .arg(platform::settingsPath(QString::fromLatin1(kAppName)));
        return r;
    }
    settings->beginGroup(QLatin1String(kSectionMqtt));
    auto value = [&](const char *key) {
        // Every value is its text, trimmed of surrounding white space.
        return textOf(settings->value(QLatin1String(key))).trimmed();
    };

    // A Password key is refused if present at all, even empty, before anything else is read. The
    // message shows "..." instead of its value.
    if (settings->contains(QStringLiteral("Password"))) {
        r.problem = problem("Password", QStringLiteral("..."),
                            QStringLiteral("not read: put the password in a file of its own "
                                           "and name it in PasswordFile"));
        return r;
    }

    s.brokerText = value("Broker");
    if (!s.brokerText.isEmpty()) {
        const QUrl url(s.brokerText, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() ||
            (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts")) ||
            url.host().isEmpty() || !url.userInfo().isEmpty() ||
            (!url.path().isEmpty() && url.path() != QLatin1String("/")) || url.hasQuery() ||
            url.hasFragment()) {
            r.problem = problem("Broker", s.brokerText,
                                QStringLiteral("accepted mqtt://HOST:PORT, mqtts://HOST:PORT "
                                               "or empty for no broker"));
            return r;
        }
        s.enabled = true;
        s.tls = scheme == QLatin1String("mqtts");
        s.host = url.host();
        s.port = url.port(s.tls ? 8883 : 1883);
        if (s.port < 1 || s.port > 65535) {
            r.problem = problem("Broker", s.brokerText, QStringLiteral("port 1 to 65535"));
            return r;
        }
    }

    s.clientId = value("ClientId");
    if (s.clientId.isEmpty())
        s.clientId = QStringLiteral("ddegate-") + QSysInfo::machineHostName();
    // Characters below 0x20 are refused, in a set id or the default one.
    for (const QChar c : s.clientId)
        if (c.unicode() < 0x20) {
            r.problem = problem("ClientId", s.clientId,
                                QStringLiteral("accepted text without control characters"));
            return r;
        }
    s.username = value("Username");

    const QString passwordFile = value("PasswordFile");
    // The file is checked for readability before the Username check, so an unreadable file is
    // reported first.
    if (auto p = readableFile("PasswordFile", passwordFile)) {
        r.problem = p;
        return r;
    }
    if (!passwordFile.isEmpty()) {
        if (s.username.isEmpty()) {
            r.problem =
                problem("PasswordFile", passwordFile, QStringLiteral("needs a Username beside it"));
            return r;
        }
        QFile f(passwordFile);
        if (!f.open(QIODevice::ReadOnly)) {
            r.problem = problem("PasswordFile", passwordFile, f.errorString());
            return r;
        }
        // At most 4096 bytes are read. The password is what comes before the first '\n', with one
        // trailing '\r' removed: "secret\r\nx" gives "secret". A file with no newline is taken
        // whole and untrimmed.
        const QByteArray text = f.read(4096);
        const qsizetype end = text.indexOf('\n');
        s.password = end < 0 ? text : text.left(end);
        if (s.password.endsWith('\r'))
            s.password.chop(1);
    }

    const struct {
        const char *key;
        QString *into;
    } files[] = {{"CaFile", &s.caFile}, {"CertFile", &s.certFile}, {"KeyFile", &s.keyFile}};
    for (const auto &f : files) {
        *f.into = value(f.key);
        if (auto p = readableFile(f.key, *f.into)) {
            r.problem = p;
            return r;
        }
        // Certificates with a plain broker would leave the operator believing the link is
        // encrypted.
        if (!f.into->isEmpty() && s.enabled && !s.tls) {
            r.problem = problem(f.key, *f.into, QStringLiteral("needs an mqtts:// Broker"));
            return r;
        }
    }
    // Exactly one of CertFile and KeyFile set is refused, naming the missing key with an empty
    // value.
    if (s.certFile.isEmpty() != s.keyFile.isEmpty()) {
        const char *missing = s.certFile.isEmpty() ? "CertFile" : "KeyFile";
        r.problem = problem(missing, QString(), QStringLiteral("CertFile and KeyFile go together"));
        return r;
    }

    // A TopicPrefix that is present but empty is refused, while a missing one keeps the default.
    // "a/b" passes; "a/+/b", "/a" and "a/" do not.
    if (settings->contains(QStringLiteral("TopicPrefix"))) {
        const QString prefix = value("TopicPrefix");
        if (prefix.isEmpty() || prefix.contains(QLatin1Char('+')) ||
            prefix.contains(QLatin1Char('#')) || prefix.contains(QChar(0)) ||
            prefix.startsWith(QLatin1Char('$')) || prefix.startsWith(QLatin1Char('/')) ||
            prefix.endsWith(QLatin1Char('/'))) {
            r.problem = problem("TopicPrefix", prefix,
                                QStringLiteral("accepted topic levels joined by /, without + "
                                               "or #, not starting with $ or /"));
            return r;
        }
        s.topicPrefix = prefix.toUtf8();
    }

    if (settings->contains(QStringLiteral("Qos"))) {
        // Only the exact texts "0" and "1" are taken, so "01" is refused.
        const QString qos = value("Qos");
        if (qos != QLatin1String("0") && qos != QLatin1String("1")) {
            r.problem = problem("Qos", qos, QStringLiteral("accepted 0 or 1"));
            return r;
        }
        s.qos = qos.toInt();
    }

    if (settings->contains(QStringLiteral("Writes"))) {
        // true and false are taken in any case; the message shows the value as written.
        const QString writes = value("Writes").toLower();
        if (writes != QLatin1String("true") && writes != QLatin1String("false")) {
            r.problem =
                problem("Writes", value("Writes"), QStringLiteral("accepted true or false"));
            return r;
        }
        s.writes = writes == QLatin1String("true");
    }
    return r;
}

} // namespace ddegate
