// The OBS WebSocket transport against raw loopback peers: the handshake's failures,
// the frames it reads (fragments, pings, caps) and the frames it writes.
#include "integrations/obs/transport.h"

#include <gtest/gtest.h>

#include "integrations/obs/fake_obs.h"
#include "json/writer.h"

namespace vantle::obs {
namespace {

using json::Json;
using namespace std::chrono_literals;
using testing::LoopbackPeer;
using testing::send_all_bytes;
using testing::ws_frame;
using testing::ws_read_head;
using testing::ws_switch_reply;

// A peer that answers the handshake properly, then sends `after` and waits.
LoopbackPeer::Serve handshake_then(std::string after, std::function<void(int)> more = {}) {
    // Both arguments are moved into the callback, because it runs on the peer's thread after this
    // function has returned. Waiting for `stop` keeps the connection open, so the client sees
    // silence and not an end of input.
    return [after = std::move(after), more = std::move(more)](int fd, const std::atomic<bool>& stop) {
        const std::string head = ws_read_head(fd, &stop);
        if (head.empty()) return;
        send_all_bytes(fd, ws_switch_reply(head) + after);
        if (more) more(fd);
        while (!stop.load()) std::this_thread::sleep_for(20ms);
    };
}

TEST(ObsTransport, HandshakeFailuresEndTheConnectionWithTheirSentence) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string& head)> reply;
        std::string error;
    };
    // A reply is a function of the head because some cases need the accept value for the key this
    // client actually sent.
    const std::vector<Case> cases = {
        {"an ordinary page", [](const std::string&) { return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"; },
         "That port is not an OBS WebSocket server."},
        {"too short", [](const std::string&) { return "HTTP/1.1\r\n\r\n"; }, "That port is not an OBS WebSocket server."},
        {"wrong accept value",
         [](const std::string&) {
             // A well-formed value of 28 characters, the length of a base64 SHA-1 digest, but not
             // the one for this client's key.
             return "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
         },
         "OBS answered with the wrong handshake key."},
        {"no accept header", [](const std::string&) { return "HTTP/1.1 101 Switching Protocols\r\n\r\n"; },
         "OBS answered with the wrong handshake key."},
        {"accept in mixed case is not one of the two forms",
         [](const std::string& head) {
             // The accept value is right here, so only the spelling of the 20-character header
             // name can cause the refusal.
             std::string r = ws_switch_reply(head);
             r.replace(r.find("Sec-WebSocket-Accept"), 20, "Sec-Websocket-Accept");
             return r;
         },
         "OBS answered with the wrong handshake key."},
        {"endless head", [](const std::string&) { return "HTTP/1.1 101 OK\r\nX: " + std::string(9000, 'a'); },
         "OBS sent an oversized reply."},
        {"closed before the blank line", [](const std::string&) { return "HTTP/1.1 101 OK\r\n"; },
         "OBS closed the connection."},
    };
    for (const auto& c : cases) {
        // The callback refers to `c` and runs on another thread. That holds because the peer is
        // destroyed, and its thread joined, at the end of each pass.
        LoopbackPeer peer([&](int fd, const std::atomic<bool>& stop) {
            const std::string head = ws_read_head(fd, &stop);
            send_all_bytes(fd, c.reply(head));
            ::shutdown(fd, SHUT_WR);
            while (!stop.load() && c.error != "OBS closed the connection.") std::this_thread::sleep_for(20ms);
        });
        auto r = obs_connect(peer.port());
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }

    // Nothing listening.
    LoopbackPeer gone(handshake_then(""));
    // Uses the port of a listener that has just been stopped, which is a port known to refuse
    // connections.
    const std::uint16_t port = gone.port();
    gone.stop();
    auto r = obs_connect(port);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "OBS is not answering on port " + std::to_string(port) +
                             ". Is OBS open with its WebSocket server on?");
}

TEST(ObsTransport, ALowerCaseAcceptHeaderIsTakenAndFramesBehindTheHeadAreKept) {
    LoopbackPeer peer([](int fd, const std::atomic<bool>& stop) {
        const std::string head = ws_read_head(fd, &stop);
        std::string r = ws_switch_reply(head);
        r.replace(r.find("Sec-WebSocket-Accept"), 20, "sec-websocket-accept");
        // The first message rides in the same packet as the head.
        send_all_bytes(fd, r + ws_frame(1, R"({"op":0})"));
        while (!stop.load()) std::this_thread::sleep_for(20ms);
    });
    auto c = obs_connect(peer.port());
    ASSERT_TRUE(c.ok()) << c.error();
    // The client may receive this frame in the same read as the head. If it dropped the bytes
    // behind the blank line, this call would end without a message.
    ObsMessage m = obs_read_message(*c, 5s);
    ASSERT_EQ(m.kind, ObsMessage::Kind::Message) << m.failure;
    EXPECT_EQ(m.value, (Json{{"op", 0}}));
}

TEST(ObsTransport, FragmentsJoinAndPingsAreAnsweredOnTheWay) {
    // Declared before the peer, so it outlives the thread that writes to it.
    std::atomic<bool> pong_ok{false};
    LoopbackPeer peer(handshake_then(
        ws_frame(1, R"({"op":5,)", false) + ws_frame(9, "are you there") + ws_frame(0, R"("d":{"a")", false) +
            ws_frame(10, "stray pong") + ws_frame(0, ":1}}") + ws_frame(2, "binary dropped") + ws_frame(1, "[2]"),
        [&](int fd) {
            // The pong has to be the first frame the client sends: opcode 10, masked, with the
            // ping's own payload.
            auto f = testing::ws_read_frame(fd, 10s);
            pong_ok = f && f->opcode == 10 && f->masked && f->payload == "are you there";
        }));
    auto c = obs_connect(peer.port());
    ASSERT_TRUE(c.ok()) << c.error();
    ObsMessage m = obs_read_message(*c, 5s);
    ASSERT_EQ(m.kind, ObsMessage::Kind::Message) << m.failure;
    // Three fragments make {"op":5,"d":{"a":1}}, though a ping and a stray pong arrive between
    // them.
    EXPECT_EQ(m.value, (Json{{"op", 5}, {"d", {{"a", 1}}}}));
    // The binary frame is passed over, so the next message is the text frame [2].
    m = obs_read_message(*c, 5s);
    ASSERT_EQ(m.kind, ObsMessage::Kind::Message) << m.failure;
    EXPECT_EQ(m.value, Json::array({2}));
    // The check runs on the peer's thread, so this waits for its result for up to 200 * 25 ms = 5
    // s.
    for (int i = 0; i < 200 && !pong_ok; ++i) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(pong_ok);

    // Nothing more: a half-second wait gives no message.
    EXPECT_EQ(obs_read_message(*c, 500ms).kind, ObsMessage::Kind::None);
    // The peer is still connected but silent. Waiting for a reply treats that as a failure,
    // whereas the timed read above reports None.
    EXPECT_EQ(obs_read_reply(*c).failure, "OBS stopped answering.");
}

TEST(ObsTransport, BadFramesEndTheConnection) {
    // Builds a bare ten-byte header: the frame's first two bytes, with the length byte set to 127
    // for the 64-bit form, then 16 * 1024 * 1024 + 1 with the high byte first. As no payload
    // follows, the client has to refuse on the announced length alone.
    std::string huge_head = ws_frame(1, "");
    huge_head.resize(2);
    huge_head[1] = 127;
    for (int s = 56; s >= 0; s -= 8) huge_head.push_back(static_cast<char>((16777217ull >> s) & 0xFF));
    // One fragment stays below 16 MiB and two make 18 MiB, so only a running total can refuse
    // them. Spaces are legal inside a JSON array, so the content gives no other reason to fail.
    const std::string nine_mib(9u * 1024 * 1024, ' ');
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"16 MiB and one byte announced (no payload follows)", huge_head, "OBS sent an oversized message."},
        {"fragments above 16 MiB together", ws_frame(1, "[" + nine_mib, false) + ws_frame(0, nine_mib + "]"),
         "OBS sent an oversized message."},
        {"a new message inside a fragmented one", ws_frame(1, "[1", false) + ws_frame(1, "[2]"),
         "OBS sent a frame out of order."},
        {"a close frame", ws_frame(8, ""), "OBS closed the connection."},
        {"not JSON", ws_frame(1, "{op"), "OBS sent something unreadable."},
        {"the peer leaves", "", "OBS closed the connection."},
    };
    for (const auto& c : cases) {
        LoopbackPeer peer([&](int fd, const std::atomic<bool>& stop) {
            const std::string head = ws_read_head(fd, &stop);
            send_all_bytes(fd, ws_switch_reply(head) + c.bytes);
            // Returning closes the connection right after a good handshake, which is the "peer
            // leaves" case.
            if (c.bytes.empty()) return;
            while (!stop.load()) std::this_thread::sleep_for(20ms);
        });
        auto conn = obs_connect(peer.port());
        ASSERT_TRUE(conn.ok()) << c.what << ": " << conn.error();
        ObsMessage m = obs_read_message(*conn, 20s);
        EXPECT_EQ(m.kind, ObsMessage::Kind::Failure) << c.what;
        EXPECT_EQ(m.failure, c.error) << c.what;
    }
}

TEST(ObsTransport, WrittenFramesAreMaskedWithAFreshKeyInTheShortestLengthForm) {
    // The mutex and the list are declared before the peer, so they are still there while its
    // thread runs.
    std::mutex mu;
    std::vector<testing::WsFrame> got;
    LoopbackPeer peer([&](int fd, const std::atomic<bool>& stop) {
        const std::string head = ws_read_head(fd, &stop);
        EXPECT_NE(head.find("GET / HTTP/1.1\r\nHost: 127.0.0.1:"), std::string::npos);
        EXPECT_NE(head.find("\r\nSec-WebSocket-Protocol: obswebsocket.json\r\n"), std::string::npos);
        // A 16-byte nonce takes 24 characters in base64.
        EXPECT_EQ(testing::ws_key_of(head).size(), 24u);
        send_all_bytes(fd, ws_switch_reply(head));
        for (int i = 0; i < 3; ++i) {
            auto f = testing::ws_read_frame(fd, 20s, &stop);
            if (!f) return;
            std::lock_guard lk(mu);
            got.push_back(*f);
        }
    });
    auto c = obs_connect(peer.port());
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_TRUE(obs_send_json(c->socket(), Json{{"op", 1}}).ok());
    // 300 is above 125 and needs the 16-bit form; 70000 below is above 65535 and needs the 64-bit
    // form.
    ASSERT_TRUE(obs_send_frame(c->socket(), 1, std::string(300, 'x')).ok());
    ASSERT_TRUE(obs_send_frame(c->socket(), 1, std::string(70000, 'y')).ok());
    // Gives the peer up to 800 * 25 ms = 20 s to collect the three frames.
    for (int i = 0; i < 800; ++i) {
        {
            std::lock_guard lk(mu);
            if (got.size() == 3) break;
        }
        std::this_thread::sleep_for(25ms);
    }
    // Joins the peer's thread, so `got` can be read below without the mutex.
    peer.stop();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload, R"({"op":1})");
    EXPECT_EQ(got[0].length_bits, 7);
    EXPECT_EQ(got[1].length_bits, 16);
    EXPECT_EQ(got[1].payload, std::string(300, 'x'));
    EXPECT_EQ(got[2].length_bits, 64);
    EXPECT_EQ(got[2].payload, std::string(70000, 'y'));
    for (const auto& f : got) EXPECT_TRUE(f.masked && f.fin && f.opcode == 1);
    // Neighbouring frames are compared, so one key kept for the whole connection would fail here.
    EXPECT_NE(got[0].mask_key, got[1].mask_key);
    EXPECT_NE(got[1].mask_key, got[2].mask_key);
}

}  // namespace
}  // namespace vantle::obs
