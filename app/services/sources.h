// Where each value of a validation report came from, and why a field came
// out empty or a check failed, for the views that show the page beside the
// results: for each field the label found and the value taken (page and
// boxes), every other place the label gave a value, and the reason in
// words; for the document checks the text they found; the tables with their
// cells. The report itself is validate_text's and is not changed here: this
// reads the report, the rules and the text with its positions
// (text_positions.h) and finds the same places again.
//
// Pages are numbered from 1 and boxes are [x0, y0, x1, y1] in points of the
// page as shown (top-left origin). Text offsets in the answer count code
// points. Stateless and thread-safe; never throws on any text, rules or
// report (a report that is an error object gives no fields).
#pragma once

#include <string>
#include <string_view>

#include "app/services/text_positions.h"
#include "app/utils/json.h"

namespace norvex {

// The explanation of `report` (validate_text(text, rules)):
//   {"positions_known": bool,
//    "pages": [{"page", "width", "height", "text_begin", "text_end"}],
//    "tables": [{"page", "number", "box", "text_begin", "text_end",
//                "cells": [{"row", "column", "box"}]}],
//    "fields": [{"field_name", "display_name", "value", "found", "problem",
//                "label", "label_area", "value_area", "places", "nearest",
//                "reason", "checks"}],
//    "checks": [{"check", "index", "result", "problem", "area", "reason"}]}
// An area is {"page", "boxes"} or null where the text has no known place.
Json explain_report(std::string_view text, const TextPositions& positions, const Json& rules,
                    const Json& report);

// The stretch of `text` that reads most like `wanted` (ignoring case, by
// the fewest characters added, dropped or changed), widened to whole words:
// its byte offsets, or nothing when no stretch comes within a third of
// `wanted`'s length. For the "nearest text" of a label that is not found.
struct NearMatch {
  std::size_t begin = 0, end = 0;  // bytes
  std::size_t distance = 0;        // characters changed
};
std::optional<NearMatch> nearest_text(std::string_view text, std::string_view wanted);

}  // namespace norvex
