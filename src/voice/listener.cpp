/*
 * Runs voice listening: it turns settings into a running or stopped listener, hears phrases on a
 * background thread and asks for a clip save, and offers a one-off microphone test. `voice_start`
 * decides whether to stop, install or listen. A listener exists as a sender in the voice slot plus
 * a detached thread that reads the other end of the same channel, so clearing the slot is what
 * ends the thread. The save action and the phrase text in use are shared between threads, each
 * behind its own mutex.
 */
#include "voice/listener.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/mic_chain.h"
#include "audio/mic_opener.h"
#include "audio/mic_test.h"
#include "core/event_mirrors.h"
#include "core/log.h"
#include "platform/platform.h"
#include "util/threads.h"
#include "voice/install.h"
#include "voice/recognizer.h"

namespace vantle::voice {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::size_t kChannelBlocks = 128;
// Room kept in each slot, so the microphone's blocks usually copy without allocating.
constexpr std::size_t kSlotReserve = 4096;
// The least time between two saves. After a save at 10 s, a match at 13 s is ignored and does not
// extend the wait; one at 16 s saves again.
constexpr auto kSaveSpacing = std::chrono::seconds(6);
constexpr std::string_view kShownBuiltIn = "Clip it, Vantle";

// The listener's channel: bounded, its slots keep their storage, one consumer.
class VoiceBlockChannel {
public:
    enum class Received { Block, TimedOut, Closed };

    VoiceBlockChannel() {
        for (auto& s : slots_) s.reserve(kSlotReserve);
    }
    bool offer(std::span<const std::int16_t> block) {
        std::lock_guard lk(mu_);
        // A full channel refuses the new block and keeps the queued ones, so the microphone side
        // never waits for the recogniser.
        if (closed_ || count_ == slots_.size()) return false;
        // The slots form a ring: with `head_` 126 and `count_` 3, the block goes into slot (126 +
        // 3) % 128 = 1. `assign` reuses the storage the slot already has.
        slots_[(head_ + count_) % slots_.size()].assign(block.begin(), block.end());
        ++count_;
        cv_.notify_one();
        return true;
    }
    Received receive(std::vector<std::int16_t>& out, std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, timeout, [&] { return count_ > 0 || closed_; })) return Received::TimedOut;
        // Closed is reported only when the queue is empty, so blocks queued before the close are
        // still delivered.
        if (count_ == 0) return Received::Closed;
        // Swapping hands the block over without copying the samples and leaves the caller's old
        // buffer in the slot for reuse. The old contents do no harm, since `offer` overwrites
        // them.
        out.swap(slots_[head_]);
        head_ = (head_ + 1) % slots_.size();
        --count_;
        return Received::Block;
    }
    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::array<std::vector<std::int16_t>, kChannelBlocks> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool closed_ = false;
};

// The sending end held in the voice sender slot; dropping it closes the channel.
class VoiceChannelSender final : public audio::MicBlockSink {
public:
    explicit VoiceChannelSender(std::shared_ptr<VoiceBlockChannel> ch) : ch_(std::move(ch)) {}
    ~VoiceChannelSender() override { ch_->close(); }
    bool offer(std::span<const std::int16_t> block) override { return ch_->offer(block); }

private:
    std::shared_ptr<VoiceBlockChannel> ch_;
};

std::mutex& save_mutex() {
    static std::mutex mu;
    return mu;
}
VoiceSaveAction& save_action() {
    static VoiceSaveAction action;
    return action;
}

// The phrase text the running listener was started with.
std::mutex& listener_phrases_mutex() {
    static std::mutex mu;
    return mu;
}
std::string& listener_phrases() {
    static std::string text;
    return text;
}

void request_voice_save(const VoiceContext& ctx) {
    VoiceSaveAction action;
    {
        std::lock_guard lk(save_mutex());
        // Copied out so that the save runs without the mutex held; it may take its time or call
        // `install_voice_save` itself. An empty action means that nothing was installed, and the
        // request is dropped.
        action = save_action();
    }
    if (action) action(ctx.sink, ctx.state);
}

// The body of the "voice-command" thread. It shares ownership of the channel, so the channel
// outlives the sender until the loop has seen the close.
void listener_thread(std::shared_ptr<VoiceBlockChannel> channel) {
    auto dir = voice_dir();
    if (!dir) return;
    std::string phrases_text;
    if (auto ctx = voice_context(); ctx && ctx->state) {
        auto g = lock_or_recover(*ctx->state);
        phrases_text = g->settings.voice_clip_phrases;
    }
    {
        std::lock_guard lk(listener_phrases_mutex());
        // Recorded before the slow engine load, so a settings save during the load compares
        // against the text this listener will use.
        listener_phrases() = phrases_text;
    }
    auto rec = voice_engine_load(*dir / std::string(kEngineFolder), *dir / std::string(kModelFolder),
                                 voice_phrases_parse(phrases_text));
    if (!rec) {
        write_log_line("voice: could not start: " + rec.error());
        voice_emit_state("failed", rec.error());
        // Empties the slot again. Otherwise it would still hold a sender and
        // `voice_spawn_listener` would take the failed listener for a running one.
        voice_listener_stop();
        return;
    }
    write_log_line("voice: listening");
    auto next_allowed = std::chrono::steady_clock::now();
    auto& live = audio::mic_live_config();
    std::vector<std::int16_t> block;
    block.reserve(kSlotReserve);
    for (;;) {
        const auto got = channel->receive(block, std::chrono::seconds(1));
        if (got == VoiceBlockChannel::Received::TimedOut) continue;
        if (got == VoiceBlockChannel::Received::Closed) break;
        // Rate and channel count are read anew for each block, because the recording chain may
        // change them while the listener runs; `feed` restarts its resampling when they differ.
        const auto matched = rec->feed(block.data(), block.size(), live.voice_sample_rate.load(),
                                       live.voice_channels.load());
        if (!matched) continue;
        const auto now = std::chrono::steady_clock::now();
        // The check comes after `feed`, so the recogniser keeps hearing the sound during the pause
        // and only the save is held back.
        if (now < next_allowed) continue;
        next_allowed = now + kSaveSpacing;
        if (auto ctx = voice_context()) {
            write_log_line("voice: heard the phrase, saving");
            request_voice_save(*ctx);
        }
    }
    write_log_line("voice: stopped listening");
}

// Lowers the test flag on every way out of `handle_voice_test`.
struct MicTestFlag {
    ~MicTestFlag() { audio::mic_test_running.store(false); }
};

}  // namespace

void install_voice_save(VoiceSaveAction save) {
    std::lock_guard lk(save_mutex());
    save_action() = std::move(save);
}

void voice_spawn_listener() {
    auto& slot = audio::voice_sender_slot();
    if (slot.holds_sender()) return;
    auto channel = std::make_shared<VoiceBlockChannel>();
    // The slot decides who listens: if another caller filled it after the check above, this call
    // gives up before starting a thread.
    if (!slot.fill(std::make_unique<VoiceChannelSender>(channel))) return;
    audio::mic_live_config().voice_tap_on.store(true);
    auto thread = spawn_named_thread("voice-command", [channel] { listener_thread(channel); }, 0);
    if (!thread) {
        write_log_line("voice: could not start: " + thread.error());
        // Undoes the tap flag and the slot, so that a later start can try again.
        voice_listener_stop();
        return;
    }
    thread->detach();
}

// Does not wait for the thread. Dropping the sender closes the channel, and the thread leaves once
// it has taken the blocks still queued.
void voice_listener_stop() {
    audio::mic_live_config().voice_tap_on.store(false);
    audio::voice_sender_slot().clear();
}

void voice_start(const SinkHandle& sink, const StateHandle& state) {
    bool on = false, game = false;
    std::string phrases;
    {
        auto g = lock_or_recover(*state);
        on = g->settings.voice_clip_enabled && g->settings.microphone_enabled;
        phrases = g->settings.voice_clip_phrases;
        game = g->game.has_value();
    }
    // The mirror is updated before anything else, because a finishing install reads it to decide
    // whether to listen.
    const bool was_on = event_mirrors().voice_running.exchange(on);
    if (!on) {
        voice_install_failed().store(false);
        voice_listener_stop();
        return;
    }
    // Switching voice commands on permits a fresh install attempt. A settings save while they stay
    // on keeps the failure, so a failed download is not repeated at each save.
    if (!was_on) voice_install_failed().store(false);
    voice_set_context(sink, state);
    auto dir = voice_dir();
    if (!dir) return;
    if (voice_install_complete(*dir)) {
        if (!game) return;
        bool changed = false;
        {
            std::lock_guard lk(listener_phrases_mutex());
            changed = listener_phrases() != phrases;
        }
        // The recogniser's phrases are fixed when it is loaded, so new text needs a new listener.
        // The old thread finishes on its own channel while the new one starts with another.
        if (changed) voice_listener_stop();
        voice_spawn_listener();
        return;
    }
    if (voice_install_failed().load()) return;
    // The exchange lets one caller through; from then on the install thread has to clear the flag,
    // or the failure branch below if no thread could be started.
    if (voice_install_running().exchange(true)) return;
    auto thread = spawn_named_thread("voice-install", [d = *dir] { voice_install_run(d); }, 0);
    if (!thread) {
        // Cleared again, so that a later start tries once more.
        voice_install_running().store(false);
        write_log_line("voice: install failed: " + thread.error());
        return;
    }
    thread->detach();
}

Result<Json> handle_voice_test(const StateHandle& state) {
    std::string phrases_text, device;
    {
        auto g = lock_or_recover(*state);
        phrases_text = g->settings.voice_clip_phrases;
        device = g->settings.microphone_device;
    }
    if (audio::mic_test_running.exchange(true)) return Err("A microphone test is already running.");
    // Declared only after the flag was won, so a refused second test does not clear the flag of
    // the one that is running.
    MicTestFlag clear_on_return;
    auto dir = voice_dir();
    if (!dir) return Err("Vantle has no settings folder.");
    if (!voice_install_complete(*dir)) return Err("The speech model is still downloading. Try again in a moment.");
    auto rec = voice_engine_load(*dir / std::string(kEngineFolder), *dir / std::string(kModelFolder),
                                 voice_phrases_parse(phrases_text));
    if (!rec) return Err(rec.error());
    const auto p = platform::current_platform();
    auto mic = audio::open_microphone(*p, device);
    if (!mic) return Err(mic.error());
    const auto& clock = *p->clock;
    // The ten seconds begin once the engine is loaded and the microphone is open, so slow loading
    // takes nothing from the listening time.
    const auto deadline = clock.now() + std::chrono::seconds(10);
    std::optional<std::string> heard;
    std::vector<std::int16_t> block;
    while (!heard && clock.now() < deadline) {
        // Short waits let the loop look at the deadline even when no sound arrives.
        const auto got = mic->receive(block, std::chrono::milliseconds(200), clock);
        if (got == audio::MicBlockChannel::Received::Closed) break;
        if (got != audio::MicBlockChannel::Received::Block) continue;
        if (auto m = rec->feed(block.data(), block.size(), mic->sample_rate(), mic->channels()))
            heard = *m == kBuiltInPhrase ? std::string(kShownBuiltIn) : std::string(*m);
    }
    Json reply = Json::object();
    reply["heard"] = heard ? Json(*heard) : Json(nullptr);
    reply["skipped"] = rec->skipped();
    return reply;
}

}  // namespace vantle::voice
