// A small flow-layout engine for the printable batch summary: paragraphs,
// tables, spacers and page breaks poured into the content frame of a page,
// page after page, with a per-page drawing (background, footer) made before
// each page's content. The engine owns cairo and pango (the PDF writer, text
// shaping and font fallback); the summary's content and styles are the
// caller's (report_pdf.cpp).
//
// Flow rules:
// - Paragraphs wrap at word boundaries (inside a word when it is wider than
//   the line, without adding a hyphen) and split between lines across pages,
//   never leaving a single line of a paragraph alone on a page.
// - Tables hold single-line cells; a cell text wider than its cell is set
//   smaller, down to kMinCellTextSize, then narrower, down to
//   kMinCellTextWidth of its width, and clipped to its cell beyond that.
//   A table that does not fit the rest of the page splits between rows when
//   its header row and at least one more row fit, otherwise it moves to the
//   next page. Nothing is repeated on the following page.
// - A paragraph marked keep_with_next moves to the next page together with
//   the start of what follows it (a heading never ends a page).
// - Space before a paragraph and spacers are dropped at the top of a page.
//
// Coordinates: sizes in points; page drawings are given in PDF coordinates
// (origin at the bottom-left corner, y upwards), as a printed page is measured.
// Texts are set literally (no mark-up); invalid UTF-8 is shown as U+FFFD.
// Thread-safe: each call has its own surfaces; pango's font map is per thread.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvex::layout {

struct Rgb {
  double r = 0, g = 0, b = 0;
};
// "#5DADE2" or "5DADE2".
Rgb hex_rgb(std::string_view hex);

enum class Align { Left, Center, Right };
enum class VAlign { Top, Middle, Bottom };

// One font family throughout ("Helvetica", which fontconfig maps to a metric
// clone); glyphs it lacks come from whatever installed font has them.
struct FontStyle {
  double size = 10;  // points
  bool bold = false;
  bool italic = false;
};

struct ParagraphStyle {
  FontStyle font;
  double leading = 12;  // baseline to baseline, points
  Rgb colour;
  double space_before = 0;
  double space_after = 0;
  Align align = Align::Left;
  double left_indent = 0;
  bool keep_with_next = false;
};

// A stretch of a paragraph's text; `bold` overrides the style's weight.
struct TextRun {
  std::string text;
  bool bold = false;
};

struct Paragraph {
  std::vector<TextRun> runs;  // "\n" inside a run starts a new line
  ParagraphStyle style;
};

struct CellStyle {
  FontStyle font;
  Rgb colour;
  std::optional<Rgb> background;
  Align align = Align::Left;
  VAlign valign = VAlign::Bottom;
  double pad_left = 6, pad_right = 6, pad_top = 3, pad_bottom = 3;
};

struct Cell {
  std::string text;
  CellStyle style;
};

struct GridLines {
  double width = 0.5;
  Rgb colour;
};

// Rows of cells, as many cells per row as columns. The table is centred in
// the content frame.
struct Table {
  std::vector<double> column_widths;  // points
  std::vector<std::vector<Cell>> rows;
  int header_rows = 0;  // kept together with the first row after them
  std::optional<GridLines> grid;
};

struct Spacer {
  double height = 0;
};

struct PageBreak {};

// How far a cell text too wide for its cell is shrunk (points), then
// narrowed (fraction of its width), before it is clipped.
inline constexpr double kMinCellTextSize = 7.5;
inline constexpr double kMinCellTextWidth = 0.6;

// Per-page drawings, PDF coordinates.
struct FilledEllipse {
  double x0, y0, x1, y1;  // bounding box corners
  Rgb fill;
};
struct StrokedLine {
  double x0, y0, x1, y1;
  double width;
  Rgb stroke;
};
// A single line of text on the baseline y; Left starts at x, Right ends at x.
struct PlacedText {
  std::string text;
  double x, y;
  FontStyle font;
  Rgb fill;
  Align anchor = Align::Left;
};
struct FilledRect {
  double x, y, width, height;  // bottom-left corner and size
  Rgb fill;
};
using Shape = std::variant<FilledEllipse, StrokedLine, PlacedText, FilledRect>;

// A small picture in the flow (a bar chart): its shapes in coordinates of its
// own box, origin at the box's bottom-left corner, y upwards. The box is
// `width` wide, centred in the content frame, and moves to the next page
// whole when it does not fit the rest of this one.
struct Drawing {
  double width = 0, height = 0;
  std::vector<Shape> shapes;
};

using Flowable = std::variant<Paragraph, Table, Spacer, PageBreak, Drawing>;
// Drawn inside a graphics state of its own, so that nothing carries over.
struct DrawingGroup {
  std::vector<Shape> shapes;
};

struct PageSetup {
  double width = 612, height = 792;  // US Letter portrait
  double margin_left = 50, margin_right = 50, margin_top = 70, margin_bottom = 70;
  // Called at the start of every page (numbered from 1), before its content;
  // its groups are drawn in order.
  std::function<std::vector<DrawingGroup>(int page_number)> page_drawing;
  std::string title;  // document information
  std::string creator;
};

// Where each flowable (or piece of one) went: for tests and for looking.
struct Placement {
  int page = 0;                 // from 1
  double top = 0, bottom = 0;   // from the page's top edge, points
  std::string kind;             // "paragraph", "table", "drawing"
  std::string first_text;       // first run's text or first cell's text
  int first_row = 0, rows = 0;  // tables: rows placed here; paragraphs: lines
};

struct RenderedPdf {
  std::string bytes;
  int pages = 0;
  std::vector<Placement> placements;
};

// A failure of the PDF writer; what() names the cairo status.
class LayoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lays the flowables out over as many pages as they need and returns the PDF.
// Throws LayoutError when cairo fails, std::bad_alloc when memory runs out.
RenderedPdf render_pdf(const std::vector<Flowable>& content, const PageSetup& setup);

// The versions of the libraries in use that write the summary: cairo (the
// PDF writer), pango (text layout) and harfbuzz (shaping), e.g. "1.16.0".
std::string cairo_version();
std::string pango_version();
std::string harfbuzz_version();

}  // namespace norvex::layout
