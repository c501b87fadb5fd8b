// Where the characters of an extracted text stand on their pages: the map
// the table-aware engine keeps beside the text when asked (parser.h,
// extract_text_with_positions), and what the rule engine's explanations
// (sources.h) read to put a box around a label, a value or a table. Plain
// data, no PDF library.
//
// Offsets are byte offsets into the extracted text (UTF-8). Boxes are in
// points in the page as it is displayed (its /Rotate applied), origin at the
// page's top-left corner, y growing downwards: the space a page picture of
// the same page is drawn in, scaled by picture width / page width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace norvex {

struct TextBox {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const TextBox&) const = default;
};

// One character of the text that a glyph of a page painted (white space
// has none).
struct PlacedChar {
  std::uint32_t offset = 0;  // its first byte in the text
  std::uint32_t page = 0;    // 0-based
  TextBox box;
};

// A page of the document: its size, and the part of the text it gave (its
// chunk; begin == end for a page that gave none).
struct PlacedPage {
  float width = 0, height = 0;
  std::size_t text_begin = 0, text_end = 0;
};

// One cell of a table block: its box on the page and its text in the block.
struct PlacedCell {
  std::uint32_t row = 0, column = 0;  // 0-based, as the block's rows and cells
  TextBox box;
  std::size_t text_begin = 0, text_end = 0;  // the cell's stripped text
};

// A "[TABLE_n]" block of the text and the table it came from.
struct PlacedTable {
  std::uint32_t page = 0;    // 0-based
  std::uint32_t number = 0;  // the n of its marker
  TextBox box;
  std::size_t text_begin = 0, text_end = 0;  // from its marker to its last row's end
  std::vector<PlacedCell> cells;             // row by row, left to right
};

struct TextPositions {
  // False when the text came from an engine that gives no positions (or is
  // a notice, a placeholder or empty): then only `pages` may be filled.
  bool known = false;
  std::vector<PlacedPage> pages;
  std::vector<PlacedChar> chars;  // by offset
  std::vector<PlacedTable> tables;
};

}  // namespace norvex
