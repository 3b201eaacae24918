#include "encoder/select.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "encoder/encoder_lists.h"
#include "encoder/h264_check.h"
#include "encoder/kept_verdicts.h"
#include "encoder/program_encoders.h"

namespace vantle {
namespace {

using encoder_test::ScratchDir;
using encoder_test::write_script;
namespace fs = std::filesystem;

// How many starts a stand-in program has noted in `file` (an 'x' each), once there are
// `want` of them or 30 s passed: a recording child notes its start when the shell gets to
// it, which on a busy machine can be after the selection has answered.
long count_marks(const fs::path& file, long want) {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
        std::ifstream in(file);
        const long n = std::count(std::istreambuf_iterator<char>(in), {}, 'x');
        if (n >= want || std::chrono::steady_clock::now() >= until) return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

const char* const kVtLine =
    "encoder: videotoolbox unavailable, falling through to ffmpeg: VideoToolbox would not open an H.264 "
    "encoder: -12908";

class Selection : public ::testing::Test {
protected:
    void SetUp() override {
        encoder_lists_testing::reset();
        encoder_test::log_reset();
    }
    void TearDown() override { encoder_lists_testing::reset(); }

    static std::vector<std::string> encoder_lines() {
        std::vector<std::string> out;
        for (auto& l : encoder_test::log_lines())
            if (l.rfind("encoder: ", 0) == 0) out.push_back(l);
        return out;
    }

    // Encodes `count` counter pictures, flushes, and checks the frames: slices only, a
    // keyframe first, the time stamps in order, and a decode to `count` pictures.
    static void encode_and_decode(VideoEncoder& enc, std::uint32_t w, std::uint32_t h, int count) {
        std::vector<EncodedFrame> frames;
        for (int i = 0; i < count; ++i) {
            auto r = enc.encode(encoder_test::counter_picture(w, h, i), i * 16);
            ASSERT_TRUE(r.ok()) << r.error();
            if (r->has_value()) frames.push_back(std::move(**r));
        }
        for (auto& f : enc.flush()) frames.push_back(std::move(f));
        ASSERT_EQ(frames.size(), std::size_t(count));
        ASSERT_TRUE(frames[0].keyframe);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].pts_ms, std::int64_t(i) * 16);
            EXPECT_FALSE(frames[i].source_ms);
            auto types = encoder_test::avcc_nal_types(frames[i].data);
            ASSERT_TRUE(types) << "frame " << i;
            for (int t : *types) ASSERT_TRUE(t == 1 || t == 5) << "frame " << i << " type " << t;
        }
        ASSERT_TRUE(enc.sps() && enc.pps());
        ScratchDir dir;
        auto decoded = encoder_test::decode_with_ffprobe(dir.path(), *enc.sps(), *enc.pps(), frames);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(decoded->frames, count);
        EXPECT_EQ(decoded->width, int(w));
        EXPECT_EQ(decoded->height, int(h));
    }
};

TEST_F(Selection, DebianFfmpegGivesLibx264AndItsFramesDecode) {
    auto enc = select_video_encoder(60, 1920, 1080, 8000, "/usr/bin/ffmpeg");
    ASSERT_TRUE(enc.ok()) << enc.error();
    EXPECT_EQ((*enc)->name(), "ffmpeg/libx264");
    EXPECT_EQ((*enc)->frame_duration_ms(), 16u);
    const auto lines = encoder_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], kVtLine);
    // Debian's FFmpeg has no such encoder: its own list says so, and it is not started.
    EXPECT_EQ(lines[1], "encoder: ffmpeg/h264_videotoolbox unavailable: ffmpeg lists no such encoder (/usr/bin/ffmpeg)");
    EXPECT_EQ(lines[2], "encoder: selected ffmpeg/libx264 at 8000 kbps");
    encode_and_decode(**enc, 1920, 1080, 120);
}

TEST_F(Selection, MissingProgramFallsBackToOpenH264) {
    auto enc = select_video_encoder(60, 1920, 1080, 8000, "/nonexistent/vantle-encoder");
    ASSERT_TRUE(enc.ok()) << enc.error();
    EXPECT_EQ((*enc)->name(), "openh264/software");
    const auto lines = encoder_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], kVtLine);
    EXPECT_EQ(lines[1].rfind("encoder: ffmpeg/h264_videotoolbox unavailable: spawn ffmpeg (h264_videotoolbox): ", 0), 0u)
        << lines[1];
    EXPECT_EQ(lines[2].rfind("encoder: ffmpeg/libx264 unavailable: spawn ffmpeg (libx264): ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "encoder: falling back to openh264 software");
    encode_and_decode(**enc, 1920, 1080, 120);
}

TEST_F(Selection, ListedEncodersAreSkippedWithoutStartingThem) {
    ScratchDir dir;
    const auto starts = dir.path() / "starts";
    auto program = write_script(dir.path() / "counting", "echo x >> '" + starts.string() + "'\nexit 1");
    mark_encoder_failed("ffmpeg/h264_videotoolbox");
    mark_encoder_failed("ffmpeg/libx264");
    mark_encoder_failed("ffmpeg/libx264");  // once is enough
    EXPECT_EQ(encoder_lists_testing::failed_names(),
              (std::vector<std::string>{"ffmpeg/h264_videotoolbox", "ffmpeg/libx264"}));
    encoder_test::log_reset();
    auto enc = select_video_encoder(30, 1921, 1081, 8000, program);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ((*enc)->width(), 1920u);
    EXPECT_EQ((*enc)->height(), 1080u);
    EXPECT_EQ(encoder_lines(), (std::vector<std::string>{kVtLine, "encoder: falling back to openh264 software"}));
    EXPECT_FALSE(fs::exists(starts));

    // A listed VideoToolbox goes without a line; OpenH264 is tried even when listed.
    mark_encoder_failed("videotoolbox/h264");
    mark_encoder_failed("openh264/software");
    encoder_test::log_reset();
    auto again = select_video_encoder(30, 64, 64, 8000, program);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->name(), "openh264/software");
    EXPECT_EQ(encoder_lines(), (std::vector<std::string>{"encoder: falling back to openh264 software"}));
}

TEST_F(Selection, MarkingLogsAndCountsOnce) {
    int counted = 0;
    set_encoder_fallback_counter([&](std::string_view name) {
        EXPECT_EQ(name, "ffmpeg/libx264");
        ++counted;
    });
    mark_encoder_failed("ffmpeg/libx264");
    mark_encoder_failed("ffmpeg/libx264");
    EXPECT_EQ(counted, 1);
    EXPECT_TRUE(encoder_marked_failed("ffmpeg/libx264"));
    EXPECT_FALSE(encoder_marked_failed("ffmpeg/libx26"));
    EXPECT_EQ(encoder_lines(),
              (std::vector<std::string>{"encoder: ffmpeg/libx264 failed at runtime, skipping it until restart"}));
}

// Fake encoder programs drive the start-up check and the first-frame probe. Each
// behaves the same for both candidates, so each failure shows twice.
TEST_F(Selection, ProbeFailuresOfFakePrograms) {
    ScratchDir dir;
    // 64x64 NV12 pictures are 6144 bytes: the probe writes three.
    // A program that ends at once is seen to end at the 200 ms look after its start, or,
    // on a machine too busy to start it within that time, while the probe feeds it: the
    // same failure either way, named by where it was seen.
    struct Case {
        const char* name;
        std::string body;
        std::string error;
        std::string error_when_late = {};
    };
    const std::vector<Case> cases = {
        {"exits at once", "echo \"Unknown encoder 'x'\" >&2\nexit 1",
         "ffmpeg process exited during startup probe: Unknown encoder 'x'",
         "ffmpeg exited on its first frame: Unknown encoder 'x'"},
        {"exits silently", "exit 0", "ffmpeg process exited during startup probe: no output",
         "ffmpeg exited on its first frame: no output"},
        {"fatal phrase at start", "echo '[enc @ 0x1] Could not open encoder before EOF' >&2\nexec /bin/cat >/dev/null",
         "ffmpeg rejected encoder during startup: [enc @ 0x1] Could not open encoder before EOF"},
        {"fatal phrase on the first frame",
         "/usr/bin/head -c 6144 >/dev/null\necho 'Error while opening encoder for output stream' >&2\n"
         "exec /bin/cat >/dev/null",
         "ffmpeg rejected encoder on its first frame: Error while opening encoder for output stream"},
        {"exits on the first frame", "/usr/bin/head -c 18432 >/dev/null\necho 'gave up' >&2\nexit 1",
         "ffmpeg exited on its first frame: gave up"},
        {"refuses its input", "exec 0<&-\necho 'not reading' >&2\nexec /bin/sleep 1",
         "ffmpeg refused its first frame: not reading"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        encoder_lists_testing::reset();
        encoder_test::log_reset();
        auto program = write_script(dir.path() / "fake", c.body);
        auto enc = select_video_encoder(30, 64, 64, 1000, program);
        ASSERT_TRUE(enc.ok());
        EXPECT_EQ((*enc)->name(), "openh264/software");
        const auto lines = encoder_lines();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], kVtLine);
        for (std::size_t i : {1u, 2u}) {
            const std::string prefix = i == 1 ? "encoder: ffmpeg/h264_videotoolbox unavailable: "
                                              : "encoder: ffmpeg/libx264 unavailable: ";
            if (c.error_when_late.empty() || lines[i] != prefix + c.error_when_late) {
                EXPECT_EQ(lines[i], prefix + c.error);
            }
        }
        EXPECT_EQ(lines[3], "encoder: falling back to openh264 software");
    }
}

TEST_F(Selection, APassedProbeStartsAFreshChildAndIsRemembered) {
    ScratchDir dir;
    const auto fixture = encoder_test::make_h264_fixture(dir.path(), 5);
    ASSERT_FALSE(fixture.empty());
    const auto starts = dir.path() / "starts";
    // Answers with a stream for h264_videotoolbox, refuses libx264 (and has no list of
    // its encoders, so both are tried).
    auto program = write_script(dir.path() / "fake",
                                "case \"$*\" in *-encoders*) exit 1;; esac\n"
                                "echo x >> '" + starts.string() + "'\n"
                                "case \"$*\" in *libx264*) exit 3;; esac\n"
                                "/bin/cat '" + fixture.string() + "'\nexec /bin/cat >/dev/null");
    auto count_starts = [&](long want) { return count_marks(starts, want); };
    auto enc = select_video_encoder(30, 64, 64, 1000, program);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ((*enc)->name(), "ffmpeg/h264_videotoolbox");
    EXPECT_EQ(count_starts(2), 2);  // the probe child, then the one that records
    EXPECT_EQ(encoder_lines(),
              (std::vector<std::string>{kVtLine, "encoder: selected ffmpeg/h264_videotoolbox at 1000 kbps"}));
    enc = Err("dropped");
    // Probed already: one start and the 200 ms check.
    auto second = select_video_encoder(30, 64, 64, 1000, program);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ((*second)->name(), "ffmpeg/h264_videotoolbox");
    EXPECT_EQ(count_starts(3), 3);
}

// A recording child that fails its start after the probe passed (as a fork refused or a
// child killed on a starved machine does once) takes the pass back, not the encoder
// away for the run: the next choice probes it again and takes it when it passes.
TEST_F(Selection, TheRecordingChildMustSurviveItsStartToo) {
    ScratchDir dir;
    const auto fixture = encoder_test::make_h264_fixture(dir.path(), 5);
    ASSERT_FALSE(fixture.empty());
    const auto starts = dir.path() / "starts";
    const auto probed = dir.path() / "probed";
    const auto refused_once = dir.path() / "refused";
    // h264_videotoolbox: its first start answers, its second fails at once, any later one
    // answers again; libx264 always answers (and there is no list of the encoders).
    auto program = write_script(dir.path() / "fake",
                                "case \"$*\" in *-encoders*) exit 1;; esac\n"
                                "case \"$*\" in *h264_videotoolbox*)\n"
                                "  echo x >> '" + starts.string() + "'\n"
                                "  if [ -e '" + probed.string() + "' ] && [ ! -e '" + refused_once.string() +
                                    "' ]; then\n"
                                "    : > '" + refused_once.string() +
                                    "'; echo 'its recording child refused' >&2; exit 1\n"
                                "  fi\n"
                                "  : > '" + probed.string() + "';;\n"
                                "esac\n"
                                "/bin/cat '" + fixture.string() + "'\nexec /bin/cat >/dev/null");
    auto count_starts = [&](long want) { return count_marks(starts, want); };
    auto enc = select_video_encoder(30, 64, 64, 1000, program);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ((*enc)->name(), "ffmpeg/libx264");
    EXPECT_EQ(encoder_lines(),
              (std::vector<std::string>{kVtLine,
                                        "encoder: ffmpeg/h264_videotoolbox unavailable: ffmpeg process exited during "
                                        "startup probe: its recording child refused",
                                        "encoder: selected ffmpeg/libx264 at 1000 kbps"}));
    EXPECT_EQ(count_starts(2), 2);  // the probe child, then the one that failed
    EXPECT_TRUE(encoder_lists_testing::failed_names().empty()) << "one failed start is no failure for the run";
    enc = Err("dropped");

    encoder_test::log_reset();
    auto again = select_video_encoder(30, 64, 64, 1000, program);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->name(), "ffmpeg/h264_videotoolbox");
    EXPECT_EQ(encoder_lines(),
              (std::vector<std::string>{kVtLine, "encoder: selected ffmpeg/h264_videotoolbox at 1000 kbps"}));
    EXPECT_EQ(count_starts(4), 4) << "not probed again, then started to record";
}

// A clock whose time passes only in the waits of the code under test, and at once, until
// it shows `opens_at`: then it makes the gate file a stand-in program waits for, and from
// there on runs at the system's pace. A stand-in that answers "4 s after its start" so
// answers at 4 s of the probe's own time without 4 s of waiting; with no gate, every limit
// runs out at once.
class GateClock : public platform::Clock {
public:
    GateClock(fs::path gate, std::optional<std::chrono::milliseconds> opens_at)
        : gate_(std::move(gate)), opens_at_(opens_at) {}
    MonoTime now() const override {
        std::lock_guard lock(mu_);
        return start_ + skipped_ + (opened_ ? std::chrono::steady_clock::now() - opened_at_ : MonoTime::duration{});
    }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::nanoseconds d) const override {
        {
            std::lock_guard lock(mu_);
            if (!opened_) {
                skipped_ += d;
                if (opens_at_ && skipped_ >= *opens_at_) {
                    std::ofstream(gate_).flush();
                    opened_ = true;
                    opened_at_ = std::chrono::steady_clock::now();
                }
                return;
            }
        }
        std::this_thread::sleep_for(d);
    }

private:
    const fs::path gate_;
    const std::optional<std::chrono::milliseconds> opens_at_;
    const MonoTime start_ = std::chrono::steady_clock::now();
    mutable std::mutex mu_;
    mutable bool opened_ = false;
    mutable std::chrono::nanoseconds skipped_{0};
    mutable MonoTime opened_at_;
};

// An encoder passes only on evidence, an access unit out, however long it takes to come
// (on a busy machine the program gets a few hundredths of a core). Stand-ins for the
// encoder program with no list of their encoders, whose libx264 answers at once: one
// whose h264_videotoolbox brings its first picture only 4 s after its start passes; one
// whose h264_videotoolbox refuses its options after 4 s (as an FFmpeg without the
// encoder does when starved) is refused, never passed; one that never says anything is
// neither (no answer in 10 s): it is passed over, not kept as refused, and the next
// choice tries it again. The 4 s and the 10 s are the probe's clock's (see GateClock).
TEST_F(Selection, AnEncoderPassesOnlyOnAPictureOut) {
    ScratchDir dir;
    const auto fixture = encoder_test::make_h264_fixture(dir.path(), 5);
    ASSERT_FALSE(fixture.empty());
    const auto gate = dir.path() / "gate";
    const std::string answer = "/bin/cat '" + fixture.string() + "'\nexec /bin/cat >/dev/null";
    const std::string after_4s = "until [ -e '" + gate.string() + "' ]; do /bin/sleep 0.05; done\n";
    struct Case {
        const char* name;
        std::string videotoolbox;  // what the program does for h264_videotoolbox
        std::string libx264;
        bool silent;  // no gate: the 10 s limit passes at once
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"its first picture after 4 s", after_4s + answer, answer, false,
         {kVtLine, "encoder: selected ffmpeg/h264_videotoolbox at 1000 kbps"}},
        {"refuses its options after 4 s",
         after_4s + "echo \"Unrecognized option 'allow_sw'.\" >&2\n"
                    "echo 'Error splitting the argument list: Option not found' >&2\nexit 1",
         answer, false,
         {kVtLine,
          "encoder: ffmpeg/h264_videotoolbox unavailable: ffmpeg exited on its first frame: Error splitting the "
          "argument list: Option not found",
          "encoder: selected ffmpeg/libx264 at 1000 kbps"}},
        // Reads everything, writes nothing, and keeps its output open (the shell holds it).
        {"never says anything", "/bin/cat >/dev/null\nexit 0", "/bin/cat >/dev/null\nexit 0", true,
         {kVtLine, "encoder: ffmpeg/h264_videotoolbox unavailable: ffmpeg brought no picture out within 10 s",
          "encoder: ffmpeg/libx264 unavailable: ffmpeg brought no picture out within 10 s",
          "encoder: falling back to openh264 software"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        encoder_lists_testing::reset();
        encoder_test::log_reset();
        fs::remove(gate);
        auto program = write_script(dir.path() / "fake",
                                    "case \"$*\" in *-encoders*) exit 1;; esac\n"
                                    "case \"$*\" in *h264_videotoolbox*)\n" + c.videotoolbox + "\n;; esac\n" +
                                        c.libx264);
        EncoderSelectionContext ctx;
        ctx.clock = std::make_shared<GateClock>(
            gate, c.silent ? std::nullopt : std::optional<std::chrono::milliseconds>(std::chrono::seconds(4)));
        auto enc = select_video_encoder(30, 64, 64, 1000, program, ctx);
        ASSERT_TRUE(enc.ok());
        EXPECT_EQ(encoder_lines(), c.lines);
        if (!c.silent) continue;
        // No answer is no verdict: both are tried again (each trial says its outcome).
        encoder_test::log_reset();
        auto again = select_video_encoder(30, 64, 64, 1000, program, ctx);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(encoder_lines(), c.lines);
        const auto lines = encoder_test::log_lines();
        for (const char* codec : {"h264_videotoolbox", "libx264"}) {
            const std::string tried = fmt::format("encoder probe: ffmpeg/{} gave no answer, tried again later: ffmpeg "
                                                  "brought no picture out within 10 s",
                                                  codec);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), tried), 1) << codec;
        }
    }
}

// The encoder program's own list: an encoder it does not name is never started, and is
// said once; a list that cannot be read leaves every encoder to be tried; a list not read
// to its end in the choice's time is no answer: the choice starts none of the program's
// encoders on the chance (the next one asks again).
TEST_F(Selection, AnEncoderTheProgramDoesNotListIsNeverStarted) {
    ScratchDir dir;
    const auto fixture = encoder_test::make_h264_fixture(dir.path(), 5);
    ASSERT_FALSE(fixture.empty());
    const std::string listing =
        "Encoders:\n V..... = Video\n ------\n V....D libx264              libx264 H.264 (codec h264)\n"
        " A....D aac                  AAC (Advanced Audio Coding)\n";
    // Made once the first choice is over: until then the list never comes.
    const auto told = dir.path() / "told";
    struct Case {
        const char* name;
        std::string on_list;  // what the program does when asked for its list
        bool videotoolbox_started;
        int lists = 1;  // how often the list is asked for in the two choices
        std::string first_choice = "ffmpeg/libx264";
        int libx264_starts = 3;  // the probe child, then one recording child per choice
    };
    const std::vector<Case> cases = {
        {"lists only libx264", "printf '" + listing + "'; exit 0", false},
        {"list but a failed exit", "printf '" + listing + "'; exit 1", true},
        {"no list printed", "exit 0", true},
        {"a legend without encoders", "printf 'Encoders:\\n ------\\n'; exit 0", true},
        // Out of time the first time (the first choice's limit is made 1 s): no answer,
        // so the first choice records with OpenH264; the next choice asks again, and is
        // told.
        {"lists only libx264 after running out of time once",
         "if [ ! -e '" + told.string() + "' ]; then exec /bin/sleep 30; fi; printf '" + listing + "'; exit 0", false,
         2, "openh264/software", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        encoder_lists_testing::reset();
        encoder_test::log_reset();
        const auto calls = dir.path() / "calls";
        fs::remove(calls);
        fs::remove(told);
        // Every start is noted with its arguments; libx264 answers with a stream, any
        // other encoder is refused the way a program built without it refuses.
        auto program = write_script(
            dir.path() / "fake",
            "case \"$*\" in *-encoders*) echo list >> '" + calls.string() + "'; " + c.on_list + ";; esac\n"
            "echo \"$*\" >> '" + calls.string() + "'\n"
            "case \"$*\" in *libx264*) ;; *) echo \"Unknown encoder\" >&2; exit 1;; esac\n"
            "/bin/cat '" + fixture.string() + "'\nexec /bin/cat >/dev/null");
        auto count = [&](const std::string& what) {
            std::ifstream in(calls);
            int n = 0;
            for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
            return n;
        };
        for (int round = 0; round < 2; ++round) {
            EncoderSelectionContext ctx;
            if (c.lists == 2 && round == 0) ctx.listing_limit = std::chrono::seconds(1);
            auto enc = select_video_encoder(30, 64, 64, 1000, program, ctx);
            ASSERT_TRUE(enc.ok());
            EXPECT_EQ((*enc)->name(), round == 0 ? c.first_choice : "ffmpeg/libx264");
            std::ofstream(told).flush();
        }
        EXPECT_EQ(count("list"), c.lists) << "the list is read once per program, once it was read";
        // Once, by the run's probe: its refusal holds for the run.
        EXPECT_EQ(count("h264_videotoolbox"), c.videotoolbox_started ? 1 : 0);
        EXPECT_EQ(count("libx264"), c.libx264_starts) << "the probe child, then one recording child per selection";
        const auto lines = encoder_lines();
        const std::string missing =
            "encoder: ffmpeg/h264_videotoolbox unavailable: ffmpeg lists no such encoder (" + program.string() + ")";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), missing), c.videotoolbox_started ? 0 : 1);
    }
}

// What a run learnt of its encoder program is kept for the next run (here: the lists
// forgotten, as a new run starts with none): a program that is the same file starts its
// first recording with one program start, the one that records; a program that changed
// (an update), or a kept file that is damaged or not the daemon's, is asked and probed
// as on a fresh install, and what that finds is kept again. A pass a recording child
// does not bear out is taken back from the kept file too.
TEST_F(Selection, WhatAnEarlierRunLearntOfTheSameProgramSparesItsStarts) {
    ScratchDir dir;
    const auto fixture = encoder_test::make_h264_fixture(dir.path(), 5);
    ASSERT_FALSE(fixture.empty());
    const auto kept = dir.path() / "cache" / "encoder-verdicts.json";
    set_kept_verdicts_file(kept);
    struct Unkeep {
        ~Unkeep() { set_kept_verdicts_file(std::nullopt); }
    } unkeep;
    const auto calls = dir.path() / "calls";
    const auto refuse = dir.path() / "refuse";
    const std::string listing =
        "Encoders:\n V..... = Video\n ------\n V....D libx264              libx264 H.264 (codec h264)\n";
    // Lists only libx264, which answers with a stream (or, while `refuse` exists, fails
    // at once); every start is noted with its arguments.
    auto write_program = [&](const std::string& extra) {
        return write_script(dir.path() / "fake",
                            "# " + extra + "\necho \"$*\" >> '" + calls.string() + "'\n"
                            "case \"$*\" in *-encoders*) printf '" + listing + "'; exit 0;; esac\n"
                            "if [ -e '" + refuse.string() + "' ]; then echo 'no' >&2; exit 1; fi\n"
                            "/bin/cat '" + fixture.string() + "'\nexec /bin/cat >/dev/null");
    };
    auto program = write_program("first");
    // One run: its starts (the calls noted), and whether its choice took libx264.
    auto run = [&](const char* name, std::size_t starts, const std::string& encoder) {
        SCOPED_TRACE(name);
        encoder_lists_testing::reset();
        encoder_test::log_reset();
        fs::remove(calls);
        auto enc = select_video_encoder(30, 64, 64, 1000, program);
        ASSERT_TRUE(enc.ok());
        EXPECT_EQ((*enc)->name(), encoder);
        // A recording child notes its start when its shell gets to it, which on a busy
        // machine can be after the choice answered.
        auto lines = [&] {
            const std::string text = read_text(calls);
            return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        };
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             lines() < starts && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(lines(), starts) << read_text(calls);
    };
    auto logged = [](const std::string& line) {
        const auto lines = encoder_test::log_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    run("a fresh install: the list, the trial, the recording", 3, "ffmpeg/libx264");
    ASSERT_TRUE(fs::exists(kept));
    run("the same program: the recording alone", 1, "ffmpeg/libx264");
    EXPECT_TRUE(logged("encoder: the list of encoders of " + program.string() + " as an earlier run read it"));
    EXPECT_TRUE(logged("encoder probe: ffmpeg/libx264 passed in an earlier run of " + program.string() +
                       "; not tried again"));

    program = write_program("second, updated");
    run("the program changed: asked and probed again", 3, "ffmpeg/libx264");
    run("and kept again", 1, "ffmpeg/libx264");

    for (const std::string& damaged : {std::string("{\"programs\":[{"), std::string("\x89PNG\r\n"),
                                      std::string("{\"programs\":[],\"v\":2}")}) {
        write_file_text(kept, damaged);
        run("a damaged or foreign kept file: probed anew", 3, "ffmpeg/libx264");
        run("and kept again", 1, "ffmpeg/libx264");
    }

    // The kept pass is not borne out by the recording child: taken back, so the next run
    // probes again.
    std::ofstream(refuse).flush();
    run("the recording child fails", 1, "openh264/software");
    fs::remove(refuse);
    run("the pass taken back: probed again", 2, "ffmpeg/libx264");
}

// A clock whose time stands still (its sleeps are real): no time limit of the probe runs
// out while the test holds a probe child.
class StillClock : public platform::Clock {
public:
    MonoTime now() const override { return start_; }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::nanoseconds d) const override { std::this_thread::sleep_for(d); }

private:
    MonoTime start_ = std::chrono::steady_clock::now();
};

// The run's probe ahead of any recording, with a selection that comes while the probe's
// first child (its trial of h264_videotoolbox) never answers: the selection does not wait
// for that low-priority step. It drops it (the child is killed, and what the step found
// is not kept), makes the rest of the probe itself (h264_videotoolbox again, refused;
// libx264, passed), and starts one child that records. The probe's thread leaves.
TEST_F(Selection, ASelectionDuringTheProbeDropsTheStepInHandAndMakesTheRestItself) {
    ScratchDir dir;
    const auto fixture = encoder_test::make_h264_fixture(dir.path(), 5);
    ASSERT_FALSE(fixture.empty());
    const auto calls = dir.path() / "calls";
    const auto gate = dir.path() / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // No list of its encoders, so both are probed. Each start is noted with its process
    // id; the first waits for a gate that is never opened, any later h264_videotoolbox is
    // refused and libx264 answers with a stream.
    auto program = write_script(
        dir.path() / "fake",
        "case \"$*\" in *-encoders*) exit 1;; esac\n"
        "echo \"$$ $*\" >> '" + calls.string() + "'\n"
        "n=$(wc -l < '" + calls.string() + "')\n"
        "if [ \"$n\" = 1 ]; then read _ < '" + gate.string() + "'; fi\n"
        "case \"$*\" in *h264_videotoolbox*) echo \"Unknown encoder\" >&2; exit 1;; esac\n"
        "/bin/cat '" + fixture.string() + "'\nexec /bin/cat >/dev/null");
    auto lines_of = [&] {
        std::vector<std::string> out;
        std::ifstream in(calls);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };
    auto wait_until = [](const std::function<bool()>& met) {
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
            if (met()) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    auto logged = [](const std::string& start) {
        const auto lines = encoder_test::log_lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    };

    EncoderSelectionContext ctx;
    ctx.clock = std::make_shared<StillClock>();
    auto ahead = std::async(std::launch::async, [&] { probe_video_encoders_ahead(program, ctx); });
    ASSERT_TRUE(wait_until([&] { return lines_of().size() == 1; }));
    auto chosen = std::async(std::launch::async, [&] { return select_video_encoder(30, 64, 64, 1000, program, ctx); });
    ASSERT_EQ(chosen.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the selection waited";
    auto enc = chosen.get();
    ASSERT_TRUE(enc.ok()) << enc.error();
    EXPECT_EQ((*enc)->name(), "ffmpeg/libx264");
    EXPECT_EQ(ahead.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the probe's thread stayed";

    const auto starts = lines_of();
    ASSERT_EQ(starts.size(), 4u);
    EXPECT_NE(starts[0].find("h264_videotoolbox"), std::string::npos) << starts[0];
    EXPECT_NE(starts[1].find("h264_videotoolbox"), std::string::npos) << starts[1];
    EXPECT_NE(starts[2].find("libx264"), std::string::npos) << starts[2];
    EXPECT_NE(starts[3].find("libx264"), std::string::npos) << starts[3];
    // The dropped step's child is gone.
    const pid_t first = std::stoi(starts[0].substr(0, starts[0].find(' ')));
    errno = 0;
    EXPECT_TRUE(::kill(first, 0) != 0 && errno == ESRCH) << "the dropped step's child still runs";
    EXPECT_EQ(logged("encoder probe: the encoder choice drops the low-priority step in hand"), 1);
    // Only the selection's own verdicts were kept and said.
    EXPECT_EQ(logged("encoder probe: ffmpeg/h264_videotoolbox refused: ffmpeg process exited during startup probe: "
                     "Unknown encoder"),
              1);
    EXPECT_EQ(logged("encoder probe: ffmpeg/h264_videotoolbox"), 1);
    EXPECT_EQ(logged("encoder probe: ffmpeg/libx264 passed"), 1);
    EXPECT_EQ(logged("encoder probe: done"), 1);
    EXPECT_EQ(encoder_lines().back(), "encoder: selected ffmpeg/libx264 at 1000 kbps");

    // The probe was made once for the run.
    auto again = select_video_encoder(30, 64, 64, 1000, program, ctx);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(lines_of().size(), 5u);
}

// The probe ahead of any recording begins no step while it is held off (a clip save
// runs), and makes them all once that is over.
TEST_F(Selection, TheProbeAheadWaitsWhileHeldOff) {
    ScratchDir dir;
    const auto fixture = encoder_test::make_h264_fixture(dir.path(), 5);
    ASSERT_FALSE(fixture.empty());
    const auto calls = dir.path() / "calls";
    auto program = write_script(dir.path() / "fake", "echo \"$*\" >> '" + calls.string() + "'\n"
                                                     "case \"$*\" in *-encoders*) exit 1;; esac\n"
                                                     "/bin/cat '" + fixture.string() + "'\nexec /bin/cat >/dev/null");
    auto logged = [](const std::string& line) {
        const auto lines = encoder_test::log_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    auto wait_until = [](const std::function<bool()>& met) {
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
            if (met()) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    std::atomic<bool> saving{true};
    auto ahead = std::async(std::launch::async, [&] {
        probe_video_encoders_ahead(program, {}, [&] { return saving.load(); });
    });
    ASSERT_TRUE(wait_until([&] { return logged("encoder probe: waits while a clip is saved"); }));
    EXPECT_FALSE(fs::exists(calls)) << "a step began while the probe was held off";
    saving = false;
    EXPECT_EQ(ahead.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(logged("encoder probe: ffmpeg/h264_videotoolbox passed"));
    EXPECT_TRUE(logged("encoder probe: done"));
}

TEST(ProgramEncoders, TheListingsNamesAreTheWordsAfterTheFlagsUnderTheRule) {
    struct Case {
        const char* name;
        std::string listing;
        std::optional<std::set<std::string>> names;
    };
    const std::vector<Case> cases = {
        {"legend, rule, encoders",
         "Encoders:\n V..... = Video\n ------\n V....D libx264     libx264 H.264\r\n V..... h264_vaapi  H.264 (VAAPI)\n\n",
         std::set<std::string>{"libx264", "h264_vaapi"}},
        {"the legend's names are not encoders", "Encoders:\n V..... = Video\n", std::nullopt},
        {"a rule with nothing under it", " ------\n", std::nullopt},
        {"a flags word alone is skipped", " ------\n V.....\n A....D aac AAC", std::set<std::string>{"aac"}},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_encoder_listing(c.listing), c.names) << c.name;
}

}  // namespace
}  // namespace vantle
