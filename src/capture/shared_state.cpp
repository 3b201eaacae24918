/*
 * Backs the capture's shared flags and rate gates with function-local statics, so all callers get
 * the same object, built on first use. The rest serves a capture's start and its failures: a
 * replay buffer set up from the settings, an error report that goes to the log and the event sink,
 * and a check whether a target still exists. The report asks its `remember` callback first, so a
 * repeated message reaches neither output.
 */
#include "capture/shared_state.h"

#include "buffer/replay_buffer.h"
#include "capture/displays.h"
#include "library/clip_paths.h"
#include "core/log.h"
#include "util/text.h"

namespace vantle::capture {

std::atomic<bool>& session_locked() {
    static std::atomic<bool> v{false};
    return v;
}
std::atomic<std::uint8_t>& restart_request() {
    static std::atomic<std::uint8_t> v{0};
    return v;
}

// Only a pass moves the stamp, so refused calls don't extend the wait. Elapsed time is cut to
// whole seconds: with `seconds` = 10, a call 9.9 s after the last pass counts as 9 and is refused.
bool allow_once_per(RateCell& cell, const platform::Clock& clock, std::uint64_t seconds) {
    std::lock_guard lk(cell.mu);
    const auto now = clock.now();
    if (!cell.at) {
        cell.at = now;
        return true;
    }
    // A clock reading before the stamp is refused here; the negative difference would otherwise
    // become a huge unsigned number and pass.
    if (now < *cell.at) return false;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - *cell.at).count();
    if (static_cast<std::uint64_t>(whole) < seconds) return false;
    cell.at = now;
    return true;
}

RateCell& frozen_restart_cell() {
    static RateCell c;
    return c;
}
RateCell& supervisor_restart_cell() {
    static RateCell c;
    return c;
}

std::unique_ptr<ReplayBuffer> new_video_buffer(const Settings& settings) {
    auto buffer = std::make_unique<ReplayBuffer>(replay_hold_ms(hold_seconds(settings)), next_buffer_id());
    if (settings.long_buffer_minutes > 0 || session_recording_on().load()) {
        constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
        // Saturates instead of wrapping: 30 gives 32, while a value within 2 of the maximum gives
        // the maximum.
        const std::uint32_t in_memory = settings.buffer_seconds > kMax - 2 ? kMax : settings.buffer_seconds + 2;
        buffer->set_spill(clip_folder_or_default(settings), in_memory);
    }
    // A running session recording goes on in the new buffer's journal.
    buffer->set_identity(current_shared_session());
    return buffer;
}

void report_capture_error_with(const std::function<bool(const std::string&)>& remember, EventSink& sink,
                               const std::string& message, const std::optional<std::string>& details) {
    if (!remember(message)) return;
    std::optional<std::string> first;
    if (details && !details->empty()) {
        std::string line = details->substr(0, details->find('\n'));
        // A trailing carriage return is dropped only when a line feed followed it, so "a\r\nb"
        // logs as "a".
        if (!line.empty() && line.back() == '\r' && details->find('\n') != std::string::npos) line.pop_back();
        first = std::move(line);
    }
    if (first && *first != message) {
        const std::string valid = text::lossy_utf8(*first);
        write_log_line("capture: error shown: " + message + " (" + std::string(text::take_chars(valid, 300)) + ")");
    } else {
        write_log_line("capture: error shown: " + message);
    }
    (void)emit_json_value(sink, "capture-error", [&] {
        return json::Json{{"message", message}, {"details", details ? json::Json(*details) : json::Json(nullptr)}};
    });
}

bool capture_target_exists(const platform::Platform& p, const CaptureTarget& t) {
    switch (t.kind) {
        case CaptureTarget::Kind::Window:
            // For a game only the process counts; one that is running without a window still
            // exists here.
            return p.processes->process(static_cast<pid_t>(t.pid)).has_value();
        case CaptureTarget::Kind::Monitor:
            if (!t.display) return false;
            for (const auto& d : list_displays(p))
                if (d.id == *t.display) return true;
            return false;
        case CaptureTarget::Kind::Hwnd:
            return t.window && find_window(p, *t.window).has_value();
    }
    return false;
}

}  // namespace vantle::capture
