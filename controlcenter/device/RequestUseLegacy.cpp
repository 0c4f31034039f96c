/*
 * Sends and receives the older request-use packet, a fixed 144-byte header followed by a list of
 * locations. packet() builds a datagram and send() sends it from the bound socket, while parse()
 * reads the same layout back. create() binds the socket and starts the listener thread, which
 * hands each parsed packet to the callback. As the offsets are shared by builder and parser, a
 * change to one of them affects both directions.
 */
#include "RequestUseLegacy.h"

#include "DeviceObject.h"
#include "QNCommon.h"
#include "UdpSocket.h"

#include <QByteArrayList>

#include <cstring>

#include <arpa/inet.h>
#include <unistd.h>

namespace {

constexpr int kReceiveTimeoutMs = 100;
// Each offset is the previous one plus its field's size: 4 + 65 = 69, 69 + 65 = 134, 134 + 6 =
// 140, 140 + 2 = 142, and 142 + 2 = 144 is kHeaderSize.
constexpr size_t kHostNameOffset = 4;
constexpr size_t kDeviceNameOffset = 69;
constexpr size_t kMacOffset = 134;
constexpr size_t kVidOffset = 140;
constexpr size_t kPidOffset = 142;

// Overwrites two bytes in place, low byte first, so the array must already reach past offset + 1.
// 0x0891 is stored as 91 08.
void putU16(QByteArray* out, size_t offset, uint16_t value)
{
    (*out)[qsizetype(offset)] = char(value & 0xff);
    (*out)[qsizetype(offset + 1)] = char(value >> 8);
}

uint16_t getU16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

// A name into its field, cut at a character boundary so that its NUL always fits.
void putName(QByteArray* out, size_t offset, const QString& name)
{
    QNCommon::setNSStringByUTF8String(name, out->data() + offset, RequestUseLegacy::kNameFieldSize - 1);
}

std::optional<QString> getName(const uint8_t* data, size_t offset)
{
    // Looks through the whole field, so the caller must have checked that the datagram covers it.
    if (!std::memchr(data + offset, '\0', RequestUseLegacy::kNameFieldSize))
        return std::nullopt;
    QString text;
    QNCommon::setCString(reinterpret_cast<const char*>(data + offset), &text, RequestUseLegacy::kNameFieldSize);
    return text;
}

} // namespace

std::unique_ptr<RequestUseLegacy> RequestUseLegacy::create(uint32_t bindAddress, uint16_t port, Received received)
{
    std::unique_ptr<RequestUseLegacy> legacy(new RequestUseLegacy);
    UdpSocket::Options options;
    options.receiveTimeoutMs = kReceiveTimeoutMs;
    legacy->m_fd = UdpSocket::openBound(bindAddress, port, options, &legacy->m_port);
    if (legacy->m_fd < 0)
        return nullptr;
    // The callback is stored before the thread starts, as the listener reads it without a lock.
    legacy->m_received = std::move(received);
    legacy->m_running = true;
    RequestUseLegacy* self = legacy.get();
    legacy->m_thread = std::thread([self] { self->listen(); });
    return legacy;
}

RequestUseLegacy::~RequestUseLegacy()
{
    stop();
    if (m_fd >= 0)
        ::close(m_fd);
}

// Must not be called from the callback, which runs on the very thread that is joined here.
void RequestUseLegacy::stop()
{
    m_exit = true;
    if (m_thread.joinable())
        m_thread.join();
}

bool RequestUseLegacy::send(uint32_t address, uint16_t port, const QByteArray& datagram)
{
    // packet() returns an empty array for a request it cannot build; that counts as not sent, and
    // the socket is not touched.
    return !datagram.isEmpty()
        && UdpSocket::sendTo(m_fd, address, port, datagram.constData(), size_t(datagram.size()));
}

QByteArray RequestUseLegacy::packet(const DeviceObject& device, const QString& hostName)
{
    if (device.usbPorts().isEmpty())
        return {};
    QByteArrayList locations;
    for (const QNUsbPortInfo& port : device.usbPorts())
        locations.append(port.locationString().toUtf8());
    // Starts zeroed at full header size, because the fields below are written at fixed offsets and
    // do not grow the array.
    QByteArray out(qsizetype(kHeaderSize), '\0');
    putU16(&out, 0, 0x0891);
    putU16(&out, 2, 1);
    putName(&out, kHostNameOffset, hostName);
    putName(&out, kDeviceNameOffset, device.deviceName());
    std::memcpy(out.data() + kMacOffset, device.serverHardwareAddress().data(), 6);
    putU16(&out, kVidOffset, device.vid());
    putU16(&out, kPidOffset, device.pid());
    out.append(locations.join(','));
    out.append('\0');
    // Exactly 1600 bytes still pass, which leaves 1600 - 144 - 1 = 1455 bytes for the joined
    // locations.
    if (size_t(out.size()) > kMaxDatagramSize)
        return {};
    return out;
}

std::optional<RequestUseLegacyPacket> RequestUseLegacy::parse(const uint8_t* data, size_t size)
{
    // More than 144 bytes means that all the fixed fields can be read without further checks and
    // that at least one byte is left for the locations' NUL.
    if (!data || size <= kHeaderSize)
        return std::nullopt;
    const std::optional<QString> host = getName(data, kHostNameOffset);
    const std::optional<QString> device = getName(data, kDeviceNameOffset);
    const void* end = std::memchr(data + kHeaderSize, '\0', size - kHeaderSize);
    if (!host || !device || !end)
        return std::nullopt;
    const size_t locationsLength = size_t(static_cast<const uint8_t*>(end) - (data + kHeaderSize));
    QString locations;
    QNCommon::setCString(reinterpret_cast<const char*>(data + kHeaderSize), &locations, locationsLength);
    const uint8_t* mac = data + kMacOffset;
    RequestUseLegacyPacket packet;
    packet.hostName = *host;
    packet.deviceName = *device;
    packet.macAddress =
        QString::asprintf("%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    packet.vid = getU16(data + kVidOffset);
    packet.pid = getU16(data + kPidOffset);
    packet.location = locations.section(QLatin1Char(','), 0, 0);
    return packet;
}

void RequestUseLegacy::listen()
{
    uint8_t buffer[kMaxDatagramSize];
    while (!m_exit) {
        sockaddr_in from{};
        const ssize_t n = UdpSocket::receiveFrom(m_fd, buffer, sizeof buffer, &from);
        if (n <= 0)
            continue;
        const std::optional<RequestUseLegacyPacket> packet = parse(buffer, size_t(n));
        // An empty std::function would throw when called. The callback runs between two receives,
        // so a slow one delays both the next packet and stop().
        if (packet && m_received)
            m_received(*packet, ntohl(from.sin_addr.s_addr));
    }
    m_running = false;
}
