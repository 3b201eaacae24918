// The window list: each top-level window as the window server's dictionary, its owner
// named by the process table's rule (so Wine games carry their Windows program's name),
// its layer by its kind (the desktop left out where the caller leaves desktop elements
// out) and its alpha by its opacity.
#include "platform/linux/x11/facilities.h"

#include <algorithm>

#include "platform/linux/x11/query.h"

namespace vantle::platform::x11 {

namespace {

class X11Windows final : public WindowServer {
public:
    X11Windows(std::shared_ptr<Session> s, std::shared_ptr<ProcessTable> p) : s_(std::move(s)), p_(std::move(p)) {}

    std::optional<std::vector<json::Json>> copy_window_info(std::uint32_t options,
                                                            std::uint32_t relative) const override {
        std::vector<json::Json> out;
        auto c = s_->connection();
        if (!c) return out;
        auto wins = top_windows(*c);
        // The window the "above" and "below" options count from.
        const auto rel = std::find_if(wins.begin(), wins.end(), [&](const TopWindow& w) { return w.id == relative; });
        for (auto it = wins.begin(); it != wins.end(); ++it) {
            const TopWindow& w = *it;
            if ((options & kWindowListExcludeDesktopElements) && w.kind == WindowKind::Desktop) continue;
            if (options & kWindowListOptionIncludingWindow) {
                if (w.id != relative) continue;
            } else {
                if ((options & (kWindowListOptionOnScreenOnly | kWindowListOptionOnScreenAboveWindow |
                                kWindowListOptionOnScreenBelowWindow)) &&
                    !w.viewable)
                    continue;
                if ((options & kWindowListOptionOnScreenAboveWindow) && (rel == wins.end() || it >= rel)) continue;
                if ((options & kWindowListOptionOnScreenBelowWindow) && (rel == wins.end() || it <= rel)) continue;
            }
            out.push_back(dictionary(w));
        }
        return out;
    }

private:
    json::Json dictionary(const TopWindow& w) const {
        std::string owner;
        if (w.pid != 0)
            if (auto proc = p_->process(static_cast<pid_t>(w.pid))) owner = proc->name;
        json::Json d = json::Json::object();
        d[kWindowOwnerName] = owner;
        d[kWindowName] = w.title;
        d[kWindowBounds] =
            json::Json{{"X", w.bounds.x}, {"Y", w.bounds.y}, {"Width", w.bounds.width}, {"Height", w.bounds.height}};
        d[kWindowLayer] = layer_of(w.kind);
        d[kWindowAlpha] = w.alpha;
        d[kWindowNumber] = w.id;
        d[kWindowOwnerPID] = w.pid;
        d[kWindowIsOnscreen] = w.viewable;
        return d;
    }

    std::shared_ptr<Session> s_;
    std::shared_ptr<ProcessTable> p_;
};

}  // namespace

std::shared_ptr<WindowServer> make_windows(std::shared_ptr<Session> session, std::shared_ptr<ProcessTable> processes) {
    return std::make_shared<X11Windows>(std::move(session), std::move(processes));
}

}  // namespace vantle::platform::x11
