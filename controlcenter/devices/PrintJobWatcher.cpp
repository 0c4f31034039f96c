/*
 * Connects printers when their print queue has work and disconnects them when it is idle again. A
 * background thread runs watchTurn, which goes through the system's queues, pairs them with
 * devices by URI and calls the hooks while holding the shared busy flag. Waiting goes through
 * pause, so stop can end the thread between short sleeps. The PrinterSetup functions are separate
 * from the thread and decide whether driver setup may be offered.
 */
#include "PrintJobWatcher.h"

#include "BusyFlag.h"
#include "Clock.h"
#include "PrintSystem.h"
#include "PrinterDriver.h"

#include <algorithm>

namespace PrinterSetup {

// Returns the index of the first match; -1 stands for an empty URI, a failed listing or no match.
int searchPrinterDriverByURI(PrintSystem& printSystem, const QString& uri)
{
    if (uri.isEmpty())
        return -1;
    QList<PrinterInfo> printers;
    if (!printSystem.printers(&printers))
        return -1;
    for (int i = 0; i < printers.size(); ++i)
        if (PrinterDriver::matchPrinterDriverURI(printers.at(i).deviceURI, uri))
            return i;
    return -1;
}

bool canPrinterDriverAutoSetup(const DeviceObject& device, PrintSystem& printSystem, qint64 now)
{
    if (!device.isPrinter() || device.connectAction() != DeviceObject::kConnectOnPrintJob)
        return false;
    if (!device.autoConfigReminder().isEmpty()) {
        // With a reminder due at 1000 the offer is held back up to and including 1000, and allowed
        // from 1001.
        const auto due = device.autoConfigReminderTime();
        // An unreadable reminder does not hold the offer back.
        if (due && now <= *due)
            return false;
    }
    if (!device.printerURI().isEmpty() && searchPrinterDriverByURI(printSystem, device.printerURI()) >= 0)
        return false;
    return device.connectStatus() == DeviceObject::kStatusFree;
}

} // namespace PrinterSetup

namespace {

constexpr int64_t kTurnMs = 500;
constexpr int64_t kSettleMs = 5000;

bool watched(const DeviceObject& device)
{
    return device.connectAction() == DeviceObject::kConnectOnPrintJob && !device.printerURI().isEmpty();
}

} // namespace

PrintJobWatcher::PrintJobWatcher(BusyFlag& busyFlag, PrintSystem& printSystem, Hooks hooks, Clock& clock)
    : m_busyFlag(busyFlag), m_printSystem(printSystem), m_hooks(std::move(hooks)), m_clock(clock)
{
}

PrintJobWatcher::~PrintJobWatcher()
{
    stop();
}

void PrintJobWatcher::start()
{
    if (m_thread.joinable())
        return;
    // Reset here so that the watcher can be started again after a stop.
    m_exit.store(false);
    m_thread = std::thread([this] { run(); });
}

void PrintJobWatcher::stop()
{
    // Must come before join, or the thread would never leave its loop.
    m_exit.store(true);
    if (m_thread.joinable())
        m_thread.join();
}

void PrintJobWatcher::run()
{
    while (!m_exit.load()) {
        watchTurn();
        pause(kTurnMs);
    }
}

// Sleeps in slices of at most 50 ms, so 120 becomes 50, 50 and 20, and checks for a stop between
// them. False means stopping.
bool PrintJobWatcher::pause(int64_t ms)
{
    while (ms > 0 && !m_exit.load()) {
        const int64_t step = std::min<int64_t>(ms, 50);
        m_clock.sleepMs(step);
        ms -= step;
    }
    return !m_exit.load();
}

// After false the flag is not held, so the caller must not clear it.
bool PrintJobWatcher::takeBusyFlag()
{
    while (!m_busyFlag.tryTake("checking a print queue"))
        if (!pause(BusyFlag::kPollMs))
            return false;
    return true;
}

void PrintJobWatcher::watchTurn()
{
    QList<PrinterInfo> printers;
    if (!m_printSystem.printers(&printers))
        return;
    for (int i = 0; i < printers.size() && !m_exit.load(); ++i) {
        const PrinterInfo& queue = printers.at(i);
        if (!takeBusyFlag())
            return;
        const DeviceList devices = m_hooks.devices ? m_hooks.devices() : DeviceList();
        for (const std::shared_ptr<DeviceObject>& device : devices) {
            if (!device || !watched(*device) || !PrinterDriver::matchPrinterDriverURI(device->printerURI(), queue.deviceURI))
                continue;
            if (queue.state == PrinterInfo::Processing) {
                if (device->connectStatus() == DeviceObject::kStatusFree && m_hooks.autoConnect)
                    m_hooks.autoConnect(device);
                pause(kSettleMs);
            } else if (device->connectStatus() == DeviceObject::kStatusConnectedHere
                       && (device->optionStatus() & DeviceObject::kOptionConnectedByPrintWatcher)) {
                // Leaves the loop instead of returning, so that the busy flag is still cleared
                // below.
                if (!pause(kSettleMs))
                    break;
                // A job that arrived meanwhile keeps the printer.
                QList<PrinterInfo> now;
                // The queue is found again by name, as its position may have changed. A failed
                // listing or a vanished queue does not count as idle.
                const bool stillIdle = m_printSystem.printers(&now)
                    && std::any_of(now.begin(), now.end(), [&](const PrinterInfo& p) {
                           return p.name == queue.name && p.state != PrinterInfo::Processing;
                       });
                if (stillIdle && m_hooks.autoDisconnect)
                    m_hooks.autoDisconnect(device);
            }
        }
        // Released after each queue, giving other users of the flag a turn.
        m_busyFlag.clear();
    }
}
