#include "platform/portmap.h"

#include "platform/settings.h"

#include <QSettings>

namespace platform {

namespace {
constexpr char kPortsFile[] = "ports";
QString portKey(int n) { return QStringLiteral("Ports/COM%1").arg(n); }
} // namespace

QString serialDevice(int comNumber)
{
    if (!isComPortNumber(comNumber))
        return {};
    const QString mapped = openSettings(kPortsFile)->value(portKey(comNumber)).toString();
    if (!mapped.isEmpty())
        return mapped;
    return QStringLiteral("/dev/ttyS%1").arg(comNumber - 1);
}

QString mappedSerialDevice(int comNumber)
{
    if (!isComPortNumber(comNumber))
        return {};
    return openSettings(kPortsFile)->value(portKey(comNumber)).toString();
}

bool setSerialDevice(int comNumber, const QString &devicePath)
{
    if (!isComPortNumber(comNumber))
        return false;
    auto settings = openSettings(kPortsFile);
    if (devicePath.isEmpty())
        settings->remove(portKey(comNumber));
    else
        settings->setValue(portKey(comNumber), devicePath);
    settings->sync();
    return settings->status() == QSettings::NoError;
}

} // namespace platform
