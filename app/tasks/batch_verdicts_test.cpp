// A batch of invoices under rules that ask for a verdict: some add up, one
// does not, one lacks its total, one passes the approval limit, one is no
// PDF. Every result file says the same verdicts and why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "app/db/database.h"
#include "app/tasks/worker_tasks.h"
#include "app/tasks/zip_archive.h"
#include "tests/pdf_file.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

// What batches that complete no watch-folder run reach: a database never
// opened, no run records, standard output.
const BatchServices& no_job_runs() {
  // Both objects are static, so they are built once, on the first call, and last until the program
  // ends. The database comes first because the services are constructed from it, and statics are
  // destroyed in reverse order, so it also outlives them.
  static const Database unopened;
  static const BatchServices services(unopened);
  return services;
}

namespace fs = std::filesystem;
using testing::letter_pdf;
using testing::read_file;
using testing::TempDir;

// The first assertion names no severity and counts as an error, while the second is a warning.
// With the tolerance of 0.01, 100.00 + 19.00 against 120.00 is off by 1 and fails. A total of
// 12000.00 breaks only the limit, which gives a Warn.
Json invoice_rules() {
  return Json::parse(R"({
    "fields": [
      {"name": "Invoice Number", "required": true},
      {"name": "Subtotal", "type": "number"},
      {"name": "VAT", "type": "number"},
      {"name": "Total Due", "type": "number", "required": true}
    ],
    "assertions": [
      {"name": "Totals add up", "expression": "Subtotal + VAT == Total Due", "tolerance": 0.01},
      {"name": "Limit", "expression": "Total Due <= 10000", "severity": "warning",
       "message": "over the approval limit of 10,000"}
    ]
  })");
}

// A null amount leaves its whole line out of the letter, so the field is not found at all rather
// than found empty.
FileItem invoice(const std::string& name, const std::string& number, const char* subtotal,
                 const char* vat, const char* total) {
  std::vector<std::string> lines = {"INVOICE", "Invoice Number: " + number};
  if (subtotal) lines.push_back(std::string("Subtotal: ") + subtotal);
  if (vat) lines.push_back(std::string("VAT: ") + vat);
  if (total) lines.push_back(std::string("Total Due: ") + total);
  return {name, letter_pdf(lines)};
}

// The order matters: kVerdicts, kFailedRules, the report's row indexes, the CSV's lines and the
// workbook's cell references all follow it. A document added or moved here has to be moved in each
// of them.
std::vector<FileItem> invoices() {
  return {
      invoice("good.pdf", "INV-1", "100.00", "19.00", "119.00"),
      invoice("off.pdf", "INV-2", "100.00", "19.00", "120.00"),
      invoice("missing.pdf", "INV-3", "100.00", "19.00", nullptr),
      invoice("big.pdf", "INV-4", "11000.00", "1000.00", "12000.00"),
      {"damaged.pdf", "%PDF-1.4 this is no PDF at all"},
  };
}

// Takes the first match in directory order, which is unspecified, so a folder should hold one file
// per prefix and extension. `ext` includes its dot. Without a match the test is marked as failed
// but goes on with an empty path.
fs::path only_file(const fs::path& dir, const std::string& prefix, const std::string& ext) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0 && e.path().extension() == ext) return e.path();
  }
  ADD_FAILURE() << "no " << prefix << "*" << ext;
  return {};
}

// One text per document of invoices(), by index. Reasons are joined with "; " and only those of
// warning severity carry a suffix. The missing total gives three reasons: the required field
// itself, then each assertion that needs it and so cannot be evaluated.
const char* const kFailedRules[] = {
    "",
    "Totals add up: Subtotal + VAT == Total Due is false: 119.0 against 120.0 (tolerance 0.01)",
    "Total Due not found; Totals add up: not evaluated: Total Due was not found; Limit: not "
    "evaluated: Total Due was not found (warning)",
    "Limit: over the approval limit of 10,000 (warning)",
    "Document could not be checked: invalid or corrupted pdf",
};
// One failed rule of error severity makes a Fail, whatever else failed. Big.pdf breaks only the
// warning rule, so it is the one Warn.
const char* const kVerdicts[] = {"Pass", "Fail", "Fail", "Warn", "Fail"};

class BatchVerdicts : public ::testing::Test {
 protected:
  // Runs the whole batch again for each test of the fixture, into a temporary folder of its own,
  // so that only_file never meets another run's results.
  void SetUp() override {
    result_ = process_pdfs_sync(no_job_runs(), invoices(), invoice_rules(), Json(),
                                (dir_.path() / "run").string(), {}, Json());
  }
  fs::path folder() const { return dir_.path() / "run"; }

  TempDir dir_;
  Json result_;
};

// Compares the file byte for byte, with its byte order mark and CRLF line ends. Only big.pdf's
// reason is quoted, because "10,000" holds a comma. The damaged file has four empty field cells
// before its error text.
TEST_F(BatchVerdicts, TheCsvHasTheVerdictAndItsReasonsAfterTheStatus) {
  EXPECT_EQ(read_file(only_file(folder(), "norvex_results_", ".csv")),
            "\xEF\xBB\xBF"
            "Filename,Status,Verdict,Failed Rules,Invoice Number,Subtotal,Vat,Total Due,Error "
            "Details\r\n"
            "good.pdf,Success,Pass,,INV-1,100.00,19.00,119.00,\r\n"
            "off.pdf,Success,Fail,Totals add up: Subtotal + VAT == Total Due is false: 119.0 "
            "against 120.0 (tolerance 0.01),INV-2,100.00,19.00,120.00,\r\n"
            "missing.pdf,Success,Fail,Total Due not found; Totals add up: not evaluated: Total "
            "Due was not found; Limit: not evaluated: Total Due was not found "
            "(warning),INV-3,100.00,19.00,,\r\n"
            "big.pdf,Success,Warn,\"Limit: over the approval limit of 10,000 "
            "(warning)\",INV-4,11000.00,1000.00,12000.00,\r\n"
            "damaged.pdf,Error,Fail,Document could not be checked: invalid or corrupted "
            "pdf,,,,,invalid or corrupted pdf\r\n");
}

TEST_F(BatchVerdicts, ReportJsonRowsHoldTheVerdictBeforeTheReport) {
  const Json report = Json::parse(read_file(folder() / "report.json"));
  ASSERT_EQ(report["results"].size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const Json& row = report["results"][i];
    std::vector<std::string> keys;
    // Stops after five keys, since only the start of the row is pinned. The expected order is not
    // alphabetical, so Json has to keep its keys in the order they were written.
    for (auto it = row.begin(); it != row.end() && keys.size() < 5; ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"Filename", "Status", "Verdict", "Failed Rules",
                                              "validation_report"}));
    EXPECT_EQ(row["Verdict"], kVerdicts[i]);
    EXPECT_EQ(row["Failed Rules"], kFailedRules[i]);
  }
  EXPECT_EQ(report["results"][1]["validation_report"]["assertions"][0]["result"], "Fail");
  // An assertion that lacks a value has a result of its own, distinct from "Fail", although the
  // document's verdict is still Fail.
  EXPECT_EQ(report["results"][2]["validation_report"]["assertions"][0]["result"], "Not evaluated");
}

TEST_F(BatchVerdicts, TheExtractionLogNamesTheVerdictAndTheAssertions) {
  const std::string log = read_file(folder() / "extraction_log.txt");
  EXPECT_NE(log.find("FILE: off.pdf\nSTATUS: Success\nVERDICT: Fail\nFAILED RULES: Totals add up: "
                     "Subtotal + VAT == Total Due is false: 119.0 against 120.0 (tolerance "
                     "0.01)\n"),
            std::string::npos);
  // The separator follows the verdict at once: a document with no failed rules gets no FAILED
  // RULES line.
  EXPECT_NE(log.find("FILE: good.pdf\nSTATUS: Success\nVERDICT: Pass\n====="), std::string::npos);
  EXPECT_NE(log.find("--- ASSERTIONS ---\nTotals add up: Not evaluated (error)\n  not evaluated: "
                     "Total Due was not found\nLimit: Not evaluated (warning)\n"),
            std::string::npos);
}

TEST_F(BatchVerdicts, TheWorkbookFillsTheVerdictCells) {
  // The Details sheet's third column, row by row: its cells' styles differ
  // by verdict and the header's text is the column's.
  std::uint64_t budget = 1ull << 30;
  const ZipReadResult zip = read_zip_entries(
      read_file(only_file(folder(), "norvex_results_", ".xlsx")),
      [](std::string_view) { return true; }, {}, budget);
  // Both stay empty if the archive lacks the entry, and the fill searches below then fail.
  std::string sheet, styles;
  for (const ZipEntry& e : zip.entries) {
    if (e.name == "xl/worksheets/sheet2.xml") sheet = e.content;
    if (e.name == "xl/styles.xml") styles = e.content;
  }
  for (const char* fill : {"FFC6EFCE", "FFFFEB9C", "FFFFC7CE"}) {
    EXPECT_NE(styles.find(std::string("<fgColor rgb=\"") + fill + "\"/>"), std::string::npos)
        << fill;
  }
  // Returns the cell's style index as text, for example "7" from a cell written with s="7". The
  // pattern expects the s attribute right after r, and a cell that does not match gives an empty
  // string.
  auto style_of = [&](const std::string& ref) {
    std::smatch m;
    std::regex_search(sheet, m, std::regex("<c r=\"" + ref + "\" s=\"(\\d+)\""));
    return m[1].str();
  };
  // Row 1 is the header, so C2 to C5 are good.pdf, off.pdf, missing.pdf and big.pdf.
  EXPECT_EQ(style_of("C3"), style_of("C4"));  // two Fails
  EXPECT_NE(style_of("C2"), style_of("C3"));  // Pass and Fail
  EXPECT_NE(style_of("C5"), style_of("C3"));  // Warn and Fail
  EXPECT_NE(style_of("C2"), style_of("B2"));  // the verdict's cell and its row's
}

TEST_F(BatchVerdicts, ThePdfSummaryCountsTheVerdictsAndListsFailuresFirst) {
  const fs::path pdf = only_file(folder(), "norvex_summary_", ".pdf");
  const fs::path txt = dir_.path() / "summary.txt";
  const std::string command = "pdftotext -enc UTF-8 '" + pdf.string() + "' '" + txt.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Folds line breaks and column gaps into single spaces, so that table rows and wrapped sentences
  // can be searched as plain text.
  std::string text = std::regex_replace(read_file(txt), std::regex(R"(\s+)"), " ");
  const std::size_t verdicts = text.find("Verdicts");
  ASSERT_NE(verdicts, std::string::npos) << text;
  // One of the five documents is 20.0% and three of five are 60.0%; the damaged file counts among
  // the Fails.
  EXPECT_NE(text.find("Pass 1 20.0%"), std::string::npos) << text;
  EXPECT_NE(text.find("Fail 3 60.0%"), std::string::npos) << text;
  const std::size_t listed = text.find("Documents That Did Not Pass");
  ASSERT_NE(listed, std::string::npos);
  // Each search starts at the list's heading, so a mention earlier in the summary cannot satisfy
  // it.
  const std::size_t off = text.find("Fail: off.pdf", listed);
  const std::size_t missing = text.find("Fail: missing.pdf", listed);
  const std::size_t damaged = text.find("Fail: damaged.pdf", listed);
  const std::size_t big = text.find("Warn: big.pdf", listed);
  // Fails come in file order and the Warn last, although big.pdf precedes damaged.pdf in the
  // batch. As npos is the largest value, the rising chain together with the final check on `big`
  // also proves that all four were found.
  EXPECT_LT(off, missing);
  EXPECT_LT(missing, damaged);
  EXPECT_LT(damaged, big);
  EXPECT_NE(big, std::string::npos);
  EXPECT_NE(text.find("→ Total Due not found → Totals add up: not evaluated", listed),
            std::string::npos)
      << text.substr(listed, 600);
}

TEST(BatchVerdictsOf, AScanFailsAsAWholeAndTheTablesChecksCountWithTheirSeverity) {
  TempDir dir;
  // Must_contain and the required field name no severity, so they fail a document, while the
  // signature and page count checks can only warn.
  const Json rules = Json::parse(R"({
    "validations": {"signed": true, "signed_severity": "warning",
                    "must_contain": {"text": "INVOICE"},
                    "page_count": {"operator": ">=", "value": 2, "severity": "warning"}},
    "fields": [{"name": "Invoice Number", "required": true}]
  })");
  process_pdfs_sync(no_job_runs(),
                    {{"scan.pdf", testing::read_fixture("pdf/total_9_chars.pdf")},
                     invoice("plain.pdf", "INV-1", "1", "1", "2"),
                     {"letter.pdf", letter_pdf({"Dear customer,", "Signed by Ann Lee"})}},
                    rules, Json(), (dir.path() / "run").string(), {}, Json());
  const Json report = Json::parse(read_file(dir.path() / "run" / "report.json"));
  const auto verdict_of_row = [&](std::size_t i) {
    const Json& row = report["results"][i];
    return row["Verdict"].get<std::string>() + " | " + row["Failed Rules"].get<std::string>();
  };
  // A scan gets this single reason in place of one per rule.
  EXPECT_EQ(verdict_of_row(0), "Fail | Document is a scan: it holds no text to check");
  // Both failed checks are warnings, so the verdict stays at Warn.
  EXPECT_EQ(verdict_of_row(1),
            "Warn | Signed: no signature found (warning); Page Count (at least 2): the document "
            "has 1 page (warning)");
  // The reasons of the validations come before those of the fields. One error among them is enough
  // for Fail, even with a warning beside it.
  EXPECT_EQ(verdict_of_row(2),
            "Fail | Contains \"INVOICE\": not found; Page Count (at least 2): the document has 1 "
            "page (warning); Invoice Number not found");
}

TEST(BatchVerdictsWithout, RulesOfTheOtherMembersGetNoVerdict) {
  TempDir dir;
  Json rules = invoice_rules();
  rules.erase("assertions");
  // Erasing a key that a field does not have does nothing, so the loop needs no check for the
  // optional fields.
  for (Json& f : rules["fields"]) f.erase("required");
  // A string where a list is expected must neither stop the batch nor bring the verdict columns
  // back.
  rules["assertions"] = "kept by the store, read by nobody";
  process_pdfs_sync(no_job_runs(), invoices(), rules, Json(), (dir.path() / "run").string(), {},
                    Json());
  const std::string csv = read_file(only_file(dir.path() / "run", "norvex_results_", ".csv"));
  // Cuts the CSV at its first carriage return, which leaves the byte order mark and the header
  // line.
  EXPECT_EQ(csv.substr(0, csv.find('\r')),
            "\xEF\xBB\xBF"
            "Filename,Status,Invoice Number,Subtotal,Vat,Total Due,Error Details");
  // The searches are case-sensitive, and each uses the spelling its own file has: "Verdict" in the
  // report, "VERDICT" in the log.
  EXPECT_EQ(read_file(dir.path() / "run" / "report.json").find("Verdict"), std::string::npos);
  EXPECT_EQ(read_file(dir.path() / "run" / "extraction_log.txt").find("VERDICT"),
            std::string::npos);
}

}  // namespace
}  // namespace norvex
