#include "settingscheck.h"

#include "gatewaysettings.h"
#include "peerfilter.h"

#include "platform/settings.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QSettings>
#include <QUrl>

#include <functional>
#include <memory>

namespace netbridge {

namespace {

struct Rule {
    const char *key;
    const char *accepted;
    std::function<bool(const QString &)> ok;
};

std::function<bool(const QString &)> wholeNumber(int lowest, int highest)
{
    return [=](const QString &v) {
        bool ok = false;
        const int n = v.trimmed().toInt(&ok);
        return ok && n >= lowest && n <= highest;
    };
}

const Rule kRules[] = {
    {"ComPort", "1 to 16", wholeNumber(1, 16)},
    {"UdpPort", "1 to 65535", wholeNumber(1, 65535)},
    {"TcpPort", "1 to 65535", wholeNumber(1, 65535)},
    {"ModbusPort", "1 to 65535", wholeNumber(1, 65535)},
    {"RemotePort", "1 to 65535", wholeNumber(1, 65535)},
    {"Server", "1 or 0", [](const QString &v) { return v.trimmed() == "1" || v.trimmed() == "0"; }},
    {"StationNum", "0 to 255", wholeNumber(0, 255)},
    {"ListenAddress", "an IPv4 or IPv6 address, or empty for every interface",
     [](const QString &v) { return v.trimmed().isEmpty() || !QHostAddress(v.trimmed()).isNull(); }},
    {"RemoteIP", "a host name or address", [](const QString &v) { return !v.trimmed().isEmpty(); }},
    {"ModbusClients", "1 to 1024", wholeNumber(1, GatewaySettings::kMaxClients)},
    {"TcpClients", "1 to 1024", wholeNumber(1, GatewaySettings::kMaxClients)},
    {"ReplyTimeoutMs", "20 to 60000",
     wholeNumber(GatewaySettings::kMinReplyTimeoutMs, GatewaySettings::kMaxReplyTimeoutMs)},
    {"RegisterByteOrder", "plc or big",
     [](const QString &v) {
         const QString t = v.trimmed().toLower();
         return t == "plc" || t == "big";
     }},
    {"AllowedClients", "addresses and CIDR blocks (198.51.100.0/24) separated by commas",
     [](const QString &v) { return PeerFilter::parse(v).has_value(); }},
    {"WanIpUrl", "an http or https address, or empty for no lookup",
     [](const QString &v) {
         const QUrl url(v.trimmed(), QUrl::StrictMode);
         return v.trimmed().isEmpty() ||
                (url.isValid() && (url.scheme() == "http" || url.scheme() == "https") &&
                 !url.host().isEmpty());
     }},
};

// QSettings reads a list for a value with commas; the file's text is what counts.
QString textOf(const QVariant &value)
{
    return value.typeId() == QMetaType::QStringList ? value.toStringList().join(',')
                                                    : value.toString();
}

} // namespace

std::optional<QString> checkSettingsFile()
{
    const QString path = platform::settingsPath(kAppName);
    const QFileInfo file(path);
    if (file.exists() && !file.isReadable())
        return QStringLiteral("settings file %1 cannot be read").arg(path);
    const auto settings = platform::openSettings(kAppName);
    if (settings->status() == QSettings::FormatError)
        return QStringLiteral("settings file %1 cannot be parsed").arg(path);
    if (settings->status() == QSettings::AccessError)
        return QStringLiteral("settings file %1 cannot be read").arg(path);
    settings->beginGroup(kSection);
    for (const Rule &rule : kRules) {
        if (!settings->contains(rule.key))
            continue;
        const QString value = textOf(settings->value(rule.key));
        if (!rule.ok(value))
            return QStringLiteral("setting \"%1\" is \"%2\": accepted %3 (in %4)")
                .arg(rule.key, value, rule.accepted, path);
    }
    return std::nullopt;
}

bool settingStored(const QString &key)
{
    const auto settings = platform::openSettings(kAppName);
    settings->beginGroup(kSection);
    return settings->contains(key);
}

} // namespace netbridge
