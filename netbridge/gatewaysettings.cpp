/*
 * Reads the gateway's settings from the platform store into a GatewaySettings value, writes single
 * keys back, checks that the process may open enough files for the configured client counts
 * (raising its own soft limit when it can), and parses port and station numbers typed as text.
 * Each loaded field falls back to its default when the key is absent or not a number, and client
 * counts and the reply timeout are clamped to their ranges.
 */
#include "gatewaysettings.h"

#include "platform/portmap.h"
#include "platform/settings.h"

#include <QRegularExpression>
#include <QSettings>

#include <algorithm>
#include <cmath>
#include <sys/resource.h>

namespace netbridge {

namespace {

QString get(const char *key, const QString &fallback)
{
    return platform::getSetting(kAppName, kSection, key, fallback);
}

int getInt(const char *key, int fallback)
{
    bool ok = false;
    // The fallback is passed as text, so a missing key parses back to it; a present key that is
    // not a number also yields the fallback.
    const int v = get(key, QString::number(fallback)).trimmed().toInt(&ok);
    return ok ? v : fallback;
}

} // namespace

GatewaySettings GatewaySettings::load()
{
    GatewaySettings s;
    s.comPort = getInt("ComPort", s.comPort);
    // A number the platform does not take as a serial port becomes port 1.
    if (!platform::isComPortNumber(s.comPort))
        s.comPort = 1;
    s.remoteIp = get("RemoteIP", s.remoteIp);
    s.remotePort = getInt("RemotePort", s.remotePort);
    s.udpPort = getInt("UdpPort", s.udpPort);
    s.tcpPort = getInt("TcpPort", s.tcpPort);
    s.modbusPort = getInt("ModbusPort", s.modbusPort);
    // A missing key means server mode, and any nonzero value counts as server.
    s.server = getInt("Server", 1) != 0;
    s.stationNum = get("StationNum", s.stationNum);
    s.listenAddress = get("ListenAddress", s.listenAddress);
    s.wanIpUrl = get("WanIpUrl", s.wanIpUrl);
    s.trafficLogKey = get("TrafficLogKey", s.trafficLogKey);
    s.modbusClients = std::clamp(getInt("ModbusClients", s.modbusClients), 1, kMaxClients);
    s.tcpClients = std::clamp(getInt("TcpClients", s.tcpClients), 1, kMaxClients);
    s.replyTimeoutMs = std::clamp(getInt("ReplyTimeoutMs", s.replyTimeoutMs), kMinReplyTimeoutMs,
                                  kMaxReplyTimeoutMs);
    s.registerByteOrder = get("RegisterByteOrder", s.registerByteOrder).trimmed().toLower();
    // Unquoted commas make QSettings read a list; the list is what the file says.
    const QVariant allowed =
        platform::openSettings(kAppName)->value(QString(kSection) + "/AllowedClients");
    // A list is joined back with commas, so callers always get one string.
    s.allowedClients = allowed.typeId() == QMetaType::QStringList
                           ? allowed.toStringList().join(',')
                           : allowed.toString();
    return s;
}

void GatewaySettings::save(const QString &key, const QString &value)
{
    platform::saveSetting(kAppName, kSection, key, value);
}

std::optional<QString> descriptorShortfall(const GatewaySettings &s)
{
    constexpr rlim_t kOwnFiles = 64; // listeners, serial line, event and log files, libraries
    // For example, 10 Modbus and 20 TCP clients need 94 files.
    const rlim_t needed =
        static_cast<rlim_t>(std::clamp(s.modbusClients, 1, GatewaySettings::kMaxClients)) +
        static_cast<rlim_t>(std::clamp(s.tcpClients, 1, GatewaySettings::kMaxClients)) + kOwnFiles;
    rlimit limit{};
    // A failed query, no limit, or a limit already large enough needs no message.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= needed)
        return std::nullopt;
    rlimit raised = limit;
    // The soft limit may rise only as far as the hard limit, or to exactly what is needed when the
    // hard limit is unlimited.
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    if (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0)
        limit = raised;
    if (limit.rlim_cur >= needed)
        return std::nullopt;
    // The reported limit is the one in force after any raise.
    return QStringLiteral("ModbusClients %1 and TcpClients %2 need about %3 open files, but this "
                          "process may open %4: connections beyond that are refused (raise "
                          "LimitNOFILE= of the service, or ulimit -n)")
        .arg(s.modbusClients)
        .arg(s.tcpClients)
        .arg(static_cast<qulonglong>(needed))
        .arg(static_cast<qulonglong>(limit.rlim_cur));
}

int portNumber(const QString &text)
{
    const QString t = text.trimmed();
    qsizetype digits = 0;
    // Only up to six leading digits are taken: "8080abc" gives 8080, "1234567" gives 123456, which
    // is over 65535 and so 0, and text without digits gives 0.
    while (digits < t.size() && t[digits].isDigit() && digits < 6)
        ++digits;
    const int v = t.left(digits).toInt();
    return v <= 65535 ? v : 0;
}

int comTestStation(const QString &text)
{
    static const QRegularExpression number(QStringLiteral("^\\s*[+-]?(\\d+(\\.\\d*)?|\\.\\d+)"));
    const QRegularExpressionMatch m = number.match(text);
    if (!m.hasMatch())
        return 0;
    // The leading number is rounded, wrapped modulo 65536, then read as signed 16-bit: "40000"
    // gives -25536, "70000" gives 4464, and "-1.6" gives -2.
    const double value = std::fmod(std::round(m.captured(0).trimmed().toDouble()), 65536.0);
    return static_cast<qint16>(static_cast<quint16>(static_cast<qint32>(value)));
}

} // namespace netbridge
