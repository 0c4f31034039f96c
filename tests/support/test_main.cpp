// Test main: one Qt application object per test binary, then GoogleTest.
#include <gtest/gtest.h>

#include <QCoreApplication>
#ifdef OMBREL_TEST_GUI
#include <QApplication>
#endif

#include <cstdlib>

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
#ifdef OMBREL_TEST_GUI
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    return RUN_ALL_TESTS();
}
