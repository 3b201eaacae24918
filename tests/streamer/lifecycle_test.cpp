// Streamer mode switched on and off in process, its three requests, and the moment
// save's completion (sidecar, event, hand-back).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/obs_stream_state.h"
#include "core/settings_record.h"
#include "library/moment_file.h"
#include "streamer/lifecycle.h"
#include "streamer/moment_save.h"
#include "streamer/streamer_fixture.h"
#include "util/atomic_file.h"

namespace vantle::streamer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;

// One SharedState is taken through off, on and off again. The requests take no engine handle, so
// they reach it through process-wide state. The steps therefore depend on their order, and the
// test has to leave the mode off and the overrides empty for whatever runs next.
TEST(StreamerLifecycle, OnRequestsThenOff) {
    auto sink = std::make_shared<KeptEvents>();
    Settings s = settings_default();
    s.streamer_mode_enabled = true;
    s.streamer_twitch_channel = "chan";
    auto state = std::make_shared<SharedState>(std::move(s));
    // A moment is refused as NotCapturing when no capture runs, so the marker below needs this
    // status to lead to a save.
    lock_or_recover(*state)->status = StatusName::Capturing;
    std::atomic<int> saves{0}, connects{0};
    streamer_testing::Overrides o;
    // Counts the request and drops the SaveDone callback, so no clip is made and no completion
    // comes back. The counters are atomic because this thread polls them while the engine's side
    // raises them.
    o.save = [&](const SinkHandle&, const StateHandle&, std::uint32_t, SaveDone) { ++saves; };
    o.connect = [&]() -> Result<std::unique_ptr<ChatStream>> {
        // An error result keeps the test off the network. The reader may try again after it, which
        // is why the later check asks for at least one call, not exactly one.
        ++connects;
        return Err("refused");
    };
    streamer_testing::set_overrides(o);

    // Off: the marker fails at once, the status has its off form.
    EXPECT_EQ(streamer_request_marker(MomentSource::Manual).error(), "Streamer mode is off.");
    // Ending without a session is still a success, with zero moments and a null id. The same
    // answer comes back further down when the session has already been ended.
    EXPECT_EQ(*streamer_end_session(), (Json{{"moments", 0}, {"session", nullptr}}));

    // Switching on gives the caller nothing to join; the later call that switches off returns a
    // thread.
    EXPECT_FALSE(start_streamer_engine(sink, state, false));
    EXPECT_GT(log_lines_with("streamer: on"), 0u);
    ASSERT_TRUE(streamer_request_marker(MomentSource::Manual).ok());
    // The answer comes before the clip is asked for.
    for (int i = 0; i < 3000 && saves.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(saves.load(), 1);
    Json st;
    // The counted save does not prove that the status shows the session yet, so this is polled
    // too, for at most 3000 x 10 ms = 30 s.
    for (int i = 0; i < 3000; ++i) {
        st = streamer_status_json(*state);
        if (st["session"].is_object()) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(st["enabled"], true);
    EXPECT_EQ(st["chat"]["channel"], "chan");
    EXPECT_EQ(st["session"]["moments"], 1);
    EXPECT_EQ(st["session"]["limit"], 30);
    EXPECT_TRUE(st["last_marker_at_ms"].is_number());
    EXPECT_TRUE(st["last_skip"].is_null());
    const Json ended = *streamer_end_session();
    EXPECT_EQ(ended["moments"], 1);
    EXPECT_TRUE(ended["session"].is_string());
    EXPECT_EQ(*streamer_end_session(), (Json{{"moments", 0}, {"session", nullptr}}));

    for (int i = 0; i < 3000 && connects.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(connects.load(), 1);  // the chat reader ran
    // The lock lives in a temporary that is gone at the semicolon, so it is not held during the
    // next call.
    lock_or_recover(*state)->settings.streamer_mode_enabled = false;
    auto reaper = start_streamer_engine(sink, state, true);
    ASSERT_TRUE(reaper);
    // The join has to come before the last chat event is read, and before the locals that the
    // overrides hold by reference go out of scope.
    reaper->join();  // the engine and the chat reader both ended
    EXPECT_GT(log_lines_with("streamer: off"), 0u);
    const auto chat = sink->named("streamer-chat");
    ASSERT_FALSE(chat.empty());
    // The closing event carries an empty channel, while the status below still names the
    // configured one.
    EXPECT_EQ(chat.back(), (Json{{"channel", ""}, {"state", "off"}}));
    EXPECT_EQ(streamer_request_marker(MomentSource::Hotkey).error(), "Streamer mode is off.");
    st = streamer_status_json(*state);
    // Compared as a whole object, so a leftover key such as last_skip would fail here.
    EXPECT_EQ(st, (Json{{"enabled", false},
                        {"chat", {{"state", "off"}, {"channel", "chan"}, {"per_minute", 0}, {"message", nullptr}}},
                        {"mic", {{"level_db", nullptr}, {"baseline_db", nullptr}}},
                        {"session", nullptr},
                        {"last_marker_at_ms", nullptr}}));
    streamer_testing::set_overrides({});
}

// The job owns its copy of the sender, through which a failed save hands the moment back. The time
// is midnight UTC on 2026-01-01, matching the session id and the clip name used below.
MomentSaveJob manual_job(const SinkHandle& sink, StreamerSender tx) {
    MomentAction a;
    a.kind = MomentAction::Kind::Save;
    a.sources = {MomentSource::Manual};
    a.reasons = {"You marked this moment"};
    a.at_ms = 1'767'225'600'000;
    a.score = 100;
    a.source = MomentSource::Manual;
    a.session_id = "2026-01-01T00-00";
    return MomentSaveJob{a, std::move(tx), sink};
}

TEST(MomentSave, SidecarThenEventOrTheMomentGoesBack) {
    char tmpl[] = "/tmp/vantle-moment-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const fs::path dir = tmpl;
    auto sink = std::make_shared<KeptEvents>();
    auto [tx, rx] = make_streamer_channel();
    const auto job = manual_job(sink, tx);
    // The sidecar is compared as text, so its exact format is pinned. Only vod_offset_ms changes
    // between the cases.
    MomentFile want{1, "manual", {"manual"}, 100, job.action.at_ms, "2026-01-01T00-00", {"You marked this moment"},
                    false, std::nullopt};

    struct Case {
        std::optional<ObsStreamState> obs;
        std::optional<std::uint64_t> offset;
    };
    // The stream began 31 min 45 s before the moment: (31 x 60 + 45) x 1000 = 1,905,000 ms, the
    // offset the second case expects. The third case has the same start but its last flag is
    // false, and gets no offset.
    const std::uint64_t started = job.action.at_ms - (31 * 60 + 45) * 1000;
    for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{ObsStreamState{started, true, true}, 1'905'000},
                          Case{ObsStreamState{started, true, false}, std::nullopt}}) {
        // The stream state is process-wide, so a case without one sets the default explicitly;
        // otherwise the previous test's or case's value would count.
        set_obs_stream_state(c.obs.value_or(ObsStreamState{}));
        const fs::path clip = dir / "Game 2026.01.01 - 00.00.00.mp4";
        on_moment_saved(job, clip.string());
        want.vod_offset_ms = c.offset;
        // All cases use one clip path, so each sidecar replaces the one before. Neighbouring cases
        // expect different offsets, so a stale file would be noticed.
        EXPECT_EQ(read_small_file(dir / "Game 2026.01.01 - 00.00.00.moment.json", 1 << 16).value_or(""), moment_file_text(want));
    }
    set_obs_stream_state({});
    auto ev = sink->named("moment-saved");
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0], (Json{{"path", (dir / "Game 2026.01.01 - 00.00.00.mp4").string()},
                           {"reasons", {"You marked this moment"}},
                           {"score", 100},
                           {"source", "manual"}}));

    // A sidecar that cannot be written (its folder is a file): the line, no event.
    ASSERT_TRUE(write_file_atomic(dir / "not-a-folder", "x").ok());
    on_moment_saved(job, (dir / "not-a-folder" / "clip.mp4").string());
    EXPECT_GT(log_lines_with("streamer: moment sidecar write failed: "), 0u);
    EXPECT_EQ(sink->named("moment-saved").size(), 3u);

    // A failed save: no sidecar, no event, the moment back to the engine.
    on_moment_saved(job, Err("the clip folder is a file"));
    EXPECT_GT(log_lines_with("streamer: save failed: the clip folder is a file"), 0u);
    std::optional<StreamerInput> in;
    // try_receive does not wait: the moment must already be queued when on_moment_saved returns.
    ASSERT_EQ(rx.try_receive(in), StreamerReceiver::Got::Message);
    EXPECT_EQ(std::get<SaveFailedInput>(*in).action.session_id, "2026-01-01T00-00");
    EXPECT_EQ(sink->named("moment-saved").size(), 3u);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vantle::streamer
