/*
 * Checks the three pure helpers of the batch routes, which need neither a server nor a task
 * runner: the reading of task ids, the status document and the download links. Each test walks a
 * table of cases and prints the failing case's text or reason.
 */
#include "app/routes/batch_routes.h"

#include <gtest/gtest.h>

namespace norvex {
namespace {

TEST(CanonicalUuid, AcceptsEveryUuidTextAndNamesOneFolder) {
  const std::string canonical = "0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c";
  const char* same[] = {
      "0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c",
      "0B7E9A2C-1D3F-4E5A-8B6C-7D8E9F0A1B2C",           // capitals
      "0b7e9a2c1d3f4e5a8b6c7d8e9f0a1b2c",               // no hyphens
      "0b7e-9a2c1d3f-4e5a8b6c7d8e9f0a1b2c--",           // hyphens anywhere
      "{0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c}",         // braces
      "urn:uuid:0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c",  // the URN prefix
      "urn:uuid:{0b7e9a2c1d3f4e5a8b6c7d8e9f0a1b2c}",
  };
  // All spellings have to give the same string, because the result folder is named from it; a
  // second form would point to a second folder.
  for (const char* text : same) EXPECT_EQ(canonical_uuid(text), canonical) << text;
}

TEST(CanonicalUuid, RefusesWhatIsNoUuidText) {
  struct Case {
    const char* why;
    const char* text;
  };
  const Case cases[] = {
      {"31 digits", "0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2"},
      {"33 digits", "0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c0"},
      {"a letter beyond f", "0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2g"},
      {"a path part", "../0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b"},
      {"a brace on one side only", "{0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c"},
      {"a capitalised URN prefix", "URN:UUID:0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c"},
      {"blanks", " 0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c"},
      {"empty", ""},
  };
  // The cases fail at different points: 31 digits and the empty text at the final count, 33 at the
  // digit limit, the rest at the first character that is neither a hex digit nor a hyphen.
  for (const Case& c : cases) EXPECT_FALSE(canonical_uuid(c.text)) << c.why;
}

TEST(StatusBody, IsTheDocumentOfTheResultAndItsExtraMembers) {
  struct Case {
    const char* why;
    Json result;
    Json extra;
    Json info;
  };
  // Quotes, a line break, non-ASCII letters and a fraction make any difference in escaping or
  // number format show up.
  const Json report = {{"filename", "a.pdf"}, {"report", {{"text", "Grüße \"x\"\n"}, {"n", 1.5}}}};
  const Case cases[] = {
      {"a progress map", Json{{"processed", 1}, {"total", 3}}, Json{{"error", nullptr}},
       Json{{"processed", 1}, {"total", 3}, {"error", nullptr}}},
      {"a finished batch", Json{{"status", "completed"}, {"files", Json::array({report, report})}},
       Json{{"error", nullptr}, {"results_path", "/r/x"}},
       Json{{"status", "completed"},
            {"files", Json::array({report, report})},
            {"error", nullptr},
            {"results_path", "/r/x"}}},
      {"an empty mapping", Json::object(), Json{{"error", "boom"}}, Json{{"error", "boom"}}},
      {"a result that is no mapping", Json("text"), Json{{"error", nullptr}},
       Json{{"result", "text"}, {"error", nullptr}}},
      {"a null result", Json(), Json{{"error", nullptr}},
       Json{{"result", nullptr}, {"error", nullptr}}},
      {"a member of the same name keeps its place", Json{{"error", "old"}, {"total", 2}},
       Json{{"error", nullptr}}, Json{{"error", nullptr}, {"total", 2}}},
  };
  for (const Case& c : cases) {
    const std::string body = status_body("t-1", "SUCCESS", c.result, c.extra);
    // Compares bytes, not parsed values, so member order counts too. The cases without a name
    // clash take the direct writing path; the clash and the two results that are no mapping take
    // the copying one.
    EXPECT_EQ(body, dump_json(Json{{"task_id", "t-1"}, {"state", "SUCCESS"}, {"info", c.info}}))
        << c.why;
  }
}

TEST(DownloadLinks, NameTheLastComponentOfTheAbsoluteFolder) {
  struct Case {
    const char* why;
    std::string results_dir;
    std::string id;
  };
  const Case cases[] = {
      {"a folder named by the task id, with a trailing separator",
       "/srv/results/0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c/",
       "0b7e9a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c"},
      {"\"run/.\" is the folder \"run\", not the path as given", "/tmp/x/run/.", "run"},
      {"a relative folder is made absolute", "out", "out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Only the last component is expected, so the relative case holds in any working directory.
    EXPECT_EQ(download_links(c.results_dir),
              (Json{{"csv", "/api/v1/tasks/" + c.id + "/result.csv"},
                    {"zip", "/api/v1/tasks/" + c.id + "/results.zip"}}));
  }
}

}  // namespace
}  // namespace norvex
