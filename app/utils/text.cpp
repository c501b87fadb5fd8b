/*
 * Converts between UTF-8 and code points, and builds counting, slicing, stripping, case mapping,
 * splitting and escaping on top. Where bytes are decoded, decode_one turns a malformed sequence
 * into U+FFFD and moves on by one byte, so bad input gives a result rather than an error.
 * Character classes and full case mapping come from ICU, the latter with the root locale, so the
 * user's language settings do not change the results. Several functions try an ASCII shortcut
 * first, which has to agree with the longer path behind it.
 */
#include "app/utils/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "app/utils/json.h"

namespace norvex {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`, advancing `i`; U+FFFD for a bad sequence.
char32_t decode_one(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The ranges leave out 0x80 to 0xBF, which are continuation bytes, 0xC0 and 0xC1, which could
  // only start overlong forms, and 0xF5 upwards, which would exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    // Only the lead byte is consumed on failure, so the byte that broke the sequence is decoded
    // afresh: E2 41 42 gives U+FFFD, 'A', 'B'.
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC, the
    // euro sign.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Well-formed bytes can still encode a forbidden value: E0 80 80 gives 0, below the three-byte
  // minimum, ED A0 80 gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

icu::UnicodeString to_icu(std::u32string_view text) {
  return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()),
                                       static_cast<int32_t>(text.size()));
}

std::u32string from_icu(const icu::UnicodeString& s) {
  std::u32string out;
  // The index counts UTF-16 units, and a code point above U+FFFF takes two, so moveIndex32 does
  // the stepping instead of ++i.
  for (int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i = s.moveIndex32(i, 1);
  }
  return out;
}

bool is_cased(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); }

}  // namespace

std::u32string to_u32(std::string_view utf8) {
  // At most one code point per byte: written in place, then cut to length.
  std::u32string out(utf8.size(), U'\0');
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out[n++] = b;
      ++i;
    } else {
      out[n++] = decode_one(utf8, i);
    }
  }
  out.resize(n);
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // Surrogates have no valid UTF-8 form. The replacement also lies below 0x10000, so the
    // three-byte encoding below still fits it.
    if (c >= 0xD800 && c <= 0xDFFF) c = kReplacement;
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    append_utf8(out, kReplacement);
  }
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

bool is_ascii(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {  // eight at a time
    std::uint64_t word = 0;
    // memcpy reads eight bytes without needing an aligned address. Byte order does not matter,
    // since the mask tests the same bit in each byte.
    std::memcpy(&word, bytes.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) return false;
  }
  for (; i < bytes.size(); ++i) {
    if ((static_cast<unsigned char>(bytes[i]) & 0x80) != 0) return false;
  }
  return true;
}

std::size_t count_code_points(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size(); ++n) {
    // Eight ASCII bytes are eight code points.
    if (i + 8 <= utf8.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, utf8.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        // The loop's own ++n, which continue still runs, adds the eighth.
        n += 7;
        continue;
      }
    }
    decode_one(utf8, i);
  }
  return n;
}

std::size_t count_valid_code_points(std::string_view utf8) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes, one per code point in valid text: C3 A9
  // counts once. On malformed text it can differ from count_code_points: a lone 0x80 counts 0 here
  // and 1 there.
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string utf8_slice(std::string_view utf8, std::size_t begin, std::size_t end) {
  std::string out;
  std::size_t index = 0;
  // index counts code points while i counts bytes. An end beyond the text just stops at its last
  // byte.
  for (std::size_t i = 0; i < utf8.size() && index < end; ++index) {
    const std::size_t start = i;
    const char32_t c = decode_one(utf8, i);
    if (index < begin) continue;
    // A genuine U+FFFD in the input spans the three bytes EF BF BD, while one made by decode_one
    // spans a single bad byte. The bad byte is replaced, so the slice comes out as valid UTF-8
    // even from malformed input.
    if (c == kReplacement && !(i - start == 3 && utf8.substr(start, 3) == "\xEF\xBF\xBD")) {
      append_utf8(out, c);
    } else {
      out.append(utf8.substr(start, i - start));
    }
  }
  return out;
}

std::string utf8_prefix(std::string_view utf8, std::size_t n) { return utf8_slice(utf8, 0, n); }

bool is_unicode_space(char32_t c) { return u_isspace(static_cast<UChar32>(c)) != 0; }

bool is_unicode_letter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; }

bool is_unicode_alnum(char32_t c) { return u_isalnum(static_cast<UChar32>(c)) != 0; }

bool is_unicode_digit(char32_t c) {
  // Decimal digits of any script pass, but characters such as the superscript two, which is in
  // another category, do not.
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

// ICU gives -1 for a character without a decimal digit value.
int unicode_digit_value(char32_t c) { return u_charDigitValue(static_cast<UChar32>(c)); }

bool is_unicode_mark(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

bool is_currency_symbol(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_CURRENCY_SYMBOL;
}

bool is_printable(char32_t c) {
  // The plain space is a U_SPACE_SEPARATOR and would be refused below, as the no-break space is.
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool is_identifier_start(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_START) != 0;
}

bool is_identifier_continue(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_CONTINUE) != 0;
}

char32_t simple_lower(char32_t c) {
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

std::optional<char32_t> character_named(const std::string& name) {
  for (const UCharNameChoice choice : {U_UNICODE_CHAR_NAME, U_CHAR_NAME_ALIAS}) {
    // Status starts afresh for each pass, because ICU functions do nothing when handed a status
    // that already holds a failure.
    UErrorCode status = U_ZERO_ERROR;
    const UChar32 c = u_charFromName(choice, name.c_str(), &status);
    if (U_SUCCESS(status) && c >= 0) return static_cast<char32_t>(c);
  }
  return std::nullopt;
}

std::u32string strip(std::u32string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && is_unicode_space(text[b])) ++b;
  while (e > b && is_unicode_space(text[e - 1])) --e;
  return std::u32string(text.substr(b, e - b));
}

namespace {

bool is_ascii_byte(char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; }

// Valid UTF-8 whose edges, once their ASCII white space is cut, are ASCII
// too: the cut is the whole answer, without the code-point round trip.
std::optional<std::string_view> ascii_edges_cut(std::string_view utf8, bool left) {
  std::size_t b = 0;
  std::size_t e = utf8.size();
  while (left && b < e && is_ascii_byte(utf8[b]) && is_unicode_space(utf8[b])) ++b;
  while (e > b && is_ascii_byte(utf8[e - 1]) && is_unicode_space(utf8[e - 1])) --e;
  // A non-ASCII byte at an edge may belong to a wide space such as U+3000, which only decoding can
  // tell. An empty range, from text that was all white space, passes and yields an empty view.
  if (b < e && (!is_ascii_byte(utf8[b]) || !is_ascii_byte(utf8[e - 1]))) return std::nullopt;
  if (!is_valid_utf8(utf8)) return std::nullopt;  // repaired on the long way
  return utf8.substr(b, e - b);
}

}  // namespace

std::string strip(std::string_view utf8) {
  if (const auto cut = ascii_edges_cut(utf8, /*left=*/true)) return std::string(*cut);
  return to_utf8(strip(to_u32(utf8)));
}

std::string rstrip(std::string_view utf8) {
  if (const auto cut = ascii_edges_cut(utf8, /*left=*/false)) return std::string(*cut);
  std::u32string t = to_u32(utf8);
  std::size_t e = t.size();
  while (e > 0 && is_unicode_space(t[e - 1])) --e;
  t.resize(e);
  return to_utf8(t);
}

std::u32string to_lower(std::u32string_view text) {
  bool ascii = true;
  for (char32_t c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::u32string out(text);
    for (char32_t& c : out) {
      if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    }
    return out;
  }
  // The mapping can change the length, so the result is built anew: U+0130 becomes 'i' followed by
  // U+0307.
  icu::UnicodeString s = to_icu(text);
  s.toLower(icu::Locale::getRoot());
  return from_icu(s);
}

std::string to_lower(std::string_view utf8) {
  if (is_ascii(utf8)) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return to_utf8(to_lower(to_u32(utf8)));
}

// A word starts at any cased character that follows an uncased one, so an apostrophe or a digit
// starts a new word: "don't" becomes "Don'T".
std::string to_title(std::string_view utf8) {
  const std::u32string text = to_u32(utf8);
  std::u32string out;
  bool previous_cased = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    const bool cased = is_cased(c);
    if (cased && !previous_cased) {
      // The title form goes through a string because it can be longer than one character: ß
      // becomes "Ss".
      icu::UnicodeString one = to_icu(std::u32string_view(&c, 1));
      one.toTitle(nullptr, icu::Locale::getRoot(),
                  U_TITLECASE_NO_LOWERCASE | U_TITLECASE_NO_BREAK_ADJUSTMENT);
      out += from_icu(one);
    } else if (cased) {
      // to_lower sees one character at a time here and cannot know that a word ends, so sigma is
      // decided from its neighbour: ΟΔΟΣ becomes Οδος.
      if (c == 0x03A3) {
        // Final sigma: lower-case sigma at the end of a word is ς.
        const bool next_cased = i + 1 < text.size() && is_cased(text[i + 1]);
        out.push_back(next_cased ? 0x03C3 : 0x03C2);
      } else {
        out += to_lower(std::u32string_view(&c, 1));
      }
    } else {
      out.push_back(c);
    }
    previous_cased = cased;
  }
  return to_utf8(out);
}

std::string escape_controls(std::string_view utf8) {
  // Printable ASCII and tabs stay as they are: most messages are only that.
  const bool plain = std::all_of(utf8.begin(), utf8.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return (b >= 0x20 && b < 0x7F) || b == '\t';
  });
  if (plain) return std::string(utf8);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(utf8.size());
  // Decoding first means that malformed bytes show up as U+FFFD in the output.
  for (char32_t c : to_u32(utf8)) {
    if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c == U'\t') {
      out += '\t';
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += "\\x";
      // Two digits are enough, since c is at most 0x9F here: 0x1B becomes \x1b.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else if (c == 0x2028 || c == 0x2029) {
      // These are Unicode's line and paragraph separators, spelled out like the newline above.
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::vector<std::string> split(std::string_view text, std::string_view sep) {
  std::vector<std::string> parts;
  // An empty separator would match at every start without moving it on, and the loop below would
  // never end.
  if (sep.empty()) {
    parts.emplace_back(text);
    return parts;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      // The rest after the last separator is a part even when empty: "a,,b," split at "," gives
      // "a", "", "b" and "", and an empty text gives one empty part.
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

// Bytes from 0x80 up stay as they are, so unlike to_lower this keeps the length and leaves
// malformed input unrepaired.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with_ci(std::string_view text, std::string_view ascii_suffix) {
  // Without this check the subtraction below would wrap around and substr would throw.
  if (text.size() < ascii_suffix.size()) return false;
  return ascii_lower(text.substr(text.size() - ascii_suffix.size())) == ascii_lower(ascii_suffix);
}

}  // namespace norvex
