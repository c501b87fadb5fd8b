#include "app/tasks/zip_archive.h"

#include <libdeflate.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/utils/json.h"
#include "app/utils/shared_work.h"

namespace norvex {

namespace {

// ---- libzip handles ----

struct ArchiveDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveDiscard>;

struct EntryClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using EntryPtr = std::unique_ptr<zip_file_t, EntryClose>;

struct ErrorScope {
  zip_error_t error{};
  ErrorScope() { zip_error_init(&error); }
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;
  ~ErrorScope() { zip_error_fini(&error); }
  std::string message() { return zip_error_strerror(&error); }
};

// A two-byte flag field of the archive to be read with another value.
struct FlagFix {
  std::uint64_t at = 0;
  unsigned char bytes[2] = {0, 0};
};

// Opens an archive over bytes the caller keeps alive, read with the two-byte
// fields at `fixes` (in ascending order, each kept alive too) in place of the
// archive's own: the bytes are not copied.
ArchivePtr open_in_memory(std::string_view bytes, const std::vector<FlagFix>& fixes = {}) {
  ErrorScope err;
  std::vector<zip_buffer_fragment_t> fragments;
  std::uint64_t at = 0;
  auto add = [&](const void* data, std::uint64_t length) {
    if (length > 0)
      fragments.push_back({static_cast<zip_uint8_t*>(const_cast<void*>(data)), length});
  };
  for (const FlagFix& fix : fixes) {
    add(bytes.data() + at, fix.at - at);
    add(fix.bytes, sizeof fix.bytes);
    at = fix.at + sizeof fix.bytes;
  }
  add(bytes.data() + at, bytes.size() - at);
  zip_source_t* source =
      fixes.empty()
          ? zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err.error)
          : zip_source_buffer_fragment_create(fragments.data(), fragments.size(), 0, &err.error);
  if (source == nullptr) throw ZipError(err.message());
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &err.error);
  if (za == nullptr) {
    zip_source_free(source);
    throw ZipError(err.message());
  }
  return ArchivePtr(za);
}

// Decompresses entry `index` of `declared` bytes through `chunk`, keeping
// its first `keep_bytes` in `content`; the reason when it fails.
std::optional<std::string> decompress_entry(zip_t* za, zip_uint64_t index, std::uint64_t declared,
                                            std::size_t keep_bytes, std::string& chunk,
                                            std::string& content) {
  EntryPtr file(zip_fopen_index(za, index, 0));
  if (!file) return std::string(zip_strerror(za));
  if (keep_bytes >= declared) content.reserve(static_cast<std::size_t>(declared));
  std::uint64_t taken = 0;
  // Count what comes out: the declared size is only a claim.
  for (;;) {
    const zip_int64_t got = zip_fread(file.get(), chunk.data(), chunk.size());
    if (got < 0) return std::string(zip_file_strerror(file.get()));
    if (got == 0) break;
    const auto n = static_cast<std::uint64_t>(got);
    if (n > declared - taken) {
      return "more data than the declared " + std::to_string(declared) + " bytes";
    }
    if (content.size() < keep_bytes) {
      content.append(chunk.data(), static_cast<std::size_t>(
                                       std::min<std::uint64_t>(n, keep_bytes - content.size())));
    }
    taken += n;
  }
  if (taken != declared) {
    return std::to_string(taken) + " bytes instead of the declared " + std::to_string(declared);
  }
  return std::nullopt;
}

// ---- the central directory, read directly for the data ranges ----

std::uint64_t le(std::string_view b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

bool has_bytes(std::string_view b, std::uint64_t at, std::uint64_t n) {
  return at <= b.size() && n <= b.size() - at;
}

bool signature_at(std::string_view b, std::uint64_t at, const char* sig) {
  return has_bytes(b, at, 4) && std::memcmp(b.data() + at, sig, 4) == 0;
}

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The end-of-central-directory record nearest the end (ZIP64 form when its
// locator is present).
Directory find_directory(std::string_view b) {
  if (b.size() < 22) throw ZipError("no end of central directory");
  const std::uint64_t lowest = b.size() > 22 + 0xFFFF ? b.size() - 22 - 0xFFFF : 0;
  for (std::uint64_t at = b.size() - 22;; --at) {
    if (signature_at(b, at, "PK\x05\x06")) {
      Directory d{le(b, at + 10, 2), le(b, at + 16, 4), le(b, at + 12, 4)};
      if (at >= 20 && signature_at(b, at - 20, "PK\x06\x07")) {
        const std::uint64_t z = le(b, at - 20 + 8, 8);
        if (!signature_at(b, z, "PK\x06\x06") || !has_bytes(b, z, 56)) {
          throw ZipError("damaged ZIP64 end of central directory");
        }
        d = Directory{le(b, z + 32, 8), le(b, z + 48, 8), le(b, z + 40, 8)};
      }
      return d;
    }
    if (at == lowest) break;
  }
  throw ZipError("no end of central directory");
}

// One entry of the central directory: where its directory record and its
// local header start, and where its data ends.
struct DirectoryEntry {
  std::uint64_t central = 0;
  std::uint64_t local = 0;
  std::uint64_t data_end = 0;
};

// Calls `visit` with each entry of the central directory in order, as long
// as it answers true. Throws ZipError when the directory or a local header
// cannot be read.
void walk_directory(std::string_view b, const std::function<bool(const DirectoryEntry&)>& visit) {
  const Directory dir = find_directory(b);
  std::uint64_t at = dir.offset;
  for (std::uint64_t i = 0; i < dir.entries; ++i) {
    if (!signature_at(b, at, "PK\x01\x02") || !has_bytes(b, at, 46)) {
      throw ZipError("damaged central directory entry");
    }
    std::uint64_t compressed = le(b, at + 20, 4);
    std::uint64_t uncompressed = le(b, at + 24, 4);
    const std::uint64_t name_len = le(b, at + 28, 2);
    const std::uint64_t extra_len = le(b, at + 30, 2);
    const std::uint64_t comment_len = le(b, at + 32, 2);
    std::uint64_t local = le(b, at + 42, 4);
    if (!has_bytes(b, at + 46, name_len + extra_len + comment_len)) {
      throw ZipError("damaged central directory entry");
    }
    // ZIP64 extended information: the fields that overflowed, in this order.
    if (compressed == 0xFFFFFFFF || uncompressed == 0xFFFFFFFF || local == 0xFFFFFFFF) {
      std::uint64_t x = at + 46 + name_len;
      const std::uint64_t x_end = x + extra_len;
      bool found = false;
      while (x + 4 <= x_end) {
        const std::uint64_t id = le(b, x, 2);
        const std::uint64_t len = le(b, x + 2, 2);
        if (x + 4 + len > x_end) break;
        if (id == 0x0001) {
          std::uint64_t f = x + 4;
          auto take = [&](std::uint64_t& field) {
            if (field != 0xFFFFFFFF) return;
            if (f + 8 > x + 4 + len) throw ZipError("damaged ZIP64 extra field");
            field = le(b, f, 8);
            f += 8;
          };
          take(uncompressed);
          take(compressed);
          take(local);
          found = true;
          break;
        }
        x += 4 + len;
      }
      if (!found) throw ZipError("missing ZIP64 extra field");
    }
    if (!signature_at(b, local, "PK\x03\x04") || !has_bytes(b, local, 30)) {
      throw ZipError("damaged local header");
    }
    const std::uint64_t data = local + 30 + le(b, local + 26, 2) + le(b, local + 28, 2);
    if (data < local || !has_bytes(b, data, compressed)) throw ZipError("entry data out of range");
    if (!visit({at, local, data + compressed})) return;
    at += 46 + name_len + extra_len + comment_len;
  }
}

// The general-purpose flag bit that says an entry's name (and comment) is
// UTF-8.
constexpr std::uint64_t kUtf8Flag = 1u << 11;

// The flag fields to read with the UTF-8 flag cleared: those of directory
// records and local headers whose name carries the flag but is no valid
// UTF-8. Such a name is then read as code page 437, as unzip reads it,
// instead of failing the whole archive. Nothing for an archive whose
// directory cannot be walked (opening it reports that), or that has more than
// `max_entries` entries (it fails on that count).
std::vector<FlagFix> names_flagged_wrongly(std::string_view b, std::uint64_t max_entries) {
  std::vector<FlagFix> fixes;
  auto check = [&](std::uint64_t flags_at, std::uint64_t name_at, std::uint64_t name_len) {
    const std::uint64_t flags = le(b, flags_at, 2);
    if (!(flags & kUtf8Flag) || !has_bytes(b, name_at, name_len)) return;
    if (is_valid_utf8(b.substr(name_at, name_len))) return;
    const std::uint64_t cleared = flags & ~kUtf8Flag;
    fixes.push_back(
        {flags_at,
         {static_cast<unsigned char>(cleared & 0xFF), static_cast<unsigned char>(cleared >> 8)}});
  };
  std::uint64_t visited = 0;
  try {
    walk_directory(b, [&](const DirectoryEntry& e) {
      if (++visited > max_entries) return false;
      check(e.central + 8, e.central + 46, le(b, e.central + 28, 2));
      check(e.local + 6, e.local + 30, le(b, e.local + 26, 2));
      return true;
    });
  } catch (const ZipError&) {
    return {};
  }
  if (visited > max_entries) return {};
  std::sort(fixes.begin(), fixes.end(),
            [](const FlagFix& x, const FlagFix& y) { return x.at < y.at; });
  // Fields that overlap (a local header two entries share, or headers laid
  // over each other) are fixed once; such an archive fails later as
  // overlapping data.
  std::vector<FlagFix> apart;
  for (const FlagFix& fix : fixes) {
    if (apart.empty() || fix.at >= apart.back().at + sizeof fix.bytes) apart.push_back(fix);
  }
  return apart;
}

}  // namespace

std::vector<ZipDataRange> zip_data_ranges(std::string_view archive) {
  std::vector<ZipDataRange> ranges;
  walk_directory(archive, [&](const DirectoryEntry& e) {
    ranges.push_back({e.local, e.data_end});
    return true;
  });
  return ranges;
}

ZipReadResult read_zip_entries(std::string_view archive,
                               const std::function<bool(std::string_view name)>& wanted,
                               const ZipReadLimits& limits, std::uint64_t& budget,
                               std::size_t keep_bytes) {
  ZipReadResult out;
  auto fail = [&](std::string reason) {
    out.failure = std::move(reason);
    return out;
  };
  // Library calls throw nothing; ZipError comes from this file only.
  // Declared before the archive handle, which reads them until it closes.
  const std::vector<FlagFix> fixes = names_flagged_wrongly(archive, limits.max_entries);
  ArchivePtr za;
  try {
    za = open_in_memory(archive, fixes);
  } catch (const ZipError& e) {
    return fail(std::string("not a readable ZIP archive: ") + e.what());
  }
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) return fail("cannot count the entries");
  if (static_cast<std::uint64_t>(count) > limits.max_entries) {
    return fail("more than " + std::to_string(limits.max_entries) + " entries (" +
                std::to_string(count) + ")");
  }

  // Entries sharing compressed data are the classic way to blow a small
  // archive up: refuse any two whose ranges overlap.
  std::vector<ZipDataRange> ranges;
  try {
    ranges = zip_data_ranges(archive);
  } catch (const ZipError& e) {
    return fail(std::string("central directory: ") + e.what());
  }
  if (ranges.size() != static_cast<std::uint64_t>(count)) {
    return fail("central directory entry count does not match");
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const ZipDataRange& a, const ZipDataRange& b) { return a.begin < b.begin; });
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].begin < ranges[i - 1].end) return fail("entries share overlapping data");
  }

  std::uint64_t archive_bytes = 0;
  std::string chunk(64 * 1024, '\0');
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(za.get(), index, ZIP_FL_ENC_STRICT);
    if (raw_name == nullptr) return fail(std::string("entry name: ") + zip_strerror(za.get()));
    const std::string name = raw_name;
    if (!wanted(name)) continue;

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, ZIP_FL_ENC_STRICT, &st) != 0) {
      return fail(name + ": " + zip_strerror(za.get()));
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return fail(name + ": encrypted entry");
    }
    if (!(st.valid & ZIP_STAT_SIZE)) return fail(name + ": size unknown");
    const std::uint64_t declared = st.size;
    if (declared > limits.max_entry_bytes) {
      return fail(name + ": entry of " + std::to_string(declared) + " bytes passes the limit of " +
                  std::to_string(limits.max_entry_bytes));
    }
    if (declared > limits.max_archive_bytes - std::min(archive_bytes, limits.max_archive_bytes)) {
      return fail(name + ": the archive's decompressed size passes the limit of " +
                  std::to_string(limits.max_archive_bytes));
    }
    if (declared > budget) {
      return fail(name + ": the batch's decompressed size passes its limit");
    }

    std::string content;
    if (std::optional<std::string> failure =
            decompress_entry(za.get(), index, declared, keep_bytes, chunk, content)) {
      return fail(name + ": " + *failure);
    }
    archive_bytes += declared;
    budget -= declared;
    out.entries.push_back({name, std::move(content), index, declared});
  }
  return out;
}

ZipEntryReader::ZipEntryReader(std::string_view archive) : archive_(archive) {}

ZipEntryReader::~ZipEntryReader() {
  for (zip_t* za : idle_) zip_discard(za);
}

std::string ZipEntryReader::read_entry(std::uint64_t index, std::uint64_t size) const {
  ArchivePtr za;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      za.reset(idle_.back());
      idle_.pop_back();
    }
  }
  if (!za) za = open_in_memory(archive_);
  std::string chunk(64 * 1024, '\0');
  std::string content;
  const std::optional<std::string> failure =
      decompress_entry(za.get(), index, size, std::string::npos, chunk, content);
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(za.release());
  }
  if (failure) throw ZipError("entry " + std::to_string(index) + ": " + *failure);
  return content;
}

namespace {

struct ArchiveWriter {
  zip_t* za = nullptr;
  ArchiveWriter() = default;
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  ~ArchiveWriter() {
    if (za != nullptr) zip_discard(za);
  }
};

std::time_t modification_time(const std::filesystem::path& p) {
  const auto ft = std::filesystem::last_write_time(p);
  const auto sys = std::chrono::file_clock::to_sys(ft);
  return std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
}

// Members up to this size are deflated in one piece with libdeflate, which
// gives a deflate stream of the same level in a fraction of zlib's time;
// larger ones are streamed through libzip's zlib so memory stays flat.
constexpr std::uintmax_t kWholeMemberLimit = 64u << 20;

// A member deflated beforehand. libzip copies a source whose stat names the
// deflate method, both sizes and the CRC as it is, without recompressing.
struct DeflatedMember {
  std::shared_ptr<const DeflatedBytes> bytes;
  std::size_t read_pos = 0;
  zip_error_t error{};
  explicit DeflatedMember(std::shared_ptr<const DeflatedBytes> deflated)
      : bytes(std::move(deflated)) {
    zip_error_init(&error);
  }
  DeflatedMember(const DeflatedMember&) = delete;
  DeflatedMember& operator=(const DeflatedMember&) = delete;
  ~DeflatedMember() { zip_error_fini(&error); }
};

zip_int64_t deflated_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* m = static_cast<DeflatedMember*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      m->read_pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len),
                                                  m->bytes->deflated.size() - m->read_pos);
      std::memcpy(data, m->bytes->deflated.data() + m->read_pos, n);
      m->read_pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) {
        zip_error_set(&m->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                  ZIP_STAT_ENCRYPTION_METHOD;
      st->size = m->bytes->size;
      st->comp_size = m->bytes->deflated.size();
      st->comp_method = ZIP_CM_DEFLATE;
      st->crc = m->bytes->crc;
      st->encryption_method = ZIP_EM_NONE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&m->error, data, len);
    case ZIP_SOURCE_FREE:
      delete m;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&m->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// This thread's level-6 compressor (level 6 is zlib's and libdeflate's
// default; libzip's own "default", 0, means 9); null when it cannot be made.
libdeflate_compressor* thread_compressor() {
  thread_local const std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
      libdeflate_alloc_compressor(6));
  return compressor.get();
}

// A member made ready before the archive is written: deflated in memory when
// its bytes are held or its file is small enough, else left for libzip to
// stream from its file.
struct PreparedMember {
  std::shared_ptr<const DeflatedBytes> deflated;  // null: streamed from the file, or unreadable
  bool precompressed = false;                     // false: streamed from the file
};

// The compressor's deflate of `bytes`; false when it does not fit (cannot
// happen with the bound's room).
bool deflate_into(std::string_view bytes, std::string& deflated) {
  libdeflate_compressor* compressor = thread_compressor();
  if (compressor == nullptr) throw ZipError("cannot set up the deflate compressor");
  const std::size_t room = libdeflate_deflate_compress_bound(compressor, bytes.size());
  // Left uninitialised: filled at once.
  const std::unique_ptr<char[]> out(new char[room]);
  const std::size_t n =
      libdeflate_deflate_compress(compressor, bytes.data(), bytes.size(), out.get(), room);
  if (n == 0) return false;
  deflated.assign(out.get(), n);
  return true;
}

// Safe to run for several members at once: no libzip call.
PreparedMember prepare_member(const ZipMember& m) {
  PreparedMember p;
  if (m.deflated) {
    p.precompressed = true;
    p.deflated = m.deflated;
    return p;
  }
  if (m.bytes && m.bytes->size() <= kWholeMemberLimit) {
    p.precompressed = true;
    p.deflated = std::make_shared<const DeflatedBytes>(deflate_member_bytes(*m.bytes));
    return p;
  }
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(m.source, ec);
  p.precompressed = !ec && size <= kWholeMemberLimit;
  if (!p.precompressed) return p;

  // Left uninitialised: filled at once.
  const auto length = static_cast<std::size_t>(size);
  const std::unique_ptr<char[]> bytes(new char[length]);
  std::ifstream in(m.source, std::ios::binary);
  if (!in.read(bytes.get(), static_cast<std::streamsize>(length)) ||
      in.peek() != std::char_traits<char>::eof()) {
    return p;  // unreadable
  }
  p.deflated = std::make_shared<const DeflatedBytes>(
      deflate_member_bytes(std::string_view(bytes.get(), length)));
  return p;
}

// The libzip source of a prepared member (`precompressed` tells which kind);
// nullptr when the member could not be read.
zip_source_t* member_source(zip_t* za, const ZipMember& m, const PreparedMember& p,
                            bool& precompressed) {
  precompressed = p.precompressed;
  if (!p.precompressed) return zip_source_file(za, m.source.c_str(), 0, -1);
  if (!p.deflated) return nullptr;
  auto member = std::make_unique<DeflatedMember>(p.deflated);
  zip_source_t* source = zip_source_function(za, deflated_source, member.get());
  if (source != nullptr) (void)member.release();  // the source owns it now
  return source;
}

// Where a complete raw deflate stream ends: the bit offset of its last
// block's header (whose first bit marks it last) and the unused high bits of
// its last byte. Nothing when `stream` is not exactly one complete stream.
struct StreamEnd {
  std::size_t last_block_bit = 0;
  int unused_bits = 0;
};

std::optional<StreamEnd> find_stream_end(std::string_view stream) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  // Inflated only to find the block boundaries; the output is dropped.
  std::vector<unsigned char> scratch(1 << 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::size_t block_bit = 0;           // where the block being read began
  std::optional<std::size_t> end_bit;  // where the last block ended
  bool complete = false;
  for (;;) {
    z.next_out = scratch.data();
    z.avail_out = static_cast<uInt>(scratch.size());
    const int rc = inflate(&z, Z_BLOCK);
    if (rc == Z_STREAM_END) {
      complete = z.avail_in == 0;
      break;
    }
    if (rc != Z_OK) break;  // damaged or cut short
    // With Z_BLOCK, inflate stops where a block ends (the low bits of
    // data_type: bits of the input it holds unread; 64: that block was the
    // last). The stream's end is only known there: reaching the end, inflate
    // drops the padding bits.
    if ((z.data_type & 128) != 0) {
      const std::size_t bit = (stream.size() - z.avail_in) * 8 - (z.data_type & 7);
      if ((z.data_type & 64) != 0) {
        end_bit = bit;
      } else {
        block_bit = bit;
      }
    }
  }
  inflateEnd(&z);
  if (!complete || !end_bit || (*end_bit + 7) / 8 != stream.size()) return std::nullopt;
  return StreamEnd{block_bit, static_cast<int>(stream.size() * 8 - *end_bit)};
}

// Makes a deflate stream continuable: its last block is marked not last,
// and an empty stored block brings it to a byte boundary, so that another
// stream can follow it byte for byte. False when `stream` is not one
// complete stream.
bool make_continuable(std::string& stream) {
  const std::optional<StreamEnd> end = find_stream_end(stream);
  if (!end) return false;
  auto& header = reinterpret_cast<unsigned char&>(stream[end->last_block_bit / 8]);
  header = static_cast<unsigned char>(header & ~(1u << (end->last_block_bit % 8)));
  auto& last = reinterpret_cast<unsigned char&>(stream.back());
  if (end->unused_bits > 0) {
    last = static_cast<unsigned char>(last & ((1u << (8 - end->unused_bits)) - 1));
  }
  // The stored block's three header bits (not last, type 0) are zero: they
  // fit in the unused bits or spill into one more byte; then LEN 0, NLEN ~0.
  if (end->unused_bits < 3) stream.push_back('\0');
  stream.append("\0\0\xff\xff", 4);
  return true;
}

// Members from this size on are deflated in pieces side by side when the
// runner has workers to spare; each piece is at least this long.
constexpr std::size_t kPieceBytes = 1u << 20;

}  // namespace

DeflatedBytes deflate_member_bytes(std::string_view bytes) {
  DeflatedBytes d;
  d.size = bytes.size();
  d.crc = libdeflate_crc32(0, bytes.data(), bytes.size());
  const std::size_t pieces = std::min(spare_helpers() + 1, bytes.size() / kPieceBytes);
  if (pieces > 1) {
    // Each piece is a stream of its own (no back-reference reaches into the
    // piece before), made continuable except the last, and joined in order.
    std::vector<std::string> parts(pieces);
    std::vector<char> ok(pieces, 0);
    SharedWork(pieces, [&](std::size_t k) {
      const std::size_t from = bytes.size() * k / pieces;
      const std::size_t to = bytes.size() * (k + 1) / pieces;
      ok[k] = static_cast<char>(deflate_into(bytes.substr(from, to - from), parts[k]) &&
                                (k + 1 == pieces || make_continuable(parts[k])));
    }).finish();
    if (std::all_of(ok.begin(), ok.end(), [](char v) { return v != 0; })) {
      std::size_t size = 0;
      for (const std::string& part : parts) size += part.size();
      d.deflated.reserve(size);
      for (const std::string& part : parts) d.deflated += part;
      return d;
    }
    // Cannot happen with libdeflate's streams; then in one piece, as below.
  }
  if (!deflate_into(bytes, d.deflated)) throw ZipError("cannot deflate a member");
  return d;
}

DeflatedBytes deflate_member_piece(std::string_view bytes) {
  DeflatedBytes d;
  d.size = bytes.size();
  d.crc = libdeflate_crc32(0, bytes.data(), bytes.size());
  if (!deflate_into(bytes, d.deflated) || !make_continuable(d.deflated)) {
    throw ZipError("cannot deflate a member");
  }
  return d;
}

void append_deflated_piece(DeflatedBytes& member, std::string_view deflated, std::uint64_t size,
                           std::uint32_t crc) {
  member.deflated.append(deflated);
  member.crc =
      static_cast<std::uint32_t>(crc32_combine(member.crc, crc, static_cast<z_off_t>(size)));
  member.size += size;
}

void finish_deflated_pieces(DeflatedBytes& member) {
  // A last block of fixed codes holding only its end code: the bits 1, 01
  // and seven zeros, padded to two bytes.
  member.deflated.append("\x03\x00", 2);
}

void write_zip_file(const std::filesystem::path& path, const std::vector<ZipMember>& members) {
  if (members.empty()) {
    // libzip writes no file for an archive without members; the empty archive
    // is its end-of-central-directory record alone.
    static const char kEmpty[22] = {'P', 'K', 5, 6};
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(kEmpty, sizeof kEmpty);
    out.close();
    if (!out) throw ZipError("cannot write " + path.string());
    return;
  }
  // The members are deflated side by side (idle workers of the runner help).
  std::vector<PreparedMember> prepared(members.size());
  SharedWork(members.size(), [&](std::size_t i) {
    prepared[i] = prepare_member(members[i]);
  }).finish();
  ArchiveWriter w;
  int code = 0;
  w.za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (w.za == nullptr) {
    ErrorScope err;
    zip_error_set(&err.error, code, errno);
    throw ZipError("cannot create " + path.string() + ": " + err.message());
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    const ZipMember& m = members[i];
    bool precompressed = false;
    zip_source_t* source = member_source(w.za, m, prepared[i], precompressed);
    if (source == nullptr) {
      throw ZipError("cannot read " + m.source.string() + ": " +
                     (precompressed ? std::string("read error") : zip_strerror(w.za)));
    }
    const zip_int64_t index =
        zip_file_add(w.za, m.name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      throw ZipError("cannot add " + m.name + ": " + zip_strerror(w.za));
    }
    const auto idx = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(w.za, idx, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_mtime(w.za, idx, modification_time(m.source), 0) != 0) {
      throw ZipError("cannot set up " + m.name + ": " + zip_strerror(w.za));
    }
  }
  if (zip_close(w.za) != 0)
    throw ZipError("cannot write " + path.string() + ": " + zip_strerror(w.za));
  w.za = nullptr;
}

std::string libzip_version() { return LIBZIP_VERSION; }

}  // namespace norvex
