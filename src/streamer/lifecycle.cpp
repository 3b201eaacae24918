/*
 * Brings the running threads in line with the settings. start_streamer_engine copies what it needs
 * from the state, then, under the slot's lock, fills or empties the slot and swaps the chat reader
 * when a different one is wanted. Threads it stops are only told to end there and are joined after
 * the lock is released. Marker and end-session requests copy the slot's sender, post a message to
 * the engine and wait for the answer without holding the slot. Status goes the other way, read
 * from a box the engine shares with the slot.
 */
#include "streamer/lifecycle.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include "audio/mic_chain.h"
#include "core/log.h"
#include "platform/platform.h"
#include "streamer/chat_connect.h"

namespace vantle::streamer {

namespace {

using namespace std::chrono_literals;
using json::Json;

constexpr auto ANSWER_WAIT = 2s;
constexpr const char* OFF = "Streamer mode is off.";
constexpr const char* NO_ANSWER = "Streamer mode did not answer.";

// The chat reader a configuration asks for.
struct ChatWanted {
    std::string channel;
    // Empty while the clip command is off, so editing its text then leaves the reader alone; with
    // the command on, going from "!clip" to "!save" makes the two values differ and restarts it.
    std::optional<std::string> command;
    friend bool operator==(const ChatWanted&, const ChatWanted&) = default;
};

// `chat`, `chat_stop` and `chat_thread` are set together once a reader has started and cleared
// together by stop_chat.
struct Slot {
    StreamerSender sender;
    std::shared_ptr<StreamerStatusBox> status;
    Thread engine;
    std::optional<ChatWanted> chat;
    std::shared_ptr<std::atomic<bool>> chat_stop;
    Thread chat_thread;
};

// Held across the whole check and spawn in start_streamer_engine, so two callers at once cannot
// start two engines.
std::mutex g_slot_mu;
std::optional<Slot> g_slot;

// Also taken while the slot's lock is held, so code holding this one must not reach for the slot.
std::mutex g_overrides_mu;
streamer_testing::Overrides g_overrides;

streamer_testing::Overrides overrides() {
    std::lock_guard lk(g_overrides_mu);
    return g_overrides;
}

// An override wins, then the current platform's clock, then the system clock. It is looked up
// afresh for each request, engine and reader.
std::shared_ptr<platform::Clock> streamer_clock() {
    if (auto c = overrides().clock) return c;
    if (auto p = platform::current_platform()) return p->clock;
    return platform::system_clock();
}

// Signals the reader and moves its thread to `old` without joining, because callers hold the
// slot's lock. The caller must see that `old` gets joined. A reader that has already ended goes
// the same way.
void stop_chat(Slot& slot, std::vector<Thread>& old) {
    if (slot.chat_stop) slot.chat_stop->store(true);
    if (slot.chat_thread.joinable()) old.push_back(std::move(slot.chat_thread));
    slot.chat_stop.reset();
    slot.chat.reset();
}

}  // namespace

std::optional<Thread> start_streamer_engine(const SinkHandle& sink, const StateHandle& state,
                                            bool retry_failed_chat) {
    bool enabled = false, mic_markers = false;
    std::optional<ChatWanted> wanted;
    {
        auto st = lock_or_recover(*state);
        const Settings& s = st->settings;
        enabled = s.streamer_mode_enabled;
        mic_markers = s.streamer_mic_markers;
        // A reader is wanted only with a channel name and at least one use for chat: markers or
        // the clip command.
        if (enabled && !s.streamer_twitch_channel.empty() && (s.streamer_chat_markers || s.streamer_clip_command))
            wanted = ChatWanted{s.streamer_twitch_channel,
                                s.streamer_clip_command ? std::optional<std::string>(s.streamer_clip_command_text)
                                                        : std::nullopt};
    }
    auto& mic_flag = audio::mic_live_config().level_history_on;
    std::vector<Thread> old;
    bool announce_off = false;
    std::unique_lock lk(g_slot_mu);
    if (!enabled) {
        const bool stopped = g_slot.has_value();
        if (stopped) {
            Slot slot = std::move(*g_slot);
            // Emptied before the stop is sent, so later requests find no engine. The stop has to
            // be a message: the chat reader and pending requests may hold senders of their own,
            // which keep the channel from closing.
            g_slot.reset();
            (void)slot.sender.send(StopInput{});
            if (slot.engine.joinable()) old.push_back(std::move(slot.engine));
            stop_chat(slot, old);
            write_log_line("streamer: off");
        }
        lk.unlock();
        mic_flag.store(false);
        // "off" is the last word on the chat: the engine may still pass on a reader's
        // failure it had queued, so it is said once both threads have ended.
        announce_off = stopped && sink;
    } else {
        const auto ov = overrides();
        if (!g_slot) {
            auto [sender, receiver] = make_streamer_channel();
            auto status = std::make_shared<StreamerStatusBox>();
            EngineParts parts{sink, state, streamer_clock(), ov.save, ov.levels, {}};
            // The receiver is move-only; behind a shared_ptr it leaves the closure copyable, and
            // the engine's thread moves it out once.
            auto t = spawn_named_thread(
                "streamer-engine",
                [rx = std::make_shared<StreamerReceiver>(std::move(receiver)),
                 parts = std::make_shared<EngineParts>(std::move(parts)), status]() mutable {
                    run_streamer_engine(std::move(*rx), std::move(*parts), status);
                });
            // The slot is still empty and `old` holds nothing yet, so returning here loses no
            // thread, and the next call tries again.
            if (!t.ok()) {
                write_log_line("streamer: could not start the engine: " + t.error());
                return std::nullopt;
            }
            write_log_line("streamer: on");
            g_slot = Slot{std::move(sender), std::move(status), std::move(*t), std::nullopt, nullptr, Thread()};
        }
        Slot& slot = *g_slot;
        // Also true when a reader runs and none is wanted any more, which leads to a stop without
        // a new start.
        bool restart = slot.chat != wanted;
        // A failed reader still matches the wanted configuration, so the comparison above would
        // leave it as it is; the engine's status record tells the difference.
        if (!restart && retry_failed_chat && wanted) {
            std::lock_guard sl(slot.status->mu);
            restart = slot.status->status.chat_state == "failed";
        }
        if (restart) {
            stop_chat(slot, old);
            (void)slot.sender.send(ChatChannelInput{wanted ? wanted->channel : std::string()});
            if (wanted) {
                // Each reader gets its own flag. The old one may still be winding down when the
                // new one starts, and a shared flag set back to false could keep it running.
                auto stop = std::make_shared<std::atomic<bool>>(false);
                ChatReaderConfig cfg;
                cfg.events = slot.sender;
                cfg.channel = wanted->channel;
                cfg.clip_command = wanted->command;
                cfg.connect = ov.connect ? ov.connect : ChatConnector(connect_twitch_chat);
                cfg.stop = stop;
                cfg.clock = streamer_clock();
                auto t = spawn_named_thread("streamer-chat", [cfg = std::make_shared<ChatReaderConfig>(std::move(cfg))] {
                    run_twitch_chat(std::move(*cfg));
                });
                if (t.ok()) {
                    // Recorded only after a successful start. When the spawn fails `chat` stays
                    // empty, so the next call sees a difference and tries again.
                    slot.chat = wanted;
                    slot.chat_stop = std::move(stop);
                    slot.chat_thread = std::move(*t);
                } else {
                    write_log_line("streamer: could not start the chat reader: " + t.error());
                }
            }
        }
        lk.unlock();
        // The history is cleared only on the change from off to on, before the flag goes up, so
        // levels from an earlier period are not mixed in and a repeated call keeps what was
        // gathered.
        if (mic_markers && !mic_flag.load()) audio::mic_level_history().reset();
        mic_flag.store(mic_markers);
    }
    // Holds its own copy of the sink, since it may run on the reaper's thread after the caller has
    // returned.
    const auto say_off = [sink, announce_off] {
        if (announce_off)
            (void)emit_json_value(*sink, "streamer-chat", [] { return Json{{"channel", ""}, {"state", "off"}}; });
    };
    if (old.empty()) {
        say_off();
        return std::nullopt;
    }
    // Shared rather than moved into the closure, so the threads are still at hand here if the
    // reaper cannot be started.
    auto threads = std::make_shared<std::vector<Thread>>(std::move(old));
    auto reaper = spawn_named_thread("streamer-reaper", [threads, say_off] {
        for (Thread& t : *threads) t.join();
        say_off();
    });
    if (!reaper.ok()) {
        write_log_line("streamer: could not start the reaper: " + reaper.error());
        // Without a reaper the caller itself waits for the threads to end; the slot's lock is
        // already free.
        for (Thread& t : *threads) t.join();
        say_off();
        return std::nullopt;
    }
    return std::move(*reaper);
}

void start_streamer_detached(const SinkHandle& sink, const StateHandle& state, bool retry_failed_chat) {
    if (auto reaper = start_streamer_engine(sink, state, retry_failed_chat)) reaper->detach();
}

// The copy stays usable after the engine stops: sending on it then returns false, which the
// requests below report as off.
Result<StreamerSender> streamer_engine_sender() {
    std::lock_guard lk(g_slot_mu);
    if (!g_slot) return Err(OFF);
    return g_slot->sender;
}

// Fails with OFF when there is no engine or it goes away before the send, with NO_ANSWER when no
// answer comes in time, and otherwise with the engine's own refusal, if any.
Status streamer_request_marker(MomentSource source) {
    auto sender = streamer_engine_sender();
    if (!sender.ok()) return Err(OFF);
    AnswerSlot<MarkerAnswer> slot;
    const auto clock = streamer_clock();
    if (!sender->send(MarkerInput{source, slot.sender()})) return Err(OFF);
    const auto deadline = clock->now() + ANSWER_WAIT;
    MarkerAnswer answer;
    // Giving up does not withdraw the message, so a marker reported as unanswered may still become
    // a clip.
    if (slot.wait(*clock, deadline, answer) != AnswerSlot<MarkerAnswer>::Outcome::Answered) return Err(NO_ANSWER);
    if (answer.refusal) return Err(*answer.refusal);
    return Ok();
}

// No engine and no open session both count as success with zero moments. Only an engine that goes
// away before the send, or does not answer, is an error.
Result<Json> streamer_end_session() {
    const Json none{{"moments", 0}, {"session", nullptr}};
    auto sender = streamer_engine_sender();
    if (!sender.ok()) return none;
    AnswerSlot<SessionEnd> slot;
    const auto clock = streamer_clock();
    if (!sender->send(EndSessionInput{slot.sender()})) return Err(OFF);
    SessionEnd answer;
    if (slot.wait(*clock, clock->now() + ANSWER_WAIT, answer) != AnswerSlot<SessionEnd>::Outcome::Answered)
        return Err(NO_ANSWER);
    if (!answer) return none;
    return Json{{"moments", answer->second}, {"session", answer->first}};
}

// Copies the settings, then the status, each under its own lock, and builds the JSON with neither
// held.
Json streamer_status_json(SharedState& state) {
    bool enabled = false;
    std::string channel;
    {
        auto st = lock_or_recover(state);
        enabled = st->settings.streamer_mode_enabled;
        channel = st->settings.streamer_twitch_channel;
    }
    std::optional<StreamerStatus> status;
    {
        std::lock_guard lk(g_slot_mu);
        if (g_slot) {
            std::lock_guard sl(g_slot->status->mu);
            status = g_slot->status->status;
        }
    }
    // The setting and the slot can disagree for a while, for example after the setting is switched
    // off but before it is applied; chat then already reads "off".
    if (!status || !enabled)
        return Json{{"enabled", enabled},
                    {"chat", {{"state", "off"}, {"channel", channel}, {"per_minute", 0}, {"message", nullptr}}},
                    {"mic", {{"level_db", nullptr}, {"baseline_db", nullptr}}},
                    {"session", nullptr},
                    {"last_marker_at_ms", nullptr}};
    const StreamerStatus& s = *status;
    // JSON has no NaN or infinity, so a level that is unknown or not finite is sent as an empty
    // value.
    auto db = [](bool known, float v) { return known && std::isfinite(v) ? Json(static_cast<double>(v)) : Json(); };
    Json data;
    data["enabled"] = true;
    data["chat"] = {{"state", s.chat_state},
                    {"channel", channel},
                    {"per_minute", s.per_minute},
                    {"message", s.chat_message ? Json(*s.chat_message) : Json()}};
    data["mic"] = {{"level_db", db(s.mic_fresh, s.level_db)}, {"baseline_db", db(s.baseline_known, s.baseline_db)}};
    data["session"] = s.session ? Json{{"id", s.session->id},
                                       {"started_at_ms", s.session->started_at_ms},
                                       {"moments", s.session->moments},
                                       {"limit", s.limit}}
                                : Json();
    data["last_marker_at_ms"] = s.last_marker_at_ms ? Json(*s.last_marker_at_ms) : Json();
    data["last_skip"] = s.last_skip ? Json{{"reason", skip_reason_name(s.last_skip->reason)},
                                           {"source", moment_source_name(s.last_skip->source)},
                                           {"score", s.last_skip->score},
                                           {"at_ms", s.last_skip->at_ms}}
                                    : Json();
    return data;
}

namespace streamer_testing {
// A running engine keeps the parts it was started with. `levels` is a plain pointer, so its target
// must outlive the engines that were given it.
void set_overrides(Overrides o) {
    std::lock_guard lk(g_overrides_mu);
    g_overrides = std::move(o);
}
}  // namespace streamer_testing

}  // namespace vantle::streamer
