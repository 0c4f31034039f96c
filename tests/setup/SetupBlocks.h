#pragma once

#include "ContextData.h"
#include "SetupFixture.h"

// The fixture blocks in a ContextData, as the wizard holds them after a download.
namespace SetupWizard {

// Points the module at three downloaded blocks (the image is written in place).
inline void useBlocks(ContextData& s, const QByteArray& context, QByteArray& eep, const QByteArray& enums)
{
    set_context_data(s, reinterpret_cast<const uint8_t*>(context.constData()));
    set_context_size(s, uint16_t(context.size()));
    set_eep_data(s, reinterpret_cast<uint8_t*>(eep.data()));
    set_eepdata_size(s, uint16_t(eep.size()));
    set_enum_data(s, reinterpret_cast<const uint8_t*>(enums.constData()));
    set_enum_size(s, uint16_t(enums.size()));
    set_enum_width(s, SetupFixture::kEnumWidth);
}

struct Fixture {
    SetupFixture::Blocks blocks;
    ContextData state;

    explicit Fixture(const SetupFixture::Values& values = known())
        : blocks(SetupFixture::build(values))
    {
        useBlocks(state, blocks.context, blocks.eep, blocks.enumTable);
    }
    static SetupFixture::Values known()
    {
        SetupFixture::Values v;
        v.address = 0xC0A8010A;
        v.password = "admin";
        v.ssid = "home";
        v.psk = "correct horse";
        v.wepKeys[0] = QByteArray("\x01\x02\x03\x04\x05", 5);
        return v;
    }
};

} // namespace SetupWizard
