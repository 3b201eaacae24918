/*
 * Writes the pictures of an export as temporary files in the work folder and describes each one as
 * an ExportOverlay for the job to burn in. The order of the returned vectors is the stacking
 * order: build_export_overlays starts it with the input overlay and the watermark, the
 * overlay_items functions turn written files into further layers, and assemble_export_overlays
 * joins both and may put the brand mark on top. Captions take a longer way, from lines to cues in
 * whole milliseconds to one concat list with a picture per cue. Writers clean up after their own
 * failure, but after success the files belong to the caller, who can hand them to the guards at
 * the end. Naming the edited copy is separate and only looks at the target folder.
 */
#include "editing/export_layers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/folders.h"
#include "image/image.h"
#include "image/png.h"
#include "json/reader.h"
#include "library/clip_paths.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"

namespace vantle::editing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOverlayListName = "overlay-frames.txt";
// The last hyphen belongs to the prefix, and the check below asks for a longer name, so a folder
// called just "vantle-overlay-" is refused.
constexpr std::string_view kOverlayFolderPrefix = "vantle-overlay-";
constexpr std::uint32_t kVerticalReferenceHeight = 1920;

// A clock set before 1970 gives 0 instead of a negative number, which would put a second hyphen
// into the file names built from it.
std::int64_t wall_ns() {
    const auto since = now_wall().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
}

// Milliseconds of a time in seconds: nearest, halves away from zero, at least 0.
std::uint64_t layer_ms(double seconds) {
    const double ms = std::round(seconds * 1000.0);
    // Written as a negated comparison so that NaN also ends here as 0; a time of -0.2 s gives -200
    // and becomes 0 too.
    if (!(ms > 0)) return 0;
    // Just below 2^64, since converting a double that does not fit the integer type is undefined
    // behaviour.
    if (ms >= 1.8e19) return UINT64_MAX;
    return static_cast<std::uint64_t>(ms);
}

// Centred and close to the bottom edge: anchors run from 0 at the left or top to 1 at the right or
// bottom, as the corner cases in build_export_overlays show.
ExportOverlay brand_layer(const std::string& path) {
    ExportOverlay o;
    o.kind = OverlayKind::Image;
    o.path = path;
    o.size_pct = 3.0f;
    o.anchor_x = 0.5f;
    o.anchor_y = 0.97f;
    o.opacity = 0.85f;
    return o;
}

// Follows links, so a link to a regular file passes. A missing or unreachable path counts as not
// regular.
bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

float clamp_anchor(float value) {
    // Must come first: NaN fails both comparisons below and would be returned as it is. Negative
    // infinity also gives 1.0 here, not 0.
    if (!std::isfinite(value)) return 1.0f;
    if (value < 0) return 0.0f;
    if (value > 1) return 1.0f;
    return value;
}

// The process id separates running processes and the clock reading separates calls within one. Two
// calls could still read the same nanosecond, which is why the caller has to create the file
// exclusively.
std::string temp_name(std::string_view prefix, std::string_view suffix) {
    return fmt::format("{}-{}-{}{}", prefix, ::getpid(), wall_ns(), suffix);
}

// ---- Overlay sequence --------------------------------------------------------------

Result<std::string> validate_overlay_sequence_path_in(std::string_view path, const fs::path& work) {
    std::error_code ec;
    // Resolves links and ".." and fails when the path does not exist, so the tests below judge the
    // real target and not the spelling in the request.
    const fs::path canonical = fs::canonical(fs::path(path), ec);
    if (ec) return Err("Overlay sequence no longer exists.");
    // The work folder is resolved as well; otherwise a work folder reached through a link would
    // never equal the resolved parent. With the work folder /w,
    // /w/vantle-overlay-7/overlay-frames.txt passes, while
    // /w/a/vantle-overlay-7/overlay-frames.txt fails because the folder's parent is /w/a.
    const fs::path work_canonical = fs::canonical(work, ec);
    if (ec) return Err(ec.message());
    const fs::path folder = canonical.parent_path();
    const std::string folder_name = folder.filename().string();
    // Directly inside the work folder, never deeper: the export deletes this folder
    // when it ends and feeds its list to the concat reader.
    if (canonical.filename() != kOverlayListName || folder.parent_path() != work_canonical ||
        folder_name.size() <= kOverlayFolderPrefix.size() || !folder_name.starts_with(kOverlayFolderPrefix))
        return Err("Invalid overlay sequence path.");
    if (!is_regular_file(canonical.string())) return Err("Invalid overlay sequence path.");
    return canonical.string();
}

Result<std::string> validate_overlay_sequence_path(std::string_view path) {
    std::error_code ec;
    // Asked before work_dir() so that a vanished sequence gets its own sentence even when the work
    // folder can't be had.
    if (!fs::exists(fs::path(path), ec)) return Err("Overlay sequence no longer exists.");
    VANTLE_ASSIGN_OR_RETURN(fs::path work, work_dir());
    return validate_overlay_sequence_path_in(path, work);
}

// ---- Layers ------------------------------------------------------------------------

std::vector<ExportOverlay> build_export_overlays(const Settings& settings,
                                                 const std::optional<std::string>& overlay_sequence,
                                                 const BrandChoices& choices) {
    std::vector<ExportOverlay> out;
    if (overlay_sequence) {
        // An explicit false in the request beats a true setting; the setting counts only when the
        // request says nothing.
        const bool wanted = choices.burn_in ? *choices.burn_in : settings.burn_in_overlays;
        if (wanted) {
            ExportOverlay o;
            o.kind = OverlayKind::InputOverlay;
            o.path = *overlay_sequence;
            if (choices.overlay) {
                o.anchor_x = clamp_anchor(choices.overlay->anchor_x);
                o.anchor_y = clamp_anchor(choices.overlay->anchor_y);
            } else {
                switch (settings.input_overlay_position) {
                    case Corner::TopLeft: o.anchor_x = 0, o.anchor_y = 0; break;
                    case Corner::TopRight: o.anchor_x = 1, o.anchor_y = 0; break;
                    case Corner::BottomLeft: o.anchor_x = 0, o.anchor_y = 1; break;
                    case Corner::BottomRight: o.anchor_x = 1, o.anchor_y = 1; break;
                }
            }
            out.push_back(std::move(o));
        }
    }
    // The request's watermark replaces the stored one as a whole, with no mixing field by field.
    // Only the picture's path comes from the settings in both cases.
    const WatermarkChoice w = choices.watermark
                                  ? *choices.watermark
                                  : WatermarkChoice{settings.watermark_enabled, settings.watermark_anchor_x,
                                                    settings.watermark_anchor_y, settings.watermark_scale,
                                                    settings.watermark_opacity};
    if (w.enabled && !settings.watermark_path.empty() && is_regular_file(settings.watermark_path)) {
        ExportOverlay o;
        o.kind = OverlayKind::Image;
        o.path = settings.watermark_path;
        // Percent, held to 2..60: a scale of 100 becomes 60 and 0 becomes 2.
        o.size_pct = static_cast<float>(std::clamp<std::uint32_t>(w.scale, 2, 60));
        o.anchor_x = clamp_anchor(w.anchor_x);
        o.anchor_y = clamp_anchor(w.anchor_y);
        // Whole percent to a fraction: 85 gives 0.85, and 250 is cut to 100 and gives 1.0.
        o.opacity = static_cast<float>(std::min<std::uint32_t>(w.opacity, 100)) / 100.0f;
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<ExportOverlay> export_overlays_with_brand(const std::vector<ExportOverlay>& layers, bool vertical,
                                                      bool brand, const std::optional<std::string>& brand_png) {
    std::vector<ExportOverlay> out = layers;
    if (!vertical) return out;
    for (ExportOverlay& o : out)
        if (o.kind == OverlayKind::InputOverlay) o.reference_height = kVerticalReferenceHeight;
    // Appended last so that it lies above the other layers. Calling this again on its own result
    // with a brand picture would add a second mark.
    if (brand && brand_png) out.push_back(brand_layer(*brand_png));
    return out;
}

Result<std::string> write_brand_png_temp() {
    auto work = work_dir();
    if (!work.ok()) return Err("brand tmp: " + work.error());
    const fs::path path = *work / temp_name("vantle-brand", ".png");
    auto written = write_new_file(path, brand_png_bytes());
    if (!written.ok()) return Err("brand tmp: " + written.error());
    return path.string();
}

Result<std::vector<std::string>> write_text_png_temp(const std::vector<ExportText>& texts) {
    std::vector<std::string> paths;
    // Returns before the work folder is asked for, so an export without texts can't fail on it.
    if (texts.empty()) return paths;
    auto work = work_dir();
    if (!work.ok()) return Err("text tmp: " + work.error());
    // One stamp serves the whole call and the index keeps the names apart. paths[i] belongs to
    // texts[i], which overlay_items_from_images relies on.
    const std::int64_t stamp = wall_ns();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const fs::path path = *work / fmt::format("vantle-text-{}-{}-{}.png", ::getpid(), stamp, i);
        auto written = write_new_file(path, texts[i].png);
        if (!written.ok()) {
            std::error_code ec;
            // A file that exists but was not created by us is not ours to remove.
            if (written.error() != errno_text(EEXIST)) fs::remove(path, ec);
            for (const std::string& p : paths) fs::remove(p, ec);
            return Err("text tmp: " + written.error());
        }
        paths.push_back(path.string());
    }
    return paths;
}

std::vector<ExportOverlay> overlay_items_from_images(const std::vector<ExportText>& texts,
                                                     const std::vector<std::string>& paths) {
    std::vector<ExportOverlay> out;
    // Pairs by position and stops at the shorter list, so neither vector is read past its end.
    const std::size_t n = std::min(texts.size(), paths.size());
    for (std::size_t i = 0; i < n; ++i) {
        ExportOverlay o;
        o.kind = OverlayKind::Image;
        o.path = paths[i];
        o.size_pct = texts[i].height_pct;
        o.anchor_x = clamp_anchor(texts[i].anchor_x);
        o.anchor_y = clamp_anchor(texts[i].anchor_y);
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<CaptionCue> select_caption_cues(const std::vector<CaptionLine>& lines, double start, double length) {
    const std::uint64_t length_ms = layer_ms(length);
    std::vector<std::size_t> order(lines.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts positions and not the lines, because a cue's index must still find its picture in the
    // caller's list. strong_order ranks NaN as well, so the comparison stays a valid ordering even
    // before such lines are dropped below.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::strong_order(lines[a].start, lines[b].start) < 0;
    });
    std::vector<CaptionCue> cues;
    std::uint64_t last_end = 0;
    for (std::size_t i : order) {
        const double rel_start = lines[i].start - start;
        const double rel_end = lines[i].end - start;
        if (!std::isfinite(rel_start) || !std::isfinite(rel_end)) continue;
        const std::uint64_t end_ms = std::min(layer_ms(rel_end), length_ms);
        std::uint64_t start_ms = layer_ms(std::max(rel_start, 0.0));
        start_ms = std::max(start_ms, last_end);
        // Also drops lines that ended before the clip, whose end is 0. A dropped line leaves
        // last_end alone, so it takes no time from the next one.
        if (end_ms < start_ms + 20) continue;
        cues.push_back(CaptionCue{i, start_ms, end_ms});
        last_end = end_ms;
    }
    return cues;
}

// Durations are relative, so each gap needs its own blank entry to keep later cues on time. Cues
// at 0-2000, 2000-4000 and 4500-5000 ms give captions of 2.000 and 2.000, a blank of 0.500 and a
// caption of 0.500. The cues must be sorted and free of overlap, or the unsigned subtractions
// would wrap.
std::string caption_list_text(const std::vector<CaptionCue>& cues) {
    std::string out = "ffconcat version 1.0\n";
    std::uint64_t t = 0;
    auto entry = [&](const std::string& name, std::uint64_t ms) {
        out += fmt::format("file '{}'\nduration {:.3f}\n", name, static_cast<double>(ms) / 1000.0);
    };
    for (const CaptionCue& c : cues) {
        if (t < c.start_ms) entry("blank.png", c.start_ms - t);
        // The name must match the one write_caption_sequence gives the picture. It is relative
        // because the list lies in the same folder.
        entry(fmt::format("c{:04}.png", c.index), c.end_ms - c.start_ms);
        t = c.end_ms;
    }
    out += "file 'blank.png'\n";
    return out;
}

Result<std::optional<CaptionSequenceFiles>> write_caption_sequence(const ExportCaptions& captions, double start,
                                                                   double length) {
    const std::vector<CaptionCue> cues = select_caption_cues(captions.lines, start, length);
    if (cues.empty()) return std::optional<CaptionSequenceFiles>();
    auto folder = make_work_folder("vantle-captions");
    if (!folder.ok()) return Err("captions tmp: " + folder.error());
    // The lambda gives the early returns of VANTLE_TRY one place to land, so a failure at any step
    // reaches the single clean-up below. Only pictures that have a cue are written.
    auto written = [&]() -> Status {
        for (const CaptionCue& c : cues)
            VANTLE_TRY(write_new_file(*folder / fmt::format("c{:04}.png", c.index), captions.lines[c.index].png));
        // Drawn at the captions' own size so that the pictures in the list do not change size
        // between a caption and a gap.
        const image::Image blank = image::blank_image(captions.width, captions.height, 4);
        VANTLE_TRY(image::write_rgba_png(captions.width, captions.height, blank.pixels.data(), *folder / "blank.png"));
        VANTLE_TRY(write_new_file(*folder / "captions.txt", caption_list_text(cues)));
        return Ok();
    }();
    if (!written.ok()) {
        std::error_code ec;
        fs::remove_all(*folder, ec);
        return Err("captions tmp: " + written.error());
    }
    return std::optional<CaptionSequenceFiles>(CaptionSequenceFiles{*folder, *folder / "captions.txt"});
}

std::vector<ExportOverlay> overlay_items_from_sequences(const std::vector<StickerSequenceFile>& files) {
    std::vector<ExportOverlay> out;
    for (const StickerSequenceFile& f : files) {
        ExportOverlay o;
        o.kind = OverlayKind::StickerSequence;
        o.path = f.list.string();
        o.size_pct = f.size_pct;
        o.anchor_x = clamp_anchor(f.anchor_x);
        o.anchor_y = clamp_anchor(f.anchor_y);
        out.push_back(std::move(o));
    }
    return out;
}

// The extra layers go above the base, and the brand mark above both. The base must not carry the
// mark yet.
std::vector<ExportOverlay> assemble_export_overlays(const std::vector<ExportOverlay>& base,
                                                    const std::vector<ExportOverlay>& extra, bool vertical,
                                                    bool brand, const std::optional<std::string>& brand_png) {
    std::vector<ExportOverlay> all = base;
    all.insert(all.end(), extra.begin(), extra.end());
    // `base` was already fitted; fitting again only sets the same reference height.
    return export_overlays_with_brand(all, vertical, brand, brand_png);
}

// ---- Names and sidecars ------------------------------------------------------------

std::string trim_output_name(const fs::path& clip, const fs::path& folder, std::string_view extension) {
    std::string stem = "clip";
    if (clip.has_filename()) {
        const std::string name = clip.filename().string();
        const std::size_t dot = name.rfind('.');
        // ".mp4" and ".." keep their whole name as the stem.
        stem = (dot == std::string::npos || dot == 0 || name == "..") ? name : name.substr(0, dot);
        if (stem.empty()) stem = "clip";
    }
    stem = std::string(strip_trim_suffix(stem));
    auto free = [&](const std::string& name) {
        struct stat st {};
        // lstat does not follow links, so a link whose target is gone still occupies its name.
        return ::lstat((folder / name).c_str(), &st) != 0;
    };
    std::string name = fmt::format("{} (trim).{}", stem, extension);
    if (free(name)) return name;
    for (int n = 2; n <= 1000; ++n) {
        name = fmt::format("{} (trim {}).{}", stem, n, extension);
        if (free(name)) return name;
    }
    // time() reports failure as -1, which becomes 0 here.
    const std::time_t secs = std::max<std::time_t>(std::time(nullptr), 0);
    return fmt::format("{} (trim {}).{}", stem, static_cast<long long>(secs), extension);
}

// An unreadable file, broken JSON, a missing key and a value such as 1 or "true" all count as
// false. The size limit passed on is 64 MiB.
bool read_watermark_burned_in(const fs::path& inputs_json) {
    auto text = read_small_file(inputs_json, 64u << 20);
    if (!text.ok()) return false;
    auto doc = json::parse_json(*text);
    if (!doc.ok() || !doc->is_object()) return false;
    auto it = doc->find("watermark_burned_in");
    return it != doc->end() && it->is_boolean() && it->get<bool>();
}

// ---- Guards --------------------------------------------------------------------------

TempDirGuard::~TempDirGuard() { reset(std::nullopt); }

// The old folder is deleted before the new one is taken over, so the folder already held must not
// be passed in again. With nullopt it only deletes.
void TempDirGuard::reset(std::optional<fs::path> dir) {
    if (dir_) {
        std::error_code ec;
        fs::remove_all(*dir_, ec);
    }
    dir_ = std::move(dir);
}

// One failed removal does not stop the others, and a file that is already gone is no error for
// fs::remove.
TempFilesGuard::~TempFilesGuard() {
    std::error_code ec;
    for (const std::string& f : files_) fs::remove(f, ec);
}

}  // namespace vantle::editing
