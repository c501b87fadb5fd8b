/*
 * Checks how the history of batch runs is read back from two places: the result folders themselves
 * and the run records, which lie in a separate folder. The tests build real folders in a TempDir
 * and keep the records in another one through RecordsDir, so either side can be deleted or written
 * by hand while the other stays. One test runs a whole batch: the start record comes first, the
 * batch then completes it, and the record is finally deleted to make the summary come from the
 * files alone. The others use small hand-made inputs for folding, listing, lookup, search and
 * removal.
 */
#include "app/tasks/result_history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/db/database.h"
#include "app/tasks/worker_tasks.h"
#include "tests/pdf_file.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

// The database of batches that complete no watch-folder run: never opened.
const Database& no_job_runs() {
  // Built on the first call and kept to the end of the process, so the returned reference stays
  // valid for whoever holds it.
  static const Database unopened;
  return unopened;
}

namespace fs = std::filesystem;
using testing::letter_pdf;
using testing::read_file;
using testing::read_fixture;
using testing::TempDir;
using testing::write_file;

// The ids are lower-case UUIDs, and the folder tests depend on that: an id with upper-case digits
// is expected not to be found.
constexpr const char* kIdA = "0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c";
constexpr const char* kIdB = "1c8f0b3d-2e4a-4f6b-9c7d-8e9f0a1b2c3d";
constexpr const char* kIdC = "2d9a1c4e-3f5b-4a7c-8d8e-9f0a1b2c3d4e";

// Three letters, the first with two references: four rows, three documents.
std::vector<FileItem> letters() {
  std::vector<FileItem> out;
  for (int i = 1; i <= 3; ++i) {
    // The number stands in both the file name and the reference, so a row can be traced to its
    // input: letter_2.pdf holds A-2.
    std::string body = "Ref: A-" + std::to_string(i);
    std::vector<std::string> lines = {"Dear Ms Smith,", body};
    // Gives the first letter two values for one field. It then takes two report rows, which
    // folding joins again as "A-1\nB-1".
    if (i == 1) lines.push_back("Ref: B-1");
    lines.push_back("Yours sincerely");
    out.push_back({"letter_" + std::to_string(i) + ".pdf", letter_pdf(lines)});
  }
  // Its bytes are no PDF, so it is the one Error among four documents. Being last, it leaves
  // indexes 0 to 2 to the letters.
  out.push_back({"broken.pdf", "not a pdf at all"});
  return out;
}

// The records folder of one test.
class RecordsDir {
 public:
  const RunRecords& run_records() const { return records_; }
  // Builds the path by hand instead of asking RunRecords, so the tests also pin the layout: one
  // file named by the run's id, directly in the history folder. Tests that write a record
  // themselves create that folder first.
  fs::path record_of(const std::string& id) const {
    return dir_.path() / "history" / (id + ".json");
  }

 private:
  // Must stay declared before records_, whose initialiser reads dir_.path(): members are
  // initialised in the order of their declaration.
  TempDir dir_;
  RunRecords records_{dir_.path() / "history"};
};

const Json kLetterRules =
    Json::parse(R"({"fields": [{"name": "ref", "lookFor": "Ref:", "strategy": "all"}]})");

// Both pairs of rows share file name and report, so those cannot tell a split document from a
// repeated one. The a.pdf rows differ in Ref and become one line; the b.pdf rows are alike in
// every cell and stay two.
TEST(FoldReportRows, MakesOneLinePerDocumentOfSplitRows) {
  // Hand-written: a document split in two by a field with two values, two
  // identical documents, and a row that lacks a column.
  const std::string report = R"({
  "generated_at": "2024-05-01T08:00:00",
  "total_files": 4,
  "processed": 4,
  "results": [
    {"Filename": "a.pdf", "Status": "Success", "validation_report": {"x": 1}, "Ref": "A-1", "Total": 10.0},
    {"Filename": "a.pdf", "Status": "Success", "validation_report": {"x": 1}, "Ref": "B-1", "Total": 10.0},
    {"Filename": "b.pdf", "Status": "Success", "validation_report": {"x": 2}, "Ref": "C-1", "Total": null},
    {"Filename": "b.pdf", "Status": "Success", "validation_report": {"x": 2}, "Ref": "C-1", "Total": null},
    {"Filename": "bad \"}{[.pdf", "Status": "Error", "validation_report": {}, "Error Details": "invalid or corrupted pdf"}
  ]
})";
  const std::optional<FoldedTable> t = fold_report_rows(report);
  ASSERT_TRUE(t);
  // Columns stand in the order they first appear over the rows, without validation_report. Error
  // Details, which only the last row has, therefore ends the list.
  EXPECT_EQ(t->columns,
            (std::vector<std::string>{"Filename", "Status", "Ref", "Total", "Error Details"}));
  ASSERT_EQ(t->cells.size(), 4u);
  // The two Ref values are joined by a line feed, the equal Total is kept once as written in the
  // report, and the column this row lacks becomes an empty cell.
  EXPECT_EQ(t->cells[0], (std::vector<std::string>{"a.pdf", "Success", "A-1\nB-1", "10.0", ""}));
  EXPECT_EQ(t->cells[1], (std::vector<std::string>{"b.pdf", "Success", "C-1", "", ""}));
  EXPECT_EQ(t->cells[2], t->cells[1]) << "two identical documents stay two";
  // The quote, braces and brackets in this name lie inside a string, so they must not be taken for
  // the end of the row.
  EXPECT_EQ(t->cells[3][0], "bad \"}{[.pdf");
  EXPECT_EQ(t->cells[3][4], "invalid or corrupted pdf");
  // The counts add up to the five rows of the report: 2 + 1 + 1 + 1.
  EXPECT_EQ(t->row_counts, (std::vector<std::uint32_t>{2, 1, 1, 1}));
  // Each document's first row lies where its span says.
  const auto [offset, length] = t->first_rows[3];
  // Index 3 counts documents, although this one is the fifth row. The span must cut out exactly
  // one object, or the parse fails.
  EXPECT_EQ(Json::parse(report.substr(offset, length)).at("Status"), "Error");
}

TEST(FoldReportRows, RefusesWhatIsNoReport) {
  const char* cases[] = {
      "",                                        // empty
      "[]",                                      // no object
      R"({"total_files": 1})",                   // no results
      R"({"results": {"a": 1}})",                // results not an array
      R"({"results": [1, 2]})",                  // rows not objects
      R"({"results": [{"Filename": "a.pdf"})",   // cut off
      R"({"results": [{"Filename": "a.pdf}]})",  // a string that never ends
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(fold_report_rows(text));
  }
  // A report without rows is still a report: it gives a table with the two fixed columns, where
  // the cases above give no table.
  const std::optional<FoldedTable> empty = fold_report_rows(R"({"results": []})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->columns, (std::vector<std::string>{"Filename", "Status"}));
  EXPECT_TRUE(empty->cells.empty());
}

TEST(RunRecord, ABatchRecordsItsEndWithItsCountsAndFiles) {
  RecordsDir records;
  TempDir dir;
  // The folder is named by the id because the record is kept under the folder's name, which is
  // where record_of looks for it.
  const fs::path folder = dir.path() / kIdA;
  fs::create_directories(folder);
  // The origin is stored here, before the batch runs, and must survive into the finished record
  // checked below.
  write_run_start(records.run_records(), folder,
                  Json{{"origin", {{"kind", "upload"}}}, {"input_files", {"x.zip"}}});
  EXPECT_EQ(
      result_folder_summary(records.run_records(), {kIdA, folder, 0, now()}, Json()).at("state"),
      "running");

  process_pdfs_sync(BatchServices(no_job_runs(), records.run_records()), letters(), kLetterRules,
                    Json(), folder.string(), {}, Json());

  const Json record = *find_run_record(records.run_records(), folder);
  EXPECT_EQ(record.at("folder"), folder.string());
  EXPECT_EQ(record.at("state"), "finished");
  EXPECT_EQ(record.at("origin"), (Json{{"kind", "upload"}}));
  // Documents are counted, not rows: the first letter fills two of the five rows but counts once,
  // giving three successes and one error.
  EXPECT_EQ(record.at("documents"), 4);
  EXPECT_EQ(record.at("outcomes"), (Json{{"Success", 3}, {"Error", 1}}));
  EXPECT_FALSE(record.contains("verdicts"));
  const Json& files = record.at("result_files");
  EXPECT_EQ(files.at("csv"),
            "norvex_results_" + record.at("timestamp").get<std::string>() + ".csv");
  EXPECT_EQ(files.at("json"), "report.json");

  // The same counts read back from the result files of a folder without record.
  EXPECT_TRUE(fs::remove(records.record_of(kIdA)));
  const Json summary = result_folder_summary(records.run_records(), {kIdA, folder, 0, now()},
                                             Json{{"kind", "upload"}});
  EXPECT_EQ(summary.at("state"), "finished");
  EXPECT_EQ(summary.at("documents"), 4);
  EXPECT_EQ(summary.at("outcomes"), (Json{{"Success", 3}, {"Error", 1}}));

  const std::shared_ptr<const FoldedTable> table = load_folded_table(folder);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->cells.size(), 4u);
  // The column is looked up by name, so other columns may come before it without breaking the
  // test.
  const auto ref = std::find(table->columns.begin(), table->columns.end(), "Ref");
  ASSERT_NE(ref, table->columns.end());
  EXPECT_EQ(table->cells[0][static_cast<std::size_t>(ref - table->columns.begin())], "A-1\nB-1");
  EXPECT_EQ(table->row_counts[0], 2u);
  // The index counts documents from zero. Row 1 of the report is still the second half of
  // letter_1.pdf, while document 1 is letter_2.pdf.
  const std::optional<Json> row = find_document_row(folder, 1);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at("Filename"), "letter_2.pdf");
  EXPECT_TRUE(row->at("validation_report").contains("extraction_log"));
  // Four documents have the indexes 0 to 3, so 4 is the first one past the end.
  EXPECT_FALSE(find_document_row(folder, 4));
}

TEST(RunRecord, ARunningRecordOfAnEarlierProcessIsInterrupted) {
  RecordsDir records;
  TempDir dir;
  const fs::path folder = dir.path() / kIdA;
  fs::create_directories(folder);
  fs::create_directories(records.record_of(kIdA).parent_path());
  // Says running, but under a service_instance that is not this process's. A record from
  // write_run_start in this process reads as running; this one must read as interrupted.
  write_file(records.record_of(kIdA), Json{{"folder", folder.string()},
                                           {"state", "running"},
                                           {"started_at", "2024-05-01T08:00:00"},
                                           {"service_instance", "x"}}
                                          .dump());
  const Json s = result_folder_summary(records.run_records(), {kIdA, folder, 0, now()}, Json());
  EXPECT_EQ(s.at("state"), "interrupted");

  // A failure written later takes the place of the interrupted state and brings its message along.
  write_run_failure(records.run_records(), folder, "disk full");
  const Json failed =
      result_folder_summary(records.run_records(), {kIdA, folder, 0, now()}, Json());
  EXPECT_EQ(failed.at("state"), "failed");
  EXPECT_EQ(failed.at("error"), "disk full");
}

TEST(ResultFiles, EachFileDownloadsUnderItsTimeStampedName) {
  TempDir dir;
  const fs::path folder = dir.path() / kIdA;
  fs::create_directories(folder);
  // Six files, of which notes.txt is no result file and must be missing from the list.
  for (const char* name :
       {"norvex_results_20240501_080000.csv", "norvex_results_20240501_080000.zip",
        "norvex_summary_20240501_080000.pdf", "report.json", "extraction_log.txt", "notes.txt"}) {
    write_file(folder / name, "x");
  }
  const Json files = result_files_of(folder);
  std::vector<std::string> kinds, names;
  for (const Json& f : files) {
    kinds.push_back(f.at("kind"));
    names.push_back(f.at("download_name"));
  }
  // The order is fixed by kind, not by creation or name: the archive was written second and comes
  // last.
  EXPECT_EQ(kinds, (std::vector<std::string>{"csv", "pdf", "json", "log", "zip"}));
  // The report and the log carry no time in the folder, so their download names borrow
  // 20240501_080000 from the stamped files.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "norvex_results_20240501_080000.csv", "norvex_summary_20240501_080000.pdf",
                "norvex_report_20240501_080000.json", "norvex_extraction_log_20240501_080000.txt",
                "norvex_results_20240501_080000.zip"}));
  EXPECT_FALSE(find_result_file(folder, "xlsx"));
  // The argument is a kind, not a path, so a relative path finds nothing even though notes.txt
  // exists.
  EXPECT_FALSE(find_result_file(folder, "../notes.txt"));
  // The path found is the one on disk, which keeps its plain name.
  EXPECT_EQ(find_result_file(folder, "log")->first, folder / "extraction_log.txt");
}

TEST(FindResultFolders, ListsResultFoldersNewestFirstAndNothingElse) {
  TempDir dir;
  const fs::path results = dir.path() / "results";
  const fs::path output = dir.path() / "out";
  fs::create_directories(results / kIdA);
  write_file(results / kIdA / "norvex_results_20240501_080000.csv", "x");
  fs::create_directories(results / kIdB);
  write_file(results / kIdB / "norvex_results_20240601_080000.csv", "x");
  fs::create_directories(results / "not-a-task");
  // Becomes "Fd9a1c4e-...", a UUID with one upper-case digit.
  fs::create_directories(results / std::string(kIdC).replace(0, 1, "F"));  // not canonical
  fs::create_directories(output / kIdC);  // a UUID folder without result files
  fs::create_directories(dir.path() / "elsewhere");
  // Stamped 2025, this would head the list if the link below were followed.
  write_file(dir.path() / "elsewhere" / "norvex_results_20250101_080000.csv", "x");
  fs::create_directory_symlink(dir.path() / "elsewhere",
                               output / "3e0b2d5f-4a6c-4b8d-9e9f-0a1b2c3d4e5f");

  // A run whose watch folder now writes elsewhere, and a run removed since.
  RecordsDir records;
  const std::string moved = "4f1c3e6a-5b7d-4c9e-8f0a-1b2c3d4e5f60";
  const std::string gone = "5a2d4f7b-6c8e-4d0f-9a1b-2c3d4e5f6071";
  fs::create_directories(dir.path() / "old-out" / moved);
  // Only the parent exists, not the run's own folder: in this state the record is expected to be
  // dropped.
  fs::create_directories(dir.path() / "old-out-2");
  fs::create_directories(records.record_of(moved).parent_path());
  write_file(records.record_of(moved), Json{{"folder", (dir.path() / "old-out" / moved).string()},
                                            {"started_at", "2023-01-01T00:00:00"}}
                                           .dump());
  write_file(records.record_of(gone),
             Json{{"folder", (dir.path() / "old-out-2" / gone).string()}}.dump());

  // The third root is the first spelled differently and must not list its folders twice; the last
  // does not exist and must be passed over without an error.
  const std::vector<ResultRoot> roots = {
      {results, Json{{"kind", "upload"}}, false},
      {output, Json{{"kind", "watch_folder"}}, true},
      {results / ".", Json(), false},  // the same root again
      {dir.path() / "missing", Json(), false},
  };
  // Listing also changes the records folder, which is why the record files are checked only after
  // it. The June folder precedes the May one, and the moved run, started in 2023, comes last.
  const std::vector<ResultFolderRef> found = find_result_folders(records.run_records(), roots);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].id, kIdB) << "the newer first";
  EXPECT_EQ(found[1].id, kIdA);
  EXPECT_EQ(found[1].root, 0u);
  EXPECT_EQ(found[2].id, moved);
  EXPECT_EQ(found[2].path, dir.path() / "old-out" / moved);
  EXPECT_FALSE(fs::exists(records.record_of(gone))) << "the record of a removed folder goes";
  EXPECT_TRUE(fs::exists(records.record_of(moved)));
  // Lookup by id reaches a folder outside all the roots through its record.
  EXPECT_EQ(find_result_folder(records.run_records(), roots, moved)->path,
            dir.path() / "old-out" / moved);

  EXPECT_TRUE(find_result_folder(records.run_records(), roots, kIdA));
  // The last two ids name entries that exist in the output root, a link and a folder without
  // result files, and are still not found.
  for (const char* id : {"../results", "", "0B7E9A2C-1D3F-4E5A-8B6C-7D8E9F0A1B2C",
                         "3e0b2d5f-4a6c-4b8d-9e9f-0a1b2c3d4e5f", kIdC}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(find_result_folder(records.run_records(), roots, id));
  }
}

TEST(SummaryMatches, EveryWordMustOccur) {
  const Json s = {{"id", kIdA},
                  {"origin", {{"kind", "watch_folder"}, {"watch_folder_name", "Invoices March"}}},
                  {"rules", "Payslips"},
                  {"input_files", {"batch-07.zip"}}};
  EXPECT_TRUE(summary_matches(s, ""));
  EXPECT_TRUE(summary_matches(s, "invoices"));
  // Blanks around and between words do not matter, nor does case, and the words may match in
  // different fields: the watch folder's name and an input file.
  EXPECT_TRUE(summary_matches(s, "  march  BATCH-07 "));
  EXPECT_TRUE(summary_matches(s, "0b7e9a2c"));
  EXPECT_FALSE(summary_matches(s, "invoices april"));
}

TEST(RemoveResultFolder, RemovesOnlyAFolderOfResultFiles) {
  RecordsDir records;
  TempDir dir;
  const fs::path folder = dir.path() / kIdA;
  fs::create_directories(folder);
  // The .part file, left by an unfinished write, counts as one of the folder's own and must not
  // block the removal.
  for (const char* name : {"norvex_results_20240501_080000.csv", "report.json",
                           "extraction_log.txt", ".report.json.part"}) {
    write_file(folder / name, "x");
  }
  write_run_start(records.run_records(), folder, Json::object());
  // One foreign file is enough to refuse the whole removal.
  write_file(folder / "my notes.docx", "mine");
  try {
    remove_result_folder(records.run_records(), folder);
    ADD_FAILURE() << "a folder with another file was removed";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("my notes.docx"), std::string::npos) << e.what();
  }
  // The refusal must come before anything is deleted, so the known files are still there.
  EXPECT_TRUE(fs::exists(folder / "report.json"));
  fs::remove(folder / "my notes.docx");
  remove_result_folder(records.run_records(), folder);
  EXPECT_FALSE(fs::exists(folder));
  // The record goes together with its folder.
  EXPECT_FALSE(fs::exists(records.record_of(kIdA)));
}

}  // namespace
}  // namespace norvex
