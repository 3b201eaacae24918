/*
 * Turns encoder trouble and refused saves into log lines, error reports and messages for the user.
 * Consecutive errors are counted up to a limit, and giving up marks the encoder as failed and
 * reports the last error with the encoder's own diagnostics. An empty save gets one reason from a
 * chain of checks whose order matters, since the first that fits wins. Encoder starts are counted
 * under a fixed set of keys by an installed callback.
 */
#include "capture/encoder_failures.h"

#include <fmt/core.h>

#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include "capture/save_port.h"
#include "capture/shared_state.h"
#include "detection/window_list.h"
#include "core/folders.h"
#include "encoder/encoder_lists.h"
#include "core/event_mirrors.h"
#include "core/event_sink.h"
#include "core/log.h"
#include "util/fd_io.h"
#include "util/text.h"

namespace vantle::capture {

namespace {

constexpr std::size_t kDiagnosticLines = 5;
constexpr std::size_t kDiagnosticLineChars = 200;

struct StartCounter {
    std::mutex mu;
    std::function<void(std::string_view)> counter;
};
StartCounter& start_counter() {
    static StartCounter* c = new StartCounter();  // lives for the whole process
    return *c;
}

}  // namespace

// Answers true only for the error that brings the count to the limit, so a caller is told to give
// up once and not on each later error. Every error goes to stderr, but only the first to the log,
// which keeps a failing encoder from flooding it.
bool EncodeErrorCount::failed(const std::string& error) {
    write_stderr_line("encode error: " + error);
    // Stops at the maximum, since wrapping to 0 would log a "first" error again and reach the
    // limit a second time.
    if (count_ < std::numeric_limits<std::uint32_t>::max()) ++count_;
    if (count_ == 1) write_log_line("encoder: first encode error: " + error);
    return count_ == kEncodeErrorLimit;
}

void report_encoder_start_failure(SharedState& state, EventSink& sink, const std::string& error) {
    write_stderr_line("encoder init failed: " + error);
    report_capture_error(state, sink, "Encoder init failed: " + error, error);
}

void give_up_encoder(SharedState& state, EventSink& sink, const VideoEncoder& encoder, std::uint32_t count,
                     const std::string& error) {
    write_log_line(fmt::format("encoder: giving up after {} consecutive errors", count));
    const std::string name(encoder.name());
    mark_encoder_failed(name);
    const std::string message = "Encoder failing repeatedly: " + error;
    std::string details = error;
    // The log gets the short form on one line, while the report carries the full text below the
    // error.
    if (auto diagnostics = encoder.diagnostics()) {
        write_log_line(fmt::format("encoder: {} said: {}", name, summarize_encoder_diagnostics(*diagnostics)));
        details = fmt::format("{}\n\n{}", error, *diagnostics);
    }
    report_capture_error(state, sink, message, details);
}

// Keeps the last five lines that say something, trimmed and joined with " | ", as the end of an
// encoder's output is nearest to the failure. Blank lines and the heading that ends in "recent
// stderr:" do not count towards the five.
std::string summarize_encoder_diagnostics(std::string_view text) {
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    // Equality is allowed so that text ending in a newline gets one last pass over an empty line,
    // which finds no further newline and ends the loop.
    while (start <= text.size()) {
        const std::size_t lf = text.find('\n', start);
        std::string_view line =
            lf == std::string_view::npos ? text.substr(start) : text.substr(start, lf - start);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view trimmed = text::trim(line);
        if (!trimmed.empty() && !trimmed.ends_with("recent stderr:")) kept.push_back(trimmed);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    // With seven kept lines this is 2, so the third to the seventh are written; with five or fewer
    // it is 0.
    const std::size_t first = kept.size() > kDiagnosticLines ? kept.size() - kDiagnosticLines : 0;
    std::string out;
    for (std::size_t i = first; i < kept.size(); ++i) {
        if (i != first) out += " | ";
        const std::string_view line = kept[i];
        // The ellipsis comes on top of the 200 characters and shows that the line was cut.
        if (text::char_count(line) > kDiagnosticLineChars) {
            out += text::take_chars(line, kDiagnosticLineChars);
            out += "…";
        } else {
            out += line;
        }
    }
    return out;
}

// Returns one of the literals, never the argument, so the key stays valid after the name is gone.
// Any unlisted name becomes "other", which keeps the set of keys fixed.
std::string_view release_health_encoder_key(std::string_view name) {
    static constexpr std::string_view kKnown[] = {
        "ffmpeg/libx264",    "ffmpeg/h264_amf",   "ffmpeg/h264_qsv",    "ffmpeg/h264_nvenc",
        "ffmpeg/h264_vaapi", "openh264/software", "nvenc-direct/d3d11",
    };
    for (auto k : kKnown)
        if (name == k) return k;
    return "other";
}

void set_encoder_start_counter(std::function<void(std::string_view key)> counter) {
    auto& c = start_counter();
    std::lock_guard lk(c.mu);
    c.counter = std::move(counter);
}

void count_encoder_start(std::string_view encoder_name) {
    // Nothing is counted while release health is off or a test recorder root is set.
    if (!event_mirrors().release_health.load() || test_recorder_root()) return;
    std::function<void(std::string_view)> counter;
    {
        auto& c = start_counter();
        std::lock_guard lk(c.mu);
        // Copied so that the callback runs without the mutex and may itself install another
        // counter.
        counter = c.counter;
    }
    if (counter) counter(release_health_encoder_key(encoder_name));
}

// ---------------------------------------------------------------------------------

std::string empty_save_reason(const EmptySaveRefusal& r, const platform::Platform& p) {
    // A game back from full screen in a window, a screen of another resolution: nothing
    // is wrong with the game, the recording began anew for the picture's new size.
    if (r.new_size) {
        if (r.game_name)
            return fmt::format(
                "The recording of {} started over for its new window size, so there is nothing to save yet. Try again "
                "in a few seconds.",
                *r.game_name);
        return r.screen ? "The recording of the screen started over for its new size, so there is nothing to save "
                          "yet. Try again in a few seconds."
                        : "The recording started over for a new picture size, so there is nothing to save yet. Try "
                          "again in a few seconds.";
    }
    // Past this block the game's name is known to be set, which the dereference below relies on.
    if (!r.game_name) {
        return r.screen ? "Vantle only just started recording the screen. Give it a few seconds and try again."
                        : "No frames captured yet. Bring the game window to focus and try again.";
    }
    const std::string& game = *r.game_name;
    // The age means something only with has_start. At 4 seconds the user is asked to wait; from 5
    // on the checks below look for another cause.
    if (r.has_start && r.seconds_since_start < 5)
        return fmt::format("Vantle only just started recording {}. Give it a few seconds and try again.", game);
    // The game's window gives pictures: nothing is wrong with how it shows them, the
    // recording has none ready yet (its encoder is still starting).
    if (r.picture_came)
        return fmt::format("Vantle has no picture of {} ready to save yet. Try again in a few seconds.", game);
    // The window queries come last, once the facts carried by the refusal have given no answer.
    if (has_no_visible_window(p, r.pid))
        return fmt::format(
            "{} has no window Vantle can record. If the game opened in a window of its own, pick it with the arrow "
            "next to the game's name in Vantle.",
            game);
    // In front, with a window and still without a picture, exclusive fullscreen is the likely
    // cause; a game that is not in front gets the background message instead.
    if (frontmost_window_pid(p) == r.pid)
        return fmt::format(
            "Couldn't capture {}'s window yet. If it runs in exclusive fullscreen, switch it to borderless or "
            "windowed in the game's video settings.",
            game);
    return fmt::format("{} is in the background, so nothing has been recorded yet. Switch back to it and try again.",
                       game);
}

// The waiting caller is answered first, then the log, the overlay and the event follow. The
// callback, state and sink may each be missing, and the rest still happens.
void refuse_empty_save(const EmptySaveRefusal& r, const platform::Platform& p) {
    const std::string reason = empty_save_reason(r, p);
    if (r.on_done) r.on_done(Err(reason));
    write_log_line("save: nothing buffered — " + reason);
    // The feedback setting governs the overlay alone; the failure event below is sent either way.
    if (r.state && r.sink && save_feedback_enabled(*r.state)) r.sink->overlay_show();
    if (r.sink) (void)emit_json(*r.sink, "clip-save-failed", reason);
}

}  // namespace vantle::capture
