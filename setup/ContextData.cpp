/*
 * Reads, changes, parses and prints values in a binary data image that is described by a table of
 * fixed-size, big-endian records. A record gives a value's type letter, its offset in the image,
 * its id and its limits; get_context_by_varid finds it, and valueAt checks that the value fits the
 * image before anything touches it. context_set turns typed text into a stored value and
 * context_show turns it back into text, with a table of names for 'N' values. The text routines
 * below serve both: parsers take NUL-terminated text and return where they stopped, while
 * formatters cut to the given span and return the count written.
 */
#include "ContextData.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace SetupWizard {

namespace {

constexpr char kControlChars[] = "btnvfr"; // escape letters of the characters 8 to 13
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Built from single bytes, so neither the host's byte order nor the address's alignment matters;
// the bytes 01 2C give 300.
uint16_t be16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

uint32_t be32(const uint8_t* p)
{
    // Widened before shifting, since a first byte of 128 or more shifted by 24 would not fit an
    // int.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void putBe16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void putBe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Copies text into out with a NUL, cut to fit; the number of characters copied.
size_t putText(std::span<char> out, std::string_view text)
{
    // With no room even for the NUL, size() - 1 below would wrap to a huge number.
    if (out.empty())
        return 0;
    const size_t n = std::min(text.size(), out.size() - 1);
    std::memcpy(out.data(), text.data(), n);
    out[n] = '\0';
    return n;
}

// Copies characters without a NUL, cut to fit.
size_t putChars(std::span<char> out, std::string_view text)
{
    const size_t n = std::min(text.size(), out.size());
    std::memcpy(out.data(), text.data(), n);
    return n;
}

// The text of a span up to its NUL, as a NUL-terminated string the readers can walk.
std::string textOf(std::span<const char> text)
{
    const void* nul = std::memchr(text.data(), 0, text.size());
    const size_t n = nul ? size_t(static_cast<const char*>(nul) - text.data()) : text.size();
    return std::string(text.data(), n);
}

int fail(std::span<char> message, const char* text, int code)
{
    putText(message, text);
    return code;
}

// Where rec's value lies in the image; null when any byte of it would lie outside.
uint8_t* valueAt(const ContextData& s, ContextRecord rec)
{
    if (!rec || !s._pEEPData)
        return nullptr;
    // Held as size_t, so the sum cannot wrap: offset 65535 with width 4 is 65539 and is refused.
    // An unknown type has width 0 and can pass this check, so callers still have to sort out the
    // type.
    const size_t offset = get_ctx_offset(rec);
    const size_t width = context_value_width(rec);
    if (offset + width > s._wEEPDataSize)
        return nullptr;
    return s._pEEPData + offset;
}

std::string showNumber(uint32_t v)
{
    char buf[12];
    // dtoa writes no NUL; its count gives the string its length.
    return std::string(buf, dtoa(v, buf));
}

} // namespace

// These setters keep the pointer and copy nothing, so the buffers must outlive their use through
// s. Pointer and size are set apart and must describe the same buffer.
void set_context_data(ContextData& s, const uint8_t* data) { s._pContextData = data; }
void set_context_size(ContextData& s, uint16_t size) { s._wContextSize = size; }
void set_eep_data(ContextData& s, uint8_t* data) { s._pEEPData = data; }
void set_eepdata_size(ContextData& s, uint16_t size) { s._wEEPDataSize = size; }
void set_enum_data(ContextData& s, const uint8_t* data) { s._pEnumData = data; }
void set_enum_size(ContextData& s, uint16_t size) { s._wEnumSize = size; }
void set_enum_width(ContextData& s, uint16_t width) { s._wEnumWidth = width; }

// The accessors check nothing: rec must be non-null with 14 readable bytes.
char get_ctx_type(ContextRecord rec) { return char(rec[0]); }
uint16_t get_ctx_offset(ContextRecord rec) { return be16(rec + 2); }
uint16_t get_ctx_varid(ContextRecord rec) { return be16(rec + 4); }
uint16_t get_ctx_menu(ContextRecord rec) { return be16(rec + 6); }
uint16_t get_ctx_min(ContextRecord rec) { return be16(rec + 8); }
uint16_t get_ctx_max(ContextRecord rec) { return be16(rec + 10); }
uint16_t get_ctx_menuid(ContextRecord rec) { return be16(rec + 12); }

size_t context_value_width(ContextRecord rec)
{
    switch (get_ctx_type(rec)) {
    case 'B':
    case 'N':
        return 1;
    case 'W':
        return 2;
    case 'L':
    case 'I':
        return 4;
    case 'E':
    case 'F':
    case 'J':
    case 'X':
        return get_ctx_max(rec);
    // For 'P' the maximum counts the length byte too, so 16 leaves 15 characters.
    case 'P':
        // The length byte is there whatever the maximum says.
        return std::max<size_t>(get_ctx_max(rec), 1);
    default:
        return 0;
    }
}

ContextRecord get_context_by_varid(const ContextData& s, uint16_t varid)
{
    if (!s._pContextData)
        return nullptr;
    // A partial record at the end of the table is not read.
    for (size_t at = 0; at + CONTEXT_RECORD_SIZE <= s._wContextSize; at += CONTEXT_RECORD_SIZE) {
        ContextRecord rec = s._pContextData + at;
        if (get_ctx_type(rec) == CONTEXT_END)
            return nullptr;
        // The first record with the id decides: if its value lies outside the image the result is
        // null, even if a later record has the same id.
        if (get_ctx_varid(rec) == varid)
            return valueAt(s, rec) ? rec : nullptr;
    }
    return nullptr;
}

// Names sit in slots of equal width, numbered from 1. With width 8, number 3 starts at byte 16; in
// a table of 20 bytes it has 4 bytes of room. A name ends at its NUL or its slot's end, and the
// view returned points into the table.
std::optional<std::string_view> get_enum_by_number(const ContextData& s, int number)
{
    if (!s._pEnumData || s._wEnumWidth == 0 || number < 1)
        return std::nullopt;
    const size_t start = size_t(number - 1) * s._wEnumWidth;
    if (start >= s._wEnumSize)
        return std::nullopt;
    const size_t room = std::min<size_t>(s._wEnumWidth, s._wEnumSize - start);
    const auto* name = reinterpret_cast<const char*>(s._pEnumData + start);
    return std::string_view(name, strnlen(name, room));
}

// Searches from first upwards and stops at an empty name or the table's end, so names behind an
// empty slot are not reached and an empty text finds nothing. The comparison is exact, and of
// equal names the lowest number wins.
int find_enum(const ContextData& s, std::string_view text, int first)
{
    for (int n = std::max(first, 1);; ++n) {
        const auto name = get_enum_by_number(s, n);
        if (!name || name->empty())
            return -1;
        if (*name == text)
            return n;
    }
}

// Numbers are returned by value, text as a pointer into the image that shows later changes. For
// 'P' the pointer is at the length byte, not the first character.
ContextValue context_read(const ContextData& s, ContextRecord rec)
{
    ContextValue v;
    uint8_t* p = valueAt(s, rec);
    if (!p)
        return v;
    v.valid = true;
    switch (get_ctx_type(rec)) {
    case 'B':
    case 'N':
        v.number = p[0];
        break;
    case 'W':
        v.number = be16(p);
        break;
    case 'I':
    case 'L':
        v.number = be32(p);
        break;
    case 'E':
    case 'F':
    case 'J':
    case 'P':
    case 'X':
        v.pointer = p;
        break;
    default:
        // An unknown type can pass valueAt with its width of 0, so the mark is taken back here.
        v.valid = false;
        break;
    }
    return v;
}

// Checks neither minimum nor maximum and keeps the low bits: 300 written to a 'B' is stored as 44.
// For an 'N' the number is the stored distance from the minimum, not the name's number.
bool context_write(ContextData& s, ContextRecord rec, uint32_t number)
{
    uint8_t* p = valueAt(s, rec);
    if (!p)
        return false;
    switch (get_ctx_type(rec)) {
    case 'B':
    case 'N':
        p[0] = uint8_t(number);
        return true;
    case 'W':
        putBe16(p, uint16_t(number));
        return true;
    case 'I':
    case 'L':
        putBe32(p, number);
        return true;
    default:
        return false;
    }
}

bool context_write(ContextData& s, ContextRecord rec, std::span<const char> text)
{
    uint8_t* p = valueAt(s, rec);
    const size_t max = get_ctx_max(rec);
    // Maximum 0 leaves no room even for the NUL (maximum − 1 would wrap).
    if (!p || max == 0)
        return false;
    const std::string t = textOf(text);
    const char type = get_ctx_type(rec);
    // Writes the characters and one NUL, leaving the field's remaining bytes as they were;
    // context_set zeroes them instead.
    if (ctx_is_text_type(type)) {
        const size_t n = std::min(t.size(), max - 1);
        std::memcpy(p, t.data(), n);
        p[n] = 0;
        return true;
    }
    if (type == 'P') {
        const size_t n = std::min({t.size(), max - 1, size_t(255)});
        p[0] = uint8_t(n);
        std::memcpy(p + 1, t.data(), n);
        return true;
    }
    return false;
}

// Parses text according to the record's type and stores the result. Parsed types are written only
// after their checks have passed, so a refused entry leaves the old value in place; message is
// written only on failure.
int context_set(ContextData& s, ContextRecord rec, std::span<const char> text, std::span<char> message)
{
    uint8_t* p = valueAt(s, rec);
    if (!p)
        return fail(message, "No such selection.", CONTEXT_SET_NO_SELECTION);
    const char type = get_ctx_type(rec);
    const int min = get_ctx_min(rec);
    const int max = get_ctx_max(rec);

    if (ctx_is_text_type(type)) {
        // The field takes exactly maximum bytes: what the caller's buffer holds, then zeros.
        const size_t n = std::min<size_t>(size_t(max), text.size());
        // Text of max or more characters fills the field without a NUL, so readers must bound
        // their search by max, as context_show does.
        std::memcpy(p, text.data(), n);
        std::memset(p + n, 0, size_t(max) - n);
        return CONTEXT_SET_OK;
    }
    // The text is read from a copy, so the message may be written over the caller's buffer.
    const std::string t = textOf(text);
    switch (type) {
    case 'B':
    case 'W':
    case 'L': {
        int v = 0;
        // Reading stops at the first character that does not belong to the number: "12abc" is 12,
        // and text without digits is 0, which the range check then judges.
        ctx_strval(t.c_str(), &v);
        // Both limits are unsigned 16-bit values, so a negative number is refused, and an 'L' set
        // here cannot exceed 65535 although it is stored in four bytes.
        if (v < min || v > max)
            return fail(message, "Out of range.", CONTEXT_SET_RANGE);
        if (type == 'B')
            p[0] = uint8_t(v);
        else if (type == 'W')
            putBe16(p, uint16_t(v));
        else
            putBe32(p, uint32_t(v));
        return CONTEXT_SET_OK;
    }
    case 'I': {
        const char* at = t.c_str();
        uint32_t address = 0;
        for (int part = 0; part < 4; ++part) {
            int v = 0;
            at = ctx_strval(at, &v);
            if (v < 0 || v > 255)
                return fail(message, "Out of range.", CONTEXT_SET_RANGE);
            address = (address << 8) | uint32_t(v);
            if (part < 3) {
                // An empty part would read as 0, so a second dot right after the first is refused
                // here.
                if (*at != '.' || at[1] == '.')
                    return fail(message, "Syntax Error.", CONTEXT_SET_SYNTAX);
                ++at;
            }
        }
        putBe32(p, address);
        return CONTEXT_SET_OK;
    }
    // Stored as the distance from the minimum: with limits 5 to 8, the name numbered 7 is stored
    // as 2, and context_show adds the 5 back. A name found beyond the maximum is refused.
    case 'N': {
        const int n = find_enum(s, t, min);
        if (n < 0 || n < min || n > max)
            return fail(message, "No such selection.", CONTEXT_SET_NO_SELECTION);
        p[0] = uint8_t(n - min);
        return CONTEXT_SET_OK;
    }
    case 'P': {
        const char* at = t.c_str();
        const bool quoted = *at == '"';
        if (quoted)
            ++at;
        std::string chars;
        bool closed = false;
        while (*at) {
            // An escaped quote does not end the text, because ctx_stoc consumes it together with
            // its backslash.
            if (quoted && *at == '"') {
                closed = true;
                break;
            }
            char c = 0;
            at = ctx_stoc(at, &c);
            chars.push_back(c);
        }
        // The length byte caps the text at 255 characters whatever the maximum says.
        const size_t room = std::min<size_t>(max > 0 ? size_t(max - 1) : 0, 255);
        if (chars.size() > room)
            return fail(message, "String too long.", CONTEXT_SET_TOO_LONG);
        if (quoted && !closed)
            return fail(message, "Syntax error.", CONTEXT_SET_RANGE);
        // Length first, then the characters without a NUL; older bytes behind them stay but lie
        // outside the length.
        p[0] = uint8_t(chars.size());
        std::memcpy(p + 1, chars.data(), chars.size());
        return CONTEXT_SET_OK;
    }
    default:
        return CONTEXT_SET_OK;
    }
}

bool ctx_is_text_type(char type)
{
    // These types fill up to max bytes and end at a NUL if shorter; 'P' is left out because it
    // carries a length byte.
    return type == 'E' || type == 'F' || type == 'J' || type == 'X';
}

// Returns -1 and leaves message alone when the id has no record with a value inside the image.
int context_set_varid(ContextData& s, uint16_t varid, std::span<const char> text, std::span<char> message)
{
    ContextRecord rec = get_context_by_varid(s, varid);
    return rec ? context_set(s, rec, text, message) : -1;
}

// Builds the whole text first, then cuts it to out with a NUL. A value that cannot be read or a
// number without a name gives an empty string.
void context_show(const ContextData& s, ContextRecord rec, std::span<char> out)
{
    std::string text;
    const ContextValue v = context_read(s, rec);
    if (v.valid) {
        const char type = get_ctx_type(rec);
        const size_t max = get_ctx_max(rec);
        char buf[24];
        // Escapes characters so that the quoted form stays printable; a masked value shows one
        // asterisk for each byte.
        auto quoted = [&](const uint8_t* chars, size_t n, bool masked) {
            text.push_back('"');
            for (size_t i = 0; i < n; ++i) {
                if (masked)
                    text.push_back('*');
                else
                    text.append(buf, ctx_show_ascii(char(chars[i]), buf));
            }
            text.push_back('"');
        };
        switch (type) {
        case 'B':
        case 'W':
        case 'L':
            text = showNumber(v.number);
            break;
        case 'I':
            text.assign(buf, iptoa(v.number, buf));
            break;
        case 'N':
            if (const auto name = get_enum_by_number(s, int(get_ctx_min(rec) + v.number)))
                text = std::string(*name);
            break;
        case 'E':
        case 'F':
        case 'J':
        case 'X':
            quoted(v.pointer, strnlen(reinterpret_cast<const char*>(v.pointer), max), type == 'X');
            break;
        case 'P':
            // The stored length is not relied on: with max 8, a length byte of 200 still shows
            // only 7 characters.
            quoted(v.pointer + 1, std::min<size_t>(v.pointer[0], max > 0 ? max - 1 : 0), false);
            break;
        default:
            break;
        }
    }
    putText(out, text);
}

int context_show_varid(const ContextData& s, uint16_t varid, std::span<char> out)
{
    ContextRecord rec = get_context_by_varid(s, varid);
    if (!rec)
        return -1;
    context_show(s, rec, out);
    return 0;
}

// ---------------------------------------------------------------- text routines

const char* ctx_strval(const char* text, int* value)
{
    // Accepts an optional minus, then hex digits after 0x or $, or else decimal digits: "-0x1F"
    // gives -31. The prefix is lower case only, so "0X1F" reads as 0 and stops at the X.
    const bool negative = *text == '-';
    if (negative)
        ++text;
    // 64 bits hold any result of xtod and its negation; the clamp then turns "0xFFFFFFFF" into
    // 2147483647 instead of -1.
    int64_t v = 0;
    if (text[0] == '0' && text[1] == 'x') {
        uint32_t x = 0;
        text = xtod(text + 2, &x);
        v = x;
    } else if (text[0] == '$') {
        uint32_t x = 0;
        text = xtod(text + 1, &x);
        v = x;
    } else {
        int d = 0;
        text = atod(text, &d);
        v = d;
    }
    if (negative)
        v = -v;
    *value = int(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
    return text;
}

// Reads one character, escaped or plain, and returns the position after it.
const char* ctx_stoc(const char* text, char* out)
{
    // A backslash at the very end stands for itself. At the NUL the position does not move, so a
    // caller cannot step past the end.
    if (*text != '\\' || text[1] == '\0') {
        *out = *text;
        return *text ? text + 1 : text;
    }
    const char c = text[1];
    // Needs two hex digits, and a NUL in the first place stops the test before the second is read.
    // With fewer, "\x4" falls through and gives a plain x, leaving the 4.
    if (c == 'x' && xtoc(text[2]) >= 0 && xtoc(text[3]) >= 0) {
        *out = char(xtoc(text[2]) * 16 + xtoc(text[3]));
        return text + 4;
    }
    // The place in the list gives the code: n is at index 2, so "\n" is 8 + 2 = 10.
    if (const char* at = std::strchr(kControlChars, c); at && c) {
        *out = char(8 + (at - kControlChars));
        return text + 2;
    }
    *out = c;
    return text + 2;
}

// Writes the form ctx_stoc reads back, at most four characters: a quote gets a backslash, a tab
// becomes \t and byte 200 becomes \xC8.
size_t ctx_show_ascii(char c, std::span<char> out)
{
    // Where char is signed, bytes from 128 on would be negative in the comparisons below.
    const auto u = uint8_t(c);
    char buf[4];
    size_t n = 0;
    if (u >= 32 && u <= 126) {
        if (c == '"' || c == '\\')
            buf[n++] = '\\';
        buf[n++] = c;
    } else if (u >= 8 && u <= 13) {
        buf[n++] = '\\';
        buf[n++] = kControlChars[u - 8];
    } else {
        buf[n++] = '\\';
        buf[n++] = 'x';
        n += btox(u, std::span<char>(buf + 2, 2));
    }
    return putChars(out, std::string_view(buf, n));
}

int xtoc(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // The NUL ends up here too, which is what stops the digit loops at the end of the text.
    return -1;
}

int atoc(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : -1;
}

const char* atod(const char* text, int* value)
{
    int64_t v = 0;
    // Stops growing at INT_MAX but still consumes the remaining digits, so the caller resumes
    // after the whole number. Without a digit the value is 0 and the position unchanged.
    for (; atoc(*text) >= 0; ++text)
        v = std::min<int64_t>(v * 10 + atoc(*text), INT_MAX);
    *value = int(v);
    return text;
}

const char* xtod(const char* text, uint32_t* value)
{
    uint64_t v = 0;
    // Limited in the same way, at 0xFFFFFFFF; the 64-bit product cannot overflow because v never
    // exceeds 32 bits between rounds.
    for (; xtoc(*text) >= 0; ++text)
        v = std::min<uint64_t>(v * 16 + uint64_t(xtoc(*text)), UINT32_MAX);
    *value = uint32_t(v);
    return text;
}

const char* atow(const char* text, uint16_t* value)
{
    int v = 0;
    // Limited rather than cut to 16 bits: "70000" gives 65535, not 4464.
    text = atod(text, &v);
    *value = uint16_t(std::min(v, 0xFFFF));
    return text;
}

const char* xtow(const char* text, uint16_t* value)
{
    uint32_t v = 0;
    text = xtod(text, &v);
    *value = uint16_t(std::min<uint32_t>(v, 0xFFFF));
    return text;
}

const char* skip_space(const char* text)
{
    // Only blanks and tabs count as space; a line break ends the skip.
    while (*text == ' ' || *text == '\t')
        ++text;
    return text;
}

const char* skip_string(const char* text)
{
    while (*text && *text != ' ' && *text != '\t')
        ++text;
    return text;
}

// Highest byte first. The longest result is 15 characters, so 16 with the NUL always suffice; the
// count leaves the NUL out.
size_t iptoa(uint32_t address, std::span<char> out)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        text += showNumber((address >> shift) & 0xFF);
        if (shift)
            text.push_back('.');
    }
    return putText(out, text);
}

// Reads exactly six bytes from mac and needs 18 characters of room for the full text and its NUL.
size_t mactoa(const uint8_t* mac, std::span<char> out)
{
    std::string text;
    for (int i = 0; i < 6; ++i) {
        if (i)
            text.push_back(':');
        text.push_back(kHexDigits[mac[i] >> 4]);
        text.push_back(kHexDigits[mac[i] & 15]);
    }
    return putText(out, text);
}

size_t wtoa(uint16_t value, std::span<char> out)
{
    return dtoa(value, out);
}

size_t dtoa(uint32_t value, std::span<char> out)
{
    char buf[10];
    size_t n = 0;
    // Digits come out lowest first and are reversed afterwards; testing at the end makes 0 print
    // as "0". Ten places hold the largest value, 4294967295, and no NUL is added.
    do {
        buf[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    std::reverse(buf, buf + n);
    return putChars(out, std::string_view(buf, n));
}

namespace {

// Fixed width with leading zeros: 0x2F in 4 digits is "002F". The buffer limits digits to 8.
size_t hexDigits(uint32_t value, int digits, std::span<char> out)
{
    char buf[8];
    for (int i = 0; i < digits; ++i)
        buf[i] = kHexDigits[(value >> (4 * (digits - 1 - i))) & 15];
    return putChars(out, std::string_view(buf, size_t(digits)));
}

// Highest bit first, so 5 in 8 places is "00000101"; count may be at most 16.
size_t bits(uint32_t value, int count, std::span<char> out)
{
    char buf[16];
    for (int i = 0; i < count; ++i)
        buf[i] = (value >> (count - 1 - i)) & 1 ? '1' : '0';
    return putChars(out, std::string_view(buf, size_t(count)));
}

} // namespace

// None of these five formatters adds a NUL, so the caller must use the returned count.
size_t btox(uint8_t value, std::span<char> out) { return hexDigits(value, 2, out); }
size_t wtox(uint16_t value, std::span<char> out) { return hexDigits(value, 4, out); }
size_t dtox(uint32_t value, std::span<char> out) { return hexDigits(value, 8, out); }
size_t btob(uint8_t value, std::span<char> out) { return bits(value, 8, out); }
size_t wtob(uint16_t value, std::span<char> out) { return bits(value, 16, out); }
char ctoa(int value) { return value >= 0 && value <= 9 ? char('0' + value) : '?'; }
char ctox(int value) { return value >= 0 && value <= 15 ? kHexDigits[value] : '?'; }
// The shift is done in int, and the cast drops what moved above 16 bits: 0x1234 becomes 0x3412.
uint16_t bswap(uint16_t value) { return uint16_t((value << 8) | (value >> 8)); }

// Reverses all four bytes, not the two halves: 0x11223344 becomes 0x44332211.
uint32_t wswap(uint32_t value)
{
    return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
}

} // namespace SetupWizard
