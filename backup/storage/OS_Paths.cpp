// System locations of the storage layer, placed under OMBREL_ROOT so that tests and the demo
// never touch the real /Library or /Volumes.
#include "OSAL.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// OMBREL_ROOT without trailing slashes; empty for "/" or unset.
std::string root_prefix()
{
    // Read anew on each call. Trimming turns "/tmp/demo//" into "/tmp/demo", so a path appended
    // with its own leading slash gets no double one.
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
    // The terminating zero needs room too: 5 characters take a size of 6. A longer path is
    // refused, not cut, because a shortened one would name another place.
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
    // "Library" becomes "/Library" and an empty path becomes "/", so the prefix never runs into
    // the first name.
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

int OS_EnsureVolumesFolder(int iBootLink)
{
    char volumes[OS_PATH_SIZE];
    if (OS_GetVolumesRoot(volumes, sizeof volumes) != 0)
        return -1;
    struct stat st;
    // An existing entry is accepted here, whatever its kind; the stat below then insists on a
    // folder. Only the last level is made, so the parent must exist.
    if (::mkdir(volumes, 0755) != 0 && errno != EEXIST)
        return -1;
    if (::stat(volumes, &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    if (!iBootLink)
        return 0;
    // Any entry that leads to "/" is the boot volume's already.
    struct stat root;
    if (::stat("/", &root) != 0)
        return -1;
    if (DIR* dir = ::opendir(volumes)) {
        bool found = false;
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string entry = std::string(volumes) + "/" + e->d_name;
            // stat follows links, so device and inode reveal a link to "/" under any name. A
            // dangling entry fails stat and is passed over.
            if (::stat(entry.c_str(), &st) == 0 && st.st_dev == root.st_dev &&
                st.st_ino == root.st_ino) {
                found = true;
                break;
            }
        }
        ::closedir(dir);
        if (found)
            return 0;
    }
    char name[OS_PATH_SIZE];
    // A slash in the name would put the link outside the volumes folder or make it fail.
    if (OS_GetRootVolumeName(name) != 0 || !name[0] || std::strchr(name, '/')) {
        errno = EINVAL;
        return -1;
    }
    const std::string link = std::string(volumes) + "/" + name;
    // symlink replaces nothing: if the name is taken by an entry leading elsewhere, the call fails
    // with EEXIST and that entry stays.
    return ::symlink("/", link.c_str()) == 0 ? 0 : -1;
}
