// Qt-aware test entry: tests that await coroutines need an application object for the event loop.
#include <QCoreApplication>

#include <gtest/gtest.h>

int vesk_test_main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
