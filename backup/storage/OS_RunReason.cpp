// Why the last backup run could not use its destination, in words, beside the status code: the
// daemon writes it, every client shows it with the code.
#include "OSAL.h"
#include "OS_CatalogueIO.h"

#include "ConfigFolder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

using namespace catalogue;

int OS_SetLastRunReason(const char* pcText)
{
    Lock lock;
    const std::string path = filePath(OS_RUN_REASON_FILE);
    if (!pcText || !*pcText) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return -1;
        return 0;
    }
    // One line of bounded length: it is read back by every user's client.
    std::string text(pcText, strnlen(pcText, OS_PATH_SIZE - 1));
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    FileWriter w;
    w.printf("%s\n", text.c_str());
    return w.commit(path, ConfigFolder::kFileMode);
}

int OS_GetLastRunReason(char* pcBuf, size_t iSize)
{
    if (!pcBuf || iSize == 0)
        return -1;
    pcBuf[0] = '\0';
    std::string bytes;
    if (readWholeFile(filePath(OS_RUN_REASON_FILE), bytes) != 0)
        return errno == ENOENT ? 0 : -1;
    const size_t end = bytes.find('\n');
    if (end != std::string::npos)
        bytes.resize(end);
    std::snprintf(pcBuf, iSize, "%s", bytes.c_str());
    return 0;
}
