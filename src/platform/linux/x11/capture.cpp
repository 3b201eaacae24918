// Shareable content and capture streams.
//
// Each running stream has a thread of its own ("x11-capture") with its own connection:
// a window is read from its Composite pixmap (its own picture, even when covered), a
// display from that region of the root, both through MIT-SHM into a small pool of
// shared segments. DAMAGE says whether anything changed since the last frame; the
// thread sleeps on the connection until something did (at most once per interval), so
// an unchanged picture costs no wake-ups beyond its "idle" frame now and then.
// Pictures are scaled (libyuv) only when the configured size differs from the source's.
#include "platform/linux/x11/facilities.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "core/log.h"
#include "platform/linux/x11/composed_display.h"
#include "platform/linux/x11/query.h"
#include "platform/sim/sim_clock.h"
#include "util/threads.h"

namespace vantle::platform::x11 {

namespace {

using SteadyClock = std::chrono::steady_clock;
// The serial queue is the simulated machine's: a thread running posted work in order,
// which is all a dispatch queue is here.
using Queue = sim::SimQueue;

NSError permission_error() {
    return NSError{kSCStreamErrorUserDeclined, "The user declined TCCs for application, window, display capture"};
}
NSError lost_source_error() {
    return NSError{kSCStreamErrorNoCaptureSource, "Failed to find any displays or windows to capture"};
}
// The X server went away while the stream ran.
constexpr std::int64_t kSystemStoppedStream = -3821;
NSError server_lost_error() { return NSError{kSystemStoppedStream, "the X server connection was lost"}; }

// Frames at most this often, whatever the configuration asks.
constexpr std::chrono::nanoseconds kShortestInterval{1'000'000'000 / 240};
// An unchanged picture is announced at most this often.
constexpr std::chrono::nanoseconds kIdleEvery{250'000'000};
// Shared segments per stream: one being read while the others wait on the output queue.
constexpr std::size_t kPoolSize = 3;

std::int64_t mono_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

const json::Json& complete_attachments() {
    static const json::Json a = json::Json::array({json::Json{{kSCStreamFrameInfoStatus, kSCFrameStatusComplete}}});
    return a;
}
const json::Json& idle_attachments() {
    static const json::Json a = json::Json::array({json::Json{{kSCStreamFrameInfoStatus, kSCFrameStatusIdle}}});
    return a;
}

class FramePixels final : public PixelBuffer {
public:
    const std::uint8_t* memory = nullptr;
    std::size_t w = 0, h = 0, stride = 0;
    bool locked = false;

    std::uint32_t pixel_format() const override { return kPixelFormat32BGRA; }
    bool is_planar() const override { return false; }
    bool lock_base_address_read_only() override {
        locked = true;
        return true;
    }
    void unlock_base_address() override { locked = false; }
    std::size_t width() const override { return w; }
    std::size_t height() const override { return h; }
    std::size_t bytes_per_row() const override { return stride; }
    const std::uint8_t* base_address() const override { return locked ? memory : nullptr; }
    // The server's pictures are BGRX; whatever the X byte holds, the screen shows no
    // transparency.
    bool alpha_is_padding() const override { return true; }
};

class FrameSample final : public SampleBuffer {
public:
    const json::Json* attachments = nullptr;
    CMTime pts{};
    PixelBuffer* image = nullptr;
    const json::Json* sample_attachments() const override { return attachments; }
    CMTime presentation_time_stamp() const override { return pts; }
    PixelBuffer* image_buffer() const override { return image; }
};

// One pooled picture: a shared segment the server writes the source into, and the
// scaled copy when the configured size differs. In use while a frame waits on the
// output queue.
struct Slot {
    std::uint32_t seg = 0;
    int shmid = -1;
    std::uint8_t* shm = nullptr;
    std::size_t shm_bytes = 0;
    std::vector<std::uint8_t> local;  // the picture, when the server has no MIT-SHM
    std::vector<std::uint8_t> scaled;
    FramePixels pixels;
    std::atomic<bool> busy{false};
};

struct StreamState {
    StreamState() : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~StreamState() {
        if (wake_fd >= 0) ::close(wake_fd);
    }
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;
    // Wakes the capture thread from its wait on the connection (a stop, a new filter,
    // configuration or output).
    void wake() const {
        const std::uint64_t one = 1;
        if (wake_fd >= 0) {
            [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
        }
    }

    const int wake_fd;
    std::mutex mu;
    std::condition_variable cv;
    ContentFilter filter;
    StreamConfiguration config;
    bool filter_changed = false;
    std::weak_ptr<StreamOutput> delegate;
    std::shared_ptr<StreamOutput> output;
    std::shared_ptr<Queue> queue;
    bool running = false;  // the thread runs
    bool stop = false;
    std::vector<CompletionHandler> on_stopped;
    Thread thread;
    std::array<Slot, kPoolSize> slots;
    std::atomic<std::uint64_t> frames{0}, idle{0}, skipped{0};
};

// Everything the capture thread holds on its connection.
class Capturer {
public:
    Capturer(std::shared_ptr<StreamState> st, std::shared_ptr<Queue> system)
        : st_(std::move(st)), system_(std::move(system)) {}
    ~Capturer() { release(); }

    // Opens the connection and the target; the error to start with when it cannot.
    ErrorRef setup() {
        auto c = Connection::open();
        if (!c.ok()) return server_lost_error();
        c_ = std::move(*c);
        auto* xc = c_->get();
        // A request of an extension the server lacks would close the connection: each
        // is asked only when the server has it.
        auto has = [&](xcb_extension_t* ext) {
            const auto* e = xcb_get_extension_data(xc, ext);
            return e && e->present;
        };
        Reply<xcb_composite_query_version_reply_t> rc;
        Reply<xcb_damage_query_version_reply_t> rd;
        Reply<xcb_xfixes_query_version_reply_t> rf;
        Reply<xcb_shm_query_version_reply_t> rs;
        if (has(&xcb_composite_id)) rc.reset(xcb_composite_query_version_reply(xc, xcb_composite_query_version(xc, 0, 4), nullptr));
        if (has(&xcb_damage_id)) rd.reset(xcb_damage_query_version_reply(xc, xcb_damage_query_version(xc, 1, 1), nullptr));
        if (has(&xcb_xfixes_id)) rf.reset(xcb_xfixes_query_version_reply(xc, xcb_xfixes_query_version(xc, 4, 0), nullptr));
        if (has(&xcb_shm_id)) rs.reset(xcb_shm_query_version_reply(xc, xcb_shm_query_version(xc), nullptr));
        has_composite_ = rc != nullptr;
        has_damage_ = rd != nullptr;
        has_xfixes_ = rf != nullptr;
        has_regions_ = rf && rf->major_version >= 2;
        has_shm_ = rs != nullptr;
        if (has_damage_) {
            const auto* ext = xcb_get_extension_data(xc, &xcb_damage_id);
            damage_event_ = ext && ext->present ? ext->first_event + XCB_DAMAGE_NOTIFY : 0;
        }
        // The pointer is read only after it moved or changed shape, so an idle desktop
        // costs no round trip per frame: XFixes tells the shape, XInput 2 the motion.
        if (has_xfixes_) {
            const auto* ext = xcb_get_extension_data(xc, &xcb_xfixes_id);
            cursor_event_ = ext && ext->present ? ext->first_event + XCB_XFIXES_CURSOR_NOTIFY : 0;
            xcb_xfixes_select_cursor_input(xc, c_->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        }
        if (auto xi = select_raw_events(xc, c_->root(), XCB_INPUT_XI_EVENT_MASK_RAW_MOTION); xi.ok())
            xi_opcode_ = *xi;
        if (xi_opcode_ == 0) pointer_watched_ = false;
        return target();
    }

    // Runs until stopped; the error the stream ended with (none: stopped by the daemon).
    ErrorRef run() {
        auto next = SteadyClock::now();
        for (;;) {
            StreamConfiguration config;
            {
                // Never sooner than one interval after the last frame.
                std::unique_lock lk(st_->mu);
                st_->cv.wait_until(lk, next, [&] { return st_->stop; });
                if (st_->stop) return std::nullopt;
                config = st_->config;
            }
            if (auto err = wait_for_work(config)) return err;
            {
                std::lock_guard lk(st_->mu);
                if (st_->stop) return std::nullopt;
                if (st_->filter_changed) {
                    st_->filter_changed = false;
                    filter_ = st_->filter;
                    retarget_ = true;
                }
                config = st_->config;
            }
            if (retarget_) {
                retarget_ = false;
                if (auto err = target()) return err;
            }
            const auto began = SteadyClock::now();
            if (auto err = tick(config)) return err;
            // On the interval's grid, so a late wake-up does not delay every later
            // frame; from this frame on after a wait for a change.
            next += interval(config);
            if (next <= began) next = began + interval(config);
        }
    }

private:
    static std::chrono::nanoseconds interval(const StreamConfiguration& c) {
        const auto& mi = c.minimum_frame_interval;
        std::chrono::nanoseconds d{1'000'000'000 / 60};
        if (mi.value > 0 && mi.timescale > 0)
            d = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * double(mi.value) / double(mi.timescale)));
        return std::max(d, kShortestInterval);
    }

    // (Re)opens the target of the current filter.
    ErrorRef target() {
        auto* xc = c_->get();
        release_target();
        geometry_.reset();
        window_origin_.reset();
        {
            std::lock_guard lk(st_->mu);
            filter_ = st_->filter;
            st_->filter_changed = false;
        }
        if (filter_.kind == ContentFilter::Kind::DesktopIndependentWindow) {
            window_ = filter_.window_id;
            Reply<xcb_get_window_attributes_reply_t> a(
                xcb_get_window_attributes_reply(xc, xcb_get_window_attributes(xc, window_), nullptr));
            if (!a) return lost_source_error();
            const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            xcb_change_window_attributes(xc, window_, XCB_CW_EVENT_MASK, &mask);
            if (has_composite_) xcb_composite_redirect_window(xc, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            drawable_ = window_;
            name_pixmap();
        } else {
            window_ = 0;
            std::optional<Monitor> mon;
            for (const auto& m : monitors(*c_))
                if (m.id == filter_.display_id) mon = m;
            if (!mon) return lost_source_error();
            display_ = mon->bounds;
            drawable_ = c_->root();
            if (filter_.kind == ContentFilter::Kind::DisplayExcludingApplications &&
                !filter_.excluded_applications.empty()) {
                std::vector<std::uint32_t> pids;
                for (const auto& a : filter_.excluded_applications)
                    if (a.process_id > 0) pids.push_back(static_cast<std::uint32_t>(a.process_id));
                // Without Composite, DAMAGE, XFixes regions and SHAPE the applications
                // cannot be left out: the shareable content then offers none to leave
                // out, so no filter asks it.
                if (has_composite_ && has_damage_ && has_regions_ && ComposedDisplay::can_leave_out(*c_)) {
                    composed_ = std::make_unique<ComposedDisplay>(*c_, std::move(pids));
                    if (!composed_->start()) {
                        write_log_line("platform: the X server would not redirect its windows; the display is "
                                       "recorded whole");
                        composed_.reset();
                    }
                }
            }
        }
        if (has_damage_) {
            damage_ = xcb_generate_id(xc);
            xcb_damage_create(xc, damage_, window_ ? window_ : c_->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        }
        dirty_ = true;
        xcb_flush(xc);
        return std::nullopt;
    }

    void name_pixmap() {
        auto* xc = c_->get();
        if (pixmap_) xcb_free_pixmap(xc, pixmap_);
        pixmap_ = 0;
        if (!has_composite_ || !window_) return;
        pixmap_ = xcb_generate_id(xc);
        if (xcb_request_check(xc, xcb_composite_name_window_pixmap_checked(xc, window_, pixmap_))) {
            // An unmapped window has no picture of its own yet; read the window itself.
            pixmap_ = 0;
        }
        drawable_ = pixmap_ ? pixmap_ : window_;
    }

    void release_target() {
        if (!c_) return;
        auto* xc = c_->get();
        composed_.reset();
        if (damage_) xcb_damage_destroy(xc, damage_);
        if (pixmap_) xcb_free_pixmap(xc, pixmap_);
        if (window_ && has_composite_) xcb_composite_unredirect_window(xc, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        damage_ = pixmap_ = 0;
        window_ = 0;
        xcb_flush(xc);
    }

    void release() {
        release_target();
        for (auto& s : st_->slots) free_segment(s);
        c_.reset();
    }

    void free_segment(Slot& s) {
        if (s.shm) {
            if (c_ && !c_->broken()) xcb_shm_detach(c_->get(), s.seg);
            shmdt(s.shm);
        }
        s.shm = nullptr;
        s.shm_bytes = 0;
        s.seg = 0;
    }

    // Room for `bytes` of picture in the slot (made again only when the size grows).
    bool size_slot(Slot& s, std::size_t bytes) {
        if (!has_shm_) {
            if (s.local.size() < bytes) s.local.resize(bytes);
            return true;
        }
        if (s.shm && s.shm_bytes >= bytes) return true;
        free_segment(s);
        const auto segment = attach_shared_segment(c_->get(), bytes);
        if (!segment) return false;
        s.seg = segment->seg;
        s.shm = segment->at;
        s.shm_bytes = bytes;
        return true;
    }

    // Sleeps on the connection until there is something to show (the picture changed,
    // the drawn pointer moved or changed shape), an idle frame is due, or the daemon
    // stopped the stream or changed it.
    ErrorRef wait_for_work(const StreamConfiguration& config) {
        const int xfd = xcb_get_file_descriptor(c_->get());
        for (;;) {
            if (auto err = drain_events()) return err;
            bool has_output = false;
            {
                std::lock_guard lk(st_->mu);
                if (st_->stop || st_->filter_changed) return std::nullopt;
                has_output = st_->output && st_->queue;
            }
            int timeout_ms = -1;  // nobody to deliver to: until woken
            if (has_output) {
                const bool pointer = config.shows_cursor && has_xfixes_ && (pointer_changed_ || !pointer_watched_);
                if (dirty_ || resized_ || pointer || !has_damage_) return std::nullopt;
                std::int64_t due = last_delivery_ns_ + kIdleEvery.count() - mono_ns();
                // A composed display's picture may change with no event: a window it left
                // out for a while is shown again. It tells only times still to come; the
                // one waited for makes a frame once it has come.
                if (change_at_ && *change_at_ <= SteadyClock::now()) {
                    change_at_.reset();
                    dirty_ = true;
                    return std::nullopt;
                }
                change_at_ = composed_ ? composed_->next_change() : std::nullopt;
                if (change_at_) {
                    const std::int64_t left =
                        std::chrono::duration_cast<std::chrono::nanoseconds>(*change_at_ - SteadyClock::now()).count();
                    due = std::min(due, std::max<std::int64_t>(left, 0));
                }
                if (due <= 0) return std::nullopt;
                timeout_ms = static_cast<int>((due + 999'999) / 1'000'000);
            }
            std::array<pollfd, 2> fds{pollfd{xfd, POLLIN, 0}, pollfd{st_->wake_fd, POLLIN, 0}};
            if (::poll(fds.data(), fds.size(), timeout_ms) > 0 && (fds[1].revents & POLLIN)) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto n = ::read(st_->wake_fd, &count, sizeof count);
                return std::nullopt;  // the configuration may have changed: a tick looks
            }
        }
    }

    // The next event to handle: first those a composed display took while it made the
    // last frame, then the connection's.
    xcb_generic_event_t* next_event() {
        if (composed_)
            if (xcb_generic_event_t* ev = composed_->next_held_event()) return ev;
        return xcb_poll_for_event(c_->get());
    }

    // Handles the events that came; an error when the target or the server is gone.
    ErrorRef drain_events() {
        while (xcb_generic_event_t* ev = next_event()) {
            const std::uint8_t type = ev->response_type & 0x7F;
            if (composed_ && composed_->on_event(ev)) dirty_ = true;
            if (damage_event_ != 0 && type == damage_event_) {
                if (!read_before(ev->sequence)) dirty_ = true;
            } else if (cursor_event_ != 0 && type == cursor_event_) {
                pointer_changed_ = true;
            } else if (type == XCB_GE_GENERIC &&
                       reinterpret_cast<xcb_ge_generic_event_t*>(ev)->extension == xi_opcode_) {
                pointer_changed_ = true;
            } else if (type == XCB_CONFIGURE_NOTIFY) {
                auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
                if (e->window == window_) resized_ = true;
            } else if (type == XCB_MAP_NOTIFY) {
                auto* e = reinterpret_cast<xcb_map_notify_event_t*>(ev);
                if (e->window == window_) resized_ = true;
            } else if (type == XCB_DESTROY_NOTIFY) {
                auto* e = reinterpret_cast<xcb_destroy_notify_event_t*>(ev);
                if (e->window == window_) gone_ = true;
            }
            std::free(ev);
        }
        if (c_->broken()) return server_lost_error();
        if (gone_) return lost_source_error();
        return std::nullopt;
    }

    // The region of the drawable to read.
    std::optional<Rect> source_region(const StreamConfiguration& config) {
        auto* xc = c_->get();
        if (window_) {
            // Read again only after the window was configured or mapped.
            if (geometry_) return geometry_;
            Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(xc, xcb_get_geometry(xc, window_), nullptr));
            if (!g) return std::nullopt;
            // A named pixmap holds the border too.
            const double b = pixmap_ ? g->border_width : 0;
            geometry_ = Rect{b, b, double(g->width), double(g->height)};
            return geometry_;
        }
        Rect r = display_;
        if (config.source_rect && config.source_rect->width >= 1 && config.source_rect->height >= 1) {
            const Rect& s = *config.source_rect;
            const double x0 = std::clamp(s.x, 0.0, display_.width), y0 = std::clamp(s.y, 0.0, display_.height);
            const double x1 = std::clamp(s.x + s.width, x0, display_.width);
            const double y1 = std::clamp(s.y + s.height, y0, display_.height);
            if (x1 - x0 >= 1 && y1 - y0 >= 1) r = Rect{display_.x + x0, display_.y + y0, x1 - x0, y1 - y0};
        }
        return r;
    }

    // Reads the pointer again; whether it moved or changed shape since the last frame
    // drew it.
    bool cursor_changed() {
        auto* xc = c_->get();
        cursor_.reset(xcb_xfixes_get_cursor_image_reply(xc, xcb_xfixes_get_cursor_image(xc), nullptr));
        if (!cursor_) return false;
        const std::array<std::int64_t, 3> now{cursor_->x, cursor_->y, cursor_->cursor_serial};
        const bool changed = now != last_cursor_;
        last_cursor_ = now;
        return changed;
    }

    // Draws the pointer (premultiplied ARGB) over a picture whose top left is at
    // (`ox`, `oy`) in root coordinates.
    static void draw_cursor(const xcb_xfixes_get_cursor_image_reply_t& cur, double ox, double oy, std::uint8_t* px,
                            std::size_t stride, std::size_t w, std::size_t h) {
        const std::uint32_t* img = xcb_xfixes_get_cursor_image_cursor_image(&cur);
        const long left = long(cur.x) - long(cur.xhot) - long(ox), top = long(cur.y) - long(cur.yhot) - long(oy);
        for (long cy = 0; cy < cur.height; ++cy) {
            const long y = top + cy;
            if (y < 0 || y >= long(h)) continue;
            for (long cx = 0; cx < cur.width; ++cx) {
                const long x = left + cx;
                if (x < 0 || x >= long(w)) continue;
                const std::uint32_t p = img[cy * cur.width + cx];
                const std::uint32_t a = p >> 24;
                if (a == 0) continue;
                std::uint8_t* d = px + std::size_t(y) * stride + std::size_t(x) * 4;
                for (int ch = 0; ch < 3; ++ch) {
                    const std::uint32_t s = (p >> (8 * ch)) & 0xFF;
                    d[ch] = static_cast<std::uint8_t>(s + d[ch] * (255 - a) / 255);
                }
            }
        }
    }

    ErrorRef tick(const StreamConfiguration& config) {
        if (auto err = drain_events()) return err;
        auto* xc = c_->get();
        if (resized_) {
            resized_ = false;
            geometry_.reset();
            window_origin_.reset();
            name_pixmap();
            dirty_ = true;
        }
        if (!has_damage_) dirty_ = true;  // nothing tells what changed: read every interval
        // The pointer is read again only after it moved or changed shape (or when its
        // motion cannot be watched); a new picture under a still pointer draws the one
        // read before, with no round trip.
        if (config.shows_cursor && has_xfixes_ && (pointer_changed_ || !pointer_watched_ || (dirty_ && !cursor_))) {
            pointer_changed_ = false;
            if (cursor_changed()) dirty_ = true;
        }
        const xcb_xfixes_get_cursor_image_reply_t* cursor = config.shows_cursor ? cursor_.get() : nullptr;

        const std::int64_t pts = mono_ns();
        std::shared_ptr<StreamOutput> out;
        std::shared_ptr<Queue> queue;
        {
            std::lock_guard lk(st_->mu);
            out = st_->output;
            queue = st_->queue;
        }
        if (!out || !queue) return std::nullopt;
        if (!dirty_) {
            // Nothing changed: an idle frame now and then says the stream lives; one
            // every interval would only wake the daemon for nothing.
            if (pts - last_delivery_ns_ >= kIdleEvery.count()) {
                last_delivery_ns_ = pts;
                deliver(queue, nullptr, pts);
                st_->idle.fetch_add(1, std::memory_order_relaxed);
            }
            return std::nullopt;
        }
        last_delivery_ns_ = pts;
        Slot* slot = nullptr;
        for (auto& s : st_->slots)
            if (!s.busy.load(std::memory_order_acquire)) {
                slot = &s;
                break;
            }
        if (!slot) {
            st_->skipped.fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;  // the daemon is behind; the picture stays dirty
        }
        const auto region = source_region(config);
        if (!region) return c_->broken() ? server_lost_error() : lost_source_error();
        const auto sw = static_cast<std::size_t>(region->width), sh = static_cast<std::size_t>(region->height);
        if (sw == 0 || sh == 0) return std::nullopt;
        const std::size_t bytes = sw * sh * 4;
        if (!size_slot(*slot, bytes)) return NSError{kSCStreamErrorFailedToStart, "no shared memory for frames"};
        // Everything the server did before this request is in the frame read below.
        frame_request_ = xcb_no_operation(xc).sequence;
        std::uint8_t* src = nullptr;
        const auto x = static_cast<std::int16_t>(region->x), y = static_cast<std::int16_t>(region->y);
        const auto w16 = static_cast<std::uint16_t>(sw), h16 = static_cast<std::uint16_t>(sh);
        // A display leaving applications out is put together on the server, which takes
        // the root's damage itself (it tells what to make again); every other read comes
        // after the damage is taken, so no change is missed. A picture that may not be
        // shown now leaves the damage for the next one.
        if (composed_) {
            const auto kept = composed_->read_kept(
                *region, has_shm_ ? ComposedDisplay::Into{slot->seg, nullptr} : ComposedDisplay::Into{0, slot->local.data()},
                damage_);
            if (kept == ComposedDisplay::Frame::Unshown) return unshown();
            if (kept == ComposedDisplay::Frame::Failed) {
                if (c_->broken()) return server_lost_error();
                write_log_line("platform: the X server refused the display's picture again and again; the stream ends");
                return NSError{kSCStreamErrorFailedToStart, "the X server could not keep the display's picture"};
            }
            src = has_shm_ ? slot->shm : slot->local.data();
        } else {
            if (has_damage_) xcb_damage_subtract(xc, damage_, XCB_NONE, XCB_NONE);
            if (has_shm_) {
                const auto asked = xcb_shm_get_image(xc, drawable_, x, y, w16, h16, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                                     slot->seg, 0);
                Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(xc, asked, nullptr));
                if (!r) return skip_unreadable();
                src = slot->shm;
            } else {
                const auto asked = xcb_get_image(xc, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable_, x, y, w16, h16, ~0u);
                Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(xc, asked, nullptr));
                if (!r || std::size_t(xcb_get_image_data_length(r.get())) < bytes) return skip_unreadable();
                std::memcpy(slot->local.data(), xcb_get_image_data(r.get()), bytes);
                src = slot->local.data();
            }
        }
        dirty_ = false;
        if (cursor) {
            double ox = region->x, oy = region->y;
            if (window_) {
                if (!window_origin_)
                    if (auto b = window_bounds(*c_, window_)) window_origin_ = Point{b->x, b->y};
                if (window_origin_) {
                    ox = window_origin_->x;
                    oy = window_origin_->y;
                }
            }
            draw_cursor(*cursor, ox, oy, src, sw * 4, sw, sh);
        }
        FramePixels& px = slot->pixels;
        const std::size_t dw = std::max<std::size_t>(config.width, 1), dh = std::max<std::size_t>(config.height, 1);
        if (dw == sw && dh == sh) {
            px.memory = src;
            px.w = sw;
            px.h = sh;
            px.stride = sw * 4;
        } else {
            scale_into(*slot, src, sw, sh, dw, dh, config.preserves_aspect_ratio);
        }
        slot->busy.store(true, std::memory_order_release);
        deliver(queue, slot, pts);
        st_->frames.fetch_add(1, std::memory_order_relaxed);
        if (composed_) tell_held();
        return std::nullopt;
    }

    // Whether an event with this sequence number was sent before the server handled the
    // current frame's first request: then what it tells is in that frame. (A window's
    // damage and the root's, which the server paints it into later, come as two events;
    // the second, arriving after the frame took both, would make a second frame of the
    // same picture.)
    bool read_before(std::uint16_t sequence) const {
        return frame_request_ && static_cast<std::int16_t>(sequence - static_cast<std::uint16_t>(*frame_request_)) < 0;
    }

    // A picture that could not be read (the window is being unmapped or resized): no
    // frame this interval; the connection's own failure ends the stream.
    ErrorRef skip_unreadable() {
        if (c_->broken()) return server_lost_error();
        st_->skipped.fetch_add(1, std::memory_order_relaxed);
        resized_ = true;
        return std::nullopt;
    }

    // A picture that must not be shown (a window that may be left out came while it was
    // read): no frame this interval, the next one is read again; the connection's own
    // failure ends the stream.
    ErrorRef unshown() {
        if (c_->broken()) return server_lost_error();
        st_->skipped.fetch_add(1, std::memory_order_relaxed);
        if (composed_) ++held_[static_cast<std::size_t>(composed_->held())];
        tell_held();
        return std::nullopt;
    }

    // Once a second at most, how many frames the hiding held since it was last told, and
    // why: a recording that stops is told by its reasons, not only by the gap.
    void tell_held() {
        const auto now = SteadyClock::now();
        if (now - held_told_ < std::chrono::seconds(1)) return;
        held_told_ = now;
        std::size_t total = 0;
        for (const std::size_t n : held_) total += n;
        if (total == 0) return;
        std::string line = "platform: display recording held " + std::to_string(total) + " frame(s) in the last second:";
        const char* sep = " ";
        for (std::size_t i = 0; i < held_.size(); ++i) {
            if (held_[i] == 0) continue;
            line += sep + std::to_string(held_[i]) + " " +
                    ComposedDisplay::held_name(static_cast<ComposedDisplay::Held>(i));
            sep = ", ";
        }
        held_.fill(0);
        write_log_line(line);
    }

    static void scale_into(Slot& slot, const std::uint8_t* src, std::size_t sw, std::size_t sh, std::size_t dw,
                           std::size_t dh, bool keep_aspect) {
        const std::size_t need = dw * dh * 4;
        if (slot.scaled.size() != need) slot.scaled.assign(need, 0);  // black margins stay black
        std::size_t tw = dw, th = dh, ox = 0, oy = 0;
        if (keep_aspect) {
            const double k = std::min(double(dw) / double(sw), double(dh) / double(sh));
            tw = std::clamp<std::size_t>(static_cast<std::size_t>(std::lround(double(sw) * k)), 1, dw);
            th = std::clamp<std::size_t>(static_cast<std::size_t>(std::lround(double(sh) * k)), 1, dh);
            ox = (dw - tw) / 2;
            oy = (dh - th) / 2;
        }
        libyuv::ARGBScale(src, int(sw * 4), int(sw), int(sh), slot.scaled.data() + oy * dw * 4 + ox * 4, int(dw * 4),
                          int(tw), int(th), libyuv::kFilterBilinear);
        slot.pixels.memory = slot.scaled.data();
        slot.pixels.w = dw;
        slot.pixels.h = dh;
        slot.pixels.stride = dw * 4;
    }

    void deliver(const std::shared_ptr<Queue>& queue, Slot* slot, std::int64_t pts) {
        queue->post([st = st_, slot, pts] {
            std::shared_ptr<StreamOutput> out;
            {
                std::lock_guard lk(st->mu);
                out = st->output;
            }
            FrameSample sample;
            sample.attachments = slot ? &complete_attachments() : &idle_attachments();
            sample.pts = CMTime{pts, 1'000'000'000, kCMTimeFlagsValid, 0};
            sample.image = slot ? &slot->pixels : nullptr;
            if (out) out->stream_did_output_sample_buffer(sample, kSCStreamOutputTypeScreen);
            if (slot) {
                slot->pixels.locked = false;
                slot->busy.store(false, std::memory_order_release);
            }
        });
    }

    std::shared_ptr<StreamState> st_;
    std::shared_ptr<Queue> system_;
    std::unique_ptr<Connection> c_;
    bool has_composite_ = false, has_damage_ = false, has_xfixes_ = false, has_shm_ = false;
    bool has_regions_ = false;  // XFixes 2: regions
    std::uint8_t damage_event_ = 0;
    ContentFilter filter_;
    xcb_window_t window_ = 0;
    xcb_pixmap_t pixmap_ = 0;
    xcb_drawable_t drawable_ = 0;
    xcb_damage_damage_t damage_ = 0;
    std::unique_ptr<ComposedDisplay> composed_;  // a display leaving applications out
    std::optional<SteadyClock::time_point> change_at_;  // when its picture changes with no event
    std::array<std::size_t, 4> held_{};                // frames it held since last told, by `Held`
    SteadyClock::time_point held_told_;
    Rect display_;
    bool dirty_ = true, resized_ = false, gone_ = false, retarget_ = false;
    std::uint8_t cursor_event_ = 0, xi_opcode_ = 0;
    bool pointer_changed_ = true, pointer_watched_ = true;
    std::int64_t last_delivery_ns_ = 0;
    std::optional<unsigned int> frame_request_;  // the sequence number of the last frame's first request
    std::optional<Rect> geometry_;        // the window's region while it keeps its size
    std::optional<Point> window_origin_;  // the window's place on the root, for the pointer
    std::array<std::int64_t, 3> last_cursor_{-1, -1, -1};
    Reply<xcb_xfixes_get_cursor_image_reply_t> cursor_;  // the pointer as last read
};

void run_stream(std::shared_ptr<StreamState> st, std::shared_ptr<Queue> system, CompletionHandler started) {
    ErrorRef end;
    {
        Capturer cap(st, system);
        ErrorRef err = cap.setup();
        system->post([started = std::move(started), err] { started(err); });
        if (!err) end = cap.run();
        if (err) end = std::nullopt;  // a start that failed was reported to its handler
        // The pooled segments are freed here: wait until no frame holds one.
        for (auto& s : st->slots)
            while (s.busy.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<CompletionHandler> stopped;
    std::weak_ptr<StreamOutput> delegate;
    bool by_daemon = false;
    {
        std::lock_guard lk(st->mu);
        st->running = false;
        by_daemon = st->stop;
        stopped.swap(st->on_stopped);
        delegate = st->delegate;
    }
    for (auto& done : stopped) system->post([done = std::move(done)] { done(std::nullopt); });
    if (end && !by_daemon) {
        write_log_line("platform: capture stream ended: " + end->localized_description);
        system->post([delegate, err = *end] {
            if (auto d = delegate.lock()) d->stream_did_stop_with_error(err);
        });
    }
}

class X11Stream final : public Stream {
public:
    X11Stream(std::shared_ptr<Session> session, std::shared_ptr<Queue> system, std::shared_ptr<StreamState> st)
        : session_(std::move(session)), system_(std::move(system)), st_(std::move(st)) {}

    ~X11Stream() override {
        Thread t;
        {
            std::lock_guard lk(st_->mu);
            st_->stop = true;
            t = std::move(st_->thread);
        }
        st_->cv.notify_all();
        st_->wake();
        if (t.joinable()) t.join();
    }

    ErrorRef add_stream_output(std::shared_ptr<StreamOutput> output, std::int64_t type, QueueRef queue) override {
        auto q = std::dynamic_pointer_cast<Queue>(queue);
        if (type != kSCStreamOutputTypeScreen || !q || !output) return NSError{-3812, "Invalid parameter"};
        {
            std::lock_guard lk(st_->mu);
            st_->output = std::move(output);
            st_->queue = std::move(q);
        }
        st_->wake();
        return std::nullopt;
    }

    ErrorRef remove_stream_output(const std::shared_ptr<StreamOutput>& output, std::int64_t) override {
        std::lock_guard lk(st_->mu);
        if (st_->output != output) return NSError{-3812, "Invalid parameter"};
        st_->output.reset();
        return std::nullopt;
    }

    void start_capture(CompletionHandler completion) override {
        if (!session_->connection()) {
            system_->post([completion = std::move(completion)] { completion(permission_error()); });
            return;
        }
        Thread previous;
        {
            std::lock_guard lk(st_->mu);
            if (st_->running) {
                system_->post([completion = std::move(completion)] {
                    completion(NSError{-3807, "The stream is already running"});
                });
                return;
            }
            previous = std::move(st_->thread);
        }
        if (previous.joinable()) previous.join();
        std::lock_guard lk(st_->mu);
        st_->stop = false;
        st_->running = true;
        auto t = spawn_named_thread(
            "x11-capture", [st = st_, system = system_, completion = std::move(completion)]() mutable {
                run_stream(st, system, std::move(completion));
            },
            DEFAULT_THREAD_STACK_BYTES);
        if (!t.ok()) {
            st_->running = false;
            system_->post([completion = std::move(completion), e = t.error()] {
                completion(NSError{kSCStreamErrorFailedToStart, e});
            });
            return;
        }
        st_->thread = std::move(*t);
    }

    void stop_capture(CompletionHandler completion) override {
        {
            std::lock_guard lk(st_->mu);
            if (st_->running) {
                st_->stop = true;
                st_->on_stopped.push_back(std::move(completion));
                st_->cv.notify_all();
                st_->wake();
                return;
            }
        }
        system_->post([completion = std::move(completion)] { completion(std::nullopt); });
    }

    void update_configuration(const StreamConfiguration& config, CompletionHandler completion) override {
        {
            std::lock_guard lk(st_->mu);
            st_->config = config;
        }
        st_->wake();
        if (completion) system_->post([completion = std::move(completion)] { completion(std::nullopt); });
    }

    void update_content_filter(const ContentFilter& filter, CompletionHandler completion) override {
        {
            std::lock_guard lk(st_->mu);
            st_->filter = filter;
            st_->filter_changed = true;
        }
        st_->wake();
        if (completion) system_->post([completion = std::move(completion)] { completion(std::nullopt); });
    }

private:
    std::shared_ptr<Session> session_;
    std::shared_ptr<Queue> system_;
    std::shared_ptr<StreamState> st_;
};

class X11CaptureKit final : public ScreenCaptureKit {
public:
    X11CaptureKit(std::shared_ptr<Session> s, std::shared_ptr<ProcessTable> p, std::shared_ptr<SystemInfo> sys)
        : s_(std::move(s)), p_(std::move(p)), sys_(std::move(sys)), system_(std::make_shared<Queue>("x11.system")) {}

    void get_shareable_content(ContentHandler completion) const override {
        auto c = s_->connection();
        if (!c) {
            system_->post([completion = std::move(completion)] { completion(nullptr, permission_error()); });
            return;
        }
        auto content = std::make_shared<ShareableContent>();
        for (const auto& m : monitors(*c))
            content->displays.push_back(SCDisplay{m.id, std::llround(m.bounds.width), std::llround(m.bounds.height),
                                                  m.bounds});
        std::map<std::uint32_t, SCRunningApplication> apps;
        auto app_of = [&](std::uint32_t pid) {
            auto it = apps.find(pid);
            if (it != apps.end()) return it->second;
            auto proc = p_->process(static_cast<pid_t>(pid));
            SCRunningApplication a{static_cast<std::int32_t>(pid), "", proc ? proc->name : std::string()};
            apps.emplace(pid, a);
            return a;
        };
        for (std::uint32_t pid : {sys_->self_pid(), sys_->parent_pid()})
            if (pid > 1) app_of(pid);
        const auto windows = top_windows(*c);
        for (const auto& w : windows) {
            SCWindow sw;
            sw.window_id = w.id;
            sw.frame = w.bounds;
            sw.title = w.title;
            sw.on_screen = w.viewable;
            sw.window_layer = layer_of(w.kind);
            if (w.pid != 0) sw.owning_application = app_of(w.pid);
            content->windows.push_back(std::move(sw));
        }
        // The applications a display filter can leave out: all of them when the
        // windows can be redirected and put together again and each one's maker is
        // known, else none (a window whose maker is unknown may be any application's).
        const bool can_leave_out = ComposedDisplay::can_leave_out(*c) &&
                                   std::none_of(windows.begin(), windows.end(), [](const TopWindow& w) {
                                       return w.viewable && w.pid == 0;
                                   });
        if (can_leave_out)
            for (auto& [pid, a] : apps) content->applications.push_back(a);
        system_->post([completion = std::move(completion), content = std::shared_ptr<const ShareableContent>(content)] {
            completion(content, std::nullopt);
        });
    }

    std::shared_ptr<Stream> make_stream(const ContentFilter& filter, const StreamConfiguration& config,
                                        std::weak_ptr<StreamOutput> delegate) const override {
        auto st = std::make_shared<StreamState>();
        st->filter = filter;
        st->config = config;
        st->delegate = std::move(delegate);
        return std::make_shared<X11Stream>(s_, system_, std::move(st));
    }

    bool configuration_responds_to(ConfigSelector selector) const override {
        // No HDR on X11; the aspect ratio is kept when asked.
        return selector == ConfigSelector::SetPreservesAspectRatio;
    }

    QueueRef make_serial_queue(std::string label, bool) const override {
        return std::make_shared<Queue>(std::move(label));
    }

    CMTime host_clock_time() const override { return CMTime{mono_ns(), 1'000'000'000, kCMTimeFlagsValid, 0}; }

private:
    std::shared_ptr<Session> s_;
    std::shared_ptr<ProcessTable> p_;
    std::shared_ptr<SystemInfo> sys_;
    std::shared_ptr<Queue> system_;
};

}  // namespace

std::shared_ptr<ScreenCaptureKit> make_capture(std::shared_ptr<Session> session,
                                               std::shared_ptr<ProcessTable> processes,
                                               std::shared_ptr<SystemInfo> system) {
    return std::make_shared<X11CaptureKit>(std::move(session), std::move(processes), std::move(system));
}

}  // namespace vantle::platform::x11
