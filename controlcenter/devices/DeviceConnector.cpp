/*
 * Connects and releases a device by bringing two sides into agreement: the appliance, which
 * records a holder for each interface, and the local driver, which keeps its own record. One query
 * folds the holders into a single answer and the device's status, and the connect and release
 * loops pick their next step from it and the driver's record. A connect clears leftovers, requests
 * the interfaces, verifies the result and gives everything back on failure. Interfaces whose fate
 * stays unknown wait in a mutex-guarded list until a caller takes them out for another try.
 */
#include "DeviceConnector.h"

#include "Clock.h"
#include "DriverPortKey.h"
#include "Log.h"
#include "QNCommon.h"
#include "QNKRNXLibrary.h"
#include "QNUserAPI.h"
#include "USBDeviceInfo.h"
#include "Unmount.h"

#include <cstdlib>

namespace {

// Shared by the preparation, the check after connecting and the release. The preparation waits
// 1000 ms after a round that fell short, so five such rounds ask for 5 seconds of waiting.
constexpr int kAttempts = 5;

// All driver calls must build their key here: the appliance's address and the device's location
// together name the record, and a key made otherwise would miss it.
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
    // Nothing on this computer could use what the appliance would give.
    if (!m_driver)
        return false;
    return m_library.connectUsbPort(device.serverIpAddress(), device.serverHardwareAddress().data(), port, 0);
}

bool LibraryConnectBackend::disconnectPort(const DeviceObject& device, const QNUsbPortInfo& port)
{
    return m_library.disconnectUsbPort(device.serverIpAddress(), device.serverHardwareAddress().data(), port, 0);
}

uint32_t LibraryConnectBackend::driverConnectInfo(const DeviceObject& device)
{
    // Without a driver this reads as "no record", so a release can still finish once the
    // appliance's side is free.
    return m_driver ? m_driver->GetDeviceConnectInfo(keyOf(device)) : 0;
}

void LibraryConnectBackend::closeDriverRecord(const DeviceObject& device)
{
    if (m_driver)
        m_driver->CloseDeviceConnectInfo(keyOf(device));
}

uint32_t LibraryConnectBackend::myAddress(uint32_t serverAddress)
{
    return QNCommon::getMyIPAddress(serverAddress);
}

DeviceConnectBackend::Unmounted LibraryConnectBackend::unmountDevice(const DeviceObject& device)
{
    Unmounted result = Unmounted::Yes;
    if (!m_driver)
        return result;
    // 0xFFFF stands for "no address yet". The driver is asked at the first mass storage interface
    // and the answer serves the later ones.
    uint32_t usbAddress = 0xFFFF;
    for (const QNUsbPortInfo& port : std::as_const(device).usbPorts()) {
        // Other interfaces have no disks to unmount, so a device without mass storage is answered
        // Yes with no look at its use.
        if (port.usbClass() != QNUsbPortInfo::kClassMassStorage)
            continue;
        // The low 16 bits are kept, so an answer of 0xFFFFFFFF becomes 0xFFFF, the mark for none,
        // and the unmounting is skipped.
        if (usbAddress == 0xFFFF)
            usbAddress = m_driver->GetDeviceAddress(keyOf(device)) & 0xFFFF;
        if (usbAddress != 0xFFFF) {
            // unmountByAddr also says NO when nothing was mounted: what counts is what stays.
            Unmount::unmountByAddr(uint16_t(usbAddress));
            const Unmount::Usage usage = Unmount::deviceUsageByAddr(uint16_t(usbAddress));
            // Not knowing is not "a program uses it": the user may release it anyway.
            if (usage == Unmount::Usage::InUse)
                return Unmounted::InUse;
            // With no callback set, an unknown use counts as a refusal. With one, a true answer
            // lets the loop go on to the next interface.
            if (usage == Unmount::Usage::Unknown && !(m_unknownUsage && m_unknownUsage(device)))
                return Unmounted::Declined;
        }
    }
    return result;
}

std::optional<QStringList> LibraryConnectBackend::listedPorts(const DeviceObject& device)
{
    // The library allocates this buffer and leaves it to the caller, who frees it at the end.
    uint8_t* data = nullptr;
    int length = 0;
    const bool answered = m_library.getUsbDeviceList(device.serverIpAddress(), &data, &length);
    std::optional<QStringList> names;
    // The first byte is the number of records and the rest are the records, so at least one byte
    // is needed before the count can be read.
    if (answered && data && length >= 1) {
        const unsigned count = data[0];
        const QList<USBDeviceInfo> entries = USBDeviceInfo::parseList(data + 1, size_t(length - 1), count);
        // A list cut short proves no interface absent.
        if (entries.size() == qsizetype(count)) {
            // Set even when the count is 0: an appliance that lists nothing must differ from one
            // whose list could not be read, as unplugged relies on it.
            names.emplace();
            for (const USBDeviceInfo& info : entries) {
                // The raw name goes through QNUsbPortInfo's own conversion, since the result is
                // later compared with the portName() of the device's interfaces.
                QNUsbPortInfo port;
                port.setPortNameWithCString(info.portName, USBDeviceInfo::kNameSize);
                names->append(port.portName());
            }
        }
    }
    // Runs on every path, also after a failed call; freeing a null pointer does nothing.
    std::free(data);
    return names;
}

uint16_t LibraryConnectBackend::usbAddress(const DeviceObject& device)
{
    return m_driver ? uint16_t(m_driver->GetDeviceAddress(keyOf(device)) & 0xFFFF) : uint16_t(0xFFFF);
}

// --- PendingReleases

void PendingReleases::add(const DeviceObject& device, const QString& portName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The appliance and the interface name together identify an entry. A second add of the same
    // pair is dropped, and the first copy of the device stays.
    for (const Entry& e : std::as_const(m_entries))
        if (e.device.serverIpAddress() == device.serverIpAddress() && e.portName == portName)
            return;
    m_entries.append({device, portName});
}

QList<PendingReleases::Entry> PendingReleases::takeAnswered(const std::function<bool(uint32_t)>& answered)
{
    // The lock is held while answered() runs, so the callback must not call into this object, or
    // it would deadlock.
    std::lock_guard<std::mutex> lock(m_mutex);
    QList<Entry> taken;
    // The index moves on only when an entry stays, as taking one shifts the next into its place.
    // With A, B, A and A answering, index 0 takes A, B then stays at 0, and index 1 takes the
    // second A.
    for (qsizetype i = 0; i < m_entries.size();) {
        if (answered(m_entries.at(i).device.serverIpAddress())) {
            taken.append(m_entries.takeAt(i));
        } else {
            ++i;
        }
    }
    return taken;
}

QList<PendingReleases::Entry> PendingReleases::takeAll()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Takes and empties the list in one step under the lock, so an add from another thread lands
    // either in the result or in the new list.
    return std::exchange(m_entries, {});
}

bool PendingReleases::isEmpty() const
{
    // The answer may be out of date as soon as the lock is released; code that needs the entries
    // should take them rather than rely on it.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.isEmpty();
}

int PendingReleases::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_entries.size());
}

// --- DeviceConnector

void DeviceConnector::writeDevice(const std::function<void()>& change)
{
    // The change runs with the list's lock held, so it must be short and must not take that lock
    // again.
    if (std::mutex* lock = m_backend.deviceLock()) {
        std::lock_guard<std::mutex> guard(*lock);
        change();
    } else {
        change();
    }
}

int DeviceConnector::getServerConnectInfoEx(DeviceObject& device)
{
    const uint32_t me = m_backend.myAddress(device.serverIpAddress());
    int mine = 0;
    int others = 0;
    bool unknown = false;
    // The appliance is asked without the lock; the answers are written under it at once.
    QList<std::optional<uint32_t>> holders;
    // The constant view keeps the loop from detaching a list that another copy of the device
    // shares.
    for (const QNUsbPortInfo& port : std::as_const(device).usbPorts()) {
        const std::optional<uint32_t> holder = m_backend.portHolder(device, port);
        // An unanswered interface gets its place too, so that index i here stays index i of the
        // device's interfaces.
        holders.append(holder);
        if (!holder) {
            unknown = true;
            continue;
        }
        if (*holder == 0)
            continue;
        // If this computer's own address is not known (0), a held interface counts as another
        // computer's.
        if (me != 0 && *holder == me)
            ++mine;
        else
            ++others;
    }
    // The order of the cases matters. With one interface held here and one elsewhere the answer is
    // partly mine, not others; with one held here and one unanswered it is unknown.
    int info = kInfoFree;
    std::optional<uint8_t> status;
    // Another computer's hold is certain even when an interface did not answer; "free" is not.
    if (mine == 0 && others > 0) {
        status = DeviceObject::kStatusConnectedElsewhere;
        info = kInfoOthers;
    } else if (unknown) {
        info = kInfoUnknown;
    } else if (mine > 0 && mine == holders.size()) {
        status = DeviceObject::kStatusConnectedHere;
        info = kInfoMine;
    } else if (mine > 0) {
        // Like the unknown case, this leaves the status unset, so the device keeps the one it had.
        info = kInfoPartlyMine;
    } else {
        status = DeviceObject::kStatusFree;
    }
    writeDevice([&] {
        QList<QNUsbPortInfo>& ports = device.usbPorts();
        // An interface that did not answer keeps its earlier holder. Both sizes bound the loop, as
        // the two lists are separate.
        for (qsizetype i = 0; i < ports.size() && i < holders.size(); ++i)
            if (holders[i])
                ports[i].setConnectedIp(*holders[i]);
        if (status)
            device.setConnectStatus(*status);
    });
    return info;
}

bool DeviceConnector::releaseOwnPorts(DeviceObject& device, int64_t pauseMs)
{
    const uint32_t me = m_backend.myAddress(device.serverIpAddress());
    for (const QNUsbPortInfo& port : std::as_const(device).usbPorts()) {
        // Asked again right before the release, because the holder may have changed since the last
        // full query. No answer counts as not ours.
        const std::optional<uint32_t> holder = m_backend.portHolder(device, port);
        // Never ask the appliance to tear an interface away from another computer.
        const bool own = holder && me != 0 && *holder == me;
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
    // Both sides must agree before the work is skipped. If the driver's record is not 2, the
    // preparation below releases this computer's interfaces and connects afresh.
    if (status == DeviceObject::kStatusConnectedHere && m_backend.driverConnectInfo(device) == 2) {
        if (alreadyConnected)
            *alreadyConnected = true;
        return Outcome::Done;
    }
    if (status == DeviceObject::kStatusConnectedElsewhere || status == DeviceObject::kStatusMissing)
        return Outcome::Failed;
    // With no interfaces the request loop below would run zero times and look like a success.
    if (device.usbPorts().isEmpty())
        return Outcome::Failed;

    bool prepared = false;
    // A round succeeds when the driver has no record and the appliance reports all free. For
    // example, round one finds a record and the interfaces held here, closes the one and releases
    // the others; after a second, round two finds both clear.
    for (int attempt = 0; attempt < kAttempts && !prepared; ++attempt) {
        if (cancelled())
            return Outcome::Cancelled;
        const uint32_t k = m_backend.driverConnectInfo(device);
        const int r = getServerConnectInfoEx(device);
        if (k == 0 && r == kInfoFree) {
            prepared = true;
            break;
        }
        // Done before the test for another holder, so a stale record is closed even when the
        // connect then fails.
        if (k != 0)
            m_backend.closeDriverRecord(device);
        // Another computer holds an interface: connecting would only fail or steal it.
        if (r == kInfoOthers)
            return Outcome::Failed;
        // The result is not needed, as the next round's query shows what is left. An unknown
        // answer releases nothing and is simply asked again.
        if (r == kInfoPartlyMine || r == kInfoMine)
            releaseOwnPorts(device, 0);
        m_wait(1000);
    }
    // A cancel during the last wait ends the loop by its count, so it is asked for once more here.
    if (!prepared)
        return cancelled() ? Outcome::Cancelled : Outcome::Failed;

    bool connected = true;
    // A name enters asked before its request and granted after a success. With three interfaces
    // and the second refused, asked holds two names, granted one, and the third is in neither;
    // undoConnect needs the difference.
    QStringList granted;
    QStringList asked;
    for (const QNUsbPortInfo& port : std::as_const(device).usbPorts()) {
        // A connect cancelled before this interface never asked for it.
        if (cancelled()) {
            connected = false;
            break;
        }
        asked.append(port.portName());
        if (!m_backend.connectPort(device, port)) {
            connected = false;
            break;
        }
        granted.append(port.portName());
    }
    if (connected) {
        m_wait(1000);
        // The grants alone do not count as connected: the flag is set again when the driver and
        // the appliance both confirm. A cancel while checking therefore ends as a connect to undo.
        connected = false;
        for (int check = 0; check < kAttempts && !cancelled(); ++check) {
            if (check > 0)
                m_wait(1000);
            const uint32_t k = m_backend.driverConnectInfo(device);
            // The appliance is asked only once the driver's record reads 2, which saves a query
            // per interface in the earlier rounds.
            if (k == 2 && getServerConnectInfoEx(device) == kInfoMine) {
                connected = true;
                break;
            }
        }
    }
    if (connected)
        return Outcome::Done;
    // Kept before the undo starts, since that takes seconds and a cancel arriving meanwhile would
    // turn a real failure into Cancelled.
    const bool wasCancelled = cancelled();
    if (m_undoStarts)
        m_undoStarts();
    undoConnect(device, granted, asked);
    return wasCancelled ? Outcome::Cancelled : Outcome::Failed;
}

void DeviceConnector::undoConnect(DeviceObject& device, const QStringList& granted, const QStringList& asked)
{
    // The driver lets go first and gets a second for it, before the appliance is asked about the
    // interfaces.
    m_backend.closeDriverRecord(device);
    m_wait(1000);
    const uint32_t me = m_backend.myAddress(device.serverIpAddress());
    for (const QNUsbPortInfo& port : std::as_const(device).usbPorts()) {
        const bool given = granted.contains(port.portName());
        const std::optional<uint32_t> holder = m_backend.portHolder(device, port);
        // Asked for, with no answer to say what the appliance did: it may hold it for this
        // computer. Looked at again (and released only if so) once the appliance answers.
        const bool unsure = !holder && (given || asked.contains(port.portName()));
        // Never ask the appliance to tear an interface away from another computer: one this
        // connect was not given is released only when it is this computer's, or left free.
        const bool own = holder && ((me != 0 && *holder == me) || *holder == 0);
        // A granted interface is released even if its holder is unknown, and goes to the pending
        // list if that fails. One merely asked for, with no answer, skips the release and goes
        // there directly.
        if ((given || own) && m_backend.disconnectPort(device, port)) {
            m_wait(2000);
            continue;
        }
        if (unsure && m_pending) {
            Log::write(QStringLiteral("The release of %1 port %2 is tried again once its appliance answers")
                           .arg(device.deviceName(), port.portName()));
            m_pending->add(device, port.portName());
        }
    }
    // Brings the device's stored holders and status up to date after the releases.
    getServerConnectInfoEx(device);
}

// The entries have already left the list, so one that is still undecided must be added back here
// or it is lost.
int DeviceConnector::releasePending(const QList<PendingReleases::Entry>& entries, PendingReleases& pending)
{
    int released = 0;
    for (const PendingReleases::Entry& e : entries) {
        DeviceObject device = e.device;
        // Points into the interfaces of the local copy above, so it is good for this round alone.
        // An entry whose interface is not found there is dropped.
        const QNUsbPortInfo* port = nullptr;
        for (const QNUsbPortInfo& p : std::as_const(device).usbPorts())
            if (p.portName() == e.portName)
                port = &p;
        if (!port)
            continue;
        const uint32_t me = m_backend.myAddress(device.serverIpAddress());
        const std::optional<uint32_t> holder = m_backend.portHolder(device, *port);
        if (!holder) {
            pending.add(device, e.portName);
            continue;
        }
        // Another computer has it now, or nobody: nothing of this computer's is left there.
        if (me == 0 || *holder != me)
            continue;
        // A refused release is not counted and goes back for a later try, just like an unanswered
        // query.
        if (m_backend.disconnectPort(device, *port))
            ++released;
        else
            pending.add(device, e.portName);
    }
    return released;
}

bool DeviceConnector::unplugged(const DeviceObject& device)
{
    const std::optional<QStringList> listed = m_backend.listedPorts(device);
    // A list that could not be read proves nothing, so the device counts as still plugged in.
    if (!listed)
        return false;
    // One interface still listed is enough to keep the device.
    for (const QNUsbPortInfo& port : std::as_const(device).usbPorts())
        if (listed->contains(port.portName()))
            return false;
    return true;
}

DeviceConnector::Outcome DeviceConnector::disconnectDevice(DeviceObject& device, const std::function<bool()>& confirm)
{
    // Cleared first, so that lastFailure() does not report the reason of an earlier release.
    m_failure = Failure::None;
    const uint8_t status = device.connectStatus();
    if (status == DeviceObject::kStatusMissing)
        return Outcome::Done;
    // Both sides must be clear to stop here. A free device with a driver record left over goes on,
    // so that the loop can close the record.
    if (status != DeviceObject::kStatusConnectedHere && m_backend.driverConnectInfo(device) == 0) {
        Log::write(QStringLiteral("This device is already disconnected %1").arg(device.deviceName()));
        return Outcome::Done;
    }
    if (confirm && !confirm())
        return Outcome::Declined;
    // A disk still mounted must not lose its device under it.
    switch (m_backend.unmountDevice(device)) {
    case DeviceConnectBackend::Unmounted::Yes:
        break;
    case DeviceConnectBackend::Unmounted::InUse:
        m_failure = Failure::InUse;
        return Outcome::Failed;
    case DeviceConnectBackend::Unmounted::Declined:
        return Outcome::Declined;
    }

    int r = kInfoUnknown;
    // A usual run: round one finds the interfaces held here and releases them, round two finds
    // them free but a driver record left and closes it, round three finds both clear and ends
    // Done.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const uint32_t k = m_backend.driverConnectInfo(device);
        r = getServerConnectInfoEx(device);
        // Another computer has it now: nothing of it is left here to release.
        if (r == kInfoOthers) {
            m_failure = Failure::NotReleased;
            return Outcome::Failed;
        }
        // Unplugged meanwhile: no interface of it is left to release.
        if (r == kInfoUnknown && unplugged(device)) {
            Log::write(QStringLiteral("%1 is no longer listed by its appliance: nothing is left to release")
                           .arg(device.deviceName()));
            // The driver's record would otherwise outlive the device. The missing status then
            // makes a later release return Done at once.
            m_backend.closeDriverRecord(device);
            writeDevice([&] { device.setConnectStatus(DeviceObject::kStatusMissing); });
            return Outcome::Done;
        }
        if (r == kInfoMine || r == kInfoPartlyMine) {
            // The pause of 2000 ms follows each release. A refusal needs no handling here, as the
            // next round asks again.
            releaseOwnPorts(device, 2000);
        } else if (r == kInfoFree) {
            if (k == 0)
                return Outcome::Done;
            m_backend.closeDriverRecord(device);
        }
        m_wait(1000);
    }
    // The reason comes from the last round's query: no answer, free at the appliance with a driver
    // record still found, or still held by this computer.
    m_failure = r == kInfoUnknown ? Failure::NotAnswered : r == kInfoFree ? Failure::DriverKept : Failure::NotReleased;
    return Outcome::Failed;
}
