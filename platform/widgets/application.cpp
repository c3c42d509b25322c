#include "platform/widgets/application.h"

#include <QApplication>

#include <cstring>

namespace platform {

std::unique_ptr<QCoreApplication> makeApplication(int &argc, char **argv,
                                                  std::initializer_list<const char *> windowlessOptions)
{
    bool windowless = false;
    for (int i = 1; i < argc && !windowless; ++i) {
        for (const char *option : {"--help", "-h", "--help-all", "--version", "-v"})
            windowless = windowless || std::strcmp(argv[i], option) == 0;
        for (const char *option : windowlessOptions)
            windowless = windowless || std::strcmp(argv[i], option) == 0;
    }
    if (windowless)
        return std::make_unique<QCoreApplication>(argc, argv);
    return std::make_unique<QApplication>(argc, argv);
}

} // namespace platform
