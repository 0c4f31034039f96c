// ".LastBkupStatus.mac": one line of thirteen fields read and written as a whole, and the
// default catalogue.
#include "OS_CatalogueIO.h"

#include "Clock.h"
#include "ConfigFolder.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

using namespace catalogue;

namespace {

// One mode for the status, schedule, options and list files: given to commit() where this code
// creates a file empty, and set again by chmod in OS_InitDB on files that already exist.
constexpr int kCatalogueMode = ConfigFolder::kFileMode;

// The status line in memory. A fresh object stands for nothing read yet (disabled, code -1, merge
// time -1), which differs from the record defaults() gives for a new file. It is read and written
// whole, so a change to one field carries the other fields along.
struct StatusValues {
    int32_t enabled = 0;
    std::string destination;
    sDateofBackup lastDate;
    sTimeofBackup lastTime;
    sDateofBackup schedDate;
    sTimeofBackup schedTime;
    std::string lastURL;
    int32_t code = -1;
    int32_t versions = 0;
    int32_t discards = 0;
    int64_t mergeTime = -1;
    std::string mac = "0";

    StatusValues()
    {
        clearDate(&lastDate);
        clearTime(&lastTime);
        clearDate(&schedDate);
        clearTime(&schedTime);
    }
};

// Parses one status line; true when every field is there.
bool parseStatusLine(const std::string& line, LineReader* reader, StatusValues& v)
{
    Fields f(line, reader);
    char text[OS_PATH_SIZE];
    int32_t len = 0;
    bool whole = f.nextInt(v.enabled) && f.nextInt(len);
    if (whole && f.nextText(len, text, sizeof text))
        v.destination = text;
    else
        whole = false;
    int64_t t = 0;
    if (whole && f.nextInt64(t))
        fromCalendar(time_t(t), &v.lastDate, &v.lastTime);
    else
        whole = false;
    if (whole && f.nextInt64(t))
        fromCalendar(time_t(t), &v.schedDate, &v.schedTime);
    else
        whole = false;
    whole = whole && f.nextInt(v.code);
    len = 0;
    if (whole && f.nextInt(len)) {
        // A stored length of 0 means no version URL. The empty field is stepped over so that the
        // next number read is the version count, and the URL becomes "0", the same text defaults()
        // uses. Thus ...*0**3*1*... gives URL "0", 3 versions and 1 discard.
        if (len != 0) {
            if (f.nextText(len, text, sizeof text))
                v.lastURL = text;
            else
                whole = false;
        } else {
            f.skip();
            v.lastURL = "0";
        }
    } else {
        whole = false;
    }
    whole = whole && f.nextInt(v.versions) && f.nextInt(v.discards) && f.nextInt64(v.mergeTime);
    len = 0;
    if (whole && f.nextInt(len) && f.nextText(len, text, sizeof text))
        v.mac = text;
    else
        whole = false;
    return whole;
}

// Reads the status file at path: the last whole line wins. A file with no whole line (empty, or
// cut by a crash of an older writer) cannot be read: -1 with errno EBADMSG (ENOENT when it is
// missing), never a record of defaults that would turn backups off.
int readStatusFile(const std::string& path, StatusValues& out)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(openForReading(path), &std::fclose);
    if (!file)
        return -1;
    LineReader reader(file.get());
    std::string line;
    bool any = false;
    while (reader.next(line)) {
        // A new record for each line, so that fields of a line that fails halfway cannot leak into
        // the result. The newline is the mark of a finished line: if the second of two lines was
        // cut before it, the first one still counts.
        StatusValues v;
        if (parseStatusLine(line, &reader, v) && reader.lastHadNewline()) {
            out = v;
            any = true;
        }
    }
    // A read error fails the call even when a whole line was already found, because a later line
    // might have replaced it. out may be filled by then, so callers use it only after a return of
    // 0.
    if (reader.failed())
        return -1;
    if (!any) {
        errno = EBADMSG;
        return -1;
    }
    return 0;
}

// Takes no lock itself: its callers hold a Lock, and those that change the record keep it until
// writeStatus is done.
int readStatus(StatusValues& v)
{
    return readStatusFile(filePath(OS_LAST_STATUS_FILE), v);
}

// The counterpart of parseStatusLine: the order of fields and the * between them must match it
// exactly. The two dates go out as calendar seconds and the merge time as the plain number. The
// closing newline is required, since readers ignore a line without one.
std::string statusBytes(const StatusValues& v)
{
    FileWriter w;
    w.printf("%d*", v.enabled);
    writeTextField(w, v.destination.c_str());
    w.printf("*%ld*%ld*%d*", long(toCalendar(v.lastDate, &v.lastTime)),
             long(toCalendar(v.schedDate, &v.schedTime)), v.code);
    writeTextField(w, v.lastURL.c_str());
    w.printf("*%d*%d*%ld*", v.versions, v.discards, long(v.mergeTime));
    writeTextField(w, v.mac.c_str());
    w.text("\n", 1);
    return w.bytes();
}

int writeStatus(const StatusValues& v)
{
    FileWriter w;
    w.bytes() = statusBytes(v);
    return w.commit(filePath(OS_LAST_STATUS_FILE));
}

// The record for a new file or a reset: backups on, code 0 and "0" for the texts. The dates stay
// cleared and the merge time stays -1, as the constructor set them.
StatusValues defaults()
{
    StatusValues v;
    v.enabled = 1;
    v.destination = "0";
    v.lastURL = "0";
    v.code = 0;
    v.mac = "0";
    return v;
}

// Takes over only the fields of the last run; the enabled flag, destination, counts, merge time
// and MAC are left as they were read.
void setRecord(StatusValues& v, const LastBkupStatus& rec)
{
    v.lastDate = rec.stLastBkupDate;
    v.lastTime = rec.stLastBkupTime;
    v.schedDate = rec.stLastSchedDate;
    v.schedTime = rec.stLastSchedTime;
    v.code = rec.iStatus;
    // The length is capped so that the text and its terminator fit the OS_PATH_SIZE buffer
    // parseStatusLine reads it back into. A null URL is stored as an empty text.
    v.lastURL.assign(rec.pcLastVersionURL ? rec.pcLastVersionURL : "",
                     rec.pcLastVersionURL ? strnlen(rec.pcLastVersionURL, OS_PATH_SIZE - 1) : 0);
}

// Gives a record meaning "no run known", or null when memory is short. The memset also leaves the
// URL pointer null, so a record is valid before its URL is attached. The caller owns it and
// releases it with OS_FreeMemory.
LastBkupStatus* newStatusRecord()
{
    auto* rec = static_cast<LastBkupStatus*>(
        OS_AllocMemoryByType(sizeof(LastBkupStatus), MEM_TYPE_STATUS, 1));
    if (!rec)
        return nullptr;
    std::memset(rec, 0, sizeof *rec);
    clearDate(&rec->stLastBkupDate);
    clearTime(&rec->stLastBkupTime);
    clearDate(&rec->stLastSchedDate);
    clearTime(&rec->stLastSchedTime);
    rec->iStatus = -1;
    return rec;
}

// A file that is missing or empty (what a crash of a non-atomic writer left) gets defaults.
bool needsDefaults(const char* name)
{
    struct stat st;
    // The size is looked at only when stat succeeded, as st is not filled otherwise.
    return ::stat(filePath(name).c_str(), &st) != 0 || st.st_size == 0;
}

// Leaves a file with content alone. One created here has length 0, so the next call finds it in
// need of defaults again and commits the same empty content, which changes nothing.
int createEmpty(const char* name)
{
    if (!needsDefaults(name))
        return 0;
    FileWriter w;
    return w.commit(filePath(name), kCatalogueMode);
}

} // namespace

namespace catalogue {

// Works on the bytes of a status file rather than on the file, so it needs no lock. The last whole
// line is taken, its two counts are replaced and only that line is returned; earlier lines are
// dropped. Bytes that hold no whole line come back unchanged.
std::string statusWithCounts(const std::string& bytes, int32_t versions, int32_t discards)
{
    // The stream is opened for reading only, so the cast does not lead to a write into the
    // caller's string.
    std::unique_ptr<FILE, int (*)(FILE*)> file(
        ::fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r"), &std::fclose);
    if (bytes.empty() || !file)
        return bytes;
    LineReader reader(file.get());
    std::string line;
    StatusValues last;
    bool any = false;
    while (reader.next(line)) {
        StatusValues v;
        if (parseStatusLine(line, &reader, v) && reader.lastHadNewline()) {
            last = v;
            any = true;
        }
    }
    if (!any)
        return bytes;
    last.versions = versions;
    last.discards = discards;
    return statusBytes(last);
}

} // namespace catalogue

namespace {

// The destination and the set (MAC folder name) a version URL names: the part before
// "/Local Backup/" and the folder after it. false when the URL names no set.
bool setOfVersionURL(const std::string& url, std::string& destination, std::string& mac)
{
    static const std::string kMarker = "/Local Backup/";
    const size_t at = url.rfind(kMarker);
    if (at == std::string::npos || at == 0 || url.find("://") == std::string::npos)
        return false;
    const size_t macStart = at + kMarker.size();
    const size_t macEnd = url.find('/', macStart);
    if (macEnd == std::string::npos || macEnd == macStart)
        return false;
    destination = url.substr(0, at);
    mac = url.substr(macStart, macEnd - macStart);
    return true;
}

std::string dateText(const sDateofBackup& d, const sTimeofBackup& t)
{
    // A negative year marks a date that was never set.
    if (d.iYear < 0)
        return "none";
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", d.iYear, d.iMonth, d.iDay,
                  t.iHour, t.iMinute);
    return text;
}

} // namespace

// Returns 0 when the status file is readable and nothing was done, 1 when it was rebuilt and -1
// when the rebuilt record could not be written. pReport is filled only in the case of 1.
int OS_RepairLastBkupStatus(std::string* pReport)
{
    Lock lock;
    StatusValues current;
    if (readStatus(current) == 0)
        return 0;
    // Taken before anything else runs, since later calls may change errno.
    const bool missing = errno == ENOENT;
    std::string report = missing ? "missing" : "empty or cut";
    report += ": rebuilt with backups on";

    // What survives: the lists name the destination and the set; the set's own copy of the
    // status file on the destination (reachable without mounting) holds the last run.
    std::vector<ListedVersion> versions, discards;
    const std::string here = folder();
    // A list that cannot be read counts as empty; clearing it keeps entries read before the
    // failure out of the count.
    if (readListFile(here, OS_VERSION_LIST_FILE, versions) != 0)
        versions.clear();
    if (readListFile(here, OS_DISCARD_LIST_FILE, discards) != 0)
        discards.clear();
    StatusValues v = defaults();
    v.versions = int32_t(versions.size());
    v.discards = int32_t(discards.size());
    std::string destination, mac;
    const ListedVersion* newest = nullptr;
    // Walks from the end of the list, where the newest version is expected, past entries whose URL
    // names no set. newest points into versions, so that vector must not change from here on.
    for (auto it = versions.rbegin(); it != versions.rend() && !newest; ++it)
        if (setOfVersionURL(it->url, destination, mac))
            newest = &*it;
    bool named = newest != nullptr;
    // The discard list is asked only when no version named a set. It can supply the destination
    // and set but no last backup, so newest stays null.
    for (auto it = discards.rbegin(); it != discards.rend() && !named; ++it)
        named = setOfVersionURL(it->url, destination, mac);
    if (named) {
        char canonical[OS_PATH_SIZE];
        v.destination = OS_CanonicalURL(destination.c_str(), canonical) == 0 ? canonical
                                                                              : destination;
        v.mac = mac;
        report += ", destination " + v.destination + " and set " + mac + " (from the " +
                  (newest ? "version list" : "list of runs in progress") + ")";
        char path[OS_PATH_SIZE];
        StatusValues theirs;
        if (OS_GetPathFromURL(v.destination.c_str(), path, nullptr) == 0 &&
            readStatusFile(std::string(path) + "/Local Backup/" + mac + "/" + OS_LAST_STATUS_FILE,
                           theirs) == 0) {
            // Only what describes the last run and the last merge is taken from the set's copy.
            // The destination, the set and the counts stay as the local lists gave them, and the
            // enabled flag stays on.
            v.lastDate = theirs.lastDate;
            v.lastTime = theirs.lastTime;
            v.schedDate = theirs.schedDate;
            v.schedTime = theirs.schedTime;
            v.code = theirs.code;
            v.lastURL = theirs.lastURL;
            v.mergeTime = theirs.mergeTime;
            report += ", last backup " + dateText(v.lastDate, v.lastTime) +
                      " (from the set's copy on the destination)";
        } else if (newest) {
            // The version's own time stands in for the last run, with a code that
            // OS_SetLastBkupStatus also counts as having made a version. The scheduled time is not
            // known and stays cleared.
            fromCalendar(newest->when, &v.lastDate, &v.lastTime);
            v.code = 1;
            v.lastURL = newest->url;
            report += ", last backup " + dateText(v.lastDate, v.lastTime) +
                      " (the newest version)";
        }
    }
    // Without the set's copy the last merge is not known: counted from now, so that the
    // rebuilt catalogue is not merged (nor its share mounted) at once; the day's merge comes.
    if (v.mergeTime == -1 && named) {
        v.mergeTime = int64_t(Clock::current().wallSeconds());
    } else {
        report += ", no destination (no list names one)";
    }
    report += ", " + std::to_string(v.versions) + " versions";
    // writeStatus passes no mode to commit(), hence the chmod once the file is written.
    if (writeStatus(v) != 0)
        return -1;
    ::chmod(filePath(OS_LAST_STATUS_FILE).c_str(), kCatalogueMode);
    syslog(LOG_DAEMON | LOG_NOTICE, "%s was %s", filePath(OS_LAST_STATUS_FILE).c_str(),
           report.c_str());
    if (pReport)
        *pReport = report;
    return 1;
}

// Reads the whole line but hands out only what iSelector names, or everything for STATUS_ALL. Only
// the selected out pointers must be non-null; the others are ignored. Texts and the record are new
// memory that the caller releases with OS_FreeMemory.
int Read_AllBkup_DestPath_LastBkupStatus(int* pEnabled, char** ppcURL, LastBkupStatus** ppStatus,
                                         int* pVersions, int* pDiscards, time_t* pMergeTime,
                                         char** ppcMac, int iSelector)
{
    const bool all = iSelector == STATUS_ALL;
    // The selected pointers are nulled before any check can fail, so a caller that frees them
    // after an error never frees a stale address.
    if ((all || iSelector == STATUS_DEST_URL) && ppcURL)
        *ppcURL = nullptr;
    if ((all || iSelector == STATUS_RECORD) && ppStatus)
        *ppStatus = nullptr;
    if ((all || iSelector == STATUS_MAC) && ppcMac)
        *ppcMac = nullptr;
    switch (iSelector) {
    case STATUS_ALL:
        if (!pEnabled || !ppcURL || !ppStatus || !pVersions || !pDiscards || !pMergeTime ||
            !ppcMac)
            return -1;
        break;
    case STATUS_ENABLED: if (!pEnabled) return -1; break;
    case STATUS_DEST_URL: if (!ppcURL) return -1; break;
    case STATUS_RECORD: if (!ppStatus) return -1; break;
    case STATUS_VERSION_COUNT: if (!pVersions) return -1; break;
    case STATUS_DISCARD_COUNT: if (!pDiscards) return -1; break;
    case STATUS_MERGE_TIME: if (!pMergeTime) return -1; break;
    case STATUS_MAC: if (!ppcMac) return -1; break;
    default: return -1;
    }

    StatusValues v;
    {
        // The lock covers the read alone; the rest works on the private copy v.
        Lock lock;
        if (readStatus(v) != 0)
            return -1;
    }

    // All memory is obtained into locals first and the outputs are set only when nothing can fail
    // any more, so an error never hands out part of a result.
    char* url = nullptr;
    char* mac = nullptr;
    LastBkupStatus* rec = nullptr;
    if (all || iSelector == STATUS_DEST_URL) {
        if (!(url = newText(v.destination.c_str())))
            return -1;
    }
    if (all || iSelector == STATUS_MAC) {
        if (!(mac = newText(v.mac.c_str()))) {
            OS_FreeMemory(url);
            return -1;
        }
    }
    if (all || iSelector == STATUS_RECORD) {
        rec = newStatusRecord();
        // recURL is null when either the record or its text could not be made, so one test covers
        // both. What was allocated up to here is released, and pointers that were not selected are
        // still null.
        char* recURL = rec ? newText(v.lastURL.c_str()) : nullptr;
        if (!recURL) {
            OS_FreeMemory(rec);
            OS_FreeMemory(url);
            OS_FreeMemory(mac);
            return -1;
        }
        rec->stLastBkupDate = v.lastDate;
        rec->stLastBkupTime = v.lastTime;
        rec->stLastSchedDate = v.schedDate;
        rec->stLastSchedTime = v.schedTime;
        rec->pcLastVersionURL = recURL;
        rec->iStatus = v.code;
    }
    if (all || iSelector == STATUS_ENABLED)
        *pEnabled = v.enabled;
    if (all || iSelector == STATUS_VERSION_COUNT)
        *pVersions = v.versions;
    if (all || iSelector == STATUS_DISCARD_COUNT)
        *pDiscards = v.discards;
    if (all || iSelector == STATUS_MERGE_TIME)
        *pMergeTime = time_t(v.mergeTime);
    if (url)
        *ppcURL = url;
    if (mac)
        *ppcMac = mac;
    if (rec)
        *ppStatus = rec;
    return 0;
}

// Changes the one field iSelector names and writes the line back; the other arguments are ignored,
// so callers pass fillers for them. STATUS_ALL is a reset: it writes defaults() and uses none of
// the values passed.
int Write_AllBkup_DestPath_LastBkupStatus(int iEnabled, const char* pcURL,
                                          const LastBkupStatus* pStatus, int iVersions,
                                          int iDiscards, time_t tMergeTime, const char* pcMac,
                                          int iSelector)
{
    // Relies on STATUS_ALL being the lowest selector and STATUS_MAC the highest; a selector added
    // outside that range would be refused here.
    if (iSelector < STATUS_ALL || iSelector > STATUS_MAC)
        return -1;
    if (iSelector == STATUS_RECORD && !pStatus)
        return -1;
    // The read, the change and the rewrite form one step for every process sharing the file.
    Lock lock;
    StatusValues v;
    // A reset needs no readable file. A change to one field does, because writing it over guessed
    // values would lose the others.
    if (iSelector == STATUS_ALL) {
        v = defaults();
    } else if (readStatus(v) != 0) {
        return -1;
    }
    switch (iSelector) {
    case STATUS_ENABLED: v.enabled = iEnabled; break;
    case STATUS_DEST_URL:
        // Cut to what parseStatusLine can read back; null becomes an empty text.
        v.destination.assign(pcURL ? pcURL : "", pcURL ? strnlen(pcURL, OS_PATH_SIZE - 1) : 0);
        break;
    case STATUS_RECORD: setRecord(v, *pStatus); break;
    case STATUS_VERSION_COUNT: v.versions = iVersions; break;
    case STATUS_DISCARD_COUNT: v.discards = iDiscards; break;
    case STATUS_MERGE_TIME: v.mergeTime = tMergeTime; break;
    case STATUS_MAC:
        v.mac.assign(pcMac ? pcMac : "", pcMac ? strnlen(pcMac, OS_PATH_SIZE - 1) : 0);
        break;
    default: break;
    }
    return writeStatus(v);
}

int OS_URLHasCredentials(const char* pcURL)
{
    if (!pcURL)
        return 0;
    const std::string text = pcURL;
    const size_t sep = text.find("://");
    if (sep == std::string::npos)
        return 0;
    const size_t start = sep + 3;
    const size_t end = text.find('/', start);
    const std::string authority =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return authority.find('@') != std::string::npos ? 1 : 0;
}

int OS_NoteDestinationChosen(const char* pcURL)
{
    char canonical[OS_PATH_SIZE];
    if (!pcURL || !*pcURL || OS_CanonicalURL(pcURL, canonical) != 0)
        return -1;
    std::string url = canonical;
    while (url.size() > 1 && url.back() == '/')
        url.pop_back();
    FileWriter w;
    w.printf("%s\n", url.c_str());
    Lock lock;
    return w.commit(filePath(OS_DEST_CHOSEN_FILE), kCatalogueMode);
}

// Hands out the noted destination once. pcBuf must have room for OS_PATH_SIZE bytes and holds an
// empty string after a failure.
int OS_TakeDestinationChosen(char* pcBuf)
{
    if (!pcBuf)
        return -1;
    pcBuf[0] = '\0';
    Lock lock;
    const std::string path = filePath(OS_DEST_CHOSEN_FILE);
    std::string bytes;
    // The note is removed whether or not it could be read, so an unusable one is not met again at
    // the next call. Reading and removing under one lock keeps a note written in between from
    // being lost.
    const int r = readWholeFile(path, bytes);
    ::unlink(path.c_str());
    if (r != 0)
        return -1;
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '/'))
        bytes.pop_back();
    // A text of exactly OS_PATH_SIZE bytes is refused too, as its terminator would not fit.
    if (bytes.empty() || bytes.size() >= size_t(OS_PATH_SIZE))
        return -1;
    std::memcpy(pcBuf, bytes.c_str(), bytes.size() + 1);
    return 0;
}

// On failure *pEnabled keeps the caller's value, so the return code must be checked.
int OS_IsBackupEnabled(int* pEnabled)
{
    if (!pEnabled)
        return -1;
    int enabled = 0;
    int r = Read_AllBkup_DestPath_LastBkupStatus(&enabled, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, STATUS_ENABLED);
    if (r == 0)
        *pEnabled = enabled;
    return r;
}

int OS_SetBackupEnabled(int iEnabled)
{
    return Write_AllBkup_DestPath_LastBkupStatus(iEnabled, nullptr, nullptr, 0, 0, -1, nullptr,
                                                 STATUS_ENABLED);
}

int OS_GetDestinationPath(char** ppcURL)
{
    if (!ppcURL)
        return -1;
    return Read_AllBkup_DestPath_LastBkupStatus(nullptr, ppcURL, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, STATUS_DEST_URL);
}

// Stores the canonical form when there is one and the text as given otherwise. Null clears the
// destination to an empty text.
int OS_SetDestinationPath(const char* pcURL)
{
    // A user or password never reaches the catalogue, which every user may read.
    if (OS_URLHasCredentials(pcURL)) {
        errno = EINVAL;
        return -1;
    }
    char canonical[OS_PATH_SIZE];
    if (pcURL && OS_CanonicalURL(pcURL, canonical) == 0)
        pcURL = canonical;
    return Write_AllBkup_DestPath_LastBkupStatus(0, pcURL, nullptr, 0, 0, -1, nullptr,
                                                 STATUS_DEST_URL);
}

// Puts an empty record into *ppStatus before reading, so after a failed read the caller still gets
// one, with code -1 and no URL, and has to release it. Only when memory for it runs out is
// *ppStatus null.
int OS_GetLastBkupStatus(LastBkupStatus** ppStatus)
{
    if (!ppStatus)
        return -1;
    *ppStatus = newStatusRecord();
    if (!*ppStatus)
        return -1;
    LastBkupStatus* read = nullptr;
    int r = Read_AllBkup_DestPath_LastBkupStatus(nullptr, nullptr, &read, nullptr, nullptr,
                                                 nullptr, nullptr, STATUS_RECORD);
    if (r != 0)
        return -1;
    LastBkupStatus* rec = *ppStatus;
    rec->stLastBkupDate = read->stLastBkupDate;
    rec->stLastBkupTime = read->stLastBkupTime;
    rec->stLastSchedDate = read->stLastSchedDate;
    rec->stLastSchedTime = read->stLastSchedTime;
    rec->iStatus = read->iStatus;
    // The URL's text changes owner rather than being copied. Clearing the pointer in read before
    // that record is released leaves a single owner.
    rec->pcLastVersionURL = read->pcLastVersionURL;
    read->pcLastVersionURL = nullptr;
    OS_FreeMemory(read);
    return 0;
}

int OS_SetLastBkupStatus(LastBkupStatus* pStatus)
{
    if (!pStatus)
        return -1;
    // Held over both writes so that no other process sees or changes the count in between. The
    // calls below take a Lock of their own, so this relies on Lock being nestable within a
    // process.
    Lock lock;
    int r = Write_AllBkup_DestPath_LastBkupStatus(0, nullptr, pStatus, 0, 0, -1, nullptr,
                                                  STATUS_RECORD);
    // A version is counted only for a run that has a URL and ended with code 1 or 125; then a
    // count of 7 becomes 8. Other runs update the record alone. If the counting fails the result
    // is -1 although the record is already written.
    if (r != 0 || !pStatus->pcLastVersionURL || (pStatus->iStatus != 1 && pStatus->iStatus != 125))
        return r;
    int versions = 0;
    if (Read_AllBkup_DestPath_LastBkupStatus(nullptr, nullptr, nullptr, &versions, nullptr,
                                             nullptr, nullptr, STATUS_VERSION_COUNT) != 0)
        return -1;
    return Write_AllBkup_DestPath_LastBkupStatus(0, nullptr, nullptr, versions + 1, 0, -1,
                                                 nullptr, STATUS_VERSION_COUNT);
}

int OS_GetLastMergeTime(time_t* pTime)
{
    if (!pTime)
        return -1;
    time_t t = -1;
    int r = Read_AllBkup_DestPath_LastBkupStatus(nullptr, nullptr, nullptr, nullptr, nullptr, &t,
                                                 nullptr, STATUS_MERGE_TIME);
    *pTime = r == 0 ? t : -1;
    return r;
}

// Replaces the merge time alone; -1 stands for a merge that is not known.
int OS_SetLastMergeTime(time_t tTime)
{
    return Write_AllBkup_DestPath_LastBkupStatus(0, nullptr, nullptr, 0, 0, tTime, nullptr,
                                                 STATUS_MERGE_TIME);
}

int OS_GetMacAddressFromDB(char** ppcMac)
{
    if (!ppcMac)
        return -1;
    return Read_AllBkup_DestPath_LastBkupStatus(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, ppcMac, STATUS_MAC);
}

int OS_SetMacAddressToDB(const char* pcMac)
{
    return Write_AllBkup_DestPath_LastBkupStatus(0, nullptr, nullptr, 0, 0, -1, pcMac,
                                                 STATUS_MAC);
}

int OS_InitDB(const char* /*pcOptionsPath*/, int /*iUnused*/)
{
    // Only missing (or empty) files get their defaults: the daemon runs this whenever the
    // options file is missing, and rewriting the others would lose the destination, the counts
    // and with them the whole version history.
    Lock lock;
    // A failure is remembered and the next group of files is still attempted, so one bad file does
    // not keep the others from getting their defaults.
    int result = 0;
    // A status file that cannot be read is rebuilt from the lists (defaults when they name
    // nothing), never replaced by defaults that forget the destination.
    if (OS_RepairLastBkupStatus(nullptr) < 0)
        result = -1;
    if (needsDefaults(OS_SCHEDULE_FILE)) {
        SchedSettings sched;
        std::memset(&sched, 0, sizeof sched);
        clearDate(&sched.stStartDate);
        clearTime(&sched.stStartTime);
        clearDate(&sched.stEndDate);
        // Eight bytes: seven zero characters and the terminator.
        std::memcpy(sched.aWeekDays, "0000000", 8);
        if (OS_SetCurrentScheduleSettings(&sched) != 0)
            result = -1;
    }
    if (needsDefaults(OS_BACKUP_OPTIONS_FILE)) {
        sUserBackupOptions options;
        std::memset(&options, 0, sizeof options);
        if (OS_SetCurrentBkupOptions(&options) != 0)
            result = -1;
    }
    // Comes after the repair, which reads these lists; a list missing at that point was simply
    // counted as empty.
    if (createEmpty(OS_VERSION_LIST_FILE) != 0 || createEmpty(OS_DISCARD_LIST_FILE) != 0)
        result = -1;
    // Applied to existing files as well as new ones, so a mode changed since is put back. A
    // failing chmod does not alter the result.
    for (const char* name : {OS_LAST_STATUS_FILE, OS_SCHEDULE_FILE, OS_BACKUP_OPTIONS_FILE,
                             OS_VERSION_LIST_FILE, OS_DISCARD_LIST_FILE})
        ::chmod(filePath(name).c_str(), kCatalogueMode);
    return result;
}
