/*
 * Turns an extraction report into an explanation: for each field and check, where its evidence
 * stands on the page and, in words, why it passed or failed. explain_report builds an Explainer
 * over the text and its positions, pairs the fields of the rules with the log entries by order,
 * and then goes through the document checks. Places are found by searching the text again, and
 * area_of turns the resulting byte ranges into page boxes. Offsets are bytes throughout; the ones
 * written out for pages and tables are converted to code points. When a wanted text is missing,
 * nearest_text looks for the most similar stretch to suggest instead.
 */
#include "app/services/sources.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/services/extractor.h"
#include "app/services/regex.h"
#include "app/services/validator.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

// As an end marker this word stands for the end of the line and is not searched for as text.
constexpr std::string_view kNewlineMarker = "[newline]";

// ---- text offsets ----

// Byte offsets and code points of one text, converted both ways.
class Offsets {
 public:
  // Keeps a view, so the text must outlive this object.
  explicit Offsets(std::string_view text) : text_(text) {}
  // The code point count of the text's first `byte` bytes.
  std::size_t code_points(std::size_t byte) const {
    // An offset past the end is treated as the end and gives the code point count of the whole
    // text.
    byte = std::min(byte, text_.size());
    std::size_t n = 0;
    std::size_t from = 0;
    if (!marks_.empty()) {
      // upper_bound finds the first mark beyond the offset, and the one before it is the last mark
      // at or below it. Offset 5000 starts from the mark at 4096 and scans 904 bytes.
      auto it = std::upper_bound(
          marks_.begin(), marks_.end(), byte,
          [](std::size_t b, const std::pair<std::size_t, std::size_t>& m) { return b < m.first; });
      if (it != marks_.begin()) {
        --it;
        from = it->first;
        n = it->second;
      }
    }
    for (std::size_t i = from; i < byte; ++i) {
      // UTF-8 continuation bytes have 10 as their top two bits; counting the other bytes counts
      // each character once, so a two-byte letter adds one.
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++n;
    }
    return n;
  }
  // Marks every 4 KiB so that many conversions stay quick.
  void index() {
    // Call this once: a second run would append marks that start again at 0, and the binary search
    // needs them in ascending order. Without it code_points still answers, by scanning from the
    // start of the text.
    std::size_t n = 0;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      // The mark is stored before this byte is counted, so it holds the code points in front of
      // its offset, as code_points expects.
      if (i % 4096 == 0) marks_.emplace_back(i, n);
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++n;
    }
  }

 private:
  std::string_view text_;
  std::vector<std::pair<std::size_t, std::size_t>> marks_;  // (byte, code points before it)
};

// ---- areas ----

Json box_json(const TextBox& b) {
  // Rounds to two decimals in double precision, so 12.3456 becomes 12.35 and the JSON is not
  // filled with the long tails of float values.
  auto round = [](float v) { return std::round(v * 100.0) / 100.0; };
  return Json::array({round(b.x0), round(b.y0), round(b.x1), round(b.y1)});
}

// The boxes of the characters from `begin` to `end` (bytes) on the first page
// they stand on, one box for each run of characters on one line.
Json area_of(const TextPositions& p, std::size_t begin, std::size_t end) {
  // A null area stands for an unknown place; page_words turns it into an empty string and the
  // sentences then leave the page out.
  if (!p.known || begin >= end) return nullptr;
  // The binary search needs the characters sorted by offset. It starts at the first one at or
  // after begin, so a character that starts earlier and reaches into the range is not included.
  auto it = std::lower_bound(p.chars.begin(), p.chars.end(), begin,
                             [](const PlacedChar& c, std::size_t at) { return c.offset < at; });
  std::vector<TextBox> boxes;
  std::optional<std::uint32_t> page;
  for (; it != p.chars.end() && it->offset < end; ++it) {
    if (!page) page = it->page;
    // A range that runs over a page break is shown on its first page alone, since the result has
    // room for one page number.
    if (it->page != *page) break;
    const TextBox& b = it->box;
    if (!boxes.empty()) {
      TextBox& last = boxes.back();
      // On one line: across the line the boxes share most of their extent,
      // along it the next follows closely (a line may run down or up the
      // page as well as across it).
      const float share_y = std::min(last.y1, b.y1) - std::max(last.y0, b.y0);
      const float share_x = std::min(last.x1, b.x1) - std::max(last.x0, b.x0);
      const float height = std::min(last.y1 - last.y0, b.y1 - b.y0);
      const float width = std::min(last.x1 - last.x0, b.x1 - b.x0);
      // With boxes 10 high, the next one must share more than 5 of that height and start less than
      // 20 beyond the right edge. It may begin up to 1 unit left of the run's left edge, which
      // allows for small overlaps.
      const bool across =
          share_y > 0.5f * height && b.x0 >= last.x0 - 1 && b.x0 - last.x1 < 2 * height;
      const bool down = share_x > 0.5f * width && share_y < 0.5f * height &&
                        std::max(b.y0 - last.y1, last.y0 - b.y1) < 2 * width;
      if (across || down) {
        // The run's box grows to hold both, and the next character is compared with this grown box
        // and not with the single character before it.
        last = {std::min(last.x0, b.x0), std::min(last.y0, b.y0), std::max(last.x1, b.x1),
                std::max(last.y1, b.y1)};
        continue;
      }
    }
    boxes.push_back(b);
  }
  // No placed character falls inside the range, as can happen when it covers nothing that was put
  // on a page.
  if (!page) return nullptr;
  Json list = Json::array();
  for (const TextBox& b : boxes) list.push_back(box_json(b));
  // Pages count from 0 inside and from 1 in the output.
  return Json{{"page", *page + 1}, {"boxes", std::move(list)}};
}

// "page 2", or "" when the place is unknown.
std::string page_words(const Json& area) {
  if (!area.is_object()) return "";
  return "page " + std::to_string(area["page"].get<std::int64_t>());
}

std::string in_quotes(std::string_view s) { return "\u201C" + std::string(s) + "\u201D"; }

std::string times(std::size_t n) {
  if (n == 1) return "once";
  if (n == 2) return "twice";
  return std::to_string(n) + " times";
}

// ---- searching ----

// Every byte offset where `term` stands in `text` (case as `options` say),
// not overlapping, at most `limit`.
std::vector<std::pair<std::size_t, std::size_t>> occurrences(std::string_view text,
                                                             std::string_view term,
                                                             const RegexOptions& options,
                                                             std::size_t limit = 50) {
  // The term is escaped, so characters such as a dot or a bracket in a label match themselves. An
  // empty term would match at each position and is answered with no places. The results are pairs
  // of begin and end, in text order, and with the default limit a count taken from them stops at
  // 50.
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (term.empty() || text.empty()) return out;
  try {
    const Regex re(regex_escape(term), options);
    // The flag vouches that the text is valid UTF-8. explain_report keeps that promise by
    // returning before the searches when is_strict_utf8 fails.
    for (const RegexMatch& m : re.find_all(text, SubjectUtf8::known_valid)) {
      out.emplace_back(m.begin(), m.end());
      if (out.size() >= limit) break;
    }
  } catch (const RegexError&) {
    // edge: a term that cannot be searched occurs nowhere
  }
  return out;
}

// Characters beyond ASCII count as part of a word unless they are white space, so the widening in
// nearest_text does not stop at an accented letter.
bool is_word_char(char32_t c) {
  return c == U'_' || (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') ||
         (c >= U'A' && c <= U'Z') || (c >= 0x80 && !is_unicode_space(c));
}

// The bit masks of a pattern of at most 64 characters: bit i of mask(c) is
// set where the pattern holds c.
class PatternMasks {
 public:
  explicit PatternMasks(const std::u32string& p) {
    // The pattern may hold at most 64 characters, as a shift by 64 or more is undefined. For "aba"
    // the mask of a is 5 (bits 0 and 2) and the mask of b is 2.
    for (std::size_t i = 0; i < p.size(); ++i) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (p[i] < 128) {
        ascii_[p[i]] |= bit;
        continue;
      }
      // Characters beyond ASCII sit in a plain list that is searched from the front; it has at
      // most one entry for each pattern character, so it stays short.
      auto it = std::find_if(other_.begin(), other_.end(),
                             [&](const auto& e) { return e.first == p[i]; });
      if (it == other_.end()) {
        other_.emplace_back(p[i], bit);
      } else {
        it->second |= bit;
      }
    }
  }
  std::uint64_t mask(char32_t c) const {
    if (c < 128) return ascii_[c];
    for (const auto& [k, m] : other_) {
      if (k == c) return m;
    }
    // A character the pattern does not hold has no bits set and so matches at no position.
    return 0;
  }

 private:
  std::uint64_t ascii_[128] = {};
  std::vector<std::pair<char32_t, std::uint64_t>> other_;
};

// Myers' bit-parallel approximate search: for each end in `t` (walked from
// `from` in steps of `step`), the fewest edits that turn `p` (1 to 64
// characters) into a stretch of `t` ending there. Calls seen(index, cost).
template <typename Seen>
void approximate_search(const std::u32string& p, const std::u32string& t, std::ptrdiff_t from,
                        std::ptrdiff_t to, std::ptrdiff_t step, Seen&& seen) {
  const PatternMasks masks(p);
  const std::size_t m = p.size();
  // Selects the last pattern row, whose value is the cost of the whole pattern. An empty pattern
  // would make the shift count wrap round, so callers must pass at least one character.
  const std::uint64_t high = std::uint64_t{1} << (m - 1);
  // pv and mv hold, for each pattern row, whether the cost rises or falls by one from the row
  // above. Before any text is read the costs are 1, 2, ... m, so all m bits of pv are set. A
  // length of 64 needs its own branch because shifting by 64 is undefined.
  std::uint64_t pv = m == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << m) - 1;
  std::uint64_t mv = 0;
  // Matching the pattern against no text costs one edit for each of its characters.
  std::size_t cost = m;
  for (std::ptrdiff_t j = from; j != to; j += step) {
    const std::uint64_t eq = masks.mask(t[static_cast<std::size_t>(j)]);
    const std::uint64_t xv = eq | mv;
    // The carry of the addition runs along stretches of matching rows, which handles up to 64 rows
    // in one step instead of a loop over them. Bits above the pattern's length may fill up, but
    // carries and left shifts move upward and so do not disturb the row tested by high.
    const std::uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
    std::uint64_t ph = mv | ~(xh | pv);
    std::uint64_t mh = pv & xh;
    // From one text character to the next the cost of the last row changes by one at most, so
    // keeping a running number is enough.
    if ((ph & high) != 0) {
      ++cost;
    } else if ((mh & high) != 0) {
      --cost;
    }
    // The shift brings in a zero at the lowest bit, which keeps the cost above the first row at 0
    // for each text position. That is what lets a match begin anywhere in the text free of charge.
    ph <<= 1;
    mh <<= 1;
    pv = mh | ~(xv | ph);
    mv = ph & xv;
    // The callback ends the walk by returning false.
    if (!seen(j, cost)) return;
  }
}

}  // namespace

// Works on lower-cased code points: a forward search finds the best end, a backward search finds
// its start, the stretch is widened to whole words, and the result is turned back into byte
// offsets. The positions found in the lower-cased copy are applied to the original text, so
// lower-casing has to keep the number of code points. A blank label or an empty text gives
// nothing.
std::optional<NearMatch> nearest_text(std::string_view text, std::string_view wanted) {
  std::u32string w = to_lower(to_u32(strip(wanted)));
  if (w.empty() || text.empty()) return std::nullopt;
  if (w.size() > 64) w.resize(64);  // a long label is judged by its start
  const std::u32string t = to_lower(to_u32(text));
  const std::size_t m = w.size();
  // The end of the best stretch (the first of equal ones), then its start:
  // the same search backwards from that end with the label reversed.
  std::size_t best = m + 1, best_end = 0, best_start = 0;
  approximate_search(w, t, 0, static_cast<std::ptrdiff_t>(t.size()), 1,
                     [&](std::ptrdiff_t j, std::size_t cost) {
                       // The strict comparison keeps the first of equally good ends, which the
                       // backward search relies on. A cost of 0 cannot be beaten, so the walk
                       // stops there.
                       if (cost < best) {
                         best = cost;
                         best_end = static_cast<std::size_t>(j) + 1;
                       }
                       return best > 0;
                     });
  // A third of the label may differ, and at least one character: 12 characters allow 4 edits, 4
  // allow 1. The second condition rules out a match in which every character was edited, so a
  // label of one character must occur exactly.
  if (best > std::max<std::size_t>(1, m / 3) || best >= m) return std::nullopt;
  const std::u32string reversed(w.rbegin(), w.rend());
  // A first guess, m characters before the end but not before the text; the search below replaces
  // it as soon as it reaches the best cost.
  best_start = best_end - std::min(best_end, m);
  // No stretch that ends earlier costs as little, because best_end is the first such end, so the
  // first index that reaches the cost belongs to a stretch ending there. For the label "invoice"
  // and the text "Invoce number" the best cost is 1 with end 6, and the backward walk reaches cost
  // 1 at index 0, giving "Invoce".
  approximate_search(reversed, t, static_cast<std::ptrdiff_t>(best_end) - 1, -1, -1,
                     [&](std::ptrdiff_t j, std::size_t cost) {
                       if (cost > best) return true;
                       best_start = static_cast<std::size_t>(j);
                       return false;
                     });
  // Whole words: widen to the ends of the words it cuts.
  while (best_start > 0 && is_word_char(t[best_start - 1]) && is_word_char(t[best_start])) {
    --best_start;
  }
  while (best_end < t.size() && is_word_char(t[best_end]) && is_word_char(t[best_end - 1])) {
    ++best_end;
  }
  // Code points to bytes.
  NearMatch out;
  out.distance = best;
  std::size_t cp = 0;
  // The loop runs to text.size() inclusive, since a match that ends with the text has its end
  // there. Continuation bytes are skipped, so cp advances once for each character and i stands on
  // a character's first byte when the offsets are stored.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (cp == best_start) out.begin = i;
    if (cp == best_end) {
      out.end = i;
      break;
    }
    ++cp;
  }
  return out;
}

namespace {

// ---- fields ----

// A field entry as the extraction read it (the report holds no more).
struct FieldAsRead {
  std::string name;
  std::string strategy = "first";  // as the extraction applied it
  std::string look_for, column, start_marker, end_marker;
  bool has_column = false;
};

// A member that is absent and one that is not a string both read as empty, so callers need a
// single test.
std::string text_of(const Json& entry, std::string_view member) {
  const Json& v = member_or_null(entry, member);
  return v.is_string() ? v.get<std::string>() : "";
}

// The `fields` elements that were extracted, in order (names
// empty and computed fields are skipped, as the extraction skips them).
std::vector<FieldAsRead> fields_as_read(const Json& rules) {
  // explain_report pairs this list with the log entries by position alone. Skipping one element
  // too many or too few here would attach the following fields to the wrong entries.
  std::vector<FieldAsRead> out;
  const Json& fields = member_or_null(rules, "fields");
  if (!fields.is_array()) return out;
  for (const Json& element : fields) {
    FieldAsRead f;
    if (element.is_string()) {
      f.name = element.get<std::string>();
    } else if (element.is_object()) {
      f.name = text_of(element, "name");
      if (f.name.empty()) f.name = text_of(element, "field");
      if (member_or_null(element, "type") == "computed") continue;
      const Json& strategy = member_or_null(element, "strategy");
      // An absent strategy means "first", while one that is present but not a string becomes
      // empty. The code that picks a place treats whatever is neither "last" nor "all" as the
      // first.
      const std::string written = element.contains("strategy")
                                      ? (strategy.is_string() ? strategy.get<std::string>() : "")
                                      : "first";
      // "between" says how to look and not which match to take, so that choice is read from the
      // occurrence member instead.
      if (written == "between") {
        const Json& occurrence = member_or_null(element, "occurrence");
        f.strategy = element.contains("occurrence")
                         ? (occurrence.is_string() ? occurrence.get<std::string>() : "")
                         : "first";
      } else {
        f.strategy = written;
      }
      // The camel-case spelling wins; the one with an underscore is read when the first is missing
      // or empty.
      f.look_for = text_of(element, "lookFor");
      if (f.look_for.empty()) f.look_for = text_of(element, "look_for");
      f.has_column = is_set(element, "column") && element["column"].is_string();
      f.column = text_of(element, "column");
      f.start_marker = text_of(element, "startMarker");
      f.end_marker = text_of(element, "endMarker");
    } else {
      continue;
    }
    if (f.name.empty()) continue;
    out.push_back(std::move(f));
  }
  return out;
}

// Completes a sentence that the callers begin with the number of places and a semicolon. They ask
// when there is more than one place, since "first" yields no words for a single one.
std::string strategy_words(std::string_view strategy, std::size_t count) {
  if (strategy == "last") return "the strategy \u201Clast\u201D takes the last";
  if (strategy == "all") return "the strategy \u201Call\u201D takes every one";
  if (count > 1) return "the strategy \u201Cfirst\u201D takes the first";
  return "";
}

std::string list_words(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t k = 0; k < items.size(); ++k) {
    // The last item is joined with "and", the ones between with commas, so three items read “A”,
    // “B” and “C”.
    if (k > 0) out += k + 1 == items.size() ? " and " : ", ";
    out += in_quotes(items[k]);
  }
  return out;
}

// The header rows of the table blocks of the text, cell by cell.
std::vector<std::vector<std::string>> table_headers(std::string_view text, const TextPositions& p) {
  std::vector<std::vector<std::string>> out;
  for (const PlacedTable& t : p.tables) {
    std::vector<std::string> header;
    for (const PlacedCell& c : t.cells) {
      // Relies on the cells being stored row by row, with the header row first: the first cell of
      // another row ends the header. A table that starts with another row contributes no header.
      if (c.row != 0) break;
      header.emplace_back(text.substr(c.text_begin, c.text_end - c.text_begin));
    }
    if (!header.empty()) out.push_back(std::move(header));
  }
  return out;
}

// Puts the column step recorded in the log into a sentence. A step not known here gives an empty
// string, and the caller then adds nothing.
std::string column_words(std::string_view step, const std::string& column, std::string_view text,
                         const TextPositions& p) {
  const std::string no_header = "No table header is named " + in_quotes(column);
  std::string headers;
  if (const auto all = table_headers(text, p); !all.empty()) {
    // The headers of the first table are the ones listed, even when the text has several tables.
    headers = " (the headers are " + list_words(all.front()) + ")";
  }
  if (step == "table row") {
    return "The cell under the header " + in_quotes(column) + " in the label's table row.";
  }
  // The prefix is 11 characters long and the rest is itself a step, so the function calls itself
  // on it. "table row, last column" gives "The last column was taken.", whose first letter is
  // lowered by adding 32, and the result reads "In the label's table row the last column was
  // taken."
  if (step.starts_with("table row, ")) {
    std::string rest = column_words(step.substr(11), column, text, p);
    if (!rest.empty() && rest[0] >= 'A' && rest[0] <= 'Z')
      rest[0] = static_cast<char>(rest[0] + 32);
    return "In the label's table row " + rest;
  }
  if (step == "table header") return "The column under the table header " + in_quotes(column) + ".";
  if (step == "year keyword") {
    return no_header + headers + "; as the name speaks of a year, the last column was taken.";
  }
  if (step == "month keyword") {
    return no_header + headers + "; as the name speaks of a month, the second column was taken.";
  }
  if (step == "default second column") {
    return no_header + headers + "; the second column was taken, as for any unknown name.";
  }
  if (step == "default first column") {
    return no_header + headers + "; the first column was taken, as for any unknown name.";
  }
  if (step == "one column") return "The value has one column only, so it is kept whole.";
  if (step == "first column") return "The first column was taken.";
  if (step == "last column") return "The last column was taken.";
  if (step == "all columns") return "Every column was taken.";
  if (step == "column number") return "Column " + column + " was taken.";
  if (step == "column number out of range") {
    return "The value has fewer than " + column + " columns, so the first was taken.";
  }
  return "";
}

// One line of a value, its white space as single spaces.
std::string one_line(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : strip(s)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = true;
      continue;
    }
    // A space is written when the next visible character arrives, so a run of white space becomes
    // one space and none is left at either end: " Net \n total " becomes "Net total".
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Where `value` stands inside the bytes [begin, end) of the text: exactly,
// else its words with any white space between them.
std::optional<std::pair<std::size_t, std::size_t>> locate(std::string_view text, std::size_t begin,
                                                          std::size_t end, std::string_view value) {
  if (value.empty() || begin >= end) return std::nullopt;
  const std::string_view span = text.substr(begin, end - begin);
  // The verbatim search comes first, being cheap and exact. Its result counts from the start of
  // the span, so begin is added to get offsets in the whole text.
  if (const std::size_t at = span.find(value); at != std::string_view::npos) {
    return std::make_pair(begin + at, begin + at + value.size());
  }
  // A value whose white space was changed during extraction no longer occurs verbatim. "Net total"
  // is therefore searched as the two words with \s+ between them, which also finds them on two
  // lines.
  std::string pattern;
  for (const std::string& word : split(one_line(value), " ")) {
    if (word.empty()) continue;
    if (!pattern.empty()) pattern += "\\s+";
    pattern += regex_escape(word);
  }
  // A value of white space alone leaves no words, and an empty pattern would match at the start of
  // the span.
  if (pattern.empty()) return std::nullopt;
  try {
    const Regex re(pattern);
    if (const auto m = re.search(span, 0, SubjectUtf8::known_valid)) {
      return std::make_pair(begin + m->begin(), begin + m->end());
    }
  } catch (const RegexError&) {
    // edge: a value that cannot be searched is not placed
  }
  return std::nullopt;
}

// The cell of a table block whose text is `value`, in a row where a cell
// before it begins with `label`, and that label's cell; the last such pair
// for the strategy "last".
struct RowCells {
  // Both pointers are set together or both stay null. They point into the tables of the
  // TextPositions passed in and are valid as long as those are.
  const PlacedCell* label = nullptr;
  const PlacedCell* value = nullptr;
};
RowCells label_row_cell(std::string_view text, const TextPositions& p, std::string_view label,
                        std::string_view value, std::string_view strategy) {
  // The value and the cells are compared with their white space collapsed, so a cell broken over
  // lines still matches.
  const std::string wanted = one_line(value);
  // The label is compared in lower case and without trailing colons, so "Total:" is found in a
  // cell that reads "Total due".
  std::string lead = to_lower(one_line(label));
  while (!lead.empty() && lead.back() == ':') lead.pop_back();
  auto cell_text = [&](const PlacedCell& c) {
    return one_line(text.substr(c.text_begin, c.text_end - c.text_begin));
  };
  RowCells found;
  for (const PlacedTable& t : p.tables) {
    for (const PlacedCell& c : t.cells) {
      // Row 0 holds the headers, so a header that happens to equal the value is not taken for it.
      if (c.row == 0 || cell_text(c) != wanted) continue;
      const auto labelled = std::find_if(t.cells.begin(), t.cells.end(), [&](const PlacedCell& o) {
        return o.row == c.row && o.column < c.column && to_lower(cell_text(o)).starts_with(lead);
      });
      if (labelled == t.cells.end()) continue;
      found = {&*labelled, &c};
      // Any strategy other than "last" is served by the first pair; for "last" the loop goes on
      // and later pairs overwrite earlier ones.
      if (strategy != "last") return found;
    }
  }
  return found;
}

// Words for one failed field check.
std::string check_words(const Json& check, const std::string& value) {
  const std::string type = check.value("type", Json()).is_string()
                               ? check["type"].get<std::string>()
                               : plain_text(check["type"]);
  const std::string expected = check.contains("expected") ? plain_text(check["expected"]) : "";
  const std::string actual = check.contains("actual") ? plain_text(check["actual"]) : "";
  // An error means that no comparison took place, so it is handled before the types, whose
  // sentences quote the compared values.
  if (check.contains("error")) {
    std::string out = "The value " + in_quotes(value) + " " +
                      (check["error"] == "Could not read as date" ? "does not read as a date"
                                                                  : "does not read as a number");
    if (check.contains("reason") && check["reason"].is_string() &&
        !check["reason"].get<std::string>().empty()) {
      out += ": " + check["reason"].get<std::string>();
    }
    // For this type the error concerns the other date, so the sentence about the value is replaced
    // as a whole. The full stop is added below for both forms.
    if (type == "days_after")
      out = "No comparison with the other date: " + plain_text(check["error"]);
    return out + ".";
  }
  if (type == "minLength") {
    return "The value has " + actual + " characters, fewer than the " + expected + " required.";
  }
  if (type == "maxLength") {
    return "The value has " + actual + " characters, more than the " + expected + " allowed.";
  }
  if (type == "pattern") {
    return "The value " + in_quotes(value) + " does not match the pattern " +
           in_quotes(plain_text(check["pattern"])) + ".";
  }
  // A min or max check is worded for dates when its actual value is text, and for numbers
  // otherwise.
  const bool date = check.contains("actual") && check["actual"].is_string();
  // When the check carries the date its bound worked out to, that date follows the bound as
  // written, in brackets.
  const std::string bound = check.contains("expected_date")
                                ? expected + " (" + plain_text(check["expected_date"]) + ")"
                                : expected;
  if (type == "min") {
    return date ? "The date read, " + actual + ", is before the earliest allowed, " + bound + "."
                : "The value read, " + actual + ", is below the minimum " + bound + ".";
  }
  if (type == "max") {
    return date ? "The date read, " + actual + ", is after the latest allowed, " + bound + "."
                : "The value read, " + actual + ", is above the maximum " + bound + ".";
  }
  if (type == "equals") return "The value read, " + actual + ", is not " + expected + ".";
  if (type == "days_after") {
    std::string range;
    // A min of 5 and a max of 30 read "at least 5 and at most 30"; with neither, the words say "at
    // least 0".
    if (check.contains("min")) range += "at least " + plain_text(check["min"]);
    if (check.contains("max")) {
      range += (range.empty() ? "" : " and ") + std::string("at most ") + plain_text(check["max"]);
    }
    if (range.empty()) range = "at least 0";
    return "It is " + actual + " days after " + in_quotes(plain_text(check["field"])) +
           "; the check wants " + range + " days.";
  }
  return "The check " + in_quotes(type) + " failed.";
}

// Holds the text as a view and the positions by reference, so both must outlive it. The methods
// read these without changing them; offsets serves explain_report when it writes pages and tables.
struct Explainer {
  std::string_view text;
  const TextPositions& positions;
  Offsets offsets;

  Json area(std::size_t begin, std::size_t end) const { return area_of(positions, begin, end); }

  // The nearest text to `wanted`, with its place, or null.
  Json nearest(std::string_view wanted) const {
    const std::optional<NearMatch> near = nearest_text(text, wanted);
    if (!near) return nullptr;
    return Json{{"text", std::string(text.substr(near->begin, near->end - near->begin))},
                {"area", area(near->begin, near->end)}};
  }

  // The sentence starts with a space so that it can be appended to a reason as it is; with no near
  // text it is empty and the reason stays unchanged.
  static std::string nearest_words(const Json& nearest) {
    if (nearest.is_null()) return "";
    std::string where = page_words(nearest["area"]);
    return " The nearest text is " + in_quotes(nearest["text"].get<std::string>()) +
           (where.empty() ? "" : " on " + where) + ".";
  }

  // Takes the prepared result by value, fills in the places and the reason, and hands it back.
  // Whether the field counts as found follows from the logged value, while the places come from
  // searching the markers again.
  Json between_field(const FieldAsRead& f, const std::string& value, Json out) const {
    const bool newline = f.end_marker == kNewlineMarker;
    // For the start marker Total and the end marker [newline] the pattern is Total\s*(.*?)\s*\n.
    // The lazy group and the \s* around it keep outer white space out of the value's range, and
    // dot_all lets a value run over several lines.
    const std::string pattern = regex_escape(f.start_marker) + "\\s*(.*?)\\s*" +
                                (newline ? std::string("\\n") : regex_escape(f.end_marker));
    struct Found {
      std::size_t start, value_begin, value_end;
    };
    std::vector<Found> found;
    try {
      const Regex re(pattern, {.ignore_case = true, .dot_all = true});
      for (const RegexMatch& m : re.find_all(text, SubjectUtf8::known_valid)) {
        // Markers with nothing but white space between them give no value, so they are not listed
        // as a place and are not counted for the strategy.
        if (strip(m.view(text, 1)).empty()) continue;
        found.push_back({m.begin(), m.begin(1), m.end(1)});
      }
    } catch (const RegexError&) {
      // edge: markers that cannot be searched find nothing
    }
    out["label"] = f.start_marker;
    Json places = Json::array();
    std::optional<std::size_t> taken;
    // With "all" this index is 0: every place is marked as taken below, but the field's own label
    // and value areas show the first one.
    if (!found.empty()) taken = f.strategy == "last" ? found.size() - 1 : 0;
    for (std::size_t k = 0; k < found.size(); ++k) {
      const Found& p = found[k];
      const bool is_taken = f.strategy == "all" || (taken && *taken == k);
      places.push_back(Json{{"label", area(p.start, p.start + f.start_marker.size())},
                            {"value", area(p.value_begin, p.value_end)},
                            {"taken", is_taken}});
    }
    if (taken) {
      const Found& p = found[*taken];
      out["label_area"] = area(p.start, p.start + f.start_marker.size());
      out["value_area"] = area(p.value_begin, p.value_end);
    }
    out["places"] = std::move(places);
    const std::string end_words = newline ? "the end of its line" : in_quotes(f.end_marker);
    if (!value.empty()) {
      std::string reason = "Found between " + in_quotes(f.start_marker) + " and " + end_words;
      const std::string where = page_words(out["value_area"]);
      if (!where.empty()) reason += " on " + where;
      reason += ".";
      if (found.size() > 1) {
        reason += " The markers enclose text " + times(found.size()) + "; " +
                  strategy_words(f.strategy, found.size()) + ".";
      }
      out["reason"] = reason;
      return out;
    }
    // An empty value has three explanations, tried in order: the start marker is missing, the end
    // marker does not follow it, or just white space stands between them.
    const auto starts = occurrences(text, f.start_marker, {.ignore_case = true});
    if (starts.empty()) {
      out["nearest"] = nearest(f.start_marker);
      out["reason"] = "The start marker " + in_quotes(f.start_marker) +
                      " does not occur in the text." + nearest_words(out["nearest"]);
      return out;
    }
    out["label_area"] = area(starts[0].first, starts[0].second);
    // The end is looked for behind the first start marker. One hit settles the question, hence the
    // limit of 1.
    const bool ends = newline ? text.find('\n', starts[0].second) != std::string_view::npos
                              : !occurrences(text.substr(starts[0].second), f.end_marker,
                                             {.ignore_case = true}, 1)
                                     .empty();
    if (!ends) {
      // The end of a line has no wording to compare, so no near text is offered for it.
      out["nearest"] = newline ? Json(nullptr) : nearest(f.end_marker);
      out["reason"] = "The start marker " + in_quotes(f.start_marker) + " occurs (" +
                      page_words(out["label_area"]) + ") but the end marker " +
                      in_quotes(f.end_marker) + " does not follow it." +
                      nearest_words(out["nearest"]);
      return out;
    }
    out["reason"] = "Nothing but white space stands between " + in_quotes(f.start_marker) +
                    " and " + end_words + ".";
    return out;
  }

  Json lookfor_field(const FieldAsRead& f, const Json& log_entry, const std::string& value,
                     Json out) const {
    // Without a search term the field's own name serves as the label. The reference is bound to a
    // member of f and so stays valid for the whole method.
    const std::string& term = f.look_for.empty() ? f.name : f.look_for;
    out["label"] = term;
    const std::vector<LookForPlace> places = find_lookfor_places(text, term);
    const std::string step =
        log_entry.contains("column_step") ? log_entry["column_step"].get<std::string>() : "";
    // A value from the label's table row came from the table block, not from
    // any of the places after the label in the running text.
    const bool from_row = step.starts_with("table row");
    // Indices into places. It stays empty for a value from a table row, so no place in the running
    // text is then marked as taken.
    std::vector<std::size_t> chosen;
    if (!places.empty() && !from_row) {
      if (f.strategy == "all") {
        for (std::size_t k = 0; k < places.size(); ++k) chosen.push_back(k);
      } else {
        chosen.push_back(f.strategy == "last" ? places.size() - 1 : 0);
      }
    }
    Json list = Json::array();
    for (std::size_t k = 0; k < places.size(); ++k) {
      const LookForPlace& p = places[k];
      list.push_back(Json{{"label", area(p.label_begin, p.label_end)},
                          {"value", area(p.value_begin, p.value_end)},
                          {"taken", std::find(chosen.begin(), chosen.end(), k) != chosen.end()}});
    }
    out["places"] = std::move(list);

    // Where the value taken stands.
    std::optional<std::pair<std::size_t, std::size_t>> value_span;
    if (step.starts_with("table row")) {
      // One line of the value is matched against the cells; without a line feed find returns npos
      // and the whole value is used.
      const std::string first_line = value.substr(0, value.find('\n'));
      const RowCells cells = label_row_cell(text, positions, term, first_line, f.strategy);
      if (cells.value != nullptr) {
        value_span = std::make_pair(cells.value->text_begin, cells.value->text_end);
        out["label_area"] = area(cells.label->text_begin, cells.label->text_end);
      }
    } else if (!chosen.empty()) {
      const LookForPlace& p = places[chosen.front()];
      // With the strategy "all" several places are chosen, and the first of them supplies the
      // areas of the field.
      out["label_area"] = area(p.label_begin, p.label_end);
      const std::string first_line = value.substr(0, value.find('\n'));
      // In these cases the value was not cut down to a column, so the whole range of the place is
      // its area. After any other step the value is a part of that range and has to be located
      // inside it.
      if (step.empty() || step == "one column" || step == "all columns") {
        value_span = std::make_pair(p.value_begin, p.value_end);
      } else {
        value_span = locate(text, p.value_begin, p.value_end, first_line);
      }
    }
    if (value_span && !value.empty())
      out["value_area"] = area(value_span->first, value_span->second);

    if (!value.empty()) {
      std::string reason = "Found after the label " + in_quotes(term);
      // If the value could not be placed, the page is taken from the label instead.
      const std::string where =
          page_words(out["value_area"].is_object() ? out["value_area"] : out["label_area"]);
      if (!where.empty()) reason += " on " + where;
      reason += ".";
      if (places.size() > 1 && !from_row) {
        // Collects the pages without repeats, in the order of the places: labels on pages 1, 1 and
        // 3 read "page 1, page 3".
        std::vector<std::string> pages;
        for (const LookForPlace& p : places) {
          const std::string w = page_words(area(p.label_begin, p.label_end));
          if (!w.empty() && std::find(pages.begin(), pages.end(), w) == pages.end()) {
            pages.push_back(w);
          }
        }
        std::string on;
        for (std::size_t k = 0; k < pages.size(); ++k) on += (k > 0 ? ", " : "") + pages[k];
        reason += " The label gives a value " + times(places.size()) +
                  (on.empty() ? "" : " (" + on + ")") + "; " +
                  strategy_words(f.strategy, places.size()) + ".";
      }
      if (!step.empty()) {
        const std::string words = column_words(step, f.column, text, positions);
        if (!words.empty()) reason += " " + words;
      }
      out["reason"] = reason;
      return out;
    }

    // Empty: why.
    if (!places.empty()) {
      // The label did lead to a value, so the emptiness comes from choosing the column or from an
      // empty table cell.
      out["reason"] = "The label " + in_quotes(term) + " gives a value, but " +
                      (step.starts_with("table row")
                           ? "the cell under " + in_quotes(f.column) + " in its table row is empty."
                           : "the column " + in_quotes(f.column) + " of it is empty.");
      return out;
    }
    // The label occurs as text but no value was read after it. Its bare occurrences then replace
    // the empty list of places, with a null value, so that they can still be shown.
    const auto found = occurrences(text, term, {.ignore_case = true});
    if (!found.empty()) {
      out["label_area"] = area(found[0].first, found[0].second);
      Json list2 = Json::array();
      for (const auto& [b, e] : found) {
        list2.push_back(Json{{"label", area(b, e)}, {"value", nullptr}, {"taken", false}});
      }
      out["places"] = std::move(list2);
      const std::string where = page_words(out["label_area"]);
      out["reason"] = "The label " + in_quotes(term) + " occurs " + times(found.size()) +
                      (where.empty() ? "" : " (first on " + where + ")") +
                      ", but no value follows it: nothing after it on its line, nor on the "
                      "next line.";
      return out;
    }
    // The label does not occur at all, so the closest wording is offered, which helps with a
    // misspelt label.
    out["nearest"] = nearest(term);
    out["reason"] = "The label " + in_quotes(term) + " does not occur in the text." +
                    nearest_words(out["nearest"]);
    return out;
  }

  Json field(const FieldAsRead& f, const Json& log_entry) const {
    const std::string value = log_entry.value("extracted_value", std::string());
    // All members are set up front, so the result has the same shape whichever way the field was
    // read.
    Json out = Json::object();
    out["field_name"] = f.name;
    out["display_name"] = display_name(f.name);
    out["value"] = value;
    out["found"] = !value.empty();
    out["problem"] = false;
    out["label"] = nullptr;
    out["label_area"] = nullptr;
    out["value_area"] = nullptr;
    out["places"] = Json::array();
    out["nearest"] = nullptr;
    out["reason"] = "";
    out["checks"] = Json::array();
    // Both markers are needed for the search between them; a field with just one of them is
    // explained by its label.
    if (!f.start_marker.empty() && !f.end_marker.empty()) {
      out = between_field(f, value, std::move(out));
    } else {
      out = lookfor_field(f, log_entry, value, std::move(out));
    }
    // An empty value is a problem by itself. A failed check or an unreadable value below can raise
    // the flag but nothing clears it.
    bool problem = value.empty();
    // The notices in place of text hold nothing to search.
    if (value.empty() && (text.starts_with("[SCANNED_PDF]") || text.starts_with("[binary-pdf"))) {
      out["nearest"] = nullptr;
      out["reason"] = text.starts_with("[SCANNED_PDF]")
                          ? "The document looks like a scan or an image: it holds no text to "
                            "search, so no label can be found."
                          : "No text could be read from the document, so no label can be found.";
    }
    const Json& validation = member_or_null(log_entry, "validation");
    if (validation.is_object() && validation.contains("checks")) {
      for (const Json& check : validation["checks"]) {
        // A check without a passes member counts as passed, so just the explicit failures are
        // explained.
        if (!check.is_object() || check.value("passes", true)) continue;
        problem = true;
        out["checks"].push_back(
            Json{{"type", check.value("type", Json())}, {"reason", check_words(check, value)}});
      }
    }
    // The value was found but could not be interpreted; the reason is added to the failed checks
    // under a type of its own.
    if (log_entry.contains("unreadable_reason")) {
      problem = true;
      out["checks"].push_back(Json{
          {"type", "unreadable"},
          {"reason", "The value " + in_quotes(value) +
                         " cannot be read: " + plain_text(log_entry["unreadable_reason"]) + "."}});
    }
    out["problem"] = problem;
    return out;
  }

  // ---- document checks ----

  static Json check(std::string name, std::int64_t index, const Json& result) {
    // The shape shared by the document checks: no area, no reason and no problem until the caller
    // fills them in. index is the position within its own kind of check, so the name and the index
    // together identify an entry.
    Json out = Json::object();
    out["check"] = std::move(name);
    out["index"] = index;
    out["result"] = result.value("result", Json());
    out["problem"] = false;
    out["area"] = nullptr;
    out["reason"] = "";
    return out;
  }

  Json snippet_area(const Json& snippet) const {
    if (!snippet.is_string() || snippet.get<std::string>().empty()) return nullptr;
    const std::string s = snippet.get<std::string>();
    // The snippet has to occur verbatim and its first occurrence is taken; one that was altered on
    // its way into the report gets no area.
    const std::size_t at = text.find(s);
    if (at == std::string_view::npos) return nullptr;
    return area(at, at + s.size());
  }

  Json signed_check(const Json& result) const {
    Json out = check("signed", 0, result);
    // Any result other than "Yes", or none at all, is explained as missing evidence.
    if (result.value("result", "") == "Yes") {
      out["area"] = snippet_area(result.value("snippet", Json()));
      out["reason"] = "Signature evidence found" +
                      (page_words(out["area"]).empty() ? "" : " on " + page_words(out["area"])) +
                      ".";
    } else {
      out["problem"] = true;
      out["reason"] =
          "No signature evidence: none of the words the check looks for (signed, signature, "
          "signatory, authorised, /s/, on behalf of, witness, accepted by, ...) occurs in the "
          "text.";
    }
    return out;
  }

  Json dated_check(const Json& result) const {
    Json out = check("dated", 0, result);
    const Json& date = member_or_null(result, "date");
    // The report must hold the date as text as well, since that text is searched for; its first
    // occurrence gives the area.
    if (result.value("result", "") == "Yes" && date.is_string()) {
      const std::string d = date.get<std::string>();
      const std::size_t at = text.find(d);
      if (at != std::string_view::npos) out["area"] = area(at, at + d.size());
      out["reason"] = "The first date is " + in_quotes(d) +
                      (page_words(out["area"]).empty() ? "" : " on " + page_words(out["area"])) +
                      ".";
    } else {
      out["problem"] = true;
      out["reason"] =
          "No date in a form the check reads (such as 31/12/2024, 2024-12-31, 31 December 2024 "
          "or December 31, 2024).";
    }
    return out;
  }

  // Serves the required and the forbidden texts alike. must says which: finding the text is a
  // problem when it is false, and missing it is a problem when it is true.
  Json text_check(const char* name, std::int64_t index, const Json& entry, bool must) const {
    Json out = check(name, index, entry);
    const Json& rule = member_or_null(entry, "rule");
    const Json& wanted = member_or_null(rule, "text");
    const std::string term = wanted.is_string() ? wanted.get<std::string>() : "";
    const bool case_sensitive = is_set(rule, "case_sensitive");
    // The first occurrence is enough to decide the check and to show a place, hence the limit of
    // 1.
    const auto found = occurrences(text, term, {.ignore_case = !case_sensitive}, 1);
    if (!found.empty()) out["area"] = area(found[0].first, found[0].second);
    const std::string where = page_words(out["area"]);
    if (!found.empty()) {
      out["problem"] = !must;
      out["reason"] = in_quotes(term) + " occurs" + (where.empty() ? "" : " on " + where) +
                      (must ? "." : ", which the rules forbid.");
      return out;
    }
    if (!must) {
      out["reason"] = in_quotes(term) + " does not occur in the text.";
      return out;
    }
    out["problem"] = true;
    std::string reason = in_quotes(term) + " does not occur in the text.";
    // A rule that respects case may fail just because of the case. The same search without regard
    // to case tells this apart, and the area then marks the text as it is actually written.
    if (case_sensitive) {
      const auto other_case = occurrences(text, term, {.ignore_case = true}, 1);
      if (!other_case.empty()) {
        out["area"] = area(other_case[0].first, other_case[0].second);
        out["reason"] = reason + " It occurs written in another case (" +
                        in_quotes(text.substr(other_case[0].first,
                                              other_case[0].second - other_case[0].first)) +
                        "), and the rule respects case.";
        return out;
      }
    }
    // An empty term has nothing to compare. For other terms the area of the near text becomes the
    // area of the check, so the page can still show where to look.
    const Json near = term.empty() ? Json(nullptr) : nearest(term);
    if (!near.is_null()) {
      out["nearest"] = near;
      out["area"] = near["area"];
    }
    out["reason"] = reason + nearest_words(near);
    return out;
  }
};

Json pages_json(const TextPositions& p, const Offsets& offsets) {
  Json pages = Json::array();
  for (std::size_t k = 0; k < p.pages.size(); ++k) {
    const PlacedPage& page = p.pages[k];
    pages.push_back(Json{{"page", k + 1},
                         {"width", std::round(page.width * 100.0) / 100.0},
                         {"height", std::round(page.height * 100.0) / 100.0},
                         {"text_begin", offsets.code_points(page.text_begin)},
                         {"text_end", offsets.code_points(page.text_end)}});
  }
  return pages;
}

Json tables_json(const TextPositions& p, const Offsets& offsets) {
  Json tables = Json::array();
  for (const PlacedTable& t : p.tables) {
    Json cells = Json::array();
    for (const PlacedCell& c : t.cells) {
      if (c.box.x1 <= c.box.x0 || c.box.y1 <= c.box.y0) continue;  // a slot no cell fills
      cells.push_back(Json{{"row", c.row}, {"column", c.column}, {"box", box_json(c.box)}});
    }
    // The page counts from 1 in the output, while the table's number is passed on as it was
    // stored.
    tables.push_back(Json{{"page", t.page + 1},
                          {"number", t.number},
                          {"box", box_json(t.box)},
                          {"text_begin", offsets.code_points(t.text_begin)},
                          {"text_end", offsets.code_points(t.text_end)},
                          {"cells", std::move(cells)}});
  }
  return tables;
}

}  // namespace

Json explain_report(std::string_view text, const TextPositions& positions, const Json& rules,
                    const Json& report) {
  // Positions fit only the text they were kept for, as valid UTF-8.
  static const TextPositions kNone;
  // For text that is not strict UTF-8 the positions are set aside as well, since the stored byte
  // offsets would no longer point at the right characters.
  const bool usable = positions.known && is_strict_utf8(text);
  // A reference to either object; kNone is static, so it lives as long as the Explainer that keeps
  // the reference.
  const TextPositions& p = usable ? positions : kNone;
  Explainer ex{text, p, Offsets(text)};
  // Must come before the pages and tables are written, which convert two offsets for each page and
  // each table.
  ex.offsets.index();

  Json out = Json::object();
  out["positions_known"] = usable;
  // The pages are listed even when the positions cannot be used, because their sizes still hold.
  // The tables below are then left out.
  out["pages"] =
      pages_json(usable ? positions : TextPositions{false, positions.pages, {}, {}}, ex.offsets);
  out["tables"] = tables_json(p, ex.offsets);
  out["fields"] = Json::array();
  out["checks"] = Json::array();
  // The lists already exist at this point, so a report that failed or is missing still gets an
  // answer of the usual shape. The text searches further down rely on the UTF-8 test made here.
  if (!report.is_object() || report.contains("error") || !is_strict_utf8(text)) return out;

  // The log's field entries follow the extracted fields in order.
  const std::vector<FieldAsRead> wanted = fields_as_read(rules);
  std::size_t next = 0;
  for (const Json& entry : member_or_null(report, "extraction_log")) {
    // Calculations have no counterpart in wanted, so they are passed over without advancing next;
    // otherwise the later fields would be paired one place off.
    if (!entry.is_object() || entry.value("type", Json()) == "calculation") continue;
    // An entry beyond the last wanted field has no rule to explain it by.
    if (next >= wanted.size()) break;
    out["fields"].push_back(ex.field(wanted[next++], entry));
  }
  const Json& validations = member_or_null(report, "validations");
  if (validations.is_object() && validations.contains("signed")) {
    out["checks"].push_back(ex.signed_check(validations["signed"]));
  }
  if (validations.is_object() && validations.contains("dated")) {
    out["checks"].push_back(ex.dated_check(validations["dated"]));
  }
  std::int64_t k = 0;
  for (const Json& entry : member_or_null(report, "contains")) {
    out["checks"].push_back(ex.text_check("contains", k++, entry, /*must=*/true));
  }
  // The numbering starts again for each list, so index matches the position in the rules of that
  // kind.
  k = 0;
  for (const Json& entry : member_or_null(report, "not_contains")) {
    out["checks"].push_back(ex.text_check("not_contains", k++, entry, /*must=*/false));
  }
  // Assertions: their outcome in words, at the values of the fields they read.
  k = 0;
  for (const Json& entry : member_or_null(report, "assertions")) {
    if (!entry.is_object()) continue;
    Json check = Explainer::check("assertion", k++, entry);
    check["name"] = entry.value("name", Json());
    const std::string result = entry.value("result", std::string());
    // Anything but "Pass" is a problem, which includes an assertion that could not be evaluated
    // and one without a result.
    check["problem"] = result != "Pass";
    Json areas = Json::array();
    Json fields = Json::array();
    for (const auto& [name, value] : member_or_null(entry, "values").items()) {
      fields.push_back(name);
      // Reads the fields already explained above, so the field loop has to run before this one. A
      // field whose value has no known place is named but adds no area.
      for (const Json& f : out["fields"]) {
        // The expression names a field as written or by its display name, in any case.
        const bool named = to_lower(f["display_name"].get<std::string>()) == to_lower(name) ||
                           to_lower(f["field_name"].get<std::string>()) == to_lower(name);
        if (named && f["value_area"].is_object()) areas.push_back(f["value_area"]);
      }
    }
    // area shows the first value read, as for the other checks, while areas holds them all.
    if (!areas.empty()) check["area"] = areas[0];
    check["areas"] = std::move(areas);
    check["fields"] = std::move(fields);
    const Json& message = member_or_null(entry, "message");
    // The message from the report is preferred and is introduced with "Fails: " when the result is
    // "Fail". Without a message a pass reads "Holds." and any other result is shown as it stands.
    check["reason"] = message.is_string() ? std::string(result == "Fail" ? "Fails: " : "") +
                                                message.get<std::string>()
                                          : (result == "Pass" ? std::string("Holds.") : result);
    out["checks"].push_back(std::move(check));
  }
  return out;
}

}  // namespace norvex
