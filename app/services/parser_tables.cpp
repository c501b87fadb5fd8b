#include "app/services/parser_tables.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <numeric>
#include <unordered_map>

#include "app/services/parser_text_tables.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

// Tolerances in points.
constexpr float kSnap = 3.0f;       // parallel rulings this close are one
constexpr float kJoin = 3.0f;       // collinear pieces with a gap this small are one
constexpr float kCross = 3.0f;      // how far an edge may miss another and still cross it
constexpr float kAxisSlack = 1.0f;  // how far a horizontal piece may drift in y (and vice versa)
constexpr float kMinEdge = 3.0f;    // shorter edges are dots and ticks, not rulings
constexpr std::size_t kMaxLooseRules = 2000;  // more loose rules: not a ruled table page
// A side of a lattice where this many edges end, with no edge along it, is
// a border the producer left out.
constexpr int kMinOpenEnds = 2;
// Lines of one ruled row whose baselines are this close share a baseline
// (fonts of one row differ slightly in where they put it).
constexpr float kBaselineSlack = 2.0f;
// A lattice is layout rather than a table when it has one column of fewer
// than this many rows (a box split once across) ...
constexpr std::size_t kMinSingleColumnRows = 3;
// ... or one row whose cells hold more than this many lines each (boxes of
// paragraphs side by side).
constexpr std::size_t kMaxLinesPerLayoutCell = 6;
constexpr float kMinLooseRule = 30.0f;  // shorter loose rules are underlines and marks
// Between rules, text of more characters than this a stretch on average is
// prose, not table cells.
constexpr std::size_t kMaxCellChars = 40;

// ---------------------------------------------------------------------------
// Edges

struct HEdge {
  float y, x0, x1;
  bool shade = false;  // only the edge of filled areas, nowhere a drawn line
};
struct VEdge {
  float x, y0, y1;
  bool shade = false;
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
        cur.shade = cur.shade && edges[k].shade;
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

// Calls visit(hi, vi) for every horizontal edge hs[hi] that crosses the
// vertical edge vs[vi]: the vertical edges in order, each one's crossings
// from the top. `hs` come sorted by y (merge_h).
template <typename Visit>
void for_each_crossing(const std::vector<HEdge>& hs, const std::vector<VEdge>& vs, Visit&& visit) {
  for (std::size_t vi = 0; vi < vs.size(); ++vi) {
    const VEdge& v = vs[vi];
    auto first = std::lower_bound(hs.begin(), hs.end(), v.y0 - kCross,
                                  [](const HEdge& h, float y) { return h.y < y; });
    for (auto it = first; it != hs.end() && it->y <= v.y1 + kCross; ++it) {
      if (crosses(*it, v)) visit(static_cast<std::uint32_t>(it - hs.begin()), vi);
    }
  }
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
  for_each_crossing(hs, vs, [&](std::uint32_t hi, std::size_t vi) {
    parent[find_root(parent, hi)] = find_root(parent, static_cast<std::uint32_t>(nh + vi));
    crossed[hi] = crossed[nh + vi] = true;
  });
  struct Group {
    Box box{kInf, kInf, -kInf, -kInf};
    int ends[4] = {0, 0, 0, 0};  // edges ending at the left, top, right, bottom side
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
    if (!g.lined[0] && g.ends[0] >= kMinOpenEnds) vs.push_back({b.x0, b.y0, b.y1});
    if (!g.lined[2] && g.ends[2] >= kMinOpenEnds) vs.push_back({b.x1, b.y0, b.y1});
    if (!g.lined[1] && g.ends[1] >= kMinOpenEnds) hs.push_back({b.y0, b.x0, b.x1});
    if (!g.lined[3] && g.ends[3] >= kMinOpenEnds) hs.push_back({b.y1, b.x0, b.x1});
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

// Where each (row, column) intersection is: a dense grid for ordinary
// pages, a hash for the rare page with a huge lattice.
class PointIndex {
 public:
  PointIndex(std::size_t rows, std::size_t cols) : cols_(cols) {
    if (rows * cols <= (std::size_t{1} << 20)) grid_.assign(rows * cols, kNone);
  }
  static constexpr std::uint32_t kNone = UINT32_MAX;
  std::uint32_t find(std::uint32_t r, std::uint32_t c) const {
    if (!grid_.empty()) return grid_[r * cols_ + c];
    auto it = map_.find(key(r, c));
    return it == map_.end() ? kNone : it->second;
  }
  void insert(std::uint32_t r, std::uint32_t c, std::uint32_t id) {
    if (!grid_.empty()) {
      grid_[r * cols_ + c] = id;
    } else {
      map_.emplace(key(r, c), id);
    }
  }

 private:
  static std::uint64_t key(std::uint32_t r, std::uint32_t c) {
    return (static_cast<std::uint64_t>(r) << 32) | c;
  }
  std::size_t cols_;
  std::vector<std::uint32_t> grid_;
  std::unordered_map<std::uint64_t, std::uint32_t> map_;
};

// The cells of the lattice: for each intersection, the smallest rectangle
// whose four corners are intersections joined by edges. Edges are indexed
// by position (sorted by merge_edges), so only edges that can cross are
// compared and each corner is one lookup.
std::vector<Box> find_cells(const std::vector<HEdge>& hs, const std::vector<VEdge>& vs,
                            std::vector<std::array<std::uint32_t, 4>>* corners) {
  std::vector<std::uint32_t> row_of(hs.size()), col_of(vs.size());
  for (std::size_t i = 0, r = 0; i < hs.size(); ++i) {
    if (i > 0 && hs[i].y != hs[i - 1].y) ++r;
    row_of[i] = static_cast<std::uint32_t>(r);
  }
  for (std::size_t i = 0, c = 0; i < vs.size(); ++i) {
    if (i > 0 && vs[i].x != vs[i - 1].x) ++c;
    col_of[i] = static_cast<std::uint32_t>(c);
  }
  const std::size_t rows = hs.empty() ? 0 : row_of.back() + 1;
  const std::size_t cols = vs.empty() ? 0 : col_of.back() + 1;
  std::vector<Point> points;
  PointIndex at(rows, cols);
  for_each_crossing(hs, vs, [&](std::uint32_t hi, std::size_t vi) {
    if (at.find(row_of[hi], col_of[vi]) != PointIndex::kNone) return;
    at.insert(row_of[hi], col_of[vi], static_cast<std::uint32_t>(points.size()));
    points.push_back(
        {row_of[hi], col_of[vi], vs[vi].x, hs[hi].y, hi, static_cast<std::uint32_t>(vi)});
  });
  // Points by row (ordered by column) and by column (ordered by row), each
  // as one array with the start of every row or column.
  auto by = [&](std::size_t n, auto line_of, auto order_of) {
    std::vector<std::uint32_t> start(n + 1, 0), ids(points.size());
    for (const Point& p : points) ++start[line_of(p) + 1];
    for (std::size_t k = 0; k < n; ++k) start[k + 1] += start[k];
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::uint32_t i = 0; i < points.size(); ++i) ids[fill[line_of(points[i])]++] = i;
    for (std::size_t k = 0; k < n; ++k) {
      std::sort(ids.begin() + start[k], ids.begin() + start[k + 1],
                [&](auto a, auto b) { return order_of(points[a]) < order_of(points[b]); });
    }
    return std::make_pair(std::move(start), std::move(ids));
  };
  const auto [row_start, in_row] = by(
      rows, [](const Point& p) { return p.row; }, [](const Point& p) { return p.col; });
  const auto [col_start, in_col] = by(
      cols, [](const Point& p) { return p.col; }, [](const Point& p) { return p.row; });
  auto h_joined = [&](const Point& a, const Point& b) { return hs[a.h].x1 + kCross >= b.x; };
  auto v_joined = [&](const Point& a, const Point& b) { return vs[a.v].y1 + kCross >= b.y; };

  std::vector<Box> cells;
  for (std::uint32_t pi = 0; pi < points.size(); ++pi) {
    const Point& p = points[pi];
    const auto col_begin = in_col.begin() + col_start[p.col];
    const auto col_end = in_col.begin() + col_start[p.col + 1];
    const auto row_begin = in_row.begin() + row_start[p.row];
    const auto row_end = in_row.begin() + row_start[p.row + 1];
    auto below =
        std::upper_bound(col_begin, col_end, p.row,
                         [&](std::uint32_t r, std::uint32_t id) { return r < points[id].row; });
    auto right =
        std::upper_bound(row_begin, row_end, p.col,
                         [&](std::uint32_t c, std::uint32_t id) { return c < points[id].col; });
    bool found = false;
    for (auto s = below; s != col_end && !found; ++s) {
      const Point& ps = points[*s];
      if (!v_joined(p, ps)) break;
      for (auto q = right; q != row_end; ++q) {
        const Point& pq = points[*q];
        if (!h_joined(p, pq)) break;
        const std::uint32_t corner = at.find(ps.row, pq.col);
        if (corner == PointIndex::kNone) continue;
        const Point& pc = points[corner];
        if (v_joined(pq, pc) && h_joined(ps, pc)) {
          cells.push_back({p.x, p.y, pc.x, pc.y});
          corners->push_back({pi, *q, *s, corner});
          found = true;
          break;
        }
      }
    }
  }
  return cells;
}

// Cells that share a corner belong to one table.
std::vector<std::vector<Box>> group_cells(
    const std::vector<Box>& cells, const std::vector<std::array<std::uint32_t, 4>>& corners) {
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
  out.reserve(groups.size());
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
  // The band a point is in, or false when it is outside the grid.
  bool band_of(float x, float y, std::size_t* bx, std::size_t* by) const {
    if (x < box.x0 || x > box.x1 || y < box.y0 || y > box.y1) return false;
    auto ix = std::upper_bound(xs.begin(), xs.end(), x) - xs.begin() - 1;
    auto iy = std::upper_bound(ys.begin(), ys.end(), y) - ys.begin() - 1;
    if (ix < 0 || iy < 0) return false;
    *bx = std::min(static_cast<std::size_t>(ix), bands_x() - 1);
    *by = std::min(static_cast<std::size_t>(iy), bands_y() - 1);
    return true;
  }
  bool in_band(float x, float y, std::size_t bx, std::size_t by) const {
    return x >= xs[bx] && x < xs[bx + 1] && y >= ys[by] && y < ys[by + 1];
  }
  int cell_in(std::size_t bx, std::size_t by) const { return at[by * bands_x() + bx]; }
  int cell_at(float x, float y) const {
    std::size_t bx = 0, by = 0;
    return band_of(x, y, &bx, &by) ? cell_in(bx, by) : -1;
  }
};

// The text of a cell, line by line, with each line's baseline. Most cells
// hold one line, kept without a vector of its own.
struct CellText {
  std::size_t count = 0;
  float baseline0 = 0;
  std::string line0;
  std::vector<float> more_baselines;
  std::vector<std::string> more_lines;

  void add(float baseline, std::string text) {
    if (count++ == 0) {
      baseline0 = baseline;
      line0 = std::move(text);
    } else {
      more_baselines.push_back(baseline);
      more_lines.push_back(std::move(text));
    }
  }
  float baseline(std::size_t k) const { return k == 0 ? baseline0 : more_baselines[k - 1]; }
  const std::string& line(std::size_t k) const { return k == 0 ? line0 : more_lines[k - 1]; }
  std::string joined() const {
    std::string out = line0;
    for (const std::string& l : more_lines) {
      out += '\n';
      out += l;
    }
    return out;
  }
};

// The text of each cell: the characters whose centres fall inside it, with
// the page's lines kept as line breaks.
std::vector<CellText> cell_texts(const CellGrid& grid, const std::vector<Line>& lines) {
  struct Building {
    std::ptrdiff_t line = -1;  // the page line being added to
    std::string text;          // its text so far, without a trailing space
    bool space = false;        // a space is pending
  };
  std::vector<Building> building(grid.cells.size());
  std::vector<CellText> out(grid.cells.size());
  auto finish = [&](std::size_t cell) {
    Building& b = building[cell];
    if (!b.text.empty()) {
      out[cell].add(lines[static_cast<std::size_t>(b.line)].baseline, std::move(b.text));
    }
    b.text.clear();
    b.space = false;
  };
  for (std::size_t li = 0; li < lines.size(); ++li) {
    const Line& line = lines[li];
    if (line.x1 < grid.box.x0 || line.x0 > grid.box.x1 || line.bottom < grid.box.y0 ||
        line.top > grid.box.y1) {
      continue;
    }
    // Neighbouring characters mostly share a band: look it up again only
    // when a character leaves it.
    std::size_t bx = 0, by = 0;
    bool in_grid = false;
    for (const Item& it : line.items) {
      if (!in_grid || !grid.in_band(it.cx, it.cy, bx, by)) {
        in_grid = grid.band_of(it.cx, it.cy, &bx, &by);
        if (!in_grid) continue;
      }
      const int cell = grid.cell_in(bx, by);
      if (cell < 0) continue;
      Building& b = building[static_cast<std::size_t>(cell)];
      if (b.line != static_cast<std::ptrdiff_t>(li)) {
        finish(static_cast<std::size_t>(cell));
        b.line = static_cast<std::ptrdiff_t>(li);
      }
      if (is_space(it.c)) {
        b.space = !b.text.empty();
        continue;
      }
      if (b.space) b.text += ' ';
      b.space = false;
      append_utf8(b.text, it.c);
    }
  }
  for (std::size_t cell = 0; cell < building.size(); ++cell) finish(cell);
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
    for (std::size_t k = 0; c != nullptr && k < c->count; ++k) all.push_back(c->baseline(k));
  }
  std::sort(all.begin(), all.end());
  std::vector<float> clusters;
  for (float b : all) {
    if (clusters.empty() || b - clusters.back() > kBaselineSlack) clusters.push_back(b);
  }
  if (clusters.size() < 2 || row.empty() || row[0] == nullptr) return {};
  auto cluster_of = [&](float b) {
    auto it = std::upper_bound(clusters.begin(), clusters.end(), b + kBaselineSlack);
    return static_cast<std::size_t>(it - clusters.begin()) - 1;
  };
  std::vector<std::size_t> cells_on(clusters.size(), 0);
  std::vector<bool> first_on(clusters.size(), false);
  for (std::size_t c = 0; c < row.size(); ++c) {
    if (row[c] == nullptr) continue;
    std::vector<bool> seen(clusters.size(), false);
    for (std::size_t line = 0; line < row[c]->count; ++line) {
      const std::size_t k = cluster_of(row[c]->baseline(line));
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
  for (const CellText& c : texts) any_text = any_text || c.count > 0;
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
  std::vector<std::vector<Box>> boxes(tops.size(), std::vector<Box>(lefts.size()));
  for (std::size_t i = 0; i < grid.cells.size(); ++i) {
    const auto r = std::lower_bound(tops.begin(), tops.end(), grid.cells[i].y0) - tops.begin();
    const auto c = std::lower_bound(lefts.begin(), lefts.end(), grid.cells[i].x0) - lefts.begin();
    slots[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = &texts[i];
    boxes[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = grid.cells[i];
  }
  for (std::size_t r = 0; r < slots.size(); ++r) {
    const auto& row = slots[r];
    const std::vector<float> split = text_rows_in(row);
    if (split.empty()) {
      std::vector<std::string> cells;
      for (const CellText* c : row) cells.push_back(c != nullptr ? c->joined() : "");
      t.rows.push_back(std::move(cells));
      t.cell_boxes.push_back(boxes[r]);
      continue;
    }
    for (float baseline : split) {
      t.cell_boxes.push_back(boxes[r]);
      std::vector<std::string> cells;
      for (const CellText* c : row) {
        std::string s;
        for (std::size_t k = 0; c != nullptr && k < c->count; ++k) {
          if (std::fabs(c->baseline(k) - baseline) <= kBaselineSlack) s = c->line(k);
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
  if (cols == 1 && rows < kMinSingleColumnRows) return true;
  if (rows == 1) {
    std::size_t lines = 0;
    for (const CellText& c : texts) lines += c.count;
    if (lines > kMaxLinesPerLayoutCell * grid.cells.size()) return true;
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
  const float gap = kWordGap * std::max(line.size, kMinSize);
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
    if (!inside && h.x1 - h.x0 >= kMinLooseRule) free_rules.push_back(h);
  }
  // A page of many loose rules (underlines, a form's fields) is no ruled
  // table of this kind.
  if (free_rules.size() > kMaxLooseRules) return {};
  std::sort(free_rules.begin(), free_rules.end(), [](const HEdge& a, const HEdge& b) {
    if (a.x0 != b.x0) return a.x0 < b.x0;
    if (a.x1 != b.x1) return a.x1 < b.x1;
    return a.y < b.y;
  });
  // Groups of rules with the same ends: sorted by left end, a rule can only
  // join a group begun within kSnap before it.
  std::vector<std::vector<HEdge>> groups;
  std::size_t window = 0;
  for (const HEdge& h : free_rules) {
    while (window < groups.size() && groups[window][0].x0 < h.x0 - kSnap) ++window;
    bool placed = false;
    for (std::size_t k = window; k < groups.size() && !placed; ++k) {
      if (std::fabs(groups[k][0].x1 - h.x1) <= kSnap) {
        groups[k].push_back(h);
        placed = true;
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
  std::vector<std::vector<Chunk>> chunks(lines.size());
  for (auto& g : groups) {
    if (g.size() < 2) continue;
    // The tops and bottoms of shaded rows are no rules: the text tables
    // read those rows.
    if (std::all_of(g.begin(), g.end(), [](const HEdge& h) { return h.shade; })) continue;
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
    if (pieces == 0 || chars > kMaxCellChars * pieces) continue;

    std::vector<float> row_bounds;
    for (std::size_t bi = 0; bi < bands.size(); ++bi) {
      row_bounds.push_back(rules[bi].y);
      const auto& band = bands[bi];
      for (std::size_t k = 1; k < band.size(); ++k) {
        std::vector<bool> used(columns.size(), false);
        for (const Chunk& c : chunks[band[k]]) used[column_of((c.x0 + c.x1) / 2)] = true;
        const auto filled = static_cast<std::size_t>(std::count(used.begin(), used.end(), true));
        // Text in most columns starts a row; in a few, it continues one.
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

// True when no drawn line runs along the grid: its cells are only shaded
// areas. Edges come sorted (merge_h, merge_v).
bool only_shaded(const CellGrid& grid, const std::vector<HEdge>& hs, const std::vector<VEdge>& vs) {
  const Box& b = grid.box;
  auto h = std::lower_bound(hs.begin(), hs.end(), b.y0 - kSnap,
                            [](const HEdge& e, float y) { return e.y < y; });
  for (; h != hs.end() && h->y <= b.y1 + kSnap; ++h) {
    if (!h->shade && std::min(h->x1, b.x1) - std::max(h->x0, b.x0) >= kMinEdge) return false;
  }
  auto v = std::lower_bound(vs.begin(), vs.end(), b.x0 - kSnap,
                            [](const VEdge& e, float x) { return e.x < x; });
  for (; v != vs.end() && v->x <= b.x1 + kSnap; ++v) {
    if (!v->shade && std::min(v->y1, b.y1) - std::max(v->y0, b.y0) >= kMinEdge) return false;
  }
  return true;
}

// Shaded areas that make a single row or a single column (a striped row, a
// shaded header, a column of shaded rows) are no grid of cells.
bool shaded_strip(const CellGrid& grid, const std::vector<HEdge>& hs,
                  const std::vector<VEdge>& vs) {
  std::vector<float> tops, lefts;
  for (const Box& b : grid.cells) {
    tops.push_back(b.y0);
    lefts.push_back(b.x0);
  }
  return (distinct(tops) == 1 || distinct(lefts) == 1) && only_shaded(grid, hs, vs);
}

// The drawn horizontal rules outside the tables found, for the text tables.
std::vector<RuleLine> loose_rules(const std::vector<HEdge>& hs, const std::vector<Box>& taken) {
  std::vector<RuleLine> out;
  for (const HEdge& h : hs) {
    if (h.shade || h.x1 - h.x0 < kMinLooseRule) continue;
    bool inside = false;
    for (const Box& t : taken) {
      inside = inside || (h.y >= t.y0 - kSnap && h.y <= t.y1 + kSnap && h.x1 > t.x0 + kSnap &&
                          h.x0 < t.x1 - kSnap);
    }
    if (!inside) out.push_back({h.y, h.x0, h.x1});
    if (out.size() > kMaxLooseRules) return {};  // a form's fields, not table rows
  }
  return out;
}

}  // namespace

std::vector<Table> find_tables(const PageContent& page, const std::vector<Line>& lines) {
  if (page.too_many_rulings) return {};

  std::vector<HEdge> hs;
  std::vector<VEdge> vs;
  for (const Ruling& r : page.rulings) {
    const float dx = std::fabs(r.x1 - r.x0), dy = std::fabs(r.y1 - r.y0);
    if (dy <= kAxisSlack && dx > dy) {
      hs.push_back({(r.y0 + r.y1) / 2, std::min(r.x0, r.x1), std::max(r.x0, r.x1), r.shade});
    } else if (dx <= kAxisSlack && dy > dx) {
      vs.push_back({(r.x0 + r.x1) / 2, std::min(r.y0, r.y1), std::max(r.y0, r.y1), r.shade});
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
    if (looks_like_layout(grid, t) || shaded_strip(grid, hs, vs)) continue;
    grids.push_back(std::move(grid));
    texts.push_back(std::move(t));
  }
  for (CellGrid& grid : find_rule_tables(hs, grids, lines)) {
    std::vector<CellText> t = cell_texts(grid, lines);
    grids.push_back(std::move(grid));
    texts.push_back(std::move(t));
  }
  PagePaint paint;
  for (const CellGrid& g : grids) paint.taken.push_back(g.box);
  paint.rules = loose_rules(hs, paint.taken);
  paint.shades = page.shades;
  for (std::vector<Box>& cells_of_table : find_text_tables(lines, paint)) {
    CellGrid grid(std::move(cells_of_table));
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
  std::vector<Table> tables;
  tables.reserve(order.size());
  for (std::size_t i : order) tables.push_back(make_table(grids[i], texts[i]));
  return tables;
}

}  // namespace norvex
