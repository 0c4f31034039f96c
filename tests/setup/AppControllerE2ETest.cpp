// End to end: the wizard's window driven offscreen against ombrel-appliance-sim.
#include "AppController.h"
#include "QNTextField.h"
#include "SetupBlocks.h"
#include "WirelessDetailPage.h"
#include "WizardWindowSupport.h"
#include "WizardZTLLibrary.h"

#include "Alerts.h"
#include "Bundle.h"
#include "LayoutCheck.h"
#include "Loopback.h"
#include "LogCapture.h"
#include "MainThread.h"
#include "NetInterfaceProvider.h"
#include "NetInterfaces.h"
#include "RecordingWorkspace.h"
#include "SimControlClient.h"
#include "Strings.h"
#include "TempRoot.h"
#include "TestProcess.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QTimer>

using SetupWizard::AppController;

namespace {

const QByteArray kPassword = "Pw-7731xq";
const QByteArray kPsk = "Psk-9Zq84-secret";
const QByteArray kNewPsk = "Wpa2-Kq71-upstairs";
// A network the appliance lists with a name that is not ASCII: it goes back as listed.
const QString kListedName = QString::fromUtf8("Café \"50%\"");

// Two interfaces on the loopback network: every appliance answers each of them and the
// broadcast target.
class TwoInterfaces : public NetInterfaceProvider
{
public:
    QList<NetInterfaceState> interfaces() const override
    {
        return {{1, QStringLiteral("eth0"), true, 0x7FFFFFFF}, {2, QStringLiteral("wlan0"), true, 0x7FFFFFFF}};
    }
};

// Collects the appliances a directed discovery finds.
class Finder : public SetupWizard::IZTLDelegate
{
public:
    void serverDidFind(ZTLServerInfo* info) override
    {
        SetupWizard::ServerEntry entry;
        if (SetupWizard::serverEntryFromReply(info->getData(), info->getDatalen(), &entry))
            found.append(entry);
    }
    void finishBroadcastThread() override {}
    QList<SetupWizard::ServerEntry> found;
};

// Saves a picture of w once its layout has settled, after checking that its texts fit.
void screenshot(QWidget* w, const QString& name)
{
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(LayoutCheck::clippedTexts(w).isEmpty()) << name.toStdString() << '\n'
                                                        << LayoutCheck::describe(LayoutCheck::clippedTexts(w)).toStdString();
    QDir().mkpath(QStringLiteral(OMBREL_BUILD_DIR "/screenshots"));
    EXPECT_TRUE(w->grab().save(QStringLiteral(OMBREL_BUILD_DIR "/screenshots/") + name, "PNG"));
}

class WizardE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString problem;
        if (!loopbackAliasesUsable(2, 13, &problem))
            GTEST_SKIP() << problem.toStdString();
        routeFile = prepareWizardWindow(root);
        logFile = root.path() + QStringLiteral("/requests.log");
    }

    void TearDown() override
    {
        answerers.reset();
        controller.reset();
        sim.stop();
        NetInterfaces::clearInjection();
        Alerts::setAutomaticAnswer(std::nullopt);
        if (HasFatalFailure() || IsSkipped())
            return;
        QByteArray logs = sim.output() + readTestFile(logFile);
        for (const QString& line : capture.lines())
            logs += line.toUtf8();
        for (const QByteArray& secret : {kPassword, kPsk, kNewPsk})
            EXPECT_FALSE(logs.contains(secret)) << secret.constData();
    }

    void startSim(const QByteArray& appliances, int pollingBoundMs = 120000, const NetInterfaceProvider* interfaces = nullptr)
    {
        const QString state = root.path() + QStringLiteral("/state.json");
        ASSERT_TRUE(writeTestFile(state, "{\"appliances\": [" + appliances + "]}"));
        control = root.socketPath(QStringLiteral("control.sock"));
        ASSERT_TRUE(sim.start(QStringLiteral(APPLIANCE_SIM), {QStringLiteral("--state"), state, QStringLiteral("--log"), logFile,
                                                              QStringLiteral("--control"), control}));
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.output().constData();
        AppController::Options options;
        options.ztl.broadcastTarget = 0x7FFFFFFF;
        options.ztl.interfaces = interfaces ? interfaces : &noInterfaces;
        options.routeFile = routeFile;
        options.pollingBoundMs = pollingBoundMs;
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

    // Runs act once on the dialog named name when it shows: it opens inside a nested event loop,
    // after whatever started it.
    void whenShown(const QString& name, std::function<void(QDialog*)> act)
    {
        auto* timer = new QTimer(answerers.get());
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, [timer, name, act] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* dialog = qobject_cast<QDialog*>(w);
                if (dialog && dialog->objectName() == name && dialog->isVisible()) {
                    timer->stop();
                    timer->deleteLater();
                    act(dialog);
                    return;
                }
            }
        });
        timer->start();
    }

    static void type(QDialog* dialog, const char* field, const QString& text)
    {
        dialog->findChild<QLineEdit*>(QString::fromLatin1(field))->setText(text);
    }
    static void click(QDialog* dialog, const char* button)
    {
        dialog->findChild<QPushButton*>(QString::fromLatin1(button))->click();
    }

    // The appliance at 127.0.0.n, restarted, answers there and holds these values.
    void expectStored(int n, const QList<std::pair<uint16_t, const char*>>& stored)
    {
        SetupWizard::ZTLSetupConfig config;
        config.broadcastTarget = 0x7FFFFFFF;
        config.interfaces = &noInterfaces;
        auto ztl = SetupWizard::ZTLLibrary::create(config);
        ASSERT_TRUE(ztl);
        ztl->setSearchRuleCookie(SetupWizard::ZTL_SETUP_COOKIE);
        ztl->setRecvTimeout(SetupWizard::ZTL_SETUP_TIMEOUT);
        ASSERT_TRUE(MainThread::wait([&] { return ztl->sendZTLDiscoveryRequest(loopbackAddress(n), true); }, 10, 20000));
        auto get = [&](bool (SetupWizard::ZTLLibrary::*command)(uint8_t**, uint32_t, int*)) {
            uint8_t* data = nullptr;
            int len = 0;
            if (!(ztl.get()->*command)(&data, loopbackAddress(n), &len))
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
        for (const auto& [varid, text] : stored) {
            char shown[64] = {};
            SetupWizard::context_show_varid(s, varid, shown);
            EXPECT_STREQ(shown, text) << varid;
        }
    }

    // The log lines (the simulator's output) holding text.
    int simLines(const QString& text)
    {
        return int(QString::fromUtf8(sim.output()).split(QLatin1Char('\n')).filter(text).size());
    }

    // One appliance without an address, and the control center's receipt (the wizard ends on
    // Finish); alerts answered with their default button.
    void toUnconfiguredAppliance()
    {
        startSim(R"({"address": "127.0.0.3", "setup": {"unconfigured": true, "restartSeconds": 1}})");
        ASSERT_FALSE(HasFatalFailure());
        QDir().mkpath(root.resolve(QStringLiteral("/Library/Receipts")));
        ASSERT_TRUE(writeTestFile(root.resolve(QStringLiteral("/Library/Receipts/OmbrelCC_app.pkg")), "receipt"));
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    }

    // From the first page through the search to the found appliance's address page.
    void searchToAddressPage()
    {
        next();
        next();
        ASSERT_TRUE(waitFor([&] { return controller->currentPage() == QLatin1String("IPAddressSet"); }));
    }

    // Types the last octet of the address page's address and presses Next.
    void giveAddress(int lastOctet)
    {
        controller->addressField(3)->setText(QString::number(lastOctet));
        controller->textDidChange(controller->addressField(3));
        next();
    }

    // The row of the wireless table showing name; -1 when none.
    int wirelessRow(const QString& name) const
    {
        QTableWidget* table = controller->wirelessTable();
        for (int row = 0; row < table->rowCount(); ++row) {
            if (table->item(row, 0)->text() == name)
                return row;
        }
        return -1;
    }

    LogCapture capture;
    TempRoot root;
    QString logFile;
    QString routeFile;
    QString control;
    TestProcess sim;
    NoInterfaces noInterfaces;
    RecordingWorkspace workspace;
    TwoInterfaces twoInterfaces;
    std::unique_ptr<QObject> answerers = std::make_unique<QObject>();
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
                {"address": "127.0.0.4", "machineType": "Pellium"})",
             120000, &twoInterfaces);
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
    // Saved and restarted, the wizard moves on by itself.
    ASSERT_TRUE(waitFor([&] { return controller->currentPage() == QLatin1String("Finish"); }));
    EXPECT_TRUE(Alerts::shown().isEmpty());
    screenshot(controller->window(), QStringLiteral("setup-finish.png"));

    // Back at its new address after the restart, holding the address, mask and router.
    controller.reset();
    expectStored(9, {{258, "127.0.0.9"}, {259, "255.0.0.0"}, {260, "127.0.0.1"}});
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

// The configured appliance behind a password, put on a WPA2 network from its scan (its name not
// ASCII, sent back as listed): a cancelled or wrong password keeps it closed, the right one opens
// it; the detail page undoes a bad setting; saved and restarted, it reports the new network; with
// no receipt the installer page hands the package to the desktop and, that failing, gives the
// command that installs it.
TEST_F(WizardE2E, PasswordWirelessScanAndInstallerPackage)
{
    startSim(R"({"address": "127.0.0.2", "modelId": "TRK-Q410", "ssid": "home",
                 "setup": {"password": ")" + kPassword + R"(", "psk": ")" + kPsk + R"(", "restartSeconds": 1,
                           "scanList": [{"ssid": "cafe", "encryption": 1},
                                        {"ssid": "", "encryption": 2},
                                        {"ssid": "Café \"50%\"", "encryption": 5, "channel": 11},
                                        {"ssid": "neighbour", "encryption": 2}]}})");
    ASSERT_FALSE(HasFatalFailure());
    Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    next();

    // One appliance: the password window opens straight from the search; cancelled, the page stays.
    whenShown(QStringLiteral("RootPasswordWindow"), [](QDialog* d) { click(d, "RootPasswordCancel"); });
    next();
    ASSERT_TRUE(waitFor([&] { return !controller->searching() && !QApplication::activeModalWidget(); }));
    EXPECT_EQ(controller->currentPage(), QStringLiteral("SearchServer"));
    EXPECT_TRUE(Alerts::shown().isEmpty());

    // Wrong, then right: the wrong one's alert, and the window stays for the second answer.
    bool stayed = false;
    whenShown(QStringLiteral("RootPasswordWindow"), [&stayed](QDialog* d) {
        auto* field = d->findChild<QNSecureTextField*>(QStringLiteral("RootPassword"));
        EXPECT_EQ(field->echoMode(), QLineEdit::Password);
        type(d, "RootPassword", QStringLiteral("wrong"));
        click(d, "RootPasswordOK");
        stayed = d->isVisible() && field->text().isEmpty();
        type(d, "RootPassword", QString::fromLatin1(kPassword));
        screenshot(d, QStringLiteral("setup-password.png"));
        // "Show" shows the typed text; the screenshot above is taken hidden.
        d->findChild<QCheckBox*>(QStringLiteral("RootPasswordShow"))->setChecked(true);
        EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
        click(d, "RootPasswordOK");
    });
    next();
    ASSERT_TRUE(waitFor([&] { return controller->currentPage() == QLatin1String("WirelessOrNot"); }));
    EXPECT_TRUE(stayed);
    ASSERT_EQ(Alerts::shown().size(), 1);
    EXPECT_EQ(Alerts::shown()[0].message, Strings::localized(QStringLiteral("MESSAGE_MSG_PASSWORD")));
    EXPECT_TRUE(controller->backButton()->isEnabled());

    // Wireless: the appliance scans under the sheet, then lists the networks with a name.
    controller->wirelessChoice()->setChecked(true);
    next();
    ASSERT_EQ(controller->currentPage(), QStringLiteral("Wireless"));
    EXPECT_TRUE(controller->scanning());
    EXPECT_FALSE(controller->nextButton()->isEnabled());
    EXPECT_FALSE(controller->cancelButton()->isEnabled());
    EXPECT_FALSE(controller->wirelessRefreshButton()->isEnabled());
    auto* sheet = controller->window()->findChild<QDialog*>(QStringLiteral("WirelessScanningWindow"));
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    screenshot(sheet, QStringLiteral("setup-scanning.png"));
    ASSERT_TRUE(waitFor([&] { return !controller->scanning(); }));
    EXPECT_FALSE(sheet->isVisible());
    QTableWidget* table = controller->wirelessTable();
    ASSERT_EQ(table->rowCount(), 3);
    EXPECT_TRUE(table->item(wirelessRow(QStringLiteral("cafe")), 0)->icon().isNull());
    EXPECT_FALSE(table->item(wirelessRow(kListedName), 0)->icon().isNull());
    EXPECT_FALSE(table->item(wirelessRow(QStringLiteral("neighbour")), 0)->icon().isNull());
    EXPECT_FALSE(controller->nextButton()->isEnabled());
    EXPECT_TRUE(controller->backButton()->isEnabled());
    EXPECT_TRUE(Alerts::shown().size() == 1);

    // Every setting by hand: loaded from the appliance; a bad channel is refused and undone.
    controller->wirelessOtherButton()->click();
    ASSERT_EQ(controller->currentPage(), QStringLiteral("WirelessDetail"));
    SetupWizard::WirelessDetailPage* detail = controller->wirelessDetail();
    EXPECT_EQ(detail->ssid->text(), QStringLiteral("home"));
    EXPECT_EQ(detail->psk->echoMode(), QLineEdit::Password);
    screenshot(controller->window(), QStringLiteral("setup-wirelessdetail.png"));
    detail->ssid->setText(QStringLiteral("elsewhere"));
    const int adHoc = detail->mode->findText(QStringLiteral("Ad Hoc"));
    detail->mode->setCurrentIndex(adHoc);
    emit detail->mode->activated(adHoc);
    detail->channel->setText(QStringLiteral("99"));
    Alerts::clearShown();
    next();
    EXPECT_EQ(controller->currentPage(), QStringLiteral("WirelessDetail"));
    ASSERT_EQ(Alerts::shown().size(), 1);
    EXPECT_TRUE(Alerts::shown()[0].message.contains(QStringLiteral("(1 - 13)"))) << Alerts::shown()[0].message.toStdString();

    // Back to the list (a new scan), and the WPA2 network with its key: a 64-character key that
    // is not hexadecimal is refused and the window stays.
    detail->backPrevView->click();
    ASSERT_EQ(controller->currentPage(), QStringLiteral("Wireless"));
    ASSERT_TRUE(waitFor([&] { return !controller->scanning(); }));
    ASSERT_EQ(table->rowCount(), 3);
    screenshot(controller->window(), QStringLiteral("setup-wireless.png"));
    table->selectRow(wirelessRow(kListedName));
    EXPECT_TRUE(controller->nextButton()->isEnabled());
    Alerts::clearShown();
    bool keyStayed = false;
    whenShown(QStringLiteral("WirelessPasswordWindow"), [&keyStayed](QDialog* d) {
        EXPECT_EQ(d->findChild<QLineEdit*>(QStringLiteral("WirelessPassword"))->echoMode(), QLineEdit::Password);
        type(d, "WirelessPassword", QString(64, QLatin1Char('x')));
        click(d, "WirelessPasswordOKButton");
        keyStayed = d->isVisible();
        type(d, "WirelessPassword", QString::fromLatin1(kNewPsk));
        screenshot(d, QStringLiteral("setup-wirelesskey.png"));
        click(d, "WirelessPasswordOKButton");
    });
    next();
    EXPECT_TRUE(keyStayed);
    ASSERT_EQ(Alerts::shown().size(), 1);
    EXPECT_TRUE(Alerts::shown()[0].message.contains(Strings::localized(QStringLiteral("LABEL_STC_PSK"))));
    ASSERT_EQ(controller->currentPage(), QStringLiteral("SettingUpWait"));
    ASSERT_TRUE(waitFor([&] { return controller->currentPage() == QLatin1String("WirelessDone"); }));
    EXPECT_EQ(Alerts::shown().size(), 1);
    screenshot(controller->window(), QStringLiteral("setup-wirelessdone.png"));

    // No receipt: the installer page. No package beside the wizard: the page says where the
    // control center comes from and Next is Finish; no alert.
    const QString package = wizardBundleFolder(root) + QStringLiteral("/ombrel-controlcenter.deb");
    ASSERT_FALSE(QFile::exists(package));
    Alerts::clearShown();
    next();
    ASSERT_EQ(controller->currentPage(), QStringLiteral("CCInstall"));
    EXPECT_EQ(controller->nextButton()->text(), Strings::localized(QStringLiteral("BUTTON_BTN_FINISH")));
    auto* ccMessage = controller->window()->findChild<QWidget*>(QStringLiteral("CCInstall"))->findChildren<QLabel*>().at(1);
    EXPECT_TRUE(ccMessage->text().contains(QStringLiteral("https://www.torvak.example/support"))) << ccMessage->text().toStdString();
    EXPECT_TRUE(Alerts::shown().isEmpty());
    screenshot(controller->window(), QStringLiteral("setup-ccinstall.png"));

    // The package put there meanwhile goes to the desktop's xdg-open, here one that fails as
    // xdg-open does on a desktop with no program for packages (which QDesktopServices takes for
    // success): the page gives the package's path and the command that installs it.
    ASSERT_TRUE(writeTestFile(package, "package"));
    const QString bin = root.path() + QStringLiteral("/bin");
    ASSERT_TRUE(writeTestFile(bin + QStringLiteral("/xdg-open"),
                              "#!/bin/sh\necho \"$1\" >> \"${0%/bin/xdg-open}/xdg-open.log\"\n"
                              "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n"));
    ASSERT_TRUE(QFile::setPermissions(bin + QStringLiteral("/xdg-open"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    root.setEnv("PATH", bin + QLatin1Char(':') + qEnvironmentVariable("PATH"));
    Workspace::setShared(nullptr); // the desktop's own, reaching the stand-in
    next();
    Workspace::setShared(&workspace);
    EXPECT_EQ(readTestFile(root.path() + QStringLiteral("/xdg-open.log")), (package + QLatin1Char('\n')).toUtf8());
    EXPECT_FALSE(quit);
    ASSERT_EQ(controller->currentPage(), QStringLiteral("CCInstall"));
    EXPECT_TRUE(ccMessage->text().contains(package)) << ccMessage->text().toStdString();
    EXPECT_TRUE(ccMessage->text().contains(QStringLiteral("no program"))) << ccMessage->text().toStdString();
    ASSERT_TRUE(controller->installCommandField()->isVisible());
    EXPECT_EQ(controller->installCommandField()->text(), QStringLiteral("sudo apt install ") + package);
    EXPECT_EQ(controller->nextButton()->text(), Strings::localized(QStringLiteral("BUTTON_BTN_FINISH")));
    EXPECT_TRUE(controller->nextButton()->isEnabled());
    controller->installCommandCopyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), controller->installCommandField()->text());
    EXPECT_TRUE(Alerts::shown().isEmpty());
    screenshot(controller->window(), QStringLiteral("setup-ccinstall-command.png"));
    next();
    EXPECT_TRUE(workspace.openedURLs.isEmpty()); // opened once only
    EXPECT_TRUE(quit);

    // Restarted, the appliance reports the network it was put on.
    controller.reset();
    SetupWizard::ZTLSetupConfig config;
    config.broadcastTarget = 0x7FFFFFFF;
    config.interfaces = &noInterfaces;
    auto ztl = SetupWizard::ZTLLibrary::create(config);
    ASSERT_TRUE(ztl);
    Finder finder;
    ztl->setDelegate(&finder);
    ztl->setSearchRuleCookie(SetupWizard::ZTL_SETUP_COOKIE);
    ztl->setRecvTimeout(SetupWizard::ZTL_SETUP_TIMEOUT);
    ASSERT_TRUE(MainThread::wait([&] {
        if (!finder.found.isEmpty() && finder.found.last().wnssid == kListedName)
            return true;
        ztl->sendZTLDiscoveryRequest(loopbackAddress(2), true);
        return false;
    }, 10, 20000)) << (finder.found.isEmpty() ? std::string("nothing") : finder.found.last().wnssid.toStdString());
    ztl->setDelegate(nullptr);
}

// An appliance that never answers after the save: Cancel stays on, and the bound brings the
// network-error dialog, after which Next polls again.
TEST_F(WizardE2E, SilentApplianceAfterSaveIsBounded)
{
    startSim(R"({"address": "127.0.0.3", "setup": {"unconfigured": true, "pollSilent": 1000}})", 8000);
    ASSERT_FALSE(HasFatalFailure());
    Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
    next();
    next();
    ASSERT_TRUE(waitFor([&] { return controller->currentPage() == QLatin1String("IPAddressSet"); }));
    controller->addressField(3)->setText(QStringLiteral("10"));
    controller->textDidChange(controller->addressField(3));
    next();
    ASSERT_EQ(controller->currentPage(), QStringLiteral("WirelessOrNot"));
    controller->wiredChoice()->setChecked(true);
    next();
    ASSERT_EQ(controller->currentPage(), QStringLiteral("SettingUpWait"));
    EXPECT_TRUE(controller->cancelButton()->isEnabled());
    EXPECT_FALSE(controller->nextButton()->isEnabled());

    // Cancel, declined, keeps polling.
    Alerts::setNextAnswer(Alerts::AlertAlternateReturn);
    controller->cancelButton()->click();
    EXPECT_FALSE(quit);

    ASSERT_TRUE(waitFor([&] { return Alerts::shown().size() == 2; }));
    EXPECT_EQ(Alerts::shown()[1].message, Strings::localized(QStringLiteral("MESSAGE_MSG_COMERROR")));
    ASSERT_TRUE(waitFor([&] { return controller->nextButton()->isEnabled(); }));
    EXPECT_TRUE(controller->cancelButton()->isEnabled());

    // Next polls again: the bound runs anew and ends in the same dialog.
    next();
    ASSERT_TRUE(waitFor([&] { return Alerts::shown().size() == 3; }));
    EXPECT_EQ(Alerts::shown()[2].message, Strings::localized(QStringLiteral("MESSAGE_MSG_COMERROR")));

    // Cancel, confirmed, quits.
    controller->cancelButton()->click();
    EXPECT_TRUE(quit);
}

// The appliance refuses the first address: the wizard says so (not that it did not answer), and
// the corrected one goes where the appliance still is (here the broadcast address, as it has none
// yet), not to the refused one.
TEST_F(WizardE2E, CorrectedAddressReachesTheAppliance)
{
    toUnconfiguredAppliance();
    ASSERT_FALSE(HasFatalFailure());
    SimControlClient sc(control);
    ASSERT_TRUE(sc.ok(QStringLiteral("fault 127.0.0.3 refuse on SET IP_ADDR")));
    searchToAddressPage();
    ASSERT_FALSE(HasFatalFailure());
    // Cancel stays on while the address is given.
    QTimer::singleShot(0, [&] { EXPECT_TRUE(controller->cancelButton()->isEnabled()); });
    giveAddress(40);
    ASSERT_EQ(controller->currentPage(), QStringLiteral("IPAddressSet"));
    ASSERT_EQ(Alerts::shown().size(), 1);
    EXPECT_EQ(Alerts::shown()[0].message,
              QStringLiteral("The appliance did not accept the address 127.0.0.40. It keeps the address it has. Check "
                             "that the address is free and belongs to your network, then try again."));
    EXPECT_TRUE(controller->backButton()->isEnabled());
    EXPECT_EQ(simLines(QStringLiteral("-> 127.0.0.40: NG")), 1) << sim.output().constData();

    ASSERT_TRUE(sc.ok(QStringLiteral("fault 127.0.0.3 refuse off SET IP_ADDR")));
    ASSERT_TRUE(controller->nextButton()->isEnabled());
    giveAddress(41);
    ASSERT_EQ(controller->currentPage(), QStringLiteral("WirelessOrNot")) << sim.output().constData();
    EXPECT_EQ(simLines(QStringLiteral("-> 127.0.0.41: OK")), 1);
    controller->wiredChoice()->setChecked(true);
    next();
    ASSERT_TRUE(waitFor([&] { return controller->currentPage() == QLatin1String("Finish"); }));
    controller.reset();
    expectStored(41, {{258, "127.0.0.41"}, {259, "255.0.0.0"}, {260, "127.0.0.1"}});
}

// The save gets no answer: the settings stay, Back leads to the choice again and Try Again
// saves them, mask and router included, once the appliance answers.
TEST_F(WizardE2E, SaveWithoutAnswerOffersRetryAndBack)
{
    toUnconfiguredAppliance();
    ASSERT_FALSE(HasFatalFailure());
    SimControlClient sc(control);
    searchToAddressPage();
    ASSERT_FALSE(HasFatalFailure());
    giveAddress(42);
    ASSERT_EQ(controller->currentPage(), QStringLiteral("WirelessOrNot"));
    ASSERT_TRUE(sc.ok(QStringLiteral("fault 127.0.0.42 silent on")));
    controller->wiredChoice()->setChecked(true);
    next();
    ASSERT_EQ(controller->currentPage(), QStringLiteral("SettingUpWait"));
    ASSERT_EQ(Alerts::shown().size(), 1);
    EXPECT_TRUE(controller->nextButton()->isEnabled());
    EXPECT_EQ(controller->nextButton()->text(), Strings::localized(QStringLiteral("BUTTON_BTN_RETRY")));
    EXPECT_TRUE(controller->backButton()->isEnabled());
    EXPECT_TRUE(controller->cancelButton()->isEnabled());
    // The page no longer says the settings are being saved.
    EXPECT_FALSE(controller->window()->findChild<QWidget*>(QStringLiteral("SettingUpWait"))->findChildren<QLabel*>().at(1)->text()
                     .contains(QStringLiteral("are being saved")));
    screenshot(controller->window(), QStringLiteral("setup-save-retry.png"));

    // Back to the choice, and on again: still no answer.
    controller->backButton()->click();
    ASSERT_EQ(controller->currentPage(), QStringLiteral("WirelessOrNot"));
    EXPECT_FALSE(controller->backButton()->isEnabled());
    next();
    ASSERT_EQ(controller->currentPage(), QStringLiteral("SettingUpWait"));
    ASSERT_EQ(Alerts::shown().size(), 2);
    EXPECT_EQ(simLines(QStringLiteral("SAVE EEP_DATA: ")), 0);

    // It answers again: Try Again saves, restarts and moves on.
    ASSERT_TRUE(sc.ok(QStringLiteral("fault 127.0.0.42 silent off")));
    next();
    ASSERT_TRUE(waitFor([&] { return controller->currentPage() == QLatin1String("Finish"); })) << sim.output().constData();
    EXPECT_EQ(Alerts::shown().size(), 2);
    EXPECT_EQ(simLines(QStringLiteral("SAVE EEP_DATA: ")), 1);
    controller.reset();
    expectStored(42, {{258, "127.0.0.42"}, {259, "255.0.0.0"}, {260, "127.0.0.1"}});
}
