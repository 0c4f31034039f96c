/*
 * Exchanges request-use messages with other computers over one UDP socket. create() binds the
 * socket and starts a thread that receives datagrams, checks them with userInfoForDatagram() and
 * posts the accepted ones to the notification center. sendRequest() builds its message with
 * requestDatagram() and sends it from the same socket on the caller's thread. The builder and the
 * parser share one wire format, so a change to one needs the matching change in the other. The
 * thread polls an exit flag between receives and is joined before the socket is closed.
 */
#include "RequestUse.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArrayList>

#include "DeviceObject.h"
#include "NotificationCenter.h"
#include "QNCommon.h"
#include "UdpSocket.h"

namespace {
// The listener wakes this often to look at its exit flag.
constexpr int kReceiveTimeoutMs = 100;
// Length, type, MAC, vendor id and product id.
constexpr size_t kHeaderSize = 14;

// A text as it goes on the wire: UTF-8 in composed form, cut at a NUL that would end it early.
QByteArray wireText(const QString& text)
{
    // Composing makes equal-looking names equal in bytes: "e" followed by a combining acute accent
    // (3 bytes) becomes the single character C3 A9.
    QByteArray bytes = text.normalized(QString::NormalizationForm_C).toUtf8();
    const qsizetype nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return bytes;
}

// High byte first: 1600 is appended as 06 40.
void appendU16(QByteArray* out, uint16_t value)
{
    out->append(static_cast<char>(value >> 8));
    out->append(static_cast<char>(value & 0xff));
}

uint16_t readU16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// The NUL-terminated text starting at offset, ending before limit; its end (the NUL) in *nul.
std::optional<QString> readText(const uint8_t* data, size_t offset, size_t limit, size_t* nul)
{
    // The offset is compared first because limit - offset is unsigned and would wrap to a huge
    // length. An offset equal to limit, as after a text that ended on the last allowed byte,
    // counts as a missing text.
    const void* end = offset < limit ? std::memchr(data + offset, '\0', limit - offset) : nullptr;
    if (!end)
        return std::nullopt;
    *nul = static_cast<size_t>(static_cast<const uint8_t*>(end) - data);
    QString text;
    QNCommon::setCString(reinterpret_cast<const char*>(data + offset), &text, *nul - offset);
    return text;
}
} // namespace

std::unique_ptr<RequestUse> RequestUse::create(uint32_t bindAddress, uint16_t port)
{
    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<RequestUse> messenger(new RequestUse);
    if (!messenger->createListenSocket(bindAddress, port))
        return nullptr;
    messenger->m_exitRequestUseListen = false;
    messenger->m_requestUseIsRunning = true;
    // The thread keeps a plain pointer. It stays valid when the unique_ptr is moved, since the
    // object itself does not move, and the destructor joins the thread before the object goes
    // away.
    RequestUse* self = messenger.get();
    messenger->m_thread = std::thread([self] { self->requestUseListenerThread(); });
    return messenger;
}

RequestUse::~RequestUse()
{
    // The listener must have ended before the close; otherwise it could receive on a closed
    // descriptor, or on one the system has since given to another file.
    stop();
    if (listenSocket >= 0)
        ::close(listenSocket);
}

void RequestUse::stop()
{
    // The listener sees the flag once its current receive returns, so the join can take about one
    // receive time-out. The joinable() test makes a second call harmless.
    m_exitRequestUseListen = true;
    if (m_thread.joinable())
        m_thread.join();
}

bool RequestUse::createListenSocket(uint32_t bindAddress, uint16_t port)
{
    UdpSocket::Options options;
    options.receiveTimeoutMs = kReceiveTimeoutMs;
    listenSocket = UdpSocket::openBound(bindAddress, port, options, &m_boundPort);
    return listenSocket >= 0;
}

QByteArray RequestUse::requestDatagram(const DeviceObject* device, uint16_t message, uint16_t count,
                                       const QString& hostName)
{
    if (!device && message != kMessageWithoutDevice)
        return {};
    QByteArray datagram;
    // Holds the place of the length, which is known only when all the texts have been appended.
    appendU16(&datagram, 0);
    appendU16(&datagram, message);
    if (device) {
        uint8_t mac[6];
        device->getServerHardwareAddress(mac);
        datagram.append(reinterpret_cast<const char*>(mac), sizeof mac);
        appendU16(&datagram, device->vid());
        appendU16(&datagram, device->pid());
        datagram.append(wireText(device->deviceName()));
        datagram.append('\0');
        QByteArrayList locations;
        for (const QNUsbPortInfo& port : device->usbPorts())
            locations.append(wireText(port.locationString()));
        datagram.append(locations.join(','));
        datagram.append('\0');
    } else {
        // MAC, ids, empty name and empty location list.
        datagram.append(12, '\0');
    }
    datagram.append(wireText(hostName));
    datagram.append('\0');
    appendU16(&datagram, count);
    // The length must match what is sent: a peer drops a datagram whose length field differs.
    if (datagram.size() > kMaxDatagramSize)
        return {};
    // Fills in the length, its own two bytes included. Without a device and with host name "a",
    // the size is 4 + 12 + 2 + 2 = 20, sent as 00 14.
    datagram[0] = static_cast<char>(datagram.size() >> 8);
    datagram[1] = static_cast<char>(datagram.size() & 0xff);
    return datagram;
}

bool RequestUse::sendRequest(const DeviceObject* device, uint32_t hisIpAddr, uint16_t hisPort, uint32_t myIpAddr,
                             uint16_t message, uint16_t count)
{
    // Tested here as well as in requestDatagram(), so that a refused message costs no host name
    // lookup.
    if (!device && message != kMessageWithoutDevice)
        return false;
    const QByteArray datagram =
        requestDatagram(device, message, count, QNCommon::getHostNameByIpAddress(myIpAddr, true));
    if (datagram.isEmpty())
        return false;
    // Sent from the listening socket so that the answer comes back to its port.
    (void)UdpSocket::sendTo(listenSocket, hisIpAddr, hisPort ? hisPort : kRequestUsePort, datagram.constData(),
                            static_cast<size_t>(datagram.size()));
    return true;
}

std::optional<QVariantMap> RequestUse::userInfoForDatagram(const uint8_t* data, size_t size,
                                                           uint32_t sourceAddress, uint16_t sourcePort)
{
    // The size test comes first so that the length field can be read, and it also keeps the
    // subtraction below from wrapping.
    if (size < kHeaderSize || readU16(data) != size)
        return std::nullopt;
    // Each text must end inside the datagram with the count's two bytes still after it.
    const size_t textLimit = size - 2;
    // The smallest datagram that passes has 19 bytes: textLimit is 17, the three empty texts are
    // the NULs at 14, 15 and 16, and the count is at 17 and 18.
    size_t nul = 0;
    const std::optional<QString> deviceName = readText(data, kHeaderSize, textLimit, &nul);
    if (!deviceName)
        return std::nullopt;
    const std::optional<QString> locations = readText(data, nul + 1, textLimit, &nul);
    if (!locations)
        return std::nullopt;
    const std::optional<QString> requester = readText(data, nul + 1, textLimit, &nul);
    if (!requester)
        return std::nullopt;
    // The last NUL lies before textLimit, so both bytes of the count are inside the datagram.
    const uint16_t count = readU16(data + nul + 1);

    const QString mac = QString::asprintf("%02x:%02x:%02x:%02x:%02x:%02x", data[4], data[5], data[6],
                                          data[7], data[8], data[9]);
    QVariantMap info;
    info.insert(QString::fromLatin1(kKeyMessageType), static_cast<uint>(readU16(data + 2)));
    info.insert(QString::fromLatin1(kKeyHardwareAddress), mac);
    info.insert(QString::fromLatin1(kKeyVID), static_cast<uint>(readU16(data + 10)));
    info.insert(QString::fromLatin1(kKeyPID), static_cast<uint>(readU16(data + 12)));
    info.insert(QString::fromLatin1(kKeyDeviceName), *deviceName);
    // Only the first location is passed on: "1-1,1-2" gives "1-1", and an empty list gives an
    // empty text.
    info.insert(QString::fromLatin1(kKeyLocation), locations->section(QLatin1Char(','), 0, 0));
    info.insert(QString::fromLatin1(kKeyRequesterName), *requester);
    // Raw host-order values, as the negotiation compares and stores them.
    info.insert(QString::fromLatin1(kKeyRequesterAddress),
                QByteArray(reinterpret_cast<const char*>(&sourceAddress), sizeof sourceAddress));
    info.insert(QString::fromLatin1(kKeyRequesterPort),
                QByteArray(reinterpret_cast<const char*>(&sourcePort), sizeof sourcePort));
    info.insert(QString::fromLatin1(kKeyCount), static_cast<uint>(count));
    return info;
}

void RequestUse::requestUseListenerThread()
{
    uint8_t buffer[kMaxDatagramSize];
    while (!m_exitRequestUseListen) {
        sockaddr_in from{};
        const ssize_t n = UdpSocket::receiveFrom(listenSocket, buffer, sizeof buffer, &from);
        // A time-out and an error are treated alike: the loop goes back to look at the exit flag.
        if (n <= 0)
            continue;
        const std::optional<QVariantMap> info = userInfoForDatagram(
            buffer, static_cast<size_t>(n), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
        if (!info)
            continue;
        // In-process only: a session-wide signal would let any local program forge a requester.
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kReceivedNotification), {}, *info);
    }
    m_requestUseIsRunning = false;
}
