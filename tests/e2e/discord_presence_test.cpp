// Discord presence through the real daemon in normal mode: a Discord peer at
// $XDG_RUNTIME_DIR/discord-ipc-0 gets the handshake and the activity, and presence
// switched off clears it and closes; the signed-in account's custom presence shows, and
// reading it from the service holds up neither the presence nor a newer save.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "e2e/harness.h"
#include "json/writer.h"
#include "settings/record.h"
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

// Takes the daemon's connection on the listener and answers its handshake; the socket,
// or -1 when the daemon never came.
int accept_discord_client(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return -1;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    if (!read_ipc(fd, 30s)) {
        ::close(fd);
        return -1;
    }
    send_ready(fd);
    return fd;
}

// The activity of the next SET_ACTIVITY frame within `limit`; null when none came.
Json next_activity(int fd, std::chrono::milliseconds limit = 30s) {
    auto frame = read_ipc(fd, limit);
    if (!frame) return nullptr;
    return json::parse_json(frame->second).value()["args"]["activity"];
}

// A session of Ann's (id 42, profile "ann") planted in a normal-mode root.
void plant_anns_session(const fs::path& root) {
    plant_session(root, "refresh-0", R"({"user":{"id":42,"name":"Ann","email":"","username":null,"slug":"ann"},"scope":"x"})");
}

// A normal-mode daemon on `root` whose requests go to `svc`, and whose runtime folder is
// the only place it looks for Discord.
Daemon::Options presence_daemon(const fs::path& root, const FakeService& svc) {
    Daemon::Options opts;
    opts.normal_mode = true;
    opts.root = root;
    opts.test_network = svc.write_hook_file(root);
    opts.env["TMPDIR"] = "";
    opts.env["TMP"] = "";
    opts.env["TEMP"] = "";
    return opts;
}

// Ann's signed-in daemon whose requests go to `svc`, and the Discord client it connected
// to once ready (`fd` below 0 when it never did); the sockets close with it.
struct SignedInPresence {
    TempDir root;
    int listener = -1;
    std::unique_ptr<Daemon> daemon;
    int fd = -1;
    explicit SignedInPresence(const FakeService& svc) {
        plant_anns_session(root.path());
        listener = discord_listener(root.path());
        daemon = std::make_unique<Daemon>(presence_daemon(root.path(), svc));
        if (daemon->wait_event("daemon-ready", 60s)) fd = accept_discord_client(listener);
    }
    ~SignedInPresence() {
        if (fd >= 0) ::close(fd);
        if (listener >= 0) ::close(listener);
    }
};

// Holds the service's answers until opened; opened at the latest when dropped, so the
// service's threads can end. (The service logs a request only once its answer is made.)
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int held = 0;
    bool is_open = false;
    void open() {
        std::lock_guard lk(mu);
        is_open = true;
        cv.notify_all();
    }
    // On the service's thread: waits until opened.
    void pass() {
        std::unique_lock lk(mu);
        ++held;
        cv.notify_all();
        cv.wait(lk, [&] { return is_open; });
    }
    bool wait_held(int n, std::chrono::milliseconds limit) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return held >= n; });
    }
};
struct OpenWhenDropped {
    std::shared_ptr<Gate> gate;
    ~OpenWhenDropped() { gate->open(); }
};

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
// the service once Discord listens, and shown at the tick after the read); the account
// page's newer texts and a saved change show at the next tick; signed out, the presence
// is the plain one again.
TEST(DiscordPresenceEndToEnd, TheAccountsCustomPresenceShowsUntilSignOut) {
    FakeService svc;
    svc.serve_token_grant();
    svc.reply("GET", "/api/me",
              FakeReply{200, R"({"id":42,"name":"Ann","supporter":{"custom_rpc_text":"Saved before",)"
                             R"("custom_rpc_button_label":"Watch","custom_rpc_button_url":"https://example.test/live"}})"});
    svc.reply("PUT", "/api/me/custom-rpc",
              FakeReply{200, R"({"custom_rpc_text":"Clutch plays","custom_rpc_large_image_text":"My art"})"});
    SignedInPresence p(svc);
    Daemon& d = *p.daemon;
    const int fd = p.fd;
    ASSERT_GE(fd, 0) << d.stderr_text();
    const Json follow = {{"label", "Follow on Vantle"}, {"url", "https://vantle.test/u/ann"}};
    const Json get_vantle = {{"label", "Get Vantle"}, {"url", "https://vantle.test"}};

    // The plain presence goes out while the read is on its way, unless it came first.
    Json a = next_activity(fd);
    if (a.is_object() && a["details"] == "Ready to clip") a = next_activity(fd);
    ASSERT_TRUE(a.is_object()) << d.stderr_text();
    EXPECT_EQ(a["details"], "Saved before") << d.stderr_text();
    EXPECT_EQ(a["buttons"], Json::array({{{"label", "Watch"}, {"url", "https://example.test/live"}}, follow}));
    EXPECT_EQ(a["assets"]["large_text"], "Vantle - instant replay");

    // The account's page, read after the texts were changed elsewhere, brings the change.
    svc.reply("GET", "/api/me", FakeReply{200, R"({"id":42,"supporter":{"custom_rpc_text":"Saved elsewhere"}})"});
    ASSERT_EQ(d.request(1, "profile_me", Json::object(), 60s)["ok"], true);
    a = next_activity(fd);
    EXPECT_EQ(a["details"], "Saved elsewhere");
    EXPECT_EQ(a["buttons"], Json::array({get_vantle, follow}));

    const Json saved = d.request(2, "update_custom_rpc", Json{{"text", "Clutch plays"}, {"largeImageText", "My art"}}, 60s);
    ASSERT_EQ(saved["ok"], true) << json::dump(saved);
    a = next_activity(fd);
    EXPECT_EQ(a["details"], "Clutch plays");
    EXPECT_EQ(a["assets"]["large_text"], "My art");
    EXPECT_EQ(a["buttons"], Json::array({get_vantle, follow}));

    ASSERT_EQ(d.request(3, "auth_sign_out", Json::object(), 60s)["ok"], true);
    a = next_activity(fd);
    EXPECT_EQ(a["details"], "Ready to clip");
    EXPECT_EQ(a["assets"]["large_text"], "Vantle - instant replay");
    EXPECT_EQ(a["buttons"], Json::array({get_vantle}));
    EXPECT_EQ(svc.requests_to("GET", "/api/me").size(), 2u) << "read once by the presence, once by the page";
}

// Signed in against a service that never answers, a game being recorded reaches Discord
// as soon as Discord listens: reading the account's saved texts does not hold up the
// presence (the read waits for the service beside it, up to the service client's 45 s).
TEST(DiscordPresenceEndToEnd, AServiceThatNeverAnswersDoesNotHoldUpThePresence) {
    FakeService svc;
    svc.serve_token_grant();
    FakeReply never;
    never.hang = true;
    svc.reply("GET", "/api/me", never);
    TempDir root;
    plant_anns_session(root.path());
    write_file(root.path() / "scenario.json", json::dump(fake_game_world()));
    Settings settings;
    settings.custom_games = {CustomGame{"Fake Game", {"fakegame"}}};
    settings.output_dir = (root.path() / "clips").string();
    write_file(normal_mode_config_dir(root.path()) / "settings.json", json::dump(*settings_to_value(settings)));
    Daemon::Options opts = presence_daemon(root.path(), svc);
    opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();

    FakeGame game(root.path() / "games", "fakegame");
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    int id = 1;
    ASSERT_EQ(wait_buffered(d, id, 1)["status"], "capturing") << d.stderr_text();

    // Discord starts now. Its first activity is the game's, well before the service
    // client would give up on the read (a tick is 5 s; an art list fetch may take 10).
    const int listener = discord_listener(root.path());
    const int fd = accept_discord_client(listener);
    ASSERT_GE(fd, 0) << d.stderr_text();
    const Json a = next_activity(fd, 20s);
    ASSERT_TRUE(a.is_object()) << "no presence within 20 s of the handshake\n" << d.stderr_text();
    EXPECT_EQ(a["details"], "Clipping Fake Game");
    EXPECT_EQ(a["name"], "Fake Game with Vantle");
    EXPECT_TRUE(svc.wait_requests_to("GET", "/api/me", 1, 60s)) << "the read is made beside the presence";
    ::close(fd);
    ::close(listener);
}

// A read of the account's saved texts that ends after `update_custom_rpc` saved newer
// ones brings older texts: the saved ones stay, on Discord and in the daemon.
TEST(DiscordPresenceEndToEnd, AReadThatEndsAfterASaveKeepsTheSavedTexts) {
    auto gate = std::make_shared<Gate>();
    FakeService svc;
    const OpenWhenDropped open_at_end{gate};
    svc.serve_token_grant();
    svc.respond("GET", "/api/me", [gate](const FakeRequest&) {
        gate->pass();
        return FakeReply{200, R"({"id":42,"name":"Ann","supporter":{"custom_rpc_text":"Saved before"}})"};
    });
    svc.reply("PUT", "/api/me/custom-rpc", FakeReply{200, R"({"custom_rpc_text":"Saved now"})"});
    SignedInPresence p(svc);
    Daemon& d = *p.daemon;
    const int fd = p.fd;
    ASSERT_GE(fd, 0) << d.stderr_text();

    // The read is held by the service; the presence goes on without it.
    ASSERT_TRUE(gate->wait_held(1, 60s)) << d.stderr_text();
    Json a = next_activity(fd);
    ASSERT_TRUE(a.is_object()) << d.stderr_text();
    EXPECT_EQ(a["details"], "Ready to clip");
    const Json saved = d.request(1, "update_custom_rpc", Json{{"text", "Saved now"}}, 60s);
    ASSERT_EQ(saved["ok"], true) << json::dump(saved);
    a = next_activity(fd);
    EXPECT_EQ(a["details"], "Saved now");

    // The read now ends with the texts from before the save.
    gate->open();
    ASSERT_TRUE(d.wait_stderr("[discord] custom presence read from the service", 90s)) << d.stderr_text();
    // A new idle template sends the activity again: it still shows the saved texts.
    ASSERT_EQ(d.request(2, "save_settings", Json{{"settings", {{"discord_template_idle", "Idle"}}}}, 60s)["ok"], true);
    a = next_activity(fd);
    EXPECT_EQ(a["details"], "Saved now") << d.stderr_text();
    EXPECT_EQ(svc.requests_to("GET", "/api/me").size(), 1u);
}

}  // namespace
}  // namespace vantle::testing
