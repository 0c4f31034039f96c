// The wireless pages' logic: the scan list, key checks, and what a scanned network writes.
#include "WirelessSettings.h"

#include "SetupBlocks.h"
#include "TestBytes.h"

#include <gtest/gtest.h>

using namespace SetupWizard;

namespace {

// Builds one scan-list record: the mode in byte 1, the name from byte 2 on, the encryption code in
// byte 41 and the channel in byte 46, with zeros elsewhere. The default of 49 is the smallest size
// that ScanList sees accepted; 48 is refused there.
QByteArray entry(const QByteArray& name, uint8_t encryption, uint8_t mode = 1, uint8_t channel = 6, int size = 49)
{
    QByteArray e(size, '\0');
    e[1] = char(mode);
    // As many bytes are replaced as are put in, so the record keeps its size and the later fields
    // stay in place. A name of 40 bytes is cut to 33, which fills bytes 2 to 34 and leaves no NUL
    // within them.
    e.replace(2, int(qMin<qsizetype>(name.size(), 33)), name.left(33));
    if (size > 41)
        e[41] = char(encryption);
    if (size > 46)
        e[46] = char(channel);
    return e;
}

// Returns the stored bytes over the variable's whole width, padding included, so a test can also
// see what follows a short value.
QByteArray valueOf(Fixture& f, uint16_t varid)
{
    ContextRecord rec = get_context_by_varid(f.state, varid);
    return f.blocks.eep.mid(get_ctx_offset(rec), int(context_value_width(rec)));
}

} // namespace

// Each list starts with two bytes, the number of entries and the size of one entry, followed by
// the entries themselves.
TEST(WirelessSettings, ScanList)
{
    const struct {
        const char* what;
        // The size in the header is the step from entry to entry: with 60, the second name is read
        // at 2 + 60 + 2 = 64. The cut list has 81 bytes, the header, one whole entry and 30 bytes
        // of the next; the whole entry is kept and the call still succeeds. An entry with an empty
        // name is left out, so a count of 3 gives two networks.
        QByteArray list;
        bool ok;
        QStringList names;
    } cases[] = {
        {"three with an empty name", bytes({3, 49}) + entry("home", 1) + entry("", 2) + entry("cafe", 5), true,
         {"home", "cafe"}},
        {"cut in the second entry", (bytes({3, 49}) + entry("home", 1) + entry("cafe", 5)).left(2 + 49 + 30), true,
         {"home"}},
        {"larger entries", bytes({2, 60}) + entry("a", 1, 1, 6, 60) + entry("b", 1, 1, 6, 60), true, {"a", "b"}},
        {"entry size 48", bytes({1, 48}) + entry("home", 1, 1, 6, 48), false, {}},
        {"no header", bytes({1}), false, {}},
        {"name of 33 bytes without NUL", bytes({1, 49}) + entry(QByteArray(40, 'n'), 1), true,
         {QString(33, QLatin1Char('n'))}},
    };
    for (const auto& c : cases) {
        QList<WLNetworkEntry> networks;
        EXPECT_EQ(_analyzeWNetworkData(reinterpret_cast<const uint8_t*>(c.list.constData()), int(c.list.size()), &networks),
                  c.ok)
            << c.what;
        QStringList names;
        for (const WLNetworkEntry& n : networks)
            names.append(n.essid);
        // Checked for the refused lists too, which must leave no networks behind.
        EXPECT_EQ(names, c.names) << c.what;
    }
}

TEST(WirelessSettings, KeyChecks)
{
    Fixture f; // 12341: 0 to 65
    const struct {
        uint8_t encryption;
        QString key;
        // The length of an accepted key, or 0 for a refused one. WEP takes 5 or 13 characters, or
        // 10 or 26 hexadecimal digits; WPA takes 63 characters as text, but 64 only when all are
        // hexadecimal digits.
        int want;
    } cases[] = {
        {WL_WEP, QStringLiteral("abcde"), 5},
        {WL_WEP, QStringLiteral("abcdefghijklm"), 13},
        {WL_WEP, QStringLiteral("0123456789"), 10},
        {WL_WEP, QStringLiteral("012345678g"), 0},
        {WL_WEP, QString(26, QLatin1Char('F')), 26},
        {WL_WEP, QStringLiteral("abcdef"), 0},
        {WL_WPA2_AES, QString(63, QLatin1Char('~')), 63},
        {WL_WPA_AES, QString(64, QLatin1Char('a')), 64},
        {WL_WPA_AES, QString(63, QLatin1Char('a')) + QLatin1Char('x'), 0},
        {WL_WPA_TKIP, QString(65, QLatin1Char('a')), 0},
        {WL_OPEN, QStringLiteral("abcde"), 0},
        {9, QStringLiteral("abcde"), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_isValidWirelessKey(f.state, c.encryption, c.key), c.want) << int(c.encryption) << " " << c.key.toStdString();

    // WEP keys: hexadecimal digits as bytes, ASCII as text; the option must match the length.
    EXPECT_TRUE(_saveWEPKeyByVarID(f.state, 12314, QStringLiteral("0a1B2c3D4e"), 1));
    // The variable is 14 bytes wide: ten digits give 5 bytes and the other 9 are zeros. A
    // 13-character key leaves one zero.
    EXPECT_EQ(valueOf(f, 12314), QByteArray::fromHex("0a1b2c3d4e") + QByteArray(9, '\0'));
    EXPECT_TRUE(_saveWEPKeyByVarID(f.state, 12315, QStringLiteral("abcdefghijklm"), 2));
    EXPECT_EQ(valueOf(f, 12315), QByteArray("abcdefghijklm") + QByteArray(1, '\0'));
    // Option 1 goes with 5-byte keys and option 2 with 13-byte keys, so each of these is refused
    // for its length or, in the last, for the "g" among its digits.
    EXPECT_FALSE(_saveWEPKeyByVarID(f.state, 12315, QStringLiteral("abcdefghijklm"), 1));
    EXPECT_FALSE(_saveWEPKeyByVarID(f.state, 12315, QStringLiteral("abcde"), 2));
    EXPECT_FALSE(_saveWEPKeyByVarID(f.state, 12315, QStringLiteral("012345678g"), 1));

    // A key variable narrower than the 14 bytes the conversions may write still gets only its own.
    SetupFixture::Values narrow = Fixture::known();
    Fixture g(narrow);
    QByteArray context = g.blocks.context;
    ContextRecord rec = get_context_by_varid(g.state, 12313);
    // The record is a pointer into the context block, so the difference is its position there,
    // which also holds in the copy changed next.
    const int at = int(rec - reinterpret_cast<const uint8_t*>(g.blocks.context.constData()));
    context[at + 11] = 5; // maximum 5
    useBlocks(g.state, context, g.blocks.eep, g.blocks.enumTable);
    // The 9 bytes that belonged to the 14-byte key and now lie beyond its 5. The old record still
    // serves for the offset, as only the maximum was changed, and only in the copy.
    const QByteArray after = g.blocks.eep.mid(get_ctx_offset(rec) + 5, 9);
    EXPECT_TRUE(_saveWEPKeyByVarID(g.state, 12313, QStringLiteral("abcde"), 1));
    EXPECT_FALSE(_saveWEPKeyByVarID(g.state, 12313, QStringLiteral("abcdefghijklm"), 2));
    EXPECT_EQ(g.blocks.eep.mid(get_ctx_offset(rec) + 5, 9), after); // the next variable untouched
}

// The return value is 0 on success, otherwise the number of the variable that could not be set, as
// the index and name cases further down show.
TEST(WirelessSettings, ScannedNetworkWritesItsSettings)
{
    // Encryption code → authentication (12307, min "Open" = 3) and cipher bytes.
    const struct {
        uint8_t code;
        const char* key;
        // With the minimum 3, WPA2 is entry 6 and is stored as 6 − 3 = 3; WPA is entry 5, stored
        // as 2.
        uint8_t auth;      // stored byte: entry − minimum
        uint16_t cipherVar;
        uint8_t cipher;
    } cases[] = {
        {WL_OPEN, "", 0, 12336, 0},                    // Open, OFF
        {WL_WEP, "abcde", 0, 12336, 1},                // Open, ON
        {WL_WPA_AES, "passphrase-1", 2, 12340, 0},     // WPA, AES
        {WL_WPA_TKIP, "passphrase-1", 2, 12340, 1},    // WPA, TKIP
        {WL_WPA2_AES, "passphrase-1", 3, 12340, 0},    // WPA2, AES
        {WL_WPA2_AUTO, "passphrase-1", 3, 12340, 2},   // WPA2, AUTO
    };
    for (const auto& c : cases) {
        // A new fixture for each case, so that no setting written by the one before can satisfy
        // the checks.
        Fixture f;
        WLNetworkEntry n;
        n.essid = QStringLiteral("cafe");
        n.encryption = c.code;
        ASSERT_EQ(_setWirelessConfigFromAP(f.state, n, QString::fromLatin1(c.key)), 0) << int(c.code);
        EXPECT_EQ(valueOf(f, 12307), QByteArray(1, char(c.auth))) << int(c.code);
        EXPECT_EQ(valueOf(f, c.cipherVar), QByteArray(1, char(c.cipher))) << int(c.code);
        // The length is given because a plain literal would end at the NUL, and the NUL after the
        // name is part of the check.
        EXPECT_EQ(valueOf(f, 12305).left(5), QByteArray("cafe\0", 5)) << int(c.code);
        if (c.code >= WL_WPA_AES) {
            EXPECT_EQ(valueOf(f, 12341).left(13), QByteArray("passphrase-1\0", 13));
        }
    }

    // Ad hoc: mode and channel; a 26-digit WEP key lands in the key the index names, 128-bit.
    Fixture f;
    // Index 2 counts from 0, so the key goes to 12313 + 2 = 12315.
    ASSERT_TRUE(_saveEEPDataByVarID(f.state, 12312, 2));
    WLNetworkEntry adhoc;
    adhoc.essid = QStringLiteral("party");
    adhoc.mode = WL_MODE_ADHOC;
    adhoc.channel = 11;
    adhoc.encryption = WL_WEP;
    const QString key = QStringLiteral("00112233445566778899aabbcc");
    ASSERT_EQ(_setWirelessConfigFromAP(f.state, adhoc, key), 0);
    // Ad hoc is entry 2 of the mode, as the lookup at the end shows, and is stored as 1.
    EXPECT_EQ(valueOf(f, 12304), QByteArray(1, '\1'));
    EXPECT_EQ(valueOf(f, 12306), QByteArray(1, '\x0b'));
    EXPECT_EQ(valueOf(f, 12315).left(13), QByteArray::fromHex(key.toLatin1()));
    EXPECT_EQ(valueOf(f, 12337), QByteArray(1, '\1'));
    EXPECT_FALSE(_saveEEPDataByVarID(f.state, 12306, 14));

    // An index the appliance reports above 3 writes nothing past the four keys.
    Fixture bad;
    ContextRecord index = get_context_by_varid(bad.state, 12312);
    // Written straight into the image, without the saving function. Index 4 would lead to 12313 +
    // 4 = 12317, the variable after the four keys.
    bad.blocks.eep[get_ctx_offset(index)] = 4;
    const QByteArray before = bad.blocks.eep;
    WLNetworkEntry wep;
    wep.essid = QStringLiteral("x");
    wep.encryption = WL_WEP;
    EXPECT_EQ(_setWirelessConfigFromAP(bad.state, wep, QStringLiteral("abcde")), 12312);
    // Compares from 12317 to the end of the image only; settings before it are not covered by this
    // check.
    EXPECT_EQ(bad.blocks.eep.mid(get_ctx_offset(get_context_by_varid(bad.state, 12317))),
              before.mid(get_ctx_offset(get_context_by_varid(bad.state, 12317))));
    // Lookups that find nothing.
    Fixture g;
    EXPECT_EQ(_findWLNetKeylenEnumNumber(g.state, 7), WL_NOT_FOUND);
    uint16_t alg = 0, enc = 0;
    // Both results are set even when no encryption matches, so a caller has to compare them with
    // WL_NOT_FOUND before using them.
    _findWLNet(g.state, 7, &alg, &enc);
    EXPECT_EQ(alg, WL_NOT_FOUND);
    EXPECT_EQ(enc, WL_NOT_FOUND);
    EXPECT_EQ(_findWLNetModeEnumNumber(g.state, WL_MODE_ADHOC), 2);
    EXPECT_EQ(_findWLNetModeEnumNumber(g.state, 1), 1);
}

// A listed name goes back byte for byte, whatever its characters; one that cannot fit is refused
// and names the name's variable.
TEST(WirelessSettings, AListedNameGoesBackAsListed)
{
    const QByteArray cafe = QByteArray("Caf\xc3\xa9 \"50%\"");
    // A lone byte E9 is not valid UTF-8, so this name would not survive a conversion to text and
    // back; it has to travel in essidBytes.
    const QByteArray latin1 = QByteArray("Caf\xe9");
    QList<WLNetworkEntry> networks;
    const QByteArray list = bytes({2, 49}) + entry(cafe, WL_OPEN) + entry(latin1, WL_OPEN);
    ASSERT_TRUE(_analyzeWNetworkData(reinterpret_cast<const uint8_t*>(list.constData()), int(list.size()), &networks));
    ASSERT_EQ(networks.size(), 2);
    EXPECT_EQ(networks[0].essid, QString::fromUtf8("Café \"50%\""));
    for (const WLNetworkEntry& n : networks) {
        Fixture f;
        ASSERT_EQ(_setWirelessConfigFromAP(f.state, n, QString()), 0) << n.essidBytes.toHex().constData();
        // One byte more than the name is read, to see that the NUL directly follows it.
        EXPECT_EQ(valueOf(f, 12305).left(n.essidBytes.size() + 1), n.essidBytes + '\0');
    }
    Fixture f;
    // The name's variable holds 33 bytes with the closing NUL, so 32 is the longest name. A NUL
    // inside is refused as well, since the stored name would end there, at "a".
    EXPECT_FALSE(setListedTextVariable(f.state, 12305, QByteArray(33, 'n'))); // no room for the end
    EXPECT_TRUE(setListedTextVariable(f.state, 12305, QByteArray(32, 'n')));
    EXPECT_FALSE(setListedTextVariable(f.state, 12305, QByteArray("a\0b", 3)));
    EXPECT_FALSE(setListedTextVariable(f.state, 12306, "6")); // not a text
    // Only the text is set here, with no listed bytes to fall back on, and text outside ASCII is
    // refused rather than stored changed.
    WLNetworkEntry typed;
    typed.essid = QString::fromUtf8("Café");
    EXPECT_EQ(_setWirelessConfigFromAP(f.state, typed, QString()), 12305);
}
