// The picture of a scene of windows, kept on the server and made again where it changed.
//
// A scene is the root's windows bottom to top as last read, each with its own picture
// (Composite), its shape and what shows of it, and whether it is painted (a window left
// out, or one whose picture cannot be trusted yet, is not). The painter draws it into a
// pixmap of the recorded area: the root's own picture where no window lies and the root
// may be read, the background elsewhere (the bare root's colour under the root's
// background picture), and every painted window over them, each only where it shows,
// blended where a compositing manager blends it. Only what changed since the last frame
// (the root's damage, and the damage of the windows that report their own) is made again,
// then the whole pixmap is read with one request. Where the scene moved while a frame was
// made, those places are made again from the background and the windows' pictures.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <span>
#include <vector>

#include "platform/linux/x11/connection.h"

namespace vantle::platform::x11 {

// A place in root coordinates.
struct SceneBox {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const SceneBox&) const = default;
};

inline xcb_rectangle_t scene_rectangle(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    return xcb_rectangle_t{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                           static_cast<std::uint16_t>(h)};
}

// One of the root's windows in a scene.
struct SceneWindow {
    SceneBox box() const { return SceneBox{x, y, w, h}; }

    xcb_window_t id = 0;
    std::int32_t x = 0, y = 0, w = 0, h = 0;  // with the border, root coordinates
    std::int32_t border = 0;
    std::uint8_t depth = 0;
    xcb_visualid_t visual = 0;
    bool left_out = false;  // not painted: a left-out window, or one that may show one
    bool untold = false;    // found holding a gone window nobody can name: marked for a while
    xcb_pixmap_t pixmap = 0;  // its own picture; none: not painted
    std::uint32_t damage = 0;   // its own damage, where it reports its drawing itself
    std::uint32_t picture = 0;  // a Render picture of `pixmap`, when not of the root's depth
    bool alpha = false;         // has an alpha channel
    bool bypasses = false;      // override-redirect: no manager's frame
    bool shaped = false;        // has a bounding shape of its own (not its box)
    bool hidden = false;        // newly shown where a left-out window lies and not drawn yet: not painted
    std::uint32_t shape = 0;    // a region: where it is (its bounding shape), root coordinates
    std::uint32_t visible = 0;  // a region: its shape less the opaque windows painted above it
    // Where its picture took a left-out window's from the screen as it changed size, and
    // it has not drawn since: not painted there. None: `w` 0.
    SceneBox withheld;

    bool painted() const { return !left_out && pixmap && !hidden; }
};

class ScenePainter {
public:
    // What a frame draws: the windows bottom to top; the regions the scene keeps (what
    // the windows cover, what the opaque painted ones cover, and where the root's picture
    // must not be read: 0 for none); whether a compositing manager blends the windows
    // with an alpha channel (the server alone shows their pixels as they are).
    struct Scene {
        std::span<const SceneWindow> windows;
        std::uint32_t covered = 0, opaque = 0, unreadable_root = 0;
        bool blends = false;
        bool blended(const SceneWindow& l) const { return l.alpha && blends; }
    };
    // Where a frame's picture is read to (rows `area.w` pixels long): the shared segment
    // `seg` where the server has MIT-SHM, else `local` (`area.w` x `area.h` pixels),
    // through the connection.
    struct Into {
        std::uint32_t seg = 0;
        std::uint8_t* local = nullptr;
    };

    explicit ScenePainter(Connection& c);
    ~ScenePainter();
    ScenePainter(const ScenePainter&) = delete;
    ScenePainter& operator=(const ScenePainter&) = delete;

    // The Render picture format of the root's visual (0: no Render): windows of another
    // depth are painted through it.
    void set_root_format(std::uint32_t format) { root_format_ = format; }
    // The background: the bare root's colour `fill` under the root's background picture
    // `wallpaper` (0: none). Made anew, and the whole picture with it, when it changed.
    void set_background(std::uint32_t fill, xcb_pixmap_t wallpaper);
    // The next frame is made whole, not only where something changed.
    void make_whole() { whole_ = true; }

    // A frame's steps, in order. `begin`: the pixmaps for `area` (made again when it
    // changed) and what changed since the last frame, taken from `root_damage` and the
    // windows' own damage; the sequence number of the request it was taken with.
    unsigned int begin(const SceneBox& area, std::uint32_t root_damage, std::span<const SceneWindow> windows);
    // The background, the root where it may be read, and every painted window, each
    // where it shows, all only where something changed.
    void compose(const SceneBox& area, const Scene& scene);
    // The picture read `into`; `ok` false when the server could not give it (then it is
    // let go of and made anew, whole, next time). The read request's sequence number.
    unsigned int read(const SceneBox& area, Into into, bool& ok);
    // Made again at `places` (root coordinates: those of this pass and of the frame's
    // earlier ones), from the background and the painted windows but those in `without`.
    void compose_again(const SceneBox& area, const Scene& scene, std::span<const SceneBox> places,
                       std::span<const xcb_window_t> without);
    // What the frame took from the root, but where it was made again, is the background
    // there from now on.
    void learn_background(const SceneBox& area);

    // The kept picture let go of: made anew, whole, next time.
    void release();
    // For tests: the server refuses the next `n` kept pictures, as when it has no memory
    // for them.
    void refuse_for_testing(int n) { refuse_ = n; }

private:
    void clip(std::uint32_t region, const SceneBox& area);
    // `part_` set to where `l` is painted within `within`: inside `region` of it, less
    // what it withholds.
    void window_part(const SceneWindow& l, std::uint32_t region, std::uint32_t within);
    void paint_window(const SceneWindow& l, const Scene& scene, std::uint32_t clip_region, const SceneBox& area);
    void reset_background(const SceneBox& area);

    Connection& c_;
    std::uint32_t root_format_ = 0;
    std::uint32_t fill_ = 0;
    xcb_pixmap_t wallpaper_ = 0;
    bool whole_ = true;              // make it whole next time (new windows, a failed frame)
    bool background_reset_ = true;   // the background is made anew next time
    // The picture, its background (the same size), and a Render picture of the former.
    xcb_pixmap_t kept_ = 0, back_ = 0;
    std::uint32_t kept_picture_ = 0;
    SceneBox area_;
    xcb_gcontext_t gc_ = 0;
    // Regions a frame works with (root coordinates): what changed, what the frame took
    // from the root, where it was made again, and scratch ones.
    std::uint32_t changed_ = 0, root_part_ = 0, again_ = 0, part_ = 0, withheld_ = 0;
    std::vector<xcb_rectangle_t> rects_;  // scratch, for a region made of boxes
    int refuse_ = 0;
};

}  // namespace vantle::platform::x11
