/*
 * Decides whether the camera may be opened, asking the user when the system has no firm answer
 * yet. A status that is already authorized, restricted or denied settles the check at once. Other
 * values lead to a question, whose answer arrives through a completion in a small shared slot that
 * the caller watches until its deadline. The labels read the same status without asking.
 */
#include "webcam/permissions.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/user_texts.h"

namespace vantle::webcam {

AccessAnswer request_media_access(platform::MediaAuthorization& access, platform::MediaType type,
                                  std::uint64_t wait_seconds, const platform::Clock& clock) {
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<bool> granted;
    };
    auto slot = std::make_shared<Slot>();
    // The completion holds the slot, so an answer after the caller gave up is harmless.
    access.request_access(type, [slot](bool granted) {
        {
            std::lock_guard lk(slot->mu);
            slot->granted = granted;
        }
        slot->cv.notify_all();
    });
    // The question has been put by now; with 0 the caller just does not stay for the answer.
    if (wait_seconds == 0) return AccessAnswer::NoAnswer;
    // The deadline follows the passed clock while the condition variable sleeps in real time, so
    // the wait runs in 50 ms slices and rereads the clock after each one.
    const auto deadline = clock.now() + std::chrono::seconds(wait_seconds);
    std::unique_lock lk(slot->mu);
    while (!slot->granted && clock.now() < deadline)
        slot->cv.wait_for(lk, std::chrono::milliseconds(50));
    if (!slot->granted) return AccessAnswer::NoAnswer;
    return *slot->granted ? AccessAnswer::Granted : AccessAnswer::Denied;
}

std::optional<CameraError> camera_access_check(const platform::Platform& p, std::uint64_t wait_seconds) {
    if (!p.media_access) return std::nullopt;  // no privacy gate on this machine
    const std::uint64_t status = p.media_access->authorization_status(platform::MediaType::Video);
    if (status == platform::kAuthorizationAuthorized) return std::nullopt;
    const CameraError denied{CameraError::Kind::Denied, {}};
    if (status == platform::kAuthorizationRestricted || status == platform::kAuthorizationDenied) return denied;
    // Reached for "not determined" and also for a status value unknown here, so an unfamiliar
    // number leads to a question, not to a refusal.
    switch (request_media_access(*p.media_access, platform::MediaType::Video, wait_seconds, *p.clock)) {
        case AccessAnswer::Granted:
            return std::nullopt;
        case AccessAnswer::Denied:
            return denied;
        case AccessAnswer::NoAnswer:
            break;
    }
    return CameraError::other(std::string(platform::system_text(kCameraQuestionOpenText)));
}

const char* authorization_label(std::uint64_t status) {
    switch (status) {
        case platform::kAuthorizationNotDetermined: return "not asked";
        case platform::kAuthorizationRestricted: return "restricted";
        case platform::kAuthorizationDenied: return "denied";
        case platform::kAuthorizationAuthorized: return "allowed";
        default: break;
    }
    return "unknown";
}

std::string camera_permission_label(const platform::Platform& p, bool camera) {
    // Without a privacy gate both devices read "allowed", in line with the check above, which lets
    // the camera through.
    if (!p.media_access) return authorization_label(platform::kAuthorizationAuthorized);
    return authorization_label(
        p.media_access->authorization_status(camera ? platform::MediaType::Video : platform::MediaType::Audio));
}

}  // namespace vantle::webcam
