// The event sink and the bookkeeping it does before each event line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "core/event_sink.h"
#include "core/log.h"
#include "core/services.h"
#include "core/service_stand_ins.h"

namespace vantle {
namespace {

using json::Json;

struct CountingHealth : not_built::Health {
    std::atomic<int> capture_saves{0}, release_saves{0};
    void capture_health_save() override { ++capture_saves; }
    void release_health_save() override { ++release_saves; }
};

struct RecordingDetection : not_built::Detection {
    std::mutex mu;
    std::vector<std::pair<std::string, GameContextKind>> watches;
    void game_context_watch(std::string name, std::uint64_t, std::uint32_t,
                            GameContextKind kind) override {
        std::lock_guard<std::mutex> lk(mu);
        watches.emplace_back(std::move(name), kind);
    }
};

struct RecordingAudio : not_built::Audio {
    std::vector<int> cues;
    void play_cue(int cue) override { cues.push_back(cue); }
};

class SinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        events_testing::reset_for_tests();
        Services s = Services::not_built();
        s.health = health;
        s.detection = detection;
        s.audio = audio;
        install_services(s);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        rd = fds[0];
        writer = std::make_shared<StdoutWriter>(fds[1]);
        wr = fds[1];
        state = std::make_shared<SharedState>(settings_default());
        sink = std::make_shared<StdoutEventSink>(writer, state);
    }
    void TearDown() override {
        ::close(rd);
        ::close(wr);
        events_testing::reset_for_tests();
        install_services(Services::not_built());
    }
    std::string output() {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(rd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
        return s;
    }
    Json game(const std::string& name, const std::string& exe, Json pid = 42) {
        return Json{{"name", name}, {"executable", exe}, {"pid", pid}, {"path", nullptr}};
    }

    std::shared_ptr<CountingHealth> health = std::make_shared<CountingHealth>();
    std::shared_ptr<RecordingDetection> detection = std::make_shared<RecordingDetection>();
    std::shared_ptr<RecordingAudio> audio = std::make_shared<RecordingAudio>();
    int rd = -1, wr = -1;
    WriterHandle writer;
    StateHandle state;
    std::shared_ptr<StdoutEventSink> sink;
};

TEST_F(SinkTest, WritesOneSortedLinePerEvent) {
    ASSERT_TRUE(sink->emit("clip-saving", Json{{"seconds", 30}}).ok());
    sink->overlay_show();
    sink->overlay_destroy();
    EXPECT_EQ(output(),
              "{\"event\":\"clip-saving\",\"payload\":{\"seconds\":30}}\n"
              "{\"event\":\"overlay-show\",\"payload\":null}\n"
              "{\"event\":\"overlay-destroy\",\"payload\":null}\n");
    sink->mark_overlay_shown();
    EXPECT_TRUE(lock_or_recover(*state)->overlay_shown);
    EXPECT_FALSE(sink->default_query());
    EXPECT_FALSE(sink->clone_handle());
}

TEST_F(SinkTest, ClosedOutputIsReportedNotFatal) {
    ::close(rd);
    rd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto r = sink->emit("clip-saving", nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("Broken pipe"), std::string::npos) << r.error();
}

TEST_F(SinkTest, PayloadThatDoesNotConvertIsDroppedAndLogged) {
    auto r = emit_json_value(*sink, "clip-saved", [] () -> Json {
        throw std::runtime_error("bad float");
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "payload did not serialize: bad float");
    EXPECT_EQ(output(), "");
    const auto ring = log_ring_snapshot();
    ASSERT_FALSE(ring.empty());
    EXPECT_NE(ring.back().find("events: dropping 'clip-saved' — payload did not serialize: bad float"),
              std::string::npos);
}

TEST_F(SinkTest, StreamEventsReachOpenStreamsAndDropClosedOnes) {
    std::vector<std::string> got;
    ASSERT_TRUE(add_event_stream([&](const std::string& t) { got.push_back(t); return true; }).ok());
    ASSERT_TRUE(add_event_stream([](const std::string&) { return false; }).ok());
    (void)sink->emit("clip-saved", "/clips/a.mp4");
    (void)sink->emit("clip-saving", Json{{"seconds", 5}});  // not a stream event
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "event: clip-saved\ndata: \"/clips/a.mp4\"\n\n");
    EXPECT_EQ(event_stream_count(), 1u);
    for (std::size_t i = 1; i < kMaxEventStreams; ++i)
        ASSERT_TRUE(add_event_stream([](const std::string&) { return true; }).ok());
    auto full = add_event_stream([](const std::string&) { return true; });
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), "too many event streams");
}

TEST_F(SinkTest, CaptureHealthFollowsGameSessions) {
    event_mirrors().capture_health = true;
    auto& t = capture_health_table();
    (void)sink->emit("game-started", game("Hades", "HADES.EXE"));
    {
        std::lock_guard<std::mutex> lk(t.mu);
        ASSERT_TRUE(t.session);
        EXPECT_EQ(t.session->first, "hades.exe");
        EXPECT_EQ(t.rows.at("hades.exe").name, "Hades");
        EXPECT_EQ(t.rows.at("hades.exe").sessions, 1u);
    }
    EXPECT_EQ(health->capture_saves, 0);  // nothing was closed
    (void)sink->emit("capture-error", nullptr);
    (void)sink->emit("capture-blackframe", nullptr);
    // A second start closes the first session (and saves); a key without .exe opens none.
    (void)sink->emit("game-started", game("Tool", "tool"));
    EXPECT_EQ(health->capture_saves, 1);
    {
        std::lock_guard<std::mutex> lk(t.mu);
        EXPECT_FALSE(t.session);
        EXPECT_EQ(t.rows.at("hades.exe").errors, 1u);
        EXPECT_EQ(t.rows.at("hades.exe").black, 1u);
        EXPECT_EQ(t.rows.count("tool"), 0u);
    }
    (void)sink->emit("game-stopped", nullptr);
    EXPECT_EQ(health->capture_saves, 1);  // no session to close
    // A payload that is not an object still closes the session.
    (void)sink->emit("game-started", game("Hades", "hades.exe"));
    (void)sink->emit("game-started", "not an object");
    EXPECT_EQ(health->capture_saves, 2);
}

TEST_F(SinkTest, CaptureHealthTakesAtMost200Games) {
    event_mirrors().capture_health = true;
    auto& t = capture_health_table();
    {
        std::lock_guard<std::mutex> lk(t.mu);
        for (int i = 0; i < 199; ++i) t.rows["g" + std::to_string(i) + ".exe"];
    }
    (void)sink->emit("game-started", game("New", "new.exe"));  // 199 still takes one
    (void)sink->emit("game-started", game("Newer", "newer.exe"));
    std::lock_guard<std::mutex> lk(t.mu);
    EXPECT_EQ(t.rows.size(), 200u);
    EXPECT_EQ(t.rows.count("newer.exe"), 0u);
    EXPECT_FALSE(t.session);
}

TEST_F(SinkTest, ReleaseHealthCountsAndKeepsFourVersions) {
    event_mirrors().release_health = true;
    auto& t = release_health_table();
    {
        std::lock_guard<std::mutex> lk(t.mu);
        t.loaded = true;
        for (const char* v : {"0.7.1", "0.7.10", "0.7.2", "0.7.50"}) t.versions[v];
    }
    (void)sink->emit("game-started", game("Tool", "tool"));  // no key, still counted
    (void)sink->emit("clip-saved", "/x.mp4");
    (void)sink->emit("clip-save-failed", "no");
    (void)sink->emit("capture-error", "boom");
    std::lock_guard<std::mutex> lk(t.mu);
    ASSERT_EQ(t.versions.size(), 4u);
    EXPECT_EQ(t.versions.count("0.7.1"), 0u);
    const auto& row = t.versions.at(PROGRAM_VERSION);
    EXPECT_EQ(row.capture_starts, 1u);
    EXPECT_EQ(row.saves, 1u);
    EXPECT_EQ(row.save_failures, 1u);
    EXPECT_EQ(row.capture_errors, 1u);
    EXPECT_EQ(health->release_saves, 4);
}

TEST_F(SinkTest, FirstStepsCloseAfterTheFourth) {
    event_mirrors().first_steps_open = true;
    {
        auto& slot = first_steps_slot();
        std::lock_guard<std::mutex> lk(slot.mu);
        slot.record = FirstSteps{true, {"first_start", "first_game", "first_clip"}, {}};
    }
    (void)sink->emit("clip-saved", "/x.mp4");  // already done: nothing changes
    EXPECT_TRUE(event_mirrors().first_steps_open);
    (void)sink->emit("share-completed", Json::object());
    EXPECT_FALSE(event_mirrors().first_steps_open);
    auto& slot = first_steps_slot();
    std::lock_guard<std::mutex> lk(slot.mu);
    EXPECT_EQ(slot.record->done.back(), "first_share");
    EXPECT_TRUE(slot.record->waiting.empty());  // sharing health is off
}

TEST_F(SinkTest, GameContextWatchersStartForKnownGames) {
    event_mirrors().clip_name_context = true;
    const auto g0 = game_context_generation();
    (void)sink->emit("game-started", game("ROBLOX", "whatever.exe"));
    (void)sink->emit("game-started", game("Minecraft", "Minecraft.Windows.exe"));
    (void)sink->emit("game-started", game("x", "FiveM_b2699_GTAProcess.exe"));
    (void)sink->emit("game-started", game("Hades", "hades.exe"));
    (void)sink->emit("game-stopped", nullptr);
    EXPECT_EQ(game_context_generation(), g0 + 5);
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> lk(detection->mu);
            if (detection->watches.size() >= 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lk(detection->mu);
    ASSERT_EQ(detection->watches.size(), 2u);
    std::sort(detection->watches.begin(), detection->watches.end(),
              [](auto& a, auto& b) { return a.second < b.second; });
    EXPECT_EQ(detection->watches[0].first, "ROBLOX");  // name kept as given
    EXPECT_EQ(detection->watches[0].second, GameContextKind::Roblox);
    EXPECT_EQ(detection->watches[1].second, GameContextKind::FiveM);
}

TEST_F(SinkTest, GameSessionChimes) {
    (void)sink->emit("game-started", game("Hades", "hades.exe"));
    EXPECT_TRUE(audio->cues.empty());
    event_mirrors().sound_game_session = true;
    (void)sink->emit("game-started", game("Hades", "hades.exe"));
    (void)sink->emit("game-stopped", nullptr);
    EXPECT_EQ(audio->cues, (std::vector<int>{2, 3}));
}

TEST(FirstStepsRoutines, NormaliseAndRecord) {
    std::vector<std::string> done = {"first_clip", "bogus", "first_clip", "first_game"};
    first_steps_keep_known(done);
    dedup_adjacent(done);
    EXPECT_EQ(done, (std::vector<std::string>{"first_clip", "first_game"}));

    FirstSteps r{false, {}, {}};
    EXPECT_FALSE(first_steps_record(r, "first_start", true));
    EXPECT_TRUE(first_steps_all_done(r));
    r.counted = true;
    EXPECT_TRUE(first_steps_record(r, "first_start", true));
    EXPECT_FALSE(first_steps_record(r, "first_start", true));
    EXPECT_EQ(r.waiting, std::vector<std::string>{"first_start"});
    EXPECT_FALSE(first_steps_all_done(r));
}

TEST(NameRules, DisplayNamesAndGameKeys) {
    EXPECT_EQ(clean_display_name("  Hades \u3000"), "Hades");
    EXPECT_FALSE(clean_display_name("   "));
    EXPECT_FALSE(clean_display_name("a\x7f"));
    EXPECT_FALSE(clean_display_name("a\u0085b"));
    EXPECT_TRUE(clean_display_name(std::string(80, 'x')));
    EXPECT_FALSE(clean_display_name(std::string(81, 'x')));

    EXPECT_EQ(lowercase_nonempty(" Game.EXE "), "game.exe");
    EXPECT_EQ(lowercase_nonempty("a.exe"), "a.exe");
    EXPECT_FALSE(lowercase_nonempty(".exe"));
    EXPECT_FALSE(lowercase_nonempty("game"));
    EXPECT_FALSE(lowercase_nonempty("dir/game.exe"));
    EXPECT_FALSE(lowercase_nonempty(std::string(117, 'x') + ".exe"));
    EXPECT_TRUE(lowercase_nonempty(std::string(116, 'x') + ".exe"));
}

}  // namespace
}  // namespace vantle
