#include "app/services/ocr_match.h"

#include "app/services/regex.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

// The characters OCR takes for one another, each set as a class.
const char* confusion_class(char32_t c) {
  switch (c) {
    case U'O':
    case U'o':
    case U'0':
      return "[O0o]";
    case U'l':
    case U'1':
    case U'I':
    case U'|':
      return "[l1I|]";
    case U'S':
    case U's':
    case U'5':
      return "[S5s]";
    case U'B':
    case U'8':
      return "[B8]";
    case U',':
    case U'.':
      return "[,.]";
    // The colon ending a label loses a dot or gains a tail.
    case U':':
    case U';':
      return "[:;.,'\u2019]";
    default:
      return nullptr;
  }
}

bool is_blank(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f' || c == U'\v' ||
         c == 0xA0;
}

}  // namespace

std::string ocr_tolerant_pattern(std::string_view term) {
  const std::u32string t = to_u32(term);
  std::string out;
  bool after_char = false;  // the last unit was a character, not white space
  for (std::size_t i = 0; i < t.size();) {
    const char32_t c = t[i];
    if (is_blank(c)) {
      while (i < t.size() && is_blank(t[i])) ++i;
      out += "\\s*";
      after_char = false;
      continue;
    }
    // A blank OCR put into a word.
    if (after_char) out += "[ ]?";
    if ((c == U'r' || c == U'R') && i + 1 < t.size() && (t[i + 1] == U'n' || t[i + 1] == U'N')) {
      out += "(?:rn|m)";
      i += 2;
    } else if (c == U'm' || c == U'M') {
      out += "(?:m|rn)";
      ++i;
    } else if (const char* kind = confusion_class(c)) {
      out += kind;
      ++i;
    } else {
      out += regex_escape(to_utf8(std::u32string_view(&t[i], 1)));
      ++i;
    }
    after_char = true;
  }
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> find_ocr_tolerant(std::string_view text,
                                                                     std::string_view term,
                                                                     bool case_sensitive) {
  if (text.empty() || strip(term).empty()) return std::nullopt;
  try {
    const Regex re(ocr_tolerant_pattern(strip(term)), RegexOptions{.ignore_case = !case_sensitive});
    const std::optional<RegexMatch> m = re.search(text);
    if (!m || m->end() == m->begin()) return std::nullopt;
    return std::make_pair(m->begin(), m->end());
  } catch (const RegexError&) {
    return std::nullopt;  // edge: a term that cannot be built is not found
  }
}

}  // namespace norvex
