// The webcam record of a clip, `<stem>.cam.json` (`CamMeta`), beside the webcam
// recording `<stem>.cam.mp4`, and the overlay placement it carries (`CamPlacement`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "util/result.h"

namespace vantle {

struct CamPlacement {
    bool show = false;
    float anchor_x = 1.0f;
    float anchor_y = 1.0f;
    std::uint32_t scale = 24;
    bool mirror = false;
    std::string shape = "rounded";
    friend bool operator==(const CamPlacement&, const CamPlacement&) = default;
};

struct CamMeta {
    std::uint32_t v = 1;
    std::int64_t offset_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string device;
    std::optional<CamPlacement> placement;
    friend bool operator==(const CamMeta&, const CamMeta&) = default;
};

// Typed readers (object or array-of-values form; unknown keys ignored, repeated keys
// refused). "struct CamPlacement": every field optional with its default.
// "struct CamMeta": `v`, `offset_ms`, `width`, `height` required; `placement` null
// gives none.
Result<CamPlacement> read_cam_placement(json::JsonIn& in);
Result<CamMeta> read_cam_meta_record(json::JsonIn& in);

// The record of a clip; none when `<stem>.cam.json` is missing, unreadable or not a
// `CamMeta` (nothing but white space may follow it), or when `<stem>.cam.mp4` is not a
// regular file. Never says why.
std::optional<CamMeta> read_cam_meta(const std::filesystem::path& clip);

// Pretty JSON (2-space indent, no final line break), keys in field order; anchors as
// the shortest text that reads back as the same single-precision value, null when not
// finite; a missing placement as null.
std::string serialize_cam_meta(const CamMeta& meta);
// Writes the record over `<stem>.cam.json` in place (no temporary file).
Status write_cam_meta(const std::filesystem::path& clip, const CamMeta& meta);

// Anchors below 0 become 0, above 1 or not finite 1.0; scale clamped to 5..60; a
// shape other than "rect" or "rounded" becomes "rounded".
CamPlacement normalize_camera_layout(CamPlacement p);

// A placement from a request value (object or array); null or any other type fails
// with the reader's message.
Result<CamPlacement> parse_cam_placement(const json::Json& value);
// {show, anchor_x, anchor_y, scale, mirror, shape}; anchors as the double value of the
// single-precision number.
json::Json cam_placement_json(const CamPlacement& p);

}  // namespace vantle
