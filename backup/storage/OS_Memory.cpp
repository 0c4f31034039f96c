// The typed allocator: every record the layer hands out carries a MemHeader, so that one
// OS_FreeMemory releases a record with the blocks it owns.
#include "OSAL.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_set>

namespace {

// Blocks handed out and not yet freed. It tells our blocks from foreign pointers without
// reading in front of a pointer we do not own, and makes a second free harmless.
struct Registry {
    std::mutex mutex;
    std::unordered_set<void*> live;
};

Registry& registry()
{
    static Registry* r = new Registry; // never destroyed: frees may run during exit
    return *r;
}

bool is_live(void* p)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.live.count(p) != 0;
}

// Removes p from the registry; false when it was not ours (or already freed).
bool claim(void* p)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.live.erase(p) != 0;
}

MemHeader* header_of(void* p)
{
    return reinterpret_cast<MemHeader*>(static_cast<char*>(p) - sizeof(MemHeader));
}

template <typename Node>
void free_chain_after(Node* head)
{
    Node* node = head->pNext;
    head->pNext = nullptr;
    while (node && is_live(node)) {
        Node* next = node->pNext;
        node->pNext = nullptr; // a node typed as a chain head must not free the rest twice
        OS_FreeMemory(node);
        node = next;
    }
}

void free_and_null(char*& p)
{
    OS_FreeMemory(p);
    p = nullptr;
}

} // namespace

void* OS_AllocMemoryByType(size_t size, int iType, int iCount)
{
    if (size == 0 || size > SIZE_MAX - sizeof(MemHeader)) {
        errno = EINVAL;
        return nullptr;
    }
    void* raw = std::malloc(sizeof(MemHeader) + size);
    if (!raw)
        return nullptr;
    MemHeader* h = static_cast<MemHeader*>(raw);
    h->uiMarker = MEM_MARKER;
    h->iType = iType;
    h->iCount = iCount;
    h->iPad = 0;
    void* block = static_cast<char*>(raw) + sizeof(MemHeader);
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.live.insert(block);
    }
    return block;
}

void OS_FreeMemory(void* pBlock)
{
    if (!pBlock)
        return;
    // A pointer that is not a live block of ours is refused: freeing it could corrupt the heap.
    if (!claim(pBlock))
        return;
    MemHeader* h = header_of(pBlock);
    if (h->uiMarker != MEM_MARKER)
        return;
    OS_FreeMemoryByType(pBlock, h->iType, h->iCount);
    h->uiMarker = 0;
    std::free(h);
}

void OS_FreeMemoryByType(void* pBlock, int iType, int iCount)
{
    if (!pBlock)
        return;
    if (iCount < 0)
        iCount = 0;
    switch (iType) {
    case MEM_TYPE_OPTIONS: {
        auto* o = static_cast<sUserBackupOptions*>(pBlock);
        OS_FreeMemory(o->ppExclusionList);
        o->ppExclusionList = nullptr;
        break;
    }
    case MEM_TYPE_STATUS:
        free_and_null(static_cast<LastBkupStatus*>(pBlock)->pcLastVersionURL);
        break;
    case MEM_TYPE_TEXT_LIST: {
        char** list = static_cast<char**>(pBlock);
        for (int i = 0; i < iCount; ++i)
            if (list[i])
                free_and_null(list[i]);
        break;
    }
    case MEM_TYPE_REQUEST: {
        auto* r = static_cast<OSRequestHead*>(pBlock);
        free_and_null(r->pcText3);
        free_and_null(r->pcText2);
        free_and_null(r->pcText1);
        break;
    }
    case MEM_TYPE_VERSION: {
        auto* v = static_cast<sGetVerDetails*>(pBlock);
        free_and_null(v->pcURL);
        // Only the first disk node; the rest of the chain and the options stay with the caller.
        OS_FreeMemory(v->pDiskInfo);
        v->pDiskInfo = nullptr;
        break;
    }
    case MEM_TYPE_VERSION_ARRAY: {
        auto* v = static_cast<sGetVerDetails*>(pBlock);
        for (int i = 0; i < iCount; ++i)
            OS_FreeMemoryByType(&v[i], MEM_TYPE_VERSION, 1);
        break;
    }
    case MEM_TYPE_TRANSACTION_CHAIN:
        free_chain_after(static_cast<TransactionEntry*>(pBlock));
        break;
    case MEM_TYPE_LIST: {
        auto* l = static_cast<OSLinkedList*>(pBlock);
        TransactionEntry* node = l->pFirst;
        while (node && is_live(node)) {
            TransactionEntry* next = node->pNext;
            node->pNext = nullptr;
            OS_FreeMemory(node);
            node = next;
        }
        l->pFirst = nullptr;
        l->pLast = nullptr;
        l->iCount = 0;
        break;
    }
    case MEM_TYPE_HISTORY: {
        auto* c = static_cast<HistoryVerContext*>(pBlock);
        OS_FreeMemory(c->pEntries);
        c->pEntries = nullptr;
        break;
    }
    case MEM_TYPE_COPY_BLOCK:
        free_and_null(static_cast<OsCopyFile*>(pBlock)->pcBuffer);
        break;
    case MEM_TYPE_DISK_CHAIN:
        free_chain_after(static_cast<stDiskInfo*>(pBlock));
        break;
    case MEM_TYPE_POINTER_ARRAY: {
        void** list = static_cast<void**>(pBlock);
        for (int i = 0; i < iCount && list[i]; ++i) {
            OS_FreeMemory(list[i]);
            list[i] = nullptr;
        }
        break;
    }
    default: // plain blocks, schedules, backup-set arrays and unknown types own nothing
        break;
    }
}

long OS_GetLiveBlockCount()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<long>(r.live.size());
}

int OS_LinkedList_Init(OSLinkedList** ppList)
{
    if (!ppList) {
        errno = EINVAL;
        return -1;
    }
    *ppList = nullptr;
    auto* l = static_cast<OSLinkedList*>(OS_AllocMemoryByType(sizeof(OSLinkedList),
                                                              MEM_TYPE_LIST, 1));
    if (!l)
        return -1;
    l->pFirst = nullptr;
    l->pLast = nullptr;
    l->iCount = 0;
    *ppList = l;
    return 0;
}

int OS_LinkedList_AddNode(OSLinkedList* pList, TransactionEntry** ppNode)
{
    if (!pList || !ppNode || !*ppNode) {
        errno = EINVAL;
        return -1;
    }
    TransactionEntry* node = *ppNode;
    if (pList->pLast)
        pList->pLast->pNext = node;
    else
        pList->pFirst = node;
    // A node handed over with others behind it brings them along; keep tail and count true.
    pList->iCount++;
    while (node->pNext) {
        node = node->pNext;
        pList->iCount++;
    }
    pList->pLast = node;
    *ppNode = nullptr;
    return 0;
}

char* OS_GetLogTime()
{
    char* text = static_cast<char*>(OS_AllocMemoryByType(1024, MEM_TYPE_PLAIN, 1));
    if (!text)
        return nullptr;
    const time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local) || !asctime_r(&local, text)) {
        OS_FreeMemory(text);
        return nullptr;
    }
    return text;
}
