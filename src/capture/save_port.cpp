/*
 * Passes capture's requests to the installed clip-save port and holds the values both sides share.
 * Each request works on a copy of the port taken under the lock, so the callback runs unlocked,
 * and each tests its own function, so a port that fills in one of them still gets the default for
 * the other.
 */
#include "capture/save_port.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "buffer/spill.h"

namespace vantle {

namespace {

struct PortSlot {
    std::mutex mu;
    capture::SavePort port;
};
PortSlot& port_slot() {
    static PortSlot slot;
    return slot;
}

capture::SavePort current_port() {
    auto& s = port_slot();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.port;
}

std::atomic<std::uint64_t> g_saves_taken{0};

// Holds one hand-off at a time: a second set replaces the first even if nobody took it. The state
// pointer is compared, never followed.
struct PendingSessionSlot {
    std::mutex mu;
    const SharedState* state = nullptr;
    std::uint64_t owner = 0;
};
PendingSessionSlot& pending_slot() {
    static PendingSessionSlot slot;
    return slot;
}

}  // namespace

namespace capture {

void install_save_port(SavePort port) {
    auto& s = port_slot();
    std::lock_guard<std::mutex> lk(s.mu);
    s.port = std::move(port);
}

bool request_session_save(const SinkHandle& sink, const StateHandle& state, std::uint32_t seconds) {
    const SavePort port = current_port();
    return port.save_session ? port.save_session(sink, state, seconds) : false;
}

void finish_session_journals(std::uint64_t owner) {
    const SavePort port = current_port();
    if (port.finish_session_journals)
        port.finish_session_journals(owner);
    else
        vantle::journal_finish_sessions(owner);
}

}  // namespace capture

bool save_feedback_enabled(SharedState& state) { return lock_or_recover(state)->settings.notifications_enabled; }

std::uint64_t saves_taken() { return g_saves_taken.load(); }
void note_saves_taken() { g_saves_taken.fetch_add(1); }

void set_pending_session_save(const SharedState* state, std::uint64_t owner) {
    auto& s = pending_slot();
    std::lock_guard<std::mutex> lk(s.mu);
    s.state = state;
    s.owner = owner;
}

std::optional<std::uint64_t> take_pending_session_save(const SharedState* state) {
    auto& s = pending_slot();
    std::lock_guard<std::mutex> lk(s.mu);
    // A take for another state leaves the slot filled. A null state means empty, so a second take
    // gets nothing.
    if (!s.state || s.state != state) return std::nullopt;
    s.state = nullptr;
    return s.owner;
}

}  // namespace vantle
