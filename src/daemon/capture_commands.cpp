/*
 * Answers the requests that save a clip, start or stop recording, pin a game process and report
 * the recording state. The commands take their arguments from the JSON, call into the save,
 * capture or detection code, and wrap the outcome in a small JSON value or an error. Where a
 * command touches the shared state itself it holds the lock briefly, and frees it before the
 * recorder is started or stopped. Building the status also feeds a process-wide window of discard
 * samples with a mutex of its own, so the reported percentage rests on the moments at which status
 * was asked for.
 */
#include "daemon/capture_commands.h"

#include <cmath>
#include <deque>
#include <mutex>

#include "core/args.h"
#include "audio/audio_capture.h"
#include "audio/tracks.h"
#include "buffer/replay_buffer.h"
#include "capture/control.h"
#include "capture/screen_choice.h"
#include "capture/screen_recording.h"
#include "detection/pinned.h"
#include "core/log.h"
#include "pipeline/save.h"
#include "platform/platform.h"
#include "settings/record.h"

namespace vantle {

namespace {

// Pairs of sample time and running total in milliseconds, oldest first. The totals never fall from
// front to back, because a smaller one empties the window before it is added.
struct DiscardWindow {
    std::mutex mu;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples;
};
DiscardWindow& discard_window() {
    static DiscardWindow w;
    return w;
}

// A non-negative integer under `key`, whatever its size.
std::optional<std::uint64_t> opt_count(const json::Json& request, std::string_view key) {
    // Asks twice with different fallbacks: a real count answers the same both times, while a
    // missing or unusable value gives 0 and then 1. That tells a genuine 0 from no count at all.
    const std::uint64_t a = arg_count(request, key, 0);
    if (a != arg_count(request, key, 1)) return std::nullopt;
    return a;
}

json::Json one_member(const char* key, json::Json value) {
    json::Json j = json::Json::object();
    j[key] = std::move(value);
    return j;
}

}  // namespace

namespace capture_commands_testing {
void reset_discard_window() {
    auto& w = discard_window();
    std::lock_guard<std::mutex> lk(w.mu);
    w.samples.clear();
}
}  // namespace capture_commands_testing

// Divides the growth of the total by the age of the oldest sample. With samples of 100 ms at 0 s
// and 1100 ms at 20 s, 1000 / 20000 * 100 gives 5 percent. Each call with a total adds a sample,
// so calling it changes later answers.
std::optional<float> discard_percentage(std::optional<std::uint64_t> total, std::chrono::steady_clock::time_point now) {
    auto& w = discard_window();
    std::lock_guard<std::mutex> lk(w.mu);
    if (!total) {
        w.samples.clear();
        return std::nullopt;
    }
    // A total below the newest sample means the counter began again. Old samples can't be compared
    // with it, so the window restarts and gives no figure for another 10 s.
    if (!w.samples.empty() && w.samples.back().second > *total) w.samples.clear();
    // Added before the trimming, which keeps at least one sample, so front() below is valid. After
    // a pause of five minutes just this sample remains, its age is 0 and the answer is none.
    w.samples.emplace_back(now, *total);
    while (w.samples.size() > 1 && now - w.samples.front().first > std::chrono::seconds(60)) w.samples.pop_front();
    const auto age = now - w.samples.front().first;
    // Also keeps the divisor below at 10000 ms or more.
    if (age < std::chrono::seconds(10)) return std::nullopt;
    const std::uint64_t base = w.samples.front().second;
    // The values are unsigned: without the comparison a smaller total would wrap to a huge
    // difference.
    const std::uint64_t d = *total > base ? *total - base : 0;
    const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
    const float pct = static_cast<float>(d) / static_cast<float>(t) * 100.0f;
    return std::min(pct, 100.0f);
}

Result<json::Json> cmd_save(const json::Json& request, CommandContext& ctx) {
    std::optional<std::uint32_t> seconds;
    const std::uint64_t count = arg_count(request, "seconds", 0);
    // The test is on the low half alone: 4294967326 (2^32 + 30) asks for 30 seconds, while
    // 4294967296 leaves 0 and so the default length.
    if (const auto low = static_cast<std::uint32_t>(count & 0xFFFFFFFFu); low != 0) seconds = low;
    (void)request_clip_save(ctx.sink, ctx.state, seconds, nullptr, false, std::nullopt, false);
    json::Json data = json::Json::object();
    data["queued"] = true;
    return data;
}

Result<json::Json> cmd_start_capture(const json::Json&, CommandContext& ctx) {
    // The guard is a temporary that ends with this statement, so recorder_start, which is handed
    // the same state, runs with the lock free.
    lock_or_recover(*ctx.state)->user_stopped = false;
    VANTLE_TRY(capture::recorder_start(ctx.state, ctx.sink));
    return one_member("started", true);
}

Result<json::Json> cmd_stop_capture(const json::Json&, CommandContext& ctx) {
    write_log_line("capture: stopped by the user");
    bool screen_recording = false;
    {
        // The decision is copied out under the lock and acted on after it is released. A game
        // takes precedence: a screen target counts only when no game is set.
        auto st = lock_or_recover(*ctx.state);
        screen_recording = !st->game && st->screen;
    }
    if (screen_recording) {
        VANTLE_TRY(capture::stop_screen_recording(ctx.state, ctx.sink, "user"));
    } else {
        VANTLE_TRY(capture::recorder_stop(ctx.state));
        // Reached only when the stop succeeded, so a failed stop doesn't leave the flag set.
        // Ending a screen recording leaves the flag as it was.
        lock_or_recover(*ctx.state)->user_stopped = true;
    }
    return one_member("stopped", true);
}

Result<json::Json> cmd_screen_toggle(const json::Json& request, CommandContext& ctx) {
    std::optional<Choice> target;
    // A target that is given must be valid: a bad one ends the command here, before anything is
    // started or stopped, instead of counting as no target.
    if (const json::Json& value = arg_value(request, "target"); !value.is_null()) {
        auto choice = choice_from_value(value);
        if (!choice.ok()) return Err("Not a screen to record: " + choice.error());
        target = std::move(choice).value();
    }
    auto mode = capture::ScreenMode::Keep;
    if (const auto word = arg_opt_text(request, "mode"))
        mode = *word == "record" ? capture::ScreenMode::Record : capture::ScreenMode::Replay;
    VANTLE_ASSIGN_OR_RETURN(const bool on, capture::start_screen_recording(ctx.state, ctx.sink, target, mode));
    return json::Json(on);
}

Result<json::Json> cmd_session_toggle(const json::Json&, CommandContext& ctx) {
    VANTLE_ASSIGN_OR_RETURN(const bool on, capture::run_session_toggle(ctx.state, ctx.sink));
    return json::Json(on);
}

Result<json::Json> cmd_set_active_game(const json::Json& request, CommandContext&) {
    const auto count = opt_count(request, "pid");
    // Both a missing pid and a pid of 0 store 0; the reply alone tells them apart, with null for
    // the first and 0 for the second.
    const auto pid = static_cast<std::uint32_t>(count.value_or(0) & 0xFFFFFFFFu);
    // Game detection and the supervisor read the pin; the re-detect flag makes the
    // supervisor look again at its next pass.
    detection::pinned_game_pid.store(pid);
    // Raised after the pin is stored; the other way round, a pass could look again with the old
    // pid.
    detection::redetect_requested.store(true);
    return one_member("pinned", count ? json::Json(pid) : json::Json(nullptr));
}

Result<json::Json> cmd_set_window_corners(const json::Json& request, CommandContext&) {
    const auto hwnd = arg_opt_text(request, "hwnd");
    if (!hwnd || !capture::parse_signed_decimal(*hwnd)) return Err("hwnd required");
    const auto pref = opt_count(request, "pref");
    if (!pref || *pref < 1 || *pref > 3) return Err("pref must be 1, 2 or 3");
    return json::Json(nullptr);
}

// Reads the state under the caller's lock and takes the discard window's mutex inside it. The
// buffer pointer is used without a test, so it must be set.
json::Json build_status_object(const DaemonState& st, std::chrono::steady_clock::time_point now) {
    const Settings& s = st.settings;
    const auto neighbours = save_neighbours();
    const CaptureFacts facts = neighbours->capture_facts(st, st.status);
    const CaptureStatus cap = neighbours->capture_status(st);
    // An absent value becomes JSON null, so the key is still present in the reply.
    const auto optional_json = [](const auto& v) { return v ? json::Json(*v) : json::Json(nullptr); };

    json::Json j = json::Json::object();
    j["status"] = status_name_text(st.status);
    // Rounds to the nearest second, then caps at the configured length: 29600 ms held shows 30,
    // and 31700 ms with 30 configured shows 30 rather than 32.
    j["buffer_seconds"] = std::min<std::uint64_t>((st.buffer->held_ms() + 500) / 1000, s.buffer_seconds);
    j["configured_buffer_seconds"] = s.buffer_seconds;
    j["settings_reset"] = optional_json(settings_reset_note());
    if (s.long_buffer_minutes != 0) {
        std::optional<std::string> audio_note;
        if (st.audio && st.audio->tracks()) audio_note = audio::first_track_note(*st.audio->tracks());
        j["long_buffer"] = long_buffer_status(*st.buffer, s, facts.session_recording, audio_note);
    } else {
        j["long_buffer"] = nullptr;
    }
    j["session"] = cap.session;
    j["active_game"] = st.game ? json::Json(st.game->name) : json::Json(nullptr);
    j["screen"] = st.screen ? capture::capture_target_json(*st.screen) : json::Json(nullptr);
    j["screen_supported"] = true;
    j["screen_regions"] = true;
    j["capture_permission"] = platform::current_platform()->displays->preflight_screen_capture_access();
    switch (cap.keyboard_access) {
        case 1: j["input_access"] = "none"; break;
        case 2: j["input_access"] = "listen"; break;
        case 3: j["input_access"] = "full"; break;
        default: j["input_access"] = nullptr; break;
    }
    j["mouse_access"] = nullptr;
    j["game_detection_enabled"] = s.game_detection_enabled;
    // Same precedence as when stopping: the game's own parameters first, then the screen
    // recorder's, then the plain setting when neither is set.
    if (st.game)
        j["recording_fps"] = video_params_for_game(s, st.game->executable).fps;
    else if (st.screen)
        j["recording_fps"] = capture::recorder_config_from_settings(s).fps;
    else
        j["recording_fps"] = s.fps;
    // JSON has no form for NaN or infinity, so such a measurement is sent as null.
    j["source_fps"] = st.measured_fps && std::isfinite(*st.measured_fps) ? json::Json(*st.measured_fps)
                                                                         : json::Json(nullptr);
    j["encoder_backend"] = optional_json(st.encoder_name);
    j["cfr_skips"] = st.gap_count;
    j["cfr_discarded_ms"] = st.gap_ms;
    // Passing none while idle empties the window, so idle time doesn't dilute the share of the
    // next recording.
    const auto dropped = discard_percentage(
        st.status != StatusName::Idle ? std::optional<std::uint64_t>(st.gap_ms) : std::nullopt, now);
    j["dropped_pct"] = optional_json(dropped);
    j["cam"] = cap.cam;
    return j;
}

Result<json::Json> cmd_get_status(const json::Json&, CommandContext& ctx) {
    // Held until the object is complete, as build_status_object requires, so the fields describe
    // one moment.
    auto st = lock_or_recover(*ctx.state);
    return build_status_object(*st, save_clock()->now());
}

}  // namespace vantle
