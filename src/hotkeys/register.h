// Binding the shortcuts of the settings to the hotkey slots, the slots' actions, and
// the live values the settings hand to the microphone chain and the event tap.
//
// `register_hotkeys` runs at start-up (no previous settings) and after every settings
// save (the shortcut settings before the save): a slot whose text did not change is
// left alone. A shortcut that does not parse is reported with
// `hotkey-registration-failed` and a standard-error line; the others still bind.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/event_sink.h"
#include "core/service_stand_ins.h"
#include "core/state.h"
#include "settings/apply.h"
#include "util/result.h"

namespace vantle::hotkeys {

// The actions that live above this folder (the clip save, capture, the clip library and
// streamer mode), handed in at start-up. An empty member does nothing.
struct HotkeyActions {
    // The clip save with a length in seconds (none: the whole buffer).
    std::function<void(const SinkHandle&, const StateHandle&, std::optional<std::uint32_t>)> save;
    std::function<void(const SinkHandle&, const StateHandle&)> screenshot;
    // Session recording toggle: its error text is reported.
    std::function<Status(const StateHandle&, const SinkHandle&)> session_toggle;
    // Screen recording start; its error is dropped.
    std::function<void(const StateHandle&, const SinkHandle&)> screen_recording;
    // Streamer mode's marker (source 3 = hotkey); its error text is reported.
    std::function<Status(std::uint8_t source)> streamer_marker;
};
void install_hotkey_actions(HotkeyActions actions);

void register_hotkeys(const SinkHandle& sink, const StateHandle& state, const SettingsBefore* previous);

// The standard-error line "[vantle] {kind} hotkey '{text}' failed: {message}" and the
// event `hotkey-registration-failed`.
void emit_hotkey_registration_failed(EventSink& sink, std::string_view kind, std::string_view text,
                                     std::string_view message);

// The save length of a save slot (0, 2, 6, 7) from the settings: none for the whole
// buffer.
std::optional<std::uint32_t> save_length_for_slot(std::size_t slot, const Settings& s, bool session_recording);

// The bookmark key: while something records, a mark for the next clip.
void bookmark_action(const SinkHandle& sink, const StateHandle& state);
// The microphone mute key.
void mic_mute_action(const SinkHandle& sink, const StateHandle& state);

// The input service of this build: the hotkeys and voice commands.
class HotkeyInputService final : public not_built::Input {
public:
    void register_hotkeys(const SinkHandle& sink, const StateHandle& state,
                          const SettingsBefore* previous) override;
    void voice_start(const SinkHandle& sink, const StateHandle& state) override;
    std::optional<std::filesystem::path> voice_dir() override;
    bool voice_install_complete(const std::filesystem::path& dir) override;
    void voice_spawn_listener() override;
    void voice_listener_stop() override;
};

}  // namespace vantle::hotkeys
