/*
 * Lays out paragraphs, tables, drawings and spacers from top to bottom over PDF pages and returns
 * the bytes with a record of where each piece landed. Pango shapes the text and cairo draws it,
 * sending the PDF through a callback into a string. render_pdf sets up both and feeds the content
 * in order to Flow, which holds the current page and the height reached on it. Pages open only
 * when something needs them, and each open page must be shown before the next one starts. Flow
 * positions run down from the page's top, while shapes give theirs up from the bottom and are
 * flipped when drawn.
 */
#include "app/tasks/report_layout.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <hb.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "app/utils/json.h"

namespace norvex::layout {
namespace {

// ---- handles ----

struct CairoSurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct GObjectFree {
  // Contexts and layouts are both reference-counted GObjects, so one deleter serves both and gives
  // up only the reference held here.
  void operator()(void* o) const { g_object_unref(o); }
};
struct FontDescriptionFree {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
struct AttrListFree {
  // Drops this reference only; a layout the list was set on holds its own, so the list may go
  // before the layout.
  void operator()(PangoAttrList* a) const { pango_attr_list_unref(a); }
};
struct LayoutIterFree {
  void operator()(PangoLayoutIter* i) const { pango_layout_iter_free(i); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, CairoSurfaceFree>;
using CairoPtr = std::unique_ptr<cairo_t, CairoFree>;
using ContextPtr = std::unique_ptr<PangoContext, GObjectFree>;
using LayoutPtr = std::unique_ptr<PangoLayout, GObjectFree>;
using FontDescriptionPtr = std::unique_ptr<PangoFontDescription, FontDescriptionFree>;
using AttrListPtr = std::unique_ptr<PangoAttrList, AttrListFree>;
using LayoutIterPtr = std::unique_ptr<PangoLayoutIter, LayoutIterFree>;

// Cairo calls this from C: nothing may unwind through it.
cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  try {
    // The closure is the string passed when the surface was created. The chunks come in file
    // order, so appending them builds the PDF.
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  } catch (...) {  // edge of a C callback: report the failure through cairo's status
    return CAIRO_STATUS_WRITE_ERROR;
  }
}

// Cairo objects keep their first error and ignore later drawing calls, so one check after a series
// of calls covers them all.
void check_status(cairo_status_t status, const char* what) {
  if (status != CAIRO_STATUS_SUCCESS) {
    throw LayoutError(std::string(what) + ": " + cairo_status_to_string(status));
  }
}

// ---- fonts and text ----

constexpr const char* kFamily = "Helvetica";
// Where the baseline sits in a line box of `leading` for text of `size`: the
// em box centred in the line, its baseline 0.78 em below its top.
double baseline_offset(double size, double leading) { return (leading - size) / 2 + 0.78 * size; }
// A paragraph split between pages leaves at least this many lines on each.
constexpr std::size_t kMinLinesApart = 2;
// The line box of a single-line table cell.
double cell_line_height(double size) { return 1.2 * size; }

FontDescriptionPtr font_description(const FontStyle& font) {
  FontDescriptionPtr d(pango_font_description_new());
  pango_font_description_set_family(d.get(), kFamily);
  // Absolute: a plain size would be scaled by pango's 96 dpi default.
  pango_font_description_set_absolute_size(d.get(), font.size * PANGO_SCALE);
  pango_font_description_set_weight(d.get(), font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(d.get(), font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return d;
}

void set_source(cairo_t* cr, const Rgb& c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// A layout for one line of text, not wrapped; line separators in the text
// are shown as glyphs rather than starting new lines.
LayoutPtr single_line_layout(PangoContext* ctx, std::string_view text, const FontStyle& font) {
  LayoutPtr layout(pango_layout_new(ctx));
  // Pango needs valid UTF-8 and copies the text it is given, so this string may end with the
  // function.
  const std::string safe = sanitize_utf8(text);
  // The base direction comes from the context rather than from the first strong letter of the
  // text.
  pango_layout_set_auto_dir(layout.get(), FALSE);
  pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
  pango_layout_set_text(layout.get(), safe.data(), static_cast<int>(safe.size()));
  pango_layout_set_font_description(layout.get(), font_description(font).get());
  return layout;
}

// The advance width including spaces, not the inked outline, converted from pango units to the
// unit of the page.
double logical_width(PangoLayout* layout) {
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  return static_cast<double>(logical.width) / PANGO_SCALE;
}

// Draws the first line of `layout` with its origin (left end of the baseline)
// at (x, baseline).
void show_first_line(cairo_t* cr, PangoLayout* layout, double x, double baseline) {
  PangoLayoutLine* line = pango_layout_get_line_readonly(layout, 0);
  if (line == nullptr) return;
  PangoRectangle logical;
  pango_layout_line_get_extents(line, nullptr, &logical);
  // Takes off the line's own left offset, so that its logical left edge lands exactly on x.
  cairo_move_to(cr, x - static_cast<double>(logical.x) / PANGO_SCALE, baseline);
  pango_cairo_show_layout_line(cr, line);
}

// A paragraph shaped for a width: its lines and where each starts.
struct ShapedParagraph {
  // The line pointers below are valid only as long as this layout lives and is not changed. Moving
  // the struct is fine, since the layout itself stays where it is.
  LayoutPtr layout;
  struct Line {
    PangoLayoutLine* line;  // owned by the layout
    double x;               // alignment offset within the paragraph's width
  };
  std::vector<Line> lines;
};

// Joins the runs into one text, so that words wrap across run borders, and marks the bold parts by
// attributes. The returned lines are drawn one by one, which lets a paragraph be split between
// pages.
ShapedParagraph shape_paragraph(PangoContext* ctx, const Paragraph& p, double width) {
  std::string text;
  AttrListPtr attrs(pango_attr_list_new());
  // A word broken across lines gets no hyphen: the text stays as written.
  pango_attr_list_insert(attrs.get(), pango_attr_insert_hyphens_new(FALSE));
  for (const TextRun& run : p.runs) {
    // Cleaned before it is measured: the attribute positions below count bytes of the text pango
    // really gets.
    const std::string safe = sanitize_utf8(run.text);
    if (run.bold && !safe.empty()) {
      PangoAttribute* bold = pango_attr_weight_new(PANGO_WEIGHT_BOLD);
      // Byte positions with the end exclusive, taken before the run is appended. After "Total: "
      // (7 bytes) a bold "42" covers 7 to 9.
      bold->start_index = static_cast<guint>(text.size());
      bold->end_index = static_cast<guint>(text.size() + safe.size());
      pango_attr_list_insert(attrs.get(), bold);  // the list takes it
    }
    text += safe;
  }
  ShapedParagraph shaped{LayoutPtr(pango_layout_new(ctx)), {}};
  PangoLayout* layout = shaped.layout.get();
  pango_layout_set_auto_dir(layout, FALSE);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  pango_layout_set_attributes(layout, attrs.get());
  pango_layout_set_font_description(layout, font_description(p.style.font).get());
  pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
  // Breaks between words where it can, and inside a word only when that word alone is wider than
  // the line.
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  switch (p.style.align) {
    case Align::Left:
      pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
      break;
    case Align::Center:
      pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
      break;
    case Align::Right:
      pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
      break;
  }
  // Even an empty text has one line, so the loop body runs first and an empty paragraph still
  // takes one line of height.
  LayoutIterPtr it(pango_layout_get_iter(layout));
  do {
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it.get());
    PangoRectangle in_layout, own;
    pango_layout_iter_get_line_extents(it.get(), nullptr, &in_layout);
    pango_layout_line_get_extents(line, nullptr, &own);
    // The place in the layout includes the alignment; taking off the line's own offset leaves the
    // origin from which the line is drawn.
    shaped.lines.push_back({line, static_cast<double>(in_layout.x - own.x) / PANGO_SCALE});
  } while (pango_layout_iter_next_line(it.get()));
  return shaped;
}

// Each row is as high as its tallest cell. Cell text never wraps, so neither the text nor the
// column widths matter: size 10 with padding 4 above and below gives 4 + 12 + 4 = 20. A row
// without cells has height 0.
std::vector<double> row_heights(const Table& t) {
  std::vector<double> heights;
  for (const auto& row : t.rows) {
    double h = 0;
    for (const Cell& c : row) {
      h = std::max(h, c.style.pad_top + cell_line_height(c.style.font.size) + c.style.pad_bottom);
    }
    heights.push_back(h);
  }
  return heights;
}

std::string first_text(const Paragraph& p) { return p.runs.empty() ? "" : p.runs.front().text; }

// ---- the flow ----

class Flow {
 public:
  // Owns none of these: the setup, the cairo context and the pango context must all outlive the
  // Flow.
  Flow(const PageSetup& setup, cairo_t* cr, PangoContext* ctx)
      : setup_(setup), cr_(cr), ctx_(ctx) {}

  void place(const Paragraph& p, const Flowable* next);
  void place(const Table& t);
  void place(const Spacer& s);
  void place(const Drawing& d);
  void page_break();
  void finish();

  int pages() const { return page_; }
  // Hands the list over and leaves none behind, so it is to be called once, after finish.
  std::vector<Placement> take_placements() { return std::move(placements_); }

 private:
  double frame_left() const { return setup_.margin_left; }
  double frame_width() const { return setup_.width - setup_.margin_left - setup_.margin_right; }
  double frame_top() const { return setup_.margin_top; }
  double frame_bottom() const { return setup_.height - setup_.margin_bottom; }
  // May be negative, because spacers and the space after a paragraph can push y_ past the frame.
  double room() const { return frame_bottom() - y_; }

  void ensure_page();
  void next_page();
  void draw_page_drawing();
  void draw_shape(const FilledEllipse& e);
  void draw_shape(const StrokedLine& l);
  void draw_shape(const PlacedText& t);
  void draw_shape(const FilledRect& r);
  // Height the flowable needs at least at the bottom of a page before it
  // would move on: its first line, or its header and first row.
  static double start_height(const Flowable* f);
  void draw_rows(const Table& t, const std::vector<double>& heights, std::size_t first,
                 std::size_t count);
  void draw_cell(const Cell& c, double x, double top, double width, double height);

  const PageSetup& setup_;
  cairo_t* cr_;
  PangoContext* ctx_;
  // Counts from 1 once a page has been opened; 0 means none has.
  int page_ = 0;
  bool page_open_ = false;
  bool at_top_ = true;  // nothing placed on the open page yet
  double y_ = 0;        // from the page's top edge
  std::vector<Placement> placements_;
};

// Opens a page only if none is open. The number is raised first because the page drawing receives
// it, and that drawing comes before any content, so content lies on top of it.
void Flow::ensure_page() {
  if (page_open_) return;
  ++page_;
  page_open_ = true;
  at_top_ = true;
  y_ = frame_top();
  draw_page_drawing();
}

void Flow::next_page() {
  if (page_open_) {
    cairo_show_page(cr_);
    page_open_ = false;
  }
  ensure_page();
}

// Only closes the page; the next flowable opens a new one. Breaks in a row, at the start or at the
// end of the content therefore add no blank page.
void Flow::page_break() {
  if (page_open_ && !at_top_) {
    cairo_show_page(cr_);
    page_open_ = false;
  }
}

void Flow::finish() {
  if (page_ == 0) ensure_page();  // an empty document still has one page
  if (page_open_) {
    cairo_show_page(cr_);
    page_open_ = false;
  }
}

void Flow::draw_page_drawing() {
  if (!setup_.page_drawing) return;
  for (const DrawingGroup& group : setup_.page_drawing(page_)) {
    cairo_save(cr_);
    // The current path is not part of what cairo_save keeps, so leftovers from earlier drawing are
    // cleared here.
    cairo_new_path(cr_);
    for (const Shape& s : group.shapes) {
      std::visit([this](const auto& shape) { draw_shape(shape); }, s);
    }
    cairo_restore(cr_);
  }
}

void Flow::draw_shape(const FilledEllipse& e) {
  // The centre is flipped to cairo's downward axis: on a page 842 high, y0 = 800 and y1 = 820 give
  // cy = 32. The corners may come in either order.
  const double cx = (e.x0 + e.x1) / 2, cy = setup_.height - (e.y0 + e.y1) / 2;
  const double rx = std::abs(e.x1 - e.x0) / 2, ry = std::abs(e.y1 - e.y0) / 2;
  // Scaling by zero would put the cairo context into an error state that lasts for the rest of the
  // document.
  if (rx <= 0 || ry <= 0) return;
  cairo_new_path(cr_);
  cairo_save(cr_);
  cairo_translate(cr_, cx, cy);
  cairo_scale(cr_, rx, ry);
  cairo_arc(cr_, 0, 0, 1, 0, 2 * std::numbers::pi);
  cairo_restore(cr_);  // the path keeps the scaled shape
  set_source(cr_, e.fill);
  cairo_fill(cr_);
}

void Flow::draw_shape(const StrokedLine& l) {
  cairo_new_path(cr_);
  cairo_move_to(cr_, l.x0, setup_.height - l.y0);
  cairo_line_to(cr_, l.x1, setup_.height - l.y1);
  cairo_set_line_width(cr_, l.width);
  set_source(cr_, l.stroke);
  cairo_stroke(cr_);
}

// The given y is the text's baseline and x its anchor: a text 40 wide anchored right at 500 starts
// at 460.
void Flow::draw_shape(const PlacedText& t) {
  LayoutPtr layout = single_line_layout(ctx_, t.text, t.font);
  const double w = logical_width(layout.get());
  double x = t.x;
  if (t.anchor == Align::Right) x -= w;
  if (t.anchor == Align::Center) x -= w / 2;
  set_source(cr_, t.fill);
  show_first_line(cr_, layout.get(), x, setup_.height - t.y);
}

void Flow::draw_shape(const FilledRect& r) {
  if (r.width <= 0 || r.height <= 0) return;
  cairo_new_path(cr_);
  // The rectangle's y is its lower edge, while cairo wants the upper one: on a page 842 high, y =
  // 100 and height 20 start at 722.
  cairo_rectangle(cr_, r.x, setup_.height - r.y - r.height, r.width, r.height);
  set_source(cr_, r.fill);
  cairo_fill(cr_);
}

void Flow::place(const Drawing& d) {
  ensure_page();
  // A drawing is never split. One taller than the frame is still drawn once it stands at the top
  // of a page, since moving on would gain nothing.
  if (!at_top_ && d.height > room()) next_page();
  const double x0 = frame_left() + (frame_width() - d.width) / 2;
  // The shapes are drawn as page drawings are, their box's bottom-left
  // corner standing for the page's.
  cairo_save(cr_);
  // draw_shape turns y into page height minus y, and this shift cancels the page height. With y_ =
  // 100 and a drawing 50 high, y = 0 lands at 150 and y = 50 at 100.
  cairo_translate(cr_, x0, y_ + d.height - setup_.height);
  for (const Shape& s : d.shapes) {
    std::visit([this](const auto& shape) { draw_shape(shape); }, s);
  }
  cairo_restore(cr_);
  placements_.push_back({page_, y_, y_ + d.height, "drawing", "", 0, 0});
  y_ += d.height;
  at_top_ = false;
}

// An estimate for keep_with_next, made without shaping any text. Spacers, page breaks and the end
// of the content need no height.
double Flow::start_height(const Flowable* f) {
  if (f == nullptr) return 0;
  if (const auto* d = std::get_if<Drawing>(f)) return d->height;
  if (const auto* p = std::get_if<Paragraph>(f)) {
    return p->style.space_before + kMinLinesApart * p->style.leading;
  }
  if (const auto* t = std::get_if<Table>(f)) {
    const std::vector<double> heights = row_heights(*t);
    const std::size_t n = std::min(heights.size(), static_cast<std::size_t>(t->header_rows) + 1);
    double h = 0;
    for (std::size_t i = 0; i < n; ++i) h += heights[i];
    return h;
  }
  return 0;
}

// Shapes the whole paragraph once, then places as many lines as fit on each page until none are
// left. The next flowable is looked at only for keep_with_next.
void Flow::place(const Paragraph& p, const Flowable* next) {
  ensure_page();
  const ParagraphStyle& st = p.style;
  ShapedParagraph shaped = shape_paragraph(ctx_, p, frame_width() - st.left_indent);
  const double body = static_cast<double>(shaped.lines.size()) * st.leading;
  // The whole paragraph and the start of what follows must fit together. With 12 before, 20 of
  // text, 6 after and 24 for the next start, a room of 60 is too small for 62, so the paragraph
  // moves on. At the top of a page moving would not help.
  if (st.keep_with_next && !at_top_ &&
      st.space_before + body + st.space_after + start_height(next) > room()) {
    next_page();
  }
  // Space before is dropped at the top of a page, so the text starts at the frame's edge.
  if (!at_top_) y_ += st.space_before;

  const std::size_t n = shaped.lines.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t left = n - i;
    // The small allowance keeps rounding from losing a line that fits exactly. The lower bound of
    // 0 matters because room can be negative, and a negative number must not be converted to an
    // unsigned one.
    const auto fit = static_cast<std::size_t>(std::max(0.0, (room() + 1e-6) / st.leading));
    std::size_t take = std::min(fit, left);
    // With 5 lines left and room for 4, only 3 are taken, so that 2 move on. With 3 left and room
    // for 2, taking 1 would leave a single line here, so all 3 move on.
    if (take < left) {
      // Split between lines, leaving no single line alone on either page.
      if (left - take < kMinLinesApart) take = left > kMinLinesApart ? left - kMinLinesApart : 0;
      if (take < kMinLinesApart) take = 0;
      // An empty page takes what fits, at least a line (one taller than the
      // frame is drawn where it is).
      if (take == 0 && at_top_) take = std::max<std::size_t>(std::min(fit, left), 1);
    }
    // Reached only when something already stands on the page. The new page is empty, where at
    // least one line is taken, so the loop always gets ahead.
    if (take == 0) {
      next_page();
      continue;
    }
    // Recorded before drawing, because the loop below moves both i and y_.
    const Placement piece{page_,
                          y_,
                          y_ + static_cast<double>(take) * st.leading,
                          "paragraph",
                          first_text(p),
                          static_cast<int>(i),
                          static_cast<int>(take)};
    cairo_save(cr_);
    set_source(cr_, st.colour);
    for (std::size_t end = i + take; i < end; ++i) {
      const double baseline = y_ + baseline_offset(st.font.size, st.leading);
      cairo_move_to(cr_, frame_left() + st.left_indent + shaped.lines[i].x, baseline);
      pango_cairo_show_layout_line(cr_, shaped.lines[i].line);
      y_ += st.leading;
    }
    cairo_restore(cr_);
    at_top_ = false;
    placements_.push_back(piece);
    if (i < n) next_page();
  }
  // Added without a check against the frame's end; the next flowable finds the room gone and moves
  // on.
  y_ += st.space_after;
}

void Flow::place(const Spacer& s) {
  ensure_page();
  // Leading space on a page is dropped. Elsewhere a spacer may run past the frame without starting
  // a page itself.
  if (at_top_) return;
  y_ += s.height;
}

// Splits only between rows, taking as many whole rows per page as fit. Header rows are drawn once,
// at the start, and not repeated on later pages.
void Flow::place(const Table& t) {
  ensure_page();
  const std::vector<double> heights = row_heights(t);
  const std::size_t n = heights.size();
  const std::size_t header_and_one = std::min(n, static_cast<std::size_t>(t.header_rows) + 1);
  std::size_t r = 0;
  while (r < n) {
    std::size_t fit = 0;
    double h = 0;
    while (r + fit < n && h + heights[r + fit] <= room() + 1e-6) h += heights[r + fit++];
    // The header stays with the first row after it: with one header row and room for just that
    // row, the table starts on the next page. Later pieces need only one row.
    const std::size_t least = r == 0 ? header_and_one : 1;
    if (fit < n - r && fit < least) {
      if (!at_top_) {
        next_page();
        continue;
      }
      // Not even the least part fits an empty page: draw it anyway, below
      // the frame's end, rather than loop.
      fit = std::max<std::size_t>(fit, 1);
    }
    const std::string first = t.rows[r].empty() ? "" : t.rows[r].front().text;
    // Kept here because draw_rows moves y_ to the bottom of the rows it draws.
    const double top = y_;
    draw_rows(t, heights, r, fit);
    placements_.push_back(
        {page_, top, y_, "table", first, static_cast<int>(r), static_cast<int>(fit)});
    at_top_ = false;
    r += fit;
    if (r < n) next_page();
  }
}

void Flow::draw_rows(const Table& t, const std::vector<double>& heights, std::size_t first,
                     std::size_t count) {
  double total_width = 0;
  for (double w : t.column_widths) total_width += w;
  // Centres the table in the frame; one wider than the frame sticks out equally on both sides.
  const double x0 = frame_left() + (frame_width() - total_width) / 2;
  const double y0 = y_;

  cairo_save(cr_);
  double y = y0;
  for (std::size_t r = first; r < first + count; ++r) {
    double x = x0;
    for (std::size_t c = 0; c < t.column_widths.size(); ++c) {
      // A row with fewer cells than columns leaves the rest blank, and cells beyond the last
      // column are not drawn, though they still count for the row's height.
      if (c < t.rows[r].size()) draw_cell(t.rows[r][c], x, y, t.column_widths[c], heights[r]);
      x += t.column_widths[c];
    }
    y += heights[r];
  }
  // Drawn after the cells, whose backgrounds would otherwise cover parts of the lines. The lines
  // span only the rows of this piece, so the part on each page has a closed frame.
  if (t.grid) {
    cairo_new_path(cr_);
    cairo_set_line_width(cr_, t.grid->width);
    set_source(cr_, t.grid->colour);
    double gy = y0;
    cairo_move_to(cr_, x0, gy);
    cairo_line_to(cr_, x0 + total_width, gy);
    for (std::size_t r = first; r < first + count; ++r) {
      gy += heights[r];
      cairo_move_to(cr_, x0, gy);
      cairo_line_to(cr_, x0 + total_width, gy);
    }
    double gx = x0;
    cairo_move_to(cr_, gx, y0);
    cairo_line_to(cr_, gx, y);
    for (double w : t.column_widths) {
      gx += w;
      cairo_move_to(cr_, gx, y0);
      cairo_line_to(cr_, gx, y);
    }
    cairo_stroke(cr_);
  }
  cairo_restore(cr_);
  y_ = y;
}

void Flow::draw_cell(const Cell& c, double x, double top, double width, double height) {
  const CellStyle& st = c.style;
  if (st.background) {
    cairo_new_path(cr_);
    cairo_rectangle(cr_, x, top, width, height);
    set_source(cr_, *st.background);
    cairo_fill(cr_);
  }
  // An empty cell still has its background filled above.
  if (c.text.empty()) return;

  // A text wider than its cell is first set smaller, then narrower, and
  // clipped to the cell only beyond both limits.
  const double inner = std::max(0.0, width - st.pad_left - st.pad_right);
  FontStyle font = st.font;
  LayoutPtr layout = single_line_layout(ctx_, c.text, font);
  double w = logical_width(layout.get());
  if (w > inner && font.size > kMinCellTextSize) {
    // Text 80 wide at size 10 in a space of 60 is set at 7.5, or at the smallest size allowed if
    // that is larger. It is then measured again, as the width need not shrink in exact proportion.
    font.size = std::max(kMinCellTextSize, font.size * inner / w);
    pango_layout_set_font_description(layout.get(), font_description(font).get());
    w = logical_width(layout.get());
  }
  double squeeze = 1;
  if (w > inner) {
    // Closes the remaining gap by horizontal scaling, down to the limit. The division is sound
    // because w is greater than inner, which is at least 0.
    squeeze = std::max(kMinCellTextWidth, inner / w);
    w *= squeeze;
  }

  // Uses the style's size, not the reduced one, so shrunken text keeps the same baseline as its
  // neighbours in the row.
  const double box = cell_line_height(st.font.size);
  double box_top = top + st.pad_top;
  if (st.valign == VAlign::Bottom) box_top = top + height - st.pad_bottom - box;
  if (st.valign == VAlign::Middle) {
    // Centred between the paddings: a cell 30 high with padding 4 and 4 and a box of 12 puts the
    // box 4 + 5 = 9 below the cell's top.
    box_top = top + st.pad_top + (height - st.pad_top - st.pad_bottom - box) / 2;
  }
  double tx = x + st.pad_left;
  // Only text narrower than the space is shifted; text that fills or exceeds it starts at the left
  // padding whatever its alignment.
  if (w < inner && st.align == Align::Center) tx += (inner - w) / 2;
  if (w < inner && st.align == Align::Right) tx += inner - w;

  cairo_save(cr_);
  // The allowance ignores rounding left by the squeeze. The clip covers the whole cell, so the
  // text may run into the padding, and the restore below ends it.
  if (w > inner + 1e-6) {
    cairo_new_path(cr_);
    cairo_rectangle(cr_, x, top, width, height);
    cairo_clip(cr_);
  }
  set_source(cr_, st.colour);
  // Moved first and scaled second, so that the squeeze works from the text's left end and does not
  // shift its position.
  cairo_translate(cr_, tx, box_top + baseline_offset(st.font.size, box));
  cairo_scale(cr_, squeeze, 1);
  show_first_line(cr_, layout.get(), 0, 0);
  cairo_restore(cr_);
}

}  // namespace

// Reads two hex digits per channel, with or without a leading "#": "#336699" gives 51/255 = 0.2,
// then 0.4 and 0.6. A text too short to have a digit for each channel throws from substr or stoi.
Rgb hex_rgb(std::string_view hex) {
  if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  auto channel = [&](std::size_t at) {
    return static_cast<double>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16)) / 255.0;
  };
  return {channel(0), channel(2), channel(4)};
}

// Sets up surface, context and fonts, runs the content through a Flow, then closes the PDF. The
// result is declared before the surface because the surface writes into its bytes. A cairo failure
// at any stage throws LayoutError, so no partial PDF is returned.
RenderedPdf render_pdf(const std::vector<Flowable>& content, const PageSetup& setup) {
  RenderedPdf out;
  SurfacePtr surface(
      cairo_pdf_surface_create_for_stream(append_to_string, &out.bytes, setup.width, setup.height));
  // Cairo reports a failed creation through the status of the object it returns, not through a
  // null pointer.
  check_status(cairo_surface_status(surface.get()), "cannot create the PDF surface");
  if (!setup.title.empty()) {
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, setup.title.c_str());
  }
  if (!setup.creator.empty()) {
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR,
                                   setup.creator.c_str());
  }
  CairoPtr cr(cairo_create(surface.get()));
  check_status(cairo_status(cr.get()), "cannot draw on the PDF surface");

  ContextPtr ctx(pango_cairo_create_context(cr.get()));
  // Exact outlines and metrics for print: no hinting, no rounding to pixels.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(ctx.get(), options);
  // The pango context keeps its own copy of the options.
  cairo_font_options_destroy(options);
  pango_context_set_round_glyph_positions(ctx.get(), FALSE);
  // A fixed language keeps shaping and line breaks from depending on the locale of the host.
  pango_context_set_language(ctx.get(), pango_language_from_string("en-us"));

  Flow flow(setup, cr.get(), ctx.get());
  for (std::size_t i = 0; i < content.size(); ++i) {
    // Only paragraphs use the next flowable; after the last one it is null and needs no height.
    const Flowable* next = i + 1 < content.size() ? &content[i + 1] : nullptr;
    std::visit(
        [&](const auto& f) {
          using T = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<T, Paragraph>) {
            flow.place(f, next);
          } else if constexpr (std::is_same_v<T, PageBreak>) {
            flow.page_break();
          } else {
            flow.place(f);
          }
        },
        content[i]);
  }
  flow.finish();
  check_status(cairo_status(cr.get()), "drawing the PDF failed");
  // The drawing context is given up before its surface is finished, as nothing may be drawn after
  // that.
  cr.reset();
  // Writes the remaining parts of the file through the callback, so the bytes are complete only
  // now. Leaving this to the destructor would lose the status checked next, and with it any write
  // error.
  cairo_surface_finish(surface.get());
  check_status(cairo_surface_status(surface.get()), "writing the PDF failed");
  out.pages = flow.pages();
  out.placements = flow.take_placements();
  return out;
}

// These three ask the libraries in use at run time, not the headers the code was built with.
std::string cairo_version() { return cairo_version_string(); }
std::string pango_version() { return pango_version_string(); }
std::string harfbuzz_version() { return hb_version_string(); }

}  // namespace norvex::layout
