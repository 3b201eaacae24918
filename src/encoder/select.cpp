#include "encoder/select.h"

#include <fmt/format.h>

#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>

#include "encoder/encoder_lists.h"
#include "encoder/ffmpeg.h"
#include "encoder/kept_verdicts.h"
#include "encoder/openh264.h"
#include "encoder/probe_step.h"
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
                                                       std::uint32_t kbps, const EncoderSelectionContext& ctx,
                                                       DroppableStep* step) {
    VANTLE_ASSIGN_OR_RETURN(auto enc, spawn_ffmpeg_encoder(program, codec, fps, w, h, kbps, ctx.clock));
    if (step) step->hold_child(enc->child_pid());
    ctx.clock->sleep_for(milliseconds(200));
    auto exited = enc->child_exited();
    if (!exited.ok() || *exited) {
        settle_stderr(*enc, *ctx.clock);
        return Err("ffmpeg process exited during startup probe: " + enc->last_stderr_line());
    }
    return enc;
}

// A started child that still runs and has said nothing fatal: the start-up check. The
// child of a step that may be dropped is held by the step while it runs.
Result<std::unique_ptr<FfmpegEncoder>> start_checked(const std::filesystem::path& program, FfmpegCodec codec,
                                                     std::uint32_t fps, std::uint32_t w, std::uint32_t h,
                                                     std::uint32_t kbps, const EncoderSelectionContext& ctx,
                                                     DroppableStep* step = nullptr) {
    VANTLE_ASSIGN_OR_RETURN(auto enc, start_and_check(program, codec, fps, w, h, kbps, ctx, step));
    settle_stderr(*enc, *ctx.clock);
    if (auto fatal = enc->fatal_stderr_line()) return Err("ffmpeg rejected encoder during startup: " + *fatal);
    return enc;
}

// How long a probe child has to bring its first access unit (or to fail) at a
// recording's own priority. A child that does neither in that time is no evidence either
// way: it is not passed (an encoder passes only on a picture out), nor kept as refused,
// and the next encoder choice tries it again.
constexpr auto kFirstPictureLimit = std::chrono::seconds(10);
// The limit of each step of the probe ahead of any recording. Its time is not its own:
// it runs at a low priority, and on a busy machine a child of it gets a few hundredths
// of a core. A recording that needs the choice drops the step in hand, so the step may
// take this long; one that runs out is left to the first recording.
constexpr auto kAheadStepLimit = std::chrono::seconds(60);

struct ProbeVerdict {
    enum class Kind { Passed, Refused, Undecided };
    Kind kind = Kind::Undecided;
    std::string reason;
};

ProbeVerdict refused(std::string reason) { return {ProbeVerdict::Kind::Refused, std::move(reason)}; }

// First-frame probe: three all-zero pictures must bring an access unit within `limit`.
ProbeVerdict first_frame_probe(FfmpegEncoder& enc, const platform::Clock& clock, std::chrono::milliseconds limit) {
    if (enc.stdin_closed()) return refused("ffmpeg stdin closed");
    for (int i = 0; i < 3; ++i) {
        if (!enc.write_probe_picture().ok()) {
            clock.sleep_for(milliseconds(100));
            settle_stderr(enc, clock);
            return refused("ffmpeg refused its first frame: " + enc.last_stderr_line());
        }
    }
    const auto deadline = clock.now() + limit;
    while (true) {
        if (enc.take_over() > 0) return {ProbeVerdict::Kind::Passed, {}};
        if (auto fatal = enc.fatal_stderr_line()) return refused("ffmpeg rejected encoder on its first frame: " + *fatal);
        auto exited = enc.child_exited();
        if (enc.output_ended() || !exited.ok() || *exited) {
            clock.sleep_for(milliseconds(100));
            settle_stderr(enc, clock);
            // A fatal line it wrote before it ended names the failure better than the end.
            if (auto fatal = enc.fatal_stderr_line())
                return refused("ffmpeg rejected encoder on its first frame: " + *fatal);
            return refused("ffmpeg exited on its first frame: " + enc.last_stderr_line());
        }
        if (clock.now() >= deadline)
            return {ProbeVerdict::Kind::Undecided,
                    fmt::format("ffmpeg brought no picture out within {} s",
                                std::chrono::duration_cast<std::chrono::seconds>(limit).count())};
        clock.sleep_for(milliseconds(20));
    }
}

// One codec's probe: a child that passes the start-up check and brings a picture out. A
// refusal holds for the run (its error is its reason), a pass until a recording child
// fails its start; no answer within the limit is kept by nobody. A probe in a step that was dropped keeps nothing.
ProbeVerdict probe_codec(const std::filesystem::path& program, FfmpegCodec codec, std::uint32_t fps,
                         std::uint32_t w, std::uint32_t h, std::uint32_t kbps, const EncoderSelectionContext& ctx,
                         std::chrono::milliseconds limit, DroppableStep* step = nullptr) {
    const std::string codec_name(ffmpeg_codec_name(codec));
    const ProbeVerdict verdict = [&]() -> ProbeVerdict {
        auto enc = start_checked(program, codec, fps, w, h, kbps, ctx, step);
        if (!enc.ok()) return refused(enc.error());
        ProbeVerdict found = first_frame_probe(**enc, *ctx.clock, limit);
        // The probe child has eaten the test pictures: a fresh child records.
        (*enc)->stop();
        return found;
    }();
    if (step) step->let_go_child();
    auto keep = [&] {
        if (verdict.kind == ProbeVerdict::Kind::Passed) add_probed_encoder(codec_name);
        if (verdict.kind == ProbeVerdict::Kind::Refused) add_refused_encoder(codec_name, verdict.reason);
    };
    if (step && !step->keep_unless_dropped(keep)) return verdict;
    if (!step) keep();
    if (verdict.kind == ProbeVerdict::Kind::Passed) keep_pass(program, codec_name);
    switch (verdict.kind) {
        case ProbeVerdict::Kind::Passed:
            write_log_line(fmt::format("encoder probe: ffmpeg/{} passed", codec_name));
            break;
        case ProbeVerdict::Kind::Refused:
            write_log_line(fmt::format("encoder probe: ffmpeg/{} refused: {}", codec_name, verdict.reason));
            break;
        case ProbeVerdict::Kind::Undecided:
            write_log_line(fmt::format("encoder probe: ffmpeg/{} gave no answer, tried again later: {}", codec_name,
                                       verdict.reason));
            break;
    }
    return verdict;
}

// The passes an earlier run kept for this very program file count as this run's: the
// first recording then starts its encoder with one program start. Once a run for each
// program (a pass taken back in this run stays taken back).
struct AdoptedPrograms {
    std::mutex mu;
    std::set<std::string> programs;
};

AdoptedPrograms& adopted_programs() {
    static AdoptedPrograms* adopted = new AdoptedPrograms();  // lives for the whole process, also during exit
    return *adopted;
}

void adopt_kept_passes(const std::filesystem::path& program) {
    {
        AdoptedPrograms& a = adopted_programs();
        std::lock_guard lock(a.mu);
        if (!a.programs.insert(program.string()).second) return;
    }
    const auto kept = kept_for_program(program);
    if (!kept) return;
    for (FfmpegCodec codec : kProgramCandidates) {
        const std::string codec_name(ffmpeg_codec_name(codec));
        if (!kept->passed.count(codec_name) || encoder_probed(codec_name) || encoder_refused(codec_name)) continue;
        add_probed_encoder(codec_name);
        write_log_line(fmt::format("encoder probe: ffmpeg/{} passed in an earlier run of {}; not tried again",
                                   codec_name, program.string()));
    }
}

// ---- The run's probe -----------------------------------------------------------------

// What a probe made ahead of any recording opens: a small picture, so it costs little.
constexpr std::uint32_t kAheadFps = 30, kAheadWidth = 640, kAheadHeight = 360, kAheadKbps = 2000;

// Its steps: 0 tries VideoToolbox; then for each candidate i, step 1 + 2i reads the
// program's list and step 2 + 2i probes the codec.
constexpr int kProbeDone = 1 + 2 * static_cast<int>(std::size(kProgramCandidates));

struct ProbePlan {
    std::filesystem::path program;
    EncoderSelectionContext ctx;
    std::function<bool()> hold_off;
};

struct ChoiceProbe {
    std::mutex mu;
    bool started = false;
    // An encoder choice has made the probe its own: the low-priority thread leaves.
    bool taken_over = false;
    int next = 0;
    // The low-priority thread's step in hand, which a choice drops.
    std::shared_ptr<DroppableStep> in_hand;
    ProbePlan plan;
};

ChoiceProbe& choice_probe() {
    static ChoiceProbe* probe = new ChoiceProbe();  // lives for the whole process, also during exit
    return *probe;
}

// Encoder choices are made one at a time: one that comes while another probes finds
// what that one found.
std::mutex& choosing_mutex() {
    static std::mutex* mu = new std::mutex();  // lives for the whole process, also during exit
    return *mu;
}

struct StepOutcome {
    int next = kProbeDone;
    // The step ran out of time: it is left to the first recording.
    std::optional<std::string> unfinished;
};

// One step of the probe ahead of any recording; the step after it (kProbeDone when the
// probe is over).
StepOutcome run_ahead_step(int step, const ProbePlan& plan, DroppableStep& hold) {
    if (step == 0) {
        if (!encoder_marked_failed("videotoolbox/h264") &&
            open_videotoolbox_encoder(*plan.ctx.sessions, kAheadFps, kAheadWidth, kAheadHeight, kAheadKbps).ok()) {
            write_log_line("encoder probe: videotoolbox/h264 opens");
            return {};
        }
        return {1, {}};
    }
    const auto i = static_cast<std::size_t>((step - 1) / 2);
    if (i >= std::size(kProgramCandidates)) return {};
    const FfmpegCodec codec = kProgramCandidates[i];
    const std::string codec_name(ffmpeg_codec_name(codec));
    const int next_candidate = step - (step - 1) % 2 + 2;
    if ((step - 1) % 2 == 0) {
        if (encoder_marked_failed("ffmpeg/" + codec_name)) return {next_candidate, {}};
        const ProgramEncoderCheck listed =
            program_encoder_listed(plan.program, codec_name, ListingAsk{kAheadStepLimit, &hold});
        if (listed.unfinished) return {step, "the program's list of encoders"};
        return {listed.missing ? next_candidate : step + 1, {}};
    }
    if (encoder_probed(codec_name)) return {};
    if (encoder_refused(codec_name)) return {next_candidate, {}};
    const ProbeVerdict verdict = probe_codec(plan.program, codec, kAheadFps, kAheadWidth, kAheadHeight, kAheadKbps,
                                             plan.ctx, kAheadStepLimit, &hold);
    switch (verdict.kind) {
        case ProbeVerdict::Kind::Passed: return {};
        case ProbeVerdict::Kind::Refused: return {next_candidate, {}};
        case ProbeVerdict::Kind::Undecided: break;
    }
    return {step, "the trial of ffmpeg/" + codec_name};
}

// How often the probe looks whether what it waits for is over.
constexpr auto kHoldOffLook = milliseconds(50);

// The probe's steps on the calling (low-priority) thread, one after the other, until it
// is over, an encoder choice takes it over (which drops the step in hand and does it
// itself, at its own priority), or a step runs out of time. No step begins while the
// plan's `hold_off` says so.
void drive_ahead(ChoiceProbe& rp) {
    bool said_held_off = false;
    while (true) {
        auto hold = std::make_shared<DroppableStep>();
        int step = 0;
        ProbePlan plan;
        {
            std::lock_guard lock(rp.mu);
            if (rp.taken_over || rp.next >= kProbeDone) return;
            plan = rp.plan;
        }
        if (plan.hold_off && plan.hold_off()) {
            if (!said_held_off) write_log_line("encoder probe: waits while a clip is saved");
            said_held_off = true;
            plan.ctx.clock->sleep_for(kHoldOffLook);
            continue;
        }
        {
            std::lock_guard lock(rp.mu);
            if (rp.taken_over || rp.next >= kProbeDone) return;
            rp.in_hand = hold;
            step = rp.next;
        }
        const StepOutcome out = run_ahead_step(step, plan, *hold);
        {
            std::lock_guard lock(rp.mu);
            // Dropped (or the probe forgotten): what the step found is not this thread's.
            if (rp.in_hand != hold || hold->dropped()) return;
            rp.in_hand.reset();
            if (!out.unfinished) rp.next = out.next;
        }
        if (out.unfinished) {
            write_log_line(fmt::format("encoder probe: {} took longer than {} s at its low priority; left to the "
                                       "first recording",
                                       *out.unfinished,
                                       std::chrono::duration_cast<std::chrono::seconds>(kAheadStepLimit).count()));
            return;
        }
        if (out.next >= kProbeDone) {
            write_log_line("encoder probe: done");
            return;
        }
    }
}

// Before an encoder choice: the run's probe is the choice's from here on, made at the
// choice's own priority. The low-priority thread's step in hand is dropped (its child
// killed), never waited for. True when this choice ends the probe.
bool take_over_run_probe() {
    ChoiceProbe& rp = choice_probe();
    std::string said;
    bool ends_it = false;
    {
        std::lock_guard lock(rp.mu);
        if (!rp.started) {
            rp.started = true;
            said = "encoder probe: started by the first encoder choice";
        } else if (!rp.taken_over && rp.next < kProbeDone) {
            said = "encoder probe: the encoder choice takes over what is left of it";
            if (rp.in_hand) {
                rp.in_hand->drop();
                rp.in_hand.reset();
                said = "encoder probe: the encoder choice drops the low-priority step in hand and makes the rest "
                       "itself";
            }
        } else {
            rp.taken_over = true;
            return false;
        }
        rp.taken_over = true;
        ends_it = true;
    }
    write_log_line(said);
    return ends_it;
}

// The choice itself, at the caller's priority: each candidate's verdict from the run's
// probe, or its probe now.
Result<std::unique_ptr<VideoEncoder>> choose_encoder(std::uint32_t fps, std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t bitrate_kbps,
                                                     const std::filesystem::path& encoder_program,
                                                     const EncoderSelectionContext& ctx) {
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
        const ProgramEncoderCheck check =
            check_program_encoder(encoder_program, codec_name, ListingAsk{ctx.listing_limit});
        if (check.missing) {
            if (check.first_time)
                write_log_line(fmt::format("encoder: ffmpeg/{} unavailable: ffmpeg lists no such encoder ({})",
                                           codec_name, encoder_program.string()));
            continue;
        }
        // A list not read to its end says nothing of the encoder: it is not tried on the
        // chance that it is there (its trial would cost seconds more on the machine that
        // starved the list), and the next choice asks for the list again.
        if (check.unfinished) {
            write_log_line(fmt::format("encoder: ffmpeg/{} unavailable: ffmpeg gave no list of its encoders within "
                                       "{} s ({})",
                                       codec_name,
                                       std::chrono::duration_cast<std::chrono::seconds>(ctx.listing_limit).count(),
                                       encoder_program.string()));
            continue;
        }
        // The probe's refusal holds for the run; a codec it never reached (one before it
        // passed), that gave it no answer, or whose pass was taken back is probed here.
        if (auto reason = encoder_refused(codec_name)) {
            write_log_line(fmt::format("encoder: ffmpeg/{} unavailable: {}", codec_name, *reason));
            continue;
        }
        if (!encoder_probed(codec_name)) {
            const ProbeVerdict verdict = probe_codec(encoder_program, codec, fps, width, height, bitrate_kbps, ctx,
                                                     kFirstPictureLimit);
            if (verdict.kind != ProbeVerdict::Kind::Passed) {
                write_log_line(fmt::format("encoder: ffmpeg/{} unavailable: {}", codec_name, verdict.reason));
                continue;
            }
        }
        auto enc = start_checked(encoder_program, codec, fps, width, height, bitrate_kbps, ctx);
        if (enc.ok()) {
            write_log_line(fmt::format("encoder: selected ffmpeg/{} at {} kbps", codec_name, bitrate_kbps));
            return std::unique_ptr<VideoEncoder>(std::move(enc).value());
        }
        // A pass its recording child does not bear out is not kept: the next choice
        // probes the encoder again. The encoder itself is not refused for the run, as
        // the failure may pass (a fork refused, a child killed on a starved machine);
        // one that keeps failing while it records is passed over by the failed list.
        forget_probed_encoder(codec_name);
        take_back_pass(encoder_program, codec_name);
        write_log_line(fmt::format("encoder: ffmpeg/{} unavailable: {}", codec_name, enc.error()));
    }
    write_log_line("encoder: falling back to openh264 software");
    return create_openh264_encoder(fps, width, height, bitrate_kbps);
}

}  // namespace

Result<std::unique_ptr<VideoEncoder>> select_video_encoder(std::uint32_t fps, std::uint32_t width,
                                                           std::uint32_t height, std::uint32_t bitrate_kbps,
                                                           const std::filesystem::path& encoder_program,
                                                           const EncoderSelectionContext& ctx) {
    std::lock_guard choosing(choosing_mutex());
    const bool ends_probe = take_over_run_probe();
    // A list of encoders that could not be read to its end (in time, or the step reading
    // it was dropped) is asked for again, once for this choice.
    read_unfinished_listing_again(encoder_program);
    adopt_kept_passes(encoder_program);
    auto chosen = choose_encoder(fps, width, height, bitrate_kbps, encoder_program, ctx);
    if (ends_probe) write_log_line("encoder probe: done");
    return chosen;
}

void probe_video_encoders_ahead(const std::filesystem::path& encoder_program, const EncoderSelectionContext& ctx,
                                std::function<bool()> hold_off) {
    ChoiceProbe& rp = choice_probe();
    {
        std::lock_guard lock(rp.mu);
        if (rp.started) return;
        rp.started = true;
        rp.plan = ProbePlan{encoder_program, ctx, std::move(hold_off)};
    }
    write_log_line("encoder probe: started ahead of the first recording");
    adopt_kept_passes(encoder_program);
    drive_ahead(rp);
}

namespace encoder_probe_testing {
void forget() {
    ChoiceProbe& rp = choice_probe();
    std::lock_guard lock(rp.mu);
    if (rp.in_hand) rp.in_hand->drop();
    rp.in_hand.reset();
    rp.started = false;
    rp.taken_over = false;
    rp.next = 0;
    rp.plan = {};
    AdoptedPrograms& a = adopted_programs();
    std::lock_guard adopted(a.mu);
    a.programs.clear();
}
}  // namespace encoder_probe_testing

}  // namespace vantle
