// The built-in stickers' pictures, carried inside the program (the build makes the
// source from assets/stickers).
#pragma once

#include <string_view>

namespace vantle::editing {

// The animated PNG of a built-in sticker by its name ("gg"); empty for other names.
std::string_view builtin_sticker_picture(std::string_view name);

}  // namespace vantle::editing
