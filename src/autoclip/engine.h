// The auto-clip engine: switching automatic clipping on and off, the engine thread and
// its turn (events of the running title into batches, batches into clips through the
// one clip-save entry), the save hand-off and its completion (the `.auto.json` sidecar
// and `auto-clip-saved`), and the status it publishes for `autoclip_status`.
//
// Threads: `autoclip-engine` runs the turns; `autoclip-reaper` waits for a stopping
// engine so that nobody else has to; a save's completion runs on the save thread.
// Locks, never two at once except the handle's and then the status's: engine handle,
// engine status, recent events, integration map, daemon state (copies only).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "autoclip/batch.h"
#include "autoclip/integrations.h"
#include "autoclip/source.h"
#include "core/event_sink.h"
#include "core/state.h"
#include "pipeline/neighbours.h"
#include "platform/clock.h"

namespace vantle::autoclip {

struct LastClip {
    std::string label;
    std::uint64_t at_ms = 0;
};
struct LastSkip {
    SkipReason reason = SkipReason::NothingEnabled;
    std::vector<std::string> labels;
    std::uint64_t at_ms = 0;
};

// What the engine publishes at the end of every turn.
struct EngineStatus {
    std::vector<SourceStatus> sources;
    std::size_t source_count = 0;  // the entries of `sources` in use
    std::optional<LastClip> last_clip;
    std::optional<LastSkip> last_skip;
    std::uint32_t session_clips = 0;
    std::uint32_t session_limit = 0;
    bool limit_reached = false;
    bool waiting = false;
    std::uint8_t running_title = NoTitle;
};

struct EngineStatusBox {
    std::mutex mu;
    EngineStatus status;
};

// The completion record of one automatic save.
struct AutoSaveJob {
    std::shared_ptr<EngineChannel> channel;
    SinkHandle sink;
    std::vector<AutoEvent> events;
    std::string label;
    std::vector<std::string> labels;
    std::uint64_t first_ms = 0;
    std::uint8_t title = NoTitle;
    std::uint8_t lead_kind = 0;
};

// On success writes `<stem>.auto.json` beside the clip and emits `auto-clip-saved`; on
// failure logs it and gives the engine its session slot back.
void write_auto_sidecar(const AutoSaveJob& job, const Result<std::string>& saved);

// How the engine asks for a clip: the length, the completion, and the subfolder
// ("Auto-clips") when automatic clips have their own.
using AutoSaveFn = std::function<void(const SinkHandle& sink, const StateHandle& state, std::uint32_t seconds,
                                      SaveDone done, std::optional<std::string> folder)>;

// The settings and recorder facts of one turn, copied into `out` (its storage reused).
void autoclip_snapshot_config(SharedState& state, AutoConfig& out);

struct EngineParts {
    SinkHandle sink;
    StateHandle state;
    std::shared_ptr<platform::Clock> clock;
    AutoSaveFn save;  // empty: the clip save's entry
    // Empty: the six sources of the daemon.
    std::vector<std::unique_ptr<AutoSource>> sources;
    // Empty: Counter-Strike 2, Dota 2 and Rocket League.
    std::vector<const TitleIntegration*> integrations;
    // The longest a batch stays open after its first event; only test-recorder mode
    // shortens it.
    std::uint64_t max_open_ms = kBatchMaxOpenMs;
};

// One engine's turns, without the thread (the thread runs `turn` after each receive).
class Engine {
public:
    Engine(EngineParts parts, std::shared_ptr<EngineChannel> channel, std::shared_ptr<EngineStatusBox> status);
    ~Engine();
    // Handles the messages received, then runs the turn; false once Stop arrived.
    bool turn(const std::vector<EngineMessage>& messages);
    // The end of the loop: sources stopped, the open batch discarded.
    void finish();

    std::uint32_t session_count() const { return session_count_; }
    std::size_t open_batch_size() const { return batch_.size(); }

private:
    void carry_out(BatchDecision& d, std::uint64_t now_ms);
    void check_integration();
    void publish(std::uint64_t now_ms);

    EngineParts parts_;
    std::shared_ptr<EngineChannel> channel_;
    std::shared_ptr<EngineStatusBox> status_box_;
    AutoConfig config_;
    EngineStatus local_;
    std::vector<AutoEvent> batch_;
    std::vector<BatchDecision> decisions_;
    std::uint32_t session_count_ = 0;
    bool limit_reached_ = false;
    bool first_turn_ = true;
    std::uint8_t prev_title_ = NoTitle;
    std::uint32_t prev_pid_ = 0;
    std::optional<std::uint32_t> inspected_pid_;
    bool finished_ = false;
};

// Applies the current auto-clip settings: the integrations' setup, then the engine
// started or stopped. Start-up and every settings save call it.
void autoclip_set_enabled(const SinkHandle& sink, const StateHandle& state);

// Whether an engine runs, and a copy of its last published status.
struct EngineView {
    bool running = false;
    EngineStatus status;
};
EngineView autoclip_engine_view();

// The integrations the daemon serves, in setup order.
const std::vector<const TitleIntegration*>& autoclip_integrations();

namespace autoclip_testing {
// Replaces the sources and the save entry of engines started from now on (null: the
// daemon's own).
void set_engine_parts_factory(std::function<EngineParts()> factory);
}  // namespace autoclip_testing

}  // namespace vantle::autoclip
