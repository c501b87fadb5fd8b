#include "app/services/parser_advances.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <mupdf/fitz.h>
}

#include "app/services/parser.h"
#include "app/services/parser_mupdf.h"
#include "tests/pdf_file.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

// One page showing a line in each of several built-in fonts, none embedded
// and none with /Widths, two with an encoding that names their glyphs; the
// last one shares its font (and so its kept face) with the first.
std::string built_in_fonts_pdf() {
  const std::vector<std::string> fonts = {
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Bold >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier-Oblique >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding << /Type /Encoding "
      "/BaseEncoding /WinAnsiEncoding /Differences [65 /Euro /bullet /eacute] >> >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Type /Encoding "
      "/Differences [65 /eacute /Euro /bullet 87 /dagger] >> >>",
  };
  std::string content;
  for (std::size_t i = 0; i < fonts.size(); ++i) {
    content += "BT /F" + std::to_string(i) + " 11 Tf 72 " + std::to_string(700 - 20 * i) +
               " Td (ABC Wide glyphs: WMmw iIl1 0.00 fi) Tj ET\n";
  }
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "",  // the page, below
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string resources = "<< /Font << ";
  for (std::size_t i = 0; i < fonts.size(); ++i) {
    objects.push_back(fonts[i]);
    resources += "/F" + std::to_string(i) + " " + std::to_string(objects.size()) + " 0 R ";
  }
  resources += ">> >>";
  objects[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources " + resources +
               " /Contents 4 0 R >>";
  return testing::pdf_file(objects, 1);
}

// Every character with its box and pen position, as text.
std::string glyph_dump(const std::string& bytes) {
  const MupdfDocument doc(bytes);
  std::string out;
  for (const TextRun& run : doc.read_page(0).runs) {
    for (const Glyph& g : run.glyphs) {
      char line[160];
      std::snprintf(line, sizeof line, "U+%04X %.4f %.4f %.4f %.4f %.4f %.4f\n",
                    static_cast<unsigned>(g.c), g.box.x0, g.box.y0, g.box.x1, g.box.y1, g.origin_x,
                    g.origin_y);
      out += line;
    }
  }
  return out;
}

struct Seen {
  std::string first, second, text;
  std::size_t advances = 0, names = 0, faces = 0, boxes = 0;
};

// Two documents in a row on a new thread, so its kept answers start empty.
Seen on_new_thread(const std::string& bytes) {
  Seen s;
  std::thread([&] {
    s.first = glyph_dump(bytes);
    s.second = glyph_dump(bytes);
    s.text = extract_text_from_bytes(bytes);
    s.advances = kept_builtin_advances();
    s.names = kept_builtin_names();
    s.faces = kept_builtin_faces();
    s.boxes = kept_builtin_boxes();
  }).join();
  return s;
}

TEST(BuiltinFontAnswers, GiveTheSameBoxesAsFreeTypeItself) {
  const std::string bytes = built_in_fonts_pdf();
  keep_builtin_advances(false);
  const Seen plain = on_new_thread(bytes);
  keep_builtin_advances(true);
  const Seen kept = on_new_thread(bytes);

  ASSERT_NE(plain.first.find("U+20AC"), std::string::npos) << "the /Differences names were read";
  EXPECT_EQ(plain.advances, 0u);
  EXPECT_EQ(plain.names, 0u);
  EXPECT_GT(kept.advances, 0u);
  EXPECT_GT(kept.names, 0u);
  EXPECT_EQ(plain.faces, 0u);
  EXPECT_EQ(kept.faces, 4u) << "one face per font, kept for the second document too";
  EXPECT_EQ(plain.boxes, 0u);
  EXPECT_GT(kept.boxes, 0u);
  EXPECT_EQ(kept.first, plain.first);
  EXPECT_EQ(kept.second, plain.first) << "the second document read the kept answers";
  EXPECT_EQ(kept.text, plain.text);
}

// The boxes of glyphs 0 to 299 of a new font object of the built-in font
// `name` (as a document would make it); none on a failure.
void append_boxes(fz_context* ctx, const char* name, std::vector<fz_rect>* out) {
  int size = 0;
  const unsigned char* data = fz_lookup_base14_font(ctx, name, &size);
  const fz_matrix trm = fz_pre_scale(fz_translate(72, 700), 11, 11);
  fz_font* font = nullptr;
  fz_var(font);
  fz_try(ctx) {
    font = fz_new_font_from_memory(ctx, name, data, size, 0, 1);
    for (int gid = 0; gid < 300; ++gid) out->push_back(fz_bound_glyph(ctx, font, gid, trm));
  }
  fz_always(ctx) { fz_drop_font(ctx, font); }
  fz_catch(ctx) { out->clear(); }
}

// Two built-in fonts, each asked twice by new font objects, on a context of
// its own.
std::vector<fz_rect> glyph_boxes() {
  std::vector<fz_rect> out;
  out.reserve(1200);
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (ctx == nullptr) return out;
  note_builtin_fonts(ctx);
  append_boxes(ctx, "Times-Roman", &out);
  append_boxes(ctx, "Times-Roman", &out);
  append_boxes(ctx, "Helvetica-Bold", &out);
  append_boxes(ctx, "Helvetica-Bold", &out);
  fz_drop_context(ctx);
  return out;
}

TEST(BuiltinFontAnswers, KeptGlyphBoxesAreMuPdfsOwn) {
  std::vector<fz_rect> plain, kept;
  std::size_t plain_count = 0, kept_count = 0;
  keep_builtin_advances(false);
  std::thread([&] {
    plain = glyph_boxes();
    plain_count = kept_builtin_boxes();
  }).join();
  keep_builtin_advances(true);
  std::thread([&] {
    kept = glyph_boxes();
    kept_count = kept_builtin_boxes();
  }).join();
  ASSERT_EQ(plain.size(), 1200u);
  ASSERT_EQ(kept.size(), plain.size());
  EXPECT_EQ(plain_count, 0u);
  EXPECT_GT(kept_count, 400u) << "the boxes of both fonts were kept";
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_TRUE(kept[i].x0 == plain[i].x0 && kept[i].y0 == plain[i].y0 &&
                kept[i].x1 == plain[i].x1 && kept[i].y1 == plain[i].y1)
        << "glyph box " << i;
  }
}

TEST(BuiltinFontAnswers, LeaveEmbeddedFontsToFreeType) {
  // A producer's embedded fonts: nothing kept for them, the text unchanged.
  std::string writer;
  Seen s;
  std::thread([&] {
    const std::string bytes = testing::read_fixture("pdf/writer_tables.pdf");
    ASSERT_FALSE(bytes.empty());
    writer = extract_text_from_bytes(bytes);
    s.advances = kept_builtin_advances();
  }).join();
  EXPECT_NE(writer.find("[TABLE_1]"), std::string::npos);
  EXPECT_EQ(s.advances, 0u);
}

}  // namespace
}  // namespace norvex
