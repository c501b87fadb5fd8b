// Field extraction: the value of one named field pulled out of a document's
// whole text, found after a look-for label (seven patterns, first / last /
// all occurrences) or between a start and an end marker, optionally narrowed
// to one column of a table row using the "[TABLE_n]" blocks that text
// extraction writes (the label's own row of a block when it has one, its
// header rows otherwise). The rule engine (validator) decides which fields
// to extract and checks their values; this module only finds them.
//
// Every result is a string; the empty string means not found. Nothing here
// throws on any text or label. Positions count code points; a text that is
// not valid UTF-8 is read with U+FFFD for each bad sequence. Patterns embed
// the label or markers (escaped literally) and are built per call; the
// table-block pattern is compiled once and shared. Stateless, thread-safe.
//
// Log lines (INFO unless said): extract_field on "NorvexValidator",
// extract_column_from_value on "NorvexExtractor", the marker warnings of
// extract_between_markers (WARNING) on "extractor".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services/regex.h"

namespace norvex {

// What to extract. A strategy is "first", "last" or "all" ("between" is
// decided by the markers); any other text acts as "first".
struct FieldLookup {
  std::string_view field_name;
  std::string_view strategy = "first";
  std::string_view look_for;               // empty: search for the field name
  std::optional<std::string_view> column;  // nothing: no selector ("None" in log lines)
  std::string_view start_marker;           // both markers non-empty: between markers
  std::string_view end_marker;             // "[newline]" stands for a line break
  // The label also matches as OCR may have read it (ocr_match.h): for the
  // text of OCR pages, once the exact label found nothing.
  bool ocr_tolerant = false;
};

// The field's value, or "" when the text is empty or nothing is found.
// Between markers when both markers are non-empty (no column selection
// then); otherwise by the look-for text (or the field name), the strategy
// applied, then the column selector when one is given. When the label
// begins a cell of a row of a "[TABLE_n]" block, the column is chosen in
// that row (see FieldValue::column_step).
std::string extract_field(std::string_view text, const FieldLookup& lookup);
// The same for a text the caller has already checked with is_strict_utf8
// (`known_valid`: it must then be valid UTF-8), which is not checked again.
std::string extract_field(std::string_view text, const FieldLookup& lookup, SubjectUtf8 utf8);

// A field's value and, when a column selector chose among the columns, the
// step that chose, in words for the extraction log:
//   "table row"                  the cell under the header cell that names the
//                                column, in the table row the label begins;
//   "table row, " + a step below the step, on the rest of that row after the
//                                label's cell, when the header names no such
//                                column or the selector is no name;
//   "one column"                 the value has one column and is kept whole;
//   "first column", "last column", "all columns", "column number",
//   "column number out of range" the selector's own word or number;
//   "table header"               the column of the first table header naming it;
//   "year keyword", "month keyword", "default second column",
//   "default first column"       the fallbacks on the selector's words.
// Empty when no column selection ran (no selector, markers, nothing found).
struct FieldValue {
  std::string value;
  std::string column_step;
};
FieldValue extract_field_value(std::string_view text, const FieldLookup& lookup,
                               SubjectUtf8 utf8 = SubjectUtf8::check);

// Every value between `start_marker` and the nearest following `end_marker`
// (case-insensitive, across lines), each trimmed and with white-space runs
// turned into one space; empty values dropped. "last": the last, "all": all
// joined by "\n", otherwise the first; "" when there is none. Warns when a
// marker does not occur in the text exactly as written.
std::string extract_between_markers(std::string_view text, std::string_view start_marker,
                                    std::string_view end_marker,
                                    std::string_view strategy = "first");

// One found value of a look-for label: the code-point position where the
// match begins (the label, or the "(+)" sign before it) and the cleaned value.
struct LookForMatch {
  std::size_t position = 0;
  std::string value;
  bool operator==(const LookForMatch&) const = default;
};
// Every value found after `search_term` by the seven look-for patterns, one
// per start position (the first pattern to give a non-empty value there
// wins), sorted by position. Empty for an empty text or term.
std::vector<LookForMatch> extract_with_lookfor(std::string_view text, std::string_view search_term);

// Where one look-for value stands in the text, in byte offsets: the match's
// start (the label, or the "(+)" sign before it), the label, and the value
// as the pattern captured it (trimmed, before cleaning); `value` is the
// cleaned value extract_with_lookfor gives.
struct LookForPlace {
  std::size_t begin = 0;
  std::size_t label_begin = 0, label_end = 0;
  std::size_t value_begin = 0, value_end = 0;
  std::string value;
};
// extract_with_lookfor's values with their places, sorted by `begin`. The
// text must be valid UTF-8 (is_strict_utf8).
std::vector<LookForPlace> find_lookfor_places(std::string_view text, std::string_view search_term);

// "" for no values; "last" the last, "all" all joined by "\n", otherwise the
// first.
std::string apply_extraction_strategy(const std::vector<std::string>& values,
                                      std::string_view strategy = "first");

// One column of a value that spans a table row: split at runs of two or
// more white-space characters, else at single white space with currency
// signs kept with their amounts; then chosen by "first" / "last" / "all",
// a 1-based number, a header cell of the first "[TABLE_n]" block of
// `full_text` that has one, or the selector's words (year -> last column,
// month -> second), else the second of three or more columns or the first.
// The value unchanged when the selector or value is empty or there is only
// one column.
std::string extract_column_from_value(std::string_view value,
                                      std::optional<std::string_view> column,
                                      std::string_view full_text);

// extract_column_from_value's result and the step that chose it (one of
// FieldValue::column_step's words without "table row"; "no column" when the
// selector or the value is empty).
struct ColumnChoice {
  std::string value;
  std::string_view step;
};
ColumnChoice choose_column(std::string_view value, std::optional<std::string_view> column,
                           std::string_view full_text);

}  // namespace norvex
