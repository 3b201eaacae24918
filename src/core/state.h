// The one shared state record of the daemon and the only way to lock it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/capture_channels.h"
#include "core/detected_game.h"
#include "core/screen_target.h"
#include "platform/clock.h"
#include "core/settings_record.h"

// The state holds these by name only: the replay buffer, capture and the sound tracks sit
// in folders above core.
namespace vantle {
class ReplayBuffer;
}
namespace vantle::audio {
class AudioCapture;
}
namespace vantle::capture {
class WakeChannel;
}
namespace vantle::webcam {
struct WebcamRecorder;
}

namespace vantle {

enum class StatusName : std::uint8_t { Idle = 0, Capturing = 1, Saving = 2 };

// The texts of the user's own Discord presence (each absent until the account saved one).
struct CustomPresence {
    std::optional<std::string> text;
    std::optional<std::string> button_label;
    std::optional<std::string> button_url;
    std::optional<std::string> large_image_text;
    friend bool operator==(const CustomPresence&, const CustomPresence&) = default;
};
const char* status_name_text(StatusName s);

// Member names of the recorder as the capture code speaks of them: `buffer` is the
// replay buffer, `status` the capture status, `game` the active game and
// `encoder_program` the encoder path found at start-up; `user_stopped` is the
// pause the user set for the current game.
struct DaemonState {
    // With an empty replay buffer holding `buffer_seconds` + 2. The constructor and the
    // destructor, which make and drop the buffer, are defined beside the buffer
    // (buffer/state_buffer.cpp), where its type is complete.
    explicit DaemonState(Settings s);
    ~DaemonState();

    Settings settings;
    std::unique_ptr<ReplayBuffer> buffer;
    std::string encoder_program = "ffmpeg";
    StatusName status = StatusName::Idle;
    std::optional<DetectedGame> game;
    bool overlay_shown = false;
    bool user_stopped = false;
    // The custom Discord presence as the service keeps it for the account whose id is
    // `custom_presence_account` (none until it was read or saved in this run). The texts
    // live on the service; a new run reads them again, and another account (or none)
    // shows none of them.
    CustomPresence custom_presence;
    std::optional<std::uint64_t> custom_presence_account;
    // Raised by every save of the texts that is kept here: a read of the service that
    // began before a save ends with older texts, and must not replace the saved ones.
    std::uint64_t custom_presence_saves = 0;

    // ---- The recorder ------------------------------------------------------------
    // The running screen recording's target (a screen recording runs exactly when set).
    std::optional<ScreenTarget> screen;
    // The running capture run's stop channel; dropping it ends the run.
    std::optional<StopSender> capture_stop;
    // Number of the current capture run, raised at every start.
    std::uint64_t generation = 0;
    std::optional<platform::Clock::MonoTime> capture_started_at;
    std::optional<platform::Clock::MonoTime> last_frame_at;
    // The running capture had a picture from its source (a save with nothing buffered
    // then has no cause to blame the game's display mode).
    bool picture_came = false;
    std::optional<float> measured_fps;
    std::optional<std::string> encoder_name;
    // The message last shown through `capture-error`.
    std::optional<std::string> last_capture_error;
    // Stalls of the constant-frame-rate fill (saturating).
    std::uint32_t gap_count = 0;
    std::uint64_t gap_ms = 0;
    // The supervisor's stall flag.
    bool stalled = false;
    // Where a run that ends by itself asks the supervisor to look again.
    std::shared_ptr<capture::WakeChannel> supervisor_wake;
    // A pending screenshot's reply channel, taken by the capture thread.
    std::shared_ptr<ScreenshotReply> screenshot_request;
    // The running audio thread and its tracks (dropped outside the lock: it joins).
    std::shared_ptr<audio::AudioCapture> audio;
    // The running webcam recorder (dropped outside the lock: it waits for its worker).
    std::shared_ptr<webcam::WebcamRecorder> webcam;
};

// The state behind its mutex, shared by reference counting.
class SharedState {
public:
    explicit SharedState(Settings s) : state_(std::move(s)) {}

    class Guard {
    public:
        Guard(std::unique_lock<std::mutex> lk, DaemonState* s) : lk_(std::move(lk)), s_(s) {}
        DaemonState* operator->() const { return s_; }
        DaemonState& operator*() const { return *s_; }
        void unlock() { lk_.unlock(); }

    private:
        std::unique_lock<std::mutex> lk_;
        DaemonState* s_;
    };

private:
    friend Guard lock_or_recover(SharedState& s);
    std::mutex mu_;
    DaemonState state_;
};

using StateHandle = std::shared_ptr<SharedState>;

// Takes the state lock. Locks are never poisoned here (an exception that passes a
// holder releases it), so there is no recovery branch: this is a plain lock.
SharedState::Guard lock_or_recover(SharedState& s);

}  // namespace vantle
