// Threads, gates, the named semaphore, error texts and the layer's start and stop calls.
#include "OSAL.h"

#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <fcntl.h>

namespace {

// The process-wide lock of OS_SuspendThread/OS_ResumeThread; a gate so either call may come
// from any thread.
OSMutexStruct mutexOSAL = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0};

// Guards g_semaphoreTag, which OS_SetSemaphoreTag writes and semaphore_name reads.
std::mutex g_tagMutex;
std::string g_semaphoreTag;

// The name a semaphore record opens: its own, with the tag behind it when one is set.
bool semaphore_name(const char* pcName, std::string& out)
{
    // The form sem_open wants: one leading slash, at least one more character and no further
    // slash.
    if (!pcName || pcName[0] != '/' || pcName[1] == '\0' || std::strchr(pcName + 1, '/'))
        return false;
    std::string tag;
    {
        std::lock_guard<std::mutex> lock(g_tagMutex);
        tag = g_semaphoreTag;
    }
    // The environment is asked only when no tag was set by call.
    if (tag.empty()) {
        const char* env = std::getenv("OMBREL_BACKUP_SEMAPHORE_TAG");
        tag = env ? env : "";
    }
    if (tag.find('/') != std::string::npos)
        return false;
    // "/bk" with the tag "t1" becomes "/bk-t1".
    out = pcName;
    if (!tag.empty())
        out += "-" + tag;
    // Stays within the 251 characters Linux allows for a semaphore name.
    return out.size() < 250;
}

} // namespace

// Starts the routine in a detached thread: nobody can join it, and its resources are freed when it
// ends.
int OS_CreateTask(OSThreadStruct* pThread)
{
    if (!pThread || !pThread->pfnStartRoutine) {
        errno = EINVAL;
        return -1;
    }
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        // pthread calls return their error instead of setting errno, so it is copied there for
        // OS_GetLastError.
        errno = rc;
        return -1;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t handle;
    // The routine receives the record itself, which must therefore stay valid for as long as the
    // routine uses it.
    rc = pthread_create(&handle, &attr, pThread->pfnStartRoutine, pThread);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    pThread->hThread = handle;
    return 0;
}

void OS_DestroyTask()
{
    pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(-1)));
}

void OS_ExitThread()
{
    pthread_exit(nullptr);
}

pthread_t OS_GetCurrentHandle()
{
    return pthread_self();
}

// Stops no thread by itself: it takes the process-wide gate and so holds back only others that
// call it too, until OS_ResumeThread. A second call from the same thread waits as well.
int OS_SuspendThread()
{
    return OS_AcquireMutex(&mutexOSAL);
}

int OS_ResumeThread()
{
    return OS_ReleaseMutex(&mutexOSAL);
}

int OS_CreateMutex(OSMutexStruct* pMutex)
{
    if (!pMutex) {
        errno = EINVAL;
        return -1;
    }
    int rc = pthread_mutex_init(&pMutex->mutex, nullptr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    rc = pthread_cond_init(&pMutex->cond, nullptr);
    if (rc != 0) {
        pthread_mutex_destroy(&pMutex->mutex);
        errno = rc;
        return -1;
    }
    // Equal counters mean an open gate, so the first caller draws ticket 0 and passes at once.
    pMutex->ulNextTicket = 0;
    pMutex->ulNowServing = 0;
    pMutex->iHeld = 0;
    return 0;
}

int OS_AcquireMutex(OSMutexStruct* pMutex, int /*iTimeout*/)
{
    if (!pMutex) {
        errno = EINVAL;
        return -1;
    }
    int rc = pthread_mutex_lock(&pMutex->mutex);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    // Tickets keep the order of arrival: a thread that releases and at once takes the gate
    // again queues behind whoever was already waiting.
    const uint64_t ticket = pMutex->ulNextTicket++;
    // Each release wakes all waiters, and wakeups without cause happen too, so the ticket is
    // checked again every time: ticket 3 passes only when ulNowServing is 3.
    while (ticket != pMutex->ulNowServing)
        pthread_cond_wait(&pMutex->cond, &pMutex->mutex);
    pMutex->iHeld = 1;
    // The inner mutex covers just the bookkeeping. The gate itself stays taken through the
    // counters, which is why another thread may release it.
    pthread_mutex_unlock(&pMutex->mutex);
    return 0;
}

// Waits at most iTimeoutMs for an open gate and fails with ETIMEDOUT; 0 makes it a single try.
int OS_TryAcquireMutex(OSMutexStruct* pMutex, int iTimeoutMs)
{
    if (!pMutex || iTimeoutMs < 0) {
        errno = EINVAL;
        return -1;
    }
    struct timespec until {};
    // The wait needs an absolute time on the condition's clock, which is the realtime clock by
    // default.
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += iTimeoutMs / 1000;
    until.tv_nsec += long(iTimeoutMs % 1000) * 1000000L;
    // tv_nsec must stay below one second: 1500 ms added to 700000000 ns gives 1200000000 ns, which
    // becomes one more second and 200000000 ns.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    int rc = pthread_mutex_lock(&pMutex->mutex);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    // No ticket is drawn until the gate is open with nobody queued: a caller that gives up
    // leaves no ticket behind for the others to wait on.
    while (pMutex->ulNextTicket != pMutex->ulNowServing) {
        rc = pthread_cond_timedwait(&pMutex->cond, &pMutex->mutex, &until);
        // If the gate opened just as the time ran out, the loop ends and the gate is taken after
        // all.
        if (rc == ETIMEDOUT && pMutex->ulNextTicket != pMutex->ulNowServing) {
            pthread_mutex_unlock(&pMutex->mutex);
            errno = ETIMEDOUT;
            return -1;
        }
    }
    // The counters were equal, so this ticket is already being served; later callers queue behind
    // it.
    pMutex->ulNextTicket++;
    pMutex->iHeld = 1;
    pthread_mutex_unlock(&pMutex->mutex);
    return 0;
}

int OS_ReleaseMutex(OSMutexStruct* pMutex)
{
    if (!pMutex) {
        errno = EINVAL;
        return -1;
    }
    int rc = pthread_mutex_lock(&pMutex->mutex);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    // Releasing an open gate must change nothing: ulNowServing would run ahead of ulNextTicket,
    // and the next ticket drawn would wait for a number already passed.
    if (pMutex->iHeld) {
        pMutex->iHeld = 0;
        pMutex->ulNowServing++;
        // All waiters share one condition and only one holds the right ticket; a single signal
        // could wake the wrong one.
        pthread_cond_broadcast(&pMutex->cond);
    }
    pthread_mutex_unlock(&pMutex->mutex);
    return 0;
}

// No thread may hold the gate or wait at it any more.
int OS_DestroyMutex(OSMutexStruct* pMutex)
{
    if (!pMutex) {
        errno = EINVAL;
        return -1;
    }
    pthread_cond_destroy(&pMutex->cond);
    pthread_mutex_destroy(&pMutex->mutex);
    return 0;
}

int OS_CreateSemaphore(OSSemaphoreStruct* pSem)
{
    if (!pSem) {
        errno = EINVAL;
        return -1;
    }
    // Set first, so that after a failed creation the other calls refuse the record.
    pSem->hSemaphore = SEM_FAILED;
    if (!pSem->pcName) {
        auto* handle = new (std::nothrow) sem_t;
        // Without a name the semaphore belongs to this process alone. It starts at 0, so the first
        // acquire blocks until a release.
        if (!handle || sem_init(handle, 0, 0) != 0) {
            delete handle;
            return -1;
        }
        pSem->hSemaphore = handle;
        return 0;
    }
    std::string name;
    if (!semaphore_name(pSem->pcName, name)) {
        errno = EINVAL;
        return -1;
    }
    // An existing semaphore of that name is opened with its current count; mode and start value
    // apply only to a new one.
    sem_t* handle = sem_open(name.c_str(), O_CREAT, 0644, 0);
    pSem->hSemaphore = handle;
    return handle == SEM_FAILED ? -1 : 0;
}

int OS_AcquireSemaphore(OSSemaphoreStruct* pSem, int /*iTimeout*/)
{
    if (!pSem || !pSem->hSemaphore || pSem->hSemaphore == SEM_FAILED) {
        errno = EINVAL;
        return -1;
    }
    int rc;
    do {
        // A signal handler may interrupt the wait, which is then taken up again.
        rc = sem_wait(pSem->hSemaphore);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

int OS_ReleaseSemaphore(OSSemaphoreStruct* pSem)
{
    if (!pSem || !pSem->hSemaphore || pSem->hSemaphore == SEM_FAILED) {
        errno = EINVAL;
        return -1;
    }
    return sem_post(pSem->hSemaphore) == 0 ? 0 : -1;
}

int OS_CloseSemaphore(OSSemaphoreStruct* pSem, int bUnlink)
{
    if (!pSem) {
        errno = EINVAL;
        return -1;
    }
    int result = 0;
    // pcName decides between freeing and closing the handle, so it must not change between null
    // and a name after creation.
    if (!pSem->pcName) {
        if (pSem->hSemaphore && pSem->hSemaphore != SEM_FAILED) {
            if (sem_destroy(pSem->hSemaphore) != 0)
                result = -1;
            delete pSem->hSemaphore;
        }
        pSem->hSemaphore = SEM_FAILED;
        return result;
    }
    if (pSem->hSemaphore && pSem->hSemaphore != SEM_FAILED && sem_close(pSem->hSemaphore) != 0)
        result = -1;
    pSem->hSemaphore = SEM_FAILED;
    if (bUnlink) {
        std::string name;
        // The name is built anew, so the tag must still be the one in force at creation for the
        // same semaphore to be unlinked.
        if (!semaphore_name(pSem->pcName, name)) {
            errno = EINVAL;
            return -1;
        }
        // A name already removed, perhaps by another process, is no failure.
        if (sem_unlink(name.c_str()) != 0 && errno != ENOENT)
            result = -1;
    }
    return result;
}

// Affects names built from now on; semaphores already open keep theirs. Null clears the tag.
void OS_SetSemaphoreTag(const char* pcTag)
{
    std::lock_guard<std::mutex> lock(g_tagMutex);
    g_semaphoreTag = pcTag ? pcTag : "";
}

int OS_GetLastError()
{
    return errno;
}

char* OS_ErrorExit(int /*iKind*/, char* pcBuf)
{
    if (!pcBuf)
        return nullptr;
    // Kept and put back at the end, so OS_GetLastError still gives the same error afterwards.
    const int saved = errno;
    char scratch[OS_ERRTEXT_SIZE];
    // GNU strerror_r: returns either scratch or a static text; both are safe to copy.
    const char* text = strerror_r(saved, scratch, sizeof scratch);
    std::strncpy(pcBuf, text, OS_ERRTEXT_SIZE - 1);
    // strncpy leaves a text that was cut without its NUL.
    pcBuf[OS_ERRTEXT_SIZE - 1] = '\0';
    errno = saved;
    return pcBuf;
}

int OS_Initosal(const char* /*pcLogName*/, char* pcNameBuf)
{
    if (pcNameBuf)
        pcNameBuf[0] = '\0';
    return 0;
}

int OS_SetLogFile()
{
    return 0;
}

int OS_UnInitosal()
{
    return 0;
}
