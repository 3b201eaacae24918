/*
 * Runs the encoder program on a saved clip, picks the video stream lines out of the text on its
 * error stream, and logs each start time as the text it found, without converting it to a number.
 */
#include "encoder/start_probe.h"

#include "core/child_job.h"
#include "core/log.h"
#include "util/text.h"

namespace vantle {

namespace {

std::string start_of_stream_line(std::string_view line) {
    constexpr std::string_view kStart = "start ";
    const std::size_t at = line.find(kStart);
    if (at == std::string_view::npos) return "0";
    std::string_view rest = line.substr(at + kStart.size());
    if (const std::size_t next = rest.find(kStart); next != std::string_view::npos) rest = rest.substr(0, next);
    // Drops whatever follows the number: "start 0.021000 (default)" leaves "0.021000 (default)"
    // here and returns "0.021000".
    const std::size_t last = rest.find_last_of("0123456789.");
    if (last == std::string_view::npos) return "0";
    return std::string(rest.substr(0, last + 1));
}

}  // namespace

std::vector<std::string> video_start_times(std::string_view description) {
    std::vector<std::string> starts;
    while (!description.empty()) {
        const std::size_t nl = description.find('\n');
        std::string_view line = description.substr(0, nl);
        // On the last line nl is npos, and nl + 1 would wrap to 0 and hand back the same text for
        // ever, so the rest is emptied instead.
        description = nl == std::string_view::npos ? std::string_view{} : description.substr(nl + 1);
        line = text::trim(line);
        if (line.starts_with("Stream #") && line.find("Video:") != std::string_view::npos)
            starts.push_back(start_of_stream_line(line));
    }
    return starts;
}

void probe_video_start(const std::string& encoder_program, const std::filesystem::path& clip) {
    if (encoder_program.empty()) return;
    ChildCommand cmd{std::filesystem::path(encoder_program)};
    cmd.args({"-hide_banner", "-i", clip.string()});
    clean_child_env(cmd);
    // The program ends with an error (no output named); only its description counts.
    auto out = cmd.output();
    if (!out.ok()) return;
    for (const std::string& start : video_start_times(text::lossy_utf8(out->err)))
        write_log_line("save: probe video_start=" + start + "s");
}

}  // namespace vantle
