// Appliances' storage lists: one pass parses the input as a "GET STORAGE_LIST" reply from one
// appliance, a second pass parses it again (the update path) and sweeps.
#include "QNStorageDataBase.h"
#include "QNVolumeInfo.h"
#include "ServerObject.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exactly the input's bytes, so any read past them is caught.
    std::vector<uint8_t> reply(data, data + size);
    ServerObject server;
    const uint8_t mac[6] = {0, 0x1b, 0x63, 0, 0, 1};
    server.setHardwareAddress(mac);
    server.setIPAddress(0x7f000002);
    server.setHostName(QStringLiteral("nas"));
    QNStorageDataBase db;
    for (int pass = 0; pass < 2; ++pass) {
        db.startBuildDataBase();
        db.addNasInfo(reply.data(), reply.size(), server);
        db.endBuildDataBase();
    }
    for (const auto& v : db.availableVolumes())
        (void)v->label();
    (void)db.availableVolumesByArray();
    return 0;
}
