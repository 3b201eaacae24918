#include "platform/linux/x11/composed_display.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/render.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include "platform/linux/x11/query.h"
#include "platform/linux/x11/window_owner.h"

namespace vantle::platform::x11 {

namespace {

// What the root's child windows tell when they change; the root's own properties tell
// a new client list or background.
constexpr std::uint32_t kRootWatch = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;

// How far down a top-level window that no client list explains is looked into for the
// windows it holds (a manager's frame, a wrapper in it, the client).
constexpr int kHeldLevels = 3;

// How long a window whose picture may still show a gone window of a left-out process is
// left out at most, and how long a window mapped where a left-out window lies is not
// painted while it has not drawn.
constexpr auto kUntoldFor = std::chrono::seconds(2);
constexpr auto kUndrawnFor = std::chrono::seconds(1);

// How many times a frame is made again where windows were put into painted ones while it
// was read, before it is given up for the next one.
constexpr int kMostPasses = 3;

// How many frames in a row the server may refuse the kept picture before the stream
// gives up on it.
constexpr int kMostUnread = 8;

// How many clients seen making a left-out window are remembered.
constexpr std::size_t kMostLeftOutClients = 64;

// The places looked at, across and down, for one where the bare root shows.
constexpr int kRootSamples = 16;
// How many of them are read at once, and how often they are read again under a
// compositing manager.
constexpr std::size_t kRootVotes = 5;
constexpr auto kFillEvery = std::chrono::seconds(1);

// A great many tainted places (a window dragged about a long while under a compositing
// manager): one place over them all.
constexpr std::size_t kMostTainted = 256;

bool overlap(std::int32_t ax, std::int32_t ay, std::int32_t aw, std::int32_t ah, std::int32_t bx, std::int32_t by,
             std::int32_t bw, std::int32_t bh, std::int32_t& x, std::int32_t& y, std::int32_t& w, std::int32_t& h) {
    x = std::max(ax, bx);
    y = std::max(ay, by);
    w = std::min(ax + aw, bx + bw) - x;
    h = std::min(ay + ah, by + bh) - y;
    return w > 0 && h > 0;
}

xcb_visualid_t root_visual(Connection& c) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < c.screen() && it.rem; ++i) xcb_screen_next(&it);
    return it.rem ? it.data->root_visual : 0;
}

}  // namespace

ComposedDisplay::ComposedDisplay(Connection& c, std::vector<std::uint32_t> left_out)
    : c_(c), left_out_pids_(std::move(left_out)), painter_(c) {
    std::sort(left_out_pids_.begin(), left_out_pids_.end());
    if (const auto* ext = xcb_get_extension_data(c_.get(), &xcb_damage_id); ext && ext->present)
        damage_notify_ = static_cast<std::uint8_t>(ext->first_event + XCB_DAMAGE_NOTIFY);
    if (const auto* ext = xcb_get_extension_data(c_.get(), &xcb_shape_id); ext && ext->present)
        shape_notify_ = static_cast<std::uint8_t>(ext->first_event + XCB_SHAPE_NOTIFY);
}

bool ComposedDisplay::can_leave_out(Connection& c) {
    for (xcb_extension_t* ext : {&xcb_composite_id, &xcb_damage_id, &xcb_xfixes_id, &xcb_shape_id}) {
        const auto* data = xcb_get_extension_data(c.get(), ext);
        if (!data || !data->present) return false;
    }
    return true;
}

const char* ComposedDisplay::held_name(Held h) {
    switch (h) {
        case Held::None:
            return "none";
        case Held::Unread:
            return "the picture could not be read";
        case Held::Unsettled:
            return "windows kept changing while it was made";
    }
    return "none";
}

ComposedDisplay::~ComposedDisplay() {
    // The events are this process's memory whatever became of the server.
    for (std::size_t i = held_next_; i < held_.size(); ++i) std::free(held_[i]);
    if (c_.broken()) return;
    auto* xc = c_.get();
    release_windows();
    for (const Undrawn& u : undrawn_) xcb_damage_destroy(xc, u.damage);
    for (const Unmapped& u : unmapped_) xcb_damage_destroy(xc, u.damage);
    for (const Untold& u : untold_)
        if (u.damage) xcb_damage_destroy(xc, u.damage);
    for (const std::uint32_t r : {covered_, opaque_, taint_})
        if (r) xcb_xfixes_destroy_region(xc, r);
    if (started_) {
        const std::uint32_t none = 0;
        xcb_change_window_attributes(xc, c_.root(), XCB_CW_EVENT_MASK, &none);
        xcb_composite_unredirect_subwindows(xc, c_.root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        xcb_flush(xc);
    }
}

bool ComposedDisplay::start() {
    auto* xc = c_.get();
    if (auto* err = xcb_request_check(
            xc, xcb_composite_redirect_subwindows_checked(xc, c_.root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC))) {
        std::free(err);
        return false;
    }
    started_ = true;
    cm_selection_ = c_.atom(("_NET_WM_CM_S" + std::to_string(c_.screen())).c_str());
    xcb_change_window_attributes(xc, c_.root(), XCB_CW_EVENT_MASK, &kRootWatch);
    for (std::uint32_t* r : {&covered_, &opaque_, &taint_}) {
        *r = xcb_generate_id(xc);
        xcb_xfixes_create_region(xc, *r, 0, nullptr);
    }
    // Windows of another depth than the root's (those with an alpha channel) are painted
    // through Render, which knows how to put their pixels over the others'.
    if (const auto* ext = xcb_get_extension_data(xc, &xcb_render_id); ext && ext->present) {
        Reply<xcb_render_query_version_reply_t> v(
            xcb_render_query_version_reply(xc, xcb_render_query_version(xc, 0, 11), nullptr));
        Reply<xcb_render_query_pict_formats_reply_t> f(
            xcb_render_query_pict_formats_reply(xc, xcb_render_query_pict_formats(xc), nullptr));
        if (v && f) {
            std::vector<std::pair<std::uint32_t, bool>> alpha_of;
            for (auto it = xcb_render_query_pict_formats_formats_iterator(f.get()); it.rem;
                 xcb_render_pictforminfo_next(&it))
                alpha_of.emplace_back(it.data->id,
                                      it.data->type == XCB_RENDER_PICT_TYPE_DIRECT && it.data->direct.alpha_mask != 0);
            for (auto s = xcb_render_query_pict_formats_screens_iterator(f.get()); s.rem; xcb_render_pictscreen_next(&s))
                for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem; xcb_render_pictdepth_next(&d))
                    for (auto v2 = xcb_render_pictdepth_visuals_iterator(d.data); v2.rem;
                         xcb_render_pictvisual_next(&v2)) {
                        const auto a = std::find_if(alpha_of.begin(), alpha_of.end(),
                                                    [&](const auto& p) { return p.first == v2.data->format; });
                        formats_.push_back(Format{v2.data->visual, v2.data->format, a != alpha_of.end() && a->second});
                    }
            if (const Format* r = format_of(root_visual(c_))) painter_.set_root_format(r->format);
        }
    }
    xcb_flush(xc);
    stale_ = true;
    return true;
}

bool ComposedDisplay::on_event(const xcb_generic_event_t* ev) {
    const xcb_window_t root = c_.root();
    switch (ev->response_type & 0x7F) {
        case XCB_CREATE_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_create_notify_event_t*>(ev);
            if (e->parent == root) {
                know(e->window, Box{e->x, e->y, e->width + 2 * e->border_width, e->height + 2 * e->border_width});
                created_.push_back(e->window);
                watch_unmapped(e->window);
                xcb_flush(c_.get());
            }
            stale_ = true;
            return true;
        }
        case XCB_DESTROY_NOTIFY:
        case XCB_UNMAP_NOTIFY: {
            // Both events begin alike: the root, then the window.
            const auto* e = reinterpret_cast<const xcb_unmap_notify_event_t*>(ev);
            if (e->event == root) {
                forget_holder(e->window, ev->full_sequence);
                forget_undrawn(e->window);
                forget_untold(e->window);
                if ((ev->response_type & 0x7F) == XCB_DESTROY_NOTIFY) {
                    std::erase_if(known_, [&](const Known& k) { return k.window == e->window; });
                    std::erase(created_, e->window);
                    forget_unmapped(e->window);
                } else {
                    // Hidden: what it is painted with when it is shown again is told.
                    watch_unmapped(e->window);
                    xcb_flush(c_.get());
                }
            }
            stale_ = true;
            return true;
        }
        case XCB_REPARENT_NOTIFY: {
            // A window the root gave away: what it is shown in is told at the next read,
            // even when it is gone by then.
            const auto* e = reinterpret_cast<const xcb_reparent_notify_event_t*>(ev);
            if (e->event == root && e->parent != root) {
                forget_holder(e->window, ev->full_sequence);
                entered_.push_back(Entered{e->window, e->parent});
                forget_unmapped(e->window);
            } else if (e->event == root) {
                // Given to the root, hidden (a shown one is mapped again after).
                watch_unmapped(e->window);
                xcb_flush(c_.get());
            }
            stale_ = true;
            return true;
        }
        case XCB_CONFIGURE_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(ev);
            if (e->event != root) return false;
            const Box now{e->x, e->y, e->width + 2 * e->border_width, e->height + 2 * e->border_width};
            know(e->window, now);
            Layer* l = layer(e->window);
            if (l && l->left_out) {
                taint(now);
                // Its next change leaves from here.
                l->x = now.x;
                l->y = now.y;
                l->w = now.w;
                l->h = now.h;
            } else if (l && (now.w != l->w || now.h != l->h) && !undrawn(l->id) && meets_left_out(now)) {
                // A new size is a new picture, filled from the screen where the window
                // keeps no background, until it draws (the old part too, unless it keeps
                // its bits): where a left-out window lay, that is the left-out window.
                const auto [d, after] = watch_drawing(l->id);
                undrawn_.push_back(Undrawn{l->id, d, after, Clock::now() + kUndrawnFor, taken_from_screen(now)});
            }
            stale_ = true;
            return true;
        }
        case XCB_GRAVITY_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_gravity_notify_event_t*>(ev);
            if (e->event != root) return false;
            if (const Known* k = known(e->window)) know(e->window, Box{e->x, e->y, k->box.w, k->box.h});
            if (Layer* l = layer(e->window); l && l->left_out) {
                l->x = e->x;
                l->y = e->y;
                taint(l->box());
            }
            stale_ = true;
            return true;
        }
        case XCB_MAP_NOTIFY: {
            // Whose it is, the next read tells; until then it is not in any frame, and
            // under a compositing manager its place is remembered in case it goes first.
            const auto* e = reinterpret_cast<const xcb_map_notify_event_t*>(ev);
            if (e->event == root) {
                const Known* k = known(e->window);
                const Box at = k ? k->box : Box{0, 0, c_.width(), c_.height()};
                mapped_.push_back(Known{e->window, at});
                // A new picture too: told once, here or by the read of the list that
                // showed it first.
                const auto early = std::find(early_maps_.begin(), early_maps_.end(),
                                             std::pair<xcb_window_t, std::uint32_t>{e->window, ev->full_sequence});
                if (early != early_maps_.end()) early_maps_.erase(early);
                else note_map(e->window, ev->full_sequence);
            }
            stale_ = true;
            return true;
        }
        case XCB_CIRCULATE_NOTIFY:
            stale_ = true;
            return true;
        case XCB_PROPERTY_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
            if (e->window != c_.root()) return false;
            // A new client list, or a new background (a picture named, or the root's own
            // set as xsetroot and the setters of pictures tell it).
            if (e->atom == c_.atom("_NET_CLIENT_LIST") || e->atom == c_.atom("_XROOTPMAP_ID") ||
                e->atom == c_.atom("ESETROOT_PMAP_ID") || e->atom == c_.atom("_XSETROOT_ID")) {
                stale_ = true;
                return true;
            }
            return false;
        }
        default:
            break;
    }
    if (shape_notify_ && (ev->response_type & 0x7F) == shape_notify_) {
        // A window's shape changed: what it covers, and what shows under its cut-outs.
        const auto* e = reinterpret_cast<const xcb_shape_notify_event_t*>(ev);
        if (e->shape_kind != XCB_SHAPE_SK_BOUNDING || !layer(e->affected_window)) return false;
        stale_ = true;
        return true;
    }
    if (damage_notify_ && (ev->response_type & 0x7F) == damage_notify_) {
        const auto* e = reinterpret_cast<const xcb_damage_notify_event_t*>(ev);
        auto drew = [&](const auto& o) {
            return o.damage == e->damage && static_cast<std::int32_t>(ev->full_sequence - o.drawn_after) >= 0;
        };
        if (const auto u = std::find_if(undrawn_.begin(), undrawn_.end(), drew); u != undrawn_.end()) {
            // It drew after its new size (a new one: all of itself): its picture may be
            // painted again.
            if (u->mapped && !drawn_whole(*u, Box{e->area.x, e->area.y, e->area.width, e->area.height},
                                          e->geometry.width, e->geometry.height))
                return false;
            const bool mapped = u->mapped;
            forget_undrawn(u->window);
            // A listed new one is painted from the next frame on, made whole (the
            // windows beneath it still paint where it is, and it over them): the list
            // need not be read again, a round trip each, for every popup shown.
            if (Layer* l = layer(e->drawable); mapped && l) {
                l->hidden = false;
                painter_.make_whole();
            } else {
                stale_ = true;
            }
            return true;
        }
        if (const auto u = std::find_if(untold_.begin(), untold_.end(), drew); u != untold_.end()) {
            // It drew again since the window put in it went: shown again.
            forget_untold(u->window);
            stale_ = true;
            return true;
        }
    }
    return false;
}

ComposedDisplay::Box ComposedDisplay::taken_from_screen(const Box& now) const {
    Box taken;  // the places' bounds, grown from the first one
    auto take = [&](const Box& b) {
        Box in;
        if (!overlap(now.x, now.y, now.w, now.h, b.x, b.y, b.w, b.h, in.x, in.y, in.w, in.h)) return;
        if (taken.w <= 0) {
            taken = in;
            return;
        }
        const std::int32_t x1 = std::max(taken.x + taken.w, in.x + in.w);
        const std::int32_t y1 = std::max(taken.y + taken.h, in.y + in.h);
        taken.x = std::min(taken.x, in.x);
        taken.y = std::min(taken.y, in.y);
        taken.w = x1 - taken.x;
        taken.h = y1 - taken.y;
    };
    for (const Layer& o : layers_)
        if (o.left_out) take(o.box());
    for (const Box& b : tainted_) take(b);
    return taken;
}

std::pair<std::uint32_t, unsigned int> ComposedDisplay::watch_drawing(xcb_window_t w) {
    // The server's own damage of a change came before the event that told it; a damage
    // reports the whole window as it is made: what it reports from the next request on
    // is the window's drawing.
    auto* xc = c_.get();
    const std::uint32_t d = xcb_generate_id(xc);
    xcb_damage_create(xc, d, w, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    const unsigned int after = xcb_no_operation(xc).sequence;
    xcb_flush(xc);
    return {d, after};
}

bool ComposedDisplay::made_by_left_out_client(xcb_window_t w) const {
    const std::uint32_t base = w & ~xcb_get_setup(c_.get())->resource_id_mask;
    return std::find(left_out_clients_.begin(), left_out_clients_.end(), base) != left_out_clients_.end();
}

void ComposedDisplay::remember_left_out_client(xcb_window_t w) {
    const std::uint32_t base = w & ~xcb_get_setup(c_.get())->resource_id_mask;
    std::erase(left_out_clients_, base);
    left_out_clients_.push_back(base);
    if (left_out_clients_.size() > kMostLeftOutClients) left_out_clients_.erase(left_out_clients_.begin());
}

std::optional<std::uint32_t> ComposedDisplay::bare_root_colour() {
    // Places on the screen where no window lies and, under a compositing manager, no
    // left-out window has been: the root shows its own background there (or the manager's
    // fill). Looked for on a coarse grid; a screen full of windows tells nothing. A
    // manager draws a window a little after it was mapped, moved or hidden (and before
    // its first picture, nothing of its own): one place may show a window the list no
    // longer or not yet has there. A few places spread over the free ones are read at
    // once, and the colour most of them show is taken.
    auto free = [&](std::int32_t x, std::int32_t y) {
        auto in = [&](const Box& b) { return x >= b.x && y >= b.y && x < b.x + b.w && y < b.y + b.h; };
        return std::none_of(layers_.begin(), layers_.end(), [&](const Layer& l) { return in(l.box()); }) &&
               std::none_of(tainted_.begin(), tainted_.end(), in);
    };
    const std::int32_t w = c_.width(), h = c_.height();
    std::array<std::pair<std::int16_t, std::int16_t>, kRootSamples * kRootSamples> places{};
    std::size_t n = 0;
    for (int gy = 0; gy < kRootSamples; ++gy)
        for (int gx = 0; gx < kRootSamples; ++gx) {
            const std::int32_t x = (2 * gx + 1) * w / (2 * kRootSamples), y = (2 * gy + 1) * h / (2 * kRootSamples);
            if (free(x, y)) places[n++] = {static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)};
        }
    if (n == 0) return std::nullopt;
    auto* xc = c_.get();
    const std::size_t asked = std::min(n, kRootVotes);
    std::array<xcb_get_image_cookie_t, kRootVotes> cookies{};
    for (std::size_t i = 0; i < asked; ++i) {
        const auto& [x, y] = places[i * n / asked];
        cookies[i] = xcb_get_image(xc, XCB_IMAGE_FORMAT_Z_PIXMAP, c_.root(), x, y, 1, 1, ~0u);
    }
    std::array<std::uint32_t, kRootVotes> seen{};
    std::size_t read = 0;
    for (std::size_t i = 0; i < asked; ++i) {
        Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(xc, cookies[i], nullptr));
        if (!r || xcb_get_image_data_length(r.get()) < 4) continue;
        std::uint32_t pixel = 0;
        std::memcpy(&pixel, xcb_get_image_data(r.get()), 4);
        seen[read++] = pixel & 0xffffff;
    }
    for (std::size_t i = 0; i < read; ++i)
        if (2 * static_cast<std::size_t>(std::count(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(read),
                                                    seen[i])) > asked)
            return seen[i];
    return std::nullopt;
}

void ComposedDisplay::learn_fill(Clock::time_point now) {
    if (now < fill_due_) return;
    fill_due_ = now + kFillEvery;
    if (const auto fill = bare_root_colour(); fill && *fill != fill_) {
        fill_ = *fill;
        painter_.set_background(fill_, wallpaper_);
    }
}

bool ComposedDisplay::undrawn(xcb_window_t w) const {
    return std::any_of(undrawn_.begin(), undrawn_.end(), [&](const Undrawn& u) { return u.window == w; });
}

void ComposedDisplay::forget_undrawn(xcb_window_t w) {
    std::erase_if(undrawn_, [&](const Undrawn& u) {
        if (u.window != w) return false;
        xcb_damage_destroy(c_.get(), u.damage);
        return true;
    });
}

void ComposedDisplay::note_map(xcb_window_t w, std::uint32_t seq) {
    // Its new picture is filled from the screen where it keeps no background until it
    // draws: where a left-out window lies, that is the left-out window. It is not painted
    // (what lies beneath it is) until it drew all of itself, for a second at most; then it
    // is painted as any other. The background the server paints as it maps it is its
    // drawing too, told where the window was watched while hidden (a popup, a menu or a
    // tooltip, whose background may be all it ever draws, is shown at once); one mapped
    // before its watch was made is told from then on.
    const Known* k = known(w);
    const Box at = k ? k->box : Box{0, 0, c_.width(), c_.height()};
    const auto hidden =
        std::find_if(unmapped_.begin(), unmapped_.end(), [&](const Unmapped& u) { return u.window == w; });
    if (!undrawn(w) && meets_left_out(at, w)) {
        Undrawn u{w, 0, 0, Clock::now() + kUndrawnFor, taken_from_screen(at), true};
        if (hidden != unmapped_.end()) {
            u.damage = hidden->damage;
            u.drawn_after = static_cast<std::int32_t>(seq - hidden->made) >= 0 ? seq : hidden->after;
            unmapped_.erase(hidden);
        } else {
            std::tie(u.damage, u.drawn_after) = watch_drawing(w);
        }
        undrawn_.push_back(u);
    } else if (hidden != unmapped_.end()) {
        forget_unmapped(w);
    }
}

void ComposedDisplay::watch_unmapped(xcb_window_t w) {
    if (std::any_of(unmapped_.begin(), unmapped_.end(), [&](const Unmapped& u) { return u.window == w; }))
        return;
    auto* xc = c_.get();
    Unmapped u{w, xcb_generate_id(xc)};
    u.made = xcb_damage_create(xc, u.damage, w, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES).sequence;
    u.after = xcb_no_operation(xc).sequence;
    unmapped_.push_back(u);
}

void ComposedDisplay::forget_unmapped(xcb_window_t w, bool destroy) {
    std::erase_if(unmapped_, [&](const Unmapped& u) {
        if (u.window != w) return false;
        if (destroy) xcb_damage_destroy(c_.get(), u.damage);
        return true;
    });
}

bool ComposedDisplay::drawn_whole(Undrawn& u, const Box& area, std::int32_t w, std::int32_t h) {
    Box in;
    if (w <= 0 || h <= 0) return true;
    if (!overlap(area.x, area.y, area.w, area.h, 0, 0, w, h, in.x, in.y, in.w, in.h)) return false;
    auto within = [](const Box& a, const Box& b) {
        return a.x >= b.x && a.y >= b.y && a.x + a.w <= b.x + b.w && a.y + a.h <= b.y + b.h;
    };
    if (std::any_of(u.drawn.begin(), u.drawn.begin() + static_cast<std::ptrdiff_t>(u.drawn_count),
                    [&](const Box& b) { return within(in, b); }))
        return false;
    // The parts it covers give way to it; where there is no room, it takes the smallest
    // one's place when it is larger (what is kept may tell less than was drawn, never more).
    std::size_t n = 0;
    for (std::size_t i = 0; i < u.drawn_count; ++i)
        if (!within(u.drawn[i], in)) u.drawn[n++] = u.drawn[i];
    u.drawn_count = n;
    auto area_of = [](const Box& b) { return std::int64_t(b.w) * b.h; };
    if (u.drawn_count < kMostDrawn) {
        u.drawn[u.drawn_count++] = in;
    } else {
        const auto smallest = std::min_element(u.drawn.begin(), u.drawn.end(),
                                               [&](const Box& a, const Box& b) { return area_of(a) < area_of(b); });
        if (area_of(*smallest) < area_of(in)) *smallest = in;
    }
    // Whole when every cell of the grid the parts' edges make lies in one of them.
    std::array<std::int32_t, 2 * kMostDrawn + 2> xs{}, ys{};
    std::size_t nx = 0, ny = 0;
    xs[nx++] = 0;
    xs[nx++] = w;
    ys[ny++] = 0;
    ys[ny++] = h;
    for (std::size_t i = 0; i < u.drawn_count; ++i) {
        const Box& b = u.drawn[i];
        xs[nx++] = b.x;
        xs[nx++] = b.x + b.w;
        ys[ny++] = b.y;
        ys[ny++] = b.y + b.h;
    }
    std::sort(xs.begin(), xs.begin() + static_cast<std::ptrdiff_t>(nx));
    std::sort(ys.begin(), ys.begin() + static_cast<std::ptrdiff_t>(ny));
    for (std::size_t i = 0; i + 1 < nx; ++i)
        for (std::size_t j = 0; j + 1 < ny; ++j) {
            if (xs[i] == xs[i + 1] || ys[j] == ys[j + 1]) continue;
            const std::int32_t cx = xs[i], cy = ys[j];
            const auto drawn_end = u.drawn.begin() + static_cast<std::ptrdiff_t>(u.drawn_count);
            if (std::none_of(u.drawn.begin(), drawn_end, [&](const Box& b) {
                    return cx >= b.x && cy >= b.y && cx < b.x + b.w && cy < b.y + b.h;
                }))
                return false;
        }
    return true;
}

void ComposedDisplay::forget_untold(xcb_window_t w) {
    std::erase_if(untold_, [&](const Untold& u) {
        if (u.window != w) return false;
        if (u.damage) xcb_damage_destroy(c_.get(), u.damage);
        return true;
    });
}

void ComposedDisplay::expire_untold(Clock::time_point now) {
    std::erase_if(undrawn_, [&](const Undrawn& u) {
        if (!u.mapped || now < u.until) return false;
        xcb_damage_destroy(c_.get(), u.damage);
        stale_ = true;
        return true;
    });
    std::erase_if(untold_, [&](const Untold& u) {
        if (now < u.until) return false;
        if (u.damage) xcb_damage_destroy(c_.get(), u.damage);
        stale_ = true;
        return true;
    });
}

const ComposedDisplay::Known* ComposedDisplay::known(xcb_window_t id) const {
    const auto it = std::find_if(known_.begin(), known_.end(), [&](const Known& k) { return k.window == id; });
    return it == known_.end() ? nullptr : &*it;
}

void ComposedDisplay::know(xcb_window_t id, const Box& b) {
    const auto it = std::find_if(known_.begin(), known_.end(), [&](const Known& k) { return k.window == id; });
    if (it != known_.end()) it->box = b;
    else known_.push_back(Known{id, b});
}

void ComposedDisplay::taint(const Box& at) {
    if (!compositing_) return;
    // Only what lies on the screen: the manager draws nothing beyond it.
    Box b;
    if (!overlap(at.x, at.y, at.w, at.h, 0, 0, c_.width(), c_.height(), b.x, b.y, b.w, b.h)) return;
    if (std::find(tainted_.begin(), tainted_.end(), b) != tainted_.end()) return;
    tainted_.push_back(b);
    if (tainted_.size() > kMostTainted) merge_tainted();
    else set_taint_region();
}

void ComposedDisplay::merge_tainted() {
    if (tainted_.size() < 2) return;
    Box all = tainted_.front();
    for (const Box& o : tainted_) {
        const std::int32_t x1 = std::max(all.x + all.w, o.x + o.w), y1 = std::max(all.y + all.h, o.y + o.h);
        all.x = std::min(all.x, o.x);
        all.y = std::min(all.y, o.y);
        all.w = x1 - all.x;
        all.h = y1 - all.y;
    }
    tainted_.assign(1, all);
    set_taint_region();
}

void ComposedDisplay::set_taint_region() {
    if (!taint_) return;
    rects_.clear();
    for (const Box& t : tainted_) rects_.push_back(scene_rectangle(t.x, t.y, t.w, t.h));
    xcb_xfixes_set_region(c_.get(), taint_, static_cast<std::uint32_t>(rects_.size()), rects_.data());
}

bool ComposedDisplay::meets_left_out(const Box& b, xcb_window_t except) const {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    auto meets = [&](const Box& o) { return overlap(b.x, b.y, b.w, b.h, o.x, o.y, o.w, o.h, x, y, w, h); };
    return std::any_of(layers_.begin(), layers_.end(),
                       [&](const Layer& l) { return l.left_out && l.id != except && meets(l.box()); }) ||
           std::any_of(tainted_.begin(), tainted_.end(), meets);
}

void ComposedDisplay::release_windows() {
    auto* xc = c_.get();
    for (auto& l : layers_) {
        if (l.picture) xcb_render_free_picture(xc, l.picture);
        if (l.pixmap) xcb_free_pixmap(xc, l.pixmap);
        if (l.damage) xcb_damage_destroy(xc, l.damage);
        if (l.visible) xcb_xfixes_destroy_region(xc, l.visible);
        if (l.shape) xcb_xfixes_destroy_region(xc, l.shape);
    }
    layers_.clear();
}

ComposedDisplay::Box ComposedDisplay::box_of(const Rect& r) {
    return Box{static_cast<std::int32_t>(r.x), static_cast<std::int32_t>(r.y), static_cast<std::int32_t>(r.width),
               static_cast<std::int32_t>(r.height)};
}

const ComposedDisplay::Layer* ComposedDisplay::layer(xcb_window_t id) const {
    const auto it = std::find_if(layers_.begin(), layers_.end(), [&](const Layer& l) { return l.id == id; });
    return it == layers_.end() ? nullptr : &*it;
}

ComposedDisplay::Layer* ComposedDisplay::layer(xcb_window_t id) {
    return const_cast<Layer*>(std::as_const(*this).layer(id));
}

void ComposedDisplay::begin_reads() {
    if (stale_) read_windows();
    moved_.clear();
    excluded_.clear();
    if (before_reads_) before_reads_();
}

bool ComposedDisplay::settle(unsigned int from, unsigned int to, bool again) {
    moved_.clear();
    others_.clear();
    if (!again) excluded_.clear();
    bool placed = true;
    const xcb_window_t root = c_.root();
    while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c_.get())) held_.push_back(ev);
    // Whether `w`, which the list does not show, was mapped after the list was read and
    // before the sequence number `seq` (an event of this frame tells): it is shown, and it
    // may be a left-out one.
    auto mapped_since_list = [&](xcb_window_t w, std::uint32_t seq) {
        for (std::size_t j = held_next_; j < held_.size(); ++j) {
            const xcb_generic_event_t* ev = held_[j];
            if ((ev->response_type & 0x7F) != XCB_MAP_NOTIFY ||
                static_cast<std::int32_t>(ev->full_sequence - listed_at_) < 0 ||
                static_cast<std::int32_t>(ev->full_sequence - seq) > 0)
                continue;
            const auto* e = reinterpret_cast<const xcb_map_notify_event_t*>(ev);
            if (e->event == root && e->window == w) return true;
        }
        return false;
    };
    for (std::size_t k = held_next_; k < held_.size(); ++k) {
        const xcb_generic_event_t* ev = held_[k];
        // Only what the server did after `from` and before `to`: the rest is in the
        // list, or not in the picture.
        const std::uint32_t seq = ev->full_sequence;
        if (static_cast<std::int32_t>(seq - from) < 0 || static_cast<std::int32_t>(seq - to) >= 0) continue;
        switch (ev->response_type & 0x7F) {
            case XCB_CREATE_NOTIFY: {
                const auto* e = reinterpret_cast<const xcb_create_notify_event_t*>(ev);
                if (e->parent == root)
                    know(e->window, Box{e->x, e->y, e->width + 2 * e->border_width, e->height + 2 * e->border_width});
                break;
            }
            case XCB_CONFIGURE_NOTIFY: {
                // A window is painted into the kept picture where the list has it; where it
                // went, the root's picture may show it (a part of it, or a left-out one):
                // made again there without it.
                const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(ev);
                if (e->event != root) break;
                const Layer* l = layer(e->window);
                const Box now{e->x, e->y, e->width + 2 * e->border_width, e->height + 2 * e->border_width};
                know(e->window, now);
                if (l && l->left_out) {
                    moved_.push_back(now);
                    taint(now);
                } else if (l) {
                    others_.push_back(now);
                } else if (mapped_since_list(e->window, seq)) {
                    // Shown since the list was read, whoever's it is: where it went is
                    // made again without it, as where it was shown.
                    moved_.push_back(now);
                    taint(now);
                }
                break;
            }
            case XCB_GRAVITY_NOTIFY: {
                const auto* e = reinterpret_cast<const xcb_gravity_notify_event_t*>(ev);
                if (e->event != root) break;
                const Known* k = known(e->window);
                if (!k) break;
                const Box now{e->x, e->y, k->box.w, k->box.h};
                know(e->window, now);
                if (const Layer* l = layer(e->window)) {
                    (l->left_out ? moved_ : others_).push_back(now);
                    if (l->left_out) taint(now);
                } else if (mapped_since_list(e->window, seq)) {
                    moved_.push_back(now);
                    taint(now);
                }
                break;
            }
            case XCB_MAP_NOTIFY: {
                // A window the list shows was unmapped and mapped again where it was; any
                // other may be a left-out one, which was not asked: where it lies is made
                // again without it.
                const auto* e = reinterpret_cast<const xcb_map_notify_event_t*>(ev);
                if (e->event != root) break;
                if (const Layer* l = layer(e->window)) {
                    if (l->left_out) moved_.push_back(l->box());
                } else if (const Known* k = known(e->window)) {
                    moved_.push_back(k->box);
                    taint(k->box);
                } else {
                    placed = false;
                }
                break;
            }
            case XCB_REPARENT_NOTIFY: {
                // A window put into one the frame paints (a frame shown already: it is
                // shown in it with no event the root hears) may be a left-out one, which
                // was not asked: that one is left out of the frame. One given back to the
                // root may be shown there (it was shown in its frame).
                const auto* e = reinterpret_cast<const xcb_reparent_notify_event_t*>(ev);
                if (e->event != root) break;
                if (e->parent != root) {
                    const Layer* l = layer(e->parent);
                    if (l && !l->left_out && l->pixmap &&
                        std::find(excluded_.begin(), excluded_.end(), l->id) == excluded_.end())
                        excluded_.push_back(l->id);
                } else if (const Known* k = known(e->window)) {
                    moved_.push_back(Box{e->x, e->y, k->box.w, k->box.h});
                    taint(moved_.back());
                } else {
                    placed = false;
                }
                break;
            }
            default:
                break;
        }
    }
    if (!placed) stale_ = true;
    return placed;
}

void ComposedDisplay::drew_while_painted(unsigned int from, unsigned int to, std::span<const Box> within) {
    // A window's damage is taken, then its picture painted where anything changed: what
    // it drew in between is in the picture only where something else changed too (the
    // root beneath a hole, another window), while its damage, not empty any more, tells
    // once (from the request the server was at) and holds the rest for the next frame.
    // The frame would show its new picture in one place and its old one in another. (Made
    // again whole in one copy, it is as it is then all over; what it draws later waits
    // for the next frame.)
    for (std::size_t k = held_next_; k < held_.size(); ++k) {
        const xcb_generic_event_t* ev = held_[k];
        if (!damage_notify_ || (ev->response_type & 0x7F) != damage_notify_) continue;
        const std::uint32_t seq = ev->full_sequence;
        if (static_cast<std::int32_t>(seq - from) < 0 || static_cast<std::int32_t>(seq - to) >= 0) continue;
        const auto* e = reinterpret_cast<const xcb_damage_notify_event_t*>(ev);
        const Layer* l = layer(e->drawable);
        if (!l || l->damage != e->damage || l->left_out || !l->pixmap || l->hidden) continue;
        const Box b = l->box();
        Box in;
        if (!within.empty() && std::none_of(within.begin(), within.end(), [&](const Box& w) {
                return overlap(b.x, b.y, b.w, b.h, w.x, w.y, w.w, w.h, in.x, in.y, in.w, in.h);
            }))
            continue;
        if (std::find(others_.begin(), others_.end(), b) == others_.end()) others_.push_back(b);
    }
}

std::optional<std::chrono::steady_clock::time_point> ComposedDisplay::next_change() const {
    // Only what is still to come: a time gone by was the change of a frame made since,
    // or of none (a window painted no longer, or no picture kept).
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
        if (t > now && (!next || t < *next)) next = t;
    };
    for (const Untold& u : untold_) consider(u.until);
    // A new window's wait that ended after the last frame read the list: it is shown
    // by the next frame, which is due now.
    for (const Undrawn& u : undrawn_)
        if (u.mapped) consider(std::max(u.until, now + std::chrono::milliseconds(1)));
    return next;
}

xcb_generic_event_t* ComposedDisplay::next_held_event() {
    if (held_next_ < held_.size()) return held_[held_next_++];
    held_.clear();
    held_next_ = 0;
    return nullptr;
}

void ComposedDisplay::read_windows() {
    auto* xc = c_.get();
    release_windows();
    stale_ = false;
    painter_.make_whole();
    const xcb_window_t root = c_.root();
    const auto tree_asked = xcb_query_tree(xc, root);
    listed_at_ = tree_asked.sequence;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(xc, tree_asked, nullptr));
    if (!tree) return;
    // Every event the server sent before the list is queued now: a window mapped before
    // the list was read is in it, whether or not its map was handled yet (below).
    while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(xc)) held_.push_back(ev);
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    const int n = xcb_query_tree_children_length(tree.get());

    const xcb_atom_t pid_atom = c_.atom("_NET_WM_PID");
    struct Asked {
        xcb_get_window_attributes_cookie_t attrs;
        xcb_get_geometry_cookie_t geom;
        xcb_get_property_cookie_t pid;
        xcb_shape_query_extents_cookie_t shape;
    };
    std::vector<Asked> asked;
    asked.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        asked.push_back(Asked{xcb_get_window_attributes(xc, kids[i]), xcb_get_geometry(xc, kids[i]),
                              xcb_get_property(xc, 0, kids[i], pid_atom, XCB_ATOM_CARDINAL, 0, 1),
                              xcb_shape_query_extents(xc, kids[i])});
    auto bg_cookie = xcb_get_property(xc, 0, root, c_.atom("_XROOTPMAP_ID"), XCB_ATOM_PIXMAP, 0, 1);
    auto clients_cookie = xcb_get_property(xc, 0, root, c_.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 65536);
    const auto cm_cookie = xcb_get_selection_owner(xc, cm_selection_);

    std::vector<xcb_window_t> owned;  // the windows whose makers are asked: top-level ones, then clients
    std::vector<std::uint32_t> pids;
    std::vector<std::size_t> layer_of;  // which layer each of `owned` belongs to
    known_.clear();
    for (int i = 0; i < n; ++i) {
        Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(xc, asked[i].attrs, nullptr));
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(xc, asked[i].geom, nullptr));
        Reply<xcb_get_property_reply_t> p(xcb_get_property_reply(xc, asked[i].pid, nullptr));
        Reply<xcb_shape_query_extents_reply_t> shaped(xcb_shape_query_extents_reply(xc, asked[i].shape, nullptr));
        if (!a || !g) continue;
        const Box b{g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width};
        known_.push_back(Known{kids[i], b});
        // Its client may put a window into another program's and go before a read sees it.
        if (const std::uint32_t named = named_pid(p.get());
            named != 0 && std::binary_search(left_out_pids_.begin(), left_out_pids_.end(), named))
            remember_left_out_client(kids[i]);
        if (a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
        if (a->map_state != XCB_MAP_STATE_VIEWABLE) {
            watch_unmapped(kids[i]);
            continue;
        }
        Layer l;
        l.id = kids[i];
        l.x = b.x;
        l.y = b.y;
        l.w = b.w;
        l.h = b.h;
        l.border = g->border_width;
        l.depth = g->depth;
        l.visual = a->visual;
        l.bypasses = a->override_redirect;
        l.shaped = shaped && shaped->bounding_shaped;
        if (const Format* f = format_of(l.visual)) l.alpha = f->alpha;
        owned.push_back(l.id);
        pids.push_back(named_pid(p.get()));
        layer_of.push_back(layers_.size());
        layers_.push_back(l);
    }
    // Those gone meanwhile are no more watched.
    std::erase_if(unmapped_, [&](const Unmapped& u) {
        if (std::find(kids, kids + n, u.window) != kids + n) return false;
        xcb_damage_destroy(xc, u.damage);
        return true;
    });
    Reply<xcb_get_property_reply_t> bg(xcb_get_property_reply(xc, bg_cookie, nullptr));
    Reply<xcb_get_selection_owner_reply_t> cm(xcb_get_selection_owner_reply(xc, cm_cookie, nullptr));
    const bool compositing = cm && cm->owner != XCB_NONE;
    if (compositing != compositing_) {
        // A manager came (the places left-out windows take from now on are tainted) or
        // went (the root shows what is there again).
        compositing_ = compositing;
        tainted_.clear();
        if (taint_) xcb_xfixes_set_region(xc, taint_, 0, nullptr);
    }
    xcb_pixmap_t wallpaper = 0;
    if (bg && bg->format == 32 && bg->type == XCB_ATOM_PIXMAP && xcb_get_property_value_length(bg.get()) >= 4)
        std::memcpy(&wallpaper, xcb_get_property_value(bg.get()), 4);
    if (wallpaper != wallpaper_) {
        wallpaper_ = wallpaper;
        painter_.set_background(fill_, wallpaper_);
    }

    // A window manager's frames: each client window belongs to the top-level window it
    // sits in. The list names the client of a frame (or a client that is a top-level
    // window itself): those are known.
    std::vector<bool> known(layers_.size(), false);
    Reply<xcb_get_property_reply_t> cl(xcb_get_property_reply(xc, clients_cookie, nullptr));
    if (cl && cl->format == 32 && cl->type == XCB_ATOM_WINDOW) {
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(cl.get()));
        const std::size_t count = static_cast<std::size_t>(xcb_get_property_value_length(cl.get())) / 4;
        const auto tops = top_level_of(c_, {ids, count}, {kids, static_cast<std::size_t>(n)});
        // The layer of each client that sits in a frame of its own.
        std::vector<std::optional<std::size_t>> top(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (!tops[i]) continue;
            const auto it = std::find_if(layers_.begin(), layers_.end(), [&](const Layer& l) { return l.id == tops[i]; });
            if (it == layers_.end()) continue;
            known[static_cast<std::size_t>(it - layers_.begin())] = true;
            if (tops[i] != ids[i]) top[i] = static_cast<std::size_t>(it - layers_.begin());
        }
        const std::size_t first = owned.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (!top[i]) continue;
            owned.push_back(ids[i]);
            layer_of.push_back(*top[i]);
        }
        append_named_pids(c_, std::span(owned).subspan(first), pids);
    }
    held_in_unlisted(known, owned, pids, layer_of);
    std::vector<std::size_t> gone;
    held_entered({kids, static_cast<std::size_t>(n)}, owned, pids, layer_of, gone);
    fill_client_pids(c_, owned, pids);
    for (std::size_t i = 0; i < owned.size(); ++i)
        if (pids[i] != 0 && std::binary_search(left_out_pids_.begin(), left_out_pids_.end(), pids[i])) {
            layers_[layer_of[i]].left_out = true;
            remember_left_out_client(owned[i]);
        }
    for (const std::size_t i : gone)
        if (pids[i] == 0) layers_[layer_of[i]].untold = true;
    keep_marks();
    // After the marks: such a frame is no holder, and once a client is put in it, it is
    // painted as that client's.
    leave_out_empty_frames(known, owned, pids, layer_of);

    // Under a compositing manager the root may show a left-out window where it lies, and
    // where a window mapped since the last read lay that is left out or gone again.
    for (const Layer& l : layers_)
        if (l.left_out) taint(l.box());
    for (const Known& m : mapped_) {
        const Layer* l = layer(m.window);
        if (!l || l->left_out) taint(m.box);
    }
    mapped_.clear();

    // Every other window gets a picture of its own named. One that meets a left-out
    // window or a tainted place reports its drawing: the root does not show it there.
    // Nor does a compositing manager's root tell all a window drew: it shows it a moment
    // later, and only where the manager takes it to show (a shape it has not caught up
    // with hides the cut-outs' part), so under one every window that may show reports
    // its own drawing. Elsewhere the root's damage tells what the windows show (a window
    // drawing where nothing of it shows, a video behind a game, changes no picture).
    std::vector<xcb_void_cookie_t> named(layers_.size());
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        Layer& l = layers_[i];
        if (l.left_out || !paintable(l)) continue;
        if (meets_left_out(l.box()) || (compositing_ && !hidden_beneath(i))) {
            l.damage = xcb_generate_id(xc);
            xcb_damage_create(xc, l.damage, l.id, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        }
        l.pixmap = xcb_generate_id(xc);
        named[i] = xcb_composite_name_window_pixmap_checked(xc, l.id, l.pixmap);
    }
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        Layer& l = layers_[i];
        if (!l.pixmap) continue;
        if (auto* err = xcb_request_check(xc, named[i])) {
            // Unmapped meanwhile: the event that says so reads the list again.
            std::free(err);
            l.pixmap = 0;
            continue;
        }
        if (l.depth == c_.root_depth()) continue;
        l.picture = xcb_generate_id(xc);
        xcb_render_create_picture(xc, l.picture, l.pixmap, format_of(l.visual)->format, 0, nullptr);
    }
    // A window the list shows whose map is not handled yet is told as mapped now, before
    // any frame paints it (its picture may hold the left-out window it was mapped over);
    // its event, handled later, tells it no more.
    for (std::size_t k = held_next_; k < held_.size(); ++k) {
        const xcb_generic_event_t* ev = held_[k];
        if ((ev->response_type & 0x7F) != XCB_MAP_NOTIFY) continue;
        const auto* e = reinterpret_cast<const xcb_map_notify_event_t*>(ev);
        const std::pair<xcb_window_t, std::uint32_t> map{e->window, ev->full_sequence};
        if (e->event != root || static_cast<std::int32_t>(ev->full_sequence - listed_at_) >= 0 ||
            std::find(early_maps_.begin(), early_maps_.end(), map) != early_maps_.end())
            continue;
        note_map(e->window, ev->full_sequence);
        early_maps_.push_back(map);
    }
    // A window mapped where a left-out window lies that has not drawn yet is not painted:
    // what lies beneath it is.
    for (Layer& l : layers_)
        l.hidden = std::any_of(undrawn_.begin(), undrawn_.end(),
                               [&](const Undrawn& u) { return u.window == l.id && u.mapped; });
    // What the windows cover (the root's picture is read elsewhere), and what each painted
    // window shows of itself: its shape less the opaque painted windows above it. A
    // window's shape is its bounding region (its box, border and all, where it has none);
    // under its cut-outs lies what lies there.
    {
        xcb_xfixes_set_region(xc, covered_, 0, nullptr);
        xcb_xfixes_set_region(xc, opaque_, 0, nullptr);
        for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
            const std::uint32_t shape = xcb_generate_id(xc);
            xcb_xfixes_create_region_from_window(xc, shape, it->id, XCB_SHAPE_SK_BOUNDING);
            xcb_xfixes_translate_region(xc, shape, static_cast<std::int16_t>(it->x + it->border),
                                        static_cast<std::int16_t>(it->y + it->border));
            xcb_xfixes_union_region(xc, covered_, shape, covered_);
            if (!it->pixmap) {
                xcb_xfixes_destroy_region(xc, shape);
                continue;
            }
            if (shape_notify_) xcb_shape_select_input(xc, it->id, 1);
            it->shape = shape;
            it->visible = xcb_generate_id(xc);
            xcb_xfixes_create_region(xc, it->visible, 0, nullptr);
            xcb_xfixes_subtract_region(xc, shape, opaque_, it->visible);
            if (scene().blended(*it) || it->hidden || undrawn(it->id)) continue;
            xcb_xfixes_union_region(xc, opaque_, shape, opaque_);
        }
    }
    // The bare root's colour, beneath the background picture: where it changed, the
    // background is made anew.
    fill_due_ = {};
    learn_fill(Clock::now());
}

void ComposedDisplay::leave_out_empty_frames(const std::vector<bool>& known, const std::vector<xcb_window_t>& owned,
                                             const std::vector<std::uint32_t>& pids,
                                             const std::vector<std::size_t>& layer_of) {
    // The makers of the frames the client list explains (a frame of a listed client whose
    // maker differs from the client's): the window manager. The first of `owned` are the
    // layers themselves, in order.
    std::vector<std::uint32_t> framers;
    for (std::size_t i = layers_.size(); i < owned.size(); ++i) {
        const std::size_t k = layer_of[i];
        if (known[k] && owned[i] != layers_[k].id && pids[k] != 0 && pids[i] != pids[k]) framers.push_back(pids[k]);
    }
    if (framers.empty()) return;
    // A frame of the manager's that the list does not explain and that holds no window of
    // any other maker: its client went before the manager shows or takes it away (a slow
    // one frames a window after it was closed). Its picture is what that client left
    // there, or what the screen showed where it was mapped (a left-out window too): what
    // it shows cannot be told, so it is in no frame while it is so.
    std::vector<bool> other(layers_.size(), false);
    for (std::size_t i = layers_.size(); i < owned.size(); ++i)
        if (pids[i] != pids[layer_of[i]]) other[layer_of[i]] = true;
    // Only frames made while the display was recorded, which bypass no manager: the
    // manager's own bars and menus stay.
    for (std::size_t k = 0; k < layers_.size(); ++k)
        if (!known[k] && !other[k] && !layers_[k].bypasses &&
            std::find(framers.begin(), framers.end(), pids[k]) != framers.end() &&
            std::find(created_.begin(), created_.end(), layers_[k].id) != created_.end())
            layers_[k].left_out = true;
}

void ComposedDisplay::held_in_unlisted(const std::vector<bool>& known, std::vector<xcb_window_t>& owned,
                                       std::vector<std::uint32_t>& pids, std::vector<std::size_t>& layer_of) {
    // A window manager may show a frame before it lists the client in it (openbox does,
    // and a busy one lists it long after), or keep no list at all: what such a top-level
    // window holds is read from the tree, a few levels down, and each window in it
    // counts as the top-level window's maker does.
    auto* xc = c_.get();
    std::vector<xcb_window_t> level;
    std::vector<std::size_t> level_layer;  // the layer each of `level` lies in
    for (std::size_t i = 0; i < layers_.size(); ++i)
        if (!known[i]) {
            level.push_back(layers_[i].id);
            level_layer.push_back(i);
        }
    const std::size_t first = owned.size();
    for (int depth = 0; depth < kHeldLevels && !level.empty(); ++depth) {
        std::vector<xcb_query_tree_cookie_t> asked(level.size());
        for (std::size_t i = 0; i < level.size(); ++i) asked[i] = xcb_query_tree(xc, level[i]);
        std::vector<xcb_window_t> next;
        std::vector<std::size_t> next_layer;
        for (std::size_t i = 0; i < level.size(); ++i) {
            Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(xc, asked[i], nullptr));
            if (!t) continue;  // gone meanwhile: the event that says so reads the list again
            const xcb_window_t* in = xcb_query_tree_children(t.get());
            for (int k = 0; k < xcb_query_tree_children_length(t.get()); ++k) {
                next.push_back(in[k]);
                next_layer.push_back(level_layer[i]);
            }
        }
        owned.insert(owned.end(), next.begin(), next.end());
        layer_of.insert(layer_of.end(), next_layer.begin(), next_layer.end());
        level = std::move(next);
        level_layer = std::move(next_layer);
    }
    append_named_pids(c_, std::span(owned).subspan(first), pids);
}

void ComposedDisplay::held_entered(std::span<const xcb_window_t> kids, std::vector<xcb_window_t>& owned,
                                   std::vector<std::uint32_t>& pids, std::vector<std::size_t>& layer_of,
                                   std::vector<std::size_t>& gone) {
    if (entered_.empty()) return;
    // Where each is now; a window gone counts where it was put (a client destroyed in its
    // frame), and its maker is still known while that client is connected.
    std::vector<xcb_window_t> windows, put;
    for (const Entered& e : entered_) {
        windows.push_back(e.window);
        put.push_back(e.parent);
    }
    const auto now = top_level_of(c_, windows, kids);
    const auto then = top_level_of(c_, put, kids);
    const std::size_t first = owned.size();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const xcb_window_t top = now[i] ? now[i] : then[i];
        const Layer* l = layer(top);
        if (!l) {
            // Not shown yet (a manager shows the frame after it put the client in): looked
            // for again at the next read, while the window it is in is there.
            if (top) entered_[kept++] = entered_[i];
            continue;
        }
        // Gone: only one whose client was seen making a left-out window may have been one
        // (another program's panel whose tray icons come and go stays in the picture).
        if (!now[i] && made_by_left_out_client(windows[i])) gone.push_back(owned.size());
        owned.push_back(windows[i]);
        layer_of.push_back(static_cast<std::size_t>(l - layers_.data()));
    }
    // A few dozen at most: windows put in others that are never shown (an embedder's)
    // go first.
    constexpr std::size_t kMostEntered = 64;
    entered_.resize(kept);
    if (kept > kMostEntered) entered_.erase(entered_.begin(), entered_.end() - kMostEntered);
    append_named_pids(c_, std::span(owned).subspan(first), pids);
}

void ComposedDisplay::keep_marks() {
    for (Layer& l : layers_) {
        // Found holding a left-out window now, or before.
        const auto h = std::find_if(holders_.begin(), holders_.end(), [&](const Holder& o) { return o.id == l.id; });
        if (h != holders_.end()) l.left_out = true;
        else if (l.left_out) holders_.push_back(Holder{l.id, listed_at_});
        if (l.untold && std::none_of(untold_.begin(), untold_.end(), [&](const Untold& u) { return u.window == l.id; })) {
            const auto [d, after] = watch_drawing(l.id);
            untold_.push_back(Untold{l.id, d, after, Clock::now() + kUntoldFor});
        }
        if (std::any_of(untold_.begin(), untold_.end(), [&](const Untold& u) { return u.window == l.id; }))
            l.left_out = true;
    }
}

void ComposedDisplay::forget_holder(xcb_window_t w, std::uint32_t seq) {
    // Only what happened after it was found: an unmap before the read that found it
    // shown is over.
    std::erase_if(holders_,
                  [&](const Holder& h) { return h.id == w && static_cast<std::int32_t>(seq - h.at) >= 0; });
}

const ComposedDisplay::Format* ComposedDisplay::format_of(xcb_visualid_t visual) const {
    const auto f = std::find_if(formats_.begin(), formats_.end(), [&](const Format& o) { return o.visual == visual; });
    return f == formats_.end() ? nullptr : &*f;
}

bool ComposedDisplay::paintable(const Layer& l) const { return l.depth == c_.root_depth() || format_of(l.visual); }

ScenePainter::Scene ComposedDisplay::scene() const {
    return ScenePainter::Scene{layers_, covered_, opaque_, compositing_ ? taint_ : 0, compositing_};
}

bool ComposedDisplay::hidden_beneath(std::size_t i) const {
    const Box b = layers_[i].box();
    for (std::size_t j = i + 1; j < layers_.size(); ++j) {
        const Layer& o = layers_[j];
        if (o.left_out || o.shaped || scene().blended(o) || !paintable(o) || undrawn(o.id)) continue;
        if (o.x <= b.x && o.y <= b.y && o.x + o.w >= b.x + b.w && o.y + o.h >= b.y + b.h) return true;
    }
    return false;
}

void ComposedDisplay::mark_withheld() {
    // One that took a left-out window's picture from the screen as it changed size and
    // has not drawn since: painted without that part. (A new one is not painted until it
    // drew or its wait is over, then whole.)
    for (Layer& l : layers_) {
        l.withheld = Box{};
        for (const Undrawn& u : undrawn_)
            if (u.window == l.id && !u.mapped && u.taken.w > 0) l.withheld = u.taken;
    }
}

std::vector<ComposedDisplay::Box> ComposedDisplay::places_again(std::size_t handled) const {
    std::vector<Box> places(moved_);
    places.insert(places.end(), others_.begin(), others_.end());
    for (std::size_t i = handled; i < excluded_.size(); ++i)
        if (const Layer* l = layer(excluded_[i])) places.push_back(l->box());
    return places;
}

ComposedDisplay::Frame ComposedDisplay::read_kept(const Rect& region, Into into, std::uint32_t root_damage) {
    // One time for the whole frame: a wait that ends while the frame is made ends for
    // the next one. Seen ended at one step and not at another, a new window would be
    // neither waited for nor painted whole (cut where a left-out window lies).
    const auto now = Clock::now();
    expire_untold(now);
    begin_reads();
    // A compositing manager paints the bare root itself, and may begin to, or paint it
    // anew, with no window changed and nothing told on the root: its colour is read again
    // now and then while one draws (and at every read of the list).
    if (compositing_) learn_fill(now);
    const Box area = box_of(region);
    held_why_ = Held::None;
    mark_withheld();
    changes_at_ = painter_.begin(area, root_damage, layers_);
    if (after_changes_) after_changes_();
    painter_.compose(area, scene());
    bool ok = false;
    unsigned int last = painter_.read(area, into, ok);
    if (!ok) return unread();
    // A window came that cannot be placed: the root's picture may show it anywhere, so
    // the whole frame is made again from what is known, with no read of the root.
    if (!settle(listed_at_, last, false)) moved_.assign(1, area);
    drew_while_painted(changes_at_, last);
    // Where windows went that the frame must not show there, or that may now hold a
    // left-out one: made again there from the background and the windows' pictures as
    // listed, and read again. The root is not read again, so from then on only a window
    // put into a painted one meanwhile asks for it once more.
    // A window that drew meanwhile is new where a pass made the picture again and old
    // elsewhere: made again whole too.
    std::size_t handled = 0;
    std::vector<Box> redone;
    for (int pass = 0; !moved_.empty() || !others_.empty() || excluded_.size() > handled; ++pass) {
        if (pass == kMostPasses) {
            painter_.make_whole();
            held_why_ = Held::Unsettled;
            return Frame::Unshown;
        }
        if (between_passes_) between_passes_();
        const auto places = places_again(handled);
        redone.insert(redone.end(), places.begin(), places.end());
        painter_.compose_again(area, scene(), redone, excluded_);
        const unsigned int next = painter_.read(area, into, ok);
        if (!ok) return unread();
        handled = excluded_.size();
        settle(last, next, true);
        moved_.clear();
        others_.clear();
        drew_while_painted(last, next, redone);
        last = next;
    }
    painter_.learn_background(area);
    unread_ = 0;
    return Frame::Made;
}

ComposedDisplay::Frame ComposedDisplay::unread() {
    // The kept picture could not be read (the server refused to make it, or lost it):
    // made anew next time. A server that keeps refusing has no memory for it: the frame
    // is not made of the root instead (the left-out windows are in it), the stream ends
    // and is started again. (The painter let go of it as its read failed.)
    held_why_ = Held::Unread;
    return ++unread_ < kMostUnread ? Frame::Unshown : Frame::Failed;
}

}  // namespace vantle::platform::x11
