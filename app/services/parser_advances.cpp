#include "app/services/parser_advances.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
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
std::atomic<bool> g_keep{true};

bool is_builtin_data(const unsigned char* data) {
  if (!g_builtin_known.load(std::memory_order_acquire)) return false;
  return std::binary_search(g_builtin_data.begin(), g_builtin_data.end(), data);
}

bool is_builtin_face(FT_Face face) {
  if (face == nullptr || face->stream == nullptr || face->stream->base == nullptr) return false;
  return is_builtin_data(static_cast<const unsigned char*>(face->stream->base));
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
    std::size_t h = std::hash<const void*>()(k.data);
    h = h * 1000003u ^ static_cast<std::size_t>(k.face_index);
    h = h * 1000003u ^ static_cast<std::size_t>(k.glyph);
    h = h * 1000003u ^ static_cast<std::size_t>(static_cast<std::uint32_t>(k.flags));
    return h;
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
    std::size_t h = std::hash<const void*>()(k.data);
    h = h * 1000003u ^ static_cast<std::size_t>(k.face_index);
    return h * 1000003u ^ std::hash<std::string>()(k.name);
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
