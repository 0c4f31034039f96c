/*
 * Reads the appliance's list of wireless networks and writes a chosen network, with its key, into
 * the settings image. _analyzeWNetworkData turns the raw list into entries;
 * _setWirelessConfigFromAP takes one of them and stores mode, name, security and key through the
 * context records. Choices such as mode or cipher are found by their name in the enumeration table
 * and stored by that name, so the entry numbers may differ between appliances. The functions work
 * on the caller's ContextData and report a refusal by their result.
 */
#include "WirelessSettings.h"

#include "WizardQNCommon.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace SetupWizard {

namespace {

constexpr uint16_t kMode = 12304;
constexpr uint16_t kSsid = 12305;
constexpr uint16_t kChannel = 12306;
constexpr uint16_t kAuth = 12307;
constexpr uint16_t kKeyIndex = 12312;
// The first of four consecutive key variables, 12313 to 12316; the stored key index, 0 to 3, is
// added to it.
constexpr uint16_t kWepKey1 = 12313;
constexpr uint16_t kWep = 12336;
constexpr uint16_t kKeySize = 12337;
constexpr uint16_t kCipher = 12340;
constexpr uint16_t kPsk = 12341;

// True for an empty text as well, so callers test the length first.
bool isHex(const QString& text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
    });
}

// The entry of varid named exactly name (or containing every part), within its bounds.
uint16_t entryOf(const ContextData& s, uint16_t varid, const QList<QByteArray>& parts, bool exact)
{
    ContextRecord rec = get_context_by_varid(s, varid);
    if (!rec)
        return WL_NOT_FOUND;
    // The record's minimum and maximum are the first and last entry numbers of its choices, and
    // the lowest matching number wins. A partial match wants every part somewhere in the name, so
    // "Ad" and "Hoc" find both "Ad-Hoc" and "Ad Hoc".
    for (int n = get_ctx_min(rec); n <= get_ctx_max(rec); ++n) {
        const auto name = get_enum_by_number(s, n);
        if (!name)
            break;
        const QByteArray text(name->data(), qsizetype(name->size()));
        const bool match = exact ? text == parts.first()
                                 : std::all_of(parts.begin(), parts.end(), [&](const QByteArray& p) { return text.contains(p); });
        if (match)
            return uint16_t(n);
    }
    return WL_NOT_FOUND;
}

// Sets varid to the name of entry n; false when there is no such entry or record.
bool setEntry(ContextData& s, uint16_t varid, uint16_t n)
{
    if (n == WL_NOT_FOUND)
        return false;
    const auto name = get_enum_by_number(s, n);
    if (!name)
        return false;
    // The view from the table need not end in a NUL; the copy supplies one, and size() + 1 passes
    // it along.
    const std::string text(*name);
    char message[CONTEXT_MESSAGE_SIZE];
    return context_set_varid(s, varid, std::span<const char>(text.c_str(), text.size() + 1), message) == 0;
}

} // namespace

// The first byte is the number of entries and the second the distance between them, so entries
// longer than the minimum are stepped over correctly: with a distance of 52, entry 2 starts at 2 +
// 2 * 52 = 106. The list is cleared even when the result is false, and a true result may still
// leave it empty.
bool _analyzeWNetworkData(const uint8_t* data, int length, QList<WLNetworkEntry>* networks)
{
    networks->clear();
    if (!data || length < 2 || data[1] < WL_ENTRY_MIN_SIZE)
        return false;
    const int count = data[0];
    const int size = data[1];
    for (int i = 0; i < count; ++i) {
        const int at = 2 + i * size;
        if (at + WL_ENTRY_MIN_SIZE > length)
            break; // the list was cut: what arrived counts
        const uint8_t* e = data + at;
        WLNetworkEntry n;
        n.type = e[0];
        n.mode = e[1];
        const auto* name = reinterpret_cast<const char*>(e + 2);
        // strnlen stops at the field's end, since a name that fills the field has no NUL.
        n.essidBytes = QByteArray(name, qsizetype(strnlen(name, WL_ESSID_SIZE)));
        n.essid = QString::fromUtf8(n.essidBytes);
        n.bssid = QByteArray(reinterpret_cast<const char*>(e + 35), 6);
        n.encryption = e[41];
        // Big-endian, put together byte by byte because the field need not be aligned: 00 00 09 6C
        // gives 2412.
        n.frequency = (uint32_t(e[42]) << 24) | (uint32_t(e[43]) << 16) | (uint32_t(e[44]) << 8) | e[45];
        n.channel = e[46];
        n.rssi = e[47];
        n.dbm = e[48];
        // Networks that do not give a name are left out of the list.
        if (!n.essid.isEmpty())
            networks->append(n);
    }
    return true;
}

uint16_t _findWLNetModeEnumNumber(const ContextData& s, uint8_t mode)
{
    // Every mode other than ad hoc is looked up as infrastructure.
    return mode == WL_MODE_ADHOC ? entryOf(s, kMode, {"Ad", "Hoc"}, false) : entryOf(s, kMode, {"Infra"}, false);
}

// Looks up the authentication entry and the second setting that goes with it. Either result can be
// WL_NOT_FOUND on its own when the appliance has no entry of that name.
void _findWLNet(const ContextData& s, uint8_t encryption, uint16_t* alg, uint16_t* enc)
{
    // Both tables are indexed by encryption - 1 and must keep the order of the WL_ encryption
    // values: encryption 4 takes index 3, "WPA" with "TKIP". The first two ciphers are the off and
    // on entries of kWep, the rest are entries of kCipher.
    static const char* const auths[] = {"Open", "Open", "WPA", "WPA", "WPA2", "WPA2"};
    static const char* const ciphers[] = {"OFF", "ON", "AES", "TKIP", "AES", "AUTO"};
    *alg = *enc = WL_NOT_FOUND;
    if (encryption < WL_OPEN || encryption > WL_WPA2_AUTO)
        return;
    const int i = encryption - 1;
    *alg = entryOf(s, kAuth, {auths[i]}, true);
    *enc = entryOf(s, encryption <= WL_WEP ? kWep : kCipher, {ciphers[i]}, true);
}

uint16_t _findWLNetKeylenEnumNumber(const ContextData& s, int keyLength)
{
    // The names count WEP's 24-bit initialisation vector: 5 bytes are 40 + 24 = 64 bits, 13 bytes
    // are 104 + 24 = 128. Lengths 10 and 26 are the same keys as hexadecimal digits.
    if (keyLength == 5 || keyLength == 10)
        return entryOf(s, kKeySize, {"64bit"}, true);
    if (keyLength == 13 || keyLength == 26)
        return entryOf(s, kKeySize, {"128bit"}, true);
    return WL_NOT_FOUND;
}

// Gives the key's length as typed, or 0 when it is refused. An open network also gives 0, as no
// key fits it.
int _isValidWirelessKey(const ContextData& s, uint8_t encryption, const QString& key)
{
    const int n = int(key.size());
    if (encryption == WL_WEP) {
        if (n == 5 || n == 13)
            return n;
        if ((n == 10 || n == 26) && isHex(key))
            return n;
        return 0;
    }
    if (encryption >= WL_WPA_AES && encryption <= WL_WPA2_AUTO) {
        ContextRecord rec = get_context_by_varid(s, kPsk);
        // The maximum counts the closing NUL, hence >=: a maximum of 64 allows 63 characters, and
        // 64 digits need at least 65.
        if (!rec || n < get_ctx_min(rec) || n >= get_ctx_max(rec))
            return 0;
        // Sixty-four characters are the raw key in hexadecimal rather than a passphrase, so each
        // must be a digit.
        if (n == 64 && !isHex(key))
            return 0;
        return n;
    }
    return 0;
}

QString wepKeyText(const ContextData& s, uint16_t varid)
{
    ContextRecord rec = get_context_by_varid(s, varid);
    if (!rec)
        return {};
    const ContextValue v = context_read(s, rec);
    if (!v.valid || !v.pointer)
        return {};
    // The field's bytes inside the image, 13 at most (the longest key).
    const size_t room = std::min<size_t>({get_ctx_max(rec), size_t(WL_WEP_KEY_BYTES - 1),
                                          size_t(s._pEEPData + s._wEEPDataSize - v.pointer)});
    const QByteArray field(reinterpret_cast<const char*>(v.pointer), qsizetype(room));
    // The key size says how many of them are the key; without one, the bytes that are not zero do.
    qsizetype length = field.size() > 5 && field.mid(5).count('\0') < field.size() - 5 ? 13 : 5;
    if (ContextRecord size = get_context_by_varid(s, kKeySize); size && get_ctx_type(size) == 'N') {
        // The stored number counts from the record's minimum: with a minimum of 20, a stored 1
        // means entry 21.
        const auto name = get_enum_by_number(s, int(get_ctx_min(size)) + int(context_read(s, size).number));
        if (name && *name == "64bit")
            length = 5;
        else if (name && *name == "128bit")
            length = 13;
    }
    const QByteArray key = field.left(length);
    if (key.count('\0') == key.size())
        return {};
    // Text as typed when every byte is a printable character, else the bytes as hexadecimal
    // digits: both are read back into the same bytes.
    const bool printable = key.size() == length
        && std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
    return printable ? QString::fromLatin1(key) : QString::fromLatin1(key.toHex().toUpper());
}

// Option 1 accepts only the short key (5 characters or 10 digits) and option 2 only the long one
// (13 or 26). The image is not touched unless the whole key was converted and fits the field.
bool _saveWEPKeyByVarID(ContextData& s, uint16_t varid, const QString& key, int option)
{
    ContextRecord rec = get_context_by_varid(s, varid);
    const int n = _isValidWirelessKey(s, WL_WEP, key);
    if (!rec || n == 0 || (option == 1 && n != 5 && n != 10) || (option == 2 && n != 13 && n != 26))
        return false;
    const int max = get_ctx_max(rec);
    // The key's bytes (13 at most) must fit the field; the buffer is large enough for both
    // conversions, which may write up to 14 bytes.
    const int bytes = (n == 10 || n == 26) ? n / 2 : n;
    if (bytes > max)
        return false;
    std::vector<char> buffer(size_t(std::max(max, WL_WEP_KEY_BYTES)), '\0');
    const int maxlen = std::min(WL_WEP_KEY_BYTES, max + 1);
    // A key the conversion cannot carry whole (a character that is not ASCII) is refused: its
    // field would be stored empty with WEP still on.
    const int written = (n == 10 || n == 26)
        ? QNCommon::HexBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size()), key, maxlen)
        : QNCommon::ASCIIString(buffer, key, maxlen);
    char message[CONTEXT_MESSAGE_SIZE];
    // The span covers the whole field, zeros included, so that a 5-byte key does not leave the end
    // of a longer old key behind it.
    const bool ok = written == bytes && context_set(s, rec, std::span<const char>(buffer.data(), size_t(max)), message) == 0;
    // Clears the key on success and failure alike; a plain memset before the buffer is freed could
    // be optimised away.
    explicit_bzero(buffer.data(), buffer.size());
    return ok;
}

bool _saveEEPDataByVarID(ContextData& s, uint16_t varid, int value)
{
    ContextRecord rec = get_context_by_varid(s, varid);
    // Both limits are allowed values. Anything outside them, or a record of another type, leaves
    // the field unchanged.
    if (!rec || get_ctx_type(rec) != 'B' || value < get_ctx_min(rec) || value > get_ctx_max(rec))
        return false;
    return context_write(s, rec, uint32_t(value));
}

bool setTextVariable(ContextData& s, uint16_t varid, const QString& text)
{
    char buffer[256] = {};
    // Text the conversion cannot carry whole is refused rather than stored empty or cut.
    const bool whole = QNCommon::ASCIIString(buffer, text, 256) == text.size();
    char message[CONTEXT_MESSAGE_SIZE];
    const bool ok = whole && context_set_varid(s, varid, buffer, message) == 0;
    // Passphrases pass through this buffer too, so it is cleared whatever the result.
    explicit_bzero(buffer, sizeof buffer);
    return ok;
}

bool setListedTextVariable(ContextData& s, uint16_t varid, const QByteArray& bytes)
{
    const ContextRecord rec = get_context_by_varid(s, varid);
    // A NUL inside the bytes would end the stored text early, and the field needs one byte for its
    // own NUL: a maximum of 33 takes a name of up to 32 bytes.
    if (!rec || !ctx_is_text_type(get_ctx_type(rec)) || bytes.contains('\0') || bytes.size() >= qsizetype(get_ctx_max(rec)))
        return false;
    char message[CONTEXT_MESSAGE_SIZE];
    return context_set_varid(s, varid, std::span<const char>(bytes.constData(), size_t(bytes.size())), message) == 0;
}

// Returns 0, or the id of the variable that could not be stored so that the caller can tell which
// input was refused. Settings written before that point stay written. Results of setEntry are not
// looked at: a choice the appliance does not list keeps its old value.
int _setWirelessConfigFromAP(ContextData& s, const WLNetworkEntry& network, const QString& key)
{
    setEntry(s, kMode, _findWLNetModeEnumNumber(s, network.mode));
    // The name goes back as the appliance listed it, whatever its characters.
    const bool named = network.essidBytes.isEmpty() ? setTextVariable(s, kSsid, network.essid)
                                                     : setListedTextVariable(s, kSsid, network.essidBytes);
    if (!named)
        return kSsid;
    if (network.mode == WL_MODE_ADHOC)
        _saveEEPDataByVarID(s, kChannel, network.channel);
    uint16_t alg = WL_NOT_FOUND, enc = WL_NOT_FOUND;
    _findWLNet(s, network.encryption, &alg, &enc);
    switch (network.encryption) {
    case WL_OPEN:
        setEntry(s, kAuth, alg);
        setEntry(s, kWep, enc);
        return 0;
    case WL_WEP: {
        setEntry(s, kAuth, alg);
        setEntry(s, kWep, enc);
        // The index comes from the appliance: only the four key variables may be written.
        ContextRecord index = get_context_by_varid(s, kKeyIndex);
        const ContextValue v = context_read(s, index);
        if (!index || !v.valid || v.number > 3)
            return kKeyIndex;
        // A stored index of 2 selects 12313 + 2 = 12315.
        const uint16_t varid = uint16_t(kWepKey1 + v.number);
        const int n = int(key.size());
        // The option follows from the length, so any length other than 5 or 10 is held to the long
        // key's rule and a wrong one is refused.
        if (!_saveWEPKeyByVarID(s, varid, key, (n == 5 || n == 10) ? 1 : 2))
            return varid;
        // Set only once the key is stored, because wepKeyText relies on this size to tell how many
        // bytes of the field are the key.
        setEntry(s, kKeySize, _findWLNetKeylenEnumNumber(s, n));
        return 0;
    }
    case WL_WPA_AES:
    case WL_WPA_TKIP:
    case WL_WPA2_AES:
    case WL_WPA2_AUTO:
        setEntry(s, kAuth, alg);
        setEntry(s, kCipher, enc);
        return setTextVariable(s, kPsk, key) ? 0 : kPsk;
    default:
        return 0;
    }
}

} // namespace SetupWizard
