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

    // Closes the wizard's window with the window manager's key, answers the question that comes
    // up with keys once it is on the screen (saving a picture of it as shotName), and returns the
    // question's text.
    QString closeAndAnswer(const QString& keys, const QString& shotName)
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
            XSession::saveScreenshot(shotName);
            const auto clipped = LayoutCheck::clippedTexts(box);
            EXPECT_TRUE(clipped.isEmpty()) << LayoutCheck::describe(clipped).toStdString();
            XSession::key(keys);
        });
        poll.start();
        QWidget* w = controller->mainWindow();
        w->activateWindow();
        XSession::waitFor([w] { return QApplication::activeWindow() == w; }, 5000);
        XSession::key(QStringLiteral("alt+F4"));
        EXPECT_TRUE(XSession::waitFor([&] { return answered && !QApplication::activeModalWidget(); }, 20000));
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
    EXPECT_EQ(closeAndAnswer(QStringLiteral("Escape"), QStringLiteral("reclaim-close-question")), question);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(controller->currentPage(), 2);
    EXPECT_EQ(quit.count(), 0);

    // Return answers OK: the restore stops, its folders keep their own modes, the wizard quits.
    EXPECT_EQ(closeAndAnswer(QStringLiteral("Return"), QStringLiteral("reclaim-close-question-again")), question);
    ASSERT_TRUE(XSession::waitFor([&] { return quit.count() == 1; }, 40000));
    EXPECT_FALSE(w->isVisible());
    controller.reset();
    int restored = 0;
    expectStoppedRestoreSettled(target.toStdString(), &restored);
}

} // namespace
