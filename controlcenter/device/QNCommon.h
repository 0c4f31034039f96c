#pragma once

#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <type_traits>

// Helpers shared by the whole control center: this machine's addresses and names, dotted-quad
// texts, text copying into fixed fields, size and duration texts, schedule times, and the
// mounted volume behind a path. Class methods only; no state except the test seams.
// IPv4 addresses are host order (first octet in the most significant byte).
class QNCommon
{
public:
    // --- Network addresses and names

    // Appends {"IPv4 Address", "IPv4 SubnetMask"} (dotted texts) for each configured IPv4
    // address of this machine, loopback included. Addresses and masks are paired per interface.
    static bool getMyIPAddresses(QVariantList* addresses);
    // This machine's address towards the appliance.
    static uint32_t getMyIPAddress(uint32_t serverAddress);
    // The source address the system picks for a UDP socket connected to the peer's port 7
    // (nothing is sent); 0 when there is no socket or no route.
    static uint32_t getMyIPByEcho(uint32_t peerAddress);
    static bool isMyIPAddress(uint32_t address);
    // Strict dotted-quad parsing: four decimal pieces of 0 to 255, nothing else; else 0.
    static uint32_t getIPAddressFromNSString(const QString& text);
    // "%d.%d.%d.%d", most significant octet first.
    static QString stringWithIpAddress(uint32_t address);
    // The reverse name up to its first ".", else (when fromLocal) this machine's local host
    // name, else the dotted text; a null text for address 0.
    static QString getHostNameByIpAddress(uint32_t address, bool fromLocal);
    static bool isMatchHostName(const QString& hostName, uint32_t address);
    // The first element (a pointer or shared pointer to an object answering ipAddress()) whose
    // address equals address; an empty one when none does.
    template <typename List>
    static auto findServer(const List& servers, uint32_t address)
        -> std::remove_cvref_t<decltype(*std::begin(servers))>
    {
        for (const auto& server : servers)
            if (server && server->ipAddress() == address)
                return server;
        return {};
    }
    // The MAC address of the primary Ethernet interface into 6 bytes (zeroed first).
    static bool getPrimaryMacAddress(uint8_t* macAddress);
    // This machine's host name up to its first "."; empty when none is configured.
    static QString localHostName();

    // Test seam: replaces the reverse lookup and the local host name (empty functions restore
    // the system's).
    static void setHostNameLookup(std::function<QString(uint32_t)> reverseLookup,
                                  std::function<QString()> localName);

    // --- Text and fixed-size fields

    // Copies the ASCII bytes (no terminator, at most capacity) and answers their count; a text
    // that is not ASCII copies nothing and answers 0.
    static int setNSString(const QString& string, char* buffer, size_t capacity);
    // Copies the text in Unicode form C as UTF-8 (no terminator), cut at a character boundary
    // to fit capacity, and answers the count copied; without a buffer, the full count.
    static int setNSStringByUTF8String(const QString& string, char* buffer, size_t capacity);
    static int lengthOfNSStringByUTF8String(const QString& string);
    // Sets *object from bytes up to the first NUL (at most maxLength): ASCII, else UTF-8 (with
    // invalid sequences replaced).
    static void setCString(const char* bytes, QString* object, size_t maxLength = SIZE_MAX);
    static void setUTF8String(const char* bytes, QString* object, size_t maxLength = SIZE_MAX);
    // Copies srcString (up to its NUL or srcLength) collapsing each run of spaces to one and
    // dropping a final space; always NUL-terminated within capacity, cut at a character
    // boundary. Answers false when the text had to be cut.
    static bool ThinoutSurplusSpace(char* buffer, size_t capacity, const char* srcString,
                                    size_t srcLength = SIZE_MAX);
    // "/", ":" and backslash.
    static bool isExistSpecialCharacters(const QString& string);
    static QString replaceSpecialCharacters(const QString& string);

    // --- Sizes and times

    // How often the value can be divided by 1024 while it is at least 1024.
    static int getUnitOfNumber(uint32_t value);
    // "500 MB", "1.50 GB", "1.00 TB" from a size in megabytes.
    static QString stringWithUnit(uint32_t megabytes);
    // A count of seconds, minutes, hours or days from the "Picture" strings table.
    static QString stringWithTimeInterval(uint32_t seconds);
    // Hour (0-23) and minute of " 2:30 PM", "02:30 PM" or "02:30PM"; false (and 0:00) when the
    // text is not such a time.
    static bool getHour(uint8_t* hour, uint8_t* minute, const QString& fromString);
    // Converts a time of day between local time and GMT with the offset in force now.
    static void convertLocalTime(bool localToGMT, uint8_t* hours, uint8_t* minutes);

    // --- Volumes and bundles

    // The URL of the volume that holds path: "smb://host/share" for a mounted share,
    // "file://localhost/<mount point>/" for a local file system; invalid when the path does
    // not exist.
    static QUrl getURLFromFileSystemPath(const QString& path);
    static QString getHostFromFileSystemPath(const QString& path);
    // The bundle's CFBundleVersion "A[.B[.C[.D]]]" (each 0-255) as A<<24|B<<16|C<<8|D; 0 when
    // the path holds no bundle or the version is not of that form.
    static uint32_t getBundleVersionAtPath(const QString& path);
    static QString getPathToSetFromFullPath(const QString& path) { Q_UNUSED(path); return {}; }
};

// Appliers over one network service's IPv4 settings: append the elements of its "Addresses",
// respectively "SubnetMasks", array to *context.
void GetIPAddressListFromValue(const QString& key, const QVariant& value, QVariantList* context);
void GetSubnetMaskListFromValue(const QString& key, const QVariant& value, QVariantList* context);
