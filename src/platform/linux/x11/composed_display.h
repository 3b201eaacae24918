// A display's picture with the windows of some processes left out.
//
// The root window shows every window; there is no reading it with some of them
// unmapped. So the root's windows are redirected (Composite, automatic: the server
// still paints the screen as before) and each keeps a picture of its own. A frame is
// the root's picture as read, and where a left-out window lies, what lies beneath it is
// painted again: the hole is cleared (the root's background, else black), then every
// other window is painted from its own picture, bottom to top, so a read that fails
// shows the background or black, never the window left out. A window is left out when
// the process that made it, or made the client window inside it (a window manager's
// frame), is one of the left-out processes: the process the window names
// (`_NET_WM_PID`), else the one the server knows (X-Resource). What a frame holds is
// read from the window tree where the manager's client list does not name it: a
// manager may show a new frame before it lists its client, or keep no list. A window
// found holding a left-out window stays left out until it is itself hidden or destroyed,
// whatever it holds by then: a manager may take its client out before it hides the
// frame, and a client destroyed in its frame tells the root nothing while the frame
// still shows it. A window the root gave away (a client put in a frame) is told at the
// next read where it went, even when it is gone by then (the server still names the
// maker of a gone window while its client is connected); where nobody can name it any
// more, no picture is made while the window it went into is shown.
//
// Where a compositing manager runs (it owns `_NET_WM_CM_S<screen>`), the root is its
// picture, drawn a little after each change: a left-out window hidden, destroyed or moved
// is still shown where it was until then. Its last place stays a hole until the root's
// damage, reported drawing by drawing while a manager composites and taken in the order
// the events came, says the root was drawn there after the change.
//
// The window list is read again only after the windows changed (map, unmap, move,
// resize, restack, a new client list or background); a frame reads only the parts of
// the windows that lie under a left-out window. Buffers and shared segments are made
// once and reused.
//
// A left-out window can move or be mapped after the list was read and before the root's
// picture is: the picture then shows it where no hole was made. The server sends every
// event it made before a request's reply ahead of that reply, so once a frame's reads
// are answered, the left-out windows' configure and map events that came before the read
// of the root are already queued: the places they went to are made holes too (cleared,
// the other windows painted over them). A window mapped meanwhile may be a left-out one
// (its maker is not asked in a frame): that frame is not made, the list is read again;
// so too when a window is put in a frame (which may be shown already: the window is then
// shown in it with no event of the root's) or given back to the root, when another
// window moves or restacks where a hole is, and when a hole goes where a window lies
// whose picture was not kept. A window that changed size where a hole is is not painted
// into one until it drew: the server fills its new picture from what the screen showed.
// The events taken from the connection that way are kept, in order, for the caller.
//
// Where the server can, the picture is kept on the server and made again there only
// where something changed since the last frame (what DAMAGE says of the root and of the
// windows beneath the holes), then read with one request: a frame then costs about
// what reading the root does, where reading several parts (each its own reply and
// wake-up) cost up to half as much again.
#pragma once

#include <xcb/shm.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/linux/x11/connection.h"
#include "platform/screen_capture.h"

namespace vantle::platform::x11 {

class ComposedDisplay {
public:
    // On the capture thread's connection (the extensions' versions already asked);
    // `shm`: the server has MIT-SHM; `damage`: it has DAMAGE (then the windows painted
    // into a frame report their changes as damage events of the connection);
    // `regions`: it has XFixes regions (version 2 or later).
    ComposedDisplay(Connection& c, std::vector<std::uint32_t> left_out, bool shm, bool damage, bool regions);
    ~ComposedDisplay();
    ComposedDisplay(const ComposedDisplay&) = delete;
    ComposedDisplay& operator=(const ComposedDisplay&) = delete;

    // Redirects the root's windows and watches them; false when the server refused.
    bool start();
    // An event of the connection: true when it changed which windows are where (the
    // picture must be made again).
    bool on_event(const xcb_generic_event_t* ev);
    // The picture kept on the server, made again where something changed since the last
    // frame and read whole into the shared segment `seg` (rows `area.width` pixels
    // long). `root_damage`: the damage of the root that tells what changed there; it is
    // taken here. False when the server cannot keep the picture (no MIT-SHM, DAMAGE or
    // XFixes regions, a window beneath a hole of another depth) or the read failed:
    // then the caller takes the root's damage and uses `read_over_one_window` or
    // `paint`, and the next kept picture is made whole.
    // Also false when a window came that may be left out and cannot be placed: the next
    // way reads the window list again.
    bool read_kept(const Rect& area, std::uint32_t seg, std::uint32_t root_damage);
    // The usual case read at once: where one window spans the rows of the left-out
    // windows across the whole `area` (a full-screen game under the UI), those rows are
    // read from that window's own picture and the others from the root, each straight
    // into the shared segment `seg` (mapped at `at`, rows `area.width` pixels long);
    // the windows above it in those rows that are not left out are then painted over
    // it. False when that is not so or a read failed: then the root is read and `paint`
    // used.
    bool read_over_one_window(const Rect& area, std::uint32_t seg, std::uint8_t* at);
    // Reads the window list again when the windows changed since it was read: before
    // the root is read for `paint`, so the holes are where the windows were then.
    void list_windows() {
        if (stale_) read_windows();
    }
    // Whether a picture of `area` may be made now (the window list read again first when
    // stale): not while a window there shows what cannot be told (a window put in it is
    // gone and nobody can say whose it was).
    bool may_show(const Rect& area) {
        list_windows();
        return !untold_in(box_of(area));
    }
    // Paints, over `picture` (the root's `area` as just read, rows `stride` bytes
    // apart), what lies beneath the left-out windows. `read`: the sequence number of the
    // request that read `picture`; then also where the left-out windows went before it.
    // False when the server could not be read (the connection broke) or a window came
    // before `read` that may be left out and cannot be placed (the frame is not to be
    // shown).
    bool paint(const Rect& area, std::uint8_t* picture, std::size_t stride,
               std::optional<unsigned int> read = std::nullopt);
    // The next of the connection's events that making a frame took from its queue, in
    // the order they came (the caller's to handle and free); none: no more.
    xcb_generic_event_t* next_held_event();

    // For tests: every copy from a window's own picture or the background fails from
    // now on, as when no shared segment can be made or a window changed size between
    // its geometry and the copy.
    void fail_window_copies_for_testing() { fail_copies_ = true; }
    // For tests: `f` runs in each frame of `read_kept` and `read_over_one_window` after
    // the window list is read and before any picture is.
    void before_reads_for_testing(std::function<void()> f) { before_reads_ = std::move(f); }

private:
    struct Box {
        std::int32_t x = 0, y = 0, w = 0, h = 0;
        bool operator==(const Box&) const = default;
    };
    struct Layer {
        Box box() const { return Box{x, y, w, h}; }

        xcb_window_t id = 0;
        std::int32_t x = 0, y = 0, w = 0, h = 0;  // with the border, root coordinates
        std::int32_t border = 0;
        std::uint8_t depth = 0;
        bool left_out = false;
        bool untold = false;  // what it shows cannot be told (see `Holder`)
        xcb_pixmap_t pixmap = 0;
        std::uint32_t damage = 0;
    };
    // A window above the one read whole, read into the scratch segment at `offset`.
    struct Above {
        xcb_drawable_t from = 0;
        std::int32_t fx = 0, fy = 0;  // where in `from`
        Box box;                      // where on the root
        std::size_t offset = 0;
        xcb_shm_get_image_cookie_t asked{};
    };

    // A top-level window found holding a window of a left-out process (a manager's frame,
    // or the window itself), at the sequence number `at`: it stays left out, whatever it
    // holds later, until it is itself unmapped or destroyed after that. A manager may take
    // the client out of its frame before it hides the frame, and a client destroyed inside
    // its frame tells the root nothing: the frame still shows it meanwhile. `untold`: a
    // window put in it is gone and its maker cannot be told (its client is gone too, or
    // the server cannot name clients): no picture is made while it is shown.
    struct Holder {
        xcb_window_t id = 0;
        unsigned int at = 0;
        bool untold = false;
    };
    // A window taken from the root into another one (a manager's frame, or a window in
    // one) since the list was read.
    struct Entered {
        xcb_window_t window = 0, parent = 0;
    };

    // Where a frame's reads begin: the window list read again when stale, the places
    // found by the last frame forgotten. The seam before the reads is here only.
    void begin_reads();
    // What the left-out windows did between the list's read and the request `read`
    // (the one that took the root's picture), from the events queued ahead of its reply:
    // the places they went to join the holes (`moved_`). False when a window was mapped
    // meanwhile (it may be left out), another window moved or restacked where a hole is,
    // or a hole went where a window lies whose picture was not kept: the list is read
    // again next time.
    bool settle(unsigned int read);
    void read_windows();
    // Adds to `owned` the windows held (a few levels down) in each top-level window that
    // is not `known` (the client list names no client of it), with their layer in
    // `layer_of` and the process each names in `pids` (0: none).
    void held_in_unlisted(const std::vector<bool>& known, std::vector<xcb_window_t>& owned,
                          std::vector<std::uint32_t>& pids, std::vector<std::size_t>& layer_of);
    // Adds to `owned` the windows taken into another since the list was read (`entered_`)
    // that lie in a listed window, with their layer in `layer_of` and the process each
    // names in `pids`; `gone` gets the places in `owned` of those gone since. Those in a
    // window not shown yet stay in `entered_`.
    void held_entered(std::span<const xcb_window_t> kids, std::vector<xcb_window_t>& owned,
                      std::vector<std::uint32_t>& pids, std::vector<std::size_t>& layer_of,
                      std::vector<std::size_t>& gone);
    // The holders' marks on the listed windows, and the new holders among them.
    void keep_holders();
    // `w` was unmapped or destroyed (or left the root) at the sequence number `seq`.
    void forget_holder(xcb_window_t w, std::uint32_t seq);
    bool undrawn(xcb_window_t w) const;
    void forget_undrawn(xcb_window_t w);
    // Whether a window whose picture cannot be told lies in `area`.
    bool untold_in(const Box& area) const;
    void release_windows();
    void release_kept();
    static Box box_of(const Rect& r);
    // The left-out windows' parts of `area`, then their last places that linger, then the
    // places they went to during the frame (`moved_`), one after the other: false when
    // there are no more. `i` starts at 0 (every hole) or at `moved_from()` (only where
    // they went).
    bool next_hole(std::size_t& i, const Box& area, Box& hole) const;
    std::size_t moved_from() const { return layers_.size() + lingering_.size(); }
    // A left-out window left `b` (hidden, destroyed, moved, or put in another window):
    // under a compositing manager that place stays a hole until the root is drawn there
    // again.
    void linger(Box b);
    // A left-out window now at `now`: its old place lingers as `linger` says.
    void left_out_moved(Layer& l, const Box& now);
    // The root was drawn at `b` (after every change handled so far): what lingered there
    // is over.
    void drawn_at(const Box& b);
    void bound_lingering();
    // Whether a picture of `l` can be read into a frame (its pixels are 32 bits).
    bool readable(const Layer& l) const;
    // The listed window `id`, none when the list does not show it.
    const Layer* layer(xcb_window_t id) const;
    Layer* layer(xcb_window_t id);
    // Reads `box` of `drawable` (at `from` in it) into the picture; false when it failed.
    bool copy(xcb_drawable_t drawable, std::int32_t fx, std::int32_t fy, const Box& box, const Box& area,
              std::uint8_t* picture, std::size_t stride);
    // Clears the holes from the `first` on in `picture` and paints the other windows
    // over them; false when the connection broke.
    bool paint_holes(const Box& area, std::uint8_t* picture, std::size_t stride, std::size_t first);
    bool scratch_for(std::size_t bytes);
    // The kept picture's steps, in the order a frame takes them: its pixmap for `area`
    // (made again when the area changed); what changed since the last frame, which
    // clips all drawing that follows; the root; the holes cleared and the other windows
    // painted over them; the read into the shared segment `seg`.
    void make_kept(const Box& area);
    void take_changes(const Box& area, std::uint32_t root_damage);
    unsigned int draw_root(const Box& area);  // the copy's sequence number
    void draw_holes(const Box& area, std::size_t first = 0);
    bool read_kept_into(const Box& area, std::uint32_t seg);
    static xcb_rectangle_t in_kept(const Box& b, const Box& area);
    // Copies `part` (root coordinates) of `from` (at `fx`, `fy` in it) into the kept
    // picture: the one place it takes a window's or the background's picture.
    void copy_to_kept(xcb_drawable_t from, std::int32_t fx, std::int32_t fy, const Box& part, const Box& area);
    void free_scratch();

    Connection& c_;
    std::vector<std::uint32_t> left_out_pids_;
    const bool shm_, damage_, regions_;
    bool started_ = false;
    bool stale_ = true;
    std::vector<Layer> layers_;  // bottom to top, viewable only
    std::vector<Holder> holders_;
    std::vector<Entered> entered_;
    // Windows that changed size where a hole is and have not drawn since (`damage`, made
    // then, tells from the request `drawn_after` on): the server filled their picture from
    // what the screen showed there (a left-out window too), so it is not painted into a
    // hole until the window draws.
    struct Undrawn {
        xcb_window_t window = 0;
        std::uint32_t damage = 0;
        unsigned int drawn_after = 0;
    };
    std::vector<Undrawn> undrawn_;
    unsigned int listed_at_ = 0;  // the sequence number the list was read at
    std::vector<Box> moved_;     // where the left-out windows went during this frame
    // Where a compositing manager draws every window on the root (it owns the selection
    // `cm_selection_`), the root shows a window where it was until the manager has drawn
    // there again: the left-out windows' last places stay holes (`lingering_`) until the
    // root's drawing after the change covers them, told by `drawn_` (a damage of the root
    // that reports each drawing, made only while a manager composites).
    xcb_atom_t cm_selection_ = 0;
    bool compositing_ = false;
    std::uint32_t drawn_ = 0;
    std::uint8_t damage_notify_ = 0;  // the DAMAGE extension's event
    std::vector<Box> lingering_, spare_;
    std::vector<xcb_generic_event_t*> held_;  // events taken while a frame was made
    std::size_t held_next_ = 0;
    std::vector<Above> above_;   // kept from frame to frame, so a frame allocates nothing
    xcb_pixmap_t background_ = 0;  // the root's background picture (`_XROOTPMAP_ID`), none: black
    std::uint8_t bits24_ = 0, bits32_ = 0;  // bits a pixel of depth 24 and 32 pictures
    // The kept picture: a pixmap of the area, what it is drawn with, and what changed
    // since it was last made (the root's coordinates, then the picture's).
    bool can_keep_ = false;  // every window painted into a hole has the root's depth
    bool keep_whole_ = true;  // make it whole next time (new windows, a failed frame)
    xcb_pixmap_t kept_ = 0;
    Box kept_area_;
    xcb_gcontext_t kept_gc_ = 0;
    std::uint32_t changed_ = 0, part_ = 0;  // XFixes regions
    // The shared segment windows are read into.
    std::uint32_t seg_ = 0;
    std::uint8_t* shm_at_ = nullptr;
    std::size_t shm_bytes_ = 0;
    bool fail_copies_ = false;
    std::function<void()> before_reads_;
};

}  // namespace vantle::platform::x11
