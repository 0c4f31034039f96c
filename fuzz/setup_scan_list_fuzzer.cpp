// The setup wizard's reader of the appliance's scan list (the GET WNETWORK_LIST block).
#include "WirelessSettings.h"

#include <climits>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > size_t(INT_MAX))
        return 0;
    // Exactly the input's bytes, so any read past the block is caught.
    const std::vector<uint8_t> block(data, data + size);
    QList<SetupWizard::WLNetworkEntry> networks;
    SetupWizard::_analyzeWNetworkData(block.data(), int(block.size()), &networks);
    return 0;
}
