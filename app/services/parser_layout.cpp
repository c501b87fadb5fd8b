#include "app/services/parser_layout.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <optional>

#include "app/services/parser_lines.h"
#include "app/services/parser_tables.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

// Lines. Sizes are font sizes, of the line or of the largest text seen yet.
constexpr float kHorizontalSlack = 0.1f;  // a run whose direction leans less is horizontal
// A fragment looks for a line to join from this far above its baseline to
// this far below, in sizes of the largest text: a raised or lowered small
// run sits within these of its line's baseline.
constexpr float kSearchAbove = 0.4f;
constexpr float kSearchBelow = 0.75f;
constexpr float kSameSize = 0.85f;     // this share of a line's size or more is the line's own text
constexpr float kSameBaseline = 0.3f;  // text of the line's size this close is on its baseline
// Smaller text (a superscript, a subscript) joins a line when its baseline
// is at most kRaised above or kLowered below the line's.
constexpr float kRaised = 0.75f;
constexpr float kLowered = 0.4f;
// Fragments of one line further apart than this (in the line's size) get a
// space between them: less is kerning or a run split inside a word.
constexpr float kFragmentSpace = 0.15f;
// A gap between two runs of text of one line (MuPDF ends a run where the pen
// jumps forward by more than 0.8 em) that is wider than this, in the line's
// size, is written as two spaces at least: half an em is two spaces of the
// common proportional faces (a space is 0.25 em in Times, 0.28 em in
// Helvetica and Arial, 0.32 em in DejaVu Sans), and the look-for values and
// the column split end at two spaces. Gaps inside a run are word spacing,
// stretched up to 0.8 em in justified lines, and stay one space.
constexpr float kWideGapEm = 0.5f;
// Two spaces of one font and size are this close in width (a share of the
// wider); a space MuPDF adds for a gap spans the gap instead.
constexpr float kSameSpaceWidth = 0.02f;

// Columns of running text.
constexpr float kColumnGap = 1.0f;          // in sizes: a gap between columns is at least this wide
constexpr std::size_t kMinColumnLines = 3;  // fewer lines sharing a gap: not worth reading apart
constexpr int kMaxColumnDepth = 4;          // columns inside columns, this deep at most
// A left column's line "fills" it when it reaches this close to the gap (a
// share of the column's width): justified and ragged text both do.
constexpr float kFillSlack = 0.25f;
// Running text has this many characters a line on each side, on average:
// table rows have fewer.
constexpr std::size_t kMinColumnChars = 12;
// At most one line in kBrokenShare of a column may hold a second wide gap
// (a table row has many).
constexpr std::size_t kBrokenShare = 5;
// At least kFilledPart of every kFilledWhole left lines fill their column.
constexpr std::size_t kFilledPart = 3;
constexpr std::size_t kFilledWhole = 5;

// ---------------------------------------------------------------------------
// Orientation

// The four directions text runs along: right, down, left, up.
constexpr float kDx[4] = {1, 0, -1, 0};
constexpr float kDy[4] = {0, 1, 0, -1};

int quantised_direction(float dx, float dy) {
  if (std::fabs(dx) >= std::fabs(dy)) return dx >= 0 ? 0 : 2;
  return dy >= 0 ? 1 : 3;
}

// Turns the page so that the direction most of its characters run along
// becomes left to right. Returns that direction (0: the page was upright).
int turn_upright(PageContent& page) {
  std::size_t count[4] = {0, 0, 0, 0};
  for (const TextRun& run : page.runs) {
    count[quantised_direction(run.dir_x, run.dir_y)] += run.glyphs.size();
  }
  const int dominant = static_cast<int>(std::max_element(count, count + 4) - count);
  if (dominant == 0 || count[dominant] <= count[0]) return 0;
  const float dx = kDx[dominant], dy = kDy[dominant];
  auto tx = [&](float x, float y) { return dx * x + dy * y; };
  auto ty = [&](float x, float y) { return -dy * x + dx * y; };
  auto turn_box = [&](const Box& b) {
    const float xs[4] = {tx(b.x0, b.y0), tx(b.x1, b.y0), tx(b.x0, b.y1), tx(b.x1, b.y1)};
    const float ys[4] = {ty(b.x0, b.y0), ty(b.x1, b.y0), ty(b.x0, b.y1), ty(b.x1, b.y1)};
    return Box{*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4),
               *std::max_element(xs, xs + 4), *std::max_element(ys, ys + 4)};
  };
  page.bounds = turn_box(page.bounds);
  for (TextRun& run : page.runs) {
    const float rx = tx(run.dir_x, run.dir_y), ry = ty(run.dir_x, run.dir_y);
    run.dir_x = rx;
    run.dir_y = ry;
    for (Glyph& g : run.glyphs) {
      g.box = turn_box(g.box);
      const float ox = tx(g.origin_x, g.origin_y), oy = ty(g.origin_x, g.origin_y);
      g.origin_x = ox;
      g.origin_y = oy;
    }
  }
  for (Ruling& r : page.rulings) {
    r = {tx(r.x0, r.y0), ty(r.x0, r.y0), tx(r.x1, r.y1), ty(r.x1, r.y1)};
  }
  return dominant;
}

// A box of the turned page back in the page's own space.
Box turn_back(const Box& b, int direction) {
  const float dx = kDx[direction], dy = kDy[direction];
  auto x = [&](float tx, float ty) { return dx * tx - dy * ty; };
  auto y = [&](float tx, float ty) { return dy * tx + dx * ty; };
  const float xs[4] = {x(b.x0, b.y0), x(b.x1, b.y0), x(b.x0, b.y1), x(b.x1, b.y1)};
  const float ys[4] = {y(b.x0, b.y0), y(b.x1, b.y0), y(b.x0, b.y1), y(b.x1, b.y1)};
  return Box{*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4),
             *std::max_element(xs, xs + 4), *std::max_element(ys, ys + 4)};
}

// ---------------------------------------------------------------------------
// Lines

struct Fragment {
  const TextRun* run = nullptr;
  float baseline = 0, size = 0, x0 = kInf, x1 = -kInf, top = kInf, bottom = -kInf;
  bool horizontal = true;
};

float glyph_size(const Glyph& g) {
  return g.size > 0 ? g.size : std::max(g.box.height(), kMinSize);
}

Fragment make_fragment(const TextRun& run) {
  Fragment f;
  f.run = &run;
  f.horizontal = std::fabs(run.dir_y) < kHorizontalSlack && run.dir_x > 0;
  // The baseline of the run's largest characters: a smaller raised or
  // lowered one in the same run does not move it.
  for (const Glyph& g : run.glyphs) {
    f.x0 = std::min(f.x0, g.box.x0);
    f.x1 = std::max(f.x1, g.box.x1);
    f.top = std::min(f.top, g.box.y0);
    f.bottom = std::max(f.bottom, g.box.y1);
    const float size = glyph_size(g);
    if (size > f.size) {
      f.size = size;
      f.baseline = g.origin_y;
    }
  }
  return f;
}

bool same_width(const Glyph& a, const Glyph& b) {
  return std::fabs(a.box.width() - b.box.width()) <=
         kSameSpaceWidth * std::max(a.box.width(), b.box.width());
}

void add_glyph_items(Line& line, const TextRun& run) {
  const std::vector<Glyph>& glyphs = run.glyphs;
  for (std::size_t k = 0; k < glyphs.size(); ++k) {
    const Glyph& g = glyphs[k];
    char32_t c = g.c;
    Space space = Space::none;
    if (is_space(c)) {
      c = U' ';
      space = Space::held;
      // MuPDF adds a space before a character that the pen reaches after a
      // gap, unless a space comes before it; when that character is a space
      // of the PDF, the added one (first of the run, of its own width) stands
      // for no character.
      const bool first = k == 0 || !is_space(glyphs[k - 1].c);
      if (first && k + 1 < glyphs.size() && is_space(glyphs[k + 1].c) &&
          !same_width(g, glyphs[k + 1])) {
        space = Space::added;
      }
    }
    line.items.push_back({c, (g.box.x0 + g.box.x1) / 2, (g.box.y0 + g.box.y1) / 2, g.box.x0,
                          g.box.x1, space, g.style});
  }
}

// The items as text, the ends stripped: `spaces(n)` hears of each stretch
// of spaces between two characters, written as the spaces the PDF holds
// there, one at least, two at least for a wide gap; `character(item)` of
// each character, in order.
template <typename Spaces, typename Character>
void walk_items(const std::vector<Item>& items, Spaces&& spaces, Character&& character) {
  bool started = false, space = false, wide = false;
  std::size_t held = 0;
  for (const Item& it : items) {
    if (it.space != Space::none) {
      if (!started) continue;
      space = true;
      held += it.space == Space::held;
      wide = wide || it.space == Space::wide;
      continue;
    }
    if (space) spaces(std::max<std::size_t>(held, wide ? 2 : 1));
    space = wide = false;
    held = 0;
    started = true;
    character(it);
  }
}

std::string items_text(const std::vector<Item>& items) {
  std::string out;
  out.reserve(items.size());
  walk_items(
      items, [&](std::size_t n) { out.append(n, ' '); },
      [&](const Item& it) { append_utf8(out, it.c); });
  return out;
}

// The bytes append_utf8 writes for `c`.
std::size_t utf8_size(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  return c <= 0x10FFFF ? 4 : 3;  // beyond Unicode: the replacement character
}

// `placed(offset, item)` hears of each character of items_text(items): its
// byte offset in that text and its item; the text itself is not written.
template <typename OnChar>
void place_items(const std::vector<Item>& items, OnChar&& placed) {
  std::size_t size = 0;
  walk_items(
      items, [&](std::size_t n) { size += n; },
      [&](const Item& it) {
        placed(size, it);
        size += utf8_size(it.c);
      });
}

// Groups the runs into lines by baseline. Larger text anchors a line first,
// so that a superscript or subscript next to it joins its line instead of
// starting one of its own.
std::vector<Line> build_lines(const PageContent& page) {
  std::vector<Fragment> frags;
  frags.reserve(page.runs.size());
  for (const TextRun& run : page.runs) {
    if (!run.glyphs.empty()) frags.push_back(make_fragment(run));
  }
  std::vector<std::size_t> order(frags.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (frags[a].size != frags[b].size) return frags[a].size > frags[b].size;
    return frags[a].baseline < frags[b].baseline;
  });

  struct Building {
    float baseline, size;
  };
  std::vector<Building> building;
  std::vector<std::pair<float, std::size_t>> by_baseline;  // sorted by baseline
  std::vector<std::size_t> line_of(frags.size(), SIZE_MAX);
  std::vector<Line> lines;
  float largest = 0;
  for (std::size_t idx : order) {
    const Fragment& f = frags[idx];
    if (!f.horizontal) {
      Line line;
      line.baseline = f.top;
      line.size = f.size;
      line.x0 = f.x0;
      line.x1 = f.x1;
      line.top = f.top;
      line.bottom = f.bottom;
      add_glyph_items(line, *f.run);
      lines.push_back(std::move(line));
      continue;
    }
    largest = std::max(largest, f.size);
    std::size_t best = building.size();
    float best_distance = kInf;
    auto it = std::lower_bound(by_baseline.begin(), by_baseline.end(),
                               std::make_pair(f.baseline - kSearchAbove * largest, std::size_t{0}));
    for (; it != by_baseline.end() && it->first <= f.baseline + kSearchBelow * largest; ++it) {
      const Building& b = building[it->second];
      const float d = f.baseline - b.baseline;
      const bool same_size = f.size >= kSameSize * b.size;
      const bool fits = same_size ? std::fabs(d) <= kSameBaseline * b.size
                                  : d >= -kRaised * b.size && d <= kLowered * b.size;
      if (fits && std::fabs(d) < best_distance) {
        best = it->second;
        best_distance = std::fabs(d);
      }
    }
    if (best == building.size()) {
      building.push_back({f.baseline, f.size});
      const auto entry = std::make_pair(f.baseline, best);
      by_baseline.insert(std::upper_bound(by_baseline.begin(), by_baseline.end(), entry), entry);
    }
    line_of[idx] = best;
  }

  // The fragments of each line, left to right, in one array.
  std::vector<std::size_t> start(building.size() + 1, 0), members;
  for (std::size_t l : line_of) {
    if (l != SIZE_MAX) ++start[l + 1];
  }
  for (std::size_t k = 0; k < building.size(); ++k) start[k + 1] += start[k];
  members.resize(start.back());
  {
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t idx = 0; idx < frags.size(); ++idx) {
      if (line_of[idx] != SIZE_MAX) members[fill[line_of[idx]]++] = idx;
    }
  }
  for (std::size_t l = 0; l < building.size(); ++l) {
    const Building& b = building[l];
    const auto first = members.begin() + static_cast<std::ptrdiff_t>(start[l]);
    const auto last = members.begin() + static_cast<std::ptrdiff_t>(start[l + 1]);
    std::sort(first, last, [&](std::size_t x, std::size_t y) { return frags[x].x0 < frags[y].x0; });
    Line line;
    line.baseline = b.baseline;
    line.size = b.size;
    std::size_t glyphs = 0;
    for (auto m = first; m != last; ++m) glyphs += frags[*m].run->glyphs.size() + 1;
    line.items.reserve(glyphs);
    float prev_x1 = -kInf;
    for (auto m = first; m != last; ++m) {
      const Fragment& f = frags[*m];
      const float gap = f.x0 - prev_x1;
      if (prev_x1 > -kInf && gap > kFragmentSpace * b.size) {
        const float mid = (prev_x1 + f.x0) / 2;
        line.items.push_back({U' ', mid, b.baseline, mid, mid,
                              gap > kWideGapEm * b.size ? Space::wide : Space::added, 0});
      }
      add_glyph_items(line, *f.run);
      prev_x1 = std::max(prev_x1, f.x1);
      line.x0 = std::min(line.x0, f.x0);
      line.x1 = std::max(line.x1, f.x1);
      line.top = std::min(line.top, f.top);
      line.bottom = std::max(line.bottom, f.bottom);
    }
    lines.push_back(std::move(line));
  }
  for (Line& line : lines) line.text = items_text(line.items);
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    if (a.baseline != b.baseline) return a.baseline < b.baseline;
    return a.x0 < b.x0;
  });
  return lines;
}

// ---------------------------------------------------------------------------
// Reading order of columns

struct Span {
  float x0, x1;
};

// The x ranges a line's characters cover, with the gaps between words
// closed.
std::vector<Span> covered(const Line& line) {
  std::vector<Span> out;
  const float gap = kWordGap * std::max(line.size, kMinSize);
  bool in_order = true;
  for (const Item& it : line.items) {
    if (it.c == U' ') continue;
    if (!out.empty() && it.x0 < out.back().x0) {
      in_order = false;
      break;
    }
    if (!out.empty() && it.x0 - out.back().x1 <= gap) {
      out.back().x1 = std::max(out.back().x1, it.x1);
    } else {
      out.push_back({it.x0, it.x1});
    }
  }
  if (in_order) return out;
  // Characters drawn out of order (overprinting, right-to-left runs).
  std::vector<Span> glyphs;
  for (const Item& it : line.items) {
    if (it.c != U' ') glyphs.push_back({it.x0, it.x1});
  }
  std::sort(glyphs.begin(), glyphs.end(), [](const Span& a, const Span& b) { return a.x0 < b.x0; });
  out.clear();
  for (const Span& g : glyphs) {
    if (!out.empty() && g.x0 - out.back().x1 <= gap) {
      out.back().x1 = std::max(out.back().x1, g.x1);
    } else {
      out.push_back(g);
    }
  }
  return out;
}

std::vector<Span> unite(std::vector<Span> a, const std::vector<Span>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end(), [](const Span& x, const Span& y) { return x.x0 < y.x0; });
  std::vector<Span> out;
  for (const Span& s : a) {
    if (!out.empty() && s.x0 <= out.back().x1) {
      out.back().x1 = std::max(out.back().x1, s.x1);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

// The widest gap between covered ranges, at least `min_width` wide.
std::optional<Span> widest_gap(const std::vector<Span>& cover, float min_width) {
  std::optional<Span> best;
  for (std::size_t i = 1; i < cover.size(); ++i) {
    const Span g{cover[i - 1].x1, cover[i].x0};
    if (g.x1 - g.x0 >= min_width && (!best || g.x1 - g.x0 > best->x1 - best->x0)) best = g;
  }
  return best;
}

Line part_of(const Line& line, float split, bool left) {
  Line part;
  part.baseline = line.baseline;
  part.size = line.size;
  for (const Item& it : line.items) {
    if ((it.cx < split) != left) continue;
    part.items.push_back(it);
    if (it.c == U' ') continue;
    part.x0 = std::min(part.x0, it.x0);
    part.x1 = std::max(part.x1, it.x1);
  }
  part.top = line.top;
  part.bottom = line.bottom;
  part.text = items_text(part.items);
  return part;
}

// Consecutive lines of running text that leave one gap open on every line
// are columns: the left column is read before the right one. Lines whose
// sides are short (rows of a table without rulings) are left as rows.
// With `places`, each character written also gets its box (the glyph's
// width, the line's height).
void append_in_reading_order(const std::vector<Line>& lines, int depth, std::string* out,
                             std::vector<Placed>* places) {
  auto emit = [&](const Line& l) {
    if (l.text.empty()) return;
    if (!out->empty()) *out += '\n';
    if (places != nullptr) {
      const std::size_t base = out->size();
      place_items(l.items, [&](std::size_t offset, const Item& it) {
        places->push_back(
            {static_cast<std::uint32_t>(base + offset), {it.x0, l.top, it.x1, l.bottom}});
      });
    }
    *out += l.text;
  };
  std::vector<std::vector<Span>> cover_of(lines.size());
  for (std::size_t k = 0; k < lines.size(); ++k) cover_of[k] = covered(lines[k]);
  std::size_t i = 0;
  while (i < lines.size()) {
    const float min_gap = kColumnGap * std::max(lines[i].size, kMinSize);
    std::vector<Span> cover = cover_of[i];
    std::optional<Span> gap = widest_gap(cover, min_gap);
    std::size_t j = i + 1;
    while (gap && j < lines.size()) {
      std::vector<Span> wider = unite(cover, cover_of[j]);
      std::optional<Span> g = widest_gap(wider, min_gap);
      if (!g) break;
      cover = std::move(wider);
      gap = g;
      ++j;
    }
    bool columns = false;
    std::vector<Line> left, right;
    if (gap && j - i >= kMinColumnLines && depth < kMaxColumnDepth) {
      // Running text on both sides: long parts, one stretch of text per side
      // (no further wide gap, as table rows have), and left parts that
      // mostly fill their column up to the gap.
      const float split = (gap->x0 + gap->x1) / 2;
      float left_edge = kInf;
      for (std::size_t k = i; k < j; ++k) {
        if (!cover_of[k].empty()) left_edge = std::min(left_edge, cover_of[k].front().x0);
      }
      const float fill_from = gap->x0 - kFillSlack * (gap->x0 - left_edge);
      std::size_t chars[2] = {0, 0}, with_text[2] = {0, 0}, broken[2] = {0, 0}, filled = 0;
      for (std::size_t k = i; k < j; ++k) {
        std::size_t spans[2] = {0, 0};
        float left_end = -kInf;
        for (const Span& sp : cover_of[k]) {
          const int side = (sp.x0 + sp.x1) / 2 < split ? 0 : 1;
          ++spans[side];
          if (side == 0) left_end = std::max(left_end, sp.x1);
        }
        for (const Item& it : lines[k].items) {
          if (it.c != U' ') ++chars[it.cx < split ? 0 : 1];
        }
        for (int side = 0; side < 2; ++side) {
          with_text[side] += spans[side] > 0;
          broken[side] += spans[side] > 1;
        }
        filled += spans[0] > 0 && left_end >= fill_from;
      }
      columns = true;
      for (int side = 0; side < 2; ++side) {
        columns = columns && with_text[side] >= 2 &&
                  chars[side] >= kMinColumnChars * with_text[side] &&
                  kBrokenShare * broken[side] <= with_text[side];
      }
      columns = columns && kFilledWhole * filled >= kFilledPart * with_text[0];
      for (std::size_t k = i; columns && k < j; ++k) {
        Line l = part_of(lines[k], split, /*left=*/true);
        Line r = part_of(lines[k], split, /*left=*/false);
        if (!l.text.empty()) left.push_back(std::move(l));
        if (!r.text.empty()) right.push_back(std::move(r));
      }
    }
    if (columns) {
      append_in_reading_order(left, depth + 1, out, places);
      append_in_reading_order(right, depth + 1, out, places);
    } else {
      for (std::size_t k = i; k < j; ++k) emit(lines[k]);
    }
    i = j;
  }
}

// ---------------------------------------------------------------------------
// Places of table cells

// The code point at `*i` of text this engine wrote (valid UTF-8); moves
// `*i` past it.
char32_t read_code_point(const std::string& s, std::size_t* i) {
  const auto b = static_cast<unsigned char>(s[*i]);
  const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n && *i + k < s.size(); ++k) {
    c = (c << 6) | (static_cast<unsigned char>(s[*i + k]) & 0x3F);
  }
  *i += n;
  return c;
}

// The characters of `cell` (one of the table's cells, in its row's text)
// with their glyphs: each line of the cell's text is the non-space
// characters of one page line inside the cell's box, in order. A line that
// cannot be matched gives its characters the cell's box.
PagePlaces::Cell place_cell(const std::string& text, const Box& box,
                            const std::vector<const Line*>& lines) {
  PagePlaces::Cell cell{box, {}};
  if (text.empty()) return cell;
  cell.chars.reserve(text.size());
  auto inside = [&](const Item& it) {
    return it.space == Space::none && !is_space(it.c) && it.cx >= box.x0 && it.cx <= box.x1 &&
           it.cy >= box.y0 && it.cy <= box.y1;
  };
  std::uint64_t used = 0;  // the page lines taken, by index (the first 64)
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::size_t first = cell.chars.size();
    bool matched = false;
    for (std::size_t li = 0; li < lines.size() && !matched; ++li) {
      const Line& line = *lines[li];
      if ((li < 64 && (used >> li & 1) != 0) || line.bottom < box.y0 || line.top > box.y1) {
        continue;
      }
      // Walk the text's characters and the line's items inside the box together.
      std::size_t i = at;
      auto item = line.items.begin();
      bool same = true;
      while (same) {
        while (i < end && text[i] == ' ') ++i;
        while (item != line.items.end() && !inside(*item)) ++item;
        if (i >= end || item == line.items.end()) {
          same = i >= end && item == line.items.end();
          break;
        }
        const std::size_t start = i;
        const char32_t c = read_code_point(text, &i);
        if (is_space(c)) continue;
        same = c == item->c;
        if (same) {
          cell.chars.push_back(
              {static_cast<std::uint32_t>(start), {item->x0, line.top, item->x1, line.bottom}});
          ++item;
        }
      }
      if (same) {
        matched = true;
        if (li < 64) used |= std::uint64_t{1} << li;
      } else {
        cell.chars.resize(first);
      }
    }
    if (!matched) {
      for (std::size_t i = at; i < end;) {
        const std::size_t start = i;
        if (!is_space(read_code_point(text, &i))) {
          cell.chars.push_back({static_cast<std::uint32_t>(start), box});
        }
      }
    }
    at = end + 1;
  }
  return cell;
}

void place_cells(const std::vector<Table>& tables, const std::vector<Line>& lines,
                 PagePlaces* places) {
  places->cells.resize(tables.size());
  for (std::size_t n = 0; n < tables.size(); ++n) {
    const Table& t = tables[n];
    places->tables.push_back(t.box);
    std::vector<const Line*> inside;
    for (const Line& line : lines) {
      if (line.x1 < t.box.x0 || line.x0 > t.box.x1 || line.bottom < t.box.y0 ||
          line.top > t.box.y1) {
        continue;
      }
      inside.push_back(&line);
    }
    auto& rows = places->cells[n];
    rows.resize(t.rows.size());
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      for (std::size_t c = 0; c < t.rows[r].size(); ++c) {
        const bool boxed = r < t.cell_boxes.size() && c < t.cell_boxes[r].size();
        rows[r].push_back(place_cell(t.rows[r][c], boxed ? t.cell_boxes[r][c] : t.box, inside));
      }
    }
  }
}

void turn_places_back(int direction, PagePlaces* places) {
  for (Placed& p : places->text) p.box = turn_back(p.box, direction);
  for (Box& b : places->tables) b = turn_back(b, direction);
  for (auto& table : places->cells) {
    for (auto& row : table) {
      for (PagePlaces::Cell& cell : row) {
        cell.box = turn_back(cell.box, direction);
        for (Placed& p : cell.chars) p.box = turn_back(p.box, direction);
      }
    }
  }
}

// The places of a chunk after stripping took `lead` bytes from its start
// and cut it to `size` bytes.
void shift_places(ChunkPlaces* places, std::size_t lead, std::size_t size) {
  const bool cut = !places->chars.empty() && places->chars.back().offset >= lead + size;
  if (lead == 0 && !cut && places->tables.empty()) return;
  std::erase_if(places->chars,
                [&](const Placed& p) { return p.offset < lead || p.offset >= lead + size; });
  for (Placed& p : places->chars) p.offset -= static_cast<std::uint32_t>(lead);
  auto move = [&](std::size_t at) { return std::min(at > lead ? at - lead : 0, size); };
  for (ChunkPlaces::Block& b : places->tables) {
    b.begin = move(b.begin);
    b.end = move(b.end);
    for (ChunkPlaces::Cell& c : b.cells) {
      c.begin = move(c.begin);
      c.end = move(c.end);
    }
  }
}

}  // namespace

PageLayout lay_out_page(PageContent page, KeepPlaces keep) {
  const int direction = turn_upright(page);
  const std::vector<Line> lines = build_lines(page);
  PageLayout layout;
  if (keep == KeepPlaces::yes) {
    std::size_t items = 0;
    for (const Line& l : lines) items += l.items.size();
    layout.places.text.reserve(items);
  }
  append_in_reading_order(lines, 0, &layout.text,
                          keep == KeepPlaces::yes ? &layout.places.text : nullptr);
  layout.tables = find_tables(page, lines);
  if (keep == KeepPlaces::yes) {
    place_cells(layout.tables, lines, &layout.places);
    if (direction != 0) turn_places_back(direction, &layout.places);
  }
  return layout;
}

std::string render_page_chunk(PageLayout layout, ChunkPlaces* places) {
  std::string out = std::move(layout.text);
  if (places != nullptr) {
    places->chars = std::move(layout.places.text);
    std::size_t in_cells = 0;
    for (const auto& table : layout.places.cells) {
      for (const auto& row : table) {
        for (const PagePlaces::Cell& cell : row) in_cells += cell.chars.size();
      }
    }
    places->chars.reserve(places->chars.size() + in_cells);
  }
  for (std::size_t n = 0; n < layout.tables.size(); ++n) {
    const Table& t = layout.tables[n];
    if (t.rows.empty()) continue;
    out += "\n[TABLE_" + std::to_string(n + 1) + "]\n";
    const bool cells_known = places != nullptr && n < layout.places.cells.size();
    ChunkPlaces::Block block{n,
                             cells_known ? layout.places.tables[n] : t.box,
                             out.size() - std::to_string(n + 1).size() - 9,
                             0,
                             {}};
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      const auto& row = t.rows[r];
      if (row.empty()) continue;
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c > 0) out += '\t';
        const std::string cell = strip_text(row[c]);
        if (cells_known && r < layout.places.cells[n].size() &&
            c < layout.places.cells[n][r].size()) {
          const PagePlaces::Cell& known = layout.places.cells[n][r][c];
          // The cell's text lost its leading white space: its offsets move.
          const std::size_t lead = cell.empty() ? 0 : row[c].find(cell);
          const std::size_t at = out.size();
          for (const Placed& p : known.chars) {
            if (p.offset < lead || p.offset >= lead + cell.size()) continue;
            places->chars.push_back({static_cast<std::uint32_t>(at + p.offset - lead), p.box});
          }
          block.cells.push_back({r, c, known.box, at, at + cell.size()});
        }
        out += cell;
      }
      out += '\n';
    }
    block.end = out.size() - 1;
    if (places != nullptr) places->tables.push_back(std::move(block));
  }
  if (places == nullptr) return strip_text(std::move(out));
  // The chunk is stripped: what its start loses moves every offset. It
  // begins at its first character that is no white space.
  std::string chunk = strip_text(out);
  shift_places(places, chunk.empty() ? 0 : out.find(chunk), chunk.size());
  return chunk;
}

std::string strip_text(std::string text) {
  auto ascii_space = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x09 && u <= 0x0d) || (u >= 0x1c && u <= 0x20);
  };
  std::size_t begin = 0, end = text.size();
  while (begin < end && ascii_space(text[begin])) ++begin;
  while (end > begin && ascii_space(text[end - 1])) --end;
  if (begin == end) return "";
  // A non-ASCII end may be Unicode white space (a no-break space): the full
  // strip decides.
  if (static_cast<unsigned char>(text[begin]) >= 0x80 ||
      static_cast<unsigned char>(text[end - 1]) >= 0x80) {
    return strip(std::string_view(text).substr(begin, end - begin));
  }
  text.erase(end);
  text.erase(0, begin);
  return text;
}

}  // namespace norvex