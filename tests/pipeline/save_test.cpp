// Whole saves in process: the request's decisions, the save thread's events, and the
// files a save leaves (or does not leave) behind.
#include "pipeline/save.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "audio/audio_capture.h"
#include "buffer/replay_buffer.h"
#include "capture/capture_thread.h"
#include "capture/control.h"
#include "core/recording_session.h"
#include "encoder/openh264.h"
#include "pipeline/media_fixture.h"
#include "pipeline/save_fixture.h"
#include "settings/record.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
using testing::DoneBox;
using testing::log_has;
using testing::SaveRig;

std::vector<std::string> files_under(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ClipSave, AManualSaveWritesTheClipAndReportsItInOrder) {
    SaveRig rig;
    rig.feed(40);
    DoneBox done;
    auto cb = done.callback();
    SaveDone tagged = [&, cb](const Result<std::string>& r) {
        rig.sink->note("on_done", r.ok() ? json::Json(*r) : json::Json(r.error()));
        cb(r);
    };
    ASSERT_TRUE(request_clip_save(rig.sink, rig.state, 30u, tagged, false, std::nullopt, false));
    auto saved = rig.sink->wait_for("clip-saved");
    ASSERT_TRUE(saved);
    EXPECT_EQ(rig.sink->names(),
              (std::vector<std::string>{"clip-saving", "overlay-show", "overlay-show", "on_done", "clip-saved"}));
    EXPECT_EQ(rig.sink->events()[0].second, json::parse_json(R"({"seconds":30})").value());

    const fs::path path = saved->get<std::string>();
    EXPECT_EQ(path.parent_path(), rig.clips);
    EXPECT_TRUE(std::regex_match(path.filename().string(),
                                 std::regex(R"(Fake Game \d{4}\.\d{2}\.\d{2} - \d{2}\.\d{2}\.\d{2}\.mp4)")));
    EXPECT_EQ(files_under(rig.clips), (std::vector<std::string>{path.filename().string()}));

    auto probe = testing::ffprobe(path);
    ASSERT_TRUE(probe);
    ASSERT_EQ((*probe)["streams"].size(), 1u);
    EXPECT_EQ((*probe)["streams"][0]["codec_name"], "h264");
    const double secs = std::stod((*probe)["format"]["duration"].get<std::string>());
    EXPECT_GE(secs, 30.0);
    EXPECT_LT(secs, 32.0);
    EXPECT_EQ((*probe)["format"]["tags"]["description"], "vantle_game:Fake Game");
    std::vector<std::string> top;
    for (const auto& b : testing::read_boxes(path)) top.push_back(b.type);
    EXPECT_LT(std::find(top.begin(), top.end(), "moov"), std::find(top.begin(), top.end(), "mdat"));

    // A manual save takes the replay: the next clip starts after this one.
    EXPECT_EQ(rig.frame_count(), 0u);
    EXPECT_EQ(rig.status(), StatusName::Capturing);
    EXPECT_EQ(rig.neighbours->chimes.size(), 1u);
    EXPECT_TRUE(log_has("save: completed — " + path.string()));
}

TEST(ClipSave, AnAutomaticSaveCopiesAndLeavesTheBufferAsItWas) {
    SaveRig rig;
    rig.feed(10);
    const std::size_t before = rig.frame_count();
    DoneBox done;
    ASSERT_TRUE(request_clip_save(rig.sink, rig.state, 5u, done.callback(), true, std::string("Auto-clips"), false));
    auto r = done.wait();
    ASSERT_TRUE(r && r->ok()) << (r ? r->error() : "no answer");
    EXPECT_EQ(fs::path(**r).parent_path(), rig.clips / "Auto-clips");
    EXPECT_EQ(rig.frame_count(), before);
    EXPECT_EQ(rig.neighbours->cues, (std::vector<SoundCue>{SoundCue::AutoClip}));
}

// A still picture at the newest end (a window that stopped drawing 20 s ago) lasts until
// the save: a manual save of 15 s is a clip of 15 s, and the picture is left in the buffer
// (its group, a moment each) to go on from the save's moment.
TEST(ClipSave, AStillPictureLastsInTheClipUntilTheSave) {
    SaveRig rig;
    rig.feed(4);
    {
        auto st = lock_or_recover(*rig.state);
        const BufferedFrame& newest = st->buffer->frames().back();
        ASSERT_FALSE(newest.keyframe);
        st->buffer->set_newest_still(save_clock()->now() - std::chrono::seconds(20));
    }
    DoneBox done;
    const auto asked = save_clock()->now();
    ASSERT_TRUE(request_clip_save(rig.sink, rig.state, 15u, done.callback(), false, std::nullopt, false));
    const auto r = done.wait();
    ASSERT_TRUE(r && r->ok()) << (r ? r->error() : "no answer");
    const auto probe = testing::ffprobe(**r);
    ASSERT_TRUE(probe);
    const json::Json& video = (*probe)["streams"][0];
    EXPECT_NEAR(std::stod(video["duration"].get<std::string>()), 15.0, 0.1) << json::dump(video);
    // The clip begins at the picture's keyframe (the fixture has one every 60 frames).
    EXPECT_EQ(video["nb_read_packets"], "60") << json::dump(video);

    auto st = lock_or_recover(*rig.state);
    EXPECT_EQ(st->buffer->frame_count(), 60u);
    EXPECT_TRUE(st->buffer->frames().front().keyframe);
    EXPECT_TRUE(st->buffer->newest_still());
    // The still time left counts from the save's moment, not from 20 s before it: at
    // most what the save itself took (long on a loaded machine), and a moment.
    const auto now = save_clock()->now();
    const auto since_asked = std::chrono::duration_cast<std::chrono::milliseconds>(now - asked).count();
    EXPECT_LT(st->buffer->held_ms_at(now), static_cast<std::uint64_t>(since_asked) + 2000u);
}

TEST(ClipSave, RefusalsWhileIdle) {
    struct Case {
        const char* name;
        bool notifications;
        std::optional<std::string> game;
        bool paused;
        std::string event;  // empty: nothing is emitted
    };
    const Case cases[] = {
        {"no game", true, std::nullopt, false,
         "Not recording: no game detected. Add yours with the + next to Games in Vantle."},
        {"paused", true, "Dota 2", true, "Recording is stopped for Dota 2. Press Resume in Vantle to record again."},
        {"starting", true, "Dota 2", false, "Not recording yet. Vantle is still starting capture for Dota 2."},
        // The user turned notifications off: the refusal shows nothing and emits nothing
        // (the UI shows every clip-save-failed it gets); the caller's callback still
        // gets its answer.
        {"quiet, no game", false, std::nullopt, false, ""},
        {"quiet, paused", false, "Dota 2", true, ""},
        {"quiet, starting", false, "Dota 2", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SaveRig rig;
        {
            auto st = lock_or_recover(*rig.state);
            st->settings.notifications_enabled = c.notifications;
            if (c.game) st->game = DetectedGame{*c.game, "dota2", std::nullopt, 1};
            st->user_stopped = c.paused;
        }
        DoneBox done;
        EXPECT_FALSE(request_clip_save(rig.sink, rig.state, std::nullopt, done.callback(), false, std::nullopt, false));
        EXPECT_EQ(done.wait()->error(), "not recording");
        if (c.notifications) {
            EXPECT_EQ(rig.sink->names(), (std::vector<std::string>{"overlay-show", "clip-save-failed"}));
            EXPECT_EQ(rig.sink->events().back().second, c.event);
        } else {
            EXPECT_EQ(rig.sink->names(), std::vector<std::string>{});
        }
        EXPECT_TRUE(log_has("save: hotkey fired but not recording"));
    }
}

TEST(ClipSave, NothingBufferedYetIsExplained) {
    SaveRig rig;
    rig.set_status(StatusName::Capturing);
    DoneBox done;
    EXPECT_FALSE(request_clip_save(rig.sink, rig.state, std::nullopt, done.callback(), false, std::nullopt, false));
    EXPECT_EQ(done.wait()->error(), "No frames captured yet. Bring the game window to focus and try again.");
    ASSERT_TRUE(rig.sink->wait_for("clip-save-failed"));
    EXPECT_EQ(rig.sink->names(), (std::vector<std::string>{"overlay-show", "clip-save-failed"}));
}

// The responder hears how long the capture has run: a game whose capture started a moment
// ago is only just starting, one that has run for a while has a window problem (the
// simulated machine shows no window of the game's process).
TEST(ClipSave, NothingBufferedTellsAStartingCaptureFromAMissingWindow) {
    struct Case {
        const char* name;
        std::optional<std::chrono::seconds> running_for;
        bool screen;
        const char* message;
        bool new_size = false;      // the buffer began anew for a new picture size
        bool picture_came = false;  // the capture had a picture of the game
    };
    const Case cases[] = {
        {"just started", std::chrono::seconds(0), false,
         "Vantle only just started recording Dota 2. Give it a few seconds and try again."},
        {"three seconds", std::chrono::seconds(3), false,
         "Vantle only just started recording Dota 2. Give it a few seconds and try again."},
        {"six seconds", std::chrono::seconds(6), false,
         "Dota 2 has no window Vantle can record. If the game opened in a window of its own, pick it with the arrow "
         "next to the game's name in Vantle."},
        {"no start kept", std::nullopt, false,
         "Dota 2 has no window Vantle can record. If the game opened in a window of its own, pick it with the arrow "
         "next to the game's name in Vantle."},
        {"screen", std::chrono::seconds(0), true,
         "Vantle only just started recording the screen. Give it a few seconds and try again."},
        {"window changed size", std::chrono::seconds(60), false,
         "The recording of Dota 2 started over for its new window size, so there is nothing to save yet. Try again "
         "in a few seconds.",
         true},
        // A picture came (none is encoded yet): the window is not the trouble.
        {"a picture came", std::chrono::seconds(6), false,
         "Vantle has no picture of Dota 2 ready to save yet. Try again in a few seconds.", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SaveRig rig;
        {
            auto st = lock_or_recover(*rig.state);
            st->status = StatusName::Capturing;
            if (c.screen)
                st->screen = ScreenTarget{};
            else
                st->game = DetectedGame{"Dota 2", "dota2", std::nullopt, 999999};
            if (c.running_for) st->capture_started_at = platform::current_platform()->clock->now() - *c.running_for;
            if (c.new_size) st->buffer->mark_started_for_new_size();
            st->picture_came = c.picture_came;
        }
        DoneBox done;
        EXPECT_FALSE(request_clip_save(rig.sink, rig.state, std::nullopt, done.callback(), false, std::nullopt, false));
        const auto r = done.wait();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->error(), std::string(c.message));
        const auto failed = rig.sink->wait_for("clip-save-failed");
        ASSERT_TRUE(failed);
        EXPECT_EQ(*failed, std::string(c.message));
        EXPECT_TRUE(log_has(std::string("save: nothing buffered — ") + c.message));
    }
}

// The frame-rate gate's counters of the running capture reach the save's timing line.
TEST(ClipSave, TheTimingLineCarriesTheCapturesGapCounters) {
    SaveRig rig;
    rig.feed(4);
    {
        auto st = lock_or_recover(*rig.state);
        st->gap_count = 37;
        st->gap_ms = 1234;
    }
    DoneBox done;
    ASSERT_TRUE(request_clip_save(rig.sink, rig.state, std::nullopt, done.callback(), true, std::nullopt, false));
    const auto r = done.wait();
    ASSERT_TRUE(r && r->ok()) << (r ? r->error() : "no answer");
    EXPECT_TRUE(log_has("video_dur=")) << "no timing line";
    EXPECT_TRUE(log_has("cfr_skips=37 cfr_discarded=1234ms"));
}

TEST(ClipSave, WithoutAKeyframeTheSaveIsRefusedAndTheReplayPutBack) {
    SaveRig rig;
    rig.feed(4);
    {
        // Only the frames after the first keyframe's GOP, none of them a keyframe.
        auto st = lock_or_recover(*rig.state);
        auto& b = *st->buffer;
        TakenFrames t = b.take_all();
        for (std::size_t i = 1; i < 60; ++i) b.push(t.frames[i]);
    }
    DoneBox done;
    ASSERT_TRUE(request_clip_save(rig.sink, rig.state, std::nullopt, done.callback(), false, std::nullopt, false));
    auto r = done.wait();
    ASSERT_TRUE(r && !r->ok());
    // Pictures came (the frames are there): the game's display mode is not to blame.
    EXPECT_EQ(r->error(),
              "Couldn't save: nothing recorded since the last clip can begin a clip yet. Try again in a second or "
              "two.");
    ASSERT_TRUE(rig.sink->wait_for("clip-save-failed"));
    EXPECT_EQ(rig.frame_count(), 59u);
    EXPECT_EQ(rig.status(), StatusName::Capturing);
    EXPECT_TRUE(log_has("save: failed, the replay was put back in the buffer"));
    EXPECT_TRUE(files_under(rig.dir.path()).empty());
}

// A replay none of whose pictures can be decoded would be written and read back whole,
// and show nothing: the save fails with a sentence that says so and keeps the replay. A
// clip whose first keyframe is spoiled but not a later one is saved (it plays from there).
TEST(ClipSave, AClipWithoutADecodablePictureIsNotSaved) {
    // Sets the bytes of every keyframe.
    auto keyframes = [](std::vector<BufferedFrame>& frames, const Bytes& bytes) {
        for (auto& f : frames)
            if (f.keyframe) f.data = std::make_shared<const Bytes>(bytes);
    };
    struct Case {
        const char* name;
        // Changes the taken frames and the parameter sets.
        std::function<void(std::vector<BufferedFrame>&, Bytes& pps)> spoil;
        bool saved;
    };
    // One unit whose length runs past the frame's end; one that is no slice (an SEI).
    const Bytes cut_short{0, 0, 0x40, 0, 0x65, 0x88, 0x84};
    const Bytes no_slice{0, 0, 0, 3, 0x06, 0x05, 0x80};
    const Case cases[] = {
        {"keyframes whose bytes are no picture",
         [&](std::vector<BufferedFrame>& frames, Bytes&) { keyframes(frames, cut_short); }, false},
        {"keyframes that hold no slice",
         [&](std::vector<BufferedFrame>& frames, Bytes&) { keyframes(frames, no_slice); }, false},
        // A picture parameter set numbered 1; the pictures name number 0.
        {"pictures of a stream with other parameter sets",
         [](std::vector<BufferedFrame>&, Bytes& pps) { pps = Bytes{0x68, 0x50, 0x80}; }, false},
        {"only the first keyframe spoiled",
         [&](std::vector<BufferedFrame>& frames, Bytes&) {
             frames[0].data = std::make_shared<const Bytes>(cut_short);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveRig rig;
        rig.feed(4);
        std::size_t held = 0;
        {
            auto st = lock_or_recover(*rig.state);
            auto& b = *st->buffer;
            TakenFrames t = b.take_all();
            ASSERT_TRUE(t.frames.at(0).keyframe);
            const Bytes sps = *b.sps();
            Bytes pps = *b.pps();
            c.spoil(t.frames, pps);
            (void)b.set_param_sets(sps, pps);
            for (auto& f : t.frames) b.push(f);
            held = b.frame_count();
        }
        DoneBox done;
        ASSERT_TRUE(
            request_clip_save(rig.sink, rig.state, std::nullopt, done.callback(), false, std::nullopt, false));
        auto r = done.wait();
        ASSERT_TRUE(r);
        if (c.saved) {
            EXPECT_TRUE(r->ok()) << r->error();
            continue;
        }
        if (r->ok()) {
            ADD_FAILURE() << "saved: " << **r;
            continue;
        }
        EXPECT_EQ(r->error(),
                  "Couldn't save: none of the recording's pictures can be played, so the clip would show nothing. "
                  "Try again in a few seconds.");
        ASSERT_TRUE(rig.sink->wait_for("clip-save-failed"));
        EXPECT_EQ(rig.frame_count(), held);
        EXPECT_EQ(rig.status(), StatusName::Capturing);
        EXPECT_TRUE(files_under(rig.dir.path()).empty());
    }
}

// The last-resort encoder's pictures (OpenH264, in process) are pictures a clip can
// begin with: a save of them is not refused.
TEST(ClipSave, PicturesOfTheInProcessEncoderAreSaved) {
    SaveRig rig;
    rig.feed(1);  // the game and the capture status
    auto made = create_openh264_encoder(30, 320, 240, 2000);
    ASSERT_TRUE(made.ok()) << made.error();
    VideoEncoder& enc = **made;
    {
        auto st = lock_or_recover(*rig.state);
        (void)st->buffer->take_all();
    }
    std::vector<std::uint8_t> bgra(std::size_t(320) * 240 * 4);
    for (std::int64_t i = 0; i < 60; ++i) {
        for (std::size_t p = 0; p < bgra.size(); ++p) bgra[p] = static_cast<std::uint8_t>(p * 7 + i * 13);
        auto out = enc.encode(bgra, i * 33);
        ASSERT_TRUE(out.ok()) << out.error();
        if (!*out) continue;
        EncodedFrame f = std::move(**out);
        f.duration_ms = 33;
        auto st = lock_or_recover(*rig.state);
        if (f.keyframe) (void)st->buffer->set_param_sets(enc.sps(), enc.pps());
        st->buffer->set_size(320, 240);
        st->buffer->push(std::move(f));
    }
    ASSERT_GT(rig.frame_count(), 0u);
    DoneBox done;
    ASSERT_TRUE(request_clip_save(rig.sink, rig.state, std::nullopt, done.callback(), false, std::nullopt, false));
    auto r = done.wait();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok()) << r->error();
}

TEST(ClipSave, AMissingClipFolderSendsTheClipToTheSpareFolder) {
    SaveRig rig;
    testing::write_file(rig.dir.path() / "unplugged", "");
    const fs::path spare = rig.dir.path() / "spare";
    {
        auto st = lock_or_recover(*rig.state);
        st->settings.output_dir = (rig.dir.path() / "unplugged" / "clips").string();
        st->settings.low_disk_folder = spare.string();
    }
    rig.feed(4);
    ASSERT_TRUE(request_clip_save(rig.sink, rig.state, std::nullopt, nullptr, false, std::nullopt, false));
    auto saved = rig.sink->wait_for("clip-saved");
    ASSERT_TRUE(saved);
    EXPECT_EQ(fs::path(saved->get<std::string>()).parent_path(), spare);
    const auto names = rig.sink->names();
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"clip-saved-to-spare", "overlay-show", "clip-saved"}));
    EXPECT_EQ(rig.sink->events()[names.size() - 3].second,
              (json::Json{{"dir", spare.string()}, {"missing", true}}));
}

TEST(ClipSave, TooLittleRoomIsRefusedBeforeAnythingIsTaken) {
    SaveRig rig;
    rig.feed(4);
    const std::size_t before = rig.frame_count();
    rig.neighbours->free_bytes = 100ull * 1024 * 1024;
    DoneBox done;
    ASSERT_TRUE(request_clip_save(rig.sink, rig.state, std::nullopt, done.callback(), false, std::nullopt, false));
    auto r = done.wait();
    ASSERT_TRUE(r && !r->ok());
    EXPECT_EQ(r->error().rfind("Couldn't save: only 100 MB is free on the drive your clips go to, and this clip "
                               "needs about ",
                               0),
              0u);
    ASSERT_TRUE(rig.sink->wait_for("clip-save-failed"));
    EXPECT_EQ(rig.frame_count(), before);
    EXPECT_EQ(rig.status(), StatusName::Capturing);
    EXPECT_EQ(rig.neighbours->cues, (std::vector<SoundCue>{SoundCue::DiskFull}));
    EXPECT_TRUE(files_under(rig.clips).empty());
}

TEST(ClipSave, ClipSavingShowsTheShorterOfBufferedAndRequested) {
    struct Case {
        std::uint64_t held_ms;
        std::optional<std::uint32_t> seconds;
        int shown;
    };
    for (const Case& c : {Case{12600, 30u, 13}, Case{12400, 30u, 12}, Case{90000, std::nullopt, 60}}) {
        SCOPED_TRACE(c.held_ms);
        SaveRig rig;
        {
            auto st = lock_or_recover(*rig.state);
            st->status = StatusName::Capturing;
            st->buffer = std::make_unique<ReplayBuffer>(1000000, next_buffer_id());
            BufferedFrame f;
            f.keyframe = true;
            f.duration_ms = c.held_ms;
            st->buffer->push(f);  // no parameter sets: the save stops at its checks
        }
        ASSERT_TRUE(request_clip_save(rig.sink, rig.state, c.seconds, nullptr, false, std::nullopt, false));
        auto failed = rig.sink->wait_for("clip-save-failed");
        ASSERT_TRUE(failed);
        EXPECT_EQ(*failed, "No SPS in buffer. Encoder not ready yet.");
        EXPECT_EQ(rig.sink->events()[0].second["seconds"], c.shown);
    }
}

TEST(ClipSave, AManualSaveDuringAManualSaveIsIgnoredAnAutomaticOneWaits) {
    SaveRig rig;
    rig.feed(6);
    rig.neighbours->hold_in_marks = true;
    ASSERT_TRUE(request_clip_save(rig.sink, rig.state, std::nullopt, nullptr, false, std::nullopt, false));
    rig.neighbours->wait_in_marks();
    const std::size_t events_before = rig.sink->names().size();

    DoneBox ignored;
    EXPECT_FALSE(request_clip_save(rig.sink, rig.state, std::nullopt, ignored.callback(), false, std::nullopt, false));
    EXPECT_EQ(ignored.wait()->error(), "a save is already running");
    EXPECT_TRUE(log_has("save: hotkey fired during a save, ignored"));
    EXPECT_EQ(rig.sink->names().size(), events_before);

    DoneBox waiting;
    EXPECT_TRUE(request_clip_save(rig.sink, rig.state, std::nullopt, waiting.callback(), true, std::nullopt, false));
    EXPECT_TRUE(log_has("save: waiting for the running save"));
    rig.neighbours->release_marks();
    ASSERT_TRUE(rig.sink->wait_for("clip-saved"));
    // The manual save took the replay, so the waiting one finds nothing buffered; the
    // game's process has no window on the machine.
    auto r = waiting.wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error(),
              "Fake Game has no window Vantle can record. If the game opened in a window of its own, pick it with "
              "the arrow next to the game's name in Vantle.");
}

TEST(ClipSave, AManualSaveDuringAnAutomaticSaveWaitsAndThenRuns) {
    SaveRig rig;
    rig.feed(6);
    rig.neighbours->hold_in_marks = true;
    DoneBox automatic;
    ASSERT_TRUE(request_clip_save(rig.sink, rig.state, std::nullopt, automatic.callback(), true, std::nullopt, false));
    rig.neighbours->wait_in_marks();
    DoneBox manual;
    EXPECT_TRUE(request_clip_save(rig.sink, rig.state, std::nullopt, manual.callback(), false, std::nullopt, false));
    {
        std::lock_guard<std::mutex> lk(rig.neighbours->mu);
        rig.neighbours->hold_in_marks = false;
    }
    rig.neighbours->release_marks();
    auto a = automatic.wait();
    auto m = manual.wait();
    ASSERT_TRUE(a && a->ok());
    ASSERT_TRUE(m && m->ok()) << m->error();
    EXPECT_NE(**a, **m);
    EXPECT_TRUE(rig.sink->wait_for("clip-saved", 2));
}

// A capture that ends while a save runs leaves the status to the save, whose end looks
// at the capture as it is then: no run gives "idle" (and the supervisor is told to look
// again), a run started meanwhile gives "capturing". Until then the status stays
// "saving", so no second save starts on the new run's frames.
TEST(ClipSave, TheEndOfASaveGivesTheStatusOfTheCaptureAsItIsThen) {
    struct Case {
        const char* name;
        bool start_again;
        StatusName after;
        bool wakes_supervisor;
    };
    const Case cases[] = {
        {"the capture stopped", false, StatusName::Idle, true},
        {"a new capture started", true, StatusName::Capturing, false},
    };
    std::vector<capture::CaptureJob> jobs;
    capture::set_capture_thread_launcher_for_testing([&](capture::CaptureJob job) {
        jobs.push_back(std::move(job));
        return Ok();
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        jobs.clear();
        SaveRig rig;
        rig.feed(6);
        auto wake = std::make_shared<capture::WakeChannel>();
        lock_or_recover(*rig.state)->supervisor_wake = wake;
        rig.neighbours->hold_in_marks = true;
        ASSERT_TRUE(request_clip_save(rig.sink, rig.state, std::nullopt, nullptr, false, std::nullopt, false));
        rig.neighbours->wait_in_marks();

        ASSERT_TRUE(capture::stop_game_capture(rig.state).ok());
        EXPECT_EQ(rig.status(), StatusName::Saving);
        if (c.start_again) {
            ASSERT_TRUE(capture::start_game_capture(rig.state, rig.sink, false).ok());
            EXPECT_EQ(jobs.size(), 1u);
            EXPECT_EQ(rig.status(), StatusName::Saving);
            // The new run is live: a start now is skipped.
            ASSERT_TRUE(capture::start_game_capture(rig.state, rig.sink, false).ok());
            EXPECT_EQ(jobs.size(), 1u);
            EXPECT_TRUE(log_has("capture: start skipped — already Saving for Fake Game"));
        }
        DoneBox second;
        EXPECT_FALSE(request_clip_save(rig.sink, rig.state, std::nullopt, second.callback(), false, std::nullopt, false));
        EXPECT_EQ(second.wait()->error(), "a save is already running");

        while (wake->try_take()) {
        }
        rig.neighbours->release_marks();
        ASSERT_TRUE(rig.sink->wait_for("clip-saved"));
        EXPECT_EQ(rig.status(), c.after);
        EXPECT_EQ(wake->try_take(), c.wakes_supervisor);
        {
            // The audio thread a start brought along ends outside the state lock.
            std::shared_ptr<audio::AudioCapture> sound;
            {
                auto st = lock_or_recover(*rig.state);
                sound = std::move(st->audio);
                st->audio.reset();
            }
        }
    }
    capture::set_capture_thread_launcher_for_testing({});
    capture::set_capture_active_flag(false);
    captured_pid().store(0);
}

TEST(ClipSave, AWaitingSaveGivesUpAfterThreeMinutes) {
    SaveRig rig;
    auto manual_clock = std::make_shared<platform::ManualClock>();
    pipeline_testing::set_clock(manual_clock);
    rig.set_status(StatusName::Saving);
    DoneBox done;
    EXPECT_TRUE(request_clip_save(rig.sink, rig.state, std::nullopt, done.callback(), true, std::nullopt, false));
    auto r = done.wait();
    pipeline_testing::set_clock(nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error(), "a save is already running");
    EXPECT_TRUE(log_has("save: gave up waiting for the running save"));
    EXPECT_TRUE(rig.sink->names().empty());
    rig.set_status(StatusName::Idle);
}

}  // namespace
}  // namespace vantle
