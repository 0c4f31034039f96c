#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

#include "PrintSystem.h"
#include "UsbRegistry.h"

// The printer device URI ("usb://<make>/<model>?serial=<serial>") of a shared printer on the
// driver's virtual bus, built from its string descriptors and IEEE 1284 device ID, and the
// comparison of such URIs. Stateless; callable from any thread.
class PrinterDriver
{
public:
    // Stands in the URI for a name the device gives neither by descriptor nor by device ID.
    static constexpr const char* kUnknownPart = "Unknown";

    // The URI of the printer at that USB address, or an empty text when no virtual-bus device
    // has that address or it gives none of its names.
    static QString getPrinterDriverURIByAddr(uint16_t address,
                                             UsbRegistry& registry = UsbRegistry::shared());
    // YES when both name the same scheme, host, path and query (each trimmed, all present).
    static bool matchPrinterDriverURI(const QString& uri, const QString& target);

    // "usb://%@/%@?serial=%@", each part percent-escaped on its own as UTF-8, so that a "/" or
    // "?" in a name stays inside its part.
    static QString makeURI(const QString& manufacturer, const QString& model, const QString& serial);

    // The name of the first print queue whose device URI matches uri, or empty.
    static QString printerForDeviceURI(const QString& uri,
                                       PrintSystem& printSystem = PrintSystem::shared());
};

// One GET_DESCRIPTOR request for a string: its length first, then the whole descriptor into
// buffer (bufferSize bytes at most). language 0 asks for 0x0409. Bytes read, or -1.
int GetStringDescriptor(UsbRegistry& registry, const UsbDeviceInfo& device, uint8_t index,
                        unsigned char* buffer, int bufferSize, uint16_t language);

// The printer class request GET_DEVICE_ID for the interface. Bytes read, or -1.
int GetDeviceID(UsbRegistry& registry, const UsbDeviceInfo& device, uint8_t interfaceNumber,
                uint8_t lowIndex, unsigned char* buffer, int length);

// The text of a string descriptor of which transferred bytes were read: the UTF-16 characters
// after the 2-byte header, as far as both the length byte and the transfer reach. None when
// fewer than 3 bytes are usable.
std::optional<QString> decodeStringDescriptor(const unsigned char* buffer, int transferred);

// The text of a device ID reply of transferred bytes, honouring its own length field.
QByteArray decodeDeviceID(const unsigned char* buffer, int transferred);

// The value of key (else key2) in a device ID of "KEY:value;" pairs. Keys are compared whole,
// ignoring case; a pair without ':' or with an empty value has no value.
std::optional<QByteArray> find_key(const QByteArray& deviceId, const char* key, const char* key2);
