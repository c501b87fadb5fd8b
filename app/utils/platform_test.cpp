#include "app/utils/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace norvex {
namespace {

TEST(AbsolutePath, FollowsEachHostsRule) {
  struct Case {
    const char* path;
    bool posix;
    bool windows;
  };
  const Case cases[] = {
      {"/srv/in", true, true},       {"\\\\server\\share", false, true},  // a network path
      {"C:\\Invoices", false, true}, {"c:/invoices", false, true},
      {"C:Invoices", false, false},  // drive-relative
      {"relative/in", false, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_posix_absolute_path(c.path), c.posix);
    EXPECT_EQ(is_windows_absolute_path(c.path), c.windows);
  }
}

TEST(Uuid4, IsRandomVersionFourInCanonicalForm) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::string a = uuid4();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, uuid4());
}

TEST(HostFacts, AreReadFromTheHost) {
  EXPECT_FALSE(host_name().empty());
  EXPECT_TRUE(executable_path().is_absolute());
  ASSERT_TRUE(logical_cpu_count().has_value());
  EXPECT_GE(*logical_cpu_count(), 1u);
  const auto memory = physical_memory();
  ASSERT_TRUE(memory.has_value());
  EXPECT_GT(memory->total, 0u);
  EXPECT_TRUE(disk_free_bytes("/").has_value());
  EXPECT_EQ(os_description().rfind("Linux-", 0), 0u);
}

TEST(ReadRegularFile, ReadsAWholeRegularFile) {
  testing::TempDir dir;
  const std::string bytes = "%PDF-1.4\n" + std::string(200000, 'x');
  testing::write_file(dir.path() / "a.pdf", bytes);
  EXPECT_EQ(read_regular_file(dir.path() / "a.pdf", 512ull << 20), bytes);
  testing::write_file(dir.path() / "empty.pdf", "");
  EXPECT_EQ(read_regular_file(dir.path() / "empty.pdf", 512ull << 20), "");
}

TEST(ReadRegularFile, RefusesWhatIsNoReadableRegularFile) {
  testing::TempDir dir;
  ASSERT_EQ(mkfifo((dir.path() / "fifo.pdf").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "folder.pdf");
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "dangling.pdf");
  testing::write_file(dir.path() / "big.pdf", std::string(101, 'x'));
  struct Case {
    const char* why;
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"a FIFO without a writer must not block the request", "fifo.pdf", "Not a regular file"},
      {"a folder whose name ends in .pdf", "folder.pdf", "Is a directory"},
      {"a link to nothing", "dangling.pdf", "No such file or directory"},
      {"larger than the bound", "big.pdf", "File is larger than 0 MiB (101 bytes)"},
      {"missing", "missing.pdf", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      (void)read_regular_file(dir.path() / c.name, 100);
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(SocketWaiter, ReportsTheSocketsWithBytesOrAClosedPeerAndWakes) {
  int a[2], b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  SocketWaiter waiter;
  waiter.add(a[0]);
  waiter.add(b[0]);
  std::vector<int> ready = {-1};
  waiter.wait(std::chrono::milliseconds(0), ready);
  EXPECT_TRUE(ready.empty()) << "nothing to read yet";

  ASSERT_EQ(::write(a[1], "x", 1), 1);
  ::close(b[1]);  // the peer closes
  waiter.wait(std::chrono::milliseconds(1000), ready);
  std::sort(ready.begin(), ready.end());
  std::vector<int> expected = {a[0], b[0]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ready, expected);

  waiter.remove(a[0]);
  waiter.remove(b[0]);
  std::thread waking([&] { waiter.wake(); });
  const auto start = std::chrono::steady_clock::now();
  waiter.wait(std::chrono::milliseconds(10000), ready);
  waking.join();
  EXPECT_TRUE(ready.empty()) << "a removed socket is not reported";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "woken";
  for (int fd : {a[0], a[1], b[0]}) ::close(fd);
}

namespace fs = std::filesystem;

bool is_pdf(std::string_view name) {
  return name.size() > 4 && name.substr(name.size() - 4) == ".pdf";
}

std::vector<std::string> paths_of(const FolderTree& tree) {
  std::vector<std::string> out;
  for (const TreeFile& f : tree.files) out.push_back(f.path);
  return out;
}

std::vector<std::string> problems_of(const FolderTree& tree) {
  std::vector<std::string> out;
  for (const TreeSkip& p : tree.problems) out.push_back(p.path + ": " + p.reason);
  return out;
}

// in/ a.pdf, note.txt, one/b.pdf, one/two/c.pdf, one/two/three/d.pdf
void make_tree(const fs::path& in) {
  fs::create_directories(in / "one" / "two" / "three");
  testing::write_file(in / "a.pdf", "a");
  testing::write_file(in / "note.txt", "n");
  testing::write_file(in / "one" / "b.pdf", "bb");
  testing::write_file(in / "one" / "two" / "c.pdf", "ccc");
  testing::write_file(in / "one" / "two" / "three" / "d.pdf", "dddd");
}

TEST(FolderTree, TakesWantedFilesDownToTheDepthAsked) {
  testing::TempDir dir;
  make_tree(dir.path() / "in");
  struct Case {
    int depth;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {0, {"a.pdf"}},
      {1, {"a.pdf", "one/b.pdf"}},
      {2, {"a.pdf", "one/b.pdf", "one/two/c.pdf"}},
      {9, {"a.pdf", "one/b.pdf", "one/two/c.pdf", "one/two/three/d.pdf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    const FolderTree tree = list_folder_tree(dir.path() / "in", c.depth, is_pdf);
    EXPECT_EQ(paths_of(tree), c.paths);
    EXPECT_TRUE(tree.problems.empty());
  }
  const FolderTree tree = list_folder_tree(dir.path() / "in", 1, is_pdf);
  ASSERT_EQ(tree.files.size(), 2u);
  EXPECT_EQ(tree.files[1].target, "one/b.pdf");
  EXPECT_EQ(tree.files[1].size, 2u);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "in" / "one" / "b.pdf").c_str(), &st), 0);
  EXPECT_EQ(tree.files[1].mtime_ns,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

TEST(FolderTree, FollowsLinksOnlyInsideTheFolder) {
  testing::TempDir dir;
  const fs::path in = dir.path() / "in";
  make_tree(in);
  fs::create_directories(dir.path() / "outside");
  testing::write_file(dir.path() / "outside" / "secret.pdf", "s");
  fs::create_symlink(dir.path() / "outside" / "secret.pdf", in / "secret.pdf");
  fs::create_symlink(dir.path() / "outside", in / "elsewhere");
  fs::create_symlink("one/two", in / "shortcut");                // a folder inside, entered once
  fs::create_symlink("one/b.pdf", in / "again.pdf");             // a file taken under its own name
  fs::create_symlink("one/two/three/d.pdf", in / "d-link.pdf");  // beyond the depth: taken here
  fs::create_symlink("..", in / "one" / "up");                   // a loop back to the root
  fs::create_symlink(dir.path() / "gone.pdf", in / "dangling.pdf");

  const FolderTree tree = list_folder_tree(in, 2, is_pdf);
  EXPECT_EQ(paths_of(tree),
            (std::vector<std::string>{"a.pdf", "d-link.pdf", "one/b.pdf", "one/two/c.pdf"}));
  EXPECT_EQ(tree.files[1].target, "one/two/three/d.pdf");
  EXPECT_EQ(problems_of(tree),
            (std::vector<std::string>{
                "dangling.pdf: The link leads to nothing",
                "elsewhere: Not followed: the link leads out of the input folder",
                "secret.pdf: Not followed: the link leads out of the input folder"}));
}

TEST(FolderTree, ReportsWhatItCannotTakeAndGoesOn) {
  testing::TempDir dir;
  const fs::path in = dir.path() / "in";
  make_tree(in);
  ASSERT_EQ(mkfifo((in / "pipe.pdf").c_str(), 0600), 0);
  fs::create_directory(in / "locked");
  testing::write_file(in / "locked" / "hidden.pdf", "h");
  fs::permissions(in / "locked", fs::perms::none);
  const bool root = ::geteuid() == 0;  // root reads every folder

  const FolderTree tree = list_folder_tree(in, 1, is_pdf);
  fs::permissions(in / "locked", fs::perms::owner_all);
  std::vector<std::string> expected = {"pipe.pdf: Not a regular file"};
  if (!root) expected.insert(expected.begin(), "locked: Cannot list the folder: Permission denied");
  EXPECT_EQ(problems_of(tree), expected);
  EXPECT_EQ(paths_of(tree).front(), "a.pdf");

  testing::write_file(dir.path() / "file", "x");
  EXPECT_THROW(list_folder_tree(dir.path() / "file", 1, is_pdf), std::runtime_error);
  EXPECT_THROW(list_folder_tree(dir.path() / "missing", 1, is_pdf), std::runtime_error);
}

TreeReadFailure failure_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const TreeReadError& e) {
    return e.failure();
  }
  ADD_FAILURE() << "read";
  return TreeReadFailure::Unreadable;
}

TEST(TreeFile, ReadsTheFileAndItsState) {
  testing::TempDir dir;
  make_tree(dir.path() / "in");
  const FolderTree tree = list_folder_tree(dir.path() / "in", 2, is_pdf);
  const TreeFileContent got = read_tree_file(tree.root, "one/two/c.pdf", 100, true);
  EXPECT_EQ(got.bytes, "ccc");
  EXPECT_EQ(got.size, 3u);
  EXPECT_EQ(got.mtime_ns, tree.files[2].mtime_ns);
}

TEST(TreeFile, RefusesWhatChangedSinceTheListing) {
  testing::TempDir dir;
  const fs::path in = dir.path() / "in";
  make_tree(in);
  fs::create_directories(dir.path() / "outside");
  testing::write_file(dir.path() / "outside" / "b.pdf", "not ours");
  const TreeRoot root = list_folder_tree(in, 2, is_pdf).root;

  // The folder one/ replaced by a link out of the tree.
  fs::rename(in / "one", in / "one-moved");
  fs::create_symlink(dir.path() / "outside", in / "one");
  EXPECT_EQ(failure_of([&] { read_tree_file(root, "one/b.pdf", 100, false); }),
            TreeReadFailure::Replaced);
  fs::remove(in / "one");
  // ... by a file.
  testing::write_file(in / "one", "x");
  EXPECT_EQ(failure_of([&] { read_tree_file(root, "one/b.pdf", 100, false); }),
            TreeReadFailure::Replaced);
  // The file replaced by a link, or by a folder.
  fs::remove(in / "a.pdf");
  fs::create_symlink(dir.path() / "outside" / "b.pdf", in / "a.pdf");
  EXPECT_EQ(failure_of([&] { read_tree_file(root, "a.pdf", 100, false); }),
            TreeReadFailure::Replaced);
  fs::remove(in / "a.pdf");
  fs::create_directory(in / "a.pdf");
  EXPECT_EQ(failure_of([&] { read_tree_file(root, "a.pdf", 100, false); }),
            TreeReadFailure::Replaced);
  EXPECT_EQ(failure_of([&] { read_tree_file(root, "gone.pdf", 100, false); }),
            TreeReadFailure::Vanished);
  EXPECT_EQ(failure_of([&] { read_tree_file(root, "../outside/b.pdf", 100, false); }),
            TreeReadFailure::Unreadable);
  EXPECT_EQ(failure_of([&] { read_tree_file(root, "note.txt", 0, false); }),
            TreeReadFailure::Unreadable);
  // The input folder itself replaced by a link to another folder.
  fs::rename(in, dir.path() / "in-moved");
  fs::create_symlink(dir.path() / "outside", in);
  EXPECT_EQ(failure_of([&] { read_tree_file(root, "b.pdf", 100, false); }),
            TreeReadFailure::Replaced);
}

TEST(TreeFile, LeavesALockedFileWhenAsked) {
  testing::TempDir dir;
  make_tree(dir.path() / "in");
  const fs::path file = dir.path() / "in" / "a.pdf";
  const TreeRoot root = list_folder_tree(dir.path() / "in", 0, is_pdf).root;
  const int writer = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);  // as a scanner writing the file might
  EXPECT_EQ(failure_of([&] { read_tree_file(root, "a.pdf", 100, true); }), TreeReadFailure::Locked);
  EXPECT_EQ(read_tree_file(root, "a.pdf", 100, false).bytes, "a");
  ::close(writer);
  EXPECT_EQ(read_tree_file(root, "a.pdf", 100, true).bytes, "a");
}

TEST(ProcessId, IsTheHostsId) {
  EXPECT_EQ(current_process_id(), static_cast<std::int64_t>(getpid()));
}

TEST(FileStamp, DescribesThePathItselfNotWhatALinkNames) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "a.pdf", "12345");
  std::filesystem::create_directory(dir.path() / "folder");
  std::filesystem::create_symlink(dir.path() / "a.pdf", dir.path() / "link.pdf");
  const auto file = find_file_stamp(dir.path() / "a.pdf");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->regular);
  EXPECT_EQ(file->size, 5u);
  const auto written = std::filesystem::last_write_time(dir.path() / "a.pdf");
  EXPECT_EQ(file->mtime_ns, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::file_clock::to_sys(written).time_since_epoch())
                                .count());
  const auto folder = find_file_stamp(dir.path() / "folder");
  ASSERT_TRUE(folder.has_value());
  EXPECT_FALSE(folder->regular);
  const auto link = find_file_stamp(dir.path() / "link.pdf");
  ASSERT_TRUE(link.has_value());
  EXPECT_FALSE(link->regular);
  EXPECT_FALSE(find_file_stamp(dir.path() / "missing.pdf").has_value());
}

// Runs a child that holds `requests` back, takes them with an exit of
// 128 + the signal's number, and sends itself `signal_number`.
int status_of_child_stopped_by(StopRequests requests, int signal_number) {
  const pid_t pid = fork();
  if (pid == 0) {
    hold_stop_requests(requests);
    const StopRequestWatch watch = on_stop_request([](int taken) { std::_Exit(128 + taken); });
    kill(getpid(), signal_number);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::_Exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(StopRequest, IsTakenByTheWatcherWithItsSignalNumber) {
  struct Case {
    StopRequests requests;
    int signal_number;
  };
  const Case cases[] = {
      {StopRequests::kInterruptTerminate, SIGINT},
      {StopRequests::kInterruptTerminate, SIGTERM},
      {StopRequests::kAlsoHangup, SIGTERM},
      {StopRequests::kAlsoHangup, SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal_number);
    const int status = status_of_child_stopped_by(c.requests, c.signal_number);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal_number);
  }
  // A hangup not asked for keeps the host's default: it ends the process.
  const int status = status_of_child_stopped_by(StopRequests::kInterruptTerminate, SIGHUP);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

// Runs `child` in a child process that holds the stop requests back, and
// returns its exit status.
template <typename F>
int status_of_child(F child) {
  const pid_t pid = fork();
  if (pid == 0) {
    hold_stop_requests(StopRequests::kInterruptTerminate);
    std::_Exit(child());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(StopRequest, AfterTheWatchHasEndedCallsNothing) {
  const int status = status_of_child([] {
    {
      const StopRequestWatch watch = on_stop_request([](int) { std::_Exit(1); });
    }
    kill(getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StopRequest, EndingTheWatchWaitsForTheStopUnderWay) {
  // The service's stop reaches the server, which goes once the watch ends.
  const int status = status_of_child([] {
    std::atomic<bool> started{false};
    bool finished = false;
    StopRequestWatch watch = on_stop_request([&](int) {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      finished = true;
    });
    kill(getpid(), SIGTERM);
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    watch.end();
    return finished ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace norvex
