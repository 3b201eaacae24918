/*
 * Collects marker times in one process-wide queue, guarded by its mutex, and turns them into
 * positions inside a clip, saved in a sidecar file. Writing a sidecar leaves the queue as it is,
 * so one marker can land in several overlapping clips. Reading marks back uses the file alone.
 */
#include "library/bookmarks.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>

#include <unistd.h>

#include "json/reader.h"
#include "library/clip_paths.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"

namespace vantle {

namespace {

struct MarkerQueue {
    std::mutex mu;
    std::deque<MarkerTime> readings;
};

// Allocated once and never freed, so it stays usable while statics are destroyed at exit.
MarkerQueue& queue() {
    static MarkerQueue* q = new MarkerQueue();
    return *q;
}

constexpr auto kMaxMarkerAge = std::chrono::seconds(7500);

}  // namespace

std::size_t marker_queue_push(MarkerTime now) {
    // Stale times go first, then the oldest until there is room for one more. Only the front is
    // checked for age, which relies on times being pushed in order.
    auto& q = queue();
    std::lock_guard lk(q.mu);
    while (!q.readings.empty() && now - q.readings.front() > kMaxMarkerAge) q.readings.pop_front();
    while (q.readings.size() >= kMaxMarkers) q.readings.pop_front();
    q.readings.push_back(now);
    return q.readings.size();
}

void marker_queue_clear() {
    auto& q = queue();
    std::lock_guard lk(q.mu);
    q.readings.clear();
}

std::vector<MarkerTime> marker_queue_snapshot() {
    auto& q = queue();
    std::lock_guard lk(q.mu);
    return {q.readings.begin(), q.readings.end()};
}

std::uint32_t write_marks_sidecar(const std::filesystem::path& clip, std::uint64_t clip_length_ms,
                                  MarkerTime end_time,
                                  const std::function<void(std::string_view)>& warn) {
    std::vector<std::uint64_t> positions;
    {
        auto& q = queue();
        std::lock_guard lk(q.mu);
        for (const auto& r : q.readings) {
            // A later time would give a negative age, which turns huge as unsigned.
            if (r > end_time) continue;
            const auto age = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end_time - r).count());
            // In a 30000 ms clip, a marker 10000 ms before the end lands at 20000, and one of age
            // 30000 at 0.
            if (age <= clip_length_ms) positions.push_back(clip_length_ms - age);
        }
    }
    if (positions.empty()) return 0;
    std::sort(positions.begin(), positions.end());
    // Each position is compared with the last one kept, which needs the sort: of 1000, 1600 and
    // 1800, only 1600 is dropped.
    std::vector<std::uint64_t> kept;
    for (auto p : positions)
        if (kept.empty() || p >= kept.back() + 750) kept.push_back(p);

    json::Json marks = json::Json::array();
    for (auto p : kept) {
        const double secs = static_cast<double>(p) / 1000.0;  // whole milliseconds
        marks.push_back(std::isfinite(secs) ? json::Json(secs) : json::Json());
    }
    const std::string text = json::dump(json::Json{{"marks", marks}, {"v", 1}});
    // The old file is removed before the write, so that a failed write does not leave outdated
    // marks.
    const auto path = sidecar_path(clip, "marks.json");
    (void)::unlink(path.c_str());
    if (auto st = write_sidecar_file(path, text); !st.ok()) {
        const std::string line = "[vantle/bookmarks] sidecar write failed (non-fatal): " + st.error();
        if (warn) {
            warn(line);
        } else {
            write_stderr_line(line);
        }
        return 0;
    }
    return static_cast<std::uint32_t>(kept.size());
}

std::vector<double> read_clip_marks(const std::filesystem::path& clip) {
    std::vector<double> out;
    auto text = read_small_file(sidecar_path(clip, "marks.json"), 4 * 1024 * 1024);
    if (!text.ok()) return out;
    auto v = json::parse_json(*text);
    if (!v.ok() || !v->is_object()) return out;
    auto it = v->find("marks");
    if (it == v->end() || !it->is_array()) return out;
    for (const auto& e : *it) {
        // A bad entry is skipped without failing the rest, and does not count towards the 200.
        if (!e.is_number()) continue;
        const double d = e.get<double>();
        if (!std::isfinite(d) || d < 0.0 || d >= 86400.0) continue;
        out.push_back(d);
        if (out.size() == 200) break;
    }
    return out;
}

}  // namespace vantle
