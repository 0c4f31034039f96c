#include "DeviceConnector.h"

#include "Clock.h"
#include "DriverPortKey.h"
#include "Log.h"
#include "QNCommon.h"
#include "QNKRNXLibrary.h"
#include "QNUserAPI.h"
#include "Unmount.h"

namespace {

constexpr int kAttempts = 5;

DriverPortKey keyOf(const DeviceObject& device)
{
    return DriverPortKey::make(device.serverIpAddress(), device.locationString());
}

} // namespace

// --- LibraryConnectBackend

std::optional<uint32_t> LibraryConnectBackend::portHolder(const DeviceObject& device, const QNUsbPortInfo& port)
{
    return m_library.getDeviceStatus(device.serverIpAddress(), port);
}

bool LibraryConnectBackend::connectPort(const DeviceObject& device, const QNUsbPortInfo& port)
{
    return m_library.connectUsbPort(device.serverIpAddress(), device.serverHardwareAddress().data(), port, 0);
}

bool LibraryConnectBackend::disconnectPort(const DeviceObject& device, const QNUsbPortInfo& port)
{
    return m_library.disconnectUsbPort(device.serverIpAddress(), device.serverHardwareAddress().data(), port, 0);
}

uint32_t LibraryConnectBackend::driverConnectInfo(const DeviceObject& device)
{
    return m_driver.GetDeviceConnectInfo(keyOf(device));
}

void LibraryConnectBackend::closeDriverRecord(const DeviceObject& device)
{
    m_driver.CloseDeviceConnectInfo(keyOf(device));
}

uint32_t LibraryConnectBackend::myAddress(uint32_t serverAddress)
{
    return QNCommon::getMyIPAddress(serverAddress);
}

bool LibraryConnectBackend::unmountDevice(const DeviceObject& device)
{
    bool result = true;
    uint32_t usbAddress = 0xFFFF;
    for (const QNUsbPortInfo& port : device.usbPorts()) {
        if (port.usbClass() != QNUsbPortInfo::kClassMassStorage)
            continue;
        if (usbAddress == 0xFFFF)
            usbAddress = m_driver.GetDeviceAddress(keyOf(device)) & 0xFFFF;
        if (usbAddress != 0xFFFF) {
            // unmountByAddr also says NO when nothing was mounted: what counts is what stays.
            Unmount::unmountByAddr(uint16_t(usbAddress));
            const Unmount::Usage usage = Unmount::deviceUsageByAddr(uint16_t(usbAddress));
            // Not knowing is not "a program uses it": the user may release it anyway.
            result = usage == Unmount::Usage::Idle
                || (usage == Unmount::Usage::Unknown && m_unknownUsage && m_unknownUsage(device));
        }
    }
    return result;
}

uint16_t LibraryConnectBackend::usbAddress(const DeviceObject& device)
{
    return uint16_t(m_driver.GetDeviceAddress(keyOf(device)) & 0xFFFF);
}

// --- DeviceConnector

int DeviceConnector::getServerConnectInfoEx(DeviceObject& device)
{
    const uint32_t me = m_backend.myAddress(device.serverIpAddress());
    int mine = 0;
    int others = 0;
    bool unknown = false;
    for (QNUsbPortInfo& port : device.usbPorts()) {
        const std::optional<uint32_t> holder = m_backend.portHolder(device, port);
        if (!holder) {
            unknown = true;
            continue;
        }
        port.setConnectedIp(*holder);
        if (*holder == 0)
            continue;
        if (me != 0 && *holder == me)
            ++mine;
        else
            ++others;
    }
    // Another computer's hold is certain even when an interface did not answer; "free" is not.
    if (mine == 0 && others > 0) {
        device.setConnectStatus(DeviceObject::kStatusConnectedElsewhere);
        return kInfoOthers;
    }
    if (unknown)
        return kInfoUnknown;
    if (mine > 0 && mine == device.usbPorts().size()) {
        device.setConnectStatus(DeviceObject::kStatusConnectedHere);
        return kInfoMine;
    }
    if (mine > 0)
        return kInfoPartlyMine;
    device.setConnectStatus(DeviceObject::kStatusFree);
    return kInfoFree;
}

bool DeviceConnector::releaseOwnPorts(DeviceObject& device, int64_t pauseMs, bool includeFree)
{
    const uint32_t me = m_backend.myAddress(device.serverIpAddress());
    for (const QNUsbPortInfo& port : device.usbPorts()) {
        const std::optional<uint32_t> holder = m_backend.portHolder(device, port);
        // Never ask the appliance to tear an interface away from another computer.
        const bool own = holder && ((me != 0 && *holder == me) || (includeFree && *holder == 0));
        if (!own)
            continue;
        if (!m_backend.disconnectPort(device, port))
            return false;
        m_wait(pauseMs);
    }
    return true;
}

DeviceConnector::Outcome DeviceConnector::connectDevice(DeviceObject& device, bool* alreadyConnected)
{
    if (alreadyConnected)
        *alreadyConnected = false;
    const uint8_t status = device.connectStatus();
    if (status == DeviceObject::kStatusConnectedHere && m_backend.driverConnectInfo(device) == 2) {
        if (alreadyConnected)
            *alreadyConnected = true;
        return Outcome::Done;
    }
    if (status == DeviceObject::kStatusConnectedElsewhere || status == DeviceObject::kStatusMissing)
        return Outcome::Failed;
    if (device.usbPorts().isEmpty())
        return Outcome::Failed;

    bool prepared = false;
    for (int attempt = 0; attempt < kAttempts && !prepared; ++attempt) {
        const uint32_t k = m_backend.driverConnectInfo(device);
        const int r = getServerConnectInfoEx(device);
        if (k == 0 && r == kInfoFree) {
            prepared = true;
            break;
        }
        if (k != 0)
            m_backend.closeDriverRecord(device);
        // Another computer holds an interface: connecting would only fail or steal it.
        if (r == kInfoOthers)
            return Outcome::Failed;
        if (r == kInfoPartlyMine || r == kInfoMine)
            releaseOwnPorts(device, 0, false);
        m_wait(1000);
    }
    if (!prepared)
        return Outcome::Failed;

    bool connected = true;
    for (const QNUsbPortInfo& port : device.usbPorts()) {
        if (!m_backend.connectPort(device, port)) {
            connected = false;
            break;
        }
    }
    if (connected) {
        m_wait(1000);
        connected = false;
        for (int check = 0; check < kAttempts; ++check) {
            if (check > 0)
                m_wait(1000);
            const uint32_t k = m_backend.driverConnectInfo(device);
            if (k == 2 && getServerConnectInfoEx(device) == kInfoMine) {
                connected = true;
                break;
            }
        }
    }
    if (connected)
        return Outcome::Done;

    // Undo: this computer's interfaces, and those left free by a refusal, are released.
    m_backend.closeDriverRecord(device);
    m_wait(1000);
    releaseOwnPorts(device, 2000, true);
    getServerConnectInfoEx(device);
    return Outcome::Failed;
}

DeviceConnector::Outcome DeviceConnector::disconnectDevice(DeviceObject& device, const std::function<bool()>& confirm)
{
    const uint8_t status = device.connectStatus();
    if (status == DeviceObject::kStatusMissing)
        return Outcome::Done;
    if (status != DeviceObject::kStatusConnectedHere && m_backend.driverConnectInfo(device) == 0) {
        Log::write(QStringLiteral("This device is already disconnected %1").arg(device.deviceName()));
        return Outcome::Done;
    }
    if (confirm && !confirm())
        return Outcome::Declined;
    // A disk still mounted must not lose its device under it.
    if (!m_backend.unmountDevice(device))
        return Outcome::Failed;

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const uint32_t k = m_backend.driverConnectInfo(device);
        const int r = getServerConnectInfoEx(device);
        if (r == kInfoOthers)
            return Outcome::Failed;
        if (r == kInfoMine || r == kInfoPartlyMine) {
            releaseOwnPorts(device, 2000, false);
        } else if (r == kInfoFree) {
            if (k == 0)
                return Outcome::Done;
            m_backend.closeDriverRecord(device);
        }
        m_wait(1000);
    }
    return Outcome::Failed;
}
