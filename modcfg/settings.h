#pragma once

// modcfg's per-user settings: section "Settings" of the application "modcfg".

#include <QString>

namespace modcfg {

inline constexpr char kAppName[] = "modcfg";
inline constexpr char kSection[] = "Settings";

// Window and engine keys, with the defaults they are read with.
inline constexpr char kKeyConnectType[] = "ConnectType";     // 2 RS-232, 3 Internet, else Intranet
inline constexpr char kKeyComPort[] = "ComPort";             // default "1"
inline constexpr char kKeyRemoteIp[] = "ConnectAssign0";     // default "192.168.11.12"
inline constexpr char kKeyCodePage[] = "CodePage";           // ANSI code page of text fields
// Where the Intranet probe goes: empty = the directed broadcast of the interface that holds
// the local address.
inline constexpr char kKeyBroadcast[] = "BroadcastAddress";
// The local address whose interface is probed: empty = the first IPv4 address of an interface
// that is up, not loopback and can broadcast.
inline constexpr char kKeyLocalAddress[] = "LocalAddress";
// The host-name query: empty address = the local address's first three numbers + ".255".
inline constexpr char kKeyNameQueryAddress[] = "NameQueryAddress";
inline constexpr char kKeyNameQueryPort[] = "NameQueryPort"; // default 137

QString setting(const char *key, const QString &fallback);
void saveSetting(const char *key, const QString &value);

} // namespace modcfg
