/*
 * Runs automatic clipping on one engine thread, which polls the game sources, batches their events
 * and requests saves. Sources and finished saves report through the engine's channel; the loop
 * receives those messages and passes them to turn, which refreshes the settings, decides batches
 * and publishes a status copy for readers on other threads. autoclip_set_enabled starts and stops
 * the thread through a global handle. A save's completion writes the sidecar file beside the clip,
 * or reports the failure back so that the session count can drop again.
 */
#include "autoclip/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "autoclip/sources/gsi_config.h"
#include "autoclip/sources/gsi_listener.h"
#include "autoclip/sources/lol.h"
#include "autoclip/sources/minecraft.h"
#include "autoclip/sources/rl.h"
#include "autoclip/sources/rl_setup.h"
#include "autoclip/sources/steam.h"
#include "autoclip/sources/warthunder.h"
#include "core/folders.h"
#include "core/log.h"
#include "core/recent_auto_events.h"
#include "library/auto_file.h"
#include "pipeline/save.h"
#include "platform/platform.h"
#include "settings/record.h"
#include "util/atomic_file.h"
#include "util/threads.h"

namespace vantle::autoclip {

namespace fs = std::filesystem;
using json::Json;

namespace {

std::uint64_t engine_wall_ms(const platform::Clock& clock) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
    // A time before the epoch becomes 0; cast directly, it would turn into a huge unsigned value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ["Kill", "2K"]
std::string quoted_labels(const std::vector<AutoEvent>& events) {
    std::string out = "[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : events[i].label) {
            // Escaping keeps a quote inside a label from looking like the end of that label in the
            // log.
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

bool gsi_token_ok(const AutoConfig& c) { return usable_gsi_token(c.gsi_token); }

InstallContext install_context(const AutoConfig& c) { return InstallContext{c.gsi_token, c.gsi_port}; }

// Null for a title without an integration. The pointer is borrowed from the list, not owned by the
// caller.
const TitleIntegration* integration_for(const std::vector<const TitleIntegration*>& list, std::uint8_t title) {
    for (const auto* i : list)
        if (i->title() == title) return i;
    return nullptr;
}

void default_auto_save(const SinkHandle& sink, const StateHandle& state, std::uint32_t seconds, SaveDone done,
                       std::optional<std::string> folder) {
    (void)request_clip_save(sink, state, seconds, std::move(done), true, std::move(folder), false);
}

// Guards g_parts_factory, which is set and called from different functions.
std::mutex g_parts_mu;
std::function<EngineParts()> g_parts_factory;

// The engine handle: none while automatic clipping is off.
struct EngineHandle {
    // Shared with the engine thread and with the jobs of pending saves, so it outlives the handle
    // for as long as one of them still needs it.
    std::shared_ptr<EngineChannel> channel;
    std::shared_ptr<EngineStatusBox> status;
    Thread thread;
};
// Guards g_handle. Where the status box's lock is needed too, this one is taken first.
std::mutex g_handle_mu;
std::optional<EngineHandle> g_handle;

}  // namespace

// The list holds plain pointers to the function's other statics. They are declared before it and
// live until the program ends, so callers may keep the pointers.
const std::vector<const TitleIntegration*>& autoclip_integrations() {
    static const auto cs2 = make_cs2_integration();
    static const auto dota = make_dota2_integration();
    static const auto rl = make_rl_integration();
    static const std::vector<const TitleIntegration*> list{cs2.get(), dota.get(), rl.get()};
    return list;
}

// Runs as the completion of a save that carry_out requested. A failed save is reported to the
// engine, which lowers the session count; a failed sidecar write is only logged, so the clip still
// counts but no saved event is emitted.
void write_auto_sidecar(const AutoSaveJob& job, const Result<std::string>& saved) {
    if (!saved.ok()) {
        write_log_line("autoclip: save failed: " + saved.error());
        if (job.channel) job.channel->send(EngineMessage{EngineMessage::Kind::SaveFailed, {}});
        return;
    }
    AutoFile f;
    f.game = std::string(title_key(job.title));
    f.event = std::string(kind_name(job.lead_kind));
    f.label = job.label;
    f.labels = job.labels;
    for (const auto& ev : job.events) f.events.push_back(AutoEventRec{std::string(kind_name(ev.kind)), ev.label, ev.at_ms});
    f.at_ms = job.first_ms;
    fs::path target = *saved;
    // Only the last extension is replaced: clip.mp4 gets clip.auto.json next to it.
    target.replace_extension("auto.json");
    if (auto st = write_file_atomic(target, auto_file_text(f)); !st.ok()) {
        write_log_line("autoclip: sidecar write failed: " + st.error());
        return;
    }
    // Emitted after the sidecar is written, so a listener that reacts by reading it finds the file
    // in place.
    if (job.sink)
        (void)job.sink->emit("auto-clip-saved", Json{{"path", *saved},
                                                     {"game", f.game},
                                                     {"event", f.event},
                                                     {"label", f.label},
                                                     {"labels", f.labels}});
}

// Takes all the values under one lock, so that switches, recorder state and game belong to the
// same moment. `out` is meant to be reused from turn to turn; max_open_ms is not touched and keeps
// what the constructor set.
void autoclip_snapshot_config(SharedState& state, AutoConfig& out) {
    auto st = lock_or_recover(state);
    const Settings& s = st->settings;
    out.enabled = s.auto_clips_enabled;
    out.gsi_token = s.auto_clips_gsi_token;
    out.wt_name = s.auto_clips_wt_name;
    // The clamp makes the narrowing cast lossless: 80 becomes 1024 and 70,000 becomes 65,535.
    out.gsi_port = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(s.auto_clips_gsi_port, 1024, 65535));
    const std::array<bool, kAutoTitles> own{s.auto_clips_cs2, s.auto_clips_lol, s.auto_clips_dota2, s.auto_clips_rl,
                                            s.auto_clips_wt,  s.auto_clips_mc,  s.auto_clips_steam};
    for (std::size_t i = 0; i < kAutoTitles; ++i) out.on[i] = s.auto_clips_enabled && own[i];
    // Copied only when changed: a copy rebuilds the long kind names, and the turn runs
    // five times a second.
    if (out.events != s.auto_clips_events) out.events = s.auto_clips_events;
    out.session_limit = s.auto_clips_session_limit;
    out.recorder = st->status;
    const auto title = st->game ? running_title(*st->game) : std::nullopt;
    // Without a recognized title there is no game for the engine, even if the state holds one.
    if (!title) {
        out.game.reset();
        return;
    }
    if (!out.game) out.game.emplace();
    out.game->exe_path = st->game->path;
    out.game->pid = st->game->pid;
    out.game->title = *title;
}

// Fills in what the parts leave out. A caller that supplies sources or integrations replaces the
// whole default list, not single entries.
Engine::Engine(EngineParts parts, std::shared_ptr<EngineChannel> channel, std::shared_ptr<EngineStatusBox> status)
    : parts_(std::move(parts)), channel_(std::move(channel)), status_box_(std::move(status)) {
    if (!parts_.save) parts_.save = &default_auto_save;
    if (!parts_.clock) parts_.clock = platform::system_clock();
    if (parts_.sources.empty()) {
        parts_.sources.push_back(std::make_unique<GsiSource>(parts_.clock));
        parts_.sources.push_back(std::make_unique<LolSource>());
        parts_.sources.push_back(std::make_unique<RlSource>());
        parts_.sources.push_back(std::make_unique<WtSource>());
        parts_.sources.push_back(std::make_unique<McSource>());
        parts_.sources.push_back(std::make_unique<SteamSource>());
    }
    if (parts_.integrations.empty()) parts_.integrations = autoclip_integrations();
    config_.max_open_ms = parts_.max_open_ms;
    batch_.reserve(64);
    decisions_.reserve(4);
}

// The loop also calls finish itself before closing the channel; this call covers an engine
// destroyed in another way.
Engine::~Engine() { finish(); }

// One engine step; false means stop. The order matters: failed saves free their places first, a
// game change then clears old state, and only afterwards are events batched and decided, so the
// decisions use current settings and counts.
bool Engine::turn(const std::vector<EngineMessage>& messages) {
    for (const auto& m : messages) {
        if (m.kind == EngineMessage::Kind::Stop) return false;
        // The check against 0 matters when a failure arrives after a game change has reset the
        // count: the unsigned value would wrap and block every further save.
        if (m.kind == EngineMessage::Kind::SaveFailed && session_count_ > 0) --session_count_;
    }
    autoclip_snapshot_config(*parts_.state, config_);
    const std::uint64_t now_ms = engine_wall_ms(*parts_.clock);

    // A new game session: another title or process, or a game came or went.
    const std::uint8_t title = config_.game ? config_.game->title : NoTitle;
    const std::uint32_t pid = config_.game ? config_.game->pid : 0;
    // A changed pid counts even with the same title, so restarting a game begins a new session.
    // The open batch is dropped without a decision. The first turn is exempt because there is no
    // earlier game to compare with.
    if (!first_turn_ && (title != prev_title_ || pid != prev_pid_)) {
        batch_.clear();
        session_count_ = 0;
        limit_reached_ = false;
        recent_auto_events_clear();
        if (prev_title_ != NoTitle) integration_clear_restart(prev_title_);
    }
    first_turn_ = false;
    prev_title_ = title;
    prev_pid_ = pid;

    check_integration();

    // The context points into config_, so it is valid for this turn's polling only. Events the
    // sources send go through the channel and are handled in a later turn, since this turn's
    // messages were already received.
    AutoContext ctx;
    ctx.gsi_token = &config_.gsi_token;
    ctx.wt_name = &config_.wt_name;
    ctx.sink = AutoEventSink(channel_);
    ctx.game = &config_.game;
    ctx.gsi_port = config_.gsi_port;
    ctx.on = config_.on;
    for (auto& s : parts_.sources) s->poll(ctx);

    // Saving counts as capturing too, so a batch decided during another save is not skipped for
    // this reason.
    const bool capturing = config_.recorder != StatusName::Idle;
    decisions_.clear();
    for (const auto& m : messages) {
        if (m.kind != EngineMessage::Kind::Event) continue;
        const AutoEvent& ev = m.event;
        const std::uint8_t t = kind_title(ev.kind);
        // Events of an unknown title, a switched-off title or a game other than the running one
        // are dropped. NoTitle is tested before the value is used as an index.
        if (t == NoTitle || !config_.on[t] || t != title) continue;
        write_log_line(fmt::format("autoclip: event {} ({})", ev.label, kind_name(ev.kind)));
        recent_auto_events_push(RecentAutoEvent{ev.label, ev.at_ms, ev.priority});
        // A batch must hold one title only, because decide_batch takes the clip's title from the
        // first event.
        if (!batch_.empty() && kind_title(batch_.front().kind) != t)
            decisions_.push_back(decide_batch(batch_, now_ms, config_, capturing, session_count_));
        // Checked before the new event joins: a batch that is already due closes without it, and
        // the event opens the next one. Added first, its hold could move the deadline on again.
        for (auto& d : batch_due(batch_, now_ms, config_, capturing, session_count_)) decisions_.push_back(std::move(d));
        batch_.push_back(ev);
    }
    // While the recorder is saving, a due batch is left open here and tried again next turn,
    // unless an arriving event has already closed it in the loop above.
    if (config_.recorder != StatusName::Saving)
        for (auto& d : batch_due(batch_, now_ms, config_, capturing, session_count_)) decisions_.push_back(std::move(d));
    for (auto& d : decisions_) carry_out(d, now_ms);
    // Comes after the decisions are carried out, so the published status includes this turn's clip
    // or skip.
    publish(now_ms);
    return true;
}

// Looks once per game process for a folder that still needs the integration's file, and installs
// it there. This catches a game folder that becomes known only when the game runs.
void Engine::check_integration() {
    if (!config_.game || !config_.game->exe_path) return;
    const std::uint8_t title = config_.game->title;
    const TitleIntegration* integration = integration_for(parts_.integrations, title);
    if (!integration || !config_.on[title]) return;
    if ((title == Cs2 || title == Dota2) && !gsi_token_ok(config_)) return;
    if (inspected_pid_ == config_.game->pid) return;
    // Recorded only after the switch and token checks have passed. If the title is switched on
    // while its game is already running, that same process is still inspected; one without a
    // usable folder is not tried again.
    inspected_pid_ = config_.game->pid;
    auto dir = integration->dir_for_exe(*config_.game->exe_path);
    if (dir && !integration_has_folder(title, *dir)) integration_setup(*integration, true, install_context(config_), dir, true);
}

void Engine::carry_out(BatchDecision& d, std::uint64_t now_ms) {
    if (!d.save) {
        if (d.reason == SkipReason::SessionLimit) {
            // Logged and emitted once per game session, though every later skip still updates
            // last_skip. A new session resets the flag.
            if (!limit_reached_) {
                limit_reached_ = true;
                write_log_line(fmt::format("autoclip: session limit {} reached", config_.session_limit));
                (void)parts_.sink->emit("auto-clip-limit", Json{{"limit", config_.session_limit}});
            }
        } else {
            write_log_line(fmt::format("autoclip: not saved ({}): {}", skip_reason_debug(d.reason), quoted_labels(d.events)));
        }
        LastSkip skip{d.reason, {}, now_ms};
        for (const auto& ev : d.events) skip.labels.push_back(ev.label);
        local_.last_skip = std::move(skip);
        return;
    }
    write_log_line(fmt::format("autoclip: saving {} ({} s)", d.label, d.seconds));
    // Set when the save is requested, not when it succeeds. The label must be copied here, before
    // it is moved into the job below.
    local_.last_clip = LastClip{d.label, now_ms};
    AutoSaveJob job;
    job.channel = channel_;
    job.sink = parts_.sink;
    job.events = std::move(d.events);
    job.label = std::move(d.label);
    job.labels = std::move(d.labels);
    job.first_ms = d.first_ms;
    job.title = d.title;
    job.lead_kind = d.lead_kind;
    bool own_folder = false;
    {
        // Released before the save call, which receives the same state and could otherwise
        // deadlock if it locks it.
        auto st = lock_or_recover(*parts_.state);
        own_folder = st->settings.auto_clips_own_folder;
    }
    parts_.save(parts_.sink, parts_.state, d.seconds,
                [job = std::move(job)](const Result<std::string>& r) { write_auto_sidecar(job, r); },
                own_folder ? std::optional<std::string>("Auto-clips") : std::nullopt);
}

void Engine::publish(std::uint64_t now_ms) {
    // The sources fill the shared array in turn, with `used` as the common position, so entries
    // beyond it are leftovers and not part of the status.
    std::size_t used = 0;
    for (auto& s : parts_.sources) s->status(now_ms, local_.sources, used);
    local_.source_count = used;
    local_.session_clips = session_count_;
    local_.session_limit = config_.session_limit;
    local_.limit_reached = limit_reached_;
    local_.waiting = !batch_.empty();
    local_.running_title = config_.game ? config_.game->title : NoTitle;
    // The status is assembled in local_ without the lock; readers wait only for this copy.
    std::lock_guard<std::mutex> lk(status_box_->mu);
    status_box_->status = local_;
}

// Can be called repeatedly; the sources are stopped once. An open batch is discarded without a
// clip.
void Engine::finish() {
    if (finished_) return;
    finished_ = true;
    for (auto& s : parts_.sources) s->stop();
    batch_.clear();
}

namespace {

// Test-recorder mode only: `VANTLE_SANDBOX_AUTOCLIP_BATCH_MS` (1 to 60,000) is how long
// a batch stays open at most, so that tests of automatic clipping need not wait out the
// events' holds and seconds after (up to half a minute).
std::optional<std::uint64_t> sandbox_max_open_ms() {
    if (!test_recorder_root()) return std::nullopt;
    const char* v = std::getenv("VANTLE_SANDBOX_AUTOCLIP_BATCH_MS");
    // strtoull would accept leading spaces and a sign, so the first character must be a digit.
    // With the checks below, 500 is accepted, while 500ms, 0 and 60001 are refused.
    if (!v || *v < '0' || *v > '9') return std::nullopt;
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(v, &end, 10);
    if (*end != '\0' || ms == 0 || ms > kBatchMaxOpenMs) return std::nullopt;
    return ms;
}

void autoclip_engine_loop(EngineParts parts, std::shared_ptr<EngineChannel> channel,
                          std::shared_ptr<EngineStatusBox> status) {
    Engine engine(std::move(parts), channel, std::move(status));
    std::vector<EngineMessage> messages;
    messages.reserve(16);
    for (;;) {
        // The deadline makes turn run even when no message comes, which is what lets a batch fall
        // due after its last event.
        channel->receive(messages, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        if (!engine.turn(messages)) break;
    }
    // The sources stop before the channel closes, because they send their events into it.
    engine.finish();
    channel->close();
}

EngineParts engine_parts(const SinkHandle& sink, const StateHandle& state) {
    EngineParts parts;
    {
        std::lock_guard<std::mutex> lk(g_parts_mu);
        if (g_parts_factory) parts = g_parts_factory();
    }
    // Set after the factory has run, so the caller's sink and state replace whatever it supplied.
    parts.sink = sink;
    parts.state = state;
    if (!parts.clock) parts.clock = platform::current_platform()->clock;
    if (auto open = sandbox_max_open_ms()) parts.max_open_ms = *open;
    return parts;
}

}  // namespace

// Applies the current settings and may be called again after any change. Integrations are set up
// or withdrawn first, whether or not the engine's own state changes; the engine is then started or
// stopped only if the master switch disagrees with the handle.
void autoclip_set_enabled(const SinkHandle& sink, const StateHandle& state) {
    AutoConfig config;
    autoclip_snapshot_config(*state, config);
    for (const TitleIntegration* integration : autoclip_integrations()) {
        const std::uint8_t t = integration->title();
        const bool enabled = config.on[t] && (t == Rl || gsi_token_ok(config));
        const bool running = config.game && config.game->title == t;
        std::optional<fs::path> extra;
        if (running && config.game->exe_path) extra = integration->dir_for_exe(*config.game->exe_path);
        integration_setup(*integration, enabled, install_context(config), extra, running);
    }

    // Held through the start or stop, so two concurrent calls cannot start two engines.
    std::lock_guard<std::mutex> lk(g_handle_mu);
    if (config.enabled && !g_handle) {
        auto channel = std::make_shared<EngineChannel>();
        auto status = std::make_shared<EngineStatusBox>();
        // The parts own their sources through unique pointers and cannot be copied; the shared
        // pointer keeps the closure itself copyable.
        auto t = spawn_named_thread("autoclip-engine", [parts = std::make_shared<EngineParts>(engine_parts(sink, state)),
                                                        channel, status]() mutable {
            autoclip_engine_loop(std::move(*parts), channel, status);
        });
        if (!t.ok()) {
            write_log_line("autoclip: could not start the engine: " + t.error());
            // The handle stays empty, so the next call tries again.
            return;
        }
        g_handle = EngineHandle{channel, status, std::move(*t)};
        write_log_line("autoclip: on");
    } else if (!config.enabled && g_handle) {
        // The handle is emptied at once, so the status reads as off and a new engine with its own
        // channel can start while the old one is still ending.
        EngineHandle h = std::move(*g_handle);
        g_handle.reset();
        h.channel->send(EngineMessage{EngineMessage::Kind::Stop, {}});
        // Joining on a separate thread keeps the caller, and everyone waiting for the handle's
        // lock, from waiting until the engine has finished.
        auto reaper = spawn_named_thread("autoclip-reaper", [thread = std::make_shared<Thread>(std::move(h.thread))] {
            thread->join();
        });
        if (!reaper.ok()) write_log_line("autoclip: could not start the reaper: " + reaper.error());
        write_log_line("autoclip: off");
    }
}

// Returns a copy, so callers hold no lock while using it. With no engine it is a default view
// whose running flag is not set.
EngineView autoclip_engine_view() {
    EngineView v;
    std::lock_guard<std::mutex> lk(g_handle_mu);
    if (!g_handle) return v;
    v.running = true;
    std::lock_guard<std::mutex> lk2(g_handle->status->mu);
    v.status = g_handle->status->status;
    return v;
}

namespace autoclip_testing {
// Takes effect at the next engine start; a running engine keeps the parts it was given.
void set_engine_parts_factory(std::function<EngineParts()> factory) {
    std::lock_guard<std::mutex> lk(g_parts_mu);
    g_parts_factory = std::move(factory);
}
}  // namespace autoclip_testing

}  // namespace vantle::autoclip
