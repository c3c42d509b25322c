#pragma once

// The application object of a window program.

#include <QCoreApplication>

#include <initializer_list>
#include <memory>

namespace platform {

// A QApplication, or a QCoreApplication when --help, -h, --help-all, --version, -v or one of
// `windowlessOptions` is on the command line, so those work without a display. When a window
// is wanted but there is no display to show it on, it is a QCoreApplication too, and the
// line saying so (pointing to --headless when it is one of `windowlessOptions`) waits for the
// options to be parsed (platform::reportWindowUnavailable): parseCommandLine then ends the
// program with status 1 where Qt itself would abort, and a wrong option still gives 2.
std::unique_ptr<QCoreApplication> makeApplication(int &argc, char **argv,
                                                  std::initializer_list<const char *> windowlessOptions = {});

// Whether the Qt platform the program would use has a display to talk to (-platform NAME,
// QT_QPA_PLATFORM, DISPLAY, WAYLAND_DISPLAY).
bool displayAvailable(int argc, char **argv);

} // namespace platform
