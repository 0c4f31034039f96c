// Test main: one Qt application object per test binary, then GoogleTest.
#include <gtest/gtest.h>

#include <QCoreApplication>
#ifdef OMBREL_TEST_GUI
#include <QApplication>
#endif

#include "MainThread.h"
#include "SanitizerReports.h"

#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

// The exit status of a program whose every case was skipped; ctest's SKIP_RETURN_CODE.
constexpr int kAllSkipped = 77;

// A quit one case ran must not make the next case's waits leave at once.
class QuitReset : public ::testing::EmptyTestEventListener
{
    void OnTestStart(const ::testing::TestInfo&) override { MainThread::endQuit(); }
};

// A sanitizer report written by a program the case started fails the case. The case's fixture
// (and with it every TestProcess it held) is gone by now, so its children have ended and written
// all they had to say. End events reach this listener before the result printer.
class ChildReports : public ::testing::EmptyTestEventListener
{
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        for (const QString& report : SanitizerReports::collect())
            ADD_FAILURE() << report.toStdString();
    }
};

// Every test program gets a temporary folder of its own, so nothing another program leaves in
// the machine's temporary folder (or finds there) changes a result. Removed at exit.
class PrivateTmpdir
{
public:
    PrivateTmpdir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/ombrel-test-XXXXXX";
        if (!mkdtemp(pattern.data()))
            return;
        // Children that a test starts as another user still reach their own folders inside.
        chmod(pattern.c_str(), 0755);
        m_path = pattern;
        setenv("TMPDIR", m_path.c_str(), 1);
    }
    const std::string& path() const { return m_path; }
    ~PrivateTmpdir()
    {
        if (!m_path.empty())
            QDir(QString::fromStdString(m_path)).removeRecursively();
    }

private:
    std::string m_path;
};

} // namespace

int main(int argc, char** argv)
{
    PrivateTmpdir tmpdir;
    if (!tmpdir.path().empty())
        SanitizerReports::install(QString::fromStdString(tmpdir.path() + "/sanitizer-reports"));
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Tests never reach this machine's print queues: a print server that does not exist unless
    // a test names its own.
    if (!std::getenv("CUPS_SERVER"))
        setenv("CUPS_SERVER", "/nonexistent/ombrel-tests-cups.sock", 1);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new QuitReset);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ChildReports);
#ifdef OMBREL_TEST_GUI
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    int result = RUN_ALL_TESTS();
    // Programs stopped after the last case (by a suite's tear-down, or at exit of a shared
    // fixture) report here.
    const QStringList late = SanitizerReports::collect();
    for (const QString& report : late)
        std::fprintf(stderr, "FAILED after the last case: %s\n", report.toLocal8Bit().constData());
    if (!late.isEmpty())
        result = 1;
    // Every case that ran was skipped (no X session, not under this sanitizer, no print server):
    // the program tells ctest so, rather than passing for one that checked something.
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    if (result == 0 && unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count())
        return kAllSkipped;
    return result;
}
