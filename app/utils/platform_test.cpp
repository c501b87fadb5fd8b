#include "app/utils/platform.h"

#include <gtest/gtest.h>

#include <regex>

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

}  // namespace
}  // namespace norvex
