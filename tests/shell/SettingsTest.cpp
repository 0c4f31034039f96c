// The settings window, its connected hubs pane, the broadcast-address window and the login item,
// driven offscreen.
#include "Controller.h"

#include "Alerts.h"
#include "Bundle.h"
#include "Configuration.h"
#include "LoginItems.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "PropertyList.h"
#include "RecordingWorkspace.h"
#include "SettingRules.h"
#include "SettingsPanel.h"
#include "SettingWindow.h"
#include "Strings.h"
#include "SystemPaths.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QThread>

#include <sys/stat.h>

namespace {

// Opens the broadcast list to the screenshot test, which fills it directly instead of typing
// addresses into the window.
class SettingsController : public Controller
{
public:
    using Controller::m_BroadcastList;
};

// The one number mac sets both the last byte of the hardware address and the end of the version: 2
// gives 00:08:9b:00:00:02 and 1.0.2. Sorting by either column therefore gives the same order.
std::shared_ptr<ServerObject> appliance(const char* name, int mac, uint32_t address)
{
    auto s = std::make_shared<ServerObject>();
    s->setHostName(QString::fromLatin1(name));
    const uint8_t bytes[6] = {0x00, 0x08, 0x9b, 0x00, 0x00, uint8_t(mac)};
    s->setHardwareAddress(bytes);
    s->setIPAddress(address);
    s->setVersionString(QStringLiteral("1.0.%1").arg(mac));
    s->setDeviceSearchEnable(true);
    return s;
}

uint32_t ip(int a, int b, int c, int d)
{
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

// The settings as read: the shared file, with the user's own keys from their file.
QVariantMap configuration()
{
    QVariantMap dict;
    PropertyList::readDictionary(Configuration::configurationFilePath(), &dict);
    QVariantMap mine;
    PropertyList::readDictionary(Configuration::userConfigurationFilePath(), &mine);
    // The user's keys go in last, so they replace shared ones of the same name. Both files are
    // read anew at each call, which shows what was written and not what the controller remembers.
    for (auto it = mine.cbegin(); it != mine.cend(); ++it)
        dict.insert(it.key(), it.value());
    return dict;
}

// Gives the newest alert, or an empty string if there was none. Call Alerts::clearShown() before
// the step under test, or an older alert with the same text would pass the check.
QString lastAlert()
{
    const auto shown = Alerts::shown();
    return shown.isEmpty() ? QString() : shown.last().message;
}

// Expected texts are looked up by key, so the tests do not depend on the wording or the language.
QString text(const char* key)
{
    return Strings::localized(QString::fromLatin1(key));
}

// Builds the controller and its windows but does not call applicationDidFinishLaunching(), so
// tests fill the appliance lists themselves and can count refresh passes from 0. w and o belong to
// the window tree of c and must not be used after c is reset.
class SettingsTest : public TempRootTest
{
protected:
    void SetUp() override
    {
        Bundle::setMainPath(QStringLiteral(OMBREL_BUNDLE_DIR "/OmbrelControlCenter.app"));
        // Strings cached under an earlier bundle path would otherwise be compared with those of
        // this bundle.
        Strings::clearCache();
        // Alerts are answered by their default button, so a refused value does not leave the test
        // waiting for a click.
        Alerts::setAutomaticAnswer(Alerts::AlertDefaultReturn);
        Alerts::clearShown();
        c = std::make_unique<SettingsController>();
        c->setTerminateHandler([](int) {});
        c->awakeFromNib();
        c->mainWindow()->show();
        w = c->settings().settingWindow();
        o = c->settings().optionWindow();
    }
    void TearDown() override
    {
        c.reset();
        Alerts::setAutomaticAnswer(std::nullopt);
        Bundle::setMainPath(QString());
    }

    // Two appliances, discovered and saved as discovery keeps them.
    void addAppliances()
    {
        c->refreshCycle().withServers([](ServerList& live, ServerList& saved) {
            // Both lists receive the same shared object, so a switch changed through one shows in
            // the other. Nothing is written to disk here.
            for (const auto& s : {appliance("Office", 2, ip(192, 168, 0, 1)), appliance("attic", 3, ip(10, 0, 0, 2))}) {
                live.append(s);
                saved.append(s);
            }
        });
    }

    // Reads the live list in memory, finding the appliance by the last byte of its hardware
    // address. An unknown mac also gives false, so a false result means "off" only for an
    // appliance that was added.
    bool searchSwitch(int mac)
    {
        bool on = false;
        c->refreshCycle().withServers([&](ServerList& live, ServerList&) {
            for (const auto& s : live)
                if (s->hardwareAddress()[5] == mac)
                    on = s->isDeviceSearchEnable();
        });
        return on;
    }

    // Expects the busy flag to be free, as the window must be visible when the call returns. A
    // failed ASSERT leaves only this helper; the calling test goes on.
    void open(const char* pane = "General")
    {
        c->settings().openSettingWindow(QString::fromLatin1(pane));
        ASSERT_TRUE(w->isVisible());
    }

    // Types the value key by key, as a user would, after emptying the field. An empty value types
    // nothing and leaves the field blank, which is one of the refused cases.
    void setInterval(const QString& value)
    {
        w->SettingGeneralIntervalTime->selectAll();
        w->SettingGeneralIntervalTime->del();
        QTest::keyClicks(w->SettingGeneralIntervalTime, value);
    }

    std::unique_ptr<SettingsController> c;
    SettingWindow* w = nullptr;
    OptionWindow* o = nullptr;
};

} // namespace

TEST_F(SettingsTest, WindowsAreBuiltAtStartUpAsChildrenOfTheMainWindow)
{
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->parentWidget(), c->mainWindow());
    EXPECT_EQ(o->parentWidget(), w);
    QStringList panes;
    for (int i = 0; i < w->SettingTabView->count(); ++i)
        panes.append(w->SettingTabView->widget(i)->objectName());
    // These object names are also the identifiers that openSettingWindow() and selectTab() take,
    // so renaming a pane in the form breaks both.
    EXPECT_EQ(panes, (QStringList{"General", "ConnectedHubs", "About"}));
    QStringList items;
    for (int i = 0; i < w->SettingGeneralRequestDisconTime->count(); ++i)
        items.append(w->SettingGeneralRequestDisconTime->itemText(i));
    EXPECT_EQ(items, (QStringList{"10", "20", "30", "60", "120"}));
    EXPECT_EQ(w->findChild<QCheckBox*>("SettingGeneralAutoStart"), w->SettingGeneralAutoStart);
    EXPECT_EQ(w->SettingOK->text(), text("BUTTON_OK"));
    // Apply and Add start disabled: nothing has been changed yet, and the broadcast switch is off.
    EXPECT_FALSE(w->SettingApply->isEnabled());
    EXPECT_FALSE(o->OptionAddressAddition->isEnabled());
}

TEST_F(SettingsTest, IntervalIsCheckedAtOkAndNothingIsWrittenWhenRefused)
{
    struct Case {
        const char* value;
        bool accepted;
    };
    // The accepted range is 3 to 60 with both ends included; 2 and 61 lie just outside it. Blank
    // text and letters are refused with the same message.
    const Case cases[] = {{"2", false}, {"61", false}, {"", false}, {"abc", false}, {"3", true}, {"60", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value);
        open("General");
        // Taken again for each value, since an accepted one changes the file for those after it.
        const QVariantMap before = configuration();
        setInterval(QString::fromLatin1(k.value));
        EXPECT_TRUE(w->SettingApply->isEnabled());
        w->selectTab(QStringLiteral("General"));
        // Cleared right before the click, so the alert checked below can only come from OK.
        Alerts::clearShown();
        QTest::mouseClick(w->SettingOK, Qt::LeftButton);
        if (k.accepted) {
            EXPECT_FALSE(w->isVisible());
            EXPECT_EQ(configuration().value("Refresh Interval"), QVariant(QString::fromLatin1(k.value).toInt()));
            EXPECT_EQ(c->optionState().RefreshInterval, QString::fromLatin1(k.value).toInt());
            // Closing by OK must give the flag back, or later refreshes and windows would stay
            // blocked behind it.
            EXPECT_FALSE(c->busyFlag().isSet());
        } else {
            EXPECT_EQ(lastAlert(), text("MESSAGE_MESSAGE07"));
            EXPECT_TRUE(w->isVisible());
            EXPECT_EQ(w->selectedTabIdentifier(), "General");
            // Compares the whole dictionary, so a refused interval may not let the pane's other
            // keys through either.
            EXPECT_EQ(configuration(), before);
            // Nor may the user leave the pane with it.
            Alerts::clearShown();
            w->SettingTabView->setCurrentIndex(w->tabIndex("About"));
            EXPECT_EQ(w->selectedTabIdentifier(), "General");
            EXPECT_EQ(lastAlert(), text("MESSAGE_MESSAGE07"));
            // The refused text keeps the window open; Cancel drops it so that the next value
            // starts from a fresh window.
            QTest::mouseClick(w->SettingCancel, Qt::LeftButton);
        }
        EXPECT_FALSE(w->isVisible());
    }
}

TEST_F(SettingsTest, OkWritesTheGeneralKeysOnlyAndRefreshesOnlyWhenFlagged)
{
    // The disconnect time is a key this pane owns, the broadcast list one it does not. The first
    // must change below and the second must survive.
    ASSERT_TRUE(Configuration::updateConfiguration({{"Automatically Disconnect Time", "20"}, {"Broadcast List", QVariantMap{{"0", "10.0.0.255"}}}}));
    const QVariantMap before = configuration();
    open("General");
    setInterval(QStringLiteral("7"));
    // Field and stepper follow each other both ways: typing 7 moves the stepper to 7, and one step
    // up puts 8 in the field.
    EXPECT_EQ(w->SettingGeneralIntervalStepper->value(), 7);
    w->SettingGeneralIntervalStepper->stepUp();
    EXPECT_EQ(w->SettingGeneralIntervalTime->text(), "8");
    w->SettingGeneralErrorMessage->click();
    w->SettingGeneralDisconnectMessage->click();
    // Index 4 of 10, 20, 30, 60, 120 is "120".
    w->SettingGeneralRequestDisconTime->setCurrentIndex(4);
    QTest::mouseClick(w->SettingOK, Qt::LeftButton);

    QVariantMap after = configuration();
    EXPECT_EQ(after.value("Refresh Interval"), QVariant(8));
    // The click flips whatever was saved: a nonzero value becomes 0, and 0 or a missing key
    // becomes 1.
    EXPECT_EQ(after.value("Error Lost Message"), QVariant(before.value("Error Lost Message").toInt() ? 0 : 1));
    EXPECT_NE(after.value("Hide Disconnect Message").typeId(), QMetaType::QString);
    EXPECT_EQ(after.value("Set Start Up Application"), QVariant(0));
    EXPECT_EQ(after.value("Set Start Show Application"), QVariant(0));
    // Saved as text, unlike the interval, while optionState() holds the same value as the number
    // 120.
    EXPECT_EQ(after.value("Automatically Disconnect Time"), QVariant(QStringLiteral("120")));
    EXPECT_EQ(c->optionState().RequestUseAutoDisconnect, 120);
    // With the pane's six keys taken out of both copies, the rest must be equal. This catches a
    // key that was lost, added or changed by mistake, the broadcast list among them.
    QVariantMap others = before;
    for (const char* own : {"Refresh Interval", "Error Lost Message", "Hide Disconnect Message", "Set Start Up Application",
                            "Set Start Show Application", "Automatically Disconnect Time"}) {
        after.remove(QString::fromLatin1(own));
        others.remove(QString::fromLatin1(own));
    }
    EXPECT_EQ(after, others);
    // Saving general keys alone starts no refresh pass; the count goes to 1 only after the hub
    // switch below.
    EXPECT_EQ(c->refreshCycle().passes(), 0);

    // A switch changed in the hubs pane asks for a rediscovery at close.
    addAppliances();
    open("ConnectedHubs");
    w->SettingHubList->item(0, 0)->setCheckState(Qt::Unchecked);
    EXPECT_TRUE(c->settings().settingSearchFlag());
    QTest::mouseClick(w->SettingOK, Qt::LeftButton);
    // The pass has been run and the flag given back by the time the click returns, so no wait is
    // needed.
    EXPECT_EQ(c->refreshCycle().passes(), 1);
    EXPECT_FALSE(c->busyFlag().isSet());
}

TEST_F(SettingsTest, ApplyThenCancelKeepsWhatApplySaved)
{
    open("General");
    setInterval(QStringLiteral("9"));
    QTest::mouseClick(w->SettingApply, Qt::LeftButton);
    EXPECT_FALSE(w->SettingApply->isEnabled());
    EXPECT_TRUE(w->isVisible());
    // Apply saves but leaves the window open, and an open window keeps the busy flag.
    EXPECT_TRUE(c->busyFlag().isSet());
    setInterval(QStringLiteral("30"));
    QTest::mouseClick(w->SettingCancel, Qt::LeftButton);
    // The 9 was applied and stays; the 30 typed afterwards is dropped, both in the file and in
    // optionState().
    EXPECT_EQ(configuration().value("Refresh Interval"), QVariant(9));
    EXPECT_EQ(c->optionState().RefreshInterval, 9);
    open("General");
    // The field is filled from the saved state at each opening and does not keep the abandoned 30.
    EXPECT_EQ(w->SettingGeneralIntervalTime->text(), "9");
    QTest::mouseClick(w->SettingCancel, Qt::LeftButton);
}

TEST_F(SettingsTest, SwitchesOfTheHubListAreUndoneByCancelAndKeptByApply)
{
    addAppliances();
    open("ConnectedHubs");
    ASSERT_EQ(w->SettingHubList->rowCount(), 2);
    // Without a sort the rows keep the order in which the appliances were added: Office in row 0,
    // attic in row 1.
    EXPECT_EQ(w->SettingHubList->item(0, 0)->text(), "Office");
    EXPECT_EQ(w->SettingHubList->item(0, 1)->text(), "00:08:9b:00:00:02");
    EXPECT_EQ(w->SettingHubList->item(0, 3)->text(), "192.168.0.1");

    // Untick, Cancel: on again, nothing written.
    w->SettingHubList->item(0, 0)->setCheckState(Qt::Unchecked);
    // A tick acts on the appliance in memory at once, before OK or Apply. This is why Cancel has
    // to undo it and cannot merely close the window.
    EXPECT_FALSE(searchSwitch(2));
    EXPECT_TRUE(w->SettingApply->isEnabled());
    QTest::mouseClick(w->SettingCancel, Qt::LeftButton);
    EXPECT_TRUE(searchSwitch(2));
    QVariantList saved;
    ASSERT_TRUE(Configuration::loadServersFile(&saved));
    // The appliances were added in memory only, so an empty list shows that neither the tick nor
    // Cancel wrote the file.
    EXPECT_TRUE(saved.isEmpty());

    // Untick, Apply, Cancel: off in memory and in the server list.
    open("ConnectedHubs");
    w->SettingHubList->item(1, 0)->setCheckState(Qt::Unchecked);
    QTest::mouseClick(w->SettingApply, Qt::LeftButton);
    QTest::mouseClick(w->SettingCancel, Qt::LeftButton);
    // Cancel goes back to the state of the last Apply and not to that of the opening, so attic
    // (mac 3) stays off.
    EXPECT_FALSE(searchSwitch(3));
    EXPECT_TRUE(searchSwitch(2));
    ASSERT_TRUE(Configuration::loadServersFile(&saved));
    const ServerList records = RefreshCycle::initServerFileArray(saved);
    // Apply writes the whole list and not just the changed appliance, in the order of the saved
    // list.
    ASSERT_EQ(records.size(), 2);
    EXPECT_TRUE(records[0]->isDeviceSearchEnable());
    EXPECT_FALSE(records[1]->isDeviceSearchEnable());

    // The close box undoes like Cancel.
    open("ConnectedHubs");
    w->SettingHubList->item(0, 0)->setCheckState(Qt::Unchecked);
    EXPECT_TRUE(w->close());
    EXPECT_TRUE(searchSwitch(2));
    // The close box must also release the flag and detach the window from the main window, or the
    // next opening would wait for a window that is gone.
    EXPECT_FALSE(c->busyFlag().isSet());
    EXPECT_FALSE(c->mainWindow()->hasChildWindow());
}

TEST_F(SettingsTest, SortingFollowsTheColumnAndFlipsOnTheSecondClick)
{
    addAppliances();
    c->refreshCycle().withServers([](ServerList& live, ServerList& saved) {
        // Basement has the lowest hardware address and version but the highest IP address, so
        // sorting by address and sorting by hardware address give different orders.
        const auto third = appliance("Basement", 1, ip(192, 168, 0, 9));
        live.append(third);
        saved.append(third);
    });
    open("ConnectedHubs");
    // Takes the names from the panel's own rows, which the Properties button and row lookups rely
    // on, rather than from the table's cells.
    auto names = [this] {
        QStringList n;
        for (const ServerObject& s : c->settings().settingServerRows())
            n.append(s.hostName());
        return n;
    };
    struct Click {
        int column;
        QStringList order;
        Qt::SortOrder indicator;
    };
    const Click clicks[] = {
        {3, {"attic", "Office", "Basement"}, Qt::AscendingOrder},
        {3, {"Basement", "Office", "attic"}, Qt::DescendingOrder},
        {0, {"attic", "Basement", "Office"}, Qt::AscendingOrder},
        {1, {"Basement", "Office", "attic"}, Qt::AscendingOrder},
        {1, {"attic", "Office", "Basement"}, Qt::DescendingOrder},
        {2, {"Basement", "Office", "attic"}, Qt::AscendingOrder},
    };
    for (const Click& k : clicks) {
        // Emitting the signal alone does not move Qt's sort indicator, so the two checks below
        // show that the panel sets it.
        w->SettingHubList->horizontalHeader()->sectionClicked(k.column);
        EXPECT_EQ(names(), k.order) << k.column;
        EXPECT_EQ(w->SettingHubList->horizontalHeader()->sortIndicatorSection(), k.column);
        EXPECT_EQ(w->SettingHubList->horizontalHeader()->sortIndicatorOrder(), k.indicator);
    }
    // Reopening clears the indicator.
    QTest::mouseClick(w->SettingCancel, Qt::LeftButton);
    open("ConnectedHubs");
    EXPECT_FALSE(w->SettingHubList->horizontalHeader()->isSortIndicatorShown());
    QTest::mouseClick(w->SettingCancel, Qt::LeftButton);
}

TEST_F(SettingsTest, PropertiesOpensEachSelectedApplianceInRowOrder)
{
    // Records the URLs the program asks to open, so no browser starts. It has to exist before the
    // first click on Properties or Help.
    RecordingWorkspace workspace;
    addAppliances();
    open("ConnectedHubs");
    EXPECT_FALSE(w->SettingHubProperties->isEnabled());
    // Row 1 is selected first and row 0 added to it, so the expected order of the URLs shows that
    // rows count and not the order of selection. A second selectRow() would have replaced the
    // first.
    w->SettingHubList->selectRow(1);
    w->SettingHubList->selectionModel()->select(w->SettingHubList->model()->index(0, 0),
                                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    ASSERT_TRUE(w->SettingHubProperties->isEnabled());
    QTest::mouseClick(w->SettingHubProperties, Qt::LeftButton);
    EXPECT_EQ(workspace.openedURLs, (QList<QUrl>{QUrl("http://192.168.0.1"), QUrl("http://10.0.0.2")}));

    // Help follows the pane.
    workspace.openedURLs.clear();
    QTest::mouseClick(w->SettingHelp, Qt::LeftButton);
    w->selectTab("About");
    QTest::mouseClick(w->SettingHelp, Qt::LeftButton);
    EXPECT_EQ(workspace.openedURLs, (QList<QUrl>{QUrl(text("HELP_HUB")), QUrl(text("HELP_ABOUT"))}));
    QTest::mouseClick(w->SettingCancel, Qt::LeftButton);
}

TEST_F(SettingsTest, OctetsAreCheckedInOrder)
{
    QStringList full;
    for (int i = 1; i <= 16; ++i)
        full.append(QStringLiteral("10.0.%1.255").arg(i));
    const QStringList list = {QStringLiteral("10.0.0.1")};
    struct Case {
        QStringList existing;
        QStringList octets;
        const char* refusal;
        const char* address;
    };
    const Case cases[] = {
        {{}, {"192", "168", "1", ""}, "", "192.168.1.0"},
        {{}, {"010", "0", "0", "1"}, "", "10.0.0.1"},
        {{}, {"256", "0", "0", "1"}, "MESSAGE_MESSAGE09", ""},
        {{}, {"-1", "0", "0", "1"}, "MESSAGE_MESSAGE09", ""},
        {{}, {"1a", "0", "0", "1"}, "MESSAGE_MESSAGE09", ""},
        {{}, {"255", "255", "255", "255"}, "MESSAGE_MESSAGE10", ""},
        {{}, {"0", "0", "", "0"}, "MESSAGE_MESSAGE09", ""},
        {list, {"10", "0", "0", "1"}, "MESSAGE_MESSAGE11", ""},
        {full.mid(0, 15), {"10", "0", "0", "1"}, "", "10.0.0.1"},
        {full, {"10", "0", "0", "1"}, "MESSAGE_MESSAGE08", ""},
        {full, {"256", "0", "0", "1"}, "MESSAGE_MESSAGE08", ""},
    };
    for (const Case& k : cases) {
        // A new string for each case: a refusal must leave it empty, and a value left from the
        // case before would hide that.
        QString address;
        EXPECT_EQ(SettingRules::checkBroadcastAddress(k.existing, k.octets, &address), QString::fromLatin1(k.refusal))
            << k.octets.join('.').toStdString();
        EXPECT_EQ(address, QString::fromLatin1(k.address));
    }
}

TEST_F(SettingsTest, BroadcastWindowWritesAtOnceAndCancelPutsEverythingBack)
{
    open("ConnectedHubs");
    QTest::mouseClick(w->SettingHubOption, Qt::LeftButton);
    ASSERT_TRUE(o->isVisible());
    // The settings' OK is disabled while the broadcast window is open, and the slot called
    // directly below has to refuse as well.
    EXPECT_FALSE(w->SettingOK->isEnabled());
    EXPECT_FALSE(o->OptionIP1->isEnabled());
    // The settings do nothing while it is open.
    c->settings().SettingOK();
    EXPECT_TRUE(w->isVisible());

    o->OptionBroadcastEnable->click();
    ASSERT_TRUE(o->OptionIP1->isEnabled());
    const QStringList octets = {"127", "0", "0", "3"};
    QList<QLineEdit*> fields = {o->OptionIP1, o->OptionIP2, o->OptionIP3, o->OptionIP4};
    for (int i = 0; i < 4; ++i)
        QTest::keyClicks(fields[i], octets[i]);
    QTest::mouseClick(o->OptionAddressAddition, Qt::LeftButton);
    QTest::mouseClick(o->OptionAddressAddition, Qt::LeftButton);
    EXPECT_EQ(lastAlert(), text("MESSAGE_MESSAGE11"));
    fields[3]->setText("4");
    QTest::mouseClick(o->OptionAddressAddition, Qt::LeftButton);
    o->OptionAddressList->selectRow(0);
    QTest::mouseClick(o->OptionAddressDelete, Qt::LeftButton);
    ASSERT_EQ(o->OptionAddressList->rowCount(), 1);
    QTest::mouseClick(o->OptionOK, Qt::LeftButton);
    EXPECT_FALSE(o->isVisible());
    EXPECT_TRUE(w->SettingOK->isEnabled());
    EXPECT_TRUE(w->SettingApply->isEnabled());
    EXPECT_EQ(configuration().value("Use Broadcast Address"), QVariant(1));
    EXPECT_EQ(configuration().value("Broadcast List"), QVariant(QVariantMap{{"0", "127.0.0.4"}}));
    // Written at once: the settings' Cancel does not take it back.
    QTest::mouseClick(w->SettingCancel, Qt::LeftButton);
    EXPECT_EQ(configuration().value("Use Broadcast Address"), QVariant(1));

    // Switch off, add, then Cancel (and the close box): list, switch and control go back, so the
    // next OK of the settings keeps the saved switch.
    for (bool byCloseBox : {false, true}) {
        open("ConnectedHubs");
        QTest::mouseClick(w->SettingHubOption, Qt::LeftButton);
        // The switch is on from the first half of the test, so this click turns it off.
        o->OptionBroadcastEnable->click();
        EXPECT_FALSE(o->OptionBroadcastEnable->isChecked());
        if (byCloseBox)
            EXPECT_TRUE(o->close());
        else
            QTest::mouseClick(o->OptionCancel, Qt::LeftButton);
        EXPECT_FALSE(o->isVisible());
        // The control itself must go back too. The settings' OK that follows would otherwise save
        // the switch as off, which the last check of the loop would show.
        EXPECT_TRUE(o->OptionBroadcastEnable->isChecked());
        EXPECT_EQ(c->broadcastList(), QStringList{"127.0.0.4"});
        QTest::mouseClick(w->SettingOK, Qt::LeftButton);
        EXPECT_EQ(c->optionState().UseBroadcastAddress, 1);
    }
}

// Asked while a pass holds the flag, the window opens once the pass gives it back; the main thread
// never waits for it meanwhile.
TEST_F(SettingsTest, OpeningWaitsBehindAPassWithoutWaitingForIt)
{
    // The test takes the flag itself and so stands in for a running refresh pass.
    ASSERT_TRUE(c->busyFlag().tryTake());
    c->settings().openSettingWindow(QStringLiteral("About"));
    EXPECT_FALSE(w->isVisible());
    // The request is put in the flag's queue and the call returns; had it waited here, clear()
    // below would never be reached.
    EXPECT_EQ(c->busyFlag().queued(), 1);
    c->busyFlag().clear();
    EXPECT_TRUE(MainThread::wait([&] { return w->isVisible(); }, 5, 20000));
    EXPECT_EQ(w->selectedTabIdentifier(), "About");
    // The flag passes from the pass to the window, which keeps it until Cancel, so no refresh can
    // run under the open settings.
    EXPECT_EQ(c->busyFlag().holder(), BusyFlag::Holder::Window);
    EXPECT_EQ(c->mainWindow()->childWindows(), QList<QWidget*>{w});
    QTest::mouseClick(w->SettingCancel, Qt::LeftButton);
    EXPECT_FALSE(c->busyFlag().isSet());
}

TEST_F(SettingsTest, LoginItemsAreDesktopEntriesOfTheAutostartFolder)
{
    using namespace LoginItemsAE;
    const QString folder = SystemPaths::autostartFolder();
    // Space, quotation marks and dollar sign all need quoting in an Exec line, so a path written
    // without it would not come back whole.
    const QString bundle = tempRoot.path() + QStringLiteral("/Apps/My \"Ombrel\" $1.app");
    ASSERT_TRUE(writeTestFile(bundle + "/Contents/MacOS/My \"Ombrel\" $1", "#!/bin/sh\n"));
    // The bundle identifier gives the entry its file name, com.example.quoted.desktop, which sorts
    // after the "a-" and "b-" files. Ours is therefore item 2.
    ASSERT_TRUE(PropertyList::write(bundle + "/Contents/Info.plist",
                                    QVariantMap{{"CFBundleIdentifier", "com.example.quoted"}}));
    Bundle::setMainPath(bundle);

    // An unreadable entry and a foreign one sort before ours and hide nothing.
    // (Unreadable may not hold for a test run with root's rights: its bytes are no entry either.)
    ASSERT_TRUE(writeTestFile(folder + "/a-unreadable.desktop", QByteArray("\x00\xff garbage", 10)));
    ::chmod(QFile::encodeName(folder + "/a-unreadable.desktop").constData(), 0);
    ASSERT_TRUE(writeTestFile(folder + "/b-foreign.desktop", "[Desktop Entry]\nType=Application\nExec=/usr/bin/foo --x\n"));
    EXPECT_EQ(SettingsPanel::indexOfLoginItemsForPath(bundle), -1);
    EXPECT_EQ(SettingsPanel::setLoginItem(true), kNoErr);
    // Adding a second time succeeds without making a second entry: the list below still has three
    // items.
    EXPECT_EQ(SettingsPanel::setLoginItem(true), kNoErr);
    QList<QVariantMap> items;
    ASSERT_EQ(LIAECopyLoginItems(&items), kNoErr);
    // The unreadable entry is counted too. Indexes given to LIAERemove() refer to this list, so
    // leaving it out would shift those that follow.
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(SettingsPanel::indexOfLoginItemsForPath(bundle), 2);
    EXPECT_EQ(items[2].value("URL").toUrl(), QUrl::fromLocalFile(bundle));
    EXPECT_EQ(items[2].value("Hidden"), QVariant(false));
    // The URL comes from the program in the Exec line; its argument "--x" is not part of it.
    EXPECT_EQ(items[1].value("URL").toUrl(), QUrl::fromLocalFile("/usr/bin/foo"));
    EXPECT_EQ(items[1].value("Hidden"), QVariant(false));

    const QString entry = folder + "/com.example.quoted.desktop";
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(entry).constData(), &st), 0);
    // Readable by others and writable by the owner alone; the mask also takes in the set-user,
    // set-group and sticky bits, which must be clear.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const QByteArray bytes = readTestFile(entry);
    EXPECT_TRUE(bytes.contains("Type=Application\n"));
    QString exec;
    QString tryExec;
    // Two layers of escaping are undone in turn: the doubled backslashes of the desktop file here,
    // then the quoting of the Exec line in firstExecArgument(). TryExec holds a plain path and
    // needs the first step only.
    for (const QByteArray& l : bytes.split('\n')) {
        if (l.startsWith("Exec="))
            exec = QString::fromUtf8(l.mid(5)).replace("\\\\", "\\");
        if (l.startsWith("TryExec="))
            tryExec = QString::fromUtf8(l.mid(8)).replace("\\\\", "\\");
    }
    // The desktop skips the entry once the program is gone.
    EXPECT_EQ(tryExec, bundle + "/Contents/MacOS/My \"Ombrel\" $1");
    EXPECT_EQ(firstExecArgument(exec), bundle + "/Contents/MacOS/My \"Ombrel\" $1");
    // Started by the entry, the program can tell a start at login from any other.
    EXPECT_TRUE(exec.endsWith(" --login")) << exec.toStdString();

    // The desktop's own "off" does not count; adding makes ours count again.
    QByteArray disabled = bytes + "X-GNOME-Autostart-enabled=false\n";
    ASSERT_TRUE(writeTestFile(entry, disabled));
    // The file is still there, yet the item counts as absent, so the settings would show the box
    // unticked.
    EXPECT_EQ(SettingsPanel::indexOfLoginItemsForPath(bundle), -1);
    EXPECT_EQ(SettingsPanel::setLoginItem(true), kNoErr);
    EXPECT_EQ(SettingsPanel::indexOfLoginItemsForPath(bundle), 2);

    // Removing takes ours and nothing else.
    EXPECT_EQ(SettingsPanel::setLoginItem(false), kNoErr);
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_TRUE(QFile::exists(folder + "/b-foreign.desktop"));
    // With the other two gone, the entry added next is item 0.
    QFile::remove(folder + "/a-unreadable.desktop");
    QFile::remove(folder + "/b-foreign.desktop");
    // The second argument is the hidden flag, which must survive being written to the entry and
    // read back.
    ASSERT_EQ(LIAEAddRefAtEnd(bundle, true), kNoErr);
    ASSERT_EQ(LIAECopyLoginItems(&items), kNoErr);
    EXPECT_EQ(items.value(0).value("Hidden"), QVariant(true));
    EXPECT_EQ(LIAERemove(0), kNoErr);
    EXPECT_FALSE(QFile::exists(entry));
    // The list is empty by now, so index 0 is already out of range and is reported as such.
    EXPECT_EQ(LIAERemove(0), kNoSuchItem);
    EXPECT_EQ(LIAEAddURLAtEnd(QUrl::fromLocalFile(tempRoot.path() + "/none.app"), false), kFileNotFound);

    // A folder that cannot be made.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    // A plain file in the folder's place makes creating the folder fail whatever rights the test
    // runs with, which a permission change would not do for root.
    ASSERT_TRUE(writeTestFile(folder, "not a folder"));
    EXPECT_EQ(LIAEAddRefAtEnd(bundle, false), kWriteFailed);
}

TEST_F(SettingsTest, StartAtLoginShowsAndKeepsTheRealState)
{
    // Saved "on", but the entry was removed outside: the box shows off and OK writes 0.
    ASSERT_TRUE(Configuration::updateConfiguration({{"Set Start Up Application", 1}}));
    open("General");
    EXPECT_FALSE(w->SettingGeneralAutoStart->isChecked());
    // Showing the window at login makes sense only with a start at login, so this box follows the
    // other one.
    EXPECT_FALSE(w->SettingGeneralAutoStartShow->isEnabled());
    QTest::mouseClick(w->SettingOK, Qt::LeftButton);
    EXPECT_EQ(configuration().value("Set Start Up Application"), QVariant(0));

    // Ticking it adds the entry; an entry that cannot be written is told and not saved as on.
    open("General");
    w->SettingGeneralAutoStart->click();
    EXPECT_TRUE(w->SettingGeneralAutoStartShow->isEnabled());
    QTest::mouseClick(w->SettingApply, Qt::LeftButton);
    // Apply has to create the entry itself, not just save the key, since the next opening goes by
    // the entry.
    EXPECT_GE(SettingsPanel::indexOfLoginItemsForPath(Bundle::main().path()), 0);
    EXPECT_EQ(configuration().value("Set Start Up Application"), QVariant(1));
    QTest::mouseClick(w->SettingCancel, Qt::LeftButton);

    // Removing the folder takes the entry just made with it, so the box opens unticked and the
    // click below turns it on again, this time with nowhere to write.
    QDir(SystemPaths::autostartFolder()).removeRecursively();
    ASSERT_TRUE(writeTestFile(SystemPaths::autostartFolder(), "not a folder"));
    open("General");
    EXPECT_FALSE(w->SettingGeneralAutoStart->isChecked());
    w->SettingGeneralAutoStart->click();
    Alerts::clearShown();
    QTest::mouseClick(w->SettingOK, Qt::LeftButton);
    EXPECT_EQ(lastAlert(), text("LOGIN_ITEM_ERR"));
    // When the entry cannot be written, both the file and optionState() say 0, so the saved state
    // does not claim a start at login that will not happen.
    EXPECT_EQ(configuration().value("Set Start Up Application"), QVariant(0));
    EXPECT_EQ(c->optionState().StartUpApplication, 0);
}

TEST_F(SettingsTest, AMissingConfigurationFileIsMadeAgainAtOk)
{
    open("General");
    // Removed while the window is open, so OK has to bring back the whole file before it can write
    // its own keys.
    ASSERT_TRUE(QFile::remove(Configuration::configurationFilePath()));
    setInterval(QStringLiteral("12"));
    QTest::mouseClick(w->SettingOK, Qt::LeftButton);
    const QVariantMap dict = configuration();
    EXPECT_EQ(dict.value("Refresh Interval"), QVariant(12));
    // The defaults came back with it.
    EXPECT_TRUE(dict.contains("Preselected List ID"));
}

TEST_F(SettingsTest, Screenshots)
{
    addAppliances();
    // Turns attic off so that the picture of the hub list shows both states of the switch.
    c->refreshCycle().withServers([](ServerList& live, ServerList&) { live[1]->setDeviceSearchEnable(false); });
    const QString folder = QStringLiteral(OMBREL_BUILD_DIR "/screenshots");
    QDir().mkpath(folder);
    open("General");
    // A fixed size keeps the pictures comparable from run to run.
    w->resize(620, 460);
    for (const char* pane : {"General", "ConnectedHubs", "About"}) {
        w->selectTab(QString::fromLatin1(pane));
        // Lets pending layout and paint events finish; the grab could otherwise catch the pane
        // half updated.
        QApplication::processEvents();
        EXPECT_TRUE(w->grab().save(folder + QStringLiteral("/settings-%1.png").arg(QString::fromLatin1(pane))));
    }
    QTest::mouseClick(w->SettingHubOption, Qt::LeftButton);
    o->OptionBroadcastEnable->click();
    // Filling the list directly bypasses the Add button, so the table must be reloaded by hand to
    // show the two addresses.
    c->m_BroadcastList = {"192.168.10.255", "10.1.0.255"};
    c->settings().reloadBroadcastTable();
    o->OptionIP1->setText("172");
    o->OptionIP2->setText("16");
    QApplication::processEvents();
    EXPECT_TRUE(o->grab().save(folder + QStringLiteral("/settings-broadcast.png")));
    // The broadcast window goes first, because the settings do not react while it is open. Its
    // Cancel also drops the list set above.
    QTest::mouseClick(o->OptionCancel, Qt::LeftButton);
    QTest::mouseClick(w->SettingCancel, Qt::LeftButton);
}
