/*
 * Lists cameras, opens one in a chosen capture mode and passes its pictures from the system's
 * callback queue to the thread that owns the session. `open_camera` builds the capture session,
 * starts it and blocks until a first message or a timeout decides the outcome. After that the
 * delegate copies usable pictures into a bounded queue in `DelegateShared`, and `receive` takes
 * messages out, checking now and then that the device is still there. Pixel buffers go round in a
 * circle: delegate, queue, consumer, `recycle`, delegate. `stop` cuts the callbacks off first,
 * then lets the system objects go.
 */
#include "webcam/camera_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <variant>

#include "core/log.h"
#include "util/text.h"
#include "webcam/permissions.h"

namespace vantle::webcam {

using platform::Clock;

namespace {

// Counts queued messages of every kind, not only pictures. The spare list may hold two more than
// this, so 6 buffers.
constexpr std::size_t kCameraChannelCapacity = 4;
constexpr auto kFirstPictureWait = std::chrono::seconds(6);
// Rates are kept in thousandths: 29.97 fps becomes 29970 over 1000.
constexpr std::int32_t kRateScale = 1000;
constexpr const char* kQueueLabel = "app.vantle.recorder.camera";

struct RuntimeErrorMsg {
    std::int64_t code = 0;
};
struct DisconnectedMsg {};
using CameraMessage = std::variant<CameraFrame, RuntimeErrorMsg, DisconnectedMsg>;

// The record behind the delegate, shared by the delegate and the session.
struct DelegateShared {
    // This and `time_origin` are set before the delegate is attached and not changed later, so
    // callbacks read them without the lock.
    std::shared_ptr<const platform::Platform> platform;
    Clock::MonoTime time_origin{};
    std::atomic<std::uint64_t> dropped{0};
    // Atomic because the delegate reads it without `mu`. It spares late callbacks the copying;
    // `receiver_gone` is what closes the queue.
    std::atomic<bool> stopped{false};

    // Guards `queue`, `receiver_gone` and `spare`, which the callback queue and the owning thread
    // both touch.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<CameraMessage> queue;
    bool receiver_gone = false;
    // Picture buffers given back by the consumer, reused before a new one is made.
    std::vector<std::vector<std::uint8_t>> spare;

    // Never waits for the consumer: a full channel, or one nobody reads, drops it.
    void send(CameraMessage m) {
        {
            std::lock_guard lk(mu);
            if (receiver_gone || queue.size() >= kCameraChannelCapacity) {
                dropped.fetch_add(1);
                // A dropped picture's buffer goes back to the spares, so a slow consumer does not
                // cost an allocation per lost picture.
                if (auto* f = std::get_if<CameraFrame>(&m); f && spare.size() < kCameraChannelCapacity + 2)
                    spare.push_back(std::move(f->pixels));
                return;
            }
            queue.push_back(std::move(m));
        }
        // Notified after the lock is released, so the woken receiver does not run straight into a
        // held mutex.
        cv.notify_all();
    }
    // The buffer still has its old size and bytes, or is empty when there is no spare; the caller
    // must resize it and overwrite all of it.
    std::vector<std::uint8_t> take_buffer() {
        std::lock_guard lk(mu);
        if (spare.empty()) return {};
        auto b = std::move(spare.back());
        spare.pop_back();
        return b;
    }
    // Waits until the clock passes `deadline`.
    std::optional<CameraMessage> receive_until(Clock::MonoTime deadline) {
        const Clock& clock = *platform->clock;
        // One result object, built in place: the message is moved once, out of the queue
        // (a second move, into the returned value, read to g++ 12 at -O2 as a picture
        // that might be unset).
        std::optional<CameraMessage> m;
        std::unique_lock lk(mu);
        // The queue is looked at before the clock, so a message already waiting is returned even
        // when the deadline has passed.
        while (queue.empty() && clock.now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock.now());
            // The deadline belongs to the platform's clock, which `wait_for` does not follow, so a
            // wait lasts at most about 50 ms before that clock is read again. The lower bound of 1
            // ms covers a remainder that is tiny, or negative because time moved on since the
            // loop's test.
            cv.wait_for(lk, std::clamp(left, std::chrono::nanoseconds(1'000'000), std::chrono::nanoseconds(50'000'000)));
        }
        if (!queue.empty()) {
            m.emplace(std::move(queue.front()));
            queue.pop_front();
        }
        return m;
    }
};

// Turns system callbacks into queue messages. It shares ownership of the record, so a callback
// that runs late still finds valid memory.
class CameraDelegateImpl final : public platform::CameraDelegate {
public:
    explicit CameraDelegateImpl(std::shared_ptr<DelegateShared> shared) : shared_(std::move(shared)) {}

    void capture_output_did_output_sample_buffer(const platform::SampleBuffer& sample) override {
        // Taken before the checks and the copy, so the time spent on them does not shift the
        // timestamp.
        const auto now = shared_->platform->clock->now();
        const auto since = now - shared_->time_origin;
        // A picture from before the origin gets 0; a negative count cast to unsigned would become
        // a huge timestamp.
        const std::uint64_t ts =
            since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
        if (shared_->stopped.load(std::memory_order_acquire)) return;
        platform::PixelBuffer* image = sample.image_buffer();
        // Only packed BGRA can be copied by the row loop below. Other pictures are skipped without
        // counting as dropped.
        if (!image || image->is_planar() || image->pixel_format() != platform::kPixelFormat32BGRA) return;
        if (!image->lock_base_address_read_only()) return;
        const std::size_t w = image->width(), h = image->height(), stride = image->bytes_per_row();
        const std::uint8_t* base = image->base_address();
        // The base address is locked by now, so this exit must unlock too. A stride below `w * 4`
        // would make the row copy read past the row's end.
        if (w == 0 || h == 0 || !base || stride < w * 4 || w > 0xFFFFFFFFu || h > 0xFFFFFFFFu) {
            image->unlock_base_address();
            return;
        }
        CameraFrame f;
        f.pixels = shared_->take_buffer();
        f.pixels.resize(w * 4 * h);
        const std::size_t row = w * 4;
        // Rows are copied one by one because the source may pad them. At width 1278 a row is 5112
        // bytes; with a stride of 5120 the last 8 bytes of each are left out.
        for (std::size_t y = 0; y < h; ++y) std::copy_n(base + y * stride, row, f.pixels.data() + y * row);
        // The copy is complete, so the system gets its buffer back before the queue's lock is
        // taken.
        image->unlock_base_address();
        f.timestamp_ms = ts;
        f.width = static_cast<std::uint32_t>(w);
        f.height = static_cast<std::uint32_t>(h);
        shared_->send(std::move(f));
    }
    void session_runtime_error(std::optional<std::int64_t> code) override {
        shared_->send(RuntimeErrorMsg{code.value_or(0)});
    }
    void device_disconnected() override { shared_->send(DisconnectedMsg{}); }

private:
    std::shared_ptr<DelegateShared> shared_;
};

// Halves go up for positive input, 2.5 to 3. Casting an out-of-range double is undefined, so the
// ends are clamped first; the negated test also sends NaN to 0.
std::uint32_t round_half_away(double v) {
    const double r = std::round(v);
    if (!(r > 0)) return 0;
    if (r >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(r);
}

// Each frame per second missing costs 3, each one too many costs 1. For 30 fps, 25 costs 15 and 60
// costs 30, so 25 wins, but 24 (18) loses to 45 (15). Branching on the order keeps the unsigned
// subtraction from wrapping.
std::uint64_t rate_cost(std::uint32_t r, std::uint32_t fps) {
    return r < fps ? 3ull * (fps - r) : std::uint64_t(r - fps);
}

}  // namespace

struct CameraSession::Parts {
    std::shared_ptr<DelegateShared> shared;
    std::shared_ptr<platform::CameraDelegate> delegate;
    std::shared_ptr<platform::CaptureSession> session;
    std::shared_ptr<platform::VideoDataOutput> output;
    platform::DeviceRef device;
    platform::QueueRef queue;
    // The owning thread's own flag, so it needs no atomic; the delegate looks at the one in
    // `shared`.
    bool stopped = false;
};

// ---------------------------------------------------------------------------------
// Modes.

std::uint8_t pixel_class_of(std::uint32_t subtype) {
    using platform::fourcc;
    if (subtype == fourcc('4', '2', '0', 'v') || subtype == fourcc('4', '2', '0', 'f')) return 0;
    if (subtype == fourcc('2', 'v', 'u', 'y') || subtype == fourcc('y', 'u', 'v', 's')) return 1;
    if (subtype == fourcc('j', 'p', 'e', 'g') || subtype == fourcc('d', 'm', 'b', '1')) return 3;
    return 2;
}

// 29970/1000 gives (29970 + 500) / 1000 = 30. A denominator of 0 counts as 1, and the 64-bit sum
// cannot overflow.
std::uint32_t mode_rounded_rate(const CameraMode& m) {
    const std::uint32_t den = std::max<std::uint32_t>(m.rate_den, 1);
    return static_cast<std::uint32_t>((std::uint64_t(m.rate_num) + den / 2) / den);
}

// Compares one criterion at a time, and a later one counts only on a tie: height distance, rate
// cost, pixel class, larger width, lower index. For 720 lines at 30 fps, 720p at 25 therefore
// beats 1080p at 30. The index is unique within a candidate list, so the order has no ties.
bool camera_mode_is_better(const CameraMode& a, const CameraMode& b, std::uint32_t target_height, std::uint32_t fps) {
    const auto dh = [&](const CameraMode& m) { return std::llabs(std::int64_t(m.height) - std::int64_t(target_height)); };
    if (dh(a) != dh(b)) return dh(a) < dh(b);
    const auto ca = rate_cost(mode_rounded_rate(a), fps), cb = rate_cost(mode_rounded_rate(b), fps);
    if (ca != cb) return ca < cb;
    if (a.pixel_class != b.pixel_class) return a.pixel_class < b.pixel_class;
    if (a.width != b.width) return a.width > b.width;
    return a.index < b.index;
}

std::vector<ModeCandidate> camera_mode_candidates(const std::vector<platform::CaptureDeviceFormat>& formats,
                                                  std::uint32_t fps) {
    std::vector<ModeCandidate> out;
    for (std::size_t fi = 0; fi < formats.size(); ++fi) {
        const auto& f = formats[fi];
        if (!f.has_format_description) continue;
        for (const auto& r : f.frame_rate_ranges) {
            // The wanted rate is used if the range holds it, with 0.01 of slack, else the range's
            // maximum. With 24 wanted, 15 to 30 gives 24; with 60 wanted, it gives 30. A wish
            // below the minimum also ends at the maximum.
            const double requested = fps;
            const double rate = (r.min_frame_rate - 0.01 <= requested && requested <= r.max_frame_rate + 0.01)
                                    ? requested
                                    : r.max_frame_rate;
            ModeCandidate c;
            // The position in the device's own list, which `set_active_format` needs. It differs
            // from `mode.index`, as formats can be skipped or have several ranges.
            c.format_index = fi;
            // At the maximum, the device's exact duration is taken. For a 29.97 fps range a
            // computed 1/30 s would be shorter than the range allows.
            c.duration = std::fabs(rate - r.max_frame_rate) < 0.01
                             ? r.min_frame_duration
                             : platform::cm_time_make(1, static_cast<std::int32_t>(round_half_away(rate)));
            c.mode.index = static_cast<std::uint32_t>(out.size());
            // Negative sizes become 0, which `choose_camera_mode` then passes over.
            c.mode.width = std::max(f.width, 0);
            c.mode.height = std::max(f.height, 0);
            c.mode.rate_num = round_half_away(rate * kRateScale);
            c.mode.rate_den = kRateScale;
            c.mode.pixel_class = pixel_class_of(f.media_subtype);
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::size_t> choose_camera_mode(const std::vector<ModeCandidate>& candidates,
                                              std::uint32_t target_height, std::uint32_t fps) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const CameraMode& m = candidates[i].mode;
        // The limit applies to the rounded rate: 4.5 fps rounds to 5 and stays, 4.4 rounds to 4
        // and is left out.
        if (m.width <= 0 || m.height <= 0 || mode_rounded_rate(m) < 5) continue;
        if (!best || camera_mode_is_better(m, candidates[*best].mode, target_height, fps)) best = i;
    }
    return best;
}

// ---------------------------------------------------------------------------------
// Devices.

std::vector<platform::DeviceRef> discover_cameras(const platform::CameraSystem& cameras) {
    std::vector<std::string> types{std::string(platform::kDeviceTypeBuiltInWideAngleCamera)};
    const bool external = cameras.has_device_type(platform::kDeviceTypeExternal);
    for (auto t : {platform::kDeviceTypeExternal, platform::kDeviceTypeContinuityCamera,
                   platform::kDeviceTypeDeskViewCamera})
        if (cameras.has_device_type(t)) types.emplace_back(t);
    // Stands in for the external type on systems that do not know it, so USB cameras are still
    // searched for.
    if (!external) types.emplace_back(platform::kDeviceTypeExternalUnknown);
    auto found = cameras.discovery_session_devices(types);
    std::vector<platform::DeviceRef> list;
    // A failed search and an empty one are treated alike: both fall back to the plain list of
    // video devices.
    if (found && !found->empty()) list = std::move(*found);
    else list = cameras.devices_with_media_type_video();
    // Callers dereference the entries without a check, so nulls must not get through.
    list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
    return list;
}

CameraInfo camera_identity(const platform::CaptureDevice& device) {
    CameraInfo info;
    if (auto id = device.unique_id()) info.id = text::lossy_utf8(*id);
    if (auto name = device.localized_name()) info.name = text::lossy_utf8(*name);
    if (info.name.empty()) info.name = "Camera";
    return info;
}

json::Json list_cameras_json(const platform::Platform& p) {
    json::Json out = json::Json::array();
    // No camera system means an empty array, not an error.
    if (!p.camera) return out;
    for (const auto& d : discover_cameras(*p.camera)) {
        CameraInfo info = camera_identity(*d);
        if (info.id.empty()) continue;
        out.push_back(json::Json{{"id", info.id}, {"name", info.name}});
    }
    return out;
}

// ---------------------------------------------------------------------------------
// The session.

OpenedCamera open_camera(std::shared_ptr<const platform::Platform> p, const std::optional<std::string>& device_id,
                         std::uint32_t target_height, std::uint32_t fps, Clock::MonoTime time_origin) {
    using K = CameraError::Kind;
    auto fail = [](CameraError e) { return OpenedCamera{nullptr, std::move(e)}; };
    // Comes before any device is touched, so a refused permission is reported as such and not as a
    // missing or busy camera.
    if (auto denied = camera_access_check(*p)) return fail(std::move(*denied));
    if (!p->camera) return fail(CameraError{K::NotFound, {}});
    platform::CameraSystem& cams = *p->camera;

    platform::DeviceRef device;
    if (device_id && !device_id->empty()) {
        // An embedded NUL would cut the id short wherever it is read as a C string, so it counts
        // as not found.
        if (device_id->find('\0') != std::string::npos) return fail(CameraError{K::NotFound, {}});
        device = cams.device_with_unique_id(*device_id);
    } else {
        // Used only without an id. A given id that matches nothing ends in NotFound below and is
        // not swapped for another camera.
        device = cams.default_video_device();
        if (!device) {
            auto all = discover_cameras(cams);
            if (!all.empty()) device = all.front();
        }
    }
    if (!device) return fail(CameraError{K::NotFound, {}});

    platform::ErrorRef input_error;
    auto input = cams.device_input(device, input_error);
    if (!input) return fail(camera_error_from_code(input_error ? input_error->code : 0, false));

    auto session = cams.make_session();
    session->begin_configuration();
    if (!session->can_add_input(*input)) {
        // Every way out after `begin_configuration` has to commit, or the session stays in an open
        // configuration.
        session->commit_configuration();
        return fail(CameraError{K::Busy, {}});
    }
    session->add_input(input);

    // Reported as is when no mode is eligible or the device cannot be locked; the camera then
    // keeps its own mode and opening goes on.
    float session_fps = static_cast<float>(fps);
    const auto candidates = camera_mode_candidates(device->formats(), fps);
    if (auto chosen = choose_camera_mode(candidates, target_height, fps)) {
        const ModeCandidate& c = candidates[*chosen];
        platform::ErrorRef lock_error;
        if (device->lock_for_configuration(lock_error)) {
            // The format goes first because the durations must suit the active format. Equal
            // minimum and maximum durations pin the rate. All three calls need the configuration
            // lock.
            device->set_active_format(c.format_index);
            device->set_active_video_min_frame_duration(c.duration);
            device->set_active_video_max_frame_duration(c.duration);
            device->unlock_for_configuration();
            session_fps = static_cast<float>(c.mode.rate_num) / static_cast<float>(std::max<std::uint32_t>(c.mode.rate_den, 1));
        } else {
            write_log_line(fmt::format("camera: could not choose a mode (error {}), using the camera's own",
                                       lock_error ? lock_error->code : 0));
        }
    }

    auto output = cams.make_video_data_output();
    output->set_video_settings_pixel_format(platform::kPixelFormat32BGRA);
    // Pictures the system discards here never reach the delegate, so `dropped()` does not include
    // them.
    output->set_always_discards_late_video_frames(true);

    auto shared = std::make_shared<DelegateShared>();
    shared->platform = p;
    shared->time_origin = time_origin;
    auto delegate = std::make_shared<CameraDelegateImpl>(shared);
    auto queue = cams.make_serial_queue(kQueueLabel, false);
    output->set_sample_buffer_delegate(delegate, queue);
    if (!session->can_add_output(*output)) {
        session->commit_configuration();
        output->set_sample_buffer_delegate(nullptr, nullptr);
        return fail(CameraError::other("The camera cannot deliver pictures Vantle can read."));
    }
    session->add_output(output);
    session->commit_configuration();
    // Registered before `start_running`, so an error or unplugging during start-up arrives as the
    // first message.
    cams.add_observers(delegate, session, device);

    // The constructor is private, so `make_unique` cannot call it; this function is a friend.
    std::unique_ptr<CameraSession> s(new CameraSession());
    s->platform_ = p;
    s->parts_ = std::make_unique<CameraSession::Parts>();
    s->parts_->shared = shared;
    s->parts_->delegate = delegate;
    s->parts_->session = session;
    s->parts_->output = output;
    s->parts_->device = device;
    s->parts_->queue = queue;
    s->device_name_ = camera_identity(*device).name;
    s->fps_ = session_fps;
    s->last_probe_ = p->clock->now();
    session->start_running();

    auto first = shared->receive_until(p->clock->now() + kFirstPictureWait);
    std::optional<CameraError> error;
    if (!first) {
        // Silence from a running, connected camera points to its source; otherwise the session did
        // not get hold of the device.
        error = session->is_running() && device->is_connected()
                    ? CameraError::other("The camera did not deliver a picture. If it is a virtual camera, make sure "
                                         "its source is running.")
                    : CameraError{K::Busy, {}};
    } else if (auto* f = std::get_if<CameraFrame>(&*first)) {
        // The size is taken from the first picture and not updated later; each frame carries its
        // own. The picture itself waits in `pending_` for the first `receive`.
        s->width_ = f->width;
        s->height_ = f->height;
        s->pending_ = std::move(*f);
    } else if (auto* e = std::get_if<RuntimeErrorMsg>(&*first)) {
        error = camera_error_from_code(e->code, false);
    } else {
        error = CameraError{K::NotFound, {}};
    }
    if (error) {
        // Detaches the callbacks and stops the capture before the error is returned.
        s->stop();
        return fail(std::move(*error));
    }
    return OpenedCamera{std::move(s), std::nullopt};
}

CameraSession::~CameraSession() { stop(); }

// Still answers after `stop`, which keeps `shared`.
std::uint64_t CameraSession::dropped() const { return parts_ ? parts_->shared->dropped.load() : 0; }

CameraReceive CameraSession::receive(std::uint32_t timeout_ns) {
    if (pending_) {
        CameraReceive r;
        r.frame = std::move(pending_);
        pending_.reset();
        return r;
    }
    // After `stop` the caller gets Disconnected at once instead of waiting out the timeout.
    if (!parts_ || parts_->stopped) return CameraReceive{std::nullopt, CameraError{CameraError::Kind::Disconnected, {}}};
    auto msg = parts_->shared->receive_until(platform_->clock->now() + std::chrono::nanoseconds(timeout_ns));
    CameraReceive r;
    if (!msg) {
        // Nothing came, so the device is checked right away; a healthy one yields an empty result.
        return probe(std::move(r));
    }
    if (auto* f = std::get_if<CameraFrame>(&*msg)) {
        r.frame = std::move(*f);
    } else if (auto* e = std::get_if<RuntimeErrorMsg>(&*msg)) {
        r.error = camera_error_from_code(e->code, true);
        return r;
    } else {
        r.error = CameraError{CameraError::Kind::Disconnected, {}};
        return r;
    }
    const auto now = platform_->clock->now();
    // While pictures flow, the check runs about once a second, roughly every 30th picture at 30
    // fps. The first comparison skips it if the clock reads earlier than the last check.
    if (now >= last_probe_ && now - last_probe_ >= std::chrono::seconds(1)) return probe(std::move(r));
    return r;
}

CameraReceive CameraSession::probe(CameraReceive got) {
    last_probe_ = platform_->clock->now();
    if (!parts_->session->is_running() || !parts_->device->is_connected()) {
        // The error replaces the picture, whose buffer is saved for reuse. Needs a session that is
        // not stopped, as `stop` clears the pointers read above.
        if (got.frame) recycle(std::move(got.frame->pixels));
        return CameraReceive{std::nullopt, CameraError{CameraError::Kind::Disconnected, {}}};
    }
    return got;
}

// Buffers beyond the limit of 6 are not kept.
void CameraSession::recycle(std::vector<std::uint8_t>&& pixels) {
    if (!parts_) return;
    std::lock_guard lk(parts_->shared->mu);
    if (parts_->shared->spare.size() < kCameraChannelCapacity + 2) parts_->shared->spare.push_back(std::move(pixels));
}

// The order matters: the flag turns new callbacks away, then observer, capture and delegate are
// detached, and only then are the objects released. A second call returns at once, so the
// destructor may follow an explicit stop.
void CameraSession::stop() {
    if (!parts_ || parts_->stopped) return;
    parts_->stopped = true;
    parts_->shared->stopped.store(true, std::memory_order_release);
    if (platform_->camera) platform_->camera->remove_observer(parts_->delegate);
    parts_->session->stop_running();
    parts_->output->set_sample_buffer_delegate(nullptr, nullptr);
    {
        std::lock_guard lk(parts_->shared->mu);
        // A callback that passed the flag check earlier may still call `send`; under the same lock
        // it now finds the queue closed and cannot refill it.
        parts_->shared->receiver_gone = true;
        parts_->shared->queue.clear();
    }
    parts_->queue.reset();
    parts_->session.reset();
    parts_->output.reset();
    parts_->device.reset();
    parts_->delegate.reset();
    pending_.reset();
}

}  // namespace vantle::webcam
