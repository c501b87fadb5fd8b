// Matching that tolerates what OCR gets wrong: a label or a text found as
// the engine may have read it, with the usual confusions (O and 0, l, 1, I
// and |, S and 5, B and 8, rn and m, a comma for a point, a colon for a
// semicolon, a point or an apostrophe) and broken
// spacing (a blank put into a word, or blanks lost between words). Used on
// the text of OCR pages only, after the exact search found nothing.
// Stateless, thread-safe; the patterns are built per call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace norvex {

// `term` as a pattern of the service's dialect (regex.h) that matches it
// with OCR's confusions: each letter or digit of a confusable kind stands
// for its kind, "rn" and "m" for each other, a comma or a point for either,
// a run of white space for any (or none), and an optional blank may stand
// between two of its characters.
std::string ocr_tolerant_pattern(std::string_view term);

// The bytes [begin, end) of the first place in `text` where `term` stands as
// ocr_tolerant_pattern reads it, ignoring case unless `case_sensitive`;
// nothing when it is nowhere, or `term` is empty or blank.
std::optional<std::pair<std::size_t, std::size_t>> find_ocr_tolerant(std::string_view text,
                                                                     std::string_view term,
                                                                     bool case_sensitive);

}  // namespace norvex
