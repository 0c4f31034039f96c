#include "DaemonTestUtil.h"

#include "OSAL.h"

#include <QDir>

#include <atomic>
#include <unistd.h>

bool prepareCatalogue(bool enabled, time_t lastMerge)
{
    char folder[OS_PATH_SIZE];
    if (OS_InitXMLPath() != 0 || OS_GetWindowsDirectory(folder, sizeof folder) != 0)
        return false;
    return OS_InitDB(nullptr, 0) == 0 && OS_SetBackupEnabled(enabled ? 1 : 0) == 0
        && OS_SetLastMergeTime(lastMerge) == 0;
}

std::string catalogueFolder()
{
    OS_InitXMLPath();
    return aDBXMLFilePath_g;
}

bool DaemonProcess::start(const TempRoot& root, double timeScale)
{
    static std::atomic<int> serial{0};
    m_port = freeLoopbackPort();
    if (m_port <= 0)
        return false;
    m_process.setEnv("OMBREL_ROOT", root.root());
    m_process.setEnv("HOME", root.home());
    m_process.setEnv("OMBREL_BACKUP_PORT", QString::number(m_port));
    m_process.setEnv("OMBREL_BACKUP_SEMAPHORE_TAG",
                     QStringLiteral("t%1-%2").arg(getpid()).arg(++serial));
    m_process.setEnv("OMBREL_TIME_SCALE", QString::number(timeScale));
    if (!m_process.start(QStringLiteral(BACKUPD_PATH)))
        return false;
    BkupMsgClient probe;
    return probe.connectTo(m_port, 10000);
}

int DaemonProcess::openDescriptors()
{
    if (m_process.pid() <= 0)
        return -1;
    QDir fds(QStringLiteral("/proc/%1/fd").arg(m_process.pid()));
    if (!fds.exists())
        return -1;
    return static_cast<int>(fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
                                .size());
}
