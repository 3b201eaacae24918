#include "capture/settings_apply.h"

#include <limits>

#include "audio/audio_capture.h"
#include "audio/tracks.h"
#include "capture/capture_flags.h"
#include "capture/control.h"
#include "capture/shared_state.h"
#include "input_overlay/samples.h"
#include "library/clip_paths.h"

namespace vantle::capture {

namespace {

constexpr std::uint32_t kU32Top = std::numeric_limits<std::uint32_t>::max();

std::uint32_t plus_two_capped(std::uint32_t v) { return v > kU32Top - 2 ? kU32Top : v + 2; }

}  // namespace

SettingsBefore apply_settings(const StateHandle& state, const Settings& next) {
    const RecorderHooks hooks = recorder_hooks();
    auto st = lock_or_recover(*state);

    SettingsBefore before =
        settings_before_of(st->settings, st->status != StatusName::Idle,
                           st->game ? std::optional<std::string>(st->game->executable) : std::nullopt);

    hide_own_app().store(next.screen_hide_vantle);

    // The hold: at least two hours during a session, at least the long buffer's
    // minutes with one; only `buffer_seconds` + 2 ever stays in memory.
    const bool session = session_recording_on().load();
    const bool spill = session || next.long_buffer_minutes > 0;
    const std::uint32_t hold = plus_two_capped(hold_seconds(next.buffer_seconds, next.long_buffer_minutes, session));
    const std::uint32_t in_memory = plus_two_capped(next.buffer_seconds);
    const std::uint64_t hold_ms = std::uint64_t(hold) * 1000;

    if (st->buffer) {
        st->buffer->set_spill(spill ? std::optional<std::filesystem::path>(clip_folder_or_default(next))
                                    : std::nullopt,
                              in_memory);
        // A session that started or ended switches the journal the frames go into.
        st->buffer->set_identity(current_shared_session());
        st->buffer->set_hold_limit_ms(hold_ms);  // drops the oldest frames beyond it
    }

    if (st->audio && st->audio->tracks()) {
        audio::AudioTracks& tracks = *st->audio->tracks();
        audio::apply_audio_buffer_config(tracks, next);
        // Sources opened later read the shared hold; open ones get their limit here
        // (their next block trims to it).
        tracks.keep_seconds.store(hold);
        for (audio::LockedTrack* track : {&tracks.game, &tracks.desktop, &tracks.microphone}) {
            auto t = track->lock();
            if (t->format)
                t->limit_samples = std::uint64_t(t->format->rate) * hold * t->format->channels;
        }
    }

    if (hooks.set_webcam_hold_ms) hooks.set_webcam_hold_ms(*st, std::uint64_t(in_memory) * 1000);

    input_overlay::input_samples_set_keep_ms(hold_ms);
    input_overlay::arm_input_overlay(next.input_overlay_enabled);

    st->settings = clone_settings(next);
    return before;
}

}  // namespace vantle::capture
