// The Steam app table carried inside the program (assets/steam_apps.json, raw-deflated
// by the build). Only steam_db.cpp reads it.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantle::detection {

// The raw DEFLATE stream (no zlib or gzip header).
std::string_view steam_db_deflated();
// The length of the text it inflates to.
extern const std::size_t steam_db_inflated_size;

}  // namespace vantle::detection
