/*
 * Runs the folder scan on real files in temporary folders and compares what it hands over, skips,
 * leaves or counts as unreadable. A fixed now and explicitly set modification times keep the
 * results independent of the real clock. The Memory class plays the part of the stored state: a
 * test scans with its view, passes the result to remember, changes the folder and scans again.
 * Without that remember call the next scan sees the old state, which some tests use to scan the
 * same folder twice under different settings.
 */
#include "app/tasks/folder_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "app/utils/sha256.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fixed "now", and files last written an hour before it unless a test says
// otherwise.
const TimePoint kNow = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01

// Splits the time into whole seconds and remaining nanoseconds, as utimensat wants, and sets
// access and modification time alike. kNow - 30min becomes 1767223800 seconds and 0 nanoseconds.
// The ASSERT returns from this helper only; the calling test goes on, marked as failed.
void set_mtime(const fs::path& path, TimePoint when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns.count() / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns.count() % 1000000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The time is set after the write, because writing would move it to the real clock. The default of
// an hour before kNow lies far outside the ten-second quiet period, so such a file counts as
// settled.
void put(const fs::path& path, const std::string& bytes, TimePoint when = kNow - 1h) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, bytes);
  set_mtime(path, when);
}

// The memory of a folder whose runs checked everything `scans` handed to
// their batches (run 1 for the first scan, and so on) and saw the files they
// skipped after reading them.
class Memory {
 public:
  // Takes over a scan as if its batch had finished. The run number goes up first, so the first
  // scan is run 1 and a stored run is never 0, the value a scan uses for an earlier file of its
  // own run.
  void remember(const FolderScan& scan) {
    ++run_;
    for (const ScannedFile& f : scan.to_check) {
      files_[f.path] = {f.path, f.size, f.mtime_ns, f.sha256};
      // emplace keeps an existing entry, so a content stays tied to the first file and run that
      // had it; a later copy or second check does not replace it.
      contents_.emplace(f.sha256, FirstChecked{f.sha256, f.path, run_});
    }
    // Files skipped after reading renew only their path state: their content already has its first
    // file.
    for (const RememberedFile& f : scan.seen_again) files_[f.path] = f;
    for (const std::string& path : scan.gone) files_.erase(path);
  }
  // The files are copied, but the lookup captures this and reads contents_ when called, so the
  // Memory must outlive the view.
  FolderMemoryView view() const {
    FolderMemoryView v;
    for (const auto& [path, f] : files_) v.files.push_back(f);
    v.contents = [this](const std::vector<std::string>& hashes) {
      std::vector<FirstChecked> out;
      // An unknown hash gets no entry in the answer, which the scan takes as a content never
      // checked.
      for (const std::string& h : hashes) {
        if (auto it = contents_.find(h); it != contents_.end()) out.push_back(it->second);
      }
      return out;
    };
    return v;
  }

 private:
  std::int64_t run_ = 0;
  std::map<std::string, RememberedFile> files_;
  std::map<std::string, FirstChecked> contents_;
};

// Turns the files to check into short strings, in scan order, so that one comparison covers paths,
// order and duplicates. A duplicate reads "b.pdf = a.pdf (run 1)".
std::vector<std::string> checked(const FolderScan& scan) {
  std::vector<std::string> out;
  for (const ScannedFile& f : scan.to_check) {
    out.push_back(f.duplicate_of ? f.path + " = " + f.duplicate_of->path + " (run " +
                                       std::to_string(f.duplicate_of->job_run_id) + ")"
                                 : f.path);
  }
  return out;
}

using Names = std::vector<std::string>;

FolderIntake only_new(bool duplicates = false) {
  FolderIntake i;
  i.only_new_files = true;
  i.report_duplicates = duplicates;
  return i;
}

TEST(FolderScan, ChecksOnlyNewOrChangedFilesAndKnowsMovedOnes) {
  testing::TempDir dir;
  const fs::path in = dir.path() / "in";
  put(in / "a.pdf", "%PDF a");
  put(in / "b.pdf", "%PDF b");
  put(in / "notes.txt", "not a pdf");
  Memory memory;

  FolderScan first = scan_watch_folder(in, only_new(), memory.view(), kNow);
  EXPECT_EQ(checked(first), (Names{"a.pdf", "b.pdf"}));
  EXPECT_EQ(first.to_check[0].content, "%PDF a");
  EXPECT_EQ(first.to_check[0].sha256, sha256_hex("%PDF a"));
  EXPECT_EQ((std::vector<std::int64_t>{first.found, first.skipped, first.not_ready}),
            (std::vector<std::int64_t>{2, 0, 0}));
  memory.remember(first);

  FolderScan nothing_new = scan_watch_folder(in, only_new(), memory.view(), kNow);
  EXPECT_TRUE(nothing_new.to_check.empty());
  EXPECT_EQ(nothing_new.skipped, 2);
  EXPECT_TRUE(nothing_new.seen_again.empty()) << "unchanged: nothing to write";

  // Same size and time: taken for unchanged without being read.
  put(in / "a.pdf", "%PDF A");
  // The new bytes have the same length and put gives the same default time, so only reading the
  // file could show the change.
  EXPECT_EQ(scan_watch_folder(in, only_new(), memory.view(), kNow).skipped, 2);

  put(in / "a.pdf", "%PDF a, signed");           // changed
  fs::rename(in / "b.pdf", in / "renamed.pdf");  // renamed
  put(in / "c.pdf", "%PDF c");                   // new
  // The new path alone already forces a read; with a new time as well, only the content hash can
  // link this file to b.pdf.
  set_mtime(in / "renamed.pdf", kNow - 30min);
  FolderScan third = scan_watch_folder(in, only_new(), memory.view(), kNow);
  EXPECT_EQ(checked(third), (Names{"a.pdf", "c.pdf"}));
  EXPECT_EQ(third.skipped, 1);
  ASSERT_EQ(third.seen_again.size(), 1u);
  EXPECT_EQ(third.seen_again[0].path, "renamed.pdf");
  EXPECT_EQ(third.gone, (Names{"b.pdf"}));
  memory.remember(third);
  // The renamed file was remembered through seen_again, so now a.pdf, c.pdf and renamed.pdf all
  // match by path, size and time.
  EXPECT_EQ(scan_watch_folder(in, only_new(), memory.view(), kNow).skipped, 3);
}

TEST(FolderScan, ReportsCopiesAsDuplicatesOfTheirFirstFileAndRun) {
  testing::TempDir dir;
  const fs::path in = dir.path() / "in";
  put(in / "invoice.pdf", "%PDF 42");
  Memory memory;
  memory.remember(scan_watch_folder(in, only_new(true), memory.view(), kNow));

  put(in / "invoice (copy).pdf", "%PDF 42");  // sent again
  put(in / "new.pdf", "%PDF 43");
  put(in / "new again.pdf", "%PDF 43");  // twice in one run
  FolderScan scan = scan_watch_folder(in, only_new(true), memory.view(), kNow);
  // A space sorts before a dot, so "new again.pdf" comes before "new.pdf" and becomes the first
  // file of their content. Run 0 marks that first file as part of this same scan.
  EXPECT_EQ(checked(scan), (Names{"invoice (copy).pdf = invoice.pdf (run 1)", "new again.pdf",
                                  "new.pdf = new again.pdf (run 0)"}));
  EXPECT_EQ(scan.duplicates, 2);
  EXPECT_EQ(scan.skipped, 1);

  // Without the duplicates setting the copies are only content seen before.
  FolderScan quiet = scan_watch_folder(in, only_new(false), memory.view(), kNow);
  // The first scan of these files was not remembered yet, so "new again.pdf" is still new. The
  // three skipped are the unchanged invoice.pdf, its copy and new.pdf.
  EXPECT_EQ(checked(quiet), (Names{"new again.pdf"}));
  EXPECT_EQ(quiet.skipped, 3);

  // Once its first file is gone, a copy is a moved file: not checked again.
  memory.remember(scan);
  fs::remove(in / "invoice.pdf");
  fs::remove(in / "invoice (copy).pdf");
  put(in / "moved" / "invoice.pdf", "%PDF 42");
  FolderIntake deep = only_new(true);
  deep.include_subfolders = true;
  // The stored first file, invoice.pdf, is no longer in the folder, so the moved file is no copy
  // but content seen before. It and the two unchanged "new" files make three skipped.
  FolderScan moved = scan_watch_folder(in, deep, memory.view(), kNow);
  EXPECT_TRUE(moved.to_check.empty());
  EXPECT_EQ(moved.skipped, 3);
}

TEST(FolderScan, WithoutOnlyNewEveryFileIsCheckedAndCopiesAreMarked) {
  testing::TempDir dir;
  const fs::path in = dir.path() / "in";
  put(in / "a.pdf", "%PDF a");
  FolderIntake duplicates;
  duplicates.report_duplicates = true;
  Memory memory;
  memory.remember(scan_watch_folder(in, duplicates, memory.view(), kNow));
  put(in / "b.pdf", "%PDF a");
  const FolderScan scan = scan_watch_folder(in, duplicates, memory.view(), kNow);
  EXPECT_EQ(checked(scan), (Names{"a.pdf", "b.pdf = a.pdf (run 1)"}))
      << "a file checked again is no duplicate of itself";
}

TEST(FolderScan, LeavesFilesStillBeingWrittenForTheNextRun) {
  testing::TempDir dir;
  const fs::path in = dir.path() / "in";
  put(in / "settled.pdf", "%PDF 1");
  put(in / "just-written.pdf", "%PDF 2", kNow - 3s);
  put(in / "clock-ahead.pdf", "%PDF 3", kNow + 4s);
  put(in / "far-future.pdf", "%PDF 4", kNow + 2h);  // a wrong clock, not a writer
  put(in / "locked.pdf", "%PDF 5");
  // An flock lock belongs to the open file description, so it stands against another open of the
  // same file even within this process.
  const int writer = ::open((in / "locked.pdf").c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  FolderIntake wait;
  wait.wait_for_writes = true;
  const FolderScan scan = scan_watch_folder(in, wait, {}, kNow);
  ::close(writer);
  // The window reaches ten seconds both ways: ages of 3 and -4 seconds fall inside it, while -2
  // hours does not. With the locked file that makes three left for the next run, and found still
  // counts all five.
  EXPECT_EQ(checked(scan), (Names{"far-future.pdf", "settled.pdf"}));
  EXPECT_EQ(scan.not_ready, 3);
  EXPECT_EQ(scan.found, 5);
  EXPECT_TRUE(scan.to_check[0].sha256.empty()) << "nothing remembered: nothing hashed";

  // Without the setting every file is read, as in a folder without settings.
  EXPECT_EQ(scan_watch_folder(in, FolderIntake{}, {}, kNow).to_check.size(), 5u);
}

TEST(FolderScan, CountsWhatCannotBeTakenAndTakesTheRest) {
  testing::TempDir dir;
  const fs::path in = dir.path() / "in";
  put(in / "a.pdf", "%PDF a");
  // A pipe is no regular file, and the link below leads out of the input folder. Both have names
  // ending in .pdf, so they are counted rather than ignored.
  ASSERT_EQ(mkfifo((in / "pipe.pdf").c_str(), 0600), 0);
  put(dir.path() / "outside.pdf", "%PDF not ours");
  fs::create_symlink(dir.path() / "outside.pdf", in / "link.pdf");
  put(in / "sub" / "deep.pdf", "%PDF deep");
  FolderIntake sub;
  sub.include_subfolders = true;
  const FolderScan scan = scan_watch_folder(in, sub, {}, kNow);
  EXPECT_EQ(checked(scan), (Names{"a.pdf", "sub/deep.pdf"}));
  EXPECT_EQ(scan.unreadable, 2);
  EXPECT_EQ(scan.found, 4);
  // A root that is itself a file fails the whole scan, unlike a bad entry inside the folder, which
  // costs only itself.
  EXPECT_THROW(scan_watch_folder(in / "a.pdf", sub, {}, kNow), std::runtime_error);
}

}  // namespace
}  // namespace norvex
