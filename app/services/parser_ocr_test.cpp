/*
 * Checks OCR at three levels: whole documents through extract_document_text, single grey images
 * through recognise_page, and the options and drawing resolution that steer them. The documents
 * are fixtures or one-page PDFs built by image_page, whose pixel and page sizes are chosen freely.
 * Recognised text is compared after words_of has evened out its white space, so line breaks do not
 * decide a result. The recognition tests need the English model installed, and the rules tests
 * also need the other languages they expect to be accepted.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/services/parser.h"
#include "app/services/parser_mupdf.h"
#include "app/services/parser_tesseract.h"
#include "tests/pdf_file.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

using testing::pdf_file;
using testing::read_fixture;

std::string pdf(const std::string& name) { return read_fixture("pdf/" + name); }

// The defaults: the language eng at 300 dpi, with exact_dpi false, so a scan's own resolution may
// be used.
const OcrOptions kEnglish{};

// A one-page PDF whose page shows one grey image of `w` x `h` pixels,
// stretched over a page of `page_w` x `page_h` points; the image's samples
// are `samples` (uncompressed, one byte a pixel), or as many as given.
std::string image_page(long w, long h, double page_w, double page_h, const std::string& samples) {
  // An image fills a unit square in PDF, so this matrix stretches it over the whole page whatever
  // its pixel size. The two sizes together set its resolution: 1700 pixels over 612 points, which
  // is 8.5 inches, are 200 dpi.
  const std::string content =
      "q " + std::to_string(page_w) + " 0 0 " + std::to_string(page_h) + " 0 0 cm /Im Do Q";
  // The references inside the objects count on this order: 1 is the catalog, 2 the page tree, 3
  // the page, 4 its content and 5 the image. The image's /Length is that of the samples given, not
  // w * h, so an image can claim more pixels than it brings.
  return pdf_file(
      {
          "<< /Type /Catalog /Pages 2 0 R >>",
          "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(page_w) + " " +
              std::to_string(page_h) +
              "] /Resources << /XObject << /Im 5 0 R >> >> /Contents 4 0 R >>",
          "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
              "\nendstream",
          "<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " +
              std::to_string(h) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
              std::to_string(samples.size()) + " >>\nstream\n" + samples + "\nendstream",
      },
      1);
}

std::string words_of(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\t') c = ' ';
    // Drops a space at the start or after another one, so "a \n\tb" becomes "a b". One space may
    // remain at the end.
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  return out;
}

TEST(ExtractDocumentText, WithoutOcrIsTheTextExtraction) {
  // A scan, a digital PDF and bytes that are no PDF: with a null options pointer each must give
  // what plain extraction gives, and list no OCR page.
  for (const char* name : {"scanned_invoice.pdf", "invoice_table.pdf", "not_a_pdf.txt"}) {
    SCOPED_TRACE(name);
    const std::string bytes = pdf(name);
    const ExtractedText got = extract_document_text(bytes, nullptr);
    EXPECT_EQ(got.text, extract_text_from_bytes(bytes));
    EXPECT_TRUE(got.ocr.pages.empty());
  }
}

TEST(ExtractDocumentText, ReadsAScannedInvoice) {
  const ExtractedText got = extract_document_text(pdf("scanned_invoice.pdf"), &kEnglish);
  ASSERT_EQ(got.ocr.pages.size(), 1u);
  const OcrPage& page = got.ocr.pages[0];
  EXPECT_EQ(page.page, 1);
  EXPECT_EQ(page.failure, "");
  EXPECT_GT(page.mean_confidence, 80);
  // The document has a single page, so the range of its recognised text is the whole text.
  EXPECT_EQ(page.begin, 0u);
  EXPECT_EQ(page.end, got.text.size());
  const std::string words = words_of(got.text);
  for (const char* expected : {"Invoice No: INV-20417", "Invoice Date: 14/03/2024",
                               "Customer: Harbour Supplies Ltd", "Total Due: 1,400.00"}) {
    EXPECT_NE(words.find(expected), std::string::npos) << expected << " in " << got.text;
  }
  // Every word's bytes are its text in the document's text.
  ASSERT_FALSE(page.words.empty());
  for (const OcrWordSpan& w : page.words) {
    ASSERT_LT(w.begin, w.end);
    ASSERT_LE(w.end, got.text.size());
    // A span that took in a neighbouring word would hold the space between them.
    EXPECT_EQ(got.text.substr(w.begin, w.end - w.begin).find(' '), std::string::npos);
  }
}

TEST(ExtractDocumentText, TurnsAnUpsideDownPageUpright) {
  const ExtractedText got = extract_document_text(pdf("scanned_upside_down.pdf"), &kEnglish);
  ASSERT_EQ(got.ocr.pages.size(), 1u);
  EXPECT_NE(words_of(got.text).find("Total Due: 1,400.00"), std::string::npos) << got.text;
}

TEST(ExtractDocumentText, KeepsTheTextOfAMixedDocumentsTextPages) {
  const std::string bytes = pdf("mixed_scan.pdf");
  const std::string without = extract_text_from_bytes(bytes);
  // Without OCR one of two pages is low-text: a text, not a scan.
  ASSERT_EQ(without.find("[SCANNED_PDF]"), std::string::npos);
  const ExtractedText got = extract_document_text(bytes, &kEnglish);
  ASSERT_EQ(got.ocr.pages.size(), 1u);
  // OcrPage numbers pages from 1, so this is the second page of the file.
  EXPECT_EQ(got.ocr.pages[0].page, 2);
  // The text page reads as before; the scanned page's text follows it.
  EXPECT_EQ(got.text.substr(0, without.size()), without);
  // The one byte skipped is the separator between the text page and the recognised page.
  EXPECT_EQ(got.ocr.pages[0].begin, without.size() + 1);
  EXPECT_NE(words_of(got.text.substr(got.ocr.pages[0].begin)).find("Invoice No: INV-20417"),
            std::string::npos);
}

TEST(ExtractDocumentText, BadPagesGiveDefinedResults) {
  struct Case {
    const char* why;
    std::string bytes;
  };
  // The absurd image claims 2,000,000,000 pixels a side but holds two bytes: each side still fits
  // a 32-bit int, while their product does not. The strips are extreme in one direction only, and
  // the last page is large in points but has just 64 x 64 pixels.
  const Case cases[] = {
      {"a page of pure noise", pdf("noise_page.pdf")},
      {"a one-pixel page", image_page(1, 1, 1, 1, std::string(1, '\x80'))},
      {"a strip 50,000 pixels wide", image_page(50000, 1, 14400, 1, std::string(50000, '\x20'))},
      {"a strip 50,000 pixels high", image_page(1, 50000, 3, 14400, std::string(50000, '\x20'))},
      {"an image claiming absurd dimensions", image_page(2000000000, 2000000000, 612, 792, "xx")},
      {"the largest page, all one image",
       image_page(64, 64, 14400, 14400, std::string(64 * 64, '\x60'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto start = std::chrono::steady_clock::now();
    const ExtractedText got = extract_document_text(c.bytes, &kEnglish);
    // The limit holds for each case by itself, not for the table as a whole.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // Nothing readable: the page keeps its own (empty) text, a scan as before.
    EXPECT_EQ(got.text, extract_text_from_bytes(c.bytes)) << got.text;
    // A page may be missing from the list, and then nothing is checked here. One that is listed
    // must own no text, shown by an empty range, and must say why it failed.
    for (const OcrPage& page : got.ocr.pages) {
      EXPECT_EQ(page.begin, page.end);
      EXPECT_FALSE(page.failure.empty());
    }
  }
}

TEST(RecogniseImage, RefusesImagesTooSmallOrTooLargeWithoutWords) {
  GrayImage tiny;
  tiny.width = 2;
  tiny.height = 2;
  tiny.pixels.assign(4, 0);
  // Far enough ahead that the time limit is not what ends these calls: both images must be turned
  // away without an exception and give no words.
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  EXPECT_TRUE(recognise_page(tiny, "eng", later).words.empty());
  // Ten bytes stand for 1,000,000 pixels, so reading it by its width and height would run far past
  // the end of the buffer.
  GrayImage lying;  // says more pixels than it holds
  lying.width = 1000;
  lying.height = 1000;
  lying.pixels.assign(10, 255);
  EXPECT_TRUE(recognise_page(lying, "eng", later).words.empty());
}

TEST(RecogniseImage, StopsAtItsDeadline) {
  GrayImage page;
  page.width = 2000;
  page.height = 2000;
  page.pixels.assign(4000000, 255);
  // The deadline has passed before the call, so the result does not depend on how fast the machine
  // is. The blank page has its full 4,000,000 pixels, so it is not turned away for its size.
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  try {
    recognise_page(page, "eng", past);
    FAIL() << "no time limit";
  } catch (const OcrError& e) {
    EXPECT_EQ(e.kind(), "TimeLimitError");
  }
}

TEST(RecogniseImage, ReadsWhatLiesAnywhereOnAMostlyBlankSheet) {
  // Kept in a variable because MupdfDocument reads from these bytes for as long as it lives.
  const std::string bytes = pdf("scanned_invoice.pdf");
  const MupdfDocument doc(bytes);
  const GrayImage page = doc.render_gray(0, 200, 24'000'000, 32000);
  ASSERT_GT(page.width, 100);
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The page read by itself is the measure for the two larger sheets below, so it must first be
  // shown to read well.
  const std::string alone = words_of(recognise_page(page, "eng", later).text);
  ASSERT_NE(alone.find("Total Due: 1,400.00"), std::string::npos) << alone;
  // The page in the middle of a sheet twice as wide and high, and the page
  // at the top left with its first rows again in the far corner.
  GrayImage middle = page;
  middle.width = 2 * page.width;
  middle.height = 2 * page.height;
  // The cast comes before the multiplication, so the product is formed in size_t and not in int.
  // 255 is white.
  middle.pixels.assign(static_cast<std::size_t>(middle.width) * middle.height, 255);
  GrayImage corners = middle;
  // The top fifth of the page, which must be deep enough to take in the heading "INVOICE" looked
  // for at the end.
  const int rows = page.height / 5;
  // Copies row by row, as the sheets have longer rows than the page. For a page of 1700 x 2200,
  // the middle sheet is 3400 x 4400 and takes it at column 850, row 1100. The corner sheet takes
  // it at column 0, row 0, and its first 440 rows again at column 1700, rows 3960 to 4399, which
  // end exactly at the sheet's last pixel.
  for (int y = 0; y < page.height; ++y) {
    const auto from = page.pixels.begin() + static_cast<std::ptrdiff_t>(y) * page.width;
    std::copy(from, from + page.width,
              middle.pixels.begin() +
                  static_cast<std::ptrdiff_t>(y + page.height / 2) * middle.width + page.width / 2);
    std::copy(from, from + page.width,
              corners.pixels.begin() + static_cast<std::ptrdiff_t>(y) * corners.width);
    if (y < rows) {
      std::copy(from, from + page.width,
                corners.pixels.begin() +
                    static_cast<std::ptrdiff_t>(y + corners.height - rows) * corners.width +
                    page.width);
    }
  }
  // The white margin must change nothing: the words and their order are those of the page alone.
  EXPECT_EQ(words_of(recognise_page(middle, "eng", later).text), alone);
  const std::string both = words_of(recognise_page(corners, "eng", later).text);
  EXPECT_NE(both.find("Total Due: 1,400.00"), std::string::npos) << both;
  // The search starts at "Total Due", which stands below the heading of the first copy, so only
  // the heading repeated in the far corner can satisfy it.
  EXPECT_NE(both.find("INVOICE", both.find("Total Due")), std::string::npos) << both;
}

TEST(RecogniseImage, AMissingModelIsAModelError) {
  GrayImage page;
  page.width = page.height = 100;
  page.pixels.assign(10000, 255);
  try {
    // One missing model fails the whole call even though eng is there; the words are not read with
    // the languages that remain. The message must name the package of zzz.
    recognise_page(page, "eng+zzz", std::chrono::steady_clock::now() + std::chrono::seconds(5));
    FAIL() << "no error";
  } catch (const OcrError& e) {
    EXPECT_EQ(e.kind(), "OcrModelError");
    EXPECT_NE(std::string(e.what()).find("tesseract-ocr-zzz"), std::string::npos) << e.what();
  }
}

TEST(ExtractDocumentText, ThreadsReadTheSameText) {
  const std::string bytes = pdf("scanned_invoice.pdf");
  const std::string alone = extract_document_text(bytes, &kEnglish).text;
  // Sized before the threads start, so the elements stay where they are and each thread writes
  // only its own. That is why no lock is needed.
  std::vector<std::string> got(3);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] { got[i] = extract_document_text(bytes, &kEnglish).text; });
  }
  // The results may be read only after every thread has been joined.
  for (std::thread& t : threads) t.join();
  for (const std::string& text : got) EXPECT_EQ(text, alone);
}

TEST(OcrRules, ReadsTheMember) {
  // A missing member, false, an empty object and rules that are not an object at all leave OCR
  // off.
  EXPECT_FALSE(read_ocr_options(Json::object()));
  EXPECT_FALSE(read_ocr_options(Json{{"ocr", false}}));
  EXPECT_FALSE(read_ocr_options(Json{{"ocr", Json::object()}}));
  EXPECT_FALSE(read_ocr_options(Json::array()));
  const std::optional<OcrOptions> defaults = read_ocr_options(Json{{"ocr", true}});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->languages, std::vector<std::string>{"eng"});
  EXPECT_EQ(defaults->dpi, 300);
  EXPECT_FALSE(defaults->exact_dpi);
  const std::optional<OcrOptions> text = read_ocr_options(Json{{"ocr", "eng+deu"}});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->languages, (std::vector<std::string>{"eng", "deu"}));
  const std::optional<OcrOptions> object =
      read_ocr_options(Json::parse(R"({"ocr": {"languages": ["deu", "fra+deu"], "dpi": 200}})"));
  // "fra+deu" is split, and its deu is dropped because the first item has already named it.
  ASSERT_TRUE(object);
  EXPECT_EQ(object->languages, (std::vector<std::string>{"deu", "fra"}));
  EXPECT_EQ(object->dpi, 200);
  EXPECT_TRUE(object->exact_dpi);
}

TEST(OcrRules, NamesWhatCannotBeUsed) {
  struct Case {
    const char* rules;
    const char* problem;  // "" for none
  };
  // "xyz" and "chi_sim" are well formed and fail only for want of a model, whereas "../eng" fails
  // by its form. 200.0 passes as a whole number although JSON reads it as a float.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"ocr": false})", ""},
      {R"({"ocr": true})", ""},
      {R"({"ocr": {"languages": ["eng", "deu", "fra", "spa", "ita", "nld", "por", "pol", "swe",
          "hin"]}})",
       ""},
      {R"({"ocr": {"languages": "eng+deu", "dpi": 200.0}})", ""},
      {R"({"ocr": {"languages": ["xyz"]}})",
       "OCR language 'xyz' is not installed: its model comes with the Debian package "
       "tesseract-ocr-xyz"},
      {R"({"ocr": {"languages": ["chi_sim"]}})",
       "OCR language 'chi_sim' is not installed: its model comes with the Debian package "
       "tesseract-ocr-chi-sim"},
      {R"({"ocr": {"languages": ["../eng"]}})",
       "Invalid OCR language '../eng': a language is named as Tesseract names it, such as eng or "
       "deu"},
      {R"({"ocr": {"languages": []}})",
       "OCR languages must name at least one language, such as "
       "[\"eng\"]"},
      {R"({"ocr": {"languages": 5}})",
       "OCR languages must be a list of language names such as [\"eng\", \"deu\"], not 5"},
      {R"({"ocr": {"dpi": 5000}})", "OCR dpi must be a whole number from 70 to 600, not 5000"},
      {R"({"ocr": {"dpi": "high"}})", "OCR dpi must be a whole number from 70 to 600, not high"},
      {R"({"ocr": 3})",
       "The rules' ocr member must be true, a text of languages such as \"eng+deu\", or an "
       "object such as {\"languages\": [\"eng\"], \"dpi\": 300}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    // No problem becomes the empty text that stands for it in the table.
    EXPECT_EQ(ocr_rules_problem(Json::parse(c.rules)).value_or(""), c.problem);
  }
}

TEST(OcrRules, ReadsThePreviewForm) {
  EXPECT_FALSE(ocr_options_from_form("", ""));
  // A resolution alone does not turn OCR on.
  EXPECT_FALSE(ocr_options_from_form("  ", "300"));
  const std::optional<OcrOptions> got = ocr_options_from_form("eng, deu", "200");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->languages, (std::vector<std::string>{"eng", "deu"}));
  EXPECT_EQ(got->dpi, 200);
  EXPECT_TRUE(got->exact_dpi);
  // A blank dpi leaves the default in place and open to the scan's own resolution.
  EXPECT_FALSE(ocr_options_from_form("eng", "")->exact_dpi);
  // "klingon" is a well-formed name, so it is refused for its missing model; "9999" is read as a
  // number and refused for its range.
  EXPECT_THROW(ocr_options_from_form("klingon", ""), std::invalid_argument);
  EXPECT_THROW(ocr_options_from_form("eng", "9999"), std::invalid_argument);
}

TEST(OcrDrawing, DrawsAScanAtItsOwnResolutionUnlessAskedOtherwise) {
  OcrOptions asked;
  asked.dpi = 400;
  asked.exact_dpi = true;
  struct Case {
    // A reference, so the options must outlive the table; kEnglish and asked both do.
    const OcrOptions& options;
    double scanned;
    int drawn;
  };
  // With the defaults, 199.7 rounds to 200, 600 is held to 300, and 150 and 72 are too coarse to
  // be used as they are, so they are drawn at 300. A scanned resolution of 0 is what a page
  // without images has. Options that ask for 400 get 400 whatever the scan is.
  const Case cases[] = {
      {kEnglish, 300, 300},   {kEnglish, 200, 200}, {kEnglish, 199.7, 200}, {kEnglish, 240, 240},
      {kEnglish, 600, 300},   {kEnglish, 150, 300}, {kEnglish, 72, 300},    {kEnglish, 0, 300},
      {kEnglish, 1e300, 300}, {asked, 200, 400},    {asked, 300, 400},      {asked, 600, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scanned);
    EXPECT_EQ(ocr_drawing_dpi(c.options, c.scanned), c.drawn);
  }
}

TEST(MupdfDocument, FindsTheResolutionOfTheImageCoveringMost) {
  struct Case {
    long w, h;
    double page_w, page_h;
    double dpi;
  };
  // A page of 612 x 792 points is 8.5 x 11 inches. The third image has 1700 / 8.5 = 200 dpi across
  // but 1100 / 11 = 100 down, and the finer one is expected. The single pixel has 1 / 8.5 across,
  // finer than 1 / 11 down.
  const Case cases[] = {
      {1700, 2200, 612, 792, 200},  // a letter page at 200 dpi
      {2550, 3300, 612, 792, 300},
      {1700, 1100, 612, 792, 200},  // the finer side counts
      {1, 1, 612, 792, 1.0 / 8.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    // The samples are as many as the size claims, and the bytes are declared before the document
    // that reads from them, so they are destroyed after it.
    const std::string bytes = image_page(
        c.w, c.h, c.page_w, c.page_h,
        std::string(static_cast<std::size_t>(c.w) * static_cast<std::size_t>(c.h), '\xff'));
    const MupdfDocument doc(bytes);
    const PageImages images = doc.page_images(0);
    // The image is stretched over the full page, so it covers all of it whatever its pixel size.
    EXPECT_DOUBLE_EQ(images.cover, 1.0);
    EXPECT_NEAR(images.dpi, c.dpi, 0.01);
  }
  const std::string digital = pdf("invoice_table.pdf");
  const MupdfDocument text(digital);
  // Where no image is found the resolution is 0, which ocr_drawing_dpi answers with the resolution
  // of the options.
  EXPECT_EQ(text.page_images(0).dpi, 0);
}

}  // namespace
}  // namespace norvex
