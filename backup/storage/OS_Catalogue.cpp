// Catalogue folder, ".BackupOptions.mac", ".SchedulingSettings.mac" and the catalogue copy.
#include "OS_CatalogueIO.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace catalogue;

namespace {

// Exclusion lists hold at most this many paths; a larger count in a file is outside input.
constexpr int32_t kMaxExclusions = 100000;

sUserBackupOptions* newOptions()
{
    auto* options = static_cast<sUserBackupOptions*>(
        OS_AllocMemoryByType(sizeof(sUserBackupOptions), MEM_TYPE_OPTIONS, 1));
    if (options)
        std::memset(options, 0, sizeof *options);
    return options;
}

// Number of paths in a null-terminated exclusion list.
int32_t exclusionCount(char* const* list)
{
    int32_t n = 0;
    while (list && list[n] && n < kMaxExclusions)
        ++n;
    return n;
}

} // namespace

namespace catalogue {

// Line 1 of ".BackupOptions.mac" and the options line of a version record share this order.
void writeOptionsLine(FileWriter& w, const sUserBackupOptions& o, int32_t count)
{
    w.printf("%d*%d*%d*%d*%d*%d*%d*%d*%d*%d\n", o.iExcludeApplications, o.iExcludeCaches,
             o.iDiscardOldVersions, o.iExcludeLogs, o.iSpare, o.iExcludeRecycleBin,
             o.iExcludeSwapFiles, o.iExcludeSystemFiles, o.iUseExclusionList, count);
}

void writeExclusionLines(FileWriter& w, char* const* list, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        size_t len = strnlen(list[i], OS_PATH_SIZE - 1);
        w.printf("%zu*", len);
        w.text(list[i], len);
        w.text("\n", 1);
    }
}

// Reads the options fields of a line in file order; returns the count field (0 when missing).
int32_t readOptionsLine(const std::string& line, sUserBackupOptions& o)
{
    Fields f(line);
    int32_t count = 0;
    int32_t* order[] = {&o.iExcludeApplications, &o.iExcludeCaches, &o.iDiscardOldVersions,
                        &o.iExcludeLogs, &o.iSpare, &o.iExcludeRecycleBin,
                        &o.iExcludeSwapFiles, &o.iExcludeSystemFiles, &o.iUseExclusionList,
                        &count};
    for (int32_t* field : order)
        f.nextInt(*field);
    return count < 0 ? 0 : count;
}

// Reads exclusion lines ("length*path") into a new list of at most count paths. untilEnd reads
// every remaining line and passes over lines without a path field (the options file); otherwise
// exactly count lines are read (a version record). keep false only consumes the lines. Returns
// null when nothing was kept or memory ran out (*failed set then).
char** readExclusionLines(LineReader& reader, int32_t count, bool keep, bool* failed,
                          bool untilEnd)
{
    std::vector<char*> paths;
    std::string line;
    int32_t read = 0, kept = 0;
    bool oom = false;
    while ((untilEnd || read < count) && reader.next(line)) {
        ++read;
        Fields f(line, &reader);
        int32_t len = 0;
        char path[OS_PATH_SIZE];
        if (!f.nextInt(len) || !f.nextText(len, path, sizeof path))
            continue;
        if (kept >= count || !keep || oom)
            continue;
        ++kept;
        char* block = newText(path);
        if (!block) {
            oom = true;
            continue;
        }
        paths.push_back(block);
    }
    if (failed)
        *failed = oom;
    if (!keep || paths.empty() || oom) {
        for (char* p : paths)
            OS_FreeMemory(p);
        return nullptr;
    }
    auto** list = static_cast<char**>(OS_AllocMemoryByType(
        (paths.size() + 1) * sizeof(char*), MEM_TYPE_TEXT_LIST, int(paths.size())));
    if (!list) {
        for (char* p : paths)
            OS_FreeMemory(p);
        if (failed)
            *failed = true;
        return nullptr;
    }
    for (size_t i = 0; i < paths.size(); ++i)
        list[i] = paths[i];
    list[paths.size()] = nullptr;
    return list;
}

} // namespace catalogue

int OS_InitXMLPath()
{
    char buf[OS_PATH_SIZE];
    if (OS_GetWindowsDirectory(buf, sizeof buf) != 0 && OS_GetCatalogueFolder(buf, sizeof buf) != 0)
        return -1;
    std::string path = buf;
    if (path.empty() || path.back() != '/')
        path.push_back('/');
    return setFolder(path.c_str(), false) ? 0 : -1;
}

int OS_ChangeMainXMLPath(const char* pcFolder)
{
    if (!pcFolder || !*pcFolder)
        return -1;
    std::string path = pcFolder;
    if (path.back() != '/')
        path.push_back('/');
    return setFolder(path.c_str(), true) ? 0 : -1;
}

int OS_ResetMainXMLPath()
{
    resetFolder();
    return 0;
}

int OS_GetCurrentBkupOptions(sUserBackupOptions** ppOptions)
{
    if (!ppOptions)
        return -1;
    *ppOptions = nullptr;
    Lock lock;
    std::unique_ptr<FILE, int (*)(FILE*)> file(openForReading(filePath(OS_BACKUP_OPTIONS_FILE)),
                                               &std::fclose);
    if (!file)
        return -1;
    sUserBackupOptions* options = newOptions();
    if (!options)
        return -1;
    *ppOptions = options;

    LineReader reader(file.get());
    std::string line;
    if (!reader.next(line))
        return -1;
    int32_t count = readOptionsLine(line, *options);
    if (count > kMaxExclusions)
        count = kMaxExclusions;
    if (count > 0) {
        bool failed = false;
        options->ppExclusionList = readExclusionLines(reader, count, true, &failed, true);
        if (failed)
            return -1;
    }
    return reader.failed() ? -1 : 0;
}

int OS_SetCurrentBkupOptions(sUserBackupOptions* pOptions)
{
    if (!pOptions)
        return -1;
    int32_t count = exclusionCount(pOptions->ppExclusionList);
    if (count == 0 && pOptions->ppExclusionList) {
        OS_FreeMemory(pOptions->ppExclusionList);
        pOptions->ppExclusionList = nullptr;
    }
    FileWriter w;
    writeOptionsLine(w, *pOptions, count);
    writeExclusionLines(w, pOptions->ppExclusionList, count);
    Lock lock;
    return w.commit(filePath(OS_BACKUP_OPTIONS_FILE));
}

int OS_GetCurrentScheduleSettings(SchedSettings** ppSched)
{
    if (!ppSched)
        return -1;
    *ppSched = nullptr;
    Lock lock;
    std::unique_ptr<FILE, int (*)(FILE*)> file(openForReading(filePath(OS_SCHEDULE_FILE)),
                                               &std::fclose);
    if (!file)
        return -1;
    auto* sched = static_cast<SchedSettings*>(
        OS_AllocMemoryByType(sizeof(SchedSettings), MEM_TYPE_SCHEDULE, 1));
    if (!sched)
        return -1;
    std::memset(sched, 0, sizeof *sched);
    clearDate(&sched->stStartDate);
    clearTime(&sched->stStartTime);
    clearDate(&sched->stEndDate);
    *ppSched = sched;

    LineReader reader(file.get());
    std::string line;
    if (!reader.next(line))
        return -1;
    Fields f(line);
    int64_t start = -1, end = -1;
    if (f.nextInt64(start))
        fromCalendar(time_t(start), &sched->stStartDate, &sched->stStartTime);
    f.nextInt(sched->iType);
    if (f.nextInt64(end))
        fromCalendar(time_t(end), &sched->stEndDate, nullptr);
    f.nextInt(sched->iIntervalFlag);
    f.nextInt(sched->iIntervalHours);

    if (!reader.next(line))
        return -1;
    // Every field holding one weekday digit adds it, in order; empty fields are padding.
    size_t k = 0, pos = 0;
    while (pos <= line.size() && k < sizeof sched->aWeekDays - 1) {
        size_t star = line.find('*', pos);
        std::string token =
            line.substr(pos, star == std::string::npos ? std::string::npos : star - pos);
        if (token.size() == 1 && token[0] >= '0' && token[0] <= '6')
            sched->aWeekDays[k++] = token[0];
        if (star == std::string::npos)
            break;
        pos = star + 1;
    }
    return 0;
}

int OS_SetCurrentScheduleSettings(SchedSettings* pSched)
{
    if (!pSched)
        return -1;
    time_t start = toCalendar(pSched->stStartDate, &pSched->stStartTime);
    time_t end = toCalendar(pSched->stEndDate, nullptr);
    FileWriter w;
    w.printf("%ld*%d*%ld*%d*%d\n", long(start), pSched->iType, long(end), pSched->iIntervalFlag,
             pSched->iIntervalHours);
    size_t k = strnlen(pSched->aWeekDays, 7);
    std::string days;
    for (size_t i = 0; i < k; ++i) {
        days.push_back(pSched->aWeekDays[i]);
        days.push_back('*');
    }
    if (k == 7)
        days.back() = '\n';
    else
        days.append(7 - k, '*').push_back('\n');
    w.text(days.data(), days.size());
    Lock lock;
    return w.commit(filePath(OS_SCHEDULE_FILE));
}

struct OSCatalogueSnapshot {
    struct File {
        const char* name;
        bool read;
        mode_t mode;
        std::string bytes;
    };
    std::vector<File> files;
};

OSCatalogueSnapshot* OS_TakeCatalogueSnapshot()
{
    static const char* const names[] = {OS_LAST_STATUS_FILE, OS_BACKUP_OPTIONS_FILE,
                                        OS_SCHEDULE_FILE, OS_VERSION_LIST_FILE,
                                        OS_DISCARD_LIST_FILE};
    auto* snapshot = new (std::nothrow) OSCatalogueSnapshot;
    if (!snapshot)
        return nullptr;
    Lock lock;
    for (const char* name : names) {
        OSCatalogueSnapshot::File file{name, false, 0644, {}};
        const std::string src = filePath(name);
        struct stat st;
        if (::stat(src.c_str(), &st) == 0 && readWholeFile(src, file.bytes) == 0) {
            file.read = true;
            file.mode = st.st_mode & 07777;
        }
        snapshot->files.push_back(std::move(file));
    }
    return snapshot;
}

int OS_WriteCatalogueSnapshot(const OSCatalogueSnapshot* pSnapshot, const char* pcFolder)
{
    if (!pSnapshot || !pcFolder || !*pcFolder)
        return -1;
    std::string target = pcFolder;
    if (target.back() != '/')
        target.push_back('/');
    int result = 0;
    // The set's lists name only the versions in this set: a version of another destination
    // would be one that a restore from this disk alone cannot find. The status file counts
    // them.
    std::string versions, discards;
    int32_t versionCount = -1, discardCount = -1;
    for (const OSCatalogueSnapshot::File& file : pSnapshot->files) {
        if (!file.read)
            continue;
        if (std::strcmp(file.name, OS_VERSION_LIST_FILE) == 0)
            versions = listOfSet(file.name, file.bytes, target, &versionCount);
        else if (std::strcmp(file.name, OS_DISCARD_LIST_FILE) == 0)
            discards = listOfSet(file.name, file.bytes, target, &discardCount);
    }
    for (const OSCatalogueSnapshot::File& file : pSnapshot->files) {
        const std::string dst = target + file.name;
        if (!file.read || dst.size() >= size_t(OS_PATH_SIZE)) {
            result = -1;
            continue;
        }
        const bool isVersions = std::strcmp(file.name, OS_VERSION_LIST_FILE) == 0;
        const bool isDiscards = std::strcmp(file.name, OS_DISCARD_LIST_FILE) == 0;
        const std::string& bytes = isVersions ? versions : isDiscards ? discards : file.bytes;
        // The set's lists are its history: a damaged or shorter one never replaces them.
        if ((isVersions || isDiscards) && !listMayReplace(file.name, bytes, discards, dst))
            continue;
        // Each file replaces its target in one step, so a failed write keeps the older file
        // rather than leaving the backup volume without it.
        FileWriter w;
        w.bytes() = bytes;
        if (std::strcmp(file.name, OS_LAST_STATUS_FILE) == 0 && versionCount >= 0 &&
            discardCount >= 0)
            w.bytes() = statusWithCounts(file.bytes, versionCount, discardCount);
        // A file the set already holds as it is is left alone: the run waits for the writes
        // of what changed only.
        std::string there;
        if (readWholeFile(dst, there) == 0 && there == w.bytes())
            continue;
        if (w.commit(dst, int(file.mode)) != 0)
            result = -1;
    }
    return result;
}

void OS_FreeCatalogueSnapshot(OSCatalogueSnapshot* pSnapshot)
{
    delete pSnapshot;
}

int OS_CopyXML(const char* pcFolder)
{
    if (!pcFolder || !*pcFolder)
        return -1;
    OSCatalogueSnapshot* snapshot = OS_TakeCatalogueSnapshot();
    if (!snapshot)
        return -1;
    const int result = OS_WriteCatalogueSnapshot(snapshot, pcFolder);
    OS_FreeCatalogueSnapshot(snapshot);
    return result;
}

int OS_GetRunSettings(int* pEnabled, char** ppcURL, sUserBackupOptions** ppOptions)
{
    if (!pEnabled || !ppcURL || !ppOptions)
        return -1;
    *ppcURL = nullptr;
    *ppOptions = nullptr;
    // One lock over the three reads: a setter's write lands wholly before or after them.
    Lock lock;
    if (OS_IsBackupEnabled(pEnabled) != 0 || OS_GetDestinationPath(ppcURL) != 0 || !*ppcURL
        || OS_GetCurrentBkupOptions(ppOptions) != 0 || !*ppOptions) {
        OS_FreeMemory(*ppcURL);
        OS_FreeMemory(*ppOptions);
        *ppcURL = nullptr;
        *ppOptions = nullptr;
        return -1;
    }
    return 0;
}
