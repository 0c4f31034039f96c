/*
 * Converts interface UUIDs between text and bytes, compares them, and tests a path's owner and
 * write bits against root and the current user.
 */
#include "ContextMenuPlugin.h"

#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace cmplugin {

bool parseUUID(const std::string& text, PluginUUID& out)
{
    if (text.size() != 36)
        return false;
    int n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
            continue;
        }
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return false;
        // The even digit sets the high half of a byte and the odd one adds the low half: "2F"
        // gives 0x20, then 0x2F. A failure later in the text leaves out partly written.
        if (n % 2 == 0)
            out.bytes[n / 2] = uint8_t(v << 4);
        else
            out.bytes[n / 2] |= uint8_t(v);
        ++n;
    }
    return n == 32;
}

std::string uuidText(const PluginUUID& id)
{
    // Holds 32 digits, 4 hyphens and the terminating NUL.
    char buf[37];
    std::snprintf(buf, sizeof buf,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  id.bytes[0], id.bytes[1], id.bytes[2], id.bytes[3], id.bytes[4], id.bytes[5],
                  id.bytes[6], id.bytes[7], id.bytes[8], id.bytes[9], id.bytes[10], id.bytes[11],
                  id.bytes[12], id.bytes[13], id.bytes[14], id.bytes[15]);
    return buf;
}

bool sameUUID(const PluginUUID& a, const PluginUUID& b)
{
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

bool ownedAndClosed(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return false;
    if (st.st_uid != 0 && st.st_uid != ::getuid())
        return false;
    // Mode 0755 passes; 0775 fails on the group's write bit.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace cmplugin
