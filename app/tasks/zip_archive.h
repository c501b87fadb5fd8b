// ZIP archives, the only file that sees libzip: reading the entries of an
// archive held in memory (batch expansion) and writing a package from files
// (the result package).
//
// Reading trusts nothing the archive declares: decompressed bytes are counted
// as they come and stop at the declared size, entries whose data ranges
// overlap are refused, and the caller's limits cap an entry, the archive and
// a running budget shared by a whole batch. Names are decoded as the format
// prescribes: UTF-8 when the entry's UTF-8 flag is set, code page 437
// otherwise; a name flagged UTF-8 whose bytes are no valid UTF-8 is read as
// code page 437 too, as unzip reads it. Thread-safe: every call has its own
// handles.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct zip;  // libzip's archive handle

namespace norvex {

// A failure to read or write an archive; what() says why.
class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ZipReadLimits {
  std::uint64_t max_entry_bytes = 256ull << 20;  // one decompressed entry
  std::uint64_t max_entries = 10000;             // entries in the central directory
  std::uint64_t max_archive_bytes = 1ull << 30;  // decompressed entries taken
};

struct ZipEntry {
  std::string name;         // the full entry name, UTF-8
  std::string content;      // the decompressed bytes (as many as were kept)
  std::uint64_t index = 0;  // in the central directory
  std::uint64_t size = 0;   // of the decompressed entry
};

// What reading an archive gave: the wanted entries read before anything went
// wrong, and the reason when something did (the rest of the archive is then
// skipped).
struct ZipReadResult {
  std::vector<ZipEntry> entries;
  std::optional<std::string> failure;
};

// Reads, in central-directory order, every entry for which `wanted(name)` is
// true. `budget` is the number of decompressed bytes the caller still allows
// (shared by the archives of one batch); the bytes taken are subtracted from
// it. Of each entry's bytes only the first `keep_bytes` are kept in
// `content`: all are still decompressed and checked, so that an entry kept
// short can be read again whole (ZipEntryReader) without holding it
// meanwhile. Never throws.
ZipReadResult read_zip_entries(std::string_view archive,
                               const std::function<bool(std::string_view name)>& wanted,
                               const ZipReadLimits& limits, std::uint64_t& budget,
                               std::size_t keep_bytes = std::string::npos);

// Reads entries of one archive held in memory (bytes that must outlive it)
// again, from several threads at once, each on a handle of its own (opened
// once, then reused).
class ZipEntryReader {
 public:
  explicit ZipEntryReader(std::string_view archive);
  ~ZipEntryReader();
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;

  // The bytes of the entry at `index` of the central directory, checked as
  // read_zip_entries checks them against the `size` it found. Throws
  // ZipError.
  std::string read_entry(std::uint64_t index, std::uint64_t size) const;

 private:
  std::string_view archive_;
  mutable std::mutex mutex_;        // guards idle_
  mutable std::vector<zip*> idle_;  // open handles no thread uses
};

// The data range [begin, end) of each central-directory entry in the archive
// bytes (local header, name, extra field and compressed data), in
// central-directory order. Throws ZipError when the directory or a local
// header cannot be read.
struct ZipDataRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};
std::vector<ZipDataRange> zip_data_ranges(std::string_view archive);

// A member's bytes deflated beforehand, packed as they are.
struct DeflatedBytes {
  std::string deflated;    // the raw deflate stream, level 6
  std::uint64_t size = 0;  // of the bytes
  std::uint32_t crc = 0;   // the bytes' CRC-32
};

// `bytes` deflated at level 6, as write_zip_file deflates a member. Safe to
// call from several threads at once. Throws ZipError.
DeflatedBytes deflate_member_bytes(std::string_view bytes);

// A member deflated in pieces, each made apart (by the shards of a batch
// spread over several processes) and joined in order without deflating the
// bytes again. Each piece is a deflate stream made continuable: its last
// block is not marked last and it ends on a byte boundary, so the next piece
// follows it byte for byte; finish_deflated_pieces ends the member.
//
// `bytes` deflated at level 6 as one such piece. Safe to call from several
// threads at once. Throws ZipError.
DeflatedBytes deflate_member_piece(std::string_view bytes);
// Appends the piece deflated as `deflated` (of `size` bytes whose CRC-32 is
// `crc`) to `member`.
void append_deflated_piece(DeflatedBytes& member, std::string_view deflated, std::uint64_t size,
                           std::uint32_t crc);
// Ends `member` with an empty last block: it is then a complete stream.
void finish_deflated_pieces(DeflatedBytes& member);

struct ZipMember {
  std::string name;              // stored as given (a bare file name)
  std::filesystem::path source;  // the file whose bytes and modification time it takes
  // When set, the source's bytes as the caller holds them (read from memory,
  // not from the file again); the modification time is still the file's.
  std::optional<std::string_view> bytes = std::nullopt;
  // When set, the source's bytes deflated beforehand (deflate_member_bytes):
  // packed as they are, `bytes` unread.
  std::shared_ptr<const DeflatedBytes> deflated = nullptr;
};

// Writes `members` in order to a new archive at `path` (replacing a file of
// that name), deflated at level 6 with each source's modification time. With
// no members the file is the 22-byte empty archive. Throws ZipError.
void write_zip_file(const std::filesystem::path& path, const std::vector<ZipMember>& members);

// The version of libzip the service is built with, e.g. "1.7.3".
std::string libzip_version();

}  // namespace norvex
