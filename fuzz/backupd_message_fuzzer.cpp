// backupd's message reader on its port: a connection's records as a client sends them, read and
// answered by the daemon's connection loop over a socket pair, until the client closes.
//
// Input: the bytes the client sends (24-byte records, a torn one last perhaps). Records naming a
// message that starts work (a backup run, a catalogue or timer reload) are taken out before
// sending, as those run the engine, not the reader; every other message reaches its handler,
// unknown ids included. The daemon's pause after an unknown id takes no time here.
#include "CM_Globals.h"
#include "Clock.h"
#include "CM_Main.h"
#include "FuzzTempFolder.h"
#include "OSAL.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Real time, with no sleeping: the reader's own waits are not what is fuzzed.
class NoWaitClock final : public Clock
{
public:
    int64_t monotonicMs() override { return Clock::system().monotonicMs(); }
    time_t wallSeconds() override { return Clock::system().wallSeconds(); }
    void sleepMs(int64_t) override {}
};

bool setUp()
{
    static NoWaitClock clock;
    Clock::setCurrent(&clock);
    setenv("OMBREL_ROOT", fuzzTempFolder("backupd_message_fuzzer").c_str(), 1);
    if (OS_InitXMLPath() != 0 || OS_CreateMutex(&stMerging_g) != 0 ||
        OS_CreateMutex(&ostOsCopyFile.stLock) != 0 || OS_CreateMutex(&objTOSFindFileData.stLock) != 0)
        abort();
    return true;
}

bool startsWork(int32_t id)
{
    switch (id) {
    case 101: // back up now
    case 109: // destination, options and timer reloads
    case 110:
    case 111:
    case 116: // the first-backup marker: mounts the destination
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = setUp();
    (void)ready;
    // What the daemon answers must fit the socket's buffer, as nobody reads it here.
    if (size > 16 * 1024)
        return 0;
    std::vector<uint8_t> sent;
    sent.reserve(size);
    size_t at = 0;
    for (; at + sizeof(BkupMsg) <= size; at += sizeof(BkupMsg)) {
        int32_t id;
        std::memcpy(&id, data + at, sizeof id);
        if (!startsWork(id))
            sent.insert(sent.end(), data + at, data + at + sizeof(BkupMsg));
    }
    sent.insert(sent.end(), data + at, data + size); // a torn record last
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        abort();
    if (!sent.empty() && send(fds[0], sent.data(), sent.size(), MSG_NOSIGNAL) != ssize_t(sent.size()))
        abort();
    shutdown(fds[0], SHUT_WR);
    // Reads until the client's end, then closes its end of the pair.
    CM_SendRecvFunc(reinterpret_cast<void*>(static_cast<intptr_t>(fds[1])));
    close(fds[0]);
    return 0;
}
