#include "OSAL.h"
#include "StorageTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using storagetest::waitUntil;

namespace {

uint64_t tickets(OSMutexStruct& gate)
{
    pthread_mutex_lock(&gate.mutex);
    const uint64_t t = gate.ulNextTicket;
    pthread_mutex_unlock(&gate.mutex);
    return t;
}

std::string uniqueTag()
{
    static std::atomic<int> n{0};
    return "t" + std::to_string(getpid()) + "-" + std::to_string(n++);
}

// Outlives the detached thread: the routine stores the address it was called with.
std::atomic<void*> g_taskSaw{nullptr};

void* recordArgument(void* p)
{
    auto* record = static_cast<OSThreadStruct*>(p);
    g_taskSaw = record->pvArgument == &g_taskSaw ? record : nullptr;
    return nullptr;
}

} // namespace

TEST(OsThread, CreateTaskRunsRoutineWithItsRecord)
{
    static OSThreadStruct record{};
    record.pfnStartRoutine = recordArgument;
    record.pvArgument = &g_taskSaw;
    ASSERT_EQ(OS_CreateTask(&record), 0);
    EXPECT_TRUE(waitUntil([] { return g_taskSaw.load() == &record; }));

    OSThreadStruct none{};
    EXPECT_EQ(OS_CreateTask(&none), -1);
    EXPECT_EQ(OS_CreateTask(nullptr), -1);
}

// Pause locks are taken on one thread and given back on another; a waiter must resume.
TEST(OsThread, GateReleasedByAnotherThreadResumesWaiter)
{
    OSMutexStruct gate;
    ASSERT_EQ(OS_CreateMutex(&gate), 0);
    ASSERT_EQ(OS_AcquireMutex(&gate, -1), 0);

    std::atomic<bool> resumed{false};
    std::thread waiter([&] {
        OS_AcquireMutex(&gate, -1);
        resumed = true;
        OS_ReleaseMutex(&gate);
    });
    ASSERT_TRUE(waitUntil([&] { return tickets(gate) == 2; }));
    EXPECT_FALSE(resumed.load());

    std::thread([&] { EXPECT_EQ(OS_ReleaseMutex(&gate), 0); }).join();
    EXPECT_TRUE(waitUntil([&] { return resumed.load(); }));
    waiter.join();

    // Releasing an open gate changes nothing; the gate can be taken again.
    EXPECT_EQ(OS_ReleaseMutex(&gate), 0);
    EXPECT_EQ(OS_AcquireMutex(&gate), 0);
    EXPECT_EQ(OS_ReleaseMutex(&gate), 0);
    OS_DestroyMutex(&gate);
}

// The copier releases and at once retakes its lock; a controller already waiting must get it.
TEST(OsThread, GateServesWaitersInOrder)
{
    OSMutexStruct gate;
    ASSERT_EQ(OS_CreateMutex(&gate), 0);
    ASSERT_EQ(OS_AcquireMutex(&gate), 0);

    std::atomic<bool> controllerHeld{false};
    std::thread controller([&] {
        OS_AcquireMutex(&gate);
        controllerHeld = true;
        OS_ReleaseMutex(&gate);
    });
    ASSERT_TRUE(waitUntil([&] { return tickets(gate) == 2; }));

    OS_ReleaseMutex(&gate);
    OS_AcquireMutex(&gate);
    EXPECT_TRUE(controllerHeld.load());
    OS_ReleaseMutex(&gate);
    controller.join();
    OS_DestroyMutex(&gate);
}

// A bounded take gives up on a gate held for as long as its holder likes (a client's restore),
// leaves no ticket behind for later waiters, and takes an open gate at once or once it opens.
TEST(OsThread, BoundedTakeGivesUpAndLeavesNoTicket)
{
    OSMutexStruct gate;
    ASSERT_EQ(OS_CreateMutex(&gate), 0);
    ASSERT_EQ(OS_TryAcquireMutex(&gate, 0), 0);
    ASSERT_EQ(OS_TryAcquireMutex(&gate, 100), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(tickets(gate), 1u);

    std::atomic<bool> took{false};
    std::thread waiter([&] {
        took = OS_TryAcquireMutex(&gate, 20000) == 0;
    });
    std::thread([&] { EXPECT_EQ(OS_ReleaseMutex(&gate), 0); }).join();
    waiter.join();
    EXPECT_TRUE(took.load());
    OS_ReleaseMutex(&gate);
    // Nothing left queued: an ordinary take goes through.
    EXPECT_EQ(OS_AcquireMutex(&gate), 0);
    OS_ReleaseMutex(&gate);
    EXPECT_EQ(OS_TryAcquireMutex(nullptr, 10), -1);
    OS_DestroyMutex(&gate);
}

TEST(OsThread, SemaphoreOpenedTwiceSharesItsCount)
{
    const std::string tag = uniqueTag();
    OS_SetSemaphoreTag(tag.c_str());
    OSSemaphoreStruct first{BKUP_DISCARD_SEMAPHORE, nullptr};
    OSSemaphoreStruct second{BKUP_DISCARD_SEMAPHORE, nullptr};
    OS_CloseSemaphore(&first, 1); // no stale count from an earlier run
    ASSERT_EQ(OS_CreateSemaphore(&first), 0);
    EXPECT_EQ(access(("/dev/shm/sem.DISCARD-" + tag).c_str(), F_OK), 0);
    ASSERT_EQ(OS_ReleaseSemaphore(&first), 0);
    ASSERT_EQ(OS_ReleaseSemaphore(&first), 0);

    ASSERT_EQ(OS_CreateSemaphore(&second), 0);
    int value = -1;
    sem_getvalue(second.hSemaphore, &value);
    EXPECT_EQ(value, 2);

    // A post on one handle wakes a wait on the other.
    EXPECT_EQ(OS_AcquireSemaphore(&second, -1), 0);
    EXPECT_EQ(OS_AcquireSemaphore(&second, -1), 0);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        OS_AcquireSemaphore(&second);
        woke = true;
    });
    EXPECT_EQ(OS_ReleaseSemaphore(&first), 0);
    EXPECT_TRUE(waitUntil([&] { return woke.load(); }));
    waiter.join();

    EXPECT_EQ(OS_CloseSemaphore(&second, 0), 0);
    EXPECT_EQ(OS_CloseSemaphore(&first, 1), 0);
    EXPECT_NE(access(("/dev/shm/sem.DISCARD-" + tag).c_str(), F_OK), 0);
    OS_SetSemaphoreTag(nullptr);
}

// A semaphore that cannot be opened is reported, and waits and posts on it fail.
TEST(OsThread, SemaphoreThatCannotOpenIsReported)
{
    for (const char* name : {"DISCARD", "/a/b", "/"}) {
        SCOPED_TRACE(name);
        OSSemaphoreStruct sem{name, nullptr};
        EXPECT_EQ(OS_CreateSemaphore(&sem), -1);
        EXPECT_EQ(OS_AcquireSemaphore(&sem), -1);
        EXPECT_EQ(OS_ReleaseSemaphore(&sem), -1);
    }
}

// Without a name the semaphore is the process's own; it counts like the named kind.
TEST(OsThread, UnnamedSemaphoreCountsAndCloses)
{
    OSSemaphoreStruct sem{nullptr, SEM_FAILED};
    ASSERT_EQ(OS_CreateSemaphore(&sem), 0);
    std::thread poster([&] { EXPECT_EQ(OS_ReleaseSemaphore(&sem), 0); });
    EXPECT_EQ(OS_AcquireSemaphore(&sem), 0);
    poster.join();
    EXPECT_EQ(OS_CloseSemaphore(&sem, 1), 0);
    EXPECT_EQ(sem.hSemaphore, SEM_FAILED);
    EXPECT_EQ(OS_AcquireSemaphore(&sem), -1);
}

TEST(OsThread, ErrorTextAndStartCalls)
{
    ASSERT_LT(open("/nonexistent/storage-test", O_RDONLY), 0);
    EXPECT_EQ(OS_GetLastError(), ENOENT);
    char text[OS_ERRTEXT_SIZE];
    EXPECT_EQ(OS_ErrorExit(1, text), text);
    EXPECT_STREQ(text, std::strerror(ENOENT));
    EXPECT_EQ(OS_GetLastError(), ENOENT);

    char name[64] = "stale";
    EXPECT_EQ(OS_Initosal("Varlo_Scheduler.log", name), 0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(OS_SetLogFile(), 0);
    EXPECT_EQ(OS_UnInitosal(), 0);
}
