/*
 * Collects helpers for network addresses, host names, fixed-size text fields, times, volumes and
 * bundle versions. IPv4 addresses travel as 32-bit numbers in host order and are converted for the
 * socket calls. Failure shows in the return value as false, 0 or an empty text, depending on the
 * function. The one piece of changeable state kept here is the pair of replaceable host name
 * lookups, guarded by a mutex and used by the functions that turn addresses into names.
 */
#include "QNCommon.h"

#include "Bundle.h"
#include "Clock.h"
#include "Volumes.h"
#include "NetInterfaces.h"
#include "UdpSocket.h"
#include "Strings.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QVariantMap>

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Replacements for the system's name lookups. An empty function means that the system is asked.
struct HostNameLookup {
    std::mutex mutex;
    std::function<QString(uint32_t)> reverse;
    std::function<QString()> local;
};

HostNameLookup& hostNameLookup()
{
    static HostNameLookup l;
    return l;
}

QString systemReverseLookup(uint32_t address)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    char host[NI_MAXHOST] = {};
    // NI_NAMEREQD makes the call fail for an address without a name. Otherwise it would return the
    // address as text, which would pass for a host name and be cut at its first dot.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return {};
    return QString::fromUtf8(host, static_cast<qsizetype>(strnlen(host, sizeof host)));
}

QString systemLocalHostName()
{
    // The last byte is kept out of the call, so a truncated name is still terminated.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return QString::fromUtf8(name, static_cast<qsizetype>(strnlen(name, sizeof name)));
}

QString upToFirstDot(const QString& name)
{
    // "nas.example.lan" becomes "nas". A name that starts with a dot becomes empty and so counts
    // as no name for the callers.
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    return dot < 0 ? name : name.left(dot);
}

bool isAsciiBytes(const char* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(bytes[i]) > 0x7F)
            return false;
    return true;
}

bool isUtf8Continuation(char c)
{
    // Bytes of the form 10xxxxxx continue a UTF-8 sequence and never start one.
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Largest count <= limit that does not cut a UTF-8 sequence of bytes.
size_t utf8Boundary(const char* bytes, size_t size, size_t limit)
{
    if (limit >= size)
        return size;
    // bytes[n] is the first byte left out; while it is a continuation, the cut lies inside a
    // character. For 61 C3 A9 and a limit of 2, bytes[2] is A9, so n falls to 1, where C3 starts a
    // character.
    size_t n = limit;
    while (n > 0 && isUtf8Continuation(bytes[n]))
        --n;
    return n;
}

} // namespace

// --- Network addresses and names

bool QNCommon::getMyIPAddresses(QVariantList* addresses)
{
    if (!addresses)
        return false;
    const QList<NetInterface> interfaces = NetInterfaces::list();
    bool found = false;
    for (const NetInterface& ni : interfaces) {
        // Interfaces that are down or have no address are left out. Entries are added to the
        // caller's list, which is not cleared first.
        if (!ni.up || ni.address == 0)
            continue;
        addresses->append(QVariantMap{
            {QStringLiteral("IPv4 Address"), NetInterfaces::toDotted(ni.address)},
            {QStringLiteral("IPv4 SubnetMask"), NetInterfaces::toDotted(ni.netmask)},
        });
        found = true;
    }
    return found;
}

uint32_t QNCommon::getMyIPAddress(uint32_t serverAddress)
{
    return getMyIPByEcho(serverAddress);
}

uint32_t QNCommon::getMyIPByEcho(uint32_t peerAddress)
{
    // Connecting a UDP socket sends nothing, but it makes the system choose a route and with it
    // the local address, which getsockname() then reads. The peer need not answer or even exist.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(7);
    peer.sin_addr.s_addr = htonl(peerAddress);
    // Two control centers on one machine each speak from the address of their injected interface.
    if (const std::optional<QList<NetInterface>> injected = NetInterfaces::injected(); injected && !injected->isEmpty()) {
        // The interface on the peer's subnet is taken, else the first of the list. A zero netmask
        // is skipped, because it would match every peer.
        NetInterface chosen = injected->first();
        for (const NetInterface& ni : *injected)
            if (ni.netmask && (ni.address & ni.netmask) == (peerAddress & ni.netmask)) {
                chosen = ni;
                break;
            }
        const sockaddr_in local = UdpSocket::endpoint(chosen.address, 0);
        // An address not on this machine: the system's choice stands.
        (void)::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    }
    // Stays 0 when there is no route to the peer or the local address cannot be read.
    uint32_t mine = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET)
            mine = ntohl(local.sin_addr.s_addr);
    }
    close(fd);
    return mine;
}

bool QNCommon::isMyIPAddress(uint32_t address)
{
    QVariantList mine;
    // Only addresses of interfaces that are up count as this machine's.
    if (!getMyIPAddresses(&mine))
        return false;
    const QString dotted = stringWithIpAddress(address);
    for (const QVariant& entry : mine)
        if (entry.toMap().value(QStringLiteral("IPv4 Address")).toString() == dotted)
            return true;
    return false;
}

uint32_t QNCommon::getIPAddressFromNSString(const QString& text)
{
    // Text that does not parse gives 0, the same as the address made of four zeros.
    return NetInterfaces::fromDotted(text).value_or(0);
}

QString QNCommon::stringWithIpAddress(uint32_t address)
{
    return QString::asprintf("%d.%d.%d.%d", int(address >> 24), int((address >> 16) & 0xFF),
                             int((address >> 8) & 0xFF), int(address & 0xFF));
}

QString QNCommon::getHostNameByIpAddress(uint32_t address, bool fromLocal)
{
    if (address == 0)
        return {};
    // The function is copied under the lock and called without it. A slow lookup then holds up
    // nobody else, and one that calls back into these functions does not deadlock.
    std::function<QString(uint32_t)> reverse;
    {
        HostNameLookup& l = hostNameLookup();
        std::lock_guard<std::mutex> lock(l.mutex);
        reverse = l.reverse;
    }
    // The names are tried in order: the reverse lookup, then this machine's own name if fromLocal
    // is set, then the dotted address. Only address 0 gives an empty result.
    const QString name = upToFirstDot(reverse ? reverse(address) : systemReverseLookup(address));
    if (!name.isEmpty())
        return name;
    if (fromLocal) {
        const QString local = localHostName();
        if (!local.isEmpty())
            return local;
    }
    return stringWithIpAddress(address);
}

QString QNCommon::localHostName()
{
    std::function<QString()> local;
    {
        HostNameLookup& l = hostNameLookup();
        std::lock_guard<std::mutex> lock(l.mutex);
        local = l.local;
    }
    return upToFirstDot(local ? local() : systemLocalHostName());
}

void QNCommon::setHostNameLookup(std::function<QString(uint32_t)> reverseLookup, std::function<QString()> localName)
{
    // Both lookups are replaced together; passing an empty function brings back the system's for
    // that one.
    HostNameLookup& l = hostNameLookup();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.reverse = std::move(reverseLookup);
    l.local = std::move(localName);
}

bool QNCommon::isMatchHostName(const QString& hostName, uint32_t address)
{
    if (hostName.isEmpty())
        return false;
    // Restricted to IPv4 and one socket type, so the list does not repeat an address for each
    // type.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(hostName.toUtf8().constData(), nullptr, &hints, &found) != 0)
        return false;
    bool match = false;
    // A name can have several addresses, and one equal to the given address is enough.
    for (addrinfo* a = found; a && !match; a = a->ai_next)
        if (a->ai_family == AF_INET && a->ai_addr)
            match = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr) == address;
    freeaddrinfo(found);
    return match;
}

bool QNCommon::getPrimaryMacAddress(uint8_t* macAddress)
{
    if (!macAddress)
        return false;
    // Cleared before any check, so the caller's six bytes are zero rather than stale on a later
    // failure.
    std::memset(macAddress, 0, 6);
    const auto primary = NetInterfaces::primary();
    // An all-zero address names no machine (the backup engine refuses it too).
    if (!primary || primary->mac.size() != 6 || primary->mac == QByteArray(6, '\0'))
        return false;
    std::memcpy(macAddress, primary->mac.constData(), 6);
    return true;
}

// --- Text and fixed-size fields

int QNCommon::setNSString(const QString& string, char* buffer, size_t capacity)
{
    // All or nothing: a single character outside ASCII gives 0 and leaves the buffer untouched.
    for (QChar c : string)
        if (c.unicode() > 0x7F)
            return 0;
    if (!buffer)
        return 0;
    const QByteArray bytes = string.toLatin1();
    // Text beyond the capacity is cut. No terminator is written and the rest of the buffer keeps
    // its content, so the caller needs the returned count.
    const size_t n = std::min(static_cast<size_t>(bytes.size()), capacity);
    std::memcpy(buffer, bytes.constData(), n);
    return static_cast<int>(n);
}

int QNCommon::setNSStringByUTF8String(const QString& string, char* buffer, size_t capacity)
{
    // Composing first makes the byte count independent of how accents were typed: "e" with a
    // combining acute is 3 bytes in UTF-8, the composed letter 2. Without a buffer the full size
    // is returned.
    const QByteArray bytes = string.normalized(QString::NormalizationForm_C).toUtf8();
    if (!buffer)
        return static_cast<int>(bytes.size());
    // The cut falls between characters, so the count can be smaller than the capacity even when
    // text was left out. No terminator is added.
    const size_t n = utf8Boundary(bytes.constData(), static_cast<size_t>(bytes.size()), capacity);
    std::memcpy(buffer, bytes.constData(), n);
    return static_cast<int>(n);
}

int QNCommon::lengthOfNSStringByUTF8String(const QString& string)
{
    // Uses the same composed form as setNSStringByUTF8String, so the result is the capacity that
    // call needs to store the whole text.
    return static_cast<int>(string.normalized(QString::NormalizationForm_C).toUtf8().size());
}

void QNCommon::setCString(const char* bytes, QString* object, size_t maxLength)
{
    if (!object)
        return;
    if (!bytes) {
        object->clear();
        return;
    }
    // A fixed-size field need not be terminated; reading stops at maxLength or at the first zero
    // byte.
    const size_t length = strnlen(bytes, maxLength);
    if (isAsciiBytes(bytes, length))
        *object = QString::fromLatin1(bytes, static_cast<qsizetype>(length));
    else
        *object = QString::fromUtf8(bytes, static_cast<qsizetype>(length));
}

void QNCommon::setUTF8String(const char* bytes, QString* object, size_t maxLength)
{
    if (!object)
        return;
    if (!bytes) {
        object->clear();
        return;
    }
    *object = QString::fromUtf8(bytes, static_cast<qsizetype>(strnlen(bytes, maxLength)));
}

bool QNCommon::ThinoutSurplusSpace(char* buffer, size_t capacity, const char* srcString, size_t srcLength)
{
    if (!buffer || capacity == 0)
        return false;
    if (!srcString) {
        buffer[0] = '\0';
        return true;
    }
    // Runs of spaces shrink to one and spaces at the end vanish: "a  b " becomes "a b". A run at
    // the start also leaves one space. False means that the text was cut, or that there was no
    // buffer to write to.
    const size_t length = strnlen(srcString, srcLength);
    size_t out = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = srcString[i];
        if (c == ' ') {
            // Looking one byte ahead keeps only the last space of a run, and only if text follows
            // it.
            const char next = i + 1 < length ? srcString[i + 1] : '\0';
            if (next == ' ')
                continue;
            if (next == '\0')
                break;
        }
        // One byte stays reserved for the terminator.
        if (out + 1 >= capacity) {
            // Cut: drop a sequence left incomplete and a space left at the end.
            if (isUtf8Continuation(c)) {
                while (out > 0 && isUtf8Continuation(buffer[out - 1]))
                    --out;
                if (out > 0 && static_cast<unsigned char>(buffer[out - 1]) >= 0xC0)
                    --out;
            }
            while (out > 0 && buffer[out - 1] == ' ')
                --out;
            buffer[out] = '\0';
            return false;
        }
        buffer[out++] = c;
    }
    buffer[out] = '\0';
    return true;
}

bool QNCommon::isExistSpecialCharacters(const QString& string)
{
    return string.contains(QLatin1Char('/')) || string.contains(QLatin1Char(':')) || string.contains(QLatin1Char('\\'));
}

QString QNCommon::replaceSpecialCharacters(const QString& string)
{
    // Each such character becomes one space, so the length and the positions of the others stay
    // the same.
    QString out = string;
    for (QChar& c : out)
        if (c == QLatin1Char('/') || c == QLatin1Char(':') || c == QLatin1Char('\\'))
            c = QLatin1Char(' ');
    return out;
}

// --- Sizes and times

int QNCommon::getUnitOfNumber(uint32_t value)
{
    int steps = 0;
    // Counts how often the value can be divided by 1024 before it falls below it: 1536 gives 1,
    // 1048576 gives 2. A 32-bit value gives 3 at most.
    while (value >= 1024) {
        value /= 1024;
        ++steps;
    }
    return steps;
}

QString QNCommon::stringWithUnit(uint32_t megabytes)
{
    // The value is already in megabytes, so no step means MB. 1536 prints as "1.50 GB"; the
    // division is done again in floating point because the step count drops the fraction.
    switch (getUnitOfNumber(megabytes)) {
    case 0:
        return QString::asprintf("%d MB", static_cast<int>(megabytes));
    case 1:
        return QString::asprintf("%2.2f GB", megabytes / 1024.0);
    case 2:
        return QString::asprintf("%2.2f TB", megabytes / (1024.0 * 1024.0));
    default:
        return QString::asprintf("%2.2f PB", megabytes / (1024.0 * 1024.0 * 1024.0));
    }
}

QString QNCommon::stringWithTimeInterval(uint32_t seconds)
{
    const char* key = nullptr;
    uint32_t count = 0;
    // The largest unit that fits is used and the remainder dropped: 3599 seconds are 59 minutes,
    // 86399 are 23 hours, 90000 are 1 day. A count of 0 takes the singular text.
    if (seconds < 60) {
        count = seconds;
        key = count < 2 ? "PICTURE_SECOND" : "PICTURE_SECONDS";
    } else if (seconds / 60 < 60) {
        count = seconds / 60;
        key = count < 2 ? "PICTURE_MINUTE" : "PICTURE_MINUTES";
    } else if (seconds / 3600 <= 23) {
        count = seconds / 3600;
        key = count < 2 ? "PICTURE_HOUR" : "PICTURE_HOURS";
    } else {
        count = seconds / 86400;
        key = count < 2 ? "PICTURE_DAY" : "PICTURE_DAYS";
    }
    const QString format = Strings::text(QStringLiteral("Picture"), QString::fromLatin1(key));
    return Strings::format(format, {QVariant::fromValue(count)});
}

bool QNCommon::getHour(uint8_t* hour, uint8_t* minute, const QString& fromString)
{
    // Callers format "%2d:%02d %@" (" 2:30 PM"); older texts are "%02d:%02d%@" ("02:30PM").
    static const QRegularExpression form(QStringLiteral("^ *(\\d{1,2}):(\\d{2}) *(AM|PM)?"));
    const QRegularExpressionMatch m = form.match(fromString);
    int h = -1;
    int min = -1;
    if (m.hasMatch()) {
        h = m.captured(1).toInt();
        min = m.captured(2).toInt();
        const bool pm = m.captured(3) == QLatin1String("PM");
        // On the 12-hour clock, 2 PM becomes 14, 12 PM stays 12 and 12 AM becomes 0. An hour of -1
        // marks a text that is no valid time.
        if (min > 59 || h > 23 || (pm && h > 12))
            h = -1;
        else if (pm)
            h = h == 12 ? 12 : h + 12;
        else if (h == 12)
            h = 0;
    }
    const bool ok = h >= 0;
    // Either output may be null. On failure those given are set to 0, so only the return value
    // tells a bad text from midnight.
    if (hour)
        *hour = ok ? static_cast<uint8_t>(h) : 0;
    if (minute)
        *minute = ok ? static_cast<uint8_t>(min) : 0;
    return ok;
}

void QNCommon::convertLocalTime(bool localToGMT, uint8_t* hours, uint8_t* minutes)
{
    if (!hours || !minutes)
        return;
    const time_t now = Clock::current().wallSeconds();
    tm local{};
    // localtime_r() is not required to look at the time zone setting itself, so it is loaded
    // first.
    tzset();
    if (!localtime_r(&now, &local))
        return;
    // Whole minutes of the offset, truncated towards zero.
    const long offsetMinutes = local.tm_gmtoff / 60;
    // The offset is the one in force now, summer time included. At an offset of +120 minutes, 1:30
    // local is 90 - 120 = -30.
    long total = *hours * 60L + *minutes + (localToGMT ? -offsetMinutes : offsetMinutes);
    // Brings the sum back into 0..1439, since % keeps the sign in C++: -30 becomes 1410, which is
    // 23:30. The change of day is not reported.
    total = ((total % 1440) + 1440) % 1440;
    *hours = static_cast<uint8_t>(total / 60);
    *minutes = static_cast<uint8_t>(total % 60);
}

// --- Volumes and bundles

QUrl QNCommon::getURLFromFileSystemPath(const QString& path)
{
    return Volumes::volumeURL(path);
}

QString QNCommon::getHostFromFileSystemPath(const QString& path)
{
    const QUrl url = getURLFromFileSystemPath(path);
    return url.isValid() ? url.host() : QString();
}

uint32_t QNCommon::getBundleVersionAtPath(const QString& path)
{
    if (path.isEmpty())
        return 0;
    const Bundle bundle(path);
    if (!bundle.isValid())
        return 0;
    const QVariant version = bundle.infoDictionary().value(QStringLiteral("CFBundleVersion"));
    // A version stored as a number or another type gives 0 like a missing one.
    if (version.typeId() != QMetaType::QString)
        return 0;
    // One to four groups of digits, with nothing before or after them; "1.2b3" is refused.
    static const QRegularExpression form(QStringLiteral("^(\\d{1,3})(?:\\.(\\d{1,3}))?(?:\\.(\\d{1,3}))?(?:\\.(\\d{1,3}))?$"));
    const QRegularExpressionMatch m = form.match(version.toString().trimmed());
    if (!m.hasMatch())
        return 0;
    uint32_t value = 0;
    // Each piece takes one byte, the first the highest, and missing ones count as 0: "1.2.3" gives
    // 0x01020300. Versions can thus be compared as plain numbers, which is why a piece above 255
    // is refused instead of spilling into its neighbour.
    for (int i = 1; i <= 4; ++i) {
        const uint piece = m.captured(i).isEmpty() ? 0 : m.captured(i).toUInt();
        if (piece > 255)
            return 0;
        value = (value << 8) | piece;
    }
    return value;
}

// --- Appliers

void GetIPAddressListFromValue(const QString& key, const QVariant& value, QVariantList* context)
{
    Q_UNUSED(key);
    // Adds the addresses one by one to what the list already holds, not as a nested list. A value
    // that is no map, or a map without the entry, adds nothing.
    if (context && value.typeId() == QMetaType::QVariantMap)
        context->append(value.toMap().value(QStringLiteral("Addresses")).toList());
}

void GetSubnetMaskListFromValue(const QString& key, const QVariant& value, QVariantList* context)
{
    Q_UNUSED(key);
    // Works like GetIPAddressListFromValue, so an entry without masks adds nothing and leaves no
    // gap in the list.
    if (context && value.typeId() == QMetaType::QVariantMap)
        context->append(value.toMap().value(QStringLiteral("SubnetMasks")).toList());
}
