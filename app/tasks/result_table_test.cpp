/*
 * Exercises the result table through its public functions and pins exact cell texts, snippet
 * widths and column order, so a change to any of these shows up here. A report entry, a document's
 * bytes, its text and the settings go through table_of into add_result_row. The small *_cells
 * helpers then switch on one check and pick its result and detail out of the row, while row_of
 * takes the table on through report_json_text and parses the JSON back. Later tests split rows at
 * line feeds, put the shared reports back in place and compare rows built with and without a
 * structure read beforehand. The tests share no mutable state.
 */
#include "app/tasks/result_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "app/services/parser.h"
#include "app/tasks/result_files.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

using testing::read_fixture;

// Gives the keys in the order the JSON object holds them, so comparing this list checks the order
// of the columns as well as their names.
std::vector<std::string> keys_of(const Json& row) {
  std::vector<std::string> out;
  for (const auto& [k, v] : row.items()) out.push_back(k);
  return out;
}

// The table of one report entry as the batch run builds it: `entry` holds
// the filename (and the error, if any) and, under "report", its report.
ResultTable table_of(const Json& entry, std::string_view content, std::string_view text,
                     const TableSettings& settings) {
  // Works on a copy, because "report" is taken out of the cells and the caller's entry must stay
  // whole.
  Json cells = entry;
  // Stays null for an entry without "report", which is how add_result_row is told that there is no
  // report.
  std::shared_ptr<const Json> report;
  if (entry.contains("report")) {
    report = std::make_shared<const Json>(entry["report"]);
    cells.erase("report");
  }
  ResultTable table;
  add_result_row(table, cells, std::move(report), content, text, settings);
  return table;
}

// That entry's row as report.json holds it: its cells with the report in its
// place.
Json row_of(const Json& entry, std::string_view content, std::string_view text,
            const TableSettings& settings) {
  // Goes the long way round, through the text of report.json, so the row compared is the one a
  // reader of that file gets, with "validation_report" back among its members.
  const ResultTable table = table_of(entry, content, text, settings);
  return Json::parse(report_json_text(table, 1, 1, TimePoint{}))["results"].at(0);
}

// One check's cells in the row of a document: its result and its detail
// ("" when the row has no detail cell).
using Cells = std::pair<std::string, std::string>;
// Builds a one-document table and reads two of its cells. The result column has to exist, since
// at() throws without it. The detail column may be missing, because a check that found nothing
// writes no such cell, and that case is returned as "".
Cells check_cells(std::string_view content, std::string_view text, const TableSettings& settings,
                  const std::string& result, const std::string& detail) {
  const Json row = table_of(Json{{"filename", "a.pdf"}}, content, text, settings).rows.at(0);
  return {row.at(result).get<std::string>(),
          row.contains(detail) ? row[detail].get<std::string>() : std::string()};
}

// This one flag brings both the "Signed" and the "Digital Signed" columns, so the two helpers
// below share it and differ in the input they leave empty.
TableSettings signature_check() {
  TableSettings s;
  s.signature_check = true;
  return s;
}

// The content is empty, so "Digital Signed" in the same row is "Error"; that cell is not looked at
// here.
Cells signed_cells(std::string_view text) {
  return check_cells("", text, signature_check(), "Signed", "Signature Details");
}

Cells digital_signature_cells(std::string_view content) {
  return check_cells(content, "", signature_check(), "Digital Signed", "Digital Signature Details");
}

Cells dated_cells(std::string_view text) {
  TableSettings s;
  s.date_check = true;
  return check_cells("", text, s, "Dated", "Date Found");
}

// Takes the column's name from the rule through must_contain_column, as the name holds the
// searched text; the snippet's column is that name with " - Found" added.
Cells must_contain_cells(std::string_view text, const Json& rule) {
  TableSettings s;
  s.must_contain = rule;
  const std::string column = must_contain_column(rule);
  return check_cells("", text, s, column, column + " - Found");
}

// The counterpart of must_contain_cells, where finding the text gives "Fail" and not finding it
// gives "Pass".
Cells must_not_contain_cells(std::string_view text, const Json& rule) {
  TableSettings s;
  s.must_not_contain = rule;
  const std::string column = must_not_contain_column(rule);
  return check_cells("", text, s, column, column + " - Found");
}

// The second cell is the page count as text, or the failure message when the result is "Error".
Cells page_count_cells(std::string_view content, const Json& rule) {
  TableSettings s;
  s.page_count = rule;
  return check_cells(content, "", s, page_count_column(rule), "Actual Page Count");
}

// The snippet starts 10 characters before the keyword that won. "Signature" stands at offset 27 of
// the first text, so the snippet starts at 17, with "the form;". The search ignores case, but the
// snippet keeps the text's own letters.
TEST(DetectSigned, TheFirstKeywordOfTheListWinsWhereverItStands) {
  // "signed by" comes first in the text, "signature" first in the list.
  EXPECT_EQ(signed_cells("Signed by Ann on the form; Signature: Ann Smith"),
            (Cells{"Yes", "the form; Signature: Ann Smith"}));
  // The keyword stands at offset 12, so the 10 characters before it reach back to offset 2, just
  // past the two leading blanks.
  EXPECT_EQ(signed_cells("  Approved. Electronically signed, 2024"),
            (Cells{"Yes", "Approved. Electronically signed, 2024"}));
  EXPECT_EQ(signed_cells("Nothing to see here"), (Cells{"No", ""}));
  EXPECT_EQ(signed_cells(""), (Cells{"No", ""}));
}

// The 50 characters after are counted from the keyword's start, not its end. "/s/" starts at
// offset 2, so the snippet ends at offset 52: 6 characters of "x /s/ " and 46 of the 200 y's.
TEST(DetectSigned, CutsTheSnippetToOneHundredCharacters) {
  const std::string text = "x /s/ " + std::string(200, 'y');
  const Cells d = signed_cells(text);
  EXPECT_EQ(d.first, "Yes");
  // From the text's start (2 before the keyword) to 50 after it.
  EXPECT_EQ(d.second, "x /s/ " + std::string(46, 'y'));
}

TEST(DetectDated, TakesTheFirstMatchInTheText) {
  struct Case {
    const char* why;
    const char* text;
    Cells expected;
  };
  // The date is returned as the text writes it, neither normalised nor changed in case, and
  // without the full stop that follows it. In "x12/01/2024" the letter and the digit are both word
  // characters, so no word boundary lies between them and the date is not taken.
  const Case cases[] = {
      {"day, month name, year", "Issued 12 March 2024.", {"Yes", "12 March 2024"}},
      {"case does not matter", "ISSUED 1ST MAR 24", {"Yes", "1ST MAR 24"}},
      {"month name, day with suffix and comma", "on March 12th, 2024", {"Yes", "March 12th, 2024"}},
      {"leftmost in the text, not first alternative",
       "due 2024-03-01 or 12/01/2024",
       {"Yes", "2024-03-01"}},
      {"numbers with slashes", "date: 12/01/2024", {"Yes", "12/01/2024"}},
      {"dots are no separator here", "on 1.2.2024", {"No", ""}},
      {"'of' is not taken between day and month", "the 3rd of March", {"No", ""}},
      {"a date glued to a word has no boundary", "x12/01/2024", {"No", ""}},
      {"empty text", "", {"No", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(dated_cells(c.text), c.expected);
  }
}

// Runs each rule over the same text as a must-contain and as a must-not-contain rule: the results
// are opposites, and the snippets have to be the same.
TEST(CheckMustContain, FindsTheTextWithItsSurroundings) {
  const std::string text = "Invoice number 7. The total due is 42.00 EUR, payable now.";
  struct Case {
    const char* why;
    Json rule;
    Cells contains;
    Cells not_contains;
  };
  // Unlike the signature snippet, this one reaches 20 characters past the end of the match. "total
  // due" covers offsets 22 to 31, so the snippet runs from 2 to 51. "EUR" starts at 41, so its
  // snippet would start at 21, which is a blank and is trimmed; its end is held at the end of the
  // text. An empty search text needs its own rule, since a plain substring search would find it in
  // any text.
  const Case cases[] = {
      {"case-insensitive by default: 20 characters either side",
       Json{{"text", "TOTAL DUE"}},
       {"Yes", "voice number 7. The total due is 42.00 EUR, payab"},
       {"Fail", "voice number 7. The total due is 42.00 EUR, payab"}},
      {"case-sensitive needs the same case",
       Json{{"text", "TOTAL DUE"}, {"case_sensitive", true}},
       {"No", ""},
       {"Pass", ""}},
      {"case-sensitive and found",
       Json{{"text", "EUR"}, {"case_sensitive", true}},
       {"Yes", "total due is 42.00 EUR, payable now."},
       {"Fail", "total due is 42.00 EUR, payable now."}},
      {"an empty search text finds nothing", Json{{"text", ""}}, {"No", ""}, {"Pass", ""}},
      {"an empty rule finds nothing", Json::object(), {"No", ""}, {"Pass", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(must_contain_cells(text, c.rule), c.contains);
    EXPECT_EQ(must_not_contain_cells(text, c.rule), c.not_contains);
  }
  // An empty document text still gets its column, with "No" and no snippet.
  EXPECT_EQ(must_contain_cells("", Json{{"text", "x"}}), (Cells{"No", ""}));
}

TEST(CheckPageCount, ComparesThePageCountWithTheRule) {
  const std::string two_pages = read_fixture("batch/two_pages.pdf");
  struct Case {
    const char* why;
    std::string content;
    Json rule;
    Cells expected;
  };
  // "!=" is not evaluated: 2 != 1 holds, yet the result is "Fail". The value 2.9 becomes 2, and 2
  // <= 2 passes. A value that is no number gives "Error" even though the PDF itself can be
  // counted, and its message has 27 characters, so the cut at 50 leaves it whole.
  const Case cases[] = {
      {"at least 3 of 2 pages, value as text",
       two_pages,
       Json{{"operator", ">="}, {"value", "3"}},
       {"Fail", "2"}},
      {"text with blanks around the number",
       two_pages,
       Json{{"operator", "=="}, {"value", " 2 "}},
       {"Pass", "2"}},
      {"an absent operator means ==", two_pages, Json{{"value", 2}}, {"Pass", "2"}},
      {"a real is truncated toward zero",
       two_pages,
       Json{{"operator", "<="}, {"value", 2.9}},
       {"Pass", "2"}},
      {"another operator fails", two_pages, Json{{"operator", "!="}, {"value", 1}}, {"Fail", "2"}},
      {"a value that is no number",
       two_pages,
       Json{{"operator", ">="}, {"value", "three"}},
       {"Error", "Could not count pages: not a whole number: 'three'"}},
      {"empty content", "", Json{{"value", 1}}, {"Unknown", "0"}},
      {"an empty rule", two_pages, Json::object(), {"Unknown", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(page_count_cells(c.content, c.rule), c.expected);
  }
  // The message of a failed opening is not pinned, just its prefix and its length. rfind with
  // position 0 tests for a prefix, as it can match at the very start alone. The prefix has 23
  // characters, so the whole cell has at most 73.
  const Cells broken = page_count_cells("not a pdf at all", Json{{"value", 1}});
  EXPECT_EQ(broken.first, "Error");
  EXPECT_EQ(broken.second.rfind("Could not count pages: ", 0), 0u) << broken.second;
  EXPECT_LE(broken.second.size(), std::string("Could not count pages: ").size() + 50);
}

TEST(DetectDigitalSignature, CountsOnlySignatureFieldsThatHoldAValue) {
  struct Case {
    const char* why;
    const char* fixture;
    Cells expected;
  };
  // The detail tells which way the signature was found, through a form field or through a page's
  // annotation. An empty signature field gives the same cells as a document without a field.
  const Case cases[] = {
      {"a signed /Sig field", "pdf/sig_field_signed.pdf", {"Yes", "Digital signature field found"}},
      {"a page widget holding a signature",
       "pdf/sig_widget_signed.pdf",
       {"Yes", "Digital signature annotation found"}},
      {"an empty field waiting to be signed is no signature",
       "pdf/sig_field_unsigned.pdf",
       {"No", ""}},
      {"a text document", "batch/alpha.pdf", {"No", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(digital_signature_cells(read_fixture(c.fixture)), c.expected);
  }
  // Empty content is an "Error" here, while the page-count column calls it "Unknown". The wording
  // of the detail is left open; it just must not be empty.
  for (const char* bad : {"", "not a pdf"}) {
    const Cells d = digital_signature_cells(bad);
    EXPECT_EQ(d.first, "Error");
    EXPECT_FALSE(d.second.empty());
  }
}

// A rule without "case_sensitive" gets no suffix, although its search ignores case. An empty
// page-count rule reads as "exactly 0", from the default operator and the value 0. An operator
// without a wording of its own is written as it stands, and 2.0 keeps its decimal in the name even
// though the comparison truncates a real.
TEST(ColumnNames, AreBuiltFromTheRules) {
  EXPECT_EQ(must_contain_column(Json{{"text", "Total due"}, {"case_sensitive", true}}),
            "Contains \"Total due\" (case-sensitive)");
  EXPECT_EQ(must_not_contain_column(Json{{"text", "DRAFT"}}), "Does NOT Contain \"DRAFT\"");
  EXPECT_EQ(must_contain_column(Json::object()), "Contains \"\"");
  EXPECT_EQ(page_count_column(Json{{"operator", ">="}, {"value", "3"}}), "Page Count (at least 3)");
  EXPECT_EQ(page_count_column(Json{{"operator", "<="}, {"value", 5}}), "Page Count (at most 5)");
  EXPECT_EQ(page_count_column(Json::object()), "Page Count (exactly 0)");
  EXPECT_EQ(page_count_column(Json{{"operator", "!="}, {"value", 2.0}}), "Page Count (!= 2.0)");
}

TEST(ReadTableSettings, ReadsTheValidationsAndTheTopLevelFlags) {
  // The document is an array, so the "signed" inside its element must not switch on a check.
  const TableSettings none = read_table_settings(Json::parse(R"([{"signed": true}])"));
  EXPECT_FALSE(none.signature_check || none.date_check || none.must_contain || none.page_count);

  // One flag stands for both checks, and the number 1 counts as set.
  const TableSettings both =
      read_table_settings(Json::parse(R"({"validations": {"signed_and_dated": 1}})"));
  EXPECT_TRUE(both.signature_check && both.date_check);

  // A "validations" member that is no object is passed over without losing the top-level flags
  // beside it.
  const TableSettings top = read_table_settings(Json::parse(
      R"({"validate_dated": true, "validations": "ignored", "must_contain": "top level"})"));
  EXPECT_TRUE(top.date_check);
  EXPECT_FALSE(top.signature_check);
  EXPECT_FALSE(top.must_contain);  // the top-level member is not the table's

  // A rule given as text comes back with "case_sensitive" written out as false, while the first
  // element of an array is taken as it is, with nothing added. The second element, "x", is
  // dropped.
  const TableSettings forms = read_table_settings(Json::parse(R"({"validations": {
      "signed": false, "must_contain": "Total", "must_not_contain": [{"text": "DRAFT"}, "x"],
      "page_count": 2}})"));
  EXPECT_FALSE(forms.signature_check);
  EXPECT_EQ(*forms.must_contain, (Json{{"text", "Total"}, {"case_sensitive", false}}));
  EXPECT_EQ(*forms.must_not_contain, (Json{{"text", "DRAFT"}}));
  EXPECT_EQ(*forms.page_count, (Json{{"value", 2}}));
}

// Switches on all five checks. Both text rules search for "pdf", so their columns must give
// opposite answers in each row, and tests below spell out the column names that follow from these
// rules.
TableSettings every_check() {
  return read_table_settings(Json::parse(R"({"validations": {
      "signed": true, "dated": true,
      "must_contain": {"text": "pdf"}, "must_not_contain": {"text": "pdf"},
      "page_count": {"operator": ">=", "value": 1}}})"));
}

TEST(ResultRow, AFailedArchiveHasNoContentAndNoText) {
  const Json entry = {{"filename", "batch.zip"}, {"error", "failed to extract zip"}};
  const Json row = row_of(entry, "", "", every_check());
  // Checks that found nothing have no detail column: "Signature Details", "Date Found" and the two
  // " - Found" columns are absent. "Digital Signature Details" is there because that check ended
  // in "Error". For a failed entry "Error Details" comes last.
  EXPECT_EQ(keys_of(row), (std::vector<std::string>{
                              "Filename", "Status", "validation_report", "Signature Type", "Signed",
                              "Digital Signed", "Digital Signature Details", "Dated",
                              "Contains \"pdf\"", "Does NOT Contain \"pdf\"",
                              "Page Count (at least 1)", "Actual Page Count", "Error Details"}));
  EXPECT_EQ(row["Status"], "Error");
  EXPECT_EQ(row["validation_report"], Json::object());
  EXPECT_EQ(row["Signature Type"], "None");
  EXPECT_EQ(row["Signed"], "No");
  EXPECT_EQ(row["Digital Signed"], "Error");
  EXPECT_EQ(row["Dated"], "No");
  EXPECT_EQ(row["Contains \"pdf\""], "No");
  EXPECT_EQ(row["Does NOT Contain \"pdf\""], "Pass");
  EXPECT_EQ(row["Page Count (at least 1)"], "Unknown");
  EXPECT_EQ(row["Actual Page Count"], "0");
  EXPECT_EQ(row["Error Details"], "failed to extract zip");
}

// The placeholder is searched like any other text, and it contains "pdf". The match covers offsets
// 8 to 11, so the snippet starts at the text's beginning and ends at 31. The content is not empty,
// which makes the page count "Error" and not "Unknown".
TEST(ResultRow, AnInvalidDocumentIsCheckedOverItsPlaceholderText) {
  const Json entry = {{"filename", "notes.pdf"}, {"error", "invalid or corrupted pdf"}};
  const Json row =
      row_of(entry, "plain text, no PDF", std::string(kNoTextPlaceholder), every_check());
  EXPECT_EQ(row["Status"], "Error");
  EXPECT_EQ(row["Contains \"pdf\""], "Yes");
  EXPECT_EQ(row["Contains \"pdf\" - Found"], "[binary-pdf-content-no-text-ext");
  EXPECT_EQ(row["Does NOT Contain \"pdf\""], "Fail");
  EXPECT_EQ(row["Does NOT Contain \"pdf\" - Found"], "[binary-pdf-content-no-text-ext");
  EXPECT_EQ(row["Page Count (at least 1)"], "Error");
  EXPECT_EQ(keys_of(row).back(), "Error Details");
  EXPECT_EQ(row["Error Details"], "invalid or corrupted pdf");
}

// The notice that stands in for the text is replaced by an empty text before the text checks run,
// so its own wording can't count as a match. The checks that read the PDF itself still get the
// content.
TEST(ResultRow, AScannedDocumentGetsEmptyTextForTheTextDetectors) {
  const Json report = {{"summary", {{"length", 10}}}, {"extractions", Json::object()}};
  const Json entry = {{"filename", "scan.pdf"}, {"report", report}};
  const Json row = row_of(entry, read_fixture("pdf/sig_field_signed.pdf"),
                          std::string(kScannedNotice), every_check());
  EXPECT_EQ(row["Status"], "Scanned PDF");
  // For a scan "Error Details" follows "validation_report" directly, ahead of the checks' columns,
  // while a failed entry has it at the end.
  EXPECT_EQ(keys_of(row)[3], "Error Details");
  EXPECT_EQ(row["Error Details"],
            "This PDF appears to be a scan or image. Please use digitally-generated PDFs with "
            "selectable text.");
  EXPECT_EQ(row["validation_report"], report);
  EXPECT_EQ(row["Signed"], "No");
  EXPECT_EQ(row["Dated"], "No");
  EXPECT_EQ(row["Contains \"pdf\""], "No");
  EXPECT_EQ(row["Does NOT Contain \"pdf\""], "Pass");
  // The content is still read.
  EXPECT_EQ(row["Signature Type"], "Digital");
  EXPECT_EQ(row["Digital Signed"], "Yes");
  EXPECT_EQ(row["Page Count (at least 1)"], "Pass");
}

// An extracted field named like one of the table's columns overwrites the value but keeps the
// column's place: "Status" stays second and now reads "paid". A field whose value is null still
// gets its column.
TEST(ResultRow, ExtractionsBecomeColumnsAndMayReplaceEarlierOnes) {
  const Json report = {{"extractions", {{"Total", "42.00"}, {"Status", "paid"}, {"Net", nullptr}}}};
  const Json entry = {{"filename", "a.pdf"}, {"report", report}};
  const TableSettings signature =
      read_table_settings(Json::parse(R"({"validations": {"signed": true}})"));
  const Json row =
      row_of(entry, read_fixture("pdf/sig_field_signed.pdf"), "Signed by Ann", signature);
  EXPECT_EQ(keys_of(row),
            (std::vector<std::string>{"Filename", "Status", "validation_report", "Signature Type",
                                      "Signed", "Signature Details", "Digital Signed",
                                      "Digital Signature Details", "Total", "Net"}));
  EXPECT_EQ(row["Status"], "paid");
  EXPECT_EQ(row["Signature Type"], "Text, Digital");
  EXPECT_EQ(row["Signature Details"], "Signed by Ann");
  EXPECT_TRUE(row["Net"].is_null());
}

TEST(ResultRow, ANormalisedValueStandsBesideItsField) {
  // "Note" has no entry under "normalised" and so gets no second column. "Due" has one that is
  // null, as 31 February is no date, and its column is there with a null cell.
  const Json report = Json::parse(R"({
      "extractions": {"Total": "1.234,56 €", "Note": "x", "Due": "31.02.2024"},
      "normalised": {"Total": 1234.56, "Due": null}})");
  const Json row = row_of({{"filename", "a.pdf"}, {"report", report}}, "", "", TableSettings{});
  EXPECT_EQ(keys_of(row),
            (std::vector<std::string>{"Filename", "Status", "validation_report", "Total",
                                      "Total - Normalised", "Note", "Due", "Due - Normalised"}));
  EXPECT_EQ(row["Total - Normalised"], 1234.56);
  EXPECT_TRUE(row["Due - Normalised"].is_null());
}

// The rows come to 3 + 2 + 1. "Items" has three lines, so "Qty" with two is filled up with "" in
// the third row. Lines are cut at the line feed alone, which leaves the carriage return in "1\r".
// A line feed at the end also starts a line, so "done\n" gives a second row with an empty "Note".
TEST(SplitMultilineRows, MakesOneRowPerLineAndRepeatsTheOtherCells) {
  Json row = Json::object();
  row["Filename"] = "a.pdf";
  row["Items"] = "pen\nink\npad";
  row["Qty"] = "1\r\n2";
  row["validation_report"] = Json{{"x", 1}};
  Json trailing = Json::object();
  trailing["Filename"] = "b.pdf";
  trailing["Note"] = "done\n";
  Json plain = Json::object();
  plain["Filename"] = "c.pdf";
  const std::vector<Json> out = split_multiline_rows({row, trailing, plain});
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0].dump(),
            R"({"Filename":"a.pdf","Items":"pen","Qty":"1\r","validation_report":{"x":1}})");
  EXPECT_EQ(out[1].dump(),
            R"({"Filename":"a.pdf","Items":"ink","Qty":"2","validation_report":{"x":1}})");
  EXPECT_EQ(out[2].dump(),
            R"({"Filename":"a.pdf","Items":"pad","Qty":"","validation_report":{"x":1}})");
  EXPECT_EQ(out[3].dump(), R"({"Filename":"b.pdf","Note":"done"})");
  EXPECT_EQ(out[4].dump(), R"({"Filename":"b.pdf","Note":""})");
  EXPECT_EQ(out[5].dump(), R"({"Filename":"c.pdf"})");
}

// The normalised values of a field of several values go one to a line, in
// step with the values.
TEST(SplitMultilineRows, GivesEachLineItsOwnNormalisedValue) {
  // The normalised array runs parallel to the field's lines: three lines, three elements, with
  // null where "1,2,3" gave no number. "Total" has a single value, so each of the three rows
  // repeats it together with its number.
  const Json report = Json::parse(R"({
      "extractions": {"Item": "1.234,56 €\n99,00 €\n1,2,3", "Total": "1.333,56"},
      "normalised": {"Item": [1234.56, 99, null], "Total": 1333.56}})");
  const Json row = row_of({{"filename", "a.pdf"}, {"report", report}}, "", "", TableSettings{});
  std::vector<Json> out = split_multiline_rows(std::vector<Json>{row});
  ASSERT_EQ(out.size(), 3u);
  // The report is repeated in each row here and would only lengthen the expected text.
  for (Json& r : out) r.erase("validation_report");
  EXPECT_EQ(out[0].dump(),
            R"({"Filename":"a.pdf","Status":"Success","Item":"1.234,56 €",)"
            R"("Item - Normalised":1234.56,"Total":"1.333,56","Total - Normalised":1333.56})");
  EXPECT_EQ(out[1]["Item"], "99,00 €");
  EXPECT_EQ(out[1]["Item - Normalised"], 99);
  EXPECT_EQ(out[2]["Item"], "1,2,3");
  EXPECT_TRUE(out[2]["Item - Normalised"].is_null());
  EXPECT_EQ(out[2]["Total - Normalised"], 1333.56);
}

// A letter's snippets span lines: they are context, one value each, and
// written on one line; only a field with several values splits the row, and
// the table keeps the document's row as it was before.
TEST(AddResultRow, SnippetsAreOneLineAndOnlyAFieldWithSeveralValuesSplitsTheRow) {
  // Mixes both kinds of line break, so the snippets below show that "\r\n" and "\n" each end up as
  // one space.
  const std::string text =
      "Dear Ms Smith,\r\nthank you for the order of 12 March\n2024.\n"
      "Yours sincerely,\nSignature\nAnn Smith";
  const TableSettings settings = read_table_settings(Json::parse(R"({"validations": {
      "signed": true, "dated": true, "must_contain": "sincerely",
      "must_not_contain": "Dear"}})"));
  const Json one_value = {{"extractions", {{"Ref", "A-1"}}}};
  const Json two_values = {{"extractions", {{"Ref", "A-1\nA-2"}}}};
  ResultTable table;
  for (const Json* report : {&one_value, &two_values}) {
    add_result_row(table, {{"filename", "letter.pdf"}}, std::make_shared<const Json>(*report), "",
                   text, settings);
  }
  // The error message holds a line feed too, which must become a space or this row would split in
  // two.
  add_result_row(table, {{"filename", "x.pdf"}, {"error", "processing error: bad\nthing"}}, nullptr,
                 "", "", TableSettings{});
  table = split_multiline_rows(std::move(table));

  // One row for the first letter, two for the letter with two "Ref" values, one for the failed
  // entry.
  ASSERT_EQ(table.rows.size(), 4u);
  const Json& row = table.rows[0];
  // Snippets are cut from the raw text and their breaks replaced afterwards. The 10 characters
  // before "Signature" are "incerely," and the line feed. After "Dear", the "\r\n" uses up two of
  // the 20 characters but shows as one space, so that snippet stops at "thank yo".
  EXPECT_EQ(row["Signature Details"], "incerely, Signature Ann Smith");
  EXPECT_EQ(row["Date Found"], "12 March 2024");
  EXPECT_EQ(row["Contains \"sincerely\" - Found"],
            "2 March 2024. Yours sincerely, Signature Ann Smit");
  EXPECT_EQ(row["Does NOT Contain \"Dear\" - Found"], "Dear Ms Smith, thank yo");
  EXPECT_EQ(table.rows[1]["Ref"], "A-1");
  EXPECT_EQ(table.rows[2]["Ref"], "A-2");
  EXPECT_EQ(table.rows[2]["Signature Details"], row["Signature Details"]);
  EXPECT_EQ(table.rows[3]["Error Details"], "processing error: bad thing");

  // Three documents: the split one keeps its row with both values.
  ASSERT_EQ(table.documents.size(), 3u);
  // The pointers lead into `table`, so it has to stay alive and unchanged while they are used.
  const std::vector<const Json*> documents = document_rows(table);
  ASSERT_EQ(documents.size(), 3u);
  // Compares addresses: a document that was not split is represented by its row in the table, not
  // by a copy. The last document is at row 3 because the split one takes up rows 1 and 2.
  EXPECT_EQ(documents[0], &table.rows[0]);
  EXPECT_EQ((*documents[1])["Ref"], "A-1\nA-2");
  EXPECT_EQ((*documents[1])["Signature Details"], row["Signature Details"]);
  EXPECT_EQ(documents[2], &table.rows[3]);
}

// A table row with its report put back in its place.
Json joined(const ResultTable& table, std::size_t i) {
  // `at` counts places among the row's remaining cells, so the report goes in just before the cell
  // with that number. The row must have a report, since its pointer is followed without a test.
  const TableReport& report = table.reports[i];
  Json row = Json::object();
  std::size_t k = 0;
  for (auto it = table.rows[i].begin(); it != table.rows[i].end(); ++it, ++k) {
    if (k == report.at) row["validation_report"] = *report.value;
    row[it.key()] = it.value();
  }
  // Covers a report that was the row's last member. With two cells and `at` 2 the loop ends at k =
  // 2 without having met that place.
  if (k <= report.at) row["validation_report"] = *report.value;
  return row;
}

// The table the batch run keeps gives, report put back, the very rows that
// report.json holds and their split; the split rows share one report.
TEST(AddResultRow, SplitsAsItsRowsWithTheirReportsSplitAndSharesTheReport) {
  const std::string pdf = read_fixture("pdf/sig_field_signed.pdf");
  const Json report = {{"summary", {{"length", 3}}},
                       {"extractions", {{"Items", "pen\nink"}, {"Net", nullptr}}}};
  const Json named_like_the_report = {{"extractions", {{"validation_report", "a field"}}}};
  struct Case {
    Json entry;
    std::optional<Json> report;
    std::string text;
  };
  // The first case splits through "Items" and not through its two-line text, the second has no
  // report, and in the third an extracted field takes the report's own name. That makes 2 + 1 + 1
  // rows.
  const Case cases[] = {
      {{{"filename", "a.pdf"}}, report, "Signed by Ann\nDate: 1/2/2024"},
      {{{"filename", "b.pdf"}, {"error", "invalid or corrupted pdf"}}, std::nullopt, ""},
      {{{"filename", "c.pdf"}}, named_like_the_report, "pdf"},
  };
  ResultTable table;
  std::vector<Json> rows;
  for (const Case& c : cases) {
    Json entry = c.entry;
    if (c.report) entry["report"] = *c.report;
    rows.push_back(row_of(entry, pdf, c.text, every_check()));
    add_result_row(table, c.entry, c.report ? std::make_shared<const Json>(*c.report) : nullptr,
                   pdf, c.text, every_check());
  }
  // The two overloads must agree: one splits plain rows that carry their reports, the other splits
  // the table that keeps the reports beside the rows.
  const std::vector<Json> split = split_multiline_rows(rows);
  table = split_multiline_rows(std::move(table));
  ASSERT_EQ(table.rows.size(), split.size());
  ASSERT_EQ(split.size(), 4u);
  for (std::size_t i = 0; i < split.size(); ++i) EXPECT_EQ(joined(table, i), split[i]) << i;
  // Compares the pointers and not the contents, so two equal copies of the report would fail.
  EXPECT_EQ(table.reports[0].value, table.reports[1].value);
  // The field called "validation_report" took the place of the report, so its text is found in
  // `reports` and not among the cells.
  EXPECT_FALSE(table.rows[3].contains("validation_report"));
  EXPECT_EQ(*table.reports[3].value, "a field");
}

TEST(AddResultRow, TheStructureReadWhileCheckingGivesTheRowOfAFreshReading) {
  // Leaves the signature check off, so the structure is also tried when it was read without an
  // answer about signatures.
  const TableSettings pages_only = read_table_settings(
      Json::parse(R"({"validations": {"page_count": {"operator": "==", "value": 2}}})"));
  const char* fixtures[] = {"pdf/sig_field_signed.pdf",   "pdf/sig_widget_signed.pdf",
                            "pdf/sig_field_unsigned.pdf", "pdf/sig_field_null_value.pdf",
                            "pdf/broken_xref.pdf",        "pdf/page_tree_loop.pdf",
                            "batch/two_pages.pdf",        "batch/alpha.pdf"};
  const Json entry = {{"filename", "a.pdf"}};
  for (const char* fixture : fixtures) {
    const std::string pdf = read_fixture(fixture);
    for (const TableSettings& settings : {every_check(), pages_only}) {
      SCOPED_TRACE(fixture);
      // The check must be asked for the same answers that the settings need, because the row built
      // from its structure relies on them.
      const PdfCheck check = check_pdf(pdf, {.signature = settings.signature_check});
      ASSERT_TRUE(check.valid);  // each fixture opens, the damaged ones repaired
      // Has to hold before the structure is dereferenced below. The pointer handed to
      // add_result_row leads into `check`, which outlives the call.
      ASSERT_TRUE(check.structure);
      ResultTable fresh, known;
      add_result_row(fresh, entry, nullptr, pdf, "Signed by Ann", settings);
      add_result_row(known, entry, nullptr, pdf, "Signed by Ann", settings, &*check.structure);
      EXPECT_EQ(known.rows, fresh.rows);
    }
  }
  // Content that can't be opened yields no structure, not even when it starts with a PDF header.
  // There is then nothing to hand over as `known`, and add_result_row has to open the content
  // itself.
  for (const char* bad : {"", "not a pdf", "%PDF-1.4 and nothing else"}) {
    const PdfCheck check = check_pdf(bad, {.signature = true});
    EXPECT_FALSE(check.valid);
    EXPECT_FALSE(check.structure);
  }
}

}  // namespace
}  // namespace norvex
