// The older request-use packet as another computer sends it on port 49500.
#include "RequestUseLegacy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The listener reads at most this much.
    if (size > RequestUseLegacy::kMaxDatagramSize)
        return 0;
    (void)RequestUseLegacy::parse(data, size);
    return 0;
}
