// The simulated machine's keyboard and mouse, seen through an event tap: the
// Accessibility and Input Monitoring permissions, the Input Monitoring prompt, taps made
// by the daemon, and the key, mouse and modifier events a test sends.
//
// Sent events wait in a queue for the run loop that holds an enabled tap's source; the
// sender waits until they were handled (or passes them at once when no enabled tap
// listens), so it learns which reached the game and which a filtering tap dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "json/reader.h"
#include "platform/gamepad.h"
#include "platform/input_tap.h"
#include "util/result.h"

namespace vantle::platform {

// The simulated event (what the opaque event of the layer is here).
struct TapEvent {
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::int64_t keycode = 0;
    std::int64_t autorepeat = 0;
    std::int64_t button = 0;
};

}  // namespace vantle::platform

namespace vantle::platform::sim {

class SimInput final : public EventTapSystem, public PadScript {
public:
    bool ax_is_process_trusted() override;
    bool preflight_listen_event_access() override;
    bool request_listen_event_access() override;
    TapRef event_tap_create(std::uint32_t location, std::uint32_t placement, std::uint32_t option,
                            std::uint64_t event_mask, TapCallback callback) override;
    bool event_tap_is_enabled(TapRef tap) override;
    void event_tap_enable(TapRef tap, bool enable) override;
    RunLoopSourceRef run_loop_source_create(TapRef tap) override;
    void run_loop_add_source(RunLoopSourceRef source) override;
    void run_loop_remove_source(RunLoopSourceRef source) override;
    void run_loop_run(double seconds) override;
    void mach_port_invalidate(TapRef tap) override;
    void release_source(RunLoopSourceRef source) override;
    void release_tap(TapRef tap) override;
    std::uint64_t event_get_flags(const TapEvent* event) override;
    std::int64_t event_get_integer_value_field(const TapEvent* event, std::uint32_t field) override;

    std::vector<PadCommand> take_pad_commands() override;

    void set_permissions(std::optional<bool> accessibility, std::optional<bool> input_monitoring);

    // Sends events and waits (at most a few seconds) until they were handled; the
    // numbers that passed and that were dropped.
    struct Outcome {
        std::uint32_t passed = 0;
        std::uint32_t dropped = 0;
    };
    Outcome send(std::vector<TapEvent> events);

    // Control operations: "key.press", "key.down", "key.up", "flags", "mouse.press",
    // "mouse.down", "mouse.up", "tap.disable", "input.stats", "input.perm".
    Result<json::Json> control(const std::string& op, const json::Json& req);

private:
    struct Tap {
        std::uint32_t option = 0;
        TapCallback callback = nullptr;
        bool enabled = true;
        bool valid = true;
        bool in_run_loop = false;
        // Switching on again fails until the tap is made anew.
        bool refuse_enable = false;
    };
    struct Pending {
        TapEvent event;
        std::uint64_t batch = 0;
    };
    struct Record {
        TapEvent event;
        bool passed = true;
    };

    // The tap whose source is in a run loop and that is on (0: none). Under `mu_`.
    TapRef listening_tap() const;
    void record(const TapEvent& e, bool passed);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool accessibility_ = true;
    bool input_monitoring_ = true;
    std::uint32_t prompts_ = 0;
    TapRef next_ref_ = 1;
    std::map<TapRef, Tap> taps_;
    std::map<RunLoopSourceRef, TapRef> sources_;
    std::deque<Pending> queue_;
    std::uint64_t next_batch_ = 1;
    std::map<std::uint64_t, Outcome> done_;
    std::uint64_t passed_ = 0, dropped_ = 0;
    std::deque<Record> log_;
    std::vector<PadCommand> pad_commands_;
    int pads_ = 0;
};

}  // namespace vantle::platform::sim
