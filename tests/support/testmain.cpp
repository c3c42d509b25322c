// main() of every test binary: a Qt application object, so timers, sockets and serial events
// run (on the windowless programs' loop unless the test has windows), then GoogleTest.

#include <gtest/gtest.h>

#ifdef OLTAN_TEST_GUI
#include <QApplication>
using TestApplication = QApplication;
#else
#include "platform/programinfo.h"

#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#ifndef OLTAN_TEST_GUI
    // The loop the windowless programs run on.
    platform::useLeanEventLoop();
#endif
    TestApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
