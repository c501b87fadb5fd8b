// Where the characters of the extracted text stand on their pages.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/services/parser.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

using testing::read_fixture;

std::string pdf(const std::string& name) { return read_fixture("pdf/" + name); }

// The box over the text from `begin` to `end` (byte offsets), all its
// characters' boxes together.
TextBox box_of(const TextPositions& p, std::size_t begin, std::size_t end, std::uint32_t* page) {
  TextBox b{1e9f, 1e9f, -1e9f, -1e9f};
  for (const PlacedChar& c : p.chars) {
    if (c.offset < begin || c.offset >= end) continue;
    *page = c.page;
    b = {std::min(b.x0, c.box.x0), std::min(b.y0, c.box.y0), std::max(b.x1, c.box.x1),
         std::max(b.y1, c.box.y1)};
  }
  return b;
}

TEST(ExtractTextWithPositions, GivesTheTextExtractionGives) {
  for (const auto& entry : std::filesystem::directory_iterator(testing::fixture_path("pdf"))) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name == "runaway_93_bytes.pdf") continue;  // minutes of MuPDF for no text
    SCOPED_TRACE(name);
    const std::string bytes = testing::read_file(entry.path());
    const PlacedText placed = extract_text_with_positions(bytes);
    EXPECT_EQ(placed.text, extract_text_from_bytes(bytes));
    const TextPositions& p = placed.positions;
    // Every character placed is one of the text, inside its page, in order.
    std::size_t last = 0;
    for (const PlacedChar& c : p.chars) {
      ASSERT_LT(c.offset, placed.text.size());
      ASSERT_GE(c.offset, last);
      last = c.offset;
      ASSERT_LT(c.page, p.pages.size());
      const PlacedPage& page = p.pages[c.page];
      EXPECT_TRUE(c.offset >= page.text_begin && c.offset < page.text_end);
      EXPECT_GE(c.box.x1, -1.0f);
      EXPECT_LE(c.box.x0, page.width + 1);
      EXPECT_GE(c.box.y1, -1.0f);
      EXPECT_LE(c.box.y0, page.height + 1);
      // It starts a code point, and white space has no glyph.
      const auto first = static_cast<unsigned char>(placed.text[c.offset]);
      EXPECT_NE(first & 0xC0, 0x80);
      EXPECT_TRUE(first != ' ' && first != '\n' && first != '\t') << c.offset;
    }
    for (const PlacedTable& t : p.tables) {
      EXPECT_EQ(placed.text.compare(t.text_begin, 7, "[TABLE_"), 0);
      for (const PlacedCell& cell : t.cells) {
        EXPECT_LE(cell.text_end, t.text_end);
        EXPECT_GE(cell.text_begin, t.text_begin);
      }
    }
  }
}

TEST(ExtractTextWithPositions, PlacesWordsWhereThePageShowsThem) {
  struct Case {
    const char* why;
    const char* file;
    const char* word;
    float x, y;  // where the word's first glyph stands on the page as shown
    float page_width, page_height;
  };
  // The fixtures' generator sets each text at its pen position: x, and the
  // baseline y from the top; the centre of a capital lies ~4 pt above it.
  const Case cases[] = {
      {"an upright page", "invoice_table.pdf", "Invoice", 72, 72, 612, 792},
      {"the right column of two", "two_columns.pdf", "Meanwhile", 330, 72, 612, 792},
      {"a page turned by /Rotate", "rotated_page.pdf", "Quarterly", 72, 60, 792, 612},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const PlacedText placed = extract_text_with_positions(pdf(c.file));
    ASSERT_TRUE(placed.positions.known);
    const std::size_t at = placed.text.find(c.word);
    ASSERT_NE(at, std::string::npos);
    std::uint32_t page = 99;
    const TextBox b = box_of(placed.positions, at, at + 1, &page);
    EXPECT_EQ(page, 0u);
    EXPECT_NEAR(b.x0, c.x, 1.5);
    EXPECT_NEAR((b.y0 + b.y1) / 2, c.y - 4, 4);
    EXPECT_FLOAT_EQ(placed.positions.pages[0].width, c.page_width);
    EXPECT_FLOAT_EQ(placed.positions.pages[0].height, c.page_height);
  }
}

TEST(ExtractTextWithPositions, PlacesTextSetSidewaysOnTheUprightPage) {
  // The content of sideways_table.pdf is drawn turned a quarter left: a
  // line that reads upwards from (60, 720) as the page is shown.
  const PlacedText placed = extract_text_with_positions(pdf("sideways_table.pdf"));
  const std::size_t at = placed.text.find("Quarterly");
  ASSERT_NE(at, std::string::npos);
  std::uint32_t page = 99;
  const TextBox q = box_of(placed.positions, at, at + 1, &page);
  const TextBox word = box_of(placed.positions, at, at + 9, &page);
  EXPECT_NEAR(q.y1, 720, 1.5);
  // The baseline is at x = 60: capitals to its left, descenders to its right.
  EXPECT_LT(q.x0, 52);
  EXPECT_GT(q.x1, 60);
  EXPECT_LT(q.x1, 65);
  // The word runs up the page: taller than wide.
  EXPECT_GT(word.y1 - word.y0, 2 * (word.x1 - word.x0));
}

TEST(ExtractTextWithPositions, PlacesTablesAndTheirCells) {
  const PlacedText placed = extract_text_with_positions(pdf("invoice_table.pdf"));
  const TextPositions& p = placed.positions;
  ASSERT_EQ(p.tables.size(), 1u);
  const PlacedTable& t = p.tables[0];
  EXPECT_EQ(t.number, 1u);
  EXPECT_EQ(placed.text.substr(t.text_begin, t.text_end - t.text_begin),
            "[TABLE_1]\nItem\tQty\nPen\t3");
  ASSERT_EQ(t.cells.size(), 4u);
  const PlacedCell& pen = t.cells[2];
  EXPECT_EQ(pen.row, 1u);
  EXPECT_EQ(pen.column, 0u);
  EXPECT_EQ(placed.text.substr(pen.text_begin, pen.text_end - pen.text_begin), "Pen");
  // The cell's characters have their own glyphs, inside the cell.
  std::uint32_t page = 99;
  const TextBox glyphs = box_of(p, pen.text_begin, pen.text_end, &page);
  EXPECT_GT(glyphs.x0, pen.box.x0);
  EXPECT_LT(glyphs.x1, pen.box.x1);
  EXPECT_GT(glyphs.y0, pen.box.y0 - 1);
  EXPECT_LT(glyphs.y1, pen.box.y1 + 1);
  EXPECT_LT(glyphs.x1 - glyphs.x0, (pen.box.x1 - pen.box.x0) / 2);
  for (const PlacedCell& cell : t.cells) {
    EXPECT_GE(cell.box.x0, t.box.x0 - 0.5);
    EXPECT_LE(cell.box.x1, t.box.x1 + 0.5);
  }
}

TEST(ExtractTextWithPositions, KnowsNoPositionsOfANoticeButTheSizesOfThePages) {
  const PlacedText scanned = extract_text_with_positions(pdf("total_9_chars.pdf"));
  EXPECT_EQ(scanned.text, std::string(kScannedNotice));
  EXPECT_FALSE(scanned.positions.known);
  EXPECT_TRUE(scanned.positions.chars.empty());
  ASSERT_EQ(scanned.positions.pages.size(), 1u);
  EXPECT_FLOAT_EQ(scanned.positions.pages[0].width, 612);

  const PlacedText none = extract_text_with_positions(pdf("not_a_pdf.txt"));
  EXPECT_FALSE(none.positions.known);
  EXPECT_TRUE(none.positions.pages.empty());
}

}  // namespace
}  // namespace norvex
