#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The appliance's description of its own settings: the context table (one 16-byte record per
// variable), the settings image (EEP data) and the enumeration table. Plain functions over the
// caller's buffers; the module keeps no copies and frees nothing. Every multi-byte number in the
// three blocks is big-endian. A record whose value does not lie wholly inside the image counts
// as absent, so appliance data can never make a read or write leave the caller's buffers.
namespace SetupWizard {

// The three blocks, as the caller last set them.
struct ContextData {
    const uint8_t* _pContextData = nullptr;
    uint16_t _wContextSize = 0;
    uint8_t* _pEEPData = nullptr;
    uint16_t _wEEPDataSize = 0;
    const uint8_t* _pEnumData = nullptr;
    uint16_t _wEnumSize = 0;
    uint16_t _wEnumWidth = 0;
};

constexpr int CONTEXT_RECORD_SIZE = 16;
constexpr char CONTEXT_END = 'z';
// Room context_set needs for its longest message and NUL.
constexpr size_t CONTEXT_MESSAGE_SIZE = 19;

// context_set results.
enum : int {
    CONTEXT_SET_OK = 0,
    CONTEXT_SET_SYNTAX = 1,       // "Syntax Error."
    CONTEXT_SET_RANGE = 2,        // "Out of range." (or "Syntax error." for bad quoting)
    CONTEXT_SET_TOO_LONG = 3,     // "String too long."
    CONTEXT_SET_NO_SELECTION = 4, // "No such selection."
};

// A record: 16 bytes inside the context table.
using ContextRecord = const uint8_t*;

void set_context_data(ContextData& s, const uint8_t* data);
void set_context_size(ContextData& s, uint16_t size);
void set_eep_data(ContextData& s, uint8_t* data);
void set_eepdata_size(ContextData& s, uint16_t size);
void set_enum_data(ContextData& s, const uint8_t* data);
void set_enum_size(ContextData& s, uint16_t size);
void set_enum_width(ContextData& s, uint16_t width);

char get_ctx_type(ContextRecord rec);
// Types whose value is a text of at most the maximum's bytes, ended by a NUL when shorter.
bool ctx_is_text_type(char type);
uint16_t get_ctx_offset(ContextRecord rec);
uint16_t get_ctx_varid(ContextRecord rec);
uint16_t get_ctx_menu(ContextRecord rec);
uint16_t get_ctx_min(ContextRecord rec);
uint16_t get_ctx_max(ContextRecord rec);
uint16_t get_ctx_menuid(ContextRecord rec);

// Bytes the value of rec takes in the image (its type's width; text fields their maximum, a
// counted text at least its length byte).
size_t context_value_width(ContextRecord rec);
// The first record with varid, up to the first 'z' record or the table's end; none when there
// is none or its value lies outside the image.
ContextRecord get_context_by_varid(const ContextData& s, uint16_t varid);

// Entry n (from 1) of the enumeration table, up to its NUL, its entry's end or the table's end;
// none when the entry would start at or past the table's end.
std::optional<std::string_view> get_enum_by_number(const ContextData& s, int number);
// The first entry from number first on whose name equals text exactly; -1 at an empty entry or
// the table's end.
int find_enum(const ContextData& s, std::string_view text, int first);

// A value as context_read gives it: numbers for B, N, W, L and I; where the value starts in the
// image for the text types. valid is false for a record outside the image.
struct ContextValue {
    uint32_t number = 0;
    const uint8_t* pointer = nullptr;
    bool valid = false;
};
ContextValue context_read(const ContextData& s, ContextRecord rec);
// Numbers: B and N the low byte, W u16, I and L u32. Text: at most maximum − 1 characters of
// text (up to its NUL or the span's end) and a NUL; P a length byte and the characters. False
// when nothing was written.
bool context_write(ContextData& s, ContextRecord rec, uint32_t number);
bool context_write(ContextData& s, ContextRecord rec, std::span<const char> text);

// Checks text (up to its NUL or the span's end) and stores it; on failure writes the message
// into message (which may share text's buffer). For E, F, J and X the field takes the first
// maximum bytes of text, zero-padded where the span is shorter.
int context_set(ContextData& s, ContextRecord rec, std::span<const char> text, std::span<char> message);
// context_set on varid's record; -1 when there is none.
int context_set_varid(ContextData& s, uint16_t varid, std::span<const char> text, std::span<char> message);
// The value as text, NUL-terminated and cut to out.
void context_show(const ContextData& s, ContextRecord rec, std::span<char> out);
// context_show on varid's record; -1 when there is none, else 0.
int context_show_varid(const ContextData& s, uint16_t varid, std::span<char> out);

// --- Text routines. Readers take NUL-terminated text and return the position after what they
// read; writers return the number of characters written (a NUL follows where said and there is
// room).

// Optional '-', then hexadecimal after "0x" or "$", else decimal; no digits read as 0. The
// value saturates at the int range.
const char* ctx_strval(const char* text, int* value);
// One character: plain, "\xHH", "\b" ... "\r" (control characters 8 to 13), or "\c" for c.
const char* ctx_stoc(const char* text, char* out);
// One character for display: printable as is (with a backslash before '"' and '\'), 8 to 13 as
// a backslash and their letter, anything else as "\xHH". At most 4 characters, no NUL.
size_t ctx_show_ascii(char c, std::span<char> out);

int xtoc(char c);
int atoc(char c);
// Decimal or hexadecimal digits; they saturate instead of wrapping.
const char* atod(const char* text, int* value);
const char* xtod(const char* text, uint32_t* value);
const char* atow(const char* text, uint16_t* value);
const char* xtow(const char* text, uint16_t* value);
const char* skip_space(const char* text);
const char* skip_string(const char* text);

// Dotted quad with a NUL; returns the position of the NUL (the text length).
size_t iptoa(uint32_t address, std::span<char> out);
// Six upper-case pairs joined by colons, with a NUL.
size_t mactoa(const uint8_t* mac, std::span<char> out);
size_t wtoa(uint16_t value, std::span<char> out);
size_t dtoa(uint32_t value, std::span<char> out);
size_t btox(uint8_t value, std::span<char> out);
size_t wtox(uint16_t value, std::span<char> out);
size_t dtox(uint32_t value, std::span<char> out);
size_t btob(uint8_t value, std::span<char> out);
size_t wtob(uint16_t value, std::span<char> out);
char ctoa(int value);
char ctox(int value);
uint16_t bswap(uint16_t value);
uint32_t wswap(uint32_t value);

} // namespace SetupWizard
