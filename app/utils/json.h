// The one JSON value type of the service and the one writer for every JSON
// body and file it produces, plus the two text forms in which values are
// written into plain text (CSV cells, log files, report lines).
//
// Documents keep member order (nlohmann::ordered_json). Parsing is left to
// nlohmann with `parse_json_bounded`, which also refuses deep nesting.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace norvex {

using Json = nlohmann::ordered_json;

// Thrown by the writer for a value JSON cannot hold (a NaN or an infinity).
class JsonWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct JsonStyle {
  int indent = -1;             // < 0: one line; >= 0: that many spaces per level
  bool ensure_ascii = false;   // write every non-ASCII character as \uXXXX
  bool spaced = false;         // one line: ", " and ": " instead of "," and ":"
  const char* newline = "\n";  // line end of indented output
};

// One line, no spaces: the form of HTTP bodies.
std::string dump_json(const Json& value);
// Any layout. Integers are written as digits, reals in the shortest form that
// reads back the same with at least one digit after the point ("1500.0",
// "1000000000000000.0"), in exponent form from 1e16 up and below 1e-4
// ("1e+16", "1e-05"). Invalid UTF-8 in strings is written as U+FFFD.
// Throws JsonWriteError for non-finite numbers.
std::string dump_json(const Json& value, const JsonStyle& style);
// Appends `value` as dump_json writes it nested `level` levels deep (its inner
// lines indented from that level), and a string as a JSON string.
void append_json(std::string& out, const Json& value, const JsonStyle& style, int level);
void append_json_string(std::string& out, std::string_view text, const JsonStyle& style);

// The shortest text that reads back as the same double, in the layout above.
std::string format_real(double value);

// Parses JSON text; nothing when it is not valid JSON or nests deeper than
// `max_depth` arrays and objects (deep documents would exhaust the stack of
// the recursive copy and dump). Never throws.
std::optional<Json> parse_json_bounded(std::string_view text, int max_depth = 64);
// Nesting depth of arrays and objects in JSON-like text, counted over brackets
// outside strings. Used before a recursive parse.
int bracket_depth(std::string_view text);

// Plain text form: a string as is, null as "None", booleans "True"/"False",
// numbers in decimal (a real keeps its fraction: "5.0"), arrays and objects in
// literal text form.
std::string plain_text(const Json& value);
// Literal text form: strings quoted ('...' or "..." when holding a ' and no ")
// with \\, \n, \r, \t and \xNN/\uNNNN/\UNNNNNNNN escapes for characters that
// are not printable; {'key': value, ...} and [a, b] for objects and arrays.
std::string literal_text(const Json& value);

// Whether a member counts as set: present and true, a non-zero number, a
// non-empty string, array or object.
bool is_set(const Json& value);
bool is_set(const Json& object, std::string_view member);
// The member when `object` is an object holding it, else null.
const Json& member_or_null(const Json& object, std::string_view member);

// Replaces each invalid UTF-8 sequence by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The version of nlohmann::json the service is built with, e.g. "3.11.2".
std::string json_library_version();

}  // namespace norvex
