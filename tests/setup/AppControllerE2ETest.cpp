// End to end: the wizard's window driven offscreen against ombrel-appliance-sim.
#include "AppController.h"
#include "QNTextField.h"
#include "SetupBlocks.h"
#include "WizardZTLLibrary.h"

#include "Alerts.h"
#include "Bundle.h"
#include "Loopback.h"
#include "LogCapture.h"
#include "MainThread.h"
#include "NetInterfaceProvider.h"
#include "NetInterfaces.h"
#include "RecordingWorkspace.h"
#include "Strings.h"
#include "TempRoot.h"
#include "TestProcess.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>

using SetupWizard::AppController;

namespace {

const QByteArray kPassword = "Pw-7731xq";
const QByteArray kPsk = "Psk-9Zq84-secret";

class NoInterfaces : public NetInterfaceProvider
{
public:
    QList<NetInterfaceState> interfaces() const override { return {}; }
};

void screenshot(QWidget* w, const QString& name)
{
    QDir().mkpath(QStringLiteral(OMBREL_BUILD_DIR "/screenshots"));
    w->grab().save(QStringLiteral(OMBREL_BUILD_DIR "/screenshots/") + name, "PNG");
}

class WizardE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString problem;
        if (!loopbackAliasesUsable(2, 13, &problem))
            GTEST_SKIP() << problem.toStdString();
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/Firstrun.app"));
        Strings::clearCache();
        injectLoopbackNetwork();
        Alerts::clearShown();
        logFile = root.path() + QStringLiteral("/requests.log");
        routeFile = root.path() + QStringLiteral("/route");
        // The test interface's default router is 127.0.0.1 (stored little-endian, as the kernel does).
        ASSERT_TRUE(writeTestFile(routeFile, "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
                                             "ombrel-test0\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\n"));
    }

    void TearDown() override
    {
        controller.reset();
        sim.stop();
        NetInterfaces::clearInjection();
        Alerts::setAutomaticAnswer(std::nullopt);
        if (HasFatalFailure() || IsSkipped())
            return;
        QByteArray logs = sim.output() + readTestFile(logFile);
        for (const QString& line : capture.lines())
            logs += line.toUtf8();
        for (const QByteArray& secret : {kPassword, kPsk})
            EXPECT_FALSE(logs.contains(secret)) << secret.constData();
    }

    void startSim(const QByteArray& appliances)
    {
        const QString state = root.path() + QStringLiteral("/state.json");
        ASSERT_TRUE(writeTestFile(state, "{\"appliances\": [" + appliances + "]}"));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state, QStringLiteral("--log"), logFile}));
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();
        AppController::Options options;
        options.ztl.broadcastTarget = 0x7FFFFFFF;
        options.ztl.interfaces = &noInterfaces;
        options.routeFile = routeFile;
        controller = std::make_unique<AppController>(options);
        ASSERT_TRUE(controller->awakeFromNib());
        controller->applicationDidFinishLaunching();
        connect();
    }

    void connect()
    {
        QObject::connect(controller.get(), &AppController::quitRequested, [this] { quit = true; });
    }

    bool waitFor(const std::function<bool()>& pred, int boundMs = 30000)
    {
        return MainThread::wait(pred, 10, boundMs);
    }

    void next() { controller->nextButton()->click(); }

    LogCapture capture;
    TempRoot root;
    QString logFile;
    QString routeFile;
    TestProcess sim;
    NoInterfaces noInterfaces;
    RecordingWorkspace workspace;
    std::unique_ptr<AppController> controller;
    bool quit = false;
};

} // namespace

// Two Ombrel appliances and a foreign one: two rows; the one without an address gets a free one,
// wired; save, polling and restart follow, and it answers at its new address with it stored.
TEST_F(WizardE2E, UnconfiguredApplianceIsAddressedSavedAndRestarted)
{
    startSim(R"({"address": "127.0.0.2", "modelId": "TRK-Q410", "ssid": "home",
                 "setup": {"password": ")" + kPassword + R"(", "psk": ")" + kPsk + R"("}},
                {"address": "127.0.0.3", "setup": {"unconfigured": true, "pollSilent": 2, "restartSeconds": 1}},
                {"address": "127.0.0.4", "machineType": "Pellium"})");
    ASSERT_FALSE(HasFatalFailure());
    // The receipt is there: the wizard ends on Finish.
    QDir().mkpath(root.resolve(QStringLiteral("/Library/Receipts")));
    ASSERT_TRUE(writeTestFile(root.resolve(QStringLiteral("/Library/Receipts/OmbrelCC_app.pkg")), "receipt"));

    EXPECT_EQ(controller->currentPage(), QStringLiteral("GoWired"));
    EXPECT_FALSE(controller->backButton()->isEnabled());
    screenshot(controller->window(), QStringLiteral("setup-gowired.png"));
    next();
    EXPECT_EQ(controller->currentPage(), QStringLiteral("SearchServer"));
    screenshot(controller->window(), QStringLiteral("setup-search.png"));
    next();
    EXPECT_FALSE(controller->nextButton()->isEnabled());
    ASSERT_TRUE(waitFor([&] { return controller->currentPage() == QLatin1String("SelectServer"); }));
    QTableWidget* table = controller->serverTable();
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_FALSE(controller->nextButton()->isEnabled());

    // The MAC column sorted twice: ascending, then descending.
    table->horizontalHeader()->sectionClicked(0);
    EXPECT_LT(table->item(0, 0)->text(), table->item(1, 0)->text());
    table->horizontalHeader()->sectionClicked(0);
    EXPECT_GT(table->item(0, 0)->text(), table->item(1, 0)->text());
    screenshot(controller->window(), QStringLiteral("setup-select.png"));

    int unconfigured = -1;
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 1)->text() == QLatin1String("0.0.0.0"))
            unconfigured = row;
    }
    ASSERT_GE(unconfigured, 0);
    EXPECT_EQ(table->item(1 - unconfigured, 3)->text(), QStringLiteral("home"));
    table->selectRow(unconfigured);
    EXPECT_TRUE(controller->nextButton()->isEnabled());
    next();
    ASSERT_EQ(controller->currentPage(), QStringLiteral("IPAddressSet"));

    // Prefilled from the interface and its router; the last octet is the user's.
    const QStringList prefill = {"127", "0", "0", "", "255", "0", "0", "0", "127", "0", "0", "1"};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(controller->addressField(i)->text(), prefill[i]) << i;
    EXPECT_FALSE(controller->nextButton()->isEnabled());
    controller->addressField(3)->setText(QStringLiteral("9"));
    controller->textDidChange(controller->addressField(3));
    EXPECT_TRUE(controller->nextButton()->isEnabled());
    screenshot(controller->window(), QStringLiteral("setup-address.png"));
    next();
    ASSERT_EQ(controller->currentPage(), QStringLiteral("WirelessOrNot")) << Alerts::shown().size();
    EXPECT_FALSE(controller->backButton()->isEnabled());
    screenshot(controller->window(), QStringLiteral("setup-wirelessornot.png"));

    controller->wiredChoice()->setChecked(true);
    next();
    EXPECT_EQ(controller->currentPage(), QStringLiteral("SettingUpWait"));
    EXPECT_TRUE(controller->cancelButton()->isEnabled());
    screenshot(controller->window(), QStringLiteral("setup-saving.png"));
    ASSERT_TRUE(waitFor([&] { return controller->nextButton()->isEnabled(); }));
    EXPECT_TRUE(Alerts::shown().isEmpty());
    next();
    EXPECT_EQ(controller->currentPage(), QStringLiteral("Finish"));
    screenshot(controller->window(), QStringLiteral("setup-finish.png"));

    // Back at its new address after the restart, holding the address, mask and router.
    SetupWizard::ZTLSetupConfig config;
    config.broadcastTarget = 0x7FFFFFFF;
    config.interfaces = &noInterfaces;
    controller.reset();
    auto ztl = SetupWizard::ZTLLibrary::create(config);
    ASSERT_TRUE(ztl);
    ztl->setSearchRuleCookie(SetupWizard::ZTL_SETUP_COOKIE);
    ztl->setRecvTimeout(SetupWizard::ZTL_SETUP_TIMEOUT);
    ASSERT_TRUE(MainThread::wait([&] { return ztl->sendZTLDiscoveryRequest(loopbackAddress(9), true); }, 10, 20000));
    auto get = [&](bool (SetupWizard::ZTLLibrary::*command)(uint8_t**, uint32_t, int*)) {
        uint8_t* data = nullptr;
        int len = 0;
        if (!(ztl.get()->*command)(&data, loopbackAddress(9), &len))
            return QByteArray();
        QByteArray out(reinterpret_cast<char*>(data), len);
        SetupWizard::ZTLLibrary::freeData(&data, size_t(len));
        return out;
    };
    const QByteArray context = get(&SetupWizard::ZTLLibrary::ZTLGetContext);
    QByteArray eep = get(&SetupWizard::ZTLLibrary::ZTLGetEepData);
    const QByteArray enums = get(&SetupWizard::ZTLLibrary::ZTLGetEnumData);
    ASSERT_FALSE(eep.isEmpty());
    SetupWizard::ContextData s;
    SetupWizard::useBlocks(s, context, eep, enums);
    const std::pair<uint16_t, const char*> stored[] = {{258, "127.0.0.9"}, {259, "255.0.0.0"}, {260, "127.0.0.1"}};
    for (const auto& [varid, text] : stored) {
        char shown[64] = {};
        SetupWizard::context_show_varid(s, varid, shown);
        EXPECT_STREQ(shown, text) << varid;
    }
}

// No appliance: the search page offers to search again.
TEST_F(WizardE2E, NoApplianceOffersToSearchAgain)
{
    startSim(R"({"address": "127.0.0.4", "machineType": "Pellium"})");
    ASSERT_FALSE(HasFatalFailure());
    next();
    next();
    ASSERT_TRUE(waitFor([&] { return !controller->searching(); }));
    EXPECT_EQ(controller->currentPage(), QStringLiteral("SearchServer"));
    EXPECT_EQ(controller->nextButton()->text(), Strings::localized(QStringLiteral("BUTTON_BTN_TRY")));
    EXPECT_TRUE(controller->nextButton()->isEnabled());
    screenshot(controller->window(), QStringLiteral("setup-notfound.png"));
    next();
    EXPECT_TRUE(controller->searching());
    EXPECT_EQ(controller->nextButton()->text(), Strings::localized(QStringLiteral("BUTTON_BTN_NEXT")));
    ASSERT_TRUE(waitFor([&] { return !controller->searching(); }));
}
