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
#include <utility>

#include "app/utils/logger.h"
#include "app/utils/platform.h"

namespace norvex {
namespace {

auto& logger = get_logger("NorvexParser");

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
// Blots no larger than this many points a side are specks, not marks of
// text: half a millimetre (a full stop of 10-point text is larger).
constexpr double kSpeck = 1.4;
// A dense page of small text has some 6,000 marks (letters and their dots);
// past this many the page is noise, a halftone picture or a pattern.
constexpr int kMaxMarks = 25000;
// Text covers a fifth of a page at most, even in bold; a page darker than
// this is a photograph or noise.
constexpr double kMaxDarkShare = 0.4;

void setup_thread() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Leptonica's messages are about the images, not the service.
    setMsgSeverity(L_SEVERITY_NONE);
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

void quiet(tesseract::TessBaseAPI& api) {
  // Tesseract's own remarks ("Empty page!!", "Too few characters") go to
  // standard error otherwise.
  api.SetVariable("debug_file", null_device_path());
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
  quiet(*api);
  if (api->Init(folder.c_str(), languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
    throw OcrError("OcrModelError", "the OCR models of '" + languages + "' cannot be loaded");
  }
  quiet(*api);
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
      quiet(*api);
      if (api->Init(ocr_model_folder().c_str(), "osd", tesseract::OEM_TESSERACT_ONLY) == 0) {
        quiet(*api);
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
  const int speck = std::max(1, static_cast<int>(kSpeck * dpi / 72.0));
  l_int32 changed = 0;
  PixPtr clean(
      pixSelectBySize(binary.get(), speck, speck, 8, L_SELECT_IF_EITHER, L_SELECT_IF_GT, &changed));
  Pix* seen = clean ? clean.get() : binary.get();
  l_int32 dark = 0;
  const double area = static_cast<double>(pixGetWidth(seen)) * pixGetHeight(seen);
  if (pixCountPixels(seen, &dark, nullptr) == 0 && area > 0 && dark / area > kMaxDarkShare) {
    throw OcrError("OcrError", "the page is mostly dark: noise or a picture, not text");
  }
  l_int32 marks = 0;
  if (pixCountConnComp(seen, 8, &marks) == 0 && marks > kMaxMarks) {
    throw OcrError("OcrError", "the page holds " + std::to_string(marks) +
                                   " separate marks: noise or a picture, not text");
  }
  if (!clean || changed == 0) return;
  pixSetResolution(clean.get(), dpi, dpi);
  api.SetImage(clean.get());
  api.SetSourceResolution(dpi);
}

OcrPageResult read_words(tesseract::TessBaseAPI& api, Pix* pix, int dpi, OcrDeadline deadline) {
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
  OcrPageResult out;
  if (failed != 0) {
    api.Clear();
    return out;  // a page Tesseract finds nothing on
  }
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  double confidence_sum = 0;
  if (it) {
    constexpr auto kWord = tesseract::RIL_WORD;
    int previous_right = 0;
    int line_height = 1;
    do {
      if (it->Empty(kWord)) continue;
      const std::unique_ptr<char, CharDeleter> word(it->GetUTF8Text(kWord));
      if (!word || *word == '\0') continue;
      int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      it->BoundingBox(kWord, &x0, &y0, &x1, &y1);
      const bool new_line = it->IsAtBeginningOf(tesseract::RIL_TEXTLINE);
      if (new_line) {
        int lx0 = 0, ly0 = 0, lx1 = 0, ly1 = 0;
        if (it->BoundingBox(tesseract::RIL_TEXTLINE, &lx0, &ly0, &lx1, &ly1)) {
          line_height = std::max(1, ly1 - ly0);
        }
      }
      if (!out.text.empty()) {
        if (new_line) {
          out.text += '\n';
        } else {
          out.text += x0 - previous_right > kWideGap * line_height ? "  " : " ";
        }
      }
      previous_right = x1;
      const float confidence = std::clamp(it->Confidence(kWord), 0.0f, 100.0f);
      OcrWord w;
      w.begin = out.text.size();
      out.text += word.get();
      w.end = out.text.size();
      w.confidence = confidence;
      out.words.push_back(w);
      confidence_sum += confidence;
    } while (it->Next(kWord));
  }
  api.Clear();
  if (!out.words.empty()) {
    out.mean_confidence = confidence_sum / static_cast<double>(out.words.size());
  }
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
  double skew = 0;
  PixPtr straight = deskew(page.get(), &skew);
  OcrPageResult first = read_words(api, straight.get(), image.dpi, deadline);
  first.skew = skew;
  if (looks_upright(first)) return first;

  // A doubtful reading: the page may stand on its side or its head.
  const int turns = upright_turns(page.get(), image.dpi);
  if (turns == 0) return first;
  PixPtr turned(pixRotateOrth(page.get(), turns));
  if (!turned) return first;
  double turned_skew = 0;
  straight = deskew(turned.get(), &turned_skew);
  OcrPageResult second = read_words(api, straight.get(), image.dpi, deadline);
  second.rotation = turns * 90;
  second.skew = turned_skew;
  const auto weight = [](const OcrPageResult& r) {
    return r.mean_confidence * static_cast<double>(r.words.size());
  };
  return weight(second) >= weight(first) ? second : first;
}

}  // namespace norvex
