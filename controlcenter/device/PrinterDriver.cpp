/*
 * Builds a printer's device URI from what the USB device says about itself, and finds the print
 * queue that uses such a URI. Building runs from the bus address to the device, then through its
 * string descriptors, then through the device ID of its printer interface, whose names replace
 * those of the descriptors. Matching splits both URIs into decoded parts and compares them one by
 * one. The request functions only fetch raw bytes; the decoders take the transferred count along,
 * so that a device's own length fields cannot lead them past what arrived.
 */
#include "PrinterDriver.h"

#include <QUrl>
#include <algorithm>

#include "Log.h"
#include "PrintSystem.h"
#include "Unmount.h"

namespace {

constexpr uint16_t kEnglishUS = 0x0409;
constexpr uint8_t kPrinterClass = 7;
constexpr int kDeviceIdBufferSize = 256;

// Records which source gave a name. The URI is built as soon as one bit is set; with none set
// there is nothing to build it from.
enum : int {
    kHaveManufacturer = 0x01,
    kHaveProduct = 0x02,
    kHaveSerial = 0x04,
    kHaveModelId = 0x10,
    kHaveManufacturerId = 0x20,
};

struct UriParts {
    bool valid = false;
    QString scheme, host, path, query;
};

// Splits "scheme://host/path?query#fragment" by hand: a print system's device URI may carry an
// escaped space in its host part, which a URL parser refuses as a host name.
UriParts splitURI(const QString& text)
{
    UriParts p;
    const QString t = text.trimmed();
    const int sep = int(t.indexOf(QStringLiteral("://")));
    // No "://" or nothing in front of it leaves the parts invalid.
    if (sep <= 0)
        return p;
    QString rest = t.mid(sep + 3);
    // The fragment goes first, so that a "?" inside it is not taken for the start of the query.
    const int hash = int(rest.indexOf(QLatin1Char('#')));
    if (hash >= 0)
        rest.truncate(hash);
    const int q = int(rest.indexOf(QLatin1Char('?')));
    const QString beforeQuery = q >= 0 ? rest.left(q) : rest;
    const int slash = int(beforeQuery.indexOf(QLatin1Char('/')));
    auto decode = [](const QString& s) {
        return QUrl::fromPercentEncoding(s.toUtf8()).trimmed();
    };
    p.scheme = t.left(sep).trimmed();
    p.host = decode(slash >= 0 ? beforeQuery.left(slash) : beforeQuery);
    p.path = decode(slash >= 0 ? beforeQuery.mid(slash) : QString());
    p.query = q >= 0 ? decode(rest.mid(q + 1)) : QString();
    p.valid = true;
    return p;
}

} // namespace

int GetStringDescriptor(UsbRegistry& registry, const UsbDeviceInfo& device, uint8_t index,
                        unsigned char* buffer, int bufferSize, uint16_t language)
{
    if (!buffer || bufferSize < 2)
        return -1;
    if (language == 0)
        language = kEnglishUS;
    // The high byte is the descriptor type, 3 for a string, and the low byte its index: string 2
    // is asked for as 0x0302.
    const uint16_t value = uint16_t(0x0300 | index);
    // The first transfer reads just the 2-byte header, whose first byte tells how long the whole
    // descriptor is.
    const int head = registry.controlRequest(device, 0x80, 6, value, language, buffer, 2);
    if (head < 1 || buffer[0] == 0)
        return -1;
    // The device may claim up to 255 bytes, so the second transfer is held to the caller's buffer.
    const int length = std::min(int(buffer[0]), bufferSize);
    return registry.controlRequest(device, 0x80, 6, value, language, buffer, length);
}

int GetDeviceID(UsbRegistry& registry, const UsbDeviceInfo& device, uint8_t interfaceNumber,
                uint8_t lowIndex, unsigned char* buffer, int length)
{
    // 0xA1 marks a device-to-host class request to an interface. The interface number goes in the
    // high byte of the index: interface 1 with lowIndex 0 gives 0x0100.
    return registry.controlRequest(device, 0xA1, 0, 0, uint16_t(interfaceNumber << 8 | lowIndex),
                                   buffer, length);
}

std::optional<QString> decodeStringDescriptor(const unsigned char* buffer, int transferred)
{
    if (!buffer || transferred <= 2)
        return std::nullopt;
    // The length byte is the device's word; the transfer is what actually arrived.
    const int n = std::min(int(buffer[0]), transferred);
    if (n <= 2)
        return std::nullopt;
    // An odd last byte is half a character and is dropped: n = 7 gives (7 - 2) / 2 = 2 characters.
    const int chars = (n - 2) / 2;
    QString text;
    text.reserve(chars);
    // The low byte comes first, so 0x41 0x00 is U+0041, "A".
    for (int i = 0; i < chars; ++i)
        text.append(QChar(char16_t(buffer[2 + 2 * i] | buffer[3 + 2 * i] << 8)));
    return text;
}

QByteArray decodeDeviceID(const unsigned char* buffer, int transferred)
{
    if (!buffer || transferred <= 2)
        return {};
    // The length field has its high byte first: 0x01 0x04 is 260.
    const int own = buffer[0] << 8 | buffer[1];
    // Some printers send a length that leaves out its own two bytes or overshoots the transfer.
    int end = transferred;
    if (own >= 2 && own < transferred)
        end = own;
    const QByteArray text(reinterpret_cast<const char*>(buffer) + 2, end - 2);
    // Some text may end early with a zero byte; what follows it is not part of the ID.
    const int nul = int(text.indexOf('\0'));
    return nul >= 0 ? text.left(nul) : text;
}

std::optional<QByteArray> find_key(const QByteArray& deviceId, const char* key, const char* key2)
{
    const QByteArray wanted[] = { QByteArray(key), QByteArray(key2) };
    // The keys form the outer loop, so key wins over key2 wherever it stands: "MODEL:B;MDL:A;"
    // searched for MDL, then MODEL, gives "A". A null or empty key is skipped.
    for (const QByteArray& k : wanted) {
        if (k.isEmpty())
            continue;
        for (const QByteArray& pair : deviceId.split(';')) {
            const int colon = int(pair.indexOf(':'));
            if (colon < 0)
                continue;
            if (pair.left(colon).trimmed().compare(k, Qt::CaseInsensitive) != 0)
                continue;
            const QByteArray value = pair.mid(colon + 1).trimmed();
            // A pair with an empty value does not end the search; a later pair with the same key,
            // or key2, can still answer.
            if (!value.isEmpty())
                return value;
        }
    }
    return std::nullopt;
}

QString PrinterDriver::makeURI(const QString& manufacturer, const QString& model,
                               const QString& serial)
{
    auto part = [](const QString& s) {
        const QString t = s.trimmed();
        return QString::fromLatin1(QUrl::toPercentEncoding(t.isEmpty() ? QString::fromLatin1(kUnknownPart) : t));
    };
    // The three parts are filled in by one arg() call. Chained calls would take the "%2" of an
    // escaped "%2F" for a place marker.
    return QStringLiteral("usb://%1/%2?serial=%3").arg(part(manufacturer), part(model), part(serial));
}

QString PrinterDriver::getPrinterDriverURIByAddr(uint16_t address, UsbRegistry& registry)
{
    UsbDeviceInfo device;
    bool found = false;
    // A failed search is logged, while a search that finds no device at the address is not; the
    // caller gets an empty text for both.
    if (!Unmount::findDevice(registry, address, &device, &found)) {
        Log::write(QStringLiteral("IOServiceGetMatchingServices()"));
        return {};
    }
    if (!found)
        return {};

    QString manufacturer, product, serial;
    int flags = 0;
    const struct {
        uint8_t index;
        QString* text;
        int flag;
    } strings[] = {
        { device.manufacturerIndex, &manufacturer, kHaveManufacturer },
        { device.productIndex, &product, kHaveProduct },
        { device.serialIndex, &serial, kHaveSerial },
    };
    for (const auto& s : strings) {
        // Index 0 is how a USB device says that it has no such string.
        if (s.index == 0)
            continue;
        unsigned char buffer[256] = {};
        const int n = GetStringDescriptor(registry, device, s.index, buffer, int(sizeof(buffer)), kEnglishUS);
        // A failed request gives -1, which decodes to no text, so the name stays empty and its
        // flag unset.
        if (const auto text = decodeStringDescriptor(buffer, n)) {
            *s.text = *text;
            flags |= s.flag;
        }
    }

    for (const UsbInterfaceInfo& itf : device.interfaces) {
        if (itf.interfaceClass != kPrinterClass)
            continue;
        // One byte beyond what is asked for, so the text always ends inside the buffer.
        unsigned char buffer[kDeviceIdBufferSize + 1] = {};
        const int n = GetDeviceID(registry, device, itf.number, 0, buffer, kDeviceIdBufferSize);
        // A printer interface that gives no usable reply is passed over in favour of the next one.
        // The first that does reply ends the loop, even if its ID holds neither name.
        if (n <= 2)
            continue;
        const QByteArray id = decodeDeviceID(buffer, n);
        if (const auto model = find_key(id, "MDL", "MODEL")) {
            product = QString::fromUtf8(*model);
            flags |= kHaveModelId;
        }
        if (const auto make = find_key(id, "MFG", "MANUFACTURER")) {
            manufacturer = QString::fromUtf8(*make);
            flags |= kHaveManufacturerId;
        }
        break;
    }
    // A name that is still empty beside a known one becomes kUnknownPart in makeURI.
    if (flags == 0)
        return {};
    return makeURI(manufacturer, product, serial);
}

bool PrinterDriver::matchPrinterDriverURI(const QString& uri, const QString& target)
{
    const UriParts a = splitURI(uri);
    const UriParts b = splitURI(target);
    if (!a.valid || !b.valid)
        return false;
    const QString* left[] = { &a.scheme, &a.host, &a.path, &a.query };
    const QString* right[] = { &b.scheme, &b.host, &b.path, &b.query };
    for (int i = 0; i < 4; ++i) {
        // An absent part never matches, not even another absent one, so a URI without a query
        // matches nothing, itself included.
        if (left[i]->isEmpty() || right[i]->isEmpty())
            return false;
        // Schemes and host names compare without regard to case, paths and queries exactly.
        const Qt::CaseSensitivity cs = i < 2 ? Qt::CaseInsensitive : Qt::CaseSensitive;
        if (left[i]->compare(*right[i], cs) != 0)
            return false;
    }
    return true;
}

QString PrinterDriver::printerForDeviceURI(const QString& uri, PrintSystem& printSystem)
{
    QList<PrinterInfo> printers;
    // A failed listing and a list without a match both give an empty name.
    if (!printSystem.printers(&printers))
        return {};
    for (const PrinterInfo& p : printers) {
        if (matchPrinterDriverURI(uri, p.deviceURI))
            return p.name;
    }
    return {};
}
