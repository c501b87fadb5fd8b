#include "app/cli/batch_inputs.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "app/utils/json.h"
#include "app/utils/text.h"

namespace norvex {

namespace fs = std::filesystem;

namespace {

bool is_batch_file_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return ends_with_ci(name, ".pdf") || ends_with_ci(name, ".zip");
}

// The name a result file shows: the path as given, without "." steps or
// doubled separators, and valid UTF-8 (a name the file system holds in
// another encoding gets U+FFFD for its bad bytes).
std::string shown_name(const fs::path& path) {
  return sanitize_utf8(path.lexically_normal().generic_string());
}

void list_folder(const fs::path& folder, std::vector<BatchInput>& out) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
  if (ec) throw InputError("cannot list " + folder.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    if (!is_batch_file_name(entry.path())) continue;
    std::error_code st;
    // A link to a file counts as the file; a dangling one is an input that
    // cannot be read, found when the share is checked.
    if (entry.is_directory(st)) continue;
    out.push_back({shown_name(entry.path()), entry.path()});
  }
  if (ec) throw InputError("cannot list " + folder.string() + ": " + ec.message());
}

}  // namespace

std::vector<BatchInput> list_batch_inputs(const std::vector<std::string>& arguments) {
  std::vector<BatchInput> out;
  for (const std::string& argument : arguments) {
    const fs::path path(argument);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) {
      throw InputError("cannot read input " + argument + ": " +
                       (ec ? ec.message() : std::string("No such file or directory")));
    }
    if (fs::is_directory(status)) {
      list_folder(path, out);
      continue;
    }
    if (!fs::is_regular_file(status)) {
      throw InputError("input " + argument + " is not a regular file");
    }
    if (!is_batch_file_name(path)) {
      throw InputError("input " + argument + " is neither a PDF nor a ZIP file (its name ends in " +
                       "neither .pdf nor .zip)");
    }
    out.push_back({shown_name(path), path});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const BatchInput& a, const BatchInput& b) { return a.name < b.name; });
  return out;
}

std::optional<Shard> parse_shard(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Shard s;
  auto whole = [](std::string_view part, std::size_t& value) {
    const char* end = part.data() + part.size();
    const auto [ptr, err] = std::from_chars(part.data(), end, value);
    return !part.empty() && err == std::errc() && ptr == end;
  };
  if (!whole(text.substr(0, slash), s.k) || !whole(text.substr(slash + 1), s.n)) {
    return std::nullopt;
  }
  if (s.n < 1 || s.k < 1 || s.k > s.n) return std::nullopt;
  return s;
}

ShareRange shard_range(std::size_t count, const Shard& shard) {
  // floor(count * k / n), without the product: count = q * n + r.
  const std::size_t q = count / shard.n, r = count % shard.n;
  auto bound = [&](std::size_t k) { return q * k + r * k / shard.n; };
  return {bound(shard.k - 1), bound(shard.k)};
}

std::vector<std::size_t> shard_share(std::size_t count, const Shard& shard) {
  const ShareRange range = shard_range(count, shard);
  std::vector<std::size_t> out;
  out.reserve(range.end - range.first);
  for (std::size_t i = range.first; i < range.end; ++i) out.push_back(i);
  return out;
}

std::vector<std::string> unreadable_inputs(const std::vector<BatchInput>& inputs,
                                           const std::vector<std::size_t>& indices) {
  std::vector<std::string> out;
  for (std::size_t i : indices) {
    const BatchInput& input = inputs[i];
    std::error_code ec;
    const fs::file_status status = fs::status(input.path, ec);
    if (!fs::exists(status)) {
      out.push_back(input.name + ": " + (ec ? ec.message() : "No such file or directory"));
      continue;
    }
    // A pipe or a device would block the batch, or never end.
    if (!fs::is_regular_file(status)) {
      out.push_back(input.name + ": not a regular file");
      continue;
    }
    std::ifstream in(input.path, std::ios::binary);
    if (!in) out.push_back(input.name + ": " + std::strerror(errno));
  }
  return out;
}

std::string inputs_digest(const std::vector<BatchInput>& inputs) {
  // FNV-1a over the names, each ended by a zero byte: it tells lists apart
  // by accident, which is all a run's parts need.
  std::uint64_t h = 14695981039346656037ull;
  auto add = [&h](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (const BatchInput& input : inputs) {
    for (char c : input.name) add(static_cast<unsigned char>(c));
    add(0);
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

}  // namespace norvex
