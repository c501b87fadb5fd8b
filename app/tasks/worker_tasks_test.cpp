/*
 * Runs PDF batches over fixture files and checks what comes back: the expansion of uploads into
 * documents and archive failures, the progress updates, the result JSON and the result files.
 * expand_batch_files is tested by itself first, then process_pdfs_sync, which takes the same
 * uploads and an output folder in a temporary directory that the helpers read back. Tests with no
 * run record share no_job_runs, while the JobRunCompletion fixture opens a SQLite database and
 * looks at how a batch closes its JobRun row. Two tests put the batch in its own thread, because
 * it has to block on a memory budget or a database lock that the test thread holds.
 */
#include "app/tasks/worker_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "app/db/database.h"
#include "app/models/models.h"
#include "app/tasks/zip_archive.h"
#include "app/utils/logger.h"
#include "app/utils/memory_budget.h"
#include "app/utils/text.h"
#include "tests/pdf_file.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

// What batches that complete no watch-folder run reach: a database never
// opened, no run records, standard output.
const BatchServices& no_job_runs() {
  // The services are constructed from this database, so it must be declared first. As
  // function-local statics both are built once, on the first call, even when that call comes from
  // a batch thread.
  static const Database unopened;
  static const BatchServices services(unopened);
  return services;
}

namespace fs = std::filesystem;
using testing::read_file;
using testing::read_fixture;
using testing::TempDir;

// The item's name is independent of the fixture's path, which lets a test present an archive as
// .pdf or a PDF as .zip.
FileItem fixture(const std::string& name, const std::string& path) {
  return {name, read_fixture(path)};
}

std::vector<std::string> names_of(const Expansion& e) {
  std::vector<std::string> out;
  // An upload without a name is shown as "(null)", so it keeps its place in the compared list
  // instead of dropping out.
  for (const BatchDocument& d : e.documents) out.push_back(d.filename.value_or("(null)"));
  return out;
}

// Every progress update the run sends.
struct Recorder {
  std::vector<Json> updates;
  // The callback holds a pointer to this Recorder, which must therefore outlive the run. It
  // appends without a lock, so its calls must not overlap.
  ProgressCallback callback() {
    return [this](const std::string& state, const Json& meta) {
      EXPECT_EQ(state, "PROGRESS");
      updates.push_back(meta);
    };
  }
};

// The members of a ZIP package, in order.
std::vector<std::string> package_members(const fs::path& zip) {
  // read_zip_entries subtracts each accepted entry's size from the budget, so it needs a variable
  // of its own. 1 GiB is far more than the small packages here use.
  std::uint64_t budget = 1ull << 30;
  // The temporary string lives until the call returns, and the entries own their names and bytes,
  // so nothing refers to it afterwards. A read that fails part way returns the entries taken so
  // far, which then shows as a shorter list in the caller's comparison.
  const ZipReadResult r = read_zip_entries(
      read_file(zip), [](std::string_view) { return true; }, {}, budget);
  std::vector<std::string> out;
  for (const ZipEntry& e : r.entries) out.push_back(e.name);
  return out;
}

// Finds a result file whose name contains a time stamp the test cannot know. Both prefix and
// extension are needed: the CSV, the workbook and the package share the prefix "norvex_results_".
// With two matches the last one seen is returned, along with a test failure.
fs::path only_file(const fs::path& dir, const std::string& prefix, const std::string& ext) {
  fs::path found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0 && e.path().extension() == ext) {
      EXPECT_TRUE(found.empty()) << "two files " << found << " and " << n;
      found = e.path();
    }
  }
  // EXPECT does not stop the test, so without a match the caller goes on with an empty path.
  EXPECT_FALSE(found.empty()) << prefix << "*" << ext;
  return found;
}

// The six-digit fraction is optional, so times with and without it both become the same word and
// the rest of the text can be compared exactly.
std::string without_generated_time(std::string text) {
  return std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)"),
                            "TIME");
}

TEST(ExpandBatchFiles, OpensArchivesAndPutsTheirFailuresFirst) {
  // Names and contents disagree on purpose: the archive named letter.pdf must be opened, and the
  // PDF named doc.zip must be reported as a failed archive.
  const std::vector<FileItem> files = {
      fixture("scan.pdf", "batch/alpha.pdf"),
      fixture("bundle.ZIP", "zip/mixed.zip"),
      fixture("notes.zip", "zip/not_a_zip.zip"),   // no archive at all
      fixture("letter.pdf", "zip/zip_named.pdf"),  // an archive named .pdf
      fixture("doc.zip", "zip/pdf_named.zip"),     // a PDF named .zip
      fixture("damaged.zip", "zip/third_damaged.zip"),
      fixture("nothing.zip", "zip/no_pdf.zip"),  // adds nothing at all
      {std::nullopt, ""},
  };
  const Expansion e = expand_batch_files(files);
  // damaged.zip gives one.pdf and two.pdf, the entries read before the damage, and still appears
  // among the failures below. nothing.zip appears in neither list.
  EXPECT_EQ(names_of(e), (std::vector<std::string>{"scan.pdf", "invoices/march/a.pdf", "A.PDF",
                                                   "inside.pdf", "one.pdf", "two.pdf", "(null)"}));
  EXPECT_EQ(Json(e.archive_failures).dump(),
            R"([{"filename":"notes.zip","error":"failed to extract zip"},)"
            R"({"filename":"doc.zip","error":"failed to extract zip"},)"
            R"({"filename":"damaged.zip","error":"failed to extract zip"}])");
  // A document that is no archive is the upload's own bytes, not a copy.
  EXPECT_EQ(e.documents[0].content.data(), files[0].content.data());
}

TEST(ExpandBatchFiles, FailsAnArchiveThatPassesTheBatchsExpandedTotal) {
  const std::uint64_t one_pdf = read_fixture("batch/alpha.pdf").size();
  ExpansionLimits limits;
  // The total is shared by the archives of a batch. a.zip's two PDFs and the first of b.zip fit
  // into three times alpha.pdf's size; the fourth does not, so b.zip fails but keeps the document
  // it had already given.
  limits.max_batch_expanded_bytes = 3 * one_pdf;
  // The uploads are a temporary that ends with this statement, so the checks below look at names
  // and failure texts and not at document bytes.
  const Expansion e = expand_batch_files(
      {fixture("a.zip", "zip/mixed.zip"), fixture("b.zip", "zip/mixed.zip")}, limits);
  EXPECT_EQ(names_of(e),
            (std::vector<std::string>{"invoices/march/a.pdf", "A.PDF", "invoices/march/a.pdf"}));
  EXPECT_EQ(Json(e.archive_failures).dump(),
            R"([{"filename":"b.zip","error":"failed to extract zip"}])");
}

TEST(ExpandBatchFiles, HoldsOnlyTheHeadOfAnEntryAndReadsItAgainWhole) {
  // An archive's documents are decompressed when they are processed, so a
  // batch holds only those, whatever its archives expand to.
  const std::string archive = read_fixture("zip/mixed.zip");
  std::uint64_t budget = 1ull << 30;
  // The reference for the checks below: the same archive read with its entries' full content. The
  // suffix test ignores case, so A.PDF is taken as well.
  const ZipReadResult whole = read_zip_entries(
      archive, [](std::string_view name) { return ends_with_ci(name, ".pdf"); }, {}, budget);
  ASSERT_EQ(whole.entries.size(), 2u);
  const std::vector<FileItem> files = {{"bundle.zip", archive}};
  const Expansion e = expand_batch_files(files);
  ASSERT_EQ(e.documents.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const BatchDocument& doc = e.documents[i];
    // Empty content with a non-zero size is how a document in an archive looks after expansion;
    // its bytes come from document_bytes.
    EXPECT_TRUE(doc.content.empty());
    EXPECT_EQ(doc.size, whole.entries[i].content.size());
    // The head is the first 20 bytes. substr stops at the end of the content, so a shorter entry
    // would be compared whole.
    EXPECT_EQ(doc.head, whole.entries[i].content.substr(0, 20));
    std::string entry;
    // document_bytes gets a string from the caller to decompress into; a fresh one for each
    // document keeps the reads independent.
    EXPECT_EQ(document_bytes(doc, entry), whole.entries[i].content);
  }
}

// The same files as the expansion test above, but lying on disk: the batch
// reads archives whole, PDFs only when their documents are processed.
TEST(ExpandBatchFiles, FilesOnDiskExpandAsTheirBytesWould) {
  TempDir dir;
  // Pairs of upload name and fixture. The nameless upload of the earlier test is left out, since
  // here the name is also the file's name on disk.
  const std::vector<std::pair<std::string, std::string>> named = {
      {"scan.pdf", "batch/alpha.pdf"},    {"bundle.ZIP", "zip/mixed.zip"},
      {"notes.zip", "zip/not_a_zip.zip"}, {"letter.pdf", "zip/zip_named.pdf"},
      {"doc.zip", "zip/pdf_named.zip"},   {"damaged.zip", "zip/third_damaged.zip"},
      {"nothing.zip", "zip/no_pdf.zip"},
  };
  std::vector<FileItem> held, on_disk;
  for (const auto& [name, fixture_name] : named) {
    held.push_back(fixture(name, fixture_name));
    // The same bytes go to disk and stay in memory, so a difference between the two expansions can
    // only come from how the files are read.
    testing::write_file(dir.path() / name, held.back().content);
    on_disk.push_back(file_on_disk(name, dir.path() / name));
  }
  const Expansion a = expand_batch_files(held);
  const Expansion b = expand_batch_files(on_disk);
  EXPECT_EQ(names_of(b), names_of(a));
  EXPECT_EQ(Json(b.archive_failures).dump(), Json(a.archive_failures).dump());
  // Positions in the uploads, counted from 0: notes.zip is 2, doc.zip is 4 and damaged.zip is 5.
  EXPECT_EQ(b.archive_failure_files, (std::vector<std::size_t>{2, 4, 5}));
  ASSERT_EQ(b.documents.size(), a.documents.size());
  for (std::size_t i = 0; i < a.documents.size(); ++i) {
    EXPECT_EQ(b.documents[i].file, a.documents[i].file);
    EXPECT_EQ(b.documents[i].size, a.documents[i].size);
    EXPECT_EQ(b.documents[i].head, a.documents[i].head);
    // Two buffers are needed because both results are compared at once: with a shared one, the
    // second read could overwrite the first.
    std::string x, y;
    EXPECT_EQ(document_bytes(b.documents[i], y), document_bytes(a.documents[i], x));
  }
  // A PDF on disk is not held: only its first bytes were read.
  EXPECT_TRUE(b.documents[0].content.empty());
  // The addresses are compared, not the paths' text: the document points into the caller's
  // FileItem, so the uploads must outlive the expansion.
  EXPECT_EQ(b.documents[0].path, &*on_disk[0].path);
}

TEST(ProcessPdfsSync, AFileOnDiskThatCannotBeReadIsThatDocumentsError) {
  TempDir dir;
  testing::write_file(dir.path() / "alpha.pdf", read_fixture("batch/alpha.pdf"));
  testing::write_file(dir.path() / "bravo.pdf", read_fixture("batch/bravo.pdf"));
  const std::vector<FileItem> files = {
      file_on_disk("alpha.pdf", dir.path() / "alpha.pdf"),
      file_on_disk("gone.pdf", dir.path() / "gone.pdf"),    // never there
      file_on_disk("gone.zip", dir.path() / "gone.zip"),    // an archive by name
      file_on_disk("bravo.pdf", dir.path() / "bravo.pdf"),  // changes after expansion
  };
  const Expansion e = expand_batch_files(files);
  // gone.zip became an archive failure, while gone.pdf stays a document although it cannot be
  // opened. That leaves alpha.pdf, gone.pdf and bravo.pdf, so documents[2] is bravo.pdf.
  ASSERT_EQ(e.documents.size(), 3u);
  // The new content still begins like a PDF but has another length, so the size recorded at
  // expansion no longer matches.
  testing::write_file(dir.path() / "bravo.pdf", "%PDF-1.4 shorter");
  std::string bytes;
  try {
    document_bytes(e.documents[2], bytes);
    // Reached only when nothing was thrown. An exception of another type is not caught below and
    // fails the test as well.
    ADD_FAILURE() << "a file that changed size was read";
  } catch (const FileReadError& err) {
    EXPECT_NE(std::string(err.what()).find("changed while the batch ran"), std::string::npos);
  }

  // The run gets the uploads, not the expansion above, so it meets bravo.pdf in its shortened form
  // from the start. One archive failure and three documents make the four entries.
  const Json result = process_pdfs_sync(no_job_runs(), files, Json(), Json(),
                                        (dir.path() / "out").string(), {}, Json());
  const Json& entries = result["files"];
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].dump(), R"({"filename":"gone.zip","error":"failed to extract zip"})");
  EXPECT_EQ(entries[1]["filename"], "alpha.pdf");
  EXPECT_TRUE(entries[1].contains("report"));
  EXPECT_EQ(entries[2]["filename"], "gone.pdf");
  // The message goes on with details that depend on the temporary folder, so just its beginning is
  // compared; rfind with position 0 matches at the start or not at all.
  EXPECT_EQ(entries[2]["error"].get<std::string>().rfind("processing error: cannot open ", 0), 0u)
      << entries[2];
}

TEST(ProcessPdfsSync, TheConsoleLinesGoWhereTheyAreSent) {
  TempDir dir;
  // Declared before the services, whose line sink refers to it, so that it outlives them.
  std::vector<std::string> lines;
  const Database unopened;
  const BatchServices services(unopened, RunRecords(),
                               [&](const std::string& line) { lines.push_back(line); });
  process_pdfs_sync(services, {{"empty.pdf", ""}}, Json(), Json(), (dir.path() / "out").string(),
                    {}, Json());
  // An empty upload gives two lines, one on receipt and one when the PDF check rejects it. The
  // comparison also fails if a further line is sent.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Processing empty.pdf: received 0 bytes",
                       "PDF validation failed for empty.pdf: is_valid_pdf returned False"}));
}

// The results depend on the order of the arithmetic: whole numbers would give 29 * 100 / 100 = 29,
// and rounding would turn 66.67 into 67. A total of 0 must give 0 and not a division's NaN.
TEST(ProgressPercent, TruncatesTheDoubleQuotient) {
  EXPECT_EQ(progress_percent(29, 100), 28);  // 0.29 * 100 is 28.999...
  EXPECT_EQ(progress_percent(1, 3), 33);
  EXPECT_EQ(progress_percent(2, 3), 66);
  EXPECT_EQ(progress_percent(3, 3), 100);
  EXPECT_EQ(progress_percent(0, 0), 0);
}

TEST(ProcessPdfsSync, SendsOnePlusTwoUpdatesPerDocument) {
  TempDir dir;
  Recorder rec;
  // x.zip fails at expansion, so it counts neither in the total nor in the updates: three
  // documents give 1 + 2 * 3 = 7 updates.
  process_pdfs_sync(no_job_runs(),
                    {fixture("a.pdf", "batch/alpha.pdf"),
                     {"empty.pdf", ""},
                     fixture("c.pdf", "batch/two_pages.pdf"),
                     fixture("x.zip", "zip/not_a_zip.zip")},
                    Json(), Json(), (dir.path() / "run").string(), rec.callback(), Json());
  // An update sent before a document carries the count finished so far, and the one after it the
  // count including it. So a.pdf goes from 0 to 1 of 3, which is 33 percent, and the rejected
  // empty.pdf advances the count just the same.
  auto u = [](int processed, const char* file, int percent) {
    return Json{
        {"processed", processed}, {"total", 3}, {"current_file", file}, {"percent", percent}};
  };
  const std::vector<Json> expected = {
      u(0, "", 0),           u(0, "a.pdf", 0),  u(1, "a.pdf", 33), u(1, "empty.pdf", 33),
      u(2, "empty.pdf", 66), u(2, "c.pdf", 66), u(3, "c.pdf", 100)};
  ASSERT_EQ(rec.updates.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Comparing the dumped text also fixes the order of the keys, which is the order they are
    // written in above.
    EXPECT_EQ(rec.updates[i].dump(), expected[i].dump()) << "update " << i;
  }
}

TEST(ProcessPdfsSync, WritesIntoTheFolderItsNormalPathNames) {
  // "run/." is the folder "run".
  TempDir dir;
  process_pdfs_sync(no_job_runs(), {}, Json(), Json(), (dir.path() / "run" / ".").string(),
                    ProgressCallback(), Json());
  EXPECT_TRUE(fs::exists(dir.path() / "run" / "report.json"));
}

TEST(ProcessPdfsSync, WritesEveryResultFileOfASmallBatch) {
  TempDir dir;
  const fs::path folder = dir.path() / "0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c";
  // The folder is passed with a trailing slash and read back without one; both must name the same
  // place.
  const Json result = process_pdfs_sync(no_job_runs(),
                                        {fixture("alpha.pdf", "batch/alpha.pdf"),
                                         {"empty.pdf", ""},
                                         fixture("notes.zip", "zip/not_a_zip.zip")},
                                        Json(), Json("ann"), folder.string() + "/", {}, Json());

  // total and processed count the two documents, while files has three entries because the failed
  // archive is listed first. The length of 60 is the preview's two lines: 43 characters, a line
  // break and 16 more. The message is null because not all of the batch succeeded.
  EXPECT_EQ(
      result.dump(),
      R"({"status":"completed","message":null,"total":2,"processed":2,)"
      R"("files_succeeded":1,"files_skipped":0,"files":[)"
      R"({"filename":"notes.zip","error":"failed to extract zip"},)"
      R"({"filename":"alpha.pdf","report":{"summary":{"length":60},"validations":{},)"
      R"("contains":[],"not_contains":[],"extractions":{},"extraction_log":[],)"
      R"("pdf_text_preview":"Alpha: a small document for the batch tests\nTotal due: 42.00"}},)"
      R"({"filename":"empty.pdf","error":"invalid or corrupted pdf"}]})");

  // The failed archive's row comes first, so its keys are the columns.
  const fs::path csv = only_file(folder, "norvex_results_", ".csv");
  // The byte order mark is a literal of its own because a hex escape takes in the hex digits that
  // follow it: joined to "Filename", the F would become part of the last escape.
  EXPECT_EQ(read_file(csv),
            "\xEF\xBB\xBF"
            "Filename,Status,Error Details\r\n"
            "notes.zip,Error,failed to extract zip\r\n"
            "alpha.pdf,Success,\r\n"
            "empty.pdf,Error,invalid or corrupted pdf\r\n");

  // total_files is 2 although there are three results, as in the returned JSON. A failed row has
  // an empty validation_report, and a successful one has no "Error Details" key.
  EXPECT_EQ(
      without_generated_time(read_file(folder / "report.json")),
      "{\n"
      "  \"generated_at\": \"TIME\",\n"
      "  \"total_files\": 2,\n"
      "  \"processed\": 2,\n"
      "  \"results\": [\n"
      "    {\n"
      "      \"Filename\": \"notes.zip\",\n"
      "      \"Status\": \"Error\",\n"
      "      \"validation_report\": {},\n"
      "      \"Error Details\": \"failed to extract zip\"\n"
      "    },\n"
      "    {\n"
      "      \"Filename\": \"alpha.pdf\",\n"
      "      \"Status\": \"Success\",\n"
      "      \"validation_report\": {\n"
      "        \"summary\": {\n"
      "          \"length\": 60\n"
      "        },\n"
      "        \"validations\": {},\n"
      "        \"contains\": [],\n"
      "        \"not_contains\": [],\n"
      "        \"extractions\": {},\n"
      "        \"extraction_log\": [],\n"
      "        \"pdf_text_preview\": \"Alpha: a small document for the batch tests\\nTotal due: "
      "42.00\"\n"
      "      }\n"
      "    },\n"
      "    {\n"
      "      \"Filename\": \"empty.pdf\",\n"
      "      \"Status\": \"Error\",\n"
      "      \"validation_report\": {},\n"
      "      \"Error Details\": \"invalid or corrupted pdf\"\n"
      "    }\n"
      "  ]\n"
      "}");

  const std::string rule(80, '=');
  // The log shows a failed file's status without its reason, and a blank line in place of the
  // preview section.
  EXPECT_EQ(without_generated_time(read_file(folder / "extraction_log.txt")),
            rule + "\nNORVEX EXTRACTION LOG\nGenerated: TIME\nTotal Files: 2\nProcessed: 2\n" +
                rule + "\n\n" + "\n" + rule + "\nFILE: notes.zip\nSTATUS: Error\n" + rule + "\n\n" +
                "\n" + rule + "\nFILE: alpha.pdf\nSTATUS: Success\n" + rule + "\n" +
                "\n--- PDF TEXT PREVIEW (First 1000 chars) ---\n"
                "Alpha: a small document for the batch tests\nTotal due: 42.00\n" +
                std::string(80, '-') + "\n\n" + "\n" + rule + "\nFILE: empty.pdf\nSTATUS: Error\n" +
                rule + "\n\n");

  // The package holds every file that was written, the reports included.
  const fs::path zip = only_file(folder, "norvex_results_", ".zip");
  // The stamp is cut from the CSV's name and must reappear in the package's name, so both belong
  // to the same run.
  const std::string stamp = csv.stem().string().substr(std::string("norvex_results_").size());
  EXPECT_EQ(zip.filename().string(), "norvex_results_" + stamp + ".zip");
  std::vector<std::string> expected = {csv.filename().string()};
  // The workbook and the summary PDF are expected in the package only if the run wrote them. The
  // order of the pushes matters, since the member lists are compared in order.
  if (fs::exists(folder / ("norvex_results_" + stamp + ".xlsx"))) {
    expected.push_back("norvex_results_" + stamp + ".xlsx");
  }
  if (fs::exists(folder / ("norvex_summary_" + stamp + ".pdf"))) {
    expected.push_back("norvex_summary_" + stamp + ".pdf");
  }
  expected.push_back("extraction_log.txt");
  expected.push_back("report.json");
  EXPECT_EQ(package_members(zip), expected);
  // Nothing half-written is left behind.
  for (const auto& e : fs::directory_iterator(folder)) {
    EXPECT_NE(e.path().extension(), ".part") << e.path();
  }
}

TEST(ProcessPdfsSync, AnEmptyBatchStillWritesItsFiles) {
  TempDir dir;
  Recorder rec;
  const Json result =
      process_pdfs_sync(no_job_runs(), {fixture("nothing.zip", "zip/no_pdf.zip")}, Json(), Json(),
                        (dir.path() / "empty").string(), rec.callback(), Json());
  // With no documents only the opening update is sent: 1 + 2 * 0. The archive without PDFs is no
  // failure, so the message is the one for full success.
  EXPECT_EQ(rec.updates.size(), 1u);
  EXPECT_EQ(result["message"], "All files processed successfully");
  EXPECT_EQ(result["total"], 0);
  EXPECT_EQ(result["files"], Json::array());
  const fs::path folder = dir.path() / "empty";
  // The two base columns are written even when there is no row to take columns from.
  EXPECT_EQ(read_file(only_file(folder, "norvex_results_", ".csv")),
            "\xEF\xBB\xBF"
            "Filename,Status\r\n");
  EXPECT_NE(read_file(folder / "report.json").find("\"results\": []"), std::string::npos);
  const fs::path zip = only_file(folder, "norvex_results_", ".zip");
  const std::vector<std::string> members = package_members(zip);
  // The CSV, the log and the report: an empty batch packs neither a workbook nor a summary PDF.
  // ASSERT stops the test here, before the indexing below could pass the end.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[1], "extraction_log.txt");
  EXPECT_EQ(members[2], "report.json");
}

TEST(ProcessPdfsSync, EachEntryTakesItsOwnDocumentsContentAndText) {
  // Two uploads of one name: the second must not show the first one's facts.
  TempDir dir;
  // The two documents differ in both rules: the first is unsigned and has one page, the second is
  // signed and has two. Results looked up by file name would give both rows the same values.
  const Json rules = Json::parse(R"({"validations": {"signed": true,
      "page_count": {"operator": "==", "value": 2}}})");
  process_pdfs_sync(
      no_job_runs(),
      {fixture("scan.pdf", "batch/alpha.pdf"), fixture("scan.pdf", "batch/two_pages.pdf")}, rules,
      Json(), (dir.path() / "same").string(), {}, Json());
  const std::string csv = read_file(only_file(dir.path() / "same", "norvex_results_", ".csv"));
  // The second document's signature snippet spans three lines, on one line here.
  EXPECT_EQ(csv,
            "\xEF\xBB\xBF"
            "Filename,Status,Signature Type,Signed,Digital Signed,Page Count (exactly 2),"
            "Actual Page Count,Signature Details\r\n"
            "scan.pdf,Success,None,No,No,Fail,1,\r\n"
            "scan.pdf,Success,Text,Yes,No,Pass,2,"
            "tch tests Signed by Ann Smith Second page: terms and conditi\r\n");
}

// The first 500 bytes of a two-page PDF: a header and a few objects, no
// page tree. It fails the PDF check, and its text is the scanned notice.
FileItem damaged_pdf(const std::string& name) {
  return {name, read_fixture("batch/two_pages.pdf").substr(0, 500)};
}

TEST(ProcessPdfsSync, ADamagedPdfIsAnErrorNotAScan) {
  TempDir dir;
  const Json result = process_pdfs_sync(no_job_runs(), {damaged_pdf("cut.pdf")}, Json(), Json(),
                                        (dir.path() / "damaged").string(), {}, Json());
  EXPECT_EQ(result["files"][0],
            (Json{{"filename", "cut.pdf"}, {"error", "invalid or corrupted pdf"}}));
  EXPECT_EQ(read_file(only_file(dir.path() / "damaged", "norvex_results_", ".csv")),
            "\xEF\xBB\xBF"
            "Filename,Status,Error Details\r\n"
            "cut.pdf,Error,invalid or corrupted pdf\r\n");
}

TEST(ProcessPdfsSync, TheCsvHasTheColumnsOfEveryRowWhenTheFirstFileFailed) {
  TempDir dir;
  const Json rules = Json::parse(R"({"fields": [{"name": "total", "lookFor": "Total due:"}]})");
  // The failing file must come first: its row brings "Error Details" and no "Total", so the later
  // row has to add that column. Each row then leaves the column it lacks empty.
  process_pdfs_sync(no_job_runs(), {damaged_pdf("a_cut.pdf"), fixture("b.pdf", "batch/alpha.pdf")},
                    rules, Json(), (dir.path() / "columns").string(), {}, Json());
  EXPECT_EQ(read_file(only_file(dir.path() / "columns", "norvex_results_", ".csv")),
            "\xEF\xBB\xBF"
            "Filename,Status,Error Details,Total\r\n"
            "a_cut.pdf,Error,invalid or corrupted pdf,\r\n"
            "b.pdf,Success,,42.00\r\n");
}

using testing::letter_pdf;

// A PDF's text as poppler reads it, its white space runs made one blank.
std::string pdf_words(const fs::path& pdf) {
  // The text file goes into a folder that is removed on return, after its content has been read.
  TempDir dir;
  const std::string command = "pdftotext -enc UTF-8 -layout '" + pdf.string() + "' '" +
                              (dir.path() / "t.txt").string() + "'";
  // pdftotext must be on the PATH; a non-zero exit status throws, so a failed conversion cannot
  // pass for an empty text.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("pdftotext failed");
  // The layout option pads columns and breaks lines, so white space is reduced to single blanks to
  // let a phrase be found across a line break.
  return std::regex_replace(read_file(dir.path() / "t.txt"), std::regex(R"(\s+)"), " ");
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
  // twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ProcessPdfsSync, LettersWithSnippetsOverSeveralLinesCountOnceEach) {
  // Each letter's signature, date and must-contain snippets span lines; the
  // first letter alone has two references, a field with several values.
  std::vector<FileItem> letters;
  for (int i = 1; i <= 4; ++i) {
    // The date is split between two lines, yet must be found as "12 March 2024".
    std::vector<std::string> lines = {"Dear Ms Smith,", "Thank you for your order of 12 March",
                                      "2024. Ref: A-" + std::to_string(i)};
    if (i == 1) lines.push_back("Ref: B-1");
    for (const char* line : {"Yours sincerely,", "Signature", "Ann Smith, Director"}) {
      lines.push_back(line);
    }
    letters.push_back({"letter_" + std::to_string(i) + ".pdf", letter_pdf(lines)});
  }
  // The strategy "all" collects both references of the first letter, where a single value would
  // hide the extra row this test is about.
  const Json rules = Json::parse(R"({
      "validations": {"signed": true, "dated": true, "must_contain": "sincerely"},
      "fields": [{"name": "ref", "lookFor": "Ref:", "strategy": "all"}]})");
  TempDir dir;
  const fs::path folder = dir.path() / "letters";
  process_pdfs_sync(no_job_runs(), letters, rules, Json(), folder.string(), {}, Json());

  const std::string csv = read_file(only_file(folder, "norvex_results_", ".csv"));
  // The row up to its last column, Ref. Both rows of the first letter share it and differ just in
  // the reference. Line breaks inside snippets have become blanks, and the quotes are there
  // because the snippets contain commas.
  const std::string row_1 =
      "letter_1.pdf,Success,Text,Yes,\"incerely, Signature Ann Smith, Director\",No,Yes,"
      "12 March 2024,Yes,\"A-1 Ref: B-1 Yours sincerely, Signature Ann Smit\",";
  EXPECT_EQ(
      csv.substr(0, csv.find("\r\n", csv.find("\r\n") + 2) + 2),
      "\xEF\xBB\xBF"
      "Filename,Status,Signature Type,Signed,Signature Details,Digital Signed,Dated,"
      "Date Found,\"Contains \"\"sincerely\"\"\",\"Contains \"\"sincerely\"\" - Found\",Ref\r\n" +
          row_1 + "A-1\r\n");
  // One row per letter, and one more for the first letter's second reference.
  EXPECT_EQ(occurrences(csv, "\r\n"), 1u + 5u);
  EXPECT_EQ(occurrences(csv, row_1 + "B-1\r\n"), 1u);

  const std::string summary = pdf_words(only_file(folder, "norvex_summary_", ".pdf"));
  // The counts are per letter, not per CSV row: the five rows must still give 4 files, 4
  // signatures and 4 dates.
  const std::pair<const char*, std::size_t> parts[] = {
      {"Total Files Processed 4 100%", 1},
      {"Successfully Validated 4 100.0%", 1},
      {"Documents with Text Signature 4 of 4", 1},
      {"Documents with Date 4 of 4", 1},
      {"Date Found: Yes → 12 March 2024", 4},
      {"→ A-1 → B-1", 1},  // the two references under their label
  };
  for (const auto& [part, count] : parts) {
    EXPECT_EQ(occurrences(summary, part), count) << part << " in: " << summary;
  }
  for (int i = 1; i <= 4; ++i) {
    const std::string header = std::to_string(i) + ". letter_" + std::to_string(i) + ".pdf";
    EXPECT_EQ(occurrences(summary, header), 1u) << header;
  }
  // The second row of letter 1 must not be numbered as a fifth document.
  EXPECT_EQ(occurrences(summary, "5. letter"), 0u);

  const fs::path xlsx = only_file(folder, "norvex_results_", ".xlsx");
  std::uint64_t budget = 1ull << 30;
  // Just the first worksheet is decompressed; the workbook is itself a ZIP archive.
  const ZipReadResult workbook = read_zip_entries(
      read_file(xlsx), [](std::string_view name) { return name == "xl/worksheets/sheet1.xml"; }, {},
      budget);
  ASSERT_EQ(workbook.entries.size(), 1u);
  for (const char* count : {"B4", "B5", "B9"}) {  // files, successes, text signatures
    EXPECT_TRUE(std::regex_search(workbook.entries[0].content,
                                  std::regex(std::string("<c r=\"") + count + "\"[^>]*><v>4</v>")))
        << count;
  }
}

TEST(ProcessPdfsSync, ADocumentThatFindsTheMemoryBudgetDryWaitsItsTurn) {
  const std::vector<FileItem> files = {fixture("alpha.pdf", "batch/alpha.pdf"),
                                       fixture("bundle.zip", "zip/mixed.zip")};
  TempDir free_dir, busy_dir;
  Json expected;
  // The reference run has the budget to itself and its thread has ended before the memory in use
  // is noted below.
  std::thread([&] {
    expected = process_pdfs_sync(no_job_runs(), files, Json(), Json(),
                                 (free_dir.path() / "run").string(), {}, Json());
  }).join();

  // Other work holds the whole budget: the batch's first document waits for
  // room of its own instead of failing, and the batch gives the same result.
  const std::size_t before = document_memory().in_use();  // this thread's own context
  // The budget is as large as the amount held, 64 MiB each, so there is no room left until let_go.
  testing::DocumentMemoryForTest budget(64 * kMiB, /*held=*/64 * kMiB);
  Json result;
  std::thread batch([&] {
    result = process_pdfs_sync(no_job_runs(), files, Json(), Json(),
                               (busy_dir.path() / "run").string(), {}, Json());
  });
  // Waits until the batch is really queued. Letting go earlier could free the room before the
  // batch asked for it, and the waiting would go untested.
  testing::until_waiting(document_memory(), 1);
  budget.let_go();
  // The join must come before result is read, since the batch thread writes it.
  batch.join();
  EXPECT_EQ(result["files"], expected["files"]);
  // alpha.pdf and the two PDFs in the archive.
  EXPECT_EQ(result["files_succeeded"], 3);
  // What the batch reserved has been given back, and so has the amount held for the test.
  EXPECT_EQ(document_memory().in_use(), before);
}

// A database of the test's own, with one run record "running".
class JobRunCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.open("sqlite:///" + (dir_.path() / "norvex.db").string());
    create_db_and_tables(db_);
    Session s = db_.get_session();
    JobRun run;
    run.watch_folder_id = 1;
    run.files_found = 3;
    run.files_failed = 1;  // the watch-folder run could not read one file
    insert_record(s, run);
    s.commit();
    // The id is known once the record is inserted; the tests use it to link a batch to this row.
    run_id_ = run.id;
  }
  // A new session on each call reads what the batch has committed. The record must exist, since
  // the result is dereferenced unchecked.
  JobRun run() {
    Session s = db_.get_session();
    return *find_record<JobRun>(s, run_id_);
  }
  // job_run_id tells the batch which record to complete, and files_unreadable how many files the
  // watch-folder run could not read and so did not pass on.
  Json metadata(std::int64_t unreadable) {
    return Json{{"name", "inbox"}, {"job_run_id", run_id_}, {"files_unreadable", unreadable}};
  }
  // Declared before the database, so it is destroyed after it: the database object is gone before
  // its folder is removed.
  TempDir dir_;
  Database db_;
  std::int64_t run_id_ = 0;
};

TEST_F(JobRunCompletion, CountsFilesThatCouldNotBeReadAmongTheFailures) {
  process_pdfs_sync(BatchServices(db_),
                    {fixture("a.pdf", "batch/alpha.pdf"), fixture("b.pdf", "batch/bravo.pdf")},
                    Json(), Json(), (dir_.path() / "out").string(), {}, metadata(1));
  const JobRun r = run();
  EXPECT_EQ(r.status, "partial");
  EXPECT_EQ(r.files_processed, 2);
  EXPECT_EQ(r.files_succeeded, 2);
  // Still 1, although the row already held 1 and the metadata reports 1: the batch sets the count
  // and does not add to it. Two successes and one failure make the run "partial", which carries no
  // error message.
  EXPECT_EQ(r.files_failed, 1);
  EXPECT_TRUE(r.completed_at.has_value());
  EXPECT_FALSE(r.error_message.has_value());
}

TEST_F(JobRunCompletion, StatusFollowsTheCounts) {
  struct Case {
    const char* why;
    std::vector<FileItem> files;
    std::int64_t unreadable;
    const char* status;
    std::optional<std::string> error;
  };
  // The unreadable count is 0 in both cases, though the row starts with one failed file. The first
  // must still end as "success", so the status follows the batch's own counts and not the stored
  // one.
  const Case cases[] = {
      {"every file read and validated",
       {fixture("a.pdf", "batch/alpha.pdf")},
       0,
       "success",
       std::nullopt},
      {"nothing validated, a failed archive counts",
       {{"x.zip", "not a zip"}, {"e.pdf", ""}},
       0,
       "failed",
       "All files failed to process"},
  };
  // Both cases complete the same record, so the second also shows that a finished run's status and
  // message are overwritten.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    process_pdfs_sync(BatchServices(db_), c.files, Json(), Json(), (dir_.path() / "out").string(),
                      {}, metadata(c.unreadable));
    EXPECT_EQ(run().status, c.status);
    EXPECT_EQ(run().error_message, c.error);
  }
}

TEST_F(JobRunCompletion, ABatchThatFailsMarksItsRunFailedWithTheMessage) {
  // A regular file stands where the output path needs a folder, so the output folder cannot be
  // created and the batch throws.
  testing::write_file(dir_.path() / "a_file", "x");
  // The exception must still reach the caller; marking the run as failed does not replace it.
  EXPECT_THROW(
      process_pdfs_sync(BatchServices(db_), {fixture("a.pdf", "batch/alpha.pdf")}, Json(), Json(),
                        (dir_.path() / "a_file" / "out").string(), {}, metadata(0)),
      std::exception);
  const JobRun r = run();
  EXPECT_EQ(r.status, "failed");
  ASSERT_TRUE(r.error_message.has_value());
  EXPECT_NE(r.error_message->find("a_file"), std::string::npos) << *r.error_message;
  EXPECT_TRUE(r.completed_at.has_value());
}

// The log's console lines while it lives; a test may wait for a line.
class WatchedLog {
 public:
  WatchedLog() {
    LogTestHooks hooks;
    // The hook can run on the batch's thread while the test thread waits, so the text is extended
    // under the lock before the waiter is woken.
    hooks.console = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      text_ += line;
      changed_.notify_all();
    };
    hooks.standard_error = [](std::string_view) {};
    configure_logging_for_testing({dir_.path() / "logs", /*console=*/true}, hooks);
  }
  // Logging is reset before the members are destroyed, so the hook cannot reach a mutex or text
  // that is gone.
  ~WatchedLog() { reset_logging_for_testing(); }
  // Whether `part` is logged within `limit`.
  bool wait_for(const std::string& part, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The whole text so far is searched, so a line logged before the call counts too, and a
    // wake-up for another line just resumes the wait.
    return changed_.wait_for(lock, limit, [&] { return text_.find(part) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  TempDir dir_;
  std::mutex mutex_;  // guards text_
  std::condition_variable changed_;
  std::string text_;
};

// Another connection holds the database's write lock past a writer's 5 s
// wait when the batch completes its run: the completion logs a retry, waits,
// and lands once the lock is let go, so the run does not stay "running".
TEST_F(JobRunCompletion, ACompletionThatMeetsALockedDatabaseLandsOnceItIsFree) {
  WatchedLog log;
  // Optional, so that the session can be ended in the middle of the test by reset.
  std::optional<Session> holder = db_.get_session();
  // An uncommitted insert keeps SQLite's write lock, so the batch's own update of the run is
  // refused until the commit below.
  holder->execute("INSERT INTO user (username) VALUES ('holder')");
  Json result;
  std::thread batch([&] {
    result = process_pdfs_sync(BatchServices(db_), {fixture("a.pdf", "batch/alpha.pdf")}, Json(),
                               Json(), (dir_.path() / "out").string(), {}, metadata(0));
  });
  const std::string retry_line =
      "JobRun " + std::to_string(run_id_) + " not updated yet (database is locked): retry 1 in 1 s";
  // The result is kept and checked after the join: leaving the test here would destroy a running
  // std::thread, which ends the program. 60 seconds leaves ample time beyond the writer's wait.
  const bool retried = log.wait_for(retry_line, std::chrono::seconds(60));
  // The lock is let go whether or not the retry was seen, since otherwise the batch might not
  // finish and the join could hang.
  holder->commit();
  holder.reset();
  batch.join();
  EXPECT_TRUE(retried) << log.text();
  EXPECT_EQ(result["status"], "completed");
  const JobRun r = run();
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.files_succeeded, 1);
  EXPECT_TRUE(r.completed_at.has_value());
}

TEST_F(JobRunCompletion, AnUnknownRunIdLeavesTheDatabaseAlone) {
  // No record has this id, since the table holds a single run. The batch must still complete
  // normally, and the existing run must not be completed in its place.
  const Json result =
      process_pdfs_sync(BatchServices(db_), {fixture("a.pdf", "batch/alpha.pdf")}, Json(), Json(),
                        (dir_.path() / "out").string(), {}, Json{{"job_run_id", run_id_ + 100}});
  EXPECT_EQ(result["status"], "completed");
  EXPECT_EQ(run().status, "running");
}

}  // namespace
}  // namespace norvex
