#include "app/services/parser_layout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "app/utils/text.h"

namespace norvex {
namespace {

// Tolerances in points.
constexpr float kSnap = 3.0f;       // parallel rulings this close are one
constexpr float kJoin = 3.0f;       // collinear pieces with a gap this small are one
constexpr float kCross = 3.0f;      // how far an edge may miss another and still cross it
constexpr float kAxisSlack = 1.0f;  // how far a horizontal piece may drift in y (and vice versa)
constexpr float kMinEdge = 3.0f;    // shorter edges are dots and ticks, not rulings

constexpr float kInf = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------------------
// Orientation

int quantised_direction(float dx, float dy) {
  if (std::fabs(dx) >= std::fabs(dy)) return dx >= 0 ? 0 : 2;
  return dy >= 0 ? 1 : 3;
}

// Turns the page so that the direction most of its characters run along
// becomes left to right.
PageContent upright(const PageContent& page) {
  std::size_t count[4] = {0, 0, 0, 0};
  for (const TextRun& run : page.runs) {
    count[quantised_direction(run.dir_x, run.dir_y)] += run.glyphs.size();
  }
  const int dominant = static_cast<int>(std::max_element(count, count + 4) - count);
  if (dominant == 0 || count[dominant] <= count[0]) return page;
  static constexpr float kDx[4] = {1, 0, -1, 0};
  static constexpr float kDy[4] = {0, 1, 0, -1};
  const float dx = kDx[dominant], dy = kDy[dominant];
  auto tx = [&](float x, float y) { return dx * x + dy * y; };
  auto ty = [&](float x, float y) { return -dy * x + dx * y; };
  auto turn_box = [&](const Box& b) {
    const float xs[4] = {tx(b.x0, b.y0), tx(b.x1, b.y0), tx(b.x0, b.y1), tx(b.x1, b.y1)};
    const float ys[4] = {ty(b.x0, b.y0), ty(b.x1, b.y0), ty(b.x0, b.y1), ty(b.x1, b.y1)};
    return Box{*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4),
               *std::max_element(xs, xs + 4), *std::max_element(ys, ys + 4)};
  };
  PageContent out;
  out.bounds = turn_box(page.bounds);
  out.too_many_rulings = page.too_many_rulings;
  out.runs.reserve(page.runs.size());
  for (const TextRun& run : page.runs) {
    TextRun r;
    r.dir_x = tx(run.dir_x, run.dir_y);
    r.dir_y = ty(run.dir_x, run.dir_y);
    r.glyphs.reserve(run.glyphs.size());
    for (const Glyph& g : run.glyphs) {
      Glyph t = g;
      t.box = turn_box(g.box);
      t.origin_x = tx(g.origin_x, g.origin_y);
      t.origin_y = ty(g.origin_x, g.origin_y);
      r.glyphs.push_back(t);
    }
    out.runs.push_back(std::move(r));
  }
  out.rulings.reserve(page.rulings.size());
  for (const Ruling& s : page.rulings) {
    out.rulings.push_back(
        {tx(s.x0, s.y0), ty(s.x0, s.y0), tx(s.x1, s.y1), ty(s.x1, s.y1)});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Lines

// A character of a line, or a space between words; cx, cy is its centre.
struct Item {
  char32_t c;
  float cx, cy, x0, x1;
};

struct Line {
  float baseline = 0, size = 0;
  float x0 = kInf, x1 = -kInf, top = kInf, bottom = -kInf;
  std::vector<Item> items;
  std::string text;
};

struct Fragment {
  const TextRun* run = nullptr;
  float baseline = 0, size = 0, x0 = kInf, x1 = -kInf, top = kInf, bottom = -kInf;
  bool horizontal = true;
};

float glyph_size(const Glyph& g) { return g.size > 0 ? g.size : std::max(g.box.height(), 1.0f); }

Fragment make_fragment(const TextRun& run) {
  Fragment f;
  f.run = &run;
  f.horizontal = std::fabs(run.dir_y) < 0.1f && run.dir_x > 0;
  std::vector<float> baselines;
  baselines.reserve(run.glyphs.size());
  for (const Glyph& g : run.glyphs) {
    f.x0 = std::min(f.x0, g.box.x0);
    f.x1 = std::max(f.x1, g.box.x1);
    f.top = std::min(f.top, g.box.y0);
    f.bottom = std::max(f.bottom, g.box.y1);
    f.size = std::max(f.size, glyph_size(g));
    baselines.push_back(g.origin_y);
  }
  std::nth_element(baselines.begin(), baselines.begin() + baselines.size() / 2, baselines.end());
  f.baseline = baselines[baselines.size() / 2];
  return f;
}

void add_glyph_items(Line& line, const TextRun& run) {
  for (const Glyph& g : run.glyphs) {
    const char32_t c = is_unicode_space(g.c) ? U' ' : g.c;
    line.items.push_back({c, (g.box.x0 + g.box.x1) / 2, (g.box.y0 + g.box.y1) / 2, g.box.x0,
                          g.box.x1});
  }
}

// The items as text: runs of spaces become one space, the ends stripped.
std::string items_text(const std::vector<Item>& items) {
  std::u32string out;
  out.reserve(items.size());
  for (const Item& it : items) {
    if (it.c == U' ' && (out.empty() || out.back() == U' ')) continue;
    out.push_back(it.c);
  }
  while (!out.empty() && out.back() == U' ') out.pop_back();
  return strip(to_utf8(out));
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
    std::vector<std::size_t> frags;
  };
  std::vector<Building> building;
  std::multimap<float, std::size_t> by_baseline;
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
    auto it = by_baseline.lower_bound(f.baseline - 0.4f * largest);
    const auto end = by_baseline.upper_bound(f.baseline + 0.75f * largest);
    for (; it != end; ++it) {
      const Building& b = building[it->second];
      const float d = f.baseline - b.baseline;
      const bool same_size = f.size >= 0.85f * b.size;
      const bool fits = same_size ? std::fabs(d) <= 0.3f * b.size
                                  : d >= -0.75f * b.size && d <= 0.4f * b.size;
      if (fits && std::fabs(d) < best_distance) {
        best = it->second;
        best_distance = std::fabs(d);
      }
    }
    if (best == building.size()) {
      building.push_back({f.baseline, f.size, {}});
      by_baseline.emplace(f.baseline, best);
    }
    building[best].frags.push_back(idx);
  }

  for (Building& b : building) {
    std::sort(b.frags.begin(), b.frags.end(), [&](std::size_t x, std::size_t y) {
      return frags[x].x0 < frags[y].x0;
    });
    Line line;
    line.baseline = b.baseline;
    line.size = b.size;
    float prev_x1 = -kInf;
    for (std::size_t idx : b.frags) {
      const Fragment& f = frags[idx];
      if (prev_x1 > -kInf && f.x0 - prev_x1 > 0.15f * b.size) {
        const float mid = (prev_x1 + f.x0) / 2;
        line.items.push_back({U' ', mid, b.baseline, mid, mid});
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
  const float gap = 0.8f * std::max(line.size, 1.0f);
  std::vector<Span> glyphs;
  for (const Item& it : line.items) {
    if (it.c != U' ') glyphs.push_back({it.x0, it.x1});
  }
  std::sort(glyphs.begin(), glyphs.end(), [](const Span& a, const Span& b) { return a.x0 < b.x0; });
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
void append_in_reading_order(const std::vector<Line>& lines, int depth, std::string* out) {
  auto emit = [&](const Line& l) {
    if (l.text.empty()) return;
    if (!out->empty()) *out += '\n';
    *out += l.text;
  };
  std::size_t i = 0;
  while (i < lines.size()) {
    const float min_gap = std::max(lines[i].size, 1.0f);
    std::vector<Span> cover = covered(lines[i]);
    std::optional<Span> gap = widest_gap(cover, min_gap);
    std::size_t j = i + 1;
    while (gap && j < lines.size()) {
      std::vector<Span> wider = unite(cover, covered(lines[j]));
      std::optional<Span> g = widest_gap(wider, min_gap);
      if (!g) break;
      cover = std::move(wider);
      gap = g;
      ++j;
    }
    bool columns = false;
    std::vector<Line> left, right;
    if (gap && j - i >= 3 && depth < 4) {
      const float split = (gap->x0 + gap->x1) / 2;
      std::size_t left_chars = 0, right_chars = 0;
      for (std::size_t k = i; k < j; ++k) {
        Line l = part_of(lines[k], split, /*left=*/true);
        Line r = part_of(lines[k], split, /*left=*/false);
        left_chars += count_code_points(l.text);
        right_chars += count_code_points(r.text);
        if (!l.text.empty()) left.push_back(std::move(l));
        if (!r.text.empty()) right.push_back(std::move(r));
      }
      columns = left.size() >= 2 && right.size() >= 2 && left_chars >= 12 * left.size() &&
                right_chars >= 12 * right.size();
    }
    if (columns) {
      append_in_reading_order(left, depth + 1, out);
      append_in_reading_order(right, depth + 1, out);
    } else {
      for (std::size_t k = i; k < j; ++k) emit(lines[k]);
    }
    i = j;
  }
}

// ---------------------------------------------------------------------------
// Edges

struct HEdge {
  float y, x0, x1;
};
struct VEdge {
  float x, y0, y1;
};

// Snaps edges within kSnap of each other onto their mean position, then joins
// collinear pieces that touch or nearly touch. `pos`, `lo`, `hi` pick the
// members (y, x0, x1 for horizontals).
template <typename E, typename Pos, typename Lo, typename Hi>
std::vector<E> merge_edges(std::vector<E> edges, Pos pos, Lo lo, Hi hi) {
  std::sort(edges.begin(), edges.end(), [&](const E& a, const E& b) { return pos(a) < pos(b); });
  std::vector<E> out;
  std::size_t i = 0;
  while (i < edges.size()) {
    std::size_t j = i;
    double sum = 0;
    while (j < edges.size() && pos(edges[j]) - pos(edges[i]) <= kSnap) sum += pos(edges[j++]);
    const float mean = static_cast<float>(sum / static_cast<double>(j - i));
    std::sort(edges.begin() + static_cast<std::ptrdiff_t>(i),
              edges.begin() + static_cast<std::ptrdiff_t>(j),
              [&](const E& a, const E& b) { return lo(a) < lo(b); });
    E cur = edges[i];
    pos(cur) = mean;
    for (std::size_t k = i + 1; k < j; ++k) {
      if (lo(edges[k]) <= hi(cur) + kJoin) {
        hi(cur) = std::max(hi(cur), hi(edges[k]));
      } else {
        if (hi(cur) - lo(cur) >= kMinEdge) out.push_back(cur);
        cur = edges[k];
        pos(cur) = mean;
      }
    }
    if (hi(cur) - lo(cur) >= kMinEdge) out.push_back(cur);
    i = j;
  }
  return out;
}

std::vector<HEdge> merge_h(std::vector<HEdge> e) {
  return merge_edges(
      std::move(e), [](auto& h) -> auto& { return h.y; }, [](auto& h) -> auto& { return h.x0; },
      [](auto& h) -> auto& { return h.x1; });
}
std::vector<VEdge> merge_v(std::vector<VEdge> e) {
  return merge_edges(
      std::move(e), [](auto& v) -> auto& { return v.x; }, [](auto& v) -> auto& { return v.y0; },
      [](auto& v) -> auto& { return v.y1; });
}

bool crosses(const HEdge& h, const VEdge& v) {
  return v.x >= h.x0 - kCross && v.x <= h.x1 + kCross && h.y >= v.y0 - kCross &&
         h.y <= v.y1 + kCross;
}

std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

// A table drawn without its outer border still has its inner edges ending in
// line where the border would be. For each set of edges joined by crossings,
// a side of its bounding box where two or more edges end, and no edge runs,
// gets the missing border. Edges come sorted (merge_h, merge_v).
void close_open_borders(std::vector<HEdge>& hs, std::vector<VEdge>& vs) {
  const std::size_t nh = hs.size();
  std::vector<std::uint32_t> parent(nh + vs.size());
  std::iota(parent.begin(), parent.end(), 0);
  std::vector<bool> crossed(parent.size(), false);
  for (std::size_t vi = 0; vi < vs.size(); ++vi) {
    const VEdge& v = vs[vi];
    auto first = std::lower_bound(hs.begin(), hs.end(), v.y0 - kCross,
                                  [](const HEdge& h, float y) { return h.y < y; });
    for (auto it = first; it != hs.end() && it->y <= v.y1 + kCross; ++it) {
      if (!crosses(*it, v)) continue;
      const auto hi = static_cast<std::uint32_t>(it - hs.begin());
      parent[find_root(parent, hi)] = find_root(parent, static_cast<std::uint32_t>(nh + vi));
      crossed[hi] = crossed[nh + vi] = true;
    }
  }
  struct Group {
    Box box{kInf, kInf, -kInf, -kInf};
    int ends[4] = {0, 0, 0, 0};     // edges ending at the left, top, right, bottom side
    bool lined[4] = {false, false, false, false};  // an edge runs along that side
  };
  std::map<std::uint32_t, Group> groups;
  for (std::size_t i = 0; i < parent.size(); ++i) {
    if (!crossed[i]) continue;
    Box& b = groups[find_root(parent, static_cast<std::uint32_t>(i))].box;
    if (i < nh) {
      b = {std::min(b.x0, hs[i].x0), std::min(b.y0, hs[i].y), std::max(b.x1, hs[i].x1),
           std::max(b.y1, hs[i].y)};
    } else {
      const VEdge& v = vs[i - nh];
      b = {std::min(b.x0, v.x), std::min(b.y0, v.y0), std::max(b.x1, v.x), std::max(b.y1, v.y1)};
    }
  }
  for (std::size_t i = 0; i < parent.size(); ++i) {
    if (!crossed[i]) continue;
    Group& g = groups[find_root(parent, static_cast<std::uint32_t>(i))];
    const Box& b = g.box;
    if (i < nh) {
      const HEdge& h = hs[i];
      if (std::fabs(h.x0 - b.x0) <= kSnap) ++g.ends[0];
      if (std::fabs(h.x1 - b.x1) <= kSnap) ++g.ends[2];
      if (std::fabs(h.y - b.y0) <= kSnap) g.lined[1] = true;
      if (std::fabs(h.y - b.y1) <= kSnap) g.lined[3] = true;
    } else {
      const VEdge& v = vs[i - nh];
      if (std::fabs(v.y0 - b.y0) <= kSnap) ++g.ends[1];
      if (std::fabs(v.y1 - b.y1) <= kSnap) ++g.ends[3];
      if (std::fabs(v.x - b.x0) <= kSnap) g.lined[0] = true;
      if (std::fabs(v.x - b.x1) <= kSnap) g.lined[2] = true;
    }
  }
  for (const auto& [root, g] : groups) {
    const Box& b = g.box;
    if (!g.lined[0] && g.ends[0] >= 2) vs.push_back({b.x0, b.y0, b.y1});
    if (!g.lined[2] && g.ends[2] >= 2) vs.push_back({b.x1, b.y0, b.y1});
    if (!g.lined[1] && g.ends[1] >= 2) hs.push_back({b.y0, b.x0, b.x1});
    if (!g.lined[3] && g.ends[3] >= 2) hs.push_back({b.y1, b.x0, b.x1});
  }
  if (hs.size() != nh) hs = merge_h(std::move(hs));
  if (parent.size() != nh + vs.size()) vs = merge_v(std::move(vs));
}

// ---------------------------------------------------------------------------
// Cells

struct Point {
  std::uint32_t row, col;
  float x, y;
  std::uint32_t h, v;  // the edges through it
};

std::vector<Box> find_cells(const std::vector<HEdge>& hs, const std::vector<VEdge>& vs,
                            std::vector<std::array<std::uint32_t, 4>>* corners) {
  // hs sorted by y (then x0), vs by x: both come sorted out of merge_edges.
  std::vector<std::uint32_t> row_of(hs.size()), col_of(vs.size());
  for (std::size_t i = 0, r = 0; i < hs.size(); ++i) {
    if (i > 0 && hs[i].y != hs[i - 1].y) ++r;
    row_of[i] = static_cast<std::uint32_t>(r);
  }
  for (std::size_t i = 0, c = 0; i < vs.size(); ++i) {
    if (i > 0 && vs[i].x != vs[i - 1].x) ++c;
    col_of[i] = static_cast<std::uint32_t>(c);
  }
  std::vector<Point> points;
  std::unordered_map<std::uint64_t, std::uint32_t> at;
  auto key = [](std::uint32_t r, std::uint32_t c) {
    return (static_cast<std::uint64_t>(r) << 32) | c;
  };
  for (std::size_t vi = 0; vi < vs.size(); ++vi) {
    const VEdge& v = vs[vi];
    auto first = std::lower_bound(hs.begin(), hs.end(), v.y0 - kCross,
                                  [](const HEdge& h, float y) { return h.y < y; });
    for (auto it = first; it != hs.end() && it->y <= v.y1 + kCross; ++it) {
      if (!crosses(*it, v)) continue;
      const auto hi = static_cast<std::uint32_t>(it - hs.begin());
      const std::uint64_t k = key(row_of[hi], col_of[vi]);
      if (at.count(k)) continue;
      at.emplace(k, static_cast<std::uint32_t>(points.size()));
      points.push_back({row_of[hi], col_of[vi], v.x, it->y, hi, static_cast<std::uint32_t>(vi)});
    }
  }
  // Points by row (ordered by column) and by column (ordered by row).
  std::map<std::uint32_t, std::vector<std::uint32_t>> in_row, in_col;
  for (std::uint32_t i = 0; i < points.size(); ++i) {
    in_row[points[i].row].push_back(i);
    in_col[points[i].col].push_back(i);
  }
  for (auto& [r, ids] : in_row) {
    std::sort(ids.begin(), ids.end(), [&](auto a, auto b) { return points[a].col < points[b].col; });
  }
  for (auto& [c, ids] : in_col) {
    std::sort(ids.begin(), ids.end(), [&](auto a, auto b) { return points[a].row < points[b].row; });
  }
  auto h_joined = [&](const Point& a, const Point& b) { return hs[a.h].x1 + kCross >= b.x; };
  auto v_joined = [&](const Point& a, const Point& b) { return vs[a.v].y1 + kCross >= b.y; };

  std::vector<Box> cells;
  for (std::uint32_t pi = 0; pi < points.size(); ++pi) {
    const Point& p = points[pi];
    const auto& col = in_col[p.col];
    const auto& row = in_row[p.row];
    auto below = std::upper_bound(col.begin(), col.end(), p.row,
                                  [&](std::uint32_t r, std::uint32_t id) { return r < points[id].row; });
    auto right = std::upper_bound(row.begin(), row.end(), p.col,
                                  [&](std::uint32_t c, std::uint32_t id) { return c < points[id].col; });
    bool found = false;
    for (auto s = below; s != col.end() && !found; ++s) {
      const Point& ps = points[*s];
      if (!v_joined(p, ps)) break;
      for (auto q = right; q != row.end(); ++q) {
        const Point& pq = points[*q];
        if (!h_joined(p, pq)) break;
        auto corner = at.find(key(ps.row, pq.col));
        if (corner == at.end()) continue;
        const Point& pc = points[corner->second];
        if (v_joined(pq, pc) && h_joined(ps, pc)) {
          cells.push_back({p.x, p.y, pc.x, pc.y});
          corners->push_back({pi, *q, *s, corner->second});
          found = true;
          break;
        }
      }
    }
  }
  return cells;
}

// Cells that share a corner belong to one table.
std::vector<std::vector<Box>> group_cells(const std::vector<Box>& cells,
                                          const std::vector<std::array<std::uint32_t, 4>>& corners) {
  std::uint32_t max_point = 0;
  for (const auto& c : corners) max_point = std::max({max_point, c[0], c[1], c[2], c[3]});
  std::vector<std::uint32_t> parent(max_point + 1);
  std::iota(parent.begin(), parent.end(), 0);
  for (const auto& c : corners) {
    for (int k = 1; k < 4; ++k) parent[find_root(parent, c[k])] = find_root(parent, c[0]);
  }
  std::map<std::uint32_t, std::vector<Box>> groups;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    groups[find_root(parent, corners[i][0])].push_back(cells[i]);
  }
  std::vector<std::vector<Box>> out;
  for (auto& [root, g] : groups) out.push_back(std::move(g));
  return out;
}

// ---------------------------------------------------------------------------
// Filling cells with text

// A table's cells with a lookup from a point to the cell holding it.
struct CellGrid {
  std::vector<Box> cells;
  std::vector<float> xs, ys;     // band boundaries
  std::vector<std::int32_t> at;  // band (row-major) to cell, -1 for none
  Box box{kInf, kInf, -kInf, -kInf};

  explicit CellGrid(std::vector<Box> c) : cells(std::move(c)) {
    for (const Box& b : cells) {
      xs.push_back(b.x0);
      xs.push_back(b.x1);
      ys.push_back(b.y0);
      ys.push_back(b.y1);
      box = {std::min(box.x0, b.x0), std::min(box.y0, b.y0), std::max(box.x1, b.x1),
             std::max(box.y1, b.y1)};
    }
    for (auto* v : {&xs, &ys}) {
      std::sort(v->begin(), v->end());
      v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    at.assign(bands_x() * bands_y(), -1);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const std::size_t bx0 = band(xs, cells[i].x0), bx1 = band(xs, cells[i].x1);
      const std::size_t by0 = band(ys, cells[i].y0), by1 = band(ys, cells[i].y1);
      for (std::size_t y = by0; y < by1; ++y) {
        for (std::size_t x = bx0; x < bx1; ++x) {
          if (at[y * bands_x() + x] < 0) at[y * bands_x() + x] = static_cast<std::int32_t>(i);
        }
      }
    }
  }
  std::size_t bands_x() const { return xs.size() - 1; }
  std::size_t bands_y() const { return ys.size() - 1; }
  static std::size_t band(const std::vector<float>& bounds, float v) {
    return static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), v) -
                                    bounds.begin());
  }
  int cell_at(float x, float y) const {
    if (x < box.x0 || x > box.x1 || y < box.y0 || y > box.y1) return -1;
    auto bx = std::upper_bound(xs.begin(), xs.end(), x) - xs.begin() - 1;
    auto by = std::upper_bound(ys.begin(), ys.end(), y) - ys.begin() - 1;
    if (bx < 0 || by < 0) return -1;
    bx = std::min<std::ptrdiff_t>(bx, static_cast<std::ptrdiff_t>(bands_x()) - 1);
    by = std::min<std::ptrdiff_t>(by, static_cast<std::ptrdiff_t>(bands_y()) - 1);
    return at[static_cast<std::size_t>(by) * bands_x() + static_cast<std::size_t>(bx)];
  }
};

// The text of a cell, line by line, with each line's baseline.
struct CellText {
  std::vector<float> baselines;
  std::vector<std::string> lines;
  std::string joined() const {
    std::string out;
    for (const std::string& l : lines) {
      if (!out.empty()) out += '\n';
      out += l;
    }
    return out;
  }
};

// The text of each cell: the characters whose centres fall inside it, with
// the page's lines kept as line breaks.
std::vector<CellText> cell_texts(const CellGrid& grid, const std::vector<Line>& lines) {
  std::vector<std::vector<std::vector<Item>>> parts(grid.cells.size());
  std::vector<std::vector<float>> part_baselines(grid.cells.size());
  std::vector<std::ptrdiff_t> last_line(grid.cells.size(), -1);
  for (std::size_t li = 0; li < lines.size(); ++li) {
    const Line& line = lines[li];
    if (line.x1 < grid.box.x0 || line.x0 > grid.box.x1 || line.bottom < grid.box.y0 ||
        line.top > grid.box.y1) {
      continue;
    }
    for (const Item& it : line.items) {
      const int cell = grid.cell_at(it.cx, it.cy);
      if (cell < 0) continue;
      if (last_line[cell] != static_cast<std::ptrdiff_t>(li)) {
        parts[cell].emplace_back();
        part_baselines[cell].push_back(line.baseline);
        last_line[cell] = static_cast<std::ptrdiff_t>(li);
      }
      parts[cell].back().push_back(it);
    }
  }
  std::vector<CellText> out(grid.cells.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    for (std::size_t k = 0; k < parts[i].size(); ++k) {
      std::string t = items_text(parts[i][k]);
      if (t.empty()) continue;
      out[i].lines.push_back(std::move(t));
      out[i].baselines.push_back(part_baselines[i][k]);
    }
  }
  return out;
}

// A ruled row can hold several rows of text when the producer drew no rule
// between them (LaTeX without \hline): the lines of its cells then sit on
// shared baselines, the first column has a line on each, and every such
// baseline is shared by two or more cells. Returns the baselines the row
// splits at, or nothing when it is one row (a cell that wraps).
std::vector<float> text_rows_in(const std::vector<const CellText*>& row) {
  std::vector<float> all;
  for (const CellText* c : row) {
    if (c != nullptr) all.insert(all.end(), c->baselines.begin(), c->baselines.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<float> clusters;
  for (float b : all) {
    if (clusters.empty() || b - clusters.back() > 2.0f) clusters.push_back(b);
  }
  if (clusters.size() < 2 || row.empty() || row[0] == nullptr) return {};
  auto cluster_of = [&](float b) {
    auto it = std::upper_bound(clusters.begin(), clusters.end(), b + 2.0f);
    return static_cast<std::size_t>(it - clusters.begin()) - 1;
  };
  std::vector<std::size_t> cells_on(clusters.size(), 0);
  std::vector<bool> first_on(clusters.size(), false);
  for (std::size_t c = 0; c < row.size(); ++c) {
    if (row[c] == nullptr) continue;
    std::vector<bool> seen(clusters.size(), false);
    for (float b : row[c]->baselines) {
      const std::size_t k = cluster_of(b);
      if (seen[k]) return {};  // two lines of one cell on one baseline: odd, leave it
      seen[k] = true;
      ++cells_on[k];
      if (c == 0) first_on[k] = true;
    }
  }
  for (std::size_t k = 0; k < clusters.size(); ++k) {
    if (!first_on[k] || cells_on[k] < 2) return {};
  }
  return clusters;
}

// Rows of a table: cells grouped by their top edge, one slot per distinct
// left edge, "" where no cell starts.
Table make_table(const CellGrid& grid, const std::vector<CellText>& texts) {
  Table t;
  t.box = grid.box;
  bool any_text = false;
  for (const CellText& c : texts) any_text = any_text || !c.lines.empty();
  if (!any_text) return t;  // an empty table: no rows
  std::vector<float> tops, lefts;
  for (const Box& b : grid.cells) {
    tops.push_back(b.y0);
    lefts.push_back(b.x0);
  }
  for (auto* v : {&tops, &lefts}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  std::vector<std::vector<const CellText*>> slots(tops.size(),
                                                  std::vector<const CellText*>(lefts.size()));
  for (std::size_t i = 0; i < grid.cells.size(); ++i) {
    const auto r = std::lower_bound(tops.begin(), tops.end(), grid.cells[i].y0) - tops.begin();
    const auto c = std::lower_bound(lefts.begin(), lefts.end(), grid.cells[i].x0) - lefts.begin();
    slots[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = &texts[i];
  }
  for (const auto& row : slots) {
    const std::vector<float> split = text_rows_in(row);
    if (split.empty()) {
      std::vector<std::string> cells;
      for (const CellText* c : row) cells.push_back(c != nullptr ? c->joined() : "");
      t.rows.push_back(std::move(cells));
      continue;
    }
    for (float baseline : split) {
      std::vector<std::string> cells;
      for (const CellText* c : row) {
        std::string s;
        for (std::size_t k = 0; c != nullptr && k < c->lines.size(); ++k) {
          if (std::fabs(c->baselines[k] - baseline) <= 2.0f) s = c->lines[k];
        }
        cells.push_back(std::move(s));
      }
      t.rows.push_back(std::move(cells));
    }
  }
  return t;
}

std::size_t distinct(std::vector<float> v) {
  std::sort(v.begin(), v.end());
  return static_cast<std::size_t>(std::unique(v.begin(), v.end()) - v.begin());
}

// A single ruled box (a frame around a title or the page), a box split once
// across, or a row of boxes holding whole paragraphs is layout, not a table.
bool looks_like_layout(const CellGrid& grid, const std::vector<CellText>& texts) {
  std::vector<float> tops, lefts;
  for (const Box& b : grid.cells) {
    tops.push_back(b.y0);
    lefts.push_back(b.x0);
  }
  const std::size_t rows = distinct(tops), cols = distinct(lefts);
  if (grid.cells.size() < 2) return true;
  if (cols == 1 && rows < 3) return true;
  if (rows == 1) {
    std::size_t lines = 0;
    for (const CellText& c : texts) lines += c.lines.size();
    if (lines > 6 * grid.cells.size()) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Tables with horizontal rules only

// A stretch of a line's text with no wide gap inside.
struct Chunk {
  float x0, x1;
  std::size_t chars;
};

std::vector<Chunk> chunks_of(const Line& line) {
  std::vector<Chunk> out;
  const float gap = 0.8f * std::max(line.size, 1.0f);
  for (const Item& it : line.items) {
    if (it.c == U' ') continue;
    if (out.empty() || it.x0 - out.back().x1 > gap) {
      out.push_back({it.x0, it.x1, 1});
    } else {
      out.back().x1 = std::max(out.back().x1, it.x1);
      ++out.back().chars;
    }
  }
  return out;
}

// Rules of equal extent stacked over text whose columns line up (the
// "booktabs" style, or a table with a rule under each row) make a table:
// rows are the bands between rules, split at lines that start a new row;
// columns are the gaps the text leaves open on every line.
std::vector<CellGrid> find_rule_tables(const std::vector<HEdge>& hs,
                                       const std::vector<CellGrid>& taken,
                                       const std::vector<Line>& lines) {
  std::vector<HEdge> free_rules;
  for (const HEdge& h : hs) {
    bool inside = false;
    for (const CellGrid& g : taken) {
      inside = inside || (h.y >= g.box.y0 - kSnap && h.y <= g.box.y1 + kSnap &&
                          h.x1 > g.box.x0 + kSnap && h.x0 < g.box.x1 - kSnap);
    }
    if (!inside && h.x1 - h.x0 >= 30) free_rules.push_back(h);
  }
  std::sort(free_rules.begin(), free_rules.end(), [](const HEdge& a, const HEdge& b) {
    if (std::fabs(a.x0 - b.x0) > kSnap) return a.x0 < b.x0;
    if (std::fabs(a.x1 - b.x1) > kSnap) return a.x1 < b.x1;
    return a.y < b.y;
  });
  // Groups of rules with the same ends.
  std::vector<std::vector<HEdge>> groups;
  for (const HEdge& h : free_rules) {
    bool placed = false;
    for (auto& g : groups) {
      if (std::fabs(g[0].x0 - h.x0) <= kSnap && std::fabs(g[0].x1 - h.x1) <= kSnap) {
        g.push_back(h);
        placed = true;
        break;
      }
    }
    if (!placed) groups.push_back({h});
  }

  auto lines_between = [&](const HEdge& a, const HEdge& b) {
    std::vector<std::size_t> out;
    auto first = std::lower_bound(lines.begin(), lines.end(), a.y,
                                  [](const Line& l, float y) { return l.baseline < y; });
    for (auto it = first; it != lines.end() && it->baseline < b.y; ++it) {
      const float cy = (it->top + it->bottom) / 2;
      if (cy > a.y && cy < b.y && it->x1 > a.x0 && it->x0 < a.x1 && !it->text.empty()) {
        out.push_back(static_cast<std::size_t>(it - lines.begin()));
      }
    }
    return out;
  };

  std::vector<CellGrid> found;
  for (auto& g : groups) {
    if (g.size() < 2) continue;
    std::sort(g.begin(), g.end(), [](const HEdge& a, const HEdge& b) { return a.y < b.y; });
    // Rules with nothing between them (a double rule) count once.
    std::vector<HEdge> rules{g[0]};
    std::vector<std::vector<std::size_t>> bands;
    for (std::size_t i = 1; i < g.size(); ++i) {
      auto in = lines_between(rules.back(), g[i]);
      if (in.empty()) {
        rules.back() = g[i];
        continue;
      }
      bands.push_back(std::move(in));
      rules.push_back(g[i]);
    }
    std::size_t line_count = 0;
    for (const auto& b : bands) line_count += b.size();
    if (bands.empty() || line_count < 2) continue;

    // Columns: the x ranges some line covers, merged.
    std::vector<std::pair<float, float>> spans;
    std::vector<std::vector<Chunk>> chunks(lines.size());
    for (const auto& b : bands) {
      for (std::size_t li : b) {
        chunks[li] = chunks_of(lines[li]);
        for (const Chunk& c : chunks[li]) spans.emplace_back(c.x0, c.x1);
      }
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<float, float>> columns;
    for (const auto& s : spans) {
      if (!columns.empty() && s.first <= columns.back().second) {
        columns.back().second = std::max(columns.back().second, s.second);
      } else {
        columns.push_back(s);
      }
    }
    if (columns.size() < 2) continue;
    std::vector<float> col_bounds{std::min(rules[0].x0, columns.front().first)};
    for (std::size_t c = 1; c < columns.size(); ++c) {
      col_bounds.push_back((columns[c - 1].second + columns[c].first) / 2);
    }
    col_bounds.push_back(std::max(rules[0].x1, columns.back().second));
    auto column_of = [&](float x) {
      return static_cast<std::size_t>(
          std::upper_bound(col_bounds.begin() + 1, col_bounds.end() - 1, x) -
          (col_bounds.begin() + 1));
    };

    // Prose between two rules is not a table.
    std::size_t chars = 0, pieces = 0;
    for (const auto& b : bands) {
      for (std::size_t li : b) {
        for (const Chunk& c : chunks[li]) {
          chars += c.chars;
          ++pieces;
        }
      }
    }
    if (pieces == 0 || chars > 40 * pieces) continue;

    std::vector<float> row_bounds;
    for (std::size_t bi = 0; bi < bands.size(); ++bi) {
      row_bounds.push_back(rules[bi].y);
      const auto& band = bands[bi];
      for (std::size_t k = 1; k < band.size(); ++k) {
        std::vector<bool> used(columns.size(), false);
        for (const Chunk& c : chunks[band[k]]) used[column_of((c.x0 + c.x1) / 2)] = true;
        const auto filled = static_cast<std::size_t>(std::count(used.begin(), used.end(), true));
        if (2 * filled > columns.size()) {
          row_bounds.push_back((lines[band[k - 1]].bottom + lines[band[k]].top) / 2);
        }
      }
    }
    row_bounds.push_back(rules.back().y);
    std::vector<Box> cells;
    for (std::size_t r = 0; r + 1 < row_bounds.size(); ++r) {
      for (std::size_t c = 0; c + 1 < col_bounds.size(); ++c) {
        cells.push_back({col_bounds[c], row_bounds[r], col_bounds[c + 1], row_bounds[r + 1]});
      }
    }
    found.emplace_back(std::move(cells));
  }
  return found;
}

}  // namespace

PageLayout lay_out_page(const PageContent& original) {
  const PageContent page = upright(original);
  std::vector<Line> lines = build_lines(page);
  PageLayout layout;
  append_in_reading_order(lines, 0, &layout.text);
  if (page.too_many_rulings || page.rulings.empty()) return layout;

  std::vector<HEdge> hs;
  std::vector<VEdge> vs;
  for (const Ruling& r : page.rulings) {
    const float dx = std::fabs(r.x1 - r.x0), dy = std::fabs(r.y1 - r.y0);
    if (dy <= kAxisSlack && dx > dy) {
      hs.push_back({(r.y0 + r.y1) / 2, std::min(r.x0, r.x1), std::max(r.x0, r.x1)});
    } else if (dx <= kAxisSlack && dy > dx) {
      vs.push_back({(r.x0 + r.x1) / 2, std::min(r.y0, r.y1), std::max(r.y0, r.y1)});
    }  // diagonals are neither
  }
  hs = merge_h(std::move(hs));
  vs = merge_v(std::move(vs));
  close_open_borders(hs, vs);

  std::vector<std::array<std::uint32_t, 4>> corners;
  const std::vector<Box> cells = find_cells(hs, vs, &corners);
  std::vector<CellGrid> grids;
  std::vector<std::vector<CellText>> texts;
  for (auto& group : group_cells(cells, corners)) {
    CellGrid grid(std::move(group));
    std::vector<CellText> t = cell_texts(grid, lines);
    if (looks_like_layout(grid, t)) continue;
    grids.push_back(std::move(grid));
    texts.push_back(std::move(t));
  }
  for (CellGrid& grid : find_rule_tables(hs, grids, lines)) {
    std::vector<CellText> t = cell_texts(grid, lines);
    grids.push_back(std::move(grid));
    texts.push_back(std::move(t));
  }
  std::vector<std::size_t> order(grids.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (grids[a].box.y0 != grids[b].box.y0) return grids[a].box.y0 < grids[b].box.y0;
    return grids[a].box.x0 < grids[b].box.x0;
  });
  for (std::size_t i : order) layout.tables.push_back(make_table(grids[i], texts[i]));
  return layout;
}

std::string render_page_chunk(const PageLayout& layout) {
  std::string out = layout.text;
  for (std::size_t n = 0; n < layout.tables.size(); ++n) {
    const Table& t = layout.tables[n];
    if (t.rows.empty()) continue;
    out += "\n[TABLE_" + std::to_string(n + 1) + "]\n";
    for (const auto& row : t.rows) {
      if (row.empty()) continue;
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c > 0) out += '\t';
        out += strip(row[c]);
      }
      out += '\n';
    }
  }
  return strip(out);
}

}  // namespace norvex
