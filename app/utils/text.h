// Unicode text helpers shared by every module. Texts are UTF-8 in std::string;
// every count, window and cut here is in code points, as the service counts.
// Invalid UTF-8 is read as U+FFFD per bad byte sequence.
//
// The characters' properties (white space, letters, digits, case, names)
// come from ICU's character data; text.cpp is the only file that reads it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvex {

std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

// Whether every byte is ASCII (then every byte is one code point).
bool is_ascii(std::string_view bytes);

std::size_t count_code_points(std::string_view utf8);
// The same for text known to be valid UTF-8, without decoding: a code point
// begins at every byte that does not continue one.
std::size_t count_valid_code_points(std::string_view utf8);
// The first `n` code points of `utf8` (the whole text when shorter).
std::string utf8_prefix(std::string_view utf8, std::size_t n);
// Code points [begin, end) of `utf8`, clipped to the text.
std::string utf8_slice(std::string_view utf8, std::size_t begin, std::size_t end);

// White space as Unicode defines it (the same set as Python's str.isspace).
bool is_unicode_space(char32_t c);
// A letter of any script (general category L).
bool is_unicode_letter(char32_t c);
// A letter or a digit of any script (general categories L and Nd).
bool is_unicode_alnum(char32_t c);
// A decimal digit of any script (general category Nd): "7", "٧", "७".
bool is_unicode_digit(char32_t c);
// The value 0 to 9 of a decimal digit of any script; -1 for any other
// character.
int unicode_digit_value(char32_t c);
// A combining mark (general categories Mn, Mc and Me).
bool is_unicode_mark(char32_t c);
// A currency sign (general category Sc): "$", "€", "₹".
bool is_currency_symbol(char32_t c);
// Printable as Python's str.isprintable has it: not a control, format,
// surrogate, private-use or unassigned character, and no separator other
// than the space U+0020.
bool is_printable(char32_t c);
// May start (XID_Start) or continue (XID_Continue) an identifier.
bool is_identifier_start(char32_t c);
bool is_identifier_continue(char32_t c);
// The simple (one code point) lower-case mapping; `c` itself when it has none.
char32_t simple_lower(char32_t c);
// The character of a Unicode name or name alias ("LATIN SMALL LETTER A");
// nothing for a name Unicode does not know.
std::optional<char32_t> character_named(const std::string& name);
// Leading and trailing white space removed.
std::string strip(std::string_view utf8);
std::u32string strip(std::u32string_view text);
std::string rstrip(std::string_view utf8);

// Full Unicode lower-case mapping (İ becomes i + U+0307, so lengths can grow).
std::string to_lower(std::string_view utf8);
std::u32string to_lower(std::u32string_view text);

// Title case by the cased-letter rule: a letter after an uncased character
// takes its title form, a letter after a cased one its lower form.
std::string to_title(std::string_view utf8);

// For log lines: control characters (\r, \n, ESC, ...) written as escapes so
// that outside text cannot forge a line or drive the console.
std::string escape_controls(std::string_view utf8);

// Splits at every occurrence of `sep` (empty parts kept).
std::vector<std::string> split(std::string_view text, std::string_view sep);
bool ends_with_ci(std::string_view text, std::string_view ascii_suffix);
std::string ascii_lower(std::string_view text);

}  // namespace norvex
