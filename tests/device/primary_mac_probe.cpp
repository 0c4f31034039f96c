// Prints this machine's address as the control center and as the backup engine name it, for
// the test that they agree.
#include "OSAL.h"
#include "QNCommon.h"

#include <cstdio>

int main()
{
    uint8_t mac[6];
    char cc[OS_MAC_TEXT_SIZE] = "none";
    if (QNCommon::getPrimaryMacAddress(mac))
        std::snprintf(cc, sizeof cc, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2],
                      mac[3], mac[4], mac[5]);
    char engine[OS_MAC_TEXT_SIZE] = "none";
    if (OS_GetMacAddress(engine) != 0)
        std::snprintf(engine, sizeof engine, "none");
    std::printf("%s %s\n", cc, engine);
    return 0;
}
