/*
 * Builds a catalogue on disk, runs the daemon as a child process with its own root, port and
 * semaphore tag, and reads back what the catalogue and the backup folders hold. The readers go
 * through the storage layer's calls and release what these return with OS_FreeMemory.
 * restoreVersion builds on versionNames, whose order it needs to search from a version back to
 * older ones.
 */
#include "DaemonTestUtil.h"

#include "OSAL.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <unistd.h>

bool prepareCatalogue(bool enabled, time_t lastMerge)
{
    char folder[OS_PATH_SIZE];
    if (OS_InitXMLPath() != 0 || OS_GetWindowsDirectory(folder, sizeof folder) != 0)
        return false;
    // The chain stops at the first call that does not return 0, so a failed OS_InitDB leaves both
    // settings unwritten.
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
    // The process id keeps test programs running side by side apart, and the counter keeps daemons
    // of one program apart: t4711-1, then t4711-2.
    m_process.setEnv("OMBREL_BACKUP_SEMAPHORE_TAG",
                     QStringLiteral("t%1-%2").arg(getpid()).arg(++serial));
    m_process.setEnv("OMBREL_TIME_SCALE", QString::number(timeScale));
    const bool started = m_launcher.isEmpty()
                             ? m_process.start(QStringLiteral(BACKUPD_PATH))
                             : m_process.start(m_launcher, QStringList(m_launcherArgs) << QStringLiteral(BACKUPD_PATH));
    if (!started)
        return false;
    BkupMsgClient probe;
    return probe.connectTo(m_port, 10000);
}

std::string DaemonProcess::stopAndReport()
{
    // The stop comes first so that the output read next can include what the daemon writes while
    // exiting.
    m_process.stop();
    const QByteArray out = m_process.output();
    const int at = out.indexOf("Sanitizer");
    // Keeps up to 200 bytes ahead of the first match: a match at 1000 starts the excerpt at 800,
    // one at 150 starts it at 0.
    return at < 0 ? std::string() : out.mid(at > 200 ? at - 200 : 0, 4000).toStdString();
}

int DaemonProcess::openDescriptors()
{
    if (m_process.pid() <= 0)
        return -1;
    QDir fds(QStringLiteral("/proc/%1/fd").arg(m_process.pid()));
    if (!fds.exists())
        return -1;
    // Sockets and pipes are listed only with QDir::System, and they count as descriptors too.
    return static_cast<int>(fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
                                .size());
}

int lastBackupStatus()
{
    LastBkupStatus* status = nullptr;
    int code = -100;
    if (OS_GetLastBkupStatus(&status) == 0 && status)
        code = status->iStatus;
    OS_FreeMemory(status);
    return code;
}

std::vector<std::string> versionNames()
{
    sGetVerDetails* list = nullptr;
    int count = 0;
    std::vector<std::string> names;
    if (OS_GetVersionList(nullptr, 0, &list, &count) == 0)
        for (int i = 0; i < count; ++i)
            names.emplace_back(list[i].aVersionName);
    OS_FreeMemory(list);
    return names;
}

RestoreView restoreVersion(const std::string& macFolder, const std::string& name)
{
    const std::vector<std::string> names = versionNames();
    std::vector<std::map<std::string, char>> marks(names.size());
    // One past the last index stands for "name not found".
    size_t self = names.size();
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name)
            self = i;
        OSLinkedList* list = nullptr;
        const std::string tx = macFolder + "/" + names[i] + "/" + OS_TRANSACTION_FILE;
        if (OS_GetInfoFromTransactionXml(tx.c_str(), nullptr, &list) == 0 && list)
            for (TransactionEntry* e = list->pFirst; e; e = e->pNext)
                marks[i][e->aMarkAndPath + 1] = e->aMarkAndPath[0];
        OS_FreeMemory(list);
    }
    RestoreView view;
    if (self == names.size())
        return view;
    for (const auto& [path, mark] : marks[self]) {
        std::string content;
        // The test lowers k before the body runs, so self = 2 visits 2, 1, 0 and the unsigned
        // index never wraps.
        for (size_t k = self + 1; k-- > 0;) {
            auto it = marks[k].find(path);
            if (it != marks[k].end() && (it->second == '+' || it->second == '?')) {
                QFile f(QString::fromStdString(macFolder + "/" + names[k] + "/" + path));
                if (f.open(QIODevice::ReadOnly))
                    content = f.readAll().toStdString();
                // Stops even if the file did not open, so a missing copy shows as "" instead of an
                // older version's content.
                break;
            }
        }
        view[path] = content;
    }
    return view;
}
