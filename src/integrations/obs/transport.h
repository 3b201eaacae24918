// The WebSocket transport under the OBS client: a TCP connection to OBS's WebSocket
// server on 127.0.0.1, the opening handshake with the "obswebsocket.json" sub-protocol,
// and text frames carrying JSON. A minimal client: it sends only whole text frames and
// pongs, never closes with a close frame, and takes fragmented and masked frames from
// the server. Every failure is one sentence for the user that ends the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "util/result.h"

namespace vantle::obs {

inline constexpr std::size_t kObsMaxHandshakeReply = 8192;
// The largest frame payload, and the largest message its fragments may add up to.
inline constexpr std::uint64_t kObsMaxPayload = 16u * 1024u * 1024u;
inline constexpr std::size_t kObsReceiveChunk = 4096;
inline constexpr std::chrono::seconds kObsSocketTimeout{5};

// One open connection; closing it closes the socket (no close frame is sent).
class ObsConnection {
public:
    ObsConnection() = default;
    explicit ObsConnection(int socket) : socket_(socket) {}
    ObsConnection(ObsConnection&& o) noexcept;
    ObsConnection& operator=(ObsConnection&& o) noexcept;
    ObsConnection(const ObsConnection&) = delete;
    ObsConnection& operator=(const ObsConnection&) = delete;
    ~ObsConnection();

    int socket() const { return socket_; }
    void close();

    // Bytes received but not yet taken as frames.
    std::string buffer;
    // The data message whose fragments are still arriving.
    std::string message;
    int message_opcode = -1;  // -1: none in progress

private:
    int socket_ = -1;
};

// The result of one read.
struct ObsMessage {
    enum class Kind { Message, None, Failure };
    Kind kind = Kind::None;
    json::Json value;     // Message
    std::string failure;  // Failure: the user's text

    static ObsMessage none() { return {}; }
    static ObsMessage fail(std::string text) { return {Kind::Failure, nullptr, std::move(text)}; }
};

// Connects to 127.0.0.1:port and completes the handshake. The waits look at `stop` every
// half second; when it is set the attempt ends with an empty error text (the connection
// ended without a failure).
Result<ObsConnection> obs_connect(std::uint16_t port, const std::atomic<bool>* stop = nullptr);

// Reads one text message within `timeout`, answering pings on the way.
ObsMessage obs_read_message(ObsConnection& c, std::chrono::nanoseconds timeout);

// A message that must come within 5 seconds: none is "OBS stopped answering.".
ObsMessage obs_read_reply(ObsConnection& c);

// Writes the value compactly as one text frame.
Status obs_send_json(int socket, const json::Json& value);

// Writes one whole masked frame with a fresh key.
Status obs_send_frame(int socket, std::uint8_t opcode, std::string_view payload);

// The Sec-WebSocket-Accept value for a key: Base64 of SHA-1 of the key and the GUID.
std::string websocket_accept_value(std::string_view key);

}  // namespace vantle::obs
