#include "app/services/parser_advances.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

extern "C" {
#include <mupdf/fitz.h>
}

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

namespace norvex {
namespace {

// Where the built-in fonts' bytes start: set once, read without a lock after.
std::once_flag g_builtin_once;
std::vector<const unsigned char*> g_builtin_data;  // sorted
std::atomic<bool> g_builtin_known{false};
// Whether answers are kept (keep_builtin_advances). For the whole process:
// the FreeType functions below stand in for FreeType's, called by MuPDF
// with FreeType's arguments only.
std::atomic<bool> g_keep{true};

bool is_builtin_data(const unsigned char* data) {
  if (!g_builtin_known.load(std::memory_order_acquire)) return false;
  // Glyphs of one font come one after another: the last answer is kept.
  thread_local const unsigned char* last = nullptr;
  thread_local bool last_answer = false;
  if (data != last) {
    last_answer = std::binary_search(g_builtin_data.begin(), g_builtin_data.end(), data);
    last = data;
  }
  return last_answer;
}

bool is_builtin_face(FT_Face face) {
  if (face == nullptr || face->stream == nullptr || face->stream->base == nullptr) return false;
  return is_builtin_data(static_cast<const unsigned char*>(face->stream->base));
}

// The kept answers' keys hash the font's bytes and face first, then the rest.
std::size_t mix(std::size_t h, std::size_t v) { return h * 1000003u ^ v; }

std::size_t face_hash(const unsigned char* data, FT_Long face_index) {
  return mix(std::hash<const void*>()(data), static_cast<std::size_t>(face_index));
}

struct AdvanceKey {
  const unsigned char* data;
  FT_Long face_index;
  FT_UInt glyph;
  FT_Int32 flags;
  bool operator==(const AdvanceKey&) const = default;
};

struct AdvanceKeyHash {
  std::size_t operator()(const AdvanceKey& k) const {
    return mix(mix(face_hash(k.data, k.face_index), k.glyph), static_cast<std::uint32_t>(k.flags));
  }
};

struct Advance {
  FT_Error error;
  FT_Fixed value;
};

// Bounded by the built-in fonts' glyphs times the few flag sets MuPDF uses.
using AdvanceCache = std::unordered_map<AdvanceKey, Advance, AdvanceKeyHash>;

// The names asked for come from documents (an encoding's /Differences), so
// their number is bounded here.
constexpr std::size_t kMaxKeptNames = 20000;

AdvanceCache& thread_cache() {
  thread_local AdvanceCache cache;
  return cache;
}

using GetAdvance = FT_Error (*)(FT_Face, FT_UInt, FT_Int32, FT_Fixed*);

GetAdvance freetype_get_advance() {
  static const auto fn = reinterpret_cast<GetAdvance>(dlsym(RTLD_NEXT, "FT_Get_Advance"));
  return fn;
}

FT_Error get_advance(FT_Face face, FT_UInt glyph, FT_Int32 flags, FT_Fixed* advance) {
  const GetAdvance freetype = freetype_get_advance();
  if (freetype == nullptr) return FT_Err_Unimplemented_Feature;
  // Only unscaled advances are independent of the face's size.
  if ((flags & FT_LOAD_NO_SCALE) == 0 || !g_keep.load(std::memory_order_relaxed) ||
      !is_builtin_face(face)) {
    return freetype(face, glyph, flags, advance);
  }
  const AdvanceKey key{static_cast<const unsigned char*>(face->stream->base), face->face_index,
                       glyph, flags};
  AdvanceCache& cache = thread_cache();
  if (const auto it = cache.find(key); it != cache.end()) {
    *advance = it->second.value;
    return it->second.error;
  }
  const FT_Error error = freetype(face, glyph, flags, advance);
  cache.emplace(key, Advance{error, *advance});
  return error;
}

// Glyph indexes by name: MuPDF looks up every name of a font's encoding, and
// FreeType answers each by comparing it with every glyph name of the font.
struct NameKey {
  const unsigned char* data;
  FT_Long face_index;
  std::string name;
  bool operator==(const NameKey&) const = default;
};

struct NameKeyHash {
  std::size_t operator()(const NameKey& k) const {
    return mix(face_hash(k.data, k.face_index), std::hash<std::string>()(k.name));
  }
};

using NameCache = std::unordered_map<NameKey, FT_UInt, NameKeyHash>;

NameCache& thread_names() {
  thread_local NameCache cache;
  return cache;
}

using GetNameIndex = FT_UInt (*)(FT_Face, const FT_String*);

GetNameIndex freetype_get_name_index() {
  static const auto fn = reinterpret_cast<GetNameIndex>(dlsym(RTLD_NEXT, "FT_Get_Name_Index"));
  return fn;
}

FT_UInt get_name_index(FT_Face face, const FT_String* name) {
  const GetNameIndex freetype = freetype_get_name_index();
  if (freetype == nullptr) return 0;
  if (name == nullptr || !g_keep.load(std::memory_order_relaxed) || !is_builtin_face(face)) {
    return freetype(face, name);
  }
  NameKey key{static_cast<const unsigned char*>(face->stream->base), face->face_index, name};
  NameCache& cache = thread_names();
  if (const auto it = cache.find(key); it != cache.end()) return it->second;
  const FT_UInt index = freetype(face, name);
  // Names come from documents: keep at most so many, then only answer.
  if (cache.size() < kMaxKeptNames) cache.emplace(std::move(key), index);
  return index;
}

// Faces of the built-in fonts. Opening one parses the whole font and builds
// its character map from every glyph name; MuPDF does that for each document
// that names the font. This thread keeps the faces it opened, per FreeType
// library, until that library is done: a kept face is handed out again, and
// MuPDF's FT_Done_Face leaves it open. MuPDF sets a face's character map,
// size and transform itself before each use, so fonts that share a face do
// not see each other's settings.
struct KeptFace {
  FT_Library library;
  const FT_Byte* data;
  FT_Long size;
  FT_Long index;
  FT_Face face;
};

// Trivially destructible, so that faces closed while the thread ends (its
// MuPDF context going last) still find it.
struct FaceShelf {
  static constexpr std::size_t kMax = 32;  // 14 fonts, with room for several libraries
  KeptFace faces[kMax];
  std::size_t count;
};

thread_local constinit FaceShelf t_faces{};

using NewMemoryFace = FT_Error (*)(FT_Library, const FT_Byte*, FT_Long, FT_Long, FT_Face*);
using DoneFace = FT_Error (*)(FT_Face);
using DoneLibrary = FT_Error (*)(FT_Library);

template <class F>
F freetype_function(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

FT_Error new_memory_face(FT_Library library, const FT_Byte* data, FT_Long size, FT_Long index,
                         FT_Face* face) {
  static const auto freetype = freetype_function<NewMemoryFace>("FT_New_Memory_Face");
  if (freetype == nullptr) return FT_Err_Unimplemented_Feature;
  // A negative index only asks how many faces the font has.
  if (index < 0 || !g_keep.load(std::memory_order_relaxed) || !is_builtin_data(data)) {
    return freetype(library, data, size, index, face);
  }
  FaceShelf& shelf = t_faces;
  for (std::size_t i = 0; i < shelf.count; ++i) {
    const KeptFace& k = shelf.faces[i];
    if (k.library == library && k.data == data && k.size == size && k.index == index) {
      *face = k.face;
      return FT_Err_Ok;
    }
  }
  const FT_Error error = freetype(library, data, size, index, face);
  if (error == FT_Err_Ok && shelf.count < FaceShelf::kMax) {
    shelf.faces[shelf.count++] = {library, data, size, index, *face};
  }
  return error;
}

FT_Error done_face(FT_Face face) {
  static const auto freetype = freetype_function<DoneFace>("FT_Done_Face");
  if (freetype == nullptr) return FT_Err_Unimplemented_Feature;
  const FaceShelf& shelf = t_faces;
  for (std::size_t i = 0; i < shelf.count; ++i) {
    if (shelf.faces[i].face == face) return FT_Err_Ok;  // stays open for the next document
  }
  return freetype(face);
}

FT_Error done_library(FT_Library library) {
  static const auto freetype = freetype_function<DoneLibrary>("FT_Done_Library");
  // The library closes its faces itself: forget this library's.
  FaceShelf& shelf = t_faces;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < shelf.count; ++i) {
    if (shelf.faces[i].library != library) shelf.faces[kept++] = shelf.faces[i];
  }
  shelf.count = kept;
  if (freetype == nullptr) return FT_Err_Unimplemented_Feature;
  return freetype(library);
}

// Glyph boxes. MuPDF works out the box of every glyph it shows, in font
// space, once per font object, that is once per document: for a built-in
// font each costs loading the glyph's outline. (The boxes only bound text
// for transparency groups; the text itself does not depend on them.) The box
// of a glyph of a built-in face depends on nothing else unless the font is
// stretched to a document's widths or made bold or italic by MuPDF, so this
// thread keeps the boxes of plain built-in fonts and writes them into a new
// font object's table before MuPDF looks there.
struct BoxKey {
  const unsigned char* data;
  FT_Long face_index;
  int glyph;
  bool operator==(const BoxKey&) const = default;
};

struct BoxKeyHash {
  std::size_t operator()(const BoxKey& k) const {
    return mix(face_hash(k.data, k.face_index), static_cast<std::size_t>(k.glyph));
  }
};

// Bounded by the built-in fonts' glyphs.
using BoxCache = std::unordered_map<BoxKey, fz_rect, BoxKeyHash>;

BoxCache& thread_boxes() {
  thread_local BoxCache cache;
  return cache;
}

bool usable_box(const fz_rect& r) { return !fz_is_empty_rect(r) && !fz_is_infinite_rect(r); }

// The font's box of `glyph` when its table has one, else null.
fz_rect* table_box(fz_font* font, int glyph) {
  if (font->bbox_table == nullptr || font->bbox_table[glyph >> 8] == nullptr) return nullptr;
  return &font->bbox_table[glyph >> 8][glyph & 255];
}

// The font's table slot of `glyph`, made as MuPDF makes it (a block of 256
// empty boxes per 256 glyphs); null when memory runs out.
fz_rect* new_table_box(fz_context* ctx, fz_font* font, int glyph) {
  fz_rect* slot = nullptr;
  fz_var(slot);
  fz_try(ctx) {
    if (font->bbox_table == nullptr) {
      const int blocks = (font->glyph_count + 255) / 256;
      font->bbox_table = fz_malloc_array(ctx, blocks, fz_rect*);
      std::memset(font->bbox_table, 0, sizeof(fz_rect*) * static_cast<std::size_t>(blocks));
    }
    if (font->bbox_table[glyph >> 8] == nullptr) {
      font->bbox_table[glyph >> 8] = fz_malloc_array(ctx, 256, fz_rect);
      for (int i = 0; i < 256; ++i) font->bbox_table[glyph >> 8][i] = fz_empty_rect;
    }
    slot = &font->bbox_table[glyph >> 8][glyph & 255];
  }
  fz_catch(ctx) { slot = nullptr; }
  return slot;
}

// Whether the box of `glyph` in `font` is one the thread keeps.
bool keeps_box(const fz_font* font, int glyph) {
  if (!g_keep.load(std::memory_order_relaxed) || font == nullptr) return false;
  auto* const face = static_cast<FT_Face>(font->ft_face);
  if (face == nullptr || !is_builtin_face(face)) return false;
  if (glyph < 0 || glyph >= font->glyph_count || font->use_glyph_bbox == 0) return false;
  return font->flags.fake_bold == 0 && font->flags.fake_italic == 0 &&
         !(font->flags.ft_stretch != 0 && font->width_table != nullptr);
}

}  // namespace

void note_builtin_fonts(fz_context* ctx) {
  std::call_once(g_builtin_once, [ctx] {
    static const char* const kNames[] = {
        "Courier",     "Courier-Oblique",   "Courier-Bold",   "Courier-BoldOblique",
        "Helvetica",   "Helvetica-Oblique", "Helvetica-Bold", "Helvetica-BoldOblique",
        "Times-Roman", "Times-Italic",      "Times-Bold",     "Times-BoldItalic",
        "Symbol",      "ZapfDingbats"};
    for (const char* name : kNames) {
      int size = 0;
      const unsigned char* data = fz_lookup_base14_font(ctx, name, &size);
      if (data != nullptr && size > 0) g_builtin_data.push_back(data);
    }
    std::sort(g_builtin_data.begin(), g_builtin_data.end());
    g_builtin_known.store(true, std::memory_order_release);
  });
}

void keep_builtin_advances(bool keep) { g_keep.store(keep, std::memory_order_relaxed); }

std::size_t kept_builtin_advances() { return thread_cache().size(); }

std::size_t kept_builtin_names() { return thread_names().size(); }

std::size_t kept_builtin_faces() { return t_faces.count; }

std::size_t kept_builtin_boxes() { return thread_boxes().size(); }

}  // namespace norvex

// In front of FreeType's own (found with RTLD_NEXT), for MuPDF and every other
// caller in the process.
extern "C" FT_Error FT_Get_Advance(FT_Face face, FT_UInt gindex, FT_Int32 load_flags,
                                   FT_Fixed* padvance) {
  return norvex::get_advance(face, gindex, load_flags, padvance);
}

extern "C" FT_UInt FT_Get_Name_Index(FT_Face face, const FT_String* glyph_name) {
  return norvex::get_name_index(face, glyph_name);
}

extern "C" FT_Error FT_New_Memory_Face(FT_Library library, const FT_Byte* file_base,
                                       FT_Long file_size, FT_Long face_index, FT_Face* aface) {
  return norvex::new_memory_face(library, file_base, file_size, face_index, aface);
}

extern "C" FT_Error FT_Done_Face(FT_Face face) { return norvex::done_face(face); }

extern "C" FT_Error FT_Done_Library(FT_Library library) { return norvex::done_library(library); }

// In front of MuPDF's own (the link wraps every call from MuPDF's other
// files). A kept box goes into the font's table first; MuPDF then finds it
// there and transforms it as it would have.
extern "C" fz_rect __real_fz_bound_glyph(fz_context* ctx, fz_font* font, int gid, fz_matrix trm);

extern "C" fz_rect __wrap_fz_bound_glyph(fz_context* ctx, fz_font* font, int gid, fz_matrix trm) {
  if (!norvex::keeps_box(font, gid)) return __real_fz_bound_glyph(ctx, font, gid, trm);
  if (const fz_rect* known = norvex::table_box(font, gid);
      known != nullptr && norvex::usable_box(*known)) {
    return __real_fz_bound_glyph(ctx, font, gid, trm);
  }
  auto* const face = static_cast<FT_Face>(font->ft_face);
  const norvex::BoxKey key{static_cast<const unsigned char*>(face->stream->base), face->face_index,
                           gid};
  norvex::BoxCache& cache = norvex::thread_boxes();
  if (const auto it = cache.find(key); it != cache.end()) {
    const fz_rect box = it->second;
    if (fz_rect* slot = norvex::new_table_box(ctx, font, gid)) *slot = box;
    return __real_fz_bound_glyph(ctx, font, gid, trm);
  }
  const fz_rect bound = __real_fz_bound_glyph(ctx, font, gid, trm);
  if (const fz_rect* made = norvex::table_box(font, gid);
      made != nullptr && norvex::usable_box(*made)) {
    try {  // edge: a box that cannot be kept is worked out again next time
      cache.emplace(key, *made);
    } catch (...) {
    }
  }
  return bound;
}
