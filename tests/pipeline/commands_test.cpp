// The save and status commands.
#include "pipeline/commands.h"

#include <gtest/gtest.h>

#include "buffer/replay_buffer.h"
#include "pipeline/save_fixture.h"
#include "settings/record.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;

// Runs the save and status commands against a test rig whose state and event sink stand in for the
// running program. A save command answers at once that it is queued, and its outcome is read from
// the events in the sink. The status is built directly from the locked state. The share of dropped
// time comes from a window of samples kept between calls, so the tests that touch it reset it
// first.
CommandContext context(testing::SaveRig& rig) {
    CommandContext ctx;
    ctx.sink = rig.sink;
    ctx.state = rig.state;
    return ctx;
}

TEST(SaveCommand, QueuesAndPassesOnlyACountAsTheLength) {
    struct Case {
        const char* request;
        int shown;  // the clip-saving length: 90 s buffered, 60 s setting
    };
    const Case cases[] = {
        {R"({"cmd":"save","seconds":30})", 30},       {R"({"cmd":"save","seconds":0})", 60},
        {R"({"cmd":"save","seconds":-5})", 60},       {R"({"cmd":"save","seconds":12.5})", 60},
        {R"({"cmd":"save","seconds":"30"})", 60},     {R"({"cmd":"save"})", 60},
        {R"({"cmd":"save","seconds":4294967326})", 30},  // low 32 bits
    };
    // A fresh rig for each request keeps the events of one save out of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        testing::SaveRig rig;
        {
            // The lock must be released before cmd_save runs, hence the inner block.
            auto st = lock_or_recover(*rig.state);
            st->status = StatusName::Capturing;
            st->buffer = std::make_unique<ReplayBuffer>(1000000, next_buffer_id());
            BufferedFrame f;
            f.keyframe = true;
            // One frame of 90 s fills the buffer beyond the 60 s setting, so the buffered time
            // does not shorten any of the lengths expected above.
            f.duration_ms = 90000;
            st->buffer->push(f);
        }
        auto ctx = context(rig);
        auto reply = cmd_save(json::parse_json(c.request).value(), ctx);
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(*reply, json::parse_json(R"({"queued":true})").value());
        // The save is expected to fail, and this event marks its end. Waiting for it makes sure
        // the first event, which carries the length, has arrived.
        ASSERT_TRUE(rig.sink->wait_for("clip-save-failed"));
        EXPECT_EQ(rig.sink->events()[0].second["seconds"], c.shown);
    }
    // Refused (idle): still queued; the refusal is an event.
    testing::SaveRig idle;
    auto ctx = context(idle);
    auto reply = cmd_save(json::parse_json(R"({"cmd":"save"})").value(), ctx);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ((*reply)["queued"], true);
    // Nothing is waited for here: the refusal has to be in the sink by the time the command
    // returns.
    EXPECT_EQ(idle.sink->names(), (std::vector<std::string>{"overlay-show", "clip-save-failed"}));
}

TEST(StatusCommand, ReportsTheBufferAndSettings) {
    pipeline_commands_testing::reset_discard_window();
    testing::SaveRig rig;
    // Held to the end of the test, as build_status_object works on the state already locked by its
    // caller.
    auto st = lock_or_recover(*rig.state);
    st->settings.buffer_seconds = 60;
    const auto now = std::chrono::steady_clock::now();
    // Swaps in a buffer with a single frame of the given length and returns the seconds reported
    // for it.
    auto held = [&](std::uint64_t ms) {
        st->buffer = std::make_unique<ReplayBuffer>(1000000, next_buffer_id());
        BufferedFrame f;
        f.duration_ms = ms;
        st->buffer->push(f);
        return build_status_object(*st, now)["buffer_seconds"].get<std::uint64_t>();
    };
    // Times are rounded to the nearest second: 29.499 s gives 29 and 59.5 s gives 60. The 300 s
    // below are capped at the configured 60.
    EXPECT_EQ(held(29499), 29u);
    EXPECT_EQ(held(59500), 60u);
    EXPECT_EQ(held(300000), 60u);

    st->game = DetectedGame{"Dota 2", "dota2", std::nullopt, 5};
    // The entry has the same key as the detected game, which is how its 30 reaches recording_fps.
    st->settings.game_recording["dota2"] = GameRecording{"Dota 2", 30u, std::nullopt, std::nullopt};
    const json::Json j = build_status_object(*st, now);
    // The whole object is compared, so an added or missing key fails too. The buffer still holds
    // the 300 s frame from the last call of held.
    const json::Json want = json::parse_json(R"({
        "active_game":"Dota 2","buffer_seconds":60,"cam":null,"capture_permission":true,"cfr_discarded_ms":0,
        "cfr_skips":0,"configured_buffer_seconds":60,"dropped_pct":null,"encoder_backend":null,
        "game_detection_enabled":true,"input_access":null,"long_buffer":null,"mouse_access":null,
        "recording_fps":30,"screen":null,"screen_regions":true,"screen_supported":true,"session":null,
        "settings_reset":null,"source_fps":null,"status":"idle"})").value();
    EXPECT_EQ(j, want);

    st->settings.long_buffer_minutes = 5;
    EXPECT_EQ(build_status_object(*st, now)["long_buffer"]["minutes"], 5);
}

TEST(StatusCommand, DroppedShareNeedsTenSecondsOfSamples) {
    pipeline_commands_testing::reset_discard_window();
    // Invented times let the test cross a minute without sleeping.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    // The first sample has no earlier one to be measured against.
    EXPECT_FALSE(discard_percentage(0u, t0));
    EXPECT_FALSE(discard_percentage(100u, t0 + 9s));
    auto p = discard_percentage(500u, t0 + 10s);  // 500 ms lost in 10 s
    ASSERT_TRUE(p);
    EXPECT_FLOAT_EQ(*p, 5.0f);
    // A sample exactly 60 s old still counts.
    auto q = discard_percentage(6000u, t0 + 60s);
    ASSERT_TRUE(q);
    // 6000 ms lost in 60 s is 10 %. Had the sample at t0 been dropped, the count would start from
    // 100 at 9 s and give about 11.6 %.
    EXPECT_FLOAT_EQ(*q, 10.0f);
    // A counter that started again empties the window.
    EXPECT_FALSE(discard_percentage(10u, t0 + 61s));
    // Idle empties it too.
    EXPECT_FALSE(discard_percentage(std::nullopt, t0 + 80s));
    // Without the emptying, the sample from 61 s would be 24 s old and a share would be returned.
    EXPECT_FALSE(discard_percentage(20u, t0 + 85s));
    // Capped at 100.
    EXPECT_FLOAT_EQ(*discard_percentage(1000000u, t0 + 95s), 100.0f);
}

}  // namespace
}  // namespace vantle
