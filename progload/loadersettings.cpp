#include "progload/loadersettings.h"

#include "platform/settings.h"

namespace progload {

namespace {

int readNumber(const char *app, const char *key, int fallback)
{
    bool ok = false;
    const int v =
        platform::getSetting(app, kSection, key, QString::number(fallback)).trimmed().toInt(&ok);
    return ok ? v : fallback;
}

} // namespace

LinkSettings readStartSettings()
{
    LinkSettings s;
    s.comPort = readNumber(kAppName, "CommPort", 0);
    s.station = readNumber(kAppName, "StationNum", 0);
    // Rungsmith's port wins whenever it differs, but 0 (or no setting, or a number that is no
    // port) means Rungsmith has none: it must not wipe the loader's own.
    const int rungsmithPort = readNumber(kRungsmithAppName, "CommPort", 0);
    if (rungsmithPort >= 1 && rungsmithPort <= 16 && rungsmithPort != s.comPort)
        s.comPort = rungsmithPort;
    s.baudRate = readNumber(kRungsmithAppName, "BaudRate", 19200);
    if (s.comPort < 0 || s.comPort > 16)
        s.comPort = 0;
    if (s.station < 0 || s.station > 255)
        s.station = 0;
    if (s.baudRate <= 0)
        s.baudRate = 19200;
    return s;
}

void saveLinkSettings(const LinkSettings &settings)
{
    platform::saveSetting(kAppName, kSection, "CommPort", QString::number(settings.comPort));
    platform::saveSetting(kAppName, kSection, "BaudRate", QString::number(settings.baudRate));
    platform::saveSetting(kAppName, kSection, "StationNum", QString::number(settings.station));
}

} // namespace progload
