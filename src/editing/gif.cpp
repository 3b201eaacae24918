/*
 * Turns a stretch of a clip into a GIF through one encoder run. The job checks the program, range,
 * length, clip path and crop in that order, so a bad request ends before any process starts. A
 * fractional crop becomes a pixel rectangle, then a filter prefix, then part of the graph, which
 * becomes one argument of the encoder command. The helpers that build these strings touch no files
 * and share no state.
 */
#include "editing/gif.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/child_job.h"
#include "editing/export_job.h"
#include "editing/export_layers.h"
#include "editing/trim_overwrite.h"
#include "library/clip_paths.h"
#include "mp4/probes.h"
#include "util/fd_io.h"
#include "util/text.h"

namespace vantle::editing {

namespace fs = std::filesystem;

std::string gif_crop_prefix(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                            std::uint32_t width, std::uint32_t height) {
    // A whole-picture rectangle gives an empty prefix, so the graph starts directly at its fps
    // filter.
    if (x == 0 && y == 0 && w == width && h == height) return {};
    // The trailing comma chains the crop to the next filter. In a 1920x1080 picture, x=480, y=0,
    // w=960, h=1080 gives "crop=960:1080:480:0,".
    return fmt::format("crop={}:{}:{}:{},", w, h, x, y);
}

std::string gif_filter_graph(std::string_view crop_prefix) {
    // The split is needed because palettegen must see all frames before paletteuse can draw the
    // first one. The height of -1 follows the picture's shape: a 1920x1080 clip comes out 480x270.
    return fmt::format(
        "{}fps={},scale={}:-1:flags=lanczos,split[a][b];         [a]palettegen=stats_mode=diff[p];[b][p]paletteuse="
        "dither=bayer:bayer_scale=3",
        crop_prefix, 15, 480);
}

std::vector<std::string> gif_encoder_args(double start_seconds, double length, const std::string& clip,
                                          const std::string& graph, const fs::path& output) {
    // With -ss before -i the encoder seeks in the input, and -t after it limits the output. A
    // range from -0.5 to 2 starts at 0.000 and still runs for 2.500 seconds.
    return {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-ss",
            fmt::format("{:.3f}", std::max(start_seconds, 0.0)), "-i", clip, "-filter_complex", graph, "-loop", "0",
            "-t", fmt::format("{:.3f}", length), output.string()};
}

std::string first_error_lines(std::string_view err) {
    std::string joined;
    for (int line = 0; line < 3 && !err.empty(); ++line) {
        // With no newline left, substr takes the whole rest and the loop ends after this line. An
        // empty line still uses up one of the three turns: "a\r\n\nb\n" gives "a", two blanks,
        // "b".
        const std::size_t nl = err.find('\n');
        std::string_view one = err.substr(0, nl);
        if (one.ends_with('\r')) one.remove_suffix(1);
        if (line > 0) joined += ' ';
        joined += one;
        err = nl == std::string_view::npos ? std::string_view{} : err.substr(nl + 1);
    }
    return joined;
}

Result<json::Json> export_gif_job(const Settings& settings, const std::string& encoder_program,
                                  std::string_view source_path, double start_seconds, double end_seconds,
                                  const std::optional<ExportCrop>& crop) {
    struct stat st {};
    if (::stat(encoder_program.c_str(), &st) != 0)
        return Err("The bundled encoder is missing, so GIFs cannot be made.");
    // Must come before the length check: a NaN length compares false with the cap and would slip
    // past it.
    VANTLE_TRY(check_trim_range(start_seconds, end_seconds));
    const double length = end_seconds - start_seconds;
    if (length > kGifMaxSeconds) return Err("GIFs are capped at 30 seconds. Trim it shorter and try again.");
    VANTLE_ASSIGN_OR_RETURN(const std::string clip, resolve_selected_clip(settings, source_path));
    fs::path folder = fs::path(clip).parent_path();
    if (folder.empty()) folder = clip_folder_or_default(settings);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Err(errno_text(ec.value()));
    // The encoder runs with -y and overwrites what it finds, so keeping existing files depends on
    // the name chosen here.
    const fs::path output = folder / trim_output_name(clip, folder, "gif");
    std::string prefix;
    if (crop) {
        // The crop is in fractions, so it needs the picture's real size; an uncropped GIF does
        // without this read.
        const auto size = mp4::mp4_video_dimensions(clip);
        if (!size) return Err("Couldn't read this clip's picture size, so it can't be cropped.");
        VANTLE_ASSIGN_OR_RETURN(const PixelRect r, crop_to_pixels(*crop, size->first, size->second));
        prefix = gif_crop_prefix(r.x, r.y, r.w, r.h, size->first, size->second);
    }
    ChildCommand cmd{fs::path(encoder_program)};
    cmd.args(gif_encoder_args(start_seconds, length, clip, gif_filter_graph(prefix), output));
    clean_child_env(cmd);
    auto out = cmd.guarded().output();
    if (!out.ok()) return Err("ffmpeg failed to start: " + out.error());
    if (!out->status.success()) {
        // A half-written GIF would look like a result.
        fs::remove(output, ec);
        return Err("GIF export failed: " + first_error_lines(text::lossy_utf8(out->err)));
    }
    return json::Json{{"path", output.string()}};
}

}  // namespace vantle::editing
