/*
 * Turns the stickers placed on a clip into ffconcat lists in a fresh work folder. Placements are
 * first clipped to the export's range and moved onto its clock in whole milliseconds; those that
 * remain are loaded from the library, and only then is the folder made and filled with a blank
 * picture and a list for each. The lists point at the library's own frame files, which are not
 * copied, so those must stay in place until the export has read them. A failure while writing
 * removes the whole folder.
 */
#include "editing/sticker_sequences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/folders.h"
#include "editing/sticker_ids.h"
#include "image/image.h"
#include "image/png.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"
#include "util/saturating.h"

namespace vantle::editing {

namespace fs = std::filesystem;

namespace {

// Past this many animation entries, one entry covers the rest of the sticker's time.
constexpr std::int64_t kMaxListEntries = 20000;
// A sticker shown for less than this inside the range is left out.
constexpr std::int64_t kMinShownMs = 20;

// Rounds to the nearest instead of truncating, so 1.9996 s becomes 2000 ms, not 1999.
std::int64_t round_ms(double seconds) { return std::llround(seconds * 1000.0); }

// A path in single quotes as ffconcat reads it: each quote inside becomes '\''.
std::string quoted_path(const std::string& path) {
    std::string out = "'";
    for (char c : path) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// Needs `ms` of 0 or more. The padding keeps 1050 ms as "1.050"; without it the text would read
// "1.50".
std::string seconds_text(std::int64_t ms) { return fmt::format("{}.{:03}", ms / 1000, ms % 1000); }


// `start_ms` and `end_ms` count from the start of the export, `elapsed_ms` from the start of the
// sticker's own animation. `request` points into the caller's vector, which must outlive this
// record.
struct ShownSticker {
    const ExportSticker* request;
    std::int64_t start_ms;
    std::int64_t end_ms;
    std::int64_t elapsed_ms;
};

}  // namespace

Result<LoadedSticker> load_export_sticker(std::string_view id, const fs::path& library) {
    if (!is_known_sticker_id(id)) return Err("That sticker is not one Vantle knows.");
    // Built-ins are reinstalled before the read, so a missing or damaged built-in folder can be
    // restored in time.
    if (id.substr(0, 2) == "b-") install_builtin_stickers(library);
    constexpr std::string_view kGone = "A sticker on this clip is no longer in Vantle. Remove it and try again.";
    const fs::path dir = library / std::string(id);
    auto meta = read_sticker_meta(dir);
    if (!meta) return Err(std::string(kGone));
    // A valid meta.json does not prove that the frames exist, and the list will name them by path,
    // so one missing frame refuses the sticker.
    for (std::size_t i = 0; i < meta->delays_ms.size(); ++i) {
        struct stat st {};
        if (::stat((dir / sticker_frame_name(i)).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return Err(std::string(kGone));
    }
    return LoadedSticker{std::move(*meta), dir};
}

// Writes one entry for each stretch in which a frame stays on screen, moving `t` and `elapsed` on
// together. With delays 100 and 50 and `elapsed` at 120, the remainder 120 passes frame 0 and
// lands 20 ms into frame 1, which gets an entry of 30 ms; the next pass has `elapsed` 150 and
// starts again at frame 0.
std::string sticker_list_text(const LoadedSticker& sticker, std::int64_t t, std::int64_t t_end,
                              std::int64_t elapsed, std::string_view blank_name) {
    const std::string blank = quoted_path(std::string(blank_name));
    std::string list = "ffconcat version 1.0\n";
    if (t > 0) list += fmt::format("file {}\noption framerate 1000\nduration {}\n", blank, seconds_text(t));
    const auto& delays = sticker.meta.delays_ms;
    const std::size_t n = delays.size();
    std::int64_t total = 0;
    for (std::uint32_t d : delays) total += d;
    // The animation's whole play time; a hand-edited meta.json can name delays and a
    // loop count whose product is past any count of milliseconds, and such an
    // animation never ends within an export. 0 loops: without end.
    const std::uint64_t play_ms = sticker.meta.loops == 0
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : sat_mul(static_cast<std::uint64_t>(total), sticker.meta.loops);
    std::vector<std::string> frame_lines(n);
    std::int64_t entries = 0;
    while (t < t_end) {
        std::size_t frame = 0;
        bool timed = false;
        std::int64_t remaining = 0;
        if (n >= 2 && total > 0) {
            // A finite animation holds its last frame: 150 ms looped 3 times plays for 450 ms, and
            // from there one entry fills the remaining time.
            if (elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= play_ms) {
                frame = n - 1;
            } else {
                // `r` is below `total`, so the loop under it stops before running out of delays;
                // it also steps over frames with a delay of 0.
                std::int64_t r = elapsed % total;
                while (r >= std::int64_t(delays[frame])) r -= delays[frame++];
                timed = true;
                remaining = std::int64_t(delays[frame]) - r;
            }
        }
        // The entry runs to `t_end` when the frame is untimed, outlasts the range or is the
        // 20000th; `t` therefore lands exactly on `t_end`.
        std::int64_t d = (timed && entries + 1 < kMaxListEntries && remaining < t_end - t) ? remaining : t_end - t;
        d = std::max<std::int64_t>(d, 1);
        if (frame_lines[frame].empty())
            frame_lines[frame] = quoted_path((sticker.dir / sticker_frame_name(frame)).string());
        list += fmt::format("file {}\noption framerate 1000\nduration {}\n", frame_lines[frame], seconds_text(d));
        t += d;
        elapsed += d;
        ++entries;
    }
    list += fmt::format("file {}\noption framerate 1000\n", blank);
    return list;
}

Result<StickerSequences> write_sticker_sequences(const std::vector<ExportSticker>& stickers, double export_start,
                                                 double length) {
    VANTLE_ASSIGN_OR_RETURN(const fs::path library, sticker_library_dir());
    return write_sticker_sequences_in(library, stickers, export_start, length);
}

Result<StickerSequences> write_sticker_sequences_in(const fs::path& library, const std::vector<ExportSticker>& stickers,
                                                    double export_start, double length) {
    const std::int64_t length_ms = std::max<std::int64_t>(round_ms(length), 0);
    std::vector<ShownSticker> shown;
    for (const ExportSticker& s : stickers) {
        // For an export from 10 s to 15 s, a sticker from 8 s to 12 s gets start 0, end 2000 and
        // 2000 ms already played.
        const double a = s.start - export_start, b = s.end - export_start;
        if (!std::isfinite(a) || !std::isfinite(b)) continue;
        const std::int64_t start_ms = round_ms(std::max(a, 0.0));
        // The cap is applied before rounding, so a huge but finite end time cannot overflow the
        // integer.
        const std::int64_t end_ms = std::llround(std::min(std::max(b, 0.0) * 1000.0, double(length_ms)));
        // This also drops stickers that lie wholly before or after the range, since their clipped
        // end is not past their start.
        if (end_ms < start_ms + kMinShownMs) continue;
        shown.push_back(ShownSticker{&s, start_ms, end_ms, std::max<std::int64_t>(round_ms(export_start - s.start), 0)});
    }
    StickerSequences out;
    if (shown.empty()) return out;

    std::vector<LoadedSticker> loaded;
    // Loading comes before the folder is made, so a missing sticker leaves nothing to clean up.
    // `loaded[i]` belongs to `shown[i]`.
    for (const ShownSticker& s : shown) {
        VANTLE_ASSIGN_OR_RETURN(LoadedSticker l, load_export_sticker(s.request->id, library));
        loaded.push_back(std::move(l));
    }
    auto folder = make_work_folder("vantle-stickers");
    if (!folder.ok()) return Err("stickers tmp: " + folder.error());

    // An early return inside the lambda leaves only the lambda, so every write failure reaches the
    // one cleanup below.
    auto written = [&]() -> Status {
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const LoadedSticker& l = loaded[i];
            const std::string blank_name = fmt::format("blank{}.png", i);
            // The blank has the sticker's own size, so the picture size stays the same throughout
            // its sequence.
            const image::Image blank = image::blank_image(l.meta.w, l.meta.h, 4);
            VANTLE_TRY(image::write_rgba_png(l.meta.w, l.meta.h, blank.pixels.data(), *folder / blank_name));
            const fs::path list = *folder / fmt::format("sticker{}.txt", i);
            VANTLE_TRY(write_new_file(
                list, sticker_list_text(l, shown[i].start_ms, shown[i].end_ms, shown[i].elapsed_ms, blank_name)));
            out.files.push_back(StickerSequenceFile{list, shown[i].request->anchor_x, shown[i].request->anchor_y,
                                                    shown[i].request->height_pct});
        }
        return Ok();
    }();
    if (!written.ok()) {
        std::error_code ec;
        fs::remove_all(*folder, ec);
        return Err("stickers tmp: " + written.error());
    }
    out.folder = *folder;
    return out;
}

}  // namespace vantle::editing
