// The table-aware engine's own part, free of any PDF library: from what a
// page paints (characters with their boxes, straight painted pieces of
// paths) it builds the page text in reading order (parser_layout.cpp) and
// finds the page's tables (parser_tables.cpp). parser_mupdf.cpp fills a
// PageContent from MuPDF; everything here is plain data and pure functions,
// safe on any thread.
//
// Coordinates are page space as MuPDF gives it: points, origin top-left, y
// growing downwards, the page's /Rotate already applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace norvex {

struct Box {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float width() const { return x1 - x0; }
  float height() const { return y1 - y0; }
};

struct Glyph {
  char32_t c = 0;
  Box box;                           // the character's box
  float origin_x = 0, origin_y = 0;  // the pen position on the baseline
  float size = 0;                    // font size in points
  std::uint32_t style = 0;           // font and colour: equal for characters set alike
};

// A run of characters MuPDF put on one baseline, in content order.
struct TextRun {
  std::vector<Glyph> glyphs;
  float dir_x = 1, dir_y = 0;  // the baseline's direction (unit vector)
};

// A straight piece of a painted path, after the clip; diagonals included
// (the finder drops them).
struct Ruling {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool shade = false;  // an edge of a filled area (a shaded cell or row), not a drawn line
};

struct PageContent {
  Box bounds;
  std::vector<TextRun> runs;
  std::vector<Ruling> rulings;
  std::vector<Box> shades;        // filled areas wider and taller than a ruling, after the clip
  bool too_many_rulings = false;  // capture stopped: a drawing, not a table page
};

// A table as its markup shows it: rows of cell texts, the first row the
// header. No rows means an empty table (it still takes its number).
struct Table {
  Box box;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::vector<Box>> cell_boxes;  // beside `rows`: each cell's box (empty: none)
};

// A character of a text and the box of the glyph that painted it.
struct Placed {
  std::uint32_t offset = 0;  // its first byte in the text
  Box box;
};

// Where the page's texts stand, in the page's own space (as PageContent
// came, before any turn upright).
struct PagePlaces {
  struct Cell {
    Box box;
    std::vector<Placed> chars;  // offsets into the cell's text
  };
  std::vector<Placed> text;                           // offsets into PageLayout::text
  std::vector<Box> tables;                            // beside PageLayout::tables
  std::vector<std::vector<std::vector<Cell>>> cells;  // [table][row][cell], beside `rows`
};

struct PageLayout {
  std::string text;           // the page's lines, top to bottom, joined by "\n"
  std::vector<Table> tables;  // top to bottom, then left to right
  PagePlaces places;          // filled only when asked for
};

enum class KeepPlaces { no, yes };

// Text and tables of one page. Pages whose text runs mostly along another
// direction (a landscape table set sideways) are turned upright first.
// With KeepPlaces::yes, `places` says where each character stands.
PageLayout lay_out_page(PageContent page, KeepPlaces keep = KeepPlaces::no);

// Where the characters of a page chunk stand: offsets into the chunk.
struct ChunkPlaces {
  struct Cell {
    std::size_t row = 0, column = 0;
    Box box;
    std::size_t begin = 0, end = 0;  // the cell's stripped text in the chunk
  };
  struct Block {
    std::size_t table;  // index into PageLayout::tables
    Box box;
    std::size_t begin, end;  // from the marker to the end of the last row
    std::vector<Cell> cells;
  };
  std::vector<Placed> chars;
  std::vector<Block> tables;
};

// The page chunk: the page text, then a "[TABLE_n]" block per table with
// rows, the whole stripped. With `places` (from a layout that kept them),
// also where the chunk's characters stand.
std::string render_page_chunk(PageLayout layout, ChunkPlaces* places = nullptr);

// strip() from app/utils/text.h, quick when the ends are plain ASCII.
std::string strip_text(std::string text);

}  // namespace norvex
