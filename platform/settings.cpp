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
    return std::make_unique<QSettings>(settingsPath(appName), QSettings::IniFormat);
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
