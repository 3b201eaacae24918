// Hotkeys of the running daemon without a game: start-up registration failures, the
// shortcut check of `save_settings`, the event tap's permissions, and the commands.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/harness.h"
#include "json/writer.h"
#include "settings/record.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// Starts from the defaults and lets `change` alter just what a test is about. Call it before the
// daemon is built on the same root, so that the file is there when start-up reads the stored
// shortcuts.
void write_hotkey_settings(const fs::path& root, const std::function<void(Settings&)>& change) {
    Settings s = settings_default();
    change(s);
    write_file(root / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(s)));
}

// The scenario holds nothing but the two permissions. Write it before calling input_options, which
// looks for the file to decide whether to name it to the daemon.
void write_permissions(const fs::path& root, bool accessibility, bool input_monitoring) {
    const Json scenario{{"permissions", {{"accessibility", accessibility}, {"input_monitoring", input_monitoring}}}};
    write_file(root / "scenario.json", json::dump(scenario));
}

// Without a scenario.json in `root` the variable VANTLE_SIM_WORLD is left unset. The options are
// returned by value, so a test can add variables before it starts its daemon.
Daemon::Options input_options(const fs::path& root) {
    Daemon::Options opts;
    opts.root = root;
    opts.env["VANTLE_SANDBOX_INPUT"] = "1";
    if (fs::exists(root / "scenario.json")) opts.env["VANTLE_SIM_WORLD"] = (root / "scenario.json").string();
    return opts;
}

// A shortcut that cannot be parsed must not stop start-up: the daemon reports it as an event and
// in its log, and still becomes ready.
TEST(HotkeysEndToEnd, AStoredShortcutThatDoesNotParseIsReportedBeforeReady) {
    TempDir root;
    write_hotkey_settings(root.path(), [](Settings& s) { s.hotkey = "a+b"; });
    Daemon d(input_options(root.path()));
    auto failed = d.wait_event("hotkey-registration-failed", 60s);
    ASSERT_TRUE(failed) << d.stderr_text();
    EXPECT_EQ((*failed)["payload"],
              (Json{{"hotkey", "a+b"}, {"kind", "clip"}, {"message", "more than one main key in 'a+b'"}}));
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s));
    // Events come out in order: the failure was written before the daemon was ready.
    std::size_t failed_at = 0, ready_at = 0;
    const auto lines = d.stdout_lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Positions count from 1, which leaves 0 for a line that was not found. A missing ready
        // line would keep ready_at at 0, and the comparison below would fail, as no unsigned
        // number is less than 0.
        if (lines[i].find("hotkey-registration-failed") != std::string::npos) failed_at = i + 1;
        if (lines[i].find("daemon-ready") != std::string::npos) ready_at = i + 1;
    }
    EXPECT_LT(failed_at, ready_at);
    EXPECT_TRUE(d.wait_stderr("[vantle] clip hotkey 'a+b' failed: more than one main key in 'a+b'"));

    // A bad shortcut sent while the daemon runs is refused in the reply itself, with the key's
    // role and the parser's reason in one sentence.
    const Json refused = d.request(1, "save_settings", {{"settings", {{"hotkey", "ctrl+foo"}}}});
    EXPECT_EQ(error_of(refused), "The save key (ctrl+foo) cannot be used: unsupported key 'foo'");
    EXPECT_EQ(error_of(d.request(2, "spawn_hotkey_helper")), "A test recorder does not use the elevated helper.");
    // A claim needs a running program as well as a matching shortcut, and this test starts no
    // overlay program.
    EXPECT_EQ(d.request(3, "hotkey_claims", {{"hotkey", "Alt + Z"}})["data"], Json::array());
}

TEST(HotkeysEndToEnd, TheTapFollowsThePermissions) {
    struct Case {
        bool accessibility, input_monitoring;
        const char* access;
        const char* log;
    };
    // Keep the full row first: the listen row ends by waiting for the log line in cases[0].
    const Case cases[] = {
        {true, true, "full", "hotkeys: listening through an event tap (keys can be kept from the game)"},
        {false, true, "listen", "hotkeys: listening through an event tap (listen only: Accessibility not allowed)"},
        {false, false, "none", "hotkeys: no event tap (Input Monitoring not allowed: preflight false)"},
    };
    for (const auto& c : cases) {
        // A fresh root and daemon for each row, so that neither the prompt count nor a changed
        // permission carries over to the next.
        TempDir root;
        write_permissions(root.path(), c.accessibility, c.input_monitoring);
        Daemon d(input_options(root.path()));
        ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
        ASSERT_TRUE(d.wait_stderr(c.log, 60s)) << c.access << "\n" << d.stderr_text();
        int id = 1;
        EXPECT_EQ(d.request(id++, "get_status")["data"]["input_access"], c.access);
        const Json stats = sim_control(root.path() / "sim.sock", Json{{"op", "input.stats"}});
        // Only missing Input Monitoring leads to a prompt. The listen row lacks Accessibility
        // alone and must count 0.
        EXPECT_EQ(stats["prompts"], c.input_monitoring ? 0 : 1) << c.access;
        // Made into a std::string because comparing two const char pointers would compare
        // addresses, not text.
        if (std::string(c.access) == "none") {
            // Push-to-talk on with a key that can never be heard.
            const Json saved = d.request(id++, "save_settings",
                                         {{"settings", {{"push_to_talk_enabled", true}, {"push_to_talk_key", "v"}}}});
            // The save succeeds although the key cannot be heard; the problem shows in
            // push_to_talk_degraded instead.
            ASSERT_TRUE(saved.value("ok", false)) << saved;
            EXPECT_EQ(d.request(id++, "push_to_talk_degraded")["data"], true);
            // One line and one prompt for the whole stretch without a tap.
            std::this_thread::sleep_for(4s);
            EXPECT_EQ(sim_control(root.path() / "sim.sock", Json{{"op", "input.stats"}})["prompts"], 1);
        }
        if (std::string(c.access) == "full") {
            // Switched off by the system: the callback switches it on again at once; a tap
            // that stays off is made anew.
            EXPECT_EQ(sim_control(root.path() / "sim.sock", Json{{"op", "tap.disable"}})["ok"], true);
            EXPECT_EQ(sim_control(root.path() / "sim.sock", Json{{"op", "tap.disable"}, {"stay", true}})["ok"], true);
            EXPECT_TRUE(d.wait_stderr("hotkeys: the event tap was switched off; making it again", 60s));
            // A press without repeats is two events, down and up, so 2 passed means that both
            // reached the game. It also shows that the remade tap receives events again.
            EXPECT_EQ(sim_control(root.path() / "sim.sock", Json{{"op", "key.press"}, {"code", 100}})["passed"], 2)
                << "no capture runs, so the key reaches the game";
        }
        if (std::string(c.access) == "listen") {
            // Accessibility is granted while the daemon runs. It has to move from listening to
            // filtering without a restart, which the full row's log line proves.
            sim_control(root.path() / "sim.sock", Json{{"op", "perm.set"}, {"accessibility", true}});
            EXPECT_TRUE(d.wait_stderr(cases[0].log, 60s)) << d.stderr_text();
        }
    }
}

// The same denial as the none row above, which counts one prompt; the variable must bring that to
// 0 while the log line stays the same.
TEST(HotkeysEndToEnd, NoPromptWhenPromptsAreSwitchedOff) {
    TempDir root;
    write_permissions(root.path(), false, false);
    auto opts = input_options(root.path());
    opts.env["VANTLE_NO_PERMISSION_PROMPT"] = "1";
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s));
    ASSERT_TRUE(d.wait_stderr("hotkeys: no event tap (Input Monitoring not allowed: preflight false)", 60s));
    EXPECT_EQ(sim_control(root.path() / "sim.sock", Json{{"op", "input.stats"}})["prompts"], 0);
}

TEST(HotkeysEndToEnd, WithoutSandboxInputNothingListens) {
    // Built without input_options, so VANTLE_SANDBOX_INPUT is not set by this test.
    Daemon d;
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s));
    EXPECT_EQ(d.request(1, "push_to_talk_degraded")["data"], false) << "the tap never reported a level";
    // Arming and disarming are answered even though no gamepad thread runs, as the thread names
    // below show.
    EXPECT_EQ(d.request(2, "arm_gamepad_capture")["data"], (Json{{"armed", true}}));
    EXPECT_EQ(d.request(3, "disarm_gamepad_capture")["data"], (Json{{"armed", false}}));
    // Null differs from "none": that value is reported when a tap was wanted but not permitted.
    EXPECT_EQ(d.request(4, "get_status")["data"]["input_access"], nullptr);
    const auto names = thread_names(d.pid());
    EXPECT_EQ(std::count(names.begin(), names.end(), "gamepad"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "mac-hotkeys"), 0);
    // The gamepad library (and what it brings) is loaded only once a gamepad is listened to.
    EXPECT_EQ(read_file(fs::path("/proc") / std::to_string(d.pid()) / "maps").find("libSDL2"), std::string::npos);
}

}  // namespace
}  // namespace vantle::testing
