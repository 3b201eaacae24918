// Choosing the clip's frames and length, and the messages of failed saves.
#include "pipeline/cut.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "settings/record.h"

namespace vantle {
namespace {

// Frames of `ms` each, a keyframe every `gop` frames, `seconds` long.
std::deque<BufferedFrame> stream(std::uint64_t seconds, std::uint64_t ms = 100, std::size_t gop = 20) {
    std::deque<BufferedFrame> d;
    for (std::size_t i = 0; i < seconds * 1000 / ms; ++i) {
        BufferedFrame f;
        f.pts_ms = static_cast<std::int64_t>(i * ms);
        f.duration_ms = ms;
        f.keyframe = i % gop == 0;
        d.push_back(f);
    }
    return d;
}

std::uint64_t span_from(const std::deque<BufferedFrame>& d, std::size_t start) {
    std::uint64_t sum = 0;
    for (std::size_t i = start; i < d.size(); ++i) sum += d[i].duration_ms;
    return sum;
}

TEST(ClipCut, StartsAtTheLastKeyframeThatStillGivesTheLength) {
    // Keyframes every 2 s, 60 s buffered, 30 s wanted: at least 30 s, less than 32 s.
    const auto d = stream(60);
    const std::size_t start = select_clip_start(d, 30000);
    EXPECT_TRUE(d[start].keyframe);
    EXPECT_GE(span_from(d, start), 30000u);
    EXPECT_LT(span_from(d, start), 32000u);

    // 20 s buffered, 30 s wanted: the first keyframe.
    const auto short_buffer = stream(20);
    EXPECT_EQ(select_clip_start(short_buffer, 30000), 0u);

    // A front that depends on a dropped keyframe: the first keyframe, not the first frame.
    auto trimmed = stream(20);
    trimmed.pop_front();
    trimmed.pop_front();
    EXPECT_EQ(select_clip_start(trimmed, 30000), 18u);

    // No keyframe at all: the first frame (the save then refuses it).
    std::deque<BufferedFrame> none = stream(5);
    for (auto& f : none) f.keyframe = false;
    EXPECT_EQ(select_clip_start(none, 30000), 0u);
}

// A long frame where the length is reached (a still picture, or the last one before the
// capture started over) is kept: the clip begins at its keyframe, the frames before it
// show a moment each and it gives up its time from its start, so the clip lasts what was
// asked and holds the picture for the rest of it. A shorter frame there changes nothing.
TEST(ClipCut, ALongFrameWhereTheLengthIsReachedIsHeldNotSkipped) {
    // 40 s of frames, a keyframe every 2 s, where an 8 s frame (no keyframe) has 27.4 s of
    // frames after it.
    auto d = stream(40);
    const std::size_t pause = d.size() - 275;
    d[pause].duration_ms = 8000;
    for (std::size_t i = pause + 1; i < d.size(); ++i) d[i].pts_ms += 7900;
    const std::int64_t end = d.back().pts_ms + static_cast<std::int64_t>(d.back().duration_ms);
    const std::size_t start = select_clip_start(d, 30000);
    ASSERT_LT(start, pause);
    EXPECT_TRUE(d[start].keyframe);
    for (std::size_t i = start + 1; i <= pause; ++i) EXPECT_FALSE(d[i].keyframe);
    ASSERT_TRUE(clip_is_held(d, start, 30000, 0));
    std::vector<BufferedFrame> clip(d.begin() + static_cast<std::ptrdiff_t>(start), d.end());
    hold_clip(clip, 0, 30000);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < clip.size(); ++i) {
        sum += clip[i].duration_ms;
        if (i < pause - start) {
            EXPECT_EQ(clip[i].duration_ms, kHeldFrameMs) << i;
        }
        if (i + 1 < clip.size()) {
            EXPECT_EQ(clip[i].pts_ms + static_cast<std::int64_t>(clip[i].duration_ms), clip[i + 1].pts_ms) << i;
        }
    }
    EXPECT_EQ(sum, 30000u);
    EXPECT_EQ(clip[pause - start].duration_ms, 30000u - 27400u - (pause - start) * kHeldFrameMs);
    EXPECT_EQ(clip.back().pts_ms + static_cast<std::int64_t>(clip.back().duration_ms), end);

    // A frame of 5000 ms there: the clip is cut as any other, from the last keyframe
    // that gives the length.
    d[pause].duration_ms = 5000;
    const std::size_t plain = select_clip_start(d, 30000);
    EXPECT_LE(plain, pause);
    EXPECT_FALSE(clip_is_held(d, plain, 30000, 0));
    std::vector<BufferedFrame> kept(d.begin() + static_cast<std::ptrdiff_t>(plain), d.end());
    hold_clip(kept, 0, 30000);
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].duration_ms, d[plain + i].duration_ms) << i;
}

// A still picture at the newest end (a window that stopped drawing) lasts until the
// save: its time counts where the clip starts, and a clip that then runs past the length
// asked shows its first frames a moment each, the picture giving up its time from its
// start, so that it lasts what was asked, ends now and still decodes from its keyframe.
TEST(ClipCut, AStillPictureAtTheEndLastsUntilTheSave) {
    struct Case {
        const char* name;
        std::deque<BufferedFrame> frames;
        std::uint64_t still;
        std::size_t start;
        std::vector<std::uint64_t> front;  // the clip's first durations after the hold
        std::uint64_t last;                // the still picture's
    };
    std::deque<BufferedFrame> alone = stream(1, 100);
    alone.resize(1);
    const Case cases[] = {
        {"alone, longer than the clip", alone, 30000, 0, {}, 15000},
        // 4 s of pictures, keyframes every 2 s, then 20 s still: the clip begins at the
        // last keyframe, whose 19 frames before the picture keep 1 ms each.
        {"after pictures", stream(4), 20000, 20, std::vector<std::uint64_t>(19, 1), 15000 - 19},
        // 20 s of pictures, then 3 s still: the still time counts, nothing is held.
        {"shorter than the clip", stream(20), 3000, 80, std::vector<std::uint64_t>(119, 100), 3100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t start = select_clip_start(c.frames, 15000, c.still);
        ASSERT_EQ(start, c.start);
        std::vector<BufferedFrame> clip(c.frames.begin() + static_cast<std::ptrdiff_t>(start), c.frames.end());
        const std::int64_t end = clip.back().pts_ms + static_cast<std::int64_t>(clip.back().duration_ms + c.still);
        ASSERT_TRUE(clip_is_held(c.frames, start, 15000, c.still));
        hold_clip(clip, c.still, 15000);
        ASSERT_EQ(clip.size(), c.front.size() + 1);
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < c.front.size(); ++i) EXPECT_EQ(clip[i].duration_ms, c.front[i]) << i;
        EXPECT_EQ(clip.back().duration_ms, c.last);
        EXPECT_TRUE(clip.front().keyframe);
        for (std::size_t i = 0; i < clip.size(); ++i) {
            sum += clip[i].duration_ms;
            if (i + 1 < clip.size()) {
                EXPECT_EQ(clip[i].pts_ms + static_cast<std::int64_t>(clip[i].duration_ms), clip[i + 1].pts_ms) << i;
            }
        }
        EXPECT_EQ(sum, 15000u);
        EXPECT_EQ(clip.back().pts_ms + static_cast<std::int64_t>(clip.back().duration_ms), end);
    }
    // Without a still picture nothing changes.
    const auto d = stream(60);
    EXPECT_EQ(select_clip_start(d, 30000, 0), select_clip_start(d, 30000));
}

TEST(ClipCut, ClipLength) {
    Settings s = settings_default();
    s.buffer_seconds = 60;
    EXPECT_EQ(clip_length_secs(s, std::nullopt, false), 60u);
    EXPECT_EQ(clip_length_secs(s, 0u, false), 60u);
    EXPECT_EQ(clip_length_secs(s, 30u, false), 30u);
    EXPECT_EQ(clip_length_secs(s, 90u, false), 60u);
    EXPECT_EQ(clip_length_secs(s, 9000u, true), 7200u);
    s.long_buffer_minutes = 10;
    EXPECT_EQ(clip_length_secs(s, 900u, false), 600u);
}

TEST(ClipCut, DiskErrorsAreClassifiedByPosixErrorNumbers) {
    struct Case {
        int err;
        DiskErrorKind kind;
    };
    for (const Case& c : {Case{EACCES, DiskErrorKind::Refused}, Case{EPERM, DiskErrorKind::Refused},
                          Case{EROFS, DiskErrorKind::Refused}, Case{ENOSPC, DiskErrorKind::Full},
                          Case{EDQUOT, DiskErrorKind::Full}, Case{EIO, DiskErrorKind::Other},
                          Case{ENOENT, DiskErrorKind::Other}}) {
        SCOPED_TRACE(c.err);
        const WriteError e = os_write_error("write MP4 sample", c.err);
        EXPECT_EQ(describe_save_error(e).kind, c.kind);
        EXPECT_EQ(classify_disk_error_text(e.message), c.kind);
        EXPECT_EQ(describe_save_error(e).message, e.message);
    }
    // Numbers of another system mean nothing here: error 5 is an input/output error.
    EXPECT_EQ(classify_disk_error_text("write: Input/output error (os error 5)"), DiskErrorKind::Other);
    EXPECT_EQ(classify_disk_error_text("(os error 112) (os error 39)"), DiskErrorKind::Other);
    // A permission denial decides even when the text also names a full drive.
    EXPECT_EQ(describe_save_error(WriteError{"x: Permission denied; no space left", EACCES}).kind,
              DiskErrorKind::Refused);
    EXPECT_EQ(classify_disk_error_text("ffmpeg: out.mp4: No space left on device"), DiskErrorKind::Full);
    EXPECT_EQ(classify_disk_error_text("ffmpeg: Read-only file system"), DiskErrorKind::Refused);
    // Bytes of the replay that could not be read back: nothing was refused a write.
    const WriteError unread{"read frame from the long buffer: Permission denied (os error 13)", 0, true};
    EXPECT_EQ(describe_save_error(unread).kind, DiskErrorKind::Unreadable);
}

TEST(ClipCut, WriteFailureMessagesNameNoOtherSystem) {
    const std::filesystem::path clips = "/home/u/Videos/vantle";
    EXPECT_EQ(write_failure_message(DiskErrorKind::Refused, "", clips, true),
              "Couldn't save: the system refused to write to your clip folder (/home/u/Videos/vantle). The replay is "
              "still in memory, so you can press save again after fixing it.");
    EXPECT_EQ(write_failure_message(DiskErrorKind::Refused, "", clips, false),
              "Couldn't save: the system refused to write to your clip folder (/home/u/Videos/vantle).");
    EXPECT_EQ(write_failure_message(DiskErrorKind::Full, "", clips, true),
              "Couldn't save: the drive with your clip folder is full. The replay is still in memory.");
    EXPECT_EQ(write_failure_message(DiskErrorKind::Full, "", clips, false),
              "Couldn't save: the drive with your clip folder is full.");
    EXPECT_EQ(write_failure_message(DiskErrorKind::Other, "Couldn't save: the clip came out empty.", clips, false),
              "Couldn't save: the clip came out empty.");
    EXPECT_EQ(write_failure_message(DiskErrorKind::Other, "write MP4 sample: Input/output error (os error 5)...",
                                    clips, true),
              "Couldn't save: write MP4 sample: Input/output error (os error 5). The replay is still in memory.");
    EXPECT_EQ(write_failure_message(DiskErrorKind::Unreadable, "read frame from the long buffer: short read", clips,
                                    false),
              "Couldn't save: the recording could not be read from the drive with your clip folder "
              "(/home/u/Videos/vantle).");
}

TEST(ClipCut, UnreadableReplayMessageSaysHowLongToWait) {
    const std::string msg = unreadable_replay_message("/clips", 30, 12500, false);
    EXPECT_EQ(msg,
              "Couldn't save: part of the replay is kept on the drive with your clip folder (/clips), and the system "
              "can't read it right now. If that drive was unplugged, plug it back in and press the key again. Or "
              "wait about 20 seconds and press it again, when that part has been recorded over. Nothing was taken "
              "out of the replay.");
    EXPECT_EQ(unreadable_replay_message("/clips", 30, 40000, false).find("wait about 2 seconds") != std::string::npos,
              true);
    EXPECT_EQ(unreadable_replay_message("/clips", 30, 0, true).find("wait about"), std::string::npos);
}

}  // namespace
}  // namespace vantle
