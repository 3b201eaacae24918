/*
 * Gathers candidates into a pending group and turns each closed group into one save or one
 * refusal. add_moment_candidate fills the group, group_due tells when it has waited long enough,
 * and decide_moment empties it, scores it and runs the checks. A save is booked at once in the
 * session and the cooldown, before the clip exists, so the action carries the earlier values for
 * undoing it.
 */
#include "streamer/moments.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "util/saturating.h"

namespace vantle::streamer {

const char* moment_source_name(MomentSource s) {
    switch (s) {
        case MomentSource::Mic: return "mic";
        case MomentSource::Chat: return "chat";
        case MomentSource::Command: return "command";
        case MomentSource::Hotkey: return "hotkey";
        case MomentSource::Manual: return "manual";
    }
    return "manual";
}

const char* skip_reason_name(SkipReason r) {
    switch (r) {
        case SkipReason::NotCapturing: return "not_capturing";
        case SkipReason::BelowMinScore: return "below_min_score";
        case SkipReason::Cooldown: return "cooldown";
        case SkipReason::SessionLimit: return "session_limit";
    }
    return "not_capturing";
}

const char* skip_reason_variant(SkipReason r) {
    switch (r) {
        case SkipReason::NotCapturing: return "NotCapturing";
        case SkipReason::BelowMinScore: return "BelowMinScore";
        case SkipReason::Cooldown: return "Cooldown";
        case SkipReason::SessionLimit: return "SessionLimit";
    }
    return "NotCapturing";
}

// `saving` only changes the sentence for NotCapturing.
const char* skip_reason_text(SkipReason r, bool saving) {
    switch (r) {
        case SkipReason::NotCapturing:
            return saving ? "A clip is being saved. Try again in a moment." : "Vantle is not recording a game right now.";
        case SkipReason::BelowMinScore: return "That moment scored too low to save.";
        case SkipReason::Cooldown: return "Too soon after the last clip.";
        case SkipReason::SessionLimit: return "This stream session is full. End it to start a new one.";
    }
    return "";
}

namespace {

// The local minute of a wall-clock time, "%Y-%m-%dT%H-%M".
std::string local_minute(std::uint64_t at_ms) {
    const auto secs = static_cast<time_t>(at_ms / 1000);
    struct tm tm {};
    if (!localtime_r(&secs, &tm)) return "1970-01-01T00-00";
    char buf[32];
    const std::size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M", &tm);
    return std::string(buf, n);
}

}  // namespace

// Only the session that ended last is looked at. For the minute "2025-03-14T21-07", a previous id
// of the same text gives "2025-03-14T21-07-2", and one ending in "-2" gives "-3"; a previous id
// from another minute gives the plain minute.
std::string session_id_for(std::uint64_t at_ms, const std::optional<std::string>& previous_id) {
    std::string base = local_minute(at_ms);
    if (!previous_id || previous_id->compare(0, base.size(), base) != 0) return base;
    const std::string_view rest = std::string_view(*previous_id).substr(base.size());
    if (rest.empty()) return base + "-2";
    // The previous session of this minute already had a suffix: take the next one.
    std::uint32_t n = 0;
    if (rest.size() > 1 && rest[0] == '-') {
        const auto* first = rest.data() + 1;
        const auto* last = rest.data() + rest.size();
        const auto [p, ec] = std::from_chars(first, last, n);
        // The whole rest must be a number of at least 2. The largest 32-bit value is turned down
        // because n + 1 would wrap to 0.
        if (ec == std::errc() && p == last && n >= 2 && n < std::numeric_limits<std::uint32_t>::max())
            return base + "-" + std::to_string(n + 1);
    }
    return base;
}

// Due at the earlier of two times. With candidates at 0 and 15,000 ms and a quiet gap of 8,000 ms,
// the span ends at 20,000 and the gap at 23,000, so the group is due at 20,000.
bool group_due(const StreamState& state, std::uint64_t now, const StreamerConfig& config) {
    if (state.group.empty()) return false;
    // The group is in arrival order, which need not be time order, so both ends are searched for.
    std::uint64_t earliest = state.group.front().at_ms, latest = state.group.front().at_ms;
    for (const auto& c : state.group) {
        earliest = std::min(earliest, c.at_ms);
        latest = std::max(latest, c.at_ms);
    }
    return now >= sat_add(earliest, GROUP_SPAN_MS) || now >= sat_add(latest, config.quiet_gap_ms);
}

std::vector<MomentAction> add_moment_candidate(StreamState& state, MomentCandidate candidate, std::uint64_t now,
                                               const StreamerConfig& config, bool capturing) {
    std::vector<MomentAction> out;
    // Decided before the newcomer is added, so a late candidate starts a group of its own. A
    // hotkey arriving after a due chat group thus yields two actions, the chat group's first.
    if (group_due(state, now, config)) out = decide_moment(state, now, config, capturing);
    // Set for every candidate, automatic ones included, and whatever the decision turns out to be.
    state.last_marker_ms = now;
    const bool marker = is_manual_source(candidate.source);
    state.group.push_back(std::move(candidate));
    if (marker)
        for (auto& a : decide_moment(state, now, config, capturing)) out.push_back(std::move(a));
    return out;
}

std::vector<MomentAction> decide_moment(StreamState& state, std::uint64_t now, const StreamerConfig& config,
                                        bool capturing) {
    // Taken out first, so the group is empty on every return path. `best` points into this local
    // vector, which must not change from here on.
    std::vector<MomentCandidate> group = std::move(state.group);
    state.group.clear();
    if (group.empty()) return {};

    // The best candidate of each source, in the order the sources first appeared.
    std::vector<const MomentCandidate*> best;
    std::uint64_t at_ms = group.front().at_ms;
    for (const auto& c : group) {
        at_ms = std::min(at_ms, c.at_ms);
        auto it = std::find_if(best.begin(), best.end(), [&](const MomentCandidate* b) { return b->source == c.source; });
        if (it == best.end())
            best.push_back(&c);
        else if (c.score > (*it)->score)
            *it = &c;
    }
    // Stable, so among equal scores the source that appeared first leads and names the moment.
    std::stable_sort(best.begin(), best.end(),
                     [](const MomentCandidate* a, const MomentCandidate* b) { return a->score > b->score; });

    MomentAction act;
    // The best score plus 10 for each further source, capped at 100: 70 with two more sources
    // gives 90, and 95 with one more gives 100.
    const std::uint64_t combined =
        std::min<std::uint64_t>(std::min<std::uint32_t>(best.front()->score, 100) + 10 * (best.size() - 1), 100);
    act.score = static_cast<std::uint32_t>(combined);
    act.source = best.front()->source;
    act.at_ms = at_ms;
    bool manual = false;
    for (const auto* b : best) {
        act.sources.push_back(b->source);
        act.reasons.push_back(b->reason);
        manual = manual || is_manual_source(b->source);
    }

    // A session whose latest moment is too old ends here, whatever becomes of this one.
    if (state.session && sat_sub(now, state.session->last_at_ms) > SESSION_EXPIRY_MS) {
        state.previous_session_id = std::move(state.session->id);
        state.session.reset();
    }

    // Moves `act` out, so it may be called once and its result must be returned. A skip touches
    // neither the session's count nor the cooldown.
    auto skip = [&](SkipReason r) {
        act.kind = MomentAction::Kind::Skip;
        act.reason = r;
        return std::vector<MomentAction>{std::move(act)};
    };
    if (!capturing) return skip(SkipReason::NotCapturing);
    if (!manual && act.score < config.min_score) return skip(SkipReason::BelowMinScore);
    // With the last automatic save at 100,000 ms and a cooldown of 45,000, a moment at 144,999 is
    // refused and one at 145,000 passes. Markers neither wait for the cooldown nor start it.
    if (!manual && state.last_auto_save_ms && now < sat_add(*state.last_auto_save_ms, config.cooldown_ms))
        return skip(SkipReason::Cooldown);
    // Markers get five more places: with a limit of 30, automatic moments stop at 30 and markers
    // at 35.
    const std::uint32_t allowance = config.session_limit + (manual ? 5u : 0u);
    if (!state.session ? allowance == 0 : state.session->moments >= allowance) return skip(SkipReason::SessionLimit);

    act.kind = MomentAction::Kind::Save;
    if (!state.session) {
        // The id and start come from the earliest candidate, while expiry counts from the
        // decision.
        state.session = StreamSession{session_id_for(at_ms, state.previous_session_id), at_ms, now, 1};
        act.opened_session = true;
        act.prev_session_last_ms = now;
    } else {
        act.prev_session_last_ms = state.session->last_at_ms;
        state.session->last_at_ms = now;
        state.session->moments += 1;
        act.opened_session = false;
    }
    act.automatic = !manual;
    // Must be read before the next line overwrites it, or a failed save could not restore the old
    // cooldown.
    act.prev_last_auto_save_ms = state.last_auto_save_ms;
    if (!manual) state.last_auto_save_ms = now;
    // The clip is lengthened by the time since the moment, rounded up to whole seconds, so that it
    // still reaches back far enough: 8,001 ms of waiting adds 9 s, turning 30 into 39.
    const std::uint64_t waited = (sat_sub(now, at_ms) + 999) / 1000;
    act.clip_seconds = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(config.clip_seconds + waited, std::numeric_limits<std::uint32_t>::max()));
    act.session_id = state.session->id;
    return {std::move(act)};
}

}  // namespace vantle::streamer
