// The uninstaller's finish page as a person meets it after a run with many failed steps, in a
// private X session: its texts are read even though the run removed the uninstaller's bundle,
// the page gives the commands that remove what is left (the uninstaller being gone), the list
// scrolls inside the page, the window fits the screen and Return
// presses Finish.
#include "ControllerFixture.h"

#include "LayoutCheck.h"
#include "XSession.h"

#include <QApplication>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>

namespace {

constexpr int kStuckItems = 60;

class UninstallerX : public ControllerFixture
{
protected:
    void SetUp() override
    {
        if (const QString why = XSession::skipReason(XSession::Sanitizers::NotThread); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ControllerFixture::SetUp();
        layOutBundle();
        // Step 1 removes the uninstaller's bundle (texts and all); every later step fails.
        QList<std::pair<QString, QString>> script{
            {"COMMAND_01", "NORMAL_DEL;/bin/rm;-rf;" + UninstallScript::bundleSystemPath()}};
        QStringList listed{UninstallScript::bundleSystemPath()};
        for (int i = 1; i <= kStuckItems; ++i) {
            const QString item = QStringLiteral("/opt/Ombrel/share/item-%1.data").arg(i, 3, 10, QLatin1Char('0'));
            script.append({QString::asprintf("COMMAND_%02d", i + 1), "NORMAL_DEL;/bin/true;-f;" + item});
            listed << item;
            makeFile(item);
        }
        writeScript(script);
        writeManifest(listed);
    }

    FakeClock clock;
    FakeClock::Scope clockScope{clock};
};

} // namespace

TEST_F(UninstallerX, ManyFailuresKeepTheTextsTheWindowOnScreenAndFinishWithinReach)
{
    Controller controller(direct());
    QSignalSpy quit(&controller, &Controller::quitRequested);
    ASSERT_NO_FATAL_FAILURE(runToFinish(controller));
    QWidget* w = controller.UninstWindow();
    ASSERT_TRUE(XSession::waitExposed(w));
    EXPECT_FALSE(exists(UninstallScript::bundleSystemPath()));
    ASSERT_EQ(controller.notRemoved().size(), kStuckItems);

    // Texts, never keys, though the bundle that held them is gone.
    EXPECT_EQ(controller.UninstScreen2Title()->text(), QStringLiteral("Some items could not be removed"));
    static const QRegularExpression key(QStringLiteral("\\b[A-Z]+(_[A-Z0-9]+)+\\b"));
    for (QLabel* l : w->findChildren<QLabel*>())
        EXPECT_FALSE(key.match(l->text()).hasMatch()) << l->text().toStdString();
    EXPECT_FALSE(key.match(controller.UninstScreenNextButtonItem()->text()).hasMatch());
    // The uninstaller is gone: the page never sends the person back to it, and gives the
    // commands that finish the work instead.
    const QStringList left = controller.UninstScreen2LeftField()->toPlainText().split(QLatin1Char('\n'));
    EXPECT_EQ(left.size(), kStuckItems);
    EXPECT_TRUE(left.first().startsWith(QLatin1String("sudo rm -rf -- "))) << left.first().toStdString();
    EXPECT_TRUE(left.first().endsWith(QLatin1String("/opt/Ombrel/share/item-001.data"))) << left.first().toStdString();
    EXPECT_EQ(controller.UninstScreen2RetryField()->text(),
              QStringLiteral("The uninstaller itself could not be kept to remove them."));
    EXPECT_FALSE(controller.UninstScreen2RetryField()->text().contains(QLatin1String("uninstaller again")));

    // The window and its buttons lie within the screen's free area.
    const QRect area = w->screen()->availableGeometry();
    EXPECT_TRUE(area.contains(w->frameGeometry())) << w->frameGeometry().height() << " > " << area.height();
    QPushButton* finish = controller.UninstScreenNextButtonItem();
    EXPECT_TRUE(area.contains(QRect(finish->mapToGlobal(QPoint(0, 0)), finish->size())));
    EXPECT_TRUE(controller.UninstScreen2LeftField()->verticalScrollBar()->maximum() > 0); // the list scrolls

    QCoreApplication::processEvents();
    EXPECT_TRUE(LayoutCheck::clippedTexts(w).isEmpty()) << LayoutCheck::describe(LayoutCheck::clippedTexts(w)).toStdString();
    XSession::saveScreenshot(QStringLiteral("uninstall-x-many-failures"));

    // Return presses Finish, which quits without a restart.
    w->activateWindow();
    ASSERT_TRUE(XSession::waitFor([&] { return QApplication::activeWindow() == w; }));
    XSession::key(QStringLiteral("Return"));
    EXPECT_TRUE(XSession::waitFor([&] { return quit.count() == 1; }));
    EXPECT_EQ(restarter.calls, 0);
}
