#include "platform/linux/x11/composed_display.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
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

bool overlap(std::int32_t ax, std::int32_t ay, std::int32_t aw, std::int32_t ah, std::int32_t bx, std::int32_t by,
             std::int32_t bw, std::int32_t bh, std::int32_t& x, std::int32_t& y, std::int32_t& w, std::int32_t& h) {
    x = std::max(ax, bx);
    y = std::max(ay, by);
    w = std::min(ax + aw, bx + bw) - x;
    h = std::min(ay + ah, by + bh) - y;
    return w > 0 && h > 0;
}

}  // namespace

ComposedDisplay::ComposedDisplay(Connection& c, std::vector<std::uint32_t> left_out, bool shm, bool damage,
                                 bool regions)
    : c_(c), left_out_pids_(std::move(left_out)), shm_(shm), damage_(damage), regions_(regions) {
    std::sort(left_out_pids_.begin(), left_out_pids_.end());
    for (auto it = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c_.get())); it.rem; xcb_format_next(&it)) {
        if (it.data->depth == 24) bits24_ = it.data->bits_per_pixel;
        if (it.data->depth == 32) bits32_ = it.data->bits_per_pixel;
    }
    if (damage_) {
        const auto* ext = xcb_get_extension_data(c_.get(), &xcb_damage_id);
        if (ext && ext->present) damage_notify_ = static_cast<std::uint8_t>(ext->first_event + XCB_DAMAGE_NOTIFY);
    }
}

ComposedDisplay::~ComposedDisplay() {
    // The segment and the events are this process's memory whatever became of the server.
    free_scratch();
    for (std::size_t i = held_next_; i < held_.size(); ++i) std::free(held_[i]);
    if (c_.broken()) return;
    release_windows();
    release_kept();
    if (drawn_) xcb_damage_destroy(c_.get(), drawn_);
    for (const Undrawn& u : undrawn_) xcb_damage_destroy(c_.get(), u.damage);
    if (started_) {
        const std::uint32_t none = 0;
        xcb_change_window_attributes(c_.get(), c_.root(), XCB_CW_EVENT_MASK, &none);
        xcb_composite_unredirect_subwindows(c_.get(), c_.root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        xcb_flush(c_.get());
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
    xcb_flush(xc);
    stale_ = true;
    return true;
}

bool ComposedDisplay::on_event(const xcb_generic_event_t* ev) {
    const xcb_window_t root = c_.root();
    switch (ev->response_type & 0x7F) {
        case XCB_DESTROY_NOTIFY:
        case XCB_UNMAP_NOTIFY: {
            // Both events begin alike: the root, then the window.
            const auto* e = reinterpret_cast<const xcb_unmap_notify_event_t*>(ev);
            if (e->event == root) {
                forget_holder(e->window, ev->full_sequence);
                forget_undrawn(e->window);
                if (const Layer* l = layer(e->window); l && l->left_out) linger(l->box());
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
                if (const Layer* l = layer(e->window); l && l->left_out) linger(l->box());
            }
            stale_ = true;
            return true;
        }
        case XCB_CONFIGURE_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(ev);
            Layer* l = e->event == root ? layer(e->window) : nullptr;
            const Box now{e->x, e->y, e->width + 2 * e->border_width, e->height + 2 * e->border_width};
            if (l && l->left_out) {
                left_out_moved(*l, now);
            } else if (l && (now.w != l->w || now.h != l->h) && damage_ && !undrawn(l->id)) {
                // A new size is a new picture, filled from the screen where the window
                // keeps no background, until it draws (the old part too, unless it keeps
                // its bits). The server's own damage of the change came before this
                // event; a damage reports the whole window as it is made: what it reports
                // from the next request on is the window's drawing.
                std::size_t i = 0;
                Box hole;
                if (next_hole(i, now, hole)) {
                    const std::uint32_t d = xcb_generate_id(c_.get());
                    xcb_damage_create(c_.get(), d, l->id, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
                    const unsigned int made_at = xcb_no_operation(c_.get()).sequence;
                    xcb_flush(c_.get());
                    undrawn_.push_back(Undrawn{l->id, d, made_at});
                }
            }
            stale_ = true;
            return true;
        }
        case XCB_GRAVITY_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_gravity_notify_event_t*>(ev);
            Layer* l = e->event == root ? layer(e->window) : nullptr;
            if (l && l->left_out) left_out_moved(*l, Box{e->x, e->y, l->w, l->h});
            stale_ = true;
            return true;
        }
        case XCB_CREATE_NOTIFY:
        case XCB_MAP_NOTIFY:
        case XCB_CIRCULATE_NOTIFY:
            stale_ = true;
            return true;
        case XCB_PROPERTY_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
            if (e->window != c_.root()) return false;
            if (e->atom == c_.atom("_NET_CLIENT_LIST") || e->atom == c_.atom("_XROOTPMAP_ID")) {
                stale_ = true;
                return true;
            }
            return false;
        }
        default:
            break;
    }
    if (damage_notify_ && (ev->response_type & 0x7F) == damage_notify_) {
        const auto* e = reinterpret_cast<const xcb_damage_notify_event_t*>(ev);
        const auto u =
            std::find_if(undrawn_.begin(), undrawn_.end(), [&](const Undrawn& o) { return o.damage == e->damage; });
        if (u != undrawn_.end()) {
            if (static_cast<std::int32_t>(ev->full_sequence - u->drawn_after) < 0) return false;
            // It drew after its new size: its picture may be painted again.
            forget_undrawn(e->drawable);
            stale_ = true;
            return true;
        }
        if (e->damage != drawn_ || lingering_.empty()) return false;
        const std::size_t before = lingering_.size();
        drawn_at(Box{e->area.x, e->area.y, e->area.width, e->area.height});
        return keep_whole_ || lingering_.size() != before;
    }
    return false;
}

void ComposedDisplay::left_out_moved(Layer& l, const Box& now) {
    if (l.box() == now) return;
    linger(l.box());
    // Its next change leaves from here.
    l.x = now.x;
    l.y = now.y;
    l.w = now.w;
    l.h = now.h;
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

void ComposedDisplay::linger(Box b) {
    if (!compositing_ || !drawn_) return;
    // Only what lies on the screen: the manager draws nothing beyond it.
    if (!overlap(b.x, b.y, b.w, b.h, 0, 0, c_.width(), c_.height(), b.x, b.y, b.w, b.h)) return;
    if (std::find(lingering_.begin(), lingering_.end(), b) != lingering_.end()) return;
    lingering_.push_back(b);
    bound_lingering();
    keep_whole_ = true;
}

void ComposedDisplay::bound_lingering() {
    // A great many (a window dragged about a long while under a manager that stands
    // still): one hole over them all.
    constexpr std::size_t kMostLingering = 256;
    if (lingering_.size() <= kMostLingering) return;
    Box all = lingering_.front();
    for (const Box& o : lingering_) {
        const std::int32_t x1 = std::max(all.x + all.w, o.x + o.w), y1 = std::max(all.y + all.h, o.y + o.h);
        all.x = std::min(all.x, o.x);
        all.y = std::min(all.y, o.y);
        all.w = x1 - all.x;
        all.h = y1 - all.y;
    }
    lingering_.assign(1, all);
}

void ComposedDisplay::drawn_at(const Box& d) {
    // What is left of each hole outside `d`: up to four parts (above, below, left, right).
    spare_.clear();
    bool changed = false;
    for (const Box& b : lingering_) {
        Box in;
        if (!overlap(b.x, b.y, b.w, b.h, d.x, d.y, d.w, d.h, in.x, in.y, in.w, in.h)) {
            spare_.push_back(b);
            continue;
        }
        changed = true;
        if (in.y > b.y) spare_.push_back(Box{b.x, b.y, b.w, in.y - b.y});
        if (in.y + in.h < b.y + b.h) spare_.push_back(Box{b.x, in.y + in.h, b.w, b.y + b.h - in.y - in.h});
        if (in.x > b.x) spare_.push_back(Box{b.x, in.y, in.x - b.x, in.h});
        if (in.x + in.w < b.x + b.w) spare_.push_back(Box{in.x + in.w, in.y, b.x + b.w - in.x - in.w, in.h});
    }
    if (!changed) return;
    lingering_.swap(spare_);
    bound_lingering();
    keep_whole_ = true;
}

void ComposedDisplay::release_windows() {
    auto* xc = c_.get();
    for (auto& l : layers_) {
        if (l.pixmap) xcb_free_pixmap(xc, l.pixmap);
        if (l.damage) xcb_damage_destroy(xc, l.damage);
    }
    layers_.clear();
}

void ComposedDisplay::release_kept() {
    auto* xc = c_.get();
    if (kept_) xcb_free_pixmap(xc, kept_);
    if (kept_gc_) xcb_free_gc(xc, kept_gc_);
    if (changed_) xcb_xfixes_destroy_region(xc, changed_);
    if (part_) xcb_xfixes_destroy_region(xc, part_);
    kept_ = kept_gc_ = 0;
    changed_ = part_ = 0;
}

ComposedDisplay::Box ComposedDisplay::box_of(const Rect& r) {
    return Box{static_cast<std::int32_t>(r.x), static_cast<std::int32_t>(r.y), static_cast<std::int32_t>(r.width),
               static_cast<std::int32_t>(r.height)};
}

bool ComposedDisplay::next_hole(std::size_t& i, const Box& area, Box& hole) const {
    const std::size_t listed = layers_.size(), moved = moved_from();
    for (; i < moved + moved_.size(); ++i) {
        Box b;
        if (i < listed) {
            const Layer& l = layers_[i];
            if (!l.left_out) continue;
            b = l.box();
        } else if (i < moved) {
            b = lingering_[i - listed];
        } else {
            b = moved_[i - moved];
        }
        if (overlap(b.x, b.y, b.w, b.h, area.x, area.y, area.w, area.h, hole.x, hole.y, hole.w, hole.h)) {
            ++i;
            return true;
        }
    }
    return false;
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
    if (before_reads_) before_reads_();
}

bool ComposedDisplay::settle(unsigned int read) {
    moved_.clear();
    bool placed = true;
    const xcb_window_t root = c_.root();
    while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c_.get())) {
        held_.push_back(ev);
        // Only what the server did after the list was read and before `read`: the rest
        // is in the list, or not in the picture.
        const std::uint32_t seq = ev->full_sequence;
        if (static_cast<std::int32_t>(seq - listed_at_) < 0 || static_cast<std::int32_t>(seq - read) >= 0) continue;
        switch (ev->response_type & 0x7F) {
            case XCB_CONFIGURE_NOTIFY: {
                const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(ev);
                const Layer* l = e->event == root ? layer(e->window) : nullptr;
                const Box now{e->x, e->y, e->width + 2 * e->border_width, e->height + 2 * e->border_width};
                if (l && l->left_out) {
                    moved_.push_back(now);
                } else if (l) {
                    // Another window moved or restacked where a hole is: the holes are
                    // painted with it where the list had it.
                    auto meets_hole = [&](const Box& b) {
                        std::size_t i = 0;
                        Box hole;
                        return next_hole(i, b, hole);
                    };
                    if (meets_hole(now) || meets_hole(l->box())) placed = false;
                }
                break;
            }
            case XCB_GRAVITY_NOTIFY: {
                const auto* e = reinterpret_cast<const xcb_gravity_notify_event_t*>(ev);
                const Layer* l = e->event == root ? layer(e->window) : nullptr;
                if (l && l->left_out) moved_.push_back(Box{e->x, e->y, l->w, l->h});
                break;
            }
            case XCB_MAP_NOTIFY: {
                // A window the list shows was unmapped and mapped again where it was;
                // any other may be a left-out one, which was not asked.
                const auto* e = reinterpret_cast<const xcb_map_notify_event_t*>(ev);
                if (e->event != root) break;
                const Layer* l = layer(e->window);
                if (!l) placed = false;
                else if (l->left_out) moved_.push_back(l->box());
                break;
            }
            case XCB_REPARENT_NOTIFY: {
                // A window put into a frame that may already be shown (and shown in it
                // with no event the root hears), or given back to the root, perhaps
                // mapped: it may be a left-out one, which was not asked. Only a frame
                // already left out holds it unseen.
                const auto* e = reinterpret_cast<const xcb_reparent_notify_event_t*>(ev);
                if (e->event != root) break;
                const Layer* l = e->parent == root ? nullptr : layer(e->parent);
                if (!l || !l->left_out) placed = false;
                break;
            }
            default:
                break;
        }
    }
    // Where the left-out windows went, the windows beneath are painted from their own
    // pictures: one that has none (it lay outside the holes' rows when the list was
    // read) would be painted over by what lies beneath it.
    for (std::size_t i = moved_from(); placed && i < moved_from() + moved_.size(); ++i) {
        const Box& m = moved_[i - moved_from()];
        placed = std::none_of(layers_.begin(), layers_.end(), [&](const Layer& l) {
            Box b;
            return !l.left_out && !l.pixmap && readable(l) &&
                   overlap(l.x, l.y, l.w, l.h, m.x, m.y, m.w, m.h, b.x, b.y, b.w, b.h);
        });
    }
    if (!placed) stale_ = true;
    return placed;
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
    const xcb_window_t root = c_.root();
    const auto tree_asked = xcb_query_tree(xc, root);
    listed_at_ = tree_asked.sequence;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(xc, tree_asked, nullptr));
    if (!tree) return;
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    const int n = xcb_query_tree_children_length(tree.get());

    const xcb_atom_t pid_atom = c_.atom("_NET_WM_PID");
    struct Asked {
        xcb_get_window_attributes_cookie_t attrs;
        xcb_get_geometry_cookie_t geom;
        xcb_get_property_cookie_t pid;
    };
    std::vector<Asked> asked;
    asked.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        asked.push_back(Asked{xcb_get_window_attributes(xc, kids[i]), xcb_get_geometry(xc, kids[i]),
                              xcb_get_property(xc, 0, kids[i], pid_atom, XCB_ATOM_CARDINAL, 0, 1)});
    auto bg_cookie = xcb_get_property(xc, 0, root, c_.atom("_XROOTPMAP_ID"), XCB_ATOM_PIXMAP, 0, 1);
    auto clients_cookie = xcb_get_property(xc, 0, root, c_.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 65536);
    const auto cm_cookie = xcb_get_selection_owner(xc, cm_selection_);

    std::vector<xcb_window_t> owned;      // the windows whose makers are asked: top-level ones, then clients
    std::vector<std::uint32_t> pids;
    std::vector<std::size_t> layer_of;  // which layer each of `owned` belongs to
    for (int i = 0; i < n; ++i) {
        Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(xc, asked[i].attrs, nullptr));
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(xc, asked[i].geom, nullptr));
        Reply<xcb_get_property_reply_t> p(xcb_get_property_reply(xc, asked[i].pid, nullptr));
        if (!a || !g) continue;
        if (a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
        Layer l;
        l.id = kids[i];
        l.x = g->x;
        l.y = g->y;
        l.w = g->width + 2 * g->border_width;
        l.h = g->height + 2 * g->border_width;
        l.border = g->border_width;
        l.depth = g->depth;
        owned.push_back(l.id);
        pids.push_back(named_pid(p.get()));
        layer_of.push_back(layers_.size());
        layers_.push_back(l);
    }
    Reply<xcb_get_property_reply_t> bg(xcb_get_property_reply(xc, bg_cookie, nullptr));
    Reply<xcb_get_selection_owner_reply_t> cm(xcb_get_selection_owner_reply(xc, cm_cookie, nullptr));
    compositing_ = cm && cm->owner != XCB_NONE;
    if (compositing_ && damage_ && !drawn_) {
        drawn_ = xcb_generate_id(xc);
        xcb_damage_create(xc, drawn_, root, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    } else if (!compositing_ && drawn_) {
        xcb_damage_destroy(xc, drawn_);
        drawn_ = 0;
        lingering_.clear();
    }
    background_ = 0;
    if (bg && bg->format == 32 && bg->type == XCB_ATOM_PIXMAP && xcb_get_property_value_length(bg.get()) >= 4)
        std::memcpy(&background_, xcb_get_property_value(bg.get()), 4);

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
        if (pids[i] != 0 && std::binary_search(left_out_pids_.begin(), left_out_pids_.end(), pids[i]))
            layers_[layer_of[i]].left_out = true;
    for (const std::size_t i : gone)
        if (pids[i] == 0) layers_[layer_of[i]].untold = true;
    keep_holders();

    // Only the windows in the rows of a left-out one (or of a place that lingers) are
    // ever read: those get a picture of their own named, and report their drawing.
    std::vector<xcb_void_cookie_t> named(layers_.size());
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        Layer& l = layers_[i];
        if (l.left_out || !readable(l)) continue;
        auto in_rows = [&](const auto& o) { return l.y < o.y + o.h && o.y < l.y + l.h; };
        const bool needed =
            std::any_of(layers_.begin(), layers_.end(), [&](const Layer& o) { return o.left_out && in_rows(o); }) ||
            std::any_of(lingering_.begin(), lingering_.end(), in_rows);
        if (!needed) continue;
        if (damage_) {
            l.damage = xcb_generate_id(xc);
            xcb_damage_create(xc, l.damage, l.id, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        }
        if (undrawn(l.id)) continue;
        l.pixmap = xcb_generate_id(xc);
        named[i] = xcb_composite_name_window_pixmap_checked(xc, l.id, l.pixmap);
    }
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        if (!layers_[i].pixmap) continue;
        if (auto* err = xcb_request_check(xc, named[i])) {
            // Unmapped meanwhile: the event that says so reads the list again.
            std::free(err);
            layers_[i].pixmap = 0;
        }
    }
    // The kept picture takes the windows' pictures as they are: only those of the
    // root's depth can be copied into it.
    can_keep_ = shm_ && damage_ && regions_ && std::all_of(layers_.begin(), layers_.end(), [&](const Layer& l) {
                    return !l.pixmap || l.depth == c_.root_depth();
                });
    keep_whole_ = true;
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
        if (!now[i]) gone.push_back(owned.size());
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

void ComposedDisplay::keep_holders() {
    for (Layer& l : layers_) {
        const auto h = std::find_if(holders_.begin(), holders_.end(), [&](const Holder& o) { return o.id == l.id; });
        if (h == holders_.end()) {
            if (l.left_out || l.untold) holders_.push_back(Holder{l.id, listed_at_, l.untold});
            continue;
        }
        h->untold = h->untold || l.untold;
        l.left_out = true;
        l.untold = h->untold;
    }
}

void ComposedDisplay::forget_holder(xcb_window_t w, std::uint32_t seq) {
    // Only what happened after it was found: an unmap before the read that found it
    // shown is over.
    std::erase_if(holders_,
                  [&](const Holder& h) { return h.id == w && static_cast<std::int32_t>(seq - h.at) >= 0; });
}

bool ComposedDisplay::untold_in(const Box& area) const {
    return std::any_of(layers_.begin(), layers_.end(), [&](const Layer& l) {
        std::int32_t x = 0, y = 0, w = 0, h = 0;
        return l.untold && overlap(l.x, l.y, l.w, l.h, area.x, area.y, area.w, area.h, x, y, w, h);
    });
}

bool ComposedDisplay::readable(const Layer& l) const {
    return (l.depth == 24 && bits24_ == 32) || (l.depth == 32 && bits32_ == 32);
}

bool ComposedDisplay::scratch_for(std::size_t bytes) {
    if (!shm_) return true;
    if (shm_at_ && shm_bytes_ >= bytes) return true;
    free_scratch();
    const auto segment = attach_shared_segment(c_.get(), bytes);
    if (!segment) return false;
    seg_ = segment->seg;
    shm_at_ = segment->at;
    shm_bytes_ = bytes;
    return true;
}

void ComposedDisplay::free_scratch() {
    if (!shm_at_) return;
    if (!c_.broken()) xcb_shm_detach(c_.get(), seg_);
    shmdt(shm_at_);
    shm_at_ = nullptr;
    shm_bytes_ = 0;
    seg_ = 0;
}

bool ComposedDisplay::copy(xcb_drawable_t drawable, std::int32_t fx, std::int32_t fy, const Box& box,
                           const Box& area, std::uint8_t* picture, std::size_t stride) {
    if (fail_copies_) return false;
    auto* xc = c_.get();
    const auto w = static_cast<std::uint16_t>(box.w), h = static_cast<std::uint16_t>(box.h);
    const std::size_t row = std::size_t(box.w) * 4;
    const std::uint8_t* from = nullptr;
    Reply<xcb_get_image_reply_t> plain;
    if (shm_) {
        if (!scratch_for(row * std::size_t(box.h))) return false;
        Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
            xc,
            xcb_shm_get_image(xc, drawable, static_cast<std::int16_t>(fx), static_cast<std::int16_t>(fy), w, h, ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
            nullptr));
        if (!r) return false;
        from = shm_at_;
    } else {
        plain.reset(xcb_get_image_reply(xc,
                                        xcb_get_image(xc, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(fx),
                                                      static_cast<std::int16_t>(fy), w, h, ~0u),
                                        nullptr));
        if (!plain || std::size_t(xcb_get_image_data_length(plain.get())) < row * std::size_t(box.h)) return false;
        from = xcb_get_image_data(plain.get());
    }
    std::uint8_t* to = picture + std::size_t(box.y - area.y) * stride + std::size_t(box.x - area.x) * 4;
    for (std::int32_t r = 0; r < box.h; ++r) std::memcpy(to + std::size_t(r) * stride, from + std::size_t(r) * row, row);
    return true;
}

bool ComposedDisplay::read_over_one_window(const Rect& region, std::uint32_t seg, std::uint8_t* at) {
    begin_reads();
    const Box area = box_of(region);
    if (untold_in(area)) return false;
    // The rows the left-out windows take in the area.
    std::int32_t y0 = area.y + area.h, y1 = area.y;
    Box hole;
    for (std::size_t i = 0; next_hole(i, area, hole);) {
        y0 = std::min(y0, hole.y);
        y1 = std::max(y1, hole.y + hole.h);
    }
    if (y0 >= y1) return false;  // nothing left out here: the root as it is
    // A window that is not left out must span those rows across the area (everything
    // below it there is hidden by it); the windows above it there that are not left
    // out are painted over it afterwards.
    const Box band{area.x, y0, area.w, y1 - y0};
    auto in_band = [&](const Layer& l, Box& b) {
        return overlap(l.x, l.y, l.w, l.h, band.x, band.y, band.w, band.h, b.x, b.y, b.w, b.h);
    };
    auto under = layers_.rend();
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
        Box b;
        if (it->left_out || !in_band(*it, b)) continue;
        if (!it->pixmap) return false;  // in those rows but not to be read: the root's picture is needed
        if (it->x <= band.x && it->y <= band.y && it->x + it->w >= band.x + band.w && it->y + it->h >= band.y + band.h) {
            under = it;
            break;
        }
    }
    if (under == layers_.rend()) return false;
    // The windows above it in those rows, bottom to top, each read into the scratch
    // segment (their rows are shorter than the picture's) and copied over it after.
    above_.clear();
    std::size_t above_bytes = 0;
    for (auto it = under.base(); it != layers_.end(); ++it) {
        Box b;
        if (it->left_out || !in_band(*it, b)) continue;
        above_.push_back(Above{it->pixmap, b.x - it->x, b.y - it->y, b, above_bytes});
        above_bytes += std::size_t(b.w) * std::size_t(b.h) * 4;
    }
    if (above_bytes > 0 && !scratch_for(above_bytes)) return false;
    for (const Layer& l : layers_)
        if (l.damage) xcb_damage_subtract(c_.get(), l.damage, XCB_NONE, XCB_NONE);
    auto* xc = c_.get();
    const std::size_t stride = std::size_t(area.w) * 4;
    const auto w = static_cast<std::uint16_t>(area.w);
    // Every request is sent before the first reply is awaited: one round trip a frame.
    struct Part {
        xcb_drawable_t from;
        std::int32_t x, y, rows, row;  // where in `from`; how many rows; the first row in the area
    };
    const std::array<Part, 3> parts{Part{c_.root(), area.x, area.y, y0 - area.y, 0},
                                    Part{under->pixmap, area.x - under->x, y0 - under->y, y1 - y0, y0 - area.y},
                                    Part{c_.root(), area.x, y1, area.y + area.h - y1, y1 - area.y}};
    std::array<std::optional<xcb_shm_get_image_cookie_t>, 3> asked;
    unsigned int last_read = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& p = parts[i];
        if (p.rows <= 0) continue;
        asked[i] = xcb_shm_get_image(xc, p.from, static_cast<std::int16_t>(p.x), static_cast<std::int16_t>(p.y), w,
                                     static_cast<std::uint16_t>(p.rows), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg,
                                     static_cast<std::uint32_t>(std::size_t(p.row) * stride));
        last_read = asked[i]->sequence;
    }
    for (Above& a : above_)
        a.asked = xcb_shm_get_image(xc, a.from, static_cast<std::int16_t>(a.fx), static_cast<std::int16_t>(a.fy),
                                    static_cast<std::uint16_t>(a.box.w), static_cast<std::uint16_t>(a.box.h), ~0u,
                                    XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, static_cast<std::uint32_t>(a.offset));
    bool ok = !fail_copies_;
    for (auto& a : asked)
        if (a) {
            Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(xc, *a, nullptr));
            ok = ok && r != nullptr;
        }
    for (Above& a : above_) {
        Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(xc, a.asked, nullptr));
        ok = ok && r != nullptr;
    }
    if (!ok) return false;
    for (const Above& a : above_) {
        const std::size_t row = std::size_t(a.box.w) * 4;
        const std::uint8_t* from = shm_at_ + a.offset;
        std::uint8_t* to = at + std::size_t(a.box.y - area.y) * stride + std::size_t(a.box.x - area.x) * 4;
        for (std::int32_t r = 0; r < a.box.h; ++r)
            std::memcpy(to + std::size_t(r) * stride, from + std::size_t(r) * row, row);
    }
    // The rows outside the band came from the root.
    if (!settle(last_read)) return false;
    return moved_.empty() || paint_holes(area, at, stride, moved_from());
}

bool ComposedDisplay::read_kept(const Rect& region, std::uint32_t seg, std::uint32_t root_damage) {
    begin_reads();
    if (!can_keep_ || !root_damage || untold_in(box_of(region))) {
        keep_whole_ = true;
        return false;
    }
    const Box area = box_of(region);
    make_kept(area);
    take_changes(area, root_damage);
    const unsigned int root_read = draw_root(area);
    draw_holes(area);
    if (!read_kept_into(area, seg) || !settle(root_read)) {
        keep_whole_ = true;
        return false;
    }
    if (moved_.empty()) return true;
    // Where the left-out windows went before the root was copied: drawn again (the
    // picture kept too) wherever it lies, and read again.
    xcb_xfixes_set_gc_clip_region(c_.get(), kept_gc_, XCB_NONE, 0, 0);
    draw_holes(area, moved_from());
    if (!read_kept_into(area, seg)) {
        keep_whole_ = true;
        return false;
    }
    return true;
}

void ComposedDisplay::make_kept(const Box& area) {
    if (kept_ && kept_area_ == area) return;
    auto* xc = c_.get();
    if (kept_) xcb_free_pixmap(xc, kept_);
    kept_ = xcb_generate_id(xc);
    xcb_create_pixmap(xc, c_.root_depth(), kept_, c_.root(), static_cast<std::uint16_t>(area.w),
                      static_cast<std::uint16_t>(area.h));
    kept_area_ = area;
    keep_whole_ = true;
    if (kept_gc_) return;
    // Black for the holes; the root copied with the windows in it; no events.
    kept_gc_ = xcb_generate_id(xc);
    const std::array<std::uint32_t, 3> values{0, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS, 0};
    xcb_create_gc(xc, kept_gc_, kept_, XCB_GC_FOREGROUND | XCB_GC_SUBWINDOW_MODE | XCB_GC_GRAPHICS_EXPOSURES,
                  values.data());
    changed_ = xcb_generate_id(xc);
    xcb_xfixes_create_region(xc, changed_, 0, nullptr);
    part_ = xcb_generate_id(xc);
    xcb_xfixes_create_region(xc, part_, 0, nullptr);
}

void ComposedDisplay::take_changes(const Box& area, std::uint32_t root_damage) {
    // What changed since the last frame, in the root's coordinates: on the root, and in
    // the windows' own pictures (beneath a hole the root does not show it). A window's
    // damage lies inside its border.
    auto* xc = c_.get();
    xcb_damage_subtract(xc, root_damage, XCB_NONE, changed_);
    for (const Layer& l : layers_) {
        if (!l.damage) continue;
        xcb_damage_subtract(xc, l.damage, XCB_NONE, part_);
        xcb_xfixes_translate_region(xc, part_, static_cast<std::int16_t>(l.x + l.border),
                                    static_cast<std::int16_t>(l.y + l.border));
        xcb_xfixes_union_region(xc, changed_, part_, changed_);
    }
    if (keep_whole_) {
        const xcb_rectangle_t all{static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                                  static_cast<std::uint16_t>(area.w), static_cast<std::uint16_t>(area.h)};
        xcb_xfixes_set_region(xc, changed_, 1, &all);
        keep_whole_ = false;
    }
    // Everything drawn from here on is drawn only there, in the picture's coordinates.
    xcb_xfixes_translate_region(xc, changed_, static_cast<std::int16_t>(-area.x), static_cast<std::int16_t>(-area.y));
    xcb_xfixes_set_gc_clip_region(xc, kept_gc_, changed_, 0, 0);
}

unsigned int ComposedDisplay::draw_root(const Box& area) {
    return xcb_copy_area(c_.get(), c_.root(), kept_, kept_gc_, static_cast<std::int16_t>(area.x),
                         static_cast<std::int16_t>(area.y), 0, 0, static_cast<std::uint16_t>(area.w),
                         static_cast<std::uint16_t>(area.h))
        .sequence;
}

void ComposedDisplay::draw_holes(const Box& area, std::size_t first) {
    // Every hole cleared (the background, else black), then the other windows over the
    // holes, bottom to top. A copy that fails leaves the hole black, never the window
    // left out.
    auto* xc = c_.get();
    Box hole;
    for (std::size_t i = first; next_hole(i, area, hole);) {
        const xcb_rectangle_t r = in_kept(hole, area);
        xcb_poly_fill_rectangle(xc, kept_, kept_gc_, 1, &r);
        if (background_) copy_to_kept(background_, hole.x, hole.y, hole, area);
    }
    for (std::size_t i = first; next_hole(i, area, hole);) {
        for (const Layer& l : layers_) {
            Box part;
            if (l.left_out || !l.pixmap ||
                !overlap(l.x, l.y, l.w, l.h, hole.x, hole.y, hole.w, hole.h, part.x, part.y, part.w, part.h))
                continue;
            copy_to_kept(l.pixmap, part.x - l.x, part.y - l.y, part, area);
        }
    }
}

xcb_rectangle_t ComposedDisplay::in_kept(const Box& b, const Box& area) {
    return xcb_rectangle_t{static_cast<std::int16_t>(b.x - area.x), static_cast<std::int16_t>(b.y - area.y),
                           static_cast<std::uint16_t>(b.w), static_cast<std::uint16_t>(b.h)};
}

void ComposedDisplay::copy_to_kept(xcb_drawable_t from, std::int32_t fx, std::int32_t fy, const Box& part,
                                   const Box& area) {
    if (fail_copies_) return;
    const xcb_rectangle_t r = in_kept(part, area);
    xcb_copy_area(c_.get(), from, kept_, kept_gc_, static_cast<std::int16_t>(fx), static_cast<std::int16_t>(fy), r.x,
                  r.y, r.width, r.height);
}

bool ComposedDisplay::read_kept_into(const Box& area, std::uint32_t seg) {
    auto* xc = c_.get();
    Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
        xc,
        xcb_shm_get_image(xc, kept_, 0, 0, static_cast<std::uint16_t>(area.w), static_cast<std::uint16_t>(area.h), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
        nullptr));
    return r != nullptr;
}

bool ComposedDisplay::paint(const Rect& region, std::uint8_t* picture, std::size_t stride,
                            std::optional<unsigned int> read) {
    if (stale_) read_windows();
    moved_.clear();
    if (untold_in(box_of(region))) return false;
    // What the windows report from here on tells the next frame.
    for (const Layer& l : layers_)
        if (l.damage) xcb_damage_subtract(c_.get(), l.damage, XCB_NONE, XCB_NONE);
    if (read && !settle(*read)) return false;
    return paint_holes(box_of(region), picture, stride, 0);
}

bool ComposedDisplay::paint_holes(const Box& area, std::uint8_t* picture, std::size_t stride, std::size_t first) {
    // Room for the largest part at once, so the segment is made once for the display.
    scratch_for(std::size_t(area.w) * std::size_t(area.h) * 4);
    // Every hole is cleared before any window is painted over it: a read that fails
    // (no segment, a window resized under the read) leaves the background or black,
    // never the window left out.
    Box hole;
    for (std::size_t i = first; next_hole(i, area, hole);) {
        // The root's background, not where one window covers the hole (a full-screen
        // game under the UI): that is painted over it all.
        const bool covered = std::any_of(layers_.begin(), layers_.end(), [&](const Layer& l) {
            return !l.left_out && l.pixmap && l.x <= hole.x && l.y <= hole.y && l.x + l.w >= hole.x + hole.w &&
                   l.y + l.h >= hole.y + hole.h;
        });
        if (covered || !background_ || !copy(background_, hole.x, hole.y, hole, area, picture, stride)) {
            if (c_.broken()) return false;
            for (std::int32_t r = 0; r < hole.h; ++r)
                std::memset(picture + std::size_t(hole.y - area.y + r) * stride + std::size_t(hole.x - area.x) * 4, 0,
                            std::size_t(hole.w) * 4);
        }
    }
    // Every other window over the holes, bottom to top.
    for (std::size_t i = first; next_hole(i, area, hole);) {
        for (const Layer& l : layers_) {
            if (l.left_out || !l.pixmap) continue;
            Box part;
            if (!overlap(l.x, l.y, l.w, l.h, hole.x, hole.y, hole.w, hole.h, part.x, part.y, part.w, part.h)) continue;
            if (!copy(l.pixmap, part.x - l.x, part.y - l.y, part, area, picture, stride) && c_.broken()) return false;
        }
    }
    return !c_.broken();
}

}  // namespace vantle::platform::x11
