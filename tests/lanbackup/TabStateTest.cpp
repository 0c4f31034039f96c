// The LAN backup tab's busy state and options window against a scripted backup library: what
// the tab hears from the daemon, and what it asks it.
#include "OSAL.h" // first: the catalogue's records, shared with the library header
#define QNBKUP_RECORDS_DEFINED 1
#include "QNBkupController.h"

#include "Alerts.h"
#include "Bundle.h"
#include "Clock.h"
#include "FakeBkup.h"
#include "LANBackupOptionsWindow.h"
#include "TabE2ESupport.h"
#include "TempRoot.h"

#include <QAbstractButton>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

class TabStateTest : public TempRootTest
{
protected:
    void SetUp() override
    {
        TempRootTest::SetUp();
        tempRoot.setEnv("OMBREL_BACKUP_LIBRARY", QStringLiteral(FAKEBKUP_FULL_PATH));
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        Alerts::clearShown();
        shell.folder = tempRoot.path() + "/prefs";
        tab = std::make_unique<LANBackupController>();
        tab->setDelegate(&shell);
        view.reset(tab->initiateListView(QRect(0, 0, 640, 420)));
        view->show();
        void* library = ::dlopen(FAKEBKUP_FULL_PATH, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(library, nullptr);
        fake = static_cast<FakeBkupState*>(::dlsym(library, "fakeBkup"));
        ::dlclose(library);
        ASSERT_NE(fake, nullptr);
    }
    void TearDown() override
    {
        view.reset();
        tab.reset();
        Alerts::setAutomaticAnswer(std::nullopt);
        Bundle::setMainPath(QString());
        TempRootTest::TearDown();
    }

    // A daemon event as the library hands it over, on a thread of its own.
    void hear(int code, int value = 0)
    {
        std::thread([code, value] { QNBkupController::UiAppCallbackFunc(code, value); }).join();
        MainThread::wait([] { return false; }, 5, 20);
    }
    bool idle() const
    {
        auto* now = view->findChild<QPushButton*>(QStringLiteral("DiskBackupNow"));
        return !tab->isBackupRunning() && now->text() == QLatin1String("Back Up Now");
    }

    tabe2e::Shell shell;
    std::unique_ptr<LANBackupController> tab;
    std::unique_ptr<QWidget> view;
    FakeBkupState* fake = nullptr;
};

// A run whose end went to another listener (or never came) does not leave the tab busy: it asks
// the daemon while it believes a run is going.
TEST_F(TabStateTest, ARunWhoseEndWasNotHeardEndsByTheDaemonsState)
{
    fake->responseState = QNBKUP_STATE_BACKING_UP;
    hear(QNBKUP_EVENT_BACKUP_STARTED);
    hear(QNBKUP_EVENT_PROGRESS, 40);
    ASSERT_TRUE(tab->isBackupRunning());
    EXPECT_FALSE(idle());
    // The bar counts in the per cent the daemon sends.
    auto* bar = view->findChild<QProgressBar*>(QStringLiteral("DiskBackupProgress"));
    EXPECT_TRUE(bar->isTextVisible());
    EXPECT_EQ(bar->text(), "41%");
    // Still running as far as the daemon knows: still busy.
    MainThread::wait([] { return false; }, 20, int(Clock::scaled(LANBackupController::kStateCheckMs)) + 500);
    EXPECT_TRUE(tab->isBackupRunning());
    fake->responseState = QNBKUP_STATE_IDLE;
    EXPECT_TRUE(MainThread::wait([&] { return idle(); }, 20,
                                 int(Clock::scaled(LANBackupController::kStateCheckMs)) * 3));
    EXPECT_FALSE(bar->isTextVisible());
    EXPECT_TRUE(Alerts::shown().isEmpty());
}

// A merge the run waits for ends first: the tab stays busy until the run's own end.
TEST_F(TabStateTest, AMergesEndIsNotTheRunsEnd)
{
    fake->responseState = QNBKUP_STATE_MERGING;
    hear(QNBKUP_EVENT_BACKUP_STARTED);
    hear(QNBKUP_EVENT_MERGE_ENDED);
    EXPECT_TRUE(tab->isBackupRunning());
    EXPECT_FALSE(idle());
    fake->responseState = QNBKUP_STATE_BACKING_UP;
    hear(QNBKUP_EVENT_PROGRESS, 90);
    hear(QNBKUP_EVENT_BACKUP_ENDED);
    EXPECT_TRUE(idle());
}

// Options that could not be stored keep the window open, and say so.
TEST_F(TabStateTest, OptionsThatCannotBeStoredKeepTheWindowOpen)
{
    LANBackupOptionsWindow* options = tab->optionsWindow();
    ASSERT_NE(options, nullptr);
    tab->ListOptions();
    ASSERT_TRUE(options->isVisible());
    Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    // The scripted library stores no options.
    options->findChild<QAbstractButton*>(QStringLiteral("OptionsOK"))->click();
    EXPECT_TRUE(options->isVisible());
    ASSERT_EQ(Alerts::shown().size(), 1);
    EXPECT_TRUE(Alerts::shown().last().message.startsWith("Your settings could not be saved to "))
        << Alerts::shown().last().message.toStdString();
}

} // namespace
