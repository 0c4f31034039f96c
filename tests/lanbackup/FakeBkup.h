#pragma once

#include <cstdint>

// What the scripted stand-in for the backup library records and answers; the test reaches it by
// the exported symbol "fakeBkup".
extern "C" {
struct FakeBkupState
{
    int lastMsg;
    int msgCount;
    int schedCalls;
    int freeCalls;
    int responseRc;
    int responseState;
    int responsePercent;
    int64_t nextTime;
};
}
