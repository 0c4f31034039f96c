// ".BackupInfo.mac": one line per file of a version, "size*time*length*<mark><path>".
// Beside it, ".BackupInfo.sum" holds "lines*sha256" of the file, so a damaged or cut file is
// never read as a shorter, valid one. A file without a check file (written before there were
// any) is read as it stands.
#include "OS_CatalogueIO.h"

#include "Clock.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

using namespace catalogue;

namespace {

// Entries kept between two short pauses of the reader, so a long file does not hold the CPU.
constexpr int kEntriesPerPause = 700;

void resetEntry(TransactionEntry& e)
{
    std::memset(static_cast<void*>(&e), 0, sizeof e);
    clearDate(&e.stDate);
    clearTime(&e.stTime);
}

TransactionEntry* newEntry()
{
    auto* e = static_cast<TransactionEntry*>(
        OS_AllocMemoryByType(sizeof(TransactionEntry), MEM_TYPE_PLAIN, 1));
    if (e)
        resetEntry(*e);
    return e;
}

// Readies the reused entry for the next line: the fields a line sets, without clearing the
// whole path array each time.
void clearForLine(TransactionEntry& e)
{
    e.aMarkAndPath[0] = '\0';
    e.aVersionName[0] = '\0';
    e.llSize = 0;
    clearDate(&e.stDate);
    clearTime(&e.stTime);
    e.pNext = nullptr;
    e.tTime = 0;
    e.tChangeTime = 0;
}

// The calendar time of an entry: the line's own when it still names the entry's date and time.
time_t entryTime(const TransactionEntry& e)
{
    if (e.tTime != 0 && e.tTime != -1) {
        sDateofBackup d;
        sTimeofBackup t;
        fromCalendar(e.tTime, &d, &t);
        if (d.iDay == e.stDate.iDay && d.iMonth == e.stDate.iMonth && d.iYear == e.stDate.iYear &&
            t.iHour == e.stTime.iHour && t.iMinute == e.stTime.iMinute &&
            t.iSecond == e.stTime.iSecond)
            return e.tTime;
    }
    return toCalendar(e.stDate, &e.stTime);
}

// Lines of one file mostly share a few time stamps: each is converted to local time once.
struct TimeCache {
    time_t when = -1;
    sDateofBackup date{-1, -1, -1, -1};
    sTimeofBackup time{-1, -1, -1, -1};
    bool valid = false;
};

// Parses one line into e; false when the line has no text field.
bool parseEntry(const std::string& line, LineReader* reader, TransactionEntry& e,
                TimeCache* cache = nullptr)
{
    Fields f(line, reader);
    int64_t size = 0, when = -1;
    int32_t len = 0;
    if (f.nextInt64(size))
        e.llSize = size;
    if (f.nextInt64(when)) {
        e.tTime = time_t(when);
        if (cache && cache->valid && cache->when == time_t(when)) {
            e.stDate = cache->date;
            e.stTime = cache->time;
        } else {
            fromCalendar(time_t(when), &e.stDate, &e.stTime);
            if (cache)
                *cache = TimeCache{time_t(when), e.stDate, e.stTime, true};
        }
    }
    f.nextInt(len);
    if (!f.nextText(len, e.aMarkAndPath, sizeof e.aMarkAndPath))
        return false;
    // The change time, after the path, on lines that record it.
    int64_t changed = 0;
    if (f.nextInt64(changed) && changed > 0)
        e.tChangeTime = time_t(changed);
    return true;
}

// The check file of a transaction file: ".mac" becomes ".sum" (any other name gains ".sum").
std::string checkPathFor(const std::string& path)
{
    static const std::string kMac = ".mac";
    if (path.size() > kMac.size() && path.compare(path.size() - kMac.size(), kMac.size(), kMac) == 0)
        return path.substr(0, path.size() - kMac.size()) + ".sum";
    return path + ".sum";
}

// SHA-256 and line count of a stream of bytes, as the check file holds them: "lines*sha256".
class Digest
{
public:
    Digest() : m_ctx(EVP_MD_CTX_new())
    {
        m_ok = m_ctx && EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) == 1;
    }
    ~Digest() { EVP_MD_CTX_free(m_ctx); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void add(const char* data, size_t len)
    {
        m_ok = m_ok && EVP_DigestUpdate(m_ctx, data, len) == 1;
        for (size_t i = 0; i < len; ++i)
            m_lines += data[i] == '\n';
    }
    // "" when hashing failed.
    std::string line()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!m_ok || EVP_DigestFinal_ex(m_ctx, digest, &len) != 1)
            return std::string();
        m_ok = false;
        std::string out = std::to_string(m_lines) + "*";
        static const char* const kHex = "0123456789abcdef";
        for (unsigned int i = 0; i < len; ++i) {
            out.push_back(kHex[digest[i] >> 4]);
            out.push_back(kHex[digest[i] & 15]);
        }
        return out;
    }

private:
    EVP_MD_CTX* m_ctx;
    bool m_ok = false;
    uint64_t m_lines = 0;
};

// The check line of the file at path; -1 with errno when it cannot be read.
int checkLineOfFile(const std::string& path, std::string& out)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(openForReading(path), &std::fclose);
    if (!file)
        return -1;
    Digest d;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0)
        d.add(buf, n);
    if (std::ferror(file.get())) {
        errno = EIO;
        return -1;
    }
    out = d.line();
    if (out.empty()) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// Streams a transaction file and replaces it together with its check file: the check file
// first accepts both the old and the new file, then the file is renamed into place, then the
// check file names the new one alone. An interruption at any point leaves a pair that reads.
class TransactionWriter
{
public:
    int open(const std::string& path)
    {
        m_path = path;
        return m_out.open(path);
    }

    int line(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char small[2048];
        va_list ap;
        va_start(ap, fmt);
        va_list ap2;
        va_copy(ap2, ap);
        const int n = std::vsnprintf(small, sizeof small, fmt, ap);
        va_end(ap);
        std::string big;
        const char* text = small;
        if (n >= int(sizeof small)) {
            big.resize(size_t(n) + 1);
            std::vsnprintf(big.data(), big.size(), fmt, ap2);
            text = big.data();
        }
        va_end(ap2);
        if (n < 0 || std::fwrite(text, 1, size_t(n), m_out.file()) != size_t(n))
            return -1;
        m_digest.add(text, size_t(n));
        return 0;
    }

    int commit()
    {
        const std::string mine = m_digest.line();
        if (mine.empty()) {
            errno = EIO;
            return -1;
        }
        const std::string check = checkPathFor(m_path);
        std::string previous;
        FileWriter both;
        if (checkLineOfFile(m_path, previous) == 0)
            both.printf("%s\n", previous.c_str());
        else if (errno != ENOENT)
            return -1;
        both.printf("%s\n", mine.c_str());
        if (both.commit(check) != 0 || m_out.commit() != 0)
            return -1;
        FileWriter alone;
        alone.printf("%s\n", mine.c_str());
        // The pair already reads; a failure here only leaves the old file's sum accepted too.
        (void)alone.commit(check);
        return 0;
    }

private:
    std::string m_path;
    StreamWriter m_out;
    Digest m_digest;
};

} // namespace

int OS_VerifyTransactionFile(const char* pcPath)
{
    if (!pcPath)
        return -1;
    std::string sums;
    if (readWholeFile(checkPathFor(pcPath), sums) != 0)
        return errno == ENOENT ? 0 : -1;
    std::string mine;
    if (checkLineOfFile(pcPath, mine) != 0)
        return -1;
    size_t pos = 0;
    while (pos < sums.size()) {
        size_t end = sums.find('\n', pos);
        if (end == std::string::npos)
            end = sums.size();
        if (sums.compare(pos, end - pos, mine) == 0)
            return 0;
        pos = end + 1;
    }
    errno = EBADMSG;
    return -1;
}

int OS_WriteTransactionXmlList(const char* pcPath, BkupFileNode* pHead, int)
{
    if (!pcPath)
        return -1;
    TransactionWriter out;
    if (out.open(pcPath) != 0)
        return -1;
    // The path below the volumes folder (a path elsewhere gets the boot volume's name), of any
    // length the walk gave.
    char root[OS_PATH_SIZE], boot[OS_PATH_SIZE];
    if (OS_GetVolumesRoot(root, sizeof root) != 0)
        root[0] = '\0';
    const std::string rootSlash = std::string(root) + "/";
    const bool haveBoot = OS_GetRootVolumeName(boot) == 0;
    std::string relativeText;
    for (BkupFileNode* node = pHead; node; node = node->pNext) {
        if (!node->iCopied || !node->pcMarkAndPath || !node->pcMarkAndPath[0])
            continue;
        const char* path = node->pcMarkAndPath + 1;
        const char* relative;
        if (root[0] && strncasecmp(path, rootSlash.c_str(), rootSlash.size()) == 0) {
            relative = path + rootSlash.size();
        } else {
            relativeText = haveBoot ? std::string(boot) : std::string();
            if (path[0] != '/')
                relativeText.push_back('/');
            relativeText += path;
            relative = relativeText.c_str();
        }
        size_t len = std::strlen(relative);
        if (node->tChangeTime > 0
                ? out.line("%lld*%ld*%zu*%c%s*%ld\n", static_cast<long long>(node->llSize),
                           long(node->tModTime), len + 1, node->pcMarkAndPath[0], relative,
                           long(node->tChangeTime))
                : out.line("%lld*%ld*%zu*%c%s\n", static_cast<long long>(node->llSize),
                           long(node->tModTime), len + 1, node->pcMarkAndPath[0], relative))
            return -1;
    }
    return out.commit();
}

int OS_WriteTranFileForMergeDiscard(const char* pcPath, TransactionEntry* pHead)
{
    TransactionEntry* at = pHead;
    return OS_WriteTransactionEntries(pcPath, [&at]() -> const TransactionEntry* {
        TransactionEntry* e = at;
        if (at)
            at = at->pNext;
        return e;
    });
}

int OS_WriteTransactionEntries(const char* pcPath,
                               const std::function<const TransactionEntry*()>& fnNext)
{
    if (!pcPath)
        return -1;
    TransactionWriter out;
    if (out.open(pcPath) != 0)
        return -1;
    while (const TransactionEntry* e = fnNext()) {
        size_t len = strnlen(e->aMarkAndPath, sizeof e->aMarkAndPath - 1);
        if ((e->tChangeTime > 0
                 ? out.line("%lld*%ld*%zu*%.*s*%ld\n", static_cast<long long>(e->llSize),
                            long(entryTime(*e)), len, int(len), e->aMarkAndPath,
                            long(e->tChangeTime))
                 : out.line("%lld*%ld*%zu*%.*s\n", static_cast<long long>(e->llSize),
                            long(entryTime(*e)), len, int(len), e->aMarkAndPath))
            != 0)
            return -1;
    }
    return out.commit();
}

int OS_ReadTransactionEntries(const char* pcPath, const char* pcPrefix,
                              const std::function<bool(const TransactionEntry&)>& fnKeep,
                              int iPauseMicros)
{
    if (!pcPath || OS_VerifyTransactionFile(pcPath) != 0)
        return -1;
    std::unique_ptr<FILE, int (*)(FILE*)> file(openForReading(pcPath), &std::fclose);
    if (!file)
        return -1;
    const size_t prefixLen = pcPrefix ? std::strlen(pcPrefix) : 0;
    LineReader reader(file.get());
    std::string line;
    // One entry serves every line: a long file costs no memory per line here.
    auto e = std::make_unique<TransactionEntry>();
    TimeCache times;
    int kept = 0;
    while (reader.next(line)) {
        clearForLine(*e);
        bool hasText = parseEntry(line, &reader, *e, &times);
        if (pcPrefix && (!hasText || !e->aMarkAndPath[0] ||
                         !startsWithNoCase(e->aMarkAndPath + 1, pcPrefix, prefixLen)))
            continue;
        if (!fnKeep(*e))
            break;
        if (++kept % kEntriesPerPause == 0) {
            if (iPauseMicros >= 1000)
                Clock::current().sleepMs(iPauseMicros / 1000);
            else
                std::this_thread::sleep_for(std::chrono::microseconds(iPauseMicros));
        }
    }
    return 0;
}

int OS_GetInfoFromTransactionXml(const char* pcPath, const char* pcPrefix, OSLinkedList** ppList)
{
    if (!ppList)
        return -1;
    *ppList = nullptr;
    OSLinkedList* list = nullptr;
    if (OS_LinkedList_Init(&list) != 0)
        return -1;
    const int r = OS_ReadTransactionEntries(pcPath, pcPrefix, [list](const TransactionEntry& read) {
        TransactionEntry* e = newEntry();
        if (!e)
            return false;
        std::memcpy(e->aMarkAndPath, read.aMarkAndPath, std::strlen(read.aMarkAndPath) + 1);
        e->llSize = read.llSize;
        e->stDate = read.stDate;
        e->stTime = read.stTime;
        e->tTime = read.tTime;
        e->tChangeTime = read.tChangeTime;
        OS_LinkedList_AddNode(list, &e);
        return true;
    });
    if (r != 0) {
        OS_FreeMemory(list);
        return -1;
    }
    *ppList = list;
    return 0;
}

int OS_GetFilePresenseFromTransactionXml(const char* pcPath, const char* pcItemPath, int iIsFolder,
                                         int* pPresence)
{
    if (!pPresence)
        return -1;
    *pPresence = OS_ABSENT;
    if (!pcPath || !pcItemPath)
        return -1;
    char key[OS_PATH_SIZE];
    OS_GetBkupOffsetPath(pcItemPath, key);
    const size_t k = std::strlen(key);
    if (OS_VerifyTransactionFile(pcPath) != 0)
        return -1;
    std::unique_ptr<FILE, int (*)(FILE*)> file(openForReading(pcPath), &std::fclose);
    if (!file)
        return -1;

    LineReader reader(file.get());
    std::string line;
    auto e = std::make_unique<TransactionEntry>();
    while (reader.next(line)) {
        std::memset(e.get(), 0, sizeof *e);
        if (!parseEntry(line, &reader, *e) || !e->aMarkAndPath[0])
            continue;
        char mark = e->aMarkAndPath[0];
        if (mark == OS_MARK_UNCHANGED || mark == OS_MARK_UNCHANGED_WHOLE)
            continue;
        const char* path = e->aMarkAndPath + 1;
        bool match = iIsFolder ? (std::strlen(path) >= k &&
                                  std::strncmp(path, key, k > 0 ? k - 1 : 0) == 0)
                               : std::strcmp(path, key) == 0;
        if (match) {
            *pPresence = OS_PRESENT;
            break;
        }
    }
    return 0;
}

// ".BackupFolders.mac": "mode*uid*gid*seconds*nanoseconds*length*path" per folder (mode in
// octal), then "sum*<lines>*<sha256 of the lines before it>".
int OS_WriteFolderList(const char* pcPath, const std::vector<OSFolderRecord>& records)
{
    if (!pcPath)
        return -1;
    StreamWriter out;
    if (out.open(pcPath) != 0)
        return -1;
    Digest digest;
    std::string line;
    for (const OSFolderRecord& r : records) {
        char head[160];
        const int n = std::snprintf(head, sizeof head, "%o*%u*%u*%lld*%ld*%zu*",
                                    unsigned(r.mode & 07777), unsigned(r.uid), unsigned(r.gid),
                                    static_cast<long long>(r.mtime.tv_sec),
                                    long(r.mtime.tv_nsec), r.path.size());
        line.assign(head, size_t(n));
        line += r.path;
        line += '\n';
        digest.add(line.data(), line.size());
        if (std::fwrite(line.data(), 1, line.size(), out.file()) != line.size())
            return -1;
    }
    const std::string sum = "sum*" + digest.line() + "\n";
    if (sum.size() < 6 || std::fwrite(sum.data(), 1, sum.size(), out.file()) != sum.size())
        return -1;
    return out.commit();
}

int OS_ReadFolderList(const char* pcPath, const char* pcPrefix,
                      const std::function<bool(const OSFolderRecord&)>& fnKeep)
{
    if (!pcPath)
        return -1;
    std::string bytes;
    if (readWholeFile(pcPath, bytes) != 0)
        return -1;
    // The check line first: a cut or changed file hands nothing over.
    const size_t last = bytes.size() > 1 ? bytes.rfind('\n', bytes.size() - 2) : std::string::npos;
    const size_t bodyEnd = last == std::string::npos ? 0 : last + 1;
    Digest digest;
    digest.add(bytes.data(), bodyEnd);
    if (bytes.empty() || bytes.back() != '\n' ||
        bytes.compare(bodyEnd, std::string::npos, "sum*" + digest.line() + "\n") != 0) {
        errno = EBADMSG;
        return -1;
    }
    const size_t prefixLen = pcPrefix ? std::strlen(pcPrefix) : 0;
    OSFolderRecord r;
    // Six numbers, then the path by its length (a name may hold any byte but NUL), then a line end.
    for (size_t pos = 0; pos < bodyEnd;) {
        int64_t numbers[6];
        for (int k = 0; k < 6; ++k) {
            const size_t star = bytes.find('*', pos);
            if (star == std::string::npos || star >= bodyEnd || star == pos) {
                errno = EBADMSG;
                return -1;
            }
            char* endp = nullptr;
            const std::string token = bytes.substr(pos, star - pos);
            numbers[k] = std::strtoll(token.c_str(), &endp, k == 0 ? 8 : 10);
            if (!endp || *endp != '\0') {
                errno = EBADMSG;
                return -1;
            }
            pos = star + 1;
        }
        const int64_t len = numbers[5];
        if (len <= 0 || len >= OS_ENTRY_PATH_SIZE || pos + size_t(len) >= bodyEnd + 1 ||
            bytes[pos + size_t(len)] != '\n') {
            errno = EBADMSG;
            return -1;
        }
        r.path.assign(bytes, pos, size_t(len));
        pos += size_t(len) + 1;
        if (r.path.find('\0') != std::string::npos) {
            errno = EBADMSG;
            return -1;
        }
        if (pcPrefix && (r.path.size() <= prefixLen || r.path.compare(0, prefixLen, pcPrefix) != 0))
            continue;
        r.mode = mode_t(numbers[0]) & 07777;
        r.uid = uid_t(numbers[1]);
        r.gid = gid_t(numbers[2]);
        r.mtime.tv_sec = time_t(numbers[3]);
        r.mtime.tv_nsec = (numbers[4] >= 0 && numbers[4] < 1000000000) ? long(numbers[4]) : 0;
        if (!fnKeep(r))
            break;
    }
    return 0;
}
