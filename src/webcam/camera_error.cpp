/*
 * Maps the capture system's error codes to a `CameraError`, and a `CameraError` to a short word
 * for programs and a sentence for people.
 */
#include "webcam/camera_error.h"

#include <fmt/format.h>

#include "platform/camera.h"
#include "platform/user_texts.h"

namespace vantle::webcam {

const char* CameraError::kind_word() const {
    switch (kind) {
        case Kind::Denied: return "denied";
        case Kind::Busy: return "busy";
        case Kind::NotFound: return "not_found";
        // `Disconnected` has no word of its own: it reads "other" here, while `user_text` still
        // tells the two apart.
        case Kind::Disconnected:
        case Kind::Other: break;
    }
    return "other";
}

std::string CameraError::user_text() const {
    switch (kind) {
        case Kind::Denied: return std::string(platform::system_text(kCameraDeniedText));
        case Kind::Busy: return kCameraBusyText;
        case Kind::NotFound: return kCameraNotFoundText;
        case Kind::Disconnected: return kCameraDisconnectedText;
        case Kind::Other: break;
    }
    return text;
}

// The same code can mean different things by phase: a device that is not connected gives NotFound
// while opening (`while_running` false), but Disconnected once the camera runs.
CameraError camera_error_from_code(std::int64_t code, bool while_running) {
    using K = CameraError::Kind;
    switch (code) {
        case platform::kAVErrorSessionWasInterrupted:
        case platform::kAVErrorDeviceLockedForConfigurationByAnotherProcess:
        case platform::kAVErrorDeviceInUseByAnotherApplication:
        case platform::kAVErrorDeviceAlreadyUsedByAnotherSession:
            return CameraError{while_running ? K::Disconnected : K::Busy, {}};
        case platform::kAVErrorDeviceNotConnected:
        case platform::kAVErrorDeviceWasDisconnected:
            return CameraError{while_running ? K::Disconnected : K::NotFound, {}};
        case platform::kAVErrorMediaServicesWereReset:
            if (while_running) return CameraError{K::Disconnected, {}};
            return CameraError::other("The camera stopped. Try again in a moment.");
        case platform::kAVErrorApplicationIsNotAuthorizedToUseDevice:
        case platform::kAVErrorApplicationIsNotAuthorized:
            return CameraError{K::Denied, {}};
        default:
            break;
    }
    // Codes without a case keep their number in the text. A caller with no error object passes 0,
    // which gives "The camera failed (error 0)."
    return CameraError::other(fmt::format("The camera failed (error {}).", code));
}

}  // namespace vantle::webcam
