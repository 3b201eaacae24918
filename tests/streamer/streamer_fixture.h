// Shared pieces of the streamer tests: a sink that keeps events, a chat stream over one
// end of a socketpair, and draining the engine's channel.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/event_sink.h"
#include "core/log.h"
#include "streamer/inputs.h"
#include "streamer/twitch_chat.h"

namespace vantle::streamer {

// Keeps a copy of each event with its name. The mutex is needed because the engine's threads emit
// while the test thread reads. The overlay calls do nothing, since the tests look only at events.
class KeptEvents final : public EventSink {
public:
    Status emit(std::string_view name, const json::Json& payload) override {
        std::lock_guard lk(mu_);
        events_.emplace_back(std::string(name), payload);
        return Ok();
    }
    void overlay_show() override {}
    void overlay_destroy() override {}
    void mark_overlay_shown() override {}
    bool clone_handle() override { return true; }
    // Returns copies in the order of emission, so a test can index them or take the last one after
    // the lock is gone.
    std::vector<json::Json> named(const std::string& name) const {
        std::lock_guard lk(mu_);
        std::vector<json::Json> out;
        for (const auto& [n, p] : events_)
            if (n == name) out.push_back(p);
        return out;
    }
    std::size_t size() const {
        std::lock_guard lk(mu_);
        return events_.size();
    }

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, json::Json>> events_;
};

// A chat stream on a socket: reads time out after `timeout_ms`.
class SocketChatStream final : public ChatStream {
public:
    explicit SocketChatStream(int fd, int timeout_ms = 50) : fd_(fd) {
        // The whole timeout goes into the microseconds field, which must stay below one second, so
        // timeout_ms has to be under 1000. The default 50 becomes 50,000.
        timeval tv{0, timeout_ms * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // The stream owns the descriptor it was given; the other end then reads end of stream.
    ~SocketChatStream() override { ::close(fd_); }
    Read read(char* buf, std::size_t cap, std::size_t& got) override {
        const ssize_t n = ::recv(fd_, buf, cap, 0);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return Read::Data;
        }
        // Zero bytes means that the peer closed its end. got is set only together with Data.
        if (n == 0) return Read::End;
        // A signal that interrupts the wait counts as a timeout, so the reader can simply try
        // again.
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Read::TimedOut : Read::Failed;
    }
    bool write_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            // send may take only part of the bytes, so the loop drops what went out and continues.
            // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would end the test
            // process.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    int fd_;
};

// The chat events on a channel, waiting up to `timeout` for at least `n`.
inline std::vector<ChatEvent> chat_events(StreamerReceiver& rx, std::vector<ChatEvent>& seen, std::size_t n,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // The deadline is fixed once, so other messages arriving do not lengthen the wait.
    const auto until = std::chrono::steady_clock::now() + timeout;
    // seen carries over between calls, so n is the total wanted and not the number of new events.
    while (seen.size() < n) {
        std::optional<StreamerInput> in;
        if (rx.receive(until, in) != StreamerReceiver::Got::Message) break;
        // Inputs of other kinds are taken off the channel and dropped.
        if (auto* c = std::get_if<ChatInput>(&*in)) seen.push_back(c->event);
    }
    return seen;
}

// Counts lines, not occurrences, among those the log ring still holds.
inline std::size_t log_lines_with(const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : log_ring_snapshot()) n += l.find(text) != std::string::npos;
    return n;
}

}  // namespace vantle::streamer
