// Walking UTF-8 text one character at a time without copying it (scanners of chat
// lines and the like); the helpers live with the other text helpers in util/text.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantle::text {

// The character at `i`, advancing `i` past it; an invalid sequence gives U+FFFD and
// is passed over as `lossy_utf8` passes it (its maximal subpart).
char32_t next_char(std::string_view s, std::size_t& i);
// `lossy_utf8` into `out` (cleared first, its capacity reused).
void lossy_utf8_into(std::string_view bytes, std::string& out);

}  // namespace vantle::text
