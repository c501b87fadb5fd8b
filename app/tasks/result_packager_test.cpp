/*
 * Checks the package through two readers: Python's zipfile for names, methods, flags and times,
 * and read_zip_entries for the contents. Each test fills a temporary folder, calls
 * create_results_zip and inspects the archive; one packs the same files from disk, from memory and
 * from a ready deflate and compares the bytes. The listing tests need python3 on the path.
 */
#include "app/tasks/result_packager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/tasks/zip_archive.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The members of an archive as Python's zipfile sees them: name, method,
// flags, date and time, and whether every CRC checks out.
std::string python_listing(const fs::path& zip) {
  const fs::path out = zip.parent_path() / "listing.txt";
  // The script stands in double quotes for the shell, so it must not contain any itself. Its first
  // output line is testzip's answer, None when no member is damaged.
  const std::string cmd =
      "python3 -c \"import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(z.testzip())\n"
      "for i in z.infolist(): print(i.filename, i.compress_type, i.flag_bits, i.date_time)\" '" +
      zip.string() + "' > '" + out.string() + "'";
  // Returned as text, so the caller's comparison fails and shows it.
  if (std::system(cmd.c_str()) != 0) return "python failed";
  return read_file(out);
}

TEST(CreateResultsZip, PacksThePresentFilesInTheirOrderWithBareNames) {
  TempDir dir;
  // The literal is split after the byte order mark because a hex escape runs on through hex
  // digits: the F of Filename would otherwise join \xBF.
  write_file(dir.path() / "norvex_results_20240301_120000.csv",
             "\xEF\xBB\xBF"
             "Filename,Status\r\n");
  write_file(dir.path() / "extraction_log.txt", std::string(3000, '='));
  write_file(dir.path() / "report.json", "{}");
  // Modification time 2024-03-01 12:00:00 local time, as zipfile reads it back.
  for (const char* f :
       {"norvex_results_20240301_120000.csv", "extraction_log.txt", "report.json"}) {
    std::tm tm{};
    // Years count from 1900 and months from 0, so 124 and 2 mean March 2024; -1 lets mktime decide
    // on daylight saving. ZIP times have steps of two seconds, which an even second survives
    // unchanged.
    tm.tm_year = 124, tm.tm_mon = 2, tm.tm_mday = 1, tm.tm_hour = 12, tm.tm_isdst = -1;
    const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    fs::last_write_time(dir.path() / f, std::chrono::file_clock::from_sys(t));
  }
  // No spreadsheet, and a PDF summary name whose file is missing.
  const std::string name = create_results_zip(
      dir.path(), "20240301_120000", "norvex_results_20240301_120000.csv", std::nullopt,
      "norvex_summary_20240301_120000.pdf", "extraction_log.txt", "report.json");
  EXPECT_EQ(name, "norvex_results_20240301_120000.zip");
  // Deflate (8) at level 6 (flag bits 0), in table order.
  EXPECT_EQ(python_listing(dir.path() / name),
            "None\n"
            "norvex_results_20240301_120000.csv 8 0 (2024, 3, 1, 12, 0, 0)\n"
            "extraction_log.txt 8 0 (2024, 3, 1, 12, 0, 0)\n"
            "report.json 8 0 (2024, 3, 1, 12, 0, 0)\n");
  // Pins the temporary name too: a leading dot and a trailing .part, gone after the rename.
  EXPECT_FALSE(fs::exists(dir.path() / ".norvex_results_20240301_120000.zip.part"));
}

TEST(CreateResultsZip, FilesHeldInMemoryGiveThePackageTheFolderGives) {
  TempDir dir;
  const std::string log = "FILE: a.pdf\n" + std::string(5000, '-') + "\n";
  const std::string json = R"({"results": []})";
  write_file(dir.path() / "extraction_log.txt", log);
  write_file(dir.path() / "report.json", json);
  write_file(dir.path() / "t.csv", "Filename\r\n");
  const std::string name = "norvex_results_t.zip";
  create_results_zip(dir.path(), "t", "t.csv", std::nullopt, std::nullopt, "extraction_log.txt",
                     "report.json");
  // The reference for the byte comparisons below. They can hold because the files on disk, and so
  // their modification times, do not change between the calls.
  const std::string from_folder = read_file(dir.path() / name);
  create_results_zip(dir.path(), "t", "t.csv", std::nullopt, std::nullopt, "extraction_log.txt",
                     "report.json", {{"extraction_log.txt", log}, {"report.json", json}});
  EXPECT_EQ(read_file(dir.path() / name), from_folder);
  // The held bytes are what is packed: the folder's file is not read again.
  create_results_zip(dir.path(), "t", "t.csv", std::nullopt, std::nullopt, "extraction_log.txt",
                     "report.json", {{"report.json", "held"}});
  // 1,048,576; it is set again before the second read, so both start from the same value.
  std::uint64_t budget = 1 << 20;
  const ZipReadResult r = read_zip_entries(
      read_file(dir.path() / name), [](std::string_view) { return true; }, {}, budget);
  ASSERT_FALSE(r.failure.has_value()) << *r.failure;
  ASSERT_EQ(r.entries.size(), 3u);
  // Entry 0 is the CSV; with no spreadsheet and no summary, the log and the report follow as 1 and
  // 2.
  EXPECT_EQ(r.entries[1].content, log);
  EXPECT_EQ(r.entries[2].content, "held");

  // Held bytes deflated beforehand give the same package, and that deflate is
  // what is packed (here, on purpose, the deflate of other bytes).
  auto deflated = [](const std::string& bytes) {
    return std::make_shared<const DeflatedBytes>(deflate_member_bytes(bytes));
  };
  create_results_zip(
      dir.path(), "t", "t.csv", std::nullopt, std::nullopt, "extraction_log.txt", "report.json",
      {{"extraction_log.txt", {log, deflated(log)}}, {"report.json", {json, deflated(json)}}});
  EXPECT_EQ(read_file(dir.path() / name), from_folder);
  // The bytes say one thing and the deflate another. Reading back "other" shows that a given
  // deflate is packed as it is, without being compared with the bytes.
  create_results_zip(dir.path(), "t", "t.csv", std::nullopt, std::nullopt, "extraction_log.txt",
                     "report.json", {{"report.json", {json, deflated("other")}}});
  budget = 1 << 20;
  const ZipReadResult other = read_zip_entries(
      read_file(dir.path() / name), [](std::string_view) { return true; }, {}, budget);
  ASSERT_FALSE(other.failure.has_value()) << *other.failure;
  ASSERT_EQ(other.entries.size(), 3u);
  EXPECT_EQ(other.entries[2].content, "other");
}

TEST(CreateResultsZip, AnEmptyFolderGivesTheEmptyArchiveAndASecondPackageReplacesTheFirst) {
  TempDir dir;
  const std::string name =
      create_results_zip(dir.path(), "20240301_120000", std::nullopt, std::nullopt, std::nullopt,
                         "extraction_log.txt", "report.json");
  // An archive without members is only its end record: a four-byte signature and 18 zero bytes, 22
  // in all.
  EXPECT_EQ(read_file(dir.path() / name), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_EQ(python_listing(dir.path() / name), "None\n");

  write_file(dir.path() / "report.json", "{}");
  // The same timestamp gives the same file name, so this call must replace the empty package.
  create_results_zip(dir.path(), "20240301_120000", std::nullopt, std::nullopt, std::nullopt,
                     "extraction_log.txt", "report.json");
  const std::string listing = python_listing(dir.path() / name);
  // Five characters for "None" and its line break, twelve for the name and a blank. The rest holds
  // the file's time, which differs from run to run.
  EXPECT_EQ(listing.substr(0, 17), "None\nreport.json ");
}

TEST(CreateResultsZip, AFolderThatCannotBeWrittenFails) {
  TempDir dir;
  // Expects the common base class, as the failure may surface as either of the two documented
  // types.
  EXPECT_THROW(create_results_zip(dir.path() / "missing", "20240301_120000", std::nullopt,
                                  std::nullopt, std::nullopt, "extraction_log.txt", "report.json"),
               std::exception);
}

}  // namespace
}  // namespace norvex
