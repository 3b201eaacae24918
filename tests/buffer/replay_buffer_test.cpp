// The video replay buffer: parameter sets, trimming by play time, taking and putting
// back, the spill fall-back and the status object.
#include "buffer/replay_buffer.h"

#include <gtest/gtest.h>

#include "buffer/journal.h"
#include "buffer/journal_reader.h"
#include "buffer/spill_writer.h"
#include "core/recording_session.h"
#include "e2e/harness.h"
#include "pipeline/cut.h"
#include "core/log.h"
#include "settings/record.h"

namespace vantle {
namespace {

BufferedFrame frame(std::int64_t pts, std::uint64_t duration, bool key = false,
                    std::optional<std::int64_t> source = std::nullopt) {
    BufferedFrame f;
    f.pts_ms = pts;
    f.duration_ms = duration;
    f.keyframe = key;
    f.source_ms = source;
    f.data = std::make_shared<const Bytes>(Bytes{1, 2, 3});
    return f;
}

// A buffer holding `n` frames of 10 ms with parameter sets and a size.
ReplayBuffer filled(std::size_t n, std::uint64_t limit = 100000) {
    ReplayBuffer b(limit, 7);
    b.set_param_sets(Bytes{0x67, 1}, Bytes{0x68, 1});
    b.set_size(640, 360);
    for (std::size_t i = 0; i < n; ++i)
        b.push(frame(static_cast<std::int64_t>(i * 10), 10, i % 5 == 0, static_cast<std::int64_t>(i * 10)));
    return b;
}

TEST(ReplayBuffer, ParameterSetsEmptyTheQueueOnlyWhenTheyChange) {
    ReplayBuffer b(100000, 1);
    b.push(frame(0, 10, true));
    EXPECT_FALSE(b.set_param_sets(std::nullopt, Bytes{0x68}));  // no SPS: nothing changes
    EXPECT_FALSE(b.sps());
    EXPECT_FALSE(b.set_param_sets(Bytes{0x67, 1}, Bytes{0x68, 1}));  // the first never empties
    EXPECT_EQ(b.frame_count(), 1u);
    EXPECT_FALSE(b.set_param_sets(Bytes{0x67, 1}, Bytes{0x68, 1}));  // same bytes
    EXPECT_FALSE(b.set_param_sets(Bytes{0x67, 1}, std::nullopt));    // SPS alone, unchanged
    EXPECT_EQ(b.frame_count(), 1u);

    EXPECT_TRUE(b.set_param_sets(Bytes{0x67, 2}, std::nullopt));  // new SPS, PPS kept
    EXPECT_EQ(b.frame_count(), 0u);
    EXPECT_EQ(b.held_ms(), 0u);
    EXPECT_EQ(*b.pps(), (Bytes{0x68, 1}));

    b.push(frame(0, 10, true));
    EXPECT_TRUE(b.set_param_sets(Bytes{0x67, 2}, Bytes{0x68, 2}));  // PPS alone changed
    EXPECT_EQ(b.frame_count(), 0u);
}

// Trimming counts play time, and never leaves the kept frames without the keyframe they
// are coded against: a keyframe that later frames need stays, its picture held to the
// window's start (the frames of its group that the window's start passed keep 1 ms
// each, back to back); a group the window's start passed whole goes once a later
// keyframe begins a group of its own. Frames whose keyframe went earlier (the rest of a
// replay a save took) go first.
TEST(ReplayBuffer, TrimKeepsTheKeyframeTheKeptFramesNeed) {
    struct Frame {
        std::int64_t pts;
        std::uint64_t duration;
        bool key;
    };
    struct Case {
        const char* name;
        std::uint64_t limit;
        std::vector<Frame> pushed;  // the source time is the pts
        std::vector<Frame> kept;
    };
    std::vector<Frame> still{{0, 1000, true}};
    for (int i = 1; i < 30; ++i) still.push_back({i * 1000, 1000, false});
    std::vector<Frame> still_kept;
    for (int i = 0; i < 13; ++i) still_kept.push_back({13000 + i, 1, i == 0});
    still_kept.push_back({13013, 987, false});
    for (int i = 14; i < 30; ++i) still_kept.push_back({i * 1000, 1000, false});
    const Case cases[] = {
        // A still window: one picture for 80 s, then the game moved.
        {"a keyframe longer than the buffer",
         17000,
         {{0, 80000, true}, {80000, 1000, false}},
         {{64000, 16000, true}, {80000, 1000, false}}},
        {"a keyframe longer than the buffer, alone", 17000, {{0, 80000, true}}, {{63000, 17000, true}}},
        // One keyframe, then 29 frames coded against it: 30 s in a buffer of 17 s.
        {"a group longer than the buffer", 17000, still, still_kept},
        {"a group passed whole goes when the next one begins",
         25,
         {{0, 10, true}, {10, 10, false}, {20, 10, false}, {30, 10, true}, {40, 10, false}, {50, 10, false}},
         {{35, 5, true}, {40, 10, false}, {50, 10, false}}},
        {"frames without their keyframe go first",
         25,
         {{0, 10, false}, {10, 10, false}, {20, 10, true}, {30, 10, false}},
         {{20, 10, true}, {30, 10, false}}},
        {"a frame of 0 ms never trims by itself",
         25,
         {{0, 10, true}, {10, 10, false}, {20, 0, false}},
         {{0, 10, true}, {10, 10, false}, {20, 0, false}}},
        {"nothing is held with a limit of 0", 0, {{0, 1, true}, {1, 1, false}}, {}},
        {"frames of 0 ms fit a limit of 0", 0, {{0, 0, true}, {0, 0, false}}, {{0, 0, true}, {0, 0, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayBuffer b(c.limit, 1);
        for (const Frame& f : c.pushed) b.push(frame(f.pts, f.duration, f.key, f.pts));
        std::vector<std::tuple<std::int64_t, std::uint64_t, bool, std::optional<std::int64_t>>> got, want;
        std::uint64_t sum = 0;
        for (const auto& f : b.frames()) got.emplace_back(f.pts_ms, f.duration_ms, f.keyframe, f.source_ms);
        for (const Frame& f : c.kept) {
            want.emplace_back(f.pts, f.duration, f.key, f.pts);
            sum += f.duration;
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(b.held_ms(), sum);
    }
}

// Saves take their frames without copying picture bytes: the records share them.
TEST(ReplayBuffer, CopiesAndTakesShareTheFrameBytes) {
    ReplayBuffer b = filled(10);
    const auto* bytes = b.frames()[4].data.get();
    auto copies = b.copy_from(4);
    ASSERT_EQ(copies.size(), 6u);
    EXPECT_EQ(copies[0].data.get(), bytes);
    EXPECT_EQ(b.frame_count(), 10u);

    TakenFrames t = b.take_all();
    EXPECT_EQ(b.frame_count(), 0u);
    EXPECT_EQ(b.held_ms(), 0u);
    ASSERT_EQ(t.frames.size(), 10u);
    EXPECT_EQ(t.frames[4].data.get(), bytes);
    EXPECT_EQ(t.generation, 7u);
    EXPECT_EQ(t.width, 640u);
    EXPECT_EQ(*t.sps, (Bytes{0x67, 1}));
}

TEST(ReplayBuffer, RestorePutsTakenFramesBackWithTheirTimes) {
    ReplayBuffer b = filled(10, 120);
    TakenFrames t = b.take_all();
    for (std::size_t i = 3; i < t.frames.size(); ++i) t.frames[i].pts_ms -= 30;
    t.shift_index = 3;
    t.shift_ms = 30;
    b.push(frame(100, 10, true, 100));
    b.push(frame(110, 10, false, 110));
    ASSERT_TRUE(b.restore(std::move(t)).ok());
    // 12 frames of 10 ms against a limit of 120 ms: nothing trimmed, times as before.
    ASSERT_EQ(b.frame_count(), 12u);
    for (std::size_t i = 0; i < b.frame_count(); ++i) EXPECT_EQ(b.frames()[i].pts_ms, std::int64_t(i * 10));
    EXPECT_EQ(b.held_ms(), 120u);

    // Put back into a buffer that grew meanwhile: the window's start moves past the
    // oldest put-back frames, whose keyframe stays for the frames after them.
    ReplayBuffer c = filled(10, 120);
    TakenFrames t2 = c.take_all();
    for (int i = 0; i < 5; ++i) c.push(frame(100 + i * 10, 10, i == 0, 100 + i * 10));
    ASSERT_TRUE(c.restore(std::move(t2)).ok());
    EXPECT_EQ(c.frame_count(), 15u);
    EXPECT_EQ(c.held_ms(), 120u);
    EXPECT_TRUE(c.frames().front().keyframe);
    EXPECT_EQ(c.frames().front().pts_ms, 30);
}

TEST(ReplayBuffer, RestoreRefusesWhatNoLongerFits) {
    struct Case {
        const char* name;
        std::function<void(ReplayBuffer&, TakenFrames&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"capture restarted", [](ReplayBuffer&, TakenFrames& t) { t.generation = 99; },
         "capture started over during the save"},
        {"new SPS", [](ReplayBuffer& b, TakenFrames&) { b.set_param_sets(Bytes{0x67, 9}, std::nullopt); },
         "the encoder changed during the save"},
        {"PPS gone", [](ReplayBuffer&, TakenFrames& t) { t.pps.reset(); }, "the encoder changed during the save"},
        {"new size", [](ReplayBuffer& b, TakenFrames&) { b.set_size(1280, 720); },
         "the picture changed size during the save"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayBuffer b = filled(10);
        TakenFrames t = b.take_all();
        c.change(b, t);
        const std::size_t before = b.frame_count();
        auto r = b.restore(std::move(t));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(b.frame_count(), before);
    }
}

// The last taken frame's duration is the spacing of an earlier submission, so with
// uneven picture timing it may reach past the first frame captured during the save. Such
// a frame still comes after it: the replay goes back, the duration fitted to the gap.
// Only a frame at or before the last taken one's start (or a capture clock that went
// back) means the timeline started over.
TEST(ReplayBuffer, RestoreFitsTheLastTakenFrameToTheFirstNewOne) {
    struct Case {
        const char* name;
        BufferedFrame first_new;
        // The last taken frame's duration after the put-back; none: refused.
        std::optional<std::uint64_t> fitted;
    };
    // filled(10): the last taken frame starts at 90 (capture clock 90) and lasts 10 ms.
    const Case cases[] = {
        {"1 ms overlap", frame(99, 17, true, 99), 9},
        {"half the frame", frame(95, 10, true), 5},
        {"right after its start", frame(91, 10, true, 91), 1},
        {"right at its end", frame(100, 10, true, 100), 10},
        {"a gap after it", frame(130, 10, true, 130), 10},
        {"same capture time, later picture", frame(99, 10, true, 90), 9},
        {"at its start", frame(90, 10, true, 90), std::nullopt},
        {"before its start", frame(80, 10, true, 80), std::nullopt},
        {"capture clock went back", frame(500, 10, true, 50), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayBuffer b = filled(10);
        TakenFrames t = b.take_all();
        b.push(c.first_new);
        auto r = b.restore(std::move(t));
        if (!c.fitted) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), "the timeline started over during the save");
            EXPECT_EQ(b.frame_count(), 1u);
            EXPECT_EQ(b.held_ms(), c.first_new.duration_ms);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_EQ(b.frame_count(), 11u);
        EXPECT_EQ(b.frames()[9].pts_ms, 90);
        EXPECT_EQ(b.frames()[9].duration_ms, *c.fitted);
        EXPECT_EQ(b.frames()[10].pts_ms, c.first_new.pts_ms);
        EXPECT_EQ(b.held_ms(), 90 + *c.fitted + c.first_new.duration_ms);
    }
}

// A window that stopped drawing: its last picture, the newest frame, shows on without
// new frames. The held time at a moment counts it until then (within the hold limit);
// the capture ends it when the next picture comes, lengthening it to that picture.
TEST(ReplayBuffer, AStillNewestFrameLastsUntilTheMomentAsked) {
    using namespace std::chrono_literals;
    const platform::Clock::MonoTime t0{1000s};
    ReplayBuffer b(1000, 1);
    for (int i = 0; i < 5; ++i) b.push(frame(i * 10, 10, i == 0, i * 10));
    EXPECT_EQ(b.still_ms(t0 + 10s), 0u);  // not said to be still: it lasts what it lasts
    b.set_newest_still(t0 + 50ms);  // its 10 ms end at 50 ms
    EXPECT_TRUE(b.newest_still());
    EXPECT_EQ(b.still_ms(t0 + 20ms), 0u);
    EXPECT_EQ(b.still_ms(t0 + 350ms), 300u);
    EXPECT_EQ(b.held_ms_at(t0 + 350ms), 350u);
    EXPECT_EQ(b.held_ms(), 50u);                // nothing was added to the frames
    EXPECT_EQ(b.held_ms_at(t0 + 60s), 1000u);  // the buffer's length at most
    EXPECT_EQ(b.frame_count(), 5u);

    // The next picture came at 400 ms: the still frame lasted until then.
    EXPECT_TRUE(b.end_still(400));
    EXPECT_FALSE(b.newest_still());
    EXPECT_EQ(b.frames().back().duration_ms, 360u);
    EXPECT_EQ(b.held_ms(), 400u);
    EXPECT_EQ(b.held_ms_at(t0 + 60s), 400u);
    EXPECT_FALSE(b.end_still(500));  // once
    EXPECT_EQ(b.held_ms(), 400u);

    // A pushed frame, or an end before the frame's own, leaves the duration as it is.
    b.set_newest_still(t0 + 400ms);
    EXPECT_TRUE(b.end_still(100));
    EXPECT_EQ(b.frames().back().duration_ms, 360u);
    b.set_newest_still(t0 + 400ms);
    b.push(frame(400, 10, false, 400));
    EXPECT_FALSE(b.newest_still());
    EXPECT_EQ(b.still_ms(t0 + 10s), 0u);
}

// A window drawn once and then still for twice the buffer's length, then drawing again
// from a new keyframe: the buffer keeps the still picture for what the window's start
// left of it, and a save of the buffer's length taken seven seconds later begins with
// it (held from its start to the length asked), then the moving pictures, its sound cut
// to the same stretch of the capture clock.
TEST(ReplayBuffer, AStillSpellKeepsItsTimeWhenTheWindowDrawsAgain) {
    using namespace std::chrono_literals;
    const platform::Clock::MonoTime t0{1000s};
    ReplayBuffer b(buffer_capacity_ms(15), 1);
    b.set_param_sets(Bytes{0x67, 1}, Bytes{0x68, 1});
    b.set_size(640, 360);
    b.push(frame(0, 20, true, 0));
    b.set_newest_still(t0 + 20ms);
    ASSERT_TRUE(b.end_still(30000));
    for (int i = 0; i < 350; ++i) b.push(frame(30000 + i * 20, 20, i % 50 == 0, 30000 + i * 20));
    EXPECT_EQ(b.held_ms(), 17000u);
    ASSERT_EQ(b.frame_count(), 351u);
    EXPECT_EQ(b.frames().front().pts_ms, 20000);
    EXPECT_EQ(b.frames().front().duration_ms, 10000u);

    const std::size_t start = select_clip_start(b.frames(), 15000);
    EXPECT_EQ(start, 0u) << "the clip skips the still picture";
    const bool held = clip_is_held(b.frames(), start, 15000, 0);
    EXPECT_TRUE(held);
    TakenFrames t = b.take_all(t0 + 37s);
    std::vector<BufferedFrame> clip(t.frames.begin() + static_cast<std::ptrdiff_t>(start), t.frames.end());
    if (held) hold_clip(clip, 0, 15000);
    ASSERT_EQ(clip.size(), 351u);
    EXPECT_TRUE(clip.front().keyframe);
    EXPECT_EQ(clip.front().pts_ms, 22000);
    EXPECT_EQ(clip.front().source_ms, 22000);
    EXPECT_EQ(clip.front().duration_ms, 8000u);
    const ClipSoundWindow sound = clip_sound_window(clip, 50);
    EXPECT_EQ(sound.length_ms, 15000u);
    EXPECT_EQ(sound.end_ms, 37000);
    // The taken frames are as they were, for a restore.
    EXPECT_EQ(t.frames.front().duration_ms, 10000u);
}

// A save that takes the replay while the picture is still: the buffer keeps copies of
// the picture's group (a moment each, ending at the take's moment), the picture still
// from there. A save that fails puts the taken frames back in their place, the taken
// picture lasting as long as its copy did: still, ended while the save ran, or up to the
// first frame that came after.
TEST(ReplayBuffer, ATakeLeavesAStillPictureAndARestoreTakesItsPlace) {
    using namespace std::chrono_literals;
    const platform::Clock::MonoTime t0{1000s};
    struct Case {
        const char* name;
        std::function<void(ReplayBuffer&)> during_save;
        std::uint64_t last_duration;  // the put-back picture's
        bool still;
        std::size_t frames;
    };
    const Case cases[] = {
        {"still all along", [](ReplayBuffer&) {}, 10, true, 5},
        {"ended while the save ran", [](ReplayBuffer& b) { EXPECT_TRUE(b.end_still(300)); }, 270, false, 5},
        {"a frame came after it",
         [](ReplayBuffer& b) {
             EXPECT_TRUE(b.end_still(299));
             b.push(frame(299, 10, false, 299));
         },
         269, false, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayBuffer b(1000, 1);
        b.set_param_sets(Bytes{0x67, 1}, Bytes{0x68, 1});
        b.push(frame(-10, 10, true, -10));   // an older group
        for (int i = 0; i < 4; ++i) b.push(frame(i * 10, 10, i == 0, i * 10));
        b.set_newest_still(t0 + 40ms);
        TakenFrames t = b.take_all(t0 + 240ms);
        ASSERT_EQ(t.frames.size(), 5u);
        EXPECT_EQ(t.frames.back().duration_ms, 10u);
        // The group of the picture, from its keyframe, a moment each up to 240 ms.
        std::vector<std::tuple<std::int64_t, std::uint64_t, bool, std::optional<std::int64_t>>> left;
        for (const auto& f : b.frames()) left.emplace_back(f.pts_ms, f.duration_ms, f.keyframe, f.source_ms);
        const decltype(left) want{{236, 1, true, 236}, {237, 1, false, 237}, {238, 1, false, 238}, {239, 1, false, 239}};
        EXPECT_EQ(left, want);
        EXPECT_EQ(b.frames()[1].data.get(), t.frames[2].data.get());  // copies share the bytes
        EXPECT_TRUE(b.newest_still());
        EXPECT_EQ(b.held_ms_at(t0 + 340ms), 104u);

        c.during_save(b);
        ASSERT_TRUE(b.restore(std::move(t)).ok());
        ASSERT_EQ(b.frame_count(), c.frames);
        EXPECT_EQ(b.frames()[4].pts_ms, 30);
        EXPECT_EQ(b.frames()[4].duration_ms, c.last_duration);
        EXPECT_EQ(b.newest_still(), c.still);
        // Still: from the picture's own end on, as before the take.
        if (c.still) {
            EXPECT_EQ(b.held_ms_at(t0 + 340ms), 350u);
        }
        std::uint64_t sum = 0;
        for (const auto& f : b.frames()) sum += f.duration_ms;
        EXPECT_EQ(b.held_ms(), sum);
    }

    // A take without a still picture leaves nothing.
    ReplayBuffer plain = filled(10);
    (void)plain.take_all(t0);
    EXPECT_EQ(plain.frame_count(), 0u);
}

TEST(ReplayBuffer, SpillingThatCannotHappenFallsBackToTheNormalLength) {
    log_testing::reset_for_tests();
    testing::TempDir dir;
    ReplayBuffer b(600000, 3);  // a long buffer of 10 minutes
    b.set_spill(dir.path(), 62);
    SpillEnv env;
    env.free_bytes = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(1500ull << 20); };
    b.set_spill_env(env);
    EXPECT_EQ(b.normal_limit_ms(), 62000u);
    for (int i = 0; i < 7000; ++i) b.push(frame(i * 10, 10, i % 100 == 0));
    EXPECT_FALSE(b.spill_folder());
    EXPECT_FALSE(b.any_spilled());
    EXPECT_EQ(b.hold_limit_ms(), 62000u);
    EXPECT_EQ(b.held_ms(), 62000u);
    EXPECT_EQ(b.note(), "The long buffer went back to memory (only 1500 MB free on the clip drive), so it holds "
                        "only the normal buffer length until recording restarts.");
    bool logged = false;
    for (const auto& line : log_ring_snapshot())
        logged = logged || line.find("buffer: long buffer back in memory: only 1500 MB free") != std::string::npos;
    EXPECT_TRUE(logged);
}

// Spilled frames keep only their place in memory; during a session recording the
// journal indexes them, a kept pause lengthens the last one, and another session opens
// new files.
TEST(ReplayBuffer, SpilledFramesLiveInSegmentsAndASessionJournalsThem) {
    testing::TempDir dir;
    ReplayBuffer b(600000, 4);
    b.set_spill(dir.path(), 32);
    auto identity = std::make_shared<SessionIdentity>(0x51);
    identity->game = "Fake Game";
    b.set_identity(identity);
    b.set_param_sets(Bytes{0x67, 1, 2, 3}, Bytes{0x68, 1});
    b.set_size(640, 360);
    for (int i = 0; i < 30; ++i) {
        BufferedFrame f = frame(i * 10, 10, i % 10 == 0, i * 10);
        f.data = std::make_shared<const Bytes>(Bytes(100 + i, static_cast<std::uint8_t>(i)));
        b.push(std::move(f));
    }
    ASSERT_TRUE(b.spill_open());
    EXPECT_FALSE(b.note());
    SpillReadCache cache;
    Bytes back;
    for (std::size_t i = 0; i < b.frame_count(); ++i) {
        const BufferedFrame& f = b.frames()[i];
        ASSERT_TRUE(f.spilled());
        EXPECT_FALSE(f.data);
        ASSERT_TRUE(spill_read_range(cache, *f.spill, back).ok());
        EXPECT_EQ(back, Bytes(100 + i, static_cast<std::uint8_t>(i)));
    }
    const auto folder = b.frames().front().spill->segment->session->folder;
    b.stretch_newest(500);
    spill_writer_drain();

    auto read = journal_read(folder / kJournalFileName);
    ASSERT_TRUE(read.ok()) << read.error.text;
    EXPECT_EQ(read.contents->header.stream, "video");
    EXPECT_EQ(read.contents->header.game, "Fake Game");
    ASSERT_TRUE(read.contents->video);
    EXPECT_EQ(read.contents->video->width, 640u);
    ASSERT_EQ(read.contents->video->frames.size(), 30u);
    EXPECT_EQ(read.contents->video->frames.back().duration_ms, 510u);
    EXPECT_EQ(read.contents->video->frames[3].source_ms, 30);

    // The session ended: the files close and the next frames go to a folder without a journal.
    b.set_identity(nullptr);
    EXPECT_FALSE(b.spill_open());
    b.push(frame(300, 10, true));
    ASSERT_TRUE(b.frames().back().spilled());
    const auto next = b.frames().back().spill->segment->session->folder;
    EXPECT_NE(next, folder);
    EXPECT_FALSE(std::filesystem::exists(next / kJournalFileName));
}

TEST(ReplayBuffer, LongBufferStatus) {
    // The bytes on disk are the process's: segments that earlier tests' buffers let go of
    // are deleted by the spill writer, off their threads.
    spill_writer_drain();
    ASSERT_EQ(spilled_bytes().load(), 0u);
    Settings s = settings_default();
    s.buffer_seconds = 30;
    s.long_buffer_minutes = 2;
    ReplayBuffer b(122000, 1);
    for (int i = 0; i < 1500; ++i) b.push(frame(i * 100, 100));  // 122 s held after trimming
    const json::Json j = long_buffer_status(b, s, false);
    EXPECT_EQ(j, json::parse_json(R"({"disk_bytes":0,"held_seconds":120,"minutes":2,"note":null,"on_disk":false})")
                     .value());
    EXPECT_EQ(long_buffer_status(b, s, false, std::string("mic note"))["note"], "mic note");
    EXPECT_EQ(long_buffer_status(b, s, true)["held_seconds"], 122);  // a session holds up to 7200 s

    EXPECT_EQ(hold_seconds_for(30, 0, false), 30u);
    EXPECT_EQ(hold_seconds_for(30, 2, false), 120u);
    EXPECT_EQ(hold_seconds_for(300, 2, false), 300u);
    EXPECT_EQ(hold_seconds_for(30, 0, true), 7200u);
    EXPECT_EQ(hold_seconds_for(30, 0xFFFFFFFFu, false), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace vantle
