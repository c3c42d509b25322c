/*
 * Passes the fixed application name and section to the platform settings store, with the key read
 * as Latin-1.
 */
#include "modcfg/settings.h"

#include "platform/settings.h"

namespace modcfg {

QString setting(const char *key, const QString &fallback)
{
    return platform::getSetting(kAppName, kSection, QString::fromLatin1(key), fallback);
}

void saveSetting(const char *key, const QString &value)
{
    platform::saveSetting(kAppName, kSection, QString::fromLatin1(key), value);
}

} // namespace modcfg
