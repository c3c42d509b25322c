#include "settingscheck.h"

#include "gatewaysettings.h"
#include "peerfilter.h"

#include "platform/settings.h"

#include <QFile>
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

// Keys of section [Settings] that no rule checks: the traffic-log letters and the window's
// place, written by the window itself.
const char *const kFreeKeys[] = {"TrafficLogKey", "Left", "Top", "Width", "Height"};

bool knownKey(const QString &key)
{
    for (const Rule &rule : kRules)
        if (key == QLatin1String(rule.key))
            return true;
    for (const char *free : kFreeKeys)
        if (key == QLatin1String(free))
            return true;
    return false;
}

// A line of the file as a message may show it: printable, and short.
QString shown(const QByteArray &line)
{
    QString text;
    for (char c : line.left(48))
        text += c >= 0x20 && c < 0x7F ? QChar(c) : QChar('?');
    return line.size() > 48 ? text + "..." : text;
}

// The file line by line as QSettings would read it, but strict: comments (";" or "#"), blank
// lines, the one section [Settings] and key=value lines with the keys netbridge knows. A file
// that QSettings reads without complaint (HTML, JSON, a mistyped section, keys before any
// section) would otherwise start a server with every default, on every interface.
std::optional<QString> checkLines(const QByteArray &text, const QString &path)
{
    QByteArray body = text;
    if (body.startsWith("\xEF\xBB\xBF"))
        body.remove(0, 3);
    bool inSettings = false;
    int number = 0;
    int firstLine = 0; // the first line that is not blank
    QByteArray first;
    for (const QByteArray &raw : body.split('\n')) {
        ++number;
        const QByteArray line = raw.trimmed();
        if (!line.isEmpty() && firstLine == 0) {
            firstLine = number;
            first = line;
        }
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#'))
            continue;
        const auto problem = [&](const QString &what) {
            return QStringLiteral("settings file %1, line %2 \"%3\": %4")
                .arg(path)
                .arg(number)
                .arg(shown(line), what);
        };
        if (line.startsWith('[')) {
            if (line != "[Settings]")
                return problem(QStringLiteral("netbridge keeps its settings in section [Settings] "
                                              "and no other"));
            inSettings = true;
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (equals <= 0)
            return problem(QStringLiteral("not a key=value line"));
        if (!inSettings)
            return problem(QStringLiteral("a key outside section [Settings]"));
        const QString key = QString::fromLatin1(line.left(equals).trimmed());
        if (!knownKey(key))
            return problem(QStringLiteral("no setting of netbridge (see netbridge --help)"));
    }
    // Comments only: a file meant for something else, or a settings file whose section is lost.
    if (firstLine != 0 && !inSettings)
        return QStringLiteral(
                   "settings file %1, line %2 \"%3\": the file has no section [Settings]")
            .arg(path)
            .arg(firstLine)
            .arg(shown(first));
    return std::nullopt;
}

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
    if (file.exists()) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return QStringLiteral("settings file %1 cannot be read").arg(path);
        if (auto problem = checkLines(f.readAll(), path))
            return problem;
    }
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

bool noSettingsStored()
{
    const auto settings = platform::openSettings(kAppName);
    settings->beginGroup(kSection);
    return settings->childKeys().isEmpty();
}

bool settingStored(const QString &key)
{
    const auto settings = platform::openSettings(kAppName);
    settings->beginGroup(kSection);
    return settings->contains(key);
}

} // namespace netbridge
