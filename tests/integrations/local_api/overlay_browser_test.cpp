// The overlay page in a real browser: headless Chromium, driven over the DevTools
// protocol on its pipe, opens /overlay?token=… from the local API in process and shows
// the toast of a marked moment; without the token the page is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "autoclip/loopback_client.h"
#include "core/settings_record.h"
#include "core/tap_sink_fixture.h"
#include "e2e/harness.h"
#include "integrations/local_api/event_streams.h"
#include "integrations/local_api/server.h"
#include "json/writer.h"

extern char** environ;

namespace vantle {
namespace {

using json::Json;
using namespace std::chrono_literals;

constexpr const char* kOverlayToken = "0123456789abcdef0123456789abcdef";

// Headless Chromium with the DevTools protocol on fds 3 (commands in) and 4 (answers
// out), each message ended by a NUL byte.
class Browser {
public:
    // If a pipe or the spawn fails, pid_ is -1 and started() is false, which the test checks
    // before its first call().
    explicit Browser(const std::filesystem::path& profile) {
        int to[2], from[2];
        // O_CLOEXEC keeps the raw pipe ends out of chromium. The dup2 actions below put copies on
        // 3 and 4 without that flag, so those two stay open across the exec.
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, to[0], 3);
        posix_spawn_file_actions_adddup2(&fa, from[1], 4);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {"chromium",
                                         "--headless",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--remote-debugging-pipe",
                                         "--user-data-dir=" + profile.string(),
                                         "about:blank"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "chromium", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(to[0]);
        ::close(from[1]);
        // This process has closed its copies of chromium's ends. Otherwise the write end of the
        // answer pipe would stay open here, and read() in call() could not see end of file after
        // chromium exits.
        in_ = to[1];
        out_ = from[0];
    }
    // Asks chromium to close, gives it about 5 s (100 polls of 50 ms) to exit, and kills it only
    // if it is still there. The pipes close last, since Browser.close goes through them.
    ~Browser() {
        if (pid_ > 0) {
            (void)call("Browser.close", Json::object(), "", 10s);
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
            // Zero means still running. If the loop above already reaped the child, this returns
            // -1 and the kill is skipped, so the signal can't reach a reused pid.
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        ::close(in_);
        ::close(out_);
    }
    bool started() const { return pid_ > 0; }

    // Sends a command (to a page's session when given) and waits for its answer.
    Json call(const std::string& method, const Json& params, const std::string& session = "",
              std::chrono::milliseconds limit = 30s) {
        // Each command gets a new id, so an answer that comes after its call() timed out no longer
        // matches and is dropped by the next call.
        Json msg = {{"id", ++next_id_}, {"method", method}, {"params", params}};
        if (!session.empty()) msg["sessionId"] = session;
        std::string line = json::dump(msg);
        line.push_back('\0');
        // Half a message in the pipe would be useless, so a partial write counts as a failure.
        // With SIGPIPE ignored by the fixture, a chromium that has gone gives an error here
        // instead of ending the test process.
        if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // One read may bring several messages or part of one. Events have no id, read as -1,
            // and are thrown away like answers to other ids; what follows the match stays in got_
            // for the next call.
            for (std::size_t nul; (nul = got_.find('\0')) != std::string::npos;) {
                auto m = json::parse_json(got_.substr(0, nul));
                got_.erase(0, nul + 1);
                if (m.ok() && m->is_object() && m->value("id", -1) == next_id_) return *m;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
            char buf[65536];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return nullptr;
            got_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // A page's expression, its value (awaited when it is a promise).
    Json eval(const std::string& session, const std::string& expression) {
        // The outer result belongs to the protocol answer, the inner one describes the
        // expression's value. An error answer lacks the outer one and undefined has no value
        // field; both come back as null.
        Json r = call("Runtime.evaluate",
                      {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session);
        if (!r.is_object() || !r.contains("result")) return nullptr;
        return r["result"]["result"].value("value", Json(nullptr));
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    int next_id_ = 0;
    std::string got_;
};

class OverlayBrowserTest : public testing::TapTest {
protected:
    void SetUp() override {
        TapTest::SetUp();
        std::signal(SIGPIPE, SIG_IGN);
        local_api::register_event_taps();
        Settings s = settings_default();
        s.local_api_enabled = true;
        s.streamer_mode_enabled = true;
        s.local_api_token = kOverlayToken;
        state = std::make_shared<SharedState>(s);
        // Another process can take the free port before the server binds it, so a round that did
        // not end up listening on port tries a new one, five at most.
        for (int i = 0; i < 5 && local_api::local_api_port() != port; ++i) {
            port = testing::free_loopback_port();
            {
                auto g = lock_or_recover(*state);
                g->settings.local_api_port = port;
            }
            local_api::start_local_api(sink, state);
        }
        ASSERT_EQ(local_api::local_api_port(), port);
    }
    // The server outlives the fixture unless it is stopped. Starting it with the API disabled does
    // that, and the streams are closed before the base class takes its part down.
    void TearDown() override {
        {
            auto g = lock_or_recover(*state);
            g->settings.local_api_enabled = false;
        }
        local_api::start_local_api(sink, state);
        close_event_streams();
        TapTest::TearDown();
    }
    StateHandle state;
    std::uint16_t port = 0;
};

TEST_F(OverlayBrowserTest, TheOverlayShowsAMarkedMomentAndIsRefusedWithoutItsToken) {
    testing::TempDir profile;
    Browser browser(profile.path() / "profile");
    ASSERT_TRUE(browser.started()) << "chromium is not installed (scripts/install-deps)";
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    Json target = browser.call("Target.createTarget", {{"url", origin + "/overlay?token=" + kOverlayToken}}, "", 60s);
    ASSERT_TRUE(target.is_object() && target.contains("result")) << json::dump(target);
    // With flatten, the session's messages travel on the same pipe with a top-level sessionId,
    // which is the form call() writes.
    Json attached = browser.call("Target.attachToTarget",
                                 {{"targetId", target["result"]["targetId"]}, {"flatten", true}});
    ASSERT_TRUE(attached.is_object() && attached.contains("result")) << json::dump(attached);
    const std::string session = attached["result"]["sessionId"].get<std::string>();

    // The page's event source may connect after a first event: tell it again until the
    // toast shows.
    const Json moment = {{"path", "/clips/a.mp4"}, {"reasons", {"You marked this moment"}}, {"score", 100}, {"source", "manual"}};
    Json shown;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        (void)sink->emit("moment-saved", moment);
        // Gives an empty string until the element t exists, then the texts of t and s joined by a
        // bar, so one comparison checks both.
        shown = browser.eval(session,
                             "(function(){var t=document.getElementById('t');"
                             "return t?t.textContent+'|'+document.getElementById('s').textContent:'';})()");
        if (shown == "Clip saved|You marked this moment") break;
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(shown, "Clip saved|You marked this moment");

    // The same page without the token.
    EXPECT_EQ(browser.eval(session, "fetch('/overlay').then(function(r){return r.status;})"), 401);
}

}  // namespace
}  // namespace vantle
