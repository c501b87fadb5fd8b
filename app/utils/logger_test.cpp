/*
 * Drives the logging library end to end and checks what lands on the console, on standard error
 * and in the log files. A fixture pins the time zone and hands the library hooks for its clock,
 * console and standard error, so stamps and day changes come from the test and not from the
 * machine. A typical test sets the clock, configures logging into a temporary folder, logs through
 * a named logger and reads the files back. The order counts: a record logged before logging is
 * configured reaches no file. The last test needs none of this and checks how a function's name is
 * cut from a compiler-written signature.
 */
#include "app/utils/logger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <latch>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;
using norvex::testing::read_file;
using norvex::testing::TempDir;
using norvex::testing::write_file;

// A UTC reading.
TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  using namespace std::chrono;
  // sys_days counts from the UTC epoch, so the machine's time zone plays no part in the result.
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}
// A reading in the tests' time zone, two hours ahead of UTC all year.
TimePoint local(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  // Local time is UTC plus two hours, so the offset is taken off: local(2025, 3, 8, 0, 0, 0) is
  // 22:00 UTC on 7 March. The offset is written out here and must agree with the TZ value set in
  // SetUp().
  return utc(y, mo, d, h, mi, s) - std::chrono::hours(2);
}

// A missing file reads as an empty string, so a test can expect "" without the file having been
// created. Where absence itself matters, the tests ask fs::exists instead.
std::string contents(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) ? read_file(path) : std::string();
}

// Keeps empty lines, such as the one that closes a trace, but drops text after the last newline:
// "a\nb" gives just "a". A record cut off before its newline therefore shows up as a missing line
// in the counts below.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// Backdates a file. It has to run after the file is written, since writing sets the time again.
void set_modified(const fs::path& path, TimePoint t) {
  fs::last_write_time(path, std::chrono::file_clock::from_sys(t));
}

// Every test logs into its own folder through a clock, console and standard
// error that it controls, in a fixed time zone.
class LoggerTest : public ::testing::Test {
 protected:
  // In a POSIX TZ string the sign is what must be added to local time to get UTC, so "XST-2" lies
  // two hours ahead of UTC. It names no daylight saving rule, which keeps the offset the same all
  // year. tzset() makes the C library take up the new value.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "XST-2", 1);
    tzset();
  }
  // Logging is reset first because the installed hooks hold a pointer to this fixture, which is
  // destroyed right after. The process then gets its former TZ back, so later tests are not
  // affected.
  void TearDown() override {
    reset_logging_for_testing();
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  fs::path logs() const { return temp_.path() / "logs"; }
  std::string file(const std::string& name) const { return contents(logs() / name); }

  // May be called several times in one test; each call points logging at the given folder. The
  // hooks append to the same two strings each time, so console() and standard_error() hold the
  // output since the test began, not since the last call.
  void configure(const fs::path& dir) {
    LogTestHooks hooks;
    // The clock is read at the moment of the call, not copied here, so set_clock() takes effect
    // before or after configure(). The lock is needed because a test may log from several threads.
    hooks.clock = [this] {
      std::lock_guard lock(mutex_);
      return clock_;
    };
    hooks.console = [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      console_ += text;
    };
    hooks.standard_error = [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      stderr_ += text;
    };
    // An empty folder path is passed on as it is and stands for logging without files.
    configure_logging_for_testing(LogSettings{dir, /*console=*/true}, std::move(hooks));
  }
  void configure() { configure(logs()); }

  void set_clock(TimePoint t) {
    std::lock_guard lock(mutex_);
    clock_ = t;
  }
  std::string console() {
    std::lock_guard lock(mutex_);
    return console_;
  }
  std::string standard_error() {
    std::lock_guard lock(mutex_);
    return stderr_;
  }

  // Table tests make numbered subfolders in here, one per case, so that no case reads another's
  // files.
  TempDir temp_;

 private:
  // Empty when TZ was not set at all, which TearDown() restores with unsetenv; a TZ set to an
  // empty string is a different state and is put back as such.
  std::optional<std::string> saved_tz_;
  std::mutex mutex_;  // guards clock_, console_, stderr_
  // The time for tests that set none: 10:00 local, 08:00 UTC. This initializer runs before
  // SetUp(), which is harmless because local() does not consult TZ.
  TimePoint clock_ = local(2025, 3, 7, 10, 0, 0);
  std::string console_;
  std::string stderr_;
};

TEST_F(LoggerTest, WritesConsoleAndFileLinesInTheirFormats) {
  set_clock(utc(2025, 3, 7, 22, 30, 0, 123456));  // already the 8th in local time
  configure();
  auto& logger = get_logger("NorvexMain");
  // Taken once and passed on, so that the expected line number can be computed instead of being
  // written as a constant that shifts with each edit above.
  const auto here = LogLocation::current();
  logger.info("Service started", Json(), here);

  // No context: the line still ends in the one space before it.
  EXPECT_EQ(console(), "2025-03-08 00:30:00 [INFO] NorvexMain - Service started \n");
  // The file stamp is in UTC with microseconds while the console shows local whole seconds, so one
  // record carries two dates here: 22:30 on the 7th and 00:30 on the 8th. TestBody is the method
  // that GoogleTest generates for a test's body.
  EXPECT_EQ(file("norvex.log"), "2025-03-07T22:30:00.123456 [INFO] NorvexMain TestBody:" +
                                    std::to_string(here.line()) + " - Service started \n");
}

TEST_F(LoggerTest, WritesTheFractionOfTheTimestampOnlyWhenNotZero) {
  struct Case {
    const char* why;
    TimePoint time;
    const char* stamp;
  };
  const Case cases[] = {
      {"whole second: no fraction", utc(2025, 3, 7, 9, 5, 9), "2025-03-07T09:05:09 "},
      {"microseconds padded to six digits", utc(2025, 3, 7, 9, 5, 9, 42),
       "2025-03-07T09:05:09.000042 "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    set_clock(c.time);
    const fs::path dir = temp_.path() / std::to_string(n++);
    configure(dir);
    get_logger("NorvexMain").info("tick");
    // The expected stamp ends in a space, which is what proves the first case: a fraction would
    // put a dot right after "09:05:09".
    EXPECT_TRUE(contents(dir / "norvex.log").starts_with(c.stamp)) << contents(dir / "norvex.log");
  }
}

TEST_F(LoggerTest, WritesContextAsSpacedAsciiJson) {
  set_clock(local(2025, 3, 7, 14, 5, 9));
  configure();
  auto& logger = get_logger("ContextFormatTest");
  // The context stays on the logger, which get_logger() hands to whoever asks for the same name.
  // Hence the name used by this test alone and the clear_context() before the second record.
  logger.with_context({{"task_id", "t1"}, {"file", "a.pdf"}});
  logger.warning("Skipped", {{"file", "façade.pdf"}, {"pages", 3}});
  logger.clear_context();
  logger.warning("Plain");

  // The call's entry wins over the logger's, keeping the logger's place.
  EXPECT_EQ(console(),
            "2025-03-07 14:05:09 [WARNING] ContextFormatTest - Skipped "
            "{\"task_id\": \"t1\", \"file\": \"fa\\u00e7ade.pdf\", \"pages\": 3}\n"
            "2025-03-07 14:05:09 [WARNING] ContextFormatTest - Plain \n");
  // The same context text ends the file line, although what stands before the message differs from
  // the console.
  const std::vector<std::string> lines = lines_of(file("norvex.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(
      " - Skipped {\"task_id\": \"t1\", \"file\": \"fa\\u00e7ade.pdf\", \"pages\": 3}"));
  EXPECT_TRUE(lines[1].ends_with(" - Plain "));
}

TEST_F(LoggerTest, RoutesEachRecordToTheWritersItBelongsTo) {
  struct Case {
    const char* why;
    const char* logger;
    LogLevel level;
    bool console, main_log, error_log, validation_log;
  };
  const Case cases[] = {
      {"DEBUG is below every threshold", "NorvexValidator", LogLevel::Debug, false, false, false,
       false},
      {"ERROR reaches errors.log; 'validation' is not 'validator'", "ValidationRoutes",
       LogLevel::Error, true, true, true, false},
      {"INFO of a worker logger reaches validation.log", "local_worker", LogLevel::Info, true, true,
       false, true},
      {"WARNING of the validator reaches validation.log", "NorvexValidator", LogLevel::Warning,
       true, true, false, true},
      {"the extractor is not in validation.log", "NorvexExtractor", LogLevel::Warning, true, true,
       false, false},
      {"CRITICAL counts as ERROR or above", "worker_tasks", LogLevel::Critical, true, true, true,
       true},
      {"the name test is made on the lower-cased name", "BatchWORKER", LogLevel::Info, true, true,
       false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path dir = temp_.path() / std::to_string(n++);
    // The console text builds up over the cases, so just the part added since this point is
    // searched. The files need no such mark, as each case has its own folder.
    const std::string before = console();
    configure(dir);
    // The reason is part of the message, which makes the text searched for unique to its case.
    const std::string msg = std::string("routed record ") + c.why;
    get_logger(c.logger).log(c.level, msg, Json(), false, LogLocation::current());
    EXPECT_EQ(console().substr(before.size()).find(msg) != std::string::npos, c.console);
    EXPECT_EQ(contents(dir / "norvex.log").find(msg) != std::string::npos, c.main_log);
    EXPECT_EQ(contents(dir / "errors.log").find(msg) != std::string::npos, c.error_log);
    EXPECT_EQ(contents(dir / "validation.log").find(msg) != std::string::npos, c.validation_log);
  }
}

TEST_F(LoggerTest, CreatesTheFolderAndContinuesExistingFiles) {
  // Three levels that do not exist yet, so creating just the last one would not be enough.
  const fs::path dir = temp_.path() / "base" / "deeper" / "logs";
  write_file(temp_.path() / "kept" / "norvex.log", "earlier line\n");
  configure(dir);
  EXPECT_TRUE(fs::is_directory(dir));

  // A second configuration replaces the first: the record goes to this folder, after the line
  // already there, so the file is opened for appending and not truncated.
  configure(temp_.path() / "kept");
  get_logger("NorvexMain").info("later line");
  const std::vector<std::string> lines = lines_of(contents(temp_.path() / "kept" / "norvex.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_TRUE(lines[1].ends_with(" - later line ")) << lines[1];
}

TEST_F(LoggerTest, RecordsBeforeSetUpReachNoFile) {
  // Puts logging back into its unconfigured state, in which log_dir() is the empty path.
  reset_logging_for_testing();
  get_logger("NorvexMain").warning("before set-up");  // console only
  EXPECT_EQ(log_dir(), fs::path());
  configure();
  EXPECT_EQ(log_dir(), logs());
  // The earlier record is not held back and written once files exist. file() gives "" whether the
  // log is empty or absent, so either passes.
  EXPECT_EQ(file("norvex.log"), "");
}

TEST_F(LoggerTest, WithoutALogFolderRecordsReachOnlyTheConsole) {
  // A command-line run that names no log folder writes no file anywhere,
  // not even in the working folder.
  const fs::path before = fs::current_path();
  // A file opened by a bare relative name would land in the working folder. With that moved to the
  // empty temporary folder, such a file would be seen by the is_empty check.
  fs::current_path(temp_.path());
  configure(fs::path());
  // ERROR is used because with a log folder it would go to both norvex.log and errors.log.
  get_logger("NorvexMain").error("no files");
  // The working folder belongs to the whole process, so it is put back before the checks.
  fs::current_path(before);
  EXPECT_EQ(console(), "2025-03-07 10:00:00 [ERROR] NorvexMain - no files \n");
  EXPECT_TRUE(fs::is_empty(temp_.path()));
}

TEST_F(LoggerTest, EscapesControlCharactersSoNoLineCanBeForged) {
  configure();
  // The carriage return, newline and escape byte must come out as visible text: backslash-r,
  // backslash-n and \x1b. Written raw, the newline would start a second line that looks like a
  // genuine record.
  get_logger("ValidationRoutes").warning("Rejected evil\r\n2025-01-01 [ERROR] forged\x1b[31m.pdf");
  const std::vector<std::string> lines = lines_of(file("norvex.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" - Rejected evil\\r\\n2025-01-01 [ERROR] forged\\x1b[31m.pdf "))
      << lines[0];
  EXPECT_EQ(lines_of(console()).size(), 1u);
}

TEST_F(LoggerTest, WritesTheTraceOfTheHandledExceptionAfterTheLine) {
  set_clock(local(2025, 3, 7, 14, 5, 9));
  configure();
  auto& logger = get_logger("TraceTest");
  // Asks for a trace while no exception is being handled; the record is then written without one.
  logger.error("outside any catch", /*exc_info=*/true);
  int line = 0;
  try {
    throw std::runtime_error("disk full\nforged line");
  } catch (const std::exception&) {  // the edge under test
    // The trace reports the line of the logging call, which is the next one. These two statements
    // must stay adjacent, or the + 1 no longer fits.
    line = static_cast<int>(LogLocation::current().line()) + 1;
    logger.error("Report failed", /*exc_info=*/true);
    logger.error("Report failed quietly");
  }

  // The newline inside the exception's message is escaped like one in a log message, so the text
  // stays on one line. An empty line ends the trace.
  const std::string trace =
      "Exception trace:\n"
      "  handled in TestBody (logger_test.cpp:" +
      std::to_string(line) +
      ")\n"
      "std::runtime_error: disk full\\nforged line\n"
      "\n";
  EXPECT_EQ(console(),
            "2025-03-07 14:05:09 [ERROR] TraceTest - outside any catch \n"
            "2025-03-07 14:05:09 [ERROR] TraceTest - Report failed \n" +
                trace + "2025-03-07 14:05:09 [ERROR] TraceTest - Report failed quietly \n");
  const std::string errors = file("errors.log");
  EXPECT_NE(errors.find(" - Report failed \n" + trace), std::string::npos) << errors;
  // One line for the first record, one for the second with four of trace (heading, place,
  // exception, empty line), and one for the third: 1 + 1 + 4 + 1 = 7.
  EXPECT_EQ(lines_of(errors).size(), 7u) << errors;
}

TEST_F(LoggerTest, TraceNamesTheCausesOfANestedException) {
  configure();
  try {
    try {
      throw std::invalid_argument("bad cell");
    } catch (const std::exception&) {  // wraps the cause, as a batch step would
      // Must be called inside the handler, since it captures the exception being handled as the
      // cause. It throws an unnamed library type derived from runtime_error, yet the trace has to
      // show std::runtime_error.
      std::throw_with_nested(std::runtime_error("row 3 unreadable"));
    }
  } catch (const std::exception&) {  // the edge under test
    get_logger("TraceTest").error("Batch failed", /*exc_info=*/true);
  }
  // The cause comes first, marked with "from", and the exception that was caught comes last.
  const std::string log = file("norvex.log");
  EXPECT_NE(log.find("  from std::invalid_argument: bad cell\n"
                     "std::runtime_error: row 3 unreadable\n\n"),
            std::string::npos)
      << log;
}

TEST_F(LoggerTest, RotatesTheMainLogBeforeALineWouldReachTenMebibytes) {
  // Every filler line has the same length: same clock, call site and text.
  const auto log_filler = [] { get_logger("NorvexMain").info("filler"); };
  configure(temp_.path() / "measure");
  log_filler();
  // Measured rather than computed, so the sizes below remain exact if the line format changes.
  // Call this length L and the limit M.
  const std::size_t line_size = contents(temp_.path() / "measure" / "norvex.log").size();
  ASSERT_GT(line_size, 0u);

  // Fills all ten numbered copies, so that the rotation below has to drop one.
  for (int n = 1; n <= 10; ++n) {
    write_file(logs() / ("norvex.log." + std::to_string(n)), "copy " + std::to_string(n) + "\n");
  }
  // One byte short of the limit after the next line: no rotation.
  write_file(logs() / "norvex.log", std::string(kMainLogMaxBytes - line_size - 1, 'a'));
  configure();
  log_filler();
  // (M - L - 1) + L = M - 1, the largest size the file may reach without rotating.
  EXPECT_EQ(fs::file_size(logs() / "norvex.log"), kMainLogMaxBytes - 1);
  EXPECT_EQ(file("norvex.log.1"), "copy 1\n");

  // Exactly at the limit after the next line: rotate first.
  write_file(logs() / "norvex.log", std::string(kMainLogMaxBytes - line_size, 'b'));
  // The file was replaced from outside, so logging is configured again to start from its new
  // content.
  configure();
  log_filler();
  // (M - L) + L = M counts as too much, so the old content moves to norvex.log.1 without the new
  // line, which then stands alone in a fresh file.
  EXPECT_EQ(file("norvex.log"), contents(temp_.path() / "measure" / "norvex.log"));
  EXPECT_EQ(fs::file_size(logs() / "norvex.log.1"), kMainLogMaxBytes - line_size);
  // Each copy has moved up one number: .2 holds "copy 1" and .10 holds "copy 9". The former "copy
  // 10" is gone, and no .11 appears.
  for (int n = 2; n <= 10; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(file("norvex.log." + std::to_string(n)), "copy " + std::to_string(n - 1) + "\n");
  }
  EXPECT_FALSE(fs::exists(logs() / "norvex.log.11"));
}

TEST_F(LoggerTest, MainLogThatCannotBeMovedAsideKeepsWritingAndLosesNoCopy) {
  for (int n = 1; n <= 9; ++n) {
    write_file(logs() / ("norvex.log." + std::to_string(n)), "copy " + std::to_string(n) + "\n");
  }
  // The oldest copy cannot be deleted: a non-empty folder stands in its place.
  write_file(logs() / "norvex.log.10" / "blocker", "x");
  // One byte below the limit, so whatever line comes next calls for a rotation.
  write_file(logs() / "norvex.log", std::string(kMainLogMaxBytes - 1, 'a'));
  configure();
  get_logger("NorvexMain").info("first");
  get_logger("NorvexMain").info("second");

  // Both records need a rotation and both attempts fail, but the warning appears once. The lines
  // go into the current file even though it grows past the limit.
  EXPECT_EQ(standard_error(),
            "[WARNING] Log rotation skipped (file in use). Continuing with current file.\n");
  const std::string log = file("norvex.log");
  EXPECT_NE(log.find(" - first \n"), std::string::npos);
  EXPECT_NE(log.find(" - second \n"), std::string::npos);
  // The copies must still stand under their own numbers: a rotation that fails leaves the chain as
  // it was, with no gap and nothing overwritten.
  for (int n = 1; n <= 9; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(file("norvex.log." + std::to_string(n)), "copy " + std::to_string(n) + "\n");
  }
}

TEST_F(LoggerTest, LineLongerThanTheLimitGoesWholeIntoAnEmptyMainLog) {
  configure();
  // The message alone is as long as the limit, so with the stamp and name around it the line
  // cannot fit even in an empty file.
  get_logger("NorvexMain").info(std::string(kMainLogMaxBytes, 'z'));
  // Rotating the empty file would only push an empty copy in front of the real ones.
  EXPECT_FALSE(fs::exists(logs() / "norvex.log.1"));
  EXPECT_GT(fs::file_size(logs() / "norvex.log"), kMainLogMaxBytes);

  // Now the file is not empty, so the next record moves the oversized content to .1 and starts
  // afresh.
  get_logger("NorvexMain").info("next");
  EXPECT_GT(fs::file_size(logs() / "norvex.log.1"), kMainLogMaxBytes);
  EXPECT_EQ(lines_of(file("norvex.log")).size(), 1u);
}

TEST_F(LoggerTest, RotatesTheDailyFilesAtLocalMidnightUnderTheDayTheyCovered) {
  set_clock(local(2025, 3, 7, 23, 59, 59));
  configure();
  get_logger("ValidationRoutes").error("on the 7th");
  get_logger("local_worker").info("worker on the 7th");

  // One second later, but a new local day. No timer is involved: the change is noticed when the
  // next record is written.
  set_clock(local(2025, 3, 8, 0, 0, 0));  // 2025-03-07T22:00:00Z: UTC is still on the 7th
  get_logger("ValidationRoutes").error("on the 8th");
  get_logger("local_worker").info("worker on the 8th");

  // The copy is named after the day its lines were written, the 7th, and not after the day on
  // which it was moved.
  const std::vector<std::string> old_errors = lines_of(file("errors.log.2025-03-07"));
  ASSERT_EQ(old_errors.size(), 1u);
  EXPECT_TRUE(old_errors[0].ends_with(" - on the 7th "));
  const std::vector<std::string> errors = lines_of(file("errors.log"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].ends_with(" - on the 8th "));
  EXPECT_NE(file("validation.log.2025-03-07").find("worker on the 7th"), std::string::npos);
  // Just the worker's line of the 8th: the name "ValidationRoutes" does not hold "validator", so
  // its errors stay out of this file.
  EXPECT_EQ(lines_of(file("validation.log")).size(), 1u);
  EXPECT_EQ(standard_error(), "");
}

TEST_F(LoggerTest, KeepsOnlyTheNewestDatedCopies) {
  struct Case {
    const char* why;
    const char* file;
    const char* logger;
    LogLevel level;
    // The number of dated copies left after a rotation, not counting the file being written.
    int kept;
  };
  const Case cases[] = {
      {"errors.log keeps 30 days", "errors.log", "ValidationRoutes", LogLevel::Error, 30},
      {"validation.log keeps 7 days", "validation.log", "NorvexValidator", LogLevel::Info, 7},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path dir = temp_.path() / std::to_string(n++);
    const std::string base = c.file;
    // As many January copies as are kept, and a file that only looks similar.
    for (int day = 1; day <= c.kept; ++day) {
      write_file(dir / fmt::format("{}.2025-01-{:02d}", base, day), "old\n");
    }
    write_file(dir / (base + ".notes"), "not a dated copy\n");
    set_clock(local(2025, 3, 7, 12, 0, 0));
    configure(dir);
    // Starts the file on the 7th; the record a day later moves it to the dated name, giving one
    // copy too many, so the oldest must go.
    get_logger(c.logger).log(c.level, "day one", Json(), false, LogLocation::current());
    set_clock(local(2025, 3, 8, 12, 0, 0));
    get_logger(c.logger).log(c.level, "day two", Json(), false, LogLocation::current());

    EXPECT_TRUE(fs::exists(dir / (base + ".2025-03-07")));
    EXPECT_FALSE(fs::exists(dir / (base + ".2025-01-01"))) << "the oldest goes";
    // Copies are kept by count and not by age: 2 January is 65 days before 8 March, yet its copy
    // stays, even for the file that keeps seven.
    EXPECT_TRUE(fs::exists(dir / (base + ".2025-01-02")));
    EXPECT_TRUE(fs::exists(dir / (base + ".notes")));
    int dated = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      // The year in the prefix leaves out the current file and the ".notes" file, so only dated
      // copies are counted.
      if (name.starts_with(base + ".2025-")) ++dated;
    }
    EXPECT_EQ(dated, c.kept);
  }
}

TEST_F(LoggerTest, StartsTheDailyPeriodOfAnOldFileAtItsLastChange) {
  struct Case {
    const char* why;
    TimePoint modified;
    const char* dated_name;  // nullptr: not rotated
  };
  const Case cases[] = {
      {"left from two days ago: rotated under that day", local(2025, 3, 5, 15, 0, 0),
       "errors.log.2025-03-05"},
      {"written earlier today: continued", local(2025, 3, 7, 0, 30, 0), nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path dir = temp_.path() / std::to_string(n++);
    write_file(dir / "errors.log", "old line\n");
    // Set before configure(), because the file's last change decides which day its existing
    // content belongs to. 00:30 local on the 7th is still the 6th in UTC, so the second case also
    // shows that the local day is used.
    set_modified(dir / "errors.log", c.modified);
    set_clock(local(2025, 3, 7, 9, 0, 0));
    configure(dir);
    get_logger("ValidationRoutes").error("first of the run");

    const std::vector<std::string> lines = lines_of(contents(dir / "errors.log"));
    if (c.dated_name != nullptr) {
      // The copy carries the day of the last change, the 5th, and not the day before the run, the
      // 6th.
      EXPECT_EQ(contents(dir / c.dated_name), "old line\n");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].ends_with(" - first of the run "));
    } else {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], "old line");
    }
  }
}

TEST_F(LoggerTest, FailedDailyRotationWarnsOncePerStreakAndKeepsWriting) {
  const std::string warning =
      "[WARNING] Log rotation skipped (file in use). Continuing with current file.\n";
  // Fetched before configure(): a reference to a logger remains usable when logging is set up
  // later.
  auto& logger = get_logger("ValidationRoutes");
  set_clock(local(2025, 3, 7, 12, 0, 0));
  configure();
  logger.error("a");
  // A non-empty folder under the dated name: the move fails, even for root.
  write_file(logs() / "errors.log.2025-03-07" / "blocker", "x");

  set_clock(local(2025, 3, 8, 9, 0, 0));
  // The first record of the 8th needs the file moved to the name of the 7th, which the folder
  // blocks. The line is then added to the old file.
  logger.error("b");
  EXPECT_EQ(standard_error(), warning);
  logger.error("c");
  EXPECT_EQ(standard_error(), warning) << "one warning per streak";
  EXPECT_EQ(lines_of(file("errors.log")).size(), 3u);

  fs::remove_all(logs() / "errors.log.2025-03-07");
  logger.error("d");  // retried, and it works: the streak ends
  // The late move takes a, b and c together under the 7th, the day the file was begun, although b
  // and c were logged on the 8th. Only d is in the new file.
  EXPECT_EQ(lines_of(file("errors.log.2025-03-07")).size(), 3u);
  EXPECT_EQ(lines_of(file("errors.log")).size(), 1u);
  EXPECT_EQ(standard_error(), warning);

  write_file(logs() / "errors.log.2025-03-08" / "blocker", "x");
  set_clock(local(2025, 3, 9, 9, 0, 0));
  // d began a period on the 8th, so this move aims at the name of the 8th, which is blocked in
  // turn. The file then holds d and e.
  logger.error("e");
  EXPECT_EQ(standard_error(), warning + warning) << "a new streak warns again";
  EXPECT_EQ(lines_of(file("errors.log")).size(), 2u);
  // The main log does not rotate by day, so it has all five records, a to e, whatever happened to
  // errors.log.
  EXPECT_EQ(lines_of(file("norvex.log")).size(), 5u);
}

TEST_F(LoggerTest, ConcurrentRecordsStayWholeAndReachEachFileOnce) {
  configure();
  constexpr int kThreads = 8;
  constexpr int kRecords = 250;
  const std::string padding(300, 'x');
  // Holds the threads until all eight are ready, so that they log at the same time instead of one
  // after the other.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads log under a name whose records also go to validation.log.
      auto& logger = get_logger(t % 2 == 0 ? "worker_tasks" : "NorvexMain");
      start.arrive_and_wait();
      for (int i = 0; i < kRecords; ++i) {
        logger.info(fmt::format("thread {} record {} {}", t, i, padding));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Group 3 is the thread and group 4 the record; groups 1 and 2 are the fraction and the name.
  // The thread is matched as one digit, which limits kThreads to ten. The pattern must fit the
  // whole line, so two records mixed together would fail on the fixed run of 300 x's.
  const std::regex file_line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})? \[INFO\] (worker_tasks|NorvexMain) )"
      R"(\S+:\d+ - thread (\d) record (\d+) x{300} )");
  const std::regex console_line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] (worker_tasks|NorvexMain) - )"
      R"(thread \d record \d+ x{300} )");
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines_of(file("norvex.log"))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, file_line)) << line;
    // The insertion fails for a pair already seen, which exposes a record written twice. Together
    // with the count of 8 * 250 = 2000 below, this shows that none is missing either.
    EXPECT_TRUE(seen.emplace(std::stoi(m[3]), std::stoi(m[4])).second) << line;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));

  const std::vector<std::string> validation = lines_of(file("validation.log"));
  // The four threads with even numbers log as worker_tasks: 4 * 250 = 1000 lines.
  EXPECT_EQ(validation.size(), static_cast<std::size_t>(kThreads / 2 * kRecords));
  for (const std::string& line : validation) {
    ASSERT_NE(line.find("] worker_tasks "), std::string::npos) << line;
  }
  const std::vector<std::string> console_lines = lines_of(console());
  EXPECT_EQ(console_lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const std::string& line : console_lines) {
    ASSERT_TRUE(std::regex_match(line, console_line)) << line;
  }
}

TEST_F(LoggerTest, RegistryCreatesOneLoggerPerNameUnderRaces) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  // Sized in advance so that each thread writes its own element and no lock is needed; the
  // elements are read after the joins.
  std::vector<NorvexLogger*> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      got[t] = &get_logger("RegistryRaceTest");
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Addresses are compared, not names: two loggers of the same name would each have their own
  // context.
  for (NorvexLogger* logger : got) EXPECT_EQ(logger, got[0]);
  EXPECT_EQ(got[0]->name(), "RegistryRaceTest");
  EXPECT_NE(&get_logger("RegistryRaceTest2"), got[0]);
}

TEST_F(LoggerTest, OperationLogsStartAndCompletionWithItsId) {
  set_clock(utc(2025, 3, 7, 12, 0, 0, 123456));  // 1741348800123 ms since the epoch
  configure();
  std::string id;
  {
    // The completion record is written when this object goes out of scope, hence the inner block.
    // The id is copied out because it is needed afterwards.
    LogOperation op(get_logger("OperationTest"), "import", {{"file", "a.pdf"}});
    id = op.operation_id();
  }
  // The operation's name and the clock in milliseconds; 123456 microseconds are cut to 123.
  EXPECT_EQ(id, "import_1741348800123");
  const std::vector<std::string> lines = lines_of(console());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "2025-03-07 14:00:00 [INFO] OperationTest - Starting operation: import "
            "{\"file\": \"a.pdf\", \"operation_id\": \"import_1741348800123\"}");
  // The duration is matched by shape because its value is not known beforehand. The context may
  // show it in exponent form, such as 1.2e-05, while the message has three decimals. The keys keep
  // their order: the caller's, the id, then the duration.
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(.* - Completed operation: import in \d+\.\d{3}s )"
                           R"(\{"file": "a.pdf", "operation_id": "import_1741348800123", )"
                           R"("duration_seconds": [0-9.e-]+\})")))
      << lines[1];
}

TEST_F(LoggerTest, OperationLogsAFailureWithItsTraceAndRethrows) {
  set_clock(utc(2025, 3, 7, 12, 0, 0));
  configure();
  auto& logger = get_logger("OperationTest");
  // run() logs the failure and lets the same exception go on to the caller, so its type must
  // arrive unchanged.
  EXPECT_THROW(
      {
        auto op = logger.operation("export");
        op.run([] { throw std::out_of_range("no page 9"); });
      },
      std::out_of_range);

  const std::string log = file("errors.log");
  const std::vector<std::string> lines = lines_of(log);
  // The record and four lines of trace. The operation is also destroyed while the exception passes
  // through, and this count shows that it does not log the failure a second time.
  ASSERT_EQ(lines.size(), 5u) << log;
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(.* \[ERROR\] OperationTest TestBody:\d+ - Failed operation: )"
                 R"(export after \d+\.\d{3}s: std::out_of_range: no page 9 )"
                 R"(\{"operation_id": "export_1741348800000", "duration_seconds": .*\})")))
      << lines[0];
  EXPECT_EQ(lines[1], "Exception trace:");
  EXPECT_EQ(lines[3], "std::out_of_range: no page 9");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(console().find("Completed operation"), std::string::npos);
}

TEST_F(LoggerTest, OperationLeftByAnUnseenExceptionStillLogsAFailure) {
  configure();
  try {
    // The exception bypasses run(), so the operation learns of it only when it is destroyed during
    // unwinding. No handler is active at that point, so the exception cannot be inspected: the
    // record says "unknown" with an empty message and has no trace.
    LogOperation op(get_logger("OperationTest"), "scan");
    throw std::runtime_error("not run through the operation");
  } catch (const std::exception&) {  // the edge under test
  }
  const std::vector<std::string> lines = lines_of(file("errors.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(
      lines[0], std::regex(R"( - Failed operation: scan after \d+\.\d{3}s: unknown: )")))
      << lines[0];
}

// Signatures differ between compilers, so both GCC's and Clang's spellings are listed. The hard
// ones are those where a space or a parenthesis misleads: the space in "<char> >" does not end the
// return type, "(anonymous namespace)" is not a parameter list, and the first "()" of a call
// operator belongs to its name. A lambda yields the function around it, as its own name would say
// nothing in a log line.
TEST(BareFunctionName, KeepsOnlyTheFunctionsOwnName) {
  struct Case {
    const char* why;
    const char* signature;
    const char* name;
  };
  const Case cases[] = {
      {"free function with namespaces and a return type",
       "norvex::Response norvex::get_ruleset(const norvex::Request&)", "get_ruleset"},
      {"method of a class, const", "void norvex::JobScheduler::start() const", "start"},
      {"templated return type", "std::vector<std::basic_string<char> > norvex::split(int)",
       "split"},
      {"function template with its arguments", "void norvex::each(F) [with F = int]", "each"},
      {"method of a class template", "void norvex::Pool<T>::run(T) [with T = int]", "run"},
      {"lambda: the function holding it", "norvex::run_batch()::<lambda()>", "run_batch"},
      {"clang's lambda", "auto norvex::run_batch()::(anonymous class)::operator()() const",
       "run_batch"},
      {"anonymous namespace", "void (anonymous namespace)::helper(int)", "helper"},
      {"constructor", "norvex::LocalWorker::LocalWorker(int)", "LocalWorker"},
      {"call operator", "void norvex::Visitor::operator()(int)", "operator()"},
      {"main", "int main()", "main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(bare_function_name(c.signature), c.name);
  }
}

}  // namespace
}  // namespace norvex
