// The batch run with OCR of scanned pages asked for by the rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/db/database.h"
#include "app/tasks/worker_tasks.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::read_fixture;
using testing::TempDir;

constexpr int kInvoices = 4;

// The rules of an accounts inbox: labels, one between two markers, a number
// check, a must-contain text and a signature check.
Json invoice_rules() {
  return Json::parse(R"({
    "validations": {"must_contain": {"text": "Thank you"}, "dated": true},
    "fields": [
      {"name": "invoice_number", "lookFor": "Invoice No:"},
      {"name": "invoice_date", "lookFor": "Invoice Date:"},
      {"name": "customer", "lookFor": "Customer:"},
      {"name": "total", "lookFor": "Total Due:", "type": "number",
       "validations": [{"type": "min", "value": 1}]},
      {"name": "payment_days", "strategy": "between", "startMarker": "Payment within",
       "endMarker": "days"}
    ]
  })");
}

Json with_ocr(Json rules) {
  rules["ocr"] = Json{{"languages", Json::array({"eng"})}};
  return rules;
}

std::vector<FileItem> batch(const char* suffix) {
  std::vector<FileItem> files;
  for (int k = 1; k <= kInvoices; ++k) {
    const std::string name = "invoice_" + std::to_string(k) + suffix + ".pdf";
    files.push_back({name, read_fixture("pdf/ocr_batch/" + name)});
  }
  return files;
}

Json run(const std::vector<FileItem>& files, const Json& rules, const fs::path& folder) {
  static const Database no_job_runs;  // never opened: the batch completes no watch-folder run
  return process_pdfs_sync(BatchServices(no_job_runs), files, rules, Json(), folder.string(), {},
                           Json());
}

const Json& report_of(const Json& result, int k) { return result["files"][k]["report"]; }

TEST(ProcessPdfsSyncWithOcr, ScannedInvoicesGiveTheFieldsOfTheirDigitalOriginals) {
  TempDir dir;
  const Json digital = run(batch(""), invoice_rules(), dir.path() / "digital");
  const Json scanned = run(batch("_scan"), with_ocr(invoice_rules()), dir.path() / "scanned");
  for (int k = 0; k < kInvoices; ++k) {
    SCOPED_TRACE("invoice " + std::to_string(k + 1));
    const Json& want = report_of(digital, k);
    const Json& got = report_of(scanned, k);
    ASSERT_TRUE(got.contains("extractions")) << got.dump();
    EXPECT_EQ(got["extractions"].dump(), want["extractions"].dump());
    EXPECT_EQ(got["contains"][0]["result"], "Yes");
    EXPECT_EQ(got["validations"]["dated"]["date"], want["validations"]["dated"]["date"]);
    for (const Json& entry : got["extraction_log"]) {
      EXPECT_EQ(entry["validation"]["valid"], true) << entry.dump();
      // Every value came from an OCR page, with the confidence of its words.
      ASSERT_TRUE(entry.contains("ocr_confidence")) << entry.dump();
      EXPECT_GT(entry["ocr_confidence"].get<double>(), 50) << entry.dump();
    }
    ASSERT_EQ(got["ocr"]["pages"].size(), 1u);
    EXPECT_EQ(got["ocr"]["pages"][0]["page"], 1);
    EXPECT_GT(got["ocr"]["pages"][0]["mean_confidence"].get<double>(), 80);
  }

  // The result table: Success, and the pages OCR read with their confidence.
  const std::string csv = read_file([&] {
    for (const auto& e : fs::directory_iterator(dir.path() / "scanned")) {
      if (e.path().extension() == ".csv") return e.path();
    }
    return fs::path();
  }());
  EXPECT_EQ(csv.find("Scanned PDF"), std::string::npos) << csv;
  EXPECT_NE(csv.find("Filename,Status,OCR Pages,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("invoice_1_scan.pdf,Success,1 ("), std::string::npos) << csv;
  // report.json rows carry the reports, confidences included.
  const std::string json = read_file(dir.path() / "scanned" / "report.json");
  EXPECT_NE(json.find("\"OCR Pages\": \"1 ("), std::string::npos);
  EXPECT_NE(json.find("\"ocr_confidence\": "), std::string::npos);
  // The extraction log says how sure OCR was of each value.
  const std::string log = read_file(dir.path() / "scanned" / "extraction_log.txt");
  EXPECT_NE(log.find("  OCR Confidence: "), std::string::npos);
}

TEST(ProcessPdfsSyncWithOcr, WithoutTheMemberAScanIsAScanAsBefore) {
  TempDir dir;
  const Json result = run(batch("_scan"), invoice_rules(), dir.path() / "run");
  for (int k = 0; k < kInvoices; ++k) {
    const Json& report = report_of(result, k);
    EXPECT_FALSE(report.contains("ocr"));
    EXPECT_EQ(report["pdf_text_preview"].get<std::string>().rfind("[SCANNED_PDF]", 0), 0u);
    for (const Json& entry : report["extraction_log"]) {
      EXPECT_FALSE(entry.contains("ocr_confidence"));
    }
  }
  std::string csv;
  for (const auto& e : fs::directory_iterator(dir.path() / "run")) {
    if (e.path().extension() == ".csv") csv = read_file(e.path());
  }
  EXPECT_EQ(csv.find("OCR Pages"), std::string::npos) << csv;
  EXPECT_NE(csv.find("invoice_1_scan.pdf,Scanned PDF,"), std::string::npos) << csv;
  // Byte for byte the table the service wrote before it could read scans.
  EXPECT_EQ(csv, read_fixture("unchanged/scanned_batch.csv"));
}

}  // namespace
}  // namespace norvex
