/*
 * Checks what the user and the log are told when an encoder fails or a save finds nothing
 * buffered. Encode errors are counted until a run of them makes the recorder give up, which marks
 * the encoder as failed and emits an error with its diagnostics. A separate group picks the reason
 * for an empty save from the age of the recording, the flags in the request and the windows of a
 * simulated machine, then delivers it. Events land in a recording sink, so their order and
 * payloads can be compared. The lists of failed encoders, the counters and the release-health
 * switch outlive a test, so tests that use them put them back or set them first.
 */
#include "capture/encoder_failures.h"

#include <gtest/gtest.h>

#include <mutex>

#include "capture/sim_fixture.h"
#include "encoder/encoder_lists.h"
#include "core/event_mirrors.h"
#include "core/event_sink.h"

namespace vantle::capture {
namespace {

using json::Json;
using vantle::testing::log_lines_with;
using vantle::testing::SimMachine;

// Keeps events in the order they arrive, under a lock so that emits from several threads cannot
// damage the list. Showing the overlay is recorded as an event too, which lets a test check its
// place among the others.
struct FailureSink final : EventSink {
    std::mutex mu;
    std::vector<std::pair<std::string, Json>> events;
    Status emit(std::string_view name, const Json& payload) override {
        std::lock_guard lk(mu);
        events.emplace_back(std::string(name), payload);
        return Ok();
    }
    void overlay_show() override { (void)emit("overlay-show", nullptr); }
    void overlay_destroy() override {}
    void mark_overlay_shown() override {}
    bool clone_handle() override { return true; }
};

// An encoder that only answers the questions the give-up path asks.
struct NamedEncoder final : VideoEncoder {
    // Left unset, diagnostics() answers nullopt, and the give-up path has to fall back on the
    // error text alone.
    std::optional<std::string> diag;
    EncodeResult encode(std::span<const std::uint8_t>, std::int64_t) override { return Err("unused"); }
    EncodeResult encode_repeat(std::span<const std::uint8_t>, std::int64_t) override { return Err("unused"); }
    bool accepts_padded_frames() const override { return true; }
    std::vector<EncodedFrame> flush() override { return {}; }
    std::uint64_t frame_duration_ms() const override { return 16; }
    std::uint32_t width() const override { return 64; }
    std::uint32_t height() const override { return 64; }
    std::optional<std::vector<std::uint8_t>> sps() const override { return std::nullopt; }
    std::optional<std::vector<std::uint8_t>> pps() const override { return std::nullopt; }
    // The name is the key under which the encoder is marked as failed, so the check in the test
    // has to use the same text.
    std::string_view name() const override { return "ffmpeg/libx264"; }
    std::optional<std::string> diagnostics() const override { return diag; }
};

// Headers and blank lines are dropped and the rest trimmed and joined. The first case has six real
// lines, so frame=1 falls out. 250 characters are cut to 200 plus an ellipsis, while exactly 200
// stay whole. The row with two é has 201 characters, so one é is kept and none is split in the
// middle of its bytes.
TEST(EncoderDiagnostics, SummaryKeepsTheLastFiveMeaningfulLines) {
    const std::string long_line(250, 'x');
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"ffmpeg recent stderr:\nframe=1\r\nframe=2\n   \n\nframe=3\nframe=4\nframe=5\nframe=6\n",
         "frame=2 | frame=3 | frame=4 | frame=5 | frame=6"},
        {"  one  \n\ttwo", "one | two"},
        {long_line, std::string(200, 'x') + "…"},
        {std::string(200, 'y'), std::string(200, 'y')},
        // Characters, not bytes.
        {std::string(199, 'z') + "éé", std::string(199, 'z') + "é…"},
        {"recent stderr:\n \n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(summarize_encoder_diagnostics(c.text), c.want) << c.text;
}

// The limit is on consecutive errors. 29 failures, a success and 29 more make 58 in total without
// giving up; the next one is the 30th in a row and does.
TEST(EncodeErrors, ThirtyInARowGiveUpAndASuccessStartsOver) {
    EncodeErrorCount errors;
    for (int i = 0; i < 29; ++i) EXPECT_FALSE(errors.failed("pipe closed"));
    errors.succeeded();
    // Counted after the first run, which already logged this same line, so the later check sees
    // just what the second run adds.
    const auto firsts = log_lines_with("encoder: first encode error: pipe closed").size();
    for (int i = 0; i < 29; ++i) EXPECT_FALSE(errors.failed("pipe closed"));
    // The first error after the success is a first error again.
    EXPECT_EQ(log_lines_with("encoder: first encode error: pipe closed").size(), firsts + 1);
    EXPECT_TRUE(errors.failed("pipe closed"));
    // The count restarts with the success: 30 here, not 59.
    EXPECT_EQ(errors.count(), 30u);
}

TEST(EncodeErrors, GivingUpMarksTheEncoderAndShowsItsDiagnostics) {
    // Encoders marked by an earlier test would otherwise still be marked, and the counter would
    // not see this failure as new.
    encoder_lists_testing::reset();
    int counted = 0;
    set_encoder_fallback_counter([&](std::string_view) { ++counted; });
    auto state = std::make_shared<SharedState>(Settings{});
    FailureSink sink;
    NamedEncoder enc;
    enc.diag = "ffmpeg recent stderr:\n[libx264] broken pipe\n";
    give_up_encoder(*state, sink, enc, 30, "write failed");
    // A repeat for the same encoder must neither count a second fallback nor show the message
    // again.
    give_up_encoder(*state, sink, enc, 30, "write failed");
    EXPECT_TRUE(encoder_marked_failed("ffmpeg/libx264"));
    EXPECT_EQ(counted, 1);
    // The same message is shown once.
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].first, "capture-error");
    // The details hold the error, a blank line and the diagnostics unshortened, header included.
    // The log line checked below carries the summary instead, without the header.
    EXPECT_EQ(sink.events[0].second,
              (Json{{"message", "Encoder failing repeatedly: write failed"},
                    {"details", "write failed\n\nffmpeg recent stderr:\n[libx264] broken pipe\n"}}));
    EXPECT_FALSE(log_lines_with("encoder: ffmpeg/libx264 said: [libx264] broken pipe").empty());
    EXPECT_FALSE(log_lines_with("encoder: giving up after 30 consecutive errors").empty());

    // Without diagnostics the details are the error itself.
    lock_or_recover(*state)->last_capture_error.reset();
    enc.diag.reset();
    give_up_encoder(*state, sink, enc, 30, "still failing");
    EXPECT_EQ(sink.events.back().second["details"], "still failing");
    encoder_lists_testing::reset();
}

TEST(EncodeErrors, StartFailureIsShownWithItsText) {
    auto state = std::make_shared<SharedState>(Settings{});
    FailureSink sink;
    // The message gets a prefix for the reader, while the details keep the bare error text.
    report_encoder_start_failure(*state, sink, "no H.264 encoder opened");
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].second,
              (Json{{"message", "Encoder init failed: no H.264 encoder opened"}, {"details", "no H.264 encoder opened"}}));
}

TEST(EncoderStarts, ReleaseHealthKeysAndCounting) {
    for (auto k : {"ffmpeg/libx264", "ffmpeg/h264_amf", "ffmpeg/h264_qsv", "ffmpeg/h264_nvenc", "ffmpeg/h264_vaapi",
                   "openh264/software", "nvenc-direct/d3d11"})
        EXPECT_EQ(release_health_encoder_key(k), k);
    // Names outside the known list are folded into "other", so a new encoder does not create a key
    // of its own.
    EXPECT_EQ(release_health_encoder_key("videotoolbox/h264"), "other");
    EXPECT_EQ(release_health_encoder_key("ffmpeg/h264_videotoolbox"), "other");

    std::vector<std::string> keys;
    set_encoder_start_counter([&](std::string_view k) { keys.emplace_back(k); });
    // With the switch off a start is not counted at all, and it is not made up for later: the list
    // below holds just the two starts made after switching on.
    event_mirrors().release_health.store(false);
    count_encoder_start("openh264/software");
    EXPECT_TRUE(keys.empty());
    event_mirrors().release_health.store(true);
    count_encoder_start("openh264/software");
    count_encoder_start("videotoolbox/h264");
    EXPECT_EQ(keys, (std::vector<std::string>{"openh264/software", "other"}));
    event_mirrors().release_health.store(false);
    // The counter writes into the local list, so it has to be removed before that list goes away.
    set_encoder_start_counter(nullptr);
}

// Builds a refused save for a game with pid 77 and a simulated machine whose windows decide which
// reason fits.
struct RefusalTest : ::testing::Test {
    SimMachine m;
    std::shared_ptr<SharedState> state = std::make_shared<SharedState>(Settings{});
    std::shared_ptr<FailureSink> sink = std::make_shared<FailureSink>();

    // A window added earlier lies in front of later ones, so the order of the calls decides which
    // program is in the background.
    void add_window(std::uint32_t pid, double w = 800, double h = 600) {
        platform::sim::WindowSpec s;
        s.fixed_pid = pid;
        s.bounds = {0, 0, w, h};
        m.world->add_window(s);
    }
    // has_start must be true for the seconds to count. The flags for a picture and a new size are
    // left at their defaults, so a test sets just the one it is about.
    EmptySaveRefusal game(std::uint64_t secs) {
        EmptySaveRefusal r;
        r.game_name = "Dota 2";
        r.pid = 77;
        r.has_start = true;
        r.seconds_since_start = secs;
        r.state = state;
        r.sink = sink;
        return r;
    }
};

TEST_F(RefusalTest, ReasonRules) {
    // No window exists yet, so this call and the next differ by one second only: at 4 s the age of
    // the recording explains the empty save, at 5 s it no longer does.
    EXPECT_EQ(empty_save_reason(game(4), *m.platform),
              "Vantle only just started recording Dota 2. Give it a few seconds and try again.");
    // From 5 s on the windows decide: none of the game's is visible.
    EXPECT_EQ(empty_save_reason(game(5), *m.platform),
              "Dota 2 has no window Vantle can record. If the game opened in a window of its own, pick it with the "
              "arrow next to the game's name in Vantle.");
    // Without a known start the windows decide at once.
    auto no_start = game(0);
    no_start.has_start = false;
    // rfind with position 0 finds the text only at the very start, so this compares the beginning
    // of the message.
    EXPECT_EQ(empty_save_reason(no_start, *m.platform).rfind("Dota 2 has no window", 0), 0u);

    add_window(50);  // another program in front
    add_window(77);
    EXPECT_EQ(empty_save_reason(game(9), *m.platform),
              "Dota 2 is in the background, so nothing has been recorded yet. Switch back to it and try again.");

    // A second machine is needed because on the first one pid 50 already covers the game.
    SimMachine front;
    platform::sim::WindowSpec s;
    s.fixed_pid = 77;
    s.bounds = {0, 0, 1280, 720};
    front.world->add_window(s);
    EXPECT_EQ(empty_save_reason(game(9), *front.platform),
              "Couldn't capture Dota 2's window yet. If it runs in exclusive fullscreen, switch it to borderless or "
              "windowed in the game's video settings.");
    // A picture came (a still game whose encoder has given nothing yet): its display
    // mode is not to blame, in front, behind or without a window found.
    auto pictured = game(9);
    // A picture outranks the window checks: the same request without it gave the fullscreen advice
    // on one machine and the background advice on the other.
    pictured.picture_came = true;
    for (const auto* machine : {&front, &m}) {
        EXPECT_EQ(empty_save_reason(pictured, *machine->platform),
                  "Vantle has no picture of Dota 2 ready to save yet. Try again in a few seconds.");
    }
    SimMachine none;
    EXPECT_EQ(empty_save_reason(pictured, *none.platform),
              "Vantle has no picture of Dota 2 ready to save yet. Try again in a few seconds.");
    // The game went from full screen back to a window: the recording started over for it.
    auto resized = game(9);
    // On this machine the same request gave the fullscreen advice above, so the new size has to be
    // tested before the windows.
    resized.new_size = true;
    EXPECT_EQ(empty_save_reason(resized, *front.platform),
              "The recording of Dota 2 started over for its new window size, so there is nothing to save yet. Try "
              "again in a few seconds.");

    EmptySaveRefusal screen;
    // A screen request has no game or start time, and the windows on the machine do not change its
    // text.
    screen.screen = true;
    EXPECT_EQ(empty_save_reason(screen, *m.platform),
              "Vantle only just started recording the screen. Give it a few seconds and try again.");
    screen.new_size = true;
    EXPECT_EQ(empty_save_reason(screen, *m.platform),
              "The recording of the screen started over for its new size, so there is nothing to save yet. Try again "
              "in a few seconds.");
    // With neither a game nor the screen set, there is nothing to name, and the general text is
    // used.
    EXPECT_EQ(empty_save_reason(EmptySaveRefusal{}, *m.platform),
              "No frames captured yet. Bring the game window to focus and try again.");
}

TEST_F(RefusalTest, AnswersLogsShowsAndTells) {
    std::vector<Result<std::string>> answers;
    // Two seconds is under the limit of five, so the reason is fixed by time and needs no windows.
    auto r = game(2);
    r.on_done = [&](const Result<std::string>& res) { answers.push_back(res); };
    // This setting gates the overlay. The failure event is sent either way, as the second half
    // shows.
    lock_or_recover(*state)->settings.notifications_enabled = true;
    refuse_empty_save(r, *m.platform);
    const std::string reason = "Vantle only just started recording Dota 2. Give it a few seconds and try again.";
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_FALSE(answers[0].ok());
    EXPECT_EQ(answers[0].error(), reason);
    EXPECT_FALSE(log_lines_with("save: nothing buffered — " + reason).empty());
    ASSERT_EQ(sink->events.size(), 2u);
    EXPECT_EQ(sink->events[0].first, "overlay-show");
    // The overlay comes up before the event is sent, and the payload is the reason as a plain
    // string, the same text the requester and the log get.
    EXPECT_EQ(sink->events[1], (std::pair<std::string, Json>{"clip-save-failed", reason}));

    // Without feedback and without a requester only the event is left.
    sink->events.clear();
    lock_or_recover(*state)->settings.notifications_enabled = false;
    // A save can have no one waiting for an answer; an empty callback must be skipped, since
    // calling an empty std::function throws.
    r.on_done = nullptr;
    refuse_empty_save(r, *m.platform);
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].first, "clip-save-failed");
}

}  // namespace
}  // namespace vantle::capture
