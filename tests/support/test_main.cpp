// Test main: one Qt application object per test binary, then GoogleTest.
#include <gtest/gtest.h>

#include <QCoreApplication>
#ifdef OMBREL_TEST_GUI
#include <QApplication>
#endif

#include "MainThread.h"

#include <cstdlib>

namespace {

// A quit one case ran must not make the next case's waits leave at once.
class QuitReset : public ::testing::EmptyTestEventListener
{
    void OnTestStart(const ::testing::TestInfo&) override { MainThread::endQuit(); }
};

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Tests never reach this machine's print queues: a print server that does not exist unless
    // a test names its own.
    if (!std::getenv("CUPS_SERVER"))
        setenv("CUPS_SERVER", "/nonexistent/ombrel-tests-cups.sock", 1);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new QuitReset);
#ifdef OMBREL_TEST_GUI
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    return RUN_ALL_TESTS();
}
