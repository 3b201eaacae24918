#include "encoder/select.h"

#include <fmt/format.h>

#include "encoder/encoder_lists.h"
#include "encoder/ffmpeg.h"
#include "encoder/openh264.h"
#include "encoder/program_encoders.h"
#include "encoder/videotoolbox.h"
#include "core/log.h"

namespace vantle {
namespace {

using std::chrono::milliseconds;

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

Result<std::unique_ptr<FfmpegEncoder>> try_candidate(const std::filesystem::path& program, FfmpegCodec codec,
                                                     std::uint32_t fps, std::uint32_t w, std::uint32_t h,
                                                     std::uint32_t kbps, const EncoderSelectionContext& ctx) {
    const auto& clock = *ctx.clock;
    VANTLE_ASSIGN_OR_RETURN(auto enc, start_and_check(program, codec, fps, w, h, kbps, ctx));
    settle_stderr(*enc, clock);
    if (auto fatal = enc->fatal_stderr_line()) return Err("ffmpeg rejected encoder during startup: " + *fatal);
    const std::string codec_name(ffmpeg_codec_name(codec));
    if (encoder_probed(codec_name)) return enc;

    // First-frame probe: three all-zero pictures must bring an access unit, or at least
    // no sign of failure within 3 seconds.
    if (enc->stdin_closed()) return Err("ffmpeg stdin closed");
    for (int i = 0; i < 3; ++i) {
        if (!enc->write_probe_picture().ok()) {
            clock.sleep_for(milliseconds(100));
            settle_stderr(*enc, clock);
            return Err("ffmpeg refused its first frame: " + enc->last_stderr_line());
        }
    }
    const auto deadline = clock.now() + std::chrono::seconds(3);
    while (true) {
        if (enc->take_over() > 0) break;
        if (auto fatal = enc->fatal_stderr_line()) return Err("ffmpeg rejected encoder on its first frame: " + *fatal);
        auto exited = enc->child_exited();
        if (enc->output_ended() || !exited.ok() || *exited) {
            clock.sleep_for(milliseconds(100));
            settle_stderr(*enc, clock);
            // A fatal line it wrote before it ended names the failure better than the end.
            if (auto fatal = enc->fatal_stderr_line())
                return Err("ffmpeg rejected encoder on its first frame: " + *fatal);
            return Err("ffmpeg exited on its first frame: " + enc->last_stderr_line());
        }
        if (clock.now() >= deadline) break;
        clock.sleep_for(milliseconds(20));
    }
    // Passed: the probe child has eaten the test pictures, so a fresh child records.
    enc->stop();
    enc.reset();
    add_probed_encoder(codec_name);
    return start_and_check(program, codec, fps, w, h, kbps, ctx);
}

}  // namespace

Result<std::unique_ptr<VideoEncoder>> select_video_encoder(std::uint32_t fps, std::uint32_t width,
                                                           std::uint32_t height, std::uint32_t bitrate_kbps,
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
    for (FfmpegCodec codec : {FfmpegCodec::H264VideoToolbox, FfmpegCodec::Libx264}) {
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
        auto enc = try_candidate(encoder_program, codec, fps, width, height, bitrate_kbps, ctx);
        if (enc.ok()) {
            write_log_line(fmt::format("encoder: selected ffmpeg/{} at {} kbps", codec_name, bitrate_kbps));
            return std::unique_ptr<VideoEncoder>(std::move(enc).value());
        }
        write_log_line(fmt::format("encoder: ffmpeg/{} unavailable: {}", codec_name, enc.error()));
    }
    write_log_line("encoder: falling back to openh264 software");
    return create_openh264_encoder(fps, width, height, bitrate_kbps);
}

}  // namespace vantle
