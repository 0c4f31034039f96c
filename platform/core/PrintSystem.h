#pragma once

#include <QList>
#include <QString>
#include <mutex>

struct PrinterInfo {
    // Printer states as the print system gives them.
    enum State { Idle = 3, Processing = 4, Stopped = 5 };
    QString name;
    QString deviceURI;
    int state = Idle;
    bool isDefault = false;
};

// The printing system: its print queues with their device URIs and states.
class PrintSystem
{
public:
    virtual ~PrintSystem() = default;
    // Every print queue; false when the print system cannot be reached.
    virtual bool printers(QList<PrinterInfo>* out) = 0;

    // The process's print system: libcups unless replaced.
    static PrintSystem& shared();
    // Replaces the shared instance (tests); none restores the default.
    static void setShared(PrintSystem* printSystem);
};

// The print system through libcups (the server of the usual cups settings, CUPS_SERVER).
class CupsPrintSystem : public PrintSystem
{
public:
    bool printers(QList<PrinterInfo>* out) override;
};

// A print system holding the queues a test gives it.
class FakePrintSystem : public PrintSystem
{
public:
    void setPrinters(const QList<PrinterInfo>& printers, bool reachable = true);
    bool printers(QList<PrinterInfo>* out) override;

private:
    std::mutex m_mutex;
    QList<PrinterInfo> m_printers;
    bool m_reachable = true;
};
