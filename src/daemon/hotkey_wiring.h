// What the hotkeys, the keyboard tap and the gamepad listener need from the folders
// above theirs: the actions of the keys (clip save, capture, clip library, streamer
// mode), the capture-active flag, and the hooks capture and the input overlay call.
#pragma once

namespace vantle {

void install_hotkey_wiring();

}  // namespace vantle
