/*
 * Carries events from the sources to the engine and gives the sources helpers for status,
 * timestamps and debug dumps. An event passes through AutoEventSink into the channel's queue,
 * which receive empties in arrival order until close discards the rest. Status lists are refilled
 * in place: next_status_entry hands out a slot and member finds or adds its fields.
 */
#include "autoclip/source.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/clock.h"
#include "util/fd_io.h"

namespace vantle::autoclip {

void EngineChannel::send(EngineMessage m) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_) return;
        queue_.push_back(std::move(m));
    }
    cv_.notify_one();
}

void EngineChannel::receive(std::vector<EngineMessage>& out, std::chrono::steady_clock::time_point deadline) {
    out.clear();
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate returns at once if messages are already queued and ignores spurious wake-ups;
    // at the deadline `out` simply stays empty.
    cv_.wait_until(lk, deadline, [&] { return !queue_.empty(); });
    while (!queue_.empty()) {
        out.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
}

void EngineChannel::close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    queue_.clear();
}

void AutoEventSink::send_event(AutoEvent ev) const {
    if (ch_) ch_->send(EngineMessage{EngineMessage::Kind::Event, std::move(ev)});
}

json::Json SourceStatus::to_json() const {
    json::Json o = json::Json::object();
    for (const auto& m : members) {
        switch (m.kind) {
            case StatusMember::Kind::Bool: o[m.key] = m.b; break;
            case StatusMember::Kind::Null: o[m.key] = nullptr; break;
            case StatusMember::Kind::Number: o[m.key] = m.n; break;
            case StatusMember::Kind::Text: o[m.key] = m.text; break;
        }
    }
    return o;
}

// The key pointer is stored, not copied, so its text must outlive the entry. Adding another member
// can invalidate a returned reference.
StatusMember& SourceStatus::member(const char* key) {
    for (auto& m : members)
        if (std::string_view(m.key) == key) return m;
    members.push_back(StatusMember::null(key));
    return members.back();
}

std::uint64_t wall_ms_now() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_wall().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

SourceStatus& next_status_entry(std::vector<SourceStatus>& out, std::size_t& used, std::uint8_t title) {
    // Grows only when every slot is taken. A reused slot keeps its old members, and slots from
    // `used` onwards hold stale data.
    if (used == out.size()) out.emplace_back();
    SourceStatus& s = out[used++];
    s.title = title;
    return s;
}

namespace {

std::atomic<std::uint32_t> g_dump_count{0};

}  // namespace

void autoclip_debug_dump(std::string_view name, const json::Json& payload) {
    const char* dir = std::getenv("VANTLE_AUTOCLIP_DUMP");
    if (!dir) return;
    // Claiming the number atomically gives concurrent callers distinct file names; numbers 0 to
    // 499 are written.
    const std::uint32_t n = g_dump_count.fetch_add(1);
    if (n >= 500) return;
    // Redaction works on a copy, leaving the caller's payload intact.
    json::Json copy = payload;
    if (copy.is_object()) {
        auto it = copy.find("auth");
        if (it != copy.end() && it->is_object()) (*it)["token"] = "redacted";
    }
    // The payloads hold player names and Steam ids: a private folder and files.
    std::error_code ec;
    // Only a newly created folder has its mode changed; an existing one keeps its own.
    if (std::filesystem::create_directories(dir, ec)) (void)::chmod(dir, 0700);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_wall().time_since_epoch()).count();
    const std::string path = fmt::format("{}/{}-{}-{:03}.json", dir, name, ms < 0 ? 0 : ms, n);
    // O_NOFOLLOW refuses a symbolic link at the final name, and 0600 applies when the file is
    // created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)write_all(fd, copy.dump(2, ' ', false, json::Json::error_handler_t::replace));
    ::close(fd);
}

}  // namespace vantle::autoclip
