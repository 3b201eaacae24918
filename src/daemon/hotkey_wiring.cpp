/*
 * Connects the hotkey code with capture, voice and the input overlay through stored callbacks. Key
 * presses and the voice listener go out to saves, screenshots and recordings; capture and the
 * overlay come back through hooks to the hotkey supervisor, the tap and the gamepad listener.
 * Nothing is started here: each lambda runs only when its holder calls it.
 */
#include "daemon/hotkey_wiring.h"

#include "capture/capture_thread.h"
#include "capture/screen_recording.h"
#include "core/services.h"
#include "hotkeys/gamepad.h"
#include "hotkeys/register.h"
#include "hotkeys/tap.h"
#include "input_overlay/samples.h"
#include "pipeline/save.h"
#include "pipeline/screenshot.h"
#include "voice/listener.h"

namespace vantle {

void install_hotkey_wiring() {
    hotkeys::HotkeyActions a;
    a.save = [](const SinkHandle& sink, const StateHandle& state, std::optional<std::uint32_t> seconds) {
        (void)request_clip_save(sink, state, seconds, nullptr, false, std::nullopt, false);
    };
    a.screenshot = [](const SinkHandle& sink, const StateHandle& state) {
        start_screenshot_save(state, sink);
    };
    // Only success or the error text goes back to the hotkey code; the value the toggle returns on
    // success is dropped.
    a.session_toggle = [](const StateHandle& state, const SinkHandle& sink) -> Status {
        auto toggled = capture::run_session_toggle(state, sink);
        if (!toggled.ok()) return Err(toggled.error());
        return Ok();
    };
    a.screen_recording = [](const StateHandle& state, const SinkHandle& sink) {
        (void)capture::start_screen_recording(state, sink, std::nullopt, capture::ScreenMode::Keep);
    };
    // The services are looked up at each call, not when the action is installed.
    a.streamer_marker = [](std::uint8_t source) { return services().streaming->streamer_request_marker(source); };
    hotkeys::install_hotkey_actions(std::move(a));
    // Same save as the key's, but with no length of its own: seconds is always nullopt here.
    voice::install_voice_save([](const SinkHandle& sink, const StateHandle& state) {
        (void)request_clip_save(sink, state, std::nullopt, nullptr, false, std::nullopt, false);
    });

    hotkeys::set_capture_active_probe(&capture::capture_active_flag);
    // These hooks are filled by position, so their order must follow the struct's fields.
    capture::set_hotkey_mode_hooks(capture::HotkeyModeHooks{
        [] { return hotkeys::live_hotkey_passthrough().load(); },
        [](bool listen_idle) { hotkeys::hotkey_supervisor_notify(listen_idle); },
    });
    input_overlay::set_input_listener_hooks(input_overlay::InputListenerHooks{
        [](bool on) { hotkeys::hotkey_supervisor_notify_input_recording(on); },
        [] { hotkeys::hotkey_tap_start(); },
        [] { hotkeys::gamepad_listener_start(); },
    });
}

}  // namespace vantle
