// The arguments of `export_trimmed_clip`: every top-level key of the request read into
// an `ExportRequest` on the command thread, so a bad request is answered at once and
// no work starts. Pictures arrive as standard Base64 PNG text; their sizes are bounded
// before anything is decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "editing/export_layers.h"
#include "editing/sticker_sequences.h"
#include "json/reader.h"
#include "library/cam_meta.h"
#include "util/result.h"

namespace vantle::editing {

// Fractions of the picture, origin top left.
struct ExportCrop {
    double x = 0;
    double y = 0;
    double w = 1;
    double h = 1;
    friend bool operator==(const ExportCrop&, const ExportCrop&) = default;
};

enum class ReframeLayout : std::uint8_t { Fill = 0, Blur = 1, CamTop = 2, CamBottom = 3 };

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Backdrop {
    enum class Kind : std::uint8_t { Blur, Colour, Image } kind = Kind::Blur;
    Rgb from;
    Rgb to;
    friend bool operator==(const Backdrop&, const Backdrop&) = default;
};

struct Reframe {
    ReframeLayout layout = ReframeLayout::Fill;
    float anchor_x = 0.5f;
    Backdrop backdrop;
    friend bool operator==(const Reframe&, const Reframe&) = default;
};

struct ExportEdits {
    std::optional<bool> brand;
    std::optional<CamPlacement> cam;
    std::optional<ExportCaptions> captions;
    std::optional<ExportCrop> crop;
    std::optional<std::uint64_t> max_bytes;
    std::optional<Reframe> reframe;
    std::vector<ExportSticker> stickers;
    std::vector<ExportText> texts;
    std::vector<std::pair<double, double>> cuts;
};

struct ExportRequest {
    double start = 0;
    double end = 0;
    std::string source_path;
    std::optional<std::string> new_title;
    std::optional<float> speed;
    std::optional<std::vector<double>> bookmarks;
    std::optional<std::string> overlay_sequence;
    std::optional<float> game_volume;
    std::optional<float> desktop_volume;
    std::optional<float> mic_volume;
    BrandChoices brand_choices;
    ExportEdits edits;
};

// Limits of the pictures a request may carry.
inline constexpr std::size_t kMaxTexts = 3;
inline constexpr std::size_t kMaxTextBase64 = 546'144;
inline constexpr std::size_t kMaxTextPng = 409'600;
inline constexpr std::size_t kMaxCaptionLines = 400;
inline constexpr std::size_t kMaxCaptionBase64 = 273'076;
inline constexpr std::size_t kMaxCaptionsBase64Total = 25'165'824;
inline constexpr std::size_t kMaxCaptionPng = 204'800;
inline constexpr std::uint32_t kMaxPictureSide = 2048;
inline constexpr std::size_t kMaxStickers = 8;

// The whole `export_trimmed_clip` request; the first failing check's text.
Result<ExportRequest> parse_export_request(const json::Json& request);

// Never fails: a malformed choice is simply absent.
BrandChoices deserialize_brand_choices(const json::Json& request);

Result<std::vector<ExportText>> parse_export_texts(const json::Json& value);
Result<std::optional<ExportCaptions>> parse_export_captions(const json::Json& value);
Result<std::vector<ExportSticker>> parse_export_stickers(const json::Json& value);
// The `crop` value: null gives none.
Result<std::optional<ExportCrop>> parse_export_crop(const json::Json& value);
// The `reframe` value (object or array of up to four); null gives none.
Result<std::optional<Reframe>> parse_reframe(const json::Json& value);
// The `cam` value, normalised; null gives none.
Result<std::optional<CamPlacement>> parse_export_cam(const json::Json& value);
// "#rrggbb" under `key`.
Result<Rgb> parse_export_colour(const json::Json& backdrop, std::string_view key);

// The cut ranges of a `cuts` value (pairs of numbers; other items skipped).
std::vector<std::pair<double, double>> read_cut_ranges(const json::Json& value);

// "Invalid trim range." (a bound not finite, or end not after start), "Trim range is
// too short." (under 0.1 s): the range every edited copy is cut to.
Status check_trim_range(double start_seconds, double end_seconds);

// A track's volume in an edited copy: 1.0 unless given and finite; then held to 0..4.
float bounded_volume(std::optional<float> v);

}  // namespace vantle::editing
