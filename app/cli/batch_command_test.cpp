/*
 * Runs the command in-process through run_batch_command and judges it as a user would, by exit
 * code, messages and the folders left on disk. Most tests share a fixture that builds one mixed
 * input tree in a temporary folder and makes that the current folder. The central check compares
 * folders: comparable_files strips time stamps, so that a merge of shards can be held against the
 * result of one whole run. The other tests cover rerun shards, parts that do not belong together,
 * refused command lines and the help text.
 */
#include "app/cli/batch_command.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "app/tasks/batch_parts.h"
#include "tests/pdf_file.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;
using testing::letter_pdf;
using testing::read_file;
using testing::read_fixture;
using testing::TempDir;
using testing::write_file;

struct Outcome {
  // No exit code of the command, so an outcome that was never filled in cannot pass for success.
  int code = -1;
  std::string out, err;
};

// Collects both streams in strings. With terminal false, progress comes as plain lines rather than
// a bar.
Outcome run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  Outcome o;
  o.code = run_batch_command(args, BatchConsole{out, err, /*terminal=*/false});
  o.out = out.str();
  o.err = err.str();
  return o;
}

// Paths relative to the test's folder, as a user names them from inside it.
struct InFolder {
  // The member initialiser records the old folder before the body changes it. The current folder
  // belongs to the whole process, so it has to be put back for the tests that follow.
  explicit InFolder(const fs::path& dir) : before(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(before); }
  fs::path before;
};

// A batch with every kind of entry: documents in folders, a document whose
// field has several values (its row is split), archives whose documents
// spread over the shares, an archive that fails, one that fails after two
// documents, and a file that is no PDF.
class BatchCommandTest : public ::testing::Test {
 protected:
  // Lays out 11 input files that give 14 entries: 12 documents and 2 archives that fail. Three
  // entries carry an error: the two archives not_a_zip.zip and third_damaged.zip, and empty.pdf.
  // The tests below rely on these counts, so adding a file here changes their expected texts.
  void SetUp() override {
    const fs::path in = dir_.path() / "in";
    write_file(in / "alpha.pdf", read_fixture("batch/alpha.pdf"));
    write_file(in / "b/bravo.pdf", read_fixture("batch/bravo.pdf"));
    write_file(in / "b/two_pages.pdf", read_fixture("batch/two_pages.pdf"));
    write_file(in / "c/mixed.zip", read_fixture("zip/mixed.zip"));
    write_file(in / "c/not_a_zip.zip", read_fixture("zip/not_a_zip.zip"));
    write_file(in / "c/third_damaged.zip", read_fixture("zip/third_damaged.zip"));
    write_file(in / "empty.pdf", "");
    for (int i = 1; i <= 4; ++i) {
      std::vector<std::string> lines = {"Dear Ms Smith,", "Thank you for your order of 12 March",
                                        "2024. Ref: A-" + std::to_string(i)};
      // Letters 1 and 3 get a second reference. With the "all" strategy in the rules below they
      // take two rows in the table, while letters 2 and 4 take one.
      if (i % 2 == 1) lines.push_back("Ref: B-" + std::to_string(i));
      lines.push_back("Yours sincerely, Ann Smith");
      write_file(in / ("letters/letter_" + std::to_string(i) + ".pdf"), letter_pdf(lines));
    }
    write_file(at("rules.json"), R"({"validations": {"signed": true, "dated": true,
                             "must_contain": "sincerely"},
                            "fields": [{"name": "ref", "lookFor": "Ref:", "strategy": "all"},
                                       {"name": "total", "lookFor": "Total due:"}]})");
    // Differs from rules.json so that a part made with it can be refused at the merge.
    write_file(dir_.path() / "other_rules.json", R"({"validations": {"signed": true}})");
    here_ = std::make_unique<InFolder>(dir_.path());
  }
  // Leaves the temporary folder before it is deleted. The member order gives the same sequence on
  // destruction, as here_ is declared after dir_.
  void TearDown() override { here_.reset(); }

  // Gives an absolute path, used for outputs and parts. rules() and in() are relative and work
  // because the fixture has changed the current folder; that is also why the result table shows
  // in/alpha.pdf and not a temporary path.
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  std::string rules() const { return "rules.json"; }
  std::string in() const { return "in"; }

  // Uses three workers, while run_shard leaves the number to the default. The comparisons between
  // the two therefore also require that the output does not depend on the number of threads.
  Outcome run_whole(const std::string& out) {
    return run({"run", "--rules", rules(), "--out", at(out).string(), "--workers", "3", in()});
  }
  // Puts the extra options ahead of the input folder. The output may lie in a folder that does not
  // exist yet, such as parts/1, which the command creates.
  Outcome run_shard(int k, int n, const std::string& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"run",
                                     "--rules",
                                     rules(),
                                     "--out",
                                     at(out).string(),
                                     "--shard",
                                     std::to_string(k) + "/" + std::to_string(n)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(in());
    return run(args);
  }
  Outcome merge(const std::string& out, const std::vector<std::string>& parts) {
    std::vector<std::string> args = {"merge", "--out", at(out).string()};
    for (const std::string& p : parts) args.push_back(at(p).string());
    return run(args);
  }

  TempDir dir_;
  std::unique_ptr<InFolder> here_;
};

// A result folder's files by name, the time stamps in names and contents
// made one word: what two runs over the same inputs must share.
std::map<std::string, std::string> comparable_files(const fs::path& folder) {
  // Matches eight digits, an underscore and six digits, so norvex_results_20240312_101500.csv
  // becomes norvex_results_STAMP.csv. The second pattern takes a time such as 2024-03-12T10:15:00,
  // with or without six decimals, in the contents.
  const std::regex stamp(R"(\d{8}_\d{6})");
  const std::regex generated(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)");
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = std::regex_replace(e.path().filename().string(), stamp, "STAMP");
    std::string bytes = read_file(e.path());
    // The text formats are compared by content. The others are entered with an empty value, so for
    // them the comparison shows just that a file of that name exists in both folders.
    if (name.ends_with(".csv") || name.ends_with(".json") || name.ends_with(".txt")) {
      out[name] = std::regex_replace(bytes, generated, "TIME");
    } else {
      out[name] = "";  // holds the date it was made: compared by the cluster test
    }
  }
  return out;
}

TEST_F(BatchCommandTest, RunWritesEveryResultFileAsTheServiceDoes) {
  const Outcome o = run_whole("out");
  ASSERT_EQ(o.code, 0) << o.err;
  // rfind with position 0 tests whether the text starts with the expected words. The rest of the
  // line holds sizes and peak memory, which vary from run to run. The 3 errors are 14 entries less
  // 11 reports.
  EXPECT_EQ(o.out.rfind("norvex-batch: 12 documents, 11 with a report, 3 with errors; results "
                        "in " +
                            at("out").string() + " (",
                        0),
            0u)
      << o.out;
  EXPECT_NE(o.out.find(" MiB of input, peak memory "), std::string::npos) << o.out;
  const std::map<std::string, std::string> files = comparable_files(at("out"));
  // The map is sorted by name, so the list can be compared without regard to the order in which
  // the folder was read.
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"extraction_log.txt", "norvex_results_STAMP.csv",
                                      "norvex_results_STAMP.xlsx", "norvex_results_STAMP.zip",
                                      "norvex_summary_STAMP.pdf", "report.json"}));
  const std::string& csv = files.at("norvex_results_STAMP.csv");
  // Failed archives first, then the documents in path order; the names as
  // the batch was given them, an archive's documents by their entry names.
  const std::vector<std::string> first_cells = {"Filename",
                                                "in/c/not_a_zip.zip",
                                                "in/c/third_damaged.zip",
                                                "in/alpha.pdf",
                                                "in/b/bravo.pdf",
                                                "in/b/two_pages.pdf",
                                                "invoices/march/a.pdf",
                                                "A.PDF",
                                                "one.pdf",
                                                "two.pdf",
                                                "in/empty.pdf",
                                                "in/letters/letter_1.pdf",
                                                "in/letters/letter_1.pdf",
                                                "in/letters/letter_2.pdf",
                                                "in/letters/letter_3.pdf",
                                                "in/letters/letter_3.pdf",
                                                "in/letters/letter_4.pdf"};
  std::vector<std::string> got;
  // Skips the three bytes ahead of the header, so that its first cell compares equal to Filename.
  std::istringstream lines(csv.substr(3));
  // Takes the text up to the first comma of each line. This works as long as no file name holds a
  // comma and no cell holds a line break; a fixture with either would need a real CSV reader here.
  for (std::string line; std::getline(lines, line);) got.push_back(line.substr(0, line.find(',')));
  EXPECT_EQ(got, first_cells);
  // Nothing is left beside the result folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), {}), 4);  // in, out, two rules
}

// Holds the merge against a whole run over the same inputs, first with 3 shards and then with 14.
// The 11 input files cannot fill 14 shares, so at least three of those parts are empty.
TEST_F(BatchCommandTest, ShardsMergeIntoTheFilesOfOneRun) {
  ASSERT_EQ(run_whole("whole").code, 0);
  for (int k = 1; k <= 3; ++k) {
    const Outcome o = run_shard(k, 3, "parts/" + std::to_string(k));
    ASSERT_EQ(o.code, 0) << o.err;
  }
  // A share with nothing in it is a part too.
  const Outcome m = merge("merged", {"parts/3", "parts/1", "parts/2"});
  ASSERT_EQ(m.code, 0) << m.err;
  // The whole text can be compared here, as the merge summary ends without the input size and peak
  // memory that a run adds.
  EXPECT_EQ(m.out,
            "norvex-batch: merged 3 parts: 12 documents, 11 with a report, 3 with errors; "
            "results in " +
                at("merged").string() + "\n");
  EXPECT_EQ(comparable_files(at("merged")), comparable_files(at("whole")));

  // More shards than files: the empty shares merge as well.
  for (int k = 1; k <= 14; ++k) ASSERT_EQ(run_shard(k, 14, "many/" + std::to_string(k)).code, 0);
  std::vector<std::string> many;
  for (int k = 1; k <= 14; ++k) many.push_back("many/" + std::to_string(k));
  ASSERT_EQ(merge("merged14", many).code, 0);
  EXPECT_EQ(comparable_files(at("merged14")), comparable_files(at("whole")));
}

// Repeats the comparison with a rule that has a severity, which brings verdicts into the log.
TEST_F(BatchCommandTest, ShardsOfARunWithVerdictsMergeWithThem) {
  write_file(at("verdict_rules.json"), R"({"validations": {"signed": true, "dated": true,
                                           "dated_severity": "warning"}})");
  // An empty shard list makes this a whole run, so both kinds of run use the same rules and
  // inputs.
  auto with_verdicts = [&](const std::string& out, std::vector<std::string> shard) {
    std::vector<std::string> args = {"run", "--rules", at("verdict_rules.json").string(), "--out",
                                     at(out).string()};
    args.insert(args.end(), shard.begin(), shard.end());
    args.push_back(in());
    return run(args);
  };
  ASSERT_EQ(with_verdicts("whole", {}).code, 0);
  ASSERT_EQ(with_verdicts("parts/1", {"--shard", "1/2"}).code, 0);
  ASSERT_EQ(with_verdicts("parts/2", {"--shard", "2/2"}).code, 0);
  const Outcome m = merge("merged", {"parts/1", "parts/2"});
  ASSERT_EQ(m.code, 0) << m.err;
  const std::map<std::string, std::string> merged = comparable_files(at("merged"));
  EXPECT_EQ(merged, comparable_files(at("whole")));
  // Two folders that both lacked verdicts would also compare equal, so the log is searched for
  // one.
  EXPECT_NE(merged.at("extraction_log.txt").find("VERDICT: "), std::string::npos);
}

// Follows a cluster user through a lost shard: the merge names the missing one, that shard is run
// again by itself, and the merge then equals the whole run.
TEST_F(BatchCommandTest, ADeadShardIsRunAgainAloneAndThenMerges) {
  ASSERT_EQ(run_whole("whole").code, 0);
  ASSERT_EQ(run_shard(1, 2, "parts/1").code, 0);
  // Shard 2 died while writing: its hidden folder is all it left.
  write_file(at("parts/.2.writing-node7-4242/norvex_part_entries.jsonl"), "{\"file\": 1");
  // The one part given says in its manifest that there are 2 shards, which is how the merge knows
  // that number 2 is missing.
  const Outcome missing = merge("merged", {"parts/1"});
  EXPECT_EQ(missing.code, 5);
  EXPECT_EQ(missing.err,
            "norvex-batch: shard 2 of 2 is missing: run it (--shard K/2), then merge "
            "all the parts\n");
  // The refusal comes while the hidden folder already exists, so this also shows that it was not
  // renamed into place.
  EXPECT_FALSE(fs::exists(at("merged")));

  // The leftover of the dead shard has another host name and process number in its name, so it
  // does not get in the way of the rerun.
  ASSERT_EQ(run_shard(2, 2, "parts/2").code, 0);
  ASSERT_EQ(merge("merged", {"parts/1", "parts/2"}).code, 0);
  EXPECT_EQ(comparable_files(at("merged")), comparable_files(at("whole")));

  // A finished part is replaced only when asked.
  const Outcome again = run_shard(2, 2, "parts/2");
  EXPECT_EQ(again.code, 4);
  EXPECT_NE(again.err.find("exists and is not empty: give --force"), std::string::npos);
  // A part replaced by an equal one must still fit the other part; the comparison at the end of
  // the test confirms it.
  ASSERT_EQ(run_shard(2, 2, "parts/2", {"--force"}).code, 0);
  ASSERT_EQ(merge("merged", {"parts/1", "parts/2"}).code, 4);  // the result too
  ASSERT_EQ(run({"merge", "--force", "--out", at("merged").string(), at("parts/1").string(),
                 at("parts/2").string()})
                .code,
            0);
  EXPECT_EQ(comparable_files(at("merged")), comparable_files(at("whole")));
}

// Builds parts that each break one rule and expects exit code 5 with a message naming the cause. p
// holds the two good parts; q has other rules, r another number of shards, s a run name, e and cut
// have files that do not match their manifest, and copy repeats a shard.
TEST_F(BatchCommandTest, MergeRefusesPartsThatDoNotMakeOneRun) {
  ASSERT_EQ(run_shard(1, 2, "p/1").code, 0);
  ASSERT_EQ(run_shard(2, 2, "p/2").code, 0);
  ASSERT_EQ(run({"run", "--rules", at("other_rules.json").string(), "--out", at("q/2").string(),
                 "--shard", "2/2", in()})
                .code,
            0);
  ASSERT_EQ(run_shard(2, 3, "r/2").code, 0);
  ASSERT_EQ(run_shard(2, 2, "s/2", {"--run-id", "nightly-2"}).code, 0);
  // Takes the manifest of a good part but not its data, so the sizes recorded in it no longer
  // match. The entries file written next holds 12 bytes: 11 characters and the line break.
  write_file(at("e/2/norvex_part.json"), read_file(at("p/2/norvex_part.json")));
  write_file(at("e/2/norvex_part_entries.jsonl"), "{\"file\": 1}\n");
  fs::create_directories(at("copy/2"));
  // Copies the files of the part into a folder that already exists, so the copy is complete and is
  // refused just for repeating shard 2.
  fs::copy(at("p/2"), at("copy/2"));
  fs::create_directories(at("cut/2"));
  fs::copy(at("p/2"), at("cut/2"));
  // Nine characters, which the expected message below repeats as "holds 9 bytes".
  write_file(at("cut/2/norvex_part_log_rows.txt"), "cut short");
  fs::create_directories(at("nothing"));

  // Each case pairs the part folders with the beginning of the expected message. Two of the
  // messages go on with the recorded byte count, which is left out here because it depends on the
  // fixture.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"p/1", "q/2"},
       at("q/2").string() + " is not of the same run as " + at("p/1").string() +
           ": its rules differ"},
      {{"p/1", "r/2"},
       at("r/2").string() + " is not of the same run as " + at("p/1").string() +
           ": it is one of 3 shards, not of 2"},
      {{"p/1", "s/2"},
       at("s/2").string() + " is not of the same run as " + at("p/1").string() +
           ": its run is named \"nightly-2\", not \"\""},
      {{"p/1", "p/2", "copy/2"},
       "shard 2/2 is given twice: " + at("p/2").string() + " and " + at("copy/2").string()},
      {{"p/1", "e/2"},
       at("e/2").string() + " is a damaged part: norvex_part_entries.jsonl "
                            "holds 12 bytes, not "},
      {{"p/1", "cut/2"},
       at("cut/2").string() + " is a damaged part: norvex_part_log_rows.txt holds 9 bytes, not "},
      {{"p/1", "nothing"},
       at("nothing").string() + " is not a complete part: it holds no norvex_part.json (the shard "
                                "did not finish: run it again)"},
      {{"p/1", "absent"}, at("absent").string() + ": no such part folder"},
  };
  for (const auto& [parts, message] : cases) {
    // The cases share one output name. A case that left a folder behind would show at the check
    // below, and could make the next one fail with code 4 instead of 5.
    const Outcome o = merge("merged", parts);
    EXPECT_EQ(o.code, 5) << message;
    EXPECT_EQ(o.err.rfind("norvex-batch: " + message, 0), 0u) << o.err;
    EXPECT_FALSE(fs::exists(at("merged")));
  }
  // Nothing was left beside the output folder either.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
  }
}

// Goes through the refusals by exit code, 2 to 4, with the beginning of each message, then checks
// that none of them left a trace. The last part shows the two cases where an existing folder is
// accepted.
TEST_F(BatchCommandTest, RefusesBadInputWithAMessageAndItsExitCode) {
  write_file(at("broken_rules.json"), "{\"validations\": {\"signed\": tru");
  write_file(at("full/keep.txt"), "mine");
  write_file(at("a_file"), "x");
  write_file(at("notes.txt"), "x");
  // A link to nothing is listed as an input but cannot be opened. It lies in the shared input
  // folder, so from here on the runs that should get past the input checks name in/alpha.pdf
  // instead of the folder.
  fs::create_symlink(at("in/nowhere.pdf"), at("in/dangling.pdf"));
  const std::string out = at("out").string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // The order of checks matters to these cases: the one with shard 4/3 names the folder with the
  // dangling link and still expects code 2, because the shard is parsed before the inputs are
  // tested for reading.
  const Case cases[] = {
      {{}, 2, "a command is needed: run or merge"},
      {{"walk"}, 2, "unknown command \"walk\": run or merge"},
      {{"run", "--rules", rules(), in()}, 2, "--out DIR is needed"},
      {{"run", "--out", out, in()}, 2, "--rules FILE is needed"},
      {{"run", "--rules", rules(), "--out", out}, 2, "no INPUT given"},
      {{"run", "--rules", rules(), "--out", out, "--shard", "4/3", in()},
       2,
       "--shard needs K/N with 1 <= K <= N, not \"4/3\""},
      {{"run", "--rules", rules(), "--out", out, "--workers", "many", in()},
       2,
       "--workers needs a whole number from 1 to 1024, not \"many\""},
      {{"run", "--rules", rules(), "--out", out, "--colour", in()}, 2, "unknown option --colour"},
      {{"merge", "--out", out, "--rules", rules(), "p"}, 2, "--rules belongs to run, not to merge"},
      {{"run", "--rules", at("none.json").string(), "--out", out, in()},
       3,
       "cannot read rules file " + at("none.json").string() + ": No such file or directory"},
      {{"run", "--rules", at("broken_rules.json").string(), "--out", out, in()},
       3,
       "rules file " + at("broken_rules.json").string() + " does not parse"},
      {{"run", "--rules", rules(), "--out", out, at("missing").string()},
       3,
       "cannot read input " + at("missing").string()},
      {{"run", "--rules", rules(), "--out", out, at("notes.txt").string()},
       3,
       "input " + at("notes.txt").string() + " is neither a PDF nor a ZIP file"},
      {{"run", "--rules", rules(), "--out", out, in()},
       3,
       "1 input cannot be read:\n  " + in() + "/dangling.pdf: No such file or directory"},
      {{"run", "--rules", rules(), "--out", at("full").string(), at("in/alpha.pdf").string()},
       4,
       "output folder " + at("full").string() + " exists and is not empty: give --force"},
      {{"run", "--rules", rules(), "--out", at("a_file").string(), at("in/alpha.pdf").string()},
       4,
       "output " + at("a_file").string() + " exists and is not a folder"},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_EQ(o.code, c.code) << c.message << "\n" << o.err;
    // Compares the beginning only, since a wrong command line is followed by the usage text and
    // some messages end in further advice.
    EXPECT_EQ(o.err.rfind("norvex-batch: " + c.message, 0), 0u) << o.err;
    // Refusals go to the error stream, so a script that reads standard output gets nothing.
    EXPECT_EQ(o.out, "");
  }
  EXPECT_FALSE(fs::exists(at("out")));
  // The folder was refused without --force, so what it held must be unchanged.
  EXPECT_EQ(read_file(at("full/keep.txt")), "mine");
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
  }

  // With --force a folder that held something is replaced whole.
  const Outcome forced = run({"run", "--rules", rules(), "--out", at("full").string(), "--force",
                              at("in/alpha.pdf").string()});
  ASSERT_EQ(forced.code, 0) << forced.err;
  EXPECT_FALSE(fs::exists(at("full/keep.txt")));
  EXPECT_TRUE(fs::exists(at("full/report.json")));
  // An empty folder is taken as it is.
  fs::create_directories(at("empty_out"));
  // Needs no --force, as there is nothing in the folder to lose.
  EXPECT_EQ(run({"run", "--rules", rules(), "--out", at("empty_out").string(),
                 at("in/alpha.pdf").string()})
                .code,
            0);
}

// Needs no fixture, since help returns before any option or file is looked at. The text goes to
// standard output with code 0, unlike the usage text after a wrong command line.
TEST(BatchCommand, HelpNamesTheCommandsAndExitCodes) {
  std::ostringstream out, err;
  EXPECT_EQ(run_batch_command({"--help"}, BatchConsole{out, err}), 0);
  EXPECT_NE(out.str().find("norvex-batch run --rules FILE --out DIR"), std::string::npos);
  EXPECT_NE(out.str().find("exit codes: 0 done"), std::string::npos);
}

}  // namespace
}  // namespace norvex
