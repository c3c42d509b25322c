#include "platform/settings.h"

#include <QSettings>
#include <QStandardPaths>

namespace platform {

QString settingsFolder()
{
    // Read on every call: tests point XDG_CONFIG_HOME at a temporary folder.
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
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    const QString systemDirs = qEnvironmentVariable("XDG_CONFIG_DIRS");
    const QString systemDir = systemDirs.isEmpty() ? QStringLiteral("/etc/xdg")
                                                   : systemDirs.section(':', 0, 0);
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
