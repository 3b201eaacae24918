/*
 * Answers status and save requests and builds the deferred work for listing, recovering and
 * discarding unfinished sessions. The status and save handlers return their JSON directly, while
 * the three `start_` functions return a closure that later fills in a `CommandReply`. Those
 * closures copy what they need from the shared state under its lock, then do the session work with
 * the lock released. The status object is built with the state lock held and also feeds a
 * process-wide window of discard samples, which has its own mutex. `register_commands` ties the
 * handlers to their command names.
 */
#include "pipeline/commands.h"

#include <cmath>
#include <deque>
#include <mutex>

#include "audio/audio_capture.h"
#include "audio/tracks.h"
#include "buffer/replay_buffer.h"
#include "buffer/unfinished_sessions.h"
#include "capture/control.h"
#include "capture/screen_choice.h"
#include "core/args.h"
#include "pipeline/neighbours.h"
#include "pipeline/recovery.h"
#include "pipeline/save.h"
#include "pipeline/screenshot.h"
#include "platform/platform.h"
#include "settings/record.h"

namespace vantle {

using json::Json;

namespace {

// Pairs of sample time and running total, oldest first, guarded by `mu`. Totals never fall from
// one sample to the next, because `discard_percentage` empties the window when they would.
struct DiscardWindow {
    std::mutex mu;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples;
};
DiscardWindow& discard_window() {
    static DiscardWindow w;
    return w;
}

// The copy is complete before the lock is released on return, so callers can do slow disk work on
// it without holding up the state.
Settings settings_of(const StateHandle& state) {
    auto st = lock_or_recover(*state);
    return clone_settings(st->settings);
}

}  // namespace

namespace pipeline_commands_testing {
// The window lives as long as the process, so without this, samples from one sequence of calls
// would count in the next.
void reset_discard_window() {
    auto& w = discard_window();
    std::lock_guard<std::mutex> lk(w.mu);
    w.samples.clear();
}
}  // namespace pipeline_commands_testing

// Adds the new sample, drops old ones, then divides the growth since the oldest sample by the time
// since it. Calling this is what collects samples, so the result depends on how often it is asked
// for.
std::optional<float> discard_percentage(std::optional<std::uint64_t> total, std::chrono::steady_clock::time_point now) {
    auto& w = discard_window();
    std::lock_guard<std::mutex> lk(w.mu);
    if (!total) {
        w.samples.clear();
        return std::nullopt;
    }
    // A smaller total means the counter started over, and a difference across that point would be
    // meaningless.
    if (!w.samples.empty() && w.samples.back().second > *total) w.samples.clear();
    w.samples.emplace_back(now, *total);
    while (w.samples.size() > 1 && now - w.samples.front().first > std::chrono::seconds(60)) w.samples.pop_front();
    // The loop above spares the sample just added, so `front()` is valid. After a gap of more than
    // 60 s between calls, that sample is alone with age 0, and the answer is none.
    const auto age = now - w.samples.front().first;
    if (age < std::chrono::seconds(10)) return std::nullopt;
    const std::uint64_t base = w.samples.front().second;
    const std::uint64_t d = *total > base ? *total - base : 0;
    // At least 10000 here, so the division is sound. For example, a total going from 1000 to 4000
    // over 20 s gives 3000 / 20000, or 15 percent.
    const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
    const float pct = static_cast<float>(d) / static_cast<float>(t) * 100.0f;
    return std::min(pct, 100.0f);
}

Result<json::Json> cmd_save(const json::Json& request, CommandContext& ctx) {
    std::optional<std::uint32_t> seconds;
    const std::uint64_t count = arg_count(request, "seconds", 0);
    // 4294967326 (2^32 + 30) becomes 30, and exactly 2^32 becomes 0, which leaves `seconds` empty
    // like a missing argument.
    if (const auto low = static_cast<std::uint32_t>(count & 0xFFFFFFFFu); low != 0) seconds = low;
    (void)request_clip_save(ctx.sink, ctx.state, seconds, nullptr, false, std::nullopt, false);
    json::Json data = json::Json::object();
    data["queued"] = true;
    return data;
}

json::Json build_status_object(const DaemonState& st, std::chrono::steady_clock::time_point now) {
    const Settings& s = st.settings;
    const auto neighbours = save_neighbours();
    const CaptureFacts facts = neighbours->capture_facts(st);
    const CaptureStatus cap = neighbours->capture_status(st);
    const auto optional_json = [](const auto& v) { return v ? json::Json(*v) : json::Json(nullptr); };

    json::Json j = json::Json::object();
    j["status"] = status_name_text(st.status);
    // Rounds to the nearest second before capping: with 30 configured, 29600 ms held shows 30, and
    // 30700 ms rounds to 31 but also shows 30.
    j["buffer_seconds"] = std::min<std::uint64_t>((st.buffer->held_ms_at(now) + 500) / 1000, s.buffer_seconds);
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
    if (st.game)
        j["recording_fps"] = video_params_for_game(s, st.game->executable).fps;
    else if (st.screen)
        j["recording_fps"] = capture::recorder_config_from_settings(s).fps;
    else
        j["recording_fps"] = s.fps;
    // JSON has no NaN or infinity, so a rate that isn't finite is reported as null.
    j["source_fps"] = st.measured_fps && std::isfinite(*st.measured_fps) ? json::Json(*st.measured_fps)
                                                                         : json::Json(nullptr);
    j["encoder_backend"] = optional_json(st.encoder_name);
    j["cfr_skips"] = st.gap_count;
    j["cfr_discarded_ms"] = st.gap_ms;
    // Idle passes none, which empties the window, so the next capture isn't measured against
    // samples from before the pause. The window's mutex is taken here inside the state lock; code
    // holding it must not then wait for the state lock.
    const auto dropped = discard_percentage(
        st.status != StatusName::Idle ? std::optional<std::uint64_t>(st.gap_ms) : std::nullopt, now);
    j["dropped_pct"] = optional_json(dropped);
    j["cam"] = cap.cam;
    return j;
}

Result<json::Json> cmd_get_status(const json::Json&, CommandContext& ctx) {
    auto st = lock_or_recover(*ctx.state);
    return build_status_object(*st, save_clock()->now());
}

CommandWork start_list_unfinished_sessions(const Json&, CommandContext& ctx) {
    StateHandle state = ctx.state;
    return [state](CommandReply& reply) {
        const Settings settings = settings_of(state);
        reply.ok(unfinished_sessions_json(find_unfinished_sessions(settings)));
    };
}

// The closure runs after this call has returned, so it owns copies of the id and both handles
// instead of referring to `request` or `ctx`.
CommandWork start_recover_session(const Json& request, CommandContext& ctx) {
    const std::string session_id = arg_text(request, "sessionId");
    StateHandle state = ctx.state;
    SinkHandle sink = ctx.sink;
    return [state, sink, session_id](CommandReply& reply) {
        // Optional so that it can be declared outside the locked block and filled inside it.
        std::optional<Settings> settings;
        std::string name_template, encoder;
        {
            // One lock covers all three reads, so they belong to the same moment; the block ends
            // before the recovery starts.
            auto st = lock_or_recover(*state);
            settings.emplace(clone_settings(st->settings));
            name_template = st->settings.clip_filename_template;
            encoder = st->encoder_program;
        }
        auto r = recover_unfinished_session(*settings, encoder, name_template, session_id, sink.get());
        if (r.ok()) reply.ok(Json{{"path", *r}});
        else reply.err(r.error());
    };
}

CommandWork start_discard_session(const Json& request, CommandContext& ctx) {
    const std::string session_id = arg_text(request, "sessionId");
    StateHandle state = ctx.state;
    return [state, session_id](CommandReply& reply) {
        const Settings settings = settings_of(state);
        auto r = discard_unfinished_session(settings, session_id);
        // Success carries no data, so the reply is an empty JSON value.
        if (r.ok()) reply.ok(Json());
        else reply.err(r.error());
    };
}

namespace pipeline {

// The level must match the handler's shape: level 1 takes functions that return a `CommandWork`,
// level 2 those that return the result itself.
void register_commands(CommandTable& table) {
    table.add_level1("discard_session", &start_discard_session);
    table.add_level1("list_unfinished_sessions", &start_list_unfinished_sessions);
    table.add_level1("recover_session", &start_recover_session);
    table.add_level2("get_status", &cmd_get_status);
    table.add_level2("save", &cmd_save);
    table.add_level2("save_screenshot", &cmd_save_screenshot);
}

}  // namespace pipeline

}  // namespace vantle
