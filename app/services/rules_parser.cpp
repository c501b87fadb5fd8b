#include "app/services/rules_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "app/services/formula.h"
#include "app/services/regex.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

auto& logger = get_logger(logger_names::kValidationRoutes);

// Arrays and objects nested deeper than this are refused: copying and writing
// a document recurse once per level.
constexpr int kMaxDepth = 64;

// ---- the relaxed literal notation -------------------------------------------
//
// One value written as a literal of the scripting notation rules are often
// pasted in: quoted strings of both kinds (adjacent ones joined), numbers with
// a sign, True/False/None, lists, tuples and mappings with trailing commas.
class LiteralReader {
 public:
  explicit LiteralReader(std::string_view text) : s_(text) {}

  // The one value the whole text holds, or nothing.
  std::optional<Json> read_document() {
    Json value;
    skip_space();
    if (!read_value(value, 0)) return std::nullopt;
    skip_space();
    if (pos_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }

  // Spaces, tabs, form feeds, line breaks and backslash line continuations.
  void skip_space() {
    while (!at_end()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '\\' && (peek(1) == '\n' || peek(1) == '\r')) {
        pos_ += (peek(1) == '\r' && peek(2) == '\n') ? 3 : 2;
      } else {
        return;
      }
    }
  }

  static bool is_word_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  static bool is_word_char(char c) { return is_word_start(c) || (c >= '0' && c <= '9'); }

  bool read_value(Json& out, int depth) {
    if (at_end()) return false;
    const char c = peek();
    if (c == '[') return read_sequence(out, depth + 1, ']');
    if (c == '(') return read_parenthesised(out, depth + 1);
    if (c == '{') return read_mapping(out, depth + 1);
    if (c == '+' || c == '-') return read_signed_number(out, depth);
    if ((c >= '0' && c <= '9') || (c == '.' && peek(1) >= '0' && peek(1) <= '9')) {
      return read_number(out, /*negative=*/false);
    }
    if (is_word_start(c)) {
      // A string prefix ('u', 'r') or one of the three words.
      std::size_t end = pos_;
      while (end < s_.size() && is_word_char(s_[end])) ++end;
      const std::string_view word = s_.substr(pos_, end - pos_);
      const char after = end < s_.size() ? s_[end] : '\0';
      if ((after == '\'' || after == '"') && is_string_prefix(word)) return read_strings(out);
      if (word == "True") {
        out = true;
      } else if (word == "False") {
        out = false;
      } else if (word == "None") {
        out = nullptr;
      } else {
        return false;
      }
      pos_ = end;
      return true;
    }
    if (c == '\'' || c == '"') return read_strings(out);
    return false;
  }

  static bool is_string_prefix(std::string_view word) {
    return word == "u" || word == "U" || word == "r" || word == "R";
  }

  // "[a, b,]": elements with an optional trailing comma.
  bool read_sequence(Json& out, int depth, char close) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    out = Json::array();
    skip_space();
    return read_elements(out, depth, close);
  }

  // The rest of a list or tuple up to and including `close`, after its
  // opening or after a comma.
  bool read_elements(Json& out, int depth, char close) {
    while (peek() != close) {
      Json item;
      if (!read_value(item, depth)) return false;
      out.push_back(std::move(item));
      skip_space();
      if (peek() == ',') {
        ++pos_;
        skip_space();
      } else if (peek() != close) {
        return false;
      }
    }
    ++pos_;
    return true;
  }

  // "()" is an empty tuple, "(a)" is a, "(a,)" and "(a, b)" are tuples.
  bool read_parenthesised(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    skip_space();
    if (peek() == ')') {
      ++pos_;
      out = Json::array();
      return true;
    }
    Json first;
    if (!read_value(first, depth)) return false;
    skip_space();
    if (peek() == ')') {
      ++pos_;
      out = std::move(first);
      return true;
    }
    if (peek() != ',') return false;
    ++pos_;
    skip_space();
    out = Json::array();
    out.push_back(std::move(first));
    return read_elements(out, depth, ')');
  }

  // "{'k': v, ...}" with string keys; a set ("{a, b}") is not a mapping.
  bool read_mapping(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    out = Json::object();
    skip_space();
    while (peek() != '}') {
      Json key;
      if (!read_value(key, depth)) return false;
      if (!key.is_string()) return false;
      skip_space();
      if (peek() != ':') return false;
      ++pos_;
      skip_space();
      Json value;
      if (!read_value(value, depth)) return false;
      // A repeated key keeps its first place and takes the later value.
      out[key.get<std::string>()] = std::move(value);
      skip_space();
      if (peek() == ',') {
        ++pos_;
        skip_space();
      } else if (peek() != '}') {
        return false;
      }
    }
    ++pos_;
    return true;
  }

  // A sign applies to a number only, possibly in parentheses: -5, - (5).
  bool read_signed_number(Json& out, int depth) {
    const bool negative = peek() == '-';
    ++pos_;
    skip_space();
    int opened = 0;
    while (peek() == '(') {
      if (depth + opened + 1 > kMaxDepth) return false;
      ++opened;
      ++pos_;
      skip_space();
    }
    const char c = peek();
    if (!((c >= '0' && c <= '9') || (c == '.' && peek(1) >= '0' && peek(1) <= '9'))) return false;
    if (!read_number(out, negative)) return false;
    for (; opened > 0; --opened) {
      skip_space();
      if (peek() != ')') return false;
      ++pos_;
    }
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Decimal integers (no leading zeros but for zero itself) and reals.
  bool read_number(Json& out, bool negative) {
    const std::size_t start = pos_;
    while (is_digit(peek())) ++pos_;
    const std::size_t int_end = pos_;
    bool real = false;
    if (peek() == '.') {
      real = true;
      ++pos_;
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      real = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++pos_;
    }
    // A number runs into no letter, digit separator or second point.
    if (is_word_char(peek()) || peek() == '.') return false;
    const std::string_view digits = s_.substr(start, pos_ - start);
    if (!real) {
      const std::string_view whole = s_.substr(start, int_end - start);
      if (whole.size() > 1 && whole[0] == '0' &&
          whole.find_first_not_of('0') != std::string_view::npos) {
        return false;  // 007 is not a decimal literal
      }
      return integer_value(whole, negative, out);
    }
    std::optional<double> v = real_value(digits);
    if (!v || !std::isfinite(*v)) return false;  // 1e400 has no JSON form
    out = negative ? -*v : *v;
    return true;
  }

  // Integers keep the JSON reader's kinds: signed, then unsigned 64-bit, and
  // a real beyond those.
  static bool integer_value(std::string_view digits, bool negative, Json& out) {
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) {
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (!negative) {
        if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          out = static_cast<std::int64_t>(magnitude);
        } else {
          out = magnitude;
        }
        return true;
      }
      if (magnitude <= kMinMagnitude) {
        out = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
        return true;
      }
    }
    std::optional<double> v = real_value(digits);
    if (!v || !std::isfinite(*v)) return false;
    out = negative ? -*v : *v;
    return true;
  }

  static std::optional<double> real_value(std::string_view numeral) {
    return read_decimal_numeral(numeral);
  }

  // One string, or several written next to each other and joined.
  bool read_strings(Json& out) {
    std::string joined;
    do {
      if (!read_one_string(joined)) return false;
      skip_space();
    } while (starts_string());
    out = std::move(joined);
    return true;
  }

  bool starts_string() const {
    const char c = peek();
    if (c == '\'' || c == '"') return true;
    if (c == 'u' || c == 'U' || c == 'r' || c == 'R') {
      const char q = peek(1);
      return q == '\'' || q == '"';
    }
    return false;
  }

  bool read_one_string(std::string& out) {
    bool raw = false;
    if (peek() == 'r' || peek() == 'R') {
      raw = true;
      ++pos_;
    } else if (peek() == 'u' || peek() == 'U') {
      ++pos_;
    }
    const char quote = peek();
    ++pos_;
    const bool triple = peek() == quote && peek(1) == quote;
    if (triple) pos_ += 2;
    while (true) {
      if (at_end()) return false;
      const char c = s_[pos_];
      if (c == quote) {
        if (!triple) {
          ++pos_;
          return true;
        }
        if (peek(1) == quote && peek(2) == quote) {
          pos_ += 3;
          return true;
        }
        out.push_back(c);
        ++pos_;
        continue;
      }
      if (c == '\0') return false;
      if ((c == '\n' || c == '\r') && !triple) return false;
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size()) return false;
      if (raw) {
        // A raw string keeps the backslash; it still protects the next quote.
        out.push_back('\\');
        out.push_back(s_[pos_ + 1]);
        pos_ += 2;
        continue;
      }
      if (!read_escape(out)) return false;
    }
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Exactly `count` hex digits after the escape letter.
  bool read_hex(std::size_t count, char32_t& value) {
    value = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const int h = hex_value(peek());
      if (h < 0) return false;
      value = value * 16 + static_cast<char32_t>(h);
      ++pos_;
    }
    return true;
  }

  // A code point from an escape; surrogates pair up or become U+FFFD.
  void append_code_point(std::string& out, char32_t c) {
    if (c >= 0xD800 && c <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
      const std::size_t saved = pos_;
      pos_ += 2;
      char32_t low = 0;
      if (read_hex(4, low) && low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        return;
      }
      pos_ = saved;
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    append_utf8(out, c);
  }

  // At a backslash inside a string.
  bool read_escape(std::string& out) {
    ++pos_;
    const char e = s_[pos_++];
    switch (e) {
      case '\n':
        return true;
      case '\r':
        if (peek() == '\n') ++pos_;
        return true;
      case '\\':
      case '\'':
      case '"':
        out.push_back(e);
        return true;
      case 'a':
        out.push_back('\a');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'v':
        out.push_back('\v');
        return true;
      case 'x':
      case 'u':
      case 'U': {
        char32_t c = 0;
        if (!read_hex(e == 'x' ? 2 : e == 'u' ? 4 : 8, c) || c > 0x10FFFF) return false;
        append_code_point(out, c);
        return true;
      }
      case 'N':
        return read_named_character(out);
      default:
        break;
    }
    if (e >= '0' && e <= '7') {
      char32_t c = static_cast<char32_t>(e - '0');
      for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; ++k) {
        c = c * 8 + static_cast<char32_t>(peek() - '0');
        ++pos_;
      }
      append_utf8(out, c);
      return true;
    }
    // An unknown escape stands for itself, backslash included.
    out.push_back('\\');
    --pos_;
    return true;
  }

  // \N{LATIN SMALL LETTER A}: a character by its Unicode name or alias.
  bool read_named_character(std::string& out) {
    if (peek() != '{') return false;
    const std::size_t close = s_.find('}', pos_);
    if (close == std::string_view::npos || close == pos_ + 1 || close - pos_ > 200) return false;
    const std::string name(s_.substr(pos_ + 1, close - pos_ - 1));
    const std::optional<char32_t> c = character_named(name);
    if (!c) return false;
    pos_ = close + 1;
    append_utf8(out, *c);
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// ---- the JSON steps -------------------------------------------------------------

// Each byte as the code point of the same value.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char b : bytes) append_utf8(out, static_cast<unsigned char>(b));
  return out;
}

// Standard JSON; nothing (with the reason in `error` when given) for any
// other text, for a leading byte-order mark, and for nesting deeper than
// kMaxDepth.
std::optional<Json> parse_strict_json(std::string_view text, std::string* error) {
  const auto refuse = [&](std::string why) -> std::optional<Json> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return refuse("unexpected byte-order mark at the start");
  if (bracket_depth(text) > kMaxDepth) {
    return refuse("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {  // an unreadable text is an ordinary outcome here
    std::string why = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!why.empty() && why[0] == '[') {
      const std::size_t close = why.find("] ");
      if (close != std::string::npos) why.erase(0, close + 2);
    }
    return refuse(why);
  } catch (const Json::exception& e) {  // a number out of range, say
    return refuse(e.what());
  }
}

// Runs of two or more single quotes become one double quote, then a bare
// word before a colon that follows "{", "," or white space is quoted; both
// over the whole text, inside strings too.
std::string quote_bare_keys(std::string_view text) {
  static const Regex quote_runs("'{2,}");
  static const Regex bare_key(R"(([\{,\s])(\w[\w\d_]*)\s*:)");
  const std::string collapsed =
      quote_runs.replace_all(text, [](const RegexMatch&) { return std::string("\""); });
  return bare_key.replace_all(collapsed, [&](const RegexMatch& m) {
    return std::string(m.view(collapsed, 1)) + "\"" + std::string(m.view(collapsed, 2)) + "\":";
  });
}

}  // namespace

std::optional<Json> parse_relaxed_literal(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  return LiteralReader(text).read_document();
}

std::optional<Json> parse_rules_text(std::string_view raw) {
  const std::string text = strip(is_valid_utf8(raw) ? std::string(raw) : latin1_to_utf8(raw));

  std::string error;
  if (std::optional<Json> value = parse_strict_json(text, &error)) return value;
  logger.warning("Failed to parse rules JSON: " + error);

  if (std::optional<Json> value = parse_strict_json(quote_bare_keys(text), nullptr)) return value;

  if (std::optional<Json> value = parse_relaxed_literal(text)) return value;

  std::string swapped = text;
  std::replace(swapped.begin(), swapped.end(), '\'', '"');
  if (std::optional<Json> value = parse_strict_json(swapped, nullptr)) return value;

  logger.error("Invalid rules payload: " + utf8_prefix(text, 100) + "...");
  return std::nullopt;
}

}  // namespace norvex
