// ".VersionList.mac" and ".DiscardVersionList.mac": one record (head line, volume lines, options
// line, exclusion lines) per version.
#include "OS_CatalogueIO.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <cstdio>

#include <dirent.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

using namespace catalogue;

namespace {

constexpr int32_t kMaxListCount = 10000000;
constexpr int32_t kInitialCapacity = 256;
constexpr const char* kLocalBackup = "Local Backup";

enum class ListKind { Versions, Discards };

const char* fileName(ListKind kind)
{
    return kind == ListKind::Versions ? OS_VERSION_LIST_FILE : OS_DISCARD_LIST_FILE;
}

int readCount(ListKind kind, int32_t* count)
{
    int n = 0;
    int r = kind == ListKind::Versions
                ? Read_AllBkup_DestPath_LastBkupStatus(nullptr, nullptr, nullptr, &n, nullptr,
                                                       nullptr, nullptr, STATUS_VERSION_COUNT)
                : Read_AllBkup_DestPath_LastBkupStatus(nullptr, nullptr, nullptr, nullptr, &n,
                                                       nullptr, nullptr, STATUS_DISCARD_COUNT);
    *count = n;
    return r;
}

int writeCount(ListKind kind, int32_t count)
{
    return kind == ListKind::Versions
               ? Write_AllBkup_DestPath_LastBkupStatus(0, nullptr, nullptr, count, 0, -1,
                                                       nullptr, STATUS_VERSION_COUNT)
               : Write_AllBkup_DestPath_LastBkupStatus(0, nullptr, nullptr, 0, count, -1,
                                                       nullptr, STATUS_DISCARD_COUNT);
}

void writeText(FileWriter& w, const char* text, size_t max)
{
    size_t len = text ? strnlen(text, max) : 0;
    w.printf("%zu*", len);
    if (len)
        w.text(text, len);
}

// One record in the list format; the discard list carries no volume lines.
void writeRecord(FileWriter& w, const sGetVerDetails& v, bool volumes)
{
    int32_t disks = 0;
    for (const stDiskInfo* d = v.pDiskInfo; volumes && d; d = d->pNext)
        ++disks;
    writeText(w, v.aVersionName, sizeof v.aVersionName - 1);
    w.text("*", 1);
    writeText(w, v.pcURL, OS_PATH_SIZE - 1);
    w.printf("*%d*%ld*", v.iCompleted, long(toCalendar(v.stDate, &v.stTime)));
    writeText(w, v.aComputerName, sizeof v.aComputerName - 1);
    w.printf("*%d\n", disks);
    for (const stDiskInfo* d = v.pDiskInfo; volumes && d; d = d->pNext) {
        w.printf("%c*", d->cMark ? d->cMark : 'R');
        writeText(w, d->aVolumeName, sizeof d->aVolumeName - 1);
        w.printf("*%lld\n", static_cast<long long>(d->llBytes));
    }
    // Every reader expects an options line after the volume lines, so a record without an
    // options block gets an all-zero one rather than misaligning every record behind it.
    sUserBackupOptions none;
    std::memset(&none, 0, sizeof none);
    const sUserBackupOptions& o = v.pOptions ? *v.pOptions : none;
    int32_t count = 0;
    if (o.iUseExclusionList) {
        while (o.ppExclusionList && o.ppExclusionList[count])
            ++count;
    }
    writeOptionsLine(w, o, count);
    writeExclusionLines(w, o.ppExclusionList, count);
}

void initRecord(sGetVerDetails& v)
{
    std::memset(&v, 0, sizeof v);
    clearDate(&v.stDate);
    clearTime(&v.stTime);
    v.iCompleted = -1;
}

// Releases what a record owns (its URL, options and whole volume chain) and clears it.
void releaseRecord(sGetVerDetails& v)
{
    OS_FreeMemory(v.pcURL);
    OS_FreeMemory(v.pOptions);
    for (stDiskInfo* d = v.pDiskInfo; d;) {
        stDiskInfo* next = d->pNext;
        OS_FreeMemory(d);
        d = next;
    }
    initRecord(v);
}

// The records read, as a growable type-8 array.
class RecordArray
{
public:
    ~RecordArray()
    {
        if (m_block) {
            for (int32_t i = 0; i < m_size; ++i)
                releaseRecord(m_block[i]);
            OS_FreeMemory(m_block);
        }
    }
    int32_t size() const { return m_size; }
    sGetVerDetails& operator[](int32_t i) { return m_block[i]; }
    // A cleared record at the end; null when memory runs out or the limit is reached.
    sGetVerDetails* add(int32_t limit)
    {
        if (m_size >= limit)
            return nullptr;
        if (m_size == m_capacity && !grow(limit))
            return nullptr;
        initRecord(m_block[m_size]);
        return &m_block[m_size++];
    }
    void dropLast() { releaseRecord(m_block[--m_size]); }
    // Hands the array over; it owns the records from then on.
    sGetVerDetails* release()
    {
        sGetVerDetails* block = m_block;
        m_block = nullptr;
        m_size = m_capacity = 0;
        return block;
    }

private:
    bool grow(int32_t limit)
    {
        int32_t capacity = m_capacity ? std::min<int64_t>(int64_t(m_capacity) * 2, limit)
                                      : std::min(limit, kInitialCapacity);
        auto* block = static_cast<sGetVerDetails*>(OS_AllocMemoryByType(
            size_t(capacity) * sizeof(sGetVerDetails), MEM_TYPE_VERSION_ARRAY, capacity));
        if (!block)
            return false;
        for (int32_t i = 0; i < capacity; ++i)
            initRecord(block[i]);
        if (m_block) {
            std::memcpy(block, m_block, size_t(m_size) * sizeof(sGetVerDetails));
            // The members moved to the new array: free the old one without them.
            for (int32_t i = 0; i < m_capacity; ++i)
                initRecord(m_block[i]);
            OS_FreeMemory(m_block);
        }
        m_block = block;
        m_capacity = capacity;
        return true;
    }

    sGetVerDetails* m_block = nullptr;
    int32_t m_size = 0;
    int32_t m_capacity = 0;
};

// Which records a read keeps.
struct Selection {
    std::string prefix;      // kept when the URL starts with it (any case); empty keeps all
    std::string stopAt;      // reading ends after the first kept record with exactly this URL
};

enum class ReadEnd { Complete, Truncated, Broken };

constexpr int32_t kMaxDisks = 4096;

// Whether a line is an options line: ten decimal fields.
bool isOptionsLine(const std::string& line)
{
    int fields = 0;
    size_t pos = 0;
    for (;;) {
        size_t star = line.find('*', pos);
        const std::string token = line.substr(pos, star == std::string::npos ? star : star - pos);
        size_t i = token.size() > 1 && token[0] == '-' ? 1 : 0;
        if (token.size() <= i || token.find_first_not_of("0123456789", i) != std::string::npos)
            return false;
        ++fields;
        if (star == std::string::npos)
            break;
        pos = star + 1;
    }
    return fields == 10;
}

// Whether a line is a volume line: "<mark>*<length>*<name>*<bytes>".
bool isVolumeLine(const std::string& line)
{
    if (line.size() < 2 || line[1] != '*')
        return false;
    const size_t star = line.find('*', 2);
    if (star == std::string::npos || star == 2
        || line.find_first_not_of("0123456789", 2) != star)
        return false;
    const size_t len = std::strtoul(line.c_str() + 2, nullptr, 10);
    const size_t bytes = star + 1 + len;
    return bytes < line.size() && line[bytes] == '*' && bytes + 1 < line.size()
        && line.find_first_not_of("-0123456789", bytes + 1) == std::string::npos;
}

// Whether a line can be the head line of a record: every field there, a URL, a completed flag
// and a volume count in range. Used to find the next record after a broken one.
bool looksLikeHead(const std::string& line)
{
    Fields f(line);
    int32_t len = 0, completed = -1, disks = -1;
    int64_t when = 0;
    char name[64], url[OS_PATH_SIZE], computer[270];
    return f.nextInt(len) && f.nextText(len, name, sizeof name) && f.nextInt(len)
        && f.nextText(len, url, sizeof url) && f.nextInt(completed) && f.nextInt64(when)
        && f.nextInt(len) && f.nextText(len, computer, sizeof computer) && f.nextInt(disks)
        && std::strstr(url, "://") && (completed == 0 || completed == 1 || completed == OS_VERSION_INCOMPLETE) && disks >= 0
        && disks <= kMaxDisks;
}

// Reads one record. Returns false at the end of the file (nothing read). *end tells whether the
// record was complete; an incomplete record is dropped by the caller.
bool readRecord(LineReader& reader, bool volumes, bool keep, sGetVerDetails& v, ReadEnd* end,
                const Selection& sel, bool* kept)
{
    std::string line;
    if (!reader.next(line))
        return false;
    *end = ReadEnd::Complete;
    Fields f(line, &reader);
    int32_t len = 0, disks = 0;
    int64_t when = -1;
    char url[OS_PATH_SIZE] = "";
    f.nextInt(len);
    f.nextText(len, v.aVersionName, sizeof v.aVersionName);
    len = 0;
    f.nextInt(len);
    f.nextText(len, url, sizeof url);
    char canonical[OS_PATH_SIZE];
    const char* compared = OS_CanonicalURL(url, canonical) == 0 ? canonical : url;
    *kept = keep && startsWithNoCase(compared, sel.prefix.c_str(), sel.prefix.size());
    f.nextInt(v.iCompleted);
    if (f.nextInt64(when))
        fromCalendar(time_t(when), &v.stDate, &v.stTime);
    len = 0;
    f.nextInt(len);
    f.nextText(len, v.aComputerName, sizeof v.aComputerName);
    f.nextInt(disks);
    if (!url[0] || (*kept && !(v.pcURL = newText(url)))) {
        *end = ReadEnd::Broken;
        return true;
    }

    stDiskInfo* last = nullptr;
    for (int32_t i = 0; volumes && i < disks; ++i) {
        if (!reader.next(line)) {
            *end = ReadEnd::Truncated;
            return true;
        }
        if (!isVolumeLine(line)) {
            *end = ReadEnd::Broken;
            return true;
        }
        if (!*kept)
            continue;
        Fields df(line, &reader);
        auto* disk = static_cast<stDiskInfo*>(
            OS_AllocMemoryByType(sizeof(stDiskInfo), MEM_TYPE_PLAIN, 1));
        if (!disk) {
            *end = ReadEnd::Broken;
            return true;
        }
        std::memset(disk, 0, sizeof *disk);
        int32_t nameLen = 0;
        df.nextChar(disk->cMark);
        df.nextInt(nameLen);
        df.nextText(nameLen, disk->aVolumeName, sizeof disk->aVolumeName);
        int64_t bytes = 0;
        df.nextInt64(bytes);
        disk->llBytes = bytes;
        (last ? last->pNext : v.pDiskInfo) = disk;
        last = disk;
    }

    if (!reader.next(line) || !isOptionsLine(line)) {
        *end = ReadEnd::Broken;
        return true;
    }
    sUserBackupOptions options;
    std::memset(&options, 0, sizeof options);
    int32_t count = std::min(readOptionsLine(line, options), kMaxListCount);
    bool failed = false;
    char** list = count > 0 ? readExclusionLines(reader, count, *kept, &failed, false) : nullptr;
    if (failed) {
        *end = ReadEnd::Broken;
        return true;
    }
    if (*kept) {
        v.pOptions = static_cast<sUserBackupOptions*>(
            OS_AllocMemoryByType(sizeof(sUserBackupOptions), MEM_TYPE_OPTIONS, 1));
        if (!v.pOptions) {
            OS_FreeMemory(list);
            *end = ReadEnd::Broken;
            return true;
        }
        *v.pOptions = options;
        v.pOptions->ppExclusionList = list;
    }
    return true;
}

void freeList(sGetVerDetails* records, int32_t count)
{
    for (int32_t i = 0; records && i < count; ++i)
        releaseRecord(records[i]);
    OS_FreeMemory(records);
}

// What reading a list file met besides its records.
struct ReadReport {
    bool unreadable = false;   // the file could not be read, or no record of it read
    bool damaged = false;      // a record was broken or cut, or the last line has no line end
};

// Reads at most limit records of a list file. A broken record is passed over (reading goes on
// at the next record head) unless brokenVolumeFails, which ends the reading with -1.
int readRecords(FILE* file, const std::string& path, ListKind kind, const Selection& sel,
                bool brokenVolumeFails, int32_t limit, RecordArray& records, ReadReport& report)
{
    LineReader reader(file);
    int result = 0;
    int broken = 0;
    bool volumes = kind == ListKind::Versions;
    for (;;) {
        sGetVerDetails* v = records.add(limit);
        if (!v)
            break;
        ReadEnd end = ReadEnd::Complete;
        bool kept = false;
        reader.record();
        const bool any = readRecord(reader, volumes, true, *v, &end, sel, &kept);
        std::vector<std::string> lines = reader.takeRecorded();
        if (!any) {
            records.dropLast();
            break;
        }
        if (end == ReadEnd::Broken && !brokenVolumeFails) {
            // One broken record must not hide every other: it is passed over and reading goes
            // on at the next line that starts a record.
            records.dropLast();
            ++broken;
            report.damaged = true;
            syslog(LOG_DAEMON | LOG_NOTICE, "%s: a broken record was skipped", path.c_str());
            lines.erase(lines.begin());
            reader.pushBack(std::move(lines));
            std::string line;
            while (reader.next(line)) {
                if (looksLikeHead(line)) {
                    reader.pushBack({line});
                    break;
                }
            }
            continue;
        }
        if (end != ReadEnd::Complete) {
            records.dropLast();
            report.damaged = true;
            if (end == ReadEnd::Broken || brokenVolumeFails)
                result = -1;
            break;
        }
        if (!kept) {
            records.dropLast();
            continue;
        }
        char canonical[OS_PATH_SIZE];
        if (!sel.stopAt.empty() && v->pcURL && OS_CanonicalURL(v->pcURL, canonical) == 0 &&
            sel.stopAt.size() == std::strlen(canonical) &&
            startsWithNoCase(canonical, sel.stopAt.c_str(), sel.stopAt.size()))
            break;
    }
    if (reader.failed() || (broken > 0 && records.size() == 0)) {
        report.unreadable = true;
        result = -1;
    }
    return result;
}

// Every record of a list held in memory (a snapshot, a file read whole).
int readRecordsOfBytes(const std::string& bytes, const std::string& path, ListKind kind,
                       RecordArray& records, ReadReport& report)
{
    if (bytes.empty())
        return 0;
    std::unique_ptr<FILE, int (*)(FILE*)> file(
        ::fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r"), &std::fclose);
    if (!file) {
        report.unreadable = true;
        return -1;
    }
    const int r = readRecords(file.get(), path, kind, Selection(), false, kMaxListCount, records,
                              report);
    if (bytes.back() != '\n')
        report.damaged = true;
    return r;
}

// Every record of the list file at path (not the catalogue's count). A missing file is an
// empty list.
int readRecordsOfFile(const std::string& path, ListKind kind, RecordArray& records,
                      ReadReport& report)
{
    std::string bytes;
    if (readWholeFile(path, bytes) != 0) {
        if (errno == ENOENT)
            return 0;
        report.unreadable = true;
        return -1;
    }
    return readRecordsOfBytes(bytes, path, kind, records, report);
}

} // namespace

namespace catalogue {

int readListFile(const std::string& folder, const char* pcName, std::vector<ListedVersion>& out)
{
    out.clear();
    const ListKind kind =
        std::strcmp(pcName, OS_VERSION_LIST_FILE) == 0 ? ListKind::Versions : ListKind::Discards;
    RecordArray records;
    ReadReport report;
    const int r = readRecordsOfFile(folder + pcName, kind, records, report);
    for (int32_t i = 0; i < records.size(); ++i) {
        ListedVersion v;
        v.name = records[i].aVersionName;
        v.url = records[i].pcURL ? records[i].pcURL : "";
        v.when = toCalendar(records[i].stDate, &records[i].stTime);
        v.completed = records[i].iCompleted;
        out.push_back(std::move(v));
    }
    return r != 0 && records.size() == 0 && report.unreadable ? -1 : 0;
}

} // namespace catalogue

namespace {

// Whether a list's bytes hold whole records only.
bool wholeList(const std::string& bytes, ListKind kind)
{
    RecordArray records;
    ReadReport report;
    return readRecordsOfBytes(bytes, std::string(), kind, records, report) == 0 &&
           !report.damaged && !report.unreadable;
}

int readListOnce(ListKind kind, const Selection& sel, bool checkPresence, bool brokenVolumeFails,
                 sGetVerDetails** ppVersions, int* pCount, bool* unreadable,
                 bool wholeFile = false);

// The copy of a list that travels with the backups ("<destination>/Local Backup/<MAC>/"), put
// back in the catalogue when the catalogue's own cannot be read at all or is missing. Caller
// holds the lock.
bool restoreFromDestination(ListKind kind)
{
    if (aTempDBXMLFilePath_g[0] != '\0')
        return false;   // another set's catalogue is only read
    char* url = nullptr;
    char* mac = nullptr;
    std::string copy;
    char path[OS_PATH_SIZE];
    if (OS_GetDestinationPath(&url) == 0 && url && std::strcmp(url, "0") != 0
        && OS_GetMacAddressFromDB(&mac) == 0 && mac && std::strcmp(mac, "0") != 0
        && OS_GetPathFromURL(url, path, nullptr) == 0) {
        copy = std::string(path);
        while (copy.size() > 1 && copy.back() == '/')
            copy.pop_back();
        copy += std::string("/") + kLocalBackup + "/" + mac + "/" + fileName(kind);
    }
    OS_FreeMemory(url);
    OS_FreeMemory(mac);
    FileWriter w;
    if (copy.empty() || readWholeFile(copy, w.bytes()) != 0)
        return false;
    // Only a copy that reads is taken.
    const std::string own = filePath(fileName(kind));
    const std::string aside = own + ".unreadable";
    const bool hadOwn = ::rename(own.c_str(), aside.c_str()) == 0;
    if (w.commit(own) != 0) {
        if (hadOwn)
            ::rename(aside.c_str(), own.c_str());
        return false;
    }
    RecordArray records;
    ReadReport report;
    if (readRecordsOfBytes(w.bytes(), copy, kind, records, report) != 0 || report.unreadable) {
        if (hadOwn)
            ::rename(aside.c_str(), own.c_str());
        else
            ::unlink(own.c_str());
        return false;
    }
    syslog(LOG_DAEMON | LOG_NOTICE, "%s could not be read; the destination's copy replaces it",
           own.c_str());
    return true;
}

// The reading that OS_GetVersionList and its family share.
int readList(ListKind kind, const Selection& sel, bool checkPresence, bool brokenVolumeFails,
             sGetVerDetails** ppVersions, int* pCount)
{
    Lock lock;
    bool unreadable = false;
    int r = readListOnce(kind, sel, checkPresence, brokenVolumeFails, ppVersions, pCount,
                         &unreadable);
    if (r != 0 && unreadable && restoreFromDestination(kind)) {
        freeList(*ppVersions, *pCount);
        r = readListOnce(kind, sel, checkPresence, brokenVolumeFails, ppVersions, pCount,
                         &unreadable);
    }
    return r;
}

// One read of a list file. *unreadable: the file could not be opened, or no record of it read.
int readListOnce(ListKind kind, const Selection& sel, bool, bool brokenVolumeFails,
                 sGetVerDetails** ppVersions, int* pCount, bool* unreadable, bool wholeFile)
{
    if (!ppVersions || !pCount)
        return -1;
    *ppVersions = nullptr;
    Lock lock;
    int32_t count = 0;
    if (wholeFile)
        count = kMaxListCount;   // every record in the file, whatever the status file counts
    else if (readCount(kind, &count) != 0 || count < 0)
        return -1;
    if (count == 0) {
        *pCount = 0;
        return 0;
    }
    count = std::min(count, kMaxListCount);
    const std::string path = filePath(fileName(kind));
    std::unique_ptr<FILE, int (*)(FILE*)> file(openForReading(path), &std::fclose);
    if (!file) {
        *unreadable = true;
        *pCount = 0;
        return -1;
    }
    RecordArray records;
    ReadReport report;
    const int result =
        readRecords(file.get(), path, kind, sel, brokenVolumeFails, count, records, report);
    if (report.unreadable)
        *unreadable = true;
    *pCount = records.size();
    *ppVersions = records.release();
    return result;
}

// A filter that names a URL is used in its canonical form (records are compared in theirs); a
// local path is turned into its URL, and a path that has none filters nothing.
std::string filterURL(const char* pcFilter)
{
    if (!pcFilter)
        return std::string();
    char canonical[OS_PATH_SIZE];
    if (containsNoCase(pcFilter, "smb://") || containsNoCase(pcFilter, "file://") ||
        containsNoCase(pcFilter, "cifs://"))
        return OS_CanonicalURL(pcFilter, canonical) == 0 ? std::string(canonical) : pcFilter;
    char url[OS_PATH_SIZE];
    if (OS_GetURLFromPath(pcFilter, url) != 0)
        return std::string();
    return url;
}

// Replaces a list file with the given records.
int rewriteList(ListKind kind, sGetVerDetails* records, int32_t count, const int* skip)
{
    FileWriter w;
    for (int32_t i = 0; i < count; ++i) {
        if (!skip || !skip[i])
            writeRecord(w, records[i], kind == ListKind::Versions);
    }
    return w.commit(filePath(fileName(kind)));
}

// Appends one record. A list whose tail is cut or holds a broken record is not appended to (the
// new record would be read as part of the damaged one): it is written afresh from the records
// that read, with the new one last, and *rewritten receives the number of records it now holds
// (-1 when it was appended to).
int appendRecord(ListKind kind, const sGetVerDetails& v, int32_t* rewritten)
{
    *rewritten = -1;
    const std::string path = filePath(fileName(kind));
    FileWriter w;
    if (readWholeFile(path, w.bytes()) != 0) {
        if (errno != ENOENT)
            return -1;
        w.bytes().clear();
    }
    if (!wholeList(w.bytes(), kind)) {
        RecordArray records;
        ReadReport report;
        readRecordsOfBytes(w.bytes(), path, kind, records, report);
        FileWriter fresh;
        for (int32_t i = 0; i < records.size(); ++i)
            writeRecord(fresh, records[i], kind == ListKind::Versions);
        writeRecord(fresh, v, kind == ListKind::Versions);
        if (fresh.commit(path) != 0)
            return -1;
        syslog(LOG_DAEMON | LOG_NOTICE, "%s was damaged; it was written again from the %d records "
               "that read", path.c_str(), int(records.size()));
        *rewritten = records.size() + 1;
        return 0;
    }
    writeRecord(w, v, kind == ListKind::Versions);
    return w.commit(path);
}

// The part of url from "Local Backup" on, behind newBase; false when it has none or is too long.
bool moveURL(const std::string& url, const std::string& newBase, std::string& out)
{
    size_t at = url.find(kLocalBackup);
    if (at == std::string::npos)
        return false;
    char canonical[OS_PATH_SIZE];
    out = OS_CanonicalURL(newBase.c_str(), canonical) == 0 ? std::string(canonical) : newBase;
    if (out.empty() || out.back() != '/')
        out.push_back('/');
    out += url.substr(at);
    return out.size() < size_t(OS_PATH_SIZE);
}

} // namespace

int OS_SetVersionList(sGetVerDetails* pVersion)
{
    if (!pVersion)
        return -1;
    Lock lock;
    int32_t rewritten = -1;
    if (appendRecord(ListKind::Versions, *pVersion, &rewritten) != 0)
        return -1;
    // A list written afresh is counted afresh (the status has counted the new version already).
    return rewritten >= 0 ? writeCount(ListKind::Versions, rewritten) : 0;
}

int OS_SetDiscardVersionList(sGetVerDetails* pVersion)
{
    if (!pVersion)
        return -1;
    Lock lock;
    int32_t rewritten = -1;
    if (appendRecord(ListKind::Discards, *pVersion, &rewritten) != 0)
        return -1;
    if (rewritten >= 0)
        return writeCount(ListKind::Discards, rewritten);
    int32_t count = 0;
    if (readCount(ListKind::Discards, &count) != 0)
        return -1;
    return writeCount(ListKind::Discards, count + 1);
}

int OS_GetVersionList(const char* pcFilter, int, sGetVerDetails** ppVersions, int* pCount)
{
    Selection sel;
    sel.prefix = filterURL(pcFilter);
    return readList(ListKind::Versions, sel, true, false, ppVersions, pCount);
}

int OS_GetDiscardVersionList(const char* pcFilter, int, sGetVerDetails** ppVersions, int* pCount)
{
    Selection sel;
    sel.prefix = filterURL(pcFilter);
    return readList(ListKind::Discards, sel, false, false, ppVersions, pCount);
}

int OS_GetVersionListForRestore(const char* pcURL, int, sGetVerDetails** ppVersions, int* pCount)
{
    Selection sel;
    if (pcURL) {
        std::string url = filterURL(pcURL);
        size_t slash = url.rfind('/');
        sel.prefix = slash == std::string::npos ? std::string() : url.substr(0, slash + 1);
        sel.stopAt = url;
    }
    return readList(ListKind::Versions, sel, true, true, ppVersions, pCount);
}

int OS_RemoveLastNodeFromDiscard()
{
    Lock lock;
    sGetVerDetails* records = nullptr;
    int count = 0;
    if (OS_GetDiscardVersionList(nullptr, 0, &records, &count) != 0) {
        freeList(records, count);
        return -1;
    }
    int32_t keep = count > 0 ? count - 1 : 0;
    int r = rewriteList(ListKind::Discards, records, keep, nullptr);
    freeList(records, count);
    if (r != 0)
        return -1;
    return writeCount(ListKind::Discards, keep);
}

int OS_RemoveAllNodeFromDiscard(int iList, const int* piMarks)
{
    if (!piMarks)
        return -1;
    const ListKind kind = iList ? ListKind::Discards : ListKind::Versions;
    Lock lock;
    sGetVerDetails* records = nullptr;
    int count = 0;
    int r = kind == ListKind::Discards ? OS_GetDiscardVersionList(nullptr, 0, &records, &count)
                                       : OS_GetVersionList(nullptr, 0, &records, &count);
    if (r != 0) {
        freeList(records, count);
        return -1;
    }
    if (count == 0) {
        freeList(records, count);
        return 0;
    }
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i)
        kept += piMarks[i] ? 0 : 1;
    r = rewriteList(kind, records, count, piMarks);
    freeList(records, count);
    if (r != 0)
        return -1;
    return writeCount(kind, kept);
}

int OS_UpdateVersionList(const char* pcOldURL, sGetVerDetails* pVersion)
{
    if (!pcOldURL || !pVersion)
        return -1;
    Lock lock;
    sGetVerDetails* records = nullptr;
    int count = 0;
    if (OS_GetVersionList(nullptr, 0, &records, &count) != 0) {
        freeList(records, count);
        return -1;
    }
    for (int32_t i = 0; i < count; ++i) {
        sGetVerDetails& v = records[i];
        if (!v.pcURL || std::strcmp(v.pcURL, pcOldURL) != 0)
            continue;
        std::memset(v.aVersionName, 0, sizeof v.aVersionName);
        copyText(v.aVersionName, sizeof v.aVersionName, pVersion->aVersionName);
        if (pVersion->pcURL)
            copyText(v.pcURL, OS_PATH_SIZE, pVersion->pcURL);
        if (v.pOptions)
            v.pOptions->iUseExclusionList = 0;
    }
    int r = count > 0 ? rewriteList(ListKind::Versions, records, count, nullptr) : 0;
    freeList(records, count);
    return r;
}

int OS_ReplaceDestinationPath(const char* pcNewURL)
{
    if (!pcNewURL || !*pcNewURL)
        return -1;
    Lock lock;
    LastBkupStatus* status = nullptr;
    char* destination = nullptr;
    if (OS_GetLastBkupStatus(&status) != 0 || OS_GetDestinationPath(&destination) != 0) {
        OS_FreeMemory(status);
        OS_FreeMemory(destination);
        return -1;
    }
    const std::string oldURL = status->pcLastVersionURL ? status->pcLastVersionURL : "";
    const std::string oldDestination = destination;
    OS_FreeMemory(destination);

    sGetVerDetails* records = nullptr;
    int count = 0;
    if (OS_GetVersionList(nullptr, 0, &records, &count) != 0) {
        freeList(records, count);
        OS_FreeMemory(status);
        return -1;
    }

    // Every version of the old backup set moves, not only the newest: the set is the last
    // version's folder, or with no last version the old destination's "Local Backup" folder.
    std::string setPrefix;
    size_t slash = oldURL.rfind('/');
    if (oldURL != "0" && slash != std::string::npos && oldURL.find(kLocalBackup) != std::string::npos)
        setPrefix = oldURL.substr(0, slash + 1);
    else if (!oldDestination.empty() && oldDestination != "0")
        setPrefix = oldDestination + (oldDestination.back() == '/' ? "" : "/") + kLocalBackup + "/";

    int result = 0;
    std::string moved;
    for (int32_t i = 0; !setPrefix.empty() && i < count; ++i) {
        sGetVerDetails& v = records[i];
        if (!v.pcURL || !startsWithNoCase(v.pcURL, setPrefix.c_str(), setPrefix.size()))
            continue;
        if (!moveURL(v.pcURL, pcNewURL, moved)) {
            result = -1;
            break;
        }
        copyText(v.pcURL, OS_PATH_SIZE, moved.c_str());
    }
    std::string newLastURL = oldURL;
    if (result == 0 && !setPrefix.empty() &&
        startsWithNoCase(oldURL.c_str(), setPrefix.c_str(), setPrefix.size())) {
        if (moveURL(oldURL, pcNewURL, moved))
            newLastURL = moved;
        else
            result = -1;
    }
    if (result == 0 && count > 0)
        result = rewriteList(ListKind::Versions, records, count, nullptr);
    freeList(records, count);
    if (result == 0)
        result = OS_SetDestinationPath(pcNewURL);
    if (result == 0 && newLastURL != oldURL) {
        OS_FreeMemory(status->pcLastVersionURL);
        status->pcLastVersionURL = newText(newLastURL.c_str());
        result = status->pcLastVersionURL
                     ? Write_AllBkup_DestPath_LastBkupStatus(0, nullptr, status, 0, 0, -1,
                                                             nullptr, STATUS_RECORD)
                     : -1;
    }
    OS_FreeMemory(status);
    if (result != 0)
        return -1;

    // Refresh the catalogue copy in the new set folder when it is there (never mounting).
    slash = newLastURL.rfind('/');
    if (newLastURL != oldURL && slash != std::string::npos) {
        char folderPath[OS_PATH_SIZE];
        std::string setURL = newLastURL.substr(0, slash);
        if (OS_GetPathFromURL(setURL.c_str(), folderPath, nullptr) == 0 &&
            OS_IsFilePresent(folderPath) == 0)
            OS_CopyXML(folderPath);
    }
    return 0;
}

namespace {

// Removes the temporary files that interrupted atomic writes of catalogue or transaction files
// left in folder ("." + name + "." + six characters).
void removeTemporaryFiles(const std::string& folder)
{
    static const char* const kNames[] = {OS_LAST_STATUS_FILE,  OS_BACKUP_OPTIONS_FILE,
                                         OS_SCHEDULE_FILE,     OS_VERSION_LIST_FILE,
                                         OS_DISCARD_LIST_FILE, OS_TRANSACTION_FILE,
                                         OS_TRANSACTION_CHECK_FILE, OS_FOLDER_LIST_FILE,
                                         OS_DEST_CHOSEN_FILE};
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> gone;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        for (const char* known : kNames) {
            const size_t len = std::strlen(known);
            if (name.size() == len + 8 && name[0] == '.' && name.compare(1, len, known) == 0
                && name[len + 1] == '.')
                gone.push_back(name);
        }
    }
    ::closedir(dir);
    for (const std::string& name : gone)
        ::unlink((folder + "/" + name).c_str());
}

bool listsURL(sGetVerDetails* records, int count, const char* url)
{
    for (int i = 0; url && i < count; ++i)
        if (records[i].pcURL && std::strcmp(records[i].pcURL, url) == 0)
            return true;
    return false;
}

// The local folder of a version URL; empty when it has none here.
std::string localFolder(const char* url)
{
    char path[OS_PATH_SIZE];
    if (!url || OS_GetPathFromURL(url, path, nullptr) != 0)
        return std::string();
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

} // namespace

int OS_ReconcileCatalogue()
{
    Lock lock;
    std::string catalogueFolder = folder();
    while (catalogueFolder.size() > 1 && catalogueFolder.back() == '/')
        catalogueFolder.pop_back();
    removeTemporaryFiles(catalogueFolder);

    // A version list that is gone (deleted, emptied, or a catalogue made afresh) is taken from
    // the set's copy on the destination when that is reachable; counting an empty list would
    // hide it.
    struct stat listStat;
    if (::stat(filePath(OS_VERSION_LIST_FILE).c_str(), &listStat) != 0 || listStat.st_size == 0)
        restoreFromDestination(ListKind::Versions);

    // Both lists whole, whatever the counters say; a missing file is an empty list. A list that
    // cannot be read is left to the readers (the destination's copy): nothing is changed then.
    sGetVerDetails* versions = nullptr;
    sGetVerDetails* discards = nullptr;
    int nVersions = 0, nDiscards = 0;
    bool unreadable = false;
    if (OS_IsFilePresent(filePath(OS_VERSION_LIST_FILE).c_str()) == 0
        && readListOnce(ListKind::Versions, Selection(), false, false, &versions, &nVersions,
                        &unreadable, true)
            != 0) {
        freeList(versions, nVersions);
        return -1;
    }
    if (OS_IsFilePresent(filePath(OS_DISCARD_LIST_FILE).c_str()) == 0
        && readListOnce(ListKind::Discards, Selection(), false, false, &discards, &nDiscards,
                        &unreadable, true)
            != 0) {
        freeList(versions, nVersions);
        freeList(discards, nDiscards);
        return -1;
    }
    int result = 0;

    // A run that recorded its success but ended before its version joined the list: the version
    // joins when its folder holds a transaction file that reads, else the status says so.
    LastBkupStatus* status = nullptr;
    if (OS_GetLastBkupStatus(&status) == 0 && status && status->pcLastVersionURL
        && status->pcLastVersionURL[0] && (status->iStatus == 1 || status->iStatus == 125)
        && !listsURL(versions, nVersions, status->pcLastVersionURL)) {
        const std::string folderPath = localFolder(status->pcLastVersionURL);
        const std::string tx = folderPath + "/" + OS_TRANSACTION_FILE;
        sGetVerDetails* record = nullptr;
        for (int i = 0; i < nDiscards; ++i)
            if (discards[i].pcURL && std::strcmp(discards[i].pcURL, status->pcLastVersionURL) == 0)
                record = &discards[i];
        sUserBackupOptions* options = nullptr;
        if (record && !folderPath.empty() && OS_IsFilePresent(tx.c_str()) == 0
            && OS_VerifyTransactionFile(tx.c_str()) == 0
            && OS_GetCurrentBkupOptions(&options) == 0) {
            sGetVerDetails v = *record;
            v.iCompleted = 1;
            v.pOptions = options;
            v.pDiskInfo = nullptr;
            int32_t rewritten = -1;
            if (appendRecord(ListKind::Versions, v, &rewritten) == 0) {
                freeList(versions, nVersions);
                versions = nullptr;
                nVersions = 0;
                unreadable = false;
                readListOnce(ListKind::Versions, Selection(), false, false, &versions, &nVersions,
                             &unreadable, true);
            } else {
                result = -1;
            }
        } else {
            status->iStatus = 128;   // the version was not added to the version list
            if (Write_AllBkup_DestPath_LastBkupStatus(0, nullptr, status, 0, 0, -1, nullptr,
                                                      STATUS_RECORD)
                != 0)
                result = -1;
        }
        OS_FreeMemory(options);
    }
    OS_FreeMemory(status);

    // A version is either listed or in progress, never both: the version list wins.
    std::vector<int> skip(size_t(std::max(nDiscards, 1)), 0);
    int kept = 0;
    bool any = false;
    for (int i = 0; i < nDiscards; ++i) {
        skip[size_t(i)] = listsURL(versions, nVersions, discards[i].pcURL) ? 1 : 0;
        any = any || skip[size_t(i)];
        kept += skip[size_t(i)] ? 0 : 1;
    }
    if (any && rewriteList(ListKind::Discards, discards, nDiscards, skip.data()) != 0)
        result = -1;

    // The counters follow the lists.
    int32_t countVersions = 0, countDiscards = 0;
    if (readCount(ListKind::Versions, &countVersions) != 0 || countVersions != nVersions) {
        if (writeCount(ListKind::Versions, nVersions) != 0)
            result = -1;
    }
    if (readCount(ListKind::Discards, &countDiscards) != 0 || countDiscards != kept) {
        if (writeCount(ListKind::Discards, kept) != 0)
            result = -1;
    }

    // Interrupted writes in the folders of the versions and of their set.
    std::vector<std::string> sets;
    for (int i = 0; i < nVersions; ++i) {
        const std::string v = localFolder(versions[i].pcURL);
        if (v.empty())
            continue;
        removeTemporaryFiles(v);
        const std::string set = v.substr(0, v.rfind('/'));
        if (std::find(sets.begin(), sets.end(), set) == sets.end())
            sets.push_back(set);
    }
    for (const std::string& set : sets)
        removeTemporaryFiles(set);
    freeList(versions, nVersions);
    freeList(discards, nDiscards);
    return result;
}

namespace {

// A folder by identity, so that one reached by two paths is still one.
struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId& o) const { return dev == o.dev && ino == o.ino; }
};

bool folderId(const std::string& path, FolderId* id)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    *id = FolderId{st.st_dev, st.st_ino};
    return true;
}

// The folders that the records name and that are there (resolved without mounting).
void addKnownFolders(RecordArray& records, std::vector<FolderId>& out)
{
    for (int32_t i = 0; i < records.size(); ++i) {
        FolderId id;
        const std::string path = localFolder(records[i].pcURL);
        if (!path.empty() && folderId(path, &id))
            out.push_back(id);
    }
}

// The disk's own version and discard lists, read under the caller's lock; -1 when either
// cannot be read.
int readOwnLists(RecordArray& versions, RecordArray& discards)
{
    ReadReport versionReport, discardReport;
    if (readRecordsOfFile(filePath(OS_VERSION_LIST_FILE), ListKind::Versions, versions, versionReport) != 0
        || readRecordsOfFile(filePath(OS_DISCARD_LIST_FILE), ListKind::Discards, discards, discardReport) != 0)
        return -1;
    return 0;
}

std::string lastComponent(const char* url)
{
    std::string text = url ? url : "";
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    const size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// The records of a set's list (kept in setFolder) whose version folder is in setFolder with its
// transaction file, and that no known record names: history this catalogue does not hold.
std::vector<int32_t> unknownVersions(RecordArray& theirs, const std::string& setFolder,
                                     const std::vector<FolderId>& known)
{
    std::vector<int32_t> out;
    for (int32_t i = 0; i < theirs.size(); ++i) {
        const std::string name = lastComponent(theirs[i].pcURL);
        if (name.empty() || name == "." || name == "..")
            continue;
        const std::string folder = setFolder + "/" + name;
        FolderId id;
        if (!folderId(folder, &id) ||
            OS_IsFilePresent((folder + "/" + OS_TRANSACTION_FILE).c_str()) != 0)
            continue;
        if (std::find(known.begin(), known.end(), id) == known.end())
            out.push_back(i);
    }
    return out;
}

std::string withoutSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

namespace catalogue {

bool listMayReplace(const char* pcName, const std::string& bytes,
                    const std::string& discardBytes, const std::string& target)
{
    const ListKind kind =
        std::strcmp(pcName, OS_VERSION_LIST_FILE) == 0 ? ListKind::Versions : ListKind::Discards;
    if (!wholeList(bytes, kind)) {
        syslog(LOG_DAEMON | LOG_NOTICE, "The catalogue's %s is damaged: %s is kept", pcName,
               target.c_str());
        return false;
    }
    if (kind == ListKind::Discards)
        return true;
    RecordArray theirs;
    ReadReport report;
    readRecordsOfFile(target, kind, theirs, report);
    if (theirs.size() == 0)
        return true;
    RecordArray mine, discards;
    ReadReport ignored;
    readRecordsOfBytes(bytes, target, ListKind::Versions, mine, ignored);
    readRecordsOfBytes(discardBytes, target, ListKind::Discards, discards, ignored);
    std::vector<FolderId> known;
    addKnownFolders(mine, known);
    addKnownFolders(discards, known);
    const std::string set = withoutSlash(target.substr(0, target.rfind('/')));
    if (unknownVersions(theirs, set, known).empty())
        return true;
    syslog(LOG_DAEMON | LOG_NOTICE,
           "%s names versions this catalogue does not hold; it is kept", target.c_str());
    return false;
}

std::string listOfSet(const char* pcName, const std::string& bytes, const std::string& setFolder,
                      int32_t* count)
{
    *count = -1;
    const ListKind kind =
        std::strcmp(pcName, OS_VERSION_LIST_FILE) == 0 ? ListKind::Versions : ListKind::Discards;
    FolderId set;
    if (!folderId(withoutSlash(setFolder), &set))
        return bytes;
    RecordArray records;
    ReadReport report;
    // A list that does not read whole is left as it is (it never replaces the set's own).
    if (readRecordsOfBytes(bytes, setFolder, kind, records, report) != 0 || report.unreadable ||
        report.damaged)
        return bytes;
    // Records of one set share the part of their URL before the version's name: each such
    // part is resolved once.
    std::vector<std::pair<std::string, bool>> seen;
    FileWriter w;
    int32_t kept = 0;
    for (int32_t i = 0; i < records.size(); ++i) {
        const char* url = records[i].pcURL;
        if (!url)
            continue;
        std::string parent = withoutSlash(url);
        parent = parent.substr(0, parent.rfind('/'));
        bool mine = false;
        auto it = std::find_if(seen.begin(), seen.end(),
                               [&parent](const auto& e) { return e.first == parent; });
        if (it != seen.end()) {
            mine = it->second;
        } else {
            FolderId id;
            const std::string path = localFolder(parent.c_str());
            mine = !path.empty() && folderId(path, &id) && id == set;
            seen.emplace_back(parent, mine);
        }
        if (!mine)
            continue;
        writeRecord(w, records[i], kind == ListKind::Versions);
        ++kept;
    }
    *count = kept;
    return w.bytes();
}

} // namespace catalogue

int OS_MergeSetVersionList(const char* pcSetFolder)
{
    if (!pcSetFolder || !*pcSetFolder)
        return -1;
    const std::string set = withoutSlash(pcSetFolder);
    Lock lock;
    RecordArray theirs;
    ReadReport report;
    readRecordsOfFile(set + "/" + OS_VERSION_LIST_FILE, ListKind::Versions, theirs, report);
    if (theirs.size() == 0)
        return 0;
    RecordArray mine, discards;
    if (readOwnLists(mine, discards) != 0)
        return -1;
    std::vector<FolderId> known;
    addKnownFolders(mine, known);
    addKnownFolders(discards, known);
    const std::vector<int32_t> unknown = unknownVersions(theirs, set, known);
    if (unknown.empty())
        return 0;

    // The set's versions as this catalogue names the set now, in time order among its own.
    char setURL[OS_PATH_SIZE];
    if (OS_GetURLFromPath(set.c_str(), setURL) != 0)
        return -1;
    std::string prefix = setURL;
    if (prefix.back() != '/')
        prefix.push_back('/');
    std::vector<const sGetVerDetails*> order;
    for (int32_t i = 0; i < mine.size(); ++i)
        order.push_back(&mine[i]);
    for (int32_t k : unknown) {
        sGetVerDetails& v = theirs[k];
        char url[OS_PATH_SIZE];
        const std::string folder = set + "/" + lastComponent(v.pcURL);
        if (OS_GetURLFromPath(folder.c_str(), url) != 0)
            return -1;
        copyText(v.pcURL, OS_PATH_SIZE, url);
        const time_t when = toCalendar(v.stDate, &v.stTime);
        auto at = order.end();
        for (auto it = order.begin(); it != order.end(); ++it) {
            char canonical[OS_PATH_SIZE];
            const char* other = (*it)->pcURL;
            if (other && OS_CanonicalURL(other, canonical) == 0 &&
                startsWithNoCase(canonical, prefix.c_str(), prefix.size()) &&
                toCalendar((*it)->stDate, &(*it)->stTime) > when) {
                at = it;
                break;
            }
        }
        order.insert(at, &v);
    }
    FileWriter w;
    for (const sGetVerDetails* v : order)
        writeRecord(w, *v, true);
    if (w.commit(filePath(OS_VERSION_LIST_FILE)) != 0 ||
        writeCount(ListKind::Versions, int32_t(order.size())) != 0)
        return -1;
    syslog(LOG_DAEMON | LOG_NOTICE, "%d versions of %s were taken from its own list",
           int(unknown.size()), set.c_str());
    return int(unknown.size());
}

int OS_DropVanishedVersions(const char* const* ppcURLs, int iCount, const char* pcKeepURL)
{
    if (!ppcURLs || iCount <= 0)
        return 0;
    Lock lock;
    RecordArray records;
    ReadReport report;
    if (readRecordsOfFile(filePath(OS_VERSION_LIST_FILE), ListKind::Versions, records, report)
            != 0)
        return -1;
    std::vector<int> skip(size_t(std::max(records.size(), int32_t(1))), 0);
    int32_t kept = records.size();
    for (int32_t i = 0; i < records.size(); ++i) {
        const char* url = records[i].pcURL;
        bool gone = false;
        for (int k = 0; url && k < iCount && !gone; ++k)
            gone = ppcURLs[k] && std::strcmp(ppcURLs[k], url) == 0;
        if (!gone)
            continue;
        skip[size_t(i)] = 1;
        --kept;
        // Every later version of the same set may list files whose only copy was there.
        std::string set = url;
        set = set.substr(0, set.rfind('/') + 1);
        for (int32_t j = i + 1; j < records.size(); ++j) {
            const char* later = records[j].pcURL;
            if (later && std::strncmp(later, set.c_str(), set.size()) == 0 &&
                !(pcKeepURL && std::strcmp(later, pcKeepURL) == 0))
                records[j].iCompleted = OS_VERSION_INCOMPLETE;
        }
    }
    if (kept == records.size())
        return 0;
    if (rewriteList(ListKind::Versions, &records[0], records.size(), skip.data()) != 0)
        return -1;
    return writeCount(ListKind::Versions, kept);
}

namespace {

// Whether a folder name is one a backup run gives its version: "MM_DD_YYYY_HH_MM", then
// "_SS" and "_N" when the minute was taken.
bool isRunFolderName(const std::string& name)
{
    static const char* const kShape = "dd_dd_dddd_dd_dd";
    const size_t n = std::strlen(kShape);
    if (name.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        const bool digit = name[i] >= '0' && name[i] <= '9';
        if (kShape[i] == 'd' ? !digit : name[i] != '_')
            return false;
    }
    for (size_t i = n; i < name.size(); ++i)
        if (!(name[i] == '_' || (name[i] >= '0' && name[i] <= '9')))
            return false;
    return name.size() == n || name[n] == '_';
}

// The date and time a version's folder name gives (a merged name gives its day); -1 when none.
time_t timeOfFolderName(const std::string& name)
{
    int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(name.c_str(), "%2d_%2d_%4d_%2d_%2d_%2d", &month, &day, &year, &hour, &minute,
                    &second) < 3)
        return -1;
    // A merged version's name gives its day and week, not a time.
    if (!name.empty() && (name.back() == 'D' || name.back() == 'W'))
        hour = minute = second = 0;
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1970 || hour > 23 || minute > 59
        || second > 59)
        return -1;
    return OS_LocalTime(year, month, day, hour, minute, second);
}

} // namespace

int OS_AdoptUnlistedVersions(const char* pcSetFolder, std::vector<std::string>* pAdopted,
                             std::vector<std::string>* pRemoved)
{
    if (!pcSetFolder || !*pcSetFolder)
        return -1;
    const std::string set = withoutSlash(pcSetFolder);
    FolderId setId;
    if (!folderId(set, &setId))
        return 0;
    Lock lock;
    RecordArray mine, discards;
    if (readOwnLists(mine, discards) != 0)
        return -1;
    std::vector<FolderId> listed;
    addKnownFolders(mine, listed);

    // The candidates: runs in progress of this set whose version is finished (a stop came
    // after its lists were written), and folders of the set that no list names.
    struct Candidate {
        std::string folder;
        int32_t discardIndex;   // -1: no list names it
    };
    std::vector<Candidate> candidates;
    std::vector<FolderId> inDiscards;
    for (int32_t i = 0; i < discards.size(); ++i) {
        FolderId id;
        const std::string path = localFolder(discards[i].pcURL);
        if (path.empty() || !folderId(path, &id))
            continue;
        inDiscards.push_back(id);
        FolderId parent;
        if (discards[i].iCompleted != 0 || !folderId(path.substr(0, path.rfind('/')), &parent) ||
            !(parent == setId) || std::find(listed.begin(), listed.end(), id) != listed.end())
            continue;
        candidates.push_back({path, i});
    }
    if (DIR* dir = ::opendir(set.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name.empty() || name[0] == '.')
                continue;
            const std::string path = set + "/" + name;
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                continue;
            const FolderId id{st.st_dev, st.st_ino};
            if (std::find(listed.begin(), listed.end(), id) != listed.end() ||
                std::find(inDiscards.begin(), inDiscards.end(), id) != inDiscards.end())
                continue;
            candidates.push_back({path, -1});
        }
        ::closedir(dir);
    }
    if (candidates.empty())
        return 0;

    // A finished version (its transaction file is there and reads) joins the history; an
    // unfinished folder that no list names is what a stop between making it and recording it
    // left: it goes.
    sUserBackupOptions* options = nullptr;
    OS_GetCurrentBkupOptions(&options);
    char computer[OS_COMPUTER_NAME_SIZE] = "";
    OS_GetComputerName(computer);
    std::vector<std::unique_ptr<sGetVerDetails, void (*)(sGetVerDetails*)>> adopted;
    std::vector<int> dropDiscards(size_t(std::max(discards.size(), int32_t(1))), 0);
    bool anyDiscard = false;
    int result = 0;
    for (const Candidate& c : candidates) {
        const std::string name = c.folder.substr(c.folder.rfind('/') + 1);
        const std::string tx = c.folder + "/" + OS_TRANSACTION_FILE;
        const bool hasList = OS_IsFilePresent(tx.c_str()) == 0;
        if (!hasList) {
            if (c.discardIndex < 0 && isRunFolderName(name)) {
                if (OS_RemoveDirectory(c.folder.c_str()) == 0) {
                    syslog(LOG_DAEMON | LOG_NOTICE,
                           "%s: a run that never finished left it; it was removed",
                           c.folder.c_str());
                    if (pRemoved)
                        pRemoved->push_back(c.folder);
                } else {
                    result = -1;
                }
            }
            continue;
        }
        // Its volumes and their sizes, as the run recorded them.
        std::vector<std::pair<std::string, int64_t>> volumes;
        if (OS_ReadTransactionEntries(tx.c_str(), nullptr,
                                      [&volumes](const TransactionEntry& e) {
                                          std::string path = e.aMarkAndPath[0] ? e.aMarkAndPath + 1
                                                                               : "";
                                          const std::string volume = path.substr(0, path.find('/'));
                                          auto it = std::find_if(
                                              volumes.begin(), volumes.end(),
                                              [&volume](const auto& v) { return v.first == volume; });
                                          if (it == volumes.end())
                                              volumes.emplace_back(volume, e.llSize);
                                          else
                                              it->second += e.llSize;
                                          return true;
                                      },
                                      0) != 0) {
            syslog(LOG_DAEMON | LOG_NOTICE, "%s: its file list does not read; it is left as it is",
                   c.folder.c_str());
            continue;
        }
        auto* v = static_cast<sGetVerDetails*>(std::calloc(1, sizeof(sGetVerDetails)));
        std::unique_ptr<sGetVerDetails, void (*)(sGetVerDetails*)> owned(v, [](sGetVerDetails* p) {
            OS_FreeMemory(p->pcURL);
            for (stDiskInfo* d = p->pDiskInfo; d;) {
                stDiskInfo* next = d->pNext;
                OS_FreeMemory(d);
                d = next;
            }
            std::free(p);
        });
        initRecord(*v);
        copyText(v->aVersionName, sizeof v->aVersionName, name.c_str());
        time_t when = c.discardIndex >= 0 ? toCalendar(discards[c.discardIndex].stDate,
                                                       &discards[c.discardIndex].stTime)
                                          : timeOfFolderName(name);
        struct stat st;
        if (when == -1 && ::stat(tx.c_str(), &st) == 0)
            when = st.st_mtime;
        fromCalendar(when, &v->stDate, &v->stTime);
        char url[OS_PATH_SIZE];
        if (OS_GetURLFromPath(c.folder.c_str(), url) != 0 || !(v->pcURL = newText(url))) {
            result = -1;
            continue;
        }
        v->iCompleted = 1;
        copyText(v->aComputerName, sizeof v->aComputerName,
                 c.discardIndex >= 0 && discards[c.discardIndex].aComputerName[0]
                     ? discards[c.discardIndex].aComputerName
                     : computer);
        v->pOptions = options;   // written, never owned here
        stDiskInfo* last = nullptr;
        for (const auto& [volume, bytes] : volumes) {
            auto* d = static_cast<stDiskInfo*>(
                OS_AllocMemoryByType(sizeof(stDiskInfo), MEM_TYPE_PLAIN, 1));
            if (!d)
                break;
            std::memset(d, 0, sizeof *d);
            d->cMark = 'R';
            copyText(d->aVolumeName, sizeof d->aVolumeName, volume.c_str());
            d->llBytes = bytes;
            (last ? last->pNext : v->pDiskInfo) = d;
            last = d;
        }
        if (c.discardIndex >= 0) {
            dropDiscards[size_t(c.discardIndex)] = 1;
            anyDiscard = true;
        }
        adopted.push_back(std::move(owned));
    }
    if (!adopted.empty()) {
        // In time order among the set's versions.
        char setURL[OS_PATH_SIZE];
        std::string prefix;
        if (OS_GetURLFromPath(set.c_str(), setURL) == 0) {
            prefix = setURL;
            if (prefix.back() != '/')
                prefix.push_back('/');
        }
        std::vector<const sGetVerDetails*> order;
        for (int32_t i = 0; i < mine.size(); ++i)
            order.push_back(&mine[i]);
        for (const auto& v : adopted) {
            const time_t when = toCalendar(v->stDate, &v->stTime);
            auto at = order.end();
            for (auto it = order.begin(); it != order.end(); ++it) {
                char canonical[OS_PATH_SIZE];
                const char* other = (*it)->pcURL;
                if (other && !prefix.empty() && OS_CanonicalURL(other, canonical) == 0 &&
                    startsWithNoCase(canonical, prefix.c_str(), prefix.size()) &&
                    toCalendar((*it)->stDate, &(*it)->stTime) > when) {
                    at = it;
                    break;
                }
            }
            order.insert(at, v.get());
        }
        FileWriter w;
        for (const sGetVerDetails* v : order)
            writeRecord(w, *v, true);
        if (w.commit(filePath(OS_VERSION_LIST_FILE)) != 0 ||
            writeCount(ListKind::Versions, int32_t(order.size())) != 0) {
            OS_FreeMemory(options);
            return -1;
        }
        for (const auto& v : adopted) {
            syslog(LOG_DAEMON | LOG_NOTICE, "%s: a finished version that no list named joined the "
                   "version list", v->pcURL);
            if (pAdopted)
                pAdopted->push_back(v->pcURL);
        }
        if (anyDiscard) {
            int32_t kept = 0;
            for (int32_t i = 0; i < discards.size(); ++i)
                kept += dropDiscards[size_t(i)] ? 0 : 1;
            if (rewriteList(ListKind::Discards, &discards[0], discards.size(),
                            dropDiscards.data()) != 0 ||
                writeCount(ListKind::Discards, kept) != 0)
                result = -1;
        }
    }
    OS_FreeMemory(options);
    return result;
}
