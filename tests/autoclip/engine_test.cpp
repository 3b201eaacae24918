// The engine's turns with a manual clock, a source of the test's own and the clip save
// replaced by a recorder: which events count, when a batch is saved or skipped, what a
// save's completion writes and emits, and a refused save giving its slot back.
#include <gtest/gtest.h>

#include "autoclip/commands.h"
#include "autoclip/engine.h"
#include "core/log.h"
#include "core/recent_auto_events.h"
#include "core/tap_sink_fixture.h"
#include "library/auto_file.h"
#include "util/atomic_file.h"

namespace vantle::autoclip {
namespace {

using namespace std::chrono_literals;
using json::Json;
namespace fs = std::filesystem;

// One request the engine made to save a clip. Nothing happens until the test calls `done`, so each
// test chooses whether the save succeeds, fails or stays unfinished.
struct SaveCall {
    std::uint32_t seconds = 0;
    SaveDone done;
    std::optional<std::string> folder;
};

// The engine owns its sources, so the poll count goes through a pointer to a counter in the rig,
// which has to outlive this object. The title seen in the last poll is kept for status(), so the
// status reflects what the engine handed over in its context.
class PollCountingSource final : public AutoSource {
public:
    explicit PollCountingSource(int* polls) : polls_(polls) {}
    void poll(const AutoContext& ctx) override {
        ++*polls_;
        running_ = ctx.running();
    }
    void stop() override {}
    void status(std::uint64_t, std::vector<SourceStatus>& out, std::size_t& used) override {
        SourceStatus& s = next_status_entry(out, used, Cs2);
        s.member("local_seen") = StatusMember::flag("local_seen", running_ == Cs2);
    }

private:
    int* polls_;
    std::uint8_t running_ = NoTitle;
};

// Runs the engine on the test's own thread, one turn() at a time, with time moving only through
// `clock`. The engine is the last member and so is destroyed first, while the `polls` and `saves`
// its source and save callback refer to are still alive. Those references also mean a rig must
// stay where it was built.
struct EngineRig {
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<testing::TapRunningSink> sink = std::make_shared<testing::TapRunningSink>();
    StateHandle state;
    std::shared_ptr<EngineChannel> channel = std::make_shared<EngineChannel>();
    std::shared_ptr<EngineStatusBox> box = std::make_shared<EngineStatusBox>();
    std::vector<SaveCall> saves;
    int polls = 0;
    std::unique_ptr<Engine> engine;

    EngineRig() {
        Settings s;
        s.auto_clips_enabled = true;
        s.auto_clips_cs2 = true;
        s.auto_clips_gsi_token = "short";  // no integration work
        state = std::make_shared<SharedState>(std::move(s));
        {
            // The starting point of every test: CS2 runs as process 100 and the recorder is
            // capturing. The inner scope gives the lock back before the engine is built.
            auto st = lock_or_recover(*state);
            st->game = DetectedGame{"Counter-Strike 2", "cs2", std::nullopt, 100};
            st->status = StatusName::Capturing;
        }
        EngineParts parts;
        parts.sink = sink;
        parts.state = state;
        parts.clock = clock;
        // Stands in for the real clip save: it only records the request, so no file appears and
        // `done` is not called from inside the turn.
        parts.save = [this](const SinkHandle&, const StateHandle&, std::uint32_t seconds, SaveDone done,
                            std::optional<std::string> folder) {
            saves.push_back(SaveCall{seconds, std::move(done), std::move(folder)});
        };
        parts.sources.push_back(std::make_unique<PollCountingSource>(&polls));
        engine = std::make_unique<Engine>(std::move(parts), channel, box);
        // The recent events and the log ring outlive a rig, so without these calls one test could
        // find the events and lines of another.
        recent_auto_events_clear();
        log_testing::reset_for_tests();
    }
    std::uint64_t now_ms() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall_now().time_since_epoch()).count());
    }
    // The event carries the manual clock's time at this call and an 8 s hold, so it has to be made
    // before the clock is advanced for it to become due.
    EngineMessage event(std::uint8_t kind, std::string label, std::uint32_t priority = 10, std::uint32_t count = 0) {
        return EngineMessage{EngineMessage::Kind::Event, AutoEvent{std::move(label), now_ms(), 8000, priority, count, kind}};
    }
    // A turn with what the channel holds (a save's completion, say) plus `extra`.
    bool turn(std::vector<EngineMessage> extra = {}) {
        std::vector<EngineMessage> got;
        // The deadline is the current time, so this takes what is already there without waiting.
        // It is on the real steady clock, not the manual one. Channel messages go ahead of
        // `extra`, so a completion is handled before new events.
        channel->receive(got, std::chrono::steady_clock::now());
        for (auto& m : extra) got.push_back(std::move(m));
        return engine->turn(got);
    }
    // Returns a copy taken under the lock; it shows the state as of the last turn, not changes
    // made since.
    EngineStatus status() {
        std::lock_guard<std::mutex> lk(box->mu);
        return box->status;
    }
    // Matches any part of a line, so the callers need not know what the log puts around the
    // message.
    bool logged(const std::string& line) {
        for (const auto& l : log_ring_snapshot())
            if (l.find(line) != std::string::npos) return true;
        return false;
    }
    std::vector<std::pair<std::string, Json>> events_named(const std::string& name) {
        std::lock_guard<std::mutex> lk(sink->mu);
        std::vector<std::pair<std::string, Json>> out;
        for (const auto& e : sink->events)
            if (e.first == name) out.push_back(e);
        return out;
    }
};

TEST(AutoEngine, ABatchOfTheRunningTitleIsSavedOnceItIsDue) {
    EngineRig rig;
    const std::uint64_t t0 = rig.now_ms();
    // Kind 16 belongs to another title. If it counted, its priority of 99 would make it the lead,
    // and the recent list would hold two events.
    ASSERT_TRUE(rig.turn({rig.event(Cs2Multikill, "2K", 30, 2), rig.event(16, "League kill", 99, 5)}));
    EXPECT_EQ(rig.polls, 1);
    EXPECT_TRUE(rig.logged("autoclip: event 2K (cs2_multikill)"));
    EXPECT_FALSE(rig.logged("League kill"));  // another title's event is dropped quietly
    EXPECT_TRUE(rig.status().waiting);
    EXPECT_EQ(recent_auto_events().size(), 1u);
    rig.clock->advance(7999ms);
    ASSERT_TRUE(rig.turn());
    EXPECT_TRUE(rig.saves.empty());
    // The hold ends exactly 8000 ms after the event. The clip then covers those 8 s plus the 10 s
    // the multikill's row asks for: 18 s.
    rig.clock->advance(1ms);
    ASSERT_TRUE(rig.turn());
    ASSERT_EQ(rig.saves.size(), 1u);
    EXPECT_EQ(rig.saves[0].seconds, 18u);
    EXPECT_EQ(rig.saves[0].folder, std::nullopt);
    EXPECT_TRUE(rig.logged("autoclip: saving 2K (18 s)"));
    EngineStatus st = rig.status();
    EXPECT_EQ(st.session_clips, 1u);
    ASSERT_TRUE(st.last_clip);
    EXPECT_EQ(st.last_clip->label, "2K");
    EXPECT_EQ(st.running_title, Cs2);
    EXPECT_FALSE(st.waiting);
    ASSERT_EQ(st.source_count, 1u);
    EXPECT_EQ(st.sources[0].to_json(), Json::parse(R"({"local_seen":true})"));

    // The completion writes the sidecar beside the clip and tells the UI.
    const fs::path dir = fs::temp_directory_path() / ("vantle-engine-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The name has two dots to show that only the last extension is replaced: final.cut.mp4 gets
    // final.cut.auto.json.
    const fs::path clip = dir / "final.cut.mp4";
    // The completion writes and emits within this call, so the file can be read right after it
    // without another turn. Both at_ms values in the text are the event's time, t0, and not the
    // time of the save.
    rig.saves[0].done(Result<std::string>(clip.string()));
    const std::string text = read_small_file(dir / "final.cut.auto.json", 1 << 16).value_or("");
    EXPECT_EQ(text, "{\n  \"v\": 1,\n  \"game\": \"cs2\",\n  \"event\": \"cs2_multikill\",\n  \"label\": \"2K\",\n"
                    "  \"labels\": [\n    \"2K\"\n  ],\n  \"events\": [\n    {\n      \"kind\": \"cs2_multikill\",\n"
                    "      \"label\": \"2K\",\n      \"at_ms\": " + std::to_string(t0) + "\n    }\n  ],\n  \"at_ms\": " +
                        std::to_string(t0) + "\n}");
    const auto saved = rig.events_named("auto-clip-saved");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].second, (Json{{"path", clip.string()}, {"game", "cs2"}, {"event", "cs2_multikill"},
                                     {"label", "2K"}, {"labels", {"2K"}}}));
    // A folder that cannot take the sidecar: logged, nothing emitted, the clip stays.
    rig.saves[0].done(Result<std::string>((dir / "final.cut.auto.json" / "x.mp4").string()));
    EXPECT_TRUE(rig.logged("autoclip: sidecar write failed: "));
    EXPECT_EQ(rig.events_named("auto-clip-saved").size(), 1u);
    fs::remove_all(dir);
}

TEST(AutoEngine, ARefusedSaveGivesItsSlotBack) {
    EngineRig rig;
    ASSERT_TRUE(rig.turn({rig.event(Cs2Ace, "Ace", 60, 5)}));
    rig.clock->advance(8s);
    ASSERT_TRUE(rig.turn());
    ASSERT_EQ(rig.saves.size(), 1u);
    // The slot is taken when the save is requested, before its outcome is known.
    EXPECT_EQ(rig.engine->session_count(), 1u);
    rig.saves[0].done(Result<std::string>(Err("not recording")));
    EXPECT_TRUE(rig.logged("autoclip: save failed: not recording"));
    // The failure reaches the engine as a message on the channel, so the count drops only when the
    // next turn receives it.
    ASSERT_TRUE(rig.turn());
    EXPECT_EQ(rig.engine->session_count(), 0u);
    EXPECT_EQ(rig.status().session_clips, 0u);
}

TEST(AutoEngine, SkipsAreLoggedAndTheLimitIsToldOncePerSession) {
    EngineRig rig;
    {
        auto st = lock_or_recover(*rig.state);
        st->settings.auto_clips_session_limit = 1;
    }
    // A kind that is off: skipped with its labels.
    ASSERT_TRUE(rig.turn({rig.event(Cs2Kill, "Kill"), rig.event(Cs2Kill, "Kill")}));
    rig.clock->advance(8s);
    ASSERT_TRUE(rig.turn());
    EXPECT_TRUE(rig.logged("autoclip: not saved (NothingEnabled): [\"Kill\", \"Kill\"]"));
    ASSERT_TRUE(rig.status().last_skip);
    EXPECT_EQ(rig.status().last_skip->reason, SkipReason::NothingEnabled);

    // With a limit of 1 the first round saves and the next two are skipped. The save is never
    // completed, so its slot stays taken, and the limit is announced once although it stops two
    // batches.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(rig.turn({rig.event(Cs2Knife, "Knife kill", 44)}));
        rig.clock->advance(8s);
        ASSERT_TRUE(rig.turn());
    }
    EXPECT_EQ(rig.saves.size(), 1u);
    EXPECT_EQ(rig.events_named("auto-clip-limit"), (std::vector<std::pair<std::string, Json>>{{"auto-clip-limit", Json{{"limit", 1}}}}));
    EngineStatus st = rig.status();
    EXPECT_TRUE(st.limit_reached);
    ASSERT_TRUE(st.last_skip);
    EXPECT_EQ(st.last_skip->reason, SkipReason::SessionLimit);
    EXPECT_EQ(st.last_skip->labels, std::vector<std::string>{"Knife kill"});

    // The game restarts: a new session, the open batch and recent events dropped.
    ASSERT_TRUE(rig.turn({rig.event(Cs2Knife, "Knife kill", 44)}));
    EXPECT_EQ(rig.engine->open_batch_size(), 1u);
    // A new process id alone starts a new session. The guard is a temporary that unlocks at the
    // end of this statement, before the turn needs the state. The event from the line above is
    // dropped with its batch, neither saved nor skipped.
    lock_or_recover(*rig.state)->game->pid = 101;
    ASSERT_TRUE(rig.turn());
    EXPECT_EQ(rig.engine->open_batch_size(), 0u);
    EXPECT_TRUE(recent_auto_events().empty());
    EXPECT_FALSE(rig.status().limit_reached);
    EXPECT_EQ(rig.status().session_clips, 0u);

    // An idle recorder: skipped, not kept for later.
    lock_or_recover(*rig.state)->status = StatusName::Idle;
    ASSERT_TRUE(rig.turn({rig.event(Cs2Knife, "Knife kill", 44)}));
    rig.clock->advance(8s);
    ASSERT_TRUE(rig.turn());
    EXPECT_TRUE(rig.logged("autoclip: not saved (NotCapturing): [\"Knife kill\"]"));
    // A stop message is the one case here where turn() returns false, which tells its caller to
    // end the loop.
    EXPECT_FALSE(rig.turn({EngineMessage{EngineMessage::Kind::Stop, {}}}));
}

TEST(AutoEngine, ABatchWaitsWhileASaveRunsAndOwnFolderNamesTheSubfolder) {
    EngineRig rig;
    lock_or_recover(*rig.state)->settings.auto_clips_own_folder = true;
    ASSERT_TRUE(rig.turn({rig.event(Cs2Knife, "Knife kill", 44)}));
    // Saving differs from Idle: a batch long past its 8 s hold is kept, not skipped, until the
    // recorder is capturing again.
    lock_or_recover(*rig.state)->status = StatusName::Saving;
    rig.clock->advance(20s);
    ASSERT_TRUE(rig.turn());
    EXPECT_TRUE(rig.saves.empty());
    EXPECT_TRUE(rig.status().waiting);
    lock_or_recover(*rig.state)->status = StatusName::Capturing;
    ASSERT_TRUE(rig.turn());
    ASSERT_EQ(rig.saves.size(), 1u);
    EXPECT_EQ(rig.saves[0].folder, "Auto-clips");
    // The length runs to the moment of the decision, not to the end of the hold: 20 s waited plus
    // 8 s before the event.
    EXPECT_EQ(rig.saves[0].seconds, 28u);
}

// A game running from a folder no library names: the engine sets it up there once per
// process, and a restart of the game (a new process) no longer needs one.
TEST(AutoEngine, SetsTheRunningGameUpFromItsExecutableOncePerProcess) {
    // The integration state belongs to the process and not to a rig, so it is cleared before the
    // test and again at its end.
    integration_reset_for_tests();
    const fs::path root = fs::temp_directory_path() / ("vantle-engine-exe-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // Only csgo is created. The cfg folder inside it is missing, so the setup has to make it
    // before it can write its file.
    fs::create_directories(root / "odd" / "game" / "csgo");
    ::setenv("HOME", root.c_str(), 1);
    ::unsetenv("VANTLE_AUTOCLIP_CS2_CFG_DIR");
    ::unsetenv("ProgramFiles(x86)");
    ::unsetenv("ProgramFiles");
    EngineRig rig;
    {
        auto st = lock_or_recover(*rig.state);
        // The rig's own token is too short for any integration work; this one lets the turn do it.
        st->settings.auto_clips_gsi_token = "0123456789abcdef";
        // No executable exists at this path. The engine works from the path alone: up from
        // bin/linuxsteamrt64 to odd/game, then down into csgo/cfg.
        st->game->path = (root / "odd" / "game" / "bin" / "linuxsteamrt64" / "cs2").string();
    }
    ASSERT_TRUE(rig.turn());
    IntegrationStatus s = integration_status_of(Cs2);
    EXPECT_EQ(s.setup, "installed");
    // Process 100 was already running when the file was written, so it needs a restart. Process
    // 101 starts after that, which clears the flag.
    EXPECT_TRUE(s.needs_restart);
    EXPECT_EQ(s.folders, std::vector<fs::path>{root / "odd" / "game" / "csgo" / "cfg"});
    EXPECT_TRUE(fs::exists(root / "odd" / "game" / "csgo" / "cfg" / "gamestate_integration_vantle.cfg"));
    EXPECT_TRUE(rig.logged("autoclip: set cs2 up in " + (root / "odd/game/csgo/cfg").string()));
    lock_or_recover(*rig.state)->game->pid = 101;
    ASSERT_TRUE(rig.turn());
    EXPECT_FALSE(integration_status_of(Cs2).needs_restart);
    integration_reset_for_tests();
    fs::remove_all(root);
}

TEST(AutoEngine, StatusWithoutAnEngine) {
    Settings s;
    // The switch for CS2 is on, but the main switch is not, so the game is still reported as off
    // below.
    s.auto_clips_cs2 = true;
    SharedState state(std::move(s));
    const Json data = autoclip_status_json(state);
    EXPECT_EQ(data["enabled"], false);
    EXPECT_EQ(data["running"], false);
    EXPECT_EQ(data["game"], nullptr);
    // With no engine to report a session, its numbers are plain zeros and not missing keys.
    EXPECT_EQ(data["session"], Json::parse(R"({"clips":0,"limit":0,"limit_reached":false})"));
    EXPECT_EQ(data["last_clip"], nullptr);
    EXPECT_EQ(data["games"].size(), 7u);
    EXPECT_EQ(data["games"]["cs2"], Json::parse(R"({"on":false,"setup":"off","message":null,"dirs":[],"needs_restart":false})"));
    // This title has no setup step, so its entry lacks the message, the folders and the restart
    // flag that CS2 carries.
    EXPECT_EQ(data["games"]["mc"], Json::parse(R"({"on":false,"setup":"none"})"));
}

}  // namespace
}  // namespace vantle::autoclip
