#pragma once

// ddegate without its window: opens a project, publishes it, connects every station, prints
// its log lines and status texts on stdout and serves until SIGINT or SIGTERM.

#include <QString>

namespace ddegate {

// Runs until SIGINT or SIGTERM; needs a QCoreApplication. `file` empty: the saved
// "FileName". Returns 0 after a signal, 1 when the server could not start or no project
// could be opened.
int runHeadless(const QString &file);

} // namespace ddegate
