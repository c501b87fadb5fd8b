#include "app/utils/platform.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace norvex {
namespace {

TEST(AbsolutePath, FollowsEachHostsRule) {
  struct Case { const char* path; bool posix; bool windows; };
  const Case cases[] = {
      {"/srv/in", true, true},
      {"\\\\server\\share", false, true},  // a network path
      {"C:\\Invoices", false, true},
      {"c:/invoices", false, true},
      {"C:Invoices", false, false},        // drive-relative
      {"relative/in", false, false},
      {"", false, false},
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

}  // namespace
}  // namespace norvex
