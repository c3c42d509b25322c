#pragma once

// Per-user settings of the suite: one INI file per application name in the organisation
// folder "Oltan" under the user's config directory ($XDG_CONFIG_HOME/Oltan/<app>.conf), or
// directly in $OLTAN_SETTINGS_DIR when that is set (a service's own folder). Sections are
// groups, values are text, as the programs have always stored them.

#include <QString>
#include <memory>

class QSettings;

namespace platform {

inline constexpr char kOrganisation[] = "Oltan";

// The folder that holds every settings file of the suite.
QString settingsFolder();

// Path of one application's settings file.
QString settingsPath(const QString &appName);

// The settings of one application, opened on its file.
std::unique_ptr<QSettings> openSettings(const QString &appName);

// Reads a value as text, `fallback` when it is not stored.
QString getSetting(const QString &appName, const QString &section, const QString &key,
                   const QString &fallback = {});

// Stores a value as text and writes it through at once.
void saveSetting(const QString &appName, const QString &section, const QString &key,
                 const QString &value);

} // namespace platform
