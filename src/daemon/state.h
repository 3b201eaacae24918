// The one shared state record of the daemon and the only way to lock it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "buffer/replay_buffer.h"
#include "game.h"
#include "settings.h"

namespace vantle {

enum class StatusName : std::uint8_t { Idle = 0, Capturing = 1, Saving = 2 };
const char* status_name_text(StatusName s);

struct DaemonState {
    explicit DaemonState(Settings s);

    Settings settings;
    std::unique_ptr<ReplayBuffer> buffer;
    std::string encoder_program = "ffmpeg";
    StatusName status = StatusName::Idle;
    std::optional<DetectedGame> game;
    bool overlay_shown = false;
    bool user_stopped = false;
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
