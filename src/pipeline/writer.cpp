#include "pipeline/writer.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/child_job.h"
#include "core/log.h"
#include "pipeline/neighbours.h"
#include "pipeline/passing_files.h"
#include "util/atomic_file.h"
#include "util/text.h"
#include "util/threads.h"
#include "util/fd_io.h"
#include "util/saturating.h"

namespace vantle {

namespace fs = std::filesystem;

std::optional<DiskErrorKind> disk_error_kind_of_errno(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
        case EROFS:
            return DiskErrorKind::Refused;
        case ENOSPC:
        case EDQUOT:
            return DiskErrorKind::Full;
        default:
            return std::nullopt;
    }
}

DiskErrorKind classify_disk_error_text(std::string_view text) {
    const std::string t = text::ascii_lower(text);
    auto has = [&](std::string_view s) { return t.find(s) != std::string::npos; };
    // Error numbers as the system texts carry them: "(os error 13)".
    const std::string refused_numbers[] = {fmt::format("(os error {})", EACCES), fmt::format("(os error {})", EPERM),
                                           fmt::format("(os error {})", EROFS)};
    const std::string full_numbers[] = {fmt::format("(os error {})", ENOSPC), fmt::format("(os error {})", EDQUOT)};
    for (const auto& n : refused_numbers)
        if (has(n)) return DiskErrorKind::Refused;
    if (has("permission denied") || has("access is denied") || has("operation not permitted") ||
        has("read-only file system"))
        return DiskErrorKind::Refused;
    for (const auto& n : full_numbers)
        if (has(n)) return DiskErrorKind::Full;
    if (has("no space left") || has("disk quota exceeded") || has("not enough space") || has("disk is full"))
        return DiskErrorKind::Full;
    return DiskErrorKind::Other;
}

SaveErrorDescription describe_save_error(const WriteError& e) {
    SaveErrorDescription d;
    d.message = e.message;
    if (e.read_back)
        d.kind = DiskErrorKind::Unreadable;
    else if (auto k = e.os_error ? disk_error_kind_of_errno(e.os_error) : std::nullopt)
        d.kind = *k;
    else
        d.kind = classify_disk_error_text(e.message);
    return d;
}

fs::path clip_video_path(const fs::path& folder, const std::string& stem) {
    return folder / (stem + "__video.mp4");
}

namespace {

// Size of a regular file; none when it is missing or not a regular file.
std::optional<std::uint64_t> regular_file_size(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

bool rename_quietly(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return !ec;
}

fs::path absolute_path(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a;
}


}  // namespace

Status encoder_run_status(const ChildExit& status, const std::string& err_bytes) {
    const std::string err(text::trim(text::lossy_utf8(err_bytes)));
    if (!status.success()) {
        if (err.empty()) return Err(fmt::format("ffmpeg failed ({})", status.describe()));
        return Err("ffmpeg: " + err);
    }
    const std::string lower = text::ascii_lower(err);
    if (lower.find("error writing trailer") != std::string::npos ||
        lower.find("error closing file") != std::string::npos || classify_disk_error_text(err) == DiskErrorKind::Full)
        return Err("ffmpeg: " + err);
    return Ok();
}

std::optional<std::string> clip_flaw(const fs::path& path, std::uint64_t length_ms) {
    const std::optional<double> secs = save_neighbours()->read_mp4_duration_secs(path);
    if (!secs) return std::string("the clip came out unreadable");
    // The tracks of a good clip end within a frame or a sound block of each other, and a
    // pause in the capture lies inside its frames' durations, so a whole clip holds its
    // length to a few tens of milliseconds. A write cut short loses seconds: a clip that
    // lacks a quarter of its length, and a second at least, is not the clip asked for.
    const auto held = static_cast<std::uint64_t>(std::llround(*secs * 1000.0));
    const std::uint64_t allowed = std::max<std::uint64_t>(1000, length_ms / 4);
    if (held < length_ms && length_ms - held > allowed)
        return fmt::format("the clip came out with {:.1f} s of its {:.1f} s", *secs,
                           static_cast<double>(length_ms) / 1000.0);
    return std::nullopt;
}

Status faststart_remux(const std::string& encoder_path, const fs::path& input, const fs::path& output,
                       const std::optional<std::string>& game) {
    if (!program_file_exists(encoder_path)) return Err("ffmpeg not found");
    ChildCommand cmd{fs::path(encoder_path)};
    cmd.args({"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", absolute_path(input).string(), "-c",
              "copy", "-map", "0", "-metadata", "description=vantle_game:" + game.value_or(""), "-movflags",
              "+faststart", absolute_path(output).string()});
    clean_child_env(cmd);
    auto out = cmd.guarded().output();
    if (!out.ok()) {
        if (!program_file_exists(encoder_path)) return Err("ffmpeg not found");
        return Err(out.error());
    }
    return encoder_run_status(out->status, out->err);
}


std::optional<std::string> finish_video_only(bool encoder_present, const std::string& encoder_path,
                                             const std::optional<std::string>& game, const fs::path& video,
                                             const fs::path& final_path, const fs::path& temp,
                                             std::uint64_t length_ms) {
    std::optional<std::string> trouble;
    if (encoder_present) {
        Status s = faststart_remux(encoder_path, video, temp, game);
        if (s.ok())
            if (auto bad = clip_flaw(temp, length_ms)) s = Err(*bad);
        if (s.ok() && rename_quietly(temp, final_path)) {
            remove_quietly(video);
            return std::nullopt;
        }
        if (!s.ok()) {
            write_stderr_line("faststart repackage failed, keeping moov-at-end clip: " + s.error());
            trouble = s.error();
        }
        remove_quietly(temp);
    }
    rename_quietly(video, final_path);
    return trouble;
}

fs::path clip_temp_path(const fs::path& folder, const std::string& stem) { return folder / (stem + "__tmp.mp4"); }

RemuxOutcome faststart_stream(const std::string& encoder_path, std::span<const BufferedFrame> frames,
                              const Mp4VideoTrack& track, const fs::path& output,
                              const std::optional<std::string>& game) {
    RemuxOutcome r;
    if (!program_file_exists(encoder_path)) {
        r.program = Err("ffmpeg not found");
        return r;
    }
    ChildCommand cmd{fs::path(encoder_path)};
    cmd.args({"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "mp4", "-i", "pipe:0", "-c", "copy",
              "-map", "0", "-metadata", "description=vantle_game:" + game.value_or(""), "-movflags", "+faststart",
              absolute_path(output).string()});
    clean_child_env(cmd);
    cmd.set_stdin(ChildStdio::piped()).set_stdout(ChildStdio::piped()).set_stderr(ChildStdio::piped());
    auto child = cmd.guarded().spawn();
    if (!child.ok()) {
        r.program = Err(program_file_exists(encoder_path) ? child.error() : std::string("ffmpeg not found"));
        return r;
    }
    OwnedFd input(child->stdin_pipe().release());
    (void)::fcntl(input.get(), F_SETPIPE_SZ, 1 << 20);

    // The frames go in on a thread of their own while the program's output is read here.
    std::optional<WriteError> fed;
    auto feeder = spawn_named_thread("", [&] {
        // A write to a program that stopped reading must fail, not end the process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        auto s = mp4_stream_faststart(frames, track, input.get());
        if (!s.ok()) fed = s.error();
        input.reset();
        const timespec now{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &now) > 0) {
        }
    });
    if (!feeder.ok()) {
        input.reset();
        (void)child->kill(SIGKILL);
        (void)child->wait();
        r.program = Err(feeder.error());
        return r;
    }
    std::string out, err;
    (void)drain_child_output(*child, out, err);
    feeder->join();
    auto status = child->wait();
    if (fed && fed->os_error != EPIPE) {
        r.ours = fed;
        return r;
    }
    if (!status.ok())
        r.program = Err(status.error());
    else if (auto s = encoder_run_status(*status, err); !s.ok())
        r.program = s;
    else if (fed)
        r.program = Err("ffmpeg: stopped reading the clip before its end");
    return r;
}

ClipWriteResult clip_save_from_long_buffer(ClipWriteRequest req, std::optional<std::span<const BufferedFrame>> borrowed) {
    const bool encoder_present = program_file_exists(req.encoder_path);
    const fs::path video = clip_video_path(req.clip_folder, req.stem);
    const fs::path packed = req.clip_folder / (req.stem + "__faststart.mp4");
    // What a save cut short would leave beside the clip; the next start removes it then.
    const PassingFiles passing({video, clip_temp_path(req.clip_folder, req.stem), packed});
    const std::span<const BufferedFrame> frames = borrowed ? *borrowed : std::span<const BufferedFrame>(req.frames);
    const Mp4VideoTrack track{req.sps, req.pps, req.fps, static_cast<std::uint16_t>(req.width),
                              static_cast<std::uint16_t>(req.height)};
    // The length a finished clip must hold: the one asked for, or the picture's when
    // that is shorter (the sound is cut to the picture).
    std::uint64_t picture_ticks = 0;
    for (const auto& f : frames) picture_ticks = sat_add(picture_ticks, mp4_sample_ticks(f.duration_ms, req.fps));
    const std::uint64_t length_ms = std::min(req.length_ms, picture_ticks / 90);
    auto fail = [&](const WriteError& e) {
        const SaveErrorDescription d = describe_save_error(e);
        return ClipWriteResult{false, std::nullopt, d.message, d.kind};
    };
    // The encoder program's last failure: when no whole clip remains, it says why (a
    // full drive, most often).
    std::optional<std::string> trouble;

    std::optional<std::string> warning;
    bool placed = false;
    if (req.audio && req.audio->any()) {
        // With sound: the video-only MP4 first, then the mux joins it with the sound
        // into a temporary name that is renamed to the clip's.
        if (auto w = mp4_write_frames(frames, req.sps, req.pps, req.fps, track.width, track.height, video);
            !w.ok()) {
            remove_quietly(video);
            return fail(w.error());
        }
        const fs::path muxed = clip_temp_path(req.clip_folder, req.stem);
        Result<bool> m = clip_audio_mux(req.encoder_path, video, *req.audio, req.length_ms, req.end_ms, req.stem,
                                        muxed, req.game, req.audio_normalization_enabled);
        if (m.ok() && *m)
            if (auto bad = clip_flaw(muxed, length_ms)) m = Err(*bad);
        if (m.ok() && *m) {
            std::error_code ec;
            fs::rename(muxed, req.final_path, ec);
            if (ec) m = Err(fmt::format("rename {}: {}", muxed.string(), errno_text(ec.value())));
        }
        if (m.ok() && *m) {
            remove_quietly(video);
        } else {
            if (!m.ok()) {
                write_log_line("save: audio mux failed, keeping the video without sound: " + m.error());
                warning = sound_mux_warning(m.error());
                trouble = m.error();
            }
            remove_quietly(muxed);
            if (auto t = finish_video_only(encoder_present, req.encoder_path, req.game, video, req.final_path,
                                           clip_temp_path(req.clip_folder, req.stem), length_ms))
                trouble = t;
        }
        placed = true;
    }
    // The clip has no sound tracks. With the encoder program, the frames stream
    // straight into it (index in front), and it writes the clip with the game's name
    // under a temporary name; the frames touch the drive once.
    if (!placed && encoder_present) {
        RemuxOutcome r = faststart_stream(req.encoder_path, frames, track, packed, req.game);
        if (r.ours) {
            remove_quietly(packed);
            return fail(*r.ours);
        }
        if (r.program.ok())
            if (auto bad = clip_flaw(packed, length_ms)) r.program = Err(*bad);
        if (r.program.ok()) {
            placed = rename_quietly(packed, req.final_path);
        } else {
            write_stderr_line("video-only repackage failed, keeping moov-at-end clip: " + r.program.error());
        }
        if (!placed) remove_quietly(packed);
    }
    if (!placed) {
        // Without the encoder program (or when it failed) the video as written is the clip.
        if (auto w = mp4_write_frames(frames, req.sps, req.pps, req.fps, track.width, track.height, video);
            !w.ok()) {
            remove_quietly(video);
            return fail(w.error());
        }
        rename_quietly(video, req.final_path);
    }

    // Promotion: the video file stands in for a missing or empty clip.
    const auto final_size = regular_file_size(req.final_path);
    const auto video_size = regular_file_size(video);
    if (video != req.final_path && (!final_size || *final_size == 0) && video_size && *video_size > 0) {
        remove_quietly(req.final_path);
        std::error_code ec;
        fs::rename(video, req.final_path, ec);
        if (ec) write_log_line(fmt::format("save: could not promote {}: {}", video.string(), ec.message()));
    }

    if (auto size = regular_file_size(req.final_path); size && *size > 0) {
        const std::optional<std::string> bad = clip_flaw(req.final_path, length_ms);
        if (!bad) return ClipWriteResult{true, warning, {}, DiskErrorKind::Other};
        // A file that cannot be played is no clip: it goes, and the save fails.
        write_log_line(fmt::format("save: {}, removed: {}", *bad, req.final_path.string()));
        remove_quietly(req.final_path);
        const std::string text = trouble.value_or(*bad);
        return ClipWriteResult{false, std::nullopt, text, classify_disk_error_text(text)};
    }
    write_log_line("save: output missing or empty at " + req.final_path.string());
    remove_quietly(req.final_path);
    // The clip had pictures to write: how the game shows them is not the cause.
    return ClipWriteResult{false, std::nullopt, "Couldn't save: the clip came out empty. Try again in a few seconds.",
                           DiskErrorKind::Other};
}

}  // namespace vantle
