// The status pass after the devices tab's reload, and the hand-over of the LAN backup tab's shares.
#include "RefreshCycle.h"

#include "BusyFlag.h"
#include "Log.h"
#include "MainThread.h"
#include "NotificationCenter.h"
#include "QNListController.h"
#include "ZTLPassReplies.h"

#include <QPointer>

// Turns a finished list reload into work chosen by which tab's controller sent it. The devices
// tab's reload walks a copy of its devices, settles their option bits and connection state, then
// brings the VD queue into line with the result. The LAN backup tab's reload passes the available
// volumes on and announces them. The error device and the queue are shared under m_stateLock,
// while the error code and the display flag are read and written atomically. A null sender is
// dropped first, or it would match a controller pointer that is itself null.
void RefreshCycle::dataListDidReload(QNListController* sender)
{
    if (!sender)
        return;
    if (sender == m_deviceListController)
        statusPass();
    else if (sender == m_lanBackupController)
        volumeHandOver();
}

void RefreshCycle::statusPass()
{
    DeviceListController* list = m_deviceListController;
    if (!list)
        return;
    m_delegate->redrawDeviceListView();
    const bool displayError = m_displayErrorMessage.load();
    const DeviceList devices = list->devices();
    for (const std::shared_ptr<DeviceObject>& device : devices) {
        // A snapshot: kOptionLostWhileHeld set further down is not in these bits, so the test
        // below sees it on a later pass at the earliest.
        const uint8_t bits = device->optionStatus();
        if ((bits & DeviceObject::kOptionLostWhileHeld) && displayError) {
            m_serverErr.store(kErrorDeviceLost);
            std::lock_guard<std::mutex> lock(m_stateLock);
            // The weak pointer is filled when it is empty or its device is gone, so the first lost
            // device stays the reported one until clearErrorDevice().
            if (!m_errorDevice.lock())
                m_errorDevice = device;
        }
        if (bits & DeviceObject::kOptionNotSeen) {
            if (device->connectStatus() == DeviceObject::kStatusConnectedHere) {
                if (device->illegalDisconnectAction() == 1)
                    device->setOptionStatus(DeviceObject::kOptionLostWhileHeld);
                Log::write(QStringLiteral("Sense Illegal connection Device: %1").arg(device->displayName()));
                // Only when its appliance gave its list in this pass: a list that did not come
                // says nothing of the device.
                const ZTLPassReplies* replies = ZTLPassReplies::Scope::current();
                // With no reply scope active there is no list to rely on: the unplugged call is
                // skipped, but the error below can still be raised.
                const auto listed = replies ? replies->find("GET USB_DEVICE_LIST", device->serverIpAddress())
                                            : std::nullopt;
                if (listed && listed->ok)
                    m_delegate->deviceUnpluggedWhileHeld(device);
                // A failed exchange overwrites its expected value, hence the local. An error
                // already waiting is kept, together with its device.
                int none = kErrorNone;
                if (displayError && m_serverErr.compare_exchange_strong(none, kErrorDeviceLost)) {
                    std::lock_guard<std::mutex> lock(m_stateLock);
                    m_errorDevice = device;
                }
            }
            // Set after the held test above: on the next pass the device is no longer
            // kStatusConnectedHere, so its loss is not handled twice.
            device->setConnectStatus(DeviceObject::kStatusMissing);
            device->removeOptionStatus(DeviceObject::kOptionNotSeen);
        } else if (bits & DeviceObject::kOptionAutoConnectPending) {
            const uint8_t status = device->connectStatus();
            if (status == DeviceObject::kStatusFree) {
                m_delegate->connectDevice(device);
                device->removeOptionStatus(DeviceObject::kOptionAutoConnectPending | DeviceObject::kOptionLostWhileHeld);
            } else if (status == DeviceObject::kStatusConnectedHere) {
                device->removeOptionStatus(DeviceObject::kOptionAutoConnectPending | DeviceObject::kOptionLostWhileHeld);
            } else {
                // Tried again on a later pass, once the device is free.
                device->removeOptionStatus(DeviceObject::kOptionLostWhileHeld);
            }
        } else if (m_delegate->canPrinterDriverAutoSetup(device)) {
            offerPrinterSetUp(device);
        }
        // Read afresh, because the branches above may have marked the device missing or asked for
        // its connection.
        if (device->connectStatus() == DeviceObject::kStatusConnectedHere)
            m_delegate->addQkaDevice(device->serverIpAddress(), *device);
        else
            m_delegate->removeQkaDevice(device->serverIpAddress(), *device);
    }

    DeviceList leaving;
    DeviceList arriving;
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        // The index moves on only when an entry stays. In a queue of A, B, C with B missing, B is
        // removed at 1, C slides to 1 and is looked at next.
        for (qsizetype i = 0; i < m_vdQueue.size();) {
            const std::shared_ptr<DeviceObject> d = m_vdQueue.at(i);
            if (!devices.contains(d) || d->connectStatus() == DeviceObject::kStatusMissing) {
                leaving.append(d);
                m_vdQueue.removeAt(i);
            } else {
                ++i;
            }
        }
        for (const std::shared_ptr<DeviceObject>& d : devices) {
            const uint8_t status = d->connectStatus();
            // Being held here bars a device from entering the queue, but one already queued stays
            // when it becomes connected here; going missing or leaving the list takes it out.
            if (d->deviceType() == DeviceObject::kTypeStorage && d->vid() != kVendorNoIcon && !m_vdQueue.contains(d)
                && (status == DeviceObject::kStatusFree || status == DeviceObject::kStatusConnectedElsewhere)) {
                arriving.append(d);
                m_vdQueue.append(d);
            }
        }
    }
    // The Desktop items and the control dictionaries belong to the main thread.
    if (!leaving.isEmpty() || !arriving.isEmpty()) {
        // Run after m_stateLock is released: vdQueue() and dropFromVDQueue() take the same
        // non-recursive mutex, so holding it while waiting for the main thread could deadlock. The
        // captures by reference need the call to finish before this method returns.
        MainThread::invoke([&] {
            for (const std::shared_ptr<DeviceObject>& d : std::as_const(leaving))
                m_delegate->removeFromVDQueue(d);
            for (const std::shared_ptr<DeviceObject>& d : std::as_const(arriving)) {
                m_delegate->prepareVDNotifyApplication(d);
                QVariantMap control = d->vdControlDictionary().value_or(QVariantMap());
                control.insert(QStringLiteral("VD Disk Queue"), QVariantList());
                d->setVDControlDictionary(control);
            }
        });
    }

    // Posted without waiting, so the controller may be deleted before this runs; the QPointer then
    // reads as null.
    MainThread::post([list = QPointer<QNListController>(list)] {
        if (list)
            list->updateActionButtonEnabled();
    });
}

// The question is asked on the main thread as an action of its own once the busy flag is free:
// the pass that finds the offer due holds the flag and never waits for the answer.
void RefreshCycle::offerPrinterSetUp(const std::shared_ptr<DeviceObject>& device)
{
    const QString what = QStringLiteral("printer set-up offer for %1").arg(device->displayName());
    // The action may outlive this object, so m_alive is held weakly and tested before a member is
    // touched. The device is held strongly until then.
    m_ConnectFunctionRunning.request(BusyFlag::Kind::Event, what, [this, device, alive = std::weak_ptr<bool>(m_alive)] {
        const auto a = alive.lock();
        if (!a || !*a)
            return;
        // Asked only if still due: while the offer waited, the printer may have been set up or
        // connected (by the user or for a print job).
        if (m_delegate->canPrinterDriverAutoSetup(device))
            m_delegate->procPrinterDriverAutoSetup(device);
    });
}

void RefreshCycle::volumeHandOver()
{
    const VolumeList volumes = m_delegate->availableVolumes();
    if (m_deviceListController)
        m_deviceListController->setVolumeList(volumes);
    m_delegate->handVolumesToPictureShare(volumes);
    // Posted last, so that observers find the new volumes already set in both places.
    NotificationCenter::defaultCenter().post(QString::fromLatin1(DeviceListController::kVolumeListDidChange));
}

std::shared_ptr<DeviceObject> RefreshCycle::errorDevice() const
{
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_errorDevice.lock();
}

void RefreshCycle::clearErrorDevice()
{
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_errorDevice.reset();
}

DeviceList RefreshCycle::vdQueue() const
{
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_vdQueue;
}

// Returns whether the device was queued. If it still qualifies, the next status pass queues it
// again as arriving.
bool RefreshCycle::dropFromVDQueue(const std::shared_ptr<DeviceObject>& device)
{
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_vdQueue.removeOne(device);
}
