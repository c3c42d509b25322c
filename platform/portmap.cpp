#include "platform/portmap.h"

#include "platform/settings.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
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
    const QString file = settings->fileName();
    const QDateTime before = QFileInfo(file).lastModified();
    if (devicePath.isEmpty())
        settings->remove(portKey(comNumber));
    else
        settings->setValue(portKey(comNumber), devicePath);
    settings->sync();
    if (settings->status() != QSettings::NoError)
        return false;
    // Other programs keep the map they read and read it again only when the file's size or
    // time stamp changed; the time stamp moves once a clock tick (a few milliseconds), and
    // device paths are often of one length ("/dev/pts/1", "/dev/pts/2"). A mapping set and set
    // back within one tick would look unchanged to a program that read it in between, for
    // good: so every change moves the time stamp on.
    const QDateTime after = QFileInfo(file).lastModified();
    if (before.isValid() && after.isValid() && after <= before) {
        QFile written(file);
        if (written.open(QIODevice::ReadOnly))
            written.setFileTime(before.addMSecs(1), QFileDevice::FileModificationTime);
    }
    return true;
}

} // namespace platform
