/*
 * Sends chosen program events to connected HTTP clients as server-sent events. The event tap
 * formats an event once and offers the text to each sender in the shared list; a sender puts it
 * into its stream's bounded queue, and the thread running `serve_event_stream` writes it to the
 * socket. A stream can end from either side: dropping its sender closes the queue, and a failed
 * write makes the queue refuse, so that the next event removes the sender. The list lock may be
 * held while a queue lock is taken, never the other way round.
 */
#include "integrations/local_api/event_streams.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "json/reader.h"
#include "json/writer.h"
#include "util/loopback_http.h"

namespace vantle {

namespace {

bool is_stream_event(std::string_view n) {
    return n == "clip-saved" || n == "clip-save-failed" || n == "moment-saved" ||
           n == "game-started" || n == "game-stopped";
}

struct Subscribers {
    std::mutex mu;
    std::vector<EventStreamSender> senders;
};
Subscribers& subscribers() {
    static Subscribers s;
    return s;
}

void feed_event_streams(std::string_view name, const json::Json& payload) {
    if (!is_stream_event(name)) return;
    auto& subs = subscribers();
    std::lock_guard<std::mutex> lk(subs.mu);
    if (subs.senders.empty()) return;
    // A blank line ends an event on the wire, as in "event: game-started\ndata: {}\n\n". The JSON
    // has to stay on one line, because a raw line break would cut the data field short.
    std::string text = "event: ";
    text.append(name);
    text += "\ndata: ";
    text += json::dump(payload);
    text += "\n\n";
    std::vector<EventStreamSender> kept;
    kept.reserve(subs.senders.size());
    // A sender that refuses is not moved to `kept` and dies with the old list, which closes its
    // queue. A client too slow to empty its queue is cut off this way, and the others are not held
    // up.
    for (auto& s : subs.senders)
        if (s(text)) kept.push_back(std::move(s));
    subs.senders = std::move(kept);
}

// One stream's queue. The hub holds the sending end; when the hub drops it (cut off,
// server stopped) the queue is closed and the stream ends after what is queued.
struct StreamQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> items;
    bool sender_gone = false;
    bool receiver_gone = false;

    // Never waits: a full queue or an ended stream refuses.
    bool offer(const std::string& text) {
        std::lock_guard<std::mutex> lk(mu);
        if (receiver_gone || items.size() >= kEventStreamQueueLength) return false;
        items.push_back(text);
        cv.notify_one();
        return true;
    }
    void close_sender() {
        std::lock_guard<std::mutex> lk(mu);
        sender_gone = true;
        cv.notify_one();
    }
    void close_receiver() {
        std::lock_guard<std::mutex> lk(mu);
        receiver_gone = true;
        items.clear();
    }
};

// The sending end: its last copy going away closes the queue for the stream.
struct SendEnd {
    explicit SendEnd(std::shared_ptr<StreamQueue> q) : queue(std::move(q)) {}
    SendEnd(const SendEnd&) = delete;
    SendEnd& operator=(const SendEnd&) = delete;
    ~SendEnd() { queue->close_sender(); }
    std::shared_ptr<StreamQueue> queue;
};

// A client that has gone away makes the write fail; it never raises SIGPIPE.
bool send_text(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: ready\n\n";

std::atomic<long long> keep_alive_ms{kEventStreamKeepAliveSeconds * 1000LL};

}  // namespace

Status add_event_stream(EventStreamSender sender) {
    auto& subs = subscribers();
    std::lock_guard<std::mutex> lk(subs.mu);
    if (subs.senders.size() >= kMaxEventStreams) return Err("too many event streams");
    subs.senders.push_back(std::move(sender));
    return Ok();
}

std::size_t event_stream_count() {
    auto& subs = subscribers();
    std::lock_guard<std::mutex> lk(subs.mu);
    return subs.senders.size();
}

void close_event_streams() {
    std::vector<EventStreamSender> dropped;
    auto& subs = subscribers();
    std::lock_guard<std::mutex> lk(subs.mu);
    // The senders move into `dropped`, which is declared before the lock and so destroyed after
    // its release; their queues close without the list being held.
    dropped.swap(subs.senders);
}

// Takes over `fd` and closes it on every way out; blocks its thread for as long as the stream
// lasts.
void serve_event_stream(int fd, const std::shared_ptr<std::atomic<bool>>& stop) {
    auto queue = std::make_shared<StreamQueue>();
    {
        // `end` must die with this block: the sender in the list then holds the only `SendEnd`,
        // and removing it there closes the queue. If it lived longer here, the stream would never
        // learn that it was cut off. Joining before the head is sent means that events from then
        // on are queued, not missed.
        auto end = std::make_shared<SendEnd>(queue);
        auto added = add_event_stream([end](const std::string& text) { return end->queue->offer(text); });
        if (!added.ok()) {
            write_http_response(fd, 429, "application/json", json::dump(json::Json{{"error", added.error()}}));
            ::close(fd);
            return;
        }
    }
    if (!send_text(fd, kStreamHead)) {
        queue->close_receiver();
        ::close(fd);
        return;
    }
    // The stream never reads again; the request's receive time-out no longer applies.
    timeval none{0, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);

    using clock = std::chrono::steady_clock;
    auto last_write = clock::now();
    std::string next;
    while (!stop->load()) {
        bool got = false;
        bool closed = false;
        {
            std::unique_lock<std::mutex> lk(queue->mu);
            // Setting `stop` does not signal the queue, so the wait is limited to one second
            // before the flag is looked at again.
            queue->cv.wait_for(lk, std::chrono::seconds(1), [&] { return !queue->items.empty() || queue->sender_gone; });
            if (!queue->items.empty()) {
                next = std::move(queue->items.front());
                queue->items.pop_front();
                got = true;
            } else {
                closed = queue->sender_gone;
            }
        }
        if (got) {
            // Written without the queue lock, so a slow client blocks this thread alone and not
            // the source of the events.
            if (!send_text(fd, next)) break;
            last_write = clock::now();
            continue;
        }
        if (closed) break;
        // Tested only after a wait that brought no event, so an idle time of 200 ms still gives
        // about one keep-alive a second. The write also helps to notice that a quiet client has
        // gone.
        if (clock::now() - last_write >= std::chrono::milliseconds(keep_alive_ms.load())) {
            if (!send_text(fd, ": keepalive\n\n")) break;
            last_write = clock::now();
        }
    }
    queue->close_receiver();
    ::close(fd);
}

namespace local_api {

void register_event_taps() { register_event_tap(&feed_event_streams); }

}  // namespace local_api

namespace event_streams_testing {
void set_keep_alive(std::chrono::milliseconds idle) { keep_alive_ms = idle.count(); }
void reset_keep_alive() { keep_alive_ms = kEventStreamKeepAliveSeconds * 1000LL; }
}  // namespace event_streams_testing
}  // namespace vantle
