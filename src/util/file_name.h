// One file-name component from a text the user chose (a clip title, a game name, a
// template result), safe on every file system clips may be copied to. The same text
// always gives the same name: saving, renaming, importing and the game folders all
// depend on it.
#pragma once

#include <string>
#include <string_view>

namespace vantle {

// Invisible format characters that are dropped from names (zero-width space, bidi
// controls, fillers, BOM, ...; U+200C and U+200D are kept).
bool is_invisible_format_char(char32_t c);

// Drops invisible characters; turns " * / : < > ? \ | and control characters into "_";
// removes leading "-" and trailing "."; cuts to 120 bytes at a character boundary;
// appends "_" to reserved device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any case)
// and to names ending in ".cam". May give the empty text; callers supply a fallback.
// Input that is not UTF-8 is read lossily.
std::string sanitize_file_name(std::string_view text);

}  // namespace vantle
