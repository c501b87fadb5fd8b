// Tables drawn without a grid: columns of text that stay apart down several
// lines, rows from the baselines, with horizontal rules or shaded rows as
// row separators where the producer painted them. The table finder
// (parser_tables.cpp) asks for them after the ruled tables and fills the
// cells found here as it fills its own. Pure functions, safe on any thread.
#pragma once

#include <vector>

#include "app/services/parser_layout.h"
#include "app/services/parser_lines.h"

namespace norvex {

// A horizontal rule drawn on the page: y and its ends.
struct RuleLine {
  float y, x0, x1;
};

// What the page paints beside its text, for the rows.
struct PagePaint {
  std::vector<RuleLine> rules;  // drawn horizontal rules outside the ruled tables
  std::vector<Box> shades;      // filled areas (shaded rows or cells)
  std::vector<Box> taken;       // the ruled tables already found: their text is theirs
};

// The tables of aligned text among `lines` (sorted by baseline, as
// build_lines makes them), each as its cells, row by row and left to right
// in each row. Text the finder is unsure of is left alone: no table there.
std::vector<std::vector<Box>> find_text_tables(const std::vector<Line>& lines,
                                               const PagePaint& paint);

}  // namespace norvex
