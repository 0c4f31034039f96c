// The page of wireless settings entered by hand, over the fixture's downloaded blocks.
#include "WirelessDetailPage.h"

#include "QNTextField.h"
#include "SetupBlocks.h"
#include "WirelessSettings.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QStandardItemModel>

using namespace SetupWizard;
using namespace SetupFixture;

namespace {

bool itemEnabled(QComboBox* box, const QString& title)
{
    const int i = box->findText(title);
    return i >= 0 && static_cast<QStandardItemModel*>(box->model())->item(i)->isEnabled();
}

// The user picks title from the pop-up (its action runs).
void choose(QComboBox* box, const QString& title)
{
    const int i = box->findText(title);
    ASSERT_GE(i, 0) << title.toStdString();
    box->setCurrentIndex(i);
    emit box->activated(i);
}

QByteArray textOf(Fixture& f, uint16_t varid)
{
    return readText(f.blocks.context, f.blocks.eep, varid).value_or("?");
}

uint32_t numberOf(Fixture& f, uint16_t varid)
{
    return readNumber(f.blocks.context, f.blocks.eep, varid).value_or(0xFFFFFFFF);
}

struct PageFixture {
    explicit PageFixture(const Values& values = Fixture::known()) : f(values)
    {
        page.setContext(&f.state);
        page._loadWirelessConfig();
    }
    Fixture f;
    WirelessDetailPage page;
};

} // namespace

TEST(WirelessDetailPage, LoadsTheImageIntoTheControls)
{
    Values v = Fixture::known();
    v.authentication = EnumWpa2;
    v.wpaCipher = EnumAuto;
    v.wepKeyIndex = 2;
    v.wepKeys[2] = "abcde";
    PageFixture p(v);
    WirelessDetailPage& page = p.page;
    EXPECT_EQ(page.mode->currentText(), QStringLiteral("Infrastructure"));
    EXPECT_EQ(page.mode->count(), 2);
    EXPECT_EQ(page.ssid->text(), QStringLiteral("home"));
    EXPECT_EQ(page.ssid->maxLength(), 32);
    EXPECT_EQ(page.channel->text(), QStringLiteral("6"));
    EXPECT_FALSE(page.channel->isEnabled());
    EXPECT_EQ(page.authAlg->currentText(), QStringLiteral("WPA2"));
    EXPECT_EQ(page.currentSubTab(), QStringLiteral("WPA"));
    EXPECT_EQ(page.encMode->currentText(), QStringLiteral("AUTO"));
    EXPECT_FALSE(itemEnabled(page.encMode, QStringLiteral("TKIP")));
    // The key index pop-up holds the numbers of its bounds; the key shown is the chosen one's.
    EXPECT_EQ(page.keyIndex->count(), 4);
    EXPECT_EQ(page.keyIndex->currentText(), QStringLiteral("2"));
    EXPECT_EQ(page.wepKey->text(), QStringLiteral("abcde"));

    // Secrets are hidden until "Show" is checked.
    EXPECT_EQ(page.psk->text(), QStringLiteral("correct horse"));
    for (auto [field, show] : {std::pair{page.psk, page.pskShow}, std::pair{page.wepKey, page.wepKeyShow}}) {
        EXPECT_EQ(field->echoMode(), QLineEdit::Password);
        show->setChecked(true);
        EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
        show->setChecked(false);
        EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    }
}

// Ad hoc has no Shared nor WPA: the selection moves off them and the WEP settings show.
TEST(WirelessDetailPage, AdHocDisablesSharedAndWpa)
{
    for (uint8_t auth : {EnumOpen, EnumShared, EnumWpa, EnumWpa2}) {
        Values v = Fixture::known();
        v.authentication = auth;
        PageFixture p(v);
        WirelessDetailPage& page = p.page;
        choose(page.mode, QStringLiteral("Ad Hoc"));
        EXPECT_TRUE(page.channel->isEnabled()) << int(auth);
        EXPECT_EQ(page.authAlg->currentText(), QStringLiteral("Open")) << int(auth);
        EXPECT_EQ(page.currentSubTab(), QStringLiteral("WEP")) << int(auth);
        for (const char* title : {"Shared", "WPA", "WPA2"})
            EXPECT_FALSE(itemEnabled(page.authAlg, QString::fromLatin1(title))) << title;
        EXPECT_TRUE(itemEnabled(page.useWEP, QStringLiteral("OFF")));

        choose(page.mode, QStringLiteral("Infrastructure"));
        EXPECT_FALSE(page.channel->isEnabled());
        for (const char* title : {"Shared", "WPA", "WPA2"})
            EXPECT_TRUE(itemEnabled(page.authAlg, QString::fromLatin1(title))) << title;
    }
}

TEST(WirelessDetailPage, AuthenticationDecidesTheKeyControls)
{
    const struct {
        const char* auth;
        const char* subTab;
        bool offEnabled;
        bool tkipEnabled;
        bool keyEnabled; // with the WEP pop-up as the fixture has it (OFF) or as it moved
    } cases[] = {
        {"Open", "WEP", true, true, false},
        {"Shared", "WEP", false, true, true},
        {"WPA", "WPA", true, true, false},
        {"WPA2", "WPA", true, false, false},
    };
    for (const auto& c : cases) {
        PageFixture p;
        WirelessDetailPage& page = p.page;
        choose(page.authAlg, QString::fromLatin1(c.auth));
        EXPECT_EQ(page.currentSubTab(), QString::fromLatin1(c.subTab)) << c.auth;
        EXPECT_EQ(itemEnabled(page.useWEP, QStringLiteral("OFF")), c.offEnabled) << c.auth;
        EXPECT_EQ(itemEnabled(page.encMode, QStringLiteral("TKIP")), c.tkipEnabled) << c.auth;
        EXPECT_EQ(page.wepKey->isEnabled(), c.keyEnabled) << c.auth;
    }
    // Shared with OFF chosen: OFF gives way to ON.
    PageFixture p;
    choose(p.page.authAlg, QStringLiteral("Shared"));
    EXPECT_EQ(p.page.useWEP->currentText(), QStringLiteral("ON"));
    EXPECT_TRUE(p.page.keyIndex->isEnabled());
}

TEST(WirelessDetailPage, SavesEachAuthentication)
{
    // WPA2 with its cipher and key.
    {
        PageFixture p;
        WirelessDetailPage& page = p.page;
        page.ssid->setText(QStringLiteral("upstairs"));
        choose(page.authAlg, QStringLiteral("WPA2"));
        choose(page.encMode, QStringLiteral("AES"));
        page.psk->setText(QStringLiteral("a long enough key"));
        EXPECT_EQ(page.applySettings(), 0);
        EXPECT_EQ(textOf(p.f, VarSsid), "upstairs");
        EXPECT_EQ(numberOf(p.f, VarAuthentication), uint32_t(EnumWpa2 - EnumOpen));
        EXPECT_EQ(numberOf(p.f, VarWpaCipher), uint32_t(EnumAes - EnumAes));
        EXPECT_EQ(textOf(p.f, VarPsk), "a long enough key");
    }
    // WEP on, 128-bit, key index 3: 26 hexadecimal digits become 13 bytes in the fourth key.
    {
        PageFixture p;
        WirelessDetailPage& page = p.page;
        choose(page.useWEP, QStringLiteral("ON"));
        choose(page.keySize, QStringLiteral("128bit"));
        choose(page.keyIndex, QStringLiteral("3"));
        page.wepKey->setText(QStringLiteral("00112233445566778899aabbcc"));
        EXPECT_EQ(page.applySettings(), 0);
        EXPECT_EQ(numberOf(p.f, VarWepKeyIndex), 3u);
        EXPECT_EQ(numberOf(p.f, VarWep), uint32_t(EnumOn - EnumOff));
        const ContextRecord rec = get_context_by_varid(p.f.state, VarWepKey4);
        EXPECT_EQ(p.f.blocks.eep.mid(get_ctx_offset(rec), 13), QByteArray::fromHex("00112233445566778899aabbcc"));
    }
}

// A failing setting leaves the image as it was, the SSID written before it included.
TEST(WirelessDetailPage, FailureRollsBackTheImage)
{
    const struct {
        const char* what;
        std::function<void(WirelessDetailPage&)> edit;
        uint16_t failed;
    } cases[] = {
        {"channel out of range", [](WirelessDetailPage& page) { choose(page.mode, QStringLiteral("Ad Hoc")); page.channel->setText(QStringLiteral("99")); }, VarChannel},
        {"channel empty", [](WirelessDetailPage& page) { choose(page.mode, QStringLiteral("Ad Hoc")); page.channel->clear(); }, VarChannel},
        {"13 characters for a 64-bit key",
         [](WirelessDetailPage& page) {
             choose(page.useWEP, QStringLiteral("ON"));
             choose(page.keySize, QStringLiteral("64bit"));
             page.wepKey->setText(QStringLiteral("thirteen-char"));
         },
         VarWepKey1},
        {"64 characters, not hexadecimal",
         [](WirelessDetailPage& page) {
             choose(page.authAlg, QStringLiteral("WPA"));
             page.psk->setText(QString(64, QLatin1Char('k')));
         },
         VarPsk},
    };
    for (const auto& c : cases) {
        PageFixture p;
        const QByteArray before = p.f.blocks.eep;
        p.page.ssid->setText(QStringLiteral("changed"));
        c.edit(p.page);
        EXPECT_EQ(p.page.applySettings(), c.failed) << c.what;
        EXPECT_EQ(p.f.blocks.eep, before) << c.what;
        // Without the copy the SSID would have stayed.
        EXPECT_EQ(p.page._setWirelessConfigFromWindow(), c.failed) << c.what;
        EXPECT_EQ(textOf(p.f, VarSsid), "changed") << c.what;
    }
}

// A stored key is shown so that the page saved without retyping it keeps its bytes: as typed
// when they are printable, else as hexadecimal digits (a first byte 00 included). A key the
// conversion cannot carry is refused, never stored as zeros.
TEST(WirelessDetailPage, StoredWepKeySavedUnchangedKeepsItsBytes)
{
    const struct {
        const char* what;
        QByteArray key;
        uint8_t size;
        const char* shown;
    } cases[] = {
        {"printable, 64-bit", "abcde", Enum64bit, "abcde"},
        {"bytes above 127", QByteArray::fromHex("A1B2C3D4E5"), Enum64bit, "A1B2C3D4E5"},
        {"first byte 00", QByteArray::fromHex("00B2C3D4E5"), Enum64bit, "00B2C3D4E5"},
        {"a control byte, 128-bit", QByteArray::fromHex("41424344450A4748494A4B4C4D"), Enum128bit, "41424344450A4748494A4B4C4D"},
        {"printable, 128-bit", "thirteen-char", Enum128bit, "thirteen-char"},
        {"a short key, 128-bit", "abcde", Enum128bit, "61626364650000000000000000"},
    };
    for (const auto& c : cases) {
        Values v = Fixture::known();
        v.wep = EnumOn;
        v.wepKeySize = c.size;
        v.wepKeyIndex = 1;
        v.wepKeys[1] = c.key;
        PageFixture p(v);
        EXPECT_EQ(p.page.keyIndex->currentText(), QStringLiteral("1")) << c.what;
        EXPECT_EQ(p.page.wepKey->text(), QLatin1String(c.shown)) << c.what;
        const QByteArray before = p.f.blocks.eep;
        EXPECT_EQ(p.page.applySettings(), 0) << c.what;
        EXPECT_EQ(p.f.blocks.eep.toHex(), before.toHex()) << c.what;
    }

    // No key stored: an empty field, which WEP on refuses.
    Values v = Fixture::known();
    v.wep = EnumOn;
    v.wepKeys[0].clear();
    PageFixture empty(v);
    EXPECT_TRUE(empty.page.wepKey->text().isEmpty());
    EXPECT_EQ(empty.page.applySettings(), VarWepKey1);

    // Text the key field cannot carry: refused, the stored key kept.
    for (const QString& key : {QStringLiteral("\u00e4bcde"), QStringLiteral("\u00e4bcdefghijkl")}) {
        Values w = Fixture::known();
        w.wep = EnumOn;
        w.wepKeys[0] = "abcde";
        PageFixture p(w);
        if (key.size() == 13)
            choose(p.page.keySize, QStringLiteral("128bit"));
        p.page.wepKey->setText(key);
        const QByteArray before = p.f.blocks.eep;
        EXPECT_EQ(p.page.applySettings(), VarWepKey1) << key.toStdString();
        EXPECT_EQ(p.f.blocks.eep, before) << key.toStdString();
        EXPECT_FALSE(_saveWEPKeyByVarID(p.f.state, VarWepKey1, key, key.size() == 5 ? 1 : 2)) << key.toStdString();
        EXPECT_FALSE(setTextVariable(p.f.state, VarSsid, key)) << key.toStdString();
        EXPECT_EQ(textOf(p.f, VarWepKey1), "abcde");
        EXPECT_EQ(textOf(p.f, VarSsid), "home");
    }
}

// A name loaded as it was stored is written back only when the user changed it: bytes the field
// cannot show faithfully stay as they are.
TEST(WirelessDetailPage, UnchangedNameKeepsItsBytes)
{
    Values v = Fixture::known();
    v.ssid = "Caf\xc3\xa9";
    PageFixture p(v);
    const QByteArray before = p.f.blocks.eep;
    EXPECT_EQ(p.page.applySettings(), 0);
    EXPECT_EQ(textOf(p.f, VarSsid), QByteArray("Caf\xc3\xa9"));
    EXPECT_EQ(p.f.blocks.eep, before);
    p.page.ssid->setText(QStringLiteral("Cafe"));
    EXPECT_EQ(p.page.applySettings(), 0);
    EXPECT_EQ(textOf(p.f, VarSsid), "Cafe");
}
