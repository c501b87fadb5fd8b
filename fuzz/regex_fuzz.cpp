// The pattern dialect on any bytes: the first byte picks the options, the
// pattern runs to the first NUL byte and the subject follows it (an input
// without NUL is a pattern tried on a fixed subject). A pattern either
// compiles or is refused with RegexError; what compiles must search, find
// every match and replace on any subject without throwing, and every match
// must lie inside the subject in order. Only a crash, a sanitizer report, a
// hang or a broken match counts as a find.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "app/services/regex.h"

namespace {

constexpr std::string_view kSubject =
    "Invoice No: INV-10000 Date: 12/03/2024\nTotal \u20B9 1,500.00  Signed by \u0130lker "
    "\u03C3\u03C2\u03A3 s\u017FS k\u212AK \uFB05\uFB06 \u0390\u1FD3 aaaa\n";

void check(const norvex::RegexMatch& m, std::string_view subject, int groups) {
  if (m.offsets.size() != 2 * static_cast<std::size_t>(groups + 1)) __builtin_trap();
  for (int g = 0; g <= groups; ++g) {
    if (!m.has(g)) {
      if (g == 0) __builtin_trap();
      continue;
    }
    if (m.begin(g) > m.end(g) || m.end(g) > subject.size()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A match that hits a limit logs a line to the console; keep it out of the run.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const norvex::RegexOptions options{.ignore_case = (data[0] & 1) != 0,
                                     .dot_all = (data[0] & 2) != 0,
                                     .anchored = (data[0] & 4) != 0};
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = input.find('\0');
  const std::string_view pattern = input.substr(0, nul);
  const std::string_view subject = nul == std::string_view::npos ? kSubject : input.substr(nul + 1);
  std::optional<norvex::Regex> re;
  try {
    re.emplace(pattern, options);
  } catch (const norvex::RegexError&) {
    return 0;
  }
  const int groups = re->group_count();
  if (const auto m = re->search(subject)) check(*m, subject, groups);
  std::size_t previous_end = 0;
  for (const norvex::RegexMatch& m : re->find_all(subject)) {
    check(m, subject, groups);
    if (m.begin() < previous_end) __builtin_trap();
    previous_end = m.end();
  }
  (void)re->replace_all(subject, [](const norvex::RegexMatch&) { return std::string("#"); });
  return 0;
}
