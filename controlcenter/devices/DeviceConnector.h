#pragma once

#include "Clock.h"
#include "DeviceObject.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

class QNKRNXLibrary;
class QNUserAPI;

// What the connect and disconnect engines ask of the appliance, the driver and this computer.
class DeviceConnectBackend
{
public:
    virtual ~DeviceConnectBackend() = default;
    // Who holds one interface (0: free); nothing when the appliance did not answer.
    virtual std::optional<uint32_t> portHolder(const DeviceObject& device, const QNUsbPortInfo& port) = 0;
    virtual bool connectPort(const DeviceObject& device, const QNUsbPortInfo& port) = 0;
    virtual bool disconnectPort(const DeviceObject& device, const QNUsbPortInfo& port) = 0;
    // The driver's record of the device: 2 connected, 0 none, anything else stale.
    virtual uint32_t driverConnectInfo(const DeviceObject& device) = 0;
    virtual void closeDriverRecord(const DeviceObject& device) = 0;
    // This computer's own address towards the appliance.
    virtual uint32_t myAddress(uint32_t serverAddress) = 0;
    enum class Unmounted {
        Yes,      // nothing of the device is mounted or used any more
        InUse,    // a disk stays mounted, or a program uses the device
        Declined, // whether a program uses it could not be told, and the user kept it
    };
    // Unmounts the device's disks.
    virtual Unmounted unmountDevice(const DeviceObject& device) = 0;
    // The names of the interfaces the device's appliance lists now; nothing when its list could
    // not be read.
    virtual std::optional<QStringList> listedPorts(const DeviceObject& device)
    {
        (void)device;
        return std::nullopt;
    }
    // The device's USB address on this computer, 0xFFFF for none.
    virtual uint16_t usbAddress(const DeviceObject& device)
    {
        (void)device;
        return 0xFFFF;
    }

    // The lock the devices list copies its entries under: the engines write a device's fields
    // under it, as other threads may copy the device meanwhile.
    void setDeviceLock(std::mutex* lock) { m_deviceLock = lock; }
    std::mutex* deviceLock() const { return m_deviceLock; }

private:
    std::mutex* m_deviceLock = nullptr;
};

// The appliance through the facade, the driver through its client, disks through Unmount.
// Without a driver (none) nothing of a device is on this computer: the driver holds no record,
// no disk is mounted, and only the appliance's side of a device can be released; connecting fails.
class LibraryConnectBackend final : public DeviceConnectBackend
{
public:
    LibraryConnectBackend(QNKRNXLibrary& library, QNUserAPI* driver) : m_library(library), m_driver(driver) {}
    std::optional<uint32_t> portHolder(const DeviceObject& device, const QNUsbPortInfo& port) override;
    bool connectPort(const DeviceObject& device, const QNUsbPortInfo& port) override;
    bool disconnectPort(const DeviceObject& device, const QNUsbPortInfo& port) override;
    uint32_t driverConnectInfo(const DeviceObject& device) override;
    void closeDriverRecord(const DeviceObject& device) override;
    uint32_t myAddress(uint32_t serverAddress) override;
    Unmounted unmountDevice(const DeviceObject& device) override;
    std::optional<QStringList> listedPorts(const DeviceObject& device) override;
    uint16_t usbAddress(const DeviceObject& device) override;
    // Asked when whether a program uses the device cannot be found out; true releases it anyway.
    // Without an answer such a device is not released.
    void setUnknownUsageAnswer(std::function<bool(const DeviceObject&)> answer) { m_unknownUsage = std::move(answer); }

private:
    QNKRNXLibrary& m_library;
    QNUserAPI* m_driver;
    std::function<bool(const DeviceObject&)> m_unknownUsage;
};

// Interfaces an appliance gave a connect that then failed, whose release it did not answer: they
// are released once the appliance answers again. Any thread.
class PendingReleases
{
public:
    struct Entry {
        DeviceObject device; // a copy: the appliance, its MAC and the interfaces
        QString portName;
    };
    void add(const DeviceObject& device, const QString& portName);
    // Takes the entries of the appliances answered() says are back; the others stay.
    QList<Entry> takeAnswered(const std::function<bool(uint32_t applianceAddress)>& answered);
    QList<Entry> takeAll();
    bool isEmpty() const;
    int size() const;

private:
    mutable std::mutex m_mutex;
    QList<Entry> m_entries;
};

// The connect and disconnect engines, without windows: the caller opens and closes the progress
// window, shows the alerts and launches the device's program from the outcome. They block the
// calling thread for seconds; every wait goes through Clock.
class DeviceConnector
{
public:
    // getServerConnectInfoEx's answers.
    static constexpr int kInfoFree = 0;
    static constexpr int kInfoPartlyMine = 1;
    static constexpr int kInfoMine = 2;
    static constexpr int kInfoOthers = 3;
    static constexpr int kInfoUnknown = -1; // the appliance did not answer for an interface

    enum class Outcome {
        Done,          // connected / released (or nothing to do)
        Failed,        // "MESSAGE_MESSAGE18" / "MESSAGE_MESSAGE19"
        Declined,      // the user said no to the confirmation, or kept a device whose use
                       // could not be told: nothing was sent
        Cancelled,     // the user cancelled a connect; what it was given has been given back
    };

    // Why the last disconnectDevice() ended Failed.
    enum class Failure {
        None,
        InUse,       // a disk of it stays mounted, or a program uses it
        NotAnswered, // its appliance did not answer who holds it
        NotReleased, // its appliance answered, and still holds it for this computer
        DriverKept,  // its appliance let it go; this computer's driver did not
    };

    explicit DeviceConnector(DeviceConnectBackend& backend) : m_backend(backend) {}
    // How the engines wait (Clock's sleep by default); the main thread waits in its event loop.
    void setWaiter(std::function<void(int64_t ms)> wait) { m_wait = std::move(wait); }
    // Where a failed connect leaves the interfaces it was given and could not give back.
    void setPendingReleases(PendingReleases* pending) { m_pending = pending; }
    // Asked between the steps of a connect: true ends it (Outcome::Cancelled) once it has given
    // back what it was given. undoStarts runs as the giving back starts: from then on nothing
    // may cut its exchanges or waits.
    void setCancel(std::function<bool()> cancelled, std::function<void()> undoStarts)
    {
        m_cancelled = std::move(cancelled);
        m_undoStarts = std::move(undoStarts);
    }

    // Asks the holder of each interface, stores it and sets the device's status from it.
    int getServerConnectInfoEx(DeviceObject& device);

    // The connect engine from the preparation on. alreadyConnected is set when nothing had to be
    // done (held here and by the driver).
    Outcome connectDevice(DeviceObject& device, bool* alreadyConnected = nullptr);
    // The disconnect engine; confirm (when set) is asked before anything is sent.
    Outcome disconnectDevice(DeviceObject& device, const std::function<bool()>& confirm = {});
    Failure lastFailure() const { return m_failure; }

    // Releases entries taken from a PendingReleases; those the appliance still does not answer
    // go back into it. How many were released.
    int releasePending(const QList<PendingReleases::Entry>& entries, PendingReleases& pending);

private:
    // Releases the interfaces this computer holds (after a fresh query); false at the first
    // refusal. pauseMs is waited after each release.
    bool releaseOwnPorts(DeviceObject& device, int64_t pauseMs);

    // Undoes a failed connect: every interface this connect was granted is released whatever the
    // holder query answers, and the others this computer holds (or left free by a refusal). One
    // asked for whose fate the appliance does not tell goes to the pending releases.
    void undoConnect(DeviceObject& device, const QStringList& granted, const QStringList& asked);
    // The appliance's list, read, has none of the device's interfaces.
    bool unplugged(const DeviceObject& device);
    // Runs a change of the device's fields under the devices list's lock.
    void writeDevice(const std::function<void()>& change);

    Failure m_failure = Failure::None;
    std::function<bool()> m_cancelled;
    std::function<void()> m_undoStarts;
    bool cancelled() const { return m_cancelled && m_cancelled(); }
    DeviceConnectBackend& m_backend;
    PendingReleases* m_pending = nullptr;
    std::function<void(int64_t ms)> m_wait = [](int64_t ms) { Clock::current().sleepMs(ms); };
};
