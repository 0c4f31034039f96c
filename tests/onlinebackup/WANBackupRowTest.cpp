// The job row: its layout for every status, enabled or not, highlighted or not, and its widgets.
#include "QNCommon.h"
#include "WANBackupJob.h"
#include "WANBackupJobRow.h"
#include "WANBackupListCell.h"

#include <gtest/gtest.h>

namespace {

const QRectF kFrame(0, 0, 800, 50); // w = 800: 0.16 w = 128, 0.24 w = 192; c = 25

WANBackupJob jobWith(uint32_t status, bool enabled, uint32_t lastUpdate = 0)
{
    WANBackupJob job;
    job.setJobName(QStringLiteral("Docs"));
    job.setPath(QStringLiteral("DISK1/Work/Docs/"));
    job.setStatus(status);
    job.setEnabled(enabled);
    job.setLastUpdate(lastUpdate);
    return job;
}

TEST(OnlineRow, LayoutOfEveryStatus)
{
    // The expected flags hold for an enabled job. The loops below combine them with the enabled
    // and highlighted states, so a new status needs only one row here.
    struct Expect {
        uint32_t status;
        const char* text; // for status 0 the interval is checked apart
        bool spinner, cancel, upload, error, browseEnabled;
    };
    // The row has its own rules beside WANBackupCommon: it words status 3 differently, gives
    // status 5 no spinner although that counts as preparing, and shows the error image for status
    // 6.
    const Expect table[] = {
        {0, nullptr, false, false, true, false, true},
        {1, "No update", false, false, true, false, false},
        {2, "Hard Disk not found", false, false, true, true, true},
        {3, "Uploading new files", true, true, false, false, false},
        {4, "Cancel a job", false, false, true, false, true},
        {5, "Waiting to execute", false, false, false, false, true},
        {6, "Update failed", false, false, true, true, true},
        {16, "Update failed", false, false, true, true, true},
    };
    for (const Expect& e : table) {
        for (bool enabled : {true, false}) {
            for (bool highlighted : {true, false}) {
                const std::string what = "status " + std::to_string(e.status) + (enabled ? " enabled" : " disabled")
                    + (highlighted ? " highlighted" : "");
                // The last update is at 100 and the clock at 7300, so status 0 must report an
                // interval of 7200 seconds.
                const WANRowLayout l = WANBackupListCell::layoutRow(kFrame, jobWith(e.status, enabled, 100), highlighted, 100 + 7200);
                const bool uploading = e.status == 3;
                EXPECT_TRUE(l.checkbox.visible) << what;
                // The checkbox is locked during an upload but still shows whether the job is
                // enabled.
                EXPECT_EQ(l.checkbox.enabled, !uploading) << what;
                EXPECT_EQ(l.checked, enabled) << what;
                EXPECT_EQ(l.pathTitle, QStringLiteral(".../Docs")) << what;
                // The path acts as a link only when the job is enabled, idle and highlighted, and
                // the underline follows the same rule.
                EXPECT_EQ(l.pathIsLink, enabled && !uploading && highlighted) << what;
                EXPECT_EQ(l.pathAttributes.underline, enabled && !uploading && highlighted) << what;
                EXPECT_EQ(l.browse.visible, highlighted) << what;
                // Highlighting decides whether the button is shown, not whether it is enabled; the
                // two are set independently.
                EXPECT_EQ(l.browse.enabled, enabled && e.browseEnabled) << what;
                EXPECT_EQ(l.spinner.visible, e.spinner) << what;
                EXPECT_EQ(l.cancel.visible, e.cancel) << what;
                EXPECT_EQ(l.upload.visible, e.upload) << what;
                EXPECT_EQ(l.remove.visible, highlighted && !uploading) << what;
                EXPECT_EQ(l.errorImage, e.error) << what;
                if (e.text) {
                    EXPECT_EQ(l.statusText, QLatin1String(e.text)) << what;
                } else {
                    // The expected text goes through the same formatter as the row, so the test
                    // does not depend on how an interval is worded.
                    EXPECT_EQ(l.statusText, QStringLiteral("Last update: ") + QNCommon::stringWithTimeInterval(7200) + QStringLiteral(" ago")) << what;
                }
            }
        }
    }

    // The fixed geometry.
    const WANRowLayout l = WANBackupListCell::layoutRow(kFrame, jobWith(3, true), true, 0);
    // Parts are centred on c = 25: a height of 16 starts at 17, 20 at 15 and 24 at 13. Across, the
    // link ends at 36 + 128 = 164 and Browse follows 16 later at 180; the status text ends at 356
    // + 192 = 548 and Cancel follows 4 later.
    EXPECT_EQ(l.checkbox.rect, QRectF(0, 17, 16, 16));
    EXPECT_EQ(l.folderIcon, QRectF(20, 17, 16, 16));
    EXPECT_EQ(l.pathLink.rect, QRectF(36, 17, 128, 16));
    EXPECT_EQ(l.browse.rect, QRectF(180, 15, 108, 20));
    EXPECT_EQ(l.spinner.rect, QRectF(336, 17, 16, 16));
    EXPECT_EQ(l.statusRect, QRectF(356, 17, 192, 16));
    EXPECT_EQ(l.cancel.rect, QRectF(552, 13, 24, 24));
    // Status 6 shows the parts that an upload hides. The shifted frame proves that its origin is
    // added: the error image lands at 336 + 10 = 346, and Remove ends at 806, 4 short of the
    // frame's right edge at 810.
    const WANRowLayout idle = WANBackupListCell::layoutRow(kFrame.translated(10, 100), jobWith(6, true), true, 0);
    EXPECT_EQ(idle.errorImageRect, QRectF(346, 121, 12, 12));
    EXPECT_EQ(idle.upload.rect, QRectF(642, 115, 78, 20));
    EXPECT_EQ(idle.remove.rect, QRectF(728, 115, 78, 20));
    // Without a folder icon the path link moves left.
    EXPECT_EQ(WANBackupListCell::layoutRow(kFrame, jobWith(0, true), false, 0, 0).pathLink.rect.left(), 20);
}

// However narrow the row (the first-start window is 640 wide), each part ends before the next.
TEST(OnlineRow, ColumnsStopAtTheirNeighbours)
{
    // The link and the button as wide as their texts need, at a larger font too.
    for (const WANRowLayout::Widths widths : {WANRowLayout::Widths{}, WANRowLayout::Widths{118, 96}})
    for (const qreal width : {480.0, 560.0, 600.0, 640.0, 800.0}) {
        // Status 0 shows Upload and Remove, 3 shows the spinner and Cancel instead, and 6 adds the
        // error image, so both arrangements right of the status text are covered.
        for (const uint32_t status : {0u, 3u, 6u}) {
            const WANRowLayout l =
                WANBackupListCell::layoutRow(QRectF(0, 0, width, 50), jobWith(status, true), true, 0, 16, widths);
            const std::string what = std::to_string(int(width)) + " status " + std::to_string(status) + " upload "
                + std::to_string(int(widths.upload));
            // The buttons must keep the width their texts need; a narrow row has to take the space
            // from other columns.
            EXPECT_EQ(l.upload.rect.width(), widths.upload) << what;
            EXPECT_EQ(l.remove.rect.width(), widths.remove) << what;
            EXPECT_LE(l.remove.rect.right(), width) << what;
            EXPECT_LE(l.pathLink.rect.right(), l.browse.rect.left()) << what;
            EXPECT_LE(l.browse.rect.right(), l.statusRect.left()) << what;
            // Upload and Cancel are alternatives at the right of the status text, so the text is
            // held only against the one that is shown.
            if (l.upload.visible) {
                EXPECT_LE(l.statusRect.right(), l.upload.rect.left()) << what;
            }
            if (l.cancel.visible) {
                EXPECT_LE(l.statusRect.right(), l.cancel.rect.left()) << what;
                EXPECT_LE(l.cancel.rect.right(), width) << what;
            }
            if (l.remove.visible) {
                EXPECT_LE(l.upload.rect.right(), l.remove.rect.left()) << what;
            }
        }
    }
}

TEST(OnlineRow, LastUpdateNowOrLaterCountsAsOneSecond)
{
    // With a clock of 1000 the differences are 0, -1 and -4000. An unsigned subtraction would turn
    // the last two into more than a century; all three must read as one second.
    for (uint32_t last : {1000u, 1001u, 5000u}) {
        const WANRowLayout l = WANBackupListCell::layoutRow(kFrame, jobWith(0, true, last), false, 1000);
        EXPECT_EQ(l.statusText, QStringLiteral("Last update: ") + QNCommon::stringWithTimeInterval(1) + QStringLiteral(" ago")) << last;
    }
    // A clock before 1970 counts from 0; one past 2106 is clamped.
    EXPECT_EQ(WANBackupListCell::layoutRow(kFrame, jobWith(0, true, 10), false, -5).statusText,
              QStringLiteral("Last update: ") + QNCommon::stringWithTimeInterval(1) + QStringLiteral(" ago"));
}

// Only the last path component is shown, and a trailing slash does not count as an empty one. An
// empty path still gets the prefix.
TEST(OnlineRow, ShortPathAndBrowseRule)
{
    EXPECT_EQ(WANBackupListCell::shortPath(QStringLiteral("share/a/b/")), QStringLiteral(".../b"));
    EXPECT_EQ(WANBackupListCell::shortPath(QStringLiteral("share")), QStringLiteral(".../share"));
    EXPECT_EQ(WANBackupListCell::shortPath(QString()), QStringLiteral(".../"));
    // Browsing is ruled out for statuses 1 and 3 alone. The layout additionally requires the job
    // to be enabled.
    for (uint32_t s = 0; s < 20; ++s)
        EXPECT_EQ(WANBackupListCell::canBrowseButtonEnabled(s), s != 1 && s != 3) << s;
}

TEST(OnlineRow, WidgetsAreMadeOnceAndLeaveTheirView)
{
    auto job = std::make_shared<WANBackupJob>(jobWith(3, true));
    WANBackupJobRow row(job);
    QWidget view;
    const WANRowLayout l = WANBackupListCell::layoutRow(kFrame, *job, true, 0);
    // Placing gives the row's widgets their parent. The getters called afterwards must return
    // those same widgets, since newly made ones would have no parent and no geometry.
    WANBackupListCell::place(&row, l, &view);
    EXPECT_EQ(row.enableCheckbox()->parentWidget(), &view);
    EXPECT_FALSE(row.enableCheckbox()->isEnabled());
    EXPECT_TRUE(row.progressIndicator()->isAnimating());
    EXPECT_EQ(row.cancelButton()->geometry(), QRect(552, 13, 24, 24));
    EXPECT_EQ(row.removeButton()->text(), QStringLiteral("remove"));
    EXPECT_EQ(row.browseButton()->text(), QStringLiteral("Browse"));
    EXPECT_EQ(row.uploadButton()->displayedTitle(), QStringLiteral("upload now"));
    // A QWidget deletes its children, and the view, declared after the row, is destroyed first.
    // Detaching the widgets here keeps them with the row instead of letting them go with the view.
    row.removeFromAllSuperviews();
    for (QWidget* w : std::initializer_list<QWidget*>{row.enableCheckbox(), row.progressIndicator(), row.cancelButton(),
                                                     row.pathLinkButton(), row.browseButton()})
        EXPECT_EQ(w->parentWidget(), nullptr);
    // Leaving the view must also stop the spinner, which placing had started.
    EXPECT_FALSE(row.progressIndicator()->isAnimating());
}

} // namespace
