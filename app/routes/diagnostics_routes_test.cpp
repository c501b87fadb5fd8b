/*
 * Covers log_file_tail with tables of input and expected output, and two of the diagnostics
 * endpoints through the route table. The tail tests pin down two rules: which lines survive the
 * cut to 1000, and which bytes the UTF-8 reading drops. The route test registers the endpoints on
 * a bare HttpApp and calls handle directly, so it needs no running server.
 */
#include "app/routes/diagnostics_routes.h"

#include <gtest/gtest.h>

#include <string>

namespace norvex {
namespace {

// "line 0\n" ... "line {count - 1}\n"
std::string numbered_lines(int first, int count, const char* end = "\n") {
  std::string out;
  for (int i = first; i < first + count; ++i) out += "line " + std::to_string(i) + end;
  return out;
}

TEST(LogFileTail, KeepsTheLastThousandLinesWithTheirLineEnds) {
  struct Case {
    const char* why;
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"1500 lines: the last 1000", numbered_lines(0, 1500), numbered_lines(500, 1000)},
      {"10 lines: the whole file", numbered_lines(0, 10), numbered_lines(0, 10)},
      {"exactly 1000 lines: the whole file", numbered_lines(0, 1000), numbered_lines(0, 1000)},
      {"1001 lines: the first one goes", numbered_lines(0, 1001), numbered_lines(1, 1000)},
      {"a last line without its line end counts as a line", numbered_lines(0, 1000) + "unfinished",
       numbered_lines(1, 999) + "unfinished"},
      {"CR LF line ends are kept as they are", numbered_lines(0, 1002, "\r\n"),
       numbered_lines(2, 1000, "\r\n")},
      {"an empty file", "", ""},
  };
  for (const Case& c : cases) {
    // Names the failing row in the test output; EXPECT_EQ then lets the remaining rows run.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(log_file_tail(c.bytes), c.expected);
  }
}

TEST(LogFileTail, DropsEveryByteThatDoesNotDecodeAsUtf8) {
  struct Case {
    const char* why;
    std::string bytes;
    std::string expected;
  };
  // Some literals are split before the letter b because a hex escape takes every hex digit that
  // follows: "\x82b" would be read as one escape, not as a byte and a letter.
  const Case cases[] = {
      {"a lone Latin-1 byte", "caf\xE9 ok\n", "caf ok\n"},
      {"a sequence cut short before an ASCII letter",
       "a\xE2\x82"
       "b\n",
       "ab\n"},
      {"a continuation byte without a lead",
       "a\x80"
       "b\n",
       "ab\n"},
      {"an overlong form of '/'",
       "a\xC0\xAF"
       "b\n",
       "ab\n"},
      {"an encoded surrogate",
       "a\xED\xA0\x80"
       "b\n",
       "ab\n"},
      {"a code point above U+10FFFF",
       "a\xF4\x90\x80\x80"
       "b\n",
       "ab\n"},
      {"a cut sequence at the very end", "ab\xF0\x9F\x98", "ab"},
      {"valid text around the bad bytes is kept whole",
       "\xC3\xA9\xFF\xE2\x82\xAC\xFE\xF0\x9F\x98\x80\n", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n"},
      {"a replacement character written by the log is kept, not taken for a bad byte",
       "\x80\xEF\xBF\xBD\n", "\xEF\xBF\xBD\n"},
      {"a cut sequence right before a replacement character", "\xE2\x82\xEF\xBF\xBD\n",
       "\xEF\xBF\xBD\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(log_file_tail(c.bytes), c.expected);
  }
}

// A context that names no results root.
TEST(DiagnosticsRoutes, WithoutAResultsRootThePathIsNullAndTheExportIsRefused) {
  ServiceContext ctx(ServicePaths{}, 8000);
  HttpApp app;
  register_diagnostics_routes(app, ctx);
  const HttpApp::RawResponse path = app.handle({"GET", "/api/v1/results-path", {}, ""});
  EXPECT_EQ(path.status, 200);
  EXPECT_EQ(path.body, R"({"results_directory":null,"exists":false})");
  const HttpApp::RawResponse exported = app.handle({"GET", "/api/v1/diagnostics/export", {}, ""});
  EXPECT_EQ(exported.status, 500);
  EXPECT_EQ(exported.body, R"({"error":"Results directory not configured"})");
}

}  // namespace
}  // namespace norvex
