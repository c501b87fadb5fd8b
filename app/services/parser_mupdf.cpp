#include "app/services/parser_mupdf.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include "app/services/parser_advances.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/memory_budget.h"

namespace norvex {
namespace {

auto& logger = get_logger(logger_names::kParser);

// ---------------------------------------------------------------------------
// Memory: each context counts what it holds and refuses to go past the
// limit. Every block carries its size in a header. What a context holds is
// drawn from the process's document budget in slices, so that most blocks
// touch nothing shared; a context that finds the budget dry fails the block,
// and its document fails with MemoryBudgetExceeded (see checked()).

// Small enough that idle contexts keep little drawn, large enough that a
// document draws a few times, not per block.
constexpr std::size_t kDrawSlice = kMiB;

struct MemoryAccount {
  // Used by the account's own context only, so on one thread.
  std::size_t bytes = 0;  // held by the context
  std::size_t drawn = 0;  // drawn from the document budget, whole slices
};

struct alignas(16) BlockHeader {
  std::size_t size;
  std::size_t unused;
};
static_assert(sizeof(BlockHeader) == 16);

std::atomic<std::size_t> g_memory_limit{kMupdfMemoryLimit};

std::size_t memory_limit() { return g_memory_limit.load(std::memory_order_relaxed); }

// Room for `more` bytes past what the account holds, within the limit and
// drawn from the budget.
bool make_room(MemoryAccount* account, std::size_t more) {
  // Past the limit MuPDF empties its caches and retries, then throws.
  if (account->bytes > memory_limit() || more > memory_limit() - account->bytes) return false;
  const std::size_t need = account->bytes + more;
  if (need <= account->drawn) return true;
  const std::size_t slices = (need - account->drawn + kDrawSlice - 1) / kDrawSlice * kDrawSlice;
  if (!draw_document_memory(slices)) return false;
  account->drawn += slices;
  return true;
}

// Gives back the whole slices the account holds beyond `spare` unused.
void give_back_drawn(MemoryAccount* account, std::size_t spare) {
  const std::size_t keep = (account->bytes + spare + kDrawSlice - 1) / kDrawSlice * kDrawSlice;
  if (account->drawn <= keep) return;
  return_document_memory(account->drawn - keep);
  account->drawn = keep;
}

// A document that frees much gives it back as it goes; a little is kept
// unused so that a block freed and made again draws nothing.
void after_free(MemoryAccount* account) {
  if (account->drawn - account->bytes >= 4 * kDrawSlice) give_back_drawn(account, kDrawSlice);
}

// A result MuPDF made while the budget was dry may lack what it could not
// allocate (MuPDF skips much that fails): none of it is trusted.
void check_budget() {
  if (document_memory_short()) throw MemoryBudgetExceeded();
}

void* limited_malloc(void* user, std::size_t n) {
  auto* account = static_cast<MemoryAccount*>(user);
  if (!make_room(account, n)) return nullptr;
  auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + n));
  if (h == nullptr) return nullptr;
  h->size = n;
  account->bytes += n;
  return h + 1;
}

void limited_free(void* user, void* p) {
  if (p == nullptr) return;
  auto* account = static_cast<MemoryAccount*>(user);
  BlockHeader* h = static_cast<BlockHeader*>(p) - 1;
  account->bytes -= h->size;
  std::free(h);
  after_free(account);
}

void* limited_realloc(void* user, void* p, std::size_t n) {
  if (p == nullptr) return limited_malloc(user, n);
  if (n == 0) {
    limited_free(user, p);
    return nullptr;
  }
  auto* account = static_cast<MemoryAccount*>(user);
  BlockHeader* h = static_cast<BlockHeader*>(p) - 1;
  const std::size_t old = h->size;
  // A block that grows is copied: while it moves, both copies are held.
  if (n > old && !make_room(account, n)) return nullptr;
  auto* moved = static_cast<BlockHeader*>(std::realloc(h, sizeof(BlockHeader) + n));
  if (moved == nullptr) return nullptr;
  account->bytes = account->bytes - old + n;
  moved->size = n;
  after_free(account);  // what was drawn for the move is no longer held
  return moved + 1;
}

// ---------------------------------------------------------------------------
// Contexts: one of its own for each thread, with its own allocator account,
// caches and no locks, so that threads never wait for each other inside
// MuPDF. (Clones of one locked base context share MuPDF's allocation lock,
// which every malloc and free takes: four threads then run barely faster
// than one.)

// MuPDF's warnings and errors are about damaged input, not about the
// service: they go to the log below INFO.
void log_mupdf_message(void* /*user*/, const char* message) {
  try {  // edge: a MuPDF callback must not throw
    logger.debug(std::string("MuPDF: ") + message);
  } catch (...) {
  }
}

// fz_new_context seeds a process-wide random generator: one at a time.
std::mutex g_new_context_mutex;

struct ThreadContext {
  MemoryAccount account;
  fz_context* ctx = nullptr;
  // Holds the context's FreeType library open between documents (MuPDF closes
  // it with the last font), so the built-in faces kept for it stay valid.
  fz_font* keeper = nullptr;
  ThreadContext() = default;
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  ~ThreadContext() {
    if (ctx != nullptr) {
      fz_drop_font(ctx, keeper);
      fz_drop_context(ctx);
    }
    // The thread's document work has ended: straight back to the budget.
    if (account.drawn > 0) document_memory().give_back(account.drawn);
  }
};

ThreadContext& this_thread_context() {
  thread_local ThreadContext tc;
  return tc;
}

fz_context* thread_context() {
  ThreadContext& tc = this_thread_context();
  if (tc.ctx == nullptr) {
    // A new context with its font holds about a third of a slice. Drawn
    // first: MuPDF prints a context it cannot make to standard error.
    if (!make_room(&tc.account, kDrawSlice)) {
      check_budget();
      throw MupdfError("MemoryLimitError", "cannot create a MuPDF context");
    }
    const fz_alloc_context alloc = {&tc.account, limited_malloc, limited_realloc, limited_free};
    {
      std::lock_guard lock(g_new_context_mutex);
      tc.ctx = fz_new_context(&alloc, nullptr, std::size_t{32} << 20);
    }
    if (tc.ctx == nullptr) {
      if (document_memory_short()) throw MemoryBudgetExceeded();
      throw MupdfError("MemoryLimitError", "cannot create a MuPDF context");
    }
    fz_set_warning_callback(tc.ctx, log_mupdf_message, nullptr);
    fz_set_error_callback(tc.ctx, log_mupdf_message, nullptr);
    note_builtin_fonts(tc.ctx);
    fz_context* ctx = tc.ctx;
    fz_font* keeper = nullptr;
    fz_var(keeper);
    // Without it the faces are opened per document as before: not an error.
    fz_try(ctx) { keeper = fz_new_base14_font(ctx, "Helvetica"); }
    fz_catch(ctx) { keeper = nullptr; }
    tc.keeper = keeper;
  }
  return tc.ctx;
}

// ---------------------------------------------------------------------------
// Time: the watchdog sets a page's cookie to abort when its deadline passes.

class Watchdog {
 public:
  // Never destroyed: extraction threads may still be running while the
  // process exits.
  static Watchdog& instance() {
    static Watchdog* w = new Watchdog;
    return *w;
  }
  void watch(fz_cookie* cookie, Deadline deadline) {
    bool earlier = false;
    {
      std::lock_guard lock(mutex_);
      watched_[cookie] = deadline;
      if (!started_) {
        std::thread([this] { run(); }).detach();
        started_ = true;
      }
      earlier = deadline < next_;
    }
    if (earlier) wake_.notify_all();
  }
  void forget(fz_cookie* cookie) {
    std::lock_guard lock(mutex_);
    watched_.erase(cookie);
  }

 private:
  Watchdog() = default;
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      Deadline next = Deadline::max();
      const Deadline now = std::chrono::steady_clock::now();
      for (auto& [cookie, deadline] : watched_) {
        if (deadline <= now) {
          cookie->abort = 1;
        } else {
          next = std::min(next, deadline);
        }
      }
      next_ = next;
      if (next == Deadline::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, next);
      }
    }
  }

  std::mutex mutex_;  // guards watched_, next_, started_
  std::condition_variable wake_;
  std::map<fz_cookie*, Deadline> watched_;
  Deadline next_ = Deadline::min();  // when the watchdog wakes next
  bool started_ = false;
};

void check_deadline(Deadline deadline) {
  if (std::chrono::steady_clock::now() >= deadline) {
    throw MupdfError("TimeLimitError", "the document's time budget ran out");
  }
}

// ---------------------------------------------------------------------------
// Errors

struct Caught {
  int code = FZ_ERROR_NONE;
  char message[256] = {0};
};

void remember(fz_context* ctx, Caught* c) {
  c->code = fz_caught(ctx);
  std::snprintf(c->message, sizeof c->message, "%s", fz_caught_message(ctx));
}

[[noreturn]] void throw_caught(const Caught& c) {
  check_budget();
  switch (c.code) {
    case FZ_ERROR_MEMORY:
      throw MupdfError("MemoryLimitError", c.message);
    case FZ_ERROR_SYNTAX:
      throw MupdfError("MuPDFSyntaxError", c.message);
    case FZ_ERROR_ABORT:
      throw MupdfError("TimeLimitError", c.message);
    case FZ_ERROR_TRYLATER:
      throw MupdfError("MuPDFTryLaterError", c.message);
    default:
      throw MupdfError("MuPDFError", c.message);
  }
}

// The bytes of `buf` as a string; the buffer is dropped whatever happens.
std::string take_buffer_bytes(fz_context* ctx, fz_buffer* buf) {
  unsigned char* data = nullptr;
  const std::size_t len = fz_buffer_storage(ctx, buf, &data);
  std::string bytes;
  try {  // edge: the buffer must be dropped whatever happens
    bytes.assign(reinterpret_cast<const char*>(data), len);
  } catch (...) {
    fz_drop_buffer(ctx, buf);
    throw;
  }
  fz_drop_buffer(ctx, buf);
  return bytes;
}

// ---------------------------------------------------------------------------
// Path capture: a device that passes everything on to the structured-text
// device and keeps the straight pieces of the paths it paints.

constexpr float kThinFill = 3.0f;           // a filled rectangle this thin is one ruling
constexpr float kAxisSlack = 1.0f;          // a piece that drifts more across its axis is diagonal
constexpr std::size_t kMaxRulings = 20000;  // past this the page is a drawing

struct PathPoint {
  float x, y;
};

struct PageCapture {
  Box page;
  std::vector<Ruling> rulings;
  std::vector<Box> shades;
  bool too_many = false;
  bool failed = false;
  // Scratch of the path being walked: polylines of straight pieces.
  std::vector<PathPoint> points;
  std::vector<std::size_t> starts;  // index in points of each polyline
  std::vector<bool> closed;
  std::vector<Box> rects;
  fz_matrix ctm{};

  void begin_path(fz_matrix m) {
    points.clear();
    starts.clear();
    closed.clear();
    rects.clear();
    ctm = m;
  }
  PathPoint at(float x, float y) const {
    const fz_point p = fz_transform_point_xy(x, y, ctm);
    return {p.x, p.y};
  }
  void move_to(float x, float y) {
    starts.push_back(points.size());
    closed.push_back(false);
    points.push_back(at(x, y));
  }
  void line_to(float x, float y) {
    if (starts.empty()) move_to(x, y);
    points.push_back(at(x, y));
  }
  void close() {
    if (!closed.empty()) closed.back() = true;
  }
  void rect(float x0, float y0, float x1, float y1) {
    const PathPoint a = at(x0, y0), b = at(x1, y1), c = at(x0, y1), d = at(x1, y0);
    rects.push_back({std::min({a.x, b.x, c.x, d.x}), std::min({a.y, b.y, c.y, d.y}),
                     std::max({a.x, b.x, c.x, d.x}), std::max({a.y, b.y, c.y, d.y})});
    move_to(x0, y0);
  }

  // Keeps the axis-aligned part of the piece a-b that lies inside `clip`.
  void add_piece(PathPoint a, PathPoint b, const Box& clip) {
    const float dx = std::fabs(b.x - a.x), dy = std::fabs(b.y - a.y);
    if (dy <= kAxisSlack && dx > dy) {
      const float y = (a.y + b.y) / 2;
      if (y < clip.y0 - kAxisSlack || y > clip.y1 + kAxisSlack) return;
      const float x0 = std::max(std::min(a.x, b.x), clip.x0);
      const float x1 = std::min(std::max(a.x, b.x), clip.x1);
      if (x1 > x0) rulings.push_back({x0, y, x1, y});
    } else if (dx <= kAxisSlack && dy > dx) {
      const float x = (a.x + b.x) / 2;
      if (x < clip.x0 - kAxisSlack || x > clip.x1 + kAxisSlack) return;
      const float y0 = std::max(std::min(a.y, b.y), clip.y0);
      const float y1 = std::min(std::max(a.y, b.y), clip.y1);
      if (y1 > y0) rulings.push_back({x, y0, x, y1});
    }
  }
  void add_box_edges(const Box& r, const Box& clip) {
    add_piece({r.x0, r.y0}, {r.x1, r.y0}, clip);
    add_piece({r.x1, r.y0}, {r.x1, r.y1}, clip);
    add_piece({r.x0, r.y1}, {r.x1, r.y1}, clip);
    add_piece({r.x0, r.y0}, {r.x0, r.y1}, clip);
  }
  // A filled box: a thin one is one ruling along its middle, a larger one
  // (a coloured cell) gives its four edges, marked as shading, and itself.
  void add_filled_box(const Box& r, const Box& clip) {
    const float w = r.width(), h = r.height();
    if (h <= kThinFill && w > h) {
      add_piece({r.x0, (r.y0 + r.y1) / 2}, {r.x1, (r.y0 + r.y1) / 2}, clip);
    } else if (w <= kThinFill && h > w) {
      add_piece({(r.x0 + r.x1) / 2, r.y0}, {(r.x0 + r.x1) / 2, r.y1}, clip);
    } else {
      const std::size_t first = rulings.size();
      add_box_edges(r, clip);
      for (std::size_t k = first; k < rulings.size(); ++k) rulings[k].shade = true;
      const Box shown{std::max(r.x0, clip.x0), std::max(r.y0, clip.y0), std::min(r.x1, clip.x1),
                      std::min(r.y1, clip.y1)};
      if (shown.x1 > shown.x0 && shown.y1 > shown.y0) shades.push_back(shown);
    }
  }
  // The polyline as an axis-aligned box, when it is one.
  bool polyline_box(std::size_t i, Box* out) const {
    const std::size_t begin = starts[i];
    std::size_t end = i + 1 < starts.size() ? starts[i + 1] : points.size();
    std::size_t n = end - begin;
    if (n == 5 && std::fabs(points[begin].x - points[end - 1].x) < 0.01f &&
        std::fabs(points[begin].y - points[end - 1].y) < 0.01f) {
      --n;
    }
    if (n != 4) return false;
    for (std::size_t k = 0; k < 4; ++k) {
      const PathPoint a = points[begin + k], b = points[begin + (k + 1) % 4];
      if (std::fabs(a.x - b.x) > 0.01f && std::fabs(a.y - b.y) > 0.01f) return false;
    }
    Box b{points[begin].x, points[begin].y, points[begin].x, points[begin].y};
    for (std::size_t k = 1; k < 4; ++k) {
      b = {std::min(b.x0, points[begin + k].x), std::min(b.y0, points[begin + k].y),
           std::max(b.x1, points[begin + k].x), std::max(b.y1, points[begin + k].y)};
    }
    *out = b;
    return true;
  }

  void finish_path(bool stroked, const Box& clip) {
    if (stroked) {
      for (const Box& r : rects) add_box_edges(r, clip);
      for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t begin = starts[i];
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : points.size();
        for (std::size_t k = begin + 1; k < end; ++k) add_piece(points[k - 1], points[k], clip);
        if (closed[i] && end - begin > 2) add_piece(points[end - 1], points[begin], clip);
      }
    } else {
      for (const Box& r : rects) add_filled_box(r, clip);
      for (std::size_t i = 0; i < starts.size(); ++i) {
        Box b;
        if (polyline_box(i, &b)) add_filled_box(b, clip);
      }
    }
    // Each shade gave four rulings, so this bounds the shades too.
    if (rulings.size() > kMaxRulings) {
      too_many = true;
      rulings.clear();
      rulings.shrink_to_fit();
      shades.clear();
      shades.shrink_to_fit();
    }
  }
};

// Path walker callbacks: C++ work inside, never an exception out.
template <typename F>
void guarded(void* arg, F&& f) {
  auto* cap = static_cast<PageCapture*>(arg);
  try {  // edge: called from inside MuPDF
    f(*cap);
  } catch (...) {
    cap->failed = true;
  }
}
void walk_move(fz_context*, void* arg, float x, float y) {
  guarded(arg, [&](PageCapture& c) { c.move_to(x, y); });
}
void walk_line(fz_context*, void* arg, float x, float y) {
  guarded(arg, [&](PageCapture& c) { c.line_to(x, y); });
}
void walk_curve(fz_context*, void* arg, float, float, float, float, float x3, float y3) {
  // A curve ends the straight run; the next piece starts at its end.
  guarded(arg, [&](PageCapture& c) { c.move_to(x3, y3); });
}
void walk_close(fz_context*, void* arg) {
  guarded(arg, [&](PageCapture& c) { c.close(); });
}
void walk_rect(fz_context*, void* arg, float x0, float y0, float x1, float y1) {
  guarded(arg, [&](PageCapture& c) { c.rect(x0, y0, x1, y1); });
}
const fz_path_walker kWalker = {walk_move, walk_line, walk_curve, walk_close,
                                nullptr,   nullptr,   nullptr,    walk_rect};

struct CaptureDevice {
  fz_device super;
  fz_device* text;  // the structured-text device everything is passed on to
  PageCapture* capture;
  int mask_depth;  // inside a soft mask's definition
  int tile_depth;  // inside a tiling pattern's cell
};

CaptureDevice* as_capture(fz_device* dev) { return reinterpret_cast<CaptureDevice*>(dev); }

bool is_page_white(fz_context* ctx, fz_colorspace* cs, const float* color) {
  if (cs == nullptr || color == nullptr) return false;
  float rgb[3] = {0, 0, 0};
  int ok = 1;
  fz_try(ctx) {
    fz_convert_color(ctx, cs, color, fz_device_rgb(ctx), rgb, nullptr, fz_default_color_params);
  }
  fz_catch(ctx) { ok = 0; }
  return ok && rgb[0] > 0.97f && rgb[1] > 0.97f && rgb[2] > 0.97f;
}

void capture_path(fz_context* ctx, CaptureDevice* d, const fz_path* path, fz_matrix ctm,
                  fz_colorspace* cs, const float* color, float alpha, bool stroked) {
  PageCapture* cap = d->capture;
  if (d->mask_depth > 0 || d->tile_depth > 0 || alpha <= 0.01f || cap->failed || cap->too_many) {
    return;
  }
  // Only what is painted in a visible colour inside the clip counts: a fill
  // the colour of the page is no ruling.
  if (is_page_white(ctx, cs, color)) return;
  const fz_rect scissor = fz_device_current_scissor(ctx, &d->super);
  const Box clip{std::max(scissor.x0, cap->page.x0), std::max(scissor.y0, cap->page.y0),
                 std::min(scissor.x1, cap->page.x1), std::min(scissor.y1, cap->page.y1)};
  if (clip.x1 <= clip.x0 || clip.y1 <= clip.y0) return;
  guarded(cap, [&](PageCapture& c) { c.begin_path(ctm); });
  int ok = 1;
  fz_try(ctx) { fz_walk_path(ctx, path, &kWalker, cap); }
  fz_catch(ctx) { ok = 0; }
  if (!ok) return;
  guarded(cap, [&](PageCapture& c) { c.finish_path(stroked, clip); });
}

void dev_fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd,
                   fz_matrix ctm, fz_colorspace* cs, const float* color, float alpha,
                   fz_color_params cp) {
  CaptureDevice* d = as_capture(dev);
  fz_fill_path(ctx, d->text, path, even_odd, ctm, cs, color, alpha, cp);
  capture_path(ctx, d, path, ctm, cs, color, alpha, /*stroked=*/false);
}
void dev_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path,
                     const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                     const float* color, float alpha, fz_color_params cp) {
  CaptureDevice* d = as_capture(dev);
  fz_stroke_path(ctx, d->text, path, stroke, ctm, cs, color, alpha, cp);
  capture_path(ctx, d, path, ctm, cs, color, alpha, /*stroked=*/true);
}
void dev_clip_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd,
                   fz_matrix ctm, fz_rect scissor) {
  fz_clip_path(ctx, as_capture(dev)->text, path, even_odd, ctm, scissor);
}
void dev_clip_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path,
                          const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor) {
  fz_clip_stroke_path(ctx, as_capture(dev)->text, path, stroke, ctm, scissor);
}
void dev_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                   fz_colorspace* cs, const float* color, float alpha, fz_color_params cp) {
  fz_fill_text(ctx, as_capture(dev)->text, text, ctm, cs, color, alpha, cp);
}
void dev_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                     const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                     const float* color, float alpha, fz_color_params cp) {
  fz_stroke_text(ctx, as_capture(dev)->text, text, stroke, ctm, cs, color, alpha, cp);
}
void dev_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                   fz_rect scissor) {
  fz_clip_text(ctx, as_capture(dev)->text, text, ctm, scissor);
}
void dev_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                          const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor) {
  fz_clip_stroke_text(ctx, as_capture(dev)->text, text, stroke, ctm, scissor);
}
void dev_ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) {
  fz_ignore_text(ctx, as_capture(dev)->text, text, ctm);
}
void dev_fill_shade(fz_context* ctx, fz_device* dev, fz_shade* shade, fz_matrix ctm, float alpha,
                    fz_color_params cp) {
  fz_fill_shade(ctx, as_capture(dev)->text, shade, ctm, alpha, cp);
}
void dev_fill_image(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, float alpha,
                    fz_color_params cp) {
  fz_fill_image(ctx, as_capture(dev)->text, image, ctm, alpha, cp);
}
void dev_fill_image_mask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm,
                         fz_colorspace* cs, const float* color, float alpha, fz_color_params cp) {
  fz_fill_image_mask(ctx, as_capture(dev)->text, image, ctm, cs, color, alpha, cp);
}
void dev_clip_image_mask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm,
                         fz_rect scissor) {
  fz_clip_image_mask(ctx, as_capture(dev)->text, image, ctm, scissor);
}
void dev_pop_clip(fz_context* ctx, fz_device* dev) { fz_pop_clip(ctx, as_capture(dev)->text); }
void dev_begin_mask(fz_context* ctx, fz_device* dev, fz_rect area, int luminosity,
                    fz_colorspace* cs, const float* bc, fz_color_params cp) {
  CaptureDevice* d = as_capture(dev);
  fz_begin_mask(ctx, d->text, area, luminosity, cs, bc, cp);
  ++d->mask_depth;
}
void dev_end_mask(fz_context* ctx, fz_device* dev) {
  CaptureDevice* d = as_capture(dev);
  fz_end_mask(ctx, d->text);
  if (d->mask_depth > 0) --d->mask_depth;
}
void dev_begin_group(fz_context* ctx, fz_device* dev, fz_rect area, fz_colorspace* cs, int isolated,
                     int knockout, int blendmode, float alpha) {
  fz_begin_group(ctx, as_capture(dev)->text, area, cs, isolated, knockout, blendmode, alpha);
}
void dev_end_group(fz_context* ctx, fz_device* dev) { fz_end_group(ctx, as_capture(dev)->text); }
int dev_begin_tile(fz_context* ctx, fz_device* dev, fz_rect area, fz_rect view, float xstep,
                   float ystep, fz_matrix ctm, int id) {
  CaptureDevice* d = as_capture(dev);
  const int cached = fz_begin_tile_id(ctx, d->text, area, view, xstep, ystep, ctm, id);
  ++d->tile_depth;
  return cached;
}
void dev_end_tile(fz_context* ctx, fz_device* dev) {
  CaptureDevice* d = as_capture(dev);
  fz_end_tile(ctx, d->text);
  if (d->tile_depth > 0) --d->tile_depth;
}
void dev_begin_layer(fz_context* ctx, fz_device* dev, const char* name) {
  fz_begin_layer(ctx, as_capture(dev)->text, name);
}
void dev_end_layer(fz_context* ctx, fz_device* dev) { fz_end_layer(ctx, as_capture(dev)->text); }

fz_device* new_capture_device(fz_context* ctx, fz_device* text, PageCapture* capture) {
  CaptureDevice* d = fz_new_derived_device(ctx, CaptureDevice);
  d->text = text;
  d->capture = capture;
  d->super.fill_path = dev_fill_path;
  d->super.stroke_path = dev_stroke_path;
  d->super.clip_path = dev_clip_path;
  d->super.clip_stroke_path = dev_clip_stroke_path;
  d->super.fill_text = dev_fill_text;
  d->super.stroke_text = dev_stroke_text;
  d->super.clip_text = dev_clip_text;
  d->super.clip_stroke_text = dev_clip_stroke_text;
  d->super.ignore_text = dev_ignore_text;
  d->super.fill_shade = dev_fill_shade;
  d->super.fill_image = dev_fill_image;
  d->super.fill_image_mask = dev_fill_image_mask;
  d->super.clip_image_mask = dev_clip_image_mask;
  d->super.pop_clip = dev_pop_clip;
  d->super.begin_mask = dev_begin_mask;
  d->super.end_mask = dev_end_mask;
  d->super.begin_group = dev_begin_group;
  d->super.end_group = dev_end_group;
  d->super.begin_tile = dev_begin_tile;
  d->super.end_tile = dev_end_tile;
  d->super.begin_layer = dev_begin_layer;
  d->super.end_layer = dev_end_layer;
  return &d->super;
}

// Characters of one font in one colour share a style (the font's address
// stands for the font: one page holds each font once).
std::uint32_t text_style(const fz_stext_char* ch) {
  const auto font = reinterpret_cast<std::uintptr_t>(ch->font);
  return static_cast<std::uint32_t>((font >> 4) ^ (font >> 36)) * 31u ^
         static_cast<std::uint32_t>(ch->color);
}

// The structured text of a page as plain runs of glyphs; characters wholly
// outside the page are not shown and are left out.
void copy_runs(const fz_stext_page* stext, PageContent* out) {
  const Box& page = out->bounds;
  for (const fz_stext_block* block = stext->first_block; block != nullptr; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (const fz_stext_line* line = block->u.t.first_line; line != nullptr; line = line->next) {
      TextRun run;
      std::size_t n = 0;
      for (const fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) ++n;
      run.glyphs.reserve(n);
      run.dir_x = line->dir.x;
      run.dir_y = line->dir.y;
      for (const fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) {
        const fz_rect r = fz_rect_from_quad(ch->quad);
        if (r.x1 < page.x0 || r.x0 > page.x1 || r.y1 < page.y0 || r.y0 > page.y1) continue;
        Glyph g;
        g.c = static_cast<char32_t>(ch->c);
        g.box = {r.x0, r.y0, r.x1, r.y1};
        g.origin_x = ch->origin.x;
        g.origin_y = ch->origin.y;
        g.size = ch->size;
        g.style = text_style(ch);
        run.glyphs.push_back(g);
      }
      if (!run.glyphs.empty()) out->runs.push_back(std::move(run));
    }
  }
}

struct StextDeleter {
  fz_context* ctx;
  void operator()(fz_stext_page* p) const { fz_drop_stext_page(ctx, p); }
};
using StextPtr = std::unique_ptr<fz_stext_page, StextDeleter>;

// Runs page `index` through a structured-text device (and the path capture
// when `capture` is given). Throws MupdfError.
StextPtr run_page(fz_context* ctx, pdf_document* doc, int index, const fz_stext_options* options,
                  PageCapture* capture, fz_cookie* ck, Deadline deadline) {
  check_deadline(deadline);
  fz_page* page = nullptr;
  fz_stext_page* stext = nullptr;
  fz_device* text_dev = nullptr;
  fz_device* capture_dev = nullptr;
  Caught caught;
  fz_var(page);
  fz_var(stext);
  fz_var(text_dev);
  fz_var(capture_dev);
  fz_try(ctx) {
    page = fz_load_page(ctx, &doc->super, index);
    const fz_rect bounds = fz_bound_page(ctx, page);
    stext = fz_new_stext_page(ctx, bounds);
    text_dev = fz_new_stext_device(ctx, stext, options);
    if (capture != nullptr) {
      capture->page = {bounds.x0, bounds.y0, bounds.x1, bounds.y1};
      capture_dev = new_capture_device(ctx, text_dev, capture);
      fz_run_page_contents(ctx, page, capture_dev, fz_identity, ck);
      fz_close_device(ctx, capture_dev);
    } else {
      fz_run_page_contents(ctx, page, text_dev, fz_identity, ck);
    }
    fz_close_device(ctx, text_dev);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, capture_dev);
    fz_drop_device(ctx, text_dev);
    fz_drop_page(ctx, page);
  }
  fz_catch(ctx) {
    fz_drop_stext_page(ctx, stext);
    stext = nullptr;
    remember(ctx, &caught);
  }
  if (document_memory_short()) {
    if (stext != nullptr) fz_drop_stext_page(ctx, stext);
    throw MemoryBudgetExceeded();
  }
  if (ck != nullptr && ck->abort != 0) {
    if (stext != nullptr) fz_drop_stext_page(ctx, stext);
    throw MupdfError("TimeLimitError", "the document's time budget ran out");
  }
  if (stext == nullptr) throw_caught(caught);
  return StextPtr(stext, StextDeleter{ctx});
}

// ---------------------------------------------------------------------------
// Images: a device that adds up the part of the page its images cover, and
// finds the resolution of the one that covers most.

struct ImageCoverDevice {
  fz_device super;
  fz_rect page;
  double covered;  // in square points, overlaps counted twice
  double largest;  // the most one image covers, in square points
  double dpi;      // that image's resolution
};

void add_image_cover(fz_device* dev, const fz_image* image, fz_matrix ctm) {
  auto* d = reinterpret_cast<ImageCoverDevice*>(dev);
  const fz_rect r = fz_intersect_rect(fz_transform_rect(fz_unit_rect, ctm), d->page);
  if (fz_is_empty_rect(r)) return;
  const double covered = static_cast<double>(r.x1 - r.x0) * static_cast<double>(r.y1 - r.y0);
  d->covered += covered;
  if (covered <= d->largest) return;
  d->largest = covered;
  // The image's unit square stands for its width along (a, b) and its
  // height along (c, d), in points; its pixels per inch along each.
  const double across = std::hypot(ctm.a, ctm.b) / 72.0;
  const double down = std::hypot(ctm.c, ctm.d) / 72.0;
  d->dpi = std::max(across > 0 ? image->w / across : 0.0, down > 0 ? image->h / down : 0.0);
}
void cover_fill_image(fz_context*, fz_device* dev, fz_image* image, fz_matrix ctm, float,
                      fz_color_params) {
  add_image_cover(dev, image, ctm);
}
void cover_fill_image_mask(fz_context*, fz_device* dev, fz_image* image, fz_matrix ctm,
                           fz_colorspace*, const float*, float, fz_color_params) {
  add_image_cover(dev, image, ctm);
}

bool has_value(fz_context* ctx, pdf_obj* field) {
  pdf_obj* v = pdf_dict_get_inheritable(ctx, field, PDF_NAME(V));
  return v != nullptr && !pdf_is_null(ctx, v);
}

}  // namespace

void set_mupdf_memory_limit(std::size_t bytes) {
  g_memory_limit.store(bytes, std::memory_order_relaxed);
}

class MupdfDocument::Watch {
 public:
  explicit Watch(Deadline deadline) { Watchdog::instance().watch(&cookie_, deadline); }
  ~Watch() { Watchdog::instance().forget(&cookie_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  fz_cookie* cookie() { return &cookie_; }

 private:
  fz_cookie cookie_{};
};

MupdfDocument::MupdfDocument(std::string_view bytes, Deadline deadline)
    : ctx_(thread_context()), deadline_(deadline) {
  fz_context* ctx = ctx_;
  fz_buffer* buf = nullptr;
  fz_stream* stm = nullptr;
  pdf_document* doc = nullptr;
  Caught caught;
  fz_var(buf);
  fz_var(stm);
  fz_var(doc);
  fz_try(ctx) {
    buf = fz_new_buffer_from_shared_data(ctx, reinterpret_cast<const unsigned char*>(bytes.data()),
                                         bytes.size());
    stm = fz_open_buffer(ctx, buf);
    doc = pdf_open_document_with_stream(ctx, stm);
  }
  fz_always(ctx) {
    fz_drop_stream(ctx, stm);
    fz_drop_buffer(ctx, buf);
  }
  fz_catch(ctx) { remember(ctx, &caught); }
  if (doc == nullptr) throw_caught(caught);
  if (document_memory_short()) {
    fz_drop_document(ctx, &doc->super);
    throw MemoryBudgetExceeded();
  }
  doc_ = doc;
  if (deadline != Deadline::max()) watch_ = std::make_unique<Watch>(deadline);
}

MupdfDocument::~MupdfDocument() {
  watch_.reset();
  fz_drop_document(ctx_, &doc_->super);
  // What the document held goes back to the budget whole.
  give_back_drawn(&this_thread_context().account, 0);
}

int MupdfDocument::page_count() const {
  fz_context* ctx = ctx_;
  int n = -1;
  Caught caught;
  fz_var(n);
  fz_try(ctx) { n = fz_count_pages(ctx, &doc_->super); }
  fz_catch(ctx) { remember(ctx, &caught); }
  if (n < 0) throw_caught(caught);
  check_budget();
  return n;
}

bool MupdfDocument::needs_password() const {
  fz_context* ctx = ctx_;
  int needs = 1;
  fz_var(needs);
  fz_try(ctx) { needs = fz_needs_password(ctx, &doc_->super); }
  fz_catch(ctx) { needs = 1; }
  check_budget();
  return needs != 0;
}

PageContent MupdfDocument::read_page(int index) const {
  PageCapture capture;
  fz_stext_options options{};
  StextPtr stext = run_page(ctx_, doc_, index, &options, &capture,
                            watch_ ? watch_->cookie() : nullptr, deadline_);
  if (capture.failed) throw MupdfError("MemoryLimitError", "out of memory while reading paths");
  PageContent out;
  out.bounds = capture.page;
  out.rulings = std::move(capture.rulings);
  out.shades = std::move(capture.shades);
  out.too_many_rulings = capture.too_many;
  copy_runs(stext.get(), &out);
  return out;
}

std::string MupdfDocument::plain_text(int index) const {
  fz_stext_options options{};
  StextPtr stext = run_page(ctx_, doc_, index, &options, nullptr,
                            watch_ ? watch_->cookie() : nullptr, deadline_);
  fz_context* ctx = ctx_;
  fz_buffer* buf = nullptr;
  Caught caught;
  fz_var(buf);
  fz_try(ctx) { buf = fz_new_buffer_from_stext_page(ctx, stext.get()); }
  fz_catch(ctx) { remember(ctx, &caught); }
  if (buf == nullptr) throw_caught(caught);
  if (document_memory_short()) {
    fz_drop_buffer(ctx, buf);
    throw MemoryBudgetExceeded();
  }
  return take_buffer_bytes(ctx, buf);
}

std::pair<float, float> MupdfDocument::page_size(int index) const {
  fz_context* ctx = ctx_;
  fz_page* page = nullptr;
  fz_rect bounds = fz_empty_rect;
  int failed = 0;
  Caught caught;
  fz_var(page);
  fz_var(failed);
  fz_try(ctx) {
    page = fz_load_page(ctx, &doc_->super, index);
    bounds = fz_bound_page(ctx, page);
  }
  fz_always(ctx) { fz_drop_page(ctx, page); }
  fz_catch(ctx) {
    failed = 1;
    remember(ctx, &caught);
  }
  if (failed) throw_caught(caught);
  return {bounds.x1 - bounds.x0, bounds.y1 - bounds.y0};
}

PagePixels MupdfDocument::render_page(int index, float scale, PixelColor color) const {
  check_deadline(deadline_);
  fz_context* ctx = ctx_;
  fz_cookie* ck = watch_ ? watch_->cookie() : nullptr;
  fz_page* page = nullptr;
  fz_pixmap* pix = nullptr;
  fz_device* dev = nullptr;
  int failed = 0;
  Caught caught;
  fz_var(page);
  fz_var(pix);
  fz_var(dev);
  fz_var(failed);
  fz_try(ctx) {
    page = fz_load_page(ctx, &doc_->super, index);
    const fz_matrix ctm = fz_scale(scale, scale);
    const fz_irect area = fz_round_rect(fz_transform_rect(fz_bound_page(ctx, page), ctm));
    fz_colorspace* cs = color == PixelColor::grey ? fz_device_gray(ctx) : fz_device_rgb(ctx);
    pix = fz_new_pixmap_with_bbox(ctx, cs, area, nullptr, 0);
    fz_clear_pixmap_with_value(ctx, pix, 255);
    dev = fz_new_draw_device(ctx, fz_identity, pix);
    fz_run_page(ctx, page, dev, ctm, ck);
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, dev);
    fz_drop_page(ctx, page);
  }
  fz_catch(ctx) {
    failed = 1;
    remember(ctx, &caught);
  }
  if (ck != nullptr && ck->abort != 0) {
    fz_drop_pixmap(ctx, pix);
    throw MupdfError("TimeLimitError", "the page took too long to draw");
  }
  if (failed) {
    fz_drop_pixmap(ctx, pix);
    throw_caught(caught);
  }
  PagePixels out;
  try {  // edge: the pixmap must be dropped whatever happens
    out.width = fz_pixmap_width(ctx, pix);
    out.height = fz_pixmap_height(ctx, pix);
    out.components = fz_pixmap_components(ctx, pix);
    const std::size_t row = static_cast<std::size_t>(out.width) * out.components;
    const std::size_t stride = static_cast<std::size_t>(fz_pixmap_stride(ctx, pix));
    const unsigned char* samples = fz_pixmap_samples(ctx, pix);
    out.samples.resize(row * static_cast<std::size_t>(out.height));
    for (int y = 0; y < out.height; ++y) {
      std::memcpy(out.samples.data() + row * static_cast<std::size_t>(y),
                  samples + stride * static_cast<std::size_t>(y), row);
    }
  } catch (...) {
    fz_drop_pixmap(ctx, pix);
    throw;
  }
  fz_drop_pixmap(ctx, pix);
  return out;
}

std::string encode_png(const PagePixels& pixels) {
  fz_context* ctx = thread_context();
  fz_pixmap* pix = nullptr;
  fz_buffer* buf = nullptr;
  Caught caught;
  int failed = 0;
  fz_var(pix);
  fz_var(buf);
  fz_var(failed);
  fz_try(ctx) {
    fz_colorspace* cs = pixels.components == 1 ? fz_device_gray(ctx) : fz_device_rgb(ctx);
    pix = fz_new_pixmap_with_data(ctx, cs, pixels.width, pixels.height, nullptr, 0,
                                  pixels.width * pixels.components,
                                  const_cast<unsigned char*>(pixels.samples.data()));
    buf = fz_new_buffer_from_pixmap_as_png(ctx, pix, fz_default_color_params);
  }
  fz_always(ctx) { fz_drop_pixmap(ctx, pix); }
  fz_catch(ctx) {
    failed = 1;
    remember(ctx, &caught);
  }
  if (failed) throw_caught(caught);
  return take_buffer_bytes(ctx, buf);
}

DigitalSignature MupdfDocument::find_signature() const {
  fz_context* ctx = ctx_;
  pdf_document* doc = doc_;
  // 0: nothing, 1: a signed field, 2: a signed widget.
  int found = 0;
  int failed = 0;
  Caught caught;
  fz_var(found);
  fz_var(failed);
  fz_try(ctx) {
    pdf_obj* fields = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/AcroForm/Fields");
    const int n = pdf_is_array(ctx, fields) ? pdf_array_len(ctx, fields) : 0;
    for (int i = 0; i < n && found == 0; ++i) {
      fz_var(i);
      fz_try(ctx) {
        pdf_obj* field = pdf_array_get(ctx, fields, i);
        // An empty signature field waiting to be signed is not a signature.
        if (pdf_name_eq(ctx, pdf_dict_get(ctx, field, PDF_NAME(FT)), PDF_NAME(Sig)) &&
            has_value(ctx, field)) {
          found = 1;
        }
      }
      fz_catch(ctx) {}  // a field that cannot be read is skipped
    }
    int pages = found == 0 ? pdf_count_pages(ctx, doc) : 0;
    fz_var(pages);
    for (int p = 0; p < pages && found == 0; ++p) {
      fz_var(p);
      pdf_obj* annots = pdf_dict_get(ctx, pdf_lookup_page_obj(ctx, doc, p), PDF_NAME(Annots));
      if (!pdf_is_array(ctx, annots)) continue;
      const int count = pdf_array_len(ctx, annots);
      for (int a = 0; a < count && found == 0; ++a) {
        fz_var(a);
        fz_try(ctx) {
          pdf_obj* annot = pdf_array_get(ctx, annots, a);
          if (pdf_name_eq(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Subtype)), PDF_NAME(Widget)) &&
              pdf_name_eq(ctx, pdf_dict_get_inheritable(ctx, annot, PDF_NAME(FT)), PDF_NAME(Sig)) &&
              has_value(ctx, annot)) {
            found = 2;
          }
        }
        fz_catch(ctx) {}  // an annotation that cannot be read is skipped
      }
    }
  }
  fz_catch(ctx) {
    failed = 1;
    remember(ctx, &caught);
  }
  if (failed) throw_caught(caught);
  check_budget();
  if (found == 1) return DigitalSignature::Field;
  if (found == 2) return DigitalSignature::Annotation;
  return DigitalSignature::None;
}

GrayImage MupdfDocument::render_gray(int index, int dpi, std::size_t max_pixels,
                                     int max_side) const {
  check_deadline(deadline_);
  fz_context* ctx = ctx_;
  fz_cookie* ck = watch_ ? watch_->cookie() : nullptr;
  fz_page* page = nullptr;
  fz_pixmap* pix = nullptr;
  fz_device* dev = nullptr;
  fz_rect bounds = fz_empty_rect;
  float zoom = static_cast<float>(dpi) / 72.0f;
  int too_small = 0;
  Caught caught;
  fz_var(page);
  fz_var(pix);
  fz_var(dev);
  fz_var(zoom);
  fz_var(too_small);
  fz_try(ctx) {
    page = fz_load_page(ctx, &doc_->super, index);
    bounds = fz_bound_page(ctx, page);
    const double w = static_cast<double>(bounds.x1 - bounds.x0) * zoom;
    const double h = static_cast<double>(bounds.y1 - bounds.y0) * zoom;
    if (!(w >= 1.0 && h >= 1.0)) {
      too_small = 1;
    } else {
      double scale = 1.0;
      if (w * h > static_cast<double>(max_pixels)) {
        scale = std::sqrt(static_cast<double>(max_pixels) / (w * h));
      }
      scale = std::min({scale, max_side / w, max_side / h});
      zoom = static_cast<float>(zoom * scale);
      const fz_matrix ctm = fz_scale(zoom, zoom);
      const fz_irect box = fz_round_rect(fz_transform_rect(bounds, ctm));
      if (box.x1 - box.x0 < 1 || box.y1 - box.y0 < 1) {
        too_small = 1;
      } else {
        pix = fz_new_pixmap_with_bbox(ctx, fz_device_gray(ctx), box, nullptr, 0);
        fz_clear_pixmap_with_value(ctx, pix, 255);
        dev = fz_new_draw_device(ctx, fz_identity, pix);
        fz_run_page(ctx, page, dev, ctm, ck);
        fz_close_device(ctx, dev);
      }
    }
  }
  fz_always(ctx) {
    fz_drop_device(ctx, dev);
    fz_drop_page(ctx, page);
  }
  fz_catch(ctx) {
    fz_drop_pixmap(ctx, pix);
    pix = nullptr;
    remember(ctx, &caught);
  }
  if (ck != nullptr && ck->abort != 0) {
    fz_drop_pixmap(ctx, pix);
    throw MupdfError("TimeLimitError", "the document's time budget ran out");
  }
  GrayImage out;
  if (too_small) return out;
  if (pix == nullptr) throw_caught(caught);
  try {  // edge: the pixmap must be dropped whatever happens
    out.width = fz_pixmap_width(ctx, pix);
    out.height = fz_pixmap_height(ctx, pix);
    out.dpi = std::max(1, static_cast<int>(std::lround(zoom * 72.0f)));
    const std::ptrdiff_t stride = fz_pixmap_stride(ctx, pix);
    const unsigned char* samples = fz_pixmap_samples(ctx, pix);
    out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height));
    for (int y = 0; y < out.height; ++y) {
      std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * out.width, samples + y * stride,
                  static_cast<std::size_t>(out.width));
    }
  } catch (...) {
    fz_drop_pixmap(ctx, pix);
    throw;
  }
  fz_drop_pixmap(ctx, pix);
  return out;
}

PageImages MupdfDocument::page_images(int index) const {
  check_deadline(deadline_);
  fz_context* ctx = ctx_;
  fz_cookie* ck = watch_ ? watch_->cookie() : nullptr;
  fz_page* page = nullptr;
  ImageCoverDevice* dev = nullptr;
  double covered = 0;
  double dpi = 0;
  double area = 0;
  int failed = 0;
  Caught caught;
  fz_var(page);
  fz_var(dev);
  fz_var(covered);
  fz_var(dpi);
  fz_var(area);
  fz_var(failed);
  fz_try(ctx) {
    page = fz_load_page(ctx, &doc_->super, index);
    const fz_rect bounds = fz_bound_page(ctx, page);
    area = static_cast<double>(bounds.x1 - bounds.x0) * static_cast<double>(bounds.y1 - bounds.y0);
    dev = fz_new_derived_device(ctx, ImageCoverDevice);
    dev->page = bounds;
    dev->covered = 0;
    dev->largest = 0;
    dev->dpi = 0;
    dev->super.fill_image = cover_fill_image;
    dev->super.fill_image_mask = cover_fill_image_mask;
    fz_run_page(ctx, page, &dev->super, fz_identity, ck);
    fz_close_device(ctx, &dev->super);
    covered = dev->covered;
    dpi = dev->dpi;
  }
  fz_always(ctx) {
    fz_drop_device(ctx, dev != nullptr ? &dev->super : nullptr);
    fz_drop_page(ctx, page);
  }
  fz_catch(ctx) {
    failed = 1;
    remember(ctx, &caught);
  }
  if (ck != nullptr && ck->abort != 0) {
    throw MupdfError("TimeLimitError", "the document's time budget ran out");
  }
  if (failed) throw_caught(caught);
  if (!(area > 0)) return {};
  return {std::min(1.0, covered / area), dpi};
}

std::string mupdf_version() { return FZ_VERSION; }

}  // namespace norvex
