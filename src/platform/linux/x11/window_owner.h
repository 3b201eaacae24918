// Which process made a window: the process id the window names itself
// (`_NET_WM_PID`), else the one the X server knows for the client that created it
// (the X-Resource extension's client ids; known for local clients only).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/linux/x11/connection.h"

namespace vantle::platform::x11 {

// The process id a `_NET_WM_PID` property reply names; 0 when it names none.
std::uint32_t named_pid(const xcb_get_property_reply_t* reply);

// Appends to `pids` the process id each of `windows` names itself (0 for none, and for
// a window gone meanwhile). Every request is sent before the first reply is awaited.
void append_named_pids(Connection& c, std::span<const xcb_window_t> windows, std::vector<std::uint32_t>& pids);

// For each window of `windows` whose entry in `pids` is 0, the process id of the client
// that created it, where the server can tell (its X-Resource extension answers and the
// client is local); the other entries are left as they are. Every request is sent
// before the first reply is awaited.
void fill_client_pids(Connection& c, const std::vector<xcb_window_t>& windows, std::vector<std::uint32_t>& pids);

// Whether the server can name the clients of windows (it has the X-Resource extension).
bool knows_clients(Connection& c);

}  // namespace vantle::platform::x11
