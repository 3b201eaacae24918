// Event batching and clip decisions: the engine gathers a game's events into an open
// batch and, once the batch is due, turns all of it into one decision, a clip or a skip
// with its reason. Pure computation on what the engine hands in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "autoclip/kinds.h"
#include "core/state.h"

namespace vantle::autoclip {

// The running game as the engine sees it, when it has a title.
struct RunningGame {
    std::optional<std::string> exe_path;
    std::uint32_t pid = 0;
    std::uint8_t title = NoTitle;
};

// The batch never stays open longer than this after its first event.
inline constexpr std::uint64_t kBatchMaxOpenMs = 60000;

// The settings snapshot of one engine turn.
struct AutoConfig {
    std::string gsi_token;
    std::string wt_name;
    std::optional<RunningGame> game;
    std::uint16_t gsi_port = 47651;
    // Per title (kAutoTitleKeys order): the master switch and the title's own.
    std::array<bool, kAutoTitles> on{};
    AutoEventMap events;
    std::uint32_t session_limit = 20;
    StatusName recorder = StatusName::Idle;
    bool enabled = false;
    // Not a setting: only test-recorder mode makes it shorter.
    std::uint64_t max_open_ms = kBatchMaxOpenMs;
};

enum class SkipReason : std::uint8_t { NothingEnabled, NotCapturing, SessionLimit };
// "nothing_enabled", ... (the status reply's words).
const char* skip_reason_word(SkipReason r);
// "NothingEnabled", ... (the log line's words).
const char* skip_reason_debug(SkipReason r);

struct BatchDecision {
    bool save = false;
    std::vector<AutoEvent> events;  // all of the batch, arrival order
    SkipReason reason = SkipReason::NothingEnabled;  // when not saved
    // A save's numbers.
    std::string label;
    std::uint8_t lead_kind = 0;
    std::uint64_t lead_at_ms = 0;
    std::uint64_t lead_hold_ms = 0;
    std::vector<std::string> labels;
    std::uint64_t first_ms = 0;
    std::uint32_t seconds = 0;
    std::uint8_t title = NoTitle;
};

// Empty when the batch is empty or not due yet (the batch unchanged); otherwise the one
// decision of `decide_batch`. `capturing`: the recorder captures or saves.
std::vector<BatchDecision> batch_due(std::vector<AutoEvent>& batch, std::uint64_t now_ms, const AutoConfig& config,
                                     bool capturing, std::uint32_t& session_count);
// Always decides and empties the batch; a save raises the session count.
BatchDecision decide_batch(std::vector<AutoEvent>& batch, std::uint64_t now_ms, const AutoConfig& config,
                           bool capturing, std::uint32_t& session_count);

}  // namespace vantle::autoclip
