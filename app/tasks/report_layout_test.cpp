#include "app/tasks/report_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvex::layout {
namespace {

// A page whose content frame runs from 70 to 722 points (652 points tall).
PageSetup letter() { return PageSetup{}; }

ParagraphStyle body() {
  ParagraphStyle s;
  s.font = {10, false, false};
  s.leading = 12;
  return s;
}

Paragraph text(std::string t, ParagraphStyle style = body()) {
  return Paragraph{{TextRun{std::move(t)}}, style};
}

// A paragraph of `lines` lines, each line its own text.
Paragraph lines(int n) {
  std::string t;
  for (int i = 0; i < n; ++i) t += (i ? "\n" : "") + std::string("line ") + std::to_string(i);
  return text(t);
}

// A header row and `body_rows` rows, every row 18 points tall: a 12-point
// line (1.2 times the size 10) and 3 points of padding above and below.
Table table(int body_rows) {
  Table t{{200, 200}, {}, 1, GridLines{0.5, {0.8, 0.8, 0.8}}};
  CellStyle s;
  t.rows.push_back({{"Header", s}, {"H2", s}});
  for (int i = 0; i < body_rows; ++i) {
    t.rows.push_back({{"row " + std::to_string(i), s}, {"x", s}});
  }
  return t;
}

std::vector<Placement> of_kind(const RenderedPdf& pdf, const std::string& kind) {
  std::vector<Placement> out;
  for (const Placement& p : pdf.placements) {
    if (p.kind == kind) out.push_back(p);
  }
  return out;
}

TEST(RenderPdf, WritesAPdfWithOnePageForLittleContent) {
  const RenderedPdf pdf = render_pdf({text("Hello")}, letter());
  EXPECT_EQ(pdf.bytes.rfind("%PDF-", 0), 0u);
  EXPECT_EQ(pdf.pages, 1);
  ASSERT_EQ(pdf.placements.size(), 1u);
  EXPECT_DOUBLE_EQ(pdf.placements[0].top, 70);  // the frame's top margin
}

TEST(RenderPdf, SplitsATableBetweenRowsAndRepeatsNothing) {
  // 41 lines end at 70 + 492 = 562; the 160 points left hold 8 rows of 18.
  const RenderedPdf pdf = render_pdf({lines(41), table(30)}, letter());
  const std::vector<Placement> parts = of_kind(pdf, "table");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].page, 1);
  EXPECT_EQ(parts[0].first_row, 0);
  EXPECT_EQ(parts[0].rows, 8);
  EXPECT_LE(parts[0].bottom, 722);
  EXPECT_EQ(parts[1].page, 2);
  EXPECT_DOUBLE_EQ(parts[1].top, 70);
  EXPECT_EQ(parts[1].first_row, 8);  // goes on with the next row, no header again
  EXPECT_EQ(parts[1].first_text, "row 7");
  EXPECT_EQ(parts[1].rows, 31 - 8);
  EXPECT_EQ(pdf.pages, 2);
}

TEST(RenderPdf, MovesATableWhoseHeaderAndFirstRowDoNotFit) {
  // 53 lines end at 706: 16 points left, less than the 18-point header.
  const RenderedPdf moved = render_pdf({lines(53), table(3)}, letter());
  const std::vector<Placement> parts = of_kind(moved, "table");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].page, 2);
  EXPECT_EQ(parts[0].rows, 4);

  // 52 lines end at 694: 28 points hold the header but not a row with it.
  const RenderedPdf header_only = render_pdf({lines(52), table(3)}, letter());
  const std::vector<Placement> kept = of_kind(header_only, "table");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].page, 2);
}

TEST(RenderPdf, SplitsAParagraphBetweenLines) {
  // 652 points hold 54 lines of 12 points.
  const RenderedPdf pdf = render_pdf({lines(60)}, letter());
  const std::vector<Placement> parts = of_kind(pdf, "paragraph");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].rows, 54);
  EXPECT_EQ(parts[1].page, 2);
  EXPECT_EQ(parts[1].first_row, 54);
  EXPECT_EQ(parts[1].rows, 6);
}

TEST(RenderPdf, LeavesNoLineOfAParagraphAloneOnAPage) {
  struct Case {
    const char* why;
    int lines_before;  // 12 points each, from 70
    int lines;
    std::vector<int> split;  // lines on each page
  };
  const Case cases[] = {
      {"room for one line: the paragraph moves", 53, 5, {5}},
      {"room for four of five: one line would be left alone", 50, 5, {3, 2}},
      {"room for three of four: two and two", 51, 4, {2, 2}},
      {"room for two of three: it moves rather than leave one", 52, 3, {3}},
      {"room for all three", 51, 3, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::vector<Placement> parts =
        of_kind(render_pdf({lines(c.lines_before), lines(c.lines)}, letter()), "paragraph");
    std::vector<int> split;
    for (std::size_t i = 1; i < parts.size(); ++i) split.push_back(parts[i].rows);
    EXPECT_EQ(split, c.split);
  }
}

TEST(RenderPdf, KeepsAHeadingWithWhatFollows) {
  ParagraphStyle heading = body();
  heading.keep_with_next = true;
  // 53 lines end at 706: the heading's line would fit, the table after it not.
  const RenderedPdf pdf = render_pdf({lines(53), text("Heading", heading), table(2)}, letter());
  ASSERT_EQ(pdf.placements.size(), 3u);
  EXPECT_EQ(pdf.placements[1].first_text, "Heading");
  EXPECT_EQ(pdf.placements[1].page, 2);
  EXPECT_EQ(pdf.placements[2].page, 2);
}

TEST(RenderPdf, DropsSpaceAtThePageTop) {
  ParagraphStyle spaced = body();
  spaced.space_before = 30;
  const RenderedPdf pdf = render_pdf(
      {Spacer{100}, text("first", spaced), PageBreak{}, Spacer{40}, text("second")}, letter());
  ASSERT_EQ(pdf.placements.size(), 2u);
  EXPECT_DOUBLE_EQ(pdf.placements[0].top, 70);
  EXPECT_EQ(pdf.placements[1].page, 2);
  EXPECT_DOUBLE_EQ(pdf.placements[1].top, 70);
}

TEST(RenderPdf, AsksForEachPagesDrawingOnceInPageOrder) {
  std::vector<int> asked;
  PageSetup setup = letter();
  setup.page_drawing = [&](int page) {
    asked.push_back(page);
    return std::vector<DrawingGroup>{
        {{FilledEllipse{0, 0, 612, 400, {0.9, 0.9, 1}}}},
        {{PlacedText{
            "Page " + std::to_string(page), 562, 18, {8, false, false}, {0, 0, 0}, Align::Right}}},
    };
  };
  const RenderedPdf pdf = render_pdf({lines(150)}, setup);
  EXPECT_EQ(pdf.pages, 3);
  EXPECT_EQ(asked, (std::vector<int>{1, 2, 3}));
}

TEST(HexRgb, ReadsSixHexDigitsWithOrWithoutHash) {
  const Rgb a = hex_rgb("#5DADE2");
  EXPECT_NEAR(a.r, 0x5D / 255.0, 1e-9);
  EXPECT_NEAR(a.g, 0xAD / 255.0, 1e-9);
  EXPECT_NEAR(a.b, 0xE2 / 255.0, 1e-9);
  const Rgb b = hex_rgb("DC143C");
  EXPECT_NEAR(b.r, 0xDC / 255.0, 1e-9);
}

}  // namespace
}  // namespace norvex::layout

namespace norvex::layout {
namespace {

TEST(RenderPdf, ADrawingMovesWholeToTheNextPageWhenItDoesNotFit) {
  const Drawing chart{300, 80, {FilledRect{0, 0, 100, 20, {1, 0, 0}}}};
  // 52 lines of 12 points leave 28 points of the 652-point frame.
  const RenderedPdf pdf = render_pdf({lines(52), chart, text("after")}, letter());
  const std::vector<Placement> drawings = of_kind(pdf, "drawing");
  ASSERT_EQ(drawings.size(), 1u);
  EXPECT_EQ(drawings[0].page, 2);
  EXPECT_DOUBLE_EQ(drawings[0].top, 70);
  EXPECT_DOUBLE_EQ(drawings[0].bottom, 150);
  const std::vector<Placement> after = of_kind(pdf, "paragraph");
  EXPECT_EQ(after.back().page, 2);
  EXPECT_DOUBLE_EQ(after.back().top, 150);

  // One that fits stays where the flow is.
  const RenderedPdf fits = render_pdf({lines(2), chart}, letter());
  EXPECT_EQ(of_kind(fits, "drawing")[0].page, 1);
  EXPECT_DOUBLE_EQ(of_kind(fits, "drawing")[0].top, 94);
}

}  // namespace
}  // namespace norvex::layout
