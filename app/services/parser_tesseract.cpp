#include "app/services/parser_tesseract.h"

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/platform.h"

namespace norvex {
namespace {

auto& logger = get_logger(logger_names::kParser);

// Engines of other language sets a thread keeps loaded beside its current one.
constexpr std::size_t kKeptReaders = 3;
// Below this an image holds no line of text Tesseract can read (it refuses
// images of fewer than 3 pixels a side, and glyphs need a few more).
constexpr int kMinSide = 8;
// Tesseract refuses images whose side passes 32767 pixels.
constexpr int kMaxSide = 32000;
// A first reading this sure, of this many words, shows the page stands
// upright; a less sure one asks the orientation engine.
constexpr double kUprightConfidence = 60;
constexpr std::size_t kUprightWords = 3;
// An orientation this sure turns the page (Tesseract's margin between the
// best and second-best orientation; about 1 means a guess).
constexpr float kMinOrientationConfidence = 2.0f;
// The orientation engine reads about 150 dpi best: finer pages are reduced.
constexpr int kOrientationDpi = 150;
// A gap between two words wider than this, in heights of their line, is a
// gap between columns: written as two spaces, as the text engines do.
constexpr double kWideGap = 1.0;
// Two lines are in one row when they share this much of the lower one's
// height: the cells of a table row, a label and its value.
constexpr double kSameRow = 0.5;
// Blots no larger than this many points a side are specks, not marks of
// text: a fifth of a millimetre (a full stop of 8-point text is larger).
constexpr double kSpeck = 0.6;
// A dense page of small text has some 6,000 marks (letters and their dots);
// past this many the page is noise, a halftone picture or a pattern.
constexpr int kMaxMarks = 25000;
// Text covers a fifth of a page at most, even in bold; a page darker than
// this is a photograph or noise.
constexpr double kMaxDarkShare = 0.4;
// A page whose marks spread over more than this share of it is read whole:
// cropping it would save little.
constexpr double kWholePage = 0.85;

void setup_thread() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Leptonica's messages are about the images, not the service.
    setMsgSeverity(L_SEVERITY_NONE);
    // Tesseract's own remarks ("Empty page!!", "Too few characters") go to
    // standard error otherwise. The setting is one for the whole process,
    // read by every engine as it prints: it is written here, once, before
    // any engine exists, never while another thread's engine reads it.
    tesseract::TessBaseAPI api;
    api.SetVariable("debug_file", null_device_path());
  });
  // Tesseract parallelises inside one page with OpenMP; with a page per
  // worker thread the teams of every thread spin against each other and
  // make each page many times slower. OpenMP keeps this setting per thread.
  thread_local const bool serial = [] {
    omp_set_max_active_levels(0);
    return true;
  }();
  (void)serial;
}

struct PixDeleter {
  void operator()(Pix* p) const { pixDestroy(&p); }
};
struct BoxaDeleter {
  void operator()(Boxa* b) const { boxaDestroy(&b); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

struct EngineDeleter {
  void operator()(tesseract::TessBaseAPI* api) const {
    api->End();
    delete api;
  }
};
using Engine = std::unique_ptr<tesseract::TessBaseAPI, EngineDeleter>;

struct ThreadEngines {
  std::vector<std::pair<std::string, Engine>> readers;  // the last used last
  Engine orientation;
  bool orientation_tried = false;
};

ThreadEngines& thread_engines() {
  thread_local ThreadEngines engines;
  return engines;
}

tesseract::TessBaseAPI& reader(const std::string& languages) {
  ThreadEngines& e = thread_engines();
  for (std::size_t i = 0; i < e.readers.size(); ++i) {
    if (e.readers[i].first != languages) continue;
    std::rotate(e.readers.begin() + static_cast<std::ptrdiff_t>(i),
                e.readers.begin() + static_cast<std::ptrdiff_t>(i) + 1, e.readers.end());
    return *e.readers.back().second;
  }
  const std::string folder = ocr_model_folder();
  for (std::size_t from = 0; from <= languages.size();) {
    const std::size_t plus = std::min(languages.find('+', from), languages.size());
    const std::string language = languages.substr(from, plus - from);
    if (!ocr_model_installed(language)) {
      throw OcrError("OcrModelError", "the OCR model of the language '" + language +
                                          "' is not installed (Debian package tesseract-ocr-" +
                                          language + ")");
    }
    from = plus + 1;
  }
  Engine api(new tesseract::TessBaseAPI);
  if (api->Init(folder.c_str(), languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
    throw OcrError("OcrModelError", "the OCR models of '" + languages + "' cannot be loaded");
  }
  // The engine's own default reads a page as one block of text; a page has
  // columns, headings and tables.
  api->SetPageSegMode(tesseract::PSM_AUTO);
  if (e.readers.size() > kKeptReaders) e.readers.erase(e.readers.begin());
  e.readers.emplace_back(languages, std::move(api));
  return *e.readers.back().second;
}

// The orientation engine, or nothing when its model is not installed.
tesseract::TessBaseAPI* orientation_engine() {
  ThreadEngines& e = thread_engines();
  if (!e.orientation_tried) {
    e.orientation_tried = true;
    if (ocr_model_installed("osd")) {
      Engine api(new tesseract::TessBaseAPI);
      if (api->Init(ocr_model_folder().c_str(), "osd", tesseract::OEM_TESSERACT_ONLY) == 0) {
        api->SetPageSegMode(tesseract::PSM_OSD_ONLY);
        e.orientation = std::move(api);
      }
    }
    if (!e.orientation) {
      logger.warning(
          "OCR: the orientation model (tesseract-ocr-osd) is not installed; "
          "pages are read as they stand");
    }
  }
  return e.orientation.get();
}

PixPtr to_pix(const GrayImage& image) {
  PixPtr pix(pixCreate(image.width, image.height, 8));
  if (!pix) throw OcrError("OcrError", "out of memory for the page image");
  l_uint32* data = pixGetData(pix.get());
  const int wpl = pixGetWpl(pix.get());
  const unsigned char* row = image.pixels.data();
  for (int y = 0; y < image.height; ++y, row += image.width) {
    l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wpl;
    for (int x = 0; x < image.width; ++x) SET_DATA_BYTE(line, x, row[x]);
  }
  pixSetResolution(pix.get(), image.dpi, image.dpi);
  return pix;
}

// The page straightened: the skew Leptonica finds (up to 7 degrees) turned
// back; the page itself when it finds none it is sure of.
PixPtr deskew(Pix* pix, double* angle) {
  l_float32 found = 0, confidence = 0;
  PixPtr out(pixDeskewGeneral(pix, 0, 0.0f, 0.0f, 0, 0, &found, &confidence));
  if (!out) return PixPtr(pixClone(pix));
  *angle = confidence >= 3.0f ? found : 0.0;
  return out;
}

// Clockwise quarter turns that set the page upright; 0 when unsure.
int upright_turns(Pix* pix, int dpi) {
  tesseract::TessBaseAPI* osd = orientation_engine();
  if (osd == nullptr) return 0;
  PixPtr small;
  int small_dpi = dpi;
  if (dpi > kOrientationDpi * 3 / 2) {
    const float scale = static_cast<float>(kOrientationDpi) / static_cast<float>(dpi);
    small.reset(pixScale(pix, scale, scale));
    small_dpi = kOrientationDpi;
  }
  Pix* seen = small ? small.get() : pix;
  osd->SetImage(seen);
  osd->SetSourceResolution(small_dpi);
  int degrees = 0;
  float confidence = 0, script_confidence = 0;
  const char* script = nullptr;
  const bool found =
      osd->DetectOrientationScript(&degrees, &confidence, &script, &script_confidence);
  osd->Clear();
  if (!found || confidence < kMinOrientationConfidence) return 0;
  // Tesseract gives how far the text is turned clockwise.
  return ((360 - degrees) / 90) % 4;
}

bool past_deadline(void* deadline, int /*words*/) {
  return std::chrono::steady_clock::now() >= *static_cast<const OcrDeadline*>(deadline);
}

struct CharDeleter {
  void operator()(char* p) const { delete[] p; }
};

struct InkBox {
  int x = 0, y = 0, w = 0, h = 0;
};

// The index of the first (or, with `last`, the last) count of `counts` above
// `floor`; -1 when none is.
int first_above(Numa* counts, double floor, bool last) {
  const int n = numaGetCount(counts);
  for (int k = 0; k < n; ++k) {
    const int i = last ? n - 1 - k : k;
    l_float32 v = 0;
    if (numaGetFValue(counts, i, &v) == 0 && v > floor) return i;
  }
  return -1;
}

// The part of a black-and-white page that holds its marks: from the first
// to the last row and column with more than a stray mark in them, widened by
// a margin. Nothing when that is most of the page (or none of it): the page
// is read whole. Every later step of the engine costs by the pixel, and the
// blank margins of a letter or the empty half of an invoice hold no word.
std::optional<InkBox> ink_box(Pix* binary, int dpi) {
  const int width = pixGetWidth(binary);
  const int height = pixGetHeight(binary);
  struct NumaDeleter {
    void operator()(Numa* n) const { numaDestroy(&n); }
  };
  const std::unique_ptr<Numa, NumaDeleter> rows(pixCountPixelsByRow(binary, nullptr));
  const std::unique_ptr<Numa, NumaDeleter> columns(pixCountPixelsByColumn(binary));
  if (!rows || !columns) return std::nullopt;
  // A row of text crosses a mark every few points; a stray mark left by the
  // scanner is a few pixels of one or two rows.
  const double floor = std::max(2.0, dpi / 100.0);
  const int top = first_above(rows.get(), floor, false);
  const int bottom = first_above(rows.get(), floor, true);
  const int left = first_above(columns.get(), floor, false);
  const int right = first_above(columns.get(), floor, true);
  if (top < 0 || left < 0) return std::nullopt;
  const int margin = std::max(kMinSide, dpi / 6);
  InkBox box;
  box.x = std::max(0, left - margin);
  box.y = std::max(0, top - margin);
  box.w = std::min(width, right + 1 + margin) - box.x;
  box.h = std::min(height, bottom + 1 + margin) - box.y;
  if (static_cast<double>(box.w) * box.h > kWholePage * width * height) return std::nullopt;
  return box;
}

// The engine's own black-and-white page without the specks a scanner
// leaves (the dust, the paper's grain, JPEG's ringing), which it would
// otherwise read as stray marks beside the words: every blot no larger than
// kSpeck points a side goes. A full stop is larger.
// Throws OcrError when what is left is darker or holds more marks than a
// page of text can: the engine's layout analysis, which nothing can stop,
// would take minutes over them.
void set_despeckled_image(tesseract::TessBaseAPI& api, Pix* pix, int dpi) {
  api.SetImage(pix);
  api.SetSourceResolution(dpi);
  PixPtr binary(api.GetThresholdedImage());
  if (!binary) return;
  l_int32 dark = 0;
  const double area = static_cast<double>(pixGetWidth(binary.get())) * pixGetHeight(binary.get());
  if (pixCountPixels(binary.get(), &dark, nullptr) == 0 && area > 0 &&
      dark / area > kMaxDarkShare) {
    throw OcrError("OcrError", "the page is mostly dark: noise or a picture, not text");
  }
  // One pass over the marks: each speck's box is cleared, the rest counted.
  std::unique_ptr<Boxa, BoxaDeleter> marks(pixConnCompBB(binary.get(), 8));
  if (!marks) return;
  const int speck = std::max(1, static_cast<int>(kSpeck * dpi / 72.0));
  const l_int32 n = boxaGetCount(marks.get());
  l_int32 kept = 0, cleared = 0;
  for (l_int32 i = 0; i < n; ++i) {
    l_int32 x = 0, y = 0, w = 0, h = 0;
    if (boxaGetBoxGeometry(marks.get(), i, &x, &y, &w, &h) != 0) continue;
    if (w > speck || h > speck) {
      ++kept;
      continue;
    }
    Box* box = boxCreate(x, y, w, h);
    if (box == nullptr) continue;
    pixClearInRect(binary.get(), box);
    boxDestroy(&box);
    ++cleared;
  }
  if (kept > kMaxMarks) {
    throw OcrError("OcrError", "the page holds " + std::to_string(kept) +
                                   " separate marks: noise or a picture, not text");
  }
  // The page's marks alone, when they leave much of it blank.
  const std::optional<InkBox> ink = ink_box(binary.get(), dpi);
  if (cleared == 0 && !ink) return;
  Pix* source = cleared > 0 ? binary.get() : pix;
  PixPtr cropped;
  if (ink) {
    Box* box = boxCreate(ink->x, ink->y, ink->w, ink->h);
    if (box != nullptr) {
      cropped.reset(pixClipRectangle(source, box, nullptr));
      boxDestroy(&box);
    }
    if (cropped) source = cropped.get();
  }
  pixSetResolution(source, dpi, dpi);
  api.SetImage(source);
  api.SetSourceResolution(dpi);
}

// A word as the engine saw it, in the page's pixels.
struct SeenWord {
  std::string text;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float confidence = 0;
};
struct SeenLine {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::vector<SeenWord> words;
  int height() const { return std::max(1, y1 - y0); }
};

// The page's text from its lines: lines side by side (the cells of a table
// row, a label and its value in another column) make one row, as the text
// engines read a page, rows from the top and each from the left; words by
// one space, two across a gap wider than the line is high, rows by "\n".
OcrPageResult page_text(std::vector<SeenLine> lines) {
  std::sort(lines.begin(), lines.end(),
            [](const SeenLine& a, const SeenLine& b) { return a.y0 + a.y1 < b.y0 + b.y1; });
  struct Row {
    int y0, y1;
    std::vector<std::size_t> lines;
  };
  std::vector<Row> rows;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const SeenLine& l = lines[i];
    Row* joined = nullptr;
    for (Row& r : rows) {
      const int overlap = std::min(r.y1, l.y1) - std::max(r.y0, l.y0);
      if (overlap < kSameRow * std::min(r.y1 - r.y0, l.height())) continue;
      const bool beside = std::none_of(r.lines.begin(), r.lines.end(), [&](std::size_t k) {
        return lines[k].x0 < l.x1 && l.x0 < lines[k].x1;
      });
      if (beside) {
        joined = &r;
        break;
      }
    }
    if (joined == nullptr) {
      rows.push_back({l.y0, l.y1, {i}});
    } else {
      joined->y0 = std::min(joined->y0, l.y0);
      joined->y1 = std::max(joined->y1, l.y1);
      joined->lines.push_back(i);
    }
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.y0 < b.y0; });
  OcrPageResult out;
  double confidence_sum = 0;
  for (Row& r : rows) {
    std::sort(r.lines.begin(), r.lines.end(),
              [&](std::size_t a, std::size_t b) { return lines[a].x0 < lines[b].x0; });
    if (!out.text.empty()) out.text += '\n';
    bool first = true;
    int previous_right = 0;
    for (std::size_t k : r.lines) {
      const SeenLine& l = lines[k];
      for (const SeenWord& w : l.words) {
        if (!first) out.text += w.x0 - previous_right > kWideGap * l.height() ? "  " : " ";
        first = false;
        previous_right = w.x1;
        OcrWord word;
        word.begin = out.text.size();
        out.text += w.text;
        word.end = out.text.size();
        word.confidence = w.confidence;
        out.words.push_back(word);
        confidence_sum += w.confidence;
      }
    }
  }
  if (!out.words.empty()) {
    out.mean_confidence = confidence_sum / static_cast<double>(out.words.size());
  }
  return out;
}

// A page's reading, and the clockwise quarter turns that would set most of
// its words upright (the engine reads lines on their side, but a page's rows
// are only found on an upright page).
struct Reading {
  OcrPageResult result;
  int turns = 0;
  // Most words stood in lines written top to bottom: a page on its side,
  // for the scripts the service reads (the orientation engine tells which).
  bool sideways = false;
};

int turns_for(tesseract::Orientation o) {
  switch (o) {
    case tesseract::ORIENTATION_PAGE_RIGHT:
      return 3;  // the text's up points right: a quarter turn back
    case tesseract::ORIENTATION_PAGE_DOWN:
      return 2;
    case tesseract::ORIENTATION_PAGE_LEFT:
      return 1;
    default:
      return 0;
  }
}

Reading read_words(tesseract::TessBaseAPI& api, Pix* pix, int dpi, OcrDeadline deadline) {
  set_despeckled_image(api, pix, dpi);
  tesseract::ETEXT_DESC monitor;
  OcrDeadline watched = deadline;
  monitor.cancel = past_deadline;
  monitor.cancel_this = &watched;
  const int failed = api.Recognize(&monitor);
  if (std::chrono::steady_clock::now() >= deadline) {
    api.Clear();
    throw OcrError("TimeLimitError", "the page's OCR time budget ran out");
  }
  if (failed != 0) {
    api.Clear();
    return {};  // a page Tesseract finds nothing on
  }
  // The words with their boxes, by the engine's lines.
  std::vector<SeenLine> lines;
  std::size_t words_by_turns[4] = {0, 0, 0, 0};
  std::size_t vertical_words = 0, all_words = 0;
  int block_turns = 0;
  bool block_vertical = false;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    constexpr auto kWord = tesseract::RIL_WORD;
    do {
      if (it->Empty(kWord)) continue;
      if (it->IsAtBeginningOf(tesseract::RIL_BLOCK)) {
        tesseract::Orientation orientation = tesseract::ORIENTATION_PAGE_UP;
        tesseract::WritingDirection direction{};
        tesseract::TextlineOrder order{};
        float angle = 0;
        it->Orientation(&orientation, &direction, &order, &angle);
        block_turns = turns_for(orientation);
        block_vertical = direction == tesseract::WRITING_DIRECTION_TOP_TO_BOTTOM;
      }
      ++words_by_turns[block_turns];
      ++all_words;
      if (block_vertical) ++vertical_words;
      const std::unique_ptr<char, CharDeleter> word(it->GetUTF8Text(kWord));
      if (!word || *word == '\0') continue;
      SeenWord w;
      w.text = word.get();
      it->BoundingBox(kWord, &w.x0, &w.y0, &w.x1, &w.y1);
      w.confidence = std::clamp(it->Confidence(kWord), 0.0f, 100.0f);
      if (lines.empty() || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
        SeenLine line;
        it->BoundingBox(tesseract::RIL_TEXTLINE, &line.x0, &line.y0, &line.x1, &line.y1);
        lines.push_back(std::move(line));
      }
      SeenLine& line = lines.back();
      line.x0 = std::min(line.x0, w.x0);
      line.x1 = std::max(line.x1, w.x1);
      line.y0 = std::min(line.y0, w.y0);
      line.y1 = std::max(line.y1, w.y1);
      line.words.push_back(std::move(w));
    } while (it->Next(kWord));
  }
  api.Clear();
  Reading out;
  out.result = page_text(std::move(lines));
  for (int t = 1; t < 4; ++t) {
    if (words_by_turns[t] > words_by_turns[out.turns]) out.turns = t;
  }
  out.sideways = 2 * vertical_words > all_words;
  return out;
}

bool looks_upright(const OcrPageResult& r) {
  return r.words.size() >= kUprightWords && r.mean_confidence >= kUprightConfidence;
}

}  // namespace

std::string ocr_model_folder() {
  static const std::string folder = [] {
    std::error_code ec;
    // The first folder that holds any model.
    for (const std::filesystem::path& candidate : ocr_model_folder_candidates()) {
      for (const auto& entry : std::filesystem::directory_iterator(candidate, ec)) {
        if (entry.path().extension() == ".traineddata") return candidate.string();
      }
    }
    return std::string();
  }();
  return folder;
}

bool ocr_model_installed(std::string_view language) {
  if (language.empty() || language.find_first_of("/\\.") != std::string_view::npos) return false;
  const std::string folder = ocr_model_folder();
  if (folder.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(
      std::filesystem::path(folder) / (std::string(language) + ".traineddata"), ec);
}

OcrPageResult recognise_page(const GrayImage& image, const std::string& languages,
                             OcrDeadline deadline) {
  setup_thread();
  if (std::chrono::steady_clock::now() >= deadline) {
    throw OcrError("TimeLimitError", "the page's OCR time budget ran out");
  }
  if (image.width < kMinSide || image.height < kMinSide || image.width > kMaxSide ||
      image.height > kMaxSide ||
      image.pixels.size() <
          static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height)) {
    return {};
  }
  tesseract::TessBaseAPI& api = reader(languages);
  const PixPtr page = to_pix(image);
  // Read as it stands; a page whose words the engine found on their side or
  // head is turned as they say, a doubtful one as the orientation engine
  // says, and read again.
  double skew = 0;
  PixPtr straight = deskew(page.get(), &skew);
  Reading first = read_words(api, straight.get(), image.dpi, deadline);
  first.result.skew = skew;
  int turns = first.turns;
  if (turns == 0 && (first.sideways || !looks_upright(first.result))) {
    turns = upright_turns(page.get(), image.dpi);
  }
  if (turns == 0) return first.result;
  PixPtr turned(pixRotateOrth(page.get(), turns));
  if (!turned) return first.result;
  double turned_skew = 0;
  straight = deskew(turned.get(), &turned_skew);
  Reading second = read_words(api, straight.get(), image.dpi, deadline);
  second.result.rotation = turns * 90;
  second.result.skew = turned_skew;
  const auto weight = [](const OcrPageResult& r) {
    return r.mean_confidence * static_cast<double>(r.words.size());
  };
  // The engine may read words on their side as well as upright; the turned
  // page's rows are what the text engines give.
  if (first.turns != 0 || first.sideways) return second.result;
  return weight(second.result) >= weight(first.result) ? second.result : first.result;
}

}  // namespace norvex
