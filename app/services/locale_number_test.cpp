/*
 * Checks that amounts written in the manner of many locales come back as the right number, or as a
 * refusal with a reason, using GoogleTest. Table rows go through the tag overload of read_amount,
 * so each one also looks up its locale, while the thread test fetches one locale and shares it.
 * Expected numbers are text in the form shortest_decimal gives, so a readable row covers parsing
 * and rendering together. The tests keep no state between them and can run in any order.
 */
#include "app/services/locale_number.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace norvex {
namespace {

// Cannot clash with a real expectation, because a value is rendered only with digits, a point and
// a minus.
constexpr const char* kUnreadable = "unreadable";

// A row that leaves out the currency still asserts something: the default "" is compared too, so
// the reader must report no currency there. Unreadable rows do not look at it.
struct AmountCase {
  const char* locale;
  const char* text;
  const char* number;  // the shortest decimal form meant, or kUnreadable
  const char* currency = "";
};

// Each row is what a reader of a document from that locale takes the text to
// mean. The unreadable rows are the ones where a reader could take another
// number than the one a careless reading gives.
TEST(ReadAmount, ReadsWhatTheLocaleMeansAndNothingElse) {
  // Neighbouring rows often differ by one rule. "$.50" starts its number at the point because a
  // currency sign stands before it, giving 0.5, while in "Rs.1500" the point follows a letter, so
  // the number starts at the 1 and "Rs." is left to be read as the currency. The percent flag is
  // not compared here; it has its own test.
  const AmountCase cases[] = {
      // United States
      {"en-US", "$1,234.56", "1234.56", "USD"},
      {"en-US", "1,234.56 USD", "1234.56", "USD"},
      {"en-US", "US$ 12", "12", "USD"},
      {"en-US", "-$5.00", "-5", "USD"},
      {"en-US", "($1,234.50)", "-1234.5", "USD"},
      {"en-US", "1,234-", "-1234"},
      {"en-US", "12.5%", "12.5"},
      {"en-US", "$.50", "0.5", "USD"},
      {"en-US", "1,500.00 per annum", "1500"},
      {"en-US", "1.234,56", kUnreadable},  // a decimal comma after a point
      {"en-US", "1,5", kUnreadable},       // a European decimal comma
      {"en-US", "10 200", kUnreadable},    // two numbers, not a grouping
      {"en-US", "5k", kUnreadable},
      {"en-US", "1.2bn", kUnreadable},
      {"en-US", "--5", kUnreadable},
      {"en-US", "5--", kUnreadable},
      {"en-US", "(5)-", kUnreadable},
      {"en-US", "99c", kUnreadable},  // cents
      {"en-US", "50 cents", kUnreadable},
      {"en-US", "1e5", kUnreadable},
      {"en-US", "\u0661\u0662\u0663", kUnreadable},  // Arabic-Indic digits are not written here
      {"en-US", "1234567890123456", kUnreadable},    // more digits than a double holds
      {"en-US", "123456789012345", "123456789012345"},
      // United Kingdom
      {"en-GB", "GBP 3,423.30", "3423.3", "GBP"},
      {"en-GB", "\u00A33,423.30", "3423.3", "GBP"},
      {"en-GB", "3,423.30 GBP", "3423.3", "GBP"},
      {"en-GB", "\u20AC 99", "99", "EUR"},
      {"en-GB", "50p", kUnreadable},  // pence
      {"en-GB", "75 pence", kUnreadable},
      // India
      {"en-IN", "Rs.1500", "1500", "INR"},
      {"en-IN", "Rs. 1,23,456.78", "123456.78", "INR"},
      {"en-IN", "\u20B9 1,68,979", "168979", "INR"},
      {"en-IN", "INR 1,500", "1500", "INR"},
      {"en-IN", "1,500/-", "1500"},
      {"en-IN", "Rs.1,500/- only", "1500", "INR"},
      {"en-IN", "1,234,567", "1234567"},  // Western grouping is read as well
      {"en-IN", "2.5 lakh", kUnreadable},
      {"en-IN", "3 crore", kUnreadable},
      {"en-IN", "12,34", kUnreadable},
      {"hi-IN", "\u20B9\u0967,\u0968\u0969\u096A.\u096B\u096C", "1234.56", "INR"},  // Devanagari
      {"hi-IN",
       "\u0967\u0968\u0969"
       "4",
       kUnreadable},  // digits of two scripts
      // Germany
      {"de-DE", "1.234,56 \u20AC", "1234.56", "EUR"},
      {"de-DE", "\u20AC1.234,56", "1234.56", "EUR"},
      {"de-DE", "EUR 1.234,56", "1234.56", "EUR"},
      {"de-DE", "1.234,-", "1234"},
      {"de-DE", "1.234,-- \u20AC", "1234", "EUR"},  // two dashes: still no cents, no sign
      {"de-DE", "12,\u2013\u2013", "12"},
      {"de-DE", "50 ct", kUnreadable},  // cents: 0.50 EUR, not 50
      {"de-DE", "99 Cent", kUnreadable},
      {"de-DE", "-1.234,56", "-1234.56"},
      {"de-DE", "1.234,56-", "-1234.56"},
      {"de-DE", "(1.234,56)", "-1234.56"},
      {"de-DE", "1.500", "1500"},
      {"de-DE", "1 234,56", "1234.56"},
      {"de-DE", "12,5 %", "12.5"},
      {"de-DE", "1.234,56 \u20AC netto", "1234.56", "EUR"},
      {"de-DE", "1,234,56", kUnreadable},    // two decimal commas
      {"de-DE", "1234.56", kUnreadable},     // an English decimal point
      {"de-DE", "1,234.56", kUnreadable},    // English grouping
      {"de-DE", "12.05.2024", kUnreadable},  // a date
      {"de-DE", "1,5 Mio. \u20AC", kUnreadable},
      {"de-DE", "5 Tsd.", kUnreadable},
      {"de-DE", "1.234,56 \u20AC 2.345,00 \u20AC", kUnreadable},
      {"de-DE", "\u20AC 12 EUR", kUnreadable},  // two currencies
      {"de-DE", "ca. 12", kUnreadable},
      // Austria
      {"de-AT", "\u20AC 1.234,56", "1234.56", "EUR"},
      {"de-AT", "\u20AC 1\u00A0234,56", "1234.56", "EUR"},
      {"de-AT", "-\u20AC 50,00", "-50", "EUR"},
      // Switzerland, German and French
      {"de-CH", "CHF 1'234.50", "1234.5", "CHF"},
      {"de-CH", "Fr. 1\u2019234.50", "1234.5", "CHF"},
      {"de-CH", "1\u2019234.50 CHF", "1234.5", "CHF"},
      {"de-CH", "80 Rp.", kUnreadable},  // Rappen
      {"fr-FR", "50 centimes", kUnreadable},
      {"de-CH", "CHF-1\u2019234.50", "-1234.5", "CHF"},
      {"de-CH", "12.\u2013", "12"},
      {"de-CH", "1\u2019234,50", kUnreadable},
      {"fr-CH", "1\u202F234,50 CHF", "1234.5", "CHF"},
      {"fr-CH", "CHF 1'234.50", "1234.5", "CHF"},
      {"fr-CH", "1 234.50 Fr.", "1234.5", "CHF"},
      {"fr-CH", "12,5", "12.5"},
      {"fr-CH", "1.234", kUnreadable},  // 1234 as a number, 1.234 as money
      // France
      {"fr-FR", "1\u202F234,56 \u20AC", "1234.56", "EUR"},
      {"fr-FR", "1 234,56 \u20AC", "1234.56", "EUR"},
      {"fr-FR", "1\u00A0234,56\u00A0\u20AC", "1234.56", "EUR"},
      {"fr-FR", "-12,50 \u20AC", "-12.5", "EUR"},
      {"fr-FR", "1,234.56", kUnreadable},
      // Italy
      {"it-IT", "\u20AC 1.234,56", "1234.56", "EUR"},
      {"it-IT", "1.234,56 euro", "1234.56", "EUR"},
      {"it-IT", "1.234.567,8", "1234567.8"},
      // Spain
      {"es-ES", "1234,56\u20AC", "1234.56", "EUR"},
      {"es-ES", "1.234,56 \u20AC", "1234.56", "EUR"},
      {"es-ES", "1.234,56.7", kUnreadable},
      // Netherlands
      {"nl-NL", "\u20AC 1.234,56", "1234.56", "EUR"},
      {"nl-NL", "\u20AC -1.234,56", "-1234.56", "EUR"},
      {"nl-NL", "\u20AC 1.234,56-", "-1234.56", "EUR"},
      {"nl-NL", "1,5 mln.", kUnreadable},
      // Poland
      {"pl-PL", "1 234,50 z\u0142", "1234.5", "PLN"},
      {"pl-PL", "1234,50 z\u0142", "1234.5", "PLN"},
      {"pl-PL", "PLN 99,99", "99.99", "PLN"},
      {"pl-PL", "2 tys. z\u0142", kUnreadable},
      {"pl-PL", "50 gr", kUnreadable},  // grosze
      // Sweden
      {"sv-SE", "1 234,50 kr", "1234.5", "SEK"},
      {"sv-SE", "\u22121 234,50 kr", "-1234.5", "SEK"},
      {"sv-SE", "100:-", "100"},
      {"sv-SE", "SEK 12", "12", "SEK"},
      {"sv-SE", "50 \u00F6re", kUnreadable},
      // Japan
      {"ja-JP", "1,234\u5186", "1234", "JPY"},
      {"ja-JP", "\uFFE51,234", "1234", "JPY"},
      {"ja-JP", "\u00A51,234", "1234", "JPY"},
      {"ja-JP", "\uFF11\uFF0C\uFF12\uFF13\uFF14\u5186", "1234", "JPY"},  // full-width digits
      {"ja-JP", "1,234\u4E07\u5186", kUnreadable},                       // ten thousands of yen
      // Brazil
      {"pt-BR", "R$ 1.234,56", "1234.56", "BRL"},
      // Egypt: Arabic-Indic digits and separators
      {"ar-EG", "\u0661\u0662\u0663\u066B\u0665", "123.5"},
  };
  int readable = 0;
  int unreadable = 0;
  for (const AmountCase& c : cases) {
    // All rows share the same assertions, so the locale and text are attached to a failure to tell
    // which row it came from.
    SCOPED_TRACE(std::string(c.locale) + " [" + c.text + "]");
    const AmountReading r = read_amount(c.text, std::string_view(c.locale));
    // The std::string makes this compare characters; two bare const char* would compare addresses.
    if (std::string(c.number) == kUnreadable) {
      ++unreadable;
      // If this fails there is a value, so the number wrongly read is filled in and worth
      // printing.
      EXPECT_FALSE(r.value.has_value()) << "read as " << r.number;
      EXPECT_FALSE(r.reason.empty());
      continue;
    }
    ++readable;
    // ASSERT leaves the whole test at the first row that should read but does not, so later rows
    // are not run. The EXPECT checks let the loop go on.
    ASSERT_TRUE(r.value.has_value()) << r.reason;
    // Compared as text, with no tolerance: "3,423.30" must come out as "3423.3", without its
    // trailing zero.
    EXPECT_EQ(r.number, c.number);
    EXPECT_EQ(r.currency, c.currency);
    EXPECT_TRUE(r.reason.empty());
  }
  // Each finished row raises exactly one counter, so the sum is the number of rows. A table cut
  // down by accident fails here instead of passing with little tested.
  EXPECT_GE(readable + unreadable, 60);
}

// When a text breaks several rules, the order of the reader's checks decides which reason is
// given, so reordering them can fail rows here. "-(5)" counts one sign for the minus and one for
// the closed pair, and two is over the limit. "12.05.2024" is first refused as digits, then
// read_amount replaces that reason because the text reads as a date.
TEST(ReadAmount, SaysWhyATextIsUnreadable) {
  struct Case {
    const char* locale;
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"de-DE", "1,234,56", "two decimal separators"},
      {"en-US", "1.234,56", "a grouping separator after the decimal separator"},
      {"de-DE", "12.34", "digit groups of the wrong size for de-DE"},
      {"de-DE", "12.05.2024", "a date, not a number"},
      {"de-DE", "1,5 Mio. \u20AC", "'Mio.' multiplies the number"},
      {"fr-CH", "1.234", "could be 1234 or 1.234 in fr-CH"},
      {"en-US", "10 200", "a space does not group digits in en-US"},
      {"de-DE", "1.234 567", "two kinds of grouping separator"},
      {"hi-IN",
       "\u0967\u0968\u0969"
       "4",
       "digits of two scripts"},
      {"en-US", "\u0661\u0662", "digits that en-US does not use"},
      {"en-US", "-(5)", "two signs"},
      {"en-US", "5--", "two signs"},
      {"en-GB", "50p", "'p' is a hundredth of the currency"},
      {"de-DE", "50 ct", "'ct' is a hundredth of the currency"},
      {"en-US", "(5", "a parenthesis that is not closed"},
      {"en-US", "5)", "a closing parenthesis without an opening one"},
      {"en-US", "total 5", "text before the number"},
      {"en-US", "5 and 6", "more than one number"},
      {"en-US", "", "no number"},
      {"en-US", "n/a", "no number"},
      {"en-US", "\xff\xfe", "not valid UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " [" + c.text + "]");
    const AmountReading r = read_amount(c.text, std::string_view(c.locale));
    EXPECT_FALSE(r.value.has_value());
    // The match is exact, locale tag and quotes included, so rewording a reason in the reader
    // means changing its row as well.
    EXPECT_EQ(r.reason, c.reason);
  }
}

// The sign sets a flag and does not scale: "19 %" stays 19 and does not become 0.19.
TEST(ReadAmount, MarksPercentagesAndKeepsTheirNumber) {
  const AmountReading r = read_amount("19 %", std::string_view("de-DE"));
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(*r.value, 19);
  EXPECT_TRUE(r.percent);
  EXPECT_FALSE(read_amount("19", std::string_view("de-DE")).percent);
}

// The text "12" is a plain number, so the reason can only come from the tag. The reader returns
// before looking at the text when no locale is found.
TEST(ReadAmount, AnUnusableTagMakesEveryTextUnreadable) {
  EXPECT_EQ(read_amount("12", std::string_view("xx-YY")).reason, "unknown locale 'xx-YY'");
  EXPECT_EQ(read_amount("12", std::string_view("de_DE")).reason,
            "'de_DE' is not a BCP 47 locale tag such as de-DE");
}

TEST(ReadAmount, HugeAndPathologicalTextsAreUnreadableQuickly) {
  // Each text is longer than the 200-character cap, which refuses it before its digits are looked
  // for. The last has the shape of an ordinary amount, but its inner spaces count: 1 + 300 + 1 is
  // 302 characters.
  const std::string cases[] = {
      std::string(100000, '9'),
      "1" + std::string(5000, ',') + "1",
      [] {
        // Digits and commas alternate for 6001 characters, a chain that the search for the number
        // would otherwise follow to its end as one run.
        std::string s;
        for (int i = 0; i < 3000; ++i) s += "1,";
        return s + "1";
      }(),
      std::string(1000, '(') + "1" + std::string(1000, ')'),
      "1" + std::string(300, ' ') + "\u20AC",
  };
  for (const std::string& text : cases) {
    const AmountReading r = read_amount(text, std::string_view("en-US"));
    EXPECT_FALSE(r.value.has_value());
  }
}

TEST(ReadAmount, ManyThreadsReadAtOnce) {
  const std::shared_ptr<const LocaleData> locale = find_locale("de-DE");
  // Must stop the test before a thread starts, since the threads dereference this pointer.
  ASSERT_NE(locale, nullptr);
  std::vector<std::thread> threads;
  // One slot for each thread, sized up front: no two threads write the same element and the vector
  // never reallocates, so no lock is needed. The 8 must match the loop bound below.
  std::vector<int> right(8, 0);
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop changes it while the thread runs. The captured references
    // stay valid because the threads are joined before the test returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (read_amount("1.234,56 \u20AC", *locale).number == "1234.56") ++right[t];
      }
    });
  }
  // Joining makes the counts visible to this thread before they are read, and a std::thread
  // destroyed while still joinable would terminate the program.
  for (std::thread& t : threads) t.join();
  for (int r : right) EXPECT_EQ(r, 500);
}

TEST(ShortestDecimal, WritesTheFewestDigitsThatReadBack) {
  EXPECT_EQ(shortest_decimal(1500), "1500");
  EXPECT_EQ(shortest_decimal(1234.56), "1234.56");
  EXPECT_EQ(shortest_decimal(-2.5), "-2.5");
  EXPECT_EQ(shortest_decimal(0.001), "0.001");
  // Zero returns early as "0", so the sign of a negative zero is never written.
  EXPECT_EQ(shortest_decimal(-0.0), "0");
  // Fixed notation is what keeps an exponent out of large values such as this one.
  EXPECT_EQ(shortest_decimal(1e15), "1000000000000000");
}

}  // namespace
}  // namespace norvex
