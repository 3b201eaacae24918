/*
 * Runs streamer mode as a loop of passes over state that belongs to one thread. Inputs, microphone
 * levels and the chat tick fill candidates_, the grouping functions turn those into actions_, and
 * carry_out() then logs skips or asks for saves. A failed save comes back later as an input and
 * has its bookkeeping undone. Other threads see the results only through the status box, which
 * publish() fills under its mutex. Each pass first copies the settings, so all its steps work from
 * the same values.
 */
#include "streamer/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "audio/mic_chain.h"
#include "core/log.h"
#include "pipeline/save.h"
#include "streamer/moment_save.h"
#include "util/saturating.h"

namespace vantle::streamer {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t TICK_MS = 1000;
constexpr auto MIC_FRESH = 3s;
constexpr auto RECEIVE_WAIT = 100ms;

class AudioMicLevels final : public MicLevelSource {
public:
    std::uint64_t written() const override { return audio::mic_level_history().written(); }
    void snapshot(std::uint64_t& written, std::array<std::int32_t, ENTRIES>& levels) const override {
        // read_mic() indexes the copied levels modulo ENTRIES, which finds the right ones only if
        // both histories have the same length.
        static_assert(audio::LEVEL_HISTORY_ENTRIES == ENTRIES);
        const auto snap = audio::mic_level_history().snapshot();
        written = snap.written;
        levels = snap.levels;
    }
};

void default_save(const SinkHandle& sink, const StateHandle& state, std::uint32_t seconds, SaveDone done) {
    (void)request_clip_save(sink, state, seconds, std::move(done), true, std::nullopt, false);
}

}  // namespace

const MicLevelSource& audio_mic_levels() {
    // Lives until the program ends, so an engine can keep the plain pointer to it.
    static const AudioMicLevels levels;
    return levels;
}

std::uint64_t wall_ms(const platform::Clock& clock) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

StreamerEngine::StreamerEngine(EngineParts parts, std::shared_ptr<StreamerStatusBox> status)
    : parts_(std::move(parts)), status_box_(std::move(status)) {
    if (!parts_.save) parts_.save = default_save;
    // Has to be set before written() is called on it just below.
    if (!parts_.levels) parts_.levels = &audio_mic_levels();
    // Levels written before the engine started are not this stream's.
    mic_read_ = parts_.levels->written();
}

void StreamerEngine::snapshot_config() {
    // The lock is held only for this copy; the rest of the pass uses config_ and does not hold up
    // other users of the state.
    auto st = lock_or_recover(*parts_.state);
    const Settings& s = st->settings;
    config_.cooldown_ms = std::uint64_t{s.streamer_cooldown_seconds} * 1000;
    // The quiet gap is fixed at 8 s, unlike the values around it, which come from the settings.
    config_.quiet_gap_ms = 8000;
    config_.min_score = s.streamer_min_score;
    config_.session_limit = s.streamer_session_limit;
    config_.clip_seconds = s.streamer_clip_seconds;
    config_.mic_markers = s.streamer_mic_markers;
    config_.chat_markers = s.streamer_chat_markers;
    config_.clip_command = s.streamer_clip_command;
    config_.capture = st->status;
    // Copied only when changed: the pass runs ten times a second.
    if (config_.command_text != s.streamer_clip_command_text) config_.command_text = s.streamer_clip_command_text;
}

void StreamerEngine::emit_chat_state() {
    if (!parts_.sink) return;
    (void)emit_json_value(*parts_.sink, "streamer-chat", [&] {
        json::Json p{{"state", chat_state_}, {"channel", channel_}};
        if (chat_message_) p["message"] = *chat_message_;
        return p;
    });
}

void StreamerEngine::handle(StreamerInput& input, std::uint64_t now) {
    if (auto* chat = std::get_if<ChatInput>(&input)) {
        ChatEvent& ev = chat->event;
        if (ev.kind == ChatEvent::Kind::State) {
            chat_state_ = chat_state_name(ev.state);
            chat_message_ = std::move(ev.message);
            emit_chat_state();
            // The average restarts after a lost connection, so the gap is not taken for quiet chat
            // that makes normal traffic look like a burst.
            if (ev.state != ChatState::Connected) meter_.reset();
            // Votes survive a reconnect and are dropped only when the connection has failed for
            // good or the channel changes.
            if (ev.state == ChatState::Failed) voters_.clear();
            return;
        }
        dropped_.clear();
        // Rolls before counting, so the message falls into its own bucket. With chat markers off
        // the candidates go to dropped_, while the history and the per-minute figure stay current.
        meter_.roll(now, config_.chat_markers ? candidates_ : dropped_);
        meter_.count(ev.hype);
        if (ev.voter && config_.clip_command)
            if (auto c = voters_.vote(*ev.voter, now, config_.command_text)) candidates_.push_back(std::move(*c));
        return;
    }
    if (auto* ch = std::get_if<ChatChannelInput>(&input)) {
        meter_.reset();
        voters_.clear();
        channel_ = std::move(ch->channel);
        // An empty channel means chat is off, which is announced here; for a named channel the
        // state comes from later chat events.
        if (channel_.empty()) {
            chat_state_ = "off";
            chat_message_.reset();
            emit_chat_state();
        }
        return;
    }
    if (auto* marker = std::get_if<MarkerInput>(&input)) {
        MomentCandidate c{marker->source == MomentSource::Hotkey ? "You pressed the marker key" : "You marked this moment",
                          now, 100, marker->source};
        // Goes straight to the grouping instead of through candidates_, because the reply depends
        // on the resulting actions. Only Capturing counts here, so a marker pressed during a save
        // is handed over as not capturing.
        auto acts = add_moment_candidate(stream_, std::move(c), now, config_, config_.capture == StatusName::Capturing);
        MarkerAnswer answer;
        for (const auto& a : acts) {
            // Only a skip with a manual source among its sources answers this key press; other
            // skips are passed over.
            const bool ours = std::any_of(a.sources.begin(), a.sources.end(), is_manual_source);
            if (a.kind == MomentAction::Kind::Skip && ours) {
                answer.refusal = skip_reason_text(a.reason, config_.capture == StatusName::Saving);
                break;
            }
        }
        // Sent before carry_out() runs, so an answer without a refusal does not mean that a clip
        // was saved.
        if (marker->reply) marker->reply->send(std::move(answer));
        for (auto& a : acts) actions_.push_back(std::move(a));
        return;
    }
    if (auto* end = std::get_if<EndSessionInput>(&input)) {
        SessionEnd answer;
        if (stream_.session) {
            // The answer copies the id before the next line moves it away. Without a session the
            // answer stays empty.
            answer.emplace(stream_.session->id, stream_.session->moments);
            stream_.previous_session_id = std::move(stream_.session->id);
            stream_.session.reset();
        }
        if (end->reply) end->reply->send(std::move(answer));
        return;
    }
    if (auto* failed = std::get_if<SaveFailedInput>(&input)) {
        const MomentAction& a = failed->action;
        // Restores the time from before this save, so a clip that never came about does not count
        // as the last automatic one.
        if (a.automatic) stream_.last_auto_save_ms = a.prev_last_auto_save_ms;
        // The session may have ended or been replaced while the save ran, and a newer one must not
        // lose a moment to it.
        if (stream_.session && stream_.session->id == a.session_id) {
            StreamSession& s = *stream_.session;
            const std::uint32_t had = s.moments;
            s.last_at_ms = a.prev_session_last_ms;
            s.moments = had > 0 ? had - 1 : 0;
            // The session existed only for this moment: it never was.
            if (had <= 1 && a.opened_session) stream_.session.reset();
        }
    }
}

void StreamerEngine::read_mic(std::uint64_t now) {
    const std::uint64_t written = parts_.levels->written();
    if (written == mic_read_) return;
    if (!config_.mic_markers) {
        // Steps past the levels unread, so turning the markers on later does not replay old sound.
        mic_read_ = written;
        return;
    }
    std::uint64_t have = 0;
    std::array<std::int32_t, MicLevelSource::ENTRIES> levels;
    parts_.levels->snapshot(have, levels);
    // Levels older than the last 64 have been overwritten: with 100 read and 200 written, reading
    // resumes at 136.
    std::uint64_t from = std::max(mic_read_, sat_sub(have, MicLevelSource::ENTRIES));
    if (from > have) from = have;  // the history started over
    for (std::uint64_t i = from; i < have; ++i)
        if (auto c = mic_.feed(levels[i % MicLevelSource::ENTRIES], now)) candidates_.push_back(std::move(*c));
    mic_read_ = have;
    // Set only when levels were really fed, so the microphone stops counting as fresh 3 s after
    // they cease or the markers are turned off.
    if (from < have) last_mic_at_ = parts_.clock->now();
}

bool StreamerEngine::pass(std::optional<StreamerInput> input) {
    const std::uint64_t now = wall_ms(*parts_.clock);
    snapshot_config();
    candidates_.clear();
    actions_.clear();
    if (input) {
        // Stop leaves at once, with no moment decided and no status published.
        if (std::holds_alternative<StopInput>(*input)) return false;
        handle(*input, now);
    }
    read_mic(now);
    if (sat_sub(now, last_tick_ms_) >= TICK_MS) {
        // Closes buckets even when nobody writes. While disconnected it must not run, or empty
        // buckets would fill the average.
        if (chat_state_ == "connected") {
            dropped_.clear();
            meter_.roll(now, config_.chat_markers ? candidates_ : dropped_);
        }
        voters_.expire(now);
        last_tick_ms_ = now;
    }
    // Unlike for a manual marker, a running save counts as capturing here, so detected moments can
    // still join a group.
    const bool capturing = config_.capture != StatusName::Idle;
    for (auto& c : candidates_)
        for (auto& a : add_moment_candidate(stream_, std::move(c), now, config_, capturing)) actions_.push_back(std::move(a));
    // While a clip is being saved an open group waits, so it can still grow.
    if (config_.capture != StatusName::Saving && group_due(stream_, now, config_))
        for (auto& a : decide_moment(stream_, now, config_, capturing)) actions_.push_back(std::move(a));
    // Comes before publish(), so a skip from this pass already shows in its status.
    carry_out(now);
    publish(now);
    return true;
}

void StreamerEngine::carry_out(std::uint64_t now) {
    for (auto& a : actions_) {
        if (a.kind == MomentAction::Kind::Skip) {
            write_log_line(fmt::format("streamer: skipped a {} moment (score {}): {}", moment_source_name(a.source),
                                       a.score, skip_reason_variant(a.reason)));
            last_skip_ = StreamerStatus::Skip{a.reason, a.source, a.score, now};
            continue;
        }
        const std::uint32_t seconds = a.clip_seconds;
        // The length was read above because the action is moved into the job here. The job carries
        // a sender, so the outcome can return through the channel instead of touching engine state
        // from another thread.
        MomentSaveJob job{std::move(a), parts_.self ? parts_.self() : StreamerSender(), parts_.sink};
        parts_.save(parts_.sink, parts_.state, seconds,
                    [job = std::move(job)](const Result<std::string>& outcome) { on_moment_saved(job, outcome); });
    }
}

void StreamerEngine::publish(std::uint64_t now) {
    std::lock_guard lk(status_box_->mu);
    StreamerStatus& s = status_box_->status;
    s.last_marker_at_ms = stream_.last_marker_ms;
    s.chat_message = chat_message_;
    if (s.chat_state != chat_state_) s.chat_state = chat_state_;
    // An expired session is only hidden from the status; stream_ itself is left unchanged.
    if (stream_.session && sat_sub(now, stream_.session->last_at_ms) <= SESSION_EXPIRY_MS) {
        if (!s.session || s.session->id != stream_.session->id) s.session.emplace();
        s.session->id = stream_.session->id;
        s.session->started_at_ms = stream_.session->started_at_ms;
        s.session->moments = stream_.session->moments;
    } else {
        s.session.reset();
    }
    // Measured on the monotonic clock, so a change of the system time does not affect it.
    s.mic_fresh = last_mic_at_ && parts_.clock->now() - *last_mic_at_ < MIC_FRESH;
    s.level_db = mic_.last_level();
    s.baseline_known = mic_.baseline_known() && s.mic_fresh;
    s.baseline_db = mic_.baseline();
    s.per_minute = meter_.per_minute();
    s.limit = config_.session_limit;
    s.last_skip = last_skip_;
}

void run_streamer_engine(StreamerReceiver inputs, EngineParts parts, std::shared_ptr<StreamerStatusBox> status) {
    if (!parts.clock) parts.clock = platform::system_clock();
    // Makes a sender on demand instead of holding one, since a held sender would keep the channel
    // from ever reporting Closed. The reference stays valid because the engine is destroyed before
    // `inputs`.
    if (!parts.self) parts.self = [&inputs] { return inputs.sender(); };
    StreamerEngine engine(std::move(parts), std::move(status));
    while (true) {
        std::optional<StreamerInput> input;
        if (inputs.receive(std::chrono::steady_clock::now() + RECEIVE_WAIT, input) ==
            StreamerReceiver::Got::Closed)
            return;
        // After a time-out the input is empty and the pass still runs, so microphone and ticks are
        // served about every 100 ms without any messages.
        if (!engine.pass(std::move(input))) return;
    }
}

}  // namespace vantle::streamer
