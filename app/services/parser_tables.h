// The table finder of the table-aware engine: from a page's straight painted
// pieces and its lines of text it finds the page's tables and fills their
// cells. The reading order (parser_layout.cpp) hands it the upright page and
// its lines. Pure functions over plain data, safe on any thread.
#pragma once

#include <vector>

#include "app/services/parser_layout.h"
#include "app/services/parser_lines.h"

namespace norvex {

// The tables of an upright page, top to bottom, then left to right. `lines`
// are the page's lines sorted by baseline (as build_lines makes them).
// Nothing when the page paints no rulings or too many of them.
std::vector<Table> find_tables(const PageContent& page, const std::vector<Line>& lines);

}  // namespace norvex
