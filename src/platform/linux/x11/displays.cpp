// Displays (RandR monitors), the pointer, and the screen-capture permission, which the
// desktop grants whenever there is a display to capture.
#include "platform/linux/x11/facilities.h"

#include <cmath>

#include "platform/linux/x11/query.h"

namespace vantle::platform::x11 {

namespace {

class X11Displays final : public DisplayServer {
public:
    explicit X11Displays(std::shared_ptr<Session> s) : s_(std::move(s)) {}

    std::optional<std::vector<std::uint32_t>> active_display_list(std::uint32_t max) const override {
        std::vector<std::uint32_t> ids;
        auto c = s_->connection();
        if (!c) return ids;
        for (const auto& m : monitors(*c)) {
            if (ids.size() >= max) break;
            ids.push_back(m.id);
        }
        return ids;
    }
    std::uint32_t main_display_id() const override {
        auto c = s_->connection();
        if (!c) return 0;
        const auto all = monitors(*c);
        return all.empty() ? 0 : all.front().id;
    }
    Rect display_bounds(std::uint32_t id) const override {
        auto m = find(id);
        return m ? m->bounds : Rect{};
    }
    std::optional<PixelSize> display_mode_pixel_size(std::uint32_t id) const override {
        auto m = find(id);
        if (!m) return std::nullopt;
        return size_of(*m);
    }
    PixelSize display_pixels(std::uint32_t id) const override {
        auto m = find(id);
        return m ? size_of(*m) : PixelSize{};
    }
    bool display_is_builtin(std::uint32_t id) const override {
        auto m = find(id);
        return m && m->builtin;
    }
    std::optional<Point> pointer_location() const override {
        auto c = s_->connection();
        if (!c) return std::nullopt;
        Reply<xcb_query_pointer_reply_t> r(
            xcb_query_pointer_reply(c->get(), xcb_query_pointer(c->get(), c->root()), nullptr));
        if (!r) return std::nullopt;
        return Point{double(r->root_x), double(r->root_y)};
    }
    bool preflight_screen_capture_access() const override { return s_->connection() != nullptr; }
    bool request_screen_capture_access() const override { return s_->connection() != nullptr; }
    bool load_appkit() const override { return true; }
    std::optional<std::vector<ScreenDescription>> screens() const override {
        std::vector<ScreenDescription> out;
        auto c = s_->connection();
        if (!c) return out;
        for (const auto& m : monitors(*c)) {
            ScreenDescription d;
            d.device_description = json::Json{{"NSScreenNumber", m.id}};
            out.push_back(std::move(d));
        }
        return out;
    }

private:
    static PixelSize size_of(const Monitor& m) {
        return PixelSize{static_cast<std::size_t>(std::llround(m.bounds.width)),
                         static_cast<std::size_t>(std::llround(m.bounds.height))};
    }
    std::optional<Monitor> find(std::uint32_t id) const {
        auto c = s_->connection();
        if (!c) return std::nullopt;
        for (const auto& m : monitors(*c))
            if (m.id == id) return m;
        return std::nullopt;
    }
    std::shared_ptr<Session> s_;
};

}  // namespace

std::shared_ptr<DisplayServer> make_displays(std::shared_ptr<Session> session) {
    return std::make_shared<X11Displays>(std::move(session));
}

}  // namespace vantle::platform::x11
