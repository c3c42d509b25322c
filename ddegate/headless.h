#pragma once

// ddegate without its window: opens a project, publishes it, connects every station, prints
// its log lines and status texts on stdout and serves until SIGINT or SIGTERM.

#include <QString>

namespace ddegate {

// No file named and no saved "FileName": nothing a restart could mend, so a service does
// not restart on it.
inline constexpr int kExitNoProject = 3;
inline constexpr int kBadSettings = 2; // exit status: a setting out of its range

// Runs until SIGINT or SIGTERM; needs a QCoreApplication. `file` empty: the saved
// "FileName"; a name ending in .json is the --export form. With a broker set in [MQTT], every
// item is published there too. Returns 0 after a signal, 1 when the server could not start
// or the project could not be opened, kExitNoProject when there is none to open,
// kBadSettings (after a line naming the key) for an [MQTT] value out of its range.
int runHeadless(const QString &file);

} // namespace ddegate
