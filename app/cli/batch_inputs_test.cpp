/*
 * Checks how the batch's inputs are listed, split into shards and fingerprinted. The listing tests
 * build real files, links and pipes in a temporary folder and step into it, because the names
 * under comparison are the relative paths as given. The shard and digest tests need no files and
 * work on plain numbers and hand-made lists. Messages are compared as text, so a change of wording
 * in the code under test shows up here.
 */
#include "app/cli/batch_inputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/test_support.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> names(const std::vector<BatchInput>& inputs) {
  std::vector<std::string> out;
  for (const BatchInput& i : inputs) out.push_back(i.name);
  return out;
}

// Paths relative to the folder, as a user names them from inside it.
struct InFolder {
  // The old folder is saved in the initializer, before the body changes it. The current folder
  // belongs to the whole process, so it has to be put back for later tests. Declare this after the
  // TempDir: locals are destroyed in reverse order, so the process has left the folder by the time
  // the TempDir's destructor runs.
  explicit InFolder(const fs::path& dir) : before(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(before); }
  fs::path before;
};

TEST(ListBatchInputs, TakesPdfAndZipFilesOfFoldersInPathOrder) {
  TempDir dir;
  // Covers an upper-case ending, nested folders and two names to pass over: report.pdf.txt
  // contains ".pdf" but does not end with it.
  for (const char* f : {"in/b.pdf", "in/a.PDF", "in/sub/c.zip", "in/sub/notes.txt",
                        "in/sub/deeper/d.pdf", "z.pdf", "in/report.pdf.txt"}) {
    write_file(dir.path() / f, "x");
  }
  InFolder here(dir.path());
  // A file named after the folder is listed among the folder's files, by
  // name; a file named twice is taken twice.
  EXPECT_EQ(names(list_batch_inputs({"z.pdf", "./in/", "z.pdf"})),
            (std::vector<std::string>{"in/a.PDF", "in/b.pdf", "in/sub/c.zip", "in/sub/deeper/d.pdf",
                                      "z.pdf", "z.pdf"}));
}

TEST(ListBatchInputs, RefusesWhatIsNoBatchFile) {
  TempDir dir;
  write_file(dir.path() / "notes.txt", "x");
  // A pipe with an accepted ending, so it is refused for its kind and not for its name.
  mkfifo((dir.path() / "pipe.pdf").c_str(), 0600);
  InFolder here(dir.path());
  const std::pair<std::string, std::string> cases[] = {
      {"missing.pdf", "cannot read input missing.pdf: No such file or directory"},
      {"notes.txt", "input notes.txt is neither a PDF nor a ZIP file"},
      {"pipe.pdf", "input pipe.pdf is not a regular file"},  // would block the batch
  };
  for (const auto& [argument, message] : cases) {
    try {
      list_batch_inputs({argument});
      ADD_FAILURE() << argument << " was taken";
    } catch (const InputError& e) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // the message for notes.txt goes on after the part given here.
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
  }
}

TEST(UnreadableInputs, NamesEachInputOfTheShareThatCannotBeOpened) {
  TempDir dir;
  write_file(dir.path() / "in/a.pdf", "x");
  // The target is never created. Listing keeps the link because it is no folder and its own name
  // ends in .pdf; the failure appears only when unreadable_inputs follows it.
  fs::create_symlink(dir.path() / "in/nowhere.pdf", dir.path() / "in/dangling.pdf");
  mkfifo((dir.path() / "in/pipe.pdf").c_str(), 0600);
  InFolder here(dir.path());
  const std::vector<BatchInput> inputs = list_batch_inputs({"in"});
  ASSERT_EQ(names(inputs),
            (std::vector<std::string>{"in/a.pdf", "in/dangling.pdf", "in/pipe.pdf"}));
  // The pipe must be reported from its status alone, since opening a pipe for reading waits for a
  // writer.
  EXPECT_EQ(unreadable_inputs(inputs, {0, 1, 2}),
            (std::vector<std::string>{"in/dangling.pdf: No such file or directory",
                                      "in/pipe.pdf: not a regular file"}));
  // Only the share is looked at.
  EXPECT_EQ(unreadable_inputs(inputs, {0}), std::vector<std::string>{});
}

TEST(ParseShard, ReadsKOfN) {
  const std::pair<const char*, std::optional<std::pair<std::size_t, std::size_t>>> cases[] = {
      {"1/1", std::pair<std::size_t, std::size_t>{1, 1}},
      {"3/8", std::pair<std::size_t, std::size_t>{3, 8}},
      {"0/3", std::nullopt},  // shards count from 1
      {"4/3", std::nullopt},  // beyond the last
      {"2/0", std::nullopt},
      {"2", std::nullopt},  // no count
      {"a/3", std::nullopt},
      {"2/3x", std::nullopt},  // trailing text
      {"-1/3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const std::optional<Shard> got = parse_shard(text);
    // Stops the test on a mismatch, so that *want below is dereferenced only when it holds a
    // value.
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (got) {
      EXPECT_EQ(std::make_pair(got->k, got->n), *want) << text;
    }
  }
}

TEST(ShardShare, EveryInputIsInExactlyOneShare) {
  // Runs of consecutive inputs, their sizes one apart at most.
  EXPECT_EQ(shard_share(7, {1, 3}), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(shard_share(7, {2, 3}), (std::vector<std::size_t>{2, 3}));
  // With 7 = 2 * 3 + 1, the bounds are 0, 2, 4 and 7: the remainder reaches a whole input only at
  // the last bound, so the last shard takes the extra one.
  EXPECT_EQ(shard_share(7, {3, 3}), (std::vector<std::size_t>{4, 5, 6}));
  // Here the bounds are 0, 0, 1 and 2, so the first shard is the empty one.
  EXPECT_EQ(shard_share(2, {1, 3}), std::vector<std::size_t>{});  // more shards than files
  EXPECT_EQ(shard_share(3, {1, 1}), (std::vector<std::size_t>{0, 1, 2}));
  for (const std::size_t count : {0u, 1u, 5u, 14u, 2285u}) {
    for (std::size_t n = 1; n <= 16; ++n) {
      // Each share must start where the one before ended, and the last must end at count; together
      // this rules out gaps and overlaps.
      std::size_t next = 0;
      for (std::size_t k = 1; k <= n; ++k) {
        const ShareRange range = shard_range(count, {k, n});
        EXPECT_EQ(range.first, next) << count << " " << k << "/" << n;
        EXPECT_LE(range.end - range.first, count / n + 1) << count << " " << k << "/" << n;
        EXPECT_EQ(shard_share(count, {k, n}).size(), range.end - range.first);
        next = range.end;
      }
      EXPECT_EQ(next, count) << count << " " << n;
    }
  }
}

TEST(InputsDigest, TellsListsApartByTheirNamesInOrder) {
  const std::vector<BatchInput> ab = {{"a.pdf", "x"}, {"b.pdf", "y"}};
  const std::vector<BatchInput> ab_elsewhere = {{"a.pdf", "/other/x"}, {"b.pdf", "/other/y"}};
  // The same characters as the two names of ab run together; only the zero byte added after each
  // name keeps the digests apart.
  const std::vector<BatchInput> a_b = {{"a.pdfb.pdf", "x"}};
  EXPECT_EQ(inputs_digest(ab), inputs_digest(ab_elsewhere));
  EXPECT_NE(inputs_digest(ab), inputs_digest(a_b));
  EXPECT_NE(inputs_digest(ab), inputs_digest({{"a.pdf", "x"}}));
  EXPECT_EQ(inputs_digest(ab).size(), 16u);
}

}  // namespace
}  // namespace norvex
