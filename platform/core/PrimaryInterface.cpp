/*
 * Finds the MAC address that identifies this machine. macAddress() takes it from OMBREL_INTERFACES
 * when an entry there has one and otherwise asks fromSysfs(), which ranks the physical interfaces
 * under class/net. The caller may use mac only after Result::Found, as a malformed text can leave
 * it partly written.
 */
#include "PrimaryInterface.h"

#include "Sysfs.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace {

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// "aa:bb:cc:dd:ee:ff" (either case) to six bytes.
bool parseMac(const std::string& text, unsigned char mac[6])
{
    // Six pairs and five colons make 17 characters, with byte i starting at i * 3; the last pair,
    // at 15, has no colon after it.
    if (text.size() != 17)
        return false;
    for (int i = 0; i < 6; ++i) {
        const char* p = text.c_str() + i * 3;
        if (!std::isxdigit(static_cast<unsigned char>(p[0])) || !std::isxdigit(static_cast<unsigned char>(p[1])) ||
            (i < 5 && p[2] != ':'))
            return false;
        const char hex[3] = {p[0], p[1], '\0'};
        mac[i] = static_cast<unsigned char>(std::strtoul(hex, nullptr, 16));
    }
    return true;
}

// Empty fields are kept, so "a,,b" gives three and positions stay meaningful.
std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(sep, start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return out;
        start = end + 1;
    }
}

} // namespace

namespace PrimaryInterface {

Result fromSysfs(std::string* name, unsigned char mac[6])
{
    const std::string netDir = Sysfs::root() + "/class/net";
    DIR* dir = ::opendir(netDir.c_str());
    if (!dir)
        return Result::NotFound;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    ::closedir(dir);
    // readdir() promises no order; sorting makes the choice the same on each run.
    std::sort(names.begin(), names.end());

    struct Candidate {
        std::string name;
        unsigned char mac[6];
        bool ethernet;
    };
    std::vector<Candidate> physical;
    for (const std::string& n : names) {
        const std::string base = netDir + "/" + n;
        if (!exists(base + "/device"))
            continue; // virtual: bridges, tunnels, veth, loopback
        Candidate c{n, {}, false};
        std::string type, address;
        if (!Sysfs::readLine(base + "/address", address) || !parseMac(address, c.mac))
            continue;
        // Wi-Fi interfaces report type 1 as well, so the two wireless entries are needed to tell
        // them apart.
        c.ethernet = Sysfs::readLine(base + "/type", type) && type == "1" && !exists(base + "/wireless") &&
                     !exists(base + "/phy80211");
        physical.push_back(c);
    }
    // The first Ethernet interface by name wins, even over a wireless one sorting earlier: "eth0"
    // beats "ath0". Without any, the first physical interface is taken.
    auto found = std::find_if(physical.begin(), physical.end(), [](const Candidate& c) { return c.ethernet; });
    if (found == physical.end())
        found = physical.begin();
    if (found == physical.end())
        return Result::NotFound;
    if (name)
        *name = found->name;
    std::memcpy(mac, found->mac, 6);
    return Result::Found;
}

Result macAddress(unsigned char mac[6])
{
    const char* env = std::getenv("OMBREL_INTERFACES");
    if (!env || !*env)
        return fromSysfs(nullptr, mac);
    for (const std::string& entry : split(env, ';')) {
        if (entry.empty())
            continue;
        const std::vector<std::string> fields = split(entry, ',');
        if (fields.size() < 4 || fields.size() > 5)
            return Result::Malformed;
        // The first entry with five fields decides, and those after it are not examined. Entries
        // with four are passed over.
        if (fields.size() == 5)
            return parseMac(fields[4], mac) ? Result::Found : Result::Malformed;
    }
    return fromSysfs(nullptr, mac);
}

} // namespace PrimaryInterface
