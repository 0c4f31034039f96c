// The LAN backup tab's first-backup question in a real X session with a window manager, against
// the simulated appliance's folder shares, the real daemon and library: Escape and the close box
// choose nothing and start nothing; a disk name with decomposed letters reads as it is written.
#include "OSAL.h" // first: the catalogue's records

#include "Alerts.h"
#include "Bundle.h"
#include "LANBackupController.h"
#include "LANBackupListView.h"
#include "LayoutCheck.h"
#include "Loopback.h"
#include "MainThread.h"
#include "QNKRNXLibrary.h"
#include "ScreenFit.h"
#include "TabE2ESupport.h"
#include "TempRoot.h"
#include "TestProcess.h"
#include "XSession.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using tabe2e::accepts;
using tabe2e::appliance;
using tabe2e::freePort;
using tabe2e::Shell;

// "Archiv " with "U" and a combining diaeresis, as an appliance may name its disk.
const QString kDecomposed = QStringLiteral("Archiv U\u0308");

class TabX11 : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString why = XSession::skipReason(XSession::Sanitizers::NotThread); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        QString problem;
        if (!loopbackAliasesUsable(2, 2, &problem))
            GTEST_SKIP() << problem.toStdString();
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        shares = root.path() + "/shares";
        const QString source = root.path() + "/disk";
        ASSERT_TRUE(QDir().mkpath(source + "/Documents"));
        ASSERT_TRUE(QDir().mkpath(root.resolve("/Volumes")));
        ASSERT_TRUE(QFile::link(source, root.resolve("/Volumes/Data")));
        ASSERT_TRUE(writeTestFile(source + "/notes.txt", "notes"));
        shell.folder = root.resolve("/Library/Preferences/Torvak/OmbrelControlCenter");
        port = freePort();
        const std::pair<const char*, QString> env[] = {
            {"OMBREL_BACKUP_PORT", QString::number(port)},
            {"OMBREL_BACKUP_SEMAPHORE_TAG", QStringLiteral("lanbackup-x11-%1").arg(port)},
            {"OMBREL_INTERFACES", "eth0,10.0.0.2,255.255.255.0,10.0.0.255,00:1b:63:84:45:e6"},
            {"OMBREL_BOOT_VOLUME_NAME", "Macintosh HD"},
            {"OMBREL_BACKUP_LIBRARY", ZRLOCALBACKUP_PATH},
            {"OMBREL_SHARE_FOLDERS", shares},
        };
        for (const auto& [name, value] : env) {
            root.setEnv(name, value);
            daemon.setEnv(name, value);
        }
        ASSERT_EQ(OS_InitXMLPath(), 0);
        ASSERT_EQ(OS_InitDB(), 0);
        ASSERT_EQ(OS_SetLastMergeTime(time(nullptr)), 0);
        ASSERT_TRUE(daemon.start(QStringLiteral(BACKUPD_PATH)));
        ASSERT_TRUE(daemon.waitUntil([&] { return accepts(port); }, 10000)) << daemon.output().constData();

        const QString state = root.path() + "/state.json";
        ASSERT_TRUE(writeTestFile(state, (R"({"appliances": [
            {"address": "127.0.0.2", "mac": "00:1d:73:00:00:02", "hostName": "OMBREL-2", "storage": [
              {"port": "USB1", "serial": "S1", "vid": 4660, "pid": 1,
               "volumes": [{"label": ")" + kDecomposed + R"(", "share": "archiv", "total": 500000, "used": 20000}]}]}]})")
                                             .toUtf8()));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM),
                              {"--state", state, "--control", root.socketPath(QStringLiteral("control.sock")),
                               "--no-driver", "--shares", shares}));
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();

        ASSERT_TRUE(library.socketOpen());
        library.setSearchRuleCookie(38150);
        tab = std::make_unique<LANBackupController>();
        tab->setQNKRNXLibrary(&library);
        tab->setDelegate(&shell);
        view = tab->initiateListView(QRect(0, 0, 640, 420));
        view->resize(640, 420);
        // The tab alone as a window, kept within the screen as the main window keeps it.
        ScreenFit::keepOnScreen(view);
        view->show();
        ASSERT_TRUE(XSession::waitExposed(view));
        tab->setServerArray({appliance(2)});
        tabe2e::refresh(*tab);
        ASSERT_TRUE(MainThread::wait([&] { return QFileInfo(root.resolve("/Volumes/archiv")).isSymLink(); }, 20, 20000))
            << sim.output().constData();
    }

    void TearDown() override
    {
        if (tab) {
            tab->releaseDataList();
            delete view;
            tab.reset();
        }
        Bundle::setMainPath(QString());
    }

    // Chooses the share; when the first-backup question is on the screen, saves a picture of it
    // as shotName, checks its layout and gives it keys. Returns the question's text.
    QString chooseAndAnswer(const QString& keys, const QString& shotName)
    {
        QString asked;
        bool answered = false;
        QTimer poll;
        poll.setInterval(50);
        // The question runs its own event loop: the answer is given from inside it.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || answered || !box->windowHandle() || !box->windowHandle()->isExposed())
                return;
            answered = true;
            poll.stop();
            asked = box->text();
            QStringList buttons;
            for (QAbstractButton* b : box->buttons())
                buttons << b->text();
            EXPECT_EQ(buttons.size(), 3) << buttons.join(", ").toStdString();
            XSession::saveScreenshot(shotName);
            const auto clipped = LayoutCheck::clippedTexts(box);
            EXPECT_TRUE(clipped.isEmpty()) << LayoutCheck::describe(clipped).toStdString();
            XSession::key(keys);
        });
        poll.start();
        tabe2e::select(view, QStringLiteral("archiv"));
        tab->ListChooseDisk();
        EXPECT_TRUE(answered);
        return asked;
    }

    // Nothing was chosen and nothing started.
    void expectNothingStarted()
    {
        EXPECT_EQ(tab->currentPage(), "LBListView");
        EXPECT_FALSE(tab->isBackupRunning());
        EXPECT_FALSE(tab->currentBackupVolume().isSetVolumeInfo());
        char* dest = nullptr;
        // The catalogue says "0" for none.
        const bool set = OS_GetDestinationPath(&dest) == 0 && dest && *dest && std::strcmp(dest, "0") != 0;
        EXPECT_FALSE(set) << dest;
        OS_FreeMemory(dest);
        // Without a destination no run can start.
        EXPECT_FALSE(QFileInfo::exists(shares + "/OMBREL-2/archiv/Local Backup"));
    }

    TempRoot root;
    Shell shell;
    QString shares;
    int port = 0;
    TestProcess daemon, sim;
    QNKRNXLibrary library;
    std::unique_ptr<LANBackupController> tab;
    QWidget* view = nullptr;
};

TEST_F(TabX11, EscapeAndTheCloseBoxOnTheFirstBackupQuestionStartNothing)
{
    const QString question = chooseAndAnswer(QStringLiteral("Escape"), QStringLiteral("lanbackup-first-question"));
    // The disk's name as the list shows it, its letters composed.
    EXPECT_TRUE(question.contains(QStringLiteral("\"Archiv \u00dc\""))) << question.toStdString();
    expectNothingStarted();

    EXPECT_EQ(chooseAndAnswer(QStringLiteral("alt+F4"), QStringLiteral("lanbackup-first-question-closed")),
              question);
    expectNothingStarted();
    // The share stays selectable: the question can be asked again.
    EXPECT_TRUE(view->findChild<QPushButton*>(QStringLiteral("ListChooseDisk"))->isEnabled());
}

} // namespace
