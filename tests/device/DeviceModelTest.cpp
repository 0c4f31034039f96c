/*
 * Tests the server, device and USB port records: how they classify themselves, how they turn into
 * dictionaries and back, and what they keep from damaged input. Round trips go from description()
 * through a real property-list file into initWithDictionary(), and whole objects are then
 * compared. A device dictionary holds the settings, the server fields and the first port at its
 * top level, with further ports in a nested list. Tests of the reminder fix the time zone, and
 * where the current time matters also the clock, because its text is in local time.
 */
#include "DeviceObject.h"
#include "FakeClock.h"
#include "PropertyList.h"
#include "ServerObject.h"
#include "TempRoot.h"
#include "TimeZoneScope.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include <cstdlib>
#include <ctime>

namespace {

// Sets the three port fields that the classification cases vary: interface class, device name and
// status bits.
QNUsbPortInfo port(uint16_t usbClass, const char* name = "", uint16_t status = 0)
{
    QNUsbPortInfo p;
    p.setUsbClass(usbClass);
    p.setDeviceName(QString::fromLatin1(name));
    p.setStatusBit(status);
    return p;
}

QByteArray bytes(std::initializer_list<uint8_t> list)
{
    QByteArray b;
    for (uint8_t v : list)
        b.append(static_cast<char>(v));
    return b;
}

const uint8_t kMac[6] = {0x00, 0x1b, 0xc2, 0x0a, 0xff, 0x01};

ServerObject sampleServer()
{
    ServerObject s;
    // Addresses are held as numbers with the first octet in the highest byte: 0xC0, 0xA8, 0x01,
    // 0x14 is 192, 168, 1, 20.
    s.setIPAddress(0xC0A80114); // 192.168.1.20
    s.setHardwareAddress(kMac);
    s.setHostName(QStringLiteral("Ombrel-Hub"));
    s.setMachineType(QStringLiteral("UH-4"));
    s.setVersionString(QStringLiteral("1.20"));
    s.setDeviceSearchEnable(true);
    return s;
}

// Builds a device whose ports all differ in name, status, product and location, so a port that is
// lost, swapped or repeated in a round trip shows up in the comparison.
DeviceObject sampleDevice(int ports)
{
    DeviceObject d;
    d.initWithServerObject(sampleServer());
    for (int i = 0; i < ports; ++i) {
        QNUsbPortInfo p;
        p.setPortName(QStringLiteral("usb%1").arg(i));
        p.setDeviceName(QStringLiteral("Printer part %1").arg(i));
        // Only the last port is held, by 10.0.1.5. With one port that is port 0; with three, ports
        // 0 and 1 stay free and the address has to be found on port 2.
        p.setConnectedIp(i == ports - 1 ? 0x0A000105 : 0);
        p.setStatusBit(static_cast<uint16_t>(0x0100 + i));
        p.setVid(0x04b8);
        p.setPid(static_cast<uint16_t>(0x0800 + i));
        p.setLocationString(QStringLiteral("H12M%1").arg(i));
        // One port gives a plain printer, and more ports give class 7 followed by class 8, which
        // classifies as multifunction.
        p.setUsbClass(i == 0 ? 7 : 8);
        d.addUsbPort(p);
    }
    d.setDisplayName(QStringLiteral("Office printer \u00e9"));
    d.setConnectAction(2);
    d.setIllegalDisconnectAction(1);
    d.setAutoConnectPrinterName(QStringLiteral("Office_Queue"));
    d.setAutoApplicationLaunch(true);
    d.setAutoApplicationLaunchPath(QStringLiteral("/usr/bin/scanapp"));
    d.setAutoDisconnectWhenAppTerminate(false);
    d.setPrinterURI(QStringLiteral("ombrelusb://192.168.1.20/usb0"));
    // The type is worked out from the ports, so this has to come after the loop that adds them.
    d.fixDeviceType();
    return d;
}

// Writes the dictionary to a property-list file and reads it back.
QVariantMap throughFile(const QVariantMap& dict, const QString& folder)
{
    const QString path = folder + QStringLiteral("/list.plist");
    QString error;
    // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
    // function that returns a map.
    EXPECT_TRUE(PropertyList::write(path, QVariantList{dict}, 0600, &error)) << error.toStdString();
    const QVariantList back = PropertyList::read(path, &error).toList();
    EXPECT_EQ(back.size(), 1) << error.toStdString();
    // value(0) yields an empty map if reading failed, so the caller's comparisons fail without an
    // out-of-range access.
    return back.value(0).toMap();
}

} // namespace

TEST(DeviceModelTest, FixDeviceTypeClassifiesByPorts)
{
    // The table fixes the precedence. A printer together with another port is multifunction, in
    // either order. Without a printer, a port name containing "scan" in any letter case gives
    // imaging, ahead of the isochronous status bit 0x0400; isochronous goes before audio, and both
    // audio and storage go before HID. Class 9 and a vendor port with neither mark fall to
    // "other".
    struct Case {
        const char* what;
        QList<QNUsbPortInfo> ports;
        int type;
    } cases[] = {
        {"no port", {}, DeviceObject::kTypeOther},
        {"audio", {port(1)}, DeviceObject::kTypeAudio},
        {"hid", {port(3)}, DeviceObject::kTypeHID},
        {"still image", {port(6)}, DeviceObject::kTypeImaging},
        {"printer", {port(7)}, DeviceObject::kTypePrinter},
        {"storage", {port(8)}, DeviceObject::kTypeStorage},
        {"vendor named scanner", {port(255, "Flatbed SCANNER")}, DeviceObject::kTypeImaging},
        {"vendor isochronous", {port(255, "Cam", 0x0400)}, DeviceObject::kTypeIsochronous},
        {"scan beats isochronous", {port(255, "scan cam", 0x0400)}, DeviceObject::kTypeImaging},
        {"class 9", {port(9)}, DeviceObject::kTypeOther},
        {"printer and storage", {port(7), port(8)}, DeviceObject::kTypeMultifunction},
        {"storage and hid", {port(8), port(3)}, DeviceObject::kTypeStorage},
        {"vendor pair with scanner", {port(255), port(255, "Scanner")}, DeviceObject::kTypeImaging},
        {"printer ends the scan", {port(7), port(255, "scanner")}, DeviceObject::kTypeMultifunction},
        {"scanner before printer", {port(255, "scanner"), port(7)}, DeviceObject::kTypeMultifunction},
        {"vendor isochronous pair", {port(255, "", 0x0400), port(1)}, DeviceObject::kTypeIsochronous},
        {"audio and hid", {port(3), port(1)}, DeviceObject::kTypeAudio},
        {"hid pair", {port(3), port(3)}, DeviceObject::kTypeHID},
        {"vendor without flag", {port(255), port(9)}, DeviceObject::kTypeOther},
        {"named scanner of class 8", {port(8, "scan disk"), port(3)}, DeviceObject::kTypeImaging},
    };
    for (const Case& c : cases) {
        DeviceObject d;
        for (const QNUsbPortInfo& p : c.ports)
            d.addUsbPort(p);
        // Starting from a value that matches no type shows that fixDeviceType() really assigns
        // one, also for a device without ports.
        d.setDeviceType(99);
        d.fixDeviceType();
        EXPECT_EQ(d.deviceType(), c.type) << c.what;
        // This depends on the numeric order of the type constants: every type up to kTypePrinter
        // counts as a printer, so renumbering them changes isPrinter().
        EXPECT_EQ(d.isPrinter(), c.type <= DeviceObject::kTypePrinter) << c.what;
    }
}

TEST(DeviceModelTest, PortAccessorsOptionBitsAndPropertyMask)
{
    // With no ports at all, the accessors must return neutral values instead of reading a first
    // port that does not exist.
    DeviceObject empty;
    EXPECT_EQ(empty.portName(), QString());
    EXPECT_EQ(empty.connectedIp(), 0u);
    EXPECT_EQ(empty.usbClass(), 0);
    EXPECT_FALSE(empty.isIsochDevice());
    EXPECT_EQ(empty.setPropertyMask(), 0);

    DeviceObject d = sampleDevice(2);
    EXPECT_EQ(d.portName(), QStringLiteral("usb0"));
    EXPECT_EQ(d.usbClass(), 7);
    EXPECT_EQ(d.locationString(), QStringLiteral("H12M0"));
    // Port 0 is free, the second interface is held elsewhere.
    EXPECT_EQ(d.usbPorts().first().connectedIp(), 0u);
    // Name, class and location come from the first port, but connectedIp() goes past a free port
    // to the one that is held.
    EXPECT_EQ(d.connectedIp(), 0x0A000105u);
    EXPECT_FALSE(d.isIsochDevice());
    // usbPorts() gives access to the device's own list, so this edit changes the device. The flag
    // is found although it sits on the second port.
    d.usbPorts()[1].setStatusBit(0x0400);
    EXPECT_TRUE(d.isIsochDevice());

    d.setOptionStatus(DeviceObject::kOptionNotSeen);
    d.setOptionStatus(DeviceObject::kOptionAutoConnectPending);
    // Option bits accumulate: 0x01 and 0x04 make 0x05. Passing 0 therefore changes nothing, and
    // bits go away only through removeOptionStatus().
    EXPECT_EQ(d.optionStatus(), 0x05);
    d.setOptionStatus(0);
    EXPECT_EQ(d.optionStatus(), 0x05);
    d.removeOptionStatus(DeviceObject::kOptionNotSeen);
    EXPECT_EQ(d.optionStatus(), 0x04);
    d.removeOptionStatus(0xFF);
    EXPECT_EQ(d.optionStatus(), 0);

    // Each setter sets its bit, value changed or not; all seven make the device initiated.
    DeviceObject p;
    p.setDisplayName(QString());
    p.setConnectAction(0);
    p.setIllegalDisconnectAction(0);
    p.setAutoConnectPrinterName(QString());
    p.setAutoApplicationLaunch(false);
    p.setAutoApplicationLaunchPath(QString());
    // Six setters give the six low bits, 0x3F. The seventh adds 0x40 to make 0x7F, and only then
    // does the device count as initiated.
    EXPECT_EQ(p.setPropertyMask(), 0x3F);
    EXPECT_FALSE(p.isPropertiesInitiated());
    p.setAutoDisconnectWhenAppTerminate(false);
    EXPECT_EQ(p.setPropertyMask(), 0x7F);
    EXPECT_TRUE(p.isPropertiesInitiated());

    QNUsbPortInfo longLocation;
    longLocation.setLocationStringWithCString("H0123456789ABCDEFGHIJ");
    // The 21 characters passed in are cut to 16.
    EXPECT_EQ(longLocation.locationString(), QStringLiteral("H0123456789ABCDE"));
}

TEST(DeviceModelTest, ServerSavesAndLoadsTheSameRecord)
{
    TempRoot root;
    const ServerObject s = sampleServer();
    const QVariantMap d = s.description();
    // The address is stored lowest byte first, so 0xC0A80114 becomes 14 01 A8 C0. The hardware
    // address keeps its byte order.
    EXPECT_EQ(d.value(QStringLiteral("IP Address")).toByteArray(), bytes({0x14, 0x01, 0xA8, 0xC0}));
    EXPECT_EQ(d.value(QStringLiteral("Hardware Address")).toString(), QStringLiteral("00:1b:c2:0a:ff:01"));
    EXPECT_EQ(d.value(QStringLiteral("Mac Address")).toByteArray(), bytes({0x00, 0x1b, 0xc2, 0x0a, 0xff, 0x01}));
    // The stored text has the reverse sense: "0" means that the search is enabled, and "1", as
    // checked below, that it is disabled.
    EXPECT_EQ(d.value(QStringLiteral("Is Enabled of Device Search")).toString(), QStringLiteral("0"));
    EXPECT_EQ(d.value(QStringLiteral("NIC Version")).toString(), QStringLiteral("1.20"));
    EXPECT_EQ(s.ipAddressString(), QStringLiteral("192.168.1.20"));

    ServerObject back;
    // Both values are set before loading to show that initWithDictionary() resets run-time state
    // and does not merge into what the object held.
    back.setImplementedCommand(0x07);
    back.setUpdating(true);
    back.initWithDictionary(throughFile(d, root.path()));
    EXPECT_EQ(back, s);
    EXPECT_EQ(back.implementedCommand(), 0);
    EXPECT_FALSE(back.isUpdating());

    ServerObject off = s;
    off.setDeviceSearchEnable(false);
    EXPECT_EQ(off.description().value(QStringLiteral("Is Enabled of Device Search")).toString(), QStringLiteral("1"));

    ServerObject features;
    // Two of the feature bits are set, so the query for the third must stay false.
    features.setImplementedCommand(ServerObject::kCommandLanBackup | ServerObject::kCommandPictureShare);
    EXPECT_TRUE(features.lanBackupEnabled());
    EXPECT_FALSE(features.wanBackupEnabled());
    EXPECT_TRUE(features.pictureShareEnabled());
}

TEST(DeviceModelTest, ServerLoadsWhatIsSoundFromADamagedDictionary)
{
    const QVariantMap hostile{
        {QStringLiteral("IP Address"), bytes({0x14, 0x01, 0xA8})},              // short
        {QStringLiteral("Mac Address"), QStringLiteral("00:1b:c2:0a:ff:01")},   // wrong type
        {QStringLiteral("Host Name"), qint64(7)},                                 // wrong type
        {QStringLiteral("Machine Type"), QStringLiteral("UH-4")},
        {QStringLiteral("NIC Version"), QVariantList{}},
        {QStringLiteral("Is Enabled of Device Search"), true},                   // not a text
    };
    // Each entry is judged by itself: a bad one is passed over and its field keeps the default,
    // while the sound machine type still loads. Comparing with a fresh object that has only this
    // field set covers all the rejected entries at once.
    ServerObject s;
    s.initWithDictionary(hostile);
    ServerObject expected;
    expected.setMachineType(QStringLiteral("UH-4"));
    EXPECT_EQ(s, expected);

    // Longer data: the first bytes count.
    ServerObject l;
    l.initWithDictionary({{QStringLiteral("IP Address"), bytes({0x02, 0x01, 0x00, 0x0A, 0xEE})},
                          {QStringLiteral("Mac Address"), bytes({1, 2, 3, 4, 5, 6, 7, 8})}});
    // Four address bytes are used and the trailing 0xEE is ignored; likewise six of the eight
    // hardware address bytes.
    EXPECT_EQ(l.ipAddress(), 0x0A000102u);
    EXPECT_EQ(l.hardwareAddressString(), QStringLiteral("01:02:03:04:05:06"));
}

TEST(DeviceModelTest, DeviceRoundTripsThroughTheFile)
{
    TempRoot root;
    // One port covers the layout without a nested list; three cover the first port at the top
    // level plus two nested ones.
    for (int ports : {1, 3}) {
        DeviceObject d = sampleDevice(ports);
        d.autoConfigReminderAddTimeIntervalNow(3600);
        // From here on, run-time values are moved off their defaults, so the comparison below
        // would notice any that came back from the file.
        d.setVDControlDictionary(QVariantMap{{QStringLiteral("x"), 1}});
        d.setSelected(true);
        d.setConnectStatus(DeviceObject::kStatusConnectedHere);
        d.setOptionStatus(DeviceObject::kOptionNotSeen);
        d.setNeedKeepAliveProcess(true);

        const QVariantMap saved = d.description();
        // The nested list is left out altogether for a single port. Reading the missing key gives
        // an empty list, so the size check still holds with 0.
        EXPECT_EQ(saved.contains(QStringLiteral("Interfaces")), ports > 1);
        EXPECT_EQ(saved.value(QStringLiteral("Interfaces")).toList().size(), ports - 1);
        // The first byte is the connection status and the second the option bits, where
        // kOptionNotSeen is 1. This entry and the selection are written, yet loading ignores both.
        EXPECT_EQ(saved.value(QStringLiteral("Status")).toByteArray(), bytes({2, 1}));
        EXPECT_EQ(saved.value(QStringLiteral("isSelected")).toBool(), true);

        DeviceObject back;
        back.initWithDictionary(throughFile(saved, root.path()));
        // What the file does not carry: selection, states, host name, keep-alive, drive dictionary.
        DeviceObject expected = d;
        // The expected object starts as a full copy and is stripped of the unsaved parts one by
        // one. A new field that is compared but not saved has to be reset here as well.
        expected.setSelected(false);
        expected.setConnectStatus(0);
        expected.removeOptionStatus(0xFF);
        expected.setServerHostName(QString());
        expected.setNeedKeepAliveProcess(false);
        expected.setVDControlDictionary(std::nullopt);
        EXPECT_EQ(back, expected) << ports;
        EXPECT_TRUE(back.isPropertiesInitiated());
        ASSERT_EQ(back.usbPorts().size(), ports);
        for (int i = 0; i < ports; ++i)
            EXPECT_EQ(back.usbPorts().at(i).portName(), QStringLiteral("usb%1").arg(i));
        EXPECT_EQ(back.connectedIp(), 0x0A000105u);
        // Class 7 alone is a printer; 7, 8, 8 is multifunction.
        EXPECT_EQ(back.deviceType(), ports == 1 ? DeviceObject::kTypePrinter : DeviceObject::kTypeMultifunction);
    }
}

TEST(DeviceModelTest, DeviceLoadsAHandWrittenDictionary)
{
    const QVariantMap secondPort{
        {QStringLiteral("Port Name"), QStringLiteral("usb1")},
        {QStringLiteral("Device Name"), QStringLiteral("Scanner unit")},
        {QStringLiteral("Connected IP"), bytes({0x05, 0x01, 0x00, 0x0A})},
        {QStringLiteral("Status Bit"), bytes({0x00, 0x04})},
        {QStringLiteral("Interface Class"), qint64(255)},
        {QStringLiteral("IP Address"), bytes({9, 9, 9, 9})}, // only the top level counts
    };
    // The top level mixes settings, first port and server fields. It also holds entries that a
    // load must ignore: the host name, the hardware address text, the status bytes and the
    // selection.
    const QVariantMap dict{
        {QStringLiteral("PSet User Custom Device Name"), QStringLiteral("Hall MFP")},
        {QStringLiteral("PSet Auto Printing Printer Name"), QStringLiteral("Hall")},
        {QStringLiteral("PSet Use Application Name"), QStringLiteral("/opt/scan/bin/scan")},
        {QStringLiteral("PSet Connect Action"), QStringLiteral("1")},
        {QStringLiteral("PSet Lost Connect Action"), QStringLiteral("0")},
        {QStringLiteral("PSet Use Application"), QStringLiteral("0")},
        {QStringLiteral("PSet Use Application Quit"), QStringLiteral("1")},
        {QStringLiteral("Printer Driver URI"), QStringLiteral("ombrelusb://10.0.1.2/usb0")},
        {QStringLiteral("Printer Config Reminder"), QDateTime(QDate(2008, 5, 1), QTime(5, 30), QTimeZone::utc())},
        {QStringLiteral("Port Name"), QStringLiteral("usb0")},
        {QStringLiteral("Device Name"), QStringLiteral("Hall printer")},
        {QStringLiteral("Connected IP"), bytes({0, 0, 0, 0})},
        {QStringLiteral("Status Bit"), bytes({0x34, 0x12})},
        {QStringLiteral("VID"), qint64(0x04b8)},
        {QStringLiteral("PID"), qint64(0x0811)},
        {QStringLiteral("Location"), QStringLiteral("H1M0")},
        {QStringLiteral("Interface Class"), qint64(7)},
        {QStringLiteral("IP Address"), bytes({0x02, 0x01, 0x00, 0x0A})},
        {QStringLiteral("Mac Address"), bytes({0x00, 0x1b, 0xc2, 0x0a, 0xff, 0x01})},
        {QStringLiteral("Machine Type"), QStringLiteral("UH-4")},
        {QStringLiteral("Host Name"), QStringLiteral("ignored")},
        {QStringLiteral("Hardware Address"), QStringLiteral("ff:ff:ff:ff:ff:ff")},
        {QStringLiteral("Status"), bytes({2, 0x0F})},
        {QStringLiteral("isSelected"), true},
        {QStringLiteral("Interfaces"), QVariantList{secondPort}},
    };
    // POSIX zone strings count hours west of UTC as positive, so "JST-9" is nine hours ahead. The
    // scope begins before the load because the reminder text depends on the local zone: 05:30 UTC
    // becomes 14:30 +0900.
    TimeZoneScope tz("JST-9");
    DeviceObject d;
    d.initWithDictionary(dict);

    EXPECT_EQ(d.displayName(), QStringLiteral("Hall MFP"));
    EXPECT_EQ(d.autoConnectPrinterName(), QStringLiteral("Hall"));
    EXPECT_EQ(d.autoApplicationLaunchPath(), QStringLiteral("/opt/scan/bin/scan"));
    EXPECT_EQ(d.connectAction(), DeviceObject::kConnectOnRequest);
    // The stored "0" reads as 1 here: this action has the same reversed sense as the on/off
    // switches, while the connect action above takes its number directly.
    EXPECT_EQ(d.illegalDisconnectAction(), 1);
    EXPECT_TRUE(d.autoApplicationLaunch());
    EXPECT_FALSE(d.autoDisconnectWhenAppTerminate());
    EXPECT_TRUE(d.isPropertiesInitiated());
    EXPECT_EQ(d.printerURI(), QStringLiteral("ombrelusb://10.0.1.2/usb0"));
    EXPECT_EQ(d.autoConfigReminder(), QStringLiteral("2008-05-01 14:30:00 +0900"));
    EXPECT_EQ(d.serverIpAddress(), 0x0A000102u);
    // The address comes from the six "Mac Address" bytes; the conflicting "Hardware Address" text
    // of all ff has no effect.
    EXPECT_EQ(d.serverHardwareAddressString(), QStringLiteral("00:1b:c2:0a:ff:01"));
    EXPECT_EQ(d.serverMachineType(), QStringLiteral("UH-4"));
    EXPECT_EQ(d.serverHostName(), QString());
    EXPECT_EQ(d.connectStatus(), 0);
    EXPECT_EQ(d.optionStatus(), 0);
    EXPECT_FALSE(d.isSelected());

    ASSERT_EQ(d.usbPorts().size(), 2);
    const QNUsbPortInfo& p0 = d.usbPorts().at(0);
    EXPECT_EQ(p0.portName(), QStringLiteral("usb0"));
    EXPECT_EQ(p0.deviceName(), QStringLiteral("Hall printer"));
    EXPECT_EQ(p0.statusBit(), 0x1234);
    EXPECT_EQ(p0.vid(), 0x04b8);
    EXPECT_EQ(p0.pid(), 0x0811);
    EXPECT_EQ(p0.locationString(), QStringLiteral("H1M0"));
    const QNUsbPortInfo& p1 = d.usbPorts().at(1);
    EXPECT_EQ(p1.connectedIp(), 0x0A000105u);
    EXPECT_EQ(p1.statusBit(), 0x0400);
    EXPECT_EQ(p1.usbClass(), 255);
    // The first port's address is 0, so the device reports the holder of the second.
    EXPECT_EQ(d.connectedIp(), 0x0A000105u);
    // A class 7 port together with a vendor port named "Scanner unit" makes a multifunction
    // device.
    EXPECT_EQ(d.deviceType(), DeviceObject::kTypeMultifunction);

    // Written back, the bytes are as they came.
    const QVariantMap again = d.description();
    EXPECT_EQ(again.value(QStringLiteral("IP Address")).toByteArray(), bytes({0x02, 0x01, 0x00, 0x0A}));
    EXPECT_EQ(again.value(QStringLiteral("Status Bit")).toByteArray(), bytes({0x34, 0x12}));
    // QDateTime compares moments, so the check holds even if the reminder comes back in another
    // time zone.
    EXPECT_EQ(again.value(QStringLiteral("Printer Config Reminder")).toDateTime(),
              dict.value(QStringLiteral("Printer Config Reminder")).toDateTime());
}

TEST(DeviceModelTest, SwitchesAndActionsReadStrictly)
{
    // Only the exact text "0" switches on. Any other text, even empty or with a leading space, is
    // a valid "off", while a number, boolean or map is treated as if the key were absent.
    struct Case {
        QVariant value;
        std::optional<bool> on; // nothing: treated as missing
    } switches[] = {
        {QStringLiteral("0"), true}, {QStringLiteral("1"), false}, {QStringLiteral("yes"), false},
        {QStringLiteral(""), false}, {QStringLiteral(" 0"), false}, {qint64(0), std::nullopt},
        {true, std::nullopt}, {QVariantMap{}, std::nullopt},
    };
    for (const Case& c : switches) {
        DeviceObject d;
        d.initWithDictionary({{QStringLiteral("PSet Use Application"), c.value}});
        EXPECT_EQ(d.autoApplicationLaunch(), c.on.value_or(false)) << c.value.toString().toStdString();
        // The value alone cannot tell "off" from "missing", since both read false. The property
        // mask can: its bit is set for any text and stays clear for other types.
        EXPECT_EQ((d.setPropertyMask() & DeviceObject::kPropAutoApplicationLaunch) != 0, c.on.has_value())
            << c.value.toString().toStdString();
    }

    // Actions are accepted as text or as an integer in the range 0 to 2. Text that is out of
    // range, not a number or too large for an integer is rejected, and so is the floating-point
    // 2.0 despite its fitting value.
    struct Action {
        QVariant value;
        std::optional<int> action;
    } actions[] = {
        {QStringLiteral("0"), 0}, {QStringLiteral("2"), 2}, {qint64(1), 1}, {QStringLiteral("3"), std::nullopt},
        {QStringLiteral("-1"), std::nullopt}, {QStringLiteral("two"), std::nullopt},
        {QStringLiteral("99999999999999999999"), std::nullopt}, {2.0, std::nullopt},
    };
    for (const Action& a : actions) {
        DeviceObject d;
        d.initWithDictionary({{QStringLiteral("PSet Connect Action"), a.value}});
        EXPECT_EQ(d.connectAction(), a.action.value_or(0)) << a.value.toString().toStdString();
        // A rejected action reads 0, just like a stored "0", so again the mask bit makes the
        // difference.
        EXPECT_EQ((d.setPropertyMask() & DeviceObject::kPropConnectAction) != 0, a.action.has_value())
            << a.value.toString().toStdString();
    }
}

TEST(DeviceModelTest, DeviceLoadsWhatIsSoundFromADamagedDictionary)
{
    // Entries fail by type, length or range. Range matters for the IDs: squeezed into 16 bits,
    // 70000 would turn into 4464 and -1 into 65535, both plausible but wrong, so they must be
    // dropped and not converted.
    const QVariantMap hostile{
        {QStringLiteral("PSet User Custom Device Name"), QStringLiteral("Kept")},
        {QStringLiteral("PSet Use Application Name"), QByteArray("/bin/sh")},        // not a text
        {QStringLiteral("Printer Config Reminder"), QStringLiteral("2008-05-01")},   // not a date
        {QStringLiteral("IP Address"), bytes({1, 2})},
        {QStringLiteral("Mac Address"), bytes({1, 2, 3, 4, 5})},
        {QStringLiteral("Connected IP"), bytes({1, 2, 3})},
        {QStringLiteral("Status Bit"), bytes({4})},
        {QStringLiteral("VID"), qint64(70000)},
        {QStringLiteral("PID"), qint64(-1)},
        {QStringLiteral("Interface Class"), QStringLiteral("7")},
        {QStringLiteral("Location"), QStringLiteral("H0123456789ABCDEFXYZ")},
        {QStringLiteral("Port Name"), QStringLiteral("usb0")},
        {QStringLiteral("Interfaces"), QVariantList{QStringLiteral("junk"), QVariantMap{{QStringLiteral("Location"), QStringLiteral("H\u00e9M1")}}, qint64(3)}},
    };
    DeviceObject d;
    d.initWithDictionary(hostile);
    EXPECT_EQ(d.displayName(), QStringLiteral("Kept"));
    // The rejected application path leaves its bit clear, so the mask shows just the display name.
    EXPECT_EQ(d.setPropertyMask(), DeviceObject::kPropDisplayName);
    EXPECT_FALSE(d.isPropertiesInitiated());
    EXPECT_EQ(d.autoApplicationLaunchPath(), QString());
    EXPECT_EQ(d.autoConfigReminder(), QString());
    EXPECT_EQ(d.serverIpAddress(), 0u);
    EXPECT_EQ(d.serverHardwareAddressString(), QStringLiteral("00:00:00:00:00:00"));
    // The top level gives one port and the nested list one more: the text and the number in it are
    // skipped, while the map still counts as a port although its location is unusable.
    ASSERT_EQ(d.usbPorts().size(), 2);
    const QNUsbPortInfo& p0 = d.usbPorts().at(0);
    EXPECT_EQ(p0.portName(), QStringLiteral("usb0"));
    EXPECT_EQ(p0.connectedIp(), 0u);
    EXPECT_EQ(p0.statusBit(), 0);
    EXPECT_EQ(p0.vid(), 0);
    EXPECT_EQ(p0.pid(), 0);
    EXPECT_EQ(p0.usbClass(), 0);
    // Too long a location is cut to 16 characters, whereas the nested one, with a non-ASCII
    // letter, is dropped entirely.
    EXPECT_EQ(p0.locationString(), QStringLiteral("H0123456789ABCDE"));
    EXPECT_EQ(d.usbPorts().at(1).locationString(), QString());

    DeviceObject nothing;
    nothing.initWithDictionary({});
    // Even an empty dictionary yields one port, because the top level is read as the first port
    // whatever it contains. Its class is 0, hence the type "other".
    EXPECT_EQ(nothing.usbPorts().size(), 1);
    EXPECT_EQ(nothing.setPropertyMask(), 0);
    EXPECT_EQ(nothing.deviceType(), DeviceObject::kTypeOther);
}

TEST(DeviceModelTest, ReminderTextFollowsTheLocalZone)
{
    FakeClock clock(1209619800); // 2008-05-01 05:30:00 UTC
    FakeClock::Scope scope(clock);
    // Each text is the fixed clock plus 3600 seconds, 06:30 UTC, in the given zone. In May the two
    // zones with daylight rules are one hour ahead of their standard offset: NST3:30 becomes -0230
    // and shows 04:00, EST5 becomes -0400 and shows 02:30.
    struct Case {
        const char* tz;
        const char* text;
    } cases[] = {
        {"UTC0", "2008-05-01 06:30:00 +0000"},
        {"JST-9", "2008-05-01 15:30:00 +0900"},
        {"IST-5:30", "2008-05-01 12:00:00 +0530"},
        {"NST3:30NDT,M3.2.0,M11.1.0", "2008-05-01 04:00:00 -0230"},
        {"EST5EDT,M3.2.0,M11.1.0", "2008-05-01 02:30:00 -0400"},
    };
    for (const Case& c : cases) {
        TimeZoneScope tz(c.tz);
        DeviceObject d;
        d.autoConfigReminderAddTimeIntervalNow(3600);
        EXPECT_EQ(d.autoConfigReminder(), QString::fromLatin1(c.text)) << c.tz;
        // The moment must come out the same in every zone, so the offset in the text has to be
        // honoured when it is read back.
        EXPECT_EQ(d.autoConfigReminderTime(), std::optional<qint64>(1209619800 + 3600)) << c.tz;
        // The interval is added to the stored reminder and not to the clock: +3600 and then -7200
        // leaves 3600 seconds before now.
        d.autoConfigReminderAddTimeInterval(-7200);
        EXPECT_EQ(d.autoConfigReminderTime(), std::optional<qint64>(1209619800 - 3600)) << c.tz;
        const QVariantMap saved = d.description();
        EXPECT_EQ(saved.value(QStringLiteral("Printer Config Reminder")).toDateTime().toSecsSinceEpoch(),
                  1209619800 - 3600);
        d.clearAutoConfigReminder();
        // A cleared reminder is left out of the dictionary, not saved as an empty value.
        EXPECT_FALSE(d.description().contains(QStringLiteral("Printer Config Reminder")));
    }

    // With nothing (or nothing readable) stored, adding counts from now.
    DeviceObject d;
    d.autoConfigReminderAddTimeInterval(60);
    EXPECT_EQ(d.autoConfigReminderTime(), std::optional<qint64>(1209619800 + 60));
    // The parser has to reject these outright: month 13, a missing offset, hour 24, an offset of
    // 24 hours 60 minutes, and plain junk. Rolling such values over into a neighbouring date would
    // give a reminder at the wrong time.
    for (const char* bad : {"2008-13-01 00:00:00 +0000", "2008-05-01 14:30:00", "2008-05-01 24:00:00 +0000",
                            "2008-05-01 14:30:00 +2460", "x"})
        EXPECT_FALSE(DeviceObject::parseReminderText(QString::fromLatin1(bad))) << bad;
}
