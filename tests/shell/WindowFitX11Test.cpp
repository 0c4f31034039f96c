// At twice the scale on a 1280x800 screen the main window fits the screen's available area, frame
// included, and its texts still fit where they are drawn.
#include "Controller.h"

#include "Alerts.h"
#include "Bundle.h"
#include "LayoutCheck.h"
#include "MainWindow.h"
#include "Strings.h"
#include "TempRoot.h"
#include "XSession.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>

namespace {

class WindowFitX11 : public TempRootTest
{
protected:
    void SetUp() override
    {
        if (const QString why = XSession::skipReason(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        Strings::clearCache();
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        c = std::make_unique<Controller>();
        c->setTerminateHandler([](int) {});
        c->awakeFromNib();
    }
    void TearDown() override
    {
        c.reset();
        Alerts::setAutomaticAnswer(std::nullopt);
        Bundle::setMainPath(QString());
    }
    std::unique_ptr<Controller> c;
};

} // namespace

TEST_F(WindowFitX11, TheMainWindowFitsASmallScreenAtTwiceTheScale)
{
    MainWindow* w = c->mainWindow();
    w->show();
    ASSERT_TRUE(XSession::waitExposed(w));
    const QRect available = w->screen()->availableGeometry();
    // The frame arrives with the window manager's decoration; the window is placed again then.
    ASSERT_TRUE(XSession::waitFor([&] { return w->frameGeometry() != w->geometry(); }, 5000));
    XSession::waitFor([&] { return available.contains(w->frameGeometry()); }, 3000);
    EXPECT_TRUE(available.contains(w->frameGeometry()))
        << "frame " << w->frameGeometry().width() << "x" << w->frameGeometry().height() << "+" << w->frameGeometry().x()
        << "+" << w->frameGeometry().y() << " on " << available.width() << "x" << available.height();
    const QList<LayoutCheck::Problem> problems = LayoutCheck::clippedTexts(w);
    EXPECT_TRUE(problems.isEmpty()) << qPrintable(LayoutCheck::describe(problems));
    XSession::saveScreenshot(QStringLiteral("main-window-fit"));
}
