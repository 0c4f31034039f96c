/*
 * Answers questions about USB devices, their interfaces and the volumes on them, either from sysfs
 * or from a JSON description. Callers reach a registry through shared, list devices, then hand a
 * listed entry back to ask for strings, device IDs, interface access or pipe status. Both
 * registries build control replies with the same helpers, so a caller sees the same bytes from
 * either. The JSON registry keeps its parsed data immutable behind a shared pointer: every query
 * takes a snapshot, which rereads a changed file, and works on that, while a mutex guards the
 * pointer, path, stamp and pipe log.
 */
#include "UsbRegistry.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Not owned: whoever sets it must keep the registry alive while it is in use. Null selects the
// default one.
std::atomic<UsbRegistry*> g_override { nullptr };

// Setup values that controlRequest compares with. The request types are sums of flags: 0xA1 is
// 0x80 (device to host), 0x20 (class request) and 0x01 (to an interface).
constexpr uint8_t kStandardIn = 0x80;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kStringDescriptor = 3;
constexpr uint8_t kClassInterfaceIn = 0xA1;
constexpr uint8_t kGetDeviceId = 0;

// A string descriptor as a device would send it: length, type 3, UTF-16LE text.
QByteArray stringDescriptor(const QString& text)
{
    QByteArray d(2, '\0');
    for (QChar c : text) {
        // The length has to fit one byte, and text is added two bytes at a time after a two-byte
        // header, so at most 126 UTF-16 units fit. "AB" gives 06 03 41 00 42 00.
        if (d.size() + 2 > 254)
            break;
        d.append(char(c.unicode() & 0xFF));
        d.append(char(c.unicode() >> 8));
    }
    d[0] = char(d.size());
    d[1] = char(kStringDescriptor);
    return d;
}

// A printer device ID as a device sends it: a big-endian length that counts itself, then text.
QByteArray deviceIdReply(const QByteArray& id)
{
    // Ten bytes of text give a total of 12, sent as 00 0C. The total is capped at 65535, which
    // leaves 65533 bytes for text.
    const int total = std::min(int(id.size()) + 2, 0xFFFF);
    QByteArray d;
    d.append(char(total >> 8));
    d.append(char(total & 0xFF));
    d.append(id.left(total - 2));
    return d;
}

// Returns the number of bytes copied. A short buffer gets the start of the reply, whose own length
// field still tells the full size; a missing or empty buffer is an error.
int copyOut(const QByteArray& reply, unsigned char* buffer, int length)
{
    if (!buffer || length <= 0)
        return -1;
    const int n = std::min(int(reply.size()), length);
    memcpy(buffer, reply.constData(), size_t(n));
    return n;
}

QByteArray readAttribute(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // A missing attribute and an empty one look the same to the caller. Trimming removes the line
    // end, which is not part of the value.
    return f.read(4096).trimmed();
}

// An absent or malformed attribute gives 0 with *ok false, so 0 alone does not prove that the
// value was read.
uint32_t readNumber(const QString& path, int base, bool* ok)
{
    return readAttribute(path).toUInt(ok, base);
}

} // namespace

bool UsbRegistry::isBelow(const QString& mediaPath, const QString& devicePath)
{
    if (devicePath.isEmpty())
        return false;
    QString prefix = devicePath;
    // The separator keeps "/x/1-1" from matching "/x/1-10/block". It also means that a device path
    // is not below itself.
    if (!prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');
    return mediaPath.startsWith(prefix);
}

// An override wins on every call. The default registry is built on first use, and a static
// initialiser runs only once even with several threads.
UsbRegistry& UsbRegistry::shared()
{
    if (UsbRegistry* r = g_override.load())
        return *r;
    static std::unique_ptr<UsbRegistry> defaultRegistry = [] {
        // Both variables are read only while the default is being built; changing them later has
        // no effect.
        const QString json = qEnvironmentVariable("OMBREL_USB_REGISTRY");
        if (!json.isEmpty()) {
            auto r = std::make_unique<JsonUsbRegistry>();
            // An unreadable file leaves an empty registry: no device is found.
            r->loadFile(json);
            return std::unique_ptr<UsbRegistry>(std::move(r));
        }
        // Unset or not a number gives 0, which devices takes to mean that there is no virtual bus.
        const uint32_t bus = qEnvironmentVariableIntValue("OMBREL_USB_VIRTUAL_BUS");
        return std::unique_ptr<UsbRegistry>(std::make_unique<SysfsUsbRegistry>(QStringLiteral("/sys"), bus));
    }();
    return *defaultRegistry;
}

// Takes no ownership. Passing null brings the default registry back.
void UsbRegistry::setShared(UsbRegistry* registry)
{
    g_override = registry;
}

// ---- sysfs

SysfsUsbRegistry::SysfsUsbRegistry(QString sysRoot, uint32_t virtualBus)
    : m_sysRoot(std::move(sysRoot))
    , m_virtualBus(virtualBus)
{
}

// Fails only when the devices folder is missing. A device whose bus or device number cannot be
// read, for instance because it was just unplugged, is left out and the rest are still listed.
bool SysfsUsbRegistry::devices(QList<UsbDeviceInfo>* out)
{
    out->clear();
    QDir dir(m_sysRoot + QStringLiteral("/bus/usb/devices"));
    if (!dir.exists())
        return false;
    const QStringList names = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    for (const QString& name : names) {
        // Interfaces are "<device>:<config>.<n>"; devices carry busnum and devnum.
        if (name.contains(QLatin1Char(':')))
            continue;
        // The entries are links into the device tree. The resolved path is needed because
        // volumeMedia also returns resolved paths, and isBelow compares the two as text.
        const QString path = QFileInfo(dir.filePath(name)).canonicalFilePath();
        bool okBus = false, okDev = false;
        UsbDeviceInfo d;
        d.path = path;
        d.busNumber = readNumber(path + QStringLiteral("/busnum"), 10, &okBus);
        const uint32_t devnum = readNumber(path + QStringLiteral("/devnum"), 10, &okDev);
        // The range check comes before the cast to 16 bits, which would otherwise turn 65537 into
        // address 1.
        if (!okBus || !okDev || devnum > 0xFFFF)
            continue;
        d.address = uint16_t(devnum);
        d.onVirtualBus = m_virtualBus != 0 && d.busNumber == m_virtualBus;
        // The raw device descriptor holds the string indices at offsets 14 to 16.
        QFile desc(path + QStringLiteral("/descriptors"));
        if (desc.open(QIODevice::ReadOnly)) {
            const QByteArray raw = desc.read(18);
            // With a short read the three indices keep their initial values, and the device is
            // still listed.
            if (raw.size() == 18) {
                d.manufacturerIndex = uint8_t(raw[14]);
                d.productIndex = uint8_t(raw[15]);
                d.serialIndex = uint8_t(raw[16]);
            }
        }
        // Device "1-2" has interface folders such as "1-2:1.0"; the pattern keeps out its other
        // subfolders.
        const QStringList ifaces = QDir(path).entryList({ name + QStringLiteral(":*") },
                                                       QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString& iname : ifaces) {
            const QString ip = path + QLatin1Char('/') + iname;
            bool okNum = false, okClass = false, ok = false;
            UsbInterfaceInfo i;
            // These attributes are hexadecimal without a prefix, hence base 16: "ff" is class 255.
            const uint32_t num = readNumber(ip + QStringLiteral("/bInterfaceNumber"), 16, &okNum);
            const uint32_t cls = readNumber(ip + QStringLiteral("/bInterfaceClass"), 16, &okClass);
            if (!okNum || !okClass || num > 0xFF || cls > 0xFF)
                continue;
            i.number = uint8_t(num);
            i.interfaceClass = uint8_t(cls);
            // Number and class are required, but these two are optional: ok is not looked at, and
            // a failed read counts as 0.
            i.alternateSetting = uint8_t(readNumber(ip + QStringLiteral("/bAlternateSetting"), 16, &ok));
            i.endpointCount = uint8_t(readNumber(ip + QStringLiteral("/bNumEndpoints"), 16, &ok));
            d.interfaces.append(i);
        }
        out->append(d);
    }
    return true;
}

// Searches by the number attribute instead of composing the folder name, since the name also holds
// the configuration. Empty when the interface is not there.
QString SysfsUsbRegistry::interfacePath(const UsbDeviceInfo& device, uint8_t number) const
{
    const QString name = QFileInfo(device.path).fileName();
    const QStringList ifaces = QDir(device.path).entryList({ name + QStringLiteral(":*") },
                                                          QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& iname : ifaces) {
        bool ok = false;
        const QString ip = device.path + QLatin1Char('/') + iname;
        // A failed read yields 0, so without the ok test it would pass for interface 0.
        if (readNumber(ip + QStringLiteral("/bInterfaceNumber"), 16, &ok) == number && ok)
            return ip;
    }
    return {};
}

// Returns the number of bytes written to buffer, or -1 for an unsupported request or missing data.
// Nothing is sent to the device.
int SysfsUsbRegistry::controlRequest(const UsbDeviceInfo& device, uint8_t requestType,
                                     uint8_t request, uint16_t value, uint16_t index,
                                     unsigned char* buffer, int length)
{
    // sysfs keeps what the kernel read from the device; the two requests in use are answered
    // from it in the device's own form.
    if (requestType == kStandardIn && request == kGetDescriptor
        && (value >> 8) == kStringDescriptor) {
        const uint8_t stringIndex = uint8_t(value & 0xFF);
        QString file;
        // Index 0 means that the device has no such string. It must be refused before the
        // comparisons, where it would match a field whose index is 0.
        if (stringIndex == 0)
            return -1;
        if (stringIndex == device.manufacturerIndex)
            file = QStringLiteral("/manufacturer");
        else if (stringIndex == device.productIndex)
            file = QStringLiteral("/product");
        else if (stringIndex == device.serialIndex)
            file = QStringLiteral("/serial");
        else
            return -1;
        QFile f(device.path + file);
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        QByteArray text = f.read(512);
        // The line end is added by sysfs and is not part of the device's text.
        if (text.endsWith('\n'))
            text.chop(1);
        return copyOut(stringDescriptor(QString::fromUtf8(text)), buffer, length);
    }
    if (requestType == kClassInterfaceIn && request == kGetDeviceId) {
        // The interface number is in the high byte: index 0x0200 asks for interface 2. The low
        // byte is ignored.
        const QString ip = interfacePath(device, uint8_t(index >> 8));
        QFile f(ip + QStringLiteral("/ieee1284_id"));
        // The empty path is tested first, so that "/ieee1284_id" in the file system root is never
        // opened.
        if (ip.isEmpty() || !f.open(QIODevice::ReadOnly))
            return -1;
        QByteArray id = f.read(0x10000);
        if (id.endsWith('\n'))
            id.chop(1);
        return copyOut(deviceIdReply(id), buffer, length);
    }
    return -1;
}

// Only reports whether the interface could be opened; it claims nothing, so closeInterface has
// nothing to release.
int32_t SysfsUsbRegistry::openInterface(const UsbDeviceInfo& device, uint8_t number)
{
    const QString ip = interfacePath(device, number);
    if (ip.isEmpty())
        return kNotFound;
    // An interface claimed through usbfs is held by a program; one bound to a kernel driver is
    // the system's own, whose use shows in the volumes and queues on it.
    const QString driver = QFileInfo(QFileInfo(ip + QStringLiteral("/driver")).symLinkTarget()).fileName();
    return driver == QLatin1String("usbfs") ? kExclusive : kSuccess;
}

void SysfsUsbRegistry::closeInterface(const UsbDeviceInfo&, uint8_t)
{
}

bool SysfsUsbRegistry::pipeStatus(const UsbDeviceInfo&, uint8_t, int, uint16_t* status)
{
    // sysfs does not show an endpoint's halt state: report idle.
    *status = 0;
    return true;
}

// Goes from the volume's device number to its block device in sysfs: 8:1 leads through
// dev/block/8:1 to the folder of that partition. A file system with no block device behind its
// number has no such entry and fails. The outputs are set only on success.
bool SysfsUsbRegistry::volumeMedia(const QString& volumePath, QString* mediaPath, uint64_t* device)
{
    struct stat st {};
    if (::stat(QFile::encodeName(volumePath).constData(), &st) != 0)
        return false;
    const QString link = m_sysRoot
        + QStringLiteral("/dev/block/%1:%2").arg(major(st.st_dev)).arg(minor(st.st_dev));
    const QString resolved = QFileInfo(link).canonicalFilePath();
    if (resolved.isEmpty())
        return false;
    *mediaPath = resolved;
    *device = uint64_t(st.st_dev);
    return true;
}

// ---- JSON

struct JsonUsbRegistry::Data {
    struct Interface {
        UsbInterfaceInfo info;
        // The result that openInterface hands out for this interface.
        int32_t open = UsbRegistry::kSuccess;
        // Status by pipe, with pipe 1 at position 0. It may be shorter than the endpoint count;
        // the remaining pipes read as 0.
        QList<uint16_t> pipeStatus;
        QByteArray deviceId;
        // Keeps an empty device ID, which gets a two-byte reply of 00 02, apart from an absent
        // one, which gets -1.
        bool hasDeviceId = false;
    };
    struct Device {
        UsbDeviceInfo info;
        // Indexed by string descriptor index: 1 manufacturer, 2 product, 3 serial. Slot 0 stays
        // unused, as index 0 means no string.
        QString strings[4];
        // Holds the same interfaces in the same order as info.interfaces, with the answers added
        // that callers do not see in the listing.
        QList<Interface> interfaces;
    };
    QList<Device> devices;
    // Maps a volume path to its media path and device number.
    QHash<QString, QPair<QString, uint64_t>> volumes;
    bool unreadable = false;

    // Matches path and address together, so an entry listed before the device came back under
    // another address finds nothing. The pointer is valid only while the caller holds the
    // snapshot.
    const Device* find(const UsbDeviceInfo& info) const
    {
        for (const Device& d : devices)
            if (d.info.path == info.path && d.info.address == info.address)
                return &d;
        return nullptr;
    }
    const Interface* findInterface(const UsbDeviceInfo& info, uint8_t number) const
    {
        const Device* d = find(info);
        if (!d)
            return nullptr;
        for (const Interface& i : d->interfaces)
            if (i.info.number == number)
                return &i;
        return nullptr;
    }
};

JsonUsbRegistry::JsonUsbRegistry()
    : m_data(std::make_shared<Data>())
{
}

JsonUsbRegistry::~JsonUsbRegistry() = default;

namespace {

// What tells that the file changed: modification time in nanoseconds, size and inode.
QByteArray fileStamp(const QString& path)
{
    struct stat st {};
    // An empty stamp means that the file cannot be examined; snapshot then keeps the data it has.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return QByteArray::number(qint64(st.st_mtim.tv_sec)) + '.' + QByteArray::number(qint64(st.st_mtim.tv_nsec))
        + '/' + QByteArray::number(qint64(st.st_size)) + '/' + QByteArray::number(qulonglong(st.st_ino));
}

} // namespace

// On failure the earlier data stays in use, but the new path is already remembered, so a later
// snapshot picks the file up once it can be read and parsed.
bool JsonUsbRegistry::loadFile(const QString& path, QString* error)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_path = path;
        // An empty stamp differs from that of any existing file, which is what makes snapshot try
        // again after a failed load.
        m_stamp.clear();
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, f.errorString());
        return false;
    }
    const QByteArray stamp = fileStamp(path);
    auto data = parse(f.readAll(), error);
    if (!data)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_data = std::move(data);
    m_stamp = stamp;
    return true;
}

// Replaces the data only if the JSON parses; otherwise data and watched file stay as they were.
bool JsonUsbRegistry::load(const QByteArray& json, QString* error)
{
    auto data = parse(json, error);
    if (!data)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_data = std::move(data);
    // Ends the watch on an earlier file, whose next change would overwrite this data.
    m_path.clear();
    return true;
}

// Gives a query one consistent state. The returned pointer keeps that state alive, so a reload by
// another thread cannot invalidate what find returned. It takes m_mutex itself, so callers must
// not hold it.
std::shared_ptr<const JsonUsbRegistry::Data> JsonUsbRegistry::snapshot()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_path.isEmpty()) {
        // Taken before the file is opened: a write in between leaves an older stamp with newer
        // data, which costs one more reload but misses no change.
        const QByteArray stamp = fileStamp(m_path);
        if (!stamp.isEmpty() && stamp != m_stamp) {
            QFile f(m_path);
            if (f.open(QIODevice::ReadOnly)) {
                // A half-written or malformed file leaves data and stamp alone, so the old state
                // is served and the next query tries again.
                if (auto data = parse(f.readAll(), nullptr)) {
                    m_data = std::move(data);
                    m_stamp = stamp;
                }
            }
        }
    }
    return m_data;
}

// Null only when the text is not a JSON object. Missing fields are no error and become zero, false
// or empty. It touches no member state, so loadFile and load call it without the lock.
std::shared_ptr<const JsonUsbRegistry::Data> JsonUsbRegistry::parse(const QByteArray& json, QString* error)
{
    QJsonParseError pe {};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &pe);
    if (!doc.isObject()) {
        // A valid document such as an array has no parse error to report, hence the separate text.
        if (error)
            *error = pe.error == QJsonParseError::NoError ? QStringLiteral("not an object") : pe.errorString();
        return nullptr;
    }
    const QJsonObject root = doc.object();
    auto data = std::make_unique<Data>();
    data->unreadable = root.value(QStringLiteral("unreadable")).toBool();
    for (const QJsonValue& dv : root.value(QStringLiteral("devices")).toArray()) {
        const QJsonObject o = dv.toObject();
        Data::Device dev;
        dev.info.path = o.value(QStringLiteral("path")).toString();
        dev.info.busNumber = uint32_t(o.value(QStringLiteral("bus")).toInt());
        dev.info.address = uint16_t(o.value(QStringLiteral("address")).toInt());
        dev.info.onVirtualBus = o.value(QStringLiteral("virtual")).toBool();
        const char* keys[] = { "manufacturer", "product", "serial" };
        uint8_t* indices[] = { &dev.info.manufacturerIndex, &dev.info.productIndex, &dev.info.serialIndex };
        for (int i = 0; i < 3; ++i) {
            const QJsonValue v = o.value(QLatin1String(keys[i]));
            // The index depends on the kind of string, not on how many there are: a device with
            // only a product string has product index 2.
            if (v.isString()) {
                *indices[i] = uint8_t(i + 1);
                dev.strings[i + 1] = v.toString();
            }
        }
        for (const QJsonValue& iv : o.value(QStringLiteral("interfaces")).toArray()) {
            const QJsonObject io = iv.toObject();
            Data::Interface itf;
            itf.info.number = uint8_t(io.value(QStringLiteral("number")).toInt());
            itf.info.interfaceClass = uint8_t(io.value(QStringLiteral("class")).toInt());
            itf.info.alternateSetting = uint8_t(io.value(QStringLiteral("alternate")).toInt());
            itf.info.endpointCount = uint8_t(io.value(QStringLiteral("endpoints")).toInt());
            const QString open = io.value(QStringLiteral("open")).toString();
            // Besides the words, a number is accepted as a result code, and base 0 allows a
            // prefix: "0x10" gives 16. It is read as unsigned so that codes with the top bit set
            // fit before the cast.
            itf.open = open == QLatin1String("exclusive") ? kExclusive
                : open == QLatin1String("error")          ? kError
                : open.isEmpty() || open == QLatin1String("ok") ? kSuccess
                                                                 : int32_t(open.toUInt(nullptr, 0));
            for (const QJsonValue& s : io.value(QStringLiteral("pipeStatus")).toArray())
                itf.pipeStatus.append(uint16_t(s.toInt()));
            const QJsonValue id = io.value(QStringLiteral("deviceId"));
            itf.hasDeviceId = id.isString();
            itf.deviceId = id.toString().toUtf8();
            // Both lists must grow together to stay parallel.
            dev.info.interfaces.append(itf.info);
            dev.interfaces.append(itf);
        }
        data->devices.append(dev);
    }
    const QJsonObject volumes = root.value(QStringLiteral("volumes")).toObject();
    for (auto it = volumes.begin(); it != volumes.end(); ++it) {
        const QJsonObject v = it.value().toObject();
        // JSON numbers are doubles here, so device numbers are exact up to 2 to the power of 53.
        data->volumes.insert(it.key(),
                             { v.value(QStringLiteral("media")).toString(),
                               uint64_t(v.value(QStringLiteral("device")).toDouble()) });
    }
    return data;
}

bool JsonUsbRegistry::devices(QList<UsbDeviceInfo>* out)
{
    out->clear();
    const auto d = snapshot();
    // Lets a description simulate a registry that cannot be listed, as opposed to one with no
    // devices.
    if (d->unreadable)
        return false;
    for (const Data::Device& dev : d->devices)
        out->append(dev.info);
    return true;
}

int JsonUsbRegistry::controlRequest(const UsbDeviceInfo& device, uint8_t requestType,
                                    uint8_t request, uint16_t value, uint16_t index,
                                    unsigned char* buffer, int length)
{
    // The snapshot has to stay in a variable to the end of the call, since dev and itf point into
    // it.
    const auto d = snapshot();
    const Data::Device* dev = d->find(device);
    if (!dev)
        return -1;
    if (requestType == kStandardIn && request == kGetDescriptor
        && (value >> 8) == kStringDescriptor) {
        const uint8_t i = uint8_t(value & 0xFF);
        // The range check protects the four-slot array; a slot that the description did not fill
        // is null and counts as a missing string.
        if (i < 1 || i > 3 || dev->strings[i].isNull())
            return -1;
        return copyOut(stringDescriptor(dev->strings[i]), buffer, length);
    }
    if (requestType == kClassInterfaceIn && request == kGetDeviceId) {
        const Data::Interface* itf = d->findInterface(device, uint8_t(index >> 8));
        if (!itf || !itf->hasDeviceId)
            return -1;
        return copyOut(deviceIdReply(itf->deviceId), buffer, length);
    }
    return -1;
}

// The result comes straight from the description and no open state is kept, so repeated opens give
// the same answer.
int32_t JsonUsbRegistry::openInterface(const UsbDeviceInfo& device, uint8_t number)
{
    const auto d = snapshot();
    const Data::Interface* itf = d->findInterface(device, number);
    return itf ? itf->open : kNotFound;
}

void JsonUsbRegistry::closeInterface(const UsbDeviceInfo&, uint8_t)
{
}

bool JsonUsbRegistry::pipeStatus(const UsbDeviceInfo& device, uint8_t number, int pipe,
                                 uint16_t* status)
{
    const auto d = snapshot();
    const Data::Interface* itf = d->findInterface(device, number);
    {
        // Locked separately because snapshot has already released the mutex. The read is logged
        // before the checks, so requests for unknown interfaces or pipes appear too.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pipesRead.append(QStringLiteral("%1:%2:%3").arg(device.address).arg(number).arg(pipe));
    }
    // Pipes count from 1. With two endpoints and one listed status, pipe 1 gives that status, pipe
    // 2 gives 0 and pipe 3 fails.
    if (!itf || pipe < 1 || pipe > itf->info.endpointCount)
        return false;
    *status = pipe <= itf->pipeStatus.size() ? itf->pipeStatus[pipe - 1] : 0;
    return true;
}

bool JsonUsbRegistry::volumeMedia(const QString& volumePath, QString* mediaPath, uint64_t* device)
{
    const auto d = snapshot();
    // The path must equal the key exactly: "/Volumes/A/" does not find "/Volumes/A".
    const auto it = d->volumes.constFind(volumePath);
    if (it == d->volumes.constEnd())
        return false;
    *mediaPath = it->first;
    *device = it->second;
    return true;
}

// Returns a copy made under the lock, in call order and with repeats, each entry as
// "address:interface:pipe", such as "5:0:1".
QStringList JsonUsbRegistry::pipesRead() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pipesRead;
}
