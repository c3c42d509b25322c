#pragma once

// The application object of a window program.

#include <QCoreApplication>

#include <initializer_list>
#include <memory>

namespace platform {

// A QApplication, or a QCoreApplication when --help, -h, --help-all, --version, -v or one of
// `windowlessOptions` is on the command line, so those work without a display.
std::unique_ptr<QCoreApplication> makeApplication(int &argc, char **argv,
                                                  std::initializer_list<const char *> windowlessOptions = {});

} // namespace platform
