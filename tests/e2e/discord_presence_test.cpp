// Discord presence through the real daemon in normal mode: a Discord peer at
// $XDG_RUNTIME_DIR/discord-ipc-0 gets the handshake and the activity, and presence
// switched off clears it and closes; the signed-in account's custom presence shows.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "e2e/harness.h"
#include "json/writer.h"
#include "web/fake_service.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// Reads one IPC frame within `limit`: opcode and payload text.
std::optional<std::pair<std::uint32_t, std::string>> read_ipc(int fd, std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto need = [&](std::size_t n) {
        while (got.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[4096];
            const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0) return false;
            got.append(buf, static_cast<std::size_t>(r));
        }
        return true;
    };
    if (!need(8)) return std::nullopt;
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(got[at + static_cast<std::size_t>(i)]);
        return v;
    };
    const std::uint32_t op = u32(0), len = u32(4);
    if (!need(8 + len)) return std::nullopt;
    return std::make_pair(op, got.substr(8));
}

// A listening Discord socket in the root's runtime folder.
int discord_listener(const fs::path& root) {
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    const fs::path sock = root / "run" / "discord-ipc-0";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 2), 0);
    return listener;
}

// Discord's answer to the handshake.
void send_ready(int fd) {
    const std::string ready = R"({"cmd":"DISPATCH","evt":"READY"})";
    std::string frame = std::string("\x01\x00\x00\x00", 4) + static_cast<char>(ready.size()) + std::string(3, '\0') + ready;
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
}

TEST(DiscordPresenceEndToEnd, ThePeerGetsTheActivityAndAClearWhenSwitchedOff) {
    TempDir root;
    const int listener = discord_listener(root.path());

    Daemon::Options opts;
    opts.normal_mode = true;
    opts.root = root.path();
    opts.env["TMPDIR"] = "";
    opts.env["TMP"] = "";
    opts.env["TEMP"] = "";
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    EXPECT_TRUE(d.wait_stderr("[discord] starting presence loop (client id = "));

    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << d.stderr_text();
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto hello = read_ipc(fd, 30s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->first, 0u);
    const std::string id = json::parse_json(hello->second).value()["client_id"].get<std::string>();
    EXPECT_EQ(id.size(), 19u);
    EXPECT_EQ(hello->second, R"({"client_id":")" + id + R"(","v":1})");
    send_ready(fd);

    auto set = read_ipc(fd, 30s);
    ASSERT_TRUE(set) << d.stderr_text();
    EXPECT_EQ(set->first, 1u);
    const Json cmd = json::parse_json(set->second).value();
    EXPECT_EQ(set->second, json::dump(cmd)) << "keys sorted, no white space";
    EXPECT_EQ(cmd["cmd"], "SET_ACTIVITY");
    EXPECT_EQ(cmd["args"]["pid"], d.pid());
    EXPECT_EQ(cmd["args"]["activity"]["details"], "Ready to clip");
    EXPECT_EQ(cmd["args"]["activity"]["buttons"],
              Json::array({{{"label", "Get Vantle"}, {"url", "https://vantle.test"}}}));
    EXPECT_TRUE(d.wait_stderr("[discord] set_activity \xE2\x86\x92 \"Ready to clip\""));

    ASSERT_EQ(d.request(1, "save_settings", Json{{"settings", {{"discord_rpc_enabled", false}}}}, 60s)["ok"], true);
    auto clear = read_ipc(fd, 30s);
    ASSERT_TRUE(clear);
    const Json cleared = json::parse_json(clear->second).value();
    EXPECT_EQ(cleared["cmd"], "SET_ACTIVITY");
    EXPECT_TRUE(cleared["args"]["activity"].is_null());
    auto close = read_ipc(fd, 30s);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->first, 2u);
    EXPECT_EQ(close->second, "{}");
    EXPECT_TRUE(d.wait_stderr("[discord] presence disabled"));
    ::close(fd);
    ::close(listener);
}

// Signed in, a daemon started anew shows the texts the account saved before (read from
// the service once Discord listens); the account page's newer texts and a saved change
// show at the next tick; signed out, the presence is the plain one again.
TEST(DiscordPresenceEndToEnd, TheAccountsCustomPresenceShowsUntilSignOut) {
    FakeService svc;
    svc.serve_token_grant();
    svc.reply("GET", "/api/me",
              FakeReply{200, R"({"id":42,"name":"Ann","supporter":{"custom_rpc_text":"Saved before",)"
                             R"("custom_rpc_button_label":"Watch","custom_rpc_button_url":"https://example.test/live"}})"});
    svc.reply("PUT", "/api/me/custom-rpc",
              FakeReply{200, R"({"custom_rpc_text":"Clutch plays","custom_rpc_large_image_text":"My art"})"});
    TempDir root;
    plant_session(root.path(), "refresh-0",
                  R"({"user":{"id":42,"name":"Ann","email":"","username":null,"slug":"ann"},"scope":"x"})");
    const int listener = discord_listener(root.path());

    Daemon::Options opts;
    opts.normal_mode = true;
    opts.root = root.path();
    opts.test_network = svc.write_hook_file(root.path());
    opts.env["TMPDIR"] = "";
    opts.env["TMP"] = "";
    opts.env["TEMP"] = "";
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();

    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << d.stderr_text();
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(read_ipc(fd, 30s));
    send_ready(fd);
    auto activity = [&]() -> Json {
        auto frame = read_ipc(fd, 30s);
        if (!frame) return nullptr;
        return json::parse_json(frame->second).value()["args"]["activity"];
    };
    const Json follow = {{"label", "Follow on Vantle"}, {"url", "https://vantle.test/u/ann"}};
    const Json get_vantle = {{"label", "Get Vantle"}, {"url", "https://vantle.test"}};

    Json a = activity();
    EXPECT_EQ(a["details"], "Saved before") << d.stderr_text();
    EXPECT_EQ(a["buttons"], Json::array({{{"label", "Watch"}, {"url", "https://example.test/live"}}, follow}));
    EXPECT_EQ(a["assets"]["large_text"], "Vantle - instant replay");

    // The account's page, read after the texts were changed elsewhere, brings the change.
    svc.reply("GET", "/api/me", FakeReply{200, R"({"id":42,"supporter":{"custom_rpc_text":"Saved elsewhere"}})"});
    ASSERT_EQ(d.request(1, "profile_me", Json::object(), 60s)["ok"], true);
    a = activity();
    EXPECT_EQ(a["details"], "Saved elsewhere");
    EXPECT_EQ(a["buttons"], Json::array({get_vantle, follow}));

    const Json saved = d.request(2, "update_custom_rpc", Json{{"text", "Clutch plays"}, {"largeImageText", "My art"}}, 60s);
    ASSERT_EQ(saved["ok"], true) << json::dump(saved);
    a = activity();
    EXPECT_EQ(a["details"], "Clutch plays");
    EXPECT_EQ(a["assets"]["large_text"], "My art");
    EXPECT_EQ(a["buttons"], Json::array({get_vantle, follow}));

    ASSERT_EQ(d.request(3, "auth_sign_out", Json::object(), 60s)["ok"], true);
    a = activity();
    EXPECT_EQ(a["details"], "Ready to clip");
    EXPECT_EQ(a["assets"]["large_text"], "Vantle - instant replay");
    EXPECT_EQ(a["buttons"], Json::array({get_vantle}));
    EXPECT_EQ(svc.requests_to("GET", "/api/me").size(), 2u) << "read once by the presence, once by the page";
    ::close(fd);
    ::close(listener);
}

}  // namespace
}  // namespace vantle::testing
