/*
 * Holds the two process-wide health tables and the operations on them that touch no files. Each
 * accessor hands out one static object, and its callers lock `mu` before using the other members.
 * Trimming and closing a session take no lock themselves; the reset for tests does.
 */
#include "health/tables.h"

#include <limits>

#include "core/log.h"

namespace vantle {

CaptureHealthTable& capture_health_table() {
    static CaptureHealthTable t;
    return t;
}

bool capture_health_end_session(CaptureHealthTable& t,
                                  std::chrono::steady_clock::time_point now) {
    if (!t.session) return false;
    auto [key, start] = std::move(*t.session);
    // Cleared before the row is looked up, so the session ends, and the answer is true, even when
    // its row is gone.
    t.session.reset();
    if (auto it = t.rows.find(key); it != t.rows.end() && now >= start) {
        // The cast cuts off fractions: 59.9 seconds credit 59.
        const auto secs = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
        auto& total = it->second.seconds;
        // Compares with the room left, because the sum itself could already have wrapped.
        total = secs > std::numeric_limits<std::uint64_t>::max() - total
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + secs;
    }
    return true;
}

bool ReleaseCounts::all_zero() const {
    for (const auto& f : kReleaseCounters)
        if (this->*f.member != 0) return false;
    // A label with count 0 still makes the row non-zero.
    return encoders.empty();
}

ReleaseHealthTable& release_health_table() {
    static ReleaseHealthTable t;
    return t;
}

void release_health_trim(ReleaseHealthTable& t, std::size_t keep) {
    while (t.versions.size() > keep) {
        auto it = t.versions.begin();
        // Byte order is not version order: "0.10.0" goes before "0.9.0". If the current version is
        // the only row left, `it` reaches the end and the loop stops.
        if (it->first == PROGRAM_VERSION) ++it;
        if (it == t.versions.end()) break;
        t.versions.erase(it);
    }
}

void reset_health_tables_for_tests() {
    {
        auto& t = capture_health_table();
        std::lock_guard<std::mutex> lk(t.mu);
        t.rows.clear();
        t.session.reset();
        t.excluded.clear();
    }
    {
        auto& t = release_health_table();
        std::lock_guard<std::mutex> lk(t.mu);
        t.versions.clear();
        t.loaded = false;
    }
}

}  // namespace vantle
