#include "core/event_sink.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/clock.h"
#include "core/folders.h"
#include "core/services.h"
#include "util/atomic_file.h"
#include "util/text.h"
#include "util/threads.h"
#include "util/saturating.h"

namespace vantle {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

void sat_inc(std::uint32_t& v) {
    if (v < kU32Max) ++v;
}

bool is_stream_event(std::string_view n) {
    return n == "clip-saved" || n == "clip-save-failed" || n == "moment-saved" ||
           n == "game-started" || n == "game-stopped";
}

struct Subscribers {
    std::mutex mu;
    std::vector<EventStreamSender> senders;
};
Subscribers& subscribers() {
    static Subscribers s;
    return s;
}

std::atomic<std::uint64_t> g_context_generation{0};

std::string string_member(const json::Json& payload, const char* key) {
    if (payload.is_object()) {
        auto it = payload.find(key);
        if (it != payload.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

// 1. Local API event streams.
void feed_event_streams(std::string_view name, const json::Json& payload) {
    if (!is_stream_event(name)) return;
    auto& subs = subscribers();
    std::lock_guard<std::mutex> lk(subs.mu);
    if (subs.senders.empty()) return;
    std::string text = "event: ";
    text.append(name);
    text += "\ndata: ";
    text += json::dump(payload);
    text += "\n\n";
    std::vector<EventStreamSender> kept;
    kept.reserve(subs.senders.size());
    for (auto& s : subs.senders)
        if (s(text)) kept.push_back(std::move(s));
    subs.senders = std::move(kept);
}

// 2. Capture health.
void feed_capture_health(std::string_view name, const json::Json& payload) {
    if (!event_mirrors().capture_health.load()) return;
    const bool started = name == "game-started", stopped = name == "game-stopped";
    const bool error = name == "capture-error", black = name == "capture-blackframe";
    if (!started && !stopped && !error && !black) return;
    auto& t = capture_health_table();
    std::lock_guard<std::mutex> lk(t.mu);
    const auto now = now_mono();
    if (error || black) {
        if (t.session) {
            auto it = t.rows.find(t.session->first);
            if (it != t.rows.end()) sat_inc(error ? it->second.errors : it->second.black);
        }
        return;
    }
    const bool changed = capture_health_close_session(t, now);
    if (started) {
        auto key = lowercase_nonempty(string_member(payload, "executable"));
        auto display = clean_display_name(string_member(payload, "name"));
        if (key && display && !t.excluded.count(*key) &&
            (t.rows.count(*key) || t.rows.size() < 200)) {
            auto& row = t.rows[*key];
            row.name = *display;
            sat_inc(row.sessions);
            t.session = std::make_pair(*key, now);
        }
    }
    if (changed) services().health->capture_health_save();
}

// 3. First steps.
void feed_first_steps(std::string_view name) {
    auto& m = event_mirrors();
    if (!m.first_steps_open.load()) return;
    const char* step = name == "share-completed" ? "first_share"
                       : name == "game-started"  ? "first_game"
                       : name == "clip-saved"    ? "first_clip"
                                                 : nullptr;
    if (!step) return;
    auto& slot = first_steps_slot();
    std::lock_guard<std::mutex> lk(slot.mu);
    if (!slot.record) return;
    if (first_steps_record(*slot.record, step, m.share_health.load()))
        first_steps_save(*slot.record);
    if (first_steps_all_done(*slot.record)) m.first_steps_open.store(false);
}

// 4. Release health.
void feed_release_health(std::string_view name) {
    if (!event_mirrors().release_health.load() || test_recorder_root()) return;
    std::uint32_t ReleaseCounts::*counter = nullptr;
    if (name == "clip-saved") counter = &ReleaseCounts::saves;
    else if (name == "clip-save-failed") counter = &ReleaseCounts::save_failures;
    else if (name == "game-started") counter = &ReleaseCounts::capture_starts;
    else if (name == "capture-error") counter = &ReleaseCounts::capture_errors;
    else return;
    auto& t = release_health_table();
    std::lock_guard<std::mutex> lk(t.mu);
    if (!t.loaded) return;
    sat_inc(t.versions[PROGRAM_VERSION].*counter);
    release_health_trim(t, 4);
    services().health->release_health_save();
}

// 5. Game context.
void feed_game_context(std::string_view name, const json::Json& payload) {
    if (name == "game-stopped") {
        game_context_reset();
        return;
    }
    if (name != "game-started") return;
    game_context_reset();
    if (!event_mirrors().clip_name_context.load() || !payload.is_object()) return;
    std::string game_name = string_member(payload, "name");
    const std::string exe = text::ascii_lower(string_member(payload, "executable"));
    GameContextKind kind;
    if (text::iequals_ascii(game_name, "roblox") || exe == "robloxplayerbeta.exe") {
        kind = GameContextKind::Roblox;
    } else if (text::iequals_ascii(game_name, "fivem") || exe == "fivem.exe" ||
               exe.rfind("fivem_", 0) == 0) {
        kind = GameContextKind::FiveM;
    } else if (text::iequals_ascii(game_name, "minecraft") &&
               exe.rfind("minecraft.windows", 0) != 0) {
        kind = GameContextKind::Minecraft;
    } else {
        return;
    }
    std::uint32_t pid = 0;
    if (auto it = payload.find("pid"); it != payload.end()) {
        if (it->is_number_unsigned()) pid = static_cast<std::uint32_t>(it->get<std::uint64_t>());
        else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
            pid = static_cast<std::uint32_t>(it->get<std::int64_t>());
    }
    const std::uint64_t generation = game_context_generation();
    auto detection = services().detection;
    auto t = spawn_named_thread("game-context", [detection, game_name, generation, pid, kind] {
        detection->game_context_watch(game_name, generation, pid, kind);
    });
    if (t.ok()) t->detach();
}

// 6. Voice, 7. game-session chimes.
void feed_voice_and_chimes(std::string_view name) {
    const bool started = name == "game-started", stopped = name == "game-stopped";
    if (!started && !stopped) return;
    const auto& svc = services();
    if (started && event_mirrors().voice_running.load()) {
        if (auto dir = svc.input->voice_dir(); dir && svc.input->voice_install_complete(*dir))
            svc.input->voice_spawn_listener();
    }
    if (stopped) svc.input->voice_listener_stop();
    if (event_mirrors().sound_game_session.load()) svc.audio->play_cue(started ? 2 : 3);
}

}  // namespace

// ---------------------------------------------------------------------------------

Status StdoutEventSink::emit(std::string_view name, const json::Json& payload) {
    // Cheap name tests guard every step, so the common event costs one write.
    feed_event_streams(name, payload);
    feed_capture_health(name, payload);
    feed_first_steps(name);
    feed_release_health(name);
    feed_game_context(name, payload);
    feed_voice_and_chimes(name);
    json::Json line = json::Json::object();
    line["event"] = std::string(name);
    line["payload"] = payload;
    return writer_->write_line(line);
}

void StdoutEventSink::overlay_show() { (void)emit("overlay-show", nullptr); }
void StdoutEventSink::overlay_destroy() { (void)emit("overlay-destroy", nullptr); }

void StdoutEventSink::mark_overlay_shown() {
    auto st = lock_or_recover(*state_);
    st->overlay_shown = true;
}

bool StdoutEventSink::clone_handle() {
    auto copy = std::make_shared<StdoutEventSink>(writer_, state_);
    if (!test_recorder_root()) {
        auto st = lock_or_recover(*state_);
        (void)st;
    }
    return false;
}

Status emit_json_value(EventSink& sink, std::string_view name,
                       const std::function<json::Json()>& convert) {
    json::Json value;
    try {
        value = convert();
    } catch (const std::exception& e) {
        std::string text = std::string("payload did not serialize: ") + e.what();
        write_log_line("events: dropping '" + std::string(name) + "' — " + text);
        return Err(text);
    }
    return sink.emit(name, value);
}

void emit_capture_stalled(EventSink& sink, const std::string& text) {
    (void)sink.emit("capture-stalled", text);
}

EventMirrors& event_mirrors() {
    static EventMirrors m;
    return m;
}

void health_snapshot(const Settings& settings) {
    auto& m = event_mirrors();
    const bool on = settings.share_capture_health;
    m.capture_health.store(on);
    m.release_health.store(on);
    m.share_health.store(on);
    if (on) return;
    auto& slot = first_steps_slot();
    std::lock_guard<std::mutex> lk(slot.mu);
    if (slot.record && !slot.record->waiting.empty()) {
        slot.record->waiting.clear();
        first_steps_save(*slot.record);
    }
}

Status add_event_stream(EventStreamSender sender) {
    auto& subs = subscribers();
    std::lock_guard<std::mutex> lk(subs.mu);
    if (subs.senders.size() >= kMaxEventStreams) return Err("too many event streams");
    subs.senders.push_back(std::move(sender));
    return Ok();
}

std::size_t event_stream_count() {
    auto& subs = subscribers();
    std::lock_guard<std::mutex> lk(subs.mu);
    return subs.senders.size();
}

// ---------------------------------------------------------------------------------

namespace {
constexpr std::array<std::string_view, 4> kStepNames = {"first_start", "first_game",
                                                        "first_clip", "first_share"};
bool contains(const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}
}  // namespace

void first_steps_keep_known(std::vector<std::string>& list) {
    std::erase_if(list, [](const std::string& s) {
        return std::find(kStepNames.begin(), kStepNames.end(), s) == kStepNames.end();
    });
}

void dedup_adjacent(std::vector<std::string>& list) {
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

bool first_steps_record(FirstSteps& record, const std::string& step, bool queue) {
    if (!record.counted || contains(record.done, step)) return false;
    record.done.push_back(step);
    if (queue) record.waiting.push_back(step);
    return true;
}

bool first_steps_all_done(const FirstSteps& record) {
    if (!record.counted) return true;
    return std::all_of(kStepNames.begin(), kStepNames.end(),
                       [&](std::string_view s) { return contains(record.done, s); });
}

Result<std::filesystem::path> first_steps_path() {
    VANTLE_ASSIGN_OR_RETURN(auto dir, config_dir_path());
    return dir / "first-steps.json";
}

namespace {
Result<FirstSteps> read_first_steps(json::JsonIn& in) {
    static const json::RecordSpec spec{
        "FirstSteps", {{"counted", true}, {"done", true}, {"waiting", true}}, false};
    FirstSteps r;
    auto st = json::read_record(
        in, spec,
        [&](std::size_t i, json::JsonIn& field) -> Status {
            if (i == 0) {
                VANTLE_ASSIGN_OR_RETURN(r.counted, json::read_bool(field));
            } else {
                VANTLE_ASSIGN_OR_RETURN(auto list, json::read_string_list(field));
                (i == 1 ? r.done : r.waiting) = std::move(list);
            }
            return Ok();
        },
        [](std::size_t) {});
    if (!st.ok()) return std::move(st).take_error();
    return r;
}
}  // namespace

Result<FirstSteps> first_steps_load() {
    VANTLE_ASSIGN_OR_RETURN(auto path, first_steps_path());
    VANTLE_ASSIGN_OR_RETURN(auto bytes, read_small_file(path, 1 << 20));
    return json::from_text<FirstSteps>(bytes, &read_first_steps);
}

void first_steps_save(const FirstSteps& record) {
    auto path = first_steps_path();
    if (!path.ok()) {
        write_log_line("first steps: not saved: " + path.error());
        return;
    }
    json::OrderedJson j = json::OrderedJson::object();
    j["counted"] = record.counted;
    j["done"] = record.done;
    j["waiting"] = record.waiting;
    if (auto st = write_file_atomic(*path, json::dump_pretty(j), 0600); !st.ok())
        write_log_line("first steps: not saved: " + st.error());
}

FirstStepsSlot& first_steps_slot() {
    static FirstStepsSlot s;
    return s;
}

CaptureHealthTable& capture_health_table() {
    static CaptureHealthTable t;
    return t;
}

bool capture_health_close_session(CaptureHealthTable& t,
                                  std::chrono::steady_clock::time_point now) {
    if (!t.session) return false;
    auto [key, start] = std::move(*t.session);
    t.session.reset();
    if (auto it = t.rows.find(key); it != t.rows.end() && now >= start) {
        const auto secs = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
        auto& total = it->second.seconds;
        total = sat_add(total, secs);
    }
    return true;
}

ReleaseHealthTable& release_health_table() {
    static ReleaseHealthTable t;
    return t;
}

void release_health_trim(ReleaseHealthTable& t, std::size_t keep) {
    while (t.versions.size() > keep) {
        auto it = t.versions.begin();
        if (it->first == PROGRAM_VERSION) ++it;
        if (it == t.versions.end()) break;
        t.versions.erase(it);
    }
}

std::uint64_t game_context_generation() { return g_context_generation.load(); }
void game_context_reset() { g_context_generation.fetch_add(1); }

std::optional<std::string> clean_display_name(std::string_view s) {
    std::string_view t = text::trim(s);
    if (t.empty() || text::char_count(t) > 80) return std::nullopt;
    for (char32_t c : text::to_u32(t))
        if (c < 32 || (c >= 127 && c <= 159)) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> lowercase_nonempty(std::string_view s) {
    std::string t = text::ascii_lower(text::trim(s));
    if (t.size() < 5 || t.size() > 120 || !t.ends_with(".exe")) return std::nullopt;
    for (unsigned char c : t) {
        if (c < 32 || c == 127) return std::nullopt;
        if (std::string_view("\\/*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
            return std::nullopt;
    }
    if (text::has_control(t)) return std::nullopt;
    return t;
}

namespace events_testing {
void reset_for_tests() {
    auto& m = event_mirrors();
    m.capture_health = m.release_health = m.share_health = m.first_steps_open = false;
    m.clip_name_context = m.sound_game_session = m.voice_running = false;
    {
        auto& subs = subscribers();
        std::lock_guard<std::mutex> lk(subs.mu);
        subs.senders.clear();
    }
    {
        auto& slot = first_steps_slot();
        std::lock_guard<std::mutex> lk(slot.mu);
        slot.record.reset();
    }
    {
        auto& t = capture_health_table();
        std::lock_guard<std::mutex> lk(t.mu);
        t.rows.clear();
        t.session.reset();
        t.excluded.clear();
    }
    {
        auto& t = release_health_table();
        std::lock_guard<std::mutex> lk(t.mu);
        t.versions.clear();
        t.loaded = false;
    }
}
}  // namespace events_testing

}  // namespace vantle
