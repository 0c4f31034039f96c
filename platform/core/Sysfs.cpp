/*
 * Finds the sysfs tree and reads single attribute lines from it; callers join the two.
 */
#include "Sysfs.h"

#include <cstdio>
#include <cstdlib>

namespace Sysfs {

std::string root()
{
    const char* env = std::getenv("OMBREL_SYSFS_ROOT");
    std::string r = env && *env ? env : "/sys";
    // The size check keeps a lone "/" from becoming empty.
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    return r;
}

bool readLine(const std::string& path, std::string& out)
{
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f)
        return false;
    char buf[256];
    const bool ok = std::fgets(buf, sizeof buf, f) != nullptr;
    std::fclose(f);
    // An empty file also fails, leaving out untouched; a longer line is cut at 255 bytes.
    if (!ok)
        return false;
    out = buf;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    return true;
}

} // namespace Sysfs
