// A fake OBS WebSocket 5 server for the OBS client's tests: a loopback listener on a
// free port, the server side of the WebSocket handshake and frames, and OBS's Hello,
// Identify (with its authentication check) and GetStreamStatus.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/reader.h"

namespace vantle::testing {

// Serves one accepted connection at a time on its own thread with `serve`, which should
// return soon after `stop` is set.
class LoopbackPeer {
public:
    using Serve = std::function<void(int fd, const std::atomic<bool>& stop)>;
    explicit LoopbackPeer(Serve serve);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // Closes the listener and the connection being served; the port refuses from then on.
    void stop();
    int accepted() const { return accepted_; }

private:
    Serve serve_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// The server side of the WebSocket.
struct WsFrame {
    bool fin = false;
    int opcode = 0;
    bool masked = false;
    int length_bits = 7;  // the length form: 7, 16 or 64 bits
    std::string mask_key;
    std::string payload;
};
// The request head, up to its blank line ("" on time-out or end).
std::string ws_read_head(int fd, const std::atomic<bool>* stop = nullptr);
// The key the client sent in its head.
std::string ws_key_of(const std::string& head);
// A 101 reply with the right accept value for that head.
std::string ws_switch_reply(const std::string& head);
// An unmasked server frame.
std::string ws_frame(int opcode, std::string_view payload, bool fin = true);
// The next client frame within `limit`; none on time-out or end.
std::optional<WsFrame> ws_read_frame(int fd, std::chrono::milliseconds limit, const std::atomic<bool>* stop = nullptr);
void send_all_bytes(int fd, std::string_view bytes);

// OBS with a stream that can be started and stopped.
class FakeObs {
public:
    // `password` empty: OBS asks for none.
    explicit FakeObs(std::string password = "");
    ~FakeObs() { stop(); }

    std::uint16_t port() const { return peer_.port(); }
    // What the next status answers report; an active stream's duration grows from the
    // value given, as OBS's does.
    void set_stream(bool active, std::optional<std::int64_t> duration_ms);
    // Sends a message to the connected client.
    void push(const json::Json& message);
    // Waits until `n` status requests came in; their count.
    int wait_status_requests(int n, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The `authentication` texts of the Identify messages (empty when there was none).
    std::vector<std::string> identify_auth() const;
    void stop() { peer_.stop(); }

    static std::string expected_auth(const std::string& password, const std::string& salt, const std::string& challenge);
    static constexpr const char* kSalt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
    static constexpr const char* kChallenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";

private:
    void serve(int fd, const std::atomic<bool>& stop);

    std::string password_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool active_ = false;
    std::optional<std::int64_t> duration_;
    std::chrono::steady_clock::time_point duration_set_;
    std::deque<std::string> outgoing_;
    int status_requests_ = 0;
    std::vector<std::string> auth_;
    LoopbackPeer peer_;  // last: its thread uses the members above
};

}  // namespace vantle::testing
