// System locations of the storage layer, placed under OMBREL_ROOT so that tests and the demo
// never touch the real /Library or /Volumes.
#include "OSAL.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// OMBREL_ROOT without trailing slashes; empty for "/" or unset.
std::string root_prefix()
{
    const char* env = std::getenv("OMBREL_ROOT");
    std::string r = env ? env : "";
    while (!r.empty() && r.back() == '/')
        r.pop_back();
    return r;
}

int copy_out(const std::string& text, char* pcBuf, size_t size)
{
    if (!pcBuf || size == 0) {
        errno = EINVAL;
        return -1;
    }
    if (text.size() >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(pcBuf, text.c_str(), text.size() + 1);
    return 0;
}

} // namespace

int OS_ResolveSystemPath(const char* pcSystemPath, char* pcBuf, size_t size)
{
    if (!pcSystemPath) {
        errno = EINVAL;
        return -1;
    }
    std::string path = pcSystemPath;
    if (path.empty() || path[0] != '/')
        path.insert(path.begin(), '/');
    return copy_out(root_prefix() + path, pcBuf, size);
}

int OS_GetVolumesRoot(char* pcBuf, size_t size)
{
    return OS_ResolveSystemPath(OS_VOLUMES_FOLDER, pcBuf, size);
}

int OS_GetCatalogueFolder(char* pcBuf, size_t size)
{
    return OS_ResolveSystemPath(OS_CATALOGUE_FOLDER, pcBuf, size);
}
