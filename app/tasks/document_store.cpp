/*
 * Keeps byte strings as files under fresh UUID names in one folder, for a limited time and within
 * limits on count and total size. The folder is the only record: a file's modification time stands
 * for the moment it was stored, so expiry and eviction work from what sweep finds there and carry
 * over a restart. store sweeps, evicts the oldest, then writes a hidden file and renames it; read
 * sweeps through remove_expired before it looks for its file. The mutex covers stores and sweeps,
 * not the reading of bytes.
 */
#include "app/tasks/document_store.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "app/tasks/cleanup.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/platform.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;

auto& logger = get_logger(logger_names::kDocumentStore);

// On failure ec is set and the epoch returned, which sweep sees as long expired at any present-day
// reading.
TimePoint written_at(const fs::path& path, std::error_code& ec) {
  const fs::file_time_type t = fs::last_write_time(path, ec);
  if (ec) return TimePoint{};
  return std::chrono::time_point_cast<TimePoint::duration>(std::chrono::file_clock::to_sys(t));
}

// What sweep reports of an unexpired document; store sorts by the time and adds up the sizes.
struct Kept {
  fs::path path;
  TimePoint at;
  std::uintmax_t bytes;
};

// Every file of the folder; the expired ones (and what else lies there, a
// write a crash cut short included, once as old) are removed.
std::vector<Kept> sweep(const fs::path& folder, std::chrono::seconds lifetime, TimePoint at,
                        std::size_t* removed) {
  std::vector<Kept> kept;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return kept;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    const fs::path path = it->path();
    const TimePoint when = written_at(path, fec);
    // A link is not regular, so it is neither counted as a document nor removed.
    const bool regular = it->symlink_status(fec).type() == fs::file_type::regular;
    const bool expired = fec || when + lifetime < at;
    const std::string name = path.filename().string();
    // 36 characters of id and 4 of ".pdf" make 40.
    const bool document = regular && name.size() == 40 && name.ends_with(".pdf") &&
                          is_canonical_task_id(name.substr(0, 36));
    if (expired || (!document && regular && when + lifetime < at)) {
      std::error_code rec;
      if (regular && fs::remove(path, rec)) ++*removed;
      continue;
    }
    // An unfinished write that is still young ends here: it stays on disk but does not count
    // towards the limits.
    if (!document) continue;
    kept.push_back({path, when, it->file_size(fec)});
  }
  return kept;
}

}  // namespace

fs::path stored_documents_folder(const fs::path& results_root) {
  return results_root / ".documents";
}

DocumentStore::DocumentStore(const fs::path& results_root, std::chrono::seconds lifetime)
    : folder_(stored_documents_folder(results_root)), lifetime_(lifetime) {}

std::string DocumentStore::store(std::string_view bytes, TimePoint at) const {
  // Checked before anything is evicted. It also lets the loop below end in a fit, since with
  // nothing kept the total is 0 and the new document alone is within the limit.
  if (bytes.size() > kMaxStoredBytes) throw std::length_error("the document is too large to keep");
  const fs::path& folder = folder_;
  std::lock_guard lock(mutex_);
  fs::create_directories(folder);
  std::size_t removed = 0;
  std::vector<Kept> kept = sweep(folder, lifetime_, at, &removed);
  // Oldest first out, until the new one fits.
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.at < b.at; });
  std::uintmax_t total = 0;
  for (const Kept& k : kept) total += k.bytes;
  std::size_t first = 0;
  // The added 1 is the new document: with 200 kept, 201 exceeds the limit and one goes, after
  // which 200 - 1 + 1 = 200 passes.
  while (first < kept.size() && (kept.size() - first + 1 > kMaxStoredDocuments ||
                                 total + bytes.size() > kMaxStoredBytes)) {
    std::error_code ec;
    fs::remove(kept[first].path, ec);
    total -= kept[first].bytes;
    ++first;
    ++removed;
  }
  if (removed > 0) logger.info("Removed " + std::to_string(removed) + " kept documents");

  std::string id = uuid4();
  const fs::path part = folder / ("." + id + ".part");
  const fs::path path = folder / (id + ".pdf");
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk may show only now; the stream is tested after it.
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(part, ec);
      throw fs::filesystem_error("cannot write the kept document", part,
                                 std::make_error_code(std::errc::io_error));
    }
  }
  // Dated before the rename, so the document never stands under its final name with a time other
  // than `at`.
  fs::last_write_time(part, std::chrono::file_clock::from_sys(at));
  fs::rename(part, path);
  return id;
}

std::optional<std::string> DocumentStore::read(std::string_view id, TimePoint at) const {
  if (!is_canonical_task_id(id)) return std::nullopt;
  // Called without the lock, because remove_expired takes the same non-recursive mutex.
  remove_expired(at);
  const fs::path path = folder_ / (std::string(id) + ".pdf");
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return std::nullopt;
  // Expiry is tested again because remove_expired swallows its failures and may have left an old
  // file behind.
  const TimePoint when = written_at(path, ec);
  if (ec || when + lifetime_ < at) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::size_t DocumentStore::remove_expired(TimePoint at) const {
  // Declared outside the try, so files removed before a failure are still counted.
  std::size_t removed = 0;
  try {  // edge: a sweep that fails leaves the files for the next one
    std::lock_guard lock(mutex_);
    sweep(folder_, lifetime_, at, &removed);
  } catch (const std::exception& e) {
    logger.warning(std::string("Kept documents could not be swept: ") + e.what());
  }
  return removed;
}

}  // namespace norvex
