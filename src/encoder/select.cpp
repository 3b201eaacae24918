#include "encoder/select.h"

#include <fmt/format.h>

#include <condition_variable>
#include <iterator>
#include <mutex>

#include "encoder/encoder_lists.h"
#include "encoder/ffmpeg.h"
#include "encoder/openh264.h"
#include "encoder/program_encoders.h"
#include "encoder/videotoolbox.h"
#include "core/log.h"

namespace vantle {
namespace {

using std::chrono::milliseconds;

constexpr FfmpegCodec kProgramCandidates[] = {FfmpegCodec::H264VideoToolbox, FfmpegCodec::Libx264};

// Lets the standard-error thread file what the child has said so far, so the checks and
// messages below read every line written before them, however late that thread runs on
// a busy machine. The wait ends as soon as the pipe holds nothing unread; the bound only
// matters when the machine is badly stalled.
void settle_stderr(FfmpegEncoder& enc, const platform::Clock& clock) {
    const auto until = clock.now() + milliseconds(3000);
    while (!enc.stderr_caught_up() && clock.now() < until) clock.sleep_for(milliseconds(5));
}

Result<std::unique_ptr<FfmpegEncoder>> start_and_check(const std::filesystem::path& program, FfmpegCodec codec,
                                                       std::uint32_t fps, std::uint32_t w, std::uint32_t h,
                                                       std::uint32_t kbps, const EncoderSelectionContext& ctx) {
    VANTLE_ASSIGN_OR_RETURN(auto enc, spawn_ffmpeg_encoder(program, codec, fps, w, h, kbps, ctx.clock));
    ctx.clock->sleep_for(milliseconds(200));
    auto exited = enc->child_exited();
    if (!exited.ok() || *exited) {
        settle_stderr(*enc, *ctx.clock);
        return Err("ffmpeg process exited during startup probe: " + enc->last_stderr_line());
    }
    return enc;
}

// A started child that still runs and has said nothing fatal: the start-up check.
Result<std::unique_ptr<FfmpegEncoder>> start_checked(const std::filesystem::path& program, FfmpegCodec codec,
                                                     std::uint32_t fps, std::uint32_t w, std::uint32_t h,
                                                     std::uint32_t kbps, const EncoderSelectionContext& ctx) {
    VANTLE_ASSIGN_OR_RETURN(auto enc, start_and_check(program, codec, fps, w, h, kbps, ctx));
    settle_stderr(*enc, *ctx.clock);
    if (auto fatal = enc->fatal_stderr_line()) return Err("ffmpeg rejected encoder during startup: " + *fatal);
    return enc;
}

// First-frame probe: three all-zero pictures must bring an access unit, or at least no
// sign of failure within 3 seconds.
Status first_frame_probe(FfmpegEncoder& enc, const platform::Clock& clock) {
    if (enc.stdin_closed()) return Err("ffmpeg stdin closed");
    for (int i = 0; i < 3; ++i) {
        if (!enc.write_probe_picture().ok()) {
            clock.sleep_for(milliseconds(100));
            settle_stderr(enc, clock);
            return Err("ffmpeg refused its first frame: " + enc.last_stderr_line());
        }
    }
    const auto deadline = clock.now() + std::chrono::seconds(3);
    while (true) {
        if (enc.take_over() > 0) return Ok();
        if (auto fatal = enc.fatal_stderr_line()) return Err("ffmpeg rejected encoder on its first frame: " + *fatal);
        auto exited = enc.child_exited();
        if (enc.output_ended() || !exited.ok() || *exited) {
            clock.sleep_for(milliseconds(100));
            settle_stderr(enc, clock);
            // A fatal line it wrote before it ended names the failure better than the end.
            if (auto fatal = enc.fatal_stderr_line())
                return Err("ffmpeg rejected encoder on its first frame: " + *fatal);
            return Err("ffmpeg exited on its first frame: " + enc.last_stderr_line());
        }
        if (clock.now() >= deadline) return Ok();
        clock.sleep_for(milliseconds(20));
    }
}

// One codec's probe: a child that passes the start-up check and the first-frame probe.
// The verdict holds for the run either way; a refusal's error is its reason.
Status probe_codec(const std::filesystem::path& program, FfmpegCodec codec, std::uint32_t fps, std::uint32_t w,
                   std::uint32_t h, std::uint32_t kbps, const EncoderSelectionContext& ctx) {
    const std::string codec_name(ffmpeg_codec_name(codec));
    Status passed = [&]() -> Status {
        VANTLE_ASSIGN_OR_RETURN(auto enc, start_checked(program, codec, fps, w, h, kbps, ctx));
        VANTLE_TRY(first_frame_probe(*enc, *ctx.clock));
        // The probe child has eaten the test pictures: a fresh child records.
        enc->stop();
        return Ok();
    }();
    if (!passed.ok()) {
        write_log_line(fmt::format("encoder probe: ffmpeg/{} refused: {}", codec_name, passed.error()));
        add_refused_encoder(codec_name, passed.error());
        return passed;
    }
    write_log_line(fmt::format("encoder probe: ffmpeg/{} passed", codec_name));
    add_probed_encoder(codec_name);
    return passed;
}

// ---- The run's probe -----------------------------------------------------------------

// What a probe made ahead of any recording opens: a small picture, so it costs little.
constexpr std::uint32_t kAheadFps = 30, kAheadWidth = 640, kAheadHeight = 360, kAheadKbps = 2000;

// Its steps: 0 tries VideoToolbox; then for each candidate i, step 1 + 2i reads the
// program's list and step 2 + 2i probes the codec.
constexpr int kProbeDone = 1 + 2 * static_cast<int>(std::size(kProgramCandidates));

struct ProbePlan {
    std::filesystem::path program;
    std::uint32_t fps = 0, width = 0, height = 0, kbps = 0;
    EncoderSelectionContext ctx;
};

struct ChoiceProbe {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    // A thread runs a step now; the others wait for it.
    bool stepping = false;
    // Selections waiting for the probe to end.
    int waiting = 0;
    int next = 0;
    ProbePlan plan;
};

ChoiceProbe& choice_probe() {
    static ChoiceProbe* probe = new ChoiceProbe();  // lives for the whole process, also during exit
    return *probe;
}

// One step; the step after it (kProbeDone when the probe is over).
int run_probe_step(int step, const ProbePlan& plan) {
    if (step == 0) {
        if (!encoder_marked_failed("videotoolbox/h264") &&
            open_videotoolbox_encoder(*plan.ctx.sessions, plan.fps, plan.width, plan.height, plan.kbps).ok()) {
            write_log_line("encoder probe: videotoolbox/h264 opens");
            return kProbeDone;
        }
        return 1;
    }
    const auto i = static_cast<std::size_t>((step - 1) / 2);
    if (i >= std::size(kProgramCandidates)) return kProbeDone;
    const FfmpegCodec codec = kProgramCandidates[i];
    const std::string codec_name(ffmpeg_codec_name(codec));
    const int next_candidate = step - (step - 1) % 2 + 2;
    if ((step - 1) % 2 == 0) {
        if (encoder_marked_failed("ffmpeg/" + codec_name) || program_lacks_encoder(plan.program, codec_name))
            return next_candidate;
        return step + 1;
    }
    if (encoder_probed(codec_name)) return kProbeDone;
    if (encoder_refused(codec_name)) return next_candidate;
    return probe_codec(plan.program, codec, plan.fps, plan.width, plan.height, plan.kbps, plan.ctx).ok()
               ? kProbeDone
               : next_candidate;
}

// Runs the probe's steps, one thread at a time, until it is over. In the background it
// stops as soon as a selection waits: the selection carries on at its own priority,
// after the step in hand.
void drive_probe(ChoiceProbe& rp, std::unique_lock<std::mutex>& lock, bool background) {
    while (rp.next < kProbeDone) {
        if (background && rp.waiting > 0) return;
        if (rp.stepping) {
            rp.cv.wait(lock);
            continue;
        }
        rp.stepping = true;
        const int step = rp.next;
        const ProbePlan plan = rp.plan;
        lock.unlock();
        // A step that panics ends the probe rather than leave its waiters waiting.
        int next = kProbeDone;
        struct Release {
            ChoiceProbe& rp;
            std::unique_lock<std::mutex>& lock;
            const int& next;
            ~Release() {
                lock.lock();
                rp.stepping = false;
                rp.next = next;
                rp.cv.notify_all();
            }
        } release{rp, lock, next};
        next = run_probe_step(step, plan);
        if (next >= kProbeDone) write_log_line("encoder probe: done");
    }
}

// Before a selection: the run's probe is over, run here from where it stands.
void settle_run_probe(const std::filesystem::path& program, std::uint32_t fps, std::uint32_t w, std::uint32_t h,
                      std::uint32_t kbps, const EncoderSelectionContext& ctx) {
    ChoiceProbe& rp = choice_probe();
    std::unique_lock lock(rp.mu);
    if (!rp.started) {
        rp.started = true;
        rp.plan = ProbePlan{program, fps, w, h, kbps, ctx};
        write_log_line("encoder probe: started by the first encoder choice");
    } else if (rp.next < kProbeDone) {
        write_log_line("encoder probe: the encoder choice waits for it");
    }
    ++rp.waiting;
    drive_probe(rp, lock, false);
    --rp.waiting;
}

}  // namespace

Result<std::unique_ptr<VideoEncoder>> select_video_encoder(std::uint32_t fps, std::uint32_t width,
                                                           std::uint32_t height, std::uint32_t bitrate_kbps,
                                                           const std::filesystem::path& encoder_program,
                                                           const EncoderSelectionContext& ctx) {
    settle_run_probe(encoder_program, fps, width, height, bitrate_kbps, ctx);
    if (!encoder_marked_failed("videotoolbox/h264")) {
        auto vt = open_videotoolbox_encoder(*ctx.sessions, fps, width, height, bitrate_kbps);
        if (vt.ok()) {
            write_log_line(fmt::format("encoder: selected videotoolbox/h264 at {} kbps", bitrate_kbps));
            return std::move(vt).value();
        }
        write_log_line("encoder: videotoolbox unavailable, falling through to ffmpeg: " + vt.error());
    }
    for (FfmpegCodec codec : kProgramCandidates) {
        const std::string codec_name(ffmpeg_codec_name(codec));
        if (encoder_marked_failed("ffmpeg/" + codec_name)) continue;
        // An encoder the program does not list would only fail after its start: it is
        // passed over, said once per program.
        if (const ProgramEncoderCheck check = check_program_encoder(encoder_program, codec_name); check.missing) {
            if (check.first_time)
                write_log_line(fmt::format("encoder: ffmpeg/{} unavailable: ffmpeg lists no such encoder ({})",
                                           codec_name, encoder_program.string()));
            continue;
        }
        // The probe's verdict holds for the run; a codec it never reached (one before it
        // passed) is probed here.
        Status probed = Ok();
        if (auto reason = encoder_refused(codec_name))
            probed = Err(std::move(*reason));
        else if (!encoder_probed(codec_name))
            probed = probe_codec(encoder_program, codec, fps, width, height, bitrate_kbps, ctx);
        if (!probed.ok()) {
            write_log_line(fmt::format("encoder: ffmpeg/{} unavailable: {}", codec_name, probed.error()));
            continue;
        }
        auto enc = start_checked(encoder_program, codec, fps, width, height, bitrate_kbps, ctx);
        if (enc.ok()) {
            write_log_line(fmt::format("encoder: selected ffmpeg/{} at {} kbps", codec_name, bitrate_kbps));
            return std::unique_ptr<VideoEncoder>(std::move(enc).value());
        }
        write_log_line(fmt::format("encoder: ffmpeg/{} unavailable: {}", codec_name, enc.error()));
    }
    write_log_line("encoder: falling back to openh264 software");
    return create_openh264_encoder(fps, width, height, bitrate_kbps);
}

void probe_video_encoders_ahead(const std::filesystem::path& encoder_program, const EncoderSelectionContext& ctx) {
    ChoiceProbe& rp = choice_probe();
    std::unique_lock lock(rp.mu);
    if (rp.started) return;
    rp.started = true;
    rp.plan = ProbePlan{encoder_program, kAheadFps, kAheadWidth, kAheadHeight, kAheadKbps, ctx};
    write_log_line("encoder probe: started ahead of the first recording");
    drive_probe(rp, lock, true);
}

namespace encoder_probe_testing {
void forget() {
    ChoiceProbe& rp = choice_probe();
    std::lock_guard lock(rp.mu);
    rp.started = false;
    rp.next = 0;
    rp.plan = {};
}
}  // namespace encoder_probe_testing

}  // namespace vantle
