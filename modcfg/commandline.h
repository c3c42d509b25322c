#pragma once

// modcfg's command line, on the same engine as the window:
//   --discover [--com N | --remote ADDR] [--json]
//   --set TARGET [--password P] KEY=VALUE...
//   --save TARGET FILE          --apply FILE TARGET [--password P]
//   --passwd TARGET --old O --new N
//   --test TARGET               --link-speed com:N auto|10
// TARGET is com:N or a dotted address. Exit status: 0 done, 1 refused by a check (message on
// stderr), 2 usage, 4 no response, 5 wrong password.

#include <QStringList>

namespace modcfg {

enum ExitCode : int { ExitDone = 0, ExitRefused = 1, ExitUsage = 2, ExitNoResponse = 4,
                      ExitWrongPassword = 5 };

// Whether the arguments ask for a command-line action (otherwise the window opens).
bool isCommandLine(const QStringList &arguments);
// Runs the action; needs a QCoreApplication. Returns the exit status.
int runCommandLine(const QStringList &arguments);

} // namespace modcfg
