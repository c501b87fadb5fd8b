// The batch's result table: one row per report entry, as an ordered JSON
// object from column name to value, with the table's own signature,
// digital-signature, date, text and page-count columns and the extracted
// fields; then the splitting of rows whose cells hold several lines.
//
// The detectors here are the table's own; the rule engine's document checks
// (app/services/validator.h) feed the validation report and stay separate.
// Every function is thread-safe. Logs to the logger "worker_tasks".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services/parser.h"
#include "app/services/verdict.h"
#include "app/utils/json.h"

namespace norvex {

// What the batch's rules ask of the table.
struct TableSettings {
  bool signature_check = false;
  bool date_check = false;
  std::optional<Json> must_contain;      // a text rule object {text, case_sensitive}
  std::optional<Json> must_not_contain;  // likewise
  std::optional<Json> page_count;        // {operator, value}
  // The rules, when they ask for a verdict (app/services/verdict.h): each row
  // then has the columns "Verdict" and "Failed Rules" after "Status".
  std::shared_ptr<const Json> verdict_rules;
  // How much each of the table's own checks counts in the verdict.
  Severity signature_severity = Severity::error;
  Severity date_severity = Severity::error;
  Severity must_contain_severity = Severity::error;
  Severity must_not_contain_severity = Severity::error;
  Severity page_count_severity = Severity::error;
  bool ocr = false;  // the rules ask for OCR: the "OCR Pages" column
};
// The column beside an extracted field's that holds its normalised value
// (the report's "normalised": a number, or an ISO date as text): "Total" and
// "Total - Normalised".
inline constexpr std::string_view kNormalisedSuffix = " - Normalised";

// Reads `validations` (and the top-level validate_* flags) of a rules
// document; a non-object gives no checks. A must-(not-)contain rule given as a
// text stands for {"text": it}; one given as an array, for its first element.
// A page-count rule that is no object stands for {"value": it}. The rules'
// member "ocr" set (read_ocr_options) adds the "OCR Pages" column.
TableSettings read_table_settings(const Json& rules);

// The "OCR Pages" cell: each page read by OCR with the mean confidence of its
// words, "1 (96%), 2 (no text)"; "" when no page was read by OCR.
std::string ocr_pages_cell(const OcrText& ocr);

// Column names built from a rule: `Contains "{text}"{case_info}`,
// `Does NOT Contain "{text}"{case_info}`, "Page Count ({op_text} {value})".
std::string must_contain_column(const Json& rule);
std::string must_not_contain_column(const Json& rule);
std::string page_count_column(const Json& rule);

// The columns of a table of rows: every key of every row in the order the
// keys first appear (the first row's, then each later row's new keys), without
// "validation_report". A row that fails early (a damaged PDF) lacks the
// extracted fields, so no single row's keys serve.
std::vector<std::string> result_columns(const std::vector<Json>& rows);

// Each row whose text cells hold line feeds becomes as many rows as its
// longest such cell has lines; every other cell is repeated. The row's own
// texts (snippets, details, errors) never hold one: their line breaks are
// written as spaces, so only a field with several values splits a row.
std::vector<Json> split_multiline_rows(std::vector<Json> rows);

// The table as the batch run keeps it: each row's cells without its
// "validation_report" member, and beside them the reports, one shared by the
// rows a multi-line row was split into rather than a copy in each. The CSV,
// the workbook and the summary read `rows` (they leave the report out);
// report.json and the extraction log put each report back in its place.
struct TableReport {
  std::shared_ptr<const Json> value;  // null: the row has no "validation_report"
  std::size_t at = 0;                 // its place among the row's members
};
// One document (one report entry) of the table: how many consecutive rows it
// has, and for a row that was split, the row as it was before.
struct TableDocument {
  std::size_t rows = 1;
  std::shared_ptr<const Json> unsplit;  // null: its one row is the row itself
};
struct ResultTable {
  bool verdicts = false;  // the rows have the columns "Verdict" and "Failed Rules"
  std::vector<Json> rows;
  std::vector<TableReport> reports;      // one per row
  std::vector<TableDocument> documents;  // one per document, in the rows' order
};

// Each document's row, in order: the row before its split, or its one row.
// Rows that no document covers count as a document each. The pointers are
// into `table`.
std::vector<const Json*> document_rows(const ResultTable& table);

// Appends the row of one report entry to `table`, its report shared instead
// of copied: `entry` holds the filename (and the error, if any), `report` is
// the entry's report (null for an error entry, whose row shows an empty one).
// `content` and `text` are those of the entry's own document (both empty for
// an archive that failed). The row holds the table's own columns (below) and
// the report's extractions; with a verdict, "Verdict" is "Fail" for a
// document that could not be read or is a scan, otherwise the verdict of the
// table's checks that failed and of the rules the report shows as failed,
// which "Failed Rules" lists in one line.
//
// The table's own checks: "Signed" is "Yes" for the first keyword of
// "signature", "signed by", "/s/", "signatory", "electronically signed",
// "signed:", "/sig/" (in that order) in the lower-cased text, its snippet in
// "Signature Details"; "Digital Signed" is "Yes" for a signature field or
// annotation that holds a value, "Error" for content that is no readable
// PDF; "Dated" is "Yes" with the first date matched in "Date Found"; the
// must-contain column is "Yes" or "No", the must-not-contain one "Fail" or
// "Pass", each with the text found and its surroundings; the page-count
// column is "Pass" or "Fail" with the count in "Actual Page Count", "Error"
// ("Could not count pages: " + the first 50 characters of the failure) or
// "Unknown" ("0") for empty content or an empty rule.
// `known`, when given, is the content's structure as read_pdf_structure gives
// it with the answers `settings` ask for (check_pdf's, read while the content
// was checked); without it the content is opened here. `ocr`, when given,
// tells which parts of `text` OCR read: the must-contain rule then also
// matches there as OCR may have misread it, and the "OCR Pages" column (with
// settings.ocr) names the pages.
void add_result_row(ResultTable& table, const Json& entry, std::shared_ptr<const Json> report,
                    std::string_view content, std::string_view text, const TableSettings& settings,
                    const PdfStructure* known = nullptr, const OcrText* ocr = nullptr);

// split_multiline_rows for a table whose rows are each one document: the
// parts of a row share its report, and the document keeps its unsplit row.
ResultTable split_multiline_rows(ResultTable table);

// Appends `part`'s rows, reports and documents to `table`.
void append_table(ResultTable& table, ResultTable part);

// Rows as single mappings (their "validation_report" among their members) as
// a table, each row one document.
ResultTable result_table_of(std::vector<Json> rows);

}  // namespace norvex
