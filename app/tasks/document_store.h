// Documents kept for a while so that their pages can be drawn: a PDF
// uploaded for a single validation or for a try of rules on a sample, stored
// under the results root in the folder ".documents" as "{id}.pdf" (id a
// random UUID in canonical form). A document expires an hour (the
// lifetime, unless the store is given another) after it was stored; the oldest go first when more
// than kMaxStoredDocuments or kMaxStoredBytes would be kept. Expired documents are removed whenever
// one is stored or read, and by the service's periodic sweep. Only canonical ids name documents,
// and only regular files directly in the folder are read: no id can reach outside it. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/utils/time_format.h"

namespace norvex {

inline constexpr std::chrono::seconds kStoredDocumentLifetime{3600};
inline constexpr std::size_t kMaxStoredDocuments = 200;
inline constexpr std::size_t kMaxStoredBytes = std::size_t{1} << 30;

// How often the service sweeps the expired documents away.
inline constexpr std::chrono::milliseconds kStoredDocumentSweepInterval{60000};

// The folder of the kept documents under `results_root`.
std::filesystem::path stored_documents_folder(const std::filesystem::path& results_root);

// The documents kept under one results root, each for `lifetime`. The
// service context holds the service's; its stores and sweeps go one at a
// time (a sweep must not count a file another thread is writing).
class DocumentStore {
 public:
  explicit DocumentStore(const std::filesystem::path& results_root,
                         std::chrono::seconds lifetime = kStoredDocumentLifetime);
  DocumentStore(const DocumentStore&) = delete;
  DocumentStore& operator=(const DocumentStore&) = delete;

  // How long a kept document lives.
  std::chrono::seconds lifetime() const { return lifetime_; }

  // Keeps `bytes` and returns the new document's id, after removing what has
  // expired at `at` and, oldest first, what no longer fits beside it. Throws
  // std::filesystem::filesystem_error when the file cannot be written (a
  // document larger than kMaxStoredBytes is not kept: std::length_error).
  std::string store(std::string_view bytes, TimePoint at = now()) const;

  // The bytes of the document `id` while it has not expired at `at`; nothing
  // for an id that is no canonical UUID, a document that expired or never
  // was, or one that cannot be read.
  std::optional<std::string> read(std::string_view id, TimePoint at = now()) const;

  // Removes the documents expired at `at`; returns how many. Never throws.
  std::size_t remove_expired(TimePoint at = now()) const;

 private:
  const std::filesystem::path folder_;
  const std::chrono::seconds lifetime_;
  mutable std::mutex mutex_;  // held by every store and sweep
};

}  // namespace norvex
