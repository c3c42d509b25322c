#pragma once

// The suite numbers serial ports 1 to 16 ("COM 3"). The suite-wide file Oltan/ports.conf maps
// numbers to devices (section [Ports], keys COM1..COM16); an unmapped number n is /dev/ttyS<n-1>.

#include <QString>

namespace platform {

inline constexpr int kFirstComPort = 1;
inline constexpr int kLastComPort = 16;

constexpr bool isComPortNumber(int n) { return n >= kFirstComPort && n <= kLastComPort; }

// Device path of port `comNumber`; empty when the number is not 1..16.
QString serialDevice(int comNumber);

// What the map itself holds for port `comNumber`: empty when the number is unmapped (or not
// 1..16), where serialDevice() gives the default.
QString mappedSerialDevice(int comNumber);

// Enters (or, with an empty path, removes) the device of port `comNumber` in the map.
bool setSerialDevice(int comNumber, const QString &devicePath);

} // namespace platform
