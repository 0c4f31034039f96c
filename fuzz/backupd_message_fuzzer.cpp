// backupd's message reader on its port: a connection's records as a client sends them, read and
// answered by the daemon's connection loop over a socket pair, until the client closes.
//
// Input: the bytes the client sends (24-byte records, a torn one last perhaps). Inputs naming a
// message that starts work (a backup run, a timer change, a catalogue reload) or that the daemon
// answers by waiting are left out: those run the engine, not the reader.
#include "CM_Globals.h"
#include "CM_Main.h"
#include "FuzzTempFolder.h"
#include "OSAL.h"

#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace {

bool setUp()
{
    setenv("OMBREL_ROOT", fuzzTempFolder("backupd_message_fuzzer").c_str(), 1);
    if (OS_InitXMLPath() != 0 || OS_CreateMutex(&stMerging_g) != 0 ||
        OS_CreateMutex(&ostOsCopyFile.stLock) != 0 || OS_CreateMutex(&objTOSFindFileData.stLock) != 0)
        abort();
    return true;
}

bool readerOnly(int32_t id)
{
    switch (id) {
    case 102: // restore lock
    case 103: // state query
    case 104: // stop, pause, resume (no run exists)
    case 105:
    case 106:
    case 107: // enabled flag
    case 114: // disk-full answers (no question asked)
    case 115:
    case 123: // restore lock released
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
    for (size_t at = 0; at + sizeof(BkupMsg) <= size; at += sizeof(BkupMsg)) {
        int32_t id;
        std::memcpy(&id, data + at, sizeof id);
        if (!readerOnly(id))
            return 0;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        abort();
    if (size > 0 && send(fds[0], data, size, MSG_NOSIGNAL) != ssize_t(size))
        abort();
    shutdown(fds[0], SHUT_WR);
    // Reads until the client's end, then closes its end of the pair.
    CM_SendRecvFunc(reinterpret_cast<void*>(static_cast<intptr_t>(fds[1])));
    close(fds[0]);
    return 0;
}
