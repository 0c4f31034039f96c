// The setup wizard's settings blocks: a hostile context table, image and enumeration table read,
// set and shown through every record they hold.
//
// Input: byte 0 the enumeration width, bytes 1-2 and 3-4 the big-endian lengths of the context
// table and the image; the enumeration table is the rest.
#include "ContextData.h"

#include <cstring>
#include <vector>

using namespace SetupWizard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const size_t contextLen = std::min<size_t>((data[1] << 8) | data[2], size - 5);
    const size_t eepLen = std::min<size_t>((data[3] << 8) | data[4], size - 5 - contextLen);
    // Copies of exact size, so reading a byte past any block is caught.
    std::vector<uint8_t> context(data + 5, data + 5 + contextLen);
    std::vector<uint8_t> eep(data + 5 + contextLen, data + 5 + contextLen + eepLen);
    std::vector<uint8_t> enums(data + 5 + contextLen + eepLen, data + size);
    ContextData s;
    set_context_data(s, context.data());
    set_context_size(s, uint16_t(context.size()));
    set_eep_data(s, eep.data());
    set_eepdata_size(s, uint16_t(eep.size()));
    set_enum_data(s, enums.data());
    set_enum_size(s, uint16_t(enums.size()));
    set_enum_width(s, data[0]);

    static const char* const texts[] = {"192.168.1.10", "0x0d", "-1", "\"a\\x41\\t\"", "WPA", "Ad Hoc", "\"open",
                                        "99999999999999999999"};
    char out[64];
    char message[CONTEXT_MESSAGE_SIZE];
    for (size_t at = 0; at + CONTEXT_RECORD_SIZE <= context.size(); at += CONTEXT_RECORD_SIZE) {
        const uint16_t varid = get_ctx_varid(context.data() + at);
        context_show_varid(s, varid, out);
        for (const char* t : texts)
            context_set_varid(s, varid, std::span<const char>(t, std::strlen(t) + 1), message);
        if (ContextRecord rec = get_context_by_varid(s, varid)) {
            context_read(s, rec);
            context_write(s, rec, 0xFFFFFFFFu);
            context_write(s, rec, std::span<const char>(texts[3], std::strlen(texts[3])));
        }
    }
    for (int n = 0; n < 300; ++n)
        get_enum_by_number(s, n);
    find_enum(s, "AUTO", 1);
    return 0;
}
