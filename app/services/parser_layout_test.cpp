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

// A page of lines of words: each word at its x, each line 14 points below
// the one before.
PageContent page_of(const std::vector<std::vector<std::pair<float, std::u32string>>>& rows) {
  PageContent page = blank_page();
  float baseline = 100;
  for (const auto& row : rows) {
    for (const auto& [x, text] : row) page.runs.push_back(word(x, baseline, text));
    baseline += 14;
  }
  return page;
}

TEST(LayOutPage, FindsColumnsOfAlignedTextWithoutLines) {
  const PageLayout layout = lay_out_page(page_of({
      {{100, U"Item"}, {200, U"Qty"}, {260, U"Price"}},
      {{100, U"Bolt"}, {200, U"40"}, {260, U"0.35"}},
      {{100, U"Washer, zinc"}, {200, U"2"}, {260, U"3.10"}},
      {{100, U"plated"}},  // the cell goes on: a line with text in one column only
      {{100, U"Nut"}, {260, U"0.60"}},
  }));
  ASSERT_EQ(layout.tables.size(), 1u);
  const std::vector<std::vector<std::string>> rows = {{"Item", "Qty", "Price"},
                                                      {"Bolt", "40", "0.35"},
                                                      {"Washer, zinc\nplated", "2", "3.10"},
                                                      {"Nut", "", "0.60"}};
  EXPECT_EQ(layout.tables[0].rows, rows);
}

TEST(LayOutPage, LeavesAlignedTextThatIsNoTableAlone) {
  using Rows = std::vector<std::vector<std::pair<float, std::u32string>>>;
  struct Case {
    const char* why;
    Rows rows;
  };
  const Case cases[] = {
      {"a label-value form",
       {{{100, U"Invoice No:"}, {200, U"2024-117"}, {300, U"Date:"}, {360, U"12.03.2024"}},
        {{100, U"Customer:"}, {200, U"10448"}, {300, U"Terms:"}, {360, U"30 days"}},
        {{100, U"Contact:"}, {200, U"H. Ward"}, {300, U"Phone:"}, {360, U"0113 496"}},
        {{100, U"Order:"}, {200, U"NW-5521"}, {300, U"VAT:"}, {360, U"GB 123"}}}},
      {"a table of contents with leader dots",
       {{{100, U"1"}, {120, U"Safety . . . . . . . . . ."}, {300, U"2"}},
        {{100, U"2"}, {120, U"Parts . . . . . . . . . . ."}, {300, U"3"}},
        {{100, U"3"}, {120, U"Assembly . . . . . . . . ."}, {300, U"5"}},
        {{100, U"4"}, {120, U"Care . . . . . . . . . . . ."}, {300, U"9"}}}},
      {"a table of contents without leaders",
       {{{100, U"1"}, {120, U"Introduction"}, {300, U"3"}},
        {{100, U"2"}, {120, U"Methods"}, {300, U"7"}},
        {{100, U"3"}, {120, U"Results"}, {300, U"12"}},
        {{100, U"4"}, {120, U"Discussion"}, {300, U"19"}},
        {{100, U"5"}, {120, U"Outlook"}, {300, U"23"}},
        {{100, U"6"}, {120, U"Sources"}, {300, U"25"}},
        {{100, U"7"}, {120, U"Index"}, {300, U"28"}}}},
      {"a bulleted list",
       {{{100, U"\u2022"}, {115, U"Unpack the parts"}},
        {{100, U"\u2022"}, {115, U"Check every part"}},
        {{100, U"\u2022"}, {115, U"Keep the screws"}},
        {{100, U"\u2022"}, {115, U"Ask for help"}}}},
      {"a numbered list of long items",
       {{{100, U"1."}, {115, U"Fix the side panels to the base with the long screws."}},
        {{100, U"2."}, {115, U"Slide the back panel into the grooves at the back."}},
        {{100, U"3."}, {115, U"Fit the shelves at the height that you want them."}}}},
      {"two columns of prose",
       {{{50, U"The harbour board met twice this"}, {320, U"The fish market will move to the"}},
        {{50, U"winter to discuss the pontoons and"}, {320, U"east quay in April while its roof"}},
        {{50, U"heard from engineers who explained"}, {320, U"is repaired and traders keep the"}},
        {{50, U"how they would be anchored there."}, {320, U"same pitches in the same order."}}}},
      {"a letter's footer: address, contacts and bank side by side",
       {{{50, U"Northwind Ltd"}, {200, U"Tel 0113 496 0000"}, {380, U"Northern Bank"}},
        {{50, U"Unit 4, Canal St"}, {200, U"Fax 0113 496 0001"}, {380, U"IBAN GB12 NRTH 4011"}},
        {{50, U"Leeds LS1 4AB"}, {200, U"info@northwind.test"}, {380, U"BIC NRTHGB2L"}},
        {{50, U"England"}, {200, U"VAT GB 123 4567 89"}, {380, U"Sort 40-11-62"}}}},
      {"two addresses side by side",
       {{{100, U"Harbour Office"}, {350, U"Mrs Ann Duncan"}},
        {{100, U"1 Quay Street"}, {350, U"Seaview Cottage"}},
        {{100, U"Portsoy AB45 2RD"}, {350, U"Cullen AB56 4SG"}},
        {{100, U"Scotland"}, {350, U"Scotland"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(lay_out_page(page_of(c.rows)).tables.empty());
  }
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
