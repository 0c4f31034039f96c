// A stand-in for the backup library with scripted answers, loaded by path like the real one.
// Built twice: with and without QNBkup_GetNextBkupTime, for the missing-symbol case.
#include "FakeBkup.h"
#include "QNBkup.h"

#include <cstdlib>
#include <cstring>

extern "C" {

QNBKUP_EXPORT FakeBkupState fakeBkup = {0, 0, 0, 0, 0, 5, 0, -1};

QNBKUP_EXPORT void* QNBkup_SDKInit(BkupEventCallback, int* state, int* percent)
{
    if (state)
        *state = 5;
    if (percent)
        *percent = 0;
    return &fakeBkup;
}

QNBKUP_EXPORT int QNBkup_SDKUnInit(void) { return 0; }

QNBKUP_EXPORT int QNBkup_SendMsg(int msgId)
{
    fakeBkup.lastMsg = msgId;
    ++fakeBkup.msgCount;
    return 0;
}

QNBKUP_EXPORT int QNBkup_GetSchedularResponse(int, int* state, int* percent)
{
    *state = fakeBkup.responseState;
    *percent = fakeBkup.responsePercent;
    return fakeBkup.responseRc;
}

QNBKUP_EXPORT int QNBkup_GetPrevSchedSettings(SchedSettings** sched)
{
    ++fakeBkup.schedCalls;
    *sched = static_cast<SchedSettings*>(std::calloc(1, sizeof(SchedSettings)));
    return 0;
}

QNBKUP_EXPORT void QNBkup_FreeMemory(void* block)
{
    ++fakeBkup.freeCalls;
    std::free(block);
}

#ifdef FAKE_WITH_NEXT_TIME
QNBKUP_EXPORT int64_t QNBkup_GetNextBkupTime(SchedSettings*) { return fakeBkup.nextTime; }
#endif
}
