#pragma once

#include "DeviceListController.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class BusyFlag;
class Clock;
class PrintSystem;

// Printers kept free for every computer: the set-up offer's test and the queue search.
namespace PrinterSetup {

// The index of the first print queue whose device URI matches uri; -1 for none, an empty uri or
// a print system that cannot be reached.
int searchPrinterDriverByURI(PrintSystem& printSystem, const QString& uri);

// Whether to offer setting up a queue for device: a printer (or multifunction device) connected
// for its print jobs, free, without a queue for its URI, and with no reminder still to come.
bool canPrinterDriverAutoSetup(const DeviceObject& device, PrintSystem& printSystem, qint64 now);

// A day, for the offer's reminder.
constexpr double kReminderSeconds = 86400;

} // namespace PrinterSetup

// The print-job watcher: twice a second it compares the print queues with the devices connected
// for their print jobs. A queue processing a job while its device is free has the device
// connected; a device the watcher connected is released 5 seconds after its queue is idle or
// stopped (when it still is then). Each queue's comparison holds the busy flag, its pauses
// included. Connects and releases are handed to the hooks, not waited for.
class PrintJobWatcher
{
public:
    struct Hooks {
        // The live devices list.
        std::function<DeviceList()> devices;
        // Sets option bit 0x08 when connected / clears it; run later on the main thread.
        std::function<void(const std::shared_ptr<DeviceObject>&)> autoConnect, autoDisconnect;
    };

    // The watcher keeps time with clock (its own, so a test's fake clock elsewhere is not moved).
    PrintJobWatcher(BusyFlag& busyFlag, PrintSystem& printSystem, Hooks hooks, Clock& clock);
    ~PrintJobWatcher();

    // Starts the thread unless it runs.
    void start();
    // Asks the thread to end and joins it; its pauses end early.
    void stop();
    bool isRunning() const { return m_thread.joinable(); }

    // One turn over the queues (the thread runs these 0.5 s apart).
    void watchTurn();

private:
    void run();
    // Sleeps ms through Clock in short steps; false when asked to stop meanwhile.
    bool pause(int64_t ms);
    // Takes the busy flag, polling; false when asked to stop first.
    bool takeBusyFlag();

    BusyFlag& m_busyFlag;
    PrintSystem& m_printSystem;
    Hooks m_hooks;
    Clock& m_clock;
    std::atomic<bool> m_exit{false};
    std::thread m_thread;
};
