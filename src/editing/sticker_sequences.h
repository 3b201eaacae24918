// Stickers in an export: each placed sticker becomes one ffconcat list that shows the
// right frame of the library's sticker at every millisecond of the exported range
// (a transparent blank before and after it), so the filter graph draws it as a plain
// picture sequence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "editing/sticker_library.h"
#include "util/result.h"

namespace vantle::editing {

// One sticker placed on the clip, as the export request names it.
struct ExportSticker {
    std::string id;
    double start = 0;  // seconds of the clip
    double end = 0;
    float anchor_x = 0;
    float anchor_y = 0;
    float height_pct = 0;
};

// A sticker read back from the library for an export.
struct LoadedSticker {
    StickerMeta meta;
    std::filesystem::path dir;
};

struct StickerSequenceFile {
    std::filesystem::path list;
    float anchor_x = 0;
    float anchor_y = 0;
    float size_pct = 0;
};

struct StickerSequences {
    // The export's own folder ("vantle-stickers-<pid>-<ns>" in the work folder); none
    // when no sticker shows in the range. The export removes it when it ends.
    std::optional<std::filesystem::path> folder;
    std::vector<StickerSequenceFile> files;
};

// The sticker `id` of `library` with every frame file present, or the user's sentence.
Result<LoadedSticker> load_export_sticker(std::string_view id, const std::filesystem::path& library);

// The list text of one sticker shown from `start_ms` to `end_ms` of the export, whose
// animation had already played `elapsed_ms` when the export's range began; the
// blank picture is `blank_name` in the list's folder.
std::string sticker_list_text(const LoadedSticker& sticker, std::int64_t start_ms, std::int64_t end_ms,
                              std::int64_t elapsed_ms, std::string_view blank_name);

// The lists of every sticker shown in [export_start, export_start + length).
Result<StickerSequences> write_sticker_sequences(const std::vector<ExportSticker>& stickers, double export_start,
                                                 double length);
// The same with the library folder given.
Result<StickerSequences> write_sticker_sequences_in(const std::filesystem::path& library,
                                                    const std::vector<ExportSticker>& stickers, double export_start,
                                                    double length);

}  // namespace vantle::editing
