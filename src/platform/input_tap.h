// The session's keyboard and mouse event tap, in the shape of the CoreGraphics calls the
// hotkeys use: the two permission checks and the Input Monitoring prompt, making a tap
// with an event mask and a callback, switching it on, running it on the calling
// thread's run loop, tearing it down, and reading an event's flags and fields.
//
// The callback runs on the thread that runs the run loop the tap's source was added to;
// it returns the event to let it pass, or null to keep it from the applications (only a
// filtering tap can do that; a listen-only tap's answer is ignored).
#pragma once

#include <cstdint>

namespace vantle::platform {

// An event as the system hands it to the callback (opaque; read through the layer).
struct TapEvent;
// A made tap (a Mach port) and its run-loop source; 0 is none.
using TapRef = std::uint64_t;
using RunLoopSourceRef = std::uint64_t;

using TapCallback = const TapEvent* (*)(std::uint32_t type, const TapEvent* event);

// Event types.
inline constexpr std::uint32_t EVENT_LEFT_MOUSE_DOWN = 1;
inline constexpr std::uint32_t EVENT_LEFT_MOUSE_UP = 2;
inline constexpr std::uint32_t EVENT_RIGHT_MOUSE_DOWN = 3;
inline constexpr std::uint32_t EVENT_RIGHT_MOUSE_UP = 4;
inline constexpr std::uint32_t EVENT_KEY_DOWN = 10;
inline constexpr std::uint32_t EVENT_KEY_UP = 11;
inline constexpr std::uint32_t EVENT_FLAGS_CHANGED = 12;
inline constexpr std::uint32_t EVENT_OTHER_MOUSE_DOWN = 25;
inline constexpr std::uint32_t EVENT_OTHER_MOUSE_UP = 26;
inline constexpr std::uint32_t EVENT_TAP_DISABLED_BY_TIMEOUT = 0xFFFFFFFE;
inline constexpr std::uint32_t EVENT_TAP_DISABLED_BY_USER_INPUT = 0xFFFFFFFF;

// Integer fields of an event.
inline constexpr std::uint32_t FIELD_MOUSE_BUTTON_NUMBER = 3;
inline constexpr std::uint32_t FIELD_KEYBOARD_AUTOREPEAT = 8;
inline constexpr std::uint32_t FIELD_KEYBOARD_KEYCODE = 9;

// Where and how a tap is made.
inline constexpr std::uint32_t TAP_LOCATION_SESSION = 1;
inline constexpr std::uint32_t TAP_PLACEMENT_HEAD = 0;
inline constexpr std::uint32_t TAP_OPTION_DEFAULT = 0;      // filtering
inline constexpr std::uint32_t TAP_OPTION_LISTEN_ONLY = 1;

class EventTapSystem {
public:
    virtual ~EventTapSystem() = default;

    // AXIsProcessTrusted, CGPreflightListenEventAccess, CGRequestListenEventAccess.
    virtual bool ax_is_process_trusted() = 0;
    virtual bool preflight_listen_event_access() = 0;
    virtual bool request_listen_event_access() = 0;

    // CGEventTapCreate: 0 when the tap cannot be made.
    virtual TapRef event_tap_create(std::uint32_t location, std::uint32_t placement, std::uint32_t option,
                                    std::uint64_t event_mask, TapCallback callback) = 0;
    virtual bool event_tap_is_enabled(TapRef tap) = 0;
    virtual void event_tap_enable(TapRef tap, bool enable) = 0;

    // CFMachPortCreateRunLoopSource, and the current thread's run loop in the default
    // mode: add, remove, run for `seconds` (events are handled while it runs).
    virtual RunLoopSourceRef run_loop_source_create(TapRef tap) = 0;
    virtual void run_loop_add_source(RunLoopSourceRef source) = 0;
    virtual void run_loop_remove_source(RunLoopSourceRef source) = 0;
    virtual void run_loop_run(double seconds) = 0;

    // CFMachPortInvalidate and CFRelease.
    virtual void mach_port_invalidate(TapRef tap) = 0;
    virtual void release_source(RunLoopSourceRef source) = 0;
    virtual void release_tap(TapRef tap) = 0;

    // CGEventGetFlags and CGEventGetIntegerValueField.
    virtual std::uint64_t event_get_flags(const TapEvent* event) = 0;
    virtual std::int64_t event_get_integer_value_field(const TapEvent* event, std::uint32_t field) = 0;
};

}  // namespace vantle::platform
