/*
 * Runs caption child processes, the small rules around a caption job and one whole transcription
 * against real programs. The child tests start shell scripts through run_child_with_limit and
 * check which of exit, time limit, cancel or failed start ended them. Time comes either from the
 * system clock or from a manual clock that turns a ten-minute limit into a short loop. The job
 * slot is shared by the process, so a test that claims it has to release it again. The last test
 * feeds a generated model and clip through run_transcription and compares the stored captions with
 * the returned ones.
 */
#include "captions/job.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "captions/tiny_whisper_model.h"
#include "mp4/mp4_fixtures.h"
#include "test_paths.h"

namespace vantle::captions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary folder that lives as long as the object. mkdtemp fills in the X characters of tmpl
// in place; if it fails, dir stays empty. Removal takes an error_code, so the destructor does not
// throw when a file cannot be deleted.
struct JobFolder {
    fs::path dir;
    JobFolder() {
        char tmpl[] = "/tmp/vantle-capjob-XXXXXX";
        if (::mkdtemp(tmpl)) dir = tmpl;
    }
    ~JobFolder() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// The script is passed as one argument after -c, so its spaces and quotes reach the shell
// unchanged. Long sleeps are written with exec, which makes the sleep take over the shell's
// process instead of running as a second one below it.
ChildCommand shell_child(const std::string& script) {
    ChildCommand cmd("/bin/sh");
    cmd.args({"-c", script});
    return cmd;
}

TEST(CaptionChild, EndsByExitTimeLimitOrCancel) {
    platform::ManualClock clock;
    std::atomic<bool> cancel{false};
    auto exited = run_child_with_limit(shell_child("exit 3"), 60s, cancel, *platform::system_clock());
    EXPECT_EQ(exited.kind, ChildOutcome::Kind::Exited);
    // wait_status is the raw value from wait, with the exit code in the second byte: exit 3 gives
    // 3 << 8 = 768.
    EXPECT_EQ(exited.wait_status, 3 << 8);
    EXPECT_EQ(run_child_with_limit(shell_child("exit 0"), 60s, cancel, *platform::system_clock()).wait_status, 0);

    // The manual clock moves 40 ms per poll: ten minutes pass without waiting for them.
    const auto before = clock.now();
    // At 40 ms a poll the 600 s limit is reached after 15,000 polls. The child would sleep just as
    // long in real time, so it cannot end first.
    auto timed_out = run_child_with_limit(shell_child("exec sleep 600"), 600s, cancel, clock);
    EXPECT_EQ(timed_out.kind, ChildOutcome::Kind::TimedOut);
    EXPECT_GE(clock.now() - before, 600s);
    EXPECT_EQ(child_outcome_message("caption engine", timed_out), "Generating captions took too long and was stopped.");

    // The flag is raised from another thread while the call below blocks. With a limit of 3600 s,
    // the cancel is what ends the child.
    std::thread setter([&] {
        std::this_thread::sleep_for(100ms);
        cancel.store(true);
    });
    auto cancelled = run_child_with_limit(shell_child("exec sleep 600"), 3600s, cancel, *platform::system_clock());
    setter.join();
    EXPECT_EQ(cancelled.kind, ChildOutcome::Kind::Cancelled);
    EXPECT_EQ(child_outcome_message("caption engine", cancelled), "Captions were cancelled.");

    // cancel is still true from the step before, so the failed start gets a flag of its own and
    // cannot be mistaken for a cancel.
    std::atomic<bool> calm{false};
    auto failed = run_child_with_limit(ChildCommand("/nonexistent/vantle-whisper"), 1s, calm, clock);
    EXPECT_EQ(failed.kind, ChildOutcome::Kind::Failed);
    // rfind with position 0 looks at the start alone, so the result is 0 exactly when the message
    // begins with this text. The system's reason after the bracket is left open.
    EXPECT_EQ(child_outcome_message("audio extractor", failed).rfind("Could not start the audio extractor (", 0), 0u);
}

TEST(CaptionChild, RunsInItsOwnGroupAtNiceTen) {
    JobFolder f;
    // The shell writes its own pid, process group and nice value here. The last two are fields 5
    // and 19 of its /proc stat line. The loop gives up after 200 rounds of 0.05 s, about 10 s.
    const fs::path out = f.dir / "seen";
    // Waits (bounded) for the lowered priority, which the daemon sets right after the start.
    const std::string script =
        "i=0; while [ $i -lt 200 ]; do set -- $(cut -d' ' -f5,19 /proc/$$/stat); [ \"$2\" = 10 ] && break; "
        "sleep 0.05; i=$((i+1)); done; echo \"$$ $1 $2\" > " + out.string();
    std::atomic<bool> cancel{false};
    auto r = run_child_with_limit(shell_child(script), 60s, cancel, *platform::system_clock());
    ASSERT_EQ(r.kind, ChildOutcome::Kind::Exited);
    std::ifstream in(out);
    long pid = 0, group = 0, nice = 0;
    in >> pid >> group >> nice;
    // A process whose pid equals its group id leads its own group. An unreadable file would leave
    // both at 0 and pass here, but the nice check below would then fail.
    EXPECT_EQ(pid, group);
    EXPECT_EQ(nice, 10);
}

TEST(CaptionJob, Numbers) {
    // The results fit half the processor count, rounded down and not below 1: 4 gives 2, 3 gives
    // 1, and 1 gives 1 instead of 0. An unknown count gives 2.
    EXPECT_EQ(engine_thread_count(16u), 8u);
    EXPECT_EQ(engine_thread_count(4u), 2u);
    EXPECT_EQ(engine_thread_count(3u), 1u);
    EXPECT_EQ(engine_thread_count(2u), 1u);
    EXPECT_EQ(engine_thread_count(1u), 1u);
    EXPECT_EQ(engine_thread_count(std::nullopt), 2u);
    // One second fits 60 s plus four times the length. By that sum 600 s would get 2460 s, but the
    // answer is 900 s, an upper bound. A negative length counts as zero.
    EXPECT_EQ(engine_time_limit(1.0), 64s);
    EXPECT_EQ(engine_time_limit(600.0), 900s);
    EXPECT_EQ(engine_time_limit(-5.0), 60s);
    EXPECT_EQ(*normalize_caption_language(" EN"), "en");
    EXPECT_EQ(*normalize_caption_language("auto"), "auto");
    for (const char* bad : {"en-US", "english", ""}) {
        auto r = normalize_caption_language(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), "That caption language is not supported.");
    }
}

TEST(CaptionJob, SamplesComeFromTheDataChunk) {
    JobFolder f;
    auto ffmpeg_wav = [&](const std::string& name, const std::string& secs) {
        const fs::path wav = f.dir / name;
        const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i sine=r=16000:d=" + secs +
                                " -ac 1 -ar 16000 -c:a pcm_s16le " + wav.string();
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return wav;
    };
    const fs::path one = ffmpeg_wav("one.wav", "1");
    EXPECT_GT(fs::file_size(one), 44u + 32000u);  // the encoder's header is longer than 44 bytes
    // One second of 16,000 mono samples at 2 bytes each is 32,000 bytes. Subtracting a fixed
    // 44-byte header from the file size would give more, so the data chunk has to be found.
    EXPECT_EQ(wav_data_bytes(one), 32000u);
    // A header of the encoder's kind with an empty data chunk: no samples.
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes, at which a plain C string would end. The parts add up to
    // 12 + 8 + 16 + 8 + 26 + 8 = 78 bytes, and the RIFF size 0x46 is 70, the file without its
    // first 8 bytes.
    const std::string empty = "RIFF\x46\0\0\0WAVEfmt \x10\0\0\0"s + std::string(16, '\1') + "LIST\x1a\0\0\0"s +
                              std::string(26, 'x') + "data\0\0\0\0"s;
    std::ofstream(f.dir / "empty.wav", std::ios::binary) << empty;
    EXPECT_EQ(empty.size(), 78u);
    EXPECT_EQ(wav_data_bytes(f.dir / "empty.wav"), 0u);
    std::ofstream(f.dir / "junk.wav") << "not a wave file at all, but long enough for a header";
    // Not being a wave file gives no value at all, which callers can tell apart from a valid file
    // with 0 bytes of samples.
    EXPECT_FALSE(wav_data_bytes(f.dir / "junk.wav"));
}

TEST(CaptionJob, ClipIdentityAndSlot) {
    JobFolder f;
    const fs::path clip = f.dir / "a.mp4";
    EXPECT_FALSE(clip_identity(clip));
    std::ofstream(clip) << "abc";
    const auto first = clip_identity(clip);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size, 3u);
    // UTIME_OMIT leaves the access time alone and the second entry sets the modification time. The
    // file keeps its 3 bytes, so the identity has to rest on more than the size.
    timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
    ASSERT_EQ(::utimensat(AT_FDCWD, clip.c_str(), times, 0), 0);
    EXPECT_NE(clip_identity(clip), first);

    auto flag = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(claim_caption_job(flag).ok());
    auto second = claim_caption_job(std::make_shared<std::atomic<bool>>(false));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Captions are already being generated for another clip.");
    // Releasing makes the slot free for the next claim. The release at the end matters as well,
    // because a slot left claimed would make later claims in this process fail.
    release_caption_job();
    EXPECT_TRUE(claim_caption_job(flag).ok());
    release_caption_job();
}

// The whole job with the real encoder and the real engine, on a tiny made-up model: the
// engine's own `out.json` is read into stored captions.
TEST(CaptionJob, RealEngineOnATinyModel) {
    const fs::path engine = fs::path(testing::vantled_binary()).parent_path() / "binaries" / "vantle-whisper";
    if (!fs::exists(engine)) GTEST_SKIP() << "no caption engine built (scripts/install-deps)";
    JobFolder f;
    TranscriptionInput in;
    in.store = f.dir / "captions";
    fs::create_directories(in.store / "models");
    // The returned length goes into the catalog entry below, since a model counts as installed
    // when its file has exactly the pinned length. The hash there is just 64 letters and does not
    // match the file.
    const std::uint64_t size = testing::write_tiny_whisper_model(caption_model_path(in.store, "base"));
    in.catalog.models = {{"base", {"https://huggingface.co/b", std::string(64, 'a'), size}}};
    in.catalog.engine = LocalEngine{engine};
    in.encoder_program = "/usr/bin/ffmpeg";
    in.clip = f.dir / "Ace.mp4";
    testing::write_ffmpeg_clip(in.clip, testing::FfmpegClip{2, "30", 320, 240, true, 1, {}, ""});
    in.language = "en";
    in.model = "base";
    std::atomic<bool> cancel{false};
    auto doc = run_transcription(in, cancel, *platform::system_clock());
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ(doc->language, "en");
    EXPECT_EQ(doc->model, "base");
    auto stored = read_captions_doc(in.clip);
    ASSERT_TRUE(stored.ok() && *stored);
    // The words themselves are unpredictable with random weights, and there may be none, so the
    // test compares the stored list with the returned one instead of with a fixed text.
    EXPECT_EQ((*stored)->words, doc->words);
    for (const Word& w : doc->words) EXPECT_FALSE(w.w.empty());
    // A finished job must leave no work- folder behind in the store.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(in.store, ec))
        EXPECT_FALSE(entry.path().filename().string().starts_with("work-")) << entry.path();
}

}  // namespace
}  // namespace vantle::captions
