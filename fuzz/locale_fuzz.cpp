// The amount and date readers on any bytes, in a locale chosen by the first
// byte; the bytes are also tried as a locale tag. Only a crash, a sanitizer
// report or a hang counts.
#include <cstdint>
#include <string_view>

#include "app/services/locale_data.h"
#include "app/services/locale_date.h"
#include "app/services/locale_number.h"

namespace {

constexpr const char* kTags[] = {"en-US", "en-GB", "en-IN", "hi-IN", "de-DE", "de-AT",
                                 "de-CH", "fr-CH", "fr-FR", "it-IT", "es-ES", "nl-NL",
                                 "pl-PL", "sv-SE", "ja-JP", "ar-EG", "pt-BR", "zh-CN"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const char* tag = kTags[data[0] % (sizeof kTags / sizeof kTags[0])];
  (void)norvex::read_amount(text, std::string_view(tag));
  (void)norvex::read_date(text, std::string_view(tag));
  if (data[0] >= 0xF0 && text.size() <= 40) {
    (void)norvex::locale_tag_problem(text);
    if (auto locale = norvex::find_locale(text)) (void)norvex::read_amount("1.234,5", *locale);
  }
  return 0;
}
