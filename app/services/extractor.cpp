#include "app/services/extractor.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/services/ocr_match.h"
#include "app/services/regex.h"
#include "app/utils/json.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

auto& validator_logger = get_logger(logger_names::kValidator);
auto& column_logger = get_logger(logger_names::kExtractor);
auto& marker_logger = get_logger(logger_names::kBetweenMarkers);

constexpr std::string_view kNewlineMarker = "[newline]";
constexpr std::string_view kColumnCurrencySigns[] = {"\u20B9", "$",      "\u20AC",
                                                     "\u00A3", "\u00A5", "\u20A8"};

bool is_space_at(std::u32string_view s, std::size_t i) { return is_unicode_space(s[i]); }

// Runs of at least `min_run` white-space characters replaced by one space.
std::string collapse_spaces(std::string_view utf8, std::size_t min_run) {
  const std::u32string s = to_u32(utf8);
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_space_at(s, i)) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && is_space_at(s, j)) ++j;
    if (j - i >= min_run) {
      out.push_back(U' ');
    } else {
      out.append(s, i, j - i);
    }
    i = j;
  }
  return to_utf8(out);
}

// Splits at runs of at least `min_run` white-space characters; the text is
// already trimmed, so no part is empty.
std::vector<std::string> split_at_spaces(std::string_view utf8, std::size_t min_run) {
  const std::u32string s = to_u32(utf8);
  std::vector<std::string> parts;
  std::u32string current;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_space_at(s, i)) {
      current.push_back(s[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && is_space_at(s, j)) ++j;
    if (j - i >= min_run) {
      parts.push_back(to_utf8(current));
      current.clear();
    } else {
      current.append(s, i, j - i);
    }
    i = j;
  }
  if (!current.empty() || parts.empty()) parts.push_back(to_utf8(current));
  return parts;
}

// A look-for value: trimmed, runs of two or more white-space characters as
// one space, a trailing run of ";" and ":" removed, trimmed again.
std::string clean_lookfor_value(std::string_view raw) {
  std::string v = collapse_spaces(strip(raw), 2);
  while (!v.empty() && (v.back() == ';' || v.back() == ':')) v.pop_back();
  return strip(v);
}

std::string quoted_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const std::string& item : items) list.push_back(sanitize_utf8(item));
  return literal_text(list);
}

std::string selector_text(std::optional<std::string_view> column) {
  return column ? std::string(*column) : std::string("None");
}

// The 0-based index written for a 1-based decimal column number (digits
// only, possibly long): the number minus one, as decimal text.
std::string index_text(std::string_view digits) {
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return "-1";
  std::string n(digits.substr(first));
  for (std::size_t k = n.size(); k-- > 0;) {
    if (n[k] != '0') {
      --n[k];
      break;
    }
    n[k] = '9';
  }
  first = n.find_first_not_of('0');
  return first == std::string::npos ? "0" : n.substr(first);
}

// The 1-based column number when it is at most `count`; nothing otherwise.
std::optional<std::size_t> column_number(std::string_view digits, std::size_t count) {
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return std::nullopt;  // zero
  digits = digits.substr(first);
  if (digits.size() > 18) return std::nullopt;
  std::uint64_t k = 0;
  for (char d : digits) k = k * 10 + static_cast<std::uint64_t>(d - '0');
  if (k > count) return std::nullopt;
  return static_cast<std::size_t>(k);
}

bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const Regex& table_block_pattern() {
  static const Regex re(R"(\[TABLE_\d+\](.*?)(?=\[TABLE_\d+\]|$))", {.dot_all = true});
  return re;
}

// The column index named by `sel` in the header row of the first table block
// that has such a header cell.
std::optional<std::size_t> header_column_index(std::string_view column, std::string_view sel,
                                               std::string_view full_text) {
  column_logger.info("DEBUG extract_column_from_value: Searching for column '" +
                     std::string(column) + "' in table headers");
  for (const RegexMatch& m : table_block_pattern().find_all(full_text)) {
    const std::string block = strip(m.view(full_text, 1));
    const std::string header = block.substr(0, block.find('\n'));
    const std::vector<std::string> header_cols = split(header, "\t");
    column_logger.info("DEBUG extract_column_from_value: Found table header: " +
                       quoted_list(header_cols));
    for (std::size_t idx = 0; idx < header_cols.size(); ++idx) {
      if (to_lower(strip(header_cols[idx])) == sel) {
        column_logger.info("DEBUG extract_column_from_value: Found column '" + std::string(column) +
                           "' at index " + std::to_string(idx));
        return idx;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string apply_extraction_strategy(const std::vector<std::string>& values,
                                      std::string_view strategy) {
  if (values.empty()) return "";
  if (strategy == "last") return values.back();
  if (strategy == "all") {
    std::string joined;
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (k > 0) joined += '\n';
      joined += values[k];
    }
    return joined;
  }
  return values.front();
}

namespace {

// Between markers on a text known to be valid UTF-8.
std::string between_markers(std::string_view text, std::string_view start_marker,
                            std::string_view end_marker, std::string_view strategy) {
  if (text.empty() || start_marker.empty() || end_marker.empty()) return "";
  // The presence tests respect case; the match below does not.
  if (text.find(start_marker) == std::string_view::npos) {
    marker_logger.warning("Start marker '" + std::string(start_marker) + "' not found in text");
  }
  const bool newline_end = end_marker == kNewlineMarker;
  if (newline_end ? text.find('\n') == std::string_view::npos
                  : text.find(end_marker) == std::string_view::npos) {
    marker_logger.warning("End marker '" + std::string(end_marker) + "' not found in text");
  }
  const std::string pattern = regex_escape(start_marker) + "\\s*(.*?)\\s*" +
                              (newline_end ? std::string("\\n") : regex_escape(end_marker));
  std::vector<std::string> values;
  try {
    const Regex re(pattern, {.ignore_case = true, .dot_all = true});
    for (const RegexMatch& m : re.find_all(text, SubjectUtf8::known_valid)) {
      std::string value = collapse_spaces(strip(m.view(text, 1)), 1);
      if (!value.empty()) values.push_back(std::move(value));
    }
  } catch (const RegexError&) {
    // Edge: a pattern that cannot be built gives no value.
    return "";
  }
  return apply_extraction_strategy(values, strategy);
}

// The seven look-for patterns of a term, built once per thread and term
// (those that do not compile are left out): a batch asks for the same terms
// in every document. Each pattern that begins with the term is also built
// anchored, to be tried only where the term stands.
struct LookForPatterns {
  std::vector<Regex> patterns;
  std::vector<std::optional<Regex>> anchored;  // one per pattern; empty: none
};

LookForPatterns build_lookfor_patterns(std::string_view search_term, bool ocr_tolerant) {
  const std::string t =
      ocr_tolerant ? ocr_tolerant_pattern(search_term) : regex_escape(search_term);
  const std::string ends = "(?:\\s{2,}|\\n|$)";
  const bool colon_form = !rstrip(search_term).empty() && rstrip(search_term).back() == ':';
  struct Pattern {
    std::string text;
    bool term_first;
  };
  const Pattern patterns[] = {
      {colon_form ? t + R"(\s*([^\n\r]+?))" + ends : t + R"([.\s]*[:]\s*([^\n\r]+?))" + ends, true},
      {t + "\\s+([A-Z][^\\n\\r]+?)(?:\\s+(?:within|at|in the|on the|by the|with the|from the|to "
           "the|as the|is|are)\\s|\\s{2,}|\\n|$)",
       true},
      {t + R"(\s*\([A-Za-z0-9]\)\s*([^\n\r]+?))" + ends, true},
      {R"(\([+\-]\)\s*)" + t + R"(\s+([^\n\r]+?))" + ends, false},
      {t + "\\s+([+\\-₹$€£¥₨]?[\\w₹$€£¥₨,.\\/\\-\\(\\)@–]+(?:\\s+[\\w₹$€£¥₨,.\\/\\-\\(\\)@–]+)*?)"
           "(?:\\s{2,}|\\n|\\.\\s+[A-Z]|$)",
       true},
      {t + R"(\s*\n+\s*([^\n\r]+?))" + ends, true},
      {t + "\\s+(.+?)(?:\\n|$)", true},
  };
  LookForPatterns built;
  for (const Pattern& p : patterns) {
    try {
      built.patterns.emplace_back(p.text, RegexOptions{.ignore_case = true});
    } catch (const RegexError&) {
      continue;  // a pattern that cannot be built is skipped
    }
    std::optional<Regex>& anchored = built.anchored.emplace_back();
    if (!p.term_first) continue;
    try {
      anchored.emplace(p.text, RegexOptions{.ignore_case = true, .anchored = true});
    } catch (const RegexError&) {
      // then the pattern searches the whole text
    }
  }
  return built;
}

const LookForPatterns& lookfor_patterns(std::string_view search_term, bool ocr_tolerant) {
  constexpr std::size_t kKeptTerms = 256;
  thread_local std::unordered_map<std::string, LookForPatterns> kept;
  // A tolerant term's key cannot be a plain term's: it starts with a NUL.
  std::string key =
      ocr_tolerant ? std::string(1, '\0') + std::string(search_term) : std::string(search_term);
  if (const auto it = kept.find(key); it != kept.end()) return it->second;
  if (kept.size() >= kKeptTerms) kept.clear();
  return kept.emplace(std::move(key), build_lookfor_patterns(search_term, ocr_tolerant))
      .first->second;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Every byte offset where `term` stands in `text`, ASCII letters of either
// case alike, overlapping places included.
std::vector<std::size_t> ascii_caseless_places(std::string_view text, std::string_view term) {
  std::vector<std::size_t> at;
  if (term.empty() || term.size() > text.size()) return at;
  const char lower = ascii_lower(term[0]);
  const char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 32) : lower;
  const std::size_t last = text.size() - term.size();  // the last place the term fits
  // The next place of each form of the first character (npos: none left).
  auto next = [&](char c, std::size_t from) -> std::size_t {
    if (from > last) return std::string_view::npos;
    const void* p = std::memchr(text.data() + from, c, last - from + 1);
    return p == nullptr ? std::string_view::npos
                        : static_cast<std::size_t>(static_cast<const char*>(p) - text.data());
  };
  std::size_t next_lower = next(lower, 0);
  std::size_t next_upper = upper == lower ? std::string_view::npos : next(upper, 0);
  while (next_lower != std::string_view::npos || next_upper != std::string_view::npos) {
    const std::size_t i = std::min(next_lower, next_upper);
    std::size_t k = 1;
    while (k < term.size() && ascii_lower(text[i + k]) == ascii_lower(term[k])) ++k;
    if (k == term.size()) at.push_back(i);
    if (i == next_lower) next_lower = next(lower, i + 1);
    if (i == next_upper) next_upper = next(upper, i + 1);
  }
  return at;
}

// Look-for extraction on a text known to be valid UTF-8: the places in
// bytes, sorted; `ascii` tells whether text and term are ASCII alone.
std::vector<LookForPlace> lookfor_places(std::string_view text, std::string_view search_term,
                                         bool* ascii, bool ocr_tolerant = false) {
  *ascii = false;
  if (text.empty() || search_term.empty()) return {};
  const LookForPatterns& patterns = lookfor_patterns(search_term, ocr_tolerant);
  // Every pattern holds the term. In a text and term of ASCII alone it can
  // stand only where a caseless ASCII comparison finds it (no other
  // character folds to an ASCII letter there), so the patterns that begin
  // with it are tried at those places only, with the same matches.
  std::optional<std::vector<std::size_t>> places;
  if (!ocr_tolerant && is_ascii(search_term) && is_ascii(text)) {
    *ascii = true;
    places = ascii_caseless_places(text, search_term);
    if (places->empty()) return {};
  }
  std::vector<LookForPlace> found;
  std::unordered_set<std::size_t> taken;
  const SubjectUtf8 utf8 = places ? SubjectUtf8::known_ascii : SubjectUtf8::known_valid;
  for (std::size_t i = 0; i < patterns.patterns.size(); ++i) {
    const std::optional<Regex>& anchored = patterns.anchored[i];
    const std::vector<RegexMatch> matches = places && anchored
                                                ? anchored->find_all_at(text, *places, utf8)
                                                : patterns.patterns[i].find_all(text, utf8);
    for (const RegexMatch& m : matches) {
      if (taken.contains(m.begin())) continue;
      std::string value = clean_lookfor_value(m.view(text, 1));
      if (value.empty()) continue;  // the position stays free for later patterns
      taken.insert(m.begin());
      LookForPlace place;
      place.begin = m.begin();
      // The label ends where the text after it that the pattern read begins;
      // the one pattern that starts before the label starts with its sign.
      place.label_begin = m.begin();
      if (text[m.begin()] == '(') {
        place.label_begin = m.begin() + 3;
        while (place.label_begin < text.size() &&
               is_unicode_space(static_cast<unsigned char>(text[place.label_begin]))) {
          ++place.label_begin;
        }
      }
      place.label_end = std::min(place.label_begin + search_term.size(), m.begin(1));
      const std::string_view raw = m.view(text, 1);
      const std::string trimmed = strip(raw);
      place.value_begin = m.begin(1) + (trimmed.empty() ? 0 : raw.find(trimmed));
      place.value_end = place.value_begin + trimmed.size();
      place.value = std::move(value);
      found.push_back(std::move(place));
    }
  }
  std::sort(found.begin(), found.end(),
            [](const LookForPlace& a, const LookForPlace& b) { return a.begin < b.begin; });
  return found;
}

std::vector<LookForMatch> lookfor(std::string_view text, std::string_view search_term,
                                  bool ocr_tolerant = false) {
  bool ascii = false;
  std::vector<LookForPlace> found = lookfor_places(text, search_term, &ascii, ocr_tolerant);
  // Byte positions to code points, walking the text once.
  std::vector<LookForMatch> out;
  out.reserve(found.size());
  std::size_t byte = 0;
  std::size_t code_points = 0;
  for (LookForPlace& f : found) {
    // In ASCII every byte is a code point.
    code_points +=
        ascii ? f.begin - byte : count_valid_code_points(text.substr(byte, f.begin - byte));
    byte = f.begin;
    out.push_back({code_points, std::move(f.value)});
  }
  return out;
}

}  // namespace

std::string extract_between_markers(std::string_view text, std::string_view start_marker,
                                    std::string_view end_marker, std::string_view strategy) {
  if (!is_strict_utf8(text))
    return between_markers(sanitize_utf8(text), start_marker, end_marker, strategy);
  return between_markers(text, start_marker, end_marker, strategy);
}

std::vector<LookForPlace> find_lookfor_places(std::string_view text, std::string_view search_term) {
  bool ascii = false;
  return lookfor_places(text, search_term, &ascii);
}

std::vector<LookForMatch> extract_with_lookfor(std::string_view text,
                                               std::string_view search_term) {
  if (!is_strict_utf8(text)) return lookfor(sanitize_utf8(text), search_term);
  return lookfor(text, search_term);
}

std::string extract_column_from_value(std::string_view value,
                                      std::optional<std::string_view> column,
                                      std::string_view full_text) {
  return choose_column(value, column, full_text).value;
}

ColumnChoice choose_column(std::string_view value, std::optional<std::string_view> column,
                           std::string_view full_text) {
  const std::string column_text = selector_text(column);
  column_logger.info("DEBUG extract_column_from_value: value='" + std::string(value) +
                     "', column='" + column_text + "'");
  if (!column || column->empty() || value.empty()) {
    column_logger.info(
        "DEBUG extract_column_from_value: Returning original value (no column/value)");
    return {std::string(value), "no column"};
  }
  const std::string trimmed = strip(value);
  std::vector<std::string> columns = split_at_spaces(trimmed, 2);
  column_logger.info("DEBUG extract_column_from_value: Strategy 1 (2+ spaces) - columns: " +
                     quoted_list(columns));
  if (columns.size() <= 1) {
    const std::vector<std::string> tokens = split_at_spaces(trimmed, 1);
    columns.clear();
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      const bool sign = std::find(std::begin(kColumnCurrencySigns), std::end(kColumnCurrencySigns),
                                  tokens[k]) != std::end(kColumnCurrencySigns);
      if (sign && k + 1 < tokens.size()) {
        columns.push_back(tokens[k] + " " + tokens[k + 1]);
        ++k;
      } else if (!tokens[k].empty()) {
        columns.push_back(tokens[k]);
      }
    }
    column_logger.info(
        "DEBUG extract_column_from_value: Strategy 2 (single space with currency merge) - "
        "columns: " +
        quoted_list(columns));
  }
  if (columns.size() <= 1) {
    column_logger.info("DEBUG extract_column_from_value: Only 1 column, returning as-is");
    return {std::string(value), "one column"};
  }

  const std::string sel = strip(to_lower(*column));
  column_logger.info("DEBUG extract_column_from_value: column_lower='" + sel + "'");
  if (sel == "first") {
    column_logger.info("DEBUG extract_column_from_value: Returning first column: " + columns[0]);
    return {columns[0], "first column"};
  }
  if (sel == "last") {
    column_logger.info("DEBUG extract_column_from_value: Returning last column: " + columns.back());
    return {columns.back(), "last column"};
  }
  if (sel == "all") {
    std::string result;
    for (std::size_t k = 0; k < columns.size(); ++k) {
      if (k > 0) result += " | ";
      result += columns[k];
    }
    column_logger.info("DEBUG extract_column_from_value: Returning all columns: " + result);
    return {result, "all columns"};
  }

  if (all_ascii_digits(*column)) {
    const std::string idx = index_text(*column);
    column_logger.info("DEBUG extract_column_from_value: Numeric column '" + column_text +
                       "', using index " + idx);
    if (const auto k = column_number(*column, columns.size())) {
      const std::string& chosen = columns[*k - 1];
      column_logger.info("DEBUG extract_column_from_value: Returning column at index " + idx +
                         ": " + chosen);
      return {chosen, "column number"};
    }
    column_logger.info(
        "DEBUG extract_column_from_value: Index out of range, returning first column: " +
        columns[0]);
    return {columns[0], "column number out of range"};
  }

  column_logger.info("DEBUG extract_column_from_value: Column name specified, len(columns)=" +
                     std::to_string(columns.size()));
  std::optional<std::size_t> column_index;
  if (full_text.find("[TABLE_") != std::string_view::npos) {
    column_index = header_column_index(column_text, sel, full_text);
  }
  if (column_index && *column_index < columns.size()) {
    const std::string& chosen = columns[*column_index];
    column_logger.info("DEBUG extract_column_from_value: Using column index " +
                       std::to_string(*column_index) + " from table header: " + chosen);
    return {chosen, "table header"};
  }

  std::string words = sel;
  words.erase(std::remove(words.begin(), words.end(), ' '), words.end());
  const auto has = [&](std::string_view w) { return words.find(w) != std::string::npos; };
  if (has("annum") || has("annual") || has("yearly") || has("year")) {
    column_logger.info("Column name '" + column_text +
                       "' contains annual/year keyword - using last column: " + columns.back());
    return {columns.back(), "year keyword"};
  }
  if (has("month")) {
    column_logger.info("Column name '" + column_text +
                       "' contains month keyword - using 2nd column (index 1): " + columns[1]);
    return {columns[1], "month keyword"};
  }
  if (columns.size() >= 3) {
    column_logger.info(
        "Column name '" + column_text +
        "' specified - defaulting to second column (first value column): " + columns[1]);
    return {columns[1], "default second column"};
  }
  column_logger.info("Column name '" + column_text +
                     "' specified - using first column: " + columns[0]);
  return {columns[0], "default first column"};
}

namespace {

// White-space runs (line breaks included) as one space, the ends stripped:
// a cell's or a label's text as it reads.
std::string one_line(std::string_view text) { return collapse_spaces(strip(text), 1); }

bool is_column_name(std::string_view column, std::string_view sel) {
  return sel != "first" && sel != "last" && sel != "all" && !all_ascii_digits(column);
}

// The rows of a "[TABLE_n]" block, each a list of cells, the header row
// first. A row ends with the line that completes its cells (a line break
// inside a cell continues it on the next line); a line without a TAB is no
// row of the table (the running text of a later page follows the last block
// of a page).
std::vector<std::vector<std::string>> block_rows(std::string_view block) {
  std::vector<std::string> lines;
  for (std::string& line : split(block, "\n")) {
    if (line.empty()) {
      if (lines.empty()) continue;  // the line break after the marker
      break;                        // the blank line before the next block
    }
    lines.push_back(std::move(line));
  }
  const auto tabs = [](const std::string& l) {
    return static_cast<std::size_t>(std::count(l.begin(), l.end(), '\t'));
  };
  std::size_t width = 0;
  for (const std::string& l : lines) width = std::max(width, tabs(l));
  std::vector<std::vector<std::string>> rows;
  if (width == 0) return rows;
  std::size_t i = 0;
  while (i < lines.size()) {
    std::string row = lines[i];
    std::size_t count = tabs(row);
    std::size_t j = i + 1;
    while (count < width && j < lines.size()) {
      row += '\n';
      row += lines[j];
      count += tabs(lines[j]);
      ++j;
    }
    if (count != width) {  // no complete row: the line alone
      row = lines[i];
      count = tabs(row);
      j = i + 1;
    }
    if (count > 0) rows.push_back(split(row, "\t"));
    i = j;
  }
  return rows;
}

// Where the next "[TABLE_n]" marker stands at or after `from`, and where it
// ends; npos when there is none.
std::pair<std::size_t, std::size_t> next_table_marker(std::string_view text, std::size_t from) {
  constexpr std::string_view kMarker = "[TABLE_";
  for (std::size_t at = text.find(kMarker, from); at != std::string_view::npos;
       at = text.find(kMarker, at + 1)) {
    std::size_t end = at + kMarker.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > at + kMarker.size() && end < text.size() && text[end] == ']') return {at, end + 1};
  }
  return {std::string_view::npos, std::string_view::npos};
}

// One table row that the label begins a cell of.
struct LabelRow {
  std::vector<std::string> cells;
  std::size_t label_cell = 0;
  std::optional<std::size_t> column_cell;  // the cell under the header naming the column
  bool exact = false;                      // the label is the whole cell
};

// Every row (header rows left out) of every table block in which a cell
// begins with the label, ignoring case, as a whole word; in text order.
std::vector<LabelRow> label_rows(std::string_view text, std::string_view term,
                                 std::string_view sel) {
  std::string label = one_line(term);
  while (!label.empty() && label.back() == ':') label.pop_back();
  label = strip(label);
  std::vector<LabelRow> found;
  if (label.empty()) return found;
  std::optional<Regex> begins;
  try {
    begins.emplace(regex_escape(label) + "(?!\\w)",
                   RegexOptions{.ignore_case = true, .anchored = true});
  } catch (const RegexError&) {
    return found;  // edge: a label that cannot be built finds no row
  }
  std::optional<Regex> anywhere;
  try {
    anywhere.emplace(regex_escape(label), RegexOptions{.ignore_case = true});
  } catch (const RegexError&) {
    return found;  // edge: as above
  }
  const std::string column = collapse_spaces(sel, 1);
  // The blocks as the table-block pattern finds them: from after a marker to
  // the next marker or the end of the text. Only the lines of a block up to
  // its last line with a TAB can be rows (the running text of later pages
  // follows a page's last block), and only a block whose rows hold the label
  // is read.
  for (auto marker = next_table_marker(text, 0); marker.first != std::string_view::npos;) {
    const auto next = next_table_marker(text, marker.second);
    const std::size_t begin = marker.second;
    const std::size_t end = next.first == std::string_view::npos ? text.size() : next.first;
    marker = next;
    std::size_t rows_end = begin;
    for (std::size_t at = begin; at < end;) {
      std::size_t line_end = text.find('\n', at);
      if (line_end == std::string_view::npos || line_end > end) line_end = end;
      if (line_end == at && at > begin) break;  // a blank line ends the table
      if (text.substr(at, line_end - at).find('\t') != std::string_view::npos) rows_end = line_end;
      at = line_end + 1;
    }
    const std::string_view block = text.substr(begin, rows_end - begin);
    if (!anywhere->search(block, 0, SubjectUtf8::known_valid)) continue;
    const std::vector<std::vector<std::string>> rows = block_rows(block);
    if (rows.size() < 2) continue;
    std::optional<std::size_t> column_cell;
    for (std::size_t k = 0; k < rows[0].size() && !column_cell; ++k) {
      if (to_lower(one_line(rows[0][k])) == column) column_cell = k;
    }
    for (std::size_t r = 1; r < rows.size(); ++r) {
      for (std::size_t k = 0; k < rows[r].size(); ++k) {
        const std::string cell = one_line(rows[r][k]);
        const std::optional<RegexMatch> m = begins->search(cell, 0, SubjectUtf8::known_valid);
        if (!m) continue;
        found.push_back({rows[r], k, column_cell, m->end() == cell.size()});
        break;
      }
    }
  }
  // A label that is a whole cell somewhere means those rows only ("Basic"
  // beside "Basic Pay").
  if (std::any_of(found.begin(), found.end(), [](const LabelRow& r) { return r.exact; })) {
    std::erase_if(found, [](const LabelRow& r) { return !r.exact; });
  }
  return found;
}

// The column of the label's table rows, chosen by the strategy among the
// rows; nothing when no row has a cell to choose.
std::optional<FieldValue> column_in_table_rows(std::string_view text, const FieldLookup& lookup,
                                               std::string_view term,
                                               const std::vector<LabelRow>& rows) {
  const std::string column_text = selector_text(lookup.column);
  const std::string sel = strip(to_lower(*lookup.column));
  const bool name = is_column_name(*lookup.column, sel);
  std::vector<std::string> values;
  std::string step;
  for (const LabelRow& row : rows) {
    validator_logger.info("DEBUG _extract_field: Table row of '" + std::string(term) +
                          "': " + quoted_list(row.cells));
    std::string value;
    if (name && row.column_cell) {
      value = *row.column_cell < row.cells.size() ? one_line(row.cells[*row.column_cell]) : "";
      validator_logger.info("DEBUG _extract_field: Column '" + column_text +
                            "' under its table header: " + value);
      step = "table row";
    } else {
      std::string rest;
      for (std::size_t k = row.label_cell + 1; k < row.cells.size(); ++k) {
        if (k > row.label_cell + 1) rest += '\t';
        rest += row.cells[k];
      }
      if (strip(rest).empty()) continue;
      const ColumnChoice choice = choose_column(rest, lookup.column, text);
      value = strip(choice.value);
      step = "table row, " + std::string(choice.step);
    }
    if (!value.empty()) values.push_back(std::move(value));
  }
  if (step.empty()) return std::nullopt;
  return FieldValue{apply_extraction_strategy(values, lookup.strategy), step};
}

}  // namespace

std::string extract_field(std::string_view text, const FieldLookup& lookup) {
  return extract_field_value(text, lookup, SubjectUtf8::check).value;
}

std::string extract_field(std::string_view text, const FieldLookup& lookup, SubjectUtf8 utf8) {
  return extract_field_value(text, lookup, utf8).value;
}

FieldValue extract_field_value(std::string_view text, const FieldLookup& lookup, SubjectUtf8 utf8) {
  if (text.empty()) return {};
  if (utf8 == SubjectUtf8::check && !is_strict_utf8(text)) {
    return extract_field_value(sanitize_utf8(text), lookup, SubjectUtf8::known_valid);
  }
  if (!lookup.start_marker.empty() && !lookup.end_marker.empty()) {
    return {between_markers(text, lookup.start_marker, lookup.end_marker, lookup.strategy), ""};
  }
  const std::string_view term = lookup.look_for.empty() ? lookup.field_name : lookup.look_for;
  if (term.empty()) return {};
  const std::vector<LookForMatch> matches = lookfor(text, term, lookup.ocr_tolerant);
  std::vector<std::string> values;
  values.reserve(matches.size());
  for (const LookForMatch& m : matches) values.push_back(m.value);
  std::string selected_value = apply_extraction_strategy(values, lookup.strategy);
  const bool column = lookup.column && !lookup.column->empty();
  // A label that begins a cell of a table row: the column is chosen in that
  // row, whatever the running text's copy of the row gave.
  std::vector<LabelRow> rows;
  if (column && !lookup.ocr_tolerant && text.find("[TABLE_") != std::string_view::npos) {
    rows = label_rows(text, term, strip(to_lower(*lookup.column)));
  }
  if (matches.empty() && rows.empty()) return {};
  const std::string column_text = selector_text(lookup.column);
  validator_logger.info("DEBUG _extract_field: field='" + std::string(lookup.field_name) +
                        "', column='" + column_text + "', selected_value BEFORE column filter='" +
                        selected_value + "'");
  std::optional<FieldValue> in_table;
  if (!rows.empty()) in_table = column_in_table_rows(text, lookup, term, rows);
  FieldValue out;
  if (in_table) {
    out = std::move(*in_table);
  } else if (column && !selected_value.empty()) {
    validator_logger.info("DEBUG _extract_field: Calling extract_column_from_value with value='" +
                          selected_value + "', column='" + column_text + "'");
    ColumnChoice choice = choose_column(selected_value, lookup.column, text);
    out = {std::move(choice.value), std::string(choice.step)};
  } else {
    return {std::move(selected_value), ""};  // nothing found, or no column asked for
  }
  validator_logger.info("DEBUG _extract_field: selected_value AFTER column filter='" + out.value +
                        "'");
  return out;
}

}  // namespace norvex
