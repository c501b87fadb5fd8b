// Glyph advances, boxes and faces of MuPDF's built-in fonts, kept across
// documents.
//
// MuPDF opens a new copy of a built-in font (Helvetica, Times, ...) for every
// document that names it without embedding it, and asks FreeType for the
// advance of each of its first 256 glyphs twice: once for the font's widths,
// once for the text's character boxes. For the built-in CFF fonts every such
// answer decodes the glyph's outline, which costs more than reading the rest
// of a small invoice; it also looks up every glyph name of the encoding,
// which FreeType answers by comparing it with each name in the font. Both
// answers depend only on the font's bytes (fixed, compiled into MuPDF), the
// glyph (or name) and the load flags, so this thread keeps them for those
// fonts; any other face goes to FreeType as before. Opening the font's face
// (parsing it and building its character map) is done once per thread too:
// the faces stay open until the thread's FreeType library is done, which
// needs a font of the thread's MuPDF context kept open (see parser_mupdf.cpp).
// The box of each glyph shown, which MuPDF works out once per font object by
// loading the glyph's outline, is kept likewise for fonts MuPDF neither
// stretches nor emboldens (the link routes MuPDF's fz_bound_glyph here).
//
// The service's FT_Get_Advance, FT_Get_Name_Index, FT_New_Memory_Face,
// FT_Done_Face and FT_Done_Library stand in front of FreeType's for the whole
// process and forward to them. A MuPDF context must stay on one thread.
#pragma once

#include <cstddef>

struct fz_context;

namespace norvex {

// Learns where the built-in fonts' bytes are; from then on their advances
// are kept. Call with a context of the calling thread; thread-safe, cheap
// after the first call.
void note_builtin_fonts(fz_context* ctx);

// Whether answers and faces are kept (the default) or every call goes to
// FreeType, as in MuPDF on its own; for the benchmark's reference. Faces kept
// before stay kept. Thread-safe.
void keep_builtin_advances(bool keep);

// How many answers the calling thread keeps (for tests).
std::size_t kept_builtin_advances();
std::size_t kept_builtin_names();
std::size_t kept_builtin_faces();
std::size_t kept_builtin_boxes();

}  // namespace norvex
