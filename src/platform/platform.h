// The platform bundle: every facility the daemon reaches below its own code, built once
// at start-up and handed down. Tests build one from a simulated machine or from fakes.
#pragma once

#include <memory>
#include <string>

#include "platform/audio.h"
#include "platform/camera.h"
#include "platform/face_detector.h"
#include "platform/clock.h"
#include "platform/gamepad.h"
#include "platform/gpu.h"
#include "platform/input_tap.h"
#include "platform/processes.h"
#include "platform/screen_capture.h"
#include "platform/secret_store.h"
#include "platform/system_info.h"
#include "platform/windows.h"

namespace vantle::platform {

struct Platform {
    std::shared_ptr<DisplayServer> displays;
    std::shared_ptr<WindowServer> windows;
    std::shared_ptr<ScreenCaptureKit> screen_capture;
    std::shared_ptr<ProcessTable> processes;
    std::shared_ptr<SystemInfo> system;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<GpuRegistry> gpu;  // none: no per-process GPU counters
    // Sound: process taps and devices, input streams, the capture-device permission.
    std::shared_ptr<AudioHardware> audio;
    std::shared_ptr<AudioDeviceLayer> audio_devices;
    std::shared_ptr<MediaAuthorization> media_access;
    // Cameras (none: the machine has no camera system).
    std::shared_ptr<CameraSystem> camera;
    // The keyboard and mouse event tap (none: the machine has no keyboard to listen to).
    std::shared_ptr<EventTapSystem> event_taps;
    // The simulated machine's game controllers (none: only real devices).
    std::shared_ptr<PadScript> pad_script;
    // Faces in a gray picture (none: no detector; the export crops without a face).
    std::shared_ptr<FaceDetector> faces;
    // The desktop's keyring (none: the machine has none; the sign-in then keeps its
    // token in a private file of the configuration folder).
    std::shared_ptr<SecretStore> keyring;
    // What answers for pictures and for sound, as bug reports name them: "x11",
    // "pulseaudio", "simulated", or "none" where the machine has nothing there.
    std::string capture_backend = "none";
    std::string audio_backend = "none";
};

// Start-up: builds this program's platform and installs it: the machine VANTLE_PLATFORM
// names ("sim" or "desktop"; by default the simulated machine in test-recorder mode and
// the desktop otherwise). The simulated machine is the scenario named by
// VANTLE_SIM_WORLD, else the default machine, with its control socket `<root>/sim.sock`
// in test-recorder mode. Later calls do nothing.
void start_platform();

// The process-wide bundle installed at start-up. Before anything was installed it is
// the simulated machine described by the environment (a scenario file, else the
// default machine), made on first use.
std::shared_ptr<const Platform> current_platform();
void install_platform(std::shared_ptr<const Platform> platform);

}  // namespace vantle::platform
