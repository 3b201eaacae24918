#include "pipeline/cut.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>

#include "audio/audio_capture.h"
#include "buffer/replay_buffer.h"
#include "buffer/spill.h"
#include "buffer/spill_readable.h"
#include "capture/capture_job.h"
#include "core/log.h"
#include "encoder/nal_parser.h"
#include "pipeline/audio.h"
#include "pipeline/camera.h"
#include "pipeline/folder.h"
#include "pipeline/naming.h"
#include "pipeline/neighbours.h"
#include "library/clip_paths.h"
#include "mp4/writer.h"
#include "platform/user_texts.h"
#include "util/file_name.h"
#include "settings/record.h"
#include "util/atomic_file.h"
#include "util/text.h"
#include "util/saturating.h"
#include "util/fd_io.h"

namespace vantle {

namespace fs = std::filesystem;

namespace {


// A user sentence that names the system, in the words of the system it runs on.
std::string system_words(std::string_view sentence) { return std::string(platform::system_text(sentence)); }

constexpr const char* kRefusedInMemory =
    "Couldn't save: Windows refused to write to your clip folder ({}). The replay is still in memory, so you can "
    "press save again after fixing it.";
constexpr const char* kRefused = "Couldn't save: Windows refused to write to your clip folder ({}).";
constexpr const char* kUnreadable =
    "Couldn't save: part of the replay is kept on the drive with your clip folder ({}), and Windows can't read it "
    "right now. If that drive was unplugged, plug it back in and press the key again.{} Nothing was taken out of "
    "the replay.";
constexpr const char* kLostSound =
    "Part of this clip was saved without sound, because that part of the recording was kept on a drive Windows "
    "can't read right now.";
constexpr const char* kNotReadBack =
    "Couldn't save: the recording could not be read from the drive with your clip folder ({}).";
constexpr const char* kNotReadBackKept =
    " Nothing was taken out of the replay, so you can press the key again once the drive can be read.";
constexpr const char* kNoPlayablePicture =
    "Couldn't save: none of the recording's pictures can be played, so the clip would show nothing. Try again in a "
    "few seconds.";
// The clip's first frame is coded against a picture the last save took: pictures come,
// none that a clip can begin with yet (a keyframe comes every second or so).
constexpr const char* kNoPicture =
    "Couldn't save: nothing recorded since the last clip can begin a clip yet. Try again in a second or two.";

std::string opt_text(const std::optional<std::int64_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

// A frame in memory, or one whose segment file (or the bytes still waiting for it) holds it.
bool frame_readable(const BufferedFrame& f, SpillFileSizes& sizes) {
    return !f.spilled() || f.data != nullptr || spill_readable(*f.spill, sizes);
}

// How long the clip's picture lasts as written: its frames' durations together (the
// video track places each frame after the previous one's duration). Each frame lasts
// until the next one's time, so this is the span of the frames' times and the last
// one's duration; the sound is cut to it.
std::uint64_t picture_length_ms(std::span<const BufferedFrame> clip, std::uint32_t fps) {
    std::uint64_t ticks = 0;
    for (const auto& f : clip) ticks = sat_add(ticks, mp4_sample_ticks(f.duration_ms, fps));
    return std::max<std::uint64_t>(ticks / 90, 1);
}

std::tm local_tm(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm out{};
    localtime_r(&tt, &out);
    return out;
}

}  // namespace

std::uint32_t clip_length_secs(const Settings& settings, std::optional<std::uint32_t> seconds,
                               bool session_recording) {
    if (!seconds || *seconds == 0) return settings.buffer_seconds;
    std::uint32_t cap = settings.buffer_seconds;
    if (session_recording) {
        cap = std::max<std::uint32_t>(cap, 7200);
    } else if (settings.long_buffer_minutes != 0) {
        const std::uint64_t m = std::uint64_t(settings.long_buffer_minutes) * 60;
        cap = std::max<std::uint32_t>(
            cap, m > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                               : static_cast<std::uint32_t>(m));
    }
    return std::min(*seconds, cap);
}

namespace {

// Where the frames from `start`, walked back from the newest (the still time counted as
// the newest frame's), first reach `wanted_ms`: that frame's length, or none when they
// never do.
template <class Frames>
std::optional<std::uint64_t> frame_reaching(const Frames& frames, std::size_t start, std::uint64_t wanted_ms,
                                            std::uint64_t newest_still_ms) {
    std::uint64_t sum = 0;
    for (std::size_t j = frames.size(); j-- > start;) {
        const std::uint64_t d =
            j + 1 == frames.size() ? sat_add(frames[j].duration_ms, newest_still_ms) : frames[j].duration_ms;
        sum = sat_add(sum, d);
        if (sum >= wanted_ms) return d;
    }
    return std::nullopt;
}

}  // namespace

std::size_t select_clip_start(const std::deque<BufferedFrame>& frames, std::uint64_t wanted_ms,
                              std::uint64_t newest_still_ms) {
    const auto duration = [&](std::size_t i) {
        return i + 1 == frames.size() ? sat_add(frames[i].duration_ms, newest_still_ms) : frames[i].duration_ms;
    };
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) total = sat_add(total, duration(i));
    std::optional<std::size_t> candidate;
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].keyframe) {
            const std::uint64_t remaining = total > before ? total - before : 0;
            if (!candidate || remaining >= wanted_ms)
                candidate = i;
            else
                break;
        }
        before = sat_add(before, duration(i));
    }
    // A long frame where the length is reached (a still picture, a pause of the capture)
    // is part of what was asked: the clip begins at its keyframe all the same, and holds
    // it from its start (`hold_clip`).
    return candidate.value_or(0);
}

bool clip_is_held(const std::deque<BufferedFrame>& frames, std::size_t start, std::uint64_t wanted_ms,
                  std::uint64_t newest_still_ms) {
    if (newest_still_ms > 0) return start < frames.size();
    const auto reaching = frame_reaching(frames, start, wanted_ms, 0);
    return reaching && *reaching >= kLongFrameMs;
}

void hold_clip(std::span<BufferedFrame> clip, std::uint64_t still_ms, std::uint64_t wanted_ms) {
    if (clip.empty()) return;
    const auto reaching = frame_reaching(clip, 0, wanted_ms, still_ms);
    if (still_ms == 0 && !(reaching && *reaching >= kLongFrameMs)) return;
    clip.back().duration_ms = sat_add(clip.back().duration_ms, still_ms);
    std::uint64_t total = 0;
    for (const auto& f : clip) total = sat_add(total, f.duration_ms);
    if (total <= wanted_ms) return;
    std::uint64_t excess = total - wanted_ms;
    (void)hold_group_front(clip, 0, excess);
}

ClipSoundWindow clip_sound_window(std::span<const BufferedFrame> clip, std::uint32_t fps) {
    ClipSoundWindow w;
    if (clip.empty()) return w;
    w.length_ms = picture_length_ms(clip, fps);
    const BufferedFrame& last = clip.back();
    if (last.source_ms) w.end_ms = *last.source_ms + static_cast<std::int64_t>(last.duration_ms);
    return w;
}

std::string write_failure_message(DiskErrorKind kind, const std::string& text, const fs::path& folder,
                                  bool replay_in_memory) {
    const std::string suffix = replay_in_memory ? " The replay is still in memory." : "";
    switch (kind) {
        case DiskErrorKind::Refused:
            return fmt::format(fmt::runtime(system_words(replay_in_memory ? kRefusedInMemory : kRefused)),
                               folder.string());
        case DiskErrorKind::Full:
            return "Couldn't save: the drive with your clip folder is full." + suffix;
        case DiskErrorKind::Unreadable:
            return fmt::format(fmt::runtime(kNotReadBack), folder.string()) +
                   (replay_in_memory ? kNotReadBackKept : "");
        case DiskErrorKind::Other:
            break;
    }
    if (text.rfind("Couldn't save", 0) == 0) return text + suffix;
    std::string stripped = text;
    while (!stripped.empty() && stripped.back() == '.') stripped.pop_back();
    return fmt::format("Couldn't save: {}.{}", stripped, suffix);
}

std::string unreadable_replay_message(const fs::path& clip_folder, std::uint32_t length_secs,
                                      std::uint64_t readable_tail_ms, bool last_spilled) {
    std::string wait;
    if (!last_spilled) {
        const std::uint64_t wanted = std::uint64_t(length_secs) * 1000;
        const std::uint64_t missing = wanted > readable_tail_ms ? wanted - readable_tail_ms : 0;
        const std::uint64_t w = (missing + 999) / 1000;
        wait = fmt::format(" Or wait about {} seconds and press it again, when that part has been recorded over.",
                           w + 2);
    }
    return fmt::format(fmt::runtime(system_words(kUnreadable)), clip_folder.string(), wait);
}

namespace {

// Everything one save learns on its way, from the request to the ending.
struct SaveJob {
    const StateHandle& state;
    SaveNeighbours& n;
    platform::Clock& clock;
    std::optional<std::uint32_t> seconds;
    bool automatic = false;
    const std::optional<std::string>& label;

    // Set when this is the final save of a session recording: its journal owner.
    std::optional<std::uint64_t> session_owner{};

    // Read under the state lock when the save starts.
    Settings settings{};
    std::optional<DetectedGame> game{};
    CaptureFacts facts{};
    std::uint32_t length_secs = 0;
    std::uint64_t estimate_secs = 0;
    std::string encoder_path{};
    std::uint32_t fps = 60;
    fs::path base{};

    // The cut out of the replay buffer: copied (the buffer stays as it is) or taken.
    bool copy = true;
    std::vector<BufferedFrame> copied{};
    TakenFrames taken{};
    std::span<BufferedFrame> clip{};
    // The clip lies in `copied` though the frames were taken: a still picture's time was
    // added to it there, leaving the taken frames as they were for a restore.
    bool clip_copied_from_taken = false;
    std::chrono::steady_clock::time_point taken_at{};
    std::optional<CamCut> cam{};
    Bytes sps{}, pps{};
    bool have_sps = false, have_pps = false;
    std::uint32_t width = 0, height = 0;

    ClipSound sound{};
    bool lost_sound = false;
};

// A write that failed; the ending turns it into its message once it knows whether the
// replay is still in memory.
struct WriteFailure {
    std::string text;
    DiskErrorKind kind = DiskErrorKind::Other;
    fs::path folder;
};

// The clip's times once its first picture is at 0.
struct ClipTimes {
    std::int64_t first_pts = 0;
    std::uint64_t video_ms = 0;
    ClipSoundWindow sound;  // its end: the source time where the last picture ends
};

// Settings, game and length under the state lock; the status becomes Saving.
void read_request(SaveJob& job) {
    auto st = lock_or_recover(*job.state);
    job.facts = job.n.capture_facts(*st);
    job.settings = clone_settings(st->settings);
    job.game = st->game;
    st->status = StatusName::Saving;
    job.length_secs = clip_length_secs(job.settings, job.seconds, job.facts.session_recording);
    job.estimate_secs =
        std::min<std::uint64_t>(job.length_secs, sat_add(st->buffer->held_ms_at(job.clock.now()), 500) / 1000);
    job.encoder_path = st->encoder_program;
}

// The folder checks (and the emptying of the recycle bin) touch the drive, so they run
// without the state lock; the buffer is only read under it.
Result<fs::path> choose_folder(SaveJob& job) {
    const Settings& settings = job.settings;
    const Settings for_game =
        job.game ? settings_for_game(settings, job.game->executable) : clone_settings(settings);
    const std::uint32_t kbps = effective_bitrate_kbps(for_game);
    job.fps = for_game.fps;
    const std::uint32_t tracks = expected_sound_tracks(job.facts.has_audio_tracks, job.facts.game_track_of_its_own,
                                                       settings.desktop_audio_enabled, settings.microphone_enabled);
    return choose_save_folder(settings, job.estimate_secs, kbps, tracks, job.n);
}

// The recording status the save leaves behind: "capturing" when a capture run is live
// now, else "idle". A run that ended during the save (its stream stopped, its game
// exited) found the status "saving" and left it; the supervisor, which does not start
// capture over a save, is told to look again at once.
void give_status_back(SaveJob& job) {
    std::shared_ptr<capture::WakeChannel> wake;
    {
        auto st = lock_or_recover(*job.state);
        const bool running = job.n.capture_facts(*st).capture_running;
        st->status = running ? StatusName::Capturing : StatusName::Idle;
        if (!running) wake = st->supervisor_wake;
    }
    if (wake) wake->send();
}

// The clip's frames out of the replay buffer, with the camera's cut and the stream
// parameters, under the state lock. A still picture at the newest end lasts until now.
void cut_frames(SaveJob& job) {
    std::size_t clip_frames = 0;
    {
        auto st = lock_or_recover(*job.state);
        ReplayBuffer& buffer = *st->buffer;
        // Copy (the buffer stays as it is) for automatic saves and while the long buffer is
        // in use; otherwise take everything. Either way only frame records move: the
        // bytes are shared.
        job.copy = job.automatic || buffer.spill_folder() || buffer.any_spilled() ||
                   job.settings.long_buffer_minutes != 0 || job.facts.session_recording;
        const auto now = job.clock.now();
        const std::uint64_t wanted = std::uint64_t(job.length_secs) * 1000;
        const std::uint64_t still = buffer.still_ms(now);
        const std::size_t start = select_clip_start(buffer.frames(), wanted, still);
        const bool held = clip_is_held(buffer.frames(), start, wanted, still);
        if (job.copy) {
            job.copied = buffer.copy_from(start);
        } else {
            job.taken = buffer.take_all(now);
            job.taken.shift_index = std::min(start, job.taken.frames.size());
            if (held) {
                // The taken frames stay as they were, for a restore.
                const auto from = job.taken.frames.begin() + static_cast<std::ptrdiff_t>(job.taken.shift_index);
                job.copied.assign(from, job.taken.frames.end());
                job.clip_copied_from_taken = true;
            }
        }
        job.taken_at = now;
        std::vector<BufferedFrame>& frames_owner = job.copy || job.clip_copied_from_taken ? job.copied : job.taken.frames;
        const std::size_t first = job.copy || job.clip_copied_from_taken ? 0 : job.taken.shift_index;
        job.clip = std::span<BufferedFrame>(frames_owner).subspan(first);
        if (still > 0) write_log_line(fmt::format("save: the newest picture has been still for {} ms more", still));
        if (held) hold_clip(job.clip, still, wanted);
        clip_frames = job.clip.size();
        const std::span<const BufferedFrame> clip = job.clip;
        if (job.settings.webcam_enabled && !clip.empty() && clip.front().source_ms && clip.back().source_ms) {
            const std::int64_t s = *clip.front().source_ms;
            const std::int64_t e = *clip.back().source_ms + static_cast<std::int64_t>(clip.back().duration_ms);
            job.cam = job.n.camera_cut(*st, s, e);
        }
        if (buffer.sps()) job.sps = *buffer.sps(), job.have_sps = true;
        if (buffer.pps()) job.pps = *buffer.pps(), job.have_pps = true;
        job.width = buffer.width();
        job.height = buffer.height();
    }
    write_log_line(fmt::format("save: triggered — {} frames buffered, {}x{}", clip_frames, job.width, job.height));
}

// Every open source's chunks from 5 s before the first picture on, copied a slice at a
// time, each slice under its track's own lock (the tracks keep them; a source waits on
// one slice at most, never on the whole copy), once the sound up to the last picture's
// end has come in (or a source stopped delivering).
void take_sound(SaveJob& job) {
    std::shared_ptr<audio::AudioTracks> sound_tracks;
    {
        auto st = lock_or_recover(*job.state);
        if (st->audio) sound_tracks = st->audio->tracks();
    }
    const std::optional<std::int64_t> first_source =
        job.clip.empty() ? std::nullopt : job.clip.front().source_ms;
    if (sound_tracks && !job.clip.empty() && job.clip.back().source_ms)
        wait_for_clip_sound(*sound_tracks,
                            *job.clip.back().source_ms + static_cast<std::int64_t>(job.clip.back().duration_ms),
                            job.clock);
    job.sound = take_clip_sound(sound_tracks, first_source ? std::max<std::int64_t>(*first_source - 5000, 0) : 0);
    sound_tracks.reset();
    job.lost_sound = clip_lost_sound(job.sound, first_source);
}

// Why the cut cannot make a playable file, if it cannot.
std::optional<std::string> refusal(const SaveJob& job) {
    const std::span<BufferedFrame> clip = job.clip;
    if (clip.empty()) return "Buffer is empty. Wait a few seconds after recording starts, then try again.";
    if (!clip.front().keyframe) return std::string(kNoPicture);
    SpillFileSizes sizes;
    for (std::size_t i = 0; i < clip.size(); ++i) {
        if (frame_readable(clip[i], sizes)) continue;
        write_log_line("save: refused, part of the replay is in segment files that cannot be read");
        std::uint64_t tail = 0;
        for (std::size_t j = clip.size(); j-- > 0;) {
            if (!frame_readable(clip[j], sizes)) break;
            tail = sat_add(tail, clip[j].duration_ms);
        }
        return unreadable_replay_message(clip_folder_or_default(job.settings), job.length_secs, tail,
                                         clip.back().spilled());
    }
    if (!job.have_sps) return "No SPS in buffer. Encoder not ready yet.";
    if (!job.have_pps) return "No PPS in buffer. Encoder not ready yet.";
    // A clip none of whose keyframes a decoder can begin with would be written and read
    // back whole, and show nothing: it is refused and the replay kept. (A clip whose first
    // keyframe is spoiled but a later one is not plays from the later one.)
    SpillReadCache cache;
    Bytes spilled;
    for (const BufferedFrame& f : clip) {
        if (!f.keyframe) continue;
        std::span<const std::uint8_t> bytes = f.bytes();
        if (f.spilled() && !f.data) {
            // A file that is there and long enough may still refuse to be read (its
            // permissions, a failing drive); the clip could not be written from it.
            if (auto read = spill_read_range(cache, *f.spill, spilled); !read.ok()) {
                write_log_line("save: refused, a segment file of the replay could not be read back: " + read.error());
                return write_failure_message(DiskErrorKind::Unreadable, read.error(),
                                             clip_folder_or_default(job.settings), job.copy);
            }
            bytes = spilled;
        }
        if (starts_a_picture(bytes, job.sps, job.pps)) return std::nullopt;
    }
    write_log_line("save: refused, no keyframe of the clip can be decoded with its parameter sets");
    return std::string(kNoPlayablePicture);
}

// Moves the clip's times so its first picture is at 0 (a taken cut remembers the shift
// for a restore).
ClipTimes times_from_clip_start(SaveJob& job) {
    ClipTimes t;
    t.first_pts = job.clip.front().pts_ms;
    for (auto& f : job.clip) f.pts_ms -= t.first_pts;
    if (!job.copy && !job.clip_copied_from_taken) job.taken.shift_ms = t.first_pts;
    const BufferedFrame& last = job.clip.back();
    t.video_ms = std::max<std::int64_t>(last.pts_ms + static_cast<std::int64_t>(last.duration_ms), 1);
    t.sound = clip_sound_window(job.clip, job.fps);
    return t;
}

void log_av_sync(const SaveJob& job, const ClipTimes& t) {
    const std::span<BufferedFrame> clip = job.clip;
    const BufferedFrame& last = clip.back();
    const ClipAudio no_sound;
    const ClipAudio& heard = job.sound.audio ? *job.sound.audio : no_sound;
    std::optional<std::int64_t> wall_span;
    if (clip.front().source_ms && last.source_ms)
        wall_span = std::max<std::int64_t>(*last.source_ms - *clip.front().source_ms, 0);
    write_log_line(fmt::format(
        "av-sync: vframes={} pts_span={}ms wall_span={}ms first_wall={} last_wall={} anchor={} video_dur={}ms "
        "cfr_skips={} cfr_discarded={}ms | game(n,first,last)={} desktop={} mic={}",
        clip.size(), last.pts_ms, opt_text(wall_span), opt_text(clip.front().source_ms), opt_text(last.source_ms),
        opt_text(t.sound.end_ms), t.video_ms, job.facts.cfr_skips, job.facts.cfr_discarded_ms,
        sound_sync_text(heard.game), sound_sync_text(heard.desktop), sound_sync_text(heard.microphone)));
}

// Where the clip goes: its folder and a free name built from the game, the game's
// context or its most telling recent event, and the name template.
struct ClipTarget {
    fs::path folder;
    UniqueClipPath path;
};

ClipTarget name_clip(const SaveJob& job, const ClipTimes& t) {
    const Settings& settings = job.settings;
    const std::optional<DetectedGame>& game = job.game;
    std::string game_label;
    if (game && !game->name.empty()) game_label = sanitize_file_name(game->name);
    if (game_label.empty()) game_label = job.facts.screen_target && !game ? "Screen" : "Vantle";
    const bool screen_without_game = job.facts.screen_target && !game;
    const fs::path folder = clip_output_folder(job.base, settings.output_per_game, game_label, job.label);

    std::string name = game_label;
    if (settings.clip_name_context) {
        if (auto ctx = job.n.game_context(); ctx && ctx->first == game_label)
            name = sanitize_file_name(name + " - " + ctx->second);
    }
    if (!job.automatic && settings.clip_name_context && !screen_without_game) {
        const auto now_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(job.clock.wall_now().time_since_epoch()).count();
        const std::int64_t since = now_ms - static_cast<std::int64_t>(t.video_ms + 2000);
        std::optional<GameEvent> best;
        for (auto& ev : job.n.recent_game_events()) {
            if (ev.wall_ms < since) continue;
            if (!best || ev.priority > best->priority || (ev.priority == best->priority && ev.wall_ms >= best->wall_ms))
                best = ev;
        }
        if (best) name = sanitize_file_name(name + " - " + best->text);
    }
    if (job.session_owner) name = sanitize_file_name(name + " - Session");

    const std::string stem = clip_name_from_template(name, settings.clip_filename_template,
                                                     settings.clip_name_date_format, local_tm(job.clock.wall_now()));
    return ClipTarget{folder, unique_clip_path(folder, stem)};
}

ClipWriteResult write_clip(const SaveJob& job, const ClipTimes& t, const ClipTarget& target) {
    ClipWriteRequest req;
    if (t.sound.end_ms && *t.sound.end_ms >= 0) req.end_ms = static_cast<std::uint64_t>(*t.sound.end_ms);
    req.encoder_path = job.encoder_path;
    req.sps = job.sps;
    req.pps = job.pps;
    req.clip_folder = target.folder;
    req.stem = target.path.stem;
    req.final_path = target.path.path;
    req.length_ms = t.sound.length_ms;
    if (job.game && !job.game->name.empty()) req.game = job.game->name;
    req.fps = job.fps;
    req.width = job.width;
    req.height = job.height;
    req.audio_normalization_enabled = job.settings.audio_normalization_enabled;
    if (job.sound.audio && job.sound.audio->any()) req.audio = job.sound.audio;
    return clip_save_from_long_buffer(std::move(req), std::span<const BufferedFrame>(job.clip));
}

// The marked moments, the input overlay and the camera clip beside a written clip.
void write_sidecars(SaveJob& job, const ClipTimes& t, const fs::path& path) {
    if (const std::uint64_t marks = job.n.write_marks_sidecar(path, t.video_ms, job.taken_at); marks > 0)
        write_log_line(fmt::format("save: {} marked moment(s) in the clip", marks));
    if (job.settings.input_overlay_enabled) {
        if (auto inputs = job.n.inputs_sidecar(t.first_pts, t.video_ms)) {
            fs::path side = path;
            side.replace_extension("inputs.json");
            if (auto s = write_file_atomic(side, json::dump(*inputs), 0644); !s.ok())
                write_stderr_line("[vantle/input-overlay] sidecar write failed (non-fatal): " +
                                              s.error());
        }
    }
    save_camera_clip(path, std::move(job.cam));
}

// The refusal, the write and the sidecars: a refusal or a written clip is the outcome;
// a write failure leaves the outcome empty and is reported in `failure`.
std::optional<SaveOutcome> write_refused_or_clip(SaveJob& job, std::optional<WriteFailure>& failure) {
    if (auto refused = refusal(job)) return SaveOutcome::failure(*refused);
    const ClipTimes t = times_from_clip_start(job);
    log_av_sync(job, t);

    std::error_code ec;
    fs::create_directories(job.base, ec);
    if (ec) {
        std::string text = fmt::format("{}: {}", "create the clip folder", errno_text(ec.value()));
        const DiskErrorKind kind = disk_error_kind_of_errno(ec.value()).value_or(classify_disk_error_text(text));
        failure = WriteFailure{std::move(text), kind, job.base};
        return std::nullopt;
    }
    const ClipTarget target = name_clip(job, t);
    ClipWriteResult w = write_clip(job, t, target);
    if (!w.ok) {
        // The replay's files lie in the clip folder itself, whatever folder the clip was for.
        const fs::path named = w.kind == DiskErrorKind::Unreadable ? clip_folder_or_default(job.settings)
                                                                    : target.folder;
        failure = WriteFailure{w.message, w.kind, named};
        return std::nullopt;
    }
    const fs::path& path = target.path.path;
    write_sidecars(job, t, path);
    std::optional<std::string> warning = w.warning;
    if (!warning && job.lost_sound) warning = system_words(kLostSound);
    return SaveOutcome::success(path.string(), std::move(warning));
}

// Closes the session's journal, puts a taken replay back when the save failed, words a
// write failure and gives the recording status back.
SaveOutcome finish(SaveJob& job, std::optional<SaveOutcome> outcome, const std::optional<WriteFailure>& failure) {
    if (job.session_owner) job.n.journal_finish_sessions(*job.session_owner);
    const bool failed = !outcome || !outcome->ok;
    bool in_memory = job.copy;
    if (failed && !job.copy) {
        auto st = lock_or_recover(*job.state);
        auto restored = st->buffer->restore(std::move(job.taken));
        st.unlock();
        if (restored.ok()) {
            in_memory = true;
            write_log_line("save: failed, the replay was put back in the buffer");
        } else {
            write_log_line("save: failed, and the replay could not be put back: " + restored.error());
        }
    }
    if (failure) {
        write_log_line("save: write failed: " + failure->text);
        outcome = SaveOutcome::failure(write_failure_message(failure->kind, failure->text, failure->folder, in_memory));
    }
    give_status_back(job);
    return *outcome;
}

}  // namespace

SaveOutcome save_clip_from_buffer(const StateHandle& state, std::optional<std::uint32_t> seconds, bool automatic,
                                  const std::optional<std::string>& label) {
    const auto neighbours = save_neighbours();
    const auto clock = save_clock();
    SaveJob job{.state = state, .n = *neighbours, .clock = *clock, .seconds = seconds, .automatic = automatic,
                .label = label};
    job.session_owner = take_pending_session_save(state.get());

    read_request(job);
    auto folder = choose_folder(job);
    if (!folder.ok()) {
        give_status_back(job);
        return SaveOutcome::failure(folder.error());
    }
    job.base = *folder;
    cut_frames(job);
    take_sound(job);
    note_saves_taken();

    std::optional<WriteFailure> failure;
    std::optional<SaveOutcome> outcome = write_refused_or_clip(job, failure);
    return finish(job, std::move(outcome), failure);
}

}  // namespace vantle
