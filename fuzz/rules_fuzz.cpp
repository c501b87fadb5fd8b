// Rules text as a batch submits it: any bytes through the lenient reader and
// the relaxed literal notation alone. A value that comes back must copy and
// write without exhausting the stack (the nesting limit holds).
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "app/services/rules_parser.h"
#include "app/utils/json.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every refused text logs two lines to the console; keep them out of the run.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (std::optional<norvex::Json> value = norvex::parse_rules_text(text)) {
    const norvex::Json copy = *value;
    (void)norvex::dump_json(copy);
  }
  if (std::optional<norvex::Json> value = norvex::parse_relaxed_literal(text)) {
    (void)norvex::dump_json(*value);
  }
  return 0;
}
