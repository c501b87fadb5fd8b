// A batch's result files under a rules document that uses none of the members
// read only when set (a locale, date fields, assertions, required fields,
// severities): byte for byte the files the service wrote before those members
// existed (tests/fixtures/unchanged).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "app/tasks/worker_tasks.h"
#include "app/tasks/zip_archive.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::read_fixture;
using testing::TempDir;

fs::path file_with(const fs::path& dir, const std::string& prefix, const std::string& ext) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0 && e.path().extension() == ext) return e.path();
  }
  return {};
}

std::string masked(std::string text) {
  text =
      std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)"), "TIME");
  return std::regex_replace(text, std::regex(R"([A-Z][a-z]+ \d\d, \d{4} at \d\d:\d\d [AP]M UTC)"),
                            "TIME");
}

std::string zip_member(const std::string& zip, const std::string& name) {
  std::uint64_t budget = 1ull << 30;
  const ZipReadResult r = read_zip_entries(
      zip, [&](std::string_view n) { return n == name; }, {}, budget);
  for (const ZipEntry& e : r.entries) {
    if (e.name == name) return e.content;
  }
  return "";
}

struct Pinned {
  std::string name;
  std::string written;
};

// The batch of fixtures under `rules`: its files as they are pinned.
std::vector<Pinned> pinned_files(const Json& rules) {
  const std::vector<FileItem> files = {
      {"alpha.pdf", read_fixture("batch/alpha.pdf")},
      {"bravo.pdf", read_fixture("batch/bravo.pdf")},
      {"two_pages.pdf", read_fixture("batch/two_pages.pdf")},
      {"invoice_table.pdf", read_fixture("pdf/invoice_table.pdf")},
      {"calc_sheet.pdf", read_fixture("pdf/calc_sheet.pdf")},
      {"mixed.zip", read_fixture("zip/mixed.zip")},
      {"cut.pdf", read_fixture("pdf/broken_xref.pdf")},
      {"notes.zip", read_fixture("zip/not_a_zip.zip")},
  };
  TempDir dir;
  const fs::path folder = dir.path() / "pinned";
  const Database no_job_runs;  // the batch completes no watch-folder run
  process_pdfs_sync(BatchServices(no_job_runs), files, rules, Json(), folder.string(), {}, Json());

  std::vector<Pinned> pinned = {
      {"result.csv", read_file(file_with(folder, "norvex_results_", ".csv"))},
      {"report.json", masked(read_file(folder / "report.json"))},
      {"extraction_log.txt", masked(read_file(folder / "extraction_log.txt"))},
  };
  if (const fs::path xlsx = file_with(folder, "norvex_results_", ".xlsx"); !xlsx.empty()) {
    const std::string workbook = read_file(xlsx);
    pinned.push_back({"details.xml", zip_member(workbook, "xl/worksheets/sheet2.xml")});
    pinned.push_back({"styles.xml", zip_member(workbook, "xl/styles.xml")});
  }
  return pinned;
}

TEST(PinnedResults, ARulesDocumentWithoutTheLaterMembersWritesTheSameFiles) {
  const std::vector<Pinned> pinned =
      pinned_files(Json::parse(read_fixture("unchanged/rules.json")));
  const bool write = std::getenv("NORVEX_WRITE_PINNED") != nullptr;
  for (const Pinned& p : pinned) {
    SCOPED_TRACE(p.name);
    const fs::path expected = testing::fixture_path("unchanged/" + p.name);
    if (write) testing::write_file(expected, p.written);
    EXPECT_EQ(p.written, read_file(expected));
  }
}

// Rules stored before verdicts existed may hold members of their names that
// ask for none: an `assertions` that is no list, assertions without an
// expression, `required` and `severity` that are not set. They read as before.
TEST(PinnedResults, MembersOfTheVerdictsNamesThatAskForNoneChangeNothing) {
  Json rules = Json::parse(read_fixture("unchanged/rules.json"));
  rules["assertions"] = Json::array({Json{{"name", "totals, by hand"}}, "see the manual", 7});
  rules["fields"][1]["required"] = false;
  rules["fields"][2]["severity"] = "";
  rules["validations"]["signed_severity"] = nullptr;
  for (const Pinned& p : pinned_files(rules)) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.written, read_file(testing::fixture_path("unchanged/" + p.name)));
  }
  rules["assertions"] = "kept by the store, read by nobody";
  const std::vector<Pinned> again = pinned_files(rules);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0].written, read_file(testing::fixture_path("unchanged/result.csv")));
}

}  // namespace
}  // namespace norvex
