/*
 * Opens a loopback TCP socket, carries out the WebSocket upgrade on it, then exchanges frames.
 * Received bytes gather in the connection's buffer, take_frame cuts whole frames off its front,
 * and obs_read_message answers pings, joins fragments and parses finished text messages as JSON.
 * Half-received frames and messages stay in the connection between reads, so a time-out in the
 * middle of one loses nothing. Outgoing JSON and pongs are framed by obs_send_frame and written by
 * send_whole. A connection must come from obs_connect before it is read or written.
 */
#include "integrations/obs/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "json/writer.h"
#include "util/fd_io.h"
#include "util/random.h"
#include "util/text.h"

namespace vantle::obs {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Fixed by the WebSocket standard: both sides append this text to the key before hashing, so with
// another value the reply of a correct server would fail the comparison in obs_connect.
constexpr const char* kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr auto kConnectStopCheck = 500ms;

std::string not_answering(std::uint16_t port) {
    return "OBS is not answering on port " + std::to_string(port) + ". Is OBS open with its WebSocket server on?";
}

// A null pointer means the caller cannot stop the wait, so only the time limit ends it.
bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(); }

// The time is raised to at least 1000 microseconds because a zero timeval switches the socket
// time-out off, and a read meant to be nearly over would then block without end.
Status set_timeout(int fd, int option, std::chrono::nanoseconds t) {
    const auto us = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t).count(), 1000);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return Err(errno_text(errno));
    return Ok();
}

// Waits until `fd` is ready for `events` or `limit` passes, looking at the stop flag every
// half second. 1: ready, 0: time-out, -1: stopped.
int wait_ready(int fd, short events, Clock::time_point limit, const std::atomic<bool>* stop) {
    for (;;) {
        if (stopped(stop)) return -1;
        const auto now = Clock::now();
        if (now >= limit) return 0;
        const auto slice = std::min<Clock::duration>(limit - now, kConnectStopCheck);
        pollfd p{fd, events, 0};
        // Rounding down could turn a last slice of under a millisecond into 0 and make the loop
        // spin, so poll gets at least 1 ms.
        const int ms = static_cast<int>(std::max<std::int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(slice).count(), 1));
        const int r = ::poll(&p, 1, ms);
        if (r > 0) return 1;
        if (r < 0 && errno != EINTR) return 1;  // let the read or write report it
    }
}

Status send_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that could end the process. A short write is normal: the sent part is cut off and the
        // loop sends the rest.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(errno_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
}

std::uint64_t big_endian(const std::string& b, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    // The bytes 0x01 0x2C give 0, then 1, then 0x012C = 300. The cast to unsigned keeps a byte
    // above 0x7F from being sign-extended over the upper bits. The caller checks beforehand that
    // the bytes are there.
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// One frame from the front of the buffer.
struct Frame {
    bool fin = false;
    std::uint8_t opcode = 0;
    std::string payload;
};
enum class Take { Frame, More, Oversized };

// Leaves the buffer untouched until a whole frame is present, so after More the caller appends
// bytes and calls again from the same front. On success the frame's bytes are erased and the next
// frame, if there is one, moves to the front.
Take take_frame(std::string& buf, Frame& out) {
    if (buf.size() < 2) return Take::More;
    const auto b0 = static_cast<unsigned char>(buf[0]);
    const auto b1 = static_cast<unsigned char>(buf[1]);
    std::size_t at = 2;
    std::uint64_t len = b1 & 0x7F;
    if (len == 126) {
        if (buf.size() < 4) return Take::More;
        len = big_endian(buf, 2, 2);
        at = 4;
    } else if (len == 127) {
        if (buf.size() < 10) return Take::More;
        len = big_endian(buf, 2, 8);
        at = 10;
        // Refused from the header alone, before the payload is gathered. The two shorter length
        // forms need no check, since they reach 65535 at most.
        if (len > kObsMaxPayload) return Take::Oversized;
    }
    const bool masked = (b1 & 0x80) != 0;
    unsigned char key[4] = {0, 0, 0, 0};
    if (masked) {
        if (buf.size() < at + 4) return Take::More;
        std::memcpy(key, buf.data() + at, 4);
        at += 4;
    }
    // Written as a subtraction so that adding the length to the offset cannot overflow; the checks
    // above ensure the buffer holds at least the header.
    if (buf.size() - at < len) return Take::More;
    out.fin = (b0 & 0x80) != 0;
    out.opcode = static_cast<std::uint8_t>(b0 & 0x0F);
    out.payload.assign(buf, at, static_cast<std::size_t>(len));
    if (masked)
        for (std::size_t i = 0; i < out.payload.size(); ++i) out.payload[i] = static_cast<char>(out.payload[i] ^ key[i % 4]);
    buf.erase(0, at + static_cast<std::size_t>(len));
    return Take::Frame;
}

}  // namespace

ObsConnection::ObsConnection(ObsConnection&& o) noexcept
    : buffer(std::move(o.buffer)), message(std::move(o.message)), message_opcode(o.message_opcode), socket_(o.socket_) {
    // The source gives up the descriptor, otherwise its destructor would close the socket the new
    // object now uses.
    o.socket_ = -1;
}

ObsConnection& ObsConnection::operator=(ObsConnection&& o) noexcept {
    if (this != &o) {
        // The socket held so far is closed first, or its descriptor would leak when overwritten.
        close();
        buffer = std::move(o.buffer);
        message = std::move(o.message);
        message_opcode = o.message_opcode;
        socket_ = o.socket_;
        o.socket_ = -1;
    }
    return *this;
}

ObsConnection::~ObsConnection() { close(); }

void ObsConnection::close() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

std::string websocket_accept_value(std::string_view key) {
    // The key is hashed as its Base64 text, not as the 16 raw bytes behind it. The 20-byte digest
    // becomes 28 characters.
    const std::string text = std::string(key) + kAcceptGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
    return text::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

Result<ObsConnection> obs_connect(std::uint16_t port, const std::atomic<bool>* stop) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Err(errno_text(errno));
    // From here the connection object owns the descriptor, so each early return below closes it.
    ObsConnection conn(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // 1. Connect within 5 seconds (the system's reason is not shown).
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS) return Err(not_answering(port));
        const int r = wait_ready(fd, POLLOUT, Clock::now() + kObsSocketTimeout, stop);
        if (r < 0) return Err("");
        // Ready for writing only says that the attempt has ended; SO_ERROR tells whether it
        // succeeded or, for example, was refused.
        int err = 0;
        socklen_t len = sizeof err;
        if (r == 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return Err(not_answering(port));
    }
    // The non-blocking mode served only the connect. The reads and writes that follow rely on a
    // blocking socket with SO_RCVTIMEO and SO_SNDTIMEO.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Err(errno_text(errno));

    // 2. No delay (best effort), then the receive and send time-outs.
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    VANTLE_TRY(set_timeout(fd, SO_RCVTIMEO, kObsSocketTimeout));
    VANTLE_TRY(set_timeout(fd, SO_SNDTIMEO, kObsSocketTimeout));

    // 3, 4. The key and the upgrade request, in one write.
    char raw[16];
    random_bytes(raw, sizeof raw);
    const std::string key = text::base64_encode(std::string_view(raw, sizeof raw));
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                                "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: obswebsocket.json\r\n\r\n";
    VANTLE_TRY(send_whole(fd, request));

    // 5. The reply head, one byte at a time so that no frame behind it is taken.
    std::string head;
    const auto limit = Clock::now() + kObsSocketTimeout;
    // The size test comes first because size() - 4 would wrap around on a shorter head. The limit
    // covers the whole reply, so a server sending single bytes slowly cannot extend it.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (head.size() >= kObsMaxHandshakeReply) return Err("OBS sent an oversized reply.");
        const int r = wait_ready(fd, POLLIN, limit, stop);
        if (r < 0) return Err("");
        if (r == 0) return Err("OBS did not answer the handshake: " + errno_text(EAGAIN));
        char ch;
        const ssize_t n = ::recv(fd, &ch, 1, 0);
        if (n == 0) return Err("OBS closed the connection.");
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err("OBS did not answer the handshake: " + errno_text(errno));
        }
        head.push_back(ch);
    }

    // 6. A switch of protocols, or this is not OBS.
    if (head.size() < 12 || head.rfind("HTTP/1.1 101", 0) != 0) return Err("That port is not an OBS WebSocket server.");

    // 7, 8. The accept value, in one of its two spellings.
    const std::string expected = websocket_accept_value(key);
    std::optional<std::string> accept;
    std::size_t at = 0;
    while (at < head.size() && !accept) {
        std::size_t end = head.find('\n', at);
        if (end == std::string::npos) end = head.size();
        const std::string_view line(head.data() + at, end - at);
        // The lines are cut at the newline, so each still carries its carriage return, which must
        // be gone before the value is compared. 21 is the length of the header name with its
        // colon.
        if (line.size() >= 21 &&
            (line.substr(0, 21) == "Sec-WebSocket-Accept:" || line.substr(0, 21) == "sec-websocket-accept:"))
            accept = std::string(text::trim(line.substr(21)));
        at = end + 1;
    }
    if (!accept || *accept != expected) return Err("OBS answered with the wrong handshake key.");
    return conn;
}

Status obs_send_frame(int socket, std::uint8_t opcode, std::string_view payload) {
    std::string frame;
    // 14 is the largest header: 2 bytes, 8 of extended length and 4 of mask key.
    frame.reserve(payload.size() + 14);
    frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
    const std::uint64_t len = payload.size();
    if (len <= 125) {
        frame.push_back(static_cast<char>(0x80 | len));
    } else if (len <= 65535) {
        frame.push_back(static_cast<char>(0x80 | 126));
        // Big-endian order: a length of 300 follows the byte 0xFE as 0x01 0x2C.
        for (int s = 8; s >= 0; s -= 8) frame.push_back(static_cast<char>((len >> s) & 0xFF));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int s = 56; s >= 0; s -= 8) frame.push_back(static_cast<char>((len >> s) & 0xFF));
    }
    unsigned char key[4];
    random_bytes(key, sizeof key);
    frame.append(reinterpret_cast<const char*>(key), 4);
    // The standard requires a client to mask its payload; the receiver undoes it with the same XOR
    // and the key sent in front.
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return send_whole(socket, frame);
}

Status obs_send_json(int socket, const json::Json& value) { return obs_send_frame(socket, 1, json::dump(value)); }

ObsMessage obs_read_message(ObsConnection& c, std::chrono::nanoseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    Frame f;
    for (;;) {
        // 1, 2. Take whatever whole frames the buffer holds.
        for (;;) {
            const Take t = take_frame(c.buffer, f);
            if (t == Take::Oversized) return ObsMessage::fail("OBS sent an oversized message.");
            if (t == Take::More) break;
            if (f.opcode >= 8) {
                if (f.opcode == 9) {
                    // Opcode 9 is a ping, and the pong (10) must return its payload. Control
                    // frames are handled before the fragment logic because they may arrive between
                    // the pieces of a message.
                    if (auto s = obs_send_frame(c.socket(), 10, f.payload); !s.ok()) return ObsMessage::fail(s.error());
                } else if (f.opcode == 8) {
                    return ObsMessage::fail("OBS closed the connection.");
                }
                continue;  // a pong: nothing to do
            }
            // The first frame sets the type of the whole message; later pieces must carry opcode
            // 0. A new data opcode before the last piece is therefore an error.
            if (c.message_opcode < 0) {
                c.message_opcode = f.opcode;
                c.message = std::move(f.payload);
            } else if (f.opcode != 0) {
                return ObsMessage::fail("OBS sent a frame out of order.");
            } else {
                // The pieces of one message are held to the same cap as one frame.
                if (c.message.size() + f.payload.size() > kObsMaxPayload)
                    return ObsMessage::fail("OBS sent an oversized message.");
                c.message += f.payload;
            }
            if (!f.fin) continue;
            const int opcode = c.message_opcode;
            // The state is reset before the payload is judged, so the next frame starts a new
            // message even when this one is dropped.
            c.message_opcode = -1;
            std::string payload = std::move(c.message);
            c.message.clear();
            if (opcode != 1) continue;  // binary, or a message begun by a continuation
            auto value = json::parse_json(payload);
            if (!value.ok()) return ObsMessage::fail("OBS sent something unreadable.");
            return {ObsMessage::Kind::Message, std::move(*value), {}};
        }
        // 3. More bytes within the time left.
        const auto now = Clock::now();
        // The deadline is looked at only once the buffer has no whole frame left, so a message
        // already received is returned even with a timeout of zero.
        if (now >= deadline) return ObsMessage::none();
        // Set again before each receive with what remains of the time, so pings and partial frames
        // do not extend the total wait.
        if (auto s = set_timeout(c.socket(), SO_RCVTIMEO, deadline - now); !s.ok()) return ObsMessage::fail(s.error());
        char chunk[kObsReceiveChunk];
        const ssize_t n = ::recv(c.socket(), chunk, sizeof chunk, 0);
        if (n == 0) return ObsMessage::fail("OBS closed the connection.");
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return ObsMessage::none();
            if (errno == EINTR) continue;
            return ObsMessage::fail(errno_text(errno));
        }
        c.buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

ObsMessage obs_read_reply(ObsConnection& c) {
    ObsMessage m = obs_read_message(c, kObsSocketTimeout);
    if (m.kind == ObsMessage::Kind::None) return ObsMessage::fail("OBS stopped answering.");
    return m;
}

}  // namespace vantle::obs
