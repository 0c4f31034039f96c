// At twice the scale on a 1280x800 screen the main window and the windows it opens fit the
// screen's available area, frame included, keep their buttons in reach, and their texts still fit
// where they are drawn.
#include "Controller.h"

#include "Alerts.h"
#include "Bundle.h"
#include "ConnectWindows.h"
#include "DesktopItems.h"
#include "DeviceConnections.h"
#include "DevicePropertiesWindow.h"
#include "LANBackupController.h"
#include "LANBackupOptionsWindow.h"
#include "LayoutCheck.h"
#include "MainWindow.h"
#include "PanelControl.h"
#include "PictureShareAddJobWindow.h"
#include "PictureShareEditWindows.h"
#include "PictureShareJobController.h"
#include "PictureShareWindows.h"
#include "RequestUseWindow.h"
#include "SettingWindow.h"
#include "SettingsPanel.h"
#include "Strings.h"
#include "TempRoot.h"
#include "VDMessageWindow.h"
#include "WebUpdate.h"
#include "XSession.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTabWidget>

#include <functional>

namespace {

// Builds a fresh controller for each test and takes it down again. The bundle path and the
// automatic alert answer belong to no instance, so TearDown puts both back and a later test in the
// same process does not inherit them.
class WindowFitX11 : public TempRootTest
{
protected:
    // GTEST_SKIP returns from here, so the test body does not run and c stays null. TearDown still
    // runs in that case; resetting a null pointer does nothing.
    void SetUp() override
    {
        if (const QString why = XSession::skipReason(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        // The path is set and the cache emptied before the controller exists, so that what it
        // loads while being built and awakened does not come from texts an earlier test left
        // cached.
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        Strings::clearCache();
        // With an answer set beforehand, an alert raised during a test need not wait for a click.
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        c = std::make_unique<Controller>();
        // A request to terminate ends in this empty handler, so the test process goes on.
        c->setTerminateHandler([](int) {});
        c->awakeFromNib();
    }
    void TearDown() override
    {
        // The controller goes first, while the alert answer and the bundle path it was built with
        // are still in force.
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
    // Read only once the window is exposed, when the screen it is really on is known.
    const QRect available = w->screen()->availableGeometry();
    // The frame arrives with the window manager's decoration; the window is placed again then.
    ASSERT_TRUE(XSession::waitFor([&] { return w->frameGeometry() != w->geometry(); }, 5000));
    // The result is dropped on purpose: this only gives the window up to 3 seconds to be moved,
    // and the check after it reports the sizes if that did not happen.
    XSession::waitFor([&] { return available.contains(w->frameGeometry()); }, 3000);
    EXPECT_TRUE(available.contains(w->frameGeometry()))
        << "frame " << w->frameGeometry().width() << "x" << w->frameGeometry().height() << "+" << w->frameGeometry().x()
        << "+" << w->frameGeometry().y() << " on " << available.width() << "x" << available.height();
    // Each tab in turn: its buttons stay on the screen too (the screenshot asserts it).
    auto* tabs = w->findChild<QTabWidget*>(QStringLiteral("MainTabView"));
    ASSERT_TRUE(tabs);
    for (int i = 0; i < tabs->count(); ++i) {
        // Only the current page of a tab widget is shown, so each is selected and its pending
        // layout events handled before its texts are measured.
        tabs->setCurrentIndex(i);
        QCoreApplication::processEvents();
        SCOPED_TRACE(tabs->tabText(i).toStdString());
        const QList<LayoutCheck::Problem> problems = LayoutCheck::clippedTexts(w);
        EXPECT_TRUE(problems.isEmpty()) << qPrintable(LayoutCheck::describe(problems));
        XSession::saveScreenshot(QStringLiteral("main-window-fit-tab%1").arg(i));
    }
}

TEST_F(WindowFitX11, TheWindowsOfTheControlCenterFitASmallScreenAtTwiceTheScale)
{
    // Shown first because it is the parent of the windows made further down.
    MainWindow* w = c->mainWindow();
    w->show();
    ASSERT_TRUE(XSession::waitExposed(w));
    LANBackupController* lan = nullptr;
    PictureShareJobController* pictures = nullptr;
    // The list holds controllers by their base type; the casts pick out the two whose windows are
    // tested here.
    for (QNListController* l : c->listControllers()) {
        if (auto* found = dynamic_cast<LANBackupController*>(l))
            lan = found;
        if (auto* found = dynamic_cast<PictureShareJobController*>(l))
            pictures = found;
    }
    // The functions below dereference both pointers, so the test must stop here if either is
    // missing.
    ASSERT_TRUE(lan && pictures);
    // The windows the control center has made, with their texts, where it has made them; the
    // others are made here as it makes them.
    DeviceConnections& devices = c->connections();
    // Calls make only when there is no real window, so no second copy is built beside an existing
    // one.
    const auto either = [](QWidget* real, const std::function<QWidget*()>& make) { return real ? real : make(); };
    // Nothing is built while this list is filled: each function runs when the loop reaches it and
    // looks up the real window at that moment. They capture locals by reference and so must not
    // outlive this test. The name serves both as the trace text and in the screenshot's file name.
    const QList<std::pair<const char*, std::function<QWidget*()>>> windows = {
        {"settings", [&] { return c->settings().settingWindow(); }},
        {"broadcast-addresses", [&] { return c->settings().optionWindow(); }},
        {"device-properties", [&] { return either(devices.propertiesWindow(), [&] { return new DevicePropertiesWindow(w); }); }},
        {"request-use", [&] { return new RequestUseWindow(w); }},
        {"disk-message", [&] { return either(c->desktopItems().vdMessageWindow(), [&] { return new VDMessageWindow(w); }); }},
        {"connect-progress", [&] { return either(devices.connectWindow(), [&] { return new ConnectWindow(w); }); }},
        {"connect-message", [&] { return either(devices.confirmWindow(), [&] { return new MessageWindow(w); }); }},
        {"wait-driver", [&] { return either(devices.waitDriverWindow(), [&] { return new WaitDriverWindow(w); }); }},
        {"update-progress", [&] { return new WebUpdateWindow(w); }},
        {"excluded-folders", [&] { return new PanelControl(w); }},
        {"backup-options", [&] { return new LANBackupOptionsWindow(lan, w); }},
        {"picture-options", [&] { return either(pictures->optionWindow(), [&] { return new PictureShareOptionWindow(w); }); }},
        {"picture-error", [&] { return either(pictures->limitErrorWindow(), [&] { return new PictureShareErrorWindow(true, w); }); }},
        {"picture-error-list", [&] { return new PictureShareErrorListWindow(w); }},
        {"picture-add-job", [&] { return either(pictures->addJobWindow(), [&] { return new PictureShareAddJobWindow(w); }); }},
        {"picture-edit-path", [&] { return either(pictures->editPathWindow(), [&] { return new PictureShareEditPathWindow(w); }); }},
        {"picture-edit-user", [&] { return either(pictures->editUserWindow(), [&] { return new PictureShareEditUserWindow(w); }); }},
        {"picture-edit-tags", [&] { return either(pictures->editTagsWindow(), [&] { return new PictureShareEditTagsWindow(w); }); }},
        {"picture-edit-album", [&] { return either(pictures->editAlbumWindow(), [&] { return new PictureShareEditAlbumWindow(w); }); }},
    };
    for (const auto& [name, make] : windows) {
        SCOPED_TRACE(name);
        // Taken before make() runs, to tell a new window from one that was already there. Only a
        // new child of the main window is owned by the pointer below; a window the controllers
        // hold must not be deleted here. Deleting a child early is fine in Qt, as it takes itself
        // off its parent's list.
        const QList<QWidget*> before = QApplication::topLevelWidgets();
        QWidget* sub = make();
        ASSERT_TRUE(sub) << name;
        // Made here: removed when done.
        std::unique_ptr<QWidget> made(sub->parent() == w && !before.contains(sub) ? sub : nullptr);
        sub->show();
        ASSERT_TRUE(XSession::waitExposed(sub));
        const QRect available = sub->screen()->availableGeometry();
        // Also a wait without a verdict: it lets the window manager place the frame before the
        // screenshot is judged.
        XSession::waitFor([&] { return available.contains(XSession::frameGeometry(sub)); }, 3000);
        // The screenshot asserts that the window and every button of it lie on the free area.
        XSession::saveScreenshot(QStringLiteral("fit-") + QLatin1String(name));
        const QList<LayoutCheck::Problem> problems = LayoutCheck::clippedTexts(sub);
        EXPECT_TRUE(problems.isEmpty()) << qPrintable(LayoutCheck::describe(problems));
        // Windows that belong to the controllers live on after this round and would otherwise stay
        // on the screen during the next.
        sub->hide();
    }
}
