/*
 * Runs the USB registries against a made-up sysfs tree and JSON text. SysfsTree lays out devices,
 * interfaces and driver links in a temporary folder; SysfsUsbRegistry reads them back, marks those
 * on the given bus as virtual, answers control requests and finds the medium behind a volume. The
 * remaining tests cover path comparison, odd JSON and the shared registry, which has to be reset
 * before its replacement goes out of scope.
 */
#include "UsbRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "TempRoot.h"

namespace {

// A small sysfs: a printer-and-disk device on bus 9 (the driver's) and a device on bus 1 with
// the same address.
class SysfsTree
{
public:
    SysfsTree()
    {
        const QString dev = device("devices/virtual/krnx/usb9/9-1", "9-1", 9, 3);
        // A USB device descriptor is 18 bytes long, and offsets 14 to 16 hold the string indexes
        // of manufacturer, product and serial number. The serial is therefore string 3, which the
        // test reads back as serialIndex and asks for by that index.
        QByteArray descriptor(18, '\0');
        descriptor[14] = 1;
        descriptor[15] = 2;
        descriptor[16] = 3;
        write(dev + "/descriptors", descriptor);
        write(dev + "/manufacturer", "Acme Corp\n");
        write(dev + "/product", "LP-500\n");
        write(dev + "/serial", "X1\n");
        const QString printer = dev + "/9-1:1.0";
        write(printer + "/bInterfaceNumber", "00\n");
        write(printer + "/bInterfaceClass", "07\n");
        // sysfs pads this value with a space, so a reader has to trim it before converting.
        write(printer + "/bAlternateSetting", " 0\n");
        write(printer + "/bNumEndpoints", "02\n");
        write(printer + "/ieee1284_id", "MFG:Acme;MDL:Laser 5;\n");
        QDir().mkpath(root() + "/bus/usb/drivers/usblp");
        QDir().mkpath(root() + "/bus/usb/drivers/usbfs");
        // The driver link decides how openInterface answers: interface 0 on usblp can be opened,
        // while interface 1 on usbfs counts as held by someone else and gives kExclusive.
        QFile::link(root() + "/bus/usb/drivers/usblp", printer + "/driver");
        const QString claimed = dev + "/9-1:1.1";
        write(claimed + "/bInterfaceNumber", "01\n");
        write(claimed + "/bInterfaceClass", "ff\n");
        write(claimed + "/bNumEndpoints", "03\n");
        QFile::link(root() + "/bus/usb/drivers/usbfs", claimed + "/driver");
        // sysfs lists interfaces beside devices in this folder. This one has no devnum, so it must
        // not be counted as a third device.
        QFile::link(dev + "/9-1:1.0", root() + "/bus/usb/devices/9-1:1.0");

        // Shares address 3 with the device on bus 9, so the address alone cannot tell the two
        // apart.
        device("devices/pci0000:00/usb1/1-1", "1-1", 1, 3);
        // Not a device: no devnum.
        QDir().mkpath(root() + "/devices/odd");
        QFile::link(root() + "/devices/odd", root() + "/bus/usb/devices/odd");
    }
    QString root() const { return m_dir.path(); }

    // Creates the device folder with its two numbers and links it into bus/usb/devices, where
    // devices are listed. Returns the real folder, not the link, so that more attributes can be
    // added there. The parent folders have to come from writeTestFile, since nothing here makes
    // them.
    QString device(const QString& at, const QString& name, int bus, int address)
    {
        const QString path = root() + "/" + at;
        write(path + "/busnum", QByteArray::number(bus) + "\n");
        write(path + "/devnum", QByteArray::number(address) + "\n");
        QDir().mkpath(root() + "/bus/usb/devices");
        QFile::link(path, root() + "/bus/usb/devices/" + name);
        return path;
    }
    // ASSERT_TRUE needs a function returning void, and a failure leaves just this helper: the
    // constructor carries on and the test is marked as failed.
    static void write(const QString& path, const QByteArray& bytes) { ASSERT_TRUE(writeTestFile(path, bytes)); }

private:
    QTemporaryDir m_dir;
};

} // namespace

TEST(UsbRegistryTest, ReadsDevicesFromSysfs)
{
    SysfsTree tree;
    SysfsUsbRegistry registry(tree.root(), 9);
    QList<UsbDeviceInfo> devices;
    ASSERT_TRUE(registry.devices(&devices));
    ASSERT_EQ(devices.size(), 2);
    // The device on bus 1 comes first although the tree created it last. Both references point
    // into the list, so they must not be used once it is filled again further down.
    const UsbDeviceInfo& physical = devices[0];
    const UsbDeviceInfo& remote = devices[1];
    EXPECT_FALSE(physical.onVirtualBus);
    EXPECT_EQ(physical.address, 3);
    EXPECT_TRUE(remote.onVirtualBus);
    EXPECT_EQ(remote.address, 3);
    EXPECT_EQ(remote.busNumber, 9u);
    EXPECT_EQ(remote.path, QFileInfo(tree.root() + "/devices/virtual/krnx/usb9/9-1").canonicalFilePath());
    EXPECT_EQ(remote.serialIndex, 3);
    ASSERT_EQ(remote.interfaces.size(), 2);
    EXPECT_EQ(remote.interfaces[0].interfaceClass, 7);
    EXPECT_EQ(remote.interfaces[0].endpointCount, 2);
    EXPECT_EQ(remote.interfaces[1].interfaceClass, 0xFF);
    EXPECT_EQ(remote.interfaces[1].number, 1);

    // Requests are answered in the device's own form.
    unsigned char buffer[300] = {};
    // Asks for string descriptor 3 in two steps, as USB hosts do: the first two bytes give the
    // total length, 2 for the header plus 2 for each of the two UTF-16 units of "X1", which makes
    // 6.
    EXPECT_EQ(registry.controlRequest(remote, 0x80, 6, 0x0303, 0x0409, buffer, 2), 2);
    EXPECT_EQ(buffer[0], 6);
    EXPECT_EQ(registry.controlRequest(remote, 0x80, 6, 0x0303, 0x0409, buffer, 6), 6);
    // The literal is split because a 1 directly after \x00 would be read as another hex digit.
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(buffer), 6), QByteArray("\x06\x03X\x00" "1\x00", 6));
    // No attribute supplies a string with index 7.
    EXPECT_EQ(registry.controlRequest(remote, 0x80, 6, 0x0307, 0x0409, buffer, 2), -1);
    // The printer class request for the device ID. The reply starts with a big-endian length that
    // counts its own two bytes: 21 characters plus 2 is 23, or 0x17. The newline at the end of the
    // sysfs file is not part of it.
    const int n = registry.controlRequest(remote, 0xA1, 0, 0, 0x0000, buffer, 256);
    ASSERT_EQ(n, 23);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(buffer), n), QByteArray("\x00\x17MFG:Acme;MDL:Laser 5;", 23));
    // The high byte of the index selects interface 1, which has no ieee1284_id file.
    EXPECT_EQ(registry.controlRequest(remote, 0xA1, 0, 0, 0x0100, buffer, 256), -1);

    EXPECT_EQ(registry.openInterface(remote, 0), UsbRegistry::kSuccess);
    EXPECT_EQ(registry.openInterface(remote, 1), UsbRegistry::kExclusive);
    EXPECT_EQ(registry.openInterface(remote, 5), UsbRegistry::kNotFound);

    // Without a virtual bus setting nothing is remote; without a tree the registry fails.
    SysfsUsbRegistry noBus(tree.root(), 0);
    ASSERT_TRUE(noBus.devices(&devices));
    for (const UsbDeviceInfo& d : devices)
        EXPECT_FALSE(d.onVirtualBus);
    SysfsUsbRegistry missing(tree.root() + "/nothing", 9);
    EXPECT_FALSE(missing.devices(&devices));
}

TEST(UsbRegistryTest, FindsTheMediumOfAVolume)
{
    SysfsTree tree;
    QTemporaryDir volume;
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(volume.path()).constData(), &st), 0);
    const QString media = tree.root() + "/devices/virtual/krnx/usb9/9-1/9-1:1.1/host6/block/sdb/sdb1";
    QDir().mkpath(media);
    QDir().mkpath(tree.root() + "/dev/block");
    // sysfs names block devices by major and minor number, such as 8:1. Using the numbers of the
    // file system that really holds the temporary folder makes that folder appear to live on the
    // fake disk below interface 1.
    QFile::link(media, tree.root() + QStringLiteral("/dev/block/%1:%2").arg(major(st.st_dev)).arg(minor(st.st_dev)));

    SysfsUsbRegistry registry(tree.root(), 9);
    QString mediaPath;
    uint64_t device = 0;
    ASSERT_TRUE(registry.volumeMedia(volume.path(), &mediaPath, &device));
    EXPECT_EQ(device, uint64_t(st.st_dev));
    EXPECT_EQ(mediaPath, QFileInfo(media).canonicalFilePath());
    EXPECT_TRUE(UsbRegistry::isBelow(mediaPath, QFileInfo(tree.root() + "/devices/virtual/krnx/usb9/9-1").canonicalFilePath()));
    EXPECT_FALSE(registry.volumeMedia(volume.path() + "/missing", &mediaPath, &device));
}

TEST(UsbRegistryTest, IsBelowComparesWholePathComponents)
{
    EXPECT_TRUE(UsbRegistry::isBelow("/sys/devices/usb9/9-1/block/sdb", "/sys/devices/usb9/9-1"));
    EXPECT_TRUE(UsbRegistry::isBelow("/sys/devices/usb9/9-1/block/sdb", "/sys/devices/usb9/9-1/"));
    // 9-10 begins with the same characters as 9-1, so a bare prefix comparison would wrongly
    // accept it.
    EXPECT_FALSE(UsbRegistry::isBelow("/sys/devices/usb9/9-10/block/sdb", "/sys/devices/usb9/9-1"));
    // A path does not count as below itself, and an empty parent has nothing below it.
    EXPECT_FALSE(UsbRegistry::isBelow("/sys/devices/usb9/9-1", "/sys/devices/usb9/9-1"));
    EXPECT_FALSE(UsbRegistry::isBelow("/sys/x", ""));
}

TEST(UsbRegistryTest, JsonRegistryRejectsWhatIsNotADescription)
{
    JsonUsbRegistry registry;
    QString error;
    for (const char* bad : { "", "[]", "{", "\"devices\"" }) {
        EXPECT_FALSE(registry.load(bad, &error)) << bad;
        EXPECT_FALSE(error.isEmpty());
    }
    EXPECT_FALSE(registry.loadFile("/nonexistent/registry.json", &error));
    // Odd field types read as absent values rather than failing.
    ASSERT_TRUE(registry.load(R"({ "devices": [ { "address": "x", "interfaces": 5 }, 7 ] })"));
    QList<UsbDeviceInfo> devices;
    ASSERT_TRUE(registry.devices(&devices));
    // The bare 7 still counts as an entry with default fields, so the list has two. In the first,
    // the text address reads as 0 and the number given for interfaces as an empty list.
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0].address, 0);
    EXPECT_TRUE(devices[0].interfaces.isEmpty());
}

TEST(UsbRegistryTest, SharedRegistryCanBeReplaced)
{
    JsonUsbRegistry replacement;
    UsbRegistry::setShared(&replacement);
    QList<UsbDeviceInfo> devices;
    EXPECT_TRUE(UsbRegistry::shared().devices(&devices));
    // A registry that was never loaded succeeds with no devices; it does not fail.
    EXPECT_TRUE(devices.isEmpty());
    UsbRegistry::setShared(nullptr);
}
