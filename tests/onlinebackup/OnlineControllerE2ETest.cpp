// End to end: the online backup controller against ombrel-appliance-sim on 127.0.0.2 to .6,
// offscreen, with preloaded alert answers: reloads and their merge, the row actions, and
// screenshots of the blank and the list page.
#include "Alerts.h"
#include "ControlCenterBundle.h"
#include "LogCapture.h"
#include "Loopback.h"
#include "MainThread.h"
#include "OnlineRecordBytes.h"
#include "OnlineSimControllerTest.h"
#include "TempRoot.h"
#include "TestProcess.h"
#include "WANBackupJobController.h"
#include "WANBackupJobRow.h"
#include "ZTLLibrary.h"
#include "S3BucketBrowser.h"
#include "WANBackupEditPathWindow.h"
#include "S3DirectSave.h"
#include "StorageClientFixture.h"
#include "StorageServiceSim.h"
#include "HostileStorageServer.h"
#include "ModalScript.h"

#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QTreeView>

#include <QDir>
#include <QUrl>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace {

const uint8_t kMac[7][6] = {{}, {}, {0x00, 0x1D, 0x73, 0, 0, 2}, {0x00, 0x1D, 0x73, 0, 0, 3}, {0x00, 0x1D, 0x73, 0, 0, 4},
                            {0x00, 0x1D, 0x73, 0, 0, 5}, {0x00, 0x1D, 0x73, 0, 0, 6}};

// An appliance at 127.0.0.n for the controller's server array. Features are bits: 7 (4+2+1) counts
// as having online backup, 5 lacks the 2 and does not. With search off an appliance is left out
// whatever its features.
std::shared_ptr<ServerObject> appliance(int n, uint8_t features = 7, bool search = true)
{
    auto s = std::make_shared<ServerObject>();
    s->setIPAddress(loopbackAddress(n));
    s->setHardwareAddress(kMac[n]);
    s->setHostName(QStringLiteral("OMBREL-%1").arg(n));
    s->setDeviceSearchEnable(search);
    s->setImplementedCommand(features);
    return s;
}

// The controller, its view and the simulator come from the base fixture. A test picks which of the
// five simulated appliances take part by passing them to reload, calls the controller's actions
// directly, and checks both the rows and the commands the simulator printed.
class OnlineController : public OnlineSimControllerTest
{
protected:
    void SetUp() override
    {
        QString problem;
        if (!loopbackAliasesUsable(2, 6, &problem))
            GTEST_SKIP() << problem.toStdString();
        const QByteArray cut = (QByteArray(1, 2) + wanListEntry("Whole", "DISK1/W/", 1, 1, 0, 0, 0)
                                + wanListEntry("Cut", "DISK1/C/", 1, 0, 0, 0, 0).left(12)).toHex();
        // .2 has four jobs in different states and full credentials; .3 repeats the job name Docs
        // and has only a user token; .4 never answers; .5 has no jobs; .6 sends a list cut 12
        // bytes into its second entry and a job record of five bytes, so its job Whole gets a row
        // but can't be read.
        startSim(R"({"appliances": [
            {"address": "127.0.0.2", "mac": "00:1d:73:00:00:02", "features": 7,
             "onlineBackup": {"bucket": "bkt-seven",
               "option": {"userToken": ")" + kUserToken.toUtf8() + R"(", "accessKey": ")" + kAccessKey.toUtf8()
                                   + R"(", "secretKey": ")" + kSecretKey.toUtf8() + R"("},
               "jobs": [
               {"name": "Docs", "path": "DISK1/Documents/", "status": 0, "lastUpdate": 1700000000, "jobID": "J7"},
               {"name": "Photos", "path": "DISK1/Photos/", "status": 3},
               {"name": "Queued", "path": "DISK1/Music/", "status": 5},
               {"name": "Off", "path": "DISK1/Old stuff/", "status": 1, "enabled": false}]}},
            {"address": "127.0.0.3", "mac": "00:1d:73:00:00:03", "features": 7,
             "onlineBackup": {"jobs": [{"name": "Docs", "path": "USB/Docs/", "status": 6}],
                              "option": {"userToken": "UT-only"}}},
            {"address": "127.0.0.4", "mac": "00:1d:73:00:00:04", "features": 7, "faults": {"silent": true}},
            {"address": "127.0.0.5", "mac": "00:1d:73:00:00:05", "features": 7},
            {"address": "127.0.0.6", "mac": "00:1d:73:00:00:06", "features": 7,
             "records": {"GET WANJOB_LIST": {"hex": ")" + cut + R"("},
                         "GET WANJOB_INFO": {"hex": "4449534b31"}}}]})",
                 38150);
    }

    // The server array has to be set first, as the reload asks the appliances in it.
    void reload(const ServerList& servers)
    {
        controller.setServerArray(servers);
        controller.reloadDataList(false);
        view->grab(); // lays the rows out
    }
    // Job name and last octet of the address, such as Docs@3, because a name alone does not tell
    // two appliances' jobs apart.
    QStringList rows()
    {
        QStringList out;
        for (WANBackupJobRow* r : controller.wbJobList())
            out << QStringLiteral("%1@%2").arg(r->job()->jobName()).arg(r->job()->serverIpAddress() & 0xFF);
        return out;
    }
    // Null when the controller has no such row. Looked up afresh at each use, since a reload can
    // take rows away.
    WANBackupJobRow* row(const char* name, int n) { return controller.rowOf(QLatin1String(name), kMac[n]); }
    void screenshot(const QString& name) { OnlineSimControllerTest::screenshot(view, name); }

};

TEST_F(OnlineController, ReloadMergesAndKeepsReturningJobs)
{
    // No appliance with online backup: blank, no live Options link.
    reload({appliance(2, 0x05), appliance(3, 7, false)});
    EXPECT_EQ(controller.currentPage(), QStringLiteral("WBBlankView"));
    EXPECT_FALSE(controller.isOptionsLinkLive());
    // Neither appliance was even asked: .2 lacks the feature bit and .3 has search off.
    EXPECT_EQ(simLines(QStringLiteral("GET WANJOB_LIST")), 0);
    screenshot(QStringLiteral("online-backup-blank.png"));

    // An appliance without jobs: blank, with a live Options link.
    reload({appliance(5)});
    EXPECT_EQ(controller.currentPage(), QStringLiteral("WBBlankView"));
    EXPECT_TRUE(controller.isOptionsLinkLive());

    // One job name on two appliances: two rows.
    reload({appliance(2), appliance(3)});
    // Rows follow the order of the server array, and within an appliance the order of its job
    // list.
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("Docs@2"), QStringLiteral("Photos@2"), QStringLiteral("Queued@2"),
                                   QStringLiteral("Off@2"), QStringLiteral("Docs@3")}));
    EXPECT_EQ(controller.currentPage(), QStringLiteral("WBListView"));
    WANBackupJobRow* docs3 = row("Docs", 3);
    ASSERT_TRUE(docs3);
    QCheckBox* box = docs3->enableCheckbox();

    // A job that misses a reload comes back as the same object, with its widgets.
    reload({appliance(2)});
    EXPECT_EQ(row("Docs", 3), nullptr);
    // The checkbox has left the table but still exists; the row object has to be kept alive while
    // its job is away, or this pointer would dangle.
    EXPECT_EQ(box->parentWidget(), nullptr);
    reload({appliance(2), appliance(3)});
    EXPECT_EQ(row("Docs", 3), docs3);
    EXPECT_EQ(row("Docs", 3)->enableCheckbox(), box);
    EXPECT_EQ(row("Docs", 3)->job()->status(), 6u);

    // A silent appliance and a cut reply.
    reload({appliance(4), appliance(6)});
    // The silent appliance adds no row and does not spoil the answer of the next one; of the cut
    // list the whole entry is kept.
    EXPECT_EQ(rows(), QStringList{QStringLiteral("Whole@6")});
    EXPECT_TRUE(controller.isOptionsLinkLive());

    // From a worker thread, as the refresh pass would: the merge still runs on the main thread.
    controller.setServerArray({appliance(2)});
    std::atomic<bool> done{false};
    std::thread worker([&] {
        controller.reloadDataList(false);
        done = true;
    });
    // The main thread has to keep running its events while it waits: joining at once would block
    // the thread that the worker's merge needs.
    MainThread::wait([&] { return done.load(); }, 5, 20000);
    worker.join();
    EXPECT_EQ(rows().size(), 4);
}

TEST_F(OnlineController, RowActionsSendTheirCommands)
{
    reload({appliance(2), appliance(6)});
    // Enable: the job is read, then written back with its flag flipped and upload-now 0.
    controller.EnableJob(row("Off", 2));
    // The line the simulator prints shows that the path went back unchanged and only the flag
    // turned from 0 to 1.
    EXPECT_TRUE(sim.waitForOutput("SET WAN_JOB \"Off\" path \"DISK1/Old stuff/\" enabled 1 upload now 0: OK"))
        << sim.output().constData();
    // First positions in the output are compared: the read must come before the write.
    EXPECT_LT(sim.output().indexOf("GET WANJOB_INFO \"Off\""), sim.output().indexOf("SET WAN_JOB \"Off\""));
    EXPECT_TRUE(row("Off", 2)->job()->isEnabled());
    EXPECT_TRUE(Alerts::shown().isEmpty());

    // A failed read: one alert, nothing written.
    Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    // Whole is in the list of .6, but its job record is only five bytes long, so the read before
    // the write fails.
    controller.EnableJob(row("Whole", 6));
    ASSERT_EQ(Alerts::shown().size(), 1);
    EXPECT_EQ(Alerts::shown()[0].message, QStringLiteral("Failed to communicate with Ombrel."));
    EXPECT_EQ(Alerts::shown()[0].title, QStringLiteral("Torvak Ombrel Control Center"));
    EXPECT_EQ(simLines(QStringLiteral("SET WAN_JOB \"Whole\"")), 0);

    // "Cancel" at the question sends nothing; OK sends the command.
    Alerts::setAutomaticAnswer(Alerts::AlertAlternateReturn);
    controller.CancelJob(row("Photos", 2));
    controller.RemoveJob(row("Docs", 2));
    EXPECT_EQ(simLines(QStringLiteral("EXEC CANCEL WANJOB|EXEC DEL WANJOB")), 0);
    Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    controller.RemoveJob(row("Docs", 2));
    EXPECT_TRUE(sim.waitForOutput("EXEC DEL WANJOB node 127.0.0.1 name \"Docs\": OK"));
    EXPECT_EQ(row("Docs", 2), nullptr);
    controller.CancelJob(row("Photos", 2));
    EXPECT_TRUE(sim.waitForOutput("EXEC CANCEL WANJOB node 127.0.0.1 name \"Photos\": OK"));
    EXPECT_EQ(row("Photos", 2)->job()->status(), 4u);

    // Upload now: nothing while waiting to run; otherwise the command, then a reload.
    controller.UploadNow(row("Queued", 2));
    EXPECT_EQ(simLines(QStringLiteral("EXEC UPLOAD WANJOB")), 0);
    // Photos was cancelled above and is at status 4, so the upload goes out and brings it to 5; at
    // 5, as with Queued, it would have been held back.
    controller.UploadNow(row("Photos", 2));
    EXPECT_TRUE(sim.waitForOutput("EXEC UPLOAD WANJOB node 127.0.0.1 name \"Photos\": OK"));
    EXPECT_EQ(row("Photos", 2)->job()->status(), 5u);
}

TEST_F(OnlineController, ListPageScreenshot)
{
    reload({appliance(2), appliance(3)});
    // Row 1 is Photos on .2, at status 3. It is selected before the second grab, so that its
    // buttons are laid out and the picture shows a selected row.
    controller.jobListView()->setCurrentIndex(controller.jobListView()->model()->index(1, 0));
    view->grab();
    EXPECT_TRUE(row("Photos", 2)->cancelButton()->isVisible());
    EXPECT_TRUE(row("Photos", 2)->browseButton()->isVisible());
    screenshot(QStringLiteral("online-backup-list.png"));
}

TEST_F(OnlineController, BrowserListsAndRestores)
{
    // This storage server runs inside the test process, so faults can be set and cleared between
    // restores.
    StorageServiceSim storage(kEndpoint, kProductToken);
    QString error;
    // Port 0 lets the system pick a free one; storage.port() gives it to the proxy setting below.
    ASSERT_TRUE(storage.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0, &error));
    storage.addAccount({kAccessKey, kSecretKey, kUserToken});
    storage.addBucket(QStringLiteral("bkt-seven"));
    const QByteArray body = StorageServiceSim::patternBody(200000);
    // Two versions of c.txt, with the numbers 1000 and 86400; the later one has to win in the
    // table and in the restore.
    storage.putObject(QStringLiteral("bkt-seven"), QStringLiteral("J7/a/b/c.txt/1000"), "old version");
    storage.putObject(QStringLiteral("bkt-seven"), QStringLiteral("J7/a/b/c.txt/86400"), body);
    storage.putObject(QStringLiteral("bkt-seven"), QStringLiteral("J7/a/b/gone.txt/86400"), "x");
    storage.putObject(QStringLiteral("bkt-seven"), QStringLiteral("J7/a/b/z.bin/86400"), StorageServiceSim::patternBody(300000));
    // gone.txt is listed but can't be fetched, which gives the restore one failure in the middle
    // of its run.
    storage.setObjectFault(QStringLiteral("J7/a/b/gone.txt/86400"), StorageServiceSim::Fault::Status404);
    root.setEnv("http_proxy", QStringLiteral("http://127.0.0.1:%1").arg(storage.port()));
    root.setEnv("no_proxy", QString());
    // The zone is fixed so that the date expected in the table does not depend on the machine.
    root.setEnv("TZ", QStringLiteral("UTC"));
    ASSERT_TRUE(standInSettings().save());

    reload({appliance(2), appliance(3)});
    // Credentials missing on .3: the alert, no window.
    Alerts::clearShown();
    // .3 has a user token but neither key, which is not enough to open the browser.
    EXPECT_EQ(controller.openBrowser(row("Docs", 3)), nullptr);
    ASSERT_EQ(Alerts::shown().size(), 1);
    EXPECT_EQ(Alerts::shown()[0].message, QStringLiteral("Failed to communicate with Ombrel."));

    std::unique_ptr<S3BucketBrowser> browser = controller.openBrowser(row("Docs", 2));
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->windowTitle(), QStringLiteral("View Online Files"));
    browser->show();
    browser->BrowseRefresh();
    EXPECT_EQ(browser->message(), QStringLiteral("Listing the online files. Please wait..."));
    ASSERT_TRUE(waitFor([&] { return !browser->isListing(); }));
    const S3BucketObjectItem* rootItem = browser->tree().rootItem();
    ASSERT_TRUE(rootItem);
    const S3BucketObjectItem* a = rootItem->directoryChildAtIndex(0);
    ASSERT_TRUE(a);
    const S3BucketObjectItem* b = a->directoryChildAtIndex(0);
    ASSERT_TRUE(b);
    // With no folder selected the table is empty.
    EXPECT_EQ(browser->contentsModel()->rowCount(), 0);
    browser->selectFolder(a);
    ASSERT_EQ(browser->contentsModel()->rowCount(), 1);
    // A double click on a folder row opens it.
    emit browser->tableView()->doubleClicked(browser->contentsModel()->index(0, 0));
    ASSERT_EQ(browser->contentsModel()->rowCount(), 3); // two versions, one row
    // The size and date are those of the newer version: 200000 / 1024 = 195.3, and 86400 seconds
    // after the epoch is one day later, 1970-01-02 00:00 in UTC.
    EXPECT_EQ(browser->contentsModel()->item(0, 1)->text(), QStringLiteral("195.3 KB"));
    EXPECT_EQ(browser->contentsModel()->item(0, 2)->text(), QStringLiteral("1970-01-02 00:00"));
    EXPECT_EQ(browser->message(), QStringLiteral("3 object(s)"));
    EXPECT_FALSE(browser->restoreButton()->isEnabled());

    // Folder b restored into T, through the chooser: T/a/b/c.txt; the 404 is reported, the run goes on.
    browser->selectFolder(a);
    browser->tableView()->selectRow(0);
    EXPECT_EQ(browser->message(), QStringLiteral("1 object(s) selected"));
    EXPECT_TRUE(browser->restoreButton()->isEnabled());
    const QString target = root.path() + QStringLiteral("/T");
    QDir().mkpath(target);
    // The chooser is static and refers to the local target, so it is taken out again at the end of
    // the test.
    S3BucketBrowser::setFolderChooser([&](QWidget*) { return target; });
    Alerts::clearShown();
    browser->BrowseRestore();
    // restoreRun is null until a run exists, hence the first half of the condition. The alert
    // about failures is waited for separately, as it may come after the run has stopped.
    ASSERT_TRUE(waitFor([&] { return browser->restoreRun() && !browser->restoreRun()->isRunning(); }));
    ASSERT_TRUE(waitFor([&] { return !Alerts::shown().isEmpty(); }));
    EXPECT_TRUE(readAll(target + QStringLiteral("/a/b/c.txt")) == body);
    EXPECT_TRUE(readAll(target + QStringLiteral("/a/b/z.bin")) == StorageServiceSim::patternBody(300000));
    EXPECT_FALSE(QFile::exists(target + QStringLiteral("/a/b/gone.txt")));
    ASSERT_EQ(browser->lastFailures().size(), 1);
    EXPECT_TRUE(browser->lastFailures()[0].contains(QLatin1String("gone.txt")));
    // The window's line says how the restore ended.
    EXPECT_EQ(browser->message(), QStringLiteral("The restore ended; some files could not be restored."));

    // Restored again over the same files, one of them changed here: each file already there is
    // asked about. Skip keeps them; Keep Both puts the restored one beside it; Replace replaces.
    storage.setObjectFault(QStringLiteral("J7/a/b/gone.txt/86400"), StorageServiceSim::Fault::None);
    ASSERT_TRUE(writeFile(target + QStringLiteral("/a/b/c.txt"), "mine"));
    // Each run ends when the window's line says how it ended.
    const auto restoreAgain = [&](int answer, const QString& ended) {
        Alerts::clearShown();
        Alerts::setAutomaticAnswer(answer);
        browser->selectFolder(a);
        browser->tableView()->clearSelection();
        browser->tableView()->selectRow(0);
        // Selecting has to replace the window's line first. Two runs below end with the same
        // words, and without this check the wait could match the line left by the run before.
        if (browser->message() != QLatin1String("1 object(s) selected"))
            return false;
        browser->BrowseRestore();
        return waitFor([&] { return browser->message() == ended; });
    };
    // Skip: c.txt keeps its changed text, z.bin is kept too, and gone.txt, which was not there, is
    // restored without a question.
    ASSERT_TRUE(restoreAgain(Alerts::AlertAlternateReturn,
                             QStringLiteral("The restore is complete; 2 files already there were kept and not restored.")))
        << browser->message().toStdString();
    EXPECT_EQ(readAll(target + QStringLiteral("/a/b/c.txt")), QByteArray("mine"));
    EXPECT_EQ(browser->restoreRun()->skipped().size(), 2);
    EXPECT_TRUE(browser->lastFailures().isEmpty()) << browser->lastFailures().join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(Alerts::shown().size(), 2);
    EXPECT_TRUE(Alerts::shown()[0].message.contains(QStringLiteral("\u201cc.txt\u201d already exists")))
        << Alerts::shown()[0].message.toStdString();
    EXPECT_EQ(Alerts::shown()[0].buttons, (QStringList{"Keep Both", "Skip", "Replace"}));
    // Keep Both is the default answer: the changed file stays and the stored one is written as c
    // (2).txt.
    ASSERT_TRUE(restoreAgain(Alerts::AlertDefaultReturn, QStringLiteral("The restore is complete.")))
        << browser->message().toStdString();
    EXPECT_EQ(readAll(target + QStringLiteral("/a/b/c.txt")), QByteArray("mine"));
    EXPECT_TRUE(readAll(target + QStringLiteral("/a/b/c (2).txt")) == body);
    // Replace is the third answer; c.txt holds the stored bytes again.
    ASSERT_TRUE(restoreAgain(Alerts::AlertOtherReturn, QStringLiteral("The restore is complete.")))
        << browser->message().toStdString();
    EXPECT_TRUE(readAll(target + QStringLiteral("/a/b/c.txt")) == body);
    Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    storage.setObjectFault(QStringLiteral("J7/a/b/gone.txt/86400"), StorageServiceSim::Fault::Status404);

    // Row b dragged to a file manager's folder D: it names "b" on the drag's window, writes the
    // drop's URI there and asks once or twice; D/b/... is restored once. Screenshot mid-restore,
    // then cancel.
    storage.setObjectFault(QStringLiteral("J7/a/b/z.bin/86400"), StorageServiceSim::Fault::Stall, 100000);
    const QString drop = root.path() + QStringLiteral("/D");
    QDir().mkpath(drop);
    // Plays the file manager's side of the direct save: it notes the name offered and hands back
    // the URI the test has put in.
    struct TargetWindow : S3DirectSaveWindow {
        QByteArray named, uri;
        bool begin(const QByteArray& fileName) override { named = fileName; return true; }
        QByteArray destination() override { return uri; }
        void end() override {}
    };
    TargetWindow* fileManager = nullptr;
    // The window belongs to whoever calls the factory; the raw pointer is kept only to look inside
    // and is not used once the drag is gone.
    S3DirectSaveWindow::setFactory([&] {
        auto w = std::make_unique<TargetWindow>();
        fileManager = w.get();
        return w;
    });
    browser->selectFolder(a);
    browser->tableView()->selectRow(0);
    std::unique_ptr<QDrag> drag = browser->dragOfSelection();
    ASSERT_TRUE(drag);
    EXPECT_FALSE(drag->pixmap().isNull());
    auto* mime = static_cast<S3DragMimeData*>(drag->mimeData());
    // The direct-save type alone: nothing in the application takes it.
    EXPECT_EQ(mime->formats(), QStringList{QStringLiteral("XdndDirectSave0")});
    EXPECT_FALSE(mime->hasText() || mime->hasUrls());
    ASSERT_TRUE(mime->beginDirectSave());
    EXPECT_EQ(fileManager->named, QByteArray("b"));
    // The file manager fills in the target before it asks for the data; S is the direct-save
    // answer for success. It asks twice here, and the restore may still run only once.
    fileManager->uri = QUrl::fromLocalFile(drop + QStringLiteral("/b")).toEncoded();
    EXPECT_EQ(mime->data(QStringLiteral("XdndDirectSave0")), QByteArray("S"));
    EXPECT_EQ(mime->data(QStringLiteral("XdndDirectSave0")), QByteArray("S"));
    drag.reset();
    // Index 2 is the third key, z.bin, after c.txt and the failing gone.txt. The run goes on
    // although the drag object is already gone.
    ASSERT_TRUE(waitFor([&] { return browser->restoreRun()->keyIndex() == 2 && browser->restoreRun()->value() >= 100000; }));
    // While it runs, no other drag starts.
    EXPECT_FALSE(browser->dragOfSelection());
    browser->grab();
    const QString folder = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(browser->grab().save(folder + QStringLiteral("/online-backup-browser-restoring.png")));
    browser->BrowseCancelRestore();
    ASSERT_TRUE(waitFor([&] { return !browser->restoreRun()->isRunning(); }));
    EXPECT_EQ(browser->message(), QStringLiteral("The restore was cancelled."));
    storage.releaseStalls();
    EXPECT_TRUE(readAll(drop + QStringLiteral("/b/c.txt")) == body);
    // The cancelled z.bin leaves no partial file, gone.txt failed again, and the finished c.txt
    // stays.
    EXPECT_EQ(treeOf(drop), (QStringList{QStringLiteral("b/"), QStringLiteral("b/c.txt")}));
    // Where no file manager can be asked for the folder, no drag starts: Restore is the way.
    S3DirectSaveWindow::setFactory({});
    EXPECT_FALSE(browser->dragOfSelection());
    S3BucketBrowser::setFolderChooser({});
    expectNoSecrets(log.lines());
}

TEST_F(OnlineController, TheModalBrowserStopsItsListingWhenClosedOrCancelled)
{
    // The first listing answers late, the others at once.
    HostileStorageServer storage([](int i) {
        // i is the number of the request, from 0: the first is held for 400, the third for 60000,
        // long enough to be still open when the script acts, and the others not at all.
        return HostileStorageServer::Answer{200, HostileStorageServer::listingPage(0, 2, false, QStringLiteral("J7/a/")),
                                            i == 0 ? 400 : (i == 2 ? 60000 : 0), 0};
    });
    ASSERT_TRUE(storage.listen());
    root.setEnv("http_proxy", QStringLiteral("http://127.0.0.1:%1").arg(storage.port()));
    root.setEnv("no_proxy", QString());
    ASSERT_TRUE(standInSettings().save());
    reload({appliance(2)});

    // Closed while it lists: the listing stops with the window and closes its connection.
    using Browser = S3BucketBrowser;
    const char* window = "BrowseWindow";
    bool closedWhileListing = false;
    {
        // The script is set up before BrowseBucket, which runs the window in a loop of its own and
        // returns only once it is closed; the timer ticks inside that loop. The block ends this
        // script before the next one starts.
        ModalScript script({ModalScript::when<Browser>(
            window, [&](Browser* b) { return b->isListing() && storage.requests() == 1; },
            [&](Browser* b) {
                closedWhileListing = b->isListing();
                b->close();
            })});
        EXPECT_TRUE(controller.BrowseBucket(row("Docs", 2)));
        EXPECT_TRUE(script.finished());
    }
    EXPECT_TRUE(closedWhileListing);
    // The service outlives the window and serves the next browse, so it must be free again.
    EXPECT_FALSE(controller.s3Service()->isBusy());
    ASSERT_TRUE(waitFor([&] { return storage.openConnections() == 0; }));

    // The next browse lists (the client is not left busy) and shows the files.
    QString message;
    // -1 means the step never ran, 0 that there was no tree; one folder, a, is expected.
    int folders = -1;
    {
        ModalScript script({ModalScript::when<Browser>(
            window, [](Browser* b) { return !b->isListing(); },
            [&](Browser* b) {
                message = b->message();
                folders = b->tree().rootItem() ? b->tree().rootItem()->numberOfDirectoryChild() : 0;
                b->close();
            })});
        EXPECT_TRUE(controller.BrowseBucket(row("Docs", 2)));
        EXPECT_TRUE(script.finished());
    }
    EXPECT_FALSE(message.contains(QLatin1String("busy"))) << message.toStdString();
    EXPECT_EQ(folders, 1);

    // A listing that does not end: Cancel (shown while it lists, with Refresh off) stops it and
    // the window stays usable.
    bool cancelShown = false, refreshBack = false;
    {
        // Two steps: the first presses Cancel while the third request is held; the second has no
        // condition of its own and runs at a later tick of the script, when the window must
        // already be back to normal.
        ModalScript script({ModalScript::when<Browser>(
                                window, [&](Browser* b) { return b->isListing() && storage.requests() == 3; },
                                [&](Browser* b) {
                                    cancelShown = b->cancelListingButton()->isVisible() && !b->refreshButton()->isEnabled();
                                    b->cancelListingButton()->click();
                                }),
                            ModalScript::when<Browser>(window, {}, [&](Browser* b) {
                                refreshBack = b->refreshButton()->isEnabled() && !b->cancelListingButton()->isVisible();
                                message = b->message();
                                b->close();
                            })});
        EXPECT_TRUE(controller.BrowseBucket(row("Docs", 2)));
        EXPECT_TRUE(script.finished());
    }
    EXPECT_TRUE(cancelShown);
    EXPECT_TRUE(refreshBack);
    EXPECT_TRUE(message.contains(QLatin1String("cancelled"))) << message.toStdString();
    EXPECT_FALSE(controller.s3Service()->isBusy());
}

// Jobs whose names are not plain ASCII: every action names them by the bytes their appliance
// sent; a name too long for a command is refused with the alert, nothing sent.
class OnlineJobNames : public OnlineSimControllerTest
{
protected:
    void SetUp() override
    {
        QString problem;
        if (!loopbackAliasesUsable(2, 2, &problem))
            GTEST_SKIP() << problem.toStdString();
        // The raw string passes the accented letter on as a JSON escape, so the simulator itself
        // decodes it; the second name is 60 letters L, too long for a command.
        startSim(R"({"appliances": [
            {"address": "127.0.0.2", "mac": "00:1d:73:00:00:02", "features": 7,
             "onlineBackup": {"bucket": "bkt-seven",
               "option": {"userToken": ")" + kUserToken.toUtf8() + R"(", "accessKey": ")" + kAccessKey.toUtf8()
                                   + R"(", "secretKey": ")" + kSecretKey.toUtf8() + R"("},
               "jobs": [{"name": "Caf\u00e9", "path": "DISK1/Docs/", "status": 0, "jobID": "JC"},
                        {"name": ")" + QByteArray(60, 'L') + R"(", "path": "DISK1/L/", "status": 0}]}}]})",
                 38152);
        controller.setServerArray({appliance(2)});
        controller.reloadDataList(false);
    }
    WANBackupJobRow* cafe() { return controller.rowOf(QString::fromUtf8("Caf\xc3\xa9"), kMac[2]); }
    // The failure alerts shown (the questions before cancel and delete are alerts too).
    int failures() const
    {
        int n = 0;
        for (const auto& a : Alerts::shown())
            n += a.message == WANBackupJobController::communicationFailedText() ? 1 : 0;
        return n;
    }
};

TEST_F(OnlineJobNames, ANameThatIsNotAsciiStillNamesItsJob)
{
    ASSERT_TRUE(cafe()) << sim.output().constData();
    // The job starts enabled, so this turns it off: enabled 0 in the simulator's line.
    controller.EnableJob(cafe());
    EXPECT_TRUE(sim.waitForOutput("enabled 0 upload now 0: OK")) << sim.output().constData();
    controller.CancelJob(cafe());
    controller.UploadNow(cafe());
    EXPECT_EQ(simLines(QStringLiteral("EXEC (CANCEL|UPLOAD) WANJOB node [0-9.]+ name \"Caf.+\": OK")), 2)
        << sim.output().constData();
    // The folder is saved unchanged; what counts is that reading and writing both find the job.
    std::unique_ptr<WANBackupEditPathWindow> editor = controller.openFolderEditor(cafe());
    ASSERT_TRUE(editor);
    EXPECT_TRUE(controller.saveFolder(*editor));
    EXPECT_TRUE(controller.openBrowser(cafe()));
    EXPECT_EQ(failures(), 0);
    // Last of the actions on this job, as it takes the row away.
    controller.RemoveJob(cafe());
    EXPECT_EQ(simLines(QStringLiteral("EXEC DEL WANJOB node [0-9.]+ name \"Caf.+\": OK")), 1) << sim.output().constData();
    EXPECT_EQ(cafe(), nullptr);

    // Too long for the command field: the alert, and nothing goes out.
    WANBackupJobRow* longName = controller.rowOf(QString(60, QLatin1Char('L')), kMac[2]);
    ASSERT_TRUE(longName);
    // The row exists and is found, but the 60-letter name does not fit; the failure count goes
    // from 0 to 1.
    controller.RemoveJob(longName);
    EXPECT_EQ(failures(), 1);
    EXPECT_EQ(simLines(QStringLiteral("EXEC DEL WANJOB node [0-9.]+ name \"LLL")), 0);
}

// The drop's URI names the new item, and the answer is the folder it would lie in: D/b gives D.
// Only a file URI without a host, with localhost or with this machine's own name counts, and the
// folder must exist; otherwise there is no value.
TEST(DirectSaveDrop, FolderOfTheTargetsURI)
{
    TempRoot root;
    const QString d = root.path() + QStringLiteral("/D");
    // mkpath creates D along with the folder inside it; the folder called missing is never
    // created.
    ASSERT_TRUE(QDir().mkpath(d + QStringLiteral("/with space")));
    const struct {
        QByteArray uri;
        std::optional<QString> folder;
    } cases[] = {
        {QUrl::fromLocalFile(d + QStringLiteral("/b")).toEncoded(), d},
        {"file://localhost" + QUrl::fromLocalFile(d).path(QUrl::FullyEncoded).toUtf8() + "/b", d},
        {"file://Studio" + QUrl::fromLocalFile(d).path(QUrl::FullyEncoded).toUtf8() + "/b", d},
        {QUrl::fromLocalFile(d + QStringLiteral("/with space/c.txt")).toEncoded(), d + QStringLiteral("/with space")},
        // Another machine's folder, another scheme, a folder that is not there, no URI.
        {"file://elsewhere" + QUrl::fromLocalFile(d).path(QUrl::FullyEncoded).toUtf8() + "/b", std::nullopt},
        {"sftp://localhost" + QUrl::fromLocalFile(d).path(QUrl::FullyEncoded).toUtf8() + "/b", std::nullopt},
        {QUrl::fromLocalFile(d + QStringLiteral("/missing/b")).toEncoded(), std::nullopt},
        {"b", std::nullopt},
        {"", std::nullopt},
    };
    // The machine's name is passed as studio while one case has Studio: the comparison ignores
    // case.
    for (const auto& t : cases)
        EXPECT_EQ(S3DirectSave::dropFolderOfURI(t.uri, QStringLiteral("studio")), t.folder) << t.uri.constData();
}

} // namespace
