// The picture layers an export burns into the video, and the name of the edited copy.
//
// Every picture reaches the daemon already drawn (PNG data in the request, or files
// prepared earlier in the work folder); this module only writes them where the
// encoder program can read them and describes where each one goes. The final list is,
// from the bottom up: input overlay, watermark, stickers, texts, captions, brand mark
// (the camera, when the export shows it, is put beneath all of them by the job).
//
// Every temporary file and folder lives in the private work folder (`work_dir()`),
// under a fresh "vantle-...-<pid>-<ns>" name, created exclusively.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "editing/sticker_sequences.h"
#include "settings/record.h"
#include "util/result.h"

namespace vantle::editing {

// ---- The layer record -------------------------------------------------------------

enum class OverlayKind : std::uint8_t { Image, InputOverlay, CaptionSequence, StickerSequence, Camera };

// One picture layer over the video. `path` is a PNG (Image), an ffconcat list
// (InputOverlay, CaptionSequence, StickerSequence) or the camera recording (Camera).
struct ExportOverlay {
    OverlayKind kind = OverlayKind::Image;
    std::string path;
    float size_pct = 0;                               // Image and the two sequences
    std::optional<std::uint32_t> reference_height;    // InputOverlay: the height it was drawn for
    std::uint32_t box_width = 0;                      // Camera: even box size in pixels
    std::uint32_t box_height = 0;
    bool mirror = false;                              // Camera
    std::optional<std::string> mask_path;             // Camera: rounded-corner mask (gray PNG)
    std::vector<std::string> camera_args;             // Camera: the input arguments of the recording
    float anchor_x = 0;
    float anchor_y = 0;
    float opacity = 1.0f;
    friend bool operator==(const ExportOverlay&, const ExportOverlay&) = default;
};

// Not finite → 1.0, below 0 → 0, above 1 → 1.0; every anchor of every layer passes it.
float clamp_anchor(float value);

// ---- The request's choices that the layers read -----------------------------------

struct WatermarkChoice {
    bool enabled = false;
    float anchor_x = 0;
    float anchor_y = 0;
    std::uint32_t scale = 0;
    std::uint32_t opacity = 0;
};

struct OverlayChoice {
    float anchor_x = 0;
    float anchor_y = 0;
};

struct BrandChoices {
    std::optional<bool> burn_in;
    std::optional<WatermarkChoice> watermark;
    std::optional<OverlayChoice> overlay;
};

struct ExportText {
    std::string png;  // the decoded PNG file
    float anchor_x = 0.5f;
    float anchor_y = 0.88f;
    float height_pct = 7;
};

struct CaptionLine {
    std::string png;
    double start = 0;
    double end = 0;
};

struct ExportCaptions {
    std::vector<CaptionLine> lines;  // sorted by start
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float anchor_x = 0.5f;
    float anchor_y = 0.78f;
    float height_pct = 8;
};

// ---- Builders ---------------------------------------------------------------------

// The request's `overlay_sequence`: accepted only as "overlay-frames.txt" directly in a
// "vantle-overlay-..." folder directly inside the work folder (after every link is
// resolved). The canonical path, or "Overlay sequence no longer exists." / "Invalid
// overlay sequence path.".
Result<std::string> validate_overlay_sequence_path(std::string_view path);
// The same against a given work folder.
Result<std::string> validate_overlay_sequence_path_in(std::string_view path, const std::filesystem::path& work);

// The input-overlay layer (when a sequence is given and burning it in is wanted) and
// the watermark layer (when enabled and its file is a regular file), in this order.
std::vector<ExportOverlay> build_export_overlays(const Settings& settings,
                                                 const std::optional<std::string>& overlay_sequence,
                                                 const BrandChoices& choices);

// A copy fitted to a vertical export: input overlays drawn for 1920, and the brand
// mark appended when `brand` and a picture is given. Landscape: unchanged.
std::vector<ExportOverlay> export_overlays_with_brand(const std::vector<ExportOverlay>& layers, bool vertical,
                                                      bool brand, const std::optional<std::string>& brand_png);

// The built-in 600x156 brand mark.
std::string_view brand_png_bytes();
// Writes it into "vantle-brand-<pid>-<ns>.png" of the work folder; "brand tmp: {}".
Result<std::string> write_brand_png_temp();

// Writes each text picture into "vantle-text-<pid>-<ns>-<i>.png"; "text tmp: {}"
// (earlier files of the call removed).
Result<std::vector<std::string>> write_text_png_temp(const std::vector<ExportText>& texts);

std::vector<ExportOverlay> overlay_items_from_images(const std::vector<ExportText>& texts,
                                                     const std::vector<std::string>& paths);

struct CaptionCue {
    std::uint64_t index = 0;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    friend bool operator==(const CaptionCue&, const CaptionCue&) = default;
};

// The lines shown at least 20 ms in [start, start + length), never overlapping.
std::vector<CaptionCue> select_caption_cues(const std::vector<CaptionLine>& lines, double start, double length);

struct CaptionSequenceFiles {
    std::filesystem::path folder;
    std::filesystem::path list;
};

// c0000.png..., blank.png and captions.txt in a "vantle-captions-<pid>-<ns>" folder;
// none when no cue shows; "captions tmp: {}" (the folder removed).
Result<std::optional<CaptionSequenceFiles>> write_caption_sequence(const ExportCaptions& captions, double start,
                                                                   double length);
// The ffconcat text of the cues (blank before, between and after them).
std::string caption_list_text(const std::vector<CaptionCue>& cues);

std::vector<ExportOverlay> overlay_items_from_sequences(const std::vector<StickerSequenceFile>& files);

// base + extra, then fitted with the brand picture.
std::vector<ExportOverlay> assemble_export_overlays(const std::vector<ExportOverlay>& base,
                                                    const std::vector<ExportOverlay>& extra, bool vertical,
                                                    bool brand, const std::optional<std::string>& brand_png);

// ---- Names and sidecars -----------------------------------------------------------

// "<stem> (trim).<ext>", else "<stem> (trim N).<ext>" for N = 2..1000, else with the
// Unix seconds; the stem loses one trim suffix first. Only the file name.
std::string trim_output_name(const std::filesystem::path& clip, const std::filesystem::path& folder,
                             std::string_view extension);

// True only when the file is a JSON object whose "watermark_burned_in" is true.
bool read_watermark_burned_in(const std::filesystem::path& inputs_json);

// ---- Clean-up guards --------------------------------------------------------------

// Removes the folder with everything in it when it ends (errors ignored).
class TempDirGuard {
public:
    TempDirGuard() = default;
    explicit TempDirGuard(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}
    TempDirGuard(TempDirGuard&& o) noexcept : dir_(std::exchange(o.dir_, std::nullopt)) {}
    TempDirGuard& operator=(TempDirGuard&&) = delete;
    ~TempDirGuard();
    void reset(std::optional<std::filesystem::path> dir);

private:
    std::optional<std::filesystem::path> dir_;
};

// Removes each file when it ends (errors ignored).
class TempFilesGuard {
public:
    TempFilesGuard() = default;
    explicit TempFilesGuard(std::vector<std::string> files) : files_(std::move(files)) {}
    TempFilesGuard(TempFilesGuard&& o) noexcept : files_(std::move(o.files_)) { o.files_.clear(); }
    TempFilesGuard& operator=(TempFilesGuard&&) = delete;
    ~TempFilesGuard();
    void add(std::string file) { files_.push_back(std::move(file)); }

private:
    std::vector<std::string> files_;
};

// "<prefix>-<pid>-<ns>" + suffix: a fresh temporary name (the caller creates it
// exclusively).
std::string temp_name(std::string_view prefix, std::string_view suffix);

}  // namespace vantle::editing
