/*
 * Exercises the code that looks up a USB device by its address on the driver's virtual bus and
 * works out whether it is in use, which mounted volumes lie on it and which printer URI and queue
 * belong to it. UsbBridgeTest loads the same JSON registry before each of its tests, so no
 * hardware is needed. FakeVolumes records unmounts, and OddDevice replaces the replies to control
 * requests. The other tests feed tables of input straight to the parsing and URI functions.
 * Several checks read the log, so a LogCapture has to exist before the call it observes.
 */
#include "PrinterDriver.h"
#include "Unmount.h"

#include <QMap>
#include <cstring>
#include <gtest/gtest.h>

#include "Volumes.h"
#include "LogCapture.h"
#include "PrintSystem.h"
#include "UsbRegistry.h"

namespace {

// Two buses: bus 1 is physical, bus 9 the driver's. Both have a device at address 3.
const char* kRegistry = R"({
  "devices": [
    { "path": "/sys/devices/pci0/usb1/1-1", "bus": 1, "address": 3,
      "manufacturer": "Local", "product": "Local Disk", "serial": "L0",
      "interfaces": [ { "number": 0, "class": 8, "endpoints": 2, "open": "exclusive" },
                      { "number": 1, "class": 7, "deviceId": "MFG:Wrong;MDL:Wrong;" } ] },
    { "path": "/sys/devices/virtual/krnx/usb9/9-1", "bus": 9, "address": 3, "virtual": true,
      "manufacturer": "Acme Corp", "product": "LP-500", "serial": "X1",
      "interfaces": [ { "number": 0, "class": 8, "endpoints": 3, "pipeStatus": [0, 0, 0] },
                      { "number": 1, "class": 7, "endpoints": 2,
                        "deviceId": "MFG:Acme;MDL:Laser 5;CLS:PRINTER;" } ] },
    { "path": "/sys/devices/virtual/krnx/usb9/9-2", "bus": 9, "address": 4, "virtual": true,
      "product": "Scanner",
      "interfaces": [ { "number": 0, "class": 255, "endpoints": 3, "pipeStatus": [0, 0, 1] } ] },
    { "path": "/sys/devices/virtual/krnx/usb9/9-3", "bus": 9, "address": 5, "virtual": true,
      "interfaces": [ { "number": 0, "class": 8, "endpoints": 2 },
                      { "number": 1, "class": 8, "endpoints": 2, "open": "exclusive" } ] },
    { "path": "/sys/devices/virtual/krnx/usb9/9-4", "bus": 9, "address": 6, "virtual": true,
      "interfaces": [ { "number": 2, "class": 8, "endpoints": 2, "open": "0xe00002d8" } ] },
    { "path": "/sys/devices/virtual/krnx/usb9/9-5", "bus": 9, "address": 7, "virtual": true,
      "interfaces": [ { "number": 0, "class": 3, "endpoints": 1 } ] }
  ],
  "volumes": {
    "/media/a": { "media": "/sys/devices/virtual/krnx/usb9/9-1/9-1:1.0/host6/block/sdb/sdb1", "device": 2065 },
    "/media/b": { "media": "/sys/devices/virtual/krnx/usb9/9-1/9-1:1.0/host6/block/sdb/sdb2", "device": 2066 },
    "/media/local": { "media": "/sys/devices/pci0/usb1/1-1/1-1:1.0/host2/block/sdc/sdc1", "device": 2081 },
    "/media/sibling": { "media": "/sys/devices/virtual/krnx/usb9/9-10/9-10:1.0/block/sdd", "device": 2097 }
  }
})";

class UsbBridgeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString error;
        // A fatal failure in SetUp keeps the test body from running against an empty registry.
        ASSERT_TRUE(registry.load(kRegistry, &error)) << error.toStdString();
    }
    JsonUsbRegistry registry;
};

// Stands in for the system's mounts. The mounted list does not shrink when a volume is unmounted,
// so tests read the outcome from unmounted, which keeps the order of the calls.
class FakeVolumes : public Volumes
{
public:
    QStringList mounted;
    QStringList failing;
    QStringList unmounted;
    QStringList mountedLocalVolumes() override { return mounted; }
    bool unmount(const QString& path, QString*) override
    {
        // A failing path is not recorded, so unmounted holds successes only. The error string is
        // left untouched.
        if (failing.contains(path))
            return false;
        unmounted.append(path);
        return true;
    }
};

} // namespace

TEST_F(UsbBridgeTest, TellsWhetherTheVirtualBusDeviceIsInUse)
{
    using Usage = Unmount::Usage;
    // Each row pairs an address in kRegistry with the expected answer and a piece of text the
    // lookup must log on its way there.
    struct Case {
        uint16_t address;
        Usage usage;
        const char* logged;
    } cases[] = {
        { 3, Usage::Idle, "pipe stat:0" },                        // every pipe idle; bus 1's twin ignored
        { 4, Usage::InUse, "pipe stat:1" },                       // a busy pipe
        { 5, Usage::InUse, "USB Interface[1] : kIOReturnExclusive" }, // held by another client
        { 6, Usage::Unknown, "USB Interface[2] : e00002d8" },     // an interface that cannot be opened
        { 7, Usage::Idle, "pipe stat:0" },
        { 99, Usage::Idle, "isUsingDeviceByAddr:99" },            // no such device
    };
    for (const Case& c : cases) {
        // Created anew for each case, so that a message from one address cannot satisfy the check
        // for the next.
        LogCapture log;
        EXPECT_EQ(Unmount::deviceUsageByAddr(c.address, registry), c.usage) << c.address;
        EXPECT_TRUE(log.contains(QString::fromLatin1(c.logged))) << c.address;
        // Answers given without the user count anything but idle as in use.
        EXPECT_EQ(Unmount::isUsingDeviceByAddr(c.address, registry), c.usage != Usage::Idle) << c.address;
    }
    // Pipes 1 to 3 of the three-endpoint interface were all looked at.
    const QStringList pipes = registry.pipesRead();
    // The keys read address:interface:pipe, with pipes counted from 1. Device 4 has the states 0,
    // 0, 1, so its busy pipe is the third and is found only if the scan reaches the last endpoint.
    for (const char* p : { "3:0:1", "3:0:2", "3:0:3", "4:0:3" })
        EXPECT_TRUE(pipes.contains(QString::fromLatin1(p))) << p;

    // A registry that cannot be read: unknown, said so, and not "idle".
    JsonUsbRegistry unreadable;
    ASSERT_TRUE(unreadable.load(R"({ "unreadable": true })"));
    LogCapture log;
    EXPECT_EQ(Unmount::deviceUsageByAddr(3, unreadable), Usage::Unknown);
    EXPECT_TRUE(log.contains(QStringLiteral("cannot be read")));
    EXPECT_TRUE(Unmount::isUsingDeviceByAddr(3, unreadable));
}

TEST_F(UsbBridgeTest, MatchesVolumesOnTheDevice)
{
    // The result is the volume's "device" number from kRegistry, here 2065, because its media path
    // lies below that of device 9-1. A result of 0 means no match.
    EXPECT_EQ(Unmount::matchMountPathByAddr(QStringLiteral("/media/a"), 3, registry), 2065u);
    // This disk also sits on a device with address 3, but on physical bus 1, so the address alone
    // must not be enough.
    EXPECT_EQ(Unmount::matchMountPathByAddr(QStringLiteral("/media/local"), 3, registry), 0u);
    // "9-10" is not below "9-1".
    EXPECT_EQ(Unmount::matchMountPathByAddr(QStringLiteral("/media/sibling"), 3, registry), 0u);
    // The volume is known but lies on the device at address 3, not on the one at 4.
    EXPECT_EQ(Unmount::matchMountPathByAddr(QStringLiteral("/media/a"), 4, registry), 0u);
    EXPECT_EQ(Unmount::matchMountPathByAddr(QStringLiteral("/media/unknown"), 3, registry), 0u);

    // The device a disk lies on, on any bus.
    uint16_t address = 0;
    // The return value tells whether the lookup could be made, and found whether a device holds
    // the disk. A disk on no USB device is therefore a success with found false.
    bool found = false;
    ASSERT_TRUE(Unmount::addressOfMedia(QStringLiteral("/sys/devices/virtual/krnx/usb9/9-2/host1/block/sde"),
                                        registry, &address, &found));
    EXPECT_TRUE(found);
    EXPECT_EQ(address, 4);
    ASSERT_TRUE(Unmount::addressOfMedia(QStringLiteral("/sys/devices/pci0/usb1/1-1/host2/block/sdc"),
                                        registry, &address, &found));
    EXPECT_TRUE(found);
    EXPECT_EQ(address, 3);
    ASSERT_TRUE(Unmount::addressOfMedia(QStringLiteral("/sys/devices/virtual/block/loop0"), registry,
                                        &address, &found));
    // found was still true from the call before, so this also shows that the function clears it.
    EXPECT_FALSE(found);
}

TEST_F(UsbBridgeTest, UnmountsEveryVolumeOfTheDevice)
{
    FakeVolumes volumes;
    volumes.mounted = { QStringLiteral("/media/local"), QStringLiteral("/media/a"),
                        QStringLiteral("/media/b") };
    EXPECT_TRUE(Unmount::unmountByAddr(3, registry, volumes));
    // The local disk comes first in the mounted list and is passed over; the other two are
    // unmounted in list order.
    EXPECT_EQ(volumes.unmounted, QStringList({ QStringLiteral("/media/a"), QStringLiteral("/media/b") }));

    // One failure is logged, the rest are still tried, and the device is not reported clear.
    FakeVolumes partly;
    partly.mounted = volumes.mounted;
    // The failing volume is the first of the two on the device, so reaching /media/b proves that
    // the loop goes on after a failure.
    partly.failing = { QStringLiteral("/media/a") };
    LogCapture log;
    EXPECT_FALSE(Unmount::unmountByAddr(3, registry, partly));
    EXPECT_TRUE(log.contains(QStringLiteral("Could not unmount volume at: /media/a")));
    EXPECT_EQ(partly.unmounted, QStringList({ QStringLiteral("/media/b") }));

    FakeVolumes none;
    none.mounted = { QStringLiteral("/media/local") };
    // With no volume of the device mounted the answer is false too, so false alone does not tell a
    // failed unmount from having nothing to unmount.
    EXPECT_FALSE(Unmount::unmountByAddr(3, registry, none));
    EXPECT_TRUE(none.unmounted.isEmpty());
}

TEST(PrinterIdTest, FindsWholeKeysIgnoringCase)
{
    // Each id is searched for both model and make. A nullptr expects an empty optional, which is
    // not the same as an empty value.
    struct Case {
        const char* id;
        const char* model;  // nullptr: none
        const char* make;
    } cases[] = {
        { "MFG:Acme;MDL:Laser 5;CLS:PRINTER;", "Laser 5", "Acme" },
        { "MANUFACTURER:Acme;MODEL:Laser 5;", "Laser 5", "Acme" },
        { "mfg:Acme;mdl:Laser 5", "Laser 5", "Acme" },
        { "MDL;MFG:Acme;", nullptr, "Acme" },                        // no ':' after MDL
        { "DES:MDL-compatible;MFG:Acme;", nullptr, "Acme" },          // key inside a value
        { "XMDL:Bad;MODEL:Good;", "Good", nullptr },                  // key inside a key
        { "MDL:;MODEL:Fallback;", "Fallback", nullptr },              // empty value
        { " MFG : Acme ;CMD:PCL;", nullptr, "Acme" },
        { "", nullptr, nullptr },
    };
    for (const Case& c : cases) {
        // The second key is the alternative when the first gives nothing. In
        // "MDL:;MODEL:Fallback;" the value of MDL is empty, which counts as nothing, so the result
        // is "Fallback".
        const auto model = find_key(c.id, "MDL", "MODEL");
        const auto make = find_key(c.id, "MFG", "MANUFACTURER");
        EXPECT_EQ(model.has_value(), c.model != nullptr) << c.id;
        EXPECT_EQ(make.has_value(), c.make != nullptr) << c.id;
        // The presence checks above do not stop the test, so this guard keeps a mismatch from
        // dereferencing an empty optional or a null pointer.
        if (model && c.model) {
            EXPECT_EQ(*model, QByteArray(c.model)) << c.id;
        }
        if (make && c.make) {
            EXPECT_EQ(*make, QByteArray(c.make)) << c.id;
        }
    }
}

TEST(PrinterIdTest, DecodesDescriptorsWithinWhatArrived)
{
    // Byte 0 is the total length, byte 1 the descriptor type and the rest UTF-16 with the low byte
    // first. All 8 bytes give three characters. When only 5 arrive, 3 follow the header: one whole
    // character and half of the next, which is dropped.
    const unsigned char good[] = { 8, 3, 'A', 0, 'c', 0, 'm', 0 };
    EXPECT_EQ(decodeStringDescriptor(good, 8), QStringLiteral("Acm"));
    // Short transfer: the length byte claims more than came.
    EXPECT_EQ(decodeStringDescriptor(good, 5), QStringLiteral("A"));
    // A length of 1 cannot even cover the two header bytes, so there is no string, although more
    // bytes arrived.
    const unsigned char lengthOne[] = { 1, 3, 'A', 0 };
    EXPECT_FALSE(decodeStringDescriptor(lengthOne, 4).has_value());
    // Two received bytes are only a header, which gives no value rather than an empty string.
    EXPECT_FALSE(decodeStringDescriptor(good, 2).has_value());
    // A negative count is what a failed transfer returns.
    EXPECT_FALSE(decodeStringDescriptor(good, -1).has_value());
    // The pairs read as 0x00E9 and 0x20AC, so the high byte must be used as well; a decoder that
    // took every other byte would get the second character wrong.
    const unsigned char accented[] = { 6, 3, 0xE9, 0, 0xAC, 0x20 };
    EXPECT_EQ(decodeStringDescriptor(accented, 6), QString::fromUtf8("é€"));

    // Device ID: its own length field wins when shorter than the transfer.
    const unsigned char id[] = { 0, 8, 'M', 'F', 'G', ':', 'A', ';', 'x', 'x' };
    // The first two bytes hold the length, high byte first, and count themselves: 8 leaves 6
    // characters, so the trailing "xx" is cut off.
    EXPECT_EQ(decodeDeviceID(id, 10), QByteArray("MFG:A;"));
    // Here the length field says 65535 but 7 bytes arrived, so the 5 after the header are used.
    const unsigned char badLength[] = { 0xFF, 0xFF, 'M', 'D', 'L', ':', 'B' };
    EXPECT_EQ(decodeDeviceID(badLength, 7), QByteArray("MDL:B"));
}

TEST_F(UsbBridgeTest, BuildsThePrinterURI)
{
    // The device ID's names win over the string descriptors; the serial comes from its descriptor.
    EXPECT_EQ(PrinterDriver::getPrinterDriverURIByAddr(3, registry),
              QStringLiteral("usb://Acme/Laser%205?serial=X1"));
    // Only a product descriptor: the other parts are filled in.
    EXPECT_EQ(PrinterDriver::getPrinterDriverURIByAddr(4, registry),
              QStringLiteral("usb://Unknown/Scanner?serial=Unknown"));
    // No names at all, and no device.
    EXPECT_EQ(PrinterDriver::getPrinterDriverURIByAddr(5, registry), QString());
    // An empty string stands both for a device without any name and for an address that is not
    // there.
    EXPECT_EQ(PrinterDriver::getPrinterDriverURIByAddr(42, registry), QString());

    // Characters that would end a part of the URI are percent-encoded, so a slash in the make or
    // an ampersand in the serial stays within its own part.
    EXPECT_EQ(PrinterDriver::makeURI(QStringLiteral("A/B"), QStringLiteral("M?1#2"), QStringLiteral("S&N")),
              QStringLiteral("usb://A%2FB/M%3F1%232?serial=S%26N"));
    // Other characters are encoded byte by byte from their UTF-8 form, so the accented letter
    // becomes two escapes.
    EXPECT_EQ(PrinterDriver::makeURI(QString::fromUtf8("Café"), QStringLiteral("X"), QStringLiteral("1")),
              QStringLiteral("usb://Caf%C3%A9/X?serial=1"));
}

// A device that answers its requests oddly: the lengths and contents are given per request.
class OddDevice : public JsonUsbRegistry
{
public:
    QMap<int, QByteArray> replies; // by request: 6 (descriptor) or 0 (device ID)
    // Only the request number selects the reply; the other request fields are ignored. A request
    // without an entry in replies fails with -1.
    int controlRequest(const UsbDeviceInfo&, uint8_t, uint8_t request, uint16_t, uint16_t,
                       unsigned char* buffer, int length) override
    {
        if (!replies.contains(request))
            return -1;
        const QByteArray r = replies.value(request);
        // Copies no more than the caller asked for, and returns the number of bytes really
        // delivered, as a short transfer would.
        const int n = std::min(int(r.size()), length);
        memcpy(buffer, r.constData(), size_t(n));
        return n;
    }
};

TEST(PrinterIdTest, AFullSizeDeviceIdStaysInItsBuffer)
{
    OddDevice device;
    ASSERT_TRUE(device.load(R"({ "devices": [ { "path": "/d", "address": 2, "virtual": true,
        "interfaces": [ { "number": 0, "class": 7 } ] } ] })"));
    // 300 bytes offered; the request asks for 256, all of them filled, with no terminator.
    QByteArray id = QByteArray::fromHex("0100") + "MFG:Big;MDL:";
    // Pads the reply to 300 bytes: 2 for the length field, 12 for "MFG:Big;MDL:" and 286 times
    // 'M'. The length field itself says 0x0100, that is 256.
    id += QByteArray(300 - id.size(), 'M');
    device.replies[0] = id;
    const QString uri = PrinterDriver::getPrinterDriverURIByAddr(2, device);
    EXPECT_TRUE(uri.startsWith(QStringLiteral("usb://Big/MMMM"))) << uri.toStdString();
    // Of the 256 bytes, 2 are the length field and 12 the text before the model, so the model is
    // 242 characters long. The serial is "Unknown" because replies has no entry for request 6 yet.
    EXPECT_EQ(uri.size(), QStringLiteral("usb://Big/?serial=Unknown").size() + 254 - 12);

    // A descriptor whose length byte is 0 or whose first read fails gives no string.
    UsbDeviceInfo info;
    QList<UsbDeviceInfo> all;
    ASSERT_TRUE(device.devices(&all));
    // GetStringDescriptor needs a device record, and the list read from the registry supplies the
    // only one.
    info = all.first();
    unsigned char buffer[256];
    // A length byte of 0 followed by type 3.
    device.replies[6] = QByteArray::fromHex("0003");
    EXPECT_EQ(GetStringDescriptor(device, info, 1, buffer, 256, 0), -1);
    // Without an entry controlRequest returns -1, which is the failed first read.
    device.replies.remove(6);
    EXPECT_EQ(GetStringDescriptor(device, info, 1, buffer, 256, 0), -1);
    // The length byte claims 6 but only 5 bytes exist, and the result is the count that arrived,
    // not the claim.
    device.replies[6] = QByteArray::fromHex("0603410042");
    EXPECT_EQ(GetStringDescriptor(device, info, 1, buffer, 256, 0), 5);
}

// The scheme and host are compared without regard to case, the path with regard to it. Path
// escapes are decoded first, so "A%2FB" equals "A/B" and a plain space equals "%20". Blanks around
// the first URI are ignored. A query present on one side only is a mismatch, and a make's short
// form does not match its long one.
TEST(PrinterURITest, MatchesSchemeHostPathAndQuery)
{
    struct Case {
        const char* uri;
        const char* target;
        bool match;
    } cases[] = {
        { "usb://Acme/Laser%205?serial=X1", "usb://Acme/Laser%205?serial=X1", true },
        { "  usb://Acme/Laser%205?serial=X1 ", "usb://Acme/Laser%205?serial=X1", true },
        { "usb://Acme/Laser%205?serial=X1", "USB://acme/Laser%205?serial=X1", true },
        { "usb://Acme/Laser 5?serial=X1", "usb://Acme/Laser%205?serial=X1", true },
        { "usb://Acme/Laser%205?serial=X2", "usb://Acme/Laser%205?serial=X1", false },
        { "usb://Acme/Laser%205", "usb://Acme/Laser%205?serial=X1", false },
        { "usb://Acme/Laser%205?serial=X1", "usb://Acme/Laser%205", false },
        { "usb://Acme/laser%205?serial=X1", "usb://Acme/Laser%205?serial=X1", false },
        { "usb://Acme/A%2FB?serial=X1", "usb://Acme/A/B?serial=X1", true },
        { "usb://Hewlett%20Packard/LJ?serial=1", "usb://Hewlett%20Packard/LJ?serial=1", true },
        { "usb://Hewlett%20Packard/LJ?serial=1", "usb://HP/LJ?serial=1", false },
        { "", "usb://Acme/Laser%205?serial=X1", false },
        { "ipp://Acme/Laser%205?serial=X1", "usb://Acme/Laser%205?serial=X1", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(PrinterDriver::matchPrinterDriverURI(QString::fromUtf8(c.uri), QString::fromUtf8(c.target)),
                  c.match)
            << c.uri << " vs " << c.target;
}

// The lookup goes from a device's URI to the name of the queue that prints to it. The first
// printer has another scheme and must be passed over.
TEST(PrinterURITest, FindsTheQueueOfADevice)
{
    FakePrintSystem printSystem;
    printSystem.setPrinters({
        { QStringLiteral("Office"), QStringLiteral("ipp://office.local/ipp/print"), PrinterInfo::Idle, true },
        { QStringLiteral("Acme_Laser_5"), QStringLiteral("usb://Acme/Laser%205?serial=X1"), PrinterInfo::Idle, false },
    });
    EXPECT_EQ(PrinterDriver::printerForDeviceURI(QStringLiteral("usb://Acme/Laser%205?serial=X1"), printSystem),
              QStringLiteral("Acme_Laser_5"));
    // Only the serial differs from the second printer's, so two devices of the same model are told
    // apart.
    EXPECT_EQ(PrinterDriver::printerForDeviceURI(QStringLiteral("usb://Acme/Laser%205?serial=X9"), printSystem),
              QString());
    // Replaces the printers with an empty list, so the URI that found a queue above now gives an
    // empty name.
    printSystem.setPrinters({}, false);
    EXPECT_EQ(PrinterDriver::printerForDeviceURI(QStringLiteral("usb://Acme/Laser%205?serial=X1"), printSystem),
              QString());
}
