// A display's picture with the windows of some processes left out.
//
// This is the scene: which of the root's windows are where, whose they are, what is
// left out of the picture and what cannot be told yet, kept from the server's events.
// `ScenePainter` draws it.
//
// The root window shows every window; there is no reading it with some of them
// unmapped. So the root's windows are redirected (Composite, automatic: the server
// still paints the screen as before) and each keeps a picture of its own. A frame is put
// together from those pictures, bottom to top in the stacking order, leaving the
// left-out windows out: what lies beneath them is whatever the windows beneath show, or
// the background where none is. Only where no window lies is the root's own picture
// read (its background, and what a compositing manager draws there itself). A frame
// never shows a window that is not in the window list as last read: one that came since
// (a new top-level, one moved into the list's gaps) is not in it, whosever it may be,
// until the list is read again and tells.
//
// A window is left out when the process that made it, or made the client window inside
// it (a window manager's frame), is one of the left-out processes: the process the
// window names (`_NET_WM_PID`), else the one the server knows (X-Resource). What a frame
// holds is read from the window tree where the manager's client list does not name it:
// a manager may show a new frame before it lists its client, or keep no list. A window
// found holding a left-out window stays left out until it is itself hidden or destroyed,
// whatever it holds by then: a manager may take its client out before it hides the
// frame, and a client destroyed in its frame tells the root nothing while the frame
// still shows it. A window the root gave away (a client put in a frame) is told at the
// next read where it went, even when it is gone by then (the server still names the
// maker of a gone window while its client is connected, and the client a window was made
// by is told by its number). Where nobody can name its maker any more, the window it went
// into is left out only when the gone window was made by a client seen making a left-out
// window, until it draws again or for two seconds at most (its picture may still show the
// gone window meanwhile); another program's window (a panel whose tray icons come and go)
// stays in the picture.
//
// Where a compositing manager runs (it owns `_NET_WM_CM_S<screen>`), the root is its
// picture, drawn a little after each change from the window list it read when it got to
// its events, in pieces: it may show a left-out window where it was for as long as the
// manager lags. The root's picture is therefore never read where a left-out window (or
// one not told yet) has been since the manager was found: there the background is the
// one last read from the root where it was safe to (or the root's background picture
// `_XROOTPMAP_ID`, else the colour the root shows where nothing is).
//
// The window list is read again only after the windows changed (map, unmap, move,
// resize, restack, a new client list or background). The picture is kept on the server
// and made again there only where something changed since the last frame (what DAMAGE
// says of the root, and of each window that meets a left-out window or a tainted place,
// where the root does not show its drawing), then read with one request (into shared
// memory, or through the connection where the server has no MIT-SHM); where windows
// went while it was made (below), it is made again there and read a second time. There
// is no other way of making the picture: a kept picture that cannot be read is made anew
// the next frame, and where the server keeps refusing it the stream ends with an error
// (the recording starts it again) rather than show a frame the UI may be in.
//
// A window can change after the list was read and before the frame is. The server sends
// every event it made before a request's reply ahead of that reply, so once a frame's
// read is answered, the events of everything the frame may hold are queued: where any
// listed window or one mapped meanwhile went (the root's picture may show it there, or a
// part of it), the frame is made again from the background and the windows' pictures as
// listed; a listed window that another was put into (it may hold a left-out window now)
// is left out of the frame; where a window came that cannot be placed, the whole frame is
// made from the background and the windows' pictures, with no read of the root. No rule
// holds the recording: what cannot be told yet is painted from what is known (the
// windows beneath, the background) and the frame goes on.
//
// A window with an alpha channel is painted the way the screen shows it: put over what
// lies beneath it where a compositing manager blends it, its pixels as they are where
// none runs (the server then shows them unblended).
//
// Each window is painted only inside its shape (the SHAPE extension's bounding region,
// read through XFixes and watched through its events): under its cut-outs lies what lies
// there. After a window changed size where a left-out window lies, the server fills its
// new picture from what the screen showed there (the left-out window) until it draws: it
// is painted without that part meanwhile. A window mapped where a left-out window lies
// took its picture from the screen likewise: it is not painted (what lies beneath it is)
// until it drew all of itself, or for a second at most. The background the server paints
// a window with as it maps it is its drawing too: each hidden top-level window is watched
// (a damage made while it is hidden), so a popup whose background is all it ever draws
// (a menu, a tooltip) is painted from the first frame after its map; one mapped before it
// was watched (made and mapped at once) is told by what it draws after. No frame waits
// for either. The events taken from the connection that way are kept, in order, for the
// caller.
//
// The background where no window lies and the root is not read is the root's background
// picture (`_XROOTPMAP_ID`) where it names one, over the colour the root shows where no
// window lies and none has been (the root's own background, or what a compositing manager
// fills it with), read again whenever the windows change.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/linux/x11/connection.h"
#include "platform/linux/x11/scene_painter.h"
#include "platform/screen_capture.h"

namespace vantle::platform::x11 {

class ComposedDisplay {
public:
    // On the capture thread's connection (the extensions' versions already asked: the
    // server has Composite, DAMAGE, XFixes regions and SHAPE, `can_leave_out`).
    ComposedDisplay(Connection& c, std::vector<std::uint32_t> left_out);
    ~ComposedDisplay();
    ComposedDisplay(const ComposedDisplay&) = delete;
    ComposedDisplay& operator=(const ComposedDisplay&) = delete;

    // Whether the server has what a picture with windows left out is put together with:
    // Composite, DAMAGE, XFixes and SHAPE. Without them the display is recorded whole.
    static bool can_leave_out(Connection& c);

    // Redirects the root's windows and watches them; false when the server refused.
    bool start();
    // An event of the connection: true when it changed which windows are where (the
    // picture must be made again).
    bool on_event(const xcb_generic_event_t* ev);

    enum class Frame {
        Made,     // the picture is where it was asked to be
        Unshown,  // no picture may be shown now; the next frame is made again (`held`)
        Failed,   // the server kept refusing to make or give the picture: the stream ends
    };
    // Why the last frame was not shown (`Unshown`).
    enum class Held {
        None,
        Unread,     // the kept picture could not be read (made anew next time)
        Unsettled,  // windows were still put into others while the frame was made again
    };
    Held held() const { return held_why_; }
    static const char* held_name(Held h);
    // Where a frame's picture is read to: shared memory, or `local` through the connection.
    using Into = ScenePainter::Into;
    // The picture kept on the server, made again where something changed since the last
    // frame and read whole `into`. `root_damage`: the damage of the root that tells what
    // changed there; it is taken here.
    Frame read_kept(const Rect& area, Into into, std::uint32_t root_damage);
    // The next of the connection's events that making a frame took from its queue, in
    // the order they came (the caller's to handle and free); none: no more.
    xcb_generic_event_t* next_held_event();
    // When the picture next changes with no event to tell it (a window left out for a while
    // is shown again, or one that did not draw in time is painted), always after now; none:
    // no such time. The caller makes a frame once that time has come.
    std::optional<std::chrono::steady_clock::time_point> next_change() const;

    // For tests: the server refuses the next `n` kept pictures a frame makes, as when it
    // has no memory for them.
    void refuse_kept_pictures_for_testing(int n) { painter_.refuse_for_testing(n); }
    // For tests: `f` runs in each frame of `read_kept` after the window list is read and
    // before any picture is.
    void before_reads_for_testing(std::function<void()> f) { before_reads_ = std::move(f); }
    // For tests: `f` runs in each frame of `read_kept` after what changed was taken and
    // before the windows are painted.
    void after_changes_for_testing(std::function<void()> f) { after_changes_ = std::move(f); }
    // For tests: `f` runs in each frame of `read_kept` before each time a place of the
    // picture is made again (after it was read once).
    void between_passes_for_testing(std::function<void()> f) { between_passes_ = std::move(f); }

private:
    using Clock = std::chrono::steady_clock;
    using Box = SceneBox;
    using Layer = SceneWindow;

    // A top-level window found holding a window of a left-out process (a manager's frame,
    // or the window itself), at the sequence number `at`: it stays left out, whatever it
    // holds later, until it is itself unmapped or destroyed after that. A manager may take
    // the client out of its frame before it hides the frame, and a client destroyed inside
    // its frame tells the root nothing: the frame still shows it meanwhile.
    struct Holder {
        xcb_window_t id = 0;
        unsigned int at = 0;
    };
    // A top-level window that a window was put in which is gone and whose maker cannot
    // be told (its client is gone too, or the server cannot name clients): left out until
    // it draws again (`damage`, made then, tells from the request `drawn_after` on) or
    // `until`, or is hidden.
    struct Untold {
        xcb_window_t window = 0;
        std::uint32_t damage = 0;
        unsigned int drawn_after = 0;
        Clock::time_point until;
    };
    // A window taken from the root into another one (a manager's frame, or a window in
    // one) since the list was read.
    struct Entered {
        xcb_window_t window = 0, parent = 0;
    };
    // Windows that changed size, or were mapped, where a left-out window lies and have not
    // drawn since (`damage`, made then, tells from the request `drawn_after` on): the
    // server filled their new picture from what the screen showed there (a left-out window
    // too). One that changed size is painted without `taken` (where the screen showed a
    // left-out window) until it draws; a mapped one is not painted until it draws or
    // `until`, then whole.
    // A mapped one counts as drawn once what it drew covers it whole (`drawn`, its
    // largest parts, in its own coordinates): a frame whose bar is drawn still shows the
    // screen's picture where its client is to come.
    static constexpr std::size_t kMostDrawn = 8;
    struct Undrawn {
        xcb_window_t window = 0;
        std::uint32_t damage = 0;
        unsigned int drawn_after = 0;
        Clock::time_point until;
        Box taken;
        bool mapped = false;  // newly mapped: painted as any other after `until`
        std::array<Box, kMostDrawn> drawn{};
        std::size_t drawn_count = 0;
    };
    // A top-level window not shown now, watched since the request `made` (`after`: the
    // next one): when it is mapped, the background the server paints it with is told as
    // its drawing, as any drawing after.
    struct Unmapped {
        xcb_window_t window = 0;
        std::uint32_t damage = 0;
        unsigned int made = 0, after = 0;
    };
    // A root window's place as last heard of (read with the list, then from its events).
    struct Known {
        xcb_window_t window = 0;
        Box box;
    };

    // Where a frame's reads begin: the window list read again when stale, the places
    // found by the last frame forgotten. The seam before the reads is here only.
    void begin_reads();
    // What the windows did from the request `from` (the list's read) to the request `to`
    // (the last one a frame read with), from the events queued ahead of its reply: the
    // places a left-out window (or one mapped meanwhile) went to (`moved_`), those the
    // other listed windows went to (`others_`), and the listed windows that may now hold
    // a left-out one (`excluded_`). False when a window came that cannot be placed: the
    // list is read again next time.
    // `again`: a later pass of the same frame; the windows left out of it stay so.
    bool settle(unsigned int from, unsigned int to, bool again);
    // The scene as the painter draws it: the listed windows, the regions kept of them,
    // and whether a compositing manager blends them.
    ScenePainter::Scene scene() const;
    // Each listed window's part it withholds (it took a left-out window's picture from
    // the screen as it changed size, and has not drawn since).
    void mark_withheld();
    // Whether the listed window at `i` lies wholly beneath one painted above it that shows
    // all of its box (no shape, no blending): nothing of it shows.
    bool hidden_beneath(std::size_t i) const;
    // The painted windows that drew from the request `from` (the frame's changes taken,
    // or its last read) to the request `to`, and that meet `within` (all of them when it
    // is empty): each may have been painted as it is now where the frame was made (again)
    // and kept as it was elsewhere; it is made again whole (`others_`).
    void drew_while_painted(unsigned int from, unsigned int to, std::span<const Box> within = {});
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
    // Leaves out each top-level window made while the display was recorded that is a
    // frame of the window manager's (its maker makes the frames of the listed clients),
    // which the client list does not explain and which holds no window of another maker.
    void leave_out_empty_frames(const std::vector<bool>& known, const std::vector<xcb_window_t>& owned,
                                const std::vector<std::uint32_t>& pids, const std::vector<std::size_t>& layer_of);
    // The holders' and the untold marks on the listed windows, and the new ones among them.
    void keep_marks();
    // `w` was unmapped or destroyed (or left the root) at the sequence number `seq`.
    void forget_holder(xcb_window_t w, std::uint32_t seq);
    // The marks of windows that cannot be told, and of mapped windows that did not draw,
    // whose time is up: the list is read again.
    void expire_untold(Clock::time_point now);
    bool undrawn(xcb_window_t w) const;
    void forget_undrawn(xcb_window_t w);
    // `w` was mapped at the sequence number `seq`: not painted until it drew, where it
    // may hold a left-out window's picture.
    void note_map(xcb_window_t w, std::uint32_t seq);
    // Watches the hidden top-level window `w` for what its map paints (no flush).
    void watch_unmapped(xcb_window_t w);
    // `w` is shown or gone: its watch taken away (its damage destroyed with `destroy`).
    void forget_unmapped(xcb_window_t w, bool destroy = true);
    // Adds the part `area` (its own coordinates) a mapped window drew; whether all of
    // its `w` x `h` is drawn now.
    static bool drawn_whole(Undrawn& u, const Box& area, std::int32_t w, std::int32_t h);
    void forget_untold(xcb_window_t w);
    // The bounds of where a left-out window or a tainted place meets `now`: what a new
    // picture of a window there took from the screen.
    Box taken_from_screen(const Box& now) const;
    // Whether the gone window `w` may have been a left-out process's: its client was seen
    // making a left-out window.
    bool made_by_left_out_client(xcb_window_t w) const;
    void remember_left_out_client(xcb_window_t w);
    // The colour the root shows at the places no window lies and none has been (the one
    // most of a few of them show); none when no such place is found or they disagree.
    std::optional<std::uint32_t> bare_root_colour();
    // Reads the bare root's colour again when it is due (`fill_due_`); where it changed,
    // the background is made anew, and the whole frame with it.
    void learn_fill(Clock::time_point now);
    // A damage made now on `w` whose reports from the next request on are `w`'s drawing.
    std::pair<std::uint32_t, unsigned int> watch_drawing(xcb_window_t w);
    void release_windows();
    static Box box_of(const Rect& r);
    // Under a compositing manager, the root may show a left-out window at `b` for a while:
    // the root's picture is not read there any more.
    void taint(const Box& b);
    // The tainted places made one, their bounds; the region set to them.
    void merge_tainted();
    void set_taint_region();
    // Whether `b` meets a left-out window (but `except`, as the list last had it) or a
    // tainted place.
    bool meets_left_out(const Box& b, xcb_window_t except = 0) const;
    // Whether `l` can be painted into the kept picture.
    bool paintable(const Layer& l) const;

    // The listed window `id`, none when the list does not show it.
    const Layer* layer(xcb_window_t id) const;
    Layer* layer(xcb_window_t id);
    const Known* known(xcb_window_t id) const;
    void know(xcb_window_t id, const Box& b);
    // After the kept picture could not be read: what the frame is instead.
    Frame unread();
    // The places of `moved_`, `others_` and the windows of `excluded_` from `handled` on:
    // the frame is made again there.
    std::vector<Box> places_again(std::size_t handled) const;

    Connection& c_;
    std::vector<std::uint32_t> left_out_pids_;
    bool started_ = false;
    bool stale_ = true;
    std::vector<Layer> layers_;  // bottom to top, viewable only
    std::vector<Holder> holders_;
    std::vector<Untold> untold_;
    std::vector<Entered> entered_;
    std::vector<xcb_window_t> created_;  // the root's windows made since the display was first read
    std::vector<Undrawn> undrawn_;
    std::vector<Unmapped> unmapped_;
    // Maps told by a read of the list before their events were handled (window, sequence).
    std::vector<std::pair<xcb_window_t, std::uint32_t>> early_maps_;
    std::vector<Known> known_;
    unsigned int listed_at_ = 0;  // the sequence number the list was read at
    std::vector<Box> moved_;      // where left-out windows (or ones not told) went during this frame
    std::vector<Box> others_;     // where the other listed windows went during this frame
    std::vector<xcb_window_t> excluded_;  // listed windows left out of this frame (something was put in them)
    unsigned int changes_at_ = 0;  // the request this frame's changes were taken from on
    std::vector<xcb_rectangle_t> rects_;  // scratch, for regions made of boxes
    // Where a compositing manager draws every window on the root (it owns the selection
    // `cm_selection_`), the places where a left-out window (or one not told yet) has been
    // since (`tainted_`, and the region `taint_`).
    xcb_atom_t cm_selection_ = 0;
    bool compositing_ = false;
    std::vector<Box> tainted_;
    // Windows mapped since the list was read, with their place then: under a compositing
    // manager their places are tainted unless the next list tells they are not left out.
    std::vector<Known> mapped_;
    std::uint8_t damage_notify_ = 0;  // the DAMAGE extension's event
    std::uint8_t shape_notify_ = 0;   // the SHAPE extension's event; 0: no SHAPE
    // The clients (their resource bases) seen making a left-out window, the latest last.
    std::vector<std::uint32_t> left_out_clients_;
    std::uint32_t fill_ = 0;  // the colour beneath the background picture: the bare root's
    Clock::time_point fill_due_{};  // when it is read again under a compositing manager
    Held held_why_ = Held::None;
    std::vector<xcb_generic_event_t*> held_;  // events taken while a frame was made
    std::size_t held_next_ = 0;
    xcb_pixmap_t wallpaper_ = 0;  // the root's background picture (`_XROOTPMAP_ID`), none: black
    // Render: the picture formats of the visuals (visual, format, has alpha); none where
    // the server has no Render.
    struct Format {
        xcb_visualid_t visual = 0;
        std::uint32_t format = 0;
        bool alpha = false;
    };
    std::vector<Format> formats_;
    // The Render format of `visual`; none without Render or for a visual it has none for.
    const Format* format_of(xcb_visualid_t visual) const;
    int unread_ = 0;  // frames in a row whose kept picture could not be read
    // What the windows cover, what the opaque painted ones cover, and the tainted places
    // (regions, root coordinates).
    std::uint32_t covered_ = 0, opaque_ = 0, taint_ = 0;
    ScenePainter painter_;
    std::function<void()> before_reads_;
    std::function<void()> after_changes_;
    std::function<void()> between_passes_;
};

}  // namespace vantle::platform::x11
