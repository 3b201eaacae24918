// One connection to the X server (XCB), and the replies it hands out.
//
// XCB connections may be used from several threads at once; the session's mutex only
// guards opening it again after the server went away. Capture streams open connections
// of their own, so their events and shared-memory segments are theirs alone.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/result.h"

namespace vantle::platform::x11 {

// An XCB reply, freed with free().
template <class T>
struct FreeReply {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

class Connection {
public:
    // Opens the display named by DISPLAY; fails with a sentence that says why, also
    // when its server has not finished the connection's set-up within a few seconds.
    static Result<std::unique_ptr<Connection>> open();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    xcb_connection_t* get() const { return c_; }
    xcb_window_t root() const { return root_; }
    std::uint16_t width() const { return width_; }
    std::uint16_t height() const { return height_; }
    std::uint8_t root_depth() const { return root_depth_; }
    // The number of the display's screen the root belongs to.
    int screen() const { return screen_; }
    // The connection broke (the server ended or dropped us).
    bool broken() const { return xcb_connection_has_error(c_) != 0; }
    // The atom of `name` (asked of the server once per connection).
    xcb_atom_t atom(const char* name);

private:
    Connection() = default;
    mutable std::mutex atoms_mu_;
    std::map<std::string, xcb_atom_t, std::less<>> atoms_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    std::uint16_t width_ = 0, height_ = 0;
    std::uint8_t root_depth_ = 0;
    int screen_ = 0;
};

// The connection the queries share. It is opened again when the server went away,
// at most once a second.
class Session {
public:
    // The session with its first connection (or none, and why).
    Session();
    // The usable connection, or null when there is no X display now.
    std::shared_ptr<Connection> connection();
    // Why there is no connection ("" while there is one).
    std::string why_not() const;

private:
    mutable std::mutex mu_;
    std::shared_ptr<Connection> conn_;
    std::string why_;
    std::chrono::steady_clock::time_point last_try_{};
};

// A shared-memory segment attached to this process and to the X server (MIT-SHM).
struct SharedSegment {
    std::uint32_t seg = 0;       // the server's name for it
    std::uint8_t* at = nullptr;  // where it lies in this process
};
// A fresh segment of `bytes`, or none when this process or the server refuses it. It is
// marked for removal at once: it goes when both sides have detached it.
std::optional<SharedSegment> attach_shared_segment(xcb_connection_t* xc, std::size_t bytes);

// The value of the X display the daemon uses (DISPLAY), for log lines.
std::string display_name();

// Selects XInput 2's raw events of `mask` (XCB_INPUT_XI_EVENT_MASK_RAW_*) from every
// master device on `window`: the extension's major opcode, which the raw events carry
// as generic events, or what the server lacks or refused.
Result<std::uint8_t> select_raw_events(xcb_connection_t* xc, xcb_window_t window, std::uint32_t mask);

}  // namespace vantle::platform::x11
