#include "platform/linux/x11/connection.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xinput.h>

#include <cstring>
#include <string_view>
#include <utility>

#include "util/late_set_up.h"

namespace vantle::platform::x11 {

namespace {

// How long the connection's set-up may take. A local X server answers it within
// milliseconds, and one started a moment ago or on a busy machine within a second or
// two; a server that took the connection and still says nothing after this (one that
// hangs while it starts, or a stopped one) counts as missing, so the daemon's start never
// waits on it. The queries try again later and pick up a server that answered late.
constexpr auto kSetUpBound = std::chrono::seconds(5);

// libxcb's set-up has no time-out: it runs as a late set-up (util/late_set_up.h), bounded
// by kSetUpBound from its start for every opener. One that ended unclaimed serves the
// next opener of the same display while its connection is good.
struct XSetUp {
    struct Disconnect {
        void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
    };
    std::string display;
    std::unique_ptr<xcb_connection_t, Disconnect> c;  // xcb_connect's, never null
    int screen = 0;
};

// A connection to `display` that has finished its set-up (it may be in error), or why
// there is none yet.
Result<std::pair<xcb_connection_t*, int>> set_up_connection(const std::string& display) {
    // Never destroyed: a set-up may end while the process exits.
    static auto* set_ups = new LateSetUp<XSetUp>("x11-connect", kSetUpBound);
    VANTLE_ASSIGN_OR_RETURN(auto got, set_ups->take({
        .about = display,
        .set_up =
            [display] {
                XSetUp s{display, nullptr, 0};
                s.c.reset(xcb_connect(display.c_str(), &s.screen));
                return s;
            },
        .serves = [&](const XSetUp& s) { return s.display == display && !xcb_connection_has_error(s.c.get()); },
        .no_thread =
            [&](const std::string& why) { return "the connection to " + display + " could not start: " + why; },
        .late = [](const std::string& about) { return "the display " + about + " did not answer in time"; },
    }));
    return std::pair(got.c.release(), got.screen);
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return Err("DISPLAY is not set");
    VANTLE_ASSIGN_OR_RETURN(const auto set_up, set_up_connection(name));
    auto [c, screen_number] = set_up;
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return Err(std::string("the display ") + name + " refused the connection");
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        return Err(std::string("the display ") + name + " has no such screen");
    }
    auto conn = std::unique_ptr<Connection>(new Connection());
    conn->c_ = c;
    conn->root_ = it.data->root;
    conn->width_ = it.data->width_in_pixels;
    conn->height_ = it.data->height_in_pixels;
    conn->root_depth_ = it.data->root_depth;
    conn->screen_ = screen_number;
    return conn;
}

Connection::~Connection() {
    if (c_) xcb_disconnect(c_);
}

xcb_atom_t Connection::atom(const char* name) {
    {
        std::lock_guard lk(atoms_mu_);
        if (auto it = atoms_.find(std::string_view(name)); it != atoms_.end()) return it->second;
    }
    auto cookie = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c_, cookie, nullptr));
    if (!r) return XCB_ATOM_NONE;  // not kept: the connection may have failed
    std::lock_guard lk(atoms_mu_);
    atoms_.emplace(name, r->atom);
    return r->atom;
}

Session::Session() {
    auto c = Connection::open();
    last_try_ = std::chrono::steady_clock::now();
    if (c.ok())
        conn_ = std::move(*c);
    else
        why_ = c.error();
}

std::shared_ptr<Connection> Session::connection() {
    std::lock_guard lk(mu_);
    if (conn_ && !conn_->broken()) {
        // A server that went away is only noticed when the connection is read: read
        // what waits (this connection selects no events; anything there is dropped).
        pollfd p{xcb_get_file_descriptor(conn_->get()), POLLIN, 0};
        if (poll(&p, 1, 0) > 0)
            while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_->get())) std::free(ev);
        if (!conn_->broken()) return conn_;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_try_ < std::chrono::seconds(1)) return nullptr;
    last_try_ = now;
    if (conn_) why_ = "the X server connection was lost";
    conn_.reset();
    auto c = Connection::open();
    if (!c.ok()) {
        why_ = c.error();
        return nullptr;
    }
    conn_ = std::move(*c);
    why_.clear();
    return conn_;
}

std::string Session::why_not() const {
    std::lock_guard lk(mu_);
    return conn_ ? std::string() : why_;
}

std::string display_name() {
    const char* name = std::getenv("DISPLAY");
    return name ? name : "";
}

Result<std::uint8_t> select_raw_events(xcb_connection_t* xc, xcb_window_t window, std::uint32_t mask) {
    const auto* ext = xcb_get_extension_data(xc, &xcb_input_id);
    if (!ext || !ext->present) return Err("the X server has no XInput extension");
    Reply<xcb_input_xi_query_version_reply_t> v(
        xcb_input_xi_query_version_reply(xc, xcb_input_xi_query_version(xc, 2, 2), nullptr));
    if (!v || v->major_version < 2) return Err("the X server has no XInput 2");
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
    } m{};
    m.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
    m.head.mask_len = 1;
    m.bits = mask;
    if (auto* err = xcb_request_check(xc, xcb_input_xi_select_events_checked(xc, window, 1, &m.head))) {
        const int code = err->error_code;
        std::free(err);
        return Err("the X server refused raw input events (error " + std::to_string(code) + ")");
    }
    return ext->major_opcode;
}

std::optional<SharedSegment> attach_shared_segment(xcb_connection_t* xc, std::size_t bytes) {
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return std::nullopt;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return std::nullopt;
    }
    const std::uint32_t seg = xcb_generate_id(xc);
    auto* err = xcb_request_check(xc, xcb_shm_attach_checked(xc, seg, static_cast<std::uint32_t>(id), 0));
    shmctl(id, IPC_RMID, nullptr);  // gone once both sides detached
    if (err) {
        std::free(err);
        shmdt(addr);
        return std::nullopt;
    }
    return SharedSegment{seg, static_cast<std::uint8_t*>(addr)};
}

}  // namespace vantle::platform::x11
