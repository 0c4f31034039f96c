// End to end: the job table drawn from the simulated appliance's jobs (every status, a disabled
// job, a highlighted row), offscreen; saves a screenshot under the build tree.
#include "ControlCenterBundle.h"
#include "FakeClock.h"
#include "Loopback.h"
#include "TempRoot.h"
#include "TestProcess.h"
#include "WANBackupJobRow.h"
#include "WANBackupListCell.h"
#include "WANBackupRecordIO.h"
#include "ZTLLibrary.h"

#include <QDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Feeds eight jobs through the simulator and the real list request, wraps each answer in a row,
// paints the table and then checks which row widgets are visible. Rows are addressed by position,
// so the checks rely on the jobs coming back in the order of the JSON.
TEST(OnlineJobTable, DrawsTheAppliancesJobs)
{
    QString problem;
    if (!loopbackAliasesUsable(2, 2, &problem))
        GTEST_SKIP() << problem.toStdString();
    TempRoot root;
    const QString state = root.path() + QStringLiteral("/state.json");
    // Statuses 0 to 6 appear once each in order, so for the first seven jobs index equals status;
    // the eighth repeats status 0 but is disabled.
    ASSERT_TRUE(writeTestFile(state, R"({"appliances": [
        {"address": "127.0.0.2", "mac": "00:1d:73:00:00:02", "features": 7,
         "onlineBackup": {"jobs": [
           {"name": "Docs", "path": "DISK1/Documents/", "status": 0, "lastUpdate": 1699996400},
           {"name": "New", "path": "DISK1/Projects/", "status": 1},
           {"name": "Disk", "path": "USB2/Archive/", "status": 2},
           {"name": "Photos", "path": "DISK1/Photos/2009/", "status": 3, "toDo": 40, "done": 12},
           {"name": "Stopped", "path": "DISK1/Scans/", "status": 4},
           {"name": "Queued", "path": "DISK1/Music/", "status": 5},
           {"name": "Failed", "path": "DISK1/Mail/", "status": 6},
           {"name": "Off", "path": "DISK1/Old stuff/", "status": 0, "enabled": false, "lastUpdate": 1690000000}]}}]})"));
    TestProcess sim;
    ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state}));
    // The list request below needs a listening simulator, so nothing is asked before it reports
    // ready.
    ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();
    ZTLConfig config;
    config.tickMs = 20;
    std::shared_ptr<ZTLLibrary> ztl(ZTLLibrary::create(config));
    ASSERT_TRUE(ztl);
    ztl->setSearchRuleCookie(38150);
    QList<WANJobListEntry> entries;
    ASSERT_TRUE(WANBackupRecordIO::getWANJobList(*ztl, loopbackAddress(2), &entries));
    ztl->killBroadcastThread();
    // Fatal on a mismatch, because rows[3], rows[5] and rows[7] are indexed unchecked below.
    ASSERT_EQ(entries.size(), 8);

    // Fixes the time so that ages don't depend on the day of the run: 1700000000 - 1699996400 puts
    // the Docs update 3600 seconds, one hour, in the past.
    FakeClock clock(1700000000);
    FakeClock::Scope scope(clock);
    // Owns the rows, while the list below holds plain pointers to them. Being declared before the
    // window, it is destroyed after it.
    std::vector<std::unique_ptr<WANBackupJobRow>> owned;
    QList<WANBackupJobRow*> rows;
    for (const WANJobListEntry& e : entries) {
        auto job = std::make_shared<WANBackupJob>();
        job->setJobName(e.jobName);
        job->setPath(e.path);
        job->setEnabled(e.enabled);
        job->setStatus(e.status);
        job->setLastUpdate(e.lastUpdate);
        job->setServerInformation(loopbackAddress(2), {0x00, 0x1D, 0x73, 0, 0, 2});
        owned.push_back(std::make_unique<WANBackupJobRow>(job));
        rows << owned.back().get();
    }

    QWidget window;
    window.resize(820, 8 * 50 + 30 + 4);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(2, 2, 2, 2);
    auto* table = new WANBackupListView(&window);
    auto* model = new WANBackupJobModel(table);
    model->setRows(rows);
    // The table gets a pointer to the model's own list, not to the local one, so the model must
    // outlive that use; it is parented to the table.
    table->setJobList(&model->rows());
    table->setModel(model);
    auto* cell = new WANBackupListCell(table);
    table->setItemDelegate(cell);
    layout->addWidget(table);
    window.show();
    table->setCurrentIndex(model->index(3, 0)); // the uploading job, highlighted
    // Paints once and drops the picture; the saved image comes from the second pass.
    window.grab();
    const QImage image = window.grab().toImage();

    WANBackupJobRow* photos = rows[3];
    // In Qt isVisible also needs every ancestor shown, so these checks depend on window.show()
    // above.
    EXPECT_TRUE(photos->progressIndicator()->isVisible());
    EXPECT_TRUE(photos->cancelButton()->isVisible());
    EXPECT_TRUE(photos->browseButton()->isVisible());
    EXPECT_FALSE(photos->browseButton()->isEnabled());
    EXPECT_FALSE(photos->removeButton()->isVisible());
    EXPECT_FALSE(photos->uploadButton()->isVisible());
    EXPECT_FALSE(rows[5]->uploadButton()->isVisible()); // waiting
    EXPECT_TRUE(rows[0]->uploadButton()->isVisible());
    EXPECT_FALSE(rows[7]->enableCheckbox()->isChecked());
    EXPECT_FALSE(rows[0]->browseButton()->isVisible());

    const QString folder = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
    QDir().mkpath(folder);
    EXPECT_TRUE(image.save(folder + QStringLiteral("/online-backup-jobs.png")));
    // Detaches the model while table, model and rows all still exist, ahead of the destructors.
    table->setModel(nullptr);
}

} // namespace
