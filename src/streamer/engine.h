// The streamer engine: the one thread ("streamer-engine") that owns all streamer state.
// Each pass takes at most one input (chat, a marker, a request, a failed save), reads
// the microphone's new levels, ticks the chat buckets once a second, groups and decides
// moments, asks the clip save for the accepted ones, and publishes its status.
// Everything else talks to it through its channel and reads it through the status.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/event_sink.h"
#include "core/state.h"
#include "pipeline/neighbours.h"
#include "platform/clock.h"
#include "streamer/detectors.h"
#include "streamer/inputs.h"
#include "streamer/moments.h"

namespace vantle::streamer {

// What the engine publishes at the end of every pass.
struct StreamerStatus {
    struct Session {
        std::string id;
        std::uint64_t started_at_ms = 0;
        std::uint32_t moments = 0;
    };
    struct Skip {
        SkipReason reason = SkipReason::NotCapturing;
        MomentSource source = MomentSource::Mic;
        std::uint32_t score = 0;
        std::uint64_t at_ms = 0;
    };
    std::optional<std::uint64_t> last_marker_at_ms;
    std::optional<std::string> chat_message;
    std::optional<Session> session;
    bool mic_fresh = false;
    float level_db = -120.0f;
    bool baseline_known = false;
    float baseline_db = 0.0f;
    std::string chat_state = "off";
    std::optional<Skip> last_skip;
    std::uint32_t per_minute = 0;
    std::uint32_t limit = 0;
};

struct StreamerStatusBox {
    std::mutex mu;
    StreamerStatus status;
};

// The microphone's level history as the engine reads it (the audio path's, or a
// test's).
class MicLevelSource {
public:
    static constexpr std::size_t ENTRIES = 64;
    virtual ~MicLevelSource() = default;
    // Levels written so far (no lock).
    virtual std::uint64_t written() const = 0;
    // The count, then the newest entries at index (i mod 64), read without a lock.
    virtual void snapshot(std::uint64_t& written, std::array<std::int32_t, ENTRIES>& levels) const = 0;
};
// The audio path's history.
const MicLevelSource& audio_mic_levels();

// How the engine asks for a clip (the clip save's entry, as an automatic save).
using StreamerSaveFn =
    std::function<void(const SinkHandle& sink, const StateHandle& state, std::uint32_t seconds, SaveDone done)>;

struct EngineParts {
    SinkHandle sink;
    StateHandle state;
    std::shared_ptr<platform::Clock> clock;
    StreamerSaveFn save;                    // empty: the clip save's entry
    const MicLevelSource* levels = nullptr;  // null: the audio path's
    // A sender on the engine's own channel, for the save's completion to report back.
    std::function<StreamerSender()> self;
};

class StreamerEngine {
public:
    StreamerEngine(EngineParts parts, std::shared_ptr<StreamerStatusBox> status);
    // One pass with at most one input; false once Stop arrived.
    bool pass(std::optional<StreamerInput> input);

    const StreamState& stream() const { return stream_; }

private:
    void snapshot_config();
    void handle(StreamerInput& input, std::uint64_t now);
    void emit_chat_state();
    void read_mic(std::uint64_t now);
    void carry_out(std::uint64_t now);
    void publish(std::uint64_t now);

    EngineParts parts_;
    std::shared_ptr<StreamerStatusBox> status_box_;
    StreamerConfig config_;
    StreamState stream_;
    ChatRateMeter meter_;
    CommandVoters voters_;
    MicSpikeDetector mic_;
    std::uint64_t mic_read_ = 0;
    std::string chat_state_ = "off";
    std::string channel_;
    std::optional<std::string> chat_message_;
    std::optional<StreamerStatus::Skip> last_skip_;
    std::optional<platform::Clock::MonoTime> last_mic_at_;
    std::uint64_t last_tick_ms_ = 0;
    std::vector<MomentCandidate> candidates_;
    std::vector<MomentCandidate> dropped_;
    std::vector<MomentAction> actions_;
};

// The body of the "streamer-engine" thread: passes until Stop arrives or every sender
// is gone.
void run_streamer_engine(StreamerReceiver inputs, EngineParts parts, std::shared_ptr<StreamerStatusBox> status);

// Wall-clock milliseconds since the Unix epoch (0 before it).
std::uint64_t wall_ms(const platform::Clock& clock);

}  // namespace vantle::streamer
