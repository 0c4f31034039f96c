// The appliance's address kept with the destination: the name the destination URL carries is the
// appliance's own, which this machine often cannot resolve, while the control center knows the
// address the appliance answered from. Root mounts the share there (on this machine's networks
// only), and refuses the appliance credential for that address's backup share.
#include "OSAL.h"
#include "OS_CatalogueIO.h"

#include "ConfigFolder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include <arpa/inet.h>
#include <unistd.h>

using namespace catalogue;

namespace {

// "smb://host/share" of a share URL (user and path left out), host and share decoded.
bool shareOf(const std::string& url, std::string& host, std::string& share)
{
    const size_t sep = url.find("://");
    if (sep == std::string::npos || (strcasecmp(url.substr(0, sep).c_str(), "smb") != 0 &&
                                      strcasecmp(url.substr(0, sep).c_str(), "cifs") != 0))
        return false;
    const size_t hostEnd = url.find('/', sep + 3);
    if (hostEnd == std::string::npos)
        return false;
    host = url.substr(sep + 3, hostEnd - sep - 3);
    if (const size_t at = host.rfind('@'); at != std::string::npos)
        host = host.substr(at + 1);
    host = OS_DecodeURLComponent(host);
    const size_t shareEnd = url.find('/', hostEnd + 1);
    share = OS_DecodeURLComponent(
        url.substr(hostEnd + 1, shareEnd == std::string::npos ? shareEnd : shareEnd - hostEnd - 1));
    return !host.empty() && !share.empty() && host.find_first_of("\n\r") == std::string::npos &&
           share.find_first_of("\n\r") == std::string::npos;
}

} // namespace

int OS_SetDestinationAddress(const char* pcURL, const char* pcAddress)
{
    std::string host, share;
    if (!pcURL || !shareOf(pcURL, host, share))
        return -1;
    Lock lock;
    const std::string path = filePath(OS_DEST_ADDRESS_FILE);
    if (!pcAddress || !*pcAddress) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return -1;
        return 0;
    }
    in_addr parsed{};
    if (::inet_pton(AF_INET, pcAddress, &parsed) != 1)
        return -1;
    char dotted[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &parsed, dotted, sizeof dotted))
        return -1;
    FileWriter w;
    w.printf("%s\n%s\n%s\n", host.c_str(), share.c_str(), dotted);
    return w.commit(path, ConfigFolder::kFileMode);
}

int OS_GetDestinationAddress(const char* pcHost, const char* pcShare, char* pcBuf, size_t iSize)
{
    if (!pcHost || !pcShare || !pcBuf || iSize == 0)
        return -1;
    pcBuf[0] = '\0';
    std::string bytes;
    if (readWholeFile(filePath(OS_DEST_ADDRESS_FILE), bytes) != 0)
        return errno == ENOENT ? 0 : -1;
    // Three lines: host, share, address. Anything else is no record.
    const size_t a = bytes.find('\n');
    const size_t b = a == std::string::npos ? a : bytes.find('\n', a + 1);
    const size_t c = b == std::string::npos ? b : bytes.find('\n', b + 1);
    if (c == std::string::npos)
        return 0;
    const std::string host = bytes.substr(0, a);
    const std::string share = bytes.substr(a + 1, b - a - 1);
    const std::string address = bytes.substr(b + 1, c - b - 1);
    in_addr parsed{};
    if (strcasecmp(host.c_str(), pcHost) != 0 || !OS_SameShareName(share.c_str(), pcShare) ||
        ::inet_pton(AF_INET, address.c_str(), &parsed) != 1 || address.size() >= iSize)
        return 0;
    std::memcpy(pcBuf, address.c_str(), address.size() + 1);
    return 0;
}
