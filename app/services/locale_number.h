// Amounts read the way a locale writes them: "1.234,56 €" in de-DE,
// "CHF 1’234.50" in de-CH, "Rs. 1,23,456" in en-IN, "1 234,50 kr" in sv-SE.
// The digits and separators are read by ICU's strict number parsing; around
// them a currency (sign, ISO code, symbol or name, before or after the digits),
// a sign ("-1", "(1)", "1-"), a percent sign and trailing words ("per annum")
// may stand.
//
// The reader never gives a wrong number: a text that does not read as exactly
// one number in the locale is unreadable, with the reason in words ("two
// decimal separators", "'Mio.' multiplies the number"). Stateless and
// thread-safe; never throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/services/locale_data.h"

namespace norvex {

struct AmountReading {
  std::optional<double> value;  // the number the text means; nothing when unreadable
  std::string number;           // the value in shortest decimal form ("1234.56", "-12")
  std::string currency;         // ISO code of the currency written with it, or ""
  bool percent = false;         // written with a percent sign ("19 %" reads 19)
  std::string reason;           // why there is no value; "" when there is one
};

// The amount `text` holds in `locale`. At most 15 significant digits are read
// (what a double holds exactly); an empty text is unreadable with the reason
// "no number".
AmountReading read_amount(std::string_view text, const LocaleData& locale);
// The same for a locale tag; an unusable tag is unreadable with the tag's
// problem as the reason (see locale_tag_problem).
AmountReading read_amount(std::string_view text, std::string_view locale_tag);

// The shortest decimal text that reads back as `value`, without exponent:
// "1234.56", "1500", "0.001", "-2.5". Zero is "0", whatever its sign.
std::string shortest_decimal(double value);

}  // namespace norvex
