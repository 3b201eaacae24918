// Session recovery: finding a session by id, claims, the room rule, which frames and
// which sound make it into the clip, its name, the sound check, and what is deleted
// afterwards (and what never is).
#include "pipeline/recovery.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "buffer/journal_reader.h"
#include "buffer/session_fixture.h"
#include "buffer/spill.h"
#include "capture/sim_helpers.h"
#include "e2e/harness.h"
#include "core/log.h"
#include "mp4/probes.h"
#include "pipeline/media_fixture.h"
#include "pipeline/save_fixture.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
using testing::log_has;
using testing::FixtureSession;

constexpr const char* kEncoder = "/usr/bin/ffmpeg";

using Sink = vantle::testing::EventRecorder;

// A temporary clip folder with writers that put session folders into it. All folders of one Rig
// share a pid and are told apart by their counter. dir must stay declared before clips, whose
// initial value is built from it.
struct Rig {
    testing::TempDir dir;
    fs::path clips = dir.path() / "clips";
    Settings settings;
    std::uint32_t pid = testing::dead_pid();
    Rig() {
        settings.output_dir = clips.string();
        fs::create_directories(clips);
    }
    fs::path video(std::uint64_t counter, const testing::FixtureVideo& v, const FixtureSession& s = {},
                   const std::set<std::size_t>& new_segment_before = {}) {
        return testing::write_video_folder(clips, pid, counter, s, v, new_segment_before);
    }
    // Writes a single chunk of stereo tone. To overlap the pictures of h264_video, start_ms has to
    // be on the same capture clock, which begins at 5000.
    fs::path mic(std::uint64_t counter, std::int64_t start_ms, std::uint64_t ms, const FixtureSession& s = {}) {
        return testing::write_audio_folder(clips, pid, counter, s, JournalStream::Microphone, 48000, 2,
                                           {{start_ms, testing::tone(48000, 2, ms)}});
    }
    // Looks into subfolders as well, so a clip left in an unexpected place is still counted.
    std::vector<fs::path> clip_files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(clips))
            if (e.path().extension() == ".mp4") out.push_back(e.path());
        return out;
    }
};

// Builds the session by hand, so a test can pass folders to the recovery without going through the
// search.
UnfinishedSession session_at(const fs::path& folder, std::vector<fs::path> audio = {}) {
    UnfinishedSession s;
    s.folder = folder;
    s.audio_folders = std::move(audio);
    return s;
}

// The count stays text, as ffprobe reports it. A failure comes back as words, which then show up
// in the failed comparison.
std::string packets_of(const fs::path& clip) {
    const auto probe = testing::ffprobe(clip);
    if (!probe) return "no probe";
    for (const auto& s : (*probe)["streams"])
        if (s["codec_type"] == "video") return s.value("nb_read_packets", "");
    return "no video";
}

// The segment files of a folder with their sizes.
std::map<std::string, std::uintmax_t> segment_files(const fs::path& folder) {
    // Takes every entry, the journal included, but compares only names and sizes: a change that
    // keeps the length would not show.
    std::map<std::string, std::uintmax_t> out;
    for (const auto& e : fs::directory_iterator(folder)) out[e.path().filename().string()] = fs::file_size(e.path());
    return out;
}

// A failed read marks the test as failed but does not stop it, and the result is then empty. Check
// the size before indexing.
std::vector<FrameIndexEntry> frames_of(const fs::path& folder) {
    auto r = journal_read(folder / kJournalFileName);
    EXPECT_TRUE(r.ok()) << r.error.text;
    return r.ok() && r.contents->video ? r.contents->video->frames : std::vector<FrameIndexEntry>{};
}

// Overwrites in place, so the file keeps its length as long as the range lies inside it. A failing
// ASSERT leaves only this helper, and the calling test goes on.
void zero_bytes(const fs::path& file, std::uint64_t offset, std::uint64_t length) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::vector<char> zeros(length, 0);
    ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    ::close(fd);
}

// The number is padded to eight digits: segment 1 is 00000001.seg.
fs::path segment_path(const fs::path& folder, std::uint32_t n) { return folder / fmt::format("{:08}.seg", n); }

// The first number may have 20 digits but not 21, and neither number may be missing. The rig holds
// no session yet, so a well-formed id ends in kSessionGone and a malformed one in
// kNotARecoverableSession.
TEST(SessionRecovery, SessionIds) {
    Rig rig;
    struct Case {
        std::string id;
        const char* error;
    } cases[] = {
        {"12345-7", kSessionGone},
        {"12345678901234567890-12345678901234567890", kSessionGone},
        {"12345", kNotARecoverableSession},
        {"-7", kNotARecoverableSession},
        {"12a45-7", kNotARecoverableSession},
        {"1-", kNotARecoverableSession},
        {"../x", kNotARecoverableSession},
        {"123456789012345678901-1", kNotARecoverableSession},
        {"", kNotARecoverableSession},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_session_id(c.id), c.error == kSessionGone) << c.id;
        auto r = find_unfinished_session(rig.settings, c.id);
        ASSERT_FALSE(r.ok()) << c.id;
        EXPECT_EQ(r.error(), c.error) << c.id;
    }

    // A listed session whose sound folder went away cannot be recovered.
    const fs::path main = rig.video(1, testing::dummy_video(40, 1000));
    // The list is handed in, so it can name a sound folder that does not exist, as if it had
    // vanished after the listing.
    const auto listed = std::vector<UnfinishedSession>{session_at(main, {rig.clips / "gone"})};
    auto r = find_unfinished_session_in(listed, main.filename().string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kNotARecoverableSession);
    // The same video folder without the missing sound is found, which pins the refusal above on
    // the sound folder.
    EXPECT_TRUE(find_unfinished_session_in({session_at(main)}, main.filename().string()).ok());
}

TEST(SessionRecovery, AClaimKeepsOtherRequestsOff) {
    Rig rig;
    const fs::path main = rig.video(1, testing::dummy_video(40, 1000));
    const fs::path sound = rig.mic(2, 0, 100);
    const std::string id = main.filename().string();
    auto found = find_unfinished_session(rig.settings, id);
    ASSERT_TRUE(found.ok()) << found.error();
    // The search pairs the two folders by itself; both were written with the same default
    // FixtureSession.
    ASSERT_EQ(found->audio_folders, std::vector<fs::path>{sound});

    // The claim has to stay alive in this variable, since dropping it would release the folders
    // and let the requests below through.
    auto claim = claim_session(*found);
    ASSERT_TRUE(claim.ok());
    // A second claim of any of its folders.
    auto again = claim_session(session_at(rig.clips / "other", {sound}));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), kSessionBeingRecovered);
    auto recovering = recover_unfinished_session(rig.settings, kEncoder, "", id, nullptr);
    ASSERT_FALSE(recovering.ok());
    EXPECT_EQ(recovering.error(), kSessionBeingRecovered);
    auto discarding = discard_unfinished_session(rig.settings, id);
    ASSERT_FALSE(discarding.ok());
    EXPECT_EQ(discarding.error(), kSessionBeingRecovered);
    // The refused discard must not have deleted anything, so the claim has to be checked before
    // any file is touched.
    EXPECT_TRUE(fs::exists(main / kJournalFileName));

    // Releases while the variable still exists, so an explicit release must work without waiting
    // for the end of the scope.
    release_session(*claim);
    EXPECT_TRUE(claimed_session_folders().empty());
    EXPECT_TRUE(claim_session(*found).ok());  // dropped at once, which releases it
    EXPECT_TRUE(claimed_session_folders().empty());
}

TEST(SessionRecovery, RoomOnTheClipDrive) {
    // The figures fit a need of twice the session's bytes plus 200 MiB: 2 * 500000000 + 209715200
    // = 1209715200, shown as 1153 MB. 1153433600 free bytes are 1100 MiB and too few; exactly
    // 1209715200 is enough. An unknown free size does not refuse.
    EXPECT_EQ(recovery_room_refusal(500000000, 1153433600),
              "Could not recover the session: only 1100 MB is free on the clip drive and it needs about 1153 MB. "
              "Free up some space and try again.");
    EXPECT_EQ(recovery_room_refusal(500000000, 1209715200), std::nullopt);
    EXPECT_EQ(recovery_room_refusal(500000000, std::nullopt), std::nullopt);

    Rig rig;
    const fs::path main = rig.video(1, testing::h264_video(1, 30, 30));
    // Replaces the free-space lookup, so the outcome does not hang on the disk the test runs on.
    RecoveryEnv env{[](const fs::path&) { return std::optional<std::uint64_t>(1048576 * 150); }};
    auto r = session_recover(rig.settings, kEncoder, "", session_at(main), env);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match only at the start, so this checks the beginning of the
    // message and leaves its end open. The one-second session is so small that the need still
    // shows as 200 MB.
    EXPECT_EQ(r.error().rfind("Could not recover the session: only 150 MB is free on the clip drive and it needs "
                              "about 200 MB.",
                              0),
              0u)
        << r.error();
    EXPECT_TRUE(rig.clip_files().empty());
}

// The expected name holds a UTC time, so the zone is set before any clip is named. It stays set
// for the tests that run later in the same process.
TEST(SessionRecovery, NamesTheClipAfterTheGameAndItsStartAndLeavesTheSessionAlone) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    Rig rig;
    FixtureSession s;
    s.game = "Valorant";
    s.started_at_ms = 1772373909000;  // 2026-03-01 14:05:09 UTC
    const fs::path main = rig.video(1, testing::h264_video(2, 30, 30), s);
    const auto files_before = segment_files(main);

    auto r = session_recover(rig.settings, kEncoder, "", session_at(main));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(fs::path(*r), rig.clips / "Valorant - Session (recovered) 2026.03.01 - 14.05.09.mp4");
    // Two seconds at 30 frames per second, one packet per frame.
    EXPECT_EQ(packets_of(*r), "60");
    EXPECT_EQ(mp4::read_mp4_game_tag(*r), "Valorant");
    // The recovery's segments carry no spill session: every file stays as it was.
    EXPECT_EQ(segment_files(main), files_before);

    // Again: a second name, the same files.
    auto again = session_recover(rig.settings, kEncoder, "", session_at(main));
    ASSERT_TRUE(again.ok()) << again.error();
    // The first clip still has the plain name, so the second recovery takes the next counter
    // instead of overwriting it.
    EXPECT_EQ(fs::path(*again).filename(), "Valorant - Session (recovered) 2026.03.01 - 14.05.09 (1).mp4");
    EXPECT_EQ(segment_files(main), files_before);
}

TEST(SessionRecovery, DropsATailThatNeverReachedTheDisk) {
    Rig rig;
    // 90 frames, keyframes at 0, 30, 60; frames 70 on in a second segment.
    const fs::path main = rig.video(1, testing::h264_video(3, 30, 30), {}, {70});
    const auto frames = frames_of(main);
    // The indexes up to 80 used below rely on this count.
    ASSERT_EQ(frames.size(), 90u);
    // The crash cut the second segment short in front of frame 80, and frames 75-79
    // are there but zeroed (the file grew before its bytes were written).
    ASSERT_EQ(frames[80].segment, 1u);
    // Cutting at the offset of frame 80 removes frames 80 to 89. Frames 75 to 79 stay within the
    // file's length, so only their content can show that they were lost.
    fs::resize_file(segment_path(main, 1), frames[80].offset);
    // The distance between the two offsets is the length of frames 75 to 79 because both lie in
    // segment 1, which begins at frame 70.
    zero_bytes(segment_path(main, 1), frames[75].offset, frames[80].offset - frames[75].offset);

    auto r = session_recover(rig.settings, kEncoder, "", session_at(main));
    ASSERT_TRUE(r.ok()) << r.error();
    // Of 90 frames, 10 are past the end of the file and 5 are zeroed, leaving 0 to 74. The log
    // line counts only the 5 zeroed ones.
    EXPECT_EQ(packets_of(*r), "75");
    EXPECT_TRUE(log_has("session: recovery stops 5 frame(s) early, where the segment was not written out"));
}

TEST(SessionRecovery, NoPictureLeft) {
    Rig rig;
    // Only frame 0 is a keyframe, and its segment is gone: what is left starts with a
    // frame that is not a keyframe.
    const fs::path headless = rig.video(1, testing::dummy_video(20, 100, 1000), {}, {5});
    // Segment 0 held frames 0 to 4. Frames 5 to 19 are intact in segment 1 but cannot be decoded
    // without the keyframe.
    fs::remove(segment_path(headless, 0));
    // Every byte zeroed.
    const fs::path zeroed = rig.video(2, testing::dummy_video(20, 100));
    // The journal still lists all the frames, so their loss shows only in the segment's bytes.
    zero_bytes(segment_path(zeroed, 0), 0, fs::file_size(segment_path(zeroed, 0)));
    // A sound journal has no picture at all.
    const fs::path sound = rig.mic(3, 0, 100);
    for (const auto& folder : {headless, zeroed, sound}) {
        auto r = session_recover(rig.settings, kEncoder, "", session_at(folder));
        ASSERT_FALSE(r.ok()) << folder;
        EXPECT_EQ(r.error(), kNoPictureToRecover) << folder;
    }
    // A refusal must not leave an empty or partial clip behind.
    EXPECT_TRUE(rig.clip_files().empty());
}

TEST(SessionRecovery, SoundJournalsOfOneSource) {
    Rig rig;
    // Writes one game-sound folder with a 50 ms chunk at each given start time.
    auto game = [&](std::uint64_t counter, std::uint32_t rate, std::uint16_t ch, std::vector<std::int64_t> starts) {
        std::vector<testing::FixtureChunk> chunks;
        for (auto s : starts) chunks.push_back({s, testing::tone(rate, ch, 50)});
        return testing::write_audio_folder(rig.clips, rig.pid, counter, {}, JournalStream::Game, rate, ch, chunks);
    };
    const fs::path a = game(1, 48000, 2, {0, 200});
    const fs::path b = game(2, 48000, 2, {100});
    const fs::path c = game(3, 44100, 1, {300});
    const fs::path desktop = testing::write_audio_folder(rig.clips, rig.pid, 4, {}, JournalStream::Desktop, 48000, 2,
                                                         {{0, testing::tone(48000, 2, 50)}});
    // The desktop journal stays readable but its only segment is gone. The source must then be
    // missing from the result, not present without chunks.
    fs::remove(segment_path(desktop, 0));

    // Besides collecting the start times, checks that chunks point to their bytes on disk through
    // spill and carry no samples in memory.
    auto starts = [](const ClipAudioSource& s) {
        std::vector<std::int64_t> out;
        for (const auto& ch : s.chunks) {
            out.push_back(ch.start_ms);
            EXPECT_TRUE(ch.samples.empty());
            EXPECT_TRUE(ch.spill.has_value());
            EXPECT_EQ(ch.opened_in_ring, 1);
        }
        return out;
    };
    const ClipAudio merged = session_sound({a, b, desktop});
    ASSERT_TRUE(merged.game.has_value());
    EXPECT_EQ(merged.game->rate, 48000u);
    // Folder a holds 0 and 200, b holds 100. With equal rate and channels they become one source,
    // ordered by time and not by folder.
    EXPECT_EQ(starts(*merged.game), (std::vector<std::int64_t>{0, 100, 200}));
    // 50 ms at 48000 Hz in 2 channels are 4800 samples, at 2 bytes each 9600 bytes.
    EXPECT_EQ(merged.game->chunks[0].spill->length, 48000u * 2 * 50 / 1000 * 2);
    EXPECT_FALSE(merged.desktop.has_value());
    EXPECT_FALSE(merged.microphone.has_value());

    // Folder c has another rate and channel count, so its chunk cannot join the others. The source
    // takes the format of c and the three earlier chunks are dropped.
    const ClipAudio replaced = session_sound({a, b, c});
    ASSERT_TRUE(replaced.game.has_value());
    EXPECT_EQ(replaced.game->rate, 44100u);
    EXPECT_EQ(replaced.game->channels, 1u);
    EXPECT_EQ(starts(*replaced.game), (std::vector<std::int64_t>{300}));
}

TEST(SessionRecovery, TheSessionsSound) {
    Rig rig;
    const auto video = testing::h264_video(2, 30, 30);  // on the capture clock from 5000 ms
    const fs::path main = rig.video(1, video);
    const fs::path mic = rig.mic(2, 5000, 2000);
    const fs::path fake = rig.dir.path() / "bin" / "ffmpeg";
    // A program that starts and then fails, to be told apart from one that does not exist.
    testing::write_file(fake, "#!/bin/sh\nexit 1\n");
    ::chmod(fake.c_str(), 0755);
    const auto files_before = segment_files(mic);

    auto with = session_recover(rig.settings, kEncoder, "", session_at(main, {mic}));
    ASSERT_TRUE(with.ok()) << with.error();
    EXPECT_EQ(mp4::mp4_audio_track_names(*with), std::vector<std::string>{"Microphone"});

    // Without the encoder program the sound cannot be added; the clip is kept anyway.
    auto without = session_recover(rig.settings, "/nonexistent/ffmpeg", "", session_at(main, {mic}));
    ASSERT_TRUE(without.ok()) << without.error();
    EXPECT_TRUE(fs::exists(*without));
    const auto names = mp4::mp4_audio_track_names(*without);
    // Both no answer and an empty list of names count as a clip without sound.
    EXPECT_TRUE(!names || names->empty());

    // A program that fails: the clip without sound is not a recovery.
    const std::size_t clips_before = rig.clip_files().size();
    // Unlike the missing program, a failing one turns the whole recovery into an error: no new
    // clip may remain, and the session's files must be left for another try.
    auto failing = session_recover(rig.settings, fake.string(), "", session_at(main, {mic}));
    ASSERT_FALSE(failing.ok());
    EXPECT_EQ(failing.error(),
              "Could not add the session's sound to the recovered clip, so the session was left as it is. Check that "
              "the system drive has a few GB free, then try again.");
    // The count was taken after the two successful recoveries, so it covers their clips and shows
    // that the failed one added none.
    EXPECT_EQ(rig.clip_files().size(), clips_before);
    EXPECT_EQ(segment_files(mic), files_before);
    EXPECT_TRUE(fs::exists(main / kJournalFileName));
}

// A session recorded by an earlier version gave each frame the spacing of the encoder
// submission that brought it out, one slot, though the game held each picture for
// 100 ms: the recovered clip still lasts as long as its pictures' times, and so does
// its sound.
TEST(SessionRecovery, FramesLastUntilTheNextOnesTime) {
    Rig rig;
    auto video = testing::h264_video(2, 30, 30);
    // Frames are 100 ms apart but claim to last 16 ms. Adding up the claimed durations would give
    // 60 * 16 ms = 0.96 s, far from the 5.916 s expected below. source_ms is shifted by 5000 to
    // sit on the clock the sound uses.
    for (std::size_t i = 0; i < video.frames.size(); ++i) {
        video.frames[i].pts_ms = static_cast<std::int64_t>(i) * 100;
        video.frames[i].source_ms = video.frames[i].pts_ms + 5000;
        video.frames[i].duration_ms = 16;
    }
    const fs::path main = rig.video(1, video);
    // 7 s of sound is longer than the pictures, so the sound check below also shows that the track
    // is cut where the picture ends.
    const fs::path mic = rig.mic(2, 5000, 7000);
    auto r = session_recover(rig.settings, kEncoder, "", session_at(main, {mic}));
    ASSERT_TRUE(r.ok()) << r.error();
    const auto probe = testing::ffprobe(*r);
    ASSERT_TRUE(probe);
    // 60 pictures, the last one lasting its own 16 ms.
    const double picture = 59 * 0.1 + 0.016;
    std::size_t sound_tracks = 0;
    for (const auto& st : (*probe)["streams"]) {
        const double secs = std::stod(st.value("duration", std::string("0")));
        if (st["codec_type"] == "video") {
            EXPECT_NEAR(secs, picture, 0.002) << json::dump(*probe);
            continue;
        }
        ++sound_tracks;
        EXPECT_NEAR(secs, picture, 0.03) << json::dump(*probe);
    }
    // Without this count a clip that lost its sound would pass, since the loop would have no track
    // to compare.
    EXPECT_EQ(sound_tracks, 1u);
}

// Recovers through the id, the path that claims the session and deletes it afterwards, whereas
// session_recover leaves the folders in place.
TEST(SessionRecovery, RecoveringByIdDeletesTheSession) {
    Rig rig;
    FixtureSession s;
    s.game = "Fake Game";
    // Belongs to the same session as main but is not the folder the id names. None of its pictures
    // reach the clip, yet it has to be deleted along with the rest.
    const fs::path older = rig.video(1, testing::dummy_video(5, 1000), s);
    const fs::path main = rig.video(3, testing::h264_video(31, 5, 10), s);
    const fs::path mic = rig.mic(2, 5000, 1000, s);
    const std::string id = main.filename().string();

    Sink sink;
    auto r = recover_unfinished_session(rig.settings, kEncoder, "", id, &sink);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(fs::exists(*r));
    // 31 s at 5 frames per second are 155 frames, all from main.
    EXPECT_EQ(packets_of(*r), "155");
    // Exactly one event is sent, and it carries the path of the finished clip.
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].first, "clip-saved");
    EXPECT_EQ(sink.events[0].second, json::Json(*r));
    EXPECT_TRUE(log_has(fmt::format("session: recovered {} as {}", id, *r)));
    for (const auto& f : {main, mic, older}) EXPECT_FALSE(fs::exists(f)) << f;
    // With its last session folder gone, the buffer folder itself is removed too.
    EXPECT_FALSE(fs::exists(rig.clips / kBufferFolderName));
    EXPECT_TRUE(find_unfinished_sessions(rig.settings).empty());
    // The claim must be given up after a success as well, not only after a refusal.
    EXPECT_TRUE(claimed_session_folders().empty());
}

TEST(SessionRecovery, Discard) {
    Rig rig;
    const fs::path older = rig.video(1, testing::dummy_video(5, 1000));
    const fs::path main = rig.video(3, testing::dummy_video(40, 1000));
    const fs::path mic = rig.mic(2, 0, 100);
    // A different id makes this a separate session in the same clip folder, so the discard has to
    // choose by session and not clear everything it finds.
    FixtureSession other;
    other.id = 0xbb;
    const fs::path kept = rig.video(4, testing::dummy_video(40, 1000), other);

    // Well formed but matching no folder, so the answer is kSessionGone and the sessions on disk
    // stay as they are.
    auto unknown = discard_unfinished_session(rig.settings, "1-1");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), kSessionGone);

    const std::string id = main.filename().string();
    auto r = discard_unfinished_session(rig.settings, id);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(log_has("session: discarded " + id));
    // Naming only main is enough: the sound folder and the older video folder of that session go
    // with it.
    for (const auto& f : {main, mic, older}) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_TRUE(fs::exists(kept / kJournalFileName));
    // The one session left is the one with the other id, and it can still be found for a later
    // recovery.
    EXPECT_EQ(find_unfinished_sessions(rig.settings).size(), 1u);
}

}  // namespace
}  // namespace vantle
