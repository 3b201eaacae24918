#include "encoder/ffmpeg.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "encoder/convert.h"
#include "encoder/h264_check.h"

namespace vantle {
namespace {

using encoder_test::ScratchDir;
using encoder_test::write_script;
namespace fs = std::filesystem;

std::vector<std::string> split_words(const std::string& s) {
    std::vector<std::string> out;
    std::string w;
    for (char c : s) {
        if (c == ' ') {
            out.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    out.push_back(w);
    return out;
}

TEST(FfmpegEncoder, CommandLines) {
    const std::string head = "-hide_banner -loglevel error -f rawvideo -pix_fmt nv12 -s 1920x1080 -r 60 -i pipe:0 ";
    const std::string tail = " -f h264 -flush_packets 1 pipe:1";
    EXPECT_EQ(*ffmpeg_encoder_args(FfmpegCodec::Libx264, 60, 1920, 1080, 8000),
              split_words(head +
                          "-c:v libx264 -preset veryfast -tune zerolatency -b:v 8000k -maxrate 8000k "
                          "-bufsize 16000k -g 60 -keyint_min 60 -bf 0 -profile:v high" +
                          tail));
    EXPECT_EQ(*ffmpeg_encoder_args(FfmpegCodec::H264VideoToolbox, 60, 1920, 1080, 8000),
              split_words(head +
                          "-c:v h264_videotoolbox -allow_sw 0 -realtime 1 -b:v 8000k -maxrate 8000k -g 60 "
                          "-bf 0 -profile:v high" +
                          tail));
    const auto big = *ffmpeg_encoder_args(FfmpegCodec::Libx264, 30, 64, 64, 4294967295u);
    EXPECT_EQ(big[std::find(big.begin(), big.end(), "-bufsize") - big.begin() + 1], "4294967295k");
    for (auto c : {FfmpegCodec::H264Nvenc, FfmpegCodec::H264Amf, FfmpegCodec::H264Qsv})
        EXPECT_FALSE(ffmpeg_encoder_args(c, 30, 64, 64, 1000));
}

TEST(FfmpegEncoder, FatalLines) {
    struct Case {
        std::vector<std::string> history;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {{"frame=1", "[h264_nvenc @ 0x1] No NVENC capable devices found", "Could not open encoder"},
         "[h264_nvenc @ 0x1] No NVENC capable devices found"},
        {{"Error while opening encoder for output stream #0:0"}, "Error while opening encoder for output stream #0:0"},
        {{"CANNOT LOAD libcuda.so.1"}, "CANNOT LOAD libcuda.so.1"},
        {{"Device creation failed: -12"}, "Device creation failed: -12"},
        {{"Error initializing an MFX session: -3"}, "Error initializing an MFX session: -3"},
        {{"AMF failed to initialise"}, "AMF failed to initialise"},
        {{"Unknown encoder 'h264_videotoolbox'", "all good"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_fatal_stderr_line(c.history), c.want);
}

TEST(FfmpegEncoder, StartFailures) {
    auto zero = spawn_ffmpeg_encoder("/usr/bin/ffmpeg", FfmpegCodec::Libx264, 30, 1, 1080, 1000);
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error(), "invalid encoder dimensions 0x1080");
    auto missing = spawn_ffmpeg_encoder("/nonexistent/vantle-encoder", FfmpegCodec::Libx264, 30, 64, 64, 1000);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("spawn ffmpeg (libx264): ", 0), 0u) << missing.error();
}

// A fake encoder program that answers with a ready-made stream, keeps what it is fed,
// and ends when its input is closed. Like a real encoder it keeps its output open until
// then: the shell holds it while the second `cat` runs (an `exec` there would close it
// as soon as the stream is out, which the encoder rightly takes for a child that died).
struct CannedChild {
    ScratchDir dir;
    fs::path fixture = encoder_test::make_h264_fixture(dir.path(), 10);
    fs::path fed = dir.path() / "fed.nv12";
    fs::path program = write_script(dir.path() / "fake-encoder",
                                    "/bin/cat '" + fixture.string() + "'\n/bin/cat > '" + fed.string() + "'");
};

// What the canned child was fed, once it holds `bytes` bytes (the flush waits for the
// end of the output only so long).
std::vector<std::uint8_t> fed_bytes(const fs::path& fed, std::size_t bytes) {
    std::vector<std::uint8_t> got;
    for (int i = 0; i < 1000 && got.size() < bytes; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(fed, std::ios::binary);
        got.assign(std::istreambuf_iterator<char>(in), {});
    }
    return got;
}

TEST(FfmpegEncoder, PicturesInAccessUnitsOutAndFlushDropsUnmatchedUnits) {
    CannedChild c;
    ASSERT_FALSE(c.fixture.empty());
    auto spawned = spawn_ffmpeg_encoder(c.program, FfmpegCodec::Libx264, 30, 65, 64, 1000);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    auto& enc = **spawned;
    EXPECT_EQ(enc.width(), 64u);
    EXPECT_EQ(enc.height(), 64u);
    EXPECT_EQ(enc.frame_duration_ms(), 33u);
    EXPECT_EQ(enc.name(), "ffmpeg/libx264");
    EXPECT_TRUE(enc.accepts_padded_frames());

    const auto pic0 = encoder_test::counter_picture(64, 64, 0);
    const auto pic1 = encoder_test::counter_picture(64, 64, 1);
    std::vector<EncodedFrame> frames;
    auto keep = [&](EncodeResult r) {
        ASSERT_TRUE(r.ok()) << r.error();
        if (r->has_value()) frames.push_back(std::move(**r));
    };
    keep(enc.encode(pic0, 0));
    keep(enc.encode(pic1, 33));
    // A repeat with the right length writes the last converted picture again.
    keep(enc.encode_repeat(pic0, 66));
    // A repeat of the wrong length is an encode, with its size error.
    auto wrong = enc.encode_repeat(std::vector<std::uint8_t>(100), 99);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), "frame size mismatch: encoder=64x64 (expected 16384 bytes), got 100 bytes");

    for (auto& f : enc.flush()) frames.push_back(std::move(f));
    // Ten access units came out, three pictures went in: the rest is dropped.
    ASSERT_EQ(frames.size(), 3u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].pts_ms, std::int64_t(i) * 33);
        EXPECT_EQ(frames[i].duration_ms, 33u);
        auto types = encoder_test::avcc_nal_types(frames[i].data);
        ASSERT_TRUE(types);
        for (int t : *types) EXPECT_TRUE(t == 1 || t == 5);
    }
    EXPECT_TRUE(frames[0].keyframe);
    ASSERT_TRUE(enc.sps() && enc.pps());
    EXPECT_EQ((*enc.sps())[0] & 0x1F, 7);
    EXPECT_EQ((*enc.pps())[0] & 0x1F, 8);

    // The child was fed NV12: picture 0, picture 1, and picture 1 again.
    std::vector<std::uint8_t> nv0(64 * 64 * 3 / 2), nv1(nv0.size());
    ASSERT_TRUE(bgra_to_nv12(pic0, 64, 64, nv0).ok());
    ASSERT_TRUE(bgra_to_nv12(pic1, 64, 64, nv1).ok());
    const std::vector<std::uint8_t> fed = fed_bytes(c.fed, 3 * nv0.size());
    ASSERT_EQ(fed.size(), 3 * nv0.size());
    EXPECT_TRUE(std::equal(nv0.begin(), nv0.end(), fed.begin()));
    EXPECT_TRUE(std::equal(nv1.begin(), nv1.end(), fed.begin() + nv0.size()));
    EXPECT_TRUE(std::equal(nv1.begin(), nv1.end(), fed.begin() + 2 * nv0.size()));

    // Standard input is closed and the output ended: both are final.
    for (int i = 0; i < 1000 && !enc.output_ended(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        enc.take_over();
    }
    auto after = enc.encode(pic0, 200);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error(), "ffmpeg encoder exited unexpectedly");
    EXPECT_TRUE(enc.stdin_closed());
}

// NV12 pictures converted by capture go into the pipe as they are; a BGRA repeat after
// one converts its picture again, since the picture kept converted is no longer the last.
TEST(FfmpegEncoder, Nv12PicturesGoInAsTheyAre) {
    CannedChild c;
    ASSERT_FALSE(c.fixture.empty());
    auto spawned = spawn_ffmpeg_encoder(c.program, FfmpegCodec::Libx264, 30, 64, 64, 1000);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    auto& enc = **spawned;
    EXPECT_TRUE(enc.takes_nv12());
    const auto pic0 = encoder_test::counter_picture(64, 64, 0);
    const auto pic1 = encoder_test::counter_picture(64, 64, 1);
    std::vector<std::uint8_t> nv0(64 * 64 * 3 / 2), nv1(nv0.size());
    ASSERT_TRUE(bgra_to_nv12(pic0, 64, 64, nv0).ok());
    ASSERT_TRUE(bgra_to_nv12(pic1, 64, 64, nv1).ok());
    EXPECT_TRUE(enc.encode(pic1, 0).ok());
    EXPECT_TRUE(enc.encode_nv12(nv0, 33).ok());
    EXPECT_TRUE(enc.encode_repeat(pic1, 66).ok());
    auto wrong = enc.encode_nv12(std::vector<std::uint8_t>(100), 99);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), "frame size mismatch: encoder=64x64 (expected 6144 NV12 bytes), got 100 bytes");
    (void)enc.flush();
    const std::vector<std::uint8_t> fed = fed_bytes(c.fed, 3 * nv0.size());
    ASSERT_EQ(fed.size(), 3 * nv0.size());
    EXPECT_TRUE(std::equal(nv1.begin(), nv1.end(), fed.begin()));
    EXPECT_TRUE(std::equal(nv0.begin(), nv0.end(), fed.begin() + nv0.size()));
    EXPECT_TRUE(std::equal(nv1.begin(), nv1.end(), fed.begin() + 2 * nv0.size()));
}

TEST(FfmpegEncoder, StandardErrorHistory) {
    ScratchDir dir;
    // CRLF endings, a blank line, 70 numbered lines (the oldest 6 fall out), and a line
    // that is not UTF-8, which ends the reading.
    auto program = write_script(dir.path() / "talker",
                                "printf 'first\\r\\n   \\n' >&2\n"
                                "i=1; while [ $i -le 70 ]; do echo \"line $i\" >&2; i=$((i+1)); done\n"
                                "printf 'bad \\377 byte\\nnever seen\\n' >&2\n"
                                "exec /bin/cat > /dev/null");
    auto spawned = spawn_ffmpeg_encoder(program, FfmpegCodec::Libx264, 30, 64, 64, 1000);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    auto& enc = **spawned;
    for (int i = 0; i < 500 && !enc.stderr_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(enc.stderr_finished());
    EXPECT_EQ(enc.last_stderr_line(), "line 70");
    auto diag = enc.diagnostics();
    ASSERT_TRUE(diag);
    std::string want = "ffmpeg (libx264) recent stderr:";
    for (int i = 7; i <= 70; ++i) want += "\nline " + std::to_string(i);
    EXPECT_EQ(*diag, want);
    EXPECT_FALSE(enc.fatal_stderr_line());
}

// Run in a child process of the test, whose standard error it makes a full pipe that
// nobody reads, as the daemon's is when its UI stops reading: the encoder's child says
// one line, which must be filed for the checks, and the check the encoder selection
// waits for must answer. 0 when both hold (each waited for far beyond any machine's
// slowness, so a hang fails the test instead of hanging it).
int file_lines_with_a_full_standard_error() {
    using namespace std::chrono_literals;
    ScratchDir dir;
    const auto program = write_script(dir.path() / "talker", "echo 'Unknown option' >&2\nexec /bin/cat > /dev/null");
    int ends[2];
    if (::pipe(ends) != 0) return 10;
    (void)::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const char fill[4096] = {};
    while (::write(ends[1], fill, sizeof fill) > 0) {
    }
    while (::write(ends[1], fill, 1) > 0) {
    }
    (void)::fcntl(ends[1], F_SETFL, 0);
    if (::dup2(ends[1], STDERR_FILENO) < 0) return 11;

    auto spawned = spawn_ffmpeg_encoder(program, FfmpegCodec::Libx264, 30, 64, 64, 1000);
    if (!spawned.ok()) return 12;
    FfmpegEncoder& enc = **spawned;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (enc.last_stderr_line() != "Unknown option" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    if (enc.last_stderr_line() != "Unknown option") return 1;  // never filed

    // The encoder is never stopped (its threads may be stuck writing): the process ends
    // with _exit.
    auto answer = std::make_shared<std::atomic<int>>(-1);
    std::thread([answer, &enc] { answer->store(enc.stderr_caught_up() ? 1 : 0); }).detach();
    until = std::chrono::steady_clock::now() + 60s;
    while (answer->load() < 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    (void)spawned->release();
    return answer->load() == 1 ? 0 : 2;  // 2: the check hung, or found the line unread
}

TEST(FfmpegEncoderDeathTest, LinesAreFiledWhileTheDaemonsStandardErrorIsFull) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(::_exit(file_lines_with_a_full_standard_error()), ::testing::ExitedWithCode(0), "");
}

TEST(FfmpegEncoder, SilentChildHasNoDiagnostics) {
    ScratchDir dir;
    auto program = write_script(dir.path() / "quiet", "exec /bin/cat > /dev/null");
    auto spawned = spawn_ffmpeg_encoder(program, FfmpegCodec::H264VideoToolbox, 30, 64, 64, 1000);
    ASSERT_TRUE(spawned.ok());
    EXPECT_EQ((*spawned)->name(), "ffmpeg/h264_videotoolbox");
    EXPECT_EQ((*spawned)->last_stderr_line(), "no output");
    EXPECT_FALSE((*spawned)->diagnostics());
}

TEST(FfmpegEncoder, AChildThatIgnoresTheClosedInputIsKilledAfterTwoSeconds) {
    ScratchDir dir;
    const auto pidfile = dir.path() / "pid";
    auto program = write_script(dir.path() / "stubborn", "echo $$ > '" + pidfile.string() + "'\nexec /bin/sleep 60");
    auto clock = std::make_shared<platform::ManualClock>();
    auto spawned = spawn_ffmpeg_encoder(program, FfmpegCodec::Libx264, 30, 64, 64, 1000, clock);
    ASSERT_TRUE(spawned.ok());
    pid_t pid = 0;
    for (int i = 0; i < 500 && pid == 0; ++i) {
        std::ifstream(pidfile) >> pid;
        if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(pid, 0);
    const auto start = clock->now();
    (*spawned)->stop();
    EXPECT_GE(clock->now() - start, std::chrono::seconds(2));
    EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
    EXPECT_TRUE((*spawned)->stdin_closed());
}

}  // namespace
}  // namespace vantle
