/*
 * Turns JSON values into text and guards the text that comes in. The JSON writers all go through
 * write_value, which recurses through arrays and objects and appends to one output string; strings
 * pass through write_string and reals through format_real. The literal form has its own recursive
 * writer, write_literal, which shares work with plain_text: containers go one way, scalars the
 * other. On the input side, parse_json_bounded measures the nesting before it parses, and the
 * UTF-8 functions check or repair raw bytes. Apart from one constant null value no state is kept
 * between calls.
 */
#include "app/utils/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "app/utils/text.h"

namespace norvex {
namespace {

const char* const kHex = "0123456789abcdef";

void append_hex4(std::string& out, unsigned v) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// True for the bytes a JSON string holds as they are: printable ASCII
// other than the quote and the backslash.
constexpr bool plain_json_byte(unsigned char b) {
  // DEL (0x7F) passes as well: JSON demands escapes only below 0x20 and for the quote and the
  // backslash.
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
}

// Each pass handles a plain run, one escaped ASCII byte or one multi-byte sequence, and moves i
// forward by at least one byte, so the loop ends on malformed input too.
void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (plain_json_byte(b)) {  // a run of plain bytes goes in at once
      std::size_t j = i + 1;
      while (j < s.size() && plain_json_byte(static_cast<unsigned char>(s[j]))) ++j;
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (b < 0x80) {  // the quote, the backslash or a control character
      // clang-format off
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: append_hex4(out, b);
      }
      // clang-format on
      ++i;
      continue;
    }
    // Decode one multi-byte sequence; a bad one becomes U+FFFD.
    std::size_t j = i + 1;
    while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80 && j - i < 4) ++j;
    // The slice is the byte at i with up to three continuation bytes after it. Cutting it there
    // keeps damage local: a bad sequence cannot swallow the plain text that follows.
    const std::u32string cps = to_u32(s.substr(i, j - i));
    for (char32_t c : cps) {
      if (ensure_ascii) {
        if (c >= 0x10000) {
          const char32_t v = c - 0x10000;
          append_hex4(out, 0xD800 + static_cast<unsigned>(v >> 10));
          append_hex4(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
          append_hex4(out, static_cast<unsigned>(c));
        }
      } else {
        append_utf8(out, c);
      }
    }
    i = j;
  }
  out.push_back('"');
}

// Needs an indent of zero or more, since a negative one would turn into a huge unsigned count.
// Callers test for that first.
void newline_and_indent(std::string& out, const JsonStyle& style, int level) {
  out += style.newline;
  out.append(static_cast<std::size_t>(style.indent) * static_cast<std::size_t>(level), ' ');
}

// Here level is the depth of v itself; its children are written at level + 1. The recursion goes
// as deep as the value does, so the stack needed depends on the nesting of the input.
void write_value(std::string& out, const Json& v, const JsonStyle& style, int level) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // The throw comes after earlier parts were appended. dump_json drops its own string then,
      // but a caller of append_json is left with the partial text in its buffer.
      if (!std::isfinite(d))
        throw JsonWriteError("Out of range float values are not JSON compliant");
      out += format_real(d);
      return;
    }
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>(), style.ensure_ascii);
      return;
    case Json::value_t::binary:
      // The bytes are treated as text, so those that are not valid UTF-8 come out as U+FFFD and
      // cannot be recovered from the output.
      write_string(out, std::string(v.get_binary().begin(), v.get_binary().end()),
                   style.ensure_ascii);
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const Json& item : v) {
        // Indented output takes a bare comma because a line break follows it; a space there would
        // trail at the end of each line.
        if (!first) out += (style.indent < 0 && style.spaced) ? ", " : ",";
        first = false;
        if (style.indent >= 0) newline_and_indent(out, style, level + 1);
        write_value(out, item, style, level + 1);
      }
      // The closing bracket goes on its own line at the level of the opening one. Empty arrays
      // have returned before this and stay "[]" in every layout.
      if (style.indent >= 0) newline_and_indent(out, style, level);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += (style.indent < 0 && style.spaced) ? ", " : ",";
        first = false;
        if (style.indent >= 0) newline_and_indent(out, style, level + 1);
        write_string(out, it.key(), style.ensure_ascii);
        // Indented output has a space after the colon whatever `spaced` says; that flag matters
        // only on one line.
        out += (style.indent >= 0 || style.spaced) ? ": " : ":";
        write_value(out, it.value(), style, level + 1);
      }
      if (style.indent >= 0) newline_and_indent(out, style, level);
      out.push_back('}');
      return;
    }
  }
}

// Printable ASCII other than the quotes and the backslash: written as it is.
constexpr bool plain_literal_byte(unsigned char b) {
  // Unlike the JSON test above, this one leaves out DEL, which the literal form writes as \x7f.
  return b >= 0x20 && b < 0x7F && b != '\'' && b != '"' && b != '\\';
}

// Python's repr of a string: the quote it picks and the escapes it writes.
void write_literal_string(std::string& out, std::string_view utf8) {
  // The common case first: only printable ASCII and one kind of quote at most.
  bool simple = true;
  bool single = false;
  bool dbl = false;
  for (const char ch : utf8) {
    const auto b = static_cast<unsigned char>(ch);
    if (plain_literal_byte(b)) continue;
    if (b == '\'') {
      single = true;
    } else if (b == '"') {
      dbl = true;
    } else {
      simple = false;
      // After this break the two quote flags may be incomplete. That does no harm, as they are
      // read only while `simple` holds; the slow path looks for quotes again.
      break;
    }
  }
  // With both kinds of quote present one of them needs a backslash, so such text takes the slow
  // path.
  if (simple && !(single && dbl)) {
    const char quote = single ? '"' : '\'';
    out.push_back(quote);
    out.append(utf8);
    out.push_back(quote);
    return;
  }
  const std::u32string s = to_u32(utf8);
  const bool has_single = s.find(U'\'') != std::u32string::npos;
  const bool has_double = s.find(U'"') != std::u32string::npos;
  // The same choice as in the short path: double quotes only for text with a ' and no ". With both
  // present, single quotes are used and each ' is escaped.
  const char32_t quote = (has_single && !has_double) ? U'"' : U'\'';
  out.push_back(static_cast<char>(quote));
  for (char32_t c : s) {
    if (c == quote || c == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c == U'\t') {
      out += "\\t";
    } else {
      if (is_printable(c)) {
        append_utf8(out, c);
      } else {
        // The longest escape is \U with eight digits: ten characters and the terminating zero,
        // which fit into 12.
        char buf[12];
        if (c < 0x100) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
        } else if (c < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
        }
        out += buf;
      }
    }
  }
  out.push_back(static_cast<char>(quote));
}

// Strings and containers are written here and all else goes to plain_text, which sends only
// containers back. A type moved from one side to the other must not end up being passed to and fro
// without end.
void write_literal(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      write_literal_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ", ";
        first = false;
        write_literal(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        write_literal_string(out, it.key());
        out += ": ";
        write_literal(out, it.value());
      }
      out.push_back('}');
      return;
    }
    default:
      out += plain_text(v);
  }
}

}  // namespace

// Takes the shortest digits in scientific form and lays them out again. For 1500.0 that form is
// 1.5e+03, which gives the digits "15" and the exponent 3. The sign is copied first, so negative
// zero stays "-0.0".
std::string format_real(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back as the same
  // double. The longest such text is 24 characters, well within the buffer.
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, result.ptr);
  // sci is "[-]d[.ddd]e[+-]XX": split sign, digits and exponent.
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e_at; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  const int exponent = std::stoi(sci.substr(e_at + 1));
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      // Digits before the point. For "15" with exponent 3 that is 4, so two zeros and ".0" are
      // added; for "125" with exponent 1 it is 2, which gives "12.5".
      const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out.push_back('.');
        out += digits.substr(int_len);
      }
    } else {
      out += "0.";
      // An exponent of -4 puts three zeros after the point: 1e-04 becomes 0.0001.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int magnitude = exponent < 0 ? -exponent : exponent;
  // The exponent has at least two digits: "1e-05", but "1e+16".
  if (magnitude < 10) out.push_back('0');
  out += std::to_string(magnitude);
  return out;
}

std::string dump_json(const Json& value) { return dump_json(value, JsonStyle{}); }

std::string dump_json(const Json& value, const JsonStyle& style) {
  std::string out;
  write_value(out, value, style, 0);
  return out;
}

// Only the lines after the first are indented, so the caller places the start of the value itself.
void append_json(std::string& out, const Json& value, const JsonStyle& style, int level) {
  write_value(out, value, style, level);
}

void append_json_string(std::string& out, std::string_view text, const JsonStyle& style) {
  write_string(out, text, style.ensure_ascii);
}

// Returns the deepest point reached, without checking that brackets match in kind. Round brackets
// and single-quoted strings count too, as the text need not be strict JSON.
int bracket_depth(std::string_view text) {
  int depth = 0;
  int max_depth = 0;
  bool in_string = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == quote) {
        in_string = false;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      in_string = true;
      quote = c;
    } else if (c == '[' || c == '{' || c == '(') {
      ++depth;
      if (depth > max_depth) max_depth = depth;
    } else if (c == ']' || c == '}' || c == ')') {
      --depth;
    }
  }
  return max_depth;
}

std::optional<Json> parse_json_bounded(std::string_view text, int max_depth) {
  // The limit itself is allowed: with 64, a depth of 64 passes and 65 is refused. Counting first
  // means that text nested too deeply is never built into a value.
  if (bracket_depth(text) > max_depth) return std::nullopt;
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Only a string at the top is written bare; strings inside an array or object are quoted by
// write_literal.
std::string plain_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return format_real(value.get<double>());
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::binary:
      return sanitize_utf8(std::string(value.get_binary().begin(), value.get_binary().end()));
    case Json::value_t::array:
    case Json::value_t::object: {
      std::string out;
      write_literal(out, value);
      return out;
    }
  }
  return {};
}

std::string literal_text(const Json& value) {
  std::string out;
  write_literal(out, value);
  return out;
}

// Containers and strings count by size alone, so [0] and "false" are set. Null falls to the
// default and is not.
bool is_set(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
    default:
      return false;
  }
}

// Returns a reference either into `object` or to a static null. The caller must keep `object`
// alive and unchanged while using it, and must not pass a temporary.
const Json& member_or_null(const Json& object, std::string_view member) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(member);
  return it == object.end() ? kNull : *it;
}

bool is_set(const Json& object, std::string_view member) {
  return is_set(member_or_null(object, member));
}

std::string sanitize_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return to_utf8(to_u32(bytes));
}

// The first byte of a sequence fixes its length and the range allowed for the second byte; any
// later bytes need only be continuation bytes.
bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word = 0;
      // Copied because p + i may not be aligned for a 64-bit read. The mask tests the top bit of
      // all eight bytes, so byte order plays no part.
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    // The text may end exactly with an eight-byte block; reading p[i] would then go past the end.
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // A lower second byte would encode something below U+0800, which fits into two bytes.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      // These bounds keep four-byte sequences within U+10000 to U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must come before the reads below: E2 82 at the end of the text announces three bytes and has
    // two.
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::string json_library_version() {
  return std::to_string(NLOHMANN_JSON_VERSION_MAJOR) + "." +
         std::to_string(NLOHMANN_JSON_VERSION_MINOR) + "." +
         std::to_string(NLOHMANN_JSON_VERSION_PATCH);
}

}  // namespace norvex
