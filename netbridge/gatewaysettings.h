#pragma once

// netbridge's per-user settings, section "Settings" of the application "netbridge": the same
// values for the window and the headless mode.

#include <QString>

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

    // Reads every key with its default; a "ComPort" outside 1..16 becomes 1.
    static GatewaySettings load();
    // Writes one key as text.
    static void save(const QString &key, const QString &value);
};

// A port field's text as a port number: its leading digits, as the window reads its boxes;
// 0 when it holds none or more than 65535.
int portNumber(const QString &text);

} // namespace netbridge
