// What the auto-clip engine shares with its game sources: the engine's channel, the
// sink through which a source sends events, the context handed to every source on each
// turn, and the source interface itself.
//
// Threads: the engine thread calls `poll`, `stop` and `status`; a source does its own
// waiting on threads of its own and sends events from there.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "autoclip/batch.h"
#include "autoclip/kinds.h"
#include "json/reader.h"

namespace vantle::autoclip {

// What the engine channel carries.
struct EngineMessage {
    enum class Kind : std::uint8_t { Event, SaveFailed, Stop } kind = Kind::Event;
    AutoEvent event;
};

// Unbounded, many senders, one receiver. Once the receiver is gone, sends are dropped.
class EngineChannel {
public:
    void send(EngineMessage m);
    // Waits until `deadline` for a first message, then takes every queued one into
    // `out` (cleared first, its capacity kept).
    void receive(std::vector<EngineMessage>& out, std::chrono::steady_clock::time_point deadline);
    // The receiver is gone: later sends are dropped.
    void close();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<EngineMessage> queue_;
    bool closed_ = false;
};

// How a source hands an event to the engine; a copy per source, all on one channel.
class AutoEventSink {
public:
    AutoEventSink() = default;
    explicit AutoEventSink(std::shared_ptr<EngineChannel> ch) : ch_(std::move(ch)) {}
    void send_event(AutoEvent ev) const;

private:
    std::shared_ptr<EngineChannel> ch_;
};

// Handed to every source on every turn.
struct AutoContext {
    const std::string* gsi_token = nullptr;
    const std::string* wt_name = nullptr;
    AutoEventSink sink;
    const std::optional<RunningGame>* game = nullptr;
    std::uint16_t gsi_port = 47651;
    std::array<bool, kAutoTitles> on{};

    bool title_on(std::uint8_t t) const { return t < kAutoTitles && on[t]; }
    std::uint8_t running() const { return game && *game ? (*game)->title : NoTitle; }
};

// One member of a source's status object: a boolean, null, a number or a text.
struct StatusMember {
    enum class Kind : std::uint8_t { Bool, Null, Number, Text } kind = Kind::Null;
    const char* key = "";
    bool b = false;
    std::uint64_t n = 0;
    std::string text;

    static StatusMember flag(const char* k, bool v) { return StatusMember{Kind::Bool, k, v, 0, {}}; }
    static StatusMember null(const char* k) { return StatusMember{Kind::Null, k, false, 0, {}}; }
    static StatusMember number(const char* k, std::uint64_t v) { return StatusMember{Kind::Number, k, false, v, {}}; }
    static StatusMember text_or_null(const char* k, const std::optional<std::string>& v) {
        return v ? StatusMember{Kind::Text, k, false, 0, *v} : null(k);
    }
};

// A source's report for one title, kept as plain values so that publishing it on every
// turn copies into storage that is already there.
struct SourceStatus {
    std::uint8_t title = NoTitle;
    std::vector<StatusMember> members;

    json::Json to_json() const;
    // Sets (or adds) a member, reusing its storage.
    StatusMember& member(const char* key);
};

class AutoSource {
public:
    virtual ~AutoSource() = default;
    // Starts, keeps, restarts or stops the source's worker; never waits for the game.
    virtual void poll(const AutoContext& ctx) = 0;
    virtual void stop() = 0;
    // Appends one entry per title the source serves.
    virtual void status(std::uint64_t now_ms, std::vector<SourceStatus>& out, std::size_t& used) = 0;
};

// The wall clock in milliseconds since the Unix epoch (0 before it), as the sources
// stamp their events.
std::uint64_t wall_ms_now();

// The next entry of a status list being refilled in place.
SourceStatus& next_status_entry(std::vector<SourceStatus>& out, std::size_t& used, std::uint8_t title);

// Writes the payload to `VANTLE_AUTOCLIP_DUMP` (at most 500 a run), the token of its
// `auth` object redacted. Nothing without the variable.
void autoclip_debug_dump(std::string_view name, const json::Json& payload);

}  // namespace vantle::autoclip
