/*
 * Keeps the latest events in one process-wide list behind a mutex, evicting the oldest when it is
 * full; readers get a copy and can go through it without holding the lock.
 */
#include "core/recent_auto_events.h"

#include <deque>
#include <mutex>

namespace vantle {

namespace {

struct RecentList {
    std::mutex mu;
    std::deque<RecentAutoEvent> events;
};

RecentList& recent_list() {
    static RecentList list;
    return list;
}

}  // namespace

void recent_auto_events_push(RecentAutoEvent ev) {
    auto& l = recent_list();
    std::lock_guard<std::mutex> lk(l.mu);
    // Evicting before the append keeps the size within the limit.
    if (l.events.size() >= kRecentAutoEventsMax) l.events.pop_front();
    l.events.push_back(std::move(ev));
}

void recent_auto_events_clear() {
    auto& l = recent_list();
    std::lock_guard<std::mutex> lk(l.mu);
    l.events.clear();
}

std::vector<RecentAutoEvent> recent_auto_events() {
    auto& l = recent_list();
    std::lock_guard<std::mutex> lk(l.mu);
    return {l.events.begin(), l.events.end()};
}

}  // namespace vantle
