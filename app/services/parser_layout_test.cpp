#include "app/services/parser_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvex {
namespace {

// A word set in a 10-point font: characters 5 points wide, the baseline at
// `baseline`, the box reaching 8 points above it and 2 below.
TextRun word(float x, float baseline, const std::u32string& text, float size = 10) {
  TextRun run;
  const float w = size / 2;
  for (char32_t c : text) {
    Glyph g;
    g.c = c;
    g.box = {x, baseline - 0.8f * size, x + w, baseline + 0.2f * size};
    g.origin_x = x;
    g.origin_y = baseline;
    g.size = size;
    run.glyphs.push_back(g);
    x += w;
  }
  return run;
}

void rule(PageContent& page, float x0, float y0, float x1, float y1) {
  page.rulings.push_back({x0, y0, x1, y1});
}

PageContent blank_page() {
  PageContent page;
  page.bounds = {0, 0, 612, 792};
  return page;
}

TEST(LayOutPage, GivesAMergedCellOnceAndTheSlotsItCoversEmpty) {
  // Row 1: one cell across both columns; row 2: two cells.
  PageContent page = blank_page();
  rule(page, 100, 100, 300, 100);
  rule(page, 100, 120, 300, 120);
  rule(page, 100, 140, 300, 140);
  rule(page, 100, 100, 100, 140);
  rule(page, 300, 100, 300, 140);
  rule(page, 200, 120, 200, 140);  // the column rule starts below the merged cell
  page.runs.push_back(word(104, 114, U"Totals"));
  page.runs.push_back(word(104, 134, U"a"));
  page.runs.push_back(word(204, 134, U"b"));
  const PageLayout layout = lay_out_page(page);
  ASSERT_EQ(layout.tables.size(), 1u);
  const std::vector<std::vector<std::string>> rows = {{"Totals", ""}, {"a", "b"}};
  EXPECT_EQ(layout.tables[0].rows, rows);
}

TEST(LayOutPage, FindsNoTableWithoutRulingsOrWithDiagonalsOnly) {
  PageContent page = blank_page();
  // Text in aligned columns, but nothing drawn.
  page.runs.push_back(word(100, 100, U"Name"));
  page.runs.push_back(word(200, 100, U"Amount"));
  page.runs.push_back(word(100, 114, U"Rent"));
  page.runs.push_back(word(200, 114, U"1200"));
  EXPECT_TRUE(lay_out_page(page).tables.empty());
  // A large cross over the text: diagonals, not a grid.
  rule(page, 90, 90, 260, 120);
  rule(page, 90, 120, 260, 90);
  const PageLayout crossed = lay_out_page(page);
  EXPECT_TRUE(crossed.tables.empty());
  EXPECT_EQ(crossed.text, "Name  Amount\nRent  1200");
}

TEST(LayOutPage, JoinsWordsOfOneBaselineWithSingleSpaces) {
  PageContent page = blank_page();
  // Two runs on one baseline a word space apart, drawn right one first.
  page.runs.push_back(word(128, 100, U"world"));
  page.runs.push_back(word(100, 100, U"hello"));
  page.runs.push_back(word(100, 130, U"next line"));
  EXPECT_EQ(lay_out_page(page).text, "hello world\nnext line");
}

TEST(LayOutPage, WritesTheSpacesThePdfHoldsAndAWideGapAsTwo) {
  struct Case {
    const char* why;
    std::vector<TextRun> runs;
    const char* expected;
  };
  // 10-point text: half an em is 5 points.
  const Case cases[] = {
      {"spaces of the PDF inside a run",
       {word(100, 100, U"Ref:  A-9   North")},
       "Ref:  A-9   North"},
      {"a gap of 4 points between two runs",
       {word(100, 100, U"Invoice"), word(139, 100, U"42")},
       "Invoice 42"},
      {"a gap of 6 points", {word(100, 100, U"Invoice"), word(141, 100, U"42")}, "Invoice  42"},
      {"a wide gap that holds three spaces of the PDF",
       {word(100, 100, U"No: 123   "), word(200, 100, U"Date: 2024-05-02")},
       "No: 123   Date: 2024-05-02"},
      {"a wide gap after one space of the PDF",
       {word(100, 100, U"Total "), word(200, 100, U"9.50")},
       "Total  9.50"},
      {"spaces at the ends of the line", {word(100, 100, U"  end  ")}, "end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    PageContent page = blank_page();
    page.runs = c.runs;
    EXPECT_EQ(lay_out_page(page).text, c.expected);
  }
}

TEST(LayOutPage, TakesNoSpaceForTheOneMupdfAddsBeforeASpaceOfThePdf) {
  // MuPDF puts a space of its own, as wide as the gap, before a space that
  // the pen reaches after a gap: "Net" (kerning) " Pay" holds one space.
  PageContent page = blank_page();
  TextRun run = word(100, 100, U"Net  Pay");
  run.glyphs[3].box.x1 += 2;  // the added space spans a 7-point gap
  for (std::size_t k = 4; k < run.glyphs.size(); ++k) {
    run.glyphs[k].box.x0 += 2;
    run.glyphs[k].box.x1 += 2;
  }
  page.runs.push_back(run);
  EXPECT_EQ(lay_out_page(page).text, "Net Pay");
  // Two spaces of one width are both the PDF's.
  page.runs = {word(100, 100, U"Net  Pay")};
  EXPECT_EQ(lay_out_page(page).text, "Net  Pay");
}

TEST(RenderPageChunk, WritesTablesAfterTheTextAndStripsTheWhole) {
  PageLayout layout;
  layout.text = "  Report  ";
  Table empty;
  Table filled;
  filled.rows = {{" Item ", "Qty", "Note"}, {"Pen", "", ""}};
  layout.tables = {empty, filled};
  // The empty table keeps its number; cells are stripped; the chunk is
  // stripped as a whole, so the blanks inside stay and the trailing empty
  // cells of the last row go, together with their TABs.
  EXPECT_EQ(render_page_chunk(layout), "Report  \n[TABLE_2]\nItem\tQty\tNote\nPen");
}

TEST(RenderPageChunk, KeepsALineBreakInsideACell) {
  PageLayout layout;
  layout.text = "Order";
  Table t;
  t.rows = {{"Item", "Note"}, {"Pen", " blue ink\nsecond line "}, {}, {"Cap", "red"}};
  layout.tables = {t};
  // The cell's line break stays, so the row spans two lines; a row without
  // cells writes no line.
  EXPECT_EQ(render_page_chunk(layout),
            "Order\n[TABLE_1]\nItem\tNote\nPen\tblue ink\nsecond line\nCap\tred");
}

}  // namespace
}  // namespace norvex
