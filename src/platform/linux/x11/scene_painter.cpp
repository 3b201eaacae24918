#include "platform/linux/x11/scene_painter.h"

#include <xcb/damage.h>
#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/linux/x11/query.h"

namespace vantle::platform::x11 {

ScenePainter::ScenePainter(Connection& c) : c_(c) {
    auto* xc = c_.get();
    for (std::uint32_t* r : {&changed_, &root_part_, &again_, &part_, &withheld_}) {
        *r = xcb_generate_id(xc);
        xcb_xfixes_create_region(xc, *r, 0, nullptr);
    }
}

ScenePainter::~ScenePainter() {
    if (c_.broken()) return;
    release();
    for (const std::uint32_t r : {changed_, root_part_, again_, part_, withheld_})
        xcb_xfixes_destroy_region(c_.get(), r);
}

void ScenePainter::set_background(std::uint32_t fill, xcb_pixmap_t wallpaper) {
    if (fill == fill_ && wallpaper == wallpaper_) return;
    fill_ = fill;
    wallpaper_ = wallpaper;
    background_reset_ = true;
    whole_ = true;
}

void ScenePainter::release() {
    auto* xc = c_.get();
    if (kept_picture_) xcb_render_free_picture(xc, kept_picture_);
    if (kept_) xcb_free_pixmap(xc, kept_);
    if (back_) xcb_free_pixmap(xc, back_);
    if (gc_) xcb_free_gc(xc, gc_);
    kept_ = back_ = gc_ = 0;
    kept_picture_ = 0;
    whole_ = true;
}

unsigned int ScenePainter::begin(const SceneBox& area, std::uint32_t root_damage,
                                 std::span<const SceneWindow> windows) {
    auto* xc = c_.get();
    if (!kept_ || area_ != area) {
        release();
        kept_ = xcb_generate_id(xc);
        back_ = xcb_generate_id(xc);
        // A pixmap of no width is one the server refuses.
        const bool refused = refuse_ > 0;
        if (refused) --refuse_;
        for (const xcb_pixmap_t p : {kept_, back_})
            xcb_create_pixmap(xc, c_.root_depth(), p, c_.root(), static_cast<std::uint16_t>(refused ? 0 : area.w),
                              static_cast<std::uint16_t>(area.h));
        if (root_format_) {
            kept_picture_ = xcb_generate_id(xc);
            xcb_render_create_picture(xc, kept_picture_, kept_, root_format_, 0, nullptr);
        }
        area_ = area;
        background_reset_ = true;
        // The root copied with the windows in it; no events.
        gc_ = xcb_generate_id(xc);
        const std::array<std::uint32_t, 3> values{0, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS, 0};
        xcb_create_gc(xc, gc_, kept_, XCB_GC_FOREGROUND | XCB_GC_SUBWINDOW_MODE | XCB_GC_GRAPHICS_EXPOSURES,
                      values.data());
    }
    xcb_xfixes_set_region(xc, again_, 0, nullptr);
    // What changed since the last frame, in the root's coordinates: on the root, and in
    // the windows' own pictures. A window's damage lies inside its border.
    const unsigned int at = xcb_damage_subtract(xc, root_damage, XCB_NONE, changed_).sequence;
    for (const SceneWindow& l : windows) {
        if (!l.damage) continue;
        xcb_damage_subtract(xc, l.damage, XCB_NONE, part_);
        xcb_xfixes_translate_region(xc, part_, static_cast<std::int16_t>(l.x + l.border),
                                    static_cast<std::int16_t>(l.y + l.border));
        xcb_xfixes_union_region(xc, changed_, part_, changed_);
    }
    if (whole_) {
        const xcb_rectangle_t all = scene_rectangle(area.x, area.y, area.w, area.h);
        xcb_xfixes_set_region(xc, changed_, 1, &all);
        whole_ = false;
    }
    return at;
}

void ScenePainter::reset_background(const SceneBox& area) {
    // The bare root's colour, with the root's background picture over it where it names one.
    auto* xc = c_.get();
    xcb_change_gc(xc, gc_, XCB_GC_FOREGROUND, &fill_);
    xcb_xfixes_set_gc_clip_region(xc, gc_, XCB_NONE, 0, 0);
    const xcb_rectangle_t all = scene_rectangle(0, 0, area.w, area.h);
    xcb_poly_fill_rectangle(xc, back_, gc_, 1, &all);
    if (wallpaper_)
        xcb_copy_area(xc, wallpaper_, back_, gc_, static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                      0, 0, static_cast<std::uint16_t>(area.w), static_cast<std::uint16_t>(area.h));
}

void ScenePainter::clip(std::uint32_t region, const SceneBox& area) {
    xcb_xfixes_set_gc_clip_region(c_.get(), gc_, region, static_cast<std::int16_t>(-area.x),
                                  static_cast<std::int16_t>(-area.y));
}

void ScenePainter::window_part(const SceneWindow& l, std::uint32_t region, std::uint32_t within) {
    auto* xc = c_.get();
    xcb_xfixes_intersect_region(xc, within, region, part_);
    if (l.withheld.w > 0) {
        const xcb_rectangle_t r = scene_rectangle(l.withheld.x, l.withheld.y, l.withheld.w, l.withheld.h);
        xcb_xfixes_set_region(xc, withheld_, 1, &r);
        xcb_xfixes_subtract_region(xc, part_, withheld_, part_);
    }
}

void ScenePainter::paint_window(const SceneWindow& l, const Scene& scene, std::uint32_t clip_region,
                                const SceneBox& area) {
    auto* xc = c_.get();
    const auto x = static_cast<std::int16_t>(l.x - area.x), y = static_cast<std::int16_t>(l.y - area.y);
    const auto w = static_cast<std::uint16_t>(l.w), h = static_cast<std::uint16_t>(l.h);
    if (!l.picture) {
        clip(clip_region, area);
        xcb_copy_area(xc, l.pixmap, kept_, gc_, 0, 0, x, y, w, h);
        return;
    }
    if (!kept_picture_) return;
    xcb_xfixes_set_picture_clip_region(xc, kept_picture_, clip_region, static_cast<std::int16_t>(-area.x),
                                       static_cast<std::int16_t>(-area.y));
    xcb_render_composite(xc, scene.blended(l) ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC, l.picture, XCB_NONE,
                         kept_picture_, 0, 0, 0, 0, x, y, w, h);
}

void ScenePainter::compose(const SceneBox& area, const Scene& scene) {
    auto* xc = c_.get();
    if (background_reset_) {
        reset_background(area);
        background_reset_ = false;
    }
    // The root where no window lies (and it may be read); the background where no opaque
    // window is painted over it; then every painted window, bottom to top, each only
    // where it shows. All of it only where something changed.
    xcb_xfixes_subtract_region(xc, changed_, scene.covered, root_part_);
    if (scene.unreadable_root) xcb_xfixes_subtract_region(xc, root_part_, scene.unreadable_root, root_part_);
    xcb_xfixes_subtract_region(xc, changed_, root_part_, part_);
    xcb_xfixes_subtract_region(xc, part_, scene.opaque, part_);
    const auto w = static_cast<std::uint16_t>(area.w), h = static_cast<std::uint16_t>(area.h);
    clip(part_, area);
    xcb_copy_area(xc, back_, kept_, gc_, 0, 0, 0, 0, w, h);
    clip(root_part_, area);
    xcb_copy_area(xc, c_.root(), kept_, gc_, static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y), 0, 0,
                  w, h);
    for (const SceneWindow& l : scene.windows) {
        if (!l.painted()) continue;
        window_part(l, l.visible, changed_);
        paint_window(l, scene, part_, area);
    }
}

void ScenePainter::compose_again(const SceneBox& area, const Scene& scene, std::span<const SceneBox> places,
                                 std::span<const xcb_window_t> without) {
    // The places of every pass of the frame so far: each is made again without any
    // window left out of the frame by now.
    auto* xc = c_.get();
    rects_.clear();
    for (const SceneBox& b : places) rects_.push_back(scene_rectangle(b.x, b.y, b.w, b.h));
    xcb_xfixes_set_region(xc, again_, static_cast<std::uint32_t>(rects_.size()), rects_.data());
    clip(again_, area);
    xcb_copy_area(xc, back_, kept_, gc_, 0, 0, 0, 0, static_cast<std::uint16_t>(area.w),
                  static_cast<std::uint16_t>(area.h));
    for (const SceneWindow& l : scene.windows) {
        if (!l.painted() || std::find(without.begin(), without.end(), l.id) != without.end()) continue;
        window_part(l, l.shape, again_);
        paint_window(l, scene, part_, area);
    }
}

void ScenePainter::learn_background(const SceneBox& area) {
    auto* xc = c_.get();
    xcb_xfixes_subtract_region(xc, root_part_, again_, part_);
    clip(part_, area);
    xcb_copy_area(xc, kept_, back_, gc_, 0, 0, 0, 0, static_cast<std::uint16_t>(area.w),
                  static_cast<std::uint16_t>(area.h));
    xcb_flush(xc);
}

unsigned int ScenePainter::read(const SceneBox& area, Into into, bool& ok) {
    auto* xc = c_.get();
    const auto w = static_cast<std::uint16_t>(area.w), h = static_cast<std::uint16_t>(area.h);
    if (into.seg) {
        const auto asked = xcb_shm_get_image(xc, kept_, 0, 0, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, into.seg, 0);
        Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(xc, asked, nullptr));
        ok = r != nullptr;
        if (!ok) release();
        return asked.sequence;
    }
    const auto asked = xcb_get_image(xc, XCB_IMAGE_FORMAT_Z_PIXMAP, kept_, 0, 0, w, h, ~0u);
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(xc, asked, nullptr));
    const std::size_t bytes = std::size_t(area.w) * std::size_t(area.h) * 4;
    ok = r && std::size_t(xcb_get_image_data_length(r.get())) >= bytes;
    if (ok) std::memcpy(into.local, xcb_get_image_data(r.get()), bytes);
    else release();
    return asked.sequence;
}

}  // namespace vantle::platform::x11
