/*
 * Holds the CSV table, the JSON report and the extraction log to exact expected texts, built from
 * rows made in memory. The cases start from two_rows() or a small row of their own, turn the rows
 * into a ResultTable with result_table_of, let split_multiline_rows break up multi-line cells
 * where that matters, and pass a fixed time so that the output repeats. One case joins texts made
 * from parts of a table and compares them with the text of the whole; the last writes a real file
 * in a temporary folder.
 */
#include "app/tasks/result_files.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/test_support.h"

namespace norvex {
namespace {

using namespace std::chrono_literals;

// 2024-03-01 12:00:00.5 UTC.
TimePoint noon() { return std::chrono::sys_days{std::chrono::March / 1 / 2024} + 12h + 500ms; }

// Two rows as the table gives them: a validated document with a signature
// snippet, a field and a calculation, and an invalid one that lacks a column
// the first has and has one the first lacks.
std::vector<Json> two_rows() {
  // The second log entry has no look_for_text, strategy, extracted_value or match_position, so the
  // log test below sees what is printed in their place: '', first, '' and -1. The preview and the
  // first context hold a line break, to show how a second line is laid out.
  const Json report = Json::parse(R"({
    "summary": {"length": 17},
    "validations": {"signed": {"result": "Yes", "snippet": "Signed by"}},
    "contains": [],
    "not_contains": [],
    "extractions": {"Total": "5", "Net": null},
    "extraction_log": [
      {"field_name": "total", "look_for_text": "Total:", "strategy": "first",
       "extracted_value": "5", "found": true, "validation": {"valid": true, "checks": []},
       "context": "Total: 5\nSigned by", "match_position": 0},
      {"field_name": "net", "type": "calculation", "formula": "total - 1",
       "computed_value": null, "found": false}
    ],
    "pdf_text_preview": "Total: 5\nSigned by"
  })");
  // Members keep the order they are set in, and the expected texts depend on it. The report stands
  // third, so the JSON writer has to put it back between Status and Signed, not at the end.
  Json a = Json::object();
  a["Filename"] = "Réçu, 1.pdf";
  a["Status"] = "Success";
  a["validation_report"] = report;
  a["Signed"] = "Yes";
  a["Signature Details"] = "He said \"signed\"";
  a["Total"] = "5";
  a["Net"] = nullptr;
  // A whole number held as floating point has to keep its fraction, 5.0 and not 5, in both the CSV
  // and the JSON.
  a["Ratio"] = 5.0;
  Json b = Json::object();
  b["Filename"] = "b.pdf";
  b["Status"] = "Error";
  b["validation_report"] = Json::object();
  b["Signed"] = "No";
  // A lone CR, without LF, must be enough to have the CSV field quoted.
  b["Total"] = "line\rbreak";
  b["Error Details"] = "invalid or corrupted pdf";
  return {a, b};
}

// The header is the union of both rows' columns in order of first appearance, without
// validation_report. The first line ends in a comma for the Error Details it lacks, and its null
// Net gives the empty field between 5 and 5.0.
TEST(CsvText, WritesEveryRowsColumnsWithBomCrlfAndMinimalQuoting) {
  // The second row's Error Details is a column too, after the first row's.
  EXPECT_EQ(csv_text(two_rows()),
            "\xEF\xBB\xBF"
            "Filename,Status,Signed,Signature Details,Total,Net,Ratio,Error Details\r\n"
            "\"Réçu, 1.pdf\",Success,Yes,\"He said \"\"signed\"\"\",5,,5.0,\r\n"
            "b.pdf,Error,No,,\"line\rbreak\",,,invalid or corrupted pdf\r\n");
}

// The table's rows with their reports put back: the rows a split gives share
// one report, written once and its text repeated; reports that only look
// alike are written each on its own; a report may stand anywhere in its row,
// or be missing.
TEST(ReportJsonText, WritesEveryRowAsTheWholeDocumentWouldBeWritten) {
  std::vector<Json> rows = two_rows();
  rows[0]["Signature Details"] = "first line\nsecond line";  // split into two rows
  // Five copies of the first row whose reports differ in one number's type or sign. In C++ 5
  // equals 5.0 and -0.0 equals 0.0, yet their texts differ, so a writer that reused a report's
  // text on mere equality would fail here.
  for (const Json& lookalike : {Json(5), Json(5.0), Json(-0.0), Json(0.0), Json("5")}) {
    rows.push_back(rows[0]);
    rows.back()["Signature Details"] = "one line";
    rows.back()["validation_report"]["summary"]["length"] = lookalike;
  }
  // The edge rows: an empty one, a report that is an array and comes before Filename, a null
  // report that must still be written as null, and a row without a report.
  rows.push_back(Json::object());
  rows.push_back(Json{{"validation_report", Json::array({1, {{"a", "b"}}})}, {"Filename", "c"}});
  rows.push_back(Json{{"Filename", "d"}, {"Status", "Error"}, {"validation_report", nullptr}});
  rows.push_back(Json{{"Filename", "e"}});
  const std::vector<Json> split = split_multiline_rows(rows);
  ASSERT_EQ(split.size(), rows.size() + 1);
  // The reference is an ordinary dump of one document holding the split rows. Both counts are 9
  // although there are 12 split rows, since the writer prints the counts it is given and does not
  // derive them.
  const Json whole = {{"generated_at", "2024-03-01T12:00:00.500000"},
                      {"total_files", 9},
                      {"processed", 9},
                      {"results", split}};
  JsonStyle style;
  style.indent = 2;
  EXPECT_EQ(report_json_text(split_multiline_rows(result_table_of(rows)), 9, 9, noon()),
            dump_json(whole, style));
}

TEST(CsvText, AnEmptyTableHasTheTwoDefaultColumns) {
  EXPECT_EQ(csv_text({}),
            "\xEF\xBB\xBF"
            "Filename,Status\r\n");
}

TEST(ReportJsonText, WritesTheRowsWithTwoSpaceIndentAndCharactersAsThemselves) {
  std::vector<Json> rows = two_rows();
  rows.resize(1);
  rows[0]["validation_report"] = Json{{"contains", Json::array()},
                                      {"validations", Json::object()},
                                      {"pdf_text_preview", "tab\there \"q\" \\ \x01"}};
  EXPECT_EQ(report_json_text(result_table_of(rows), 3, 2, noon()),
            "{\n"
            "  \"generated_at\": \"2024-03-01T12:00:00.500000\",\n"
            "  \"total_files\": 3,\n"
            "  \"processed\": 2,\n"
            "  \"results\": [\n"
            "    {\n"
            "      \"Filename\": \"Réçu, 1.pdf\",\n"
            "      \"Status\": \"Success\",\n"
            "      \"validation_report\": {\n"
            "        \"contains\": [],\n"
            "        \"validations\": {},\n"
            "        \"pdf_text_preview\": \"tab\\there \\\"q\\\" \\\\ \\u0001\"\n"
            "      },\n"
            "      \"Signed\": \"Yes\",\n"
            "      \"Signature Details\": \"He said \\\"signed\\\"\",\n"
            "      \"Total\": \"5\",\n"
            "      \"Net\": null,\n"
            "      \"Ratio\": 5.0\n"
            "    }\n"
            "  ]\n"
            "}");
  // At a whole second the time has no fraction, while noon()'s 500 ms print as .500000. Without
  // rows the array closes on its own line as [].
  EXPECT_EQ(
      report_json_text(ResultTable(), 0, 0, std::chrono::sys_days{std::chrono::March / 1 / 2024}),
      "{\n"
      "  \"generated_at\": \"2024-03-01T00:00:00\",\n"
      "  \"total_files\": 0,\n"
      "  \"processed\": 0,\n"
      "  \"results\": []\n"
      "}");
}

TEST(ExtractionLogText, WritesEveryRowsSectionsLineByLine) {
  const std::string rule(80, '='), dash(80, '-'), dash40(40, '-');
  // Only the first line of a context gets the four-space indent; "Signed by" follows at the
  // margin. The empty report of b.pdf gives no section at all, just the file header and blank
  // lines.
  EXPECT_EQ(extraction_log_text(result_table_of(two_rows()), 3, 2, noon()),
            rule +
                "\n"
                "NORVEX EXTRACTION LOG\n"
                "Generated: 2024-03-01T12:00:00.500000\n"
                "Total Files: 3\n"
                "Processed: 2\n" +
                rule +
                "\n"
                "\n"
                "\n" +
                rule +
                "\n"
                "FILE: Réçu, 1.pdf\n"
                "STATUS: Success\n" +
                rule +
                "\n"
                "\n"
                "--- PDF TEXT PREVIEW (First 1000 chars) ---\n"
                "Total: 5\n"
                "Signed by\n" +
                dash +
                "\n"
                "\n"
                "--- FIELD EXTRACTION DETAILS ---\n"
                "\n"
                "Field: total\n"
                "  Looking for: 'Total:'\n"
                "  Strategy: first\n"
                "  Found: True\n"
                "  Extracted Value: '5'\n"
                "  Match Position: 0\n"
                "  Context:\n"
                "    Total: 5\n"
                "Signed by\n" +
                dash40 +
                "\n"
                "\n"
                "Field: net\n"
                "  Looking for: ''\n"
                "  Strategy: first\n"
                "  Found: False\n"
                "  Extracted Value: ''\n"
                "  Match Position: -1\n" +
                dash40 +
                "\n"
                "\n"
                "--- VALIDATION CHECKS ---\n"
                "signed: {'result': 'Yes', 'snippet': 'Signed by'}\n"
                "\n"
                "\n" +
                rule +
                "\n"
                "FILE: b.pdf\n"
                "STATUS: Error\n" +
                rule +
                "\n"
                "\n");
}

TEST(ExtractionLogText, PrintsNoneForAPresentNullAndUnknownForAMissingName) {
  // Without a Filename the log says Unknown. The extracted value is present but null and prints as
  // None, unlike the net field of two_rows(), which lacks the member and prints an empty text.
  Json row = Json::object();
  row["Status"] = "Success";
  row["validation_report"] = Json{
      {"extraction_log", Json::array({Json{{"field_name", "x"}, {"extracted_value", nullptr}}})}};
  const std::string log = extraction_log_text(result_table_of({row}), 1, 1, noon());
  EXPECT_NE(log.find("FILE: Unknown\n"), std::string::npos);
  EXPECT_NE(log.find("  Extracted Value: 'None'\n"), std::string::npos);
}

TEST(ExtractionLogText, SaysWhichStepChoseAColumn) {
  Json row = Json::object();
  row["Status"] = "Success";
  row["validation_report"] = Json{
      {"extraction_log",
       Json::array(
           {Json{{"field_name", "amount"}, {"match_position", 3}, {"column_step", "table row"}},
            Json{{"field_name", "plain"}, {"match_position", 0}}})}};
  const std::string log = extraction_log_text(result_table_of({row}), 1, 1, noon());
  EXPECT_NE(log.find("  Match Position: 3\n  Column Step: table row\n"), std::string::npos) << log;
  // The dashes have to follow the position directly, which shows that an entry without column_step
  // gets no line for it.
  EXPECT_NE(log.find("  Match Position: 0\n" + std::string(40, '-')), std::string::npos) << log;
}

TEST(ExtractionLogText, RepeatsTheSectionsOfASplitRowAndOnlyOfThat) {
  const Json first = two_rows()[0];
  Json two_parts = first;
  two_parts["Signature Details"] = "first line\nsecond line";
  Json lookalike = first;  // 0.0 prints otherwise than 0
  lookalike["validation_report"]["extraction_log"][0]["match_position"] = 0.0;
  // The first row splits in two, so the table has four rows: two parts sharing a report, the
  // lookalike with 0.0, and the plain copy.
  const ResultTable table = split_multiline_rows(result_table_of({two_parts, lookalike, first}));
  ASSERT_EQ(table.rows.size(), 4u);
  ASSERT_EQ(table.reports[0].value, table.reports[1].value);
  const std::string log = extraction_log_text(table, 4, 4, noon());
  // Counts occurrences that do not overlap, going on behind the end of each match.
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  };
  // Three rows print 0, namely the two split parts and the plain copy; the lookalike alone prints
  // 0.0. A log that took the lookalike's report for the one before it would give 4 and 0.
  EXPECT_EQ(count("  Match Position: 0\n"), 3u);
  EXPECT_EQ(count("  Match Position: 0.0\n"), 1u);
  EXPECT_EQ(count("--- PDF TEXT PREVIEW (First 1000 chars) ---\n"), 4u);
  EXPECT_EQ(count("--- VALIDATION CHECKS ---\n"), 4u);
}

TEST(ResultFiles, TextsJoinedFromTheirRowsPartsEqualTheTextsOfTheWholeTable) {
  // Split rows whose shared report falls on both sides of a part's edge,
  // invalid UTF-8 for the log's repair, empty parts, and rows of each kind.
  std::vector<Json> rows;
  for (int i = 0; i < 12; ++i) {
    Json a = two_rows()[0];
    a["Filename"] = "doc" + std::to_string(i) + ".pdf";
    // Documents 0, 3, 6 and 9 become three rows each, which makes 32 rows out of 24. With parts of
    // two rows the first document is cut after its second row, so its shared report is needed on
    // both sides of the edge.
    if (i % 3 == 0) a["Signature Details"] = "one\ntwo\nthree";
    if (i % 5 == 0) a["validation_report"]["pdf_text_preview"] = std::string("bad \xff byte");
    rows.push_back(std::move(a));
    rows.push_back(two_rows()[1]);
  }
  const ResultTable table = split_multiline_rows(result_table_of(rows));
  const std::string json_whole = report_json_text(table, 24, 24, noon());
  const std::string log_whole = extraction_log_text(table, 24, 24, noon());
  for (const std::size_t step : {1, 2, 5, 7, 100}) {
    // Both lists begin with an empty part, which must add neither a comma nor a line to the joined
    // text.
    std::vector<std::string> json_parts = {""}, log_parts = {""};
    for (std::size_t from = 0; from < table.rows.size(); from += step) {
      ResultTable part;
      // Rows and reports run in parallel by index, so both are copied together; the minimum cuts
      // the last part short, and a step of 100 puts the whole table into one part.
      for (std::size_t i = from; i < std::min(from + step, table.rows.size()); ++i) {
        part.rows.push_back(table.rows[i]);
        part.reports.push_back(table.reports[i]);
      }
      json_parts.push_back(report_json_rows(part));
      log_parts.push_back(extraction_log_rows(part));
    }
    EXPECT_EQ(report_json_text(json_parts, 24, 24, noon()), json_whole) << "parts of " << step;
    EXPECT_EQ(extraction_log_text(log_parts, 24, 24, noon()), log_whole) << "parts of " << step;
  }
  // No row at all: the empty results.
  EXPECT_EQ(report_json_text(std::vector<std::string>{"", ""}, 0, 0, noon()),
            report_json_text(ResultTable(), 0, 0, noon()));
}

TEST(WriteFileAside, ReplacesTheFileOnlyWhenComplete) {
  testing::TempDir dir;
  const auto path = dir.path() / "report.json";
  testing::write_file(path, "old");
  write_file_aside(path, "new content");
  EXPECT_EQ(testing::read_file(path), "new content");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".report.json.part"));
  // The target's folder does not exist, so the temporary file beside it cannot be created either.
  // The call has to report that by throwing instead of making the folder.
  EXPECT_THROW(write_file_aside(dir.path() / "missing" / "x.csv", "x"), std::exception);
}

}  // namespace
}  // namespace norvex
