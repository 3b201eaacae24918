#include "daemon/capture_commands.h"

#include <cmath>
#include <deque>
#include <mutex>

#include "args.h"
#include "buffer/replay_buffer.h"
#include "pipeline.h"
#include "settings.h"

namespace vantle {

namespace {

struct DiscardWindow {
    std::mutex mu;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples;
};
DiscardWindow& discard_window() {
    static DiscardWindow w;
    return w;
}

}  // namespace

namespace capture_commands_testing {
void reset_discard_window() {
    auto& w = discard_window();
    std::lock_guard<std::mutex> lk(w.mu);
    w.samples.clear();
}
}  // namespace capture_commands_testing

std::optional<float> discard_percentage(std::optional<std::uint64_t> total, std::chrono::steady_clock::time_point now) {
    auto& w = discard_window();
    std::lock_guard<std::mutex> lk(w.mu);
    if (!total) {
        w.samples.clear();
        return std::nullopt;
    }
    if (!w.samples.empty() && w.samples.back().second > *total) w.samples.clear();
    w.samples.emplace_back(now, *total);
    while (w.samples.size() > 1 && now - w.samples.front().first > std::chrono::seconds(60)) w.samples.pop_front();
    const auto age = now - w.samples.front().first;
    if (age < std::chrono::seconds(10)) return std::nullopt;
    const std::uint64_t base = w.samples.front().second;
    const std::uint64_t d = *total > base ? *total - base : 0;
    const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
    const float pct = static_cast<float>(d) / static_cast<float>(t) * 100.0f;
    return std::min(pct, 100.0f);
}

Result<json::Json> cmd_save(const json::Json& request, CommandContext& ctx) {
    std::optional<std::uint32_t> seconds;
    const std::uint64_t count = arg_count(request, "seconds", 0);
    if (const auto low = static_cast<std::uint32_t>(count & 0xFFFFFFFFu); low != 0) seconds = low;
    (void)request_clip_save(ctx.sink, ctx.state, seconds, nullptr, false, std::nullopt, false);
    json::Json data = json::Json::object();
    data["queued"] = true;
    return data;
}

json::Json build_status_object(const DaemonState& st, std::chrono::steady_clock::time_point now) {
    const Settings& s = st.settings;
    const auto neighbours = save_neighbours();
    const CaptureFacts facts = neighbours->capture_facts(st, st.status);
    const CaptureStatus cap = neighbours->capture_status(st);
    const auto optional_json = [](const auto& v) { return v ? json::Json(*v) : json::Json(nullptr); };

    json::Json j = json::Json::object();
    j["status"] = status_name_text(st.status);
    j["buffer_seconds"] = std::min<std::uint64_t>((st.buffer->held_ms() + 500) / 1000, s.buffer_seconds);
    j["configured_buffer_seconds"] = s.buffer_seconds;
    j["settings_reset"] = optional_json(settings_reset_note());
    j["long_buffer"] = s.long_buffer_minutes != 0
                           ? long_buffer_status(*st.buffer, s, facts.session_recording)
                           : json::Json(nullptr);
    j["session"] = cap.session;
    j["active_game"] = st.game ? json::Json(st.game->name) : json::Json(nullptr);
    j["screen"] = cap.screen;
    j["screen_supported"] = true;
    j["screen_regions"] = true;
    j["capture_permission"] = cap.capture_permission;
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
    else if (cap.screen_fps)
        j["recording_fps"] = *cap.screen_fps;
    else
        j["recording_fps"] = s.fps;
    j["source_fps"] = cap.source_fps && std::isfinite(*cap.source_fps) ? json::Json(*cap.source_fps)
                                                                       : json::Json(nullptr);
    j["encoder_backend"] = optional_json(cap.encoder_backend);
    j["cfr_skips"] = facts.cfr_skips;
    j["cfr_discarded_ms"] = facts.cfr_discarded_ms;
    const auto dropped = discard_percentage(
        st.status != StatusName::Idle ? std::optional<std::uint64_t>(facts.cfr_discarded_ms) : std::nullopt, now);
    j["dropped_pct"] = optional_json(dropped);
    j["cam"] = cap.cam;
    return j;
}

Result<json::Json> cmd_get_status(const json::Json&, CommandContext& ctx) {
    auto st = lock_or_recover(*ctx.state);
    return build_status_object(*st, save_clock()->now());
}

}  // namespace vantle
