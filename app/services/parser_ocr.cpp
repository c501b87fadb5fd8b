// The OCR options of a rules document and of the preview's form, and the
// checks that refuse what cannot be used (a language whose model is not
// installed, a resolution out of range) before any document is read.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/services/parser.h"
#include "app/services/parser_tesseract.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

// Tesseract's language names: letters, digits and underscores ("eng",
// "chi_sim", "deu_latf").
bool is_language_name(std::string_view s) {
  // The length is 2 to 32 bytes. Neither '/', '.' nor '+' passes the loop below, so a name such as
  // "../eng" is refused by its form and languages_problem never looks for a model under it.
  if (s.size() < 2 || s.size() > 32) return false;
  for (char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Debian names the package of a model after it, in lower case, "_" as "-".
std::string debian_package(std::string_view language) {
  std::string out = "tesseract-ocr-";
  for (char c : language) {
    // Only A to Z are shifted, without regard to a locale: "chi_sim" gives
    // "tesseract-ocr-chi-sim".
    out += c == '_' ? '-' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// The names of a text ("eng+deu", "eng, deu", "eng deu") in order, each
// once.
std::vector<std::string> split_languages(std::string_view text) {
  std::vector<std::string> out;
  std::string name;
  // Ends the name collected so far. An empty one, as between the comma and the space of "eng,
  // deu", is dropped, and so is a repeat, which keeps the place of its first mention.
  auto flush = [&] {
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    name.clear();
  };
  for (char c : text) {
    if (c == '+' || c == ',' || c == ' ' || c == '\t' || c == ';') {
      flush();
    } else {
      name += c;
    }
  }
  // The last name has no separator after it, so it is still waiting here.
  flush();
  return out;
}

// Why a list of language names cannot be used; nothing when it can.
std::optional<std::string> languages_problem(const std::vector<std::string>& languages) {
  if (languages.empty()) {
    return "OCR languages must name at least one language, such as [\"eng\"]";
  }
  // The first name that fails decides the message. The form is checked before the model is looked
  // up.
  for (const std::string& language : languages) {
    if (!is_language_name(language)) {
      return "Invalid OCR language '" + language +
             "': a language is named as Tesseract names it, such as eng or deu";
    }
    if (!ocr_model_installed(language)) {
      return "OCR language '" + language +
             "' is not installed: its model comes with the Debian package " +
             debian_package(language);
    }
  }
  return std::nullopt;
}

std::optional<std::string> dpi_problem(const Json& dpi) {
  // A float counts when it has no fraction: 200.0 passes, 200.5 does not. Infinity equals its own
  // truncation, so isfinite has to rule it out first.
  const bool whole =
      dpi.is_number_integer() || (dpi.is_number_float() && std::isfinite(dpi.get<double>()) &&
                                  dpi.get<double>() == std::trunc(dpi.get<double>()));
  const double value = dpi.is_number() ? dpi.get<double>() : 0;
  if (!whole || value < kMinOcrDpi || value > kMaxOcrDpi) {
    return "OCR dpi must be a whole number from " + std::to_string(kMinOcrDpi) + " to " +
           std::to_string(kMaxOcrDpi) + ", not " + plain_text(dpi);
  }
  return std::nullopt;
}

// The languages of the member's "languages" value: a list of names (each may
// join several by "+") or one text.
std::optional<std::vector<std::string>> languages_of(const Json& v) {
  // Nothing means a value of the wrong shape; an empty list means a right shape that names no
  // language. The callers treat the two differently.
  if (v.is_string()) return split_languages(v.get_ref<const std::string&>());
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& item : v) {
    if (!item.is_string()) return std::nullopt;
    for (std::string& name : split_languages(item.get_ref<const std::string&>())) {
      // split_languages drops repeats only within one item, so repeats between items are dropped
      // here: ["deu", "fra+deu"] gives deu, fra.
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
  }
  return out;
}

constexpr const char* kShape =
    "The rules' ocr member must be true, a text of languages such as \"eng+deu\", or an object "
    "such as {\"languages\": [\"eng\"], \"dpi\": 300}";

}  // namespace

// Values of the wrong shape are passed over and leave the defaults standing, as ocr_rules_problem
// is what reports them. Language names are taken here without asking whether their models are
// installed.
std::optional<OcrOptions> read_ocr_options(const Json& rules) {
  if (!is_set(rules, "ocr")) return std::nullopt;
  const Json& v = rules["ocr"];
  OcrOptions options;
  if (v.is_string()) {
    std::vector<std::string> names = split_languages(v.get_ref<const std::string&>());
    if (!names.empty()) options.languages = std::move(names);
    return options;
  }
  if (!v.is_object()) return options;
  if (is_set(v, "languages")) {
    if (std::optional<std::vector<std::string>> names = languages_of(v["languages"])) {
      if (!names->empty()) options.languages = std::move(*names);
    }
  }
  if (is_set(v, "dpi") && !dpi_problem(v["dpi"])) {
    // dpi_problem has found the value whole and in range, so the cast loses nothing. The flag
    // makes ocr_drawing_dpi keep this resolution whatever the scan's own is.
    options.dpi = static_cast<int>(v["dpi"].get<double>());
    options.exact_dpi = true;
  }
  return options;
}

std::optional<std::string> ocr_rules_problem(const Json& rules) {
  if (!is_set(rules, "ocr")) return std::nullopt;
  const Json& v = rules["ocr"];
  // A plain true stands for the default languages, whose models must be installed too.
  if (v.is_boolean()) return languages_problem(OcrOptions{}.languages);
  if (v.is_string()) return languages_problem(split_languages(v.get_ref<const std::string&>()));
  if (!v.is_object()) return std::string(kShape);
  std::vector<std::string> languages = OcrOptions{}.languages;
  // Once the member is present it must name languages: an empty list goes on to languages_problem
  // and is refused, where read_ocr_options would keep the defaults.
  if (v.contains("languages")) {
    std::optional<std::vector<std::string>> names = languages_of(v["languages"]);
    if (!names) {
      return R"(OCR languages must be a list of language names such as ["eng", "deu"], not )" +
             plain_text(v["languages"]);
    }
    languages = std::move(*names);
  }
  if (std::optional<std::string> problem = languages_problem(languages)) return problem;
  if (v.contains("dpi") && !v["dpi"].is_null()) return dpi_problem(v["dpi"]);
  return std::nullopt;
}

std::optional<OcrOptions> ocr_options_from_form(std::string_view languages, std::string_view dpi) {
  std::vector<std::string> names = split_languages(languages);
  // Without a language there is no OCR, and the dpi is not looked at, even when it is filled in.
  if (names.empty()) return std::nullopt;
  if (std::optional<std::string> problem = languages_problem(names)) {
    throw std::invalid_argument(*problem);
  }
  OcrOptions options;
  options.languages = std::move(names);
  const std::string dpi_text = strip(std::string(dpi));
  if (!dpi_text.empty()) {
    Json value = dpi_text;
    // Four digits at most keep std::stoi from overflowing. Other text stays a string, which
    // dpi_problem refuses and quotes; "9999" becomes a number and fails by its range.
    bool digits = dpi_text.size() <= 4;
    for (char c : dpi_text) digits = digits && c >= '0' && c <= '9';
    if (digits) value = std::stoi(dpi_text);
    if (std::optional<std::string> problem = dpi_problem(value)) {
      throw std::invalid_argument(*problem);
    }
    options.dpi = value.get<int>();
    options.exact_dpi = true;
  }
  return options;
}

int ocr_drawing_dpi(const OcrOptions& options, double scanned_dpi) {
  if (options.exact_dpi || !std::isfinite(scanned_dpi)) return options.dpi;
  const long own = std::lround(scanned_dpi);
  // The scan's own resolution is used only from kMinOwnOcrDpi up to just below options.dpi. With
  // the default of 300, a scan at 199.7 is drawn at 200, while one at 600 is brought down to 300.
  if (own < kMinOwnOcrDpi || own >= options.dpi) return options.dpi;
  return static_cast<int>(own);
}

}  // namespace norvex
