// Streamer mode through the real daemon while a custom game records with the simulated
// microphone: markers become moment clips with their sidecar, the session and status
// commands, switching off; and Twitch chat from a loopback TLS IRC fake (reached
// through the network test hook) voting a clip and refusing the login.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <regex>

#include "e2e/harness.h"
#include "integrations/obs/fake_obs.h"
#include "json/writer.h"
#include "library/moment_file.h"
#include "settings/record.h"
#include "web/fake_service.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// A chat server on 127.0.0.1 speaking TLS with the test certificate: keeps what the
// client sends and sends what the test says, on one connection at a time.
class IrcFake {
public:
    // Leaves the port at zero when binding, so the kernel picks a free one, and getsockname reads
    // it back for target(). A failed step throws, which fails the test before a daemon is started.
    IrcFake() {
        ctx_ = SSL_CTX_new(TLS_server_method());
        const auto& c = test_certificates();
        if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, c.cert_pem.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, c.key_pem.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("the IRC fake's TLS set-up failed");
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("the IRC fake cannot listen");
        port_ = ntohs(a.sin_port);
        // Started last, because serve() uses the context and the listening socket as soon as it
        // runs.
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined before anything is freed: serve() reads the listening socket and the
    // context without a lock. Its poll of the listener lasts at most 100 ms, so an idle loop soon
    // sees the stop flag.
    ~IrcFake() {
        stop_ = true;
        thread_.join();
        drop_client();
        ::close(listen_);
        SSL_CTX_free(ctx_);
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
    // Shares the mutex with serve(), since one SSL object must not be used by two threads at once.
    // With no client connected the bytes are dropped without an error, so a test first waits for
    // the client's login through wait_received().
    void send(const std::string& bytes) {
        std::lock_guard lk(mu_);
        if (ssl_) (void)SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    }
    // Waits until what the current connection sent matches.
    std::optional<std::string> wait_received(const std::regex& re, std::chrono::milliseconds timeout = 60s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lk(mu_);
                // The pattern has to match everything received on this connection, not a part of
                // it. An unexpected extra line from the client therefore makes the wait run out.
                // The text is copied out while the lock is held.
                if (std::regex_match(received_, re)) return received_;
            }
            std::this_thread::sleep_for(20ms);
        }
        std::lock_guard lk(mu_);
        return std::nullopt;
    }

private:
    // Takes the mutex itself, so a caller must not already hold it. The descriptor is closed
    // separately because SSL_free does not close one given through SSL_set_fd. Resetting both
    // members makes a second call harmless.
    void drop_client() {
        std::lock_guard lk(mu_);
        if (ssl_) SSL_free(ssl_);
        if (client_ >= 0) ::close(client_);
        ssl_ = nullptr;
        client_ = -1;
    }
    // One thread both accepts and reads. A pass waits up to 100 ms for a new connection, then
    // makes at most one read from the current client, so received text can lag by about that long.
    // A new client replaces the old one once its handshake succeeds.
    void serve() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) {
                const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                SSL* ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, fd);
                // The handshake runs on local variables without the lock, so a failed one leaves
                // the current client and its received text untouched.
                if (SSL_accept(ssl) != 1) {
                    SSL_free(ssl);
                    ::close(fd);
                    // OpenSSL keeps its errors in a queue per thread; an entry left here could be
                    // mistaken for the result of a later call on this thread.
                    ERR_clear_error();
                    continue;
                }
                // Must come before the lock below: drop_client() locks the same mutex, which is
                // not recursive, and would deadlock.
                drop_client();
                std::lock_guard lk(mu_);
                ssl_ = ssl;
                client_ = fd;
                // Starts the text afresh, so wait_received() judges the new connection without the
                // lines of the one before.
                received_.clear();
            }
            std::lock_guard lk(mu_);
            if (!ssl_) continue;
            pollfd c{client_, POLLIN, 0};
            // Bytes OpenSSL has already decrypted no longer show up in poll. If a record of 5,000
            // bytes arrives, the first read takes 4,096 and the other 904 wait inside the SSL
            // object, where SSL_pending finds them. The zero timeout keeps the lock from being
            // held while waiting.
            if (SSL_pending(ssl_) == 0 && ::poll(&c, 1, 0) != 1) continue;
            char buf[4096];
            // A closed or failed connection adds nothing here; its SSL object stays until the next
            // client or the destructor replaces or frees it.
            const int n = SSL_read(ssl_, buf, sizeof buf);
            if (n > 0) received_.append(buf, static_cast<std::size_t>(n));
            ERR_clear_error();
        }
    }

    SSL_CTX* ctx_ = nullptr;
    int listen_ = -1;
    int port_ = 0;
    // Set by the destructor on the test's thread and read by serve() on its own, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards ssl_, client_ and received_, which the serving thread and the test's thread both use.
    std::mutex mu_;
    SSL* ssl_ = nullptr;
    int client_ = -1;
    std::string received_;
};

// Runs a daemon in a folder of its own, with a simulated screen, game window and microphone, and
// numbers the requests sent to it. The constructor writes the scenario, the settings and, for chat
// tests, the network hook before it launches the daemon, whose environment names those files.
// Tests then send commands through request() and follow the daemon's events through
// wait_payload().
struct StreamerDaemon {
    // Declared before the daemon, so it is destroyed after it: the folder outlives the process
    // that works in it.
    TempDir root;
    std::unique_ptr<Daemon> daemon;
    // Starts above the id 2 that a test sends by hand, so the replies cannot be confused.
    int id = 10;

    explicit StreamerDaemon(const Settings& s, const std::optional<std::string>& chat_target = std::nullopt) {
        const Json scenario{
            {"displays", Json::array({Json{{"id", 1}, {"bounds", {0, 0, 1920, 1080}}, {"main", true}}})},
            {"windows",
             Json::array({Json{{"owner", "streamgame"}, {"title", "Stream Game"}, {"bounds", {0, 0, 1280, 720}}}})},
            {"microphones", Json::array({Json{{"name", "Sim Microphone"}, {"rate", 48000}, {"channels", 1},
                                              {"tone_hz", 440}, {"level", 0.25}}})}};
        write_file(root.path() / "scenario.json", json::dump(scenario));
        write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(s)));
        Daemon::Options opts;
        opts.root = root.path();
        opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
        // Session names are compared with utc_minute(), so the daemon's local time has to be UTC
        // as well.
        opts.env["TZ"] = "UTC";
        if (chat_target) {
            json::OrderedJson hook;
            // Points Twitch's chat host name at the fake's loopback address. The CA file comes
            // from the same test certificates that the fake presents.
            hook["hosts"] = json::OrderedJson{{"irc.chat.twitch.tv", *chat_target}};
            hook["ca_file"] = test_certificates().ca_pem.string();
            write_file(root.path() / "network.json", json::dump(hook));
            opts.env["VANTLE_TEST_NETWORK"] = (root.path() / "network.json").string();
        }
        daemon = std::make_unique<Daemon>(opts);
    }
    Json request(const std::string& cmd, Json args = Json::object()) { return daemon->request(id++, cmd, args, 60s); }
    Json save_settings(const Json& s) { return request("save_settings", {{"settings", s}}); }
    // Waits for an event whose payload matches.
    std::optional<Json> wait_payload(const std::string& name, const Json& payload) {
        // Passes over events of this name with another payload, such as a state gone through on
        // the way to the wanted one. It looks at no more than 20 events and gives each wait 60 s
        // of its own, so the total can be far longer than 60 s. It gives up at once when a wait
        // brings no event.
        for (int i = 0; i < 20; ++i) {
            auto e = daemon->wait_event(name, 60s);
            if (!e) return std::nullopt;
            if ((*e)["payload"] == payload) return e;
        }
        return std::nullopt;
    }
};

// The process name here has to equal both the window owner in the scenario and the name the tests
// give FakeGame, or the three would not describe one game.
Settings game_settings() {
    Settings s = settings_default();
    s.custom_games = {CustomGame{"Stream Game", {"streamgame"}}};
    return s;
}

// Drops the milliseconds and seconds and writes a hyphen between hour and minute. For example
// 90,061,000 ms is 90,061 s, one day, one hour, one minute and one second after the epoch, which
// gives 1970-01-02T01-01.
std::string utc_minute(std::uint64_t at_ms) {
    const auto secs = static_cast<time_t>(at_ms / 1000);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char buf[32];
    return std::string(buf, strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M", &tm));
}

TEST(StreamerEndToEnd, AMarkerMakesAMomentClipInItsSession) {
    StreamerDaemon v(game_settings());
    Daemon& d = *v.daemon;
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    // Neither the mode nor a game is on at this point, and the answer names the mode: that refusal
    // comes ahead of the one about recording.
    EXPECT_EQ(error_of(v.request("streamer_marker_now")), "Streamer mode is off.");
    ASSERT_TRUE(v.save_settings({{"streamer_mode_enabled", true}}).value("ok", false));
    ASSERT_TRUE(d.wait_stderr("streamer: on", 60s)) << d.stderr_text();
    EXPECT_EQ(error_of(v.request("streamer_marker_now")), "Vantle is not recording a game right now.");

    // Held by pointer so that the test can end the game midway with reset().
    auto game = std::make_unique<FakeGame>(v.root.path() / "games", "streamgame");
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    (void)wait_buffered(d, v.id, 2);
    // Sent by hand with a fixed id, so the whole reply can be compared, its null data included.
    d.send_json(Json{{"id", 2}, {"cmd", "streamer_marker_now"}});
    const auto reply = d.wait_reply(2, 60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Json{{"data", nullptr}, {"id", 2}, {"ok", true}}));
    ASSERT_TRUE(d.wait_event("clip-saving", 60s)) << d.stderr_text();
    const auto moment = d.wait_event("moment-saved", 120s);
    ASSERT_TRUE(moment) << d.stderr_text();
    const Json& p = (*moment)["payload"];
    const std::string path = p["path"];
    // The path is taken from the payload itself, so this checks the other fields; the clip-saved
    // event below confirms the path.
    EXPECT_EQ(p, (Json{{"path", path}, {"reasons", {"You marked this moment"}}, {"score", 100}, {"source", "manual"}}));
    const auto saved = d.wait_event("clip-saved", 60s);
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["payload"], path);

    // The sidecar, byte for byte.
    fs::path sidecar = path;
    // Swaps just the last extension: clip.mp4 would become clip.moment.json, next to the clip.
    sidecar.replace_extension("moment.json");
    const std::string text = read_file(sidecar);
    auto parsed = parse_moment_text(text);
    ASSERT_TRUE(parsed.ok()) << text;
    // The test cannot know the marker's exact time, so it takes at_ms from the file and derives
    // the session from it. The other fields are fixed, and writing the result out again has to
    // give the same bytes.
    const MomentFile want{1, "manual", {"manual"}, 100, parsed->at_ms, utc_minute(parsed->at_ms),
                          {"You marked this moment"}, false, std::nullopt};
    EXPECT_EQ(text, moment_file_text(want));
    const Json listed = v.request("list_moments", {{"session", want.session}});
    ASSERT_TRUE(listed.value("ok", false)) << json::dump(listed);
    ASSERT_EQ(listed["data"].size(), 1u);
    EXPECT_EQ(listed["data"][0]["path"], path);

    // The status: the microphone's level and the session.
    Json status;
    // The microphone's level may not be a number yet, so the status is asked for up to 300 times,
    // 100 ms apart. The last answer is kept for the checks below.
    for (int i = 0; i < 300; ++i) {
        status = v.request("streamer_status")["data"];
        if (status["mic"]["level_db"].is_number()) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status["enabled"], true);
    EXPECT_TRUE(status["mic"]["level_db"].is_number()) << json::dump(status);
    EXPECT_EQ(status["session"]["moments"], 1);
    EXPECT_EQ(status["session"]["limit"], 30);
    EXPECT_EQ(status["session"]["id"], want.session);
    EXPECT_EQ(v.request("end_stream_session")["data"], (Json{{"moments", 1}, {"session", want.session}}));
    // The first call ended the session, so a second finds no moments and a null session and still
    // succeeds.
    EXPECT_EQ(v.request("end_stream_session")["data"], (Json{{"moments", 0}, {"session", nullptr}}));

    // The game gone: nothing to clip.
    game.reset();
    ASSERT_TRUE(d.wait_event("game-stopped", 60s)) << d.stderr_text();
    EXPECT_EQ(error_of(v.request("streamer_marker_now")), "Vantle is not recording a game right now.");

    ASSERT_TRUE(v.save_settings({{"streamer_mode_enabled", false}}).value("ok", false));
    EXPECT_TRUE(d.wait_stderr("streamer: off", 60s));
    EXPECT_TRUE(v.wait_payload("streamer-chat", Json{{"channel", ""}, {"state", "off"}}));
    EXPECT_EQ(error_of(v.request("streamer_marker_now")), "Streamer mode is off.");
}

// While OBS streams live (31 min 45 s in when asked), a marker's sidecar says where in
// the stream the moment lies.
TEST(StreamerEndToEnd, AMarkerWhileOBSIsLiveKnowsItsPlaceInTheStream) {
    FakeObs obs;
    StreamerDaemon v(game_settings());
    Daemon& d = *v.daemon;
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    // Set before the settings make the daemon connect, so OBS already reports a live stream when
    // it is first asked.
    obs.set_stream(true, 1905000);
    // Taken before the connection is made, so the time measured from here covers at least the
    // stretch up to the marker and the upper bound below holds.
    const auto asked = std::chrono::system_clock::now();
    ASSERT_TRUE(v.save_settings({{"streamer_mode_enabled", true}, {"obs_ws_enabled", true}, {"obs_ws_port", obs.port()}})
                    .value("ok", false));
    ASSERT_TRUE(v.wait_payload("obs-state", Json{{"state", "live"}})) << d.stderr_text();

    auto game = std::make_unique<FakeGame>(v.root.path() / "games", "streamgame");
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    (void)wait_buffered(d, v.id, 2);
    EXPECT_EQ(v.request("streamer_marker_now")["ok"], true);
    const auto moment = d.wait_event("moment-saved", 120s);
    ASSERT_TRUE(moment) << d.stderr_text();
    fs::path sidecar = (*moment)["payload"]["path"].get<std::string>();
    sidecar.replace_extension("moment.json");
    const auto parsed = parse_moment_text(read_file(sidecar));
    ASSERT_TRUE(parsed.ok()) << read_file(sidecar);
    ASSERT_TRUE(parsed->vod_offset_ms) << read_file(sidecar);
    // OBS's 1,905,000 ms when asked, plus however long the test took from then to the
    // marker (less the 2 s the client lets a start drift before it takes a new one).
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - asked);
    EXPECT_GE(*parsed->vod_offset_ms, 1905000u - 2000u);
    // If 10 s passed since the clock was read, the offset may lie between 1,903,000 and 1,917,000
    // ms.
    EXPECT_LE(*parsed->vod_offset_ms, 1905000u + static_cast<std::uint64_t>(since.count()) + 2000u);
}

TEST(StreamerEndToEnd, ViewersTypingTheClipCommandMakeAMoment) {
    // Declared before the daemon's holder, so the daemon is gone before the server it talks to.
    IrcFake irc;
    Settings s = game_settings();
    s.streamer_mode_enabled = true;
    s.streamer_mic_markers = false;  // the chat's moment alone
    StreamerDaemon v(s, irc.target());
    Daemon& d = *v.daemon;
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    auto game = std::make_unique<FakeGame>(v.root.path() / "games", "streamgame");
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    (void)wait_buffered(d, v.id, 2);

    ASSERT_TRUE(v.save_settings({{"streamer_twitch_channel", "chan"}}).value("ok", false));
    EXPECT_TRUE(v.wait_payload("streamer-chat", Json{{"channel", "chan"}, {"state", "connecting"}}));
    const auto login = irc.wait_received(std::regex("NICK justinfan[1-9][0-9]{7}\r\nJOIN #chan\r\n"));
    ASSERT_TRUE(login) << d.stderr_text();
    // Skips the five characters of "NICK " and takes 17: the nine of justinfan and the eight
    // digits the pattern requires. The server's replies must address this nick, which differs
    // between logins.
    const std::string nick = login->substr(5, 17);
    irc.send(":tmi.twitch.tv 001 " + nick + " :Welcome\r\n:tmi.twitch.tv 366 " + nick + " #chan :End of /NAMES list\r\n");
    EXPECT_TRUE(v.wait_payload("streamer-chat", Json{{"channel", "chan"}, {"state", "connected"}}));
    // Two different viewers, with the forms varied on purpose: one line carries tags and the bare
    // command, the other has no tags, upper case and a further word. Both have to count for the
    // reason to say 2 viewers.
    irc.send("@badge-info= :ann!ann@ann.tmi.twitch.tv PRIVMSG #chan :!clip\r\n"
             ":bob!bob@bob.tmi.twitch.tv PRIVMSG #chan :!CLIP that\r\n");
    const auto moment = d.wait_event("moment-saved", 120s);
    ASSERT_TRUE(moment) << d.stderr_text();
    const Json& p = (*moment)["payload"];
    EXPECT_EQ(p["reasons"], Json({"2 viewers typed !clip"}));
    EXPECT_EQ(p["score"], 60);
    EXPECT_EQ(p["source"], "command");

    // The refusal arrives on a connection that already counted as connected, and still turns the
    // state to failed with a retry announced.
    irc.send(":tmi.twitch.tv NOTICE * :Login authentication failed\r\n");
    EXPECT_TRUE(v.wait_payload("streamer-chat",
                               Json{{"channel", "chan"},
                                    {"message", "Twitch refused the anonymous chat login. Retrying in 2 s."},
                                    {"state", "failed"}}))
        << d.stderr_text();
}

}  // namespace
}  // namespace vantle::testing
