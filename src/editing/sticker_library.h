// The sticker library: `<configuration folder>/stickers`, one folder a sticker, named
// by its id, holding its frames ("f0000.png"...: 8-bit RGBA, at most 512 pixels on the
// longer side), the imported file's bytes ("source.gif", ".png" or ".webp") and
// `meta.json`. Four built-in stickers come with the program; the user imports up to
// 200 more from GIF, PNG (still or animated) or WebP files.
//
// A sticker appears in one step: it is built in a work folder of the library and
// renamed into place, so listings and exports never see half a sticker.
//
// Threads: the commands run on the command thread; exports read the library from
// their workers without a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"
#include "util/result.h"

namespace vantle::editing {

struct StickerMeta {
    std::uint32_t v = 1;
    std::string id;
    std::string name;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::vector<std::uint32_t> delays_ms;
    std::uint32_t loops = 0;  // 0: without end
    bool builtin = false;
    std::uint64_t added = 0;  // seconds since the epoch
    std::string source;
    std::string hash;  // SHA-256 of the imported file, lower-case hex
};

// One sticker as the commands list it.
struct StickerEntry {
    StickerMeta meta;
    std::filesystem::path dir;
};

inline constexpr std::size_t kMaxStickerFrames = 240;
inline constexpr std::size_t kMaxImportedStickers = 200;

// `<configuration folder>/stickers`, or "No config directory.".
Result<std::filesystem::path> sticker_library_dir();

// The frame file of frame `index`: "f0000.png".
std::string sticker_frame_name(std::size_t index);

// The folder's meta.json when it is a valid sticker of that folder (version 1, 1 to
// 240 delays, sizes not 0, id equal to the folder's name); none otherwise.
std::optional<StickerMeta> read_sticker_meta(const std::filesystem::path& folder);
// The meta.json text: pretty-printed, keys in the record's order.
std::string sticker_meta_text(const StickerMeta& meta);

// Builds a sticker from a file's bytes (GIF, PNG or WebP) and moves it into the
// library as `id`; the new meta, or the user's sentence.
Result<StickerMeta> import_sticker_files(const std::filesystem::path& library, std::string_view id,
                                         std::string_view name, std::string_view bytes, bool builtin);

// (Re)installs every built-in sticker whose folder is missing, invalid, or holds
// another picture or name. Failures are logged.
void install_builtin_stickers(const std::filesystem::path& library);

// The built-ins in their order, then the imported stickers, newest first.
std::vector<StickerEntry> list_sticker_entries(const std::filesystem::path& library);

// The reply form of one sticker: the meta's keys, `dir` and `frames`.
json::Json sticker_entry_json(const StickerEntry& entry);

// The commands behind `list_stickers`, `import_sticker` and `delete_sticker`.
Result<json::Json> handle_list_stickers();
Result<json::Json> handle_import_sticker(const std::string& local_path);
Status handle_delete_sticker(std::string_view id);

}  // namespace vantle::editing
