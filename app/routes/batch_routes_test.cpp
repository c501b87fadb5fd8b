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
  for (const Case& c : cases) EXPECT_FALSE(canonical_uuid(c.text)) << c.why;
}

}  // namespace
}  // namespace norvex
