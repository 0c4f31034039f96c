// The restore wizard in a real X session with a window manager: its window closed while it
// restores, the question answered with the keyboard, in each style and at twice the scale.
#include "WizardFixture.h"
#include "XSession.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

using namespace clienttest;
using namespace wizardtest;

namespace {

class WizardX11Test : public WizardTest
{
protected:
    void SetUp() override
    {
        if (const QString why = XSession::skipReason(XSession::Sanitizers::NotThread); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        WizardTest::SetUp();
    }

    // Closes the wizard's window with the window manager's key, answers the panels that come up
    // one after the other with keys, once each is on the screen (saving a picture of each as
    // shotName, then shotName-2 ...), and returns their texts.
    QStringList closeAndAnswer(const QStringList& keys, const QString& shotName)
    {
        QStringList asked;
        QMessageBox* last = nullptr;
        QTimer poll;
        poll.setInterval(50);
        // Each panel runs its own event loop: the answer is given from inside it.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box == last || asked.size() >= keys.size() || !box->windowHandle() ||
                !box->windowHandle()->isExposed())
                return;
            last = box;
            asked << box->text();
            XSession::saveScreenshot(asked.size() == 1 ? shotName
                                                       : QStringLiteral("%1-%2").arg(shotName).arg(asked.size()));
            const auto clipped = LayoutCheck::clippedTexts(box);
            EXPECT_TRUE(clipped.isEmpty()) << LayoutCheck::describe(clipped).toStdString();
            XSession::key(keys.value(asked.size() - 1));
        });
        poll.start();
        QWidget* w = controller->mainWindow();
        w->activateWindow();
        XSession::waitFor([w] { return QApplication::activeWindow() == w; }, 5000);
        XSession::key(QStringLiteral("alt+F4"));
        EXPECT_TRUE(XSession::waitFor(
            [&] { return asked.size() == keys.size() && !QApplication::activeModalWidget(); }, 40000));
        return asked;
    }
};

TEST_F(WizardX11Test, ClosingTheWindowWhileRestoringAsksAndStops)
{
    const QString target = QString::fromStdString(volumes) + "/Target/Restored";
    startHeldRestore(target);
    QWidget* w = controller->mainWindow();
    ASSERT_TRUE(XSession::waitExposed(w));
    QSignalSpy quit(controller.get(), &Controller::quitRequested);
    const QString question = "Stop restoring to Target? Files restored so far stay on the disk.";

    // Escape answers Cancel: the window and the restore stay.
    EXPECT_EQ(closeAndAnswer({QStringLiteral("Escape")}, QStringLiteral("reclaim-close-question")),
              QStringList{question});
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(controller->currentPage(), 2);
    EXPECT_EQ(quit.count(), 0);

    // Return answers OK: the restore stops, what it left is said, then the wizard quits; its
    // folders keep their own modes.
    const QStringList asked = closeAndAnswer({QStringLiteral("Return"), QStringLiteral("Return")},
                                             QStringLiteral("reclaim-close-question-again"));
    ASSERT_TRUE(XSession::waitFor([&] { return quit.count() == 1; }, 40000));
    EXPECT_FALSE(w->isVisible());
    controller.reset();
    int restored = 0;
    expectStoppedRestoreSettled(target.toStdString(), &restored);
    EXPECT_EQ(asked, (QStringList{question, QStringLiteral("The restore was cancelled. %1 items restored "
                                                           "before the stop are in Target/Restored.")
                                                .arg(restored)}));
}

} // namespace
