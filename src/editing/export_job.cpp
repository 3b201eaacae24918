/*
 * Turns a clip and its edits into an ffmpeg command, runs it and checks what came out.
 * run_export_job settles the picture, sound, timing and size decisions first and stores them in a
 * PassPlan; encoder_arguments turns the plan into a command line, and run_encoder_pass runs it and
 * probes the output. When a byte budget is set and the first result exceeds it, a second pass
 * follows at a lower bitrate. Cancelling works through an atomic flag that a process-wide slot
 * shares with the job, while progress goes to a thread-local callback. The registration therefore
 * has to be made before the job starts, on the thread that runs it.
 */
#include "editing/export_job.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/child_job.h"
#include "core/folders.h"
#include "core/log.h"
#include "editing/export_face.h"
#include "image/png.h"
#include "library/cam_meta.h"
#include "mp4/probes.h"
#include "platform/platform.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"

namespace vantle::editing {

namespace fs = std::filesystem;
using json::Json;

// ---- Cancel slot and progress ---------------------------------------------------------

namespace {

// The mutex guards the shared pointer, not the boolean behind it, which is atomic and is polled by
// the encoder loop without a lock.
struct CancelSlot {
    std::mutex mu;
    CancelFlag flag;
};

CancelSlot& cancel_slot() {
    static CancelSlot slot;
    return slot;
}

// Per thread, so a callback installed on one thread is never called for an export that runs on
// another.
thread_local ExportProgressFn t_progress;

constexpr const char* kFfmpegMissing = "ffmpeg not found. Install ffmpeg to export trimmed clips.";
constexpr const char* kCancelled = "Export cancelled.";
// Limit on the error text kept in memory. Output past it is still read from the pipe, then
// dropped.
constexpr std::size_t kMaxStderrBytes = 64 * 1024;
constexpr auto kFaceDeadline = std::chrono::seconds(8);

}  // namespace

// A new registration replaces the one in the slot. The earlier job keeps its own flag, but
// cancel_export_signal can no longer reach it.
CancelFlag register_export_cancel() {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(cancel_slot().mu);
    cancel_slot().flag = flag;
    return flag;
}

// Has to run on the thread that installed the callback, because the first line clears the calling
// thread's copy.
void unregister_export_cancel(const CancelFlag& flag) {
    t_progress = nullptr;
    std::lock_guard lock(cancel_slot().mu);
    // Clears the slot only while it still holds this flag; otherwise a job that ends late would
    // take away the cancel flag of a newer one.
    if (cancel_slot().flag == flag) cancel_slot().flag.reset();
}

// Copies the pointer under the lock and sets the flag outside it; the copy keeps the flag alive if
// the job unregisters in between. True means that a job was registered, not that it has stopped:
// the encoder loop notices the flag later.
bool cancel_export_signal() {
    CancelFlag flag;
    {
        std::lock_guard lock(cancel_slot().mu);
        flag = cancel_slot().flag;
    }
    if (!flag) return false;
    flag->store(true);
    return true;
}

void install_export_progress(ExportProgressFn fn) { t_progress = std::move(fn); }

void emit_export_progress(double pct) {
    if (t_progress) t_progress(pct);
}

ExportProgressFn export_progress_events(SinkHandle sink, std::string path) {
    return [sink = std::move(sink), path = std::move(path)](double pct) {
        if (!sink) return;
        // JSON has no form for NaN or infinity, so a non-finite value is sent as a default Json
        // instead of a number.
        Json payload{{"path", path}, {"pct", std::isfinite(pct) ? Json(pct) : Json()}};
        (void)sink->emit("export-progress", payload);
    };
}

ExportRegistration::ExportRegistration(ExportProgressFn progress) : flag_(register_export_cancel()) {
    install_export_progress(std::move(progress));
}

ExportRegistration::~ExportRegistration() { release(); }

// Also called by the destructor, so after an early release it runs twice. The second call finds a
// slot that no longer holds flag_ and leaves it alone.
void ExportRegistration::release() { unregister_export_cancel(flag_); }

// ---- Small decisions -------------------------------------------------------------------

Result<PixelRect> crop_to_pixels(const ExportCrop& crop, std::uint32_t width, std::uint32_t height) {
    // Sizes are settled before origins, because each origin is limited by the space its size
    // leaves. Everything is rounded to even numbers, as 4:2:0 video stores colour at half
    // resolution.
    if (width < 16 || height < 16) return Err("This clip's picture is too small to crop.");
    auto side = [](double frac, std::uint32_t full) -> std::uint32_t {
        // Halving, rounding and doubling gives the nearest even number. A fraction of 0.333 of
        // 1920 is 639.36, half is 319.68, which rounds to 320 and gives 640.
        const double half = std::max(frac * full, 0.0) / 2.0;
        const std::int64_t r = 2 * round_half_away(half);
        return std::min<std::uint32_t>(even(full), static_cast<std::uint32_t>(std::max<std::int64_t>(r, 0)));
    };
    const std::uint32_t w = side(crop.w, width);
    const std::uint32_t h = side(crop.h, height);
    if (w < 16 || h < 16) return Err("The crop is too small. Make it at least 16 pixels on each side.");
    auto origin = [](double frac, std::uint32_t full, std::uint32_t size) -> std::uint32_t {
        const std::int64_t r = 2 * round_half_away(std::max(frac * full, 0.0) / 2.0);
        // Slides a crop that would stick out back into the picture. With width 1920, size 640 and
        // a fraction of 0.9, the origin 1728 becomes 1280. The subtraction cannot wrap, since side
        // never returns more than the full length.
        return std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max<std::int64_t>(r, 0)), even(full - size));
    };
    return PixelRect{origin(crop.x, width, w), origin(crop.y, height, h), w, h};
}

// Returns sorted ranges that neither overlap nor touch, inside lo..hi. Reversed pairs are swapped
// and non-finite ones dropped. With lo 10 and hi 20, the cuts (8,12), (15,11) and (19.95,30)
// become (10,12), (11,15) and (19.95,20); the last is shorter than 0.1 s and goes, and the others
// merge into (10,15).
std::vector<std::pair<double, double>> normalize_cuts(const std::vector<std::pair<double, double>>& cuts, double lo,
                                                      double hi) {
    std::vector<std::pair<double, double>> kept;
    for (const auto& [s, e] : cuts) {
        if (!std::isfinite(s) || !std::isfinite(e)) continue;
        const double a = std::max(std::min(s, e), lo);
        const double b = std::min(std::max(s, e), hi);
        // Measured after clamping, so a long cut that barely reaches into the range is dropped
        // too.
        if (b - a >= 0.1) kept.emplace_back(a, b);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::pair<double, double>> merged;
    for (const auto& r : kept) {
        // Sorting by start means that comparing with the last merged range is enough. The larger
        // end is kept because a range can lie wholly inside the one before it.
        if (!merged.empty() && r.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    return merged;
}

// Decimal megabytes, with a digit after the point only when it matters: 25,000,000 gives "25",
// 10,040,000 gives "10" and 8,500,000 gives "8.5".
std::string budget_megabytes_text(std::uint64_t max_bytes) {
    const double mb = static_cast<double>(max_bytes) / 1'000'000.0;
    if (std::abs(mb - std::round(mb)) <= 0.05) return fmt::format("{}", static_cast<std::int64_t>(std::round(mb)));
    return fmt::format("{:.1f}", mb);
}

// ---- The encoder pass --------------------------------------------------------------------

namespace {

// What the job decided, handed to the pass.
struct PassPlan {
    std::string encoder;
    std::string source;
    std::string output;
    double start = 0;
    // Length of the finished clip, after cuts and speed. It limits the output and is the base for
    // the progress fraction.
    double out_seconds = 0;
    bool copy_video = false;
    bool audio_filter = false;
    bool drop_muted = false;
    bool separate_at_level = false;
    // Indexes of source audio tracks. track_volumes runs parallel to this list, while labels has
    // one entry per source track and is looked up by the index stored here.
    std::vector<std::uint32_t> kept_tracks;
    std::vector<float> track_volumes;
    std::vector<std::string> labels;
    // Cuts in seconds from the trim start, because seeking the input makes that point time zero
    // for the filters.
    CutList cuts_rel;
    float speed_eff = 1;
    bool speed_changed = false;
    std::vector<std::string> audio_args;
    std::string audio_bitrate = "192k";
    // Path of the chapters file. When set it is always input 1, ahead of extra_inputs.
    std::optional<std::string> chapters;
    std::vector<std::vector<std::string>> extra_inputs;  // vertical layout and layers, in input order
    std::optional<std::string> graph;                   // the picture graph, ending in [vout]
    std::string game_tag;
    bool is_mp4 = true;
    CancelFlag cancel;
};

// The same 0.001 tolerance decides elsewhere whether a volume differs from 1.
bool muted(float v) { return std::abs(v) < 0.001f; }

// Order matters here: ffmpeg applies an option to the next file named, and inputs are numbered in
// the order given. Input 0 is the clip, then the chapters if there are any, then extra_inputs.
// run_export_job counts the same way when it writes input numbers into the graph.
std::vector<std::string> encoder_arguments(const PassPlan& p, const std::vector<std::string>& video_args) {
    // The progress lines go to stdout, where the poll loop reads them, and stderr carries just
    // errors, so its text can be shown as the failure message. Placing -ss before -i seeks in the
    // input.
    std::vector<std::string> a{"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-progress", "pipe:1",
                               "-nostats", "-ss", fmt::format("{:.3f}", p.start), "-i", p.source};
    if (p.chapters) a.insert(a.end(), {"-i", *p.chapters});
    for (const auto& group : p.extra_inputs) a.insert(a.end(), group.begin(), group.end());
    const std::string timing = timing_chain(p.cuts_rel, p.speed_eff, p.speed_changed);
    const std::string tempo = p.speed_changed ? tempo_chain(p.speed_eff) : std::string();
    const std::string select = p.cuts_rel.empty() ? std::string() : audio_select_text(p.cuts_rel);
    auto add = [&](std::initializer_list<std::string> more) { a.insert(a.end(), more.begin(), more.end()); };
    auto video_codec = [&] {
        if (p.copy_video) add({"-c:v", "copy"});
        else a.insert(a.end(), video_args.begin(), video_args.end());
    };
    std::string video_label = "0:v:0";
    std::string picture;  // the picture graph with its timing chain
    if (p.graph) {
        picture = *p.graph;
        video_label = "[vout]";
        if (!timing.empty()) {
            // ffmpeg refuses -vf on a stream that comes out of -filter_complex, so the timing
            // chain is attached to the graph itself and the mapped label moves from [vout] to
            // [vspd].
            picture += fmt::format(";[vout]{}[vspd]", timing);
            video_label = "[vspd]";
        }
    }
    std::vector<std::string> stream_labels;
    // The cut filter runs before the tempo chain: cuts are clip times, and after the
    // tempo change the sound's times are no longer the clip's.
    auto sound_chain = [&](float volume) {
        std::string s = fmt::format("volume={:.4f}", volume);
        if (!select.empty()) s += "," + select;
        if (!tempo.empty()) s += "," + tempo;
        return s;
    };
    // One track needs no mixing, so a plain -af does and the output has a single sound track under
    // its source label.
    if (p.audio_filter && p.kept_tracks.size() == 1) {
        video_codec();
        if (p.graph) add({"-filter_complex", picture});
        else if (!timing.empty()) add({"-vf", timing});
        add({"-map", video_label, "-map", fmt::format("0:a:{}", p.kept_tracks[0]), "-af",
             sound_chain(p.track_volumes[0]), "-c:a", "aac", "-b:a", p.audio_bitrate});
        stream_labels.push_back(p.labels.at(p.kept_tracks[0]));
    } else if (p.audio_filter) {
        // Builds a chain per track and then the mix. Tracks 1 and 2 give
        // "[0:a:1]...[t0];[0:a:2]...[t1];[t0][t1]amix=inputs=2...[mix]".
        std::string mix;
        for (std::size_t i = 0; i < p.kept_tracks.size(); ++i) {
            // Brings the tracks to one sample rate and a start at zero, so that they line up in
            // the mix even when one begins late.
            std::string chain = fmt::format("[0:a:{}]aresample=48000:async=1:first_pts=0,volume={:.4f}", p.kept_tracks[i],
                                            p.track_volumes[i]);
            if (!select.empty()) chain += "," + select;
            if (!tempo.empty()) chain += "," + tempo;
            mix += chain + fmt::format("[t{}];", i);
        }
        for (std::size_t i = 0; i < p.kept_tracks.size(); ++i) mix += fmt::format("[t{}]", i);
        // With normalize=0 amix adds the tracks at the volumes set above; its default would turn
        // each one down according to the number of inputs.
        mix += fmt::format("amix=inputs={}:duration=longest:dropout_transition=0:normalize=0[mix]", p.kept_tracks.size());
        if (p.graph) mix += ";" + picture;
        add({"-filter_complex", mix});
        // Allowed beside -filter_complex here because the video is mapped straight from input 0
        // and not from the graph.
        if (!p.graph && !timing.empty()) add({"-vf", timing});
        add({"-map", video_label, "-map", "[mix]"});
        stream_labels.emplace_back("Main");
        // After the mix the single tracks follow as streams of their own, unless there are cuts;
        // then Main is the sole sound track. The separate_tracks count in run_export_job follows
        // the same rules and has to change together with this loop.
        if (p.cuts_rel.empty()) {
            for (std::size_t i = 0; i < p.kept_tracks.size(); ++i) {
                if (p.drop_muted && muted(p.track_volumes[i])) continue;
                add({"-map", fmt::format("0:a:{}", p.kept_tracks[i])});
                std::string chain;
                // Without separate_at_level the single tracks keep their recorded level, and the
                // chosen volumes affect just the mix.
                if (p.separate_at_level && std::abs(p.track_volumes[i] - 1.0f) >= 0.001f)
                    chain = fmt::format("volume={:.4f}", p.track_volumes[i]);
                if (!tempo.empty()) chain += (chain.empty() ? "" : ",") + tempo;
                // The number of labels so far is the output index of the track just mapped: Main
                // is 0, so the first separate track is 1. The filter has to be added before its
                // label is pushed.
                if (!chain.empty()) add({fmt::format("-filter:a:{}", stream_labels.size()), chain});
                stream_labels.push_back(p.labels.at(p.kept_tracks[i]));
            }
        }
        video_codec();
        add({"-c:a", "aac", "-b:a", p.audio_bitrate});
    } else if (!p.graph) {
        if (p.copy_video) {
            add({"-c", "copy"});
        } else {
            if (!timing.empty()) add({"-vf", timing});
            a.insert(a.end(), video_args.begin(), video_args.end());
            a.insert(a.end(), p.audio_args.begin(), p.audio_args.end());
        }
        // Maps the streams of the clip in source order, which is why the full label list fits the
        // output.
        add({"-map", "0"});
        stream_labels = p.labels;
    } else {
        add({"-filter_complex", picture});
        a.insert(a.end(), video_args.begin(), video_args.end());
        a.insert(a.end(), p.audio_args.begin(), p.audio_args.end());
        // The question mark makes the sound optional, so a clip without an audio track does not
        // fail.
        add({"-map", video_label, "-map", "0:a?"});
        stream_labels = p.labels;
    }
    // Labels are matched by output position, so the branches above must push them in the same
    // order as their -map options.
    for (std::size_t s = 0; s < stream_labels.size(); ++s) {
        add({fmt::format("-metadata:s:a:{}", s), "title=" + stream_labels[s]});
        add({fmt::format("-metadata:s:a:{}", s), "handler_name=" + stream_labels[s]});
    }
    if (p.is_mp4) add({"-metadata", "description=vantle_game:" + p.game_tag});
    // Refers to the chapters file by its input number, which is why that file comes directly after
    // the clip.
    if (p.chapters) add({"-map_chapters", "1"});
    // Copied or separately filtered streams can start at slightly different or negative times;
    // this shifts them so that the output begins at zero.
    if (p.copy_video || p.audio_filter) add({"-avoid_negative_ts", "make_zero"});
    // As an output option, -t counts finished seconds, after cuts and speed. The faststart flag
    // moves the MP4 index to the front, so playback can begin before the whole file is loaded.
    add({"-t", fmt::format("{:.3f}", p.out_seconds), "-movflags", "+faststart", p.output});
    return a;
}

void remove_output(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// stat does not search PATH, so the encoder must be given as a path. Errors other than a missing
// file are left for the spawn to report.
bool program_missing(const std::string& program) {
    struct stat st {};
    return ::stat(program.c_str(), &st) != 0 && errno == ENOENT;
}

// Runs one encoder command, reading its progress; a failed or cancelled run deletes the
// output (without its index it would show up as a broken clip).
Status spawn_encoder_with_progress(const PassPlan& p, const std::vector<std::string>& video_args) {
    if (program_missing(p.encoder)) return Err(kFfmpegMissing);
    ChildCommand cmd(p.encoder);
    clean_child_env(cmd);
    cmd.args(encoder_arguments(p, video_args));
    cmd.set_stdin(ChildStdio::null()).set_stdout(ChildStdio::piped()).set_stderr(ChildStdio::piped());
    auto started = cmd.guarded().spawn();
    if (!started.ok()) {
        // The program can vanish between the check above and the spawn. The error arrives as text,
        // so it is compared with the text for ENOENT.
        if (started.error() == errno_text(ENOENT)) return Err(kFfmpegMissing);
        return Err("ffmpeg: " + started.error());
    }
    Child child = std::move(started).value();
    OwnedFd err_fd = std::move(child.stderr_pipe());
    OwnedFd out_fd = std::move(child.stdout_pipe());
    std::string err_text;
    // stderr needs its own reader: if its pipe filled up while this thread waits on stdout, ffmpeg
    // would block and neither side would move. err_text belongs to this thread until the join
    // below.
    std::thread err_reader([&err_text, fd = err_fd.get()] {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                if (err_text.size() < kMaxStderrBytes)
                    err_text.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kMaxStderrBytes - err_text.size()));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
    });
    bool cancelled = false;
    // Below zero until something has been sent, so the first valid position is reported even when
    // it is 0.
    double last_sent = -1;
    std::string pending;
    char buf[4096];
    auto handle_line = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Both prefixes are 12 characters long, hence the substr below. Despite its name, ffmpeg's
        // out_time_ms also counts microseconds, so the two are treated alike.
        if (line.size() <= 11 || !(line.starts_with("out_time_us=") || line.starts_with("out_time_ms="))) return;
        const std::string_view digits = line.substr(12);
        char* end = nullptr;
        const std::string number(digits);
        const long long us = std::strtoll(number.c_str(), &end, 10);
        // Skips values that are not plain numbers, such as the N/A ffmpeg prints before it has a
        // position.
        if (end == number.c_str() || *end != '\0' || us < 0) return;
        // With 20 output seconds, a position of 5,000,000 gives 0.25. The cap covers a last frame
        // that ends just past the planned length.
        const double pct =
            p.out_seconds > 0 ? std::min(static_cast<double>(us) / 1'000'000.0 / p.out_seconds, 1.0) : 0.0;
        // Sends steps of at least one percent, which keeps the callback to about a hundred calls
        // and never lets the bar move back.
        if (pct >= last_sent + 0.01 || last_sent < 0) {
            last_sent = pct;
            emit_export_progress(pct);
        }
    };
    for (;;) {
        if (p.cancel && p.cancel->load()) {
            cancelled = true;
            break;
        }
        pollfd pfd{out_fd.get(), POLLIN, 0};
        // The 200 ms timeout brings the loop back to the cancel check even while ffmpeg prints
        // nothing.
        const int ready = ::poll(&pfd, 1, 200);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;
        const ssize_t n = ::read(out_fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero means ffmpeg has closed stdout, the normal end of the loop. Whether it succeeded is
        // decided by the exit status below.
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t at;
        // A read can end in the middle of a line; the rest stays in pending until its newline
        // arrives.
        while ((at = pending.find('\n')) != std::string::npos) {
            if (p.cancel && p.cancel->load()) {
                cancelled = true;
                break;
            }
            handle_line(std::string_view(pending).substr(0, at));
            pending.erase(0, at + 1);
        }
        if (cancelled) break;
    }
    // The order matters: the kill closes ffmpeg's end of the pipes, so the wait returns and the
    // stderr reader reaches its end and can be joined. err_fd must stay open until then, since the
    // reader uses its raw number.
    if (cancelled) (void)child.kill(SIGKILL);
    out_fd.reset();
    auto exit = child.wait();
    err_reader.join();
    // Checked before the exit status, because a killed ffmpeg also counts as failed and would be
    // reported as an error instead of a cancel.
    if (cancelled) {
        remove_output(p.output);
        return Err(kCancelled);
    }
    if (!exit.ok() || !exit->success()) {
        remove_output(p.output);
        std::string trimmed = err_text;
        while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
        std::size_t first = 0;
        while (first < trimmed.size() && std::isspace(static_cast<unsigned char>(trimmed[first]))) ++first;
        trimmed.erase(0, first);
        // ffmpeg's own words are preferred; the exit description is used when it printed nothing
        // but whitespace.
        if (!trimmed.empty()) return Err("ffmpeg: " + trimmed);
        return Err(fmt::format("ffmpeg failed ({})", exit.ok() ? exit->describe() : exit.error()));
    }
    return Ok();
}

// Uses a target bitrate when there is a byte budget and constant quality otherwise. At 2000 kbps
// the arguments are -b:v 2000k, -maxrate 2200k and -bufsize 4000k. A plan that copies the video
// ignores these options.
Status run_encoder_pass(const PassPlan& p, bool bitrate_mode, std::uint32_t kbps) {
    std::vector<std::string> video{"-c:v", "libx264", "-preset", "fast"};
    if (bitrate_mode) {
        // Doubled in 64 bits and then capped, so a large rate cannot wrap round to a small buffer.
        const std::uint64_t bufsize = std::min<std::uint64_t>(2ull * kbps, UINT32_MAX);
        video.insert(video.end(), {"-b:v", fmt::format("{}k", kbps), "-maxrate",
                                   fmt::format("{}k", round_half_away(kbps * 1.1)), "-bufsize",
                                   fmt::format("{}k", bufsize)});
    } else {
        video.insert(video.end(), {"-crf", "20"});
    }
    video.insert(video.end(), {"-pix_fmt", "yuv420p"});
    VANTLE_TRY(spawn_encoder_with_progress(p, video));
    // A zero exit status does not prove that the clip is usable, so the duration is read back, and
    // an unreadable or practically empty file is deleted.
    const auto duration = mp4::read_mp4_duration_secs(p.output);
    if (!duration) {
        remove_output(p.output);
        return Err("Trim produced an unreadable file. Try a slightly different in/out point.");
    }
    if (*duration < 0.01) {
        remove_output(p.output);
        return Err(fmt::format("Trim produced a {:.2f}s clip, likely an ffmpeg seek/mux issue. Try a slightly "
                               "different in/out point or restore audio defaults.",
                               *duration));
    }
    return Ok();
}

// A file of the work folder named "<prefix>-<pid>-<ns><suffix>", removed when it ends.
struct WorkFile {
    // Set after the file has been written, so an empty path means there is nothing to remove.
    // run_export_job holds these objects until it returns, which keeps the files in place for both
    // passes and removes them on every return path.
    std::optional<fs::path> path;
    ~WorkFile() {
        if (path) {
            std::error_code ec;
            fs::remove(*path, ec);
        }
    }
};

// Makes up a path without creating the file; the caller writes it and then hands the path to a
// WorkFile.
Result<fs::path> fresh_work_file(std::string_view prefix, std::string_view suffix) {
    VANTLE_ASSIGN_OR_RETURN(fs::path work, work_dir());
    return work / temp_name(prefix, suffix);
}

// Writes a PNG made in memory to a fresh file of the work folder.
Status write_png_exclusive(const image::Image& picture, const fs::path& path) {
    VANTLE_ASSIGN_OR_RETURN(std::string png, image::encode_png(picture));
    return write_new_file(path, png);
}

std::string stem_or_export(const fs::path& output) {
    const std::string stem = output.stem().string();
    return stem.empty() ? std::string("export") : stem;
}

}  // namespace

// ---- The job ------------------------------------------------------------------------------

Status run_export_job(const ExportJob& job) {
    // A copy, because camera and crop edits that turn out to have no effect are cleared below and
    // later decisions look at what is left.
    ExportEdits edits = job.edits;
    const fs::path source(job.source);

    // Camera.
    const std::optional<CamMeta> cam = read_cam_meta(source);
    const bool vertical = edits.reframe.has_value();
    const ReframeLayout layout = vertical ? edits.reframe->layout : ReframeLayout::Fill;
    const bool cam_layout = vertical && (layout == ReframeLayout::CamTop || layout == ReframeLayout::CamBottom);
    // A layout with a camera panel cannot be made without a camera, so it fails, whereas a plain
    // camera edit is just dropped on the next line.
    if (cam_layout && !cam) return Err("This clip has no camera.");
    if (edits.cam && !cam) edits.cam.reset();

    // Crop.
    const auto picture = mp4::mp4_video_dimensions(source);
    std::optional<PixelRect> crop_px;
    if (edits.crop) {
        if (!picture) return Err("Couldn't read this clip's picture size, so it can't be cropped.");
        VANTLE_ASSIGN_OR_RETURN(PixelRect r, crop_to_pixels(*edits.crop, picture->first, picture->second));
        // A crop that covers the whole frame is no crop. Clearing it keeps stream copy possible.
        if (r == PixelRect{0, 0, picture->first, picture->second}) edits.crop.reset();
        else crop_px = r;
    }

    // Speed.
    float speed_eff = job.speed;
    // Has to come before the clamp, which would let NaN through.
    if (!std::isfinite(speed_eff)) speed_eff = 1.0f;
    speed_eff = std::clamp(speed_eff, 0.25f, 4.0f);
    const bool speed_changed = std::abs(speed_eff - 1.0f) > 0.001f;

    // Sound tracks.
    PassPlan plan;
    plan.encoder = job.encoder;
    plan.source = job.source;
    plan.output = job.output;
    plan.start = job.start;
    plan.cancel = job.cancel;
    plan.drop_muted = job.drop_muted;
    plan.separate_at_level = job.separate_at_level;
    plan.speed_eff = speed_eff;
    plan.speed_changed = speed_changed;
    const std::uint32_t n = mp4::count_audio_tracks(source);
    plan.labels = mp4::audio_track_labels(source, n);
    // Makes sure that each of the n tracks has a label, so indexing by track number below stays in
    // range.
    plan.labels.resize(n, "Audio");
    // An existing Main track is left out: where two or more other tracks remain, the pass mixes a
    // new Main from them, and the old one would double the sound.
    for (std::uint32_t i = 0; i < n; ++i)
        if (plan.labels[i] != "Main") plan.kept_tracks.push_back(i);
    // A clip with nothing but Main tracks still needs its sound retimed when the speed changes, so
    // the first one is kept, at volume 1.
    if (speed_changed && n > 0 && plan.kept_tracks.empty()) plan.kept_tracks.push_back(0);
    for (std::uint32_t k : plan.kept_tracks) {
        const std::string& l = plan.labels[k];
        // A label other than Game, Microphone or Main follows the desktop volume, including the
        // "Audio" filler.
        plan.track_volumes.push_back(l == "Game" ? job.game_volume
                                     : l == "Microphone" ? job.mic_volume
                                     : l == "Main" ? 1.0f
                                                   : job.desktop_volume);
    }
    bool volume_changed = false;
    for (float v : plan.track_volumes) volume_changed = volume_changed || std::abs(v - 1.0f) >= 0.001f;
    plan.audio_filter = (speed_changed || volume_changed) && !plan.kept_tracks.empty();

    // Stream copy only when nothing touches the picture.
    const bool cam_shown = edits.cam && edits.cam->show;
    // Copied video can begin only at a keyframe, so a start later than 0.05 s is encoded again to
    // be exact.
    plan.copy_video = !speed_changed && job.start <= 0.05 && !vertical && !edits.max_bytes && !cam_shown &&
                      edits.texts.empty() && !edits.captions && edits.stickers.empty() && edits.cuts.empty() &&
                      !edits.crop && job.layers.empty();
    // (A picture layer, the watermark or the input overlay, needs the filter graph, and
    // ffmpeg cannot filter a stream it copies.)

    // Cuts.
    const CutList cuts_abs = normalize_cuts(edits.cuts, job.start, job.start + job.length);
    double removed = 0;
    for (const auto& [a, b] : cuts_abs) removed += b - a;
    for (const auto& [a, b] : cuts_abs) plan.cuts_rel.emplace_back(a - job.start, b - job.start);

    // Size budget.
    std::optional<std::uint32_t> height_cap;
    std::uint32_t kbps = 0;
    // Counts the separate tracks that encoder_arguments will map after the mix, so the budget can
    // pay for them.
    const std::size_t separate_tracks = [&] {
        if (!plan.cuts_rel.empty()) return std::size_t{0};
        std::size_t c = 0;
        for (float v : plan.track_volumes)
            if (!(plan.drop_muted && muted(v))) ++c;
        return c;
    }();
    if (edits.max_bytes) {
        const double out = (job.length - removed) / speed_eff;
        // Catches zero, negative, infinite and NaN lengths before the division below.
        if (!std::isnormal(out) || out <= 0) return Err("Invalid trim range.");
        const std::size_t audio_count = !plan.audio_filter          ? n
                                        : plan.kept_tracks.size() == 1 ? 1
                                                                       : 1 + separate_tracks;
        // Bits per second that fit, less 96 kbit/s per sound track, with 8 percent held back. For
        // 25,000,000 bytes, 60 s and two tracks: 184,000,000 / 60 = 3,066,667, minus 192,000,
        // gives about 2874 kbps and no height cap. At 120 s it is about 1341 kbps, which caps the
        // height at 720.
        const double v = (static_cast<double>(*edits.max_bytes) * 8 * 0.92 / out - 96000.0 * audio_count) / 1000.0;
        if (v < 300)
            return Err(fmt::format("This clip is too long to fit in {} MB; shorten it or raise the limit",
                                   budget_megabytes_text(*edits.max_bytes)));
        if (v < 1200) height_cap = 540;
        else if (v < 2500) height_cap = 720;
        kbps = static_cast<std::uint32_t>(std::floor(std::min(v, 40000.0)));
        // Must match the 96000 in the formula above, or the sound would take more than its share.
        plan.audio_bitrate = "96k";
        plan.audio_args = {"-c:a", "aac", "-b:a", "96k"};
    } else {
        plan.audio_args = {"-c:a", "copy"};
    }
    double kept = job.length;
    if (!plan.cuts_rel.empty()) {
        kept = job.length - removed;
        if (kept < 0.1) return Err("Nothing is left of this clip after the cuts.");
        // Filtered sound cannot be copied, so cuts replace the copy arguments. This comes after
        // the budget block because it uses the bitrate set there. No tempo filter is needed: a
        // speed change on a clip with sound sets audio_filter, and that path does not use
        // audio_args.
        plan.audio_args = {"-filter:a", audio_select_text(plan.cuts_rel), "-c:a", "aac", "-b:a", plan.audio_bitrate};
    }
    // For example, 30 s with 3 s cut at double speed gives 13.5 s.
    plan.out_seconds = kept / speed_eff;

    // Chapters.
    WorkFile chapters_file;
    // Chapters are optional: if the text or the file cannot be made, the export goes on without
    // them.
    if (!job.bookmarks.empty()) {
        if (auto text = chapters_text(job.bookmarks, job.start, job.length, plan.cuts_rel, speed_eff,
                                      plan.out_seconds)) {
            if (auto path = fresh_work_file("vantle-chapters", ".txt"); path.ok() && write_new_file(*path, *text).ok()) {
                chapters_file.path = *path;
                plan.chapters = path->string();
            }
        }
    }

    // The camera box (landscape and fill/blur vertical exports).
    const VerticalGeometry vg = vertical_geometry(height_cap);
    std::uint32_t out_w = 0, out_h = 0;
    if (vertical) {
        out_w = vg.width, out_h = vg.height;
    } else if (crop_px) {
        out_w = crop_px->w, out_h = crop_px->h;
    } else if (picture) {
        out_w = picture->first, out_h = picture->second;
    }
    // replace_extension adds the dot itself, so clip.mp4 leads to clip.cam.mp4.
    const fs::path cam_path = fs::path(job.source).replace_extension("cam.mp4");
    // A 16:9 shape is assumed until the camera file or, failing that, its metadata gives a real
    // size.
    std::uint32_t cam_w = 16, cam_h = 9;
    if (cam) {
        if (auto d = mp4::mp4_video_dimensions(cam_path)) cam_w = d->first, cam_h = d->second;
        else if (cam->width && cam->height) cam_w = cam->width, cam_h = cam->height;
    }
    std::vector<ExportOverlay> layers = job.layers;
    WorkFile mask_file;
    // A placement in the edits wins over the one stored with the clip, so an edit that hides the
    // camera is respected.
    const std::optional<CamPlacement> placement = edits.cam ? edits.cam : (cam ? cam->placement : std::nullopt);
    // The layouts with a camera panel are excluded because the camera is already part of their
    // base chain and would appear twice.
    if (placement && placement->show && cam && !cam_layout) {
        if (!vertical && !picture) {
            write_log_line(fmt::format("export: no video dimensions for {} - skipping the camera", job.source));
        } else {
            const CameraBox box = place_camera(out_w, out_h, placement->scale, cam_w, cam_h);
            ExportOverlay layer;
            layer.kind = OverlayKind::Camera;
            layer.path = cam_path.string();
            layer.camera_args = camera_input_args(cam_path.string(), cam->offset_ms, job.start);
            layer.box_width = box.width;
            layer.box_height = box.height;
            layer.mirror = placement->mirror;
            layer.anchor_x = clamp_anchor(placement->anchor_x);
            layer.anchor_y = clamp_anchor(placement->anchor_y);
            layer.opacity = 1.0f;
            if (placement->shape == "rounded") {
                auto written = [&]() -> Status {
                    VANTLE_ASSIGN_OR_RETURN(fs::path path, fresh_work_file("vantle-cammask", ".png"));
                    image::Image mask = image::blank_image(box.width, box.height, 1);
                    mask.pixels = camera_mask_pixels(box.width, box.height);
                    VANTLE_TRY(write_png_exclusive(mask, path));
                    // Recorded after the write has succeeded. A failed mask is logged and the
                    // camera keeps square corners; it does not stop the export.
                    mask_file.path = path;
                    return Ok();
                }();
                if (written.ok()) layer.mask_path = mask_file.path->string();
                else write_log_line(fmt::format("export: camera mask failed ({}) - square corners", written.error()));
            }
            layers.insert(layers.begin(), std::move(layer));
        }
    }

    // Backdrop picture.
    WorkFile backdrop_file;
    std::optional<std::string> backdrop_path;
    // Fill leaves no background to show, and a blurred one needs no picture file, so neither gets
    // a backdrop input.
    if (vertical && layout != ReframeLayout::Fill && edits.reframe->backdrop.kind != Backdrop::Kind::Blur) {
        if (edits.reframe->backdrop.kind == Backdrop::Kind::Image) {
            auto config = config_dir_path();
            const fs::path stored = config.ok() ? *config / "backdrop.jpg" : fs::path();
            struct stat st {};
            // Checked here so that a missing picture gives a clear message before ffmpeg is
            // started.
            if (!config.ok() || ::stat(stored.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                return Err("The background picture for vertical exports is gone. Pick it again in the export panel.");
            backdrop_path = stored.string();
        } else {
            const Rgb from = edits.reframe->backdrop.from, to = edits.reframe->backdrop.to;
            auto drawn = [&]() -> Status {
                VANTLE_ASSIGN_OR_RETURN(fs::path path, fresh_work_file("vantle-backdrop", ".png"));
                const std::uint32_t w = std::max(out_w, 1u), h = std::max(out_h, 1u);
                image::Image img = image::blank_image(w, h, 3);
                for (std::uint32_t y = 0; y < h; ++y) {
                    // Runs from 0 in the top row to 1 in the bottom row. With 5 rows and a channel
                    // going from 10 to 50, the rows get 10, 20, 30, 40 and 50. The inner maximum
                    // avoids dividing by zero for a single row.
                    const double f = static_cast<double>(y) / std::max<double>(h - 1.0, 1.0);
                    auto ch = [&](std::uint8_t a, std::uint8_t b) {
                        return static_cast<std::uint8_t>(std::min<std::int64_t>(round_half_away(a + (b - a) * f), 255));
                    };
                    const std::uint8_t px[3] = {ch(from.r, to.r), ch(from.g, to.g), ch(from.b, to.b)};
                    std::uint8_t* row = img.pixels.data() + static_cast<std::size_t>(y) * w * 3;
                    for (std::uint32_t x = 0; x < w; ++x) std::copy(px, px + 3, row + 3 * x);
                }
                VANTLE_TRY(write_png_exclusive(img, path));
                backdrop_file.path = path;
                return Ok();
            }();
            if (!drawn.ok()) return Err("Couldn't draw the background: " + drawn.error());
            backdrop_path = backdrop_file.path->string();
        }
    }

    // Face-centred crop of the camera panel.
    std::optional<PixelRect> face_rect;
    if (cam_layout) {
        // Camera time at the trim start. With an offset of 1500 ms and a start of 1 s it is -0.5:
        // the camera begins half a second into the trim, so a 10 s trim has 9.5 s usable, searched
        // from camera time 0.
        const double t0 = job.start - static_cast<double>(cam->offset_ms) / 1000.0;
        const double usable = job.length - std::max(-t0, 0.0);
        // Even height for a sample 320 pixels wide in the camera's shape: 16:9 gives 180 and 4:3
        // gives 240.
        const std::uint32_t sample_h = static_cast<std::uint32_t>(
            std::max<std::int64_t>(2 * round_half_away(160.0 * cam_h / std::max<double>(cam_w, 1)), 0));
        // When a condition fails or no face is found in time, face_rect stays empty and the chain
        // is built without it.
        if (std::isfinite(job.length) && job.length > 0 && std::isfinite(t0) && usable >= 0.5 && cam_w >= 2 &&
            cam_h >= 2 && sample_h >= 16 && sample_h <= 1024) {
            FaceCropRequest req{job.encoder, cam_path.string(), std::max(t0, 0.0), usable, 320, sample_h};
            const auto began = std::chrono::steady_clock::now();
            bool timed_out = false;
            const auto platform = platform::current_platform();
            const auto face = search_face_with_deadline(std::move(req), kFaceDeadline,
                                                        platform ? platform->faces : nullptr, timed_out);
            if (timed_out) {
                write_log_line(fmt::format("export: face crop gave up after {} s", kFaceDeadline.count()));
            } else if (face) {
                const PixelRect r = face_crop_rect(*face, out_w, camera_panel_height(out_h), cam_w, cam_h);
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
                write_log_line(fmt::format("export: face crop {}x{}+{}+{} of {}x{} in {} ms", r.w, r.h, r.x, r.y, cam_w,
                                           cam_h, ms.count()));
                face_rect = r;
            }
        }
    }

    // Filter graph.
    int next_input = plan.chapters ? 2 : 1;
    std::string base_chain;
    const bool has_layers = !layers.empty() && (vertical || picture);
    if (!layers.empty() && !has_layers)
        write_log_line(fmt::format("export: no video dimensions for {} - skipping overlay burn-in", job.source));
    // When layers follow, the base chain ends in an intermediate label that the overlay graph
    // builds on; otherwise it ends directly in the vout label the pass maps.
    const std::string label = has_layers ? "rf" : "vout";
    if (vertical) {
        std::optional<int> backdrop_input;
        if (backdrop_path) {
            plan.extra_inputs.push_back({"-i", *backdrop_path});
            backdrop_input = next_input++;
        }
        if (cam_layout) {
            plan.extra_inputs.push_back(camera_input_args(cam_path.string(), cam->offset_ms, job.start));
            const int camera_input = next_input++;
            const bool mirror = placement && placement->mirror;
            base_chain = vertical_camera_chain(layout, out_w, out_h, backdrop_input, camera_input, face_rect, cam_w,
                                               cam_h, mirror, label);
        } else {
            base_chain = vertical_fill_chain(layout, edits.reframe->anchor_x, out_w, out_h, picture, backdrop_input,
                                             label);
        }
    } else {
        const std::string filters = landscape_filters(crop_px, height_cap, picture);
        if (!filters.empty()) base_chain = plain_video_chain(filters, label);
    }
    std::uint32_t graph_h = out_h;
    // The cap applies to the shorter side. With a cap of 720, a 1080x1920 picture becomes 1280
    // high (1920 * 720 / 1080), while 1920x1080 becomes 720 high. Layers are laid out against this
    // height, not the uncapped one.
    if (!vertical && height_cap && out_w && out_h && std::min(out_w, out_h) > *height_cap)
        graph_h = out_h > out_w ? even(static_cast<std::uint32_t>(round_half_away(static_cast<double>(out_h) * *height_cap / out_w)))
                                : *height_cap;
    // Without a result plan.graph stays empty, and the pass maps the clip's own video stream.
    if (auto g = build_overlay_graph(has_layers ? layers : std::vector<ExportOverlay>{}, next_input, graph_h,
                                     base_chain)) {
        plan.graph = g->graph;
        // Appended after the backdrop and camera inputs, matching the numbers given out from
        // next_input.
        for (auto& group : g->inputs) plan.extra_inputs.push_back(std::move(group));
    }
    const std::string ext = source.extension().string();
    plan.is_mp4 = ext.size() == 4 && (ext == ".mp4" || ext == ".MP4" || ext == ".Mp4" || ext == ".mP4");
    plan.game_tag = mp4::read_mp4_game_tag(source).value_or("");

    // First pass.
    VANTLE_TRY(run_encoder_pass(plan, edits.max_bytes.has_value(), kbps));

    // Second pass when over the budget.
    if (!edits.max_bytes) return Ok();
    std::error_code ec;
    const auto size = fs::file_size(job.output, ec);
    // If the size cannot be read, the finished first pass is accepted as it is.
    if (ec || size <= *edits.max_bytes) return Ok();
    // Scales the rate by the overshoot and takes 3 percent more off. A first pass at 2874 kbps
    // that made 26,000,000 bytes for a budget of 25,000,000 is retried at 2680 kbps. The result
    // never goes below 100.
    const auto new_kbps = static_cast<std::uint32_t>(std::max<double>(
        std::floor(kbps * 0.97 * static_cast<double>(*edits.max_bytes) / static_cast<double>(size)), 100.0));
    write_log_line(fmt::format("export: {} bytes over a {} byte budget at {} kbps, retrying at {} kbps", size,
                               *edits.max_bytes, kbps, new_kbps));
    const fs::path out_path(job.output);
    const fs::path tmp = out_path.parent_path() / (stem_or_export(out_path) + "__tmp.mp4");
    // The first result is moved aside because a failing pass deletes its output. Staying in the
    // same folder keeps this a plain rename. If it fails, the second pass overwrites the first
    // result and there is nothing to fall back on.
    fs::rename(out_path, tmp, ec);
    const bool renamed = !ec;
    auto second = run_encoder_pass(plan, true, new_kbps);
    if (second.ok()) {
        fs::remove(tmp, ec);
        return Ok();
    }
    // A cancel is the user's answer: nothing is kept.
    if (second.error() == kCancelled) {
        // The second pass has already deleted its own output, so this removes the last trace of
        // the export.
        if (renamed) fs::remove(tmp, ec);
        return second;
    }
    // A clip somewhat over the budget is better than none, so the first result is put back and the
    // job succeeds. The error is returned if there is no saved result or it cannot be moved back.
    if (renamed) {
        std::error_code back;
        fs::rename(tmp, out_path, back);
        if (!back) {
            write_log_line(fmt::format("export: the second pass failed ({}), keeping the first", second.error()));
            return Ok();
        }
    }
    return second;
}

}  // namespace vantle::editing
