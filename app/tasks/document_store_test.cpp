/*
 * Runs DocumentStore on real temporary folders, a new one for each test. Most calls pass a clock
 * reading offset from t0, so lifetimes of an hour are checked without waiting.
 */
#include "app/tasks/document_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/test_support.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

TEST(DocumentStore, KeepsADocumentForAnHour) {
  testing::TempDir root;
  const DocumentStore store(root.path());
  const TimePoint t0 = now();
  const std::string id = store.store("%PDF-1.4 bytes", t0);
  EXPECT_EQ(store.read(id, t0 + minutes(59)), "%PDF-1.4 bytes");
  EXPECT_EQ(store.read(id, t0 + minutes(61)), std::nullopt);
  // Reading after it expired removed it.
  EXPECT_FALSE(fs::exists(stored_documents_folder(root.path()) / (id + ".pdf")));
}

// The secret file lies one level above the documents folder, exactly where "../secret" plus ".pdf"
// would lead if the id were not checked first.
TEST(DocumentStore, ReadsOnlyCanonicalIdsOfItsOwnFolder) {
  testing::TempDir root;
  const DocumentStore store(root.path());
  const std::string id = store.store("bytes");
  testing::write_file(root.path() / "secret.pdf", "not yours");
  struct Case {
    const char* why;
    std::string id;
  };
  const Case cases[] = {
      {"a path outside the folder", "../secret"},
      {"an id in capitals", std::string(id).replace(0, 8, "ABCDEF12")},
      {"an id with its file suffix", id + ".pdf"},
      {"no id", ""},
      {"a well-formed id never given", "00000000-0000-4000-8000-000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(store.read(c.id), std::nullopt);
  }
  // A link in the folder is not followed.
  const std::string linked = "11111111-1111-4111-8111-111111111111";
  // The target is fresh and readable, so the refusal comes from the file type check on the link
  // and not from expiry.
  fs::create_symlink(root.path() / "secret.pdf",
                     stored_documents_folder(root.path()) / (linked + ".pdf"));
  EXPECT_EQ(store.read(linked), std::nullopt);
}

TEST(DocumentStore, LetsTheOldestGoWhenTooManyAreKept) {
  testing::TempDir root;
  const DocumentStore store(root.path());
  const TimePoint t0 = now();
  const std::string first = store.store("first", t0 - minutes(30));
  // Starting at 1 brings the total to 200 with the first document, which is the limit and evicts
  // nothing.
  for (std::size_t k = 1; k < kMaxStoredDocuments; ++k) {
    store.store("more", t0 - minutes(20));
  }
  EXPECT_EQ(store.read(first, t0), "first");
  // The 201st document pushes out one: the first, stored 30 minutes back against 20 for the
  // others.
  const std::string last = store.store("last", t0);
  EXPECT_EQ(store.read(first, t0), std::nullopt);
  EXPECT_EQ(store.read(last, t0), "last");
}

TEST(DocumentStore, SweepsExpiredDocumentsAndCutShortWrites) {
  testing::TempDir root;
  const DocumentStore store(root.path());
  const TimePoint t0 = now();
  // This store also creates the folder that the part file is written into.
  store.store("old", t0 - hours(2));
  const fs::path part = stored_documents_folder(root.path()) / ".0000.part";
  testing::write_file(part, "cut short");
  // A file just written carries the present time, so it must be dated back to count as expired.
  fs::last_write_time(part, std::chrono::file_clock::from_sys(t0 - hours(2)));
  const std::string fresh = store.store("fresh", t0);
  EXPECT_EQ(store.remove_expired(t0), 0u);  // the store swept already
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(store.read(fresh, t0), "fresh");
  // Two hours on, the fresh document is an hour past its lifetime and is the only file left to
  // remove.
  EXPECT_EQ(store.remove_expired(t0 + hours(2)), 1u);
}

}  // namespace
}  // namespace norvex
