/*
 * Joins clips by handing them to one encoder run together with a filter graph built as text. The
 * build function drops repeated paths, resolves and measures each clip, checks count and total
 * length, picks a free output name, and then derives graph and arguments from the same moment
 * list. The order of that list holds everything together, since the encoder's input number, the
 * stream labels and the final pairing all use the same index. Success needs both a clean exit and
 * a non-empty file on disk.
 */
#include "editing/recap.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "core/child_job.h"
#include "core/log.h"
#include "library/clip_paths.h"
#include "mp4/probes.h"
#include "util/fd_io.h"
#include "util/text.h"

namespace vantle::editing {

namespace fs = std::filesystem;
using json::Json;

namespace {

bool recap_name_taken(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// Local time to the second. Two recaps begun within one second get the same text, and
// recap_output_path then separates them by number.
std::string local_recap_date() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y.%m.%d - %H.%M.%S", &tm);
    return std::string(buf, n);
}

Result<RecapMoment> read_recap_moment(const Settings& settings, const std::string& path) {
    VANTLE_ASSIGN_OR_RETURN(std::string clip, resolve_selected_clip(settings, path));
    struct stat st{};
    // Tested before the probes so that a vanished clip reports the system's own error text instead
    // of the general sentence below.
    if (::stat(clip.c_str(), &st) != 0) return Err(errno_text(errno));
    const auto secs = mp4::read_mp4_duration_secs(clip);
    if (!secs || *secs <= 0) return Err("One of the moments cannot be read.");
    const bool sound = mp4::count_audio_tracks(clip) > 0;
    return RecapMoment{std::move(clip), *secs, sound};
}

}  // namespace

std::vector<std::string> recap_unique_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> unique;
    for (const auto& p : paths)
        if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(p);
    return unique;
}

// Concat needs equal streams, so every moment is brought to 30 fps, one size, square pixels,
// yuv420p and 48 kHz stereo. A 1440x1080 clip in landscape keeps its size and gets 240 black
// pixels on each side; in vertical it grows to 2560x1920 and loses its sides down to 1080.
std::string recap_filter_graph(const std::vector<RecapMoment>& moments, bool vertical) {
    const int w = vertical ? 1080 : 1920;
    const int h = vertical ? 1920 : 1080;
    std::string graph;
    for (std::size_t i = 0; i < moments.size(); ++i) {
        if (vertical)
            graph += fmt::format(
                "[{0}:v:0]fps=30,scale={1}:{2}:force_original_aspect_ratio=increase,crop={1}:{2},setsar=1,"
                "format=yuv420p[v{0}];",
                i, w, h);
        else
            graph += fmt::format(
                "[{0}:v:0]fps=30,scale={1}:{2}:force_original_aspect_ratio=decrease,pad={1}:{2}:(ow-iw)/2:"
                "(oh-ih)/2:color=black,setsar=1,format=yuv420p[v{0}];",
                i, w, h);
        // The silent source has no end of its own, so it is trimmed to the moment's length: 2.5
        // seconds gives duration=2.500. Without the trim the segment would never finish.
        if (moments[i].has_sound)
            graph += fmt::format(
                "[{0}:a:0]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo,asetpts=PTS-STARTPTS[a{0}];",
                i);
        else
            graph += fmt::format("anullsrc=r=48000:cl=stereo,atrim=duration={0:.3f},asetpts=PTS-STARTPTS[a{1}];",
                                 moments[i].seconds, i);
    }
    // Concat takes its inputs segment by segment, picture before sound. Two moments give
    // [v0][a0][v1][a1]concat=n=2.
    for (std::size_t i = 0; i < moments.size(); ++i) graph += fmt::format("[v{0}][a{0}]", i);
    graph += fmt::format("concat=n={0}:v=1:a=1[vout][aout]", moments.size());
    return graph;
}

std::vector<std::string> recap_encoder_args(const std::vector<RecapMoment>& moments, const std::string& graph,
                                            const fs::path& output) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    // The position of each -i is the input number the graph refers to, so this order must match
    // the list given to recap_filter_graph.
    for (const auto& m : moments) args.insert(args.end(), {"-i", m.path});
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[vout]", "-map", "[aout]", "-c:v", "libx264",
                             "-preset", "veryfast", "-crf", "21", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
                             "160k", "-movflags", "+faststart", output.string()});
    return args;
}

fs::path recap_output_path(const fs::path& folder, std::string_view title, std::string_view date) {
    fs::path out = folder / fmt::format("{} {}.mp4", title, date);
    for (std::uint64_t n = 2; recap_name_taken(out); ++n) out = folder / fmt::format("{} {} ({}).mp4", title, date, n);
    return out;
}

Result<Json> recap_build(const Settings& settings, const std::string& encoder_program,
                         const std::vector<std::string>& paths, bool vertical, EventSink& sink) {
    const std::vector<std::string> unique = recap_unique_paths(paths);
    // Counted after repeats are dropped, so one clip chosen twice is still a single moment.
    if (unique.size() < 2) return Err("A recap needs at least two moments.");
    if (unique.size() > kRecapMaxMoments) return Err(fmt::format("A recap joins at most {} moments.", kRecapMaxMoments));
    std::vector<RecapMoment> moments;
    for (const auto& p : unique) {
        VANTLE_ASSIGN_OR_RETURN(RecapMoment m, read_recap_moment(settings, p));
        moments.push_back(std::move(m));
    }
    double total = 0;
    for (const auto& m : moments) total += m.seconds;
    if (total > kRecapMaxSeconds) return Err("Those moments add up to more than 15 minutes. Pick fewer.");

    const fs::path folder = clip_folder_or_default(settings);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Err(errno_text(ec.value()));
    const fs::path output =
        recap_output_path(folder, vertical ? "Stream recap vertical" : "Stream recap", local_recap_date());

    ChildCommand cmd{fs::path(encoder_program)};
    cmd.args(recap_encoder_args(moments, recap_filter_graph(moments, vertical), output));
    clean_child_env(cmd);
    auto out = cmd.guarded().output();
    if (!out.ok()) {
        // A child that could not start is told apart by its error text; the one for ENOENT means
        // the program file was not found.
        if (out.error() == errno_text(ENOENT))
            return Err("Vantle's bundled encoder is missing, so the recap cannot be made.");
        return Err(out.error());
    }
    // The exit status alone is not enough: the output must also exist and hold at least one byte.
    // Otherwise whatever was written is removed, and at most 300 characters of the encoder's error
    // output go to the log while the user gets a general sentence.
    struct stat st{};
    const bool written = ::stat(output.c_str(), &st) == 0 && st.st_size > 0;
    if (!out->status.success() || !written) {
        fs::remove(output, ec);
        const std::string err(text::trim(text::lossy_utf8(out->err)));
        write_log_line("recap: ffmpeg failed: " + std::string(text::take_chars(err, 300)));
        return Err("The recap could not be made.");
    }
    (void)emit_json(sink, "trim-exported", output.string());
    write_log_line(fmt::format("recap: {} clips, {} s, {}", moments.size(), total, vertical ? "vertical" : "landscape"));
    return Json{{"clips", moments.size()}, {"path", output.string()}, {"seconds", total}};
}

}  // namespace vantle::editing
