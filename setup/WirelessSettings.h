#pragma once

#include "ContextData.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

// The wireless pages' logic over the downloaded settings blocks: the appliance's scan list, the
// enumeration entries the pages look for, key checks, and the settings a scanned network or a key
// writes into the image. Everything the windows do not need to see.
namespace SetupWizard {

constexpr int WL_ENTRY_MIN_SIZE = 49;
constexpr int WL_ESSID_SIZE = 33;
constexpr uint16_t WL_NOT_FOUND = 0xFFFF;
constexpr int WL_WEP_KEY_BYTES = 14; // what ASCIIString and HexBytes may write for a key

// Encryption codes of the scan list.
enum : uint8_t { WL_OPEN = 1, WL_WEP = 2, WL_WPA_AES = 3, WL_WPA_TKIP = 4, WL_WPA2_AES = 5, WL_WPA2_AUTO = 6 };
constexpr uint8_t WL_MODE_ADHOC = 2;

// One network of the scan list (WLNetworkEntry).
struct WLNetworkEntry {
    uint8_t type = 0;
    uint8_t mode = 0;
    QString essid;        // for showing
    QByteArray essidBytes; // as the appliance listed it: what goes back to it
    QByteArray bssid;
    uint8_t encryption = 0;
    uint32_t frequency = 0;
    uint8_t channel = 0;
    uint8_t rssi = 0;
    uint8_t dbm = 0;
};

// Reads a GET WNETWORK_LIST block: entries only as far as length reaches, names up to their NUL
// within 33 bytes, entries without a name skipped. False (nothing read) when the header is
// missing or claims entries smaller than 49 bytes.
bool _analyzeWNetworkData(const uint8_t* data, int length, QList<WLNetworkEntry>* networks);

// Entry number of variable 12304 naming ad hoc (mode 2: "Ad" and "Hoc") or infrastructure
// ("Infra"), within its minimum to maximum; WL_NOT_FOUND when none.
uint16_t _findWLNetModeEnumNumber(const ContextData& s, uint8_t mode);
// Authentication (12307) and cipher (12336 for codes 1 and 2, else 12340) entries of code.
void _findWLNet(const ContextData& s, uint8_t encryption, uint16_t* alg, uint16_t* enc);
// Entry of 12337 named "64bit" (5 or 10 characters) or "128bit" (13 or 26).
uint16_t _findWLNetKeylenEnumNumber(const ContextData& s, int keyLength);

// The key's length when it suits encryption, else 0: WEP 5 or 13 characters, or 10 or 26
// hexadecimal digits; WPA from 12341's minimum up to, not including, its maximum, 64 only as
// hexadecimal digits.
int _isValidWirelessKey(const ContextData& s, uint8_t encryption, const QString& key);
// The WEP key stored in varid as the key field shows it: its bytes as typed when they are all
// printable ASCII, else as hexadecimal digits; the key size (12337) says how many bytes count.
// Empty when no key is stored. Saving the text given back stores the same bytes.
QString wepKeyText(const ContextData& s, uint16_t varid);
// Stores a WEP key in varid: option 1 (64-bit) 5 or 10 characters, option 2 (128-bit) 13 or 26;
// hexadecimal digits as bytes. False when the key or the variable does not suit, or when the key
// holds a character that is not ASCII.
bool _saveWEPKeyByVarID(ContextData& s, uint16_t varid, const QString& key, int option);
// Type B only, within its bounds.
bool _saveEEPDataByVarID(ContextData& s, uint16_t varid, int value);
// Sets a variable from text (ASCII, at most 255 characters, in a zero-filled 256-byte buffer);
// false, storing nothing, for text that is not ASCII or is longer.
bool setTextVariable(ContextData& s, uint16_t varid, const QString& text);
// Sets a text variable to bytes the appliance itself gave (a listed network's name, in whatever
// encoding it uses): false, storing nothing, when the variable is no text or the bytes hold a NUL
// or do not fit before its terminator.
bool setListedTextVariable(ContextData& s, uint16_t varid, const QByteArray& bytes);

// The settings of a scanned network and its key. 0, or the first variable that could not be
// set: the WEP key index (12312) must be 0 to 3, and the key must fit its variable.
int _setWirelessConfigFromAP(ContextData& s, const WLNetworkEntry& network, const QString& key);

} // namespace SetupWizard
