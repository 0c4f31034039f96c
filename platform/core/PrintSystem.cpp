/*
 * Lists the print queues of one process-wide source. shared() hands out the libcups source unless
 * setShared() has put another in place, and printers() then fills the caller's list. Its return
 * value tells an empty list of queues from a request that failed.
 */
#include "PrintSystem.h"

#include <atomic>
#include <cups/cups.h>

namespace {

// Not owned: whoever sets it must keep the object alive until it is replaced or cleared.
std::atomic<PrintSystem*> g_override { nullptr };

} // namespace

PrintSystem& PrintSystem::shared()
{
    if (PrintSystem* p = g_override.load())
        return *p;
    static CupsPrintSystem cups;
    return cups;
}

void PrintSystem::setShared(PrintSystem* printSystem)
{
    g_override = printSystem;
}

bool CupsPrintSystem::printers(QList<PrinterInfo>* out)
{
    out->clear();
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    if (count <= 0) {
        cupsFreeDests(count, dests);
        // No queue at all is an answer; a failed request is not.
        return cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE
            || cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND;
    }
    for (int i = 0; i < count; ++i) {
        const cups_dest_t& d = dests[i];
        // An instance is a saved set of options for a queue, so skipping it lists each queue once.
        if (d.instance)
            continue;
        PrinterInfo p;
        p.name = QString::fromUtf8(d.name);
        p.isDefault = d.is_default != 0;
        if (const char* uri = cupsGetOption("device-uri", d.num_options, d.options))
            p.deviceURI = QString::fromUtf8(uri);
        // Without this option the state stays Idle.
        if (const char* state = cupsGetOption("printer-state", d.num_options, d.options))
            p.state = QByteArray(state).toInt();
        out->append(p);
    }
    cupsFreeDests(count, dests);
    return true;
}

void FakePrintSystem::setPrinters(const QList<PrinterInfo>& printers, bool reachable)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_printers = printers;
    m_reachable = reachable;
}

bool FakePrintSystem::printers(QList<PrinterInfo>* out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    *out = m_reachable ? m_printers : QList<PrinterInfo> {};
    return m_reachable;
}
