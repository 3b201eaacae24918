// The camera and microphone permissions: the one place that reads the system's media
// permission and asks for it, and the labels of the diagnostics report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/audio.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "webcam/camera_error.h"

namespace vantle::webcam {

enum class AccessAnswer : std::uint8_t { Denied = 0, Granted = 1, NoAnswer = 2 };
// Asks for access and waits up to `wait_seconds` on `clock` for the answer (none with
// 0). A late answer goes nowhere.
AccessAnswer request_media_access(platform::MediaAuthorization& access, platform::MediaType type,
                                  std::uint64_t wait_seconds, const platform::Clock& clock);

// The first step of every camera open: none when the camera may be used, else
// `Denied`, or `Other` with the question-still-open text when the question asked now
// (waiting `wait_seconds`) was not answered.
std::optional<CameraError> camera_access_check(const platform::Platform& p, std::uint64_t wait_seconds = 8);

// "not asked", "restricted", "denied", "allowed" or "unknown" for a status value.
const char* authorization_label(std::uint64_t status);
// The label of the camera's (true) or the microphone's (false) status; never asks.
std::string camera_permission_label(const platform::Platform& p, bool camera);

}  // namespace vantle::webcam
