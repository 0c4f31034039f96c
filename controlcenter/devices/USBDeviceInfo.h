#pragma once

#include <QList>

#include <cstddef>
#include <cstdint>

// One entry of an appliance's reply to GET USB_DEVICE_LIST, parsed.
struct USBDeviceInfo {
    static constexpr size_t kNameSize = 64;
    static constexpr size_t kLocationSize = 16;
    // The fixed block after the two names.
    static constexpr size_t kBlockSize = 32;

    char portName[kNameSize] = {};
    // Runs of spaces reduced to one, a trailing space dropped.
    char deviceName[kNameSize] = {};
    uint32_t connectedIp = 0;   // host order; 0 when free
    uint16_t statusBit = 0;     // 0x0400: isochronous
    uint16_t vid = 0;
    uint16_t pid = 0;
    // NUL-padded; the byte after it is the low byte of the class.
    unsigned char location[kLocationSize] = {};
    int16_t usbClass = 0;       // only the low byte is sent meaningfully
    uint32_t reserved = 0;

    // Parses at most count entries from data (the reply after its count byte). A name is read up
    // to its NUL within 64 bytes and within the data; a name without one, or an entry cut short,
    // ends the parse there and the entries before it are kept. Bytes after the last entry are
    // ignored.
    static QList<USBDeviceInfo> parseList(const uint8_t* data, size_t length, unsigned count);
};
