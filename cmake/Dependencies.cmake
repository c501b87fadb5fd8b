# Every third-party library comes from Debian; see scripts/install-deps.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
# libcrypto only (SHA-256 of watch-folder files, app/utils/sha256.cpp).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(POPPLER REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
pkg_check_modules(PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo cairo-pdf)
pkg_check_modules(HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz)
# OCR of scanned pages. libtesseract is built with OpenMP, whose nesting
# app/services/parser_tesseract.cpp switches off through libgomp.
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract lept)
# Debian ships MuPDF as static archives only; its .pc file needs --static and omits harfbuzz.
pkg_check_modules(MUPDF REQUIRED mupdf)
add_library(norvex_mupdf INTERFACE)
target_include_directories(norvex_mupdf SYSTEM INTERFACE ${MUPDF_STATIC_INCLUDE_DIRS})
target_link_directories(norvex_mupdf INTERFACE ${MUPDF_STATIC_LIBRARY_DIRS})
target_link_libraries(norvex_mupdf INTERFACE ${MUPDF_STATIC_LIBRARIES} PkgConfig::HARFBUZZ)
# MuPDF's glyph boxes go through app/services/parser_advances.cpp.
target_link_options(norvex_mupdf INTERFACE -Wl,--wrap=fz_bound_glyph)

# The service's own programs allocate and free many small blocks (JSON trees,
# strings, MuPDF's objects); tcmalloc serves them markedly faster than glibc's
# malloc. Not in the sanitizer and fuzz builds, which bring their own allocator.
option(NORVEX_TCMALLOC "Link the service's programs with tcmalloc" ON)
add_library(norvex_allocator INTERFACE)
if(NORVEX_TCMALLOC AND NOT NORVEX_SANITIZE AND NOT NORVEX_TSAN AND NOT NORVEX_FUZZ)
  pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc_minimal)
  target_link_libraries(norvex_allocator INTERFACE PkgConfig::TCMALLOC)
endif()

if(NORVEX_TESTS)
  find_package(GTest REQUIRED)
endif()
