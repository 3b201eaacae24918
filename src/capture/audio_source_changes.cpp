#include "capture/audio_source_changes.h"

#include <fmt/format.h>

#include <utility>

#include "audio/audio_capture.h"
#include "capture/control.h"
#include "capture/supervisor_rules.h"
#include "core/log.h"

namespace vantle::capture {

namespace {

struct AudioStartInputsLog {
    bool desktop = false, game = false, mic = false;
};

}  // namespace

void reopen_audio_on_settings_change(const StateHandle& state, const std::shared_ptr<EventSink>& sink) {
    reopen_audio_on_settings_change(*platform::current_platform(), state, sink);
}

void reopen_audio_on_settings_change(const platform::Platform& platform, const StateHandle& state,
                                     const std::shared_ptr<EventSink>& sink) {
    std::shared_ptr<audio::AudioCapture> old;
    {
        auto st = lock_or_recover(*state);
        old = std::exchange(st->audio, nullptr);
    }
    if (!old) {
        // Either nothing records sound, or the supervisor is reopening the sources right
        // now: it reads the settings when it opens them again, so it takes this change.
        write_log_line("audio: sources changed with no sound capture open; the next opening follows them");
        return;
    }
    const auto started_at = old->started_at();
    const auto old_tracks = old->tracks();
    // Stopping waits for the audio thread: never under the state lock. The microphone
    // stream, the taps and the listeners end with it.
    old.reset();

    bool kept = false;
    AudioStartInputsLog logged{};
    {
        auto st = lock_or_recover(*state);
        std::optional<AudioStartInputs> inputs;
        std::optional<CapturePlan> plan;
        if (st->capture_stop && st->status != StatusName::Idle && !st->audio) {
            plan = capture_plan(*st);
            inputs = current_audio_start_inputs(platform, *st);
        }
        if (!inputs || !plan) {
            st.unlock();
            write_log_line("audio: capture changed while its streams were closing; not reopening");
            return;
        }
        std::shared_ptr<audio::AudioCapture> fresh;
        if (old_tracks && inputs->keep_seconds == old_tracks->keep_seconds.load()) {
            fresh = audio::spawn_audio_thread(started_at, old_tracks, inputs->desktop, inputs->game, inputs->mic,
                                              inputs->mic_device, inputs->target_pid, sink, false);
            kept = true;
        } else {
            fresh = audio::start_audio_capture(started_at, inputs->keep_seconds, inputs->desktop, inputs->game,
                                               inputs->mic, inputs->mic_device, inputs->target_pid, sink);
            if (fresh && fresh->tracks()) audio::apply_audio_buffer_config(*fresh->tracks(), plan->effective);
        }
        st->audio = std::move(fresh);
        logged = AudioStartInputsLog{inputs->desktop, inputs->game, inputs->mic};
    }

    // A supervisor reopen that raced with this change is void now.
    auto& r = audio_reopen();
    r.requested_at.store(0);
    r.sources.store(0);
    r.in_flight.store(false);

    write_log_line(fmt::format("audio: sources changed mid-recording, reopened (desktop={} game={} mic={} rings {})",
                               logged.desktop, logged.game, logged.mic, kept ? "kept" : "replaced"));
}

}  // namespace vantle::capture
