// The settings files a user or another program may have written: the port map
// (Oltan/ports.conf), the component registrations (Oltan/components.conf), and line settings
// text. Any content reads as some value or none: a port 1..16 always has a device, any
// other number none.

#include "platform/portmap.h"
#include "platform/registry.h"
#include "platform/serialline.h"
#include "platform/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/oltan-fuzz-settings-XXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    setenv("XDG_CONFIG_HOME", dir, 1);
    QDir().mkpath(QString::fromLocal8Bit(dir) + "/Oltan");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Up to the first zero byte: the port map; after it: the registrations.
    const QByteArray all(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype zero = all.indexOf('\0');
    const QByteArray ports = zero < 0 ? all : all.left(zero);
    const QByteArray components = zero < 0 ? QByteArray() : all.mid(zero + 1);
    for (const auto &[app, bytes] : {std::pair{"ports", ports}, std::pair{"components", components}}) {
        QFile f(platform::settingsPath(app));
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        f.write(bytes);
    }
    for (int n = 0; n <= 17; ++n) {
        const QString device = platform::serialDevice(n);
        if (platform::isComPortNumber(n) == device.isEmpty())
            std::abort();
        platform::mappedSerialDevice(n);
    }
    if (const auto entry = platform::findRegistration("plclink.commPlcCB"))
        (void)entry->library.size();
    platform::LineSettings line;
    platform::parseLineSettings(QString::fromLatin1(ports.left(64)), line);
    return 0;
}
