/*
 * Exercises the typed allocator, the counted list built on it and the log time text. Small
 * builders make zeroed blocks and wire them into records, giving each block the type tag that
 * later decides what a free releases. Most checks take the live block count as a baseline, build,
 * free, and compare with that baseline, so a leaked or doubly released block shows as a
 * difference. Records that must leave a block alive hand it back, and the test frees it itself to
 * return to the baseline.
 */
#include "OSAL.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

// The size is the total in bytes, not per element: an array of three passes a count of 3 and 3 *
// sizeof(T). The count goes to the allocator separately.
template <typename T>
T* alloc(int type, int count = 1, size_t size = sizeof(T))
{
    void* p = OS_AllocMemoryByType(size, type, count);
    // The zero fill leaves every member that a builder does not set null, which the chains and the
    // pointer array below rely on.
    if (p)
        std::memset(p, 0, size);
    return static_cast<T*>(p);
}

// The text and its terminator must fit in OS_PATH_SIZE bytes, since the copy has no bound of its
// own.
char* text(const char* s)
{
    char* t = alloc<char>(MEM_TYPE_PLAIN, 1, OS_PATH_SIZE);
    std::strcpy(t, s);
    return t;
}

// Only the head carries the chain's type; the other nodes are plain blocks, so they can be
// released only by walking from the head. The last pNext is null from the zero fill. A length
// below 1 still gives one node.
template <typename Node>
Node* chain(int headType, int length)
{
    Node* head = alloc<Node>(headType);
    Node* tail = head;
    for (int i = 1; i < length; ++i) {
        tail->pNext = alloc<Node>(MEM_TYPE_PLAIN);
        tail = tail->pNext;
    }
    return head;
}

sUserBackupOptions* optionsWithPaths(int n)
{
    auto* o = alloc<sUserBackupOptions>(MEM_TYPE_OPTIONS);
    // One slot more than the count leaves a null after the last path. With n = 3 there are four
    // slots and a count of 3, and the whole record is five blocks: options, list and three texts.
    o->ppExclusionList = alloc<char*>(MEM_TYPE_TEXT_LIST, n, sizeof(char*) * (n + 1));
    for (int i = 0; i < n; ++i)
        o->ppExclusionList[i] = text("/Volumes/Data/skip");
    return o;
}

// A build that sets leftOver to 1 must also store the surviving block in keep, because the record
// that pointed to it is gone after the free.
struct FreeCase {
    const char* name;
    // Builds a record; returns it and the number of blocks the free must leave alive.
    std::function<void*(long& leftOver, void*& keep)> build;
};

} // namespace

TEST(OsMemory, FreeReleasesTheBlocksEachTypeOwns)
{
    const FreeCase cases[] = {
        {"options with three paths: five blocks",
         [](long&, void*&) -> void* { return optionsWithPaths(3); }},
        {"status with its URL",
         [](long&, void*&) -> void* {
             auto* s = alloc<LastBkupStatus>(MEM_TYPE_STATUS);
             s->pcLastVersionURL = text("smb://nas/Backup");
             return s;
         }},
        {"request: three texts",
         [](long&, void*&) -> void* {
             auto* r = alloc<OSRequestHead>(MEM_TYPE_REQUEST);
             r->pcText1 = text("a");
             r->pcText2 = text("b");
             r->pcText3 = text("c");
             return r;
         }},
        {"one version: URL and first disk node only",
         [](long& left, void*& keep) -> void* {
             auto* v = alloc<sGetVerDetails>(MEM_TYPE_VERSION);
             v->pcURL = text("file:///Volumes/Disk/Local Backup");
             v->pDiskInfo = alloc<stDiskInfo>(MEM_TYPE_PLAIN);
             // The version type does not follow the disk chain, so this second node survives the
             // free and is handed back.
             v->pDiskInfo->pNext = alloc<stDiskInfo>(MEM_TYPE_PLAIN);
             keep = v->pDiskInfo->pNext;
             left = 1;
             return v;
         }},
        {"version array of three: every URL",
         [](long&, void*&) -> void* {
             auto* a = alloc<sGetVerDetails>(MEM_TYPE_VERSION_ARRAY, 3, 3 * sizeof(sGetVerDetails));
             for (int i = 0; i < 3; ++i)
                 a[i].pcURL = text("smb://nas/Backup/Local Backup/v");
             // Only the middle element gets a disk node. No leftover is declared, so the free must
             // look at the disk node of elements past the first and accept null ones.
             a[1].pDiskInfo = alloc<stDiskInfo>(MEM_TYPE_PLAIN);
             return a;
         }},
        {"transaction chain of three",
         [](long&, void*&) -> void* { return chain<TransactionEntry>(MEM_TYPE_TRANSACTION_CHAIN, 3); }},
        {"disk chain of four",
         [](long&, void*&) -> void* { return chain<stDiskInfo>(MEM_TYPE_DISK_CHAIN, 4); }},
        {"list of three entries: four blocks",
         [](long&, void*&) -> void* {
             OSLinkedList* l = nullptr;
             OS_LinkedList_Init(&l);
             // Each entry passes to the list when added, so freeing the list alone must release
             // one list block and three entries.
             for (int i = 0; i < 3; ++i) {
                 TransactionEntry* e = alloc<TransactionEntry>(MEM_TYPE_PLAIN);
                 OS_LinkedList_AddNode(l, &e);
             }
             return l;
         }},
        {"history context with its entries",
         [](long&, void*&) -> void* {
             auto* c = alloc<HistoryVerContext>(MEM_TYPE_HISTORY);
             c->pEntries = alloc<HistoryVerEntry>(MEM_TYPE_PLAIN, 4, 4 * sizeof(HistoryVerEntry));
             return c;
         }},
        {"copy block with its buffer",
         [](long&, void*&) -> void* {
             auto* b = alloc<OsCopyFile>(MEM_TYPE_COPY_BLOCK);
             b->pcBuffer = alloc<char>(MEM_TYPE_PLAIN, 1, OS_COPY_CHUNK + 1);
             return b;
         }},
        {"pointer array stops at the first null",
         [](long& left, void*& keep) -> void* {
             // Slot 2 stays null from the zero fill. The count is 4, but the walk ends at slot 2,
             // so "a" and "b" go and "d" in slot 3 stays.
             auto* a = alloc<void*>(MEM_TYPE_POINTER_ARRAY, 4, 4 * sizeof(void*));
             a[0] = text("a");
             a[1] = text("b");
             a[3] = text("d");
             keep = a[3];
             left = 1;
             return a;
         }},
        {"text list frees only the first count",
         [](long& left, void*& keep) -> void* {
             auto* a = alloc<char*>(MEM_TYPE_TEXT_LIST, 1, 3 * sizeof(char*));
             a[0] = text("a");
             a[1] = text("b"); // beyond the count: not the list's
             keep = a[1];
             left = 1;
             return a;
         }},
        {"unknown type releases only the block",
         [](long& left, void*& keep) -> void* {
             // The tag, not the C++ type, decides what is released: with 99 the text member is
             // left alone even though this is a request record.
             auto* r = alloc<OSRequestHead>(99);
             r->pcText1 = text("kept");
             keep = r->pcText1;
             left = 1;
             return r;
         }},
    };
    for (const FreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const long before = OS_GetLiveBlockCount();
        long leftOver = 0;
        void* keep = nullptr;
        void* block = c.build(leftOver, keep);
        ASSERT_NE(block, nullptr);
        // Shows that the build really raised the count; without it, a counter that never moved
        // would pass the checks below.
        EXPECT_GT(OS_GetLiveBlockCount(), before);
        OS_FreeMemory(block);
        EXPECT_EQ(OS_GetLiveBlockCount(), before + leftOver);
        // In most cases keep is still null, and freeing null changes nothing.
        OS_FreeMemory(keep);
        EXPECT_EQ(OS_GetLiveBlockCount(), before);
    }
}

TEST(OsMemory, AllocationRules)
{
    const long before = OS_GetLiveBlockCount();
    EXPECT_EQ(OS_AllocMemoryByType(0, MEM_TYPE_PLAIN, 1), nullptr);
    // So close to SIZE_MAX there is no room to add the header that precedes the block; the request
    // must fail, not wrap round to a small size.
    EXPECT_EQ(OS_AllocMemoryByType(SIZE_MAX - 4, MEM_TYPE_PLAIN, 1), nullptr);
    EXPECT_EQ(OS_GetLiveBlockCount(), before);

    void* p = OS_AllocMemoryByType(3, MEM_TYPE_PLAIN, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u); // int64 and pointer members stay aligned
    // The header lies directly before the pointer handed out.
    const MemHeader* h = reinterpret_cast<const MemHeader*>(static_cast<char*>(p) - sizeof(MemHeader));
    EXPECT_EQ(h->uiMarker, MEM_MARKER);
    EXPECT_EQ(h->iType, MEM_TYPE_PLAIN);
    OS_FreeMemory(p);
    EXPECT_EQ(OS_GetLiveBlockCount(), before);
    OS_FreeMemory(nullptr);
}

// A pointer the allocator did not hand out, or one already freed, is refused, never freed.
TEST(OsMemory, ForeignAndFreedPointersAreRefused)
{
    char* foreign = static_cast<char*>(std::malloc(64));
    OS_FreeMemory(foreign);
    OS_FreeMemory(foreign + 16);
    std::free(foreign); // still ours to free: a wrong free above would make this a double free

    const long before = OS_GetLiveBlockCount();
    sUserBackupOptions* o = optionsWithPaths(2);
    OS_FreeMemory(o);
    // A second release that went through would push the count below the baseline.
    OS_FreeMemory(o);
    EXPECT_EQ(OS_GetLiveBlockCount(), before);
}

TEST(OsMemory, FreeByTypeReleasesMembersAndKeepsBlock)
{
    const long before = OS_GetLiveBlockCount();
    sUserBackupOptions* o = optionsWithPaths(3);
    // The four member blocks go and the options block stays. The list pointer must become null, or
    // the full free below would release the list again.
    OS_FreeMemoryByType(o, MEM_TYPE_OPTIONS, 1);
    EXPECT_EQ(o->ppExclusionList, nullptr);
    EXPECT_EQ(OS_GetLiveBlockCount(), before + 1);
    OS_FreeMemory(o);
    EXPECT_EQ(OS_GetLiveBlockCount(), before);
}

TEST(OsMemory, CountedListAppendsInOrder)
{
    // A junk start value shows that Init overwrites the pointer whatever it held; left in place,
    // reading iCount would fault.
    OSLinkedList* list = reinterpret_cast<OSLinkedList*>(0x1);
    ASSERT_EQ(OS_LinkedList_Init(&list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->iCount, 0);

    TransactionEntry* first = alloc<TransactionEntry>(MEM_TYPE_PLAIN);
    TransactionEntry* second = alloc<TransactionEntry>(MEM_TYPE_PLAIN);
    // Copies are needed because a successful add takes the entry over and sets the caller's
    // pointer to null.
    TransactionEntry* const a = first;
    TransactionEntry* const b = second;
    ASSERT_EQ(OS_LinkedList_AddNode(list, &first), 0);
    ASSERT_EQ(OS_LinkedList_AddNode(list, &second), 0);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(list->iCount, 2);
    EXPECT_EQ(list->pFirst, a);
    EXPECT_EQ(a->pNext, b);
    EXPECT_EQ(list->pLast, b);

    TransactionEntry* none = nullptr;
    EXPECT_EQ(OS_LinkedList_AddNode(list, &none), -1);
    EXPECT_EQ(OS_LinkedList_AddNode(nullptr, &second), -1);
    EXPECT_EQ(OS_LinkedList_Init(nullptr), -1);
    OS_FreeMemory(list);
}

TEST(OsMemory, LogTimeIsATypedText)
{
    // The text is an allocator block that the caller owns and releases with OS_FreeMemory.
    char* t = OS_GetLogTime();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[std::strlen(t) - 1], '\n'); // asctime form
    OS_FreeMemory(t);
}
