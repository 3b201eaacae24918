// The one error of the camera: opening it, reading it, recording and previewing it.
// Its kind word is what `camera-error` carries; its user text is what the UI shows.
#pragma once

#include <cstdint>
#include <string>

namespace vantle::webcam {

struct CameraError {
    enum class Kind : std::uint8_t { Denied, Busy, NotFound, Disconnected, Other };
    Kind kind = Kind::Other;
    // The carried text of `Other`.
    std::string text;

    // "denied", "busy", "not_found" or "other".
    const char* kind_word() const;
    std::string user_text() const;

    static CameraError other(std::string text) { return CameraError{Kind::Other, std::move(text)}; }
    bool operator==(const CameraError&) const = default;
};

inline constexpr const char* kCameraBusyText =
    "Your camera is in use by another app. If that is OBS, start its Virtual Camera and pick that here.";
inline constexpr const char* kCameraNotFoundText =
    "No camera was found. Plug one in, or start a virtual camera such as OBS's, then pick it in Settings.";
inline constexpr const char* kCameraDisconnectedText = "The camera was disconnected.";
inline constexpr const char* kCameraDeniedText =
    "macOS is blocking camera access for Vantle. Allow it in System Settings > Privacy & Security > Camera.";
inline constexpr const char* kCameraQuestionOpenText =
    "macOS is asking whether Vantle may use the camera. Answer the question on screen, then try again.";

// The error of a system error code, while the camera opens or once it runs.
CameraError camera_error_from_code(std::int64_t code, bool while_running);

}  // namespace vantle::webcam
