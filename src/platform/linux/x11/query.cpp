/*
 * Reads monitors, window bounds and the stack of top-level windows from an X server over xcb.
 * Listing windows starts from the window manager's stacking list, or from the root's children when
 * that list is empty, reads the properties of each window in one batch, drops what is not a real
 * window, and merges full screens that bypass the manager into the order by their place among the
 * root's children. Requests for many windows are sent together before the first reply is awaited,
 * so the cost is round trips per step and not per window. Windows can vanish between steps, so
 * missing replies are ordinary.
 */
#include "platform/linux/x11/query.h"

#include <xcb/randr.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "platform/linux/x11/window_owner.h"

namespace vantle::platform::x11 {

namespace {

// Goes by the start of the output's name, case included: "eDP-1" matches, "DP-1" and an empty name
// do not. A name shorter than the prefix is compared whole and so fails.
bool builtin_name(std::string_view name) {
    for (std::string_view p : {"eDP", "LVDS", "DSI"})
        if (name.substr(0, p.size()) == p) return true;
    return false;
}

// Costs a round trip per call. An atom the server rejects, XCB_ATOM_NONE among them, gives an
// empty string.
std::string atom_name(Connection& c, xcb_atom_t a) {
    Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c.get(), xcb_get_atom_name(c.get(), a), nullptr));
    if (!r) return {};
    // The name in the reply has no terminating zero, so its length must be passed along.
    return std::string(xcb_get_atom_name_name(r.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())));
}

std::vector<xcb_window_t> window_list_property(Connection& c, xcb_atom_t prop) {
    std::vector<xcb_window_t> out;
    if (prop == XCB_ATOM_NONE) return out;
    // The length is counted in 4-byte units, so this reads up to 65536 window ids.
    auto ck = xcb_get_property(c.get(), 0, c.root(), prop, XCB_ATOM_WINDOW, 0, 65536);
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c.get(), ck, nullptr));
    // A property that is not set comes back as a valid reply with format 0, so testing the reply
    // alone is not enough before reading ids from it.
    if (!r || r->format != 32 || r->type != XCB_ATOM_WINDOW) return out;
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
    // The value length is in bytes: 12 bytes are 3 ids.
    out.assign(ids, ids + xcb_get_property_value_length(r.get()) / 4);
    return out;
}

// Takes a null reply, and gives an empty string for it as for an unset property or one not made of
// bytes. The value is not zero-terminated, so it is copied by length.
std::string text_of(xcb_get_property_reply_t* r) {
    if (!r || r->format != 8) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(r)),
                       static_cast<std::size_t>(xcb_get_property_value_length(r)));
}

}  // namespace

// The primary monitor comes first. The result is empty only when the connection is broken;
// otherwise there is at least one entry.
std::vector<Monitor> monitors(Connection& c) {
    std::vector<Monitor> out;
    // Asked only of a server that has RandR: a request of a missing extension would
    // close the connection.
    const auto* randr = xcb_get_extension_data(c.get(), &xcb_randr_id);
    Reply<xcb_randr_get_monitors_reply_t> r;
    if (randr && randr->present)
        r.reset(xcb_randr_get_monitors_reply(c.get(), xcb_randr_get_monitors(c.get(), c.root(), 1), nullptr));
    if (r) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
            const auto* m = it.data;
            // A monitor without area would count as covered by any window that spans its corner
            // point, so it must not reach covers_a_monitor.
            if (m->width == 0 || m->height == 0) continue;
            Monitor mon;
            // The name atom serves as the id; a nameless monitor takes its 1-based place among
            // those kept so far.
            mon.id = m->name != XCB_ATOM_NONE ? m->name : static_cast<std::uint32_t>(out.size() + 1);
            mon.bounds = Rect{double(m->x), double(m->y), double(m->width), double(m->height)};
            mon.primary = m->primary != 0;
            mon.builtin = builtin_name(atom_name(c, m->name));
            out.push_back(mon);
        }
    }
    // Checked before the fallback below, so a lost connection is not reported as a monitor.
    if (c.broken()) return {};
    // With no RandR, or no usable monitor in its answer, the whole root window stands in as one
    // primary monitor.
    if (out.empty()) out.push_back(Monitor{1, Rect{0, 0, double(c.width()), double(c.height())}, true, false});
    // Stable, so the monitors after the primary keep the server's order.
    std::stable_partition(out.begin(), out.end(), [](const Monitor& m) { return m.primary; });
    return out;
}

// Gives bounds in root coordinates, or none if either request fails, as when the window is gone.
// Both requests go out before the first wait, so this takes one round trip.
std::optional<Rect> window_bounds(Connection& c, xcb_window_t w) {
    auto gk = xcb_get_geometry(c.get(), w);
    auto tk = xcb_translate_coordinates(c.get(), w, c.root(), 0, 0);
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c.get(), gk, nullptr));
    Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(c.get(), tk, nullptr));
    if (!g || !t) return std::nullopt;
    // The geometry's own x and y are relative to the parent, which for a framed client is the
    // frame, so the position comes from translating the window's origin to the root. The size
    // leaves out the X border.
    return Rect{double(t->dst_x), double(t->dst_y), double(g->width), double(g->height)};
}

namespace {

// How far up from a client its frame is looked for (a frame, and a wrapper or two).
constexpr int kFrameLevels = 8;

// The root's children, bottom to top.
std::vector<xcb_window_t> root_children_of(Connection& c) {
    // Stays empty if the query fails, which callers see as a root without children.
    std::vector<xcb_window_t> out;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), c.root()), nullptr));
    if (tree) {
        const xcb_window_t* kids = xcb_query_tree_children(tree.get());
        out.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
    }
    return out;
}

// Of the root's children (bottom to top), the viewable ones that bypass the manager,
// front to back.
std::vector<xcb_window_t> viewable_bypassing(Connection& c, const std::vector<xcb_window_t>& children) {
    std::vector<xcb_get_window_attributes_cookie_t> asked;
    asked.reserve(children.size());
    // All requests are sent first; waiting inside this loop would cost a round trip for each
    // child.
    for (xcb_window_t w : children) asked.push_back(xcb_get_window_attributes(c.get(), w));
    std::vector<xcb_window_t> out;
    for (std::size_t i = 0; i < children.size(); ++i) {
        Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c.get(), asked[i], nullptr));
        // A null reply means the window went away after the children were listed. Input-only
        // windows draw nothing, so they are passed over.
        if (a && a->override_redirect && a->map_state == XCB_MAP_STATE_VIEWABLE &&
            a->_class != XCB_WINDOW_CLASS_INPUT_ONLY)
            out.push_back(children[i]);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// True when the window contains at least one monitor entirely; edges may coincide. For a monitor
// at x 1920 that is 1920 wide, a window from 1920 to 3840 passes horizontally and one ending at
// 3838 fails. A window spanning several monitors passes too. With no monitors the answer is false.
bool covers_a_monitor(const Rect& w, const std::vector<Monitor>& monitors) {
    return std::any_of(monitors.begin(), monitors.end(), [&](const Monitor& m) {
        const Rect& b = m.bounds;
        return w.x <= b.x && w.y <= b.y && w.x + w.width >= b.x + b.width && w.y + w.height >= b.y + b.height;
    });
}

// Carries the bypass flag beside the window through filtering and merging; only the window itself
// is handed to callers of top_windows.
struct ReadWindow {
    TopWindow window;
    bool bypasses = false;  // override-redirect
};

// What the server says of each of `ids` (front to back), in that order; windows gone
// meanwhile, input-only ones and, where `mapped_only`, unmapped ones are left out, as
// are unmapped ones that bypass the manager.
std::vector<ReadWindow> read_top_windows(Connection& c, const std::vector<xcb_window_t>& ids, bool mapped_only) {
    const xcb_atom_t pid_atom = c.atom("_NET_WM_PID");
    const xcb_atom_t net_name = c.atom("_NET_WM_NAME");
    const xcb_atom_t utf8 = c.atom("UTF8_STRING");
    const xcb_atom_t type_atom = c.atom("_NET_WM_WINDOW_TYPE");
    const xcb_atom_t opacity_atom = c.atom("_NET_WM_WINDOW_OPACITY");
    // The outstanding requests of one window. cookies[i] belongs to ids[i], and that pairing is
    // what ties replies to windows below.
    struct Cookies {
        xcb_get_window_attributes_cookie_t attrs;
        xcb_get_geometry_cookie_t geom;
        xcb_translate_coordinates_cookie_t where;
        xcb_get_property_cookie_t pid, net_name, name, type, opacity;
    };
    std::vector<Cookies> cookies;
    cookies.reserve(ids.size());
    // Eight requests per window, all sent before any reply is read: for 50 windows that is 400
    // requests but roughly one wait.
    for (xcb_window_t w : ids) {
        cookies.push_back(Cookies{
            xcb_get_window_attributes(c.get(), w), xcb_get_geometry(c.get(), w),
            xcb_translate_coordinates(c.get(), w, c.root(), 0, 0),
            xcb_get_property(c.get(), 0, w, pid_atom, XCB_ATOM_CARDINAL, 0, 1),
            xcb_get_property(c.get(), 0, w, net_name, utf8, 0, 1024),
            xcb_get_property(c.get(), 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            xcb_get_property(c.get(), 0, w, type_atom, XCB_ATOM_ATOM, 0, 32),
            xcb_get_property(c.get(), 0, w, opacity_atom, XCB_ATOM_CARDINAL, 0, 1)});
    }
    std::vector<ReadWindow> out;
    out.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto& k = cookies[i];
        // All eight replies are collected before any test can skip the window, since a reply left
        // unread would stay queued in the connection.
        Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c.get(), k.attrs, nullptr));
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c.get(), k.geom, nullptr));
        Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(c.get(), k.where, nullptr));
        Reply<xcb_get_property_reply_t> pid(xcb_get_property_reply(c.get(), k.pid, nullptr));
        Reply<xcb_get_property_reply_t> nn(xcb_get_property_reply(c.get(), k.net_name, nullptr));
        Reply<xcb_get_property_reply_t> n(xcb_get_property_reply(c.get(), k.name, nullptr));
        Reply<xcb_get_property_reply_t> type(xcb_get_property_reply(c.get(), k.type, nullptr));
        Reply<xcb_get_property_reply_t> opacity(xcb_get_property_reply(c.get(), k.opacity, nullptr));
        if (!a || !g || !t) continue;  // gone meanwhile
        if (a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
        const bool viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
        const bool bypasses = a->override_redirect != 0;
        if (!viewable && (mapped_only || bypasses)) continue;
        ReadWindow r;
        r.bypasses = bypasses;
        TopWindow& tw = r.window;
        tw.id = ids[i];
        tw.viewable = viewable;
        tw.bounds = Rect{double(t->dst_x), double(t->dst_y), double(g->width), double(g->height)};
        tw.pid = named_pid(pid.get());
        // The UTF-8 name is preferred. It was requested with that type, so a property of another
        // type arrives without a value, and the older WM_NAME is used instead.
        tw.title = text_of(nn.get());
        if (tw.title.empty()) tw.title = text_of(n.get());
        tw.kind = kind_of(c, type.get());
        tw.alpha = alpha_of(opacity.get());
        out.push_back(std::move(r));
    }
    return out;
}

// Fills in the process of each window that names none (the client that made it, where
// the server knows), and of the windows that bypass the manager keeps only full screens
// of a normal kind whose process is known: a game's full screen, not a menu, tooltip or
// notification.
void keep_owned_full_screens(Connection& c, std::vector<ReadWindow>& read) {
    // Filled at the first normal window that bypasses the manager, so the monitors are asked for
    // at most once and not at all when no such window exists.
    std::optional<std::vector<Monitor>> shown;
    std::erase_if(read, [&](const ReadWindow& r) {
        if (!r.bypasses) return false;
        if (r.window.kind != WindowKind::Normal) return true;
        if (!shown) shown = monitors(c);
        return !covers_a_monitor(r.window.bounds, *shown);
    });

    // Built after the first filter, so no process is looked up for windows already dropped. Both
    // lists run parallel to `read`, which must not change until the pids are copied back by index.
    std::vector<xcb_window_t> listed;
    std::vector<std::uint32_t> pids;
    listed.reserve(read.size());
    pids.reserve(read.size());
    for (const auto& r : read) {
        listed.push_back(r.window.id);
        pids.push_back(r.window.pid);
    }
    fill_client_pids(c, listed, pids);
    for (std::size_t i = 0; i < read.size(); ++i) read[i].window.pid = pids[i];
    // Has to follow the fill: a full screen that names no process itself may have gained one
    // there. Ordinary clients stay even with pid 0.
    std::erase_if(read, [](const ReadWindow& r) { return r.bypasses && r.window.pid == 0; });
}

}  // namespace

// Gives, in the order of `windows`, the ancestor of each that is a direct child of the root, or
// the window itself if it is one. An entry is 0 when the window is gone or its ancestor lies too
// many levels up.
std::vector<xcb_window_t> top_level_of(Connection& c, std::span<const xcb_window_t> windows,
                                       std::span<const xcb_window_t> root_children) {
    // Testing against the children already fetched saves a last round trip. A frame made after
    // that list was taken is still recognised below by its parent being the root.
    auto is_child = [&](xcb_window_t w) {
        return std::find(root_children.begin(), root_children.end(), w) != root_children.end();
    };
    std::vector<xcb_window_t> at(windows.begin(), windows.end());  // each window's ancestor so far
    std::vector<xcb_window_t> top(windows.size(), 0);
    std::vector<xcb_query_tree_cookie_t> up(windows.size());
    // All windows climb one level per pass, so a pass costs one wait however many there are. For a
    // client in a wrapper in a frame, pass 0 moves to the wrapper, pass 1 to the frame, and pass 2
    // finds the frame among the children without asking.
    for (int level = 0; level < kFrameLevels; ++level) {
        bool asked = false;
        for (std::size_t i = 0; i < at.size(); ++i) {
            if (top[i] || !at[i]) continue;
            if (is_child(at[i])) {
                top[i] = at[i];
                continue;
            }
            up[i] = xcb_query_tree(c.get(), at[i]);
            asked = true;
        }
        if (!asked) break;
        for (std::size_t i = 0; i < at.size(); ++i) {
            // The same test as in the sending loop, so a reply is awaited only where up[i] was set
            // in this pass.
            if (top[i] || !at[i]) continue;
            Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c.get(), up[i], nullptr));
            if (!t)
                at[i] = 0;
            else if (t->parent == c.root())
                top[i] = at[i];
            else
                at[i] = t->parent;
        }
    }
    return top;
}

// Gives the windows front to back. A missing or empty stacking list is treated as having no window
// manager.
std::vector<TopWindow> top_windows(Connection& c) {
    std::vector<xcb_window_t> managed_ids = window_list_property(c, c.atom("_NET_CLIENT_LIST_STACKING"));
    const bool managed = !managed_ids.empty();
    // Without a window manager, the root's children; with one, its clients and then the
    // root's children that bypass it.
    const std::vector<xcb_window_t> children = root_children_of(c);
    std::vector<xcb_window_t> ids = managed ? std::move(managed_ids) : children;
    // Both sources list bottom to top. The bypassing windows appended next are already reversed,
    // so each run is front to back, but the two are not yet interleaved.
    std::reverse(ids.begin(), ids.end());  // front to back
    if (managed) {
        const auto bypassing = viewable_bypassing(c, children);
        ids.insert(ids.end(), bypassing.begin(), bypassing.end());
    }
    // Unmapped children of the root, without a window manager, are the toolkits' hidden
    // helpers.
    auto read = read_top_windows(c, ids, !managed);
    keep_owned_full_screens(c, read);

    std::vector<TopWindow> out;
    out.reserve(read.size());
    const bool any_bypassing = std::any_of(read.begin(), read.end(), [](const ReadWindow& r) { return r.bypasses; });
    // Nothing to merge: either the root's children came in true stacking order, or only the
    // manager's clients are left.
    if (!managed || !any_bypassing) {
        for (auto& r : read) out.push_back(std::move(r.window));
        return out;
    }
    // The manager's clients and the full screens that bypass it, merged front to back by
    // where each one's top-level window (a client's frame) lies among the root's children.
    auto position = [&](xcb_window_t top) {
        // A higher index is nearer the front. A window not among the children, including the 0 of
        // a failed climb, gets -1 and so sorts behind the full screens that have a place.
        const auto it = std::find(children.begin(), children.end(), top);
        return it == children.end() ? -1 : static_cast<int>(it - children.begin());
    };
    std::vector<TopWindow> clients, full;  // each front to back
    std::vector<int> full_at;
    for (auto& r : read) {
        if (r.bypasses) {
            full_at.push_back(position(r.window.id));
            full.push_back(std::move(r.window));
        } else {
            clients.push_back(std::move(r.window));
        }
    }
    std::vector<xcb_window_t> client_ids;
    client_ids.reserve(clients.size());
    for (const auto& w : clients) client_ids.push_back(w.id);
    // Clients usually sit inside frames, so their own ids would not be found among the root's
    // children.
    const auto frames = top_level_of(c, client_ids, children);
    std::size_t f = 0;
    // Before each client go the full screens stacked above its frame. With children {F1, G, F2},
    // clients in F2 (2) and F1 (0) and a full screen G (1), the result is F2's client, G, F1's
    // client. The clients keep the manager's order among themselves.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const int at = position(frames[i]);
        for (; f < full.size() && full_at[f] > at; ++f) out.push_back(std::move(full[f]));
        out.push_back(std::move(clients[i]));
    }
    // Whatever remains lies behind the last client.
    for (; f < full.size(); ++f) out.push_back(std::move(full[f]));
    return out;
}

}  // namespace vantle::platform::x11
