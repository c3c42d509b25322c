#pragma once

// netbridge's per-user settings, section "Settings" of the application "netbridge": the same
// values for the window and the headless mode.

#include <QString>

#include <optional>

namespace netbridge {

inline constexpr char kAppName[] = "netbridge";
inline constexpr char kSection[] = "Settings";

struct GatewaySettings {
    int comPort = 1;                   // "ComPort", 1..16
    QString remoteIp = "192.168.11.2"; // "RemoteIP"
    int remotePort = 1000;             // "RemotePort"
    int udpPort = 1000;                // "UdpPort"
    int tcpPort = 1000;                // "TcpPort"
    int modbusPort = 502;              // "ModbusPort"
    bool server = true;                // "Server", 1 or 0
    QString stationNum = "0";          // "StationNum"
    // Not in the window: the address the three listeners bind to (empty = every interface),
    // and the page asked for the public address in server mode (empty = no lookup).
    QString listenAddress;                           // "ListenAddress"
    QString wanIpUrl = "http://checkip.dyndns.org/"; // "WanIpUrl"
    // The letters typed after Ctrl+Alt+M in the window that switch the traffic log on
    // (compared in upper case; empty = the switch is off).
    QString trafficLogKey = "VIEWTRK"; // "TrafficLogKey"
    // Masters served at once on the Modbus port and peers on the TCP port; a newcomer beyond
    // the number replaces the oldest (1: a new connection replaces the current one).
    int modbusClients = 1; // "ModbusClients", 1..kMaxClients
    int tcpClients = 1;    // "TcpClients", 1..kMaxClients
    int replyTimeoutMs = 500; // "ReplyTimeoutMs", kMinReplyTimeoutMs..kMaxReplyTimeoutMs
    QString registerByteOrder = "plc"; // "RegisterByteOrder": plc (low byte first) or big
    QString allowedClients; // "AllowedClients": addresses and CIDR blocks; empty = everyone

    static constexpr int kMaxClients = 1024;
    static constexpr int kMinReplyTimeoutMs = 20;
    static constexpr int kMaxReplyTimeoutMs = 60000;

    // Reads every key with its default; a "ComPort" outside 1..16 becomes 1.
    static GatewaySettings load();
    // Writes one key as text.
    static void save(const QString &key, const QString &value);
};

// Every master and peer takes an open file; so do the listeners, the serial line and the
// program's own. Raises the process's soft limit as far as its hard limit allows when the
// connections allowed by `settings` need more; nullopt when they fit, else the line that says
// they cannot all be served.
std::optional<QString> descriptorShortfall(const GatewaySettings &settings);

// A port field's text as a port number: its leading digits, as the window reads its boxes;
// 0 when it holds none or more than 65535.
int portNumber(const QString &text);

// The station box as the COM test reads it: the number it starts with (a sign, digits, a
// decimal part), rounded to a whole number and cut to 16 bits; 0 when it starts with none,
// so an empty box asks station 00.
int comTestStation(const QString &text);

} // namespace netbridge
