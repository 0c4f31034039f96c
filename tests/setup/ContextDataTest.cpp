// The settings blocks: finding variables, reading, setting and showing them, and the bounds that
// keep appliance data inside the caller's buffers.
#include "ContextData.h"
#include "SetupBlocks.h"
#include "SetupFixture.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cstring>
#include <string>
#include <vector>

using namespace SetupWizard;

namespace {

// A hand-made context table for the cases the fixture does not hold.
struct Table {
    // use() gives the state the addresses of these vectors, so every add() and names() call has to
    // come before use(): growing a vector afterwards could move its bytes and leave the state
    // pointing at freed memory.
    std::vector<uint8_t> context;
    std::vector<uint8_t> eep;
    std::vector<uint8_t> enums;
    ContextData state;

    // Numbers go in high byte first, whatever the host's byte order: offset 314 is 0x013A, so r[2]
    // is 0x01 and r[3] is 0x3A. Bytes not set here stay zero.
    void add(char type, uint16_t offset, uint16_t varid, uint16_t min, uint16_t max)
    {
        uint8_t r[CONTEXT_RECORD_SIZE] = {};
        r[0] = uint8_t(type);
        r[2] = uint8_t(offset >> 8), r[3] = uint8_t(offset);
        r[4] = uint8_t(varid >> 8), r[5] = uint8_t(varid);
        r[8] = uint8_t(min >> 8), r[9] = uint8_t(min);
        r[10] = uint8_t(max >> 8), r[11] = uint8_t(max);
        context.insert(context.end(), r, r + CONTEXT_RECORD_SIZE);
    }
    void end() { add('z', 0, 0, 0, 0); }
    // Entries have a fixed width and are zero-padded: at width 4, "One" becomes three letters and
    // a NUL. A longer name is cut to the width and so has no NUL. With lastWithoutNul the list
    // must not be empty, because list.size() - 1 would wrap.
    void names(const std::vector<std::string>& list, uint16_t width, bool lastWithoutNul = false)
    {
        enums.assign(list.size() * width, 0);
        for (size_t i = 0; i < list.size(); ++i)
            std::memcpy(enums.data() + i * width, list[i].data(), std::min<size_t>(list[i].size(), width));
        if (lastWithoutNul)
            std::memset(enums.data() + (list.size() - 1) * width, 'A', width);
        set_enum_width(state, width);
    }
    // Starts the image at all zeros and connects the three blocks to the state. The sizes are
    // narrowed to 16 bits, so a block must stay below 65536 bytes. The enum width is not set here;
    // names() does that, and a table without names leaves an enum block of size 0.
    ContextData& use(size_t eepSize)
    {
        eep.assign(eepSize, 0);
        set_context_data(state, context.data());
        set_context_size(state, uint16_t(context.size()));
        set_eep_data(state, eep.data());
        set_eepdata_size(state, uint16_t(eep.size()));
        set_enum_data(state, enums.data());
        set_enum_size(state, uint16_t(enums.size()));
        return state;
    }
};

// The span includes the closing NUL, as strlen + 1 shows. The message buffer starts zeroed, so an
// empty result means that the call left no text, which is also the outcome for an unknown
// variable; only the code tells that from success.
std::string set(ContextData& s, uint16_t varid, const char* text, int* code)
{
    char message[CONTEXT_MESSAGE_SIZE] = {};
    *code = context_set_varid(s, varid, std::span<const char>(text, std::strlen(text) + 1), message);
    return message;
}

std::string show(const ContextData& s, uint16_t varid, size_t room = 64)
{
    std::vector<char> out(room, '#');
    if (context_show_varid(s, varid, out) < 0)
        return "<none>";
    return std::string(out.data(), strnlen(out.data(), out.size()));
}

} // namespace

// The blocks are the same bytes the simulated appliance serves; the copies under
// tests/fixtures/setup keep their layout from drifting.
TEST(SetupFixtureBlocks, MatchTheStoredFixture)
{
    SetupFixture::Values v;
    v.address = 0x7F000002;
    v.password = "admin";
    const SetupFixture::Blocks b = SetupFixture::build(v);
    // OMBREL_WRITE_FIXTURES=1 writes them anew after a deliberate change of the layout.
    const bool write = qEnvironmentVariableIsSet("OMBREL_WRITE_FIXTURES");
    // In write mode each pass ends at the continue, so such a run compares nothing; a second run
    // without the variable is needed to check the new files.
    for (const auto& [name, bytes] : {std::pair{"context.bin", b.context}, {"eep.bin", b.eep}, {"enum.bin", b.enumTable}}) {
        QFile f(QStringLiteral(OMBREL_FIXTURES_DIR "/setup/") + QLatin1String(name));
        if (write) {
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << name;
            f.write(bytes);
            continue;
        }
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name;
        EXPECT_EQ(f.readAll(), bytes) << name;
    }
}

TEST(ContextData, FixtureVariablesReadBack)
{
    Fixture f;
    ContextRecord address = get_context_by_varid(f.state, SetupFixture::VarAddress);
    ASSERT_TRUE(address);
    EXPECT_EQ(get_ctx_type(address), 'I');
    // The first octet is the highest byte of the number: 192, 168, 1, 10 are C0, A8, 01, 0A.
    EXPECT_EQ(context_read(f.state, address).number, 0xC0A8010Au);
    EXPECT_EQ(show(f.state, SetupFixture::VarAddress), "192.168.1.10");
    ContextRecord password = get_context_by_varid(f.state, SetupFixture::VarPassword);
    ASSERT_TRUE(password);
    EXPECT_STREQ(reinterpret_cast<const char*>(context_read(f.state, password).pointer), "admin");
    // Showing the password masks it, here five stars for five letters, while context_read above
    // still hands out the real text.
    EXPECT_EQ(show(f.state, SetupFixture::VarPassword), "\"*****\"");
    EXPECT_EQ(show(f.state, SetupFixture::VarSsid), "\"home\"");
    EXPECT_EQ(show(f.state, SetupFixture::VarWirelessMode), "Infrastructure");
    EXPECT_EQ(show(f.state, SetupFixture::VarComment), "\"first run\"");
    EXPECT_EQ(show(f.state, SetupFixture::VarUptimeLimit), "86400");
    // The counter is an int and is narrowed for the lookup; streaming it on failure names the
    // missing variable.
    for (int id = 258; id <= 264; ++id)
        EXPECT_TRUE(get_context_by_varid(f.state, uint16_t(id))) << id;
    for (int id = 12304; id <= 12341; ++id)
        EXPECT_TRUE(get_context_by_varid(f.state, uint16_t(id))) << id;
    // Every name the wireless pages look for is in the table, in order.
    int n = 1;
    // Entries are numbered from 1, so n starts there, and a miss gives -1 rather than 0.
    for (const QByteArray& name : SetupFixture::enumNames())
        EXPECT_EQ(find_enum(f.state, name.toStdString(), 1), n++) << name.constData();
    EXPECT_EQ(find_enum(f.state, "Nothing", 1), -1);
    EXPECT_FALSE(get_context_by_varid(f.state, 9999));
}

TEST(ContextData, SetTypedValues)
{
    // One set call with its expected code, message and displayed value. The codes belong to the
    // type: 2 is a range error for a number, but a syntax error for a counted text.
    struct Case {
        uint16_t varid;
        const char* text;
        int code;
        const char* message;
        const char* shown; // after the set; nullptr: unchanged from before
    };
    // Numbers beyond the range of an int must be refused, not wrapped into a valid value. Empty
    // text is refused for the channel as out of range, not as bad syntax. "Infrastructure" is a
    // name in the table, yet authentication refuses it because it lies outside that record's
    // entries 3 to 6. An address is read up to its fourth octet, so the ".5" in 1.2.3.4.5 is
    // ignored.
    const Case cases[] = {
        {SetupFixture::VarAddress, "192.168.1.10", 0, "", "192.168.1.10"},
        {SetupFixture::VarAddress, "10.0.0.1", 0, "", "10.0.0.1"},
        {SetupFixture::VarAddress, "192.168.1", 1, "Syntax Error.", nullptr},
        {SetupFixture::VarAddress, "1.2.3.256", 2, "Out of range.", nullptr},
        {SetupFixture::VarAddress, "1..2.3.4", 1, "Syntax Error.", nullptr},
        {SetupFixture::VarAddress, "1.2.3.4.5", 0, "", "1.2.3.4"},
        {SetupFixture::VarAddress, "99999999999999999999.1.1.1", 2, "Out of range.", nullptr},
        // Channel: B from 1 to 13.
        {SetupFixture::VarChannel, "14", 2, "Out of range.", nullptr},
        {SetupFixture::VarChannel, "0x0d", 0, "", "13"},
        {SetupFixture::VarChannel, "$D", 0, "", "13"},
        {SetupFixture::VarChannel, "-1", 2, "Out of range.", nullptr},
        {SetupFixture::VarChannel, "", 2, "Out of range.", nullptr},
        {SetupFixture::VarChannel, "0xFFFFFFFFFFFF", 2, "Out of range.", nullptr},
        {SetupFixture::VarChannel, "-99999999999999", 2, "Out of range.", nullptr},
        // Authentication: N from "Open" (3) to "WPA2" (6), case-sensitive.
        {SetupFixture::VarAuthentication, "WPA", 0, "", "WPA"},
        {SetupFixture::VarAuthentication, "wpa", 4, "No such selection.", nullptr},
        {SetupFixture::VarAuthentication, "AES", 4, "No such selection.", nullptr},
        {SetupFixture::VarAuthentication, "Infrastructure", 4, "No such selection.", nullptr},
        {SetupFixture::VarWirelessMode, "Ad Hoc", 0, "", "Ad Hoc"},
        // W from 576 to 1500, L up to 65535.
        {12322, "1400", 0, "", "1400"},
        {12322, "100", 2, "Out of range.", nullptr},
        {SetupFixture::VarUptimeLimit, "70000", 2, "Out of range.", nullptr},
        // P of maximum 32: escapes decoded.
        {SetupFixture::VarComment, "\"a\\tb\\x41\\\"\"", 0, "", "\"a\\tbA\\\"\""},
    };
    for (const Case& c : cases) {
        // A new fixture for each case keeps one set from affecting the next, and makes the value
        // read before the call the untouched starting value.
        Fixture f;
        const std::string before = show(f.state, c.varid);
        int code = -9;
        EXPECT_EQ(set(f.state, c.varid, c.text, &code), c.message) << c.varid << " " << c.text;
        EXPECT_EQ(code, c.code) << c.varid << " " << c.text;
        // For a refused text the expected value is the one read before the call, which proves that
        // an error leaves the stored setting alone.
        EXPECT_EQ(show(f.state, c.varid), c.shown ? std::string(c.shown) : before) << c.varid << " " << c.text;
    }
    // The stored bytes of an address, first octet first; N stores the entry minus the minimum.
    Fixture f;
    int code = 0;
    set(f.state, SetupFixture::VarAddress, "192.168.1.10", &code);
    // The offset comes from the record, so the check looks at the raw image where the module
    // itself would write.
    const uint16_t off = get_ctx_offset(get_context_by_varid(f.state, SetupFixture::VarAddress));
    EXPECT_EQ(f.blocks.eep.mid(off, 4), QByteArray("\xC0\xA8\x01\x0A", 4));
    set(f.state, SetupFixture::VarAuthentication, "WPA", &code);
    // The minimum is 3 and the stored number is 2, so the entry is 3 + 2 = 5, one before "WPA2" at
    // 6.
    EXPECT_EQ(context_read(f.state, get_context_by_varid(f.state, SetupFixture::VarAuthentication)).number, 2u);
    EXPECT_EQ(set(f.state, 4242, "1", &code), "");
    EXPECT_EQ(code, -1);
}

TEST(ContextData, CountedAndFixedTexts)
{
    // The four values lie end to end: bytes 0 to 7, 8 to 13, 14 to 313, then 314. A write past its
    // own maximum would therefore land in its neighbour.
    Table t;
    t.add('P', 0, 1, 0, 8);
    t.add('E', 8, 2, 0, 6);
    t.add('P', 14, 3, 0, 300);
    t.add('E', 314, 4, 0, 0);
    t.end();
    ContextData& s = t.use(400);
    int code = 0;
    // The maximum of a counted text includes its length byte, so 8 leaves room for seven
    // characters. The eighth is refused with code 3 and not cut off.
    EXPECT_EQ(set(s, 1, "\"1234567\"", &code), "");
    EXPECT_EQ(t.eep[0], 7);
    EXPECT_EQ(set(s, 1, "\"12345678\"", &code), "String too long.");
    EXPECT_EQ(code, 3);
    EXPECT_EQ(set(s, 1, "\"abc", &code), "Syntax error.");
    EXPECT_EQ(code, 2);
    // Quotes are optional on input, but an opening quote must be closed, as the call before shows.
    // The display adds them in either case.
    EXPECT_EQ(set(s, 1, "plain", &code), "");
    EXPECT_EQ(show(s, 1), "\"plain\"");

    // E takes exactly maximum bytes of the caller's buffer, zero-padded past a short one.
    std::memset(t.eep.data() + 8, 0x55, 6);
    // The zero in the middle shows that the length of the span counts, not the first NUL; a copy
    // that stopped there would lose the 2.
    const char key[3] = {'\x01', '\x00', '\x02'};
    char message[CONTEXT_MESSAGE_SIZE];
    EXPECT_EQ(context_set_varid(s, 2, key, message), 0);
    EXPECT_EQ(std::vector<uint8_t>(t.eep.begin() + 8, t.eep.begin() + 14), (std::vector<uint8_t>{1, 0, 2, 0, 0, 0}));

    // A length byte holds 255 characters whatever the maximum claims.
    const std::string longText(280, 'x');
    // 280 characters would fit the claimed maximum of 300, so it is the one-byte length that
    // refuses them. context_write below accepts the same text and cuts it to 255.
    EXPECT_EQ(set(s, 3, longText.c_str(), &code), "String too long.");
    EXPECT_TRUE(context_write(s, get_context_by_varid(s, 3), std::span<const char>(longText.data(), longText.size())));
    EXPECT_EQ(t.eep[14], 255);

    // Maximum 0 copies nothing (maximum − 1 would wrap).
    EXPECT_FALSE(context_write(s, get_context_by_varid(s, 4), std::span<const char>("abc", 4)));
    EXPECT_EQ(t.eep[314], 0);
    // Unlike the set above, which used all six bytes, context_write keeps the last one for a NUL,
    // so eight letters are cut to five. The string comparison reads up to that NUL.
    EXPECT_TRUE(context_write(s, get_context_by_varid(s, 2), std::span<const char>("abcdefgh", 9)));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(t.eep.data() + 8)), "abcde");
}

TEST(ContextData, TableSearchAndHostileRecords)
{
    {
        // The record added after the end mark lies inside the context size, so only the mark can
        // stop the search before it.
        Table t;
        t.end();
        t.add('B', 0, 7, 0, 9);
        EXPECT_FALSE(get_context_by_varid(t.use(8), 7)); // the table starts with its end
    }
    {
        Table t;
        // With a duplicate number the earlier record wins; the offsets 0 and 1 tell the two apart.
        t.add('B', 0, 7, 0, 9);
        t.add('B', 1, 7, 0, 9);
        t.end();
        ContextData& s = t.use(8);
        EXPECT_EQ(get_ctx_offset(get_context_by_varid(s, 7)), 0); // the first of two
    }
    // Values past the image count as absent: offset, width by type, text maximum.
    Table t;
    t.add('L', 6, 1, 0, 9);     // 6 + 4 > 8
    t.add('E', 4, 2, 0, 200);   // 4 + 200 > 8
    t.add('B', 0xFFFF, 3, 0, 9);
    t.add('W', 6, 4, 0, 9);     // exactly fits
    t.add('P', 2, 5, 0, 7);     // 2 + 7 > 8
    // One byte at offset 7 is the last that fits: 7 + 1 = 8. This record therefore stays usable,
    // as does number 4.
    t.add('N', 7, 6, 1, 3);
    t.add('P', 8, 7, 0, 0);     // a counted text has its length byte even at maximum 0
    t.end();
    // The names take 3 * 4 = 12 bytes, and the third entry is overwritten with four 'A's. "Three"
    // is thus not in the table, which the refused selection further down relies on.
    t.names({"One", "Two", "Three"}, 4, true);
    ContextData& s = t.use(8);
    int code = 0;
    // These are the records that do not fit. Each must look the same as an unknown number to
    // lookup, set and show alike.
    for (uint16_t id : {1, 2, 3, 5, 7}) {
        EXPECT_FALSE(get_context_by_varid(s, id)) << id;
        EXPECT_EQ(set(s, id, "1", &code), "") << id;
        EXPECT_EQ(code, -1) << id;
        EXPECT_EQ(show(s, id), "<none>") << id;
    }
    EXPECT_TRUE(get_context_by_varid(s, 4));
    // All eight bytes are still zero, so none of the refused sets wrote part of a value before
    // giving up.
    EXPECT_EQ(std::vector<uint8_t>(t.eep.begin(), t.eep.end()), std::vector<uint8_t>(8, 0));
    // The last name lacks its NUL: it stops at its entry, which is the table's end.
    EXPECT_EQ(get_enum_by_number(s, 3), std::optional<std::string_view>("AAAA"));
    // Valid numbers are 1 to 3; both neighbours must give no name instead of reading outside the
    // table.
    EXPECT_FALSE(get_enum_by_number(s, 4));
    EXPECT_FALSE(get_enum_by_number(s, 0));
    EXPECT_EQ(find_enum(s, "AAAA", 1), 3);
    // The whole name has to match: four equal letters are not enough when the text has a fifth.
    EXPECT_EQ(find_enum(s, "AAAAA", 1), -1);
    EXPECT_EQ(set(s, 6, "Three", &code), "No such selection.");
    // "Two" is entry 2 and the minimum is 1, so the image holds 1 and the display adds the minimum
    // back.
    EXPECT_EQ(set(s, 6, "Two", &code), "");
    EXPECT_EQ(show(s, 6), "Two");
    // A table with no width or a short context ends every search.
    set_enum_width(s, 0);
    EXPECT_EQ(find_enum(s, "One", 1), -1);
    set_context_size(s, 15);
    EXPECT_FALSE(get_context_by_varid(s, 4));
    // Output is cut to the caller's buffer and always ended.
    set_context_size(s, uint16_t(t.context.size()));
    // The record allows at most 9, yet 65535 is stored: context_write does not apply the range
    // that context_set_varid enforces. The context size had to be restored first for the lookup to
    // find the record.
    context_write(s, get_context_by_varid(s, 4), 65535);
    // Three bytes hold two digits and the NUL; one byte holds just the NUL.
    EXPECT_EQ(show(s, 4, 3), "65");
    EXPECT_EQ(show(s, 4, 1), "");
}

TEST(ContextData, Conversions)
{
    char out[32];
    // The return value is the length without the NUL.
    EXPECT_EQ(iptoa(0, out), 7u);
    EXPECT_STREQ(out, "0.0.0.0");
    iptoa(0xC0A8010A, out);
    EXPECT_STREQ(out, "192.168.1.10");
    const uint8_t mac[6] = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    EXPECT_EQ(mactoa(mac, out), 17u);
    EXPECT_STREQ(out, "00:1B:2C:3D:4E:5F");
    char small[5];
    // Five bytes take four characters and the NUL. The result is the length really written, not
    // the 12 that the full address needs.
    EXPECT_EQ(iptoa(0xC0A8010A, small), 4u);
    EXPECT_STREQ(small, "192.");

    int v = 0;
    // The return value points at the first character not used. Sign and hex prefix combine: 0x1f
    // is 31, so the value is -31.
    EXPECT_STREQ(ctx_strval("-0x1fz", &v), "z");
    EXPECT_EQ(v, -31);
    // 4294967296 is 2 to the power of 32 and would wrap to 0 in 32 bits; it is held at the largest
    // int instead.
    ctx_strval("4294967296", &v);
    EXPECT_EQ(v, INT32_MAX);
    char c = 0;
    // At most two hex digits belong to the escape. The B is a hex digit too, but is left over, and
    // 0x4A is 'J'.
    EXPECT_STREQ(ctx_stoc("\\x4aB", &c), "B");
    EXPECT_EQ(c, 'J');
    EXPECT_STREQ(ctx_stoc("\\n", &c), "");
    EXPECT_EQ(c, '\n');
    // Without a hex digit the x stands for itself. A lone backslash at the end is likewise kept,
    // and the result must not step past the NUL.
    EXPECT_STREQ(ctx_stoc("\\xg", &c), "g");
    EXPECT_EQ(c, 'x');
    EXPECT_STREQ(ctx_stoc("\\", &c), "");
    EXPECT_EQ(c, '\\');
    const struct {
        char c;
        const char* shown;
    } shown[] = {{'a', "a"}, {'"', "\\\""}, {'\\', "\\\\"}, {'\r', "\\r"}, {'\x01', "\\x01"}, {'\xFF', "\\xFF"}};
    for (const auto& s : shown) {
        // The string is built from the returned length, so leftovers of a longer earlier result in
        // out cannot reach the comparison.
        const size_t n = ctx_show_ascii(s.c, out);
        EXPECT_EQ(std::string(out, n), s.shown);
    }
    // The conversion runs before the string constructor reads out, since arguments are evaluated
    // before the call; the same holds for the lines below.
    EXPECT_EQ(std::string(out, wtox(0xBEEF, out)), "BEEF");
    EXPECT_EQ(std::string(out, dtox(0x1234ABCD, out)), "1234ABCD");
    EXPECT_EQ(std::string(out, wtob(0x8001, out)), "1000000000000001");
    EXPECT_EQ(std::string(out, dtoa(4294967295u, out)), "4294967295");
    EXPECT_EQ(std::string(out, wtoa(0, out)), "0");
    uint16_t w = 0;
    // 70000 cut to 16 bits would be 4464; the expected value is the limit.
    atow("70000", &w);
    EXPECT_EQ(w, 65535);
    EXPECT_EQ(bswap(0x1234), 0x3412);
    EXPECT_EQ(wswap(0x12345678u), 0x78563412u);
    EXPECT_STREQ(skip_space(" \t x"), "x");
    EXPECT_STREQ(skip_string("ab c"), " c");
}
