#include "platform/widgets/application.h"

#include "platform/programinfo.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

namespace {

bool isSet(const char *variable)
{
    const char *value = std::getenv(variable);
    return value && *value;
}

// The Qt platform plugin the program will ask for: "-platform NAME" on the command line, else
// QT_QPA_PLATFORM, else empty (Qt's own choice: Wayland or X11).
std::string chosenPlatform(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0)
            return argv[i + 1];
    const char *env = std::getenv("QT_QPA_PLATFORM");
    std::string name = env ? env : "";
    return name.substr(0, name.find_first_of(":;"));
}

} // namespace

bool displayAvailable(int argc, char **argv)
{
    const std::string platformName = chosenPlatform(argc, argv);
    if (platformName.empty())
        return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
    if (platformName == "xcb")
        return isSet("DISPLAY");
    if (platformName.rfind("wayland", 0) == 0)
        return isSet("WAYLAND_DISPLAY");
    return true; // offscreen, minimal, vnc, eglfs, linuxfb need no display server
}

std::unique_ptr<QCoreApplication> makeApplication(int &argc, char **argv,
                                                  std::initializer_list<const char *> windowlessOptions)
{
    bool windowless = false;
    bool hasHeadless = false;
    for (const char *option : windowlessOptions)
        hasHeadless = hasHeadless || std::strcmp(option, "--headless") == 0;
    for (int i = 1; i < argc && !windowless; ++i) {
        for (const char *option : {"--help", "-h", "--help-all", "--version", "-v"})
            windowless = windowless || std::strcmp(argv[i], option) == 0;
        for (const char *option : windowlessOptions)
            windowless = windowless || std::strcmp(argv[i], option) == 0;
    }
    if (windowless) {
        useLeanEventLoop();
        return std::make_unique<QCoreApplication>(argc, argv);
    }
    if (!displayAvailable(argc, argv)) {
        // Qt would abort with a page about platform plugins; one line says what to do, once
        // the program has checked its options (a wrong one is the first thing to mend).
        const char *slash = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
        const char *name = slash ? slash + 1 : (argc > 0 ? argv[0] : "program");
        setWindowUnavailable(
            QString::asprintf("%s: no display to open a window on (DISPLAY and WAYLAND_DISPLAY "
                              "are not set)%s",
                              name, hasHeadless ? "; run it with --headless to work without a window" : ""));
        return std::make_unique<QCoreApplication>(argc, argv);
    }
    return std::make_unique<QApplication>(argc, argv);
}

} // namespace platform
