/*
 * Decides when a batch of game events closes and what becomes of it. batch_due computes the
 * closing time and, once it has come, hands the batch to decide_batch, which empties it, picks a
 * lead event and sizes the clip. Batch and session count belong to the caller and are changed in
 * place, so calls on them must not overlap.
 */
#include "autoclip/batch.h"

#include <algorithm>
#include <limits>

namespace vantle::autoclip {

const char* skip_reason_word(SkipReason r) {
    switch (r) {
        case SkipReason::NothingEnabled: return "nothing_enabled";
        case SkipReason::NotCapturing: return "not_capturing";
        case SkipReason::SessionLimit: return "session_limit";
    }
    return "";
}

const char* skip_reason_debug(SkipReason r) {
    switch (r) {
        case SkipReason::NothingEnabled: return "NothingEnabled";
        case SkipReason::NotCapturing: return "NotCapturing";
        case SkipReason::SessionLimit: return "SessionLimit";
    }
    return "";
}

std::vector<BatchDecision> batch_due(std::vector<AutoEvent>& batch, std::uint64_t now_ms, const AutoConfig& config,
                                     bool capturing, std::uint32_t& session_count) {
    if (batch.empty()) return {};
    std::uint64_t first_ms = batch.front().at_ms;
    const AutoEvent* latest = &batch.front();
    for (const auto& ev : batch) {
        first_ms = std::min(first_ms, ev.at_ms);
        // The latest event, the highest priority among equal times, the later arrival
        // on equal priority.
        if (ev.at_ms > latest->at_ms || (ev.at_ms == latest->at_ms && ev.priority >= latest->priority)) latest = &ev;
    }
    // Only the latest event's hold counts, but each qualifying event can extend the deadline by
    // its own seconds after. One event at 10,000 with a hold of 3,000 and 5 seconds after gives
    // max(13,000, 15,000) = 15,000.
    std::uint64_t deadline = latest->at_ms + latest->hold_ms;
    for (const auto& ev : batch)
        if (qualifies(config.events, ev))
            deadline = std::max(deadline, ev.at_ms + std::uint64_t{event_cfg_for(config.events, ev.kind).after} * 1000);
    // The cap counts from the earliest event, so a steady stream of events cannot keep the batch
    // open for good.
    if (now_ms < std::min(deadline, first_ms + config.max_open_ms)) return {};
    std::vector<BatchDecision> out;
    out.push_back(decide_batch(batch, now_ms, config, capturing, session_count));
    return out;
}

BatchDecision decide_batch(std::vector<AutoEvent>& batch, std::uint64_t now_ms, const AutoConfig& config,
                           bool capturing, std::uint32_t& session_count) {
    BatchDecision d;
    d.events = std::move(batch);
    batch.clear();
    std::vector<const AutoEvent*> qualifying;
    for (const auto& ev : d.events)
        if (qualifies(config.events, ev)) qualifying.push_back(&ev);
    if (qualifying.empty()) {
        d.reason = SkipReason::NothingEnabled;
        return d;
    }
    if (!capturing) {
        d.reason = SkipReason::NotCapturing;
        return d;
    }
    if (session_count >= config.session_limit) {
        d.reason = SkipReason::SessionLimit;
        return d;
    }
    d.save = true;
    // Counted at the decision, before the save has run; Engine::turn takes it back when the save
    // reports a failure.
    ++session_count;
    // The lead is the highest priority, then the latest; full ties keep arrival order. The
    // pointers refer into d.events, which must not change while they are in use.
    std::stable_sort(qualifying.begin(), qualifying.end(), [](const AutoEvent* a, const AutoEvent* b) {
        if (a->priority != b->priority) return a->priority > b->priority;
        return a->at_ms > b->at_ms;
    });
    const AutoEvent& lead = *qualifying.front();
    d.label = lead.label;
    d.lead_kind = lead.kind;
    d.lead_at_ms = lead.at_ms;
    d.lead_hold_ms = lead.hold_ms;
    std::uint32_t before = 0;
    for (const AutoEvent* ev : qualifying) {
        if (std::find(d.labels.begin(), d.labels.end(), ev->label) == d.labels.end()) d.labels.push_back(ev->label);
        before = std::max(before, event_cfg_for(config.events, ev->kind).before);
    }
    d.first_ms = d.events.front().at_ms;
    for (const auto& ev : d.events) d.first_ms = std::min(d.first_ms, ev.at_ms);
    const std::uint64_t span_ms = now_ms > d.first_ms ? now_ms - d.first_ms : 0;
    // Rounds the span up so the first event is not cut off: 5,200 ms becomes 6 s, and 10 s before
    // makes 16.
    const std::uint64_t seconds = (span_ms + 999) / 1000 + before;
    d.seconds = static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds, std::numeric_limits<std::uint32_t>::max()));
    d.title = kind_title(d.events.front().kind);
    return d;
}

}  // namespace vantle::autoclip
