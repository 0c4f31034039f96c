/*
 * Forwards discovery and USB-port commands to one shared protocol client, which socketOpen()
 * creates; until then the commands that need it answer false or nothing. Discovery requests all
 * leave through sendDiscovery(), which expects network order, so its callers convert their
 * host-order addresses with htonl() first. The user's address list has its own lock because more
 * than one thread sets it. The client pointer has none, so socketOpen() has to finish before other
 * threads use the facade.
 */
#include "QNKRNXLibrary.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "Log.h"
#include "NetInterfaceProvider.h"
#include "QNCommon.h"
#include "QNUsbPortInfo.h"

namespace {

// Holder address of a GET SCANNER_STATUS reply: big-endian at bytes 2 to 5.
constexpr int kHolderOffset = 2;
// The holder's offset plus its four address bytes: 2 + 4 = 6.
constexpr int kStatusReplyMinimum = 6;

// The facade is the client's first delegate and ignores discovery replies. It stands in as an
// object that lives as long as the process, because the client may outlive the facade and
// a reply may be under way while the delegate changes.
class IgnoringDelegate : public IZtlDelegate
{
public:
    void serverDidFind(ZTLServerInfo*) override {}
};

IZtlDelegate* ignoringDelegate()
{
    static IgnoringDelegate delegate;
    return &delegate;
}

} // namespace

QNKRNXLibrary::QNKRNXLibrary(const ZTLConfig& config, const NetInterfaceProvider* provider)
    : m_config(config)
    , m_provider(provider ? provider : &NetInterfaceProvider::system())
{
}

QNKRNXLibrary::~QNKRNXLibrary() = default;

bool QNKRNXLibrary::socketOpen()
{
    // A repeated call keeps the existing client, together with the delegate and cookie already set
    // on it.
    if (m_ztlLib)
        return true;
    std::unique_ptr<ZTLLibrary> client = ZTLLibrary::create(m_config);
    if (!client) {
        Log::write(QStringLiteral("The management-protocol socket could not be opened."));
        return false;
    }
    // Set before the client is stored in m_ztlLib, so _ztlLibrary() hands it out with a delegate
    // already in place.
    client->setDelegate(ignoringDelegate());
    m_ztlLib = std::move(client);
    return true;
}

void QNKRNXLibrary::setSearchRuleCookie(uint16_t cookie)
{
    // Without a client the cookie is dropped, not kept for one created later, so call this after
    // socketOpen().
    if (m_ztlLib)
        m_ztlLib->setSearchRuleCookie(cookie);
}

void QNKRNXLibrary::_setDelegateOfZTLLibrary(IZtlDelegate* delegate)
{
    if (m_ztlLib)
        m_ztlLib->setDelegate(delegate);
}

// ---------------------------------------------------------------- user's address list

void QNKRNXLibrary::setBroadcastList(const QStringList& list)
{
    std::lock_guard<std::mutex> lock(m_listLock);
    m_broadcastList = list;
}

QStringList QNKRNXLibrary::broadcastList() const
{
    std::lock_guard<std::mutex> lock(m_listLock);
    return m_broadcastList;
}

bool QNKRNXLibrary::addBroadcastList(const QString& address)
{
    std::lock_guard<std::mutex> lock(m_listLock);
    m_broadcastList.append(address);
    return true;
}

bool QNKRNXLibrary::removeFromBroadcastList(const QString& address)
{
    std::lock_guard<std::mutex> lock(m_listLock);
    // addBroadcastList() appends without looking for duplicates, so one address may be stored
    // several times; all equal entries go at once.
    return m_broadcastList.removeAll(address) > 0;
}

// ---------------------------------------------------------------- discovery

int QNKRNXLibrary::_getBroadcastAddresses(uint32_t* buffer, int* count) const
{
    return NetInterfaceProvider::broadcastAddresses(*m_provider, buffer, count);
}

bool QNKRNXLibrary::sendDiscovery(uint32_t networkOrderAddress, bool wait)
{
    // A replaced sender takes precedence over the client, so discovery then works even before
    // socketOpen().
    if (m_discoverySender)
        return m_discoverySender(networkOrderAddress, wait);
    return m_ztlLib && m_ztlLib->sendZTLDiscoveryRequest(networkOrderAddress, wait);
}

bool QNKRNXLibrary::findDeviceServers()
{
    uint32_t addresses[kMaxBroadcastAddresses];
    int count = kMaxBroadcastAddresses;
    _getBroadcastAddresses(addresses, &count);
    bool sent = false;
    for (int i = 0; i < count; ++i)
        sent = sendDiscovery(htonl(addresses[i]), false);
    if (count == 0 || !sent)
        return false;
    // Iterates over a copy taken under the lock, so the lock is not held during the sends and
    // other threads may change the list meanwhile. The results of these sends do not affect the
    // answer.
    for (const QString& text : broadcastList()) {
        const uint32_t address = QNCommon::getIPAddressFromNSString(text);
        // An entry that is no address would otherwise go to 255.255.255.255.
        if (address == 0) {
            Log::write(QStringLiteral("Broadcast address \"%1\" is not an IPv4 address; skipped.").arg(text));
            continue;
        }
        sendDiscovery(htonl(address), false);
    }
    return true;
}

bool QNKRNXLibrary::findDeviceServer(uint32_t address, bool wait)
{
    return sendDiscovery(htonl(address), wait);
}

// ---------------------------------------------------------------- USB ports

bool QNKRNXLibrary::connectUsbPort(uint32_t address, const uint8_t* hardwareAddress, const QNUsbPortInfo& portInfo,
                                   uint8_t option)
{
    return m_ztlLib && m_ztlLib->ZTLExecScannerConnect(address, hardwareAddress, portInfo.portName(), option);
}

bool QNKRNXLibrary::disconnectUsbPort(uint32_t address, const uint8_t* hardwareAddress,
                                      const QNUsbPortInfo& portInfo, uint8_t option)
{
    return m_ztlLib && m_ztlLib->ZTLExecScannerDisconnect(address, hardwareAddress, portInfo.portName(), option);
}

bool QNKRNXLibrary::getUsbDeviceList(uint32_t address, uint8_t** data, int* dataLen)
{
    // Cleared before the client is checked, so the caller may free *data and read *dataLen even
    // when there is no client.
    if (data)
        *data = nullptr;
    if (dataLen)
        *dataLen = 0;
    return m_ztlLib && m_ztlLib->ZTLGetUsbDeviceList(address, data, dataLen);
}

std::optional<uint32_t> QNKRNXLibrary::getDeviceStatus(uint32_t address, const QNUsbPortInfo& portInfo)
{
    if (!m_ztlLib)
        return std::nullopt;
    uint8_t* data = nullptr;
    int len = 0;
    const bool ok = m_ztlLib->ZTLGetScannerStatus(address, portInfo.portName(), &data, &len);
    std::optional<uint32_t> holder;
    if (ok && data && len >= kStatusReplyMinimum) {
        const uint8_t* p = data + kHolderOffset;
        holder = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    }
    // Reached after a failed or short reply too, so the buffer is released on every path; free()
    // accepts null.
    std::free(data);
    return holder;
}
