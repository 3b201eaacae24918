// get_settings and save_settings: the steps of a save, in order, with the subsystems
// it restarts watched through a fake.
#include "settings/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/folders.h"
#include "core/event_mirrors.h"
#include "core/event_sink.h"
#include "core/log.h"
#include "settings/file_testing.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Drives cmd_save_settings and checks what each stage leaves behind. A FakeServices notes in order
// which subsystem steps were asked for, and a sink keeps the emitted events; the fixture joins
// both with a shared state and a sandbox folder. A test can then compare the reply, the call list,
// the record in force, the events and the file on disk. Failures come in through the fake's error
// strings or a replaced file write. The tables near the end check retention_tightened and
// parse_hotkey_minimal directly, and the last test covers the hotkey helper with a config folder
// of its own.
class RecordingSink final : public EventSink {
public:
    Status emit(std::string_view name, const Json& payload) override {
        std::lock_guard<std::mutex> lk(mu);
        events.emplace_back(std::string(name), payload);
        return Ok();
    }
    void overlay_show() override {}
    void overlay_destroy() override {}
    void mark_overlay_shown() override {}
    bool clone_handle() override { return true; }

    // Returns copies made under the lock, in the order of emission, so a caller can index and
    // compare them after the lock is released.
    std::vector<std::pair<std::string, Json>> named(const std::string& n) {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<std::pair<std::string, Json>> out;
        for (auto& e : events)
            if (e.first == n) out.push_back(e);
        return out;
    }
    std::mutex mu;
    std::vector<std::pair<std::string, Json>> events;
};

// Stands in for the subsystems a save touches. Steps with an effect leave a tag in `calls`, while
// the decisions (parse_hotkey, capture_config_changed, audio_sources_changed) go to real
// functions, so a test sees the real choice and only its consequence is faked. The sweep is
// counted under its own lock and leaves no tag, so it cannot disturb the order checks.
class FakeServices final : public SettingsServices {
public:
    // A difference in custom_games gives this one fixed report, whatever was added. Its subject,
    // new.exe, turns up in the call list as `report:new.exe`.
    std::vector<game_fixes::GameFixReport> classify_game_or_not(const Settings& a, const Settings& b) override {
        calls.push_back("classify");
        return a.custom_games != b.custom_games
                   ? std::vector<game_fixes::GameFixReport>{{"game", "new.exe", "New"}}
                   : std::vector<game_fixes::GameFixReport>{};
    }
    void report_game_classification(const Settings&, std::vector<game_fixes::GameFixReport> reports) override {
        // at(0) throws on an empty list, so a report call without reports cannot pass unnoticed.
        calls.push_back("report:" + reports.at(0).subject);
    }
    Status parse_hotkey(std::string_view s) override { return parse_hotkey_minimal(s); }
    SettingsBefore apply_settings_to_state(const StateHandle& state, const Settings& s) override {
        calls.push_back("apply");
        auto st = lock_or_recover(*state);
        // The snapshot has to be taken before the new record overwrites the old one, under the
        // same lock. The later change checks compare against it, and `capturing` lets a test
        // pretend that a recording runs.
        SettingsBefore b = settings_before_of(st->settings, capturing, std::nullopt);
        st->settings = s;
        return b;
    }
    void register_hotkeys(const SinkHandle&, const StateHandle&, const SettingsBefore&) override {
        calls.push_back("hotkeys");
    }
    void start_streamer_detached(const SinkHandle&, const StateHandle&, bool sent) override {
        calls.push_back(sent ? "streamer:channel" : "streamer");
    }
    void start_local_api(const SinkHandle&, const StateHandle&) override { calls.push_back("api"); }
    void start_obs_client(const SinkHandle&, const StateHandle&) override {
        calls.push_back("obs");
    }
    void autoclip_set_enabled(const SinkHandle&, const StateHandle&) override {
        calls.push_back("autoclip");
    }
    void voice_start(const SinkHandle&, const StateHandle&) override { calls.push_back("voice"); }
    Status stop_game_capture(const SinkHandle&, const StateHandle&) override {
        calls.push_back("stop");
        // An empty error string means success, here and for audio_error; a test makes the step
        // fail by putting text in it.
        return stop_error.empty() ? Ok() : Status(Err(stop_error));
    }
    bool capture_config_changed(const SettingsBefore& b, const Settings& s) override {
        return vantle::capture_config_changed(b, s);
    }
    Status restart_capture(const StateHandle&, const SinkHandle&) override {
        calls.push_back("restart");
        // Fails on each call, so a test that gets this far also shows how a save treats a failed
        // restart.
        return Err("no game");
    }
    bool audio_sources_changed(const SettingsBefore& b, const Settings& s) override {
        return vantle::audio_sources_changed(b, s);
    }
    Status reopen_audio_on_settings_change(const StateHandle&, const SinkHandle&) override {
        calls.push_back("audio");
        return audio_error.empty() ? Ok() : Status(Err(audio_error));
    }
    void restart_webcam(const StateHandle&, const SinkHandle&) override {
        calls.push_back("webcam");
    }
    void health_settings_changed(const Settings&) override {}
    void run_retention_sweep(const SinkHandle&, const StateHandle&) override {
        std::lock_guard<std::mutex> lk(sweep_mu);
        ++sweeps;
        sweep_cv.notify_all();
    }
    // Waits up to ten seconds, so a test need not know whether the sweep ran before the save
    // returned or runs later on another thread. The condition is the count, not the notification,
    // so a sweep that finished before the wait began is still seen.
    bool wait_sweep() {
        std::unique_lock<std::mutex> lk(sweep_mu);
        return sweep_cv.wait_for(lk, std::chrono::seconds(10), [&] { return sweeps > 0; });
    }

    bool capturing = false;
    std::string stop_error, audio_error;
    std::vector<std::string> calls;
    std::mutex sweep_mu;
    std::condition_variable sweep_cv;
    int sweeps = 0;
};

// The steps that follow `apply` in a save that touches neither capture nor its sources, in the
// order they must run. A save that sends the streamer channel has `streamer:channel` in place of
// `streamer` and does not match this list.
const std::vector<std::string> kRestarts = {"hotkeys", "streamer", "api",
                                            "obs",     "autoclip", "voice"};

class SaveSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vt-savecmd-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        root_ = tmpl;
        ::setenv("VANTLE_SANDBOX", root_.c_str(), 1);
        // The resets come after the variable points at the new folder, so that nothing worked out
        // for an earlier root carries over. TearDown keeps the same order when it unsets the
        // variable.
        config_dir_testing::reset_for_tests();
        settings_testing::reset_for_tests();
        log_testing::reset_for_tests();
        fake_ = std::make_shared<FakeServices>();
        set_settings_services(fake_);
        sink_ = std::make_shared<RecordingSink>();
        ctx_.sink = sink_;
        ctx_.state = std::make_shared<SharedState>(settings_default());
    }
    void TearDown() override {
        // The fake was installed outside the fixture's own members, so it is taken out again
        // before the next test can meet it.
        set_settings_services(nullptr);
        settings_testing::reset_for_tests();
        ::unsetenv("VANTLE_SANDBOX");
        config_dir_testing::reset_for_tests();
        // With an error_code, a failed clean-up is passed over instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Keys left out of `settings` keep the value they have in the state, so a test passes just
    // what it wants to change.
    Result<Json> save(const Json& settings) {
        return cmd_save_settings(Json{{"cmd", "save_settings"}, {"settings", settings}}, ctx_);
    }
    fs::path file() const { return root_ / "config" / "vantle" / "settings.json"; }
    Settings in_force() { return lock_or_recover(*ctx_.state)->settings; }
    // Drops the leading `classify`. At least one call must have been recorded, since begin() + 1
    // on an empty list would lie past its end.
    std::vector<std::string> calls_after_classify() {
        return std::vector<std::string>(fake_->calls.begin() + 1, fake_->calls.end());
    }

    fs::path root_;
    std::shared_ptr<FakeServices> fake_;
    std::shared_ptr<RecordingSink> sink_;
    CommandContext ctx_;
};

TEST_F(SaveSettingsTest, GetSettingsAnswersEveryKey) {
    auto v = cmd_get_settings(Json::object(), ctx_);
    ASSERT_TRUE(v.ok());
    // The number of keys is pinned by hand: adding or removing a setting means changing it here
    // and in the check of the announced record further down.
    EXPECT_EQ(v->size(), 167u);
    EXPECT_EQ(*v, *settings_to_value(settings_default()));
}

// An empty object is a valid save. Nothing differs from the record in force, yet the file is
// written, the usual restarts run and one event carries the same full record as the reply.
TEST_F(SaveSettingsTest, EmptyObjectSavesRestartsAndAnnounces) {
    auto r = save(Json::object());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, *settings_to_value(settings_default()));
    std::vector<std::string> want = {"classify", "apply"};
    want.insert(want.end(), kRestarts.begin(), kRestarts.end());
    EXPECT_EQ(fake_->calls, want);
    auto changed = sink_->named("settings-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].second, *r);
    EXPECT_TRUE(fs::exists(file()));
}

// A refusal has to come before the write, the change of the state and the first event, so each row
// checks all three.
TEST_F(SaveSettingsTest, RefusalsChangeNothing) {
    struct Case {
        Json request;
        std::string error;
    };
    // The rows also fix how strict the reading is. Text is not turned into a number, so "60" fails
    // for fps; key and variant names are case-sensitive, so FPS and Medium are unknown; and of two
    // unknown keys aaa is named, though zzz is written first.
    const std::vector<Case> cases = {
        {Json{{"cmd", "save_settings"}}, "save_settings needs a settings object"},
        {Json{{"settings", Json::array()}}, "save_settings needs a settings object"},
        {Json{{"settings", "x"}}, "save_settings needs a settings object"},
        {Json{{"settings", {{"fps", "60"}}}},
         "invalid settings: invalid type: string \"60\", expected u32"},
        {Json{{"settings", {{"zzz", 1}, {"aaa", 2}}}}, "unknown setting: aaa"},
        {Json{{"settings", {{"fps", 60}, {"FPS", 60}}}}, "unknown setting: FPS"},
        {Json{{"settings", {{"quality", "Medium"}}}},
         "invalid settings: unknown variant `Medium`, expected one of `auto`, `low`, `medium`, "
         "`high`, `ultra`, `custom`"},
        {Json{{"settings", {{"custom_games", nullptr}}}},
         "invalid settings: invalid type: null, expected a sequence"},
        {Json{{"settings", {{"hotkey", "a+b"}}}},
         "The save key (a+b) cannot be used: more than one main key in 'a+b'"},
        {Json{{"settings", {{"screen_hotkey", "ctrl+shift"}}}},
         "The record screen key (ctrl+shift) cannot be used: no main key in 'ctrl+shift'"},
        {Json{{"settings", {{"push_to_talk_key", " + "}}}},
         "The push-to-talk key ( + ) cannot be used: empty shortcut: ' + '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The rows share one fixture, so the calls of the previous row are dropped. The file,
        // record and events need no reset, because no row may change them.
        fake_->calls.clear();
        auto r = cmd_save_settings(c.request, ctx_);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(fs::exists(file()));
        EXPECT_EQ(in_force(), settings_default());
        EXPECT_TRUE(sink_->events.empty());
        // Only `apply` is ruled out. Classification runs ahead of the shortcut check, so a save
        // refused for its shortcut has already left `classify` in the list.
        EXPECT_EQ(std::count(fake_->calls.begin(), fake_->calls.end(), "apply"), 0);
    }
}

// Each sent value needs repair: 5 seconds rises to 15, a volume of 150 falls to 100 and `@Me`
// becomes `me`. The reply, the state, the file, the event and the mirror must agree on the
// repaired values, not on the sent ones.
TEST_F(SaveSettingsTest, RepairedRecordIsSavedInForceAndAnnounced) {
    auto r = save(
        Json{{"buffer_seconds", 5}, {"sound_volume", 150}, {"streamer_twitch_channel", "@Me"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["buffer_seconds"], Json(15));
    EXPECT_EQ((*r)["streamer_twitch_channel"], Json("me"));
    EXPECT_EQ(in_force().buffer_seconds, 15u);
    auto on_disk = settings_from_json_text([&] {
        std::ifstream in(file());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }());
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(on_disk->buffer_seconds, 15u);
    auto changed = sink_->named("settings-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].second.size(), 167u);
    EXPECT_EQ(changed[0].second["buffer_seconds"], Json(15));
    EXPECT_EQ(event_mirrors().sound_volume.load(), 100u);
    // The streamer engine hears that the channel was part of the change.
    EXPECT_NE(std::find(fake_->calls.begin(), fake_->calls.end(), "streamer:channel"),
              fake_->calls.end());
}

TEST_F(SaveSettingsTest, OnlySentShortcutsAreChecked) {
    // Put straight into the state because a save would refuse it. The next save sends fps alone
    // and must succeed: a bad shortcut already stored may not block other changes.
    lock_or_recover(*ctx_.state)->settings.bookmark_hotkey = "a+b";
    ASSERT_TRUE(save(Json{{"fps", 30}}).ok());
    EXPECT_EQ(in_force().bookmark_hotkey, "a+b");
    auto r = save(Json{{"bookmark_hotkey", "a+b"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "The mark-a-moment key (a+b) cannot be used: more than one main key in 'a+b'");
    // Blank text is accepted for this key, although parse_hotkey_minimal on its own calls it an
    // empty shortcut.
    EXPECT_TRUE(save(Json{{"bookmark_hotkey", "   "}}).ok());
}

// The request holds both a new game and a bad shortcut. The report goes out before the shortcut is
// refused, so the list ends with it and has no `apply`.
TEST_F(SaveSettingsTest, ClassificationIsReportedEvenWhenTheSaveIsRefused) {
    auto r = save(Json{{"custom_games", {{{"name", "New"}, {"executables", {"new.exe"}}}}},
                       {"hotkey", "a+b"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(fake_->calls, (std::vector<std::string>{"classify", "report:new.exe"}));
}

// The write comes before the state is touched. When it fails, its text is passed on unchanged, fps
// stays at the default 60, and no event announces a record that was not saved.
TEST_F(SaveSettingsTest, FailedWriteLeavesTheRecordInForceAlone) {
    settings_testing::FileOps ops;
    ops.write = [](const fs::path&, std::string_view) -> Status {
        return Err("No space left on device (os error 28)");
    };
    settings_testing::set_file_ops(ops);
    auto r = save(Json{{"fps", 30}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No space left on device (os error 28)");
    EXPECT_EQ(in_force().fps, 60u);
    EXPECT_TRUE(sink_->events.empty());
}

// `capturing` is false here, so `stop` follows from the switch being turned off, not from a
// capture known to run.
TEST_F(SaveSettingsTest, TurningDetectionOffStopsCapture) {
    auto r = save(Json{{"game_detection_enabled", false}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(fake_->calls.back(), "stop");
    bool logged = false;
    for (const auto& line : log_ring_snapshot())
        logged |= line.find("capture: stopped, game detection turned off") != std::string::npos;
    EXPECT_TRUE(logged);
}

// Once the record is written and applied, a failing step no longer makes the save fail. The reply
// is ok, settings-changed still goes out, and the error travels in an event of its own.
TEST_F(SaveSettingsTest, FollowUpFailuresStillAnnounceTheSettingsInForce) {
    fake_->stop_error = "capture would not stop";
    auto r = save(Json{{"game_detection_enabled", false}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(in_force().game_detection_enabled);
    ASSERT_EQ(sink_->named("settings-changed").size(), 1u);
    auto failed = sink_->named("settings-apply-failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].second["error"], Json("capture would not stop"));

    // Detection is already off by now, so the stop step does not come up again and its error,
    // still set, plays no part. That is why exactly one failure is expected below, the one from
    // audio.
    sink_->events.clear();
    fake_->capturing = true;
    fake_->audio_error = "no microphone";
    r = save(Json{{"microphone_enabled", false}, {"webcam_enabled", true}});
    ASSERT_TRUE(r.ok()) << r.error();
    // The list still holds the first save, so only its tail is compared. `webcam` after `audio`
    // shows that the failed reopen did not hold up the next step.
    EXPECT_EQ(std::vector<std::string>(fake_->calls.end() - 2, fake_->calls.end()),
              (std::vector<std::string>{"audio", "webcam"}));
    ASSERT_EQ(sink_->named("settings-changed").size(), 1u);
    failed = sink_->named("settings-apply-failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].second["error"], Json("no microphone"));
}

// The microphone switch alone would reopen the audio sources, but fps needs the whole capture
// restarted, and that takes its place. With `restart` as the last call, no `audio` came after it.
TEST_F(SaveSettingsTest, CaptureSettingsRestartCaptureInsteadOfAudio) {
    fake_->capturing = true;
    auto r = save(Json{{"fps", 30}, {"microphone_enabled", false}});
    ASSERT_TRUE(r.ok());  // the restart's failure is only logged
    EXPECT_EQ(fake_->calls.back(), "restart");
    bool logged = false;
    for (const auto& line : log_ring_snapshot())
        logged |= line.find("vantled: capture restart after settings change failed: no game") !=
                  std::string::npos;
    EXPECT_TRUE(logged);
    // Not capturing: nothing of that kind runs.
    fake_->capturing = false;
    fake_->calls.clear();
    ASSERT_TRUE(save(Json{{"fps", 60}, {"microphone_enabled", true}}).ok());
    // `voice` closes the usual restarts. Finding it last shows that neither `restart` nor `audio`
    // followed, though the same two settings changed back.
    EXPECT_EQ(calls_after_classify().back(), "voice");
}

TEST_F(SaveSettingsTest, StricterRetentionStartsTheSweep) {
    // Sets a known old value, so the save sees 30 days fall to 7, the same step as the first row
    // of the table below.
    lock_or_recover(*ctx_.state)->settings.recycle_days = 30;
    ASSERT_TRUE(save(Json{{"recycle_days", 7}}).ok());
    EXPECT_TRUE(fake_->wait_sweep());
}

// A snapshot is written as days, disk, recycle. For days and disk, both no value and 0 mean no
// limit: 0 to 30 days is tighter, while 100 to 0 on disk is looser.
TEST(RetentionTightened, Table) {
    struct Case {
        RetentionSnapshot before;
        std::optional<std::uint32_t> days, disk;
        std::uint32_t recycle;
        bool tighter;
    };
    const std::vector<Case> cases = {
        {{std::nullopt, std::nullopt, 30}, std::nullopt, std::nullopt, 7, true},
        {{std::nullopt, std::nullopt, 7}, std::nullopt, std::nullopt, 30, false},
        {{std::nullopt, std::nullopt, 3}, 0, std::nullopt, 3, false},
        {{std::nullopt, std::nullopt, 3}, 30, std::nullopt, 3, true},
        {{30, std::nullopt, 3}, 60, std::nullopt, 3, false},
        {{60, std::nullopt, 3}, 30, std::nullopt, 3, true},
        {{0, std::nullopt, 3}, 30, std::nullopt, 3, true},
        {{std::nullopt, 100, 3}, std::nullopt, 50, 3, true},
        {{std::nullopt, 100, 3}, std::nullopt, 0, 3, false},
        {{30, std::nullopt, 3}, std::nullopt, std::nullopt, 3, false},
    };
    for (const auto& c : cases) {
        Settings s;
        s.retention_days = c.days;
        s.max_disk_usage_gb = c.disk;
        s.recycle_days = c.recycle;
        EXPECT_EQ(retention_tightened(c.before, s), c.tighter);
    }
}

// The rows show the order of the checks: 129 tabs are refused for length, not as control
// characters. `ctrl++` counts as lacking a main key, while a lone `+` is empty. Case, spaces
// around the parts and a modifier after the main key do no harm, and the error quotes the text
// untrimmed.
TEST(HotkeyStandIn, RefusalTexts) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"F8", ""},
        {"ctrl+shift+s", ""},
        {" Cmd + Option + p ", ""},
        {"f8+ctrl", ""},
        {"a+b", "more than one main key in 'a+b'"},
        {"ctrl+shift", "no main key in 'ctrl+shift'"},
        {"+", "empty shortcut: '+'"},
        {"  ", "empty shortcut: '  '"},
        {"ctrl++", "no main key in 'ctrl++'"},
        {"a\tb", "shortcut contains control characters"},
        {std::string(129, '\t'), "shortcut too long (129 chars; max 128)"},
    };
    for (const auto& c : cases) {
        auto r = parse_hotkey_minimal(c.text);
        // error() is read only from a failed result; a text accepted by mistake compares as empty
        // and so still fails the row.
        if (c.error.empty())
            EXPECT_TRUE(r.ok()) << c.text;
        else
            EXPECT_EQ(r.ok() ? "" : r.error(), c.error);
    }
}

// Switching the helper on is refused, and the setting must then be false both in memory and on
// disk, so that no later start finds it on.
TEST(HotkeyHelper, NeverSticks) {
    char tmpl[] = "/tmp/vt-helper-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    // The folder comes from XDG_CONFIG_HOME here, because under VANTLE_SANDBOX the helper is
    // refused earlier with a different text, which the end of the test checks.
    const fs::path home = tmpl;
    ::unsetenv("VANTLE_SANDBOX");
    ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    config_dir_testing::reset_for_tests();
    auto state = std::make_shared<SharedState>(settings_default());

    auto off = set_always_allow_hotkey_helper_body(Json{{"enable", false}}, state);
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(*off, (Json{{"enabled", false}}));
    auto on = set_always_allow_hotkey_helper_body(Json{{"enable", true}}, state);
    ASSERT_FALSE(on.ok());
    EXPECT_EQ(on.error(), "elevated one-shot is Windows-only");
    EXPECT_FALSE(lock_or_recover(*state)->settings.always_allow_hotkey_helper);
    // A missing file would read as empty text and fail the search too, so this also shows that the
    // record was written.
    std::ifstream in(home / "cfg" / "vantle" / "settings.json");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("\"always_allow_hotkey_helper\": false"), std::string::npos);
    auto repair = repair_hotkey_helper_body(state);
    ASSERT_TRUE(repair.ok());
    EXPECT_EQ(*repair, (Json{{"status", "off"}}));
    EXPECT_EQ(*hotkey_helper_trust_body(state), (Json{{"status", "off"}}));

    ::setenv("VANTLE_SANDBOX", (home / "root").c_str(), 1);
    config_dir_testing::reset_for_tests();
    // The sandbox refuses the call even when it asks to switch the helper off.
    EXPECT_EQ(apply_always_allow_hotkey_helper(state, false).error(),
              "A test recorder does not use the elevated helper.");
    ::unsetenv("VANTLE_SANDBOX");
    ::unsetenv("XDG_CONFIG_HOME");
    config_dir_testing::reset_for_tests();
    std::error_code ec;
    fs::remove_all(home, ec);
}

}  // namespace
}  // namespace vantle
