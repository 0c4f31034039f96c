// The setup wizard as a person meets it, in a private X session: Return goes on, Escape asks to
// quit (also while the appliance is slow to take its address), every page's text fits, and the
// last page says where the control center comes from when its package is missing. Against
// ombrel-appliance-sim.
#include "AppController.h"

#include "Alerts.h"
#include "Bundle.h"
#include "LayoutCheck.h"
#include "Loopback.h"
#include "NetInterfaceProvider.h"
#include "NetInterfaces.h"
#include "QNTextField.h"
#include "RecordingWorkspace.h"
#include "SimControlClient.h"
#include "Strings.h"
#include "TempRoot.h"
#include "TestProcess.h"
#include "WizardWindowSupport.h"
#include "XSession.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

using SetupWizard::AppController;

namespace {

class SetupWindowX : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString why = XSession::skipReason(XSession::Sanitizers::NotThread); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        QString problem;
        if (!loopbackAliasesUsable(2, 13, &problem))
            GTEST_SKIP() << problem.toStdString();
        const QString routeFile = prepareWizardWindow(root);
        const QString state = root.path() + QStringLiteral("/state.json");
        ASSERT_TRUE(writeTestFile(state, R"({"appliances": [
            {"address": "127.0.0.3", "setup": {"unconfigured": true, "restartSeconds": 1}}]})"));
        control = root.socketPath(QStringLiteral("control.sock"));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state, QStringLiteral("--control"), control}));
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();
        AppController::Options options;
        options.ztl.broadcastTarget = 0x7FFFFFFF;
        options.ztl.interfaces = &noInterfaces;
        options.routeFile = routeFile;
        controller = std::make_unique<AppController>(options);
        ASSERT_TRUE(controller->awakeFromNib());
        QObject::connect(controller.get(), &AppController::quitRequested, [this] { quit = true; });
        controller->applicationDidFinishLaunching();
        ASSERT_TRUE(XSession::waitExposed(controller->window()));
        controller->window()->activateWindow();
        ASSERT_TRUE(XSession::waitFor([&] { return QApplication::activeWindow() == controller->window(); }));
        // No package beside the wizard.
        ASSERT_FALSE(QFile::exists(wizardBundleFolder(root) + QStringLiteral("/ombrel-controlcenter.deb")));
    }

    void TearDown() override
    {
        controller.reset();
        NetInterfaces::clearInjection();
        Alerts::setAutomaticAnswer(std::nullopt);
        Bundle::setMainPath(QString());
        if (HasFailure())
            std::fprintf(stderr, "%s\n", sim.output().constData());
    }

    bool onPage(const char* page, int boundMs = 20000)
    {
        return XSession::waitFor([&] { return controller->currentPage() == QLatin1String(page); }, boundMs);
    }

    // The page's texts all fit; a screenshot of it.
    void look(const char* name)
    {
        QWidget* w = controller->window();
        // The page has just changed: its layout and paint first, as the user would see them.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        w->repaint();
        QGuiApplication::sync();
        EXPECT_TRUE(LayoutCheck::clippedTexts(w).isEmpty()) << name << '\n'
                                                            << LayoutCheck::describe(LayoutCheck::clippedTexts(w)).toStdString();
        XSession::saveScreenshot(QStringLiteral("setup-x-") + QLatin1String(name));
    }

    QString titleOf(const char* page)
    {
        return controller->window()->findChild<QWidget*>(QLatin1String(page))->findChildren<QLabel*>().at(0)->text();
    }

    TempRoot root;
    QString control;
    TestProcess sim;
    NoInterfaces noInterfaces;
    RecordingWorkspace workspace;
    std::unique_ptr<AppController> controller;
    bool quit = false;
};

} // namespace

TEST_F(SetupWindowX, ReturnGoesOnAndEscapeAsksToQuit)
{
    look("gowired");
    XSession::key(QStringLiteral("Return"));
    ASSERT_TRUE(onPage("SearchServer"));
    // Before any search the page does not say one is running.
    EXPECT_EQ(titleOf("SearchServer"), Strings::localized(QStringLiteral("LABEL_STC_OP_TITLE")));
    EXPECT_FALSE(titleOf("SearchServer").startsWith(QStringLiteral("Searching")));
    EXPECT_FALSE(controller->searching());
    look("search");

    // Escape asks first; declined, the wizard stays.
    Alerts::setAutomaticAnswer(Alerts::AlertAlternateReturn);
    XSession::key(QStringLiteral("Escape"));
    ASSERT_TRUE(XSession::waitFor([] { return Alerts::shown().size() == 1; }));
    EXPECT_EQ(Alerts::shown()[0].message, Strings::localized(QStringLiteral("MESSAGE_MSG_EXIT")));
    EXPECT_FALSE(quit);

    // The one appliance has no address: its address page, the cursor in the last octet.
    XSession::key(QStringLiteral("Return"));
    ASSERT_TRUE(onPage("IPAddressSet"));
    ASSERT_TRUE(XSession::waitFor([&] { return QApplication::focusWidget() == static_cast<QWidget*>(controller->addressField(3)); }));
    look("address");

    // A refused address is said to be refused; Cancel (and Escape) stay on meanwhile.
    SimControlClient sc(control);
    ASSERT_TRUE(sc.ok(QStringLiteral("fault 127.0.0.3 refuse on SET IP_ADDR")));
    XSession::type(QStringLiteral("40"));
    ASSERT_TRUE(XSession::waitFor([&] { return controller->nextButton()->isEnabled(); }));
    bool cancelOn = false;
    QTimer::singleShot(200, [&] {
        cancelOn = controller->cancelButton()->isEnabled();
        XSession::key(QStringLiteral("Escape"));
    });
    Alerts::setAutomaticAnswer(Alerts::AlertAlternateReturn);
    XSession::key(QStringLiteral("Return"));
    ASSERT_TRUE(XSession::waitFor([] { return Alerts::shown().size() == 3; }, 30000));
    EXPECT_TRUE(cancelOn);
    // The question to quit comes before or after the refusal, as the appliance is quick to answer.
    const QStringList messages{Alerts::shown()[1].message, Alerts::shown()[2].message};
    EXPECT_TRUE(messages.contains(Strings::localized(QStringLiteral("MESSAGE_MSG_EXIT"))));
    EXPECT_TRUE(messages.contains(Strings::format(Strings::localized(QStringLiteral("MESSAGE_MSG_IPREFUSED")),
                                                  {QStringLiteral("127.0.0.40")})))
        << messages.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(quit);
    ASSERT_EQ(controller->currentPage(), QStringLiteral("IPAddressSet"));

    // Corrected, it goes on to the choice, and Return saves, restarts and ends on the last page.
    ASSERT_TRUE(sc.ok(QStringLiteral("fault 127.0.0.3 refuse off SET IP_ADDR")));
    controller->addressField(3)->setFocus();
    controller->addressField(3)->selectAll();
    XSession::type(QStringLiteral("41"));
    XSession::key(QStringLiteral("Return"));
    ASSERT_TRUE(onPage("WirelessOrNot"));
    look("wirelessornot");
    XSession::key(QStringLiteral("Return"));
    ASSERT_TRUE(onPage("CCInstall", 30000)) << controller->currentPage().toStdString();
    // No package beside the wizard: where to get the control center, and Finish.
    EXPECT_EQ(controller->nextButton()->text(), Strings::localized(QStringLiteral("BUTTON_BTN_FINISH")));
    EXPECT_EQ(Alerts::shown().size(), 3);
    look("ccinstall-nopackage");
    XSession::key(QStringLiteral("Return"));
    ASSERT_TRUE(XSession::waitFor([&] { return quit; }));
    EXPECT_TRUE(workspace.openedURLs.isEmpty());
}

// With the package beside the wizard (where the build puts it), the last page hands it to the
// desktop's handler: xdg-open, here a stand-in first on PATH that notes what it was given; then
// the page gives the command that installs it, and Return is Finish.
TEST_F(SetupWindowX, ThePackageBesideTheWizardGoesToTheDesktopsHandler)
{
    const QString package = wizardBundleFolder(root) + QStringLiteral("/ombrel-controlcenter.deb");
    ASSERT_TRUE(writeTestFile(package, "package"));
    const QString bin = root.path() + QStringLiteral("/bin");
    const QString noted = root.path() + QStringLiteral("/opened");
    ASSERT_TRUE(writeTestFile(bin + QStringLiteral("/xdg-open"),
                              "#!/bin/sh\necho \"$@\" > '" + QFile::encodeName(noted) + "'\n"));
    ASSERT_TRUE(QFile::setPermissions(bin + QStringLiteral("/xdg-open"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    struct PathFirst {
        QByteArray saved = qgetenv("PATH");
        explicit PathFirst(const QString& folder) { qputenv("PATH", QFile::encodeName(folder) + ':' + saved); }
        ~PathFirst() { qputenv("PATH", saved); }
    } pathFirst(bin);
    Workspace::setShared(nullptr); // the desktop's own

    XSession::key(QStringLiteral("Return"));
    ASSERT_TRUE(onPage("SearchServer"));
    XSession::key(QStringLiteral("Return"));
    ASSERT_TRUE(onPage("IPAddressSet"));
    ASSERT_TRUE(XSession::waitFor([&] { return QApplication::focusWidget() == static_cast<QWidget*>(controller->addressField(3)); }));
    XSession::type(QStringLiteral("42"));
    ASSERT_TRUE(XSession::waitFor([&] { return controller->nextButton()->isEnabled(); }));
    XSession::key(QStringLiteral("Return"));
    ASSERT_TRUE(onPage("WirelessOrNot"));
    XSession::key(QStringLiteral("Return"));
    ASSERT_TRUE(onPage("CCInstall", 30000)) << controller->currentPage().toStdString();
    EXPECT_EQ(controller->nextButton()->text(), Strings::localized(QStringLiteral("BUTTON_BTN_NEXT")));
    look("ccinstall-package");
    XSession::key(QStringLiteral("Return"));
    ASSERT_TRUE(XSession::waitFor([&] { return QFileInfo(noted).size() > 0; }, 20000));
    EXPECT_TRUE(readTestFile(noted).contains(QFile::encodeName(package))) << readTestFile(noted).constData();
    ASSERT_TRUE(XSession::waitFor([&] { return controller->installCommandField()->isVisible(); }));
    EXPECT_FALSE(quit);
    EXPECT_EQ(controller->installCommandField()->text(), QStringLiteral("sudo apt install ") + package);
    EXPECT_EQ(controller->nextButton()->text(), Strings::localized(QStringLiteral("BUTTON_BTN_FINISH")));
    look("ccinstall-command");
    XSession::key(QStringLiteral("Return"));
    ASSERT_TRUE(XSession::waitFor([&] { return quit; }));
    EXPECT_TRUE(Alerts::shown().isEmpty());
}

// The wireless pages, the tallest of the wizard: the networks the appliance found with "Other
// Network...", and every setting by hand. On a small screen at twice the scale their buttons and
// the wizard's stay on the screen (each picture asserts it), and a page too tall scrolls.
TEST_F(SetupWindowX, TheWirelessPagesKeepTheirButtonsOnTheScreen)
{
    XSession::key(QStringLiteral("Return"));
    ASSERT_TRUE(onPage("SearchServer"));
    XSession::key(QStringLiteral("Return"));
    ASSERT_TRUE(onPage("IPAddressSet"));
    ASSERT_TRUE(XSession::waitFor([&] { return QApplication::focusWidget() == static_cast<QWidget*>(controller->addressField(3)); }));
    XSession::type(QStringLiteral("43"));
    ASSERT_TRUE(XSession::waitFor([&] { return controller->nextButton()->isEnabled(); }));
    XSession::key(QStringLiteral("Return"));
    ASSERT_TRUE(onPage("WirelessOrNot"));
    QRadioButton* wireless = controller->wirelessChoice();
    ASSERT_TRUE(XSession::waitFor([&] { return wireless->isEnabled(); }));
    // On its mark: a radio button takes clicks on its mark and its text only.
    XSession::click(wireless, QPoint(wireless->height() / 2, wireless->height() / 2));
    ASSERT_TRUE(XSession::waitFor([&] { return controller->wirelessChoice()->isChecked(); }));
    XSession::key(QStringLiteral("Return"));
    ASSERT_TRUE(onPage("Wireless")) << controller->currentPage().toStdString();
    auto* other = controller->window()->findChild<QPushButton*>(QStringLiteral("WirelessForwardOtherNetwork"));
    ASSERT_TRUE(other);
    // The scan ends with "Other Network..." on.
    ASSERT_TRUE(XSession::waitFor([&] { return other->isEnabled() && !other->window()->findChild<QWidget*>(QStringLiteral("WirelessScanningWindow"))->isVisible(); }, 30000));
    look("wireless");
    XSession::click(other);
    ASSERT_TRUE(onPage("WirelessDetail"));
    look("wireless-detail");
}
