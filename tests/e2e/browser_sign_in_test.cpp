// The browser sign-in with the real daemon (normal mode, fake service): the authorize
// page opened through the desktop opener, the browser coming back to the loopback
// listener or through the custom address, and the session stored.
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "e2e/harness.h"
#include "util/url_head.h"
#include "web/fake_service.h"
#include "web/http_client.h"

namespace vantle::testing {
namespace {

// The desktop opener of most tests: it writes down each address it is given.
std::string recording_opener(const std::filesystem::path& record) {
    return "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n";
}

// A normal-mode daemon whose desktop opener is a script of the test's (by default one
// that writes down each address); without a script no opener is on its PATH.
struct BrowserRig {
    BrowserRig() = default;
    explicit BrowserRig(FakeServiceOptions options) : svc(options) {}
    FakeService svc;
    TempDir root;
    std::unique_ptr<Daemon> d;
    std::filesystem::path opened() const { return root.path() / "opened.txt"; }

    void start(bool sandbox = false) { start_with_opener(recording_opener(opened()), sandbox); }

    void start_with_opener(const std::string& script, bool sandbox = false) {
        const auto bin = root.path() / "bin";
        std::filesystem::create_directories(bin);
        if (!script.empty()) {
            std::ofstream(bin / "xdg-open") << script;
            ::chmod((bin / "xdg-open").c_str(), 0755);
        }
        Daemon::Options o;
        o.normal_mode = !sandbox;
        o.root = sandbox ? root.path() / "sandbox" : root.path();
        std::filesystem::create_directories(o.root);
        o.test_network = svc.write_hook_file(root.path());
        if (sandbox) o.env["VANTLE_TEST_NETWORK"] = o.test_network.string();
        const char* path = std::getenv("PATH");
        // Without a script of its own, not even the system's opener is found.
        o.env["PATH"] = script.empty() ? bin.string() : bin.string() + ":" + (path ? path : "/usr/bin:/bin");
        d = std::make_unique<Daemon>(o);
        ASSERT_TRUE(d->wait_event("daemon-ready"));
        svc.use_in_process();  // this process plays the browser
    }

    // The n-th address the browser was asked to open.
    std::string opened_url(std::size_t n) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            std::ifstream in(opened());
            std::vector<std::string> lines;
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            if (lines.size() >= n) return lines[n - 1];
            std::this_thread::sleep_for(10ms);
        }
        return {};
    }

    // The browser at the service's authorize page: where the service sends it back.
    std::string authorize(const std::string& url) {
        web::HttpRequest req;
        req.url = url;
        const auto res = web::HttpClient(web::HttpClientOptions{}).send(req);
        if (!res.ok() || res.response().status != 302) return {};
        return res.response().header("location").value_or("");
    }

    // The next sign-in state shown.
    std::string next_state() {
        auto ev = d->wait_event("auth-state-changed");
        return ev ? json::dump((*ev)["payload"]) : "none";
    }
};

std::map<std::string, std::string> signin_query(const std::string& url) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : form_pairs(url.substr(url.find('?') + 1))) out[k] = v;
    return out;
}

const char* const kAnnSignedIn =
    R"({"kind":"authenticated","user":{"email":"","id":42,"name":"Ann","slug":"ann","username":null}})";

TEST(BrowserSignIn, LoopbackRoad) {
    BrowserRig rig;
    rig.svc.serve_oauth();
    rig.start();
    Daemon& d = *rig.d;
    EXPECT_TRUE(d.request(1, "auth_sign_in")["data"].is_null());
    EXPECT_EQ(rig.next_state(), R"({"kind":"authenticating"})");

    const std::string url = rig.opened_url(1);
    EXPECT_NE(url.find("&scope=profile.read%20profile.write%20clips.read%20clips.publish%20clips.manage%20social%20"
                       "notifications.read&"),
              std::string::npos)
        << url;
    EXPECT_NE(url.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
    EXPECT_NE(url.find("&code_challenge_method=S256"), std::string::npos);
    const auto q = signin_query(url);
    EXPECT_EQ(q.at("state").size(), 32u);
    EXPECT_EQ(q.at("code_challenge").size(), 43u);

    const std::string back = rig.authorize(url);
    auto head = parse_url(back);
    ASSERT_TRUE(head.ok()) << back;
    httplib::Client browser("127.0.0.1", *head->port);
    auto icon = browser.Get("/favicon.ico");
    ASSERT_TRUE(icon);
    EXPECT_NE(icon->body.find("You're signed in"), std::string::npos);
    auto page = browser.Get(back.substr(back.find("/callback")));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
    EXPECT_NE(page->body.find("You're signed in"), std::string::npos);

    EXPECT_EQ(rig.next_state(), kAnnSignedIn) << d.stderr_text();
    EXPECT_EQ(rig.svc.requests_to("POST", "/oauth/token").size(), 1u);
    EXPECT_EQ(rig.svc.requests_to("GET", "/api/me").size(), 1u);
    EXPECT_EQ(read_file(d.token_file()), "refresh-1");
    EXPECT_EQ(read_file(d.config_dir() / "session.json"),
              R"({"user":{"id":42,"name":"Ann","email":"","username":null,"slug":"ann"},"scope":")"
              "profile.read profile.write clips.read clips.publish clips.manage social notifications.read\"}");
    EXPECT_TRUE(d.wait_stderr("[vantle/auth] signed in as Ann (id=42)\n"));
    EXPECT_EQ(json::dump(d.request(2, "auth_status")["data"]), kAnnSignedIn);

    // The account pages read the fake's records with the new token.
    rig.svc.reply("GET", "/api/users/bo", FakeReply{200, R"({"name":"bo"})"});
    EXPECT_EQ(json::dump(d.request(3, "fetch_user", json::Json{{"name", "bo"}})["data"]), R"({"name":"bo"})");
    EXPECT_EQ(rig.svc.requests_to("GET", "/api/users/bo").at(0).header("authorization"), "Bearer access-1");
    for (const char* secret : {"refresh-1", "access-1", "code-1"})
        EXPECT_EQ(d.stderr_text().find(secret), std::string::npos) << secret;
}

TEST(BrowserSignIn, CustomAddressRoads) {
    BrowserRig rig;
    rig.svc.serve_oauth(true);
    rig.start();
    Daemon& d = *rig.d;
    ASSERT_TRUE(d.request(1, "auth_sign_in")["data"].is_null());
    EXPECT_EQ(rig.next_state(), R"({"kind":"authenticating"})");
    std::string back = rig.authorize(rig.opened_url(1));
    ASSERT_EQ(back.rfind("vantle://oauth/callback?code=", 0), 0u) << back;
    EXPECT_EQ(json::dump(d.request(2, "deep_link", json::Json{{"url", back}})["data"]), R"({"route":"oauth"})");
    EXPECT_EQ(rig.next_state(), kAnnSignedIn) << d.stderr_text();
    EXPECT_TRUE(d.wait_stderr("[vantle/auth] handle_callback_url: vantle://oauth/callback (query redacted)\n"));

    // Signed out, then in again through `auth_callback`.
    ASSERT_TRUE(d.request(3, "auth_sign_out")["data"].is_null());
    EXPECT_EQ(rig.next_state(), R"({"kind":"anonymous"})");
    ASSERT_TRUE(d.request(4, "auth_sign_in")["data"].is_null());
    EXPECT_EQ(rig.next_state(), R"({"kind":"authenticating"})");
    back = rig.authorize(rig.opened_url(2));
    // A wrong state first: ignored.
    EXPECT_TRUE(d.request(5, "auth_callback", json::Json{{"url", "vantle://oauth/callback?code=x&state=nope"}})["data"]
                    .is_null());
    EXPECT_TRUE(d.wait_stderr("[vantle/auth] CSRF mismatch \u2014 ignoring callback, keep listening\n"));
    EXPECT_TRUE(d.request(6, "auth_callback", json::Json{{"url", back}})["data"].is_null());
    EXPECT_EQ(rig.next_state(), kAnnSignedIn) << d.stderr_text();
    EXPECT_EQ(read_file(d.token_file()), "refresh-2");
    // The spent code is refused by the service; the callback finds no sign-in waiting.
    EXPECT_TRUE(d.request(7, "auth_callback", json::Json{{"url", back}})["data"].is_null());
    EXPECT_TRUE(d.wait_stderr("[vantle/auth] callback arrived but no pending sign-in \u2014 ignoring\n"));

    // Not an address: the error is shown even while signed in.
    EXPECT_TRUE(d.request(8, "auth_callback", json::Json{{"url", ""}})["data"].is_null());
    EXPECT_EQ(rig.next_state(), R"({"kind":"error","message":"malformed callback URL: relative URL without a base"})");
    EXPECT_EQ(d.request(9, "auth_has_tokens")["data"], true);
}

// The code exchange that ends a sign-in runs while more long commands than the machine
// has processors hang at the service.
TEST(BrowserSignIn, TheSignInEndsWhileLongCommandsHang) {
    const std::size_t n = std::max(2u, std::thread::hardware_concurrency()) + 2;
    BrowserRig rig(FakeServiceOptions{.threads = n + 16});
    rig.svc.serve_oauth(true);
    FakeReply hang;
    hang.hang = true;
    rig.svc.reply("POST", "/api/bug-reports", hang);
    rig.start();
    Daemon& d = *rig.d;
    constexpr int kFirst = 100;
    for (std::size_t i = 0; i < n; ++i)
        d.send_json(json::Json{{"id", kFirst + static_cast<int>(i)},
                               {"cmd", "submit_bug_report"},
                               {"kind", "feedback"},
                               {"userNote", "stuck"}});
    ASSERT_TRUE(rig.svc.wait_requests_to("POST", "/api/bug-reports", n, Daemon::kWait));

    ASSERT_TRUE(d.request(1, "auth_sign_in")["data"].is_null());
    EXPECT_EQ(rig.next_state(), R"({"kind":"authenticating"})");
    const std::string back = rig.authorize(rig.opened_url(1));
    EXPECT_TRUE(d.request(2, "auth_callback", json::Json{{"url", back}})["data"].is_null());
    EXPECT_EQ(rig.next_state(), kAnnSignedIn) << d.stderr_text();
    for (std::size_t i = 0; i < n; ++i) EXPECT_FALSE(d.wait_reply(kFirst + static_cast<int>(i), 0ms)) << i;
}

// The sign-in waits for the opener: one that fails or cannot start fails `auth_sign_in`,
// and the sign-in stays pending (the custom address can still finish it).
TEST(BrowserSignIn, AnOpenerThatFailsFailsTheSignIn) {
    struct Case {
        const char* script;
        const char* error;
    };
    for (const Case& c : {
             Case{"#!/bin/sh\nexit 3\n", "open browser: open exited with exit status: 3"},
             Case{"#!/bin/sh\nkill -9 $$\n", "open browser: open exited with signal: 9"},
             // Found along PATH, but its interpreter is not there: it cannot start.
             Case{"#!/nonexistent/vantle-shell\n", "open browser: open: No such file or directory (os error 2)"},
             Case{"", "open browser: open: No program to open links was found (xdg-open)."},
         }) {
        SCOPED_TRACE(c.error);
        BrowserRig rig;
        rig.svc.serve_oauth(true);
        rig.start_with_opener(c.script);
        Daemon& d = *rig.d;
        EXPECT_EQ(error_of(d.request(1, "auth_sign_in")), c.error);
        EXPECT_EQ(rig.next_state(), R"({"kind":"authenticating"})");
        EXPECT_EQ(json::dump(d.request(2, "auth_status")["data"]), R"({"kind":"authenticating"})");
    }
}

// Debian's opener without a desktop runs the browser in the foreground and does not end
// while the browser runs. The sign-in counts the address as handed over after a short
// wait, so the quick commands sent behind it wait for a moment, not for the browser (the
// opener here runs a minute; the old wait of 10 s failed the bound).
TEST(BrowserSignIn, AnOpenerThatKeepsRunningHoldsUpTheNextCommandOnlyBriefly) {
    BrowserRig rig;
    rig.svc.serve_oauth(true);
    const auto pid_file = rig.root.path() / "opener.pid";
    rig.start_with_opener("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + rig.opened().string() + "'\necho $$ > '" +
                          pid_file.string() + "'\nexec sleep 60\n");
    const auto opener_pid = [&] {
        pid_t pid = 0;
        std::ifstream(pid_file) >> pid;
        return pid;
    };
    struct StopOpener {
        std::function<pid_t()> pid;
        ~StopOpener() {
            if (const pid_t p = pid(); p > 0) ::kill(p, SIGKILL);
        }
    } stop_opener{opener_pid};
    Daemon& d = *rig.d;
    d.send_json(json::Json{{"id", 1}, {"cmd", "auth_sign_in"}});
    d.send_json(json::Json{{"id", 2}, {"cmd", "get_status"}});
    const auto status = d.wait_reply(2, 8s);
    ASSERT_TRUE(status) << "get_status waited 8 s behind the sign-in\n" << d.stderr_text();
    EXPECT_EQ((*status)["ok"], true);
    const pid_t pid = opener_pid();
    ASSERT_GT(pid, 0) << "the opener never ran";
    EXPECT_EQ(::kill(pid, 0), 0) << "the opener had ended already";
    const auto signing_in = d.wait_reply(1, 0ms);
    ASSERT_TRUE(signing_in);
    EXPECT_EQ((*signing_in)["ok"], true) << json::dump(*signing_in);
    EXPECT_TRUE((*signing_in)["data"].is_null());
    EXPECT_EQ(rig.next_state(), R"({"kind":"authenticating"})");
    // The browser the opener started finishes the sign-in.
    const std::string back = rig.authorize(rig.opened_url(1));
    ASSERT_FALSE(back.empty());
    EXPECT_TRUE(d.request(3, "auth_callback", json::Json{{"url", back}})["data"].is_null());
    EXPECT_EQ(rig.next_state(), kAnnSignedIn) << d.stderr_text();
}

TEST(BrowserSignIn, ATestRecorderDoesNotSignIn) {
    BrowserRig rig;
    rig.svc.serve_oauth(true);
    rig.start(true);
    Daemon& d = *rig.d;
    ASSERT_TRUE(d.request(1, "auth_sign_in")["data"].is_null());
    EXPECT_EQ(rig.next_state(), R"({"kind":"authenticating"})");
    const std::string back = rig.authorize(rig.opened_url(1));
    ASSERT_FALSE(back.empty());
    EXPECT_TRUE(d.request(2, "auth_callback", json::Json{{"url", back}})["data"].is_null());
    EXPECT_EQ(rig.next_state(), R"({"kind":"error","message":"A test recorder does not sign in."})");
    EXPECT_EQ(d.request(3, "auth_has_tokens")["data"], false);
    EXPECT_FALSE(std::filesystem::exists(d.config_dir() / "session.json"));
    EXPECT_FALSE(std::filesystem::exists(d.token_file()));
}

}  // namespace
}  // namespace vantle::testing
