// Entry of the host tests: a GUI application object (clipboard, images, windows) on the
// offscreen platform, so that no display is needed. A widget application, as in the program:
// with the widgets linked, QtTest's mouse helpers reach the application object as one.
// Screens are tested here too, so a QML warning fails the test that logged it.
#include "qml_warnings.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    testing_support::failOnQmlWarnings();
    return RUN_ALL_TESTS();
}
