// The page's lines of text, where the reading order and the table finder
// meet: parser_layout.cpp builds them from the page's runs (upright, one per
// baseline, left to right) and writes them in reading order;
// parser_tables.cpp fills table cells from their characters. Plain data,
// page space as in parser_layout.h.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/utils/text.h"

namespace norvex {

inline constexpr float kInf = std::numeric_limits<float>::infinity();

// Points: text of no size (a broken font) counts as this large.
inline constexpr float kMinSize = 1.0f;

// A gap between two characters of a line wider than this many times the
// line's font size separates stretches of text (columns, cells); narrower
// gaps are word spacing, even in loosely set or justified text.
inline constexpr float kWordGap = 0.8f;

// What a space item of a line stands for when the line is written out.
enum class Space : unsigned char {
  none,   // a character, not a space
  held,   // a space character the PDF holds
  added,  // MuPDF's space for a small gap, or the gap between two runs of text
  wide,   // a gap between two runs of text wide enough to write as two spaces
};

// A character of a line, or a space between words; cx, cy is its centre.
struct Item {
  char32_t c;
  float cx, cy, x0, x1;
  Space space;          // none for a character
  std::uint32_t style;  // the glyph's (Glyph::style); 0 for a space put between runs
};

struct Line {
  float baseline = 0, size = 0;  // the baseline's y and the font size of its largest text
  float x0 = kInf, x1 = -kInf, top = kInf, bottom = -kInf;
  std::vector<Item> items;  // left to right
  std::string text;         // the items with the spaces the PDF holds, a wide gap as two, stripped
};

// White space as Unicode defines it, quick for ASCII.
inline bool is_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
  return is_unicode_space(c);
}

}  // namespace norvex
