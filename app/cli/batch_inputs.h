// The inputs of a command-line batch: the PDF and ZIP files named on the
// command line or found in the folders named there, in the order of their
// paths, and the share of them that one shard of a spread run takes.
//
// The order is the byte order of the paths as the batch shows them, so every
// node that lists the same inputs gets the same list, and shard K of N takes
// the K-th of N runs of consecutive files of it: a stable share, whose texts
// the merge writes one after the other.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace norvex {

// An input that cannot be taken: missing, unreadable, or of another kind.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BatchInput {
  std::string name;            // as the result files show it: the path as given, normalised
  std::filesystem::path path;  // where it is read from
};

// The files of `arguments`: a file is taken when its name ends with ".pdf" or
// ".zip" (any case), and refused otherwise; a folder gives every such file
// below it (its other files are passed over, links to folders are not
// followed). Sorted by name; a file named twice is taken twice. Throws
// InputError for an argument that does not exist or a folder that cannot be
// listed.
std::vector<BatchInput> list_batch_inputs(const std::vector<std::string>& arguments);

// Shard K of N (1 <= K <= N).
struct Shard {
  std::size_t k = 1;
  std::size_t n = 1;
};

// "K/N"; nothing when the text is not of that form or K is not within 1..N.
std::optional<Shard> parse_shard(std::string_view text);

// The shard's share of a list of `count` inputs: the inputs [first, end).
// The shares of shards 1/N to N/N follow one another and cover the list;
// their sizes differ by one at most.
struct ShareRange {
  std::size_t first = 0;
  std::size_t end = 0;
};
ShareRange shard_range(std::size_t count, const Shard& shard);

// The indices (into a list of `count` inputs) of the shard's share, in order.
std::vector<std::size_t> shard_share(std::size_t count, const Shard& shard);

// The inputs among `indices` that cannot be opened for reading, each with the
// reason ("in/a.pdf: Permission denied").
std::vector<std::string> unreadable_inputs(const std::vector<BatchInput>& inputs,
                                           const std::vector<std::size_t>& indices);

// A digest of the list's names in order (16 hex digits), the same on every
// node that lists the same inputs.
std::string inputs_digest(const std::vector<BatchInput>& inputs);

}  // namespace norvex
