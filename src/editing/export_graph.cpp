/*
 * Composes FFmpeg filter graphs and input arguments from sizes, cut lists and layer descriptions,
 * and computes the camera box, mask and crop that go with them. Chains are joined by pad labels: a
 * background chain reads [bgi] and leaves [bgb] for the vertical chain around it, and
 * build_overlay_graph continues from a base chain labelled [rf] and finishes at [vout]. Input
 * numbers written into a graph must match the order in which the caller adds the inputs. Nothing
 * is kept between calls.
 */
#include "editing/export_graph.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace vantle::editing {

namespace {

std::string join_with(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// Adds one between() term per cut; the sum is nonzero inside a cut, so not() around it keeps the
// frames outside.
std::string cut_condition(const CutList& cuts_rel) {
    std::vector<std::string> parts;
    for (const auto& [a, b] : cuts_rel) parts.push_back(fmt::format("between(t,{:.3f},{:.3f})", a, b));
    return join_with(parts, "+");
}

std::uint32_t margin_of(std::uint32_t H) {
    return static_cast<std::uint32_t>(std::max<std::int64_t>(round_half_away(0.013 * H), 8));
}

// Converting a NaN or out-of-range double to an integer is undefined, so NaN becomes 0 and large
// values stop at the maximum.
std::uint32_t floor_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(std::floor(v));
}

std::uint32_t round_u32(double v) {
    const std::int64_t r = round_half_away(v);
    if (r <= 0) return 0;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(r, 4294967295));
}

}  // namespace

std::uint32_t even(std::uint32_t v) { return v & ~1u; }

std::int64_t round_half_away(double v) {
    if (!std::isfinite(v)) return 0;
    return static_cast<std::int64_t>(std::round(v));
}

// select leaves gaps in the timestamps, and setpts closes them by subtracting the cuts already
// passed. With cuts 2-3 and 5-7 and a stream starting at 0, the frame at 8 moves to 8 - 1 - 2 = 5.
std::string video_select_text(const CutList& cuts_rel) {
    std::string shift;
    for (const auto& [a, b] : cuts_rel) shift += fmt::format("-gte(T,{:.3f})*{:.3f}", b, b - a);
    return fmt::format("select='not({})',setpts='(T-STARTT{})/TB'", cut_condition(cuts_rel), shift);
}

std::string audio_select_text(const CutList& cuts_rel) {
    return fmt::format("aselect='not({})',asetpts=N/SR/TB", cut_condition(cuts_rel));
}

std::string timing_chain(const CutList& cuts_rel, float speed_eff, bool speed_changed) {
    std::vector<std::string> parts;
    // Cuts come before the speed change because their times are in unscaled seconds.
    if (!cuts_rel.empty()) parts.push_back(video_select_text(cuts_rel));
    if (speed_changed) parts.push_back(fmt::format("setpts=PTS/{:.4f}", speed_eff));
    return join_with(parts, ",");
}

std::string tempo_chain(float speed_eff) {
    std::vector<std::string> parts;
    float s = speed_eff;
    while (s > 2.000001f) {
        parts.emplace_back("atempo=2.0");
        s /= 2.0f;
    }
    while (s < 0.499999f) {
        parts.emplace_back("atempo=0.5");
        s *= 2.0f;
    }
    parts.push_back(fmt::format("atempo={:.4f}", s));
    return join_with(parts, ",");
}

// The cap applies to the shorter side after the crop and does not enlarge: 3840x2160 at 1080 gives
// scale=-2:1080, 1080x1920 at 720 gives scale=720:-2. The -2 keeps the aspect ratio with an even
// size. Without a picture size the cap is skipped.
std::string landscape_filters(const std::optional<PixelRect>& crop, std::optional<std::uint32_t> height_cap,
                              std::optional<std::pair<std::uint32_t, std::uint32_t>> picture) {
    std::vector<std::string> parts;
    if (crop) parts.push_back(fmt::format("crop={}:{}:{}:{}", crop->w, crop->h, crop->x, crop->y));
    if (height_cap && picture) {
        const std::uint32_t w = crop ? crop->w : picture->first;
        const std::uint32_t h = crop ? crop->h : picture->second;
        if (std::min(w, h) > *height_cap)
            parts.push_back(h > w ? fmt::format("scale={}:-2:flags=lanczos", *height_cap)
                                  : fmt::format("scale=-2:{}:flags=lanczos", *height_cap));
    }
    return join_with(parts, ",");
}

std::string plain_video_chain(const std::string& filters, const std::string& label) {
    return fmt::format("[0:v:0]{}[{}]", filters, label);
}

VerticalGeometry vertical_geometry(std::optional<std::uint32_t> height_cap) {
    VerticalGeometry g;
    if (height_cap) g.width = even(std::clamp<std::uint32_t>(*height_cap, 2, 1080));
    g.height = even(round_u32(g.width * 16.0 / 9.0));
    return g;
}

std::uint32_t camera_panel_height(std::uint32_t H) { return even(std::max<std::uint32_t>(round_u32(0.35 * H), 2)); }

std::string vertical_background_chain(std::uint32_t W, std::uint32_t H, std::optional<int> backdrop_input) {
    // The video's corner, stretched to W x H, is a base that carries the video's timing; the
    // opaque backdrop then covers it.
    if (backdrop_input)
        return fmt::format(
            "[bgi]crop=2:2:0:0,scale={0}:{1}[bgz];[{2}:v]scale={0}:{1}:force_original_aspect_ratio=increase:"
            "flags=lanczos:out_range=tv,crop={0}:{1},format=yuv420p[bgm];[bgz][bgm]overlay=0:0[bgb]",
            W, H, *backdrop_input);
    // Blurring at about an eighth of the size is cheaper and looks wider once scaled up: 1080x1920
    // is blurred at 134x240.
    const std::uint32_t sw = W > 23 ? even(W / 8) : 2;
    const std::uint32_t sh = H > 23 ? even(H / 8) : 2;
    return fmt::format(
        "[bgi]scale={0}:{1}:force_original_aspect_ratio=increase,crop={0}:{1},scale={2}:{3},boxblur=4:2,"
        "scale={0}:{1}:flags=bicubic[bgb]",
        W, H, sw, sh);
}

std::string vertical_fill_chain(ReframeLayout layout, float anchor_x, std::uint32_t W, std::uint32_t H,
                                std::optional<std::pair<std::uint32_t, std::uint32_t>> picture,
                                std::optional<int> backdrop_input, const std::string& label) {
    if ((picture && layout == ReframeLayout::Blur) || (!picture && layout != ReframeLayout::Fill))
        return fmt::format(
            "[0:v:0]split=2[bgi][fgi];{0};[fgi]scale={1}:{2}:force_original_aspect_ratio=decrease:"
            "force_divisible_by=2:flags=lanczos[fgs];[bgb][fgs]overlay=(W-w)/2:(H-h)/2,setsar=1[{3}]",
            vertical_background_chain(W, H, backdrop_input), W, H, label);
    // A picture narrower than 9:16 lacks the width for the crop below, so it is scaled to cover
    // and trimmed in height; 1080x2400 qualifies, since 21600 > 17280.
    if (picture && static_cast<std::uint64_t>(picture->second) * 9 > static_cast<std::uint64_t>(picture->first) * 16)
        return fmt::format(
            "[0:v:0]scale={0}:{1}:force_original_aspect_ratio=increase:flags=lanczos,crop={0}:{1},setsar=1[{2}]", W,
            H, label);
    // Takes the full height and a 9:16 width, slid by the anchor: 1920x1080 gives a width of 606,
    // and ax 0.5 puts x at 657.
    const float ax = clamp_anchor(anchor_x);
    return fmt::format("[0:v:0]crop=trunc(ih*9/16/2)*2:ih:(iw-ow)*{:.4f}:0,scale={}:{}:flags=lanczos,setsar=1[{}]",
                       ax, W, H, label);
}

std::string vertical_camera_chain(ReframeLayout layout, std::uint32_t W, std::uint32_t H,
                                  std::optional<int> backdrop_input, int camera_input,
                                  const std::optional<PixelRect>& face, std::uint32_t cam_w, std::uint32_t cam_h,
                                  bool mirror, const std::string& label) {
    const std::uint32_t t = camera_panel_height(H);
    const std::uint32_t g = H - t;
    const bool top = layout == ReframeLayout::CamTop;
    const std::uint32_t game_y = top ? t : 0;
    const std::uint32_t cam_y = top ? 0 : H - t;
    const std::string fit =
        fmt::format("scale={0}:{1}:force_original_aspect_ratio=increase:flags=lanczos,crop={0}:{1}", W, t);
    std::string cam_chain;
    // A face rectangle reaching outside the camera picture is not used; the fallback centres the
    // crop horizontally and takes a fifth of the spare height off the top. The 64-bit sums cannot
    // wrap.
    if (face && face->w > 1 && face->h > 1 && static_cast<std::uint64_t>(face->x) + face->w <= cam_w &&
        static_cast<std::uint64_t>(face->y) + face->h <= cam_h)
        cam_chain = fmt::format("crop={}:{}:{}:{},{}", face->w, face->h, face->x, face->y, fit);
    else
        cam_chain = fit + ":(iw-ow)/2:(ih-oh)*0.2";
    // hflip follows the crop because the face rectangle is in unmirrored camera pixels. When the
    // camera ends first, its last picture stays.
    return fmt::format(
        "[0:v:0]split=2[bgi][fgi];{0};[fgi]scale={1}:{2}:force_original_aspect_ratio=decrease:force_divisible_by=2:"
        "flags=lanczos[fgs];[bgb][fgs]overlay=(W-w)/2:{3}+({2}-h)/2[gb];[{4}:v]{5}{6}[cpn];[gb][cpn]overlay=0:{7}:"
        "eof_action=repeat,setsar=1[{8}]",
        vertical_background_chain(W, H, backdrop_input), W, g, game_y, camera_input, cam_chain,
        mirror ? ",hflip" : "", cam_y, label);
}

// Stacks the layers in list order, later ones on top. The base chain must end in [rf] when there
// are layers, but in [vout] when there are none, as it is then returned unchanged.
std::optional<OverlayGraph> build_overlay_graph(const std::vector<ExportOverlay>& layers, int first_input,
                                                std::uint32_t H, const std::string& base_chain) {
    if (layers.empty() && base_chain.empty()) return std::nullopt;
    OverlayGraph out;
    if (layers.empty()) {
        out.graph = base_chain;
        return out;
    }
    const std::uint32_t m = margin_of(H);
    std::string current = "0:v:0";
    if (!base_chain.empty()) {
        out.graph = base_chain + ";";
        current = "rf";
    }
    // The FFmpeg index of the current layer's first input; out.inputs has to be added in this
    // order, starting at first_input.
    int n = first_input;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const ExportOverlay& l = layers[i];
        std::string chain;
        auto sized = [&] {
            return fmt::format("[{}:v]format=rgba,scale=-1:{}:flags=lanczos", n,
                               std::max<std::int64_t>(round_half_away(l.size_pct / 100.0 * H), 1));
        };
        auto concat_input = [&] { return std::vector<std::string>{"-f", "concat", "-safe", "0", "-i", l.path}; };
        int used = 1;
        switch (l.kind) {
            case OverlayKind::Image:
                out.inputs.push_back({"-i", l.path});
                chain = sized();
                break;
            case OverlayKind::CaptionSequence:
            case OverlayKind::StickerSequence:
                out.inputs.push_back(concat_input());
                chain = sized();
                break;
            case OverlayKind::InputOverlay:
                out.inputs.push_back(concat_input());
                chain = fmt::format("[{}:v]format=rgba", n);
                // Scaled by the ratio of the heights: a reference of 1440 on H 1080 gives 0.7500.
                if (l.reference_height && *l.reference_height != 0 && *l.reference_height != H)
                    chain += fmt::format(",scale=iw*{0:.4f}:ih*{0:.4f}:flags=lanczos",
                                         static_cast<double>(H) / *l.reference_height);
                break;
            case OverlayKind::Camera:
                out.inputs.push_back(l.camera_args);
                chain = fmt::format("[{}:v]scale={}:{}:flags=lanczos", n, l.box_width, l.box_height);
                if (l.mirror) chain += ",hflip";
                // The mask is a second input, a still looped to keep supplying frames beside the
                // camera; its gray levels become the camera's alpha. used = 2 moves the next layer
                // past both inputs.
                if (l.mask_path) {
                    out.inputs.push_back({"-loop", "1", "-framerate", "30", "-t", "3600", "-i", *l.mask_path});
                    chain += fmt::format("[cv{0}];[{1}:v]format=gray[mk{0}];[cv{0}][mk{0}]alphamerge", i, n + 1);
                    used = 2;
                }
                chain += ",format=rgba";
                break;
        }
        if (l.opacity < 0.999f) chain += fmt::format(",colorchannelmixer=aa={:.3f}", std::clamp(l.opacity, 0.0f, 1.0f));
        out.graph += chain + fmt::format("[bi{}];", i);
        // Anchors from 0 to 1 slide the layer between the margins: main width 1920, layer 400, m
        // 14 and anchor 1 give x = 14 + 1492 = 1506, leaving 14 on the right.
        const std::string position = fmt::format("x={0}+(main_w-overlay_w-{1})*{2:.4f}:y={0}+(main_h-overlay_h-{1})*{3:.4f}",
                                                 m, 2 * m, l.anchor_x, l.anchor_y);
        const std::string next = i + 1 == layers.size() ? "vout" : fmt::format("bv{}", i);
        out.graph += fmt::format("[{}][bi{}]overlay={}{}[{}];", current, i, position,
                                 l.kind == OverlayKind::Camera ? ":eof_action=repeat" : "", next);
        current = next;
        n += used;
    }
    out.graph.pop_back();
    return out;
}

// A positive offset_ms means the camera began later. With 500, an export from 2 s seeks to 1.500,
// while one from 0 delays the camera by 0.500.
std::vector<std::string> camera_input_args(const std::string& cam_path, std::int64_t offset_ms, double start) {
    const double t = start - static_cast<double>(offset_ms) / 1000.0;
    std::vector<std::string> args;
    if (t < 0 || std::isnan(t)) {
        args = {"-itsoffset", fmt::format("{:.3f}", -t)};
    } else if (t > 0.0005) {
        args = {"-ss", fmt::format("{:.3f}", t)};
    }
    args.push_back("-i");
    args.push_back(cam_path);
    return args;
}

// At 40 percent of 1080x1920 a 16:9 box would be 1364x768, wider than the 1030 between the
// margins, so it shrinks to 1030x578. An unknown camera size counts as 16:9.
CameraBox place_camera(std::uint32_t W, std::uint32_t H, std::uint32_t scale, std::uint32_t cam_w,
                       std::uint32_t cam_h) {
    const std::uint32_t m = margin_of(H);
    std::uint32_t ch = even(std::max<std::uint32_t>(round_u32(scale / 100.0 * H), 2));
    const double aw = (cam_w == 0 || cam_h == 0) ? 16.0 : cam_w;
    const double ah = (cam_w == 0 || cam_h == 0) ? 9.0 : cam_h;
    std::uint32_t cw = even(std::max<std::uint32_t>(round_u32(aw * ch / ah), 2));
    const double room = std::max<double>(static_cast<double>(W) - 2.0 * m, 2.0);
    if (room < cw) {
        // Needs the old cw, so it has to run before cw is replaced.
        ch = even(std::max<std::uint32_t>(floor_u32(room / cw * ch), 2));
        cw = even(std::max<std::uint32_t>(floor_u32(room), 2));
    }
    return {cw, ch};
}

// Uses the signed distance to a rounded rectangle, so coverage fades over about one pixel along
// the curve. At 200x200 r is 28: the corner pixel has d 38.9 and gets 0, while one in the middle
// of an edge has d 27.5 and gets 255.
std::vector<std::uint8_t> camera_mask_pixels(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h);
    const double r = std::max(0.14 * std::min(w, h), 2.0);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const double qx = r - w / 2.0 + std::abs(x + 0.5 - w / 2.0);
            const double qy = r - h / 2.0 + std::abs(y + 0.5 - h / 2.0);
            const double d = std::min(std::max(qx, qy), 0.0) +
                             std::sqrt(std::pow(std::max(qx, 0.0), 2) + std::pow(std::max(qy, 0.0), 2));
            const double alpha = std::clamp(r - d + 0.5, 0.0, 1.0);
            px[static_cast<std::size_t>(y) * w + x] =
                static_cast<std::uint8_t>(std::min<std::int64_t>(round_half_away(alpha * 255), 255));
        }
    }
    return px;
}

// Subtracts the cuts before a bookmark and divides by the speed: start 10, a cut 2-4, speed 2 and
// a bookmark at 20 give (10 - 2) / 2 = 4 s. A bookmark strictly inside a cut is dropped; one on
// its edge stays.
std::optional<std::string> chapters_text(const std::vector<double>& bookmarks, double start, double length,
                                         const CutList& cuts_rel, float speed_eff, double out_seconds) {
    std::vector<double> mapped;
    for (double b : bookmarks) {
        if (!std::isfinite(b) || b < start || b > start + length) continue;
        const double r = b - start;
        double shift = 0;
        bool dropped = false;
        for (const auto& [a, e] : cuts_rel) {
            if (e <= r) shift += e - a;
            else if (a < r && r < e) dropped = true;
        }
        if (dropped) continue;
        mapped.push_back((r - shift) / speed_eff);
    }
    if (mapped.empty()) return std::nullopt;
    std::vector<double> starts{0.0};
    for (double t : mapped)
        if (t > 0.05) starts.push_back(t);
    std::sort(starts.begin() + 1, starts.end());
    const std::int64_t total_ms = round_half_away(out_seconds * 1000);
    std::string out = ";FFMETADATA1\n";
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::int64_t s = round_half_away(starts[i] * 1000);
        const std::int64_t e = i + 1 < starts.size() ? round_half_away(starts[i + 1] * 1000) : total_ms;
        // Skips chapters that are empty after rounding, as with equal bookmarks, or that start at
        // or past the end. Titles keep their index, so the numbers may have gaps.
        if (!(s < total_ms && e > s)) continue;
        const std::string title = (i == 0 && s == 0) ? std::string("Start") : fmt::format("Bookmark {}", i);
        out += fmt::format("[CHAPTER]\nTIMEBASE=1/1000\nSTART={}\nEND={}\ntitle={}\n", s, e, title);
    }
    return out;
}

// The crop takes the panel's aspect and a height of which the face fills 40 percent. Camera
// 1920x1080, panel 1080x672 and face.h 0.3 give wanted 810 and a crop of 1300x810; a centre of
// (0.5, 0.4) places it at 310, 108.
PixelRect face_crop_rect(const FaceEstimate& face, std::uint32_t W, std::uint32_t t, std::uint32_t cam_w,
                         std::uint32_t cam_h) {
    const double a = static_cast<double>(W) / t;
    const double cw_d = cam_w, chh = cam_h;
    const double max_h = std::min(chh, cw_d / a);
    double wanted = face.h * chh / 0.4;
    if (!std::isfinite(wanted)) wanted = max_h;
    else wanted = std::clamp(wanted, std::min<double>(t, max_h), max_h);
    const std::uint32_t even_w = even(cam_w);
    const std::uint32_t even_h = even(cam_h);
    std::uint32_t ch = 0, cw = 0;
    if (wanted < max_h) {
        ch = std::max<std::uint32_t>(even(floor_u32(wanted)), 2);
        cw = std::max<std::uint32_t>(even(floor_u32(ch * a)), 2);
    } else if (cw_d / a <= chh) {
        cw = even_w;
        ch = std::max<std::uint32_t>(even(floor_u32(even_w / a)), 2);
    } else {
        ch = even_h;
        cw = std::max<std::uint32_t>(even(floor_u32(ch * a)), 2);
    }
    if (cw > even_w) {
        cw = even_w;
        ch = std::max<std::uint32_t>(even(floor_u32(even_w / a)), 2);
    }
    ch = std::min(ch, even_h);
    double px = face.cx * cam_w, py = face.cy * cam_h;
    if (!std::isfinite(px)) px = cam_w / 2.0;
    if (!std::isfinite(py)) py = cam_h / 2.0;
    auto place = [](double v, double hi) -> std::uint32_t {
        if (std::isnan(v)) return 0;
        v = std::clamp(v, 0.0, std::max(hi, 0.0));
        return even(floor_u32(v));
    };
    const std::uint32_t x = place(px - 0.5 * cw, static_cast<double>(cam_w) - cw);
    // The face centre sits 40 percent down the crop; place then holds the crop inside the picture,
    // and rounding down to even cannot push it out.
    const std::uint32_t y = place(py - 0.4 * ch, static_cast<double>(cam_h) - ch);
    return PixelRect{x, y, cw, ch};
}

}  // namespace vantle::editing
