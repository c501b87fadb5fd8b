/*
 * Tests the ZIP reader, the ZIP writer and the deflate helpers, with fixture archives and with
 * round trips. A read yields the entries taken so far plus an optional failure, so the tests look
 * at both: a failed archive still hands over what was read before the failure. The budget passed
 * to read_zip_entries is counted down in place, which lets several archives draw on one allowance.
 * The writer and deflate tests pack members with write_zip_file and read them back through the
 * same reader, so a wrong size, CRC or stream shows up as a failure there.
 */
#include "app/tasks/zip_archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "app/utils/text.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

using testing::read_fixture;

bool is_pdf_name(std::string_view name) { return ends_with_ci(name, ".pdf"); }

std::vector<std::string> names_of(const ZipReadResult& r) {
  std::vector<std::string> out;
  for (const ZipEntry& e : r.entries) out.push_back(e.name);
  return out;
}

// The budget is taken by value, so each call starts afresh and the amount left over is lost on
// return. Tests that watch the budget call read_zip_entries themselves.
ZipReadResult read_pdfs(const std::string& bytes, ZipReadLimits limits = {},
                        std::uint64_t budget = 2ull << 30) {
  return read_zip_entries(bytes, is_pdf_name, limits, budget);
}

TEST(ReadZipEntries, TakesPdfEntriesInDirectoryOrderWithFullNames) {
  const ZipReadResult r = read_pdfs(read_fixture("zip/mixed.zip"));
  EXPECT_FALSE(r.failure.has_value());
  // The order is that of the archive, not of the alphabet. "A.PDF" is taken because the filter
  // ignores case, and the first name keeps its folders.
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"invoices/march/a.pdf", "A.PDF"}));
  EXPECT_EQ(r.entries[0].content, read_fixture("batch/alpha.pdf"));
  EXPECT_EQ(r.entries[1].content, read_fixture("batch/bravo.pdf"));
}

TEST(ReadZipEntries, DecodesNamesByTheUtf8Flag) {
  const ZipReadResult r = read_pdfs(read_fixture("zip/names.zip"));
  ASSERT_FALSE(r.failure.has_value()) << *r.failure;
  // Without the flag the bytes are code page 437, even when they look like
  // UTF-8 (C3 A9 is "├⌐" there, not "é").
  EXPECT_EQ(names_of(r),
            (std::vector<std::string>{"rückseite.pdf", "utf8noflag├⌐.pdf", "счёт.pdf"}));
}

TEST(ReadZipEntries, ReadsAFlaggedNameThatIsNotUtf8AsCodePage437) {
  // "r\x81ckseite.pdf" and "n\x81tes1.txt" carry the UTF-8 flag, but a lone
  // \x81 is no UTF-8: both are read as code page 437, the archive goes on.
  const std::string archive = read_fixture("zip/flagged_not_utf8.zip");
  // Records every name offered to the filter, so the decoded name of a skipped entry can be
  // checked as well; the result alone would show only the PDFs.
  std::vector<std::string> seen;
  std::uint64_t budget = 1ull << 30;
  const ZipReadResult r = read_zip_entries(
      archive,
      [&](std::string_view name) {
        seen.emplace_back(name);
        return is_pdf_name(name);
      },
      {}, budget);
  ASSERT_FALSE(r.failure.has_value()) << *r.failure;
  EXPECT_EQ(seen,
            (std::vector<std::string>{"first.pdf", "rückseite.pdf", "nütes1.txt", "last.pdf"}));
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"first.pdf", "rückseite.pdf", "last.pdf"}));
  EXPECT_EQ(r.entries[0].content, read_fixture("batch/alpha.pdf"));
  EXPECT_EQ(r.entries[1].content, read_fixture("batch/bravo.pdf"));
}

TEST(ReadZipEntries, KeepsEntriesReadBeforeADamagedOne) {
  const ZipReadResult r = read_pdfs(read_fixture("zip/third_damaged.zip"));
  ASSERT_TRUE(r.failure.has_value());
  // The failure has to name the entry that broke, not just report that one did.
  EXPECT_NE(r.failure->find("three.pdf"), std::string::npos) << *r.failure;
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"one.pdf", "two.pdf"}));
}

TEST(ReadZipEntries, FailsTheArchiveWhereItCannotBeTrusted) {
  struct Case {
    const char* why;
    const char* fixture;
    ZipReadLimits limits;
    std::vector<std::string> kept;  // documents taken before the failure
    const char* reason;             // part of the logged reason
  };
  // The fields are the largest entry in bytes, the number of entries and the decompressed total:
  // here 1 MiB, 10000 and 1 GiB.
  const ZipReadLimits small{1u << 20, 10000, 1ull << 30};
  const Case cases[] = {
      {"an encrypted entry would need a password",
       "zip/encrypted.zip",
       {},
       {"plain.pdf"},
       "encrypted"},
      {"a declared size over the entry limit is refused before inflating",
       "zip/bomb_big_entry.zip",
       small,
       {"small.pdf"},
       "passes the limit"},
      {"a declared size is only a claim: counting stops at it",
       "zip/bomb_lying_size.zip",
       {},
       {},
       "more data than the declared 100 bytes"},
      {"entries sharing data are the small-archive bomb", "zip/overlap.zip", {}, {}, "overlapping"},
      {"text is no archive", "zip/not_a_zip.zip", {}, {}, "not a readable ZIP archive"},
      {"a PDF is no archive", "zip/pdf_named.zip", {}, {}, "not a readable ZIP archive"},
      {"more entries than allowed, counted over every entry",
       "zip/mixed.zip",
       ZipReadLimits{256u << 20, 5, 1ull << 30},
       {},
       "more than 5 entries"},
      {"the archive's decompressed total",
       "zip/mixed.zip",
       ZipReadLimits{256u << 20, 10, 1000},
       {"invoices/march/a.pdf"},
       "archive's decompressed size"},
  };
  // Both the reason and the kept names are compared, since an archive refused for the wrong
  // reason, or too early, would still report a failure. In the last case one PDF fits into the
  // 1000 bytes and the second passes them, so exactly one is kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const ZipReadResult r = read_pdfs(read_fixture(c.fixture), c.limits);
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_NE(r.failure->find(c.reason), std::string::npos) << *r.failure;
    EXPECT_EQ(names_of(r), c.kept);
  }
}

TEST(ReadZipEntries, SharesOneBudgetAcrossArchives) {
  const std::string mixed = read_fixture("zip/mixed.zip");
  // Both PDFs in mixed.zip have this size n, and skipped entries cost nothing. The first read
  // therefore takes 2n of 3n and leaves n.
  const std::uint64_t one_pdf = read_fixture("batch/alpha.pdf").size();
  std::uint64_t budget = 3 * one_pdf;  // room for one archive and a half
  const ZipReadResult first = read_zip_entries(mixed, is_pdf_name, {}, budget);
  EXPECT_FALSE(first.failure.has_value());
  EXPECT_EQ(budget, one_pdf);
  // The same variable goes in again with n left: the first PDF uses it up and the second finds 0.
  // The reason must then speak of the batch, because the archive's own limit was not reached.
  const ZipReadResult second = read_zip_entries(mixed, is_pdf_name, {}, budget);
  ASSERT_TRUE(second.failure.has_value());
  EXPECT_NE(second.failure->find("batch's decompressed size"), std::string::npos);
  EXPECT_EQ(names_of(second), (std::vector<std::string>{"invoices/march/a.pdf"}));
  EXPECT_EQ(budget, 0u);
}

TEST(ZipDataRanges, CoversHeaderNameAndCompressedData) {
  const std::string bytes = read_fixture("zip/overlap.zip");
  // Each header is 30 fixed bytes plus a 9-byte name, hence 39. The end is exclusive: both ranges
  // stop at 39 + 39 + 686 = 764, and the second begins inside the first, which is what makes the
  // entries overlap.
  const std::vector<ZipDataRange> r = zip_data_ranges(bytes);
  ASSERT_EQ(r.size(), 2u);
  // outer.pdf: a 39-byte header, then inner.pdf's 39-byte header and 686 bytes.
  EXPECT_EQ(r[0].begin, 0u);
  EXPECT_EQ(r[0].end, 39u + 39u + 686u);
  EXPECT_EQ(r[1].begin, 39u);
  EXPECT_EQ(r[1].end, 39u + 39u + 686u);
}

TEST(WriteZipFile, WritesTheEmptyArchiveWhenThereIsNoMember) {
  testing::TempDir dir;
  const auto path = dir.path() / "empty.zip";
  // Leaves content in place first, so the test also shows that the writer replaces an existing
  // file instead of appending to it.
  testing::write_file(path, "an older file of that name");
  write_zip_file(path, {});
  // An archive without members is just the end-of-central-directory record: a 4-byte signature and
  // 18 zero bytes for its counts, sizes, offset and comment length, 22 bytes in all.
  EXPECT_EQ(testing::read_file(path), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(WriteZipFile, MembersReadBackInOrder) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "b.txt", std::string(5000, 'b'));
  testing::write_file(dir.path() / "a.txt", "alpha");
  testing::write_file(dir.path() / "empty.txt", "");
  const auto path = dir.path() / "out.zip";
  // The names are deliberately out of alphabetical order, so a writer that sorted its members
  // would fail. The empty file covers a member with no data at all.
  write_zip_file(path, {{"b.txt", dir.path() / "b.txt"},
                        {"a.txt", dir.path() / "a.txt"},
                        {"empty.txt", dir.path() / "empty.txt"}});
  std::uint64_t budget = 1 << 20;
  // The reader checks each member's CRC and sizes against its data.
  const ZipReadResult r = read_zip_entries(
      testing::read_file(path), [](std::string_view) { return true; }, {}, budget);
  ASSERT_FALSE(r.failure.has_value()) << *r.failure;
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"b.txt", "a.txt", "empty.txt"}));
  EXPECT_EQ(r.entries[0].content, std::string(5000, 'b'));
  EXPECT_EQ(r.entries[1].content, "alpha");
  EXPECT_EQ(r.entries[2].content, "");
}

TEST(WriteZipFile, AMemberTooLargeToHoldIsStreamedAndReadsBack) {
  testing::TempDir dir;
  std::string big;
  // Adds whole numbered lines until the text is just past 64 MiB. The changing numbers make a
  // lost, repeated or swapped block visible in the comparison.
  for (int i = 0; big.size() <= (64u << 20); ++i) big += "line " + std::to_string(i) + "\n";
  testing::write_file(dir.path() / "big.txt", big);
  testing::write_file(dir.path() / "small.txt", "small");
  const auto path = dir.path() / "out.zip";
  // The small member follows the big one, so its place in the archive depends on the big member's
  // length being recorded correctly.
  write_zip_file(path,
                 {{"big.txt", dir.path() / "big.txt"}, {"small.txt", dir.path() / "small.txt"}});
  std::uint64_t budget = 1ull << 30;
  const ZipReadResult r = read_zip_entries(
      testing::read_file(path), [](std::string_view) { return true; }, {}, budget);
  ASSERT_FALSE(r.failure.has_value()) << *r.failure;
  ASSERT_EQ(names_of(r), (std::vector<std::string>{"big.txt", "small.txt"}));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 64 MiB each.
  EXPECT_TRUE(r.entries[0].content == big);
  EXPECT_EQ(r.entries[1].content, "small");
}

TEST(WriteZipFile, FailsForAMissingSource) {
  testing::TempDir dir;
  EXPECT_THROW(write_zip_file(dir.path() / "out.zip", {{"x", dir.path() / "missing"}}),
               std::exception);
}

TEST(DeflateMemberBytes, PiecesDeflatedSideBySideJoinIntoOneStream) {
  constexpr std::size_t kMiB = 1u << 20;
  // The fixed seed gives the same bytes on every run, so a failing case can be repeated.
  std::mt19937 rng(7);
  auto random_bytes = [&](std::size_t n) {
    std::string out(n, '\0');
    // Each random number supplies four bytes, lowest first. The bound on i + k covers lengths that
    // are not a multiple of four: for 3 MiB + 5 the last number supplies a single byte.
    for (std::size_t i = 0; i < n; i += 4) {
      const std::uint32_t r = rng();
      for (std::size_t k = 0; k < 4 && i + k < n; ++k) out[i + k] = static_cast<char>(r >> (8 * k));
    }
    return out;
  };
  auto lines = [](std::size_t n) {
    std::string out;
    for (int i = 0; out.size() < n; ++i)
      out += "\"field_" + std::to_string(i % 97) + "\": " + std::to_string(i) + ",\n";
    // The loop adds whole lines and may run past n, so the text is cut to exactly n bytes,
    // possibly in the middle of a line.
    out.resize(n);
    return out;
  };
  struct Case {
    std::string what;
    std::string bytes;
    bool in_pieces;  // long enough to be split
  };
  std::vector<Case> cases = {
      {"random bytes (stored blocks)", random_bytes(3 * kMiB + 5), true},
      {"one byte repeated", std::string(4 * kMiB, 'x'), true},
      {"lines of text", lines(5 * kMiB / 2 + 7), true},
      {"shorter than two pieces", lines(3 * kMiB / 2), false},
  };
  // Text and noise in turn, so that the pieces end in blocks of every kind
  // and at every bit of their last byte.
  for (int seed = 0; seed < 6; ++seed) {
    std::string mixed;
    // From 2 MiB to just under 4 MiB, long enough to be split. The last chunk may carry the text
    // somewhat past this size.
    const std::size_t size = 2 * kMiB + (rng() % (2 * kMiB));
    while (mixed.size() < size) {
      const std::size_t n = 1 + rng() % 200000;
      mixed += (rng() % 3 == 0) ? random_bytes(n) : lines(n);
    }
    cases.push_back({"text and noise " + std::to_string(seed), mixed, true});
  }

  testing::TempDir dir;
  // The source is left empty on purpose: if the writer read it instead of the ready deflated
  // bytes, the content check below would fail.
  testing::write_file(dir.path() / "source", "");
  testing::ThreadHelpers helpers(3);
  for (const Case& c : cases) {
    const DeflatedBytes alone = deflate_member_bytes(c.bytes);  // no helpers: one piece
    DeflatedBytes shared;
    {
      // Helpers are in force only inside this block, so the single-piece run of the next case is
      // again made without them.
      const HelpersScope scope(&helpers);
      shared = deflate_member_bytes(c.bytes);
    }
    // Splitting changes the compressed bytes, so a difference from the single-piece result shows
    // that the pieces were really made. Size and CRC describe the uncompressed data and must agree
    // either way.
    EXPECT_EQ(shared.deflated != alone.deflated, c.in_pieces) << c.what;
    EXPECT_EQ(shared.size, c.bytes.size()) << c.what;
    EXPECT_EQ(shared.crc, alone.crc) << c.what;
    // Packed as it is and read back: the reader inflates it and checks the
    // CRC and both sizes.
    const auto path = dir.path() / "out.zip";
    ZipMember m{"m.txt", dir.path() / "source"};
    m.deflated = std::make_shared<const DeflatedBytes>(shared);
    write_zip_file(path, {m});
    std::uint64_t budget = 1ull << 30;
    const ZipReadResult r = read_zip_entries(
        testing::read_file(path), [](std::string_view) { return true; }, {}, budget);
    ASSERT_FALSE(r.failure.has_value()) << c.what << ": " << *r.failure;
    ASSERT_EQ(r.entries.size(), 1u) << c.what;
    EXPECT_TRUE(r.entries[0].content == c.bytes) << c.what;
  }
}

TEST(DeflateMemberPiece, PiecesMadeApartJoinIntoTheMember) {
  // Pieces as the shards of a run make them: tiny, empty, long and of bytes
  // that do not compress, joined with a separator made where they meet.
  std::string noise(300000, '\0');
  std::mt19937 rng(11);
  for (char& c : noise) c = static_cast<char>(rng());
  std::string text;
  for (int i = 0; text.size() < 2500000; ++i) text += "\"row_" + std::to_string(i) + "\": 1,\n";
  const std::vector<std::string> pieces = {"{", "", text, ",", noise, "x", "}"};
  DeflatedBytes member;
  std::string whole;
  for (const std::string& piece : pieces) {
    const DeflatedBytes d = deflate_member_piece(piece);
    EXPECT_EQ(d.size, piece.size());
    // The joined size and CRC are built from those of the pieces; the uncompressed bytes are not
    // handed over again.
    append_deflated_piece(member, d.deflated, d.size, d.crc);
    whole += piece;
  }
  // Called once, after the last piece and before the member is compared or packed.
  finish_deflated_pieces(member);
  EXPECT_EQ(member.size, whole.size());
  // The CRC combined piece by piece must equal the one computed over the whole text in a single
  // call.
  EXPECT_EQ(member.crc, deflate_member_bytes(whole).crc);

  testing::TempDir dir;
  testing::write_file(dir.path() / "source", "");
  ZipMember m{"m.txt", dir.path() / "source"};
  m.deflated = std::make_shared<const DeflatedBytes>(member);
  write_zip_file(dir.path() / "out.zip", {m});
  std::uint64_t budget = 1ull << 30;
  const ZipReadResult r = read_zip_entries(
      testing::read_file(dir.path() / "out.zip"), [](std::string_view) { return true; }, {},
      budget);
  ASSERT_FALSE(r.failure.has_value()) << *r.failure;
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_TRUE(r.entries[0].content == whole);
}

}  // namespace
}  // namespace norvex
