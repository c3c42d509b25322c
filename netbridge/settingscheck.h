#pragma once

// The settings file checked before a headless start: a server must not come up on another
// interface, port or peer list than the file says because a value was mistyped.

#include <QString>

#include <optional>

namespace netbridge {

// The first problem of netbridge's settings file, naming the key and what it accepts
// ("setting \"UdpPort\" is \"abc\": accepted 1 to 65535"), or the line that is no setting
// (a line that is not key=value, a key netbridge does not know, a section other than
// [Settings], a key outside it); nullopt when every stored value is acceptable. A file that
// cannot be read or parsed is a problem too. Keys not stored are fine (their defaults are),
// and so is an absent or empty file.
std::optional<QString> checkSettingsFile();

// Whether the settings hold no key at all (an absent or empty file): every default applies.
bool noSettingsStored();

// Whether `key` of section "Settings" is stored in the file (not only a default).
bool settingStored(const QString &key);

} // namespace netbridge
