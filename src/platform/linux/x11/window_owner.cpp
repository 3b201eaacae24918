#include "platform/linux/x11/window_owner.h"

#include <xcb/res.h>

#include <cstring>

namespace vantle::platform::x11 {

std::uint32_t named_pid(const xcb_get_property_reply_t* reply) {
    std::uint32_t pid = 0;
    if (reply && reply->format == 32 && reply->type == XCB_ATOM_CARDINAL &&
        xcb_get_property_value_length(reply) >= 4)
        std::memcpy(&pid, xcb_get_property_value(reply), 4);
    return pid;
}

void append_named_pids(Connection& c, std::span<const xcb_window_t> windows, std::vector<std::uint32_t>& pids) {
    auto* xc = c.get();
    const xcb_atom_t pid_atom = c.atom("_NET_WM_PID");
    std::vector<xcb_get_property_cookie_t> asked(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i)
        asked[i] = xcb_get_property(xc, 0, windows[i], pid_atom, XCB_ATOM_CARDINAL, 0, 1);
    for (const auto& cookie : asked) {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(xc, cookie, nullptr));
        pids.push_back(named_pid(reply.get()));
    }
}

bool knows_clients(Connection& c) {
    const auto* ext = xcb_get_extension_data(c.get(), &xcb_res_id);
    return ext && ext->present;
}

void fill_client_pids(Connection& c, const std::vector<xcb_window_t>& windows, std::vector<std::uint32_t>& pids) {
    pids.resize(windows.size(), 0);
    if (!knows_clients(c)) return;
    auto* xc = c.get();
    // One request per window: a window gone meanwhile fails its own request only.
    std::vector<xcb_res_query_client_ids_cookie_t> cookies(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (pids[i] != 0) continue;
        const xcb_res_client_id_spec_t spec{windows[i], XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        cookies[i] = xcb_res_query_client_ids(xc, 1, &spec);
    }
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (pids[i] != 0) continue;
        Reply<xcb_res_query_client_ids_reply_t> r(xcb_res_query_client_ids_reply(xc, cookies[i], nullptr));
        if (!r) continue;
        for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem; xcb_res_client_id_value_next(&it)) {
            if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
            if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
            pids[i] = *xcb_res_client_id_value_value(it.data);
            break;
        }
    }
}

}  // namespace vantle::platform::x11
