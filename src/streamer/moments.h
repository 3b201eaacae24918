// Moments of streamer mode: the candidates the detectors and markers make, the pending
// group that gathers the candidates of one moment, the decision that turns a closed
// group into a clip or a refusal, and the stream session the accepted moments count
// against. Pure logic over the engine's state, called on the engine's thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/state.h"

namespace vantle::streamer {

// Where a moment came from. The numbers are what callers pass as a marker source.
enum class MomentSource : std::uint8_t { Mic = 0, Chat = 1, Command = 2, Hotkey = 3, Manual = 4 };
// "mic", "chat", "command", "hotkey", "manual".
const char* moment_source_name(MomentSource s);
// Markers the streamer sets; the others are found automatically.
inline bool is_manual_source(MomentSource s) { return s == MomentSource::Hotkey || s == MomentSource::Manual; }

enum class SkipReason : std::uint8_t { NotCapturing = 0, BelowMinScore = 1, Cooldown = 2, SessionLimit = 3 };
// "not_capturing", … (the status).
const char* skip_reason_name(SkipReason r);
// "NotCapturing", … (the log).
const char* skip_reason_variant(SkipReason r);
// The sentence a refused marker is answered with; `saving`: a clip is being saved.
const char* skip_reason_text(SkipReason r, bool saving);

struct MomentCandidate {
    std::string reason;
    std::uint64_t at_ms = 0;  // wall clock, ms since the Unix epoch
    std::uint32_t score = 0;  // 0 to 100
    MomentSource source = MomentSource::Mic;
};

struct StreamSession {
    std::string id;
    std::uint64_t started_at_ms = 0;  // the opening moment's time
    std::uint64_t last_at_ms = 0;     // when its latest moment was decided
    std::uint32_t moments = 0;
};

// What the engine keeps between decisions.
struct StreamState {
    std::optional<std::uint64_t> last_auto_save_ms;
    std::optional<std::uint64_t> last_marker_ms;
    std::vector<MomentCandidate> group;  // pending, in arrival order
    std::optional<StreamSession> session;
    std::optional<std::string> previous_session_id;
};

// The settings of one engine pass, copied under the state lock.
struct StreamerConfig {
    std::uint64_t cooldown_ms = 45'000;
    std::uint64_t quiet_gap_ms = 8'000;
    std::uint32_t min_score = 40;
    std::uint32_t session_limit = 30;
    std::uint32_t clip_seconds = 30;
    bool mic_markers = true;
    bool chat_markers = true;
    bool clip_command = true;
    StatusName capture = StatusName::Idle;
    std::string command_text = "!clip";
};

// A decided moment: a clip to save, or a refusal. The "previous" values let a failed
// save be taken back.
struct MomentAction {
    enum class Kind : std::uint8_t { Save, Skip };
    Kind kind = Kind::Skip;
    std::vector<MomentSource> sources;  // highest score first
    std::vector<std::string> reasons;   // in the order of `sources`
    std::uint64_t at_ms = 0;
    std::uint32_t score = 0;
    MomentSource source = MomentSource::Mic;
    // Skip only.
    SkipReason reason = SkipReason::NotCapturing;
    // Save only.
    std::optional<std::uint64_t> prev_last_auto_save_ms;
    std::uint64_t prev_session_last_ms = 0;
    bool automatic = false;
    bool opened_session = false;
    std::string session_id;
    std::uint32_t clip_seconds = 0;
};

// A moment's candidates stay together this long after the first of them at most.
inline constexpr std::uint64_t GROUP_SPAN_MS = 20'000;
// A session ends when its latest moment is older than this at the next decision.
inline constexpr std::uint64_t SESSION_EXPIRY_MS = 10'800'000;

// Whether the pending group is due to be decided at `now`.
bool group_due(const StreamState& state, std::uint64_t now, const StreamerConfig& config);

// Adds a candidate: an expired group is decided first, a marker decides the group at
// once. Zero, one or two actions, in order.
std::vector<MomentAction> add_moment_candidate(StreamState& state, MomentCandidate candidate, std::uint64_t now,
                                               const StreamerConfig& config, bool capturing);
// Decides the pending group (emptied); no action for an empty group.
std::vector<MomentAction> decide_moment(StreamState& state, std::uint64_t now, const StreamerConfig& config,
                                        bool capturing);

// The id of a session opened by a moment at `at_ms`: its local minute
// ("2025-03-14T21-07"), with a suffix when the session that ended last had that
// minute too ("-2", then "-3" and on), so ids never repeat.
std::string session_id_for(std::uint64_t at_ms, const std::optional<std::string>& previous_id);

}  // namespace vantle::streamer
