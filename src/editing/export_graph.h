// The texts of an export's encoder command: the picture chains of landscape and
// vertical layouts, the picture layers laid over them, the timing and tempo filters,
// the camera input and the chapters file. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "editing/export_layers.h"
#include "editing/export_request.h"

namespace vantle::editing {

using CutList = std::vector<std::pair<double, double>>;

// A rectangle in pixels (all even where the job made it).
struct PixelRect {
    std::uint32_t x = 0, y = 0, w = 0, h = 0;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// "select='not(between(t,a,b)+...)',setpts='(T-STARTT-gte(T,b)*len...)/TB'".
std::string video_select_text(const CutList& cuts_rel);
// "aselect='not(...)',asetpts=N/SR/TB".
std::string audio_select_text(const CutList& cuts_rel);
// The cut filter and then "setpts=PTS/{speed}" when the speed changed; empty when
// neither applies.
std::string timing_chain(const CutList& cuts_rel, float speed_eff, bool speed_changed);
// atempo steps of at most 2 and at least 0.5 whose product is the speed.
std::string tempo_chain(float speed_eff);

// Even, halves away from zero, at least 2 where said: the helpers of the sizes below.
std::uint32_t even(std::uint32_t v);
std::int64_t round_half_away(double v);

// Landscape crop and height cap; empty when neither applies.
std::string landscape_filters(const std::optional<PixelRect>& crop, std::optional<std::uint32_t> height_cap,
                              std::optional<std::pair<std::uint32_t, std::uint32_t>> picture);
std::string plain_video_chain(const std::string& filters, const std::string& label);

struct VerticalGeometry {
    std::uint32_t width = 1080;
    std::uint32_t height = 1920;
};
// 1080x1920, or the height cap's width with 16:9 height.
VerticalGeometry vertical_geometry(std::optional<std::uint32_t> height_cap);
// The camera panel height of the cam_top / cam_bottom layouts.
std::uint32_t camera_panel_height(std::uint32_t H);

std::string vertical_background_chain(std::uint32_t W, std::uint32_t H, std::optional<int> backdrop_input);
std::string vertical_fill_chain(ReframeLayout layout, float anchor_x, std::uint32_t W, std::uint32_t H,
                                std::optional<std::pair<std::uint32_t, std::uint32_t>> picture,
                                std::optional<int> backdrop_input, const std::string& label);
std::string vertical_camera_chain(ReframeLayout layout, std::uint32_t W, std::uint32_t H,
                                  std::optional<int> backdrop_input, int camera_input,
                                  const std::optional<PixelRect>& face, std::uint32_t cam_w, std::uint32_t cam_h,
                                  bool mirror, const std::string& label);

// The graph of the layers over the base chain ("[vout]" at the end) and the input
// arguments of the layers; none without layers and base chain.
struct OverlayGraph {
    std::string graph;
    std::vector<std::vector<std::string>> inputs;
};
std::optional<OverlayGraph> build_overlay_graph(const std::vector<ExportOverlay>& layers, int first_input,
                                                std::uint32_t H, const std::string& base_chain);

// The camera recording as an input starting at the export's `start`.
std::vector<std::string> camera_input_args(const std::string& cam_path, std::int64_t offset_ms, double start);

// The camera box over a W x H picture at `scale` percent of the height.
struct CameraBox {
    std::uint32_t width = 2;
    std::uint32_t height = 2;
};
CameraBox place_camera(std::uint32_t W, std::uint32_t H, std::uint32_t scale, std::uint32_t cam_w,
                       std::uint32_t cam_h);
// The rounded-corner mask (8-bit gray, w x h).
std::vector<std::uint8_t> camera_mask_pixels(std::uint32_t w, std::uint32_t h);

// The FFMETADATA text of the bookmarks mapped into the output; none when no
// bookmark survives.
std::optional<std::string> chapters_text(const std::vector<double>& bookmarks, double start, double length,
                                         const CutList& cuts_rel, float speed_eff, double out_seconds);

// A face found in the camera recording, fractions of the picture from the top left.
struct FaceEstimate {
    double cx = 0, cy = 0, w = 0, h = 0;
};
// The camera crop (x, y, w, h in camera pixels) for a W x t panel.
PixelRect face_crop_rect(const FaceEstimate& face, std::uint32_t W, std::uint32_t t, std::uint32_t cam_w,
                         std::uint32_t cam_h);

}  // namespace vantle::editing
