#include "pipeline/cut.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>

#include "audio/audio_capture.h"
#include "buffer/spill_readable.h"
#include "core/log.h"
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

namespace vantle {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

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
constexpr const char* kNoPicture =
    "Couldn't save: the game isn't sending a picture. If it runs in exclusive fullscreen, switch it to borderless or "
    "windowed.";

std::string opt_text(const std::optional<std::int64_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

// A frame in memory, or one whose segment file (or the bytes still waiting for it) holds it.
bool frame_readable(const BufferedFrame& f, SpillFileSizes& sizes) {
    return !f.spilled() || f.data != nullptr || spill_readable(*f.spill, sizes);
}

// How long the clip's picture lasts as written: its frames' durations together (the
// video track places each frame after the previous one's duration). With an encoder
// that falls behind, a frame's duration can outrun the gap to the next frame's time, so
// this can be longer than the span of the frames' times; the sound is cut to it.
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

std::size_t select_clip_start(const std::deque<BufferedFrame>& frames, std::uint64_t wanted_ms) {
    std::uint64_t total = 0;
    for (const auto& f : frames) total = sat_add(total, f.duration_ms);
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
        before = sat_add(before, frames[i].duration_ms);
    }
    std::size_t start = candidate.value_or(0);
    // A long pause where the wanted length is reached: start after it instead.
    std::uint64_t sum = 0;
    for (std::size_t j = frames.size(); j-- > start;) {
        sum = sat_add(sum, frames[j].duration_ms);
        if (sum < wanted_ms) continue;
        if (frames[j].duration_ms >= 5001) {
            for (std::size_t k = j + 1; k < frames.size(); ++k)
                if (frames[k].keyframe) {
                    start = k;
                    break;
                }
        }
        break;
    }
    return start;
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

SaveOutcome save_clip_from_buffer(const StateHandle& state, std::optional<std::uint32_t> seconds, bool automatic,
                                  const std::optional<std::string>& label, StatusName previous) {
    const auto neighbours = save_neighbours();
    SaveNeighbours& n = *neighbours;
    const auto clock = save_clock();

    // 0. The final save of a session recording.
    const std::optional<std::uint64_t> session_owner = take_pending_session_save(state.get());

    // 1. The settings and the length (state lock), the folder (no lock: it touches the
    //    drive), then the frames (state lock).
    bool copy = true;
    std::vector<BufferedFrame> copied;
    TakenFrames taken;
    std::size_t start = 0;
    std::uint32_t length_secs = 0;
    std::uint64_t estimate_secs = 0;
    Settings settings;
    std::optional<DetectedGame> game;
    CaptureFacts facts;
    fs::path base;
    Bytes sps, pps;
    bool have_sps = false, have_pps = false;
    std::uint32_t width = 0, height = 0, fps = 60;
    std::string encoder_path;
    std::optional<CamCut> cam;
    std::chrono::steady_clock::time_point taken_at;
    {
        auto st = lock_or_recover(*state);
        facts = n.capture_facts(*st, previous);
        settings = clone_settings(st->settings);
        game = st->game;
        st->status = StatusName::Saving;
        length_secs = clip_length_secs(settings, seconds, facts.session_recording);
        estimate_secs = std::min<std::uint64_t>(length_secs, sat_add(st->buffer->held_ms(), 500) / 1000);
        encoder_path = st->encoder_program;
    }
    {
        const Settings for_game = game ? settings_for_game(settings, game->executable) : clone_settings(settings);
        const std::uint32_t kbps = effective_bitrate_kbps(for_game);
        fps = for_game.fps;
        const std::uint32_t tracks = expected_sound_tracks(facts.has_audio_tracks, facts.game_track_of_its_own,
                                                           settings.desktop_audio_enabled,
                                                           settings.microphone_enabled);
        // The folder checks (and the emptying of the recycle bin) touch the drive, so they
        // run without the state lock; the buffer is only read under it.
        auto folder = choose_save_folder(settings, estimate_secs, kbps, tracks, n);
        if (!folder.ok()) {
            auto st = lock_or_recover(*state);
            st->status = n.capture_facts(*st, previous).capture_running ? StatusName::Capturing : StatusName::Idle;
            return SaveOutcome::failure(folder.error());
        }
        base = *folder;
    }
    std::size_t clip_frames = 0;
    {
        auto st = lock_or_recover(*state);
        ReplayBuffer& buffer = *st->buffer;
        // Copy (the buffer stays as it is) for automatic saves and while the long buffer is
        // in use; otherwise take everything. Either way only frame records move: the
        // bytes are shared.
        copy = automatic || buffer.spill_folder() || buffer.any_spilled() || settings.long_buffer_minutes != 0 ||
               facts.session_recording;
        start = select_clip_start(buffer.frames(), std::uint64_t(length_secs) * 1000);
        if (copy) {
            copied = buffer.copy_from(start);
        } else {
            taken = buffer.take_all();
            taken.shift_index = std::min(start, taken.frames.size());
        }
        taken_at = clock->now();
        const std::span<const BufferedFrame> clip =
            copy ? std::span<const BufferedFrame>(copied)
                 : std::span<const BufferedFrame>(taken.frames).subspan(taken.shift_index);
        clip_frames = clip.size();
        if (settings.webcam_enabled && !clip.empty() && clip.front().source_ms && clip.back().source_ms) {
            const std::int64_t s = *clip.front().source_ms;
            const std::int64_t e = *clip.back().source_ms + static_cast<std::int64_t>(clip.back().duration_ms);
            cam = n.camera_cut(*st, s, e);
        }
        if (buffer.sps()) sps = *buffer.sps(), have_sps = true;
        if (buffer.pps()) pps = *buffer.pps(), have_pps = true;
        width = buffer.width();
        height = buffer.height();
    }
    write_log_line(fmt::format("save: triggered — {} frames buffered, {}x{}", clip_frames, width, height));
    std::vector<BufferedFrame>& frames_owner = copy ? copied : taken.frames;
    const std::size_t first = copy ? 0 : taken.shift_index;
    const std::span<BufferedFrame> clip = std::span<BufferedFrame>(frames_owner).subspan(first);

    // 2. Sound: every open source's chunks from 5 s before the first picture on, copied
    //    under each track's own lock (the tracks keep them).
    std::shared_ptr<audio::AudioTracks> sound_tracks;
    {
        auto st = lock_or_recover(*state);
        if (st->audio) sound_tracks = st->audio->tracks();
    }
    const std::optional<std::int64_t> first_source = clip.empty() ? std::nullopt : clip.front().source_ms;
    const ClipSound sound =
        take_clip_sound(sound_tracks, first_source ? std::max<std::int64_t>(*first_source - 5000, 0) : 0);
    sound_tracks.reset();
    const bool lost_sound = clip_lost_sound(sound, first_source);

    // 3. Session segments join with the journal.

    // 4. The frames are taken.
    note_saves_taken();

    // 5-7. Checks, the write and the sidecars: a refusal becomes the outcome, a write
    //      failure is turned into its message in step 8.
    bool write_failed = false;
    std::string fail_text;
    DiskErrorKind fail_kind = DiskErrorKind::Other;
    fs::path fail_folder = base;
    std::optional<SaveOutcome> outcome;

    auto check = [&]() -> std::optional<std::string> {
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
            return unreadable_replay_message(clip_folder_or_default(settings), length_secs, tail,
                                             clip.back().spilled());
        }
        if (!have_sps) return "No SPS in buffer. Encoder not ready yet.";
        if (!have_pps) return "No PPS in buffer. Encoder not ready yet.";
        return std::nullopt;
    };

    if (auto refusal = check()) {
        outcome = SaveOutcome::failure(*refusal);
    } else {
        // 6.1 Times from the clip's start.
        const std::int64_t first_pts = clip.front().pts_ms;
        for (auto& f : clip) f.pts_ms -= first_pts;
        if (!copy) taken.shift_ms = first_pts;
        const BufferedFrame& last = clip.back();
        const std::uint64_t video_ms =
            std::max<std::int64_t>(last.pts_ms + static_cast<std::int64_t>(last.duration_ms), 1);
        std::optional<std::int64_t> end_ms;
        if (last.source_ms) end_ms = *last.source_ms + static_cast<std::int64_t>(last.duration_ms);

        // 6.2
        const ClipAudio no_sound;
        const ClipAudio& heard = sound.audio ? *sound.audio : no_sound;
        std::optional<std::int64_t> wall_span;
        if (clip.front().source_ms && last.source_ms)
            wall_span = std::max<std::int64_t>(*last.source_ms - *clip.front().source_ms, 0);
        write_log_line(fmt::format(
            "av-sync: vframes={} pts_span={}ms wall_span={}ms first_wall={} last_wall={} anchor={} video_dur={}ms "
            "cfr_skips={} cfr_discarded={}ms | game(n,first,last)={} desktop={} mic={}",
            clip.size(), last.pts_ms, opt_text(wall_span), opt_text(clip.front().source_ms), opt_text(last.source_ms),
            opt_text(end_ms), video_ms, facts.cfr_skips, facts.cfr_discarded_ms,
            sound_sync_text(heard.game), sound_sync_text(heard.desktop), sound_sync_text(heard.microphone)));

        // 6.3 The base folder.
        std::error_code ec;
        fs::create_directories(base, ec);
        if (ec) {
            write_failed = true;
            fail_text = fmt::format("{}: {}", "create the clip folder", errno_text(ec.value()));
            fail_kind = disk_error_kind_of_errno(ec.value()).value_or(classify_disk_error_text(fail_text));
            fail_folder = base;
        } else {
            // 6.4-6.6 Folder and name.
            std::string game_label;
            if (game && !game->name.empty()) game_label = sanitize_file_name(game->name);
            if (game_label.empty()) game_label = facts.screen_target && !game ? "Screen" : "Vantle";
            const bool screen_without_game = facts.screen_target && !game;
            const fs::path folder = clip_output_folder(base, settings.output_per_game, game_label, label);

            std::string name = game_label;
            if (settings.clip_name_context) {
                if (auto ctx = n.game_context(); ctx && ctx->first == game_label)
                    name = sanitize_file_name(name + " - " + ctx->second);
            }
            if (!automatic && settings.clip_name_context && !screen_without_game) {
                const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        clock->wall_now().time_since_epoch())
                                        .count();
                const std::int64_t since = now_ms - static_cast<std::int64_t>(video_ms + 2000);
                std::optional<GameEvent> best;
                for (auto& ev : n.recent_game_events()) {
                    if (ev.wall_ms < since) continue;
                    if (!best || ev.priority > best->priority ||
                        (ev.priority == best->priority && ev.wall_ms >= best->wall_ms))
                        best = ev;
                }
                if (best) name = sanitize_file_name(name + " - " + best->text);
            }
            if (session_owner) name = sanitize_file_name(name + " - Session");

            const std::string stem = clip_name_from_template(name, settings.clip_filename_template,
                                                             settings.clip_name_date_format,
                                                             local_tm(clock->wall_now()));
            const UniqueClipPath target = unique_clip_path(folder, stem);

            // 6.7 The write.
            ClipWriteRequest req;
            if (end_ms && *end_ms >= 0) req.end_ms = static_cast<std::uint64_t>(*end_ms);
            req.encoder_path = encoder_path;
            req.sps = sps;
            req.pps = pps;
            req.clip_folder = folder;
            req.stem = target.stem;
            req.final_path = target.path;
            req.length_ms = picture_length_ms(clip, fps);
            if (game && !game->name.empty()) req.game = game->name;
            req.fps = fps;
            req.width = width;
            req.height = height;
            req.audio_normalization_enabled = settings.audio_normalization_enabled;
            if (sound.audio && sound.audio->any()) req.audio = sound.audio;
            ClipWriteResult w = clip_save_from_long_buffer(std::move(req), std::span<const BufferedFrame>(clip));
            if (!w.ok) {
                write_failed = true;
                fail_text = w.message;
                fail_kind = w.kind;
                fail_folder = folder;
            } else {
                // 7. Sidecars.
                const fs::path& path = target.path;
                if (const std::uint64_t marks = n.write_marks_sidecar(path, video_ms, taken_at); marks > 0)
                    write_log_line(fmt::format("save: {} marked moment(s) in the clip", marks));
                if (settings.input_overlay_enabled) {
                    if (auto inputs = n.inputs_sidecar(first_pts, video_ms)) {
                        fs::path side = path;
                        side.replace_extension("inputs.json");
                        if (auto s = write_file_atomic(side, json::dump(*inputs), 0644); !s.ok())
                            std::fprintf(stderr, "[vantle/input-overlay] sidecar write failed (non-fatal): %s\n",
                                         s.error().c_str());
                    }
                }
                save_camera_clip(path, std::move(cam));
                std::optional<std::string> warning = w.warning;
                if (!warning && lost_sound) warning = system_words(kLostSound);
                outcome = SaveOutcome::success(path.string(), std::move(warning));
            }
        }
    }

    // 8. Ending.
    if (session_owner) n.journal_finish_sessions(*session_owner);
    const bool failed = !outcome || !outcome->ok;
    bool in_memory = copy;
    if (failed && !copy) {
        auto st = lock_or_recover(*state);
        auto restored = st->buffer->restore(std::move(taken));
        st.unlock();
        if (restored.ok()) {
            in_memory = true;
            write_log_line("save: failed, the replay was put back in the buffer");
        } else {
            write_log_line("save: failed, and the replay could not be put back: " + restored.error());
        }
    }
    if (write_failed) {
        write_log_line("save: write failed: " + fail_text);
        outcome = SaveOutcome::failure(write_failure_message(fail_kind, fail_text, fail_folder, in_memory));
    }
    {
        auto st = lock_or_recover(*state);
        st->status = n.capture_facts(*st, previous).capture_running ? StatusName::Capturing : StatusName::Idle;
    }
    return *outcome;
}

}  // namespace vantle
