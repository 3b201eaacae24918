#include "audio/audio_thread.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "audio/mic_input.h"
#include "audio/taps.h"
#include "core/event_sink.h"
#include "core/folders.h"
#include "core/log.h"
#include "util/fd_io.h"

namespace vantle::audio {

namespace {

// Test-recorder mode only: `VANTLE_SANDBOX_SOUND_BACKLOG` blocks (at most ten million)
// the game's and the desktop's tracks hold before their first sound, so that a save
// copies as many blocks as it would of a long recording (one every 10 ms) without that
// recording's time or memory.
std::size_t sound_backlog_blocks() {
    if (!test_recorder_root()) return 0;
    const char* v = std::getenv("VANTLE_SANDBOX_SOUND_BACKLOG");
    if (!v || !*v) return 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (*end != '\0' || n > 10'000'000) return 0;
    return static_cast<std::size_t>(n);
}

// The backlog's blocks, in tracks no source opened yet: one quiet stereo sample frame
// each, 10 ms apart, timed where no clip's window reaches (the saves copy them; no clip
// plays them). Made before the taps start, which have a few seconds to answer.
void add_sound_backlog(AudioTracks& tracks) {
    const std::size_t blocks = sound_backlog_blocks();
    if (blocks == 0) return;
    constexpr std::int64_t kAt = std::numeric_limits<std::int64_t>::max() / 4;
    for (LockedTrack* track : {&tracks.game, &tracks.desktop}) {
        auto t = track->lock();
        if (t->format || !t->chunks.empty()) continue;
        for (std::size_t i = 0; i < blocks; ++i) {
            AudioChunk chunk;
            chunk.samples.assign(2, 0);
            chunk.start_ms = kAt + static_cast<std::int64_t>(i) * 10;
            audio_buffer_push(*t, std::move(chunk));
        }
    }
    write_log_line(fmt::format("audio: sandbox backlog of {} blocks in the game's and the desktop's tracks", blocks));
}

}  // namespace

struct RunningSources::Parts {
    std::unique_ptr<DeviceListeners> listeners;
    std::unique_ptr<MicrophoneStream> mic;
    std::optional<StartedTaps> taps;
};

RunningSources::~RunningSources() {
    if (!parts_) return;
    parts_->listeners.reset();
    parts_->mic.reset();
    if (parts_->taps) {
        parts_->taps->link->stop();
        parts_->taps->thread.join();
    }
}

std::unique_ptr<RunningSources> start_sound_sources(std::shared_ptr<const platform::Platform> platform,
                                                    const SourceFlags& flags,
                                                    std::chrono::milliseconds tap_start_wait) {
    std::unique_ptr<RunningSources> out(new RunningSources());
    out->parts_ = std::make_unique<RunningSources::Parts>();
    auto& parts = *out->parts_;
    auto warn = [&](const std::string& text) {
        if (!flags.quiet && flags.sink) (void)flags.sink->emit("audio-warning", json::Json(text));
    };

    bool game_covered = false;
    bool desktop_covered = false;
    // Per-process taps need the game's process; without one, only desktop sound can be
    // had (one tap of everything but the daemon).
    const bool per_process = flags.game_pid != 0;
    if ((per_process && (flags.game || flags.desktop)) || flags.desktop) {
        add_sound_backlog(*flags.tracks);
        const TapEnvironment env{platform, flags.start, flags.tracks};
        const TapRequest request{flags.game, flags.desktop, flags.game_pid};
        auto started = start_tap_thread(env, request, tap_start_wait);
        if (started.ok()) {
            game_covered = started->coverage.game;
            desktop_covered = started->coverage.desktop;
            parts.taps.emplace(std::move(*started));
        } else {
            write_log_line("audio: no Core Audio tap for game and desktop sound: " + started.error());
            warn(fmt::format("Game and desktop sound could not be recorded ({}). Saved clips will have the microphone "
                             "only.",
                             started.error()));
        }
    }

    bool mic_runs = false;
    if (flags.mic) {
        auto opened = open_recording_microphone(*platform, flags.tracks, flags.start, flags.mic_device, flags.sink);
        if (opened.stream) {
            parts.mic = std::move(opened.stream);
            mic_runs = true;
        } else {
            write_stderr_line("microphone capture failed: " + opened.error.with_causes());
            warn("Microphone capture didn't start: " + opened.error.text);
        }
    }

    ListenerWants wants;
    wants.taps = parts.taps.has_value();
    wants.default_input = mic_runs && flags.follow_default_mic && !flags.mic_device;
    wants.device_list = flags.mic && !mic_runs;
    if (wants.any()) {
        auto listeners = DeviceListeners::add(platform->audio, platform->clock, wants);
        if (listeners.ok())
            parts.listeners = std::move(*listeners);
        else
            write_log_line(
                "audio: default-device listener unavailable, a changed default device will not reopen its track: " +
                listeners.error());
    }

    out->status_ = static_cast<std::uint8_t>(LIVE_STARTED | (game_covered ? SOURCE_GAME : 0) |
                                             (desktop_covered ? SOURCE_DESKTOP : 0) |
                                             (mic_runs ? SOURCE_MICROPHONE : 0));
    return out;
}

SourceFlags source_flags_of(const AudioThreadParams& p) {
    SourceFlags f;
    f.game = p.game;
    f.desktop = p.desktop;
    f.mic = p.mic;
    f.follow_default_mic = p.follow_default_mic;
    f.quiet = p.reopen;
    f.game_pid = p.target_pid.value_or(0);
    if (p.mic_device && !p.mic_device->empty()) f.mic_device = p.mic_device;
    f.start = p.start;
    f.tracks = p.tracks;
    f.sink = p.sink;
    return f;
}

void run_audio_thread(std::shared_ptr<const platform::Platform> platform, AudioThreadParams params) {
    auto sources = start_sound_sources(std::move(platform), source_flags_of(params));
    params.live_mask->store(sources->status());
    params.control->wait_for_stop();
    sources.reset();
}

void install_audio_thread_body() {
    set_audio_thread_body([](AudioThreadParams p) { run_audio_thread(platform::current_platform(), std::move(p)); });
}

}  // namespace vantle::audio
