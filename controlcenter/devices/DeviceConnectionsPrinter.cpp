// Printers kept free for every computer: the offer to set up a print queue for one, and the
// watcher that connects it while one of this computer's jobs waits.
#include "DeviceConnections.h"

#include "Alerts.h"
#include "Clock.h"
#include "BusyFlag.h"
#include "ConnectWindows.h"
#include "DeviceListController.h"
#include "DeviceObject.h"
#include "MainThread.h"
#include "PrintJobWatcher.h"
#include "PrintSystem.h"
#include "PrinterDriver.h"
#include "Strings.h"
#include "SubwindowHost.h"
#include "Workspace.h"

#include <QPointer>

bool DeviceConnections::canPrinterDriverAutoSetup(const std::shared_ptr<DeviceObject>& device)
{
    return device
        && PrinterSetup::canPrinterDriverAutoSetup(*device, PrintSystem::shared(), qint64(Clock::current().wallSeconds()));
}

void DeviceConnections::procPrinterDriverAutoSetup(const std::shared_ptr<DeviceObject>& device)
{
    auto text = [](const char* key) { return Strings::localized(QString::fromLatin1(key)); };
    // The offer was queued by an earlier pass: a printer connected since is left alone (its set-up
    // would end by releasing it).
    if (!device || device->connectStatus() != DeviceObject::kStatusFree)
        return;
    const int answer = Alerts::runAlertPanel(m_alertTitle, Strings::format(text("CONNECT_AUTOCON00"), {device->displayName()}),
                                             text("BUTTON_YES"), text("BUTTON_NO"), text("BUTTON_REMIND"),
                                             m_windows.mainWindowWidget());
    // Closed by a quit: nobody answered, and the offer comes again at the next start.
    if (MainThread::unwinding() || m_app.quitInProgress())
        return;
    if (answer == Alerts::AlertAlternateReturn) {
        device->setConnectAction(DeviceObject::kConnectOnRequest);
        device->clearAutoConfigReminder();
    } else if (answer == Alerts::AlertOtherReturn) {
        device->autoConfigReminderAddTimeIntervalNow(PrinterSetup::kReminderSeconds);
    } else if (connectDeviceEx(device, false, false)) {
        DeviceConnectBackend* backend = connectBackend();
        const uint16_t address = backend ? backend->usbAddress(*device) : 0xFFFF;
        QString uri;
        for (int i = 0; i < 10 && uri.isEmpty() && !MainThread::unwinding(); ++i) {
            if (address != 0xFFFF)
                uri = PrinterDriver::getPrinterDriverURIByAddr(address);
            if (uri.isEmpty())
                waitForEngine(1000, nullptr);
        }
        PrintSystem& printSystem = PrintSystem::shared();
        if (uri.isEmpty()) {
            // No queue could ever be matched to it: the printer is not held for a wait that
            // cannot succeed.
            disconnectDevice(device, false);
            device->autoConfigReminderAddTimeIntervalNow(PrinterSetup::kReminderSeconds);
            Alerts::runAlertPanel(m_alertTitle, Strings::format(text("PRINTER_URI_ERR"), {device->displayName()}),
                                  text("BUTTON_OK"));
        } else if (PrinterSetup::searchPrinterDriverByURI(printSystem, uri) < 0) {
            Workspace::shared().openPrinterSettings();
            QWidget* main = m_windows.mainWindowWidget();
            if (!m_waitDriverWindow && main)
                m_waitDriverWindow = new WaitDriverWindow(main);
            bool found = false;
            if (m_waitDriverWindow) {
                m_windows.addChildWindow(m_waitDriverWindow);
                found = m_waitDriverWindow->waitFor(text("CONNECT_AUTOCON01"), [&printSystem, uri] {
                    return PrinterSetup::searchPrinterDriverByURI(printSystem, uri) >= 0;
                });
                m_windows.removeChildWindow(m_waitDriverWindow);
            }
            if (found) {
                device->setPrinterURI(uri);
                Alerts::runAlertPanel(m_alertTitle, text("CONNECT_AUTOCON02"), text("BUTTON_OK"));
            } else {
                device->autoConfigReminderAddTimeIntervalNow(PrinterSetup::kReminderSeconds);
            }
            disconnectDevice(device, false);
        } else {
            Alerts::runAlertPanel(m_alertTitle, text("PRINTER_COMMENT"), text("BUTTON_OK"));
            device->setPrinterURI(uri);
            disconnectDevice(device, false);
        }
    }
    if (DeviceListController* list = m_app.deviceList())
        list->saveDeviceListToFile();
    redrawDeviceList();
}

bool DeviceConnections::autoConnectDevice(const std::shared_ptr<DeviceObject>& device)
{
    // Only a printer this connect takes is marked: one the user connected meanwhile stays theirs.
    const bool done = device && device->connectStatus() == DeviceObject::kStatusFree
        && connectDeviceEx(device, true, true);
    if (done)
        device->setOptionStatus(DeviceObject::kOptionConnectedByPrintWatcher);
    return done;
}

bool DeviceConnections::autoDisconnectDevice(const std::shared_ptr<DeviceObject>& device)
{
    // Posted by the watcher: by the time it runs, the printer may be released already or be the
    // user's again; only a printer still held for a print job is released.
    if (!device || device->connectStatus() != DeviceObject::kStatusConnectedHere
        || !(device->optionStatus() & DeviceObject::kOptionConnectedByPrintWatcher))
        return false;
    const bool done = disconnectDevice(device, false);
    device->removeOptionStatus(DeviceObject::kOptionConnectedByPrintWatcher);
    return done;
}

void DeviceConnections::startWatchPrintJobThread()
{
    if (m_printJobWatcher)
        return;
    QPointer<DeviceConnections> self(this);
    PrintJobWatcher::Hooks hooks;
    hooks.devices = [this] {
        const DeviceListController* list = m_app.deviceList();
        return list ? list->devices() : DeviceList();
    };
    // Run later on the main thread, once the watcher has given the flag back; it does not wait.
    auto handOff = [self](const QString& what, bool (DeviceConnections::*action)(const std::shared_ptr<DeviceObject>&)) {
        return [self, what, action](const std::shared_ptr<DeviceObject>& device) {
            MainThread::post([self, what, action, device] {
                if (self)
                    self->m_busyFlag.request(BusyFlag::Kind::Event, what.arg(device->displayName()),
                                             [self, action, device] {
                                                 if (self)
                                                     (self.data()->*action)(device);
                                             });
            });
        };
    };
    hooks.autoConnect = handOff(QStringLiteral("connect %1 for a print job"), &DeviceConnections::autoConnectDevice);
    hooks.autoDisconnect =
        handOff(QStringLiteral("release %1 after its print job"), &DeviceConnections::autoDisconnectDevice);
    m_printJobWatcher = std::make_unique<PrintJobWatcher>(m_busyFlag, PrintSystem::shared(), std::move(hooks),
                                                          Clock::system());
    m_printJobWatcher->start();
}

void DeviceConnections::killWatchPrintJobThread()
{
    if (m_printJobWatcher)
        m_printJobWatcher->stop();
}
