#include "editing/gif.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/text.h"

namespace vantle::editing {

namespace fs = std::filesystem;

std::string gif_crop_prefix(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                            std::uint32_t width, std::uint32_t height) {
    if (x == 0 && y == 0 && w == width && h == height) return {};
    return fmt::format("crop={}:{}:{}:{},", w, h, x, y);
}

std::string gif_filter_graph(std::string_view crop_prefix) {
    return fmt::format(
        "{}fps={},scale={}:-1:flags=lanczos,split[a][b];         [a]palettegen=stats_mode=diff[p];[b][p]paletteuse="
        "dither=bayer:bayer_scale=3",
        crop_prefix, 15, 480);
}

std::vector<std::string> gif_encoder_args(double start_seconds, double length, const std::string& clip,
                                          const std::string& graph, const fs::path& output) {
    return {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-ss",
            fmt::format("{:.3f}", std::max(start_seconds, 0.0)), "-i", clip, "-filter_complex", graph, "-loop", "0",
            "-t", fmt::format("{:.3f}", length), output.string()};
}

std::string first_error_lines(std::string_view err) {
    std::string joined;
    for (int line = 0; line < 3 && !err.empty(); ++line) {
        const std::size_t nl = err.find('\n');
        std::string_view one = err.substr(0, nl);
        if (one.ends_with('\r')) one.remove_suffix(1);
        if (line > 0) joined += ' ';
        joined += one;
        err = nl == std::string_view::npos ? std::string_view{} : err.substr(nl + 1);
    }
    return joined;
}

}  // namespace vantle::editing
