/*
 * Checks the form of an id by comparing it with the built-in list or testing length, prefix and
 * digits; upper-case hex digits fail.
 */
#include "editing/sticker_ids.h"

namespace vantle::editing {

bool is_imported_sticker_id(std::string_view id) {
    if (id.size() != 17 || id[0] != 'u') return false;
    for (char c : id.substr(1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool is_known_sticker_id(std::string_view id) {
    for (const BuiltinSticker& b : kBuiltinStickers)
        if (id == b.id) return true;
    return is_imported_sticker_id(id);
}

}  // namespace vantle::editing
