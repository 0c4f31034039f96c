// ".BackupInfo.mac": one line per file of a version, "size*time*length*<mark><path>".
#include "OS_CatalogueIO.h"

#include "Clock.h"

#include <cstring>
#include <memory>
#include <string>

using namespace catalogue;

namespace {

// Entries kept between two short pauses of the reader, so a long file does not hold the CPU.
constexpr int kEntriesPerPause = 700;

TransactionEntry* newEntry()
{
    auto* e = static_cast<TransactionEntry*>(
        OS_AllocMemoryByType(sizeof(TransactionEntry), MEM_TYPE_PLAIN, 1));
    if (!e)
        return nullptr;
    std::memset(e, 0, sizeof *e);
    clearDate(&e->stDate);
    clearTime(&e->stTime);
    return e;
}

// Parses one line into e; false when the line has no text field.
bool parseEntry(const std::string& line, LineReader* reader, TransactionEntry& e)
{
    Fields f(line, reader);
    int64_t size = 0, when = -1;
    int32_t len = 0;
    if (f.nextInt64(size))
        e.llSize = size;
    if (f.nextInt64(when))
        fromCalendar(time_t(when), &e.stDate, &e.stTime);
    f.nextInt(len);
    return f.nextText(len, e.aMarkAndPath, sizeof e.aMarkAndPath);
}

} // namespace

int OS_WriteTransactionXmlList(const char* pcPath, BkupFileNode* pHead, int)
{
    if (!pcPath)
        return -1;
    StreamWriter out;
    if (out.open(pcPath) != 0)
        return -1;
    char relative[OS_PATH_SIZE];
    for (BkupFileNode* node = pHead; node; node = node->pNext) {
        if (!node->iCopied || !node->pcMarkAndPath || !node->pcMarkAndPath[0])
            continue;
        // The path below the volumes folder (a path elsewhere gets the boot volume's name).
        OS_GetBkupOffsetPath(node->pcMarkAndPath + 1, relative);
        size_t len = std::strlen(relative);
        if (std::fprintf(out.file(), "%lld*%ld*%zu*%c%s\n", static_cast<long long>(node->llSize),
                         long(node->tModTime), len + 1, node->pcMarkAndPath[0], relative) < 0)
            return -1;
    }
    return out.commit();
}

int OS_WriteTranFileForMergeDiscard(const char* pcPath, TransactionEntry* pHead)
{
    if (!pcPath)
        return -1;
    StreamWriter out;
    if (out.open(pcPath) != 0)
        return -1;
    for (TransactionEntry* e = pHead; e; e = e->pNext) {
        size_t len = strnlen(e->aMarkAndPath, sizeof e->aMarkAndPath - 1);
        if (std::fprintf(out.file(), "%lld*%ld*%zu*%.*s\n", static_cast<long long>(e->llSize),
                         long(toCalendar(e->stDate, &e->stTime)), len, int(len),
                         e->aMarkAndPath) < 0)
            return -1;
    }
    return out.commit();
}

int OS_GetInfoFromTransactionXml(const char* pcPath, const char* pcPrefix, OSLinkedList** ppList)
{
    if (!ppList)
        return -1;
    *ppList = nullptr;
    if (!pcPath)
        return -1;
    std::unique_ptr<FILE, int (*)(FILE*)> file(openForReading(pcPath), &std::fclose);
    if (!file)
        return -1;
    OSLinkedList* list = nullptr;
    if (OS_LinkedList_Init(&list) != 0)
        return -1;

    const size_t prefixLen = pcPrefix ? std::strlen(pcPrefix) : 0;
    LineReader reader(file.get());
    std::string line;
    int kept = 0;
    while (reader.next(line)) {
        TransactionEntry* e = newEntry();
        if (!e)
            break;
        bool hasText = parseEntry(line, &reader, *e);
        if (pcPrefix && (!hasText || !e->aMarkAndPath[0] ||
                         !startsWithNoCase(e->aMarkAndPath + 1, pcPrefix, prefixLen))) {
            OS_FreeMemory(e);
            continue;
        }
        OS_LinkedList_AddNode(list, &e);
        if (++kept % kEntriesPerPause == 0)
            Clock::current().sleepMs(1);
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
