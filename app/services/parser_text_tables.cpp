#include "app/services/parser_text_tables.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

namespace norvex {
namespace {

// Sizes are font sizes of the lines concerned.
// A gap this wide or wider between two characters of a line may part two
// columns; narrower ones are word spacing (a space is a quarter to a third
// of the size in common fonts, and table cells are not justified).
constexpr float kCellGap = 0.4f;
// A line of one stretch after a step this many times the widest between the
// lines so far, or in a size this many times larger or smaller, ends a table.
constexpr float kPitchJump = 1.3f;
constexpr float kSizeJump = 1.2f;
// A line of several stretches after a step this many times the widest so far
// begins a new block. (Rows of cells centred beside a cell of several lines
// come at steps of half a row and more.)
constexpr float kRowPitchJump = 1.6f;
// A gap up to this many of the line's own spaces wide is word spacing.
constexpr float kSpaceGap = 1.5f;
// Baselines further apart than this are no longer one table (a paragraph
// break, a new section).
constexpr float kMaxPitch = 2.6f;
// A gap is a column's edge once it stayed open down this many lines; a line
// that closes it (prose across the columns) ends the table.
constexpr int kConfirmedAge = 2;
// A header and two rows at least.
constexpr std::size_t kMinRows = 3;
// A column whose cell lines hold this many words on average reads as prose.
constexpr std::size_t kProseWords = 5;
// A line that fills only some columns continues the row nearest to it; it
// joins the next row only when that is clearly nearer (this share of the
// distance to the previous line), as with cells centred vertically.
constexpr float kNearer = 0.8f;
// A rule or a shaded band counts for a table when it runs under at least this
// share of the table's width.
constexpr float kSpanShare = 0.5f;
// Points: shaded cells whose tops and bottoms are this close form one band.
constexpr float kShadeSlack = 1.0f;
// Figures: a column is one of figures when this share of its cells are.
constexpr float kFigureShare = 2.0f / 3.0f;
// Table of contents: this share of lines with leader dots makes one.
constexpr float kLeaderShare = 1.0f / 3.0f;
// A label ("Invoice No:") has at most this many words before its colon.
constexpr std::size_t kLabelWords = 4;
// Points: the outer cell edges lie this far outside the text.
constexpr float kMargin = 1.0f;
// Points: word edges this close are aligned; a column may part at an
// alignment shared by this share of its lines.
constexpr float kAligned = 0.5f;
constexpr float kAlignedShare = 2.0f / 3.0f;
// Points: stretches of different lines this close touch.
constexpr float kTouch = 0.5f;

struct Span {
  float x0, x1;
};

float size_of(const Line& l) { return std::max(l.size, kMinSize); }

// The widest gap that is still word spacing on the line: kCellGap, or more
// in a font of wide spaces (a typewriter face), kSpaceGap times its
// narrowest space (wider ones may be gaps the producer filled).
float word_gap(const Line& line) {
  float narrowest = kInf;
  for (const Item& it : line.items) {
    const float w = it.x1 - it.x0;
    if (is_space(it.c) && w > 0) narrowest = std::min(narrowest, w);
  }
  const float gap = kCellGap * size_of(line);
  return narrowest < kInf ? std::max(gap, kSpaceGap * narrowest) : gap;
}

// The stretches of a line's text that no gap wider than word spacing parts.
std::vector<Span> pieces_of(const Line& line) {
  std::vector<Span> out;
  const float gap = word_gap(line);
  for (const Item& it : line.items) {
    if (is_space(it.c)) continue;
    if (out.empty() || it.x0 - out.back().x1 > gap) {
      out.push_back({it.x0, it.x1});
    } else {
      out.back().x0 = std::min(out.back().x0, it.x0);
      out.back().x1 = std::max(out.back().x1, it.x1);
    }
  }
  // Characters drawn out of order: sort and join what overlaps.
  std::sort(out.begin(), out.end(), [](const Span& a, const Span& b) { return a.x0 < b.x0; });
  std::vector<Span> joined;
  for (const Span& s : out) {
    if (!joined.empty() && s.x0 - joined.back().x1 <= gap) {
      joined.back().x1 = std::max(joined.back().x1, s.x1);
    } else {
      joined.push_back(s);
    }
  }
  return joined;
}

// The union of two sorted span lists, joining spans that overlap or touch:
// stretches of different lines may come close (a right-aligned figure, the
// next column's left-aligned header) and still be apart.
std::vector<Span> unite(const std::vector<Span>& a, const std::vector<Span>& b) {
  std::vector<Span> all;
  all.reserve(a.size() + b.size());
  std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(all),
             [](const Span& x, const Span& y) { return x.x0 < y.x0; });
  std::vector<Span> out;
  for (const Span& s : all) {
    if (!out.empty() && s.x0 - out.back().x1 < kTouch) {
      out.back().x1 = std::max(out.back().x1, s.x1);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

struct Gap {
  float x0, x1;
  int age;  // lines it stayed open on
};

std::vector<Gap> gaps_of(const std::vector<Span>& cover) {
  std::vector<Gap> out;
  for (std::size_t i = 1; i < cover.size(); ++i) out.push_back({cover[i - 1].x1, cover[i].x0, 1});
  return out;
}

// The gaps of `next` with their ages carried over from `prev`. A confirmed
// gap of `prev` that the new line's `pieces` close stays as a pin where the
// closing stretch ends, when it reaches only a little into the text on one
// side (a figure of another width, a word overflowing its cell). False when
// a stretch bridges a confirmed gap or a pin, reaching well into the text on
// both sides: prose across the columns.
template <typename HasBothSides>
bool carry_ages(const std::vector<Gap>& prev, std::vector<Gap>& next, std::vector<float>& pins,
                const std::vector<Span>& pieces, float reach, HasBothSides has_both_sides) {
  for (float pin : pins) {
    for (const Span& piece : pieces) {
      if (piece.x0 <= pin - reach && piece.x1 >= pin + reach) return false;
    }
  }
  for (Gap& g : next) {
    for (const Gap& p : prev) {
      if (g.x0 < p.x1 && g.x1 > p.x0) g.age = std::max(g.age, p.age + 1);
    }
  }
  for (const Gap& p : prev) {
    if (p.age < kConfirmedAge) continue;
    bool open = false;
    for (const Gap& g : next) open = open || (g.x0 < p.x1 && g.x1 > p.x0);
    if (open) continue;
    for (const Span& piece : pieces) {
      if (piece.x1 < p.x0 || piece.x0 > p.x1) continue;
      const bool left_deep = piece.x0 <= p.x0 - reach, right_deep = piece.x1 >= p.x1 + reach;
      if (left_deep && right_deep) return false;
      // Between a header and figures set apart from it, a gap parts no
      // columns: no line has text on both sides of it.
      if (has_both_sides(p)) pins.push_back(right_deep ? piece.x0 - kTouch : piece.x1 + kTouch);
      break;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// What the cells say

// The text of the line's characters whose centres lie in [x0, x1).
std::string text_between(const Line& line, float x0, float x1) {
  std::string out;
  bool space = false;
  for (const Item& it : line.items) {
    if (it.cx < x0 || it.cx >= x1) continue;
    if (is_space(it.c)) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    append_utf8(out, it.c);
  }
  return out;
}

std::size_t words_in(const std::string& s) {
  std::size_t n = 0;
  bool in_word = false;
  for (char c : s) {
    const bool space = c == ' ';
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}

// An amount, a count, a date or a time: digits make most of its letters and
// digits.
bool is_figure(const std::string& s) {
  std::size_t digits = 0, letters = 0;
  for (char c : s) {
    if (is_digit(c)) ++digits;
    if (is_letter(static_cast<unsigned char>(c))) ++letters;
  }
  return digits > 0 && digits >= letters;
}

// "Invoice No:" or "Date: 12 May": a label and its colon.
bool is_labelled(const std::string& s) {
  if (s.empty()) return false;
  if (s.back() == ':') return true;
  const std::size_t colon = s.find(": ");
  return colon != std::string::npos && colon > 0 && words_in(s.substr(0, colon)) <= kLabelWords;
}

// A label that stands for itself: "Notes:", "Total due: 3,252.60".
bool is_caption(const std::string& s) {
  if (!is_labelled(s)) return false;
  const std::size_t colon = s.rfind(':');
  const std::string value = colon == std::string::npos ? "" : s.substr(colon + 1);
  return words_in(value) == 0 || is_figure(value);
}

// Label-value pairs side by side ("Employee: A. Rao   Department: Finance"):
// most of the line's stretches of text are labelled.
bool is_form_line(const Line& line, const std::vector<Span>& pieces) {
  if (pieces.size() < 2) return false;
  std::size_t labelled = 0;
  for (const Span& p : pieces) labelled += is_labelled(text_between(line, p.x0, p.x1 + kTouch));
  return 2 * labelled >= pieces.size();
}

// Leader dots of a table of contents: three dots in a row, spaced or not, or
// an ellipsis.
bool has_leader(const std::string& s) {
  int dots = 0;
  for (char c : s) {
    if (c == '.') {
      if (++dots >= 3) return true;
    } else if (c != ' ') {
      dots = 0;
    }
  }
  return s.find("\xE2\x80\xA6") != std::string::npos;  // U+2026
}

// A bullet or an item number of a list: "•", "-", "1.", "a)", "(iv)".
bool is_list_marker(const std::string& s) {
  static const char* const kBullets[] = {"\xE2\x80\xA2",
                                         "\xE2\x97\xA6",
                                         "\xE2\x96\xAA",
                                         "\xE2\x80\x93",
                                         "\xE2\x80\x94",
                                         "\xC2\xB7",
                                         "\xE2\x96\xA0",
                                         "-",
                                         "*",
                                         "+",
                                         "o",
                                         "\xE2\x96\xBA"};
  for (const char* b : kBullets) {
    if (s == b) return true;
  }
  if (s.size() < 2 || s.size() > 6) return false;
  std::size_t i = s[0] == '(' ? 1 : 0;
  const std::size_t end = s.size() - 1;
  if (s[end] != '.' && s[end] != ')') return false;
  if (i >= end) return false;
  bool digits = true, letters = true;
  for (std::size_t k = i; k < end; ++k) {
    digits = digits && is_digit(s[k]);
    letters = letters && ((s[k] >= 'a' && s[k] <= 'z') || (s[k] >= 'A' && s[k] <= 'Z'));
  }
  return digits || (letters && end - i <= 4);
}

// The style most of a line's characters in [x0, x1) have, 0 for none.
std::uint32_t main_style(const Line& line, float x0, float x1) {
  std::vector<std::pair<std::uint32_t, std::size_t>> counts;
  for (const Item& it : line.items) {
    if (is_space(it.c) || it.cx < x0 || it.cx >= x1) continue;
    auto found = std::find_if(counts.begin(), counts.end(),
                              [&](const auto& p) { return p.first == it.style; });
    if (found == counts.end()) {
      counts.emplace_back(it.style, 1);
    } else {
      ++found->second;
    }
  }
  std::uint32_t best = 0;
  std::size_t most = 0;
  for (const auto& [style, n] : counts) {
    if (n > most) {
      best = style;
      most = n;
    }
  }
  return best;
}

// ---------------------------------------------------------------------------
// One candidate: lines [first, last) of the page, columns from their gaps

struct Candidate {
  std::size_t first, last;
  std::vector<Span> columns;
};

struct Cells {
  std::vector<std::vector<std::string>> text;  // per line, per column
  std::vector<std::size_t> filled;             // per line
};

// Shaded cells side by side make one band; bands as boxes.
std::vector<Box> shade_bands(std::vector<Box> shades) {
  std::sort(shades.begin(), shades.end(), [](const Box& a, const Box& b) { return a.y0 < b.y0; });
  std::vector<Box> bands;
  std::size_t i = 0;
  while (i < shades.size()) {
    // The shades of one band: tops and bottoms within kShadeSlack.
    std::size_t j = i + 1;
    while (j < shades.size() && shades[j].y0 - shades[i].y0 <= kShadeSlack) ++j;
    std::vector<Box> row(shades.begin() + static_cast<std::ptrdiff_t>(i),
                         shades.begin() + static_cast<std::ptrdiff_t>(j));
    std::sort(row.begin(), row.end(), [](const Box& a, const Box& b) { return a.x0 < b.x0; });
    const std::size_t first = bands.size();
    for (const Box& b : row) {
      bool joined = false;
      for (std::size_t k = first; k < bands.size() && !joined; ++k) {
        Box& band = bands[k];
        if (std::fabs(band.y1 - b.y1) <= kShadeSlack && b.x0 <= band.x1 + kShadeSlack) {
          band.x1 = std::max(band.x1, b.x1);
          joined = true;
        }
      }
      if (!joined) bands.push_back(b);
    }
    i = j;
  }
  return bands;
}

class TextTableFinder {
 public:
  TextTableFinder(const std::vector<Line>& lines, const PagePaint& paint)
      : lines_(lines), bands_(shade_bands(paint.shades)), rules_(paint.rules) {
    pieces_.reserve(lines.size());
    free_.reserve(lines.size());
    for (const Line& l : lines) {
      bool taken = false;
      const float cx = (l.x0 + l.x1) / 2, cy = (l.top + l.bottom) / 2;
      for (const Box& t : paint.taken) {
        taken = taken || (cx >= t.x0 && cx <= t.x1 && cy >= t.y0 && cy <= t.y1);
      }
      free_.push_back(!taken && !l.text.empty() && l.x1 > l.x0);
      pieces_.push_back(free_.back() ? pieces_of(l) : std::vector<Span>{});
      form_.push_back(is_form_line(l, pieces_.back()));
    }
  }

  std::vector<std::vector<Box>> find() {
    std::vector<std::vector<Box>> tables;
    std::size_t s = 0;
    while (s < lines_.size()) {
      if (!free_[s] || pieces_[s].size() < 2 || form_[s]) {
        ++s;
        continue;
      }
      const Candidate c = grow(s);
      if (stands_apart(c)) {  // the first line is no row of the lines below it
        ++s;
        continue;
      }
      std::vector<Box> cells = accept(c);
      if (!cells.empty()) {
        tables.push_back(std::move(cells));
        s = c.last;
      } else {
        s = c.last - c.first > kMinRows ? c.last : s + 1;
      }
    }
    return tables;
  }

 private:
  // True when the candidate's first line lies much further from the second
  // than any later line from the one before it (a form's last line above a
  // table): the table starts below it.
  bool stands_apart(const Candidate& c) const {
    if (c.last - c.first < kMinRows + 1) return false;
    float widest = 0;
    for (std::size_t li = c.first + 2; li < c.last; ++li) {
      widest = std::max(widest, lines_[li].baseline - lines_[li - 1].baseline);
    }
    return lines_[c.first + 1].baseline - lines_[c.first].baseline > kRowPitchJump * widest;
  }

  // The lines from `s` down while their gaps stay open.
  Candidate grow(std::size_t s) const {
    std::vector<Span> cover = pieces_[s];
    std::vector<Gap> gaps = gaps_of(cover);
    std::vector<float> pins;
    float widest_pitch = 0;
    const std::uint32_t head_style = main_style(lines_[s], -kInf, kInf);
    std::uint32_t body_style = head_style;
    std::size_t e = s + 1;
    for (; e < lines_.size() && free_[e] && !form_[e]; ++e) {
      const float pitch = lines_[e].baseline - lines_[e - 1].baseline;
      const float size = size_of(lines_[e]), before = size_of(lines_[e - 1]);
      if (pitch > kMaxPitch * std::max(size, before)) break;
      // A line of one stretch further down than any row so far, or in
      // another size, is what follows the table (a heading, a total, a
      // note), not a cell going on.
      if (pieces_[e].size() == 1 && e > s + 1 &&
          (pitch > kPitchJump * widest_pitch ||
           std::max(size, before) > kSizeJump * std::min(size, before))) {
        break;
      }
      // A line of one stretch that begins left of every row so far (a
      // paragraph below cells indented by their padding), or a label on a
      // line of its own with a figure or nothing after it ("Total due:
      // 3,252.60", "Notes:"), follows the table: no cell goes on there.
      if (pieces_[e].size() == 1 && e > s + 1 &&
          (pieces_[e].front().x0 < cover.front().x0 - kMargin || is_caption(lines_[e].text))) {
        break;
      }
      // A line of several stretches after a wider step begins a block of
      // its own (a table below a form, a second table).
      if (e > s + 1 && pitch > kRowPitchJump * widest_pitch) break;
      // The header's style again, after rows in another: the header of the
      // next table, or a heading or a total below this one.
      const std::uint32_t style = main_style(lines_[e], -kInf, kInf);
      if (e > s + 1 && style == head_style && body_style != head_style) break;
      if (e == s + 1) body_style = style;
      widest_pitch = std::max(widest_pitch, pitch);
      std::vector<Span> wider = unite(cover, pieces_[e]);
      std::vector<Gap> next = gaps_of(wider);
      const float reach = kCellGap * size_of(lines_[e]);
      // Text standing clear inside a confirmed gap sets columns of another
      // table: this one has ended.
      if (std::any_of(pieces_[e].begin(), pieces_[e].end(), [&](const Span& p) {
            return std::any_of(gaps.begin(), gaps.end(), [&](const Gap& g) {
              return g.age >= kConfirmedAge && p.x0 >= g.x0 + reach && p.x1 <= g.x1 - reach;
            });
          })) {
        break;
      }
      std::vector<float> more_pins = pins;
      // Whether a line so far has text in both spans beside the gap.
      auto has_both_sides = [&](const Gap& g) {
        const auto left =
            std::find_if(cover.begin(), cover.end(), [&](const Span& sp) { return sp.x1 == g.x0; });
        const auto right =
            std::find_if(cover.begin(), cover.end(), [&](const Span& sp) { return sp.x0 == g.x1; });
        if (left == cover.end() || right == cover.end()) return false;
        auto in = [](const std::vector<Span>& ps, const Span& sp) {
          return std::any_of(ps.begin(), ps.end(),
                             [&](const Span& p) { return p.x0 < sp.x1 && p.x1 > sp.x0; });
        };
        for (std::size_t li = s; li < e; ++li) {
          if (in(pieces_[li], *left) && in(pieces_[li], *right)) return true;
        }
        return false;
      };
      if (!carry_ages(gaps, next, more_pins, pieces_[e], reach, has_both_sides)) break;
      if (next.empty() && more_pins.empty()) break;
      cover = std::move(wider);
      gaps = std::move(next);
      pins = std::move(more_pins);
    }
    // The columns: the covered spans, parted at the pins.
    std::sort(pins.begin(), pins.end());
    std::vector<Span> columns;
    for (const Span& span : cover) {
      float from = span.x0;
      for (float pin : pins) {
        if (pin <= from || pin >= span.x1) continue;
        columns.push_back({from, pin});
        from = pin;
      }
      columns.push_back({from, span.x1});
    }
    return {s, e, columns};
  }

  Cells read_cells(const Candidate& c, const std::vector<float>& bounds) const {
    Cells out;
    for (std::size_t li = c.first; li < c.last; ++li) {
      std::vector<std::string> row;
      std::size_t filled = 0;
      for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
        row.push_back(text_between(lines_[li], bounds[k], bounds[k + 1]));
        filled += !row.back().empty();
      }
      out.text.push_back(std::move(row));
      out.filled.push_back(filled);
    }
    return out;
  }

  // Where rules and shaded bands under most of [x0, x1] part lines.
  std::vector<float> separators(float x0, float x1, float y0, float y1) const {
    std::vector<float> out;
    const float need = kSpanShare * (x1 - x0);
    auto under = [&](float a0, float a1) { return std::min(a1, x1) - std::max(a0, x0) >= need; };
    for (const RuleLine& r : rules_) {
      if (r.y > y0 && r.y < y1 && under(r.x0, r.x1)) out.push_back(r.y);
    }
    for (const Box& b : bands_) {
      if (!under(b.x0, b.x1)) continue;
      if (b.y0 > y0 && b.y0 < y1) out.push_back(b.y0);
      if (b.y1 > y0 && b.y1 < y1) out.push_back(b.y1);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The rows: each row's first line index (into the candidate's lines).
  std::vector<std::size_t> rows_of(const Candidate& c, const Cells& cells,
                                   const std::vector<float>& seps) const {
    const std::size_t n = c.last - c.first, cols = c.columns.size();
    auto full = [&](std::size_t k) { return 2 * cells.filled[k] > cols; };
    auto centre = [&](std::size_t k) {
      const Line& l = lines_[c.first + k];
      return (l.top + l.bottom) / 2;
    };
    auto parted = [&](std::size_t k) {  // a separator between line k - 1 and line k
      const float a = centre(k - 1), b = centre(k);
      return std::any_of(seps.begin(), seps.end(), [&](float y) { return y > a && y < b; });
    };
    auto baseline = [&](std::size_t k) { return lines_[c.first + k].baseline; };
    std::vector<bool> starts(n, false);
    starts[0] = true;
    for (std::size_t k = 1; k < n; ++k) starts[k] = full(k) || parted(k);
    // A partial line clearly nearer to the full line below it belongs to
    // that line's row (cells centred vertically).
    for (std::size_t k = 1; k + 1 < n; ++k) {
      if (full(k) || parted(k) || parted(k + 1) || !full(k + 1)) continue;
      const float up = baseline(k) - baseline(k - 1), down = baseline(k + 1) - baseline(k);
      if (down < kNearer * up) {
        starts[k] = true;
        starts[k + 1] = false;
      }
    }
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < n; ++k) {
      if (starts[k]) out.push_back(k);
    }
    return out;
  }

  // Columns whose cells lie close without a wide gap (a spreadsheet's
  // right-aligned figure beside the next column's left-aligned text) part
  // where the words of most of their lines start, or end, at one x and no
  // character of any line crosses it.
  std::vector<Span> split_at_alignments(const Candidate& c) const {
    std::vector<Span> out;
    for (const Span& col : c.columns) {
      std::vector<float> starts, ends;
      std::size_t with_text = 0;
      for (std::size_t li = c.first; li < c.last; ++li) {
        const Line& l = lines_[li];
        bool in_word = false, any = false;
        float word_end = 0;
        for (const Item& it : l.items) {
          if (it.cx < col.x0 || it.cx > col.x1) continue;
          if (is_space(it.c)) {
            if (in_word) ends.push_back(word_end);
            in_word = false;
            continue;
          }
          if (!in_word && any) starts.push_back(it.x0);
          in_word = true;
          any = true;
          word_end = it.x1;
        }
        with_text += any;
        // The last word's end is the column's edge, no place to part.
      }
      std::vector<float> cuts;
      const auto need = static_cast<std::size_t>(
          std::max<float>(kMinRows, kAlignedShare * static_cast<float>(with_text)));
      for (auto* xs : {&starts, &ends}) {
        std::sort(xs->begin(), xs->end());
        for (std::size_t i = 0; i < xs->size();) {
          std::size_t j = i;
          while (j < xs->size() && (*xs)[j] - (*xs)[i] <= kAligned) ++j;
          const bool at_start = xs == &starts;
          const float lo = (*xs)[i] - kAligned, hi = (*xs)[j - 1] + kAligned;
          if (j - i >= need && pieces_part_at(c, lo, hi, at_start)) {
            const float x = at_start ? lo : hi;
            if (!crossed(c, x)) cuts.push_back(x);
          }
          i = j;
        }
      }
      std::sort(cuts.begin(), cuts.end());
      float from = col.x0;
      for (float x : cuts) {
        if (x <= from || x >= col.x1) continue;
        out.push_back({from, x});
        from = x;
      }
      out.push_back({from, col.x1});
    }
    // Shrink each part to the text it holds.
    for (Span& part : out) {
      float lo = kInf, hi = -kInf;
      for (std::size_t li = c.first; li < c.last; ++li) {
        for (const Item& it : lines_[li].items) {
          if (is_space(it.c) || it.cx < part.x0 || it.cx > part.x1) continue;
          lo = std::min(lo, it.x0);
          hi = std::max(hi, it.x1);
        }
      }
      if (lo <= hi) part = {lo, hi};
    }
    return out;
  }

  // True when a line's stretch starts (or ends) within [lo, hi]: a wide gap
  // there on some line shows that the alignment parts columns, not words.
  bool pieces_part_at(const Candidate& c, float lo, float hi, bool at_start) const {
    for (std::size_t li = c.first; li < c.last; ++li) {
      const std::vector<Span>& ps = pieces_[li];
      for (std::size_t k = 0; k < ps.size(); ++k) {
        const float x = at_start ? ps[k].x0 : ps[k].x1;
        const bool inner = at_start ? k > 0 : k + 1 < ps.size();
        if (inner && x >= lo && x <= hi) return true;
      }
    }
    return false;
  }

  // True when a character of the candidate's lines covers x.
  bool crossed(const Candidate& c, float x) const {
    for (std::size_t li = c.first; li < c.last; ++li) {
      for (const Item& it : lines_[li].items) {
        if (!is_space(it.c) && it.x0 < x && it.x1 > x) return true;
      }
    }
    return false;
  }

  // Neighbouring columns that no line fills both of are one column set two
  // ways (a header left-aligned over right-aligned figures).
  std::vector<Span> joined_columns(const Candidate& c) const {
    std::vector<Span> cols = c.columns;
    std::vector<std::vector<bool>> used;  // per column, per line
    for (const Span& col : cols) {
      std::vector<bool> u;
      for (std::size_t li = c.first; li < c.last; ++li) {
        bool any = false;
        for (const Span& p : pieces_[li]) any = any || (p.x0 < col.x1 && p.x1 > col.x0);
        u.push_back(any);
      }
      used.push_back(std::move(u));
    }
    for (std::size_t k = 0; k + 1 < cols.size();) {
      bool both = false;
      for (std::size_t li = 0; li < used[k].size(); ++li)
        both = both || (used[k][li] && used[k + 1][li]);
      if (both) {
        ++k;
        continue;
      }
      cols[k].x1 = cols[k + 1].x1;
      for (std::size_t li = 0; li < used[k].size(); ++li)
        used[k][li] = used[k][li] || used[k + 1][li];
      cols.erase(cols.begin() + static_cast<std::ptrdiff_t>(k + 1));
      used.erase(used.begin() + static_cast<std::ptrdiff_t>(k + 1));
    }
    return cols;
  }

  // The table's cells, or nothing when the lines are no table.
  std::vector<Box> accept(Candidate c) const {
    if (c.last - c.first < kMinRows) return {};
    c.columns = split_at_alignments(c);
    c.columns = joined_columns(c);
    const std::size_t cols = c.columns.size();
    if (cols < 2) return {};
    std::vector<float> bounds{c.columns.front().x0 - kMargin};
    for (std::size_t k = 1; k < cols; ++k) {
      bounds.push_back((c.columns[k - 1].x1 + c.columns[k].x0) / 2);
    }
    bounds.push_back(c.columns.back().x1 + kMargin);
    const Cells cells = read_cells(c, bounds);
    const float top = lines_[c.first].top, bottom = lines_[c.last - 1].bottom;
    const std::vector<float> seps = separators(bounds.front(), bounds.back(), top, bottom);
    const std::vector<std::size_t> rows = rows_of(c, cells, seps);
    if (rows.size() < kMinRows) return {};

    const std::size_t n = c.last - c.first;
    // Tables of contents, forms, lists and prose are no tables.
    std::size_t leaders = 0;
    for (std::size_t k = 0; k < n; ++k) leaders += has_leader(lines_[c.first + k].text);
    if (static_cast<float>(leaders) >= kLeaderShare * static_cast<float>(n)) return {};
    std::size_t prose_columns = 0;
    for (std::size_t col = 0; col < cols; ++col) {
      std::size_t cell_lines = 0, words = 0, labelled = 0, markers = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const std::string& t = cells.text[k][col];
        if (t.empty()) continue;
        ++cell_lines;
        words += words_in(t);
        labelled += is_labelled(t);
        markers += is_list_marker(t);
      }
      if (cell_lines == 0) return {};  // a column of nothing: the gaps are not columns
      if (2 * labelled >= cell_lines) return {};
      if (col == 0 && cols == 2 && markers == cell_lines) return {};
      prose_columns += words >= kProseWords * cell_lines;
    }
    if (prose_columns >= 2 || (cols == 2 && prose_columns >= 1)) return {};

    // Signs of a table: rules or shading between its rows, a header set
    // apart by its style, a header that names a column of figures. Blocks of
    // addresses and contacts side by side (a letter's footer) have none: the
    // first line of a column of telephone numbers is a number itself.
    const bool painted = !seps.empty();
    const std::size_t body = rows.size() > 1 ? rows[1] : n;
    std::size_t header_apart = 0, figure_columns = 0, named_figures = 0;
    for (std::size_t col = 0; col < cols; ++col) {
      const std::uint32_t head = main_style(lines_[c.first], bounds[col], bounds[col + 1]);
      std::size_t same = 0, other = 0, figures = 0, cells_in_body = 0;
      for (std::size_t k = body; k < n; ++k) {
        const std::string& t = cells.text[k][col];
        if (t.empty()) continue;
        ++cells_in_body;
        figures += is_figure(t);
        const std::uint32_t st = main_style(lines_[c.first + k], bounds[col], bounds[col + 1]);
        (st == head ? same : other) += 1;
      }
      if (!cells.text[0][col].empty() && other > same) ++header_apart;
      if (col > 0 && cells_in_body >= 2 &&
          static_cast<float>(figures) >= kFigureShare * static_cast<float>(cells_in_body)) {
        ++figure_columns;
        const std::string& name = cells.text[0][col];
        named_figures += !name.empty() && !is_figure(name);
      }
    }
    const bool styled_header = 2 * header_apart > cells.filled[0] && cells.filled[0] > 0;
    // A first row that starts with a figure, as the rows below it do (a
    // year, a date), is a row like them and names no column.
    std::size_t first_figures = 0, first_cells = 0;
    for (std::size_t k = body; k < n; ++k) {
      if (cells.text[k][0].empty()) continue;
      ++first_cells;
      first_figures += is_figure(cells.text[k][0]);
    }
    const bool first_row_is_data = is_figure(cells.text[0][0]) && 2 * first_figures > first_cells;
    const bool named = named_figures > 0 && !first_row_is_data;
    // Without any sign the columns may be a table of contents without
    // leaders, numbered equations, a list of dates and events: left alone.
    const bool table = painted || named || (styled_header && (cols >= 3 || figure_columns > 0));
    if (!table) return {};

    std::vector<float> row_bounds{top - kMargin};
    for (std::size_t r = 1; r < rows.size(); ++r) {
      const Line& above = lines_[c.first + rows[r] - 1];
      const Line& below = lines_[c.first + rows[r]];
      row_bounds.push_back(((above.top + above.bottom) / 2 + (below.top + below.bottom) / 2) / 2);
    }
    row_bounds.push_back(bottom + kMargin);
    std::vector<Box> out;
    for (std::size_t r = 0; r + 1 < row_bounds.size(); ++r) {
      for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
        out.push_back({bounds[k], row_bounds[r], bounds[k + 1], row_bounds[r + 1]});
      }
    }
    return out;
  }

  const std::vector<Line>& lines_;
  std::vector<Box> bands_;
  const std::vector<RuleLine>& rules_;
  std::vector<std::vector<Span>> pieces_;  // per line
  std::vector<bool> free_;                 // per line: outside the ruled tables
  std::vector<bool> form_;                 // per line: label-value pairs side by side
};

}  // namespace

std::vector<std::vector<Box>> find_text_tables(const std::vector<Line>& lines,
                                               const PagePaint& paint) {
  return TextTableFinder(lines, paint).find();
}

}  // namespace norvex
