#include "platform/settings.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

namespace platform {

namespace {

// A service keeps its files directly in a folder of its own (OLTAN_SETTINGS_DIR, set by a
// program's --settings-dir) rather than in the organisation folder under a config root.
// Empty when the files live in the organisation folder.
QString flatFolder()
{
    const QString folder = qEnvironmentVariable("OLTAN_SETTINGS_DIR");
    return folder.isEmpty() ? folder : QDir::cleanPath(folder);
}

} // namespace

QString settingsFolder()
{
    // Read on every call: tests point XDG_CONFIG_HOME at a temporary folder.
    if (const QString flat = flatFolder(); !flat.isEmpty())
        return flat;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + '/'
           + kOrganisation;
}

QString settingsPath(const QString &appName)
{
    return settingsFolder() + '/' + appName + ".conf";
}

std::unique_ptr<QSettings> openSettings(const QString &appName)
{
    // The user's file, with the system's (/etc/xdg/Oltan/<app>.conf, or the first folder of
    // XDG_CONFIG_DIRS) as the fallback for keys it lacks; writes go to the user's file.
    // QSettings keeps the folders of each scope from its first use, so they are set anew
    // here from the environment of the moment.
    // On Linux the native format is INI in files named <app>.conf.
    const QString systemDirs = qEnvironmentVariable("XDG_CONFIG_DIRS");
    const QString systemDir = systemDirs.isEmpty() ? QStringLiteral("/etc/xdg")
                                                   : systemDirs.section(':', 0, 0);
    if (const QString flat = flatFolder(); !flat.isEmpty()) {
        // QSettings puts its files in <scope folder>/<organisation>/; the organisation "."
        // makes that the flat folder itself, and the system's fallback stays
        // <system folder>/Oltan/<app>.conf.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, flat);
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope,
                           systemDir + '/' + kOrganisation);
        return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                           QStringLiteral("."), appName);
    }
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, systemDir);
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QString::fromLatin1(kOrganisation), appName);
}

QString getSetting(const QString &appName, const QString &section, const QString &key,
                   const QString &fallback)
{
    return openSettings(appName)->value(section + '/' + key, fallback).toString();
}

void saveSetting(const QString &appName, const QString &section, const QString &key,
                 const QString &value)
{
    auto settings = openSettings(appName);
    settings->setValue(section + '/' + key, value);
    settings->sync();
}

} // namespace platform
