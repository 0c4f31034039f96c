// The setup wizard's reader of discovery replies: the found appliance's entry.
#include "ServerEntry.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exactly the datagram's bytes, so any read past them is caught.
    const std::vector<uint8_t> datagram(data, data + size);
    SetupWizard::ServerEntry entry;
    if (SetupWizard::serverEntryFromReply(datagram.data(), datagram.size(), &entry)) {
        (void)entry.macText();
        (void)entry.ipText();
    }
    return 0;
}
