// The online job table in a private X session, light, dark and at scale 2: on the highlighted
// row the remove button and the "upload now" link each get the room their texts need, side by
// side.
#include "FakeClock.h"
#include "LayoutCheck.h"
#include "QNLinkButton.h"
#include "WANBackupJobRow.h"
#include "WANBackupListCell.h"
#include "ScreenFit.h"
#include "XSession.h"

#include <QApplication>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

TEST(OnlineRowX, RemoveAndUploadNowSitSideBySide)
{
    // GTEST_SKIP returns from the test body, so this has to come before any widget is made.
    if (const QString why = XSession::skipReason(XSession::Sanitizers::NotThread); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    FakeClock clock(1700000000);
    FakeClock::Scope scope(clock);
    // rows holds bare pointers into owned. Both are declared ahead of window, so the row objects
    // are destroyed after the table and model that refer to them.
    std::vector<std::unique_ptr<WANBackupJobRow>> owned;
    QList<WANBackupJobRow*> rows;
    const struct {
        const char* name;
        const char* path;
        uint32_t status;
    } jobs[] = {{"Docs", "DISK1/Documents/", 0}, {"Failed", "DISK1/Mail/", 6}, {"New", "DISK1/Projects/", 1}};
    for (const auto& j : jobs) {
        auto job = std::make_shared<WANBackupJob>();
        job->setJobName(QString::fromLatin1(j.name));
        job->setPath(QString::fromLatin1(j.path));
        job->setEnabled(true);
        job->setStatus(j.status);
        // 3600 less than the value the fake clock starts at, so the distance to "now" is the same
        // on every run.
        job->setLastUpdate(1699996400);
        job->setServerInformation(0x7F000002, {0x00, 0x1D, 0x73, 0, 0, 2});
        owned.push_back(std::make_unique<WANBackupJobRow>(job));
        rows << owned.back().get();
    }
    // The control center's first-start width.
    QWidget window;
    window.setWindowTitle(QStringLiteral("Online backup"));
    window.resize(640, 3 * 50 + 40);
    ScreenFit::keepOnScreen(&window);
    auto* layout = new QVBoxLayout(&window);
    auto* table = new WANBackupListView(&window);
    auto* model = new WANBackupJobModel(table);
    model->setRows(rows);
    // The view is given the address of the model's own list, not of the local rows, so the model
    // must be filled and stay alive while the view uses it.
    table->setJobList(&model->rows());
    table->setModel(model);
    table->setItemDelegate(new WANBackupListCell(table));
    layout->addWidget(table);
    window.show();
    ASSERT_TRUE(XSession::waitExposed(&window));

    // The first two rows are clicked, with status 0 and 6; the third is only laid out.
    for (int r = 0; r < 2; ++r) {
        SCOPED_TRACE(jobs[r].name);
        XSession::click(table->viewport(), table->visualRect(model->index(r, 0)).topLeft() + QPoint(200, 6));
        WANBackupJobRow* row = rows[r];
        // The geometry below means something only once the click has been handled and the button
        // shown.
        ASSERT_TRUE(XSession::waitFor([&] { return row->removeButton()->isVisible(); }));
        const QRect upload = row->uploadButton()->geometry();
        const QRect remove = row->removeButton()->geometry();
        // QRect::right() is the last pixel inside: a link at 400, 80 wide, ends at 479, so a
        // button starting at 480 passes.
        EXPECT_FALSE(upload.intersects(remove)) << upload.right() << " >= " << remove.left();
        EXPECT_LE(remove.right(), table->viewport()->width());
        // Whole: the link's title uncut, the button as wide as its text needs.
        EXPECT_EQ(row->uploadButton()->displayedTitle(), QStringLiteral("upload now"));
        EXPECT_GE(remove.width(), row->removeButton()->sizeHint().width());
        EXPECT_TRUE(LayoutCheck::clippedTexts(row->removeButton()).isEmpty())
            << LayoutCheck::describe(LayoutCheck::clippedTexts(row->removeButton())).toStdString();
    }
    XSession::saveScreenshot(QStringLiteral("online-row-highlighted"));
    table->setModel(nullptr);
}

} // namespace
