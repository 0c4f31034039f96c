// The device list's data: parse, transitions over reloads, defaults, file, shares and lookups.
#include "DeviceListController.h"

#include "Configuration.h"
#include "DeviceListRules.h"
#include "DevicesTestUtil.h"
#include "FakeClock.h"
#include "LogCapture.h"
#include "PropertyList.h"
#include "QNCommon.h"
#include "QNListControllerDelegate.h"
#include "QNNASInfo.h"
#include "QNStorageServerInfo.h"
#include "QNVolumeInfo.h"
#include "TempRoot.h"

#include <QFile>
#include <QMap>

#include <gtest/gtest.h>

using namespace DevicesTest;

namespace {

constexpr uint32_t kMine = 0x0A000001;   // this machine in these tests
constexpr uint32_t kOther = 0x7F000032;  // 127.0.0.50

struct ReloadRecorder : QNListControllerDelegate {
    QString cfgFileDirectoryPath() const override { return {}; }
    bool shouldOpenSubwindow(QNListController*) override { return false; }
    void willOpenSubwindow(QWidget*) override {}
    void didOpenSubwindow(QWidget*) override {}
    void didCloseSubwindow(QWidget*) override {}
    void dataListDidReload(QNListController* sender) override { reloaded.append(sender); }
    QList<QNListController*> reloaded;
};

// A device list fed canned replies per appliance address.
class DeviceListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        list.setDelegate(&recorder);
        list.setIsMyIPAddress([](uint32_t a) { return a == kMine; });
        list.setDeviceListFetch([this](uint32_t address, QByteArray* out) {
            if (!replies.contains(address))
                return false;
            *out = replies.value(address);
            return true;
        });
        list.setDefaultPropertiesAttributes(Configuration::defaultPropertiesAttributes(false));
        list.setServerArray({box});
    }

    // One reload as a refresh pass runs it: every device marked unseen first.
    void reload(const QByteArray& bytes, bool drop = false)
    {
        replies[box->ipAddress()] = bytes;
        list.setAllDeviceStatusWithBits(0, DeviceObject::kOptionNotSeen, true);
        list.reloadDataList(drop);
    }

    // An empty saved list in root, loaded; its path.
    QString emptySavedList(const TempRoot& root)
    {
        const QString path = root.path() + "/devices.plist";
        EXPECT_TRUE(PropertyList::write(path, QVariantList()));
        list.loadDeviceListFromPath(path);
        return path;
    }

    // The saved form of the printer that reply({{}}) lists, named by the user.
    DeviceObject savedPrinter(const QString& name)
    {
        DeviceObject saved;
        saved.initWithServerObject(*box);
        QNUsbPortInfo port;
        port.setPortName("USB1");
        port.setDeviceName("Laser Printer");
        port.setVid(1208);
        port.setPid(4660);
        port.setLocationString("H1M0");
        port.setUsbClass(7);
        saved.addUsbPort(port);
        saved.setDisplayName(name);
        saved.setConnectAction(1);
        return saved;
    }

    std::shared_ptr<DeviceObject> only()
    {
        const DeviceList devices = list.devices();
        EXPECT_EQ(devices.size(), 1);
        return devices.value(0);
    }

    ReloadRecorder recorder;
    DeviceListController list;
    std::shared_ptr<ServerObject> box = appliance(2);
    QMap<uint32_t, QByteArray> replies;
};

} // namespace

TEST(USBDeviceInfoParse, EntriesAreReadWithinTheirBounds)
{
    const QByteArray one = entryBytes({.device = "Laser   Printer ", .holder = kOther, .status = 0x0400,
                                       .location = "H1M0", .usbClass = 0x1207});
    const QByteArray two = entryBytes({.port = "USB2", .device = "Disk", .location = "H2M0", .usbClass = 8});
    struct Case {
        const char* name;
        QByteArray data;
        unsigned count;
        int parsed;
    };
    const QByteArray longName = QByteArray(64, 'N') + '\0' + "Disk" + '\0' + QByteArray(32, '\0');
    const Case cases[] = {
        {"count 0", one, 0, 0},
        {"two entries, trailing bytes ignored", one + two + "trailing", 2, 2},
        {"count beyond the data", one + two, 5, 2},
        {"entry cut inside its block", one + two.left(two.size() - 1), 2, 1},
        {"entry cut inside its name", one + QByteArray("USB2"), 2, 1},
        {"name without NUL in 64 bytes", longName, 1, 0},
        {"empty data", QByteArray(), 3, 0},
    };
    for (const Case& c : cases) {
        const QList<USBDeviceInfo> infos = USBDeviceInfo::parseList(
            reinterpret_cast<const uint8_t*>(c.data.constData()), size_t(c.data.size()), c.count);
        EXPECT_EQ(infos.size(), c.parsed) << c.name;
    }
    const QList<USBDeviceInfo> infos =
        USBDeviceInfo::parseList(reinterpret_cast<const uint8_t*>(one.constData()), size_t(one.size()), 1);
    ASSERT_EQ(infos.size(), 1);
    EXPECT_STREQ(infos[0].portName, "USB1");
    EXPECT_STREQ(infos[0].deviceName, "Laser Printer");
    EXPECT_EQ(infos[0].connectedIp, kOther);
    EXPECT_EQ(infos[0].statusBit, 0x0400);
    EXPECT_EQ(infos[0].vid, 1208);
    EXPECT_EQ(infos[0].pid, 4660);
    EXPECT_EQ(infos[0].usbClass, 7) << "only the low byte of the class counts";
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(infos[0].location), 4), "H1M0");
}

TEST(USBDeviceInfoParse, SecondaryInterfaces)
{
    struct Case {
        QByteArray location;
        uint8_t classByte;
        bool secondary;
    };
    const Case cases[] = {
        {"H1M0", 7, false}, {"H1M1", 7, true}, {"H1", 7, false}, {"H1M0M2", 7, true},
        {QByteArray(15, 'x') + 'M', '0', false}, {QByteArray(15, 'x') + 'M', 7, true},
    };
    for (const Case& c : cases) {
        USBDeviceInfo info;
        memcpy(info.location, c.location.constData(), size_t(c.location.size()));
        info.usbClass = int16_t(c.classByte);
        EXPECT_EQ(DeviceListController::checkChildrenInterface(info), c.secondary) << c.location.constData();
    }
}

TEST_F(DeviceListTest, StatusComesFromTheHolder)
{
    reload(reply({{.port = "USB1", .holder = 0, .location = "H1M0"},
                  {.port = "USB2", .device = "Disk", .holder = kMine, .location = "H2M0", .usbClass = 8},
                  {.port = "USB3", .device = "Scanner", .holder = kOther, .location = "H3M0", .usbClass = 255}}));
    const DeviceList devices = list.devices();
    ASSERT_EQ(devices.size(), 3);
    EXPECT_EQ(devices[0]->connectStatus(), DeviceObject::kStatusFree);
    EXPECT_EQ(devices[1]->connectStatus(), DeviceObject::kStatusConnectedHere);
    EXPECT_EQ(devices[2]->connectStatus(), DeviceObject::kStatusConnectedElsewhere);
    EXPECT_EQ(devices[2]->serverHardwareAddressString(), box->hardwareAddressString());
    EXPECT_EQ(recorder.reloaded, (QList<QNListController*>{&list}));

    // An appliance with device search off is not asked; its devices stay unseen.
    box->setDeviceSearchEnable(false);
    list.setServerArray({box});
    reload(QByteArray(1, '\0'));
    for (const auto& d : list.devices())
        EXPECT_TRUE(d->optionStatus() & DeviceObject::kOptionNotSeen);
}

TEST_F(DeviceListTest, SecondaryInterfacesJoinTheirDevice)
{
    const Entry primary{.device = "Combo", .location = "H1M0", .usbClass = 7};
    const Entry secondary{.port = "USB1-1", .device = "Combo", .location = "H1M1", .usbClass = 8};

    // Primary first: one device with two ports at once.
    reload(reply({primary, secondary}));
    ASSERT_EQ(only()->usbPorts().size(), 2);
    EXPECT_EQ(only()->usbPorts()[1].portName(), "USB1-1");
    // Seen again: still one device, two ports.
    reload(reply({primary, secondary}));
    EXPECT_EQ(only()->usbPorts().size(), 2);
}

TEST_F(DeviceListTest, SecondaryListedFirstJoinsOnTheNextReload)
{
    const Entry primary{.device = "Combo", .location = "H1M0", .usbClass = 7};
    const Entry secondary{.port = "USB1-1", .device = "Combo", .location = "H1M1", .usbClass = 8};
    reload(reply({secondary, primary}));
    ASSERT_EQ(only()->usbPorts().size(), 1);
    EXPECT_EQ(only()->usbPorts()[0].locationString(), "H1M0");
    reload(reply({secondary, primary}));
    EXPECT_EQ(only()->usbPorts().size(), 2);
}

TEST_F(DeviceListTest, OptionBitsOverReloads)
{
    const Entry disk{.device = "Disk", .location = "H2M0", .usbClass = 8};
    const Entry printer{.port = "USB3", .device = "Printer", .location = "H3M0", .usbClass = 7};
    auto held = [](Entry e) {
        e.holder = kMine;
        return e;
    };
    struct Step {
        QByteArray reply;
        uint8_t diskStatus, diskBits, printerStatus, printerBits;
    };
    // Defaults: the disk connects on request (1) with reconnect on; the printer on a print job (2).
    const Step steps[] = {
        {reply({held(disk), held(printer)}), 2, 0, 2, 0},
        {reply({disk, printer}), 1, DeviceObject::kOptionLostWhileHeld, 1, DeviceObject::kOptionLostWhileHeld},
        {reply({disk, printer}), 1, DeviceObject::kOptionAutoConnectPending, 1, 0},
        {reply({disk, printer}), 1, DeviceObject::kOptionAutoConnectPending, 1, 0},
    };
    int n = 0;
    for (const Step& s : steps) {
        reload(s.reply);
        const DeviceList devices = list.devices();
        ASSERT_EQ(devices.size(), 2);
        EXPECT_EQ(devices[0]->connectStatus(), s.diskStatus) << "step " << n;
        EXPECT_EQ(devices[0]->optionStatus(), s.diskBits) << "step " << n;
        EXPECT_EQ(devices[1]->connectStatus(), s.printerStatus) << "step " << n;
        EXPECT_EQ(devices[1]->optionStatus(), s.printerBits) << "step " << n;
        ++n;
    }
}

TEST_F(DeviceListTest, DefaultsForNewDevices)
{
    struct Case {
        bool autoConnect;
        Entry entry;
        int type;
        int connectAction;
        uint8_t bits;
    };
    const Case cases[] = {
        {false, {.device = "Printer", .usbClass = 7}, DeviceObject::kTypePrinter, 2, 0},
        {false, {.device = "Disk", .usbClass = 8}, DeviceObject::kTypeStorage, 1, 0},
        {true, {.device = "Printer", .usbClass = 7}, DeviceObject::kTypePrinter, 0, DeviceObject::kOptionAutoConnectPending},
        {true, {.device = "Disk", .usbClass = 8}, DeviceObject::kTypeStorage, 0, DeviceObject::kOptionAutoConnectPending},
    };
    for (const Case& c : cases) {
        DeviceListController fresh;
        fresh.setIsMyIPAddress([](uint32_t) { return false; });
        fresh.setDefaultPropertiesAttributes(Configuration::defaultPropertiesAttributes(c.autoConnect));
        fresh.setServerArray({box});
        const QByteArray bytes = reply({c.entry});
        fresh.setDeviceListFetch([&bytes](uint32_t, QByteArray* out) {
            *out = bytes;
            return true;
        });
        fresh.reloadDataList(false);
        const DeviceList devices = fresh.devices();
        ASSERT_EQ(devices.size(), 1);
        const auto& d = devices[0];
        EXPECT_EQ(d->deviceType(), c.type) << c.entry.device.constData();
        EXPECT_EQ(d->connectAction(), c.connectAction) << c.entry.device.constData() << " " << c.autoConnect;
        EXPECT_EQ(d->optionStatus(), c.bits) << c.entry.device.constData() << " " << c.autoConnect;
        EXPECT_EQ(d->illegalDisconnectAction(), 1);
        EXPECT_FALSE(d->autoApplicationLaunch());
        EXPECT_TRUE(d->isPropertiesInitiated());
        EXPECT_EQ(d->displayName(), QString::fromLatin1(c.entry.device));
    }
    reload(reply({{.device = "Scan/Print:Box\\2"}}));
    EXPECT_EQ(only()->displayName(), "Scan Print Box 2");
}

TEST_F(DeviceListTest, DropRemovesFromTheLiveListOnlyAndTheFileKeepsIt)
{
    TempRoot root;
    const QString path = root.path() + "/com.torvak.deviceslist.plist";
    ASSERT_TRUE(PropertyList::write(path, QVariantList()));
    list.loadDeviceListFromPath(path);
    reload(reply({{.port = "USB1", .location = "H1M0"}, {.port = "USB2", .device = "Disk", .location = "H2M0"}}));
    ASSERT_EQ(list.devices().size(), 2);

    reload(reply({{.port = "USB1", .location = "H1M0"}}), false);
    EXPECT_EQ(list.devices().size(), 2) << "the periodic refresh keeps unseen devices";
    reload(reply({{.port = "USB1", .location = "H1M0"}}), true);
    EXPECT_EQ(list.devices().size(), 1);
    EXPECT_EQ(list.deviceFileArray().size(), 2);

    ASSERT_TRUE(list.saveDeviceListToFile());
    const QVariantList saved = PropertyList::read(path).toList();
    ASSERT_EQ(saved.size(), 2);
    EXPECT_EQ(saved[1].toMap().value("Port Name"), "USB2");

    // Read back, the saved devices are found again as the same objects the file gave.
    DeviceListController again;
    again.setIsMyIPAddress([](uint32_t) { return false; });
    again.setServerArray({box});
    again.loadDeviceListFromPath(path);
    const DeviceList file = again.deviceFileArray();
    ASSERT_EQ(file.size(), 2);
    EXPECT_EQ(file[0]->portName(), "USB1");
    EXPECT_EQ(file[1]->displayName(), "Disk");
    EXPECT_EQ(file[1]->serverHardwareAddressString(), box->hardwareAddressString());
    const QByteArray bytes = reply({{.port = "USB2", .device = "Disk", .location = "H2M0"}});
    again.setDeviceListFetch([&bytes](uint32_t, QByteArray* out) {
        *out = bytes;
        return true;
    });
    again.reloadDataList(false);
    ASSERT_EQ(again.devices().size(), 1);
    EXPECT_EQ(again.devices()[0], file[1]);
}

TEST_F(DeviceListTest, ASavedDeviceMissingAPropertyGetsAllDefaults)
{
    TempRoot root;
    const QString path = root.path() + "/devices.plist";
    const DeviceObject saved = savedPrinter("My printer");
    QVariantMap dict = saved.description();
    dict.remove("PSet Use Application Quit");
    ASSERT_TRUE(PropertyList::write(path, QVariantList{dict}));
    list.loadDeviceListFromPath(path);
    reload(reply({{}}));
    EXPECT_EQ(only()->displayName(), "Laser Printer");
    EXPECT_EQ(only()->connectAction(), 2);
    EXPECT_EQ(only(), list.deviceFileArray().value(0));
}

TEST_F(DeviceListTest, FileThatIsMissingOrUnreadable)
{
    TempRoot root;
    const QString path = root.path() + "/devices.plist";

    // Missing: no saved list, nothing written.
    list.loadDeviceListFromPath(path);
    reload(reply({{}}));
    EXPECT_FALSE(list.hasDeviceFileArray());
    EXPECT_FALSE(list.saveDeviceListToFile());
    EXPECT_FALSE(QFile::exists(path));

    // Not an array: kept aside first, then an empty list that is written back.
    ASSERT_TRUE(writeTestFile(path, "not a property list"));
    DeviceListController junk;
    junk.loadDeviceListFromPath(path);
    EXPECT_TRUE(junk.hasDeviceFileArray());
    EXPECT_EQ(readTestFile(path + ".unreadable"), "not a property list");
    EXPECT_TRUE(junk.saveDeviceListToFile());
    EXPECT_EQ(PropertyList::read(path), QVariant(QVariantList()));

    // Cannot be read (a folder stands there): never replaced.
    const QString folder = root.path() + "/folder.plist";
    ASSERT_TRUE(QDir().mkpath(folder));
    DeviceListController unreadable;
    unreadable.loadDeviceListFromPath(folder);
    EXPECT_FALSE(unreadable.saveDeviceListToFile());
    EXPECT_TRUE(QFileInfo(folder).isDir());
}

TEST_F(DeviceListTest, AnUnreadableListIsLoggedOnceAndKnownUntilItReadsAgain)
{
    LogCapture log;
    const QString mac = box->hardwareAddressString();
    QByteArray truncated = reply({{.port = "USB1", .location = "H1M0"}, {.port = "USB2", .location = "H2M0"}});
    truncated.chop(10);
    struct Step {
        QByteArray bytes;
        bool unreadable;
        int logLines; // "cannot be read" lines so far
    } steps[] = {
        {reply({{.port = "USB1", .location = "H1M0"}}), false, 0},
        {truncated, true, 1},
        // The same fault over further passes is not logged again.
        {truncated, true, 1},
        {QByteArray(), true, 1}, // an answer without even its count
        {reply({{.port = "USB1", .location = "H1M0"}}), false, 1},
        {truncated, true, 2},
    };
    for (const Step& step : steps) {
        reload(step.bytes);
        EXPECT_EQ(list.isDeviceListUnreadable(mac), step.unreadable) << step.bytes.size();
        int lines = 0;
        for (const QString& line : log.lines())
            lines += line.contains("cannot be read") && line.contains(mac);
        EXPECT_EQ(lines, step.logLines) << step.bytes.size();
    }
    EXPECT_TRUE(log.contains("can be read again"));
    // An appliance that does not answer at all is not said to send an unreadable list.
    replies.remove(box->ipAddress());
    list.reloadDataList(false);
    EXPECT_TRUE(list.isDeviceListUnreadable(mac)) << "no answer changes nothing";
    EXPECT_FALSE(list.isDeviceListUnreadable(appliance(9)->hardwareAddressString()));
}

TEST_F(DeviceListTest, TheSavedListForgetsOldDevicesWithoutSettingsOfTheUsers)
{
    FakeClock clock(1700000000);
    FakeClock::Scope scope(clock);
    TempRoot root;
    const QString path = emptySavedList(root);
    // Four devices seen now; one of them gets a name of the user's, one a printer set-up.
    reload(reply({{.port = "USB1", .device = "Plain", .location = "H1M0"},
                  {.port = "USB2", .device = "Renamed", .location = "H2M0"},
                  {.port = "USB3", .device = "Printer", .location = "H3M0"},
                  {.port = "USB4", .device = "Still here", .location = "H4M0"}}));
    ASSERT_EQ(list.deviceFileArray().size(), 4);
    list.deviceFileArray()[1]->setDisplayName("Our disk");
    list.deviceFileArray()[2]->setPrinterURI("ipp://localhost/printers/p");
    ASSERT_TRUE(list.saveDeviceListToFile());

    // 91 days later only the fourth is listed; the first has no setting of the user's.
    clock.setWallSeconds(1700000000 + 91 * 24 * 3600);
    reload(reply({{.port = "USB4", .device = "Still here", .location = "H4M0"}}), true);
    ASSERT_TRUE(list.saveDeviceListToFile());
    QStringList names;
    for (const QVariant& d : PropertyList::read(path).toList()) {
        names << d.toMap().value("PSet User Custom Device Name").toString();
        EXPECT_EQ(d.toMap().value("Last Seen Date").typeId(), QMetaType::QDateTime);
    }
    EXPECT_EQ(names, QStringList({"Our disk", "Printer", "Still here"}));

    // Read back, the dates hold: the user's devices stay however long they are away, and a
    // device seen lately is kept.
    clock.setWallSeconds(1700000000 + 400 * 24 * 3600);
    DeviceListController again;
    again.setDefaultPropertiesAttributes(Configuration::defaultPropertiesAttributes(false));
    again.loadDeviceListFromPath(path);
    EXPECT_EQ(again.pruneDeviceFileArray(), 1);
    ASSERT_EQ(again.deviceFileArray().size(), 2);
    EXPECT_EQ(again.deviceFileArray()[0]->displayName(), "Our disk");

    // A list from before the dates were kept counts as seen when it is read.
    QVariantList undated = PropertyList::read(path).toList();
    for (QVariant& d : undated) {
        QVariantMap m = d.toMap();
        m.remove("Last Seen Date");
        d = m;
    }
    ASSERT_TRUE(PropertyList::write(path, undated));
    DeviceListController old;
    old.setDefaultPropertiesAttributes(Configuration::defaultPropertiesAttributes(false));
    old.loadDeviceListFromPath(path);
    EXPECT_EQ(old.pruneDeviceFileArray(), 0);
}

TEST_F(DeviceListTest, ManyDevicesWithoutSettingsAreCappedLongestUnseenFirst)
{
    FakeClock clock(1700000000);
    FakeClock::Scope scope(clock);
    TempRoot root;
    const QString path = emptySavedList(root);
    // Batches of 16 devices, a minute apart; two batches too many.
    const int total = DeviceListController::kMaxSavedDevices + 32;
    for (int batch = 0; batch < total / 16; ++batch) {
        QByteArray bytes(1, char(16));
        for (int i = 0; i < 16; ++i) {
            const QByteArray location = "H" + QByteArray::number(batch * 16 + i) + "M0";
            bytes += entryBytes({.port = "USB" + QByteArray::number(i), .device = "Disk", .location = location});
        }
        clock.setWallSeconds(1700000000 + batch * 60);
        reload(bytes, true);
    }
    ASSERT_EQ(list.deviceFileArray().size(), total);
    ASSERT_TRUE(list.saveDeviceListToFile());
    const DeviceList kept = list.deviceFileArray();
    EXPECT_EQ(kept.size(), DeviceListController::kMaxSavedDevices);
    // The longest unseen went; the ones listed now stay whatever the count.
    EXPECT_EQ(kept.first()->locationString(), "H32M0");
    for (const std::shared_ptr<DeviceObject>& d : list.devices())
        EXPECT_TRUE(kept.contains(d));
}

TEST_F(DeviceListTest, ALargeSavedListIsReadAndItsSettingsStillApply)
{
    TempRoot root;
    const QString path = root.path() + "/devices.plist";
    DeviceObject saved = savedPrinter("The office printer");
    saved.setIllegalDisconnectAction(0);
    saved.setAutoConnectPrinterName(QString());
    saved.setAutoApplicationLaunch(false);
    saved.setAutoApplicationLaunchPath(QString());
    saved.setAutoDisconnectWhenAppTerminate(false);
    // Beyond the size of other property lists, as years of runs against a large appliance make it.
    QVariantMap padding = saved.description();
    padding.insert("Padding", QString(PropertyList::kMaxSize, QLatin1Char('x')));
    padding.insert("Location", "H9M0");
    ASSERT_TRUE(PropertyList::write(path, QVariantList{saved.description(), padding}));
    ASSERT_GT(QFileInfo(path).size(), PropertyList::kMaxSize);

    list.loadDeviceListFromPath(path);
    EXPECT_FALSE(QFile::exists(path + ".unreadable"));
    reload(reply({{}}));
    EXPECT_EQ(only()->displayName(), "The office printer");
    EXPECT_EQ(only()->connectAction(), 1);
    ASSERT_TRUE(list.saveDeviceListToFile());
    EXPECT_LT(QFileInfo(path).size(), 64 * 1024);
}

TEST_F(DeviceListTest, AHeaderSortOfTheListHoldsThroughReloads)
{
    const QByteArray bytes = reply({{.port = "USB1", .device = "Bravo", .location = "H1M0"},
                                    {.port = "USB2", .device = "alpha", .location = "H2M0"},
                                    {.port = "USB3", .device = "Charlie", .location = "H3M0"}});
    reload(bytes);
    auto names = [this] {
        QStringList out;
        for (const auto& d : list.devices())
            out << d->displayName();
        return out;
    };
    list.sortDeviceArray(false, DeviceListRules::kSortName);
    EXPECT_EQ(names(), QStringList({"Charlie", "Bravo", "alpha"}));
    reload(bytes);
    reload(bytes, true);
    EXPECT_EQ(names(), QStringList({"Charlie", "Bravo", "alpha"}));
    // A device new to the list joins at the end; the next header click sorts it in.
    reload(reply({{.port = "USB1", .device = "Bravo", .location = "H1M0"},
                  {.port = "USB2", .device = "alpha", .location = "H2M0"},
                  {.port = "USB3", .device = "Charlie", .location = "H3M0"},
                  {.port = "USB4", .device = "Delta", .location = "H4M0"}}));
    EXPECT_EQ(names(), QStringList({"Charlie", "Bravo", "alpha", "Delta"}));
}

TEST_F(DeviceListTest, NamesWithControlCharactersOrNoneAtAllShowPrintably)
{
    reload(reply({{.port = "USB1", .device = QByteArray("Evil[31m"), .location = "H1M0"},
                  {.port = "USB2", .device = QByteArray(" 	 "), .location = "H2M0"}}));
    const DeviceList devices = list.devices();
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0]->displayName(), "Ev il [31m");
    EXPECT_EQ(devices[1]->displayName(), DeviceListRules::shownName(QString()));
    EXPECT_FALSE(devices[1]->displayName().trimmed().isEmpty());
}

TEST_F(DeviceListTest, Lookups)
{
    reload(reply({{.port = "USB1", .device = "Combo", .location = "H1M0"},
                  {.port = "USB1-1", .device = "Combo", .location = "H1M1", .usbClass = 8},
                  {.port = "USB2", .device = "Disk", .vid = 2385, .pid = 5734, .location = "H2M0", .usbClass = 8}}));
    const DeviceList devices = list.devices();
    ASSERT_EQ(devices.size(), 2);
    const QVariantMap disk{{"Hardware Address", box->hardwareAddressString()}, {"Device Name", "Disk"},
                           {"VID", 2385}, {"PID", 5734}, {"Location", "H2M0"}};
    EXPECT_EQ(list.findDeviceInArrayByDictionary(nullptr, disk), 1);
    EXPECT_EQ(list.deviceForDictionary(disk), devices[1]);
    QVariantMap wrong = disk;
    wrong["PID"] = 1;
    EXPECT_EQ(list.findDeviceInArrayByDictionary(nullptr, wrong), -1);
    wrong = disk;
    wrong["Hardware Address"] = "00:00:00:00:00:00";
    EXPECT_EQ(list.deviceForDictionary(wrong), nullptr);

    // Every port by the exact rule: a device whose second interface differs past its 'M' is
    // another device.
    DeviceObject probe = *devices[0];
    EXPECT_EQ(list.findDeviceInArray(nullptr, probe), 0);
    probe.usbPorts()[1].setLocationString("H1M2");
    EXPECT_EQ(list.findDeviceInArray(nullptr, probe), -1);
    EXPECT_EQ(list.findDeviceInArrayByUsbPort(nullptr, probe.usbPorts()[1], box->hardwareAddressString()), 0);
    EXPECT_EQ(list.findUsbPortInArray(nullptr, probe.usbPorts()[1], box->hardwareAddressString()), -1);
    EXPECT_EQ(list.findDeviceInArray(nullptr, DeviceObject()), -1);
}

TEST_F(DeviceListTest, SharesMergeIntoTheList)
{
    auto storage = std::make_shared<QNStorageServerInfo>();
    storage->setServerInformation(*box);
    auto nas = std::make_shared<QNNASInfo>();
    nas->setParent(storage);
    storage->addNas(nas);
    auto share = [&](const char* name, uint32_t used) {
        auto v = std::make_shared<QNVolumeInfo>();
        v->setSharedPath(name);
        v->setVolumeSize(1000);
        v->setUsedSize(used);
        v->setStatus(1);
        nas->addVolume(v);
        return v;
    };
    const auto music = share("music", 10);
    const auto photos = share("photos", 20);
    reload(reply({{}}));
    list.setVolumeList({music, photos});
    list.VolumeListDidChange({});
    ASSERT_EQ(list.deviceCount(), 3);
    EXPECT_EQ(volumeOf(list.deviceAtIndex(1)), music);

    // The next rebuild reports music again as a new object, photos no longer, and a new share.
    auto musicAgain = QNVolumeInfo::initWithCopy(*music);
    musicAgain->setUsedSize(500);
    nas->addVolume(musicAgain);
    const auto films = share("films", 0);
    auto orphan = std::make_shared<QNVolumeInfo>();
    orphan->setSharedPath("orphan");
    list.setVolumeList({musicAgain, films, orphan});
    list.VolumeListDidChange({});
    const QList<DeviceListEntry> rows = list.deviceArray();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_TRUE(deviceOf(rows[0]));
    EXPECT_EQ(volumeOf(rows[1]), music) << "updated in place";
    EXPECT_EQ(music->usedSize(), 500u);
    EXPECT_EQ(volumeOf(rows[2]), films);
}

TEST(QNVolumeInfoRecords, ParentsAndDefaults)
{
    QNVolumeInfo lone;
    lone.setLabelWithCString("\xff\xfe bad");
    EXPECT_EQ(lone.label(), "LANBACKUP_DEFAULT_NAME") << "no strings table here: the key shows";
    EXPECT_EQ(lone.serverHostName(), " ");
    EXPECT_EQ(lone.serverIpAddressString(), " ");
    EXPECT_FALSE(lone.serverEthAddress());

    auto storage = std::make_shared<QNStorageServerInfo>();
    storage->setServerInformation(*DevicesTest::appliance(3));
    auto nas = std::make_shared<QNNASInfo>();
    nas->setParent(storage);
    auto v = std::make_shared<QNVolumeInfo>();
    v->setLabel("Data");
    v->setSharedPath("share");
    nas->addVolume(v);
    storage->addNas(nas);
    EXPECT_EQ(v->serverIpAddressString(), "127.0.0.3");
    EXPECT_EQ(v->serverHostName(), "OMBREL-3");
    EXPECT_EQ(storage->numberOfVolumes(), 1);
    EXPECT_EQ(storage->volumeAtIndex(0), v);
    EXPECT_EQ(storage->volumeAtIndex(1), nullptr);

    auto copy = QNNASInfo::initWithCopy(*nas);
    ASSERT_EQ(copy->volumes().size(), 1);
    EXPECT_EQ(copy->volumes()[0]->parent(), copy);
    EXPECT_EQ(copy->volumes()[0]->label(), "Data");
    storage.reset();
    EXPECT_EQ(v->serverHostName(), " ") << "a disk does not keep its appliance alive";
    nas.reset();
    EXPECT_EQ(v->parent(), nullptr) << "a share does not keep its disk alive";
}
