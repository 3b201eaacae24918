#include "platform/sim/camera.h"

#include "platform/sim/pixel_buffer.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

namespace vantle::platform::sim {

using json::Json;

namespace {

std::uint32_t subtype_code(const std::string& s) {
    const std::string four = (s + "    ").substr(0, 4);
    return fourcc(four[0], four[1], four[2], four[3]);
}

class SimCamSample final : public SampleBuffer {
public:
    SimPixelBuffer* image = nullptr;
    CMTime pts{};
    const Json* sample_attachments() const override { return nullptr; }
    CMTime presentation_time_stamp() const override { return pts; }
    PixelBuffer* image_buffer() const override { return image; }
};

class SimCamInput final : public DeviceInput {
public:
    explicit SimCamInput(std::string id) : camera_id(std::move(id)) {}
    std::string camera_id;
};

class SimCamOutput final : public VideoDataOutput {
public:
    mutable std::mutex mu;
    std::uint32_t pixel_format = 0;
    bool discards_late = false;
    std::shared_ptr<CameraDelegate> delegate;
    QueueRef queue;

    void set_video_settings_pixel_format(std::uint32_t f) override {
        std::lock_guard lk(mu);
        pixel_format = f;
    }
    void set_always_discards_late_video_frames(bool d) override {
        std::lock_guard lk(mu);
        discards_late = d;
    }
    void set_sample_buffer_delegate(std::shared_ptr<CameraDelegate> d, QueueRef q) override {
        std::lock_guard lk(mu);
        delegate = std::move(d);
        queue = std::move(q);
    }
};

Result<std::uint32_t> cam_u32(const Json& v, std::string_view what) {
    if (!(v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) ||
        v.get<std::uint64_t>() > 0xFFFFFFFFull)
        return Err(std::string(what) + ": expected a whole number from 0 to 4294967295");
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

Result<std::int64_t> cam_code(const Json& v, std::string_view what) {
    if (!v.is_number_integer()) return Err(std::string(what) + ": expected a whole number");
    return v.get<std::int64_t>();
}

Status cam_keys(const Json& v, std::string_view what, std::initializer_list<std::string_view> keys) {
    if (!v.is_object()) return Err(std::string(what) + ": expected an object");
    for (const auto& [k, _] : v.items())
        if (std::find(keys.begin(), keys.end(), k) == keys.end())
            return Err(std::string(what) + ": unknown key `" + k + "`");
    return Ok();
}

Result<bool> cam_flag(const Json& v, std::string_view what) {
    if (!v.is_boolean()) return Err(std::string(what) + ": expected true or false");
    return v.get<bool>();
}

Result<CameraFormatSpec> camera_format_from_json(const Json& v) {
    VANTLE_TRY(cam_keys(v, "camera format", {"width", "height", "subtype", "rates"}));
    CameraFormatSpec f;
    if (v.contains("width")) {
        if (!v["width"].is_number_integer()) return Err("camera format.width: expected a whole number");
        f.width = static_cast<std::int32_t>(v["width"].get<std::int64_t>());
    }
    if (v.contains("height")) {
        if (!v["height"].is_number_integer()) return Err("camera format.height: expected a whole number");
        f.height = static_cast<std::int32_t>(v["height"].get<std::int64_t>());
    }
    if (v.contains("subtype")) {
        if (!v["subtype"].is_string() || v["subtype"].get<std::string>().empty() ||
            v["subtype"].get<std::string>().size() > 4)
            return Err("camera format.subtype: expected a four-character code");
        f.subtype = v["subtype"].get<std::string>();
    }
    if (v.contains("rates")) {
        if (!v["rates"].is_array()) return Err("camera format.rates: expected a list of [min, max]");
        f.rates.clear();
        for (const auto& r : v["rates"]) {
            if (!r.is_array() || r.size() != 2 || !r[0].is_number() || !r[1].is_number())
                return Err("camera format.rates: expected a list of [min, max]");
            f.rates.emplace_back(r[0].get<double>(), r[1].get<double>());
        }
    }
    return f;
}

}  // namespace

Result<CameraSpec> camera_spec_from_json(const Json& v) {
    VANTLE_TRY(cam_keys(v, "camera", {"id", "name", "default", "pattern", "formats"}));
    CameraSpec c;
    if (v.contains("id")) {
        if (!v["id"].is_string()) return Err("camera.id: expected a text");
        c.id = v["id"].get<std::string>();
    }
    if (v.contains("name")) {
        if (v["name"].is_null()) {
            c.name.reset();
        } else {
            if (!v["name"].is_string()) return Err("camera.name: expected a text or null");
            c.name = v["name"].get<std::string>();
        }
    }
    if (v.contains("default")) { VANTLE_ASSIGN_OR_RETURN(c.is_default, cam_flag(v["default"], "camera.default")); }
    if (v.contains("pattern")) {
        auto p = pattern_from_json(v["pattern"]);
        if (!p.ok()) return Err("camera.pattern: " + p.error());
        c.pattern = *p;
    }
    if (v.contains("formats")) {
        if (!v["formats"].is_array()) return Err("camera.formats: expected a list");
        c.formats.clear();
        for (const auto& f : v["formats"]) {
            VANTLE_ASSIGN_OR_RETURN(CameraFormatSpec spec, camera_format_from_json(f));
            c.formats.push_back(std::move(spec));
        }
    }
    return c;
}

Result<CameraFaults> camera_faults_from_json(const Json& v) {
    VANTLE_TRY(cam_keys(v, "camera faults",
                        {"input_error", "cannot_add_input", "cannot_add_output", "lock_fails", "lock_error", "silent",
                         "not_running", "planar", "short_rows", "row_padding", "odd", "no_discovery", "no_default"}));
    CameraFaults f;
    if (v.contains("input_error")) { VANTLE_ASSIGN_OR_RETURN(f.input_error, cam_code(v["input_error"], "input_error")); }
    if (v.contains("lock_error")) { VANTLE_ASSIGN_OR_RETURN(f.lock_error, cam_code(v["lock_error"], "lock_error")); }
    if (v.contains("row_padding")) { VANTLE_ASSIGN_OR_RETURN(f.row_padding, cam_u32(v["row_padding"], "row_padding")); }
    const std::pair<const char*, bool*> flags[] = {
        {"cannot_add_input", &f.cannot_add_input}, {"cannot_add_output", &f.cannot_add_output},
        {"lock_fails", &f.lock_fails},             {"silent", &f.silent},
        {"not_running", &f.not_running},           {"planar", &f.planar},
        {"short_rows", &f.short_rows},             {"odd", &f.odd},
        {"no_discovery", &f.no_discovery},         {"no_default", &f.no_default}};
    for (const auto& [key, out] : flags)
        if (v.contains(key)) { VANTLE_ASSIGN_OR_RETURN(*out, cam_flag(v[key], key)); }
    return f;
}

// ---------------------------------------------------------------------------------

struct SimCameras::Core : std::enable_shared_from_this<SimCameras::Core> {
    std::shared_ptr<SimClock> clock;
    std::shared_ptr<SimQueue> notify_queue = std::make_shared<SimQueue>("sim.camera.notify");

    struct Camera {
        CameraSpec spec;
        bool plugged = true;
    };
    struct Session {
        std::uint64_t id = 0;
        std::optional<std::string> camera_id;
        std::shared_ptr<SimCamOutput> output;
        bool running = false;
        std::uint64_t generation = 0;
        std::uint64_t index = 0;
        Clock::MonoTime origin{};
        std::chrono::nanoseconds interval{33'333'333};
        std::vector<std::uint8_t> pixels;  // touched on the delegate's queue only
    };
    struct Observer {
        std::weak_ptr<CameraDelegate> delegate;
        std::weak_ptr<Session> session;
        std::string camera_id;
    };

    mutable std::mutex mu;
    std::vector<Camera> cameras;
    CameraFaults faults;
    std::uint64_t permission = kAuthorizationAuthorized;
    std::string answer = "grant";
    std::uint32_t answer_after_ms = 10000;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size_override;
    // Active mode per camera id: the format index and the frame duration set.
    std::map<std::string, std::pair<std::size_t, std::optional<CMTime>>> active;
    std::vector<std::weak_ptr<Session>> sessions;
    std::vector<Observer> observers;
    std::uint64_t next_session = 1;
    std::uint64_t pictures = 0;
    std::uint64_t opens = 0;

    Camera* camera_by_id(const std::string& id) {
        for (auto& c : cameras)
            if (c.spec.id == id) return &c;
        return nullptr;
    }
    Camera* camera_or_first(const std::optional<std::string>& id) {
        if (!id) return cameras.empty() ? nullptr : &cameras.front();
        return camera_by_id(*id);
    }

    // The picture interval of the camera's active mode.
    std::chrono::nanoseconds interval_of(const Camera& c) {
        std::size_t index = 0;
        std::optional<CMTime> duration;
        if (auto it = active.find(c.spec.id); it != active.end()) std::tie(index, duration) = it->second;
        if (duration && duration->timescale > 0 && duration->value > 0)
            return std::chrono::nanoseconds(duration->value * 1'000'000'000 / duration->timescale);
        double rate = 30.0;
        if (index < c.spec.formats.size() && !c.spec.formats[index].rates.empty())
            rate = c.spec.formats[index].rates.front().second;
        if (!(rate > 0.1)) rate = 0.1;
        return std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate));
    }
    std::pair<std::size_t, std::size_t> size_of(const Camera& c) {
        if (size_override) return {size_override->first, size_override->second};
        std::size_t index = 0;
        if (auto it = active.find(c.spec.id); it != active.end()) index = it->second.first;
        if (index >= c.spec.formats.size()) return {1280, 720};
        return {static_cast<std::size_t>(std::max(0, c.spec.formats[index].width)),
                static_cast<std::size_t>(std::max(0, c.spec.formats[index].height))};
    }

    void schedule_picture(const std::shared_ptr<Session>& s) {
        std::weak_ptr<Core> wc = weak_from_this();
        std::weak_ptr<Session> ws = s;
        const auto due = s->origin + s->interval * static_cast<std::int64_t>(s->index + 1);
        const std::uint64_t gen = s->generation;
        clock->schedule(due, [wc, ws, gen]() -> LatchRef {
            auto core = wc.lock();
            auto st = ws.lock();
            if (!core || !st) return nullptr;
            return core->fire_picture(st, gen);
        });
    }

    LatchRef fire_picture(const std::shared_ptr<Session>& s, std::uint64_t gen) {
        std::size_t w = 0, h = 0, stride = 0;
        std::uint32_t format = kPixelFormat32BGRA;
        Pattern pattern;
        std::uint64_t index = 0;
        std::shared_ptr<CameraDelegate> delegate;
        QueueRef queue;
        {
            std::lock_guard lk(mu);
            if (!s->running || s->generation != gen || !s->camera_id) return nullptr;
            Camera* c = camera_by_id(*s->camera_id);
            if (!c || !c->plugged) return nullptr;
            index = s->index++;
            schedule_picture(s);
            if (faults.silent) return nullptr;
            {
                std::lock_guard olk(s->output->mu);
                delegate = s->output->delegate;
                queue = s->output->queue;
            }
            if (!delegate || !queue) return nullptr;
            std::tie(w, h) = size_of(*c);
            if (faults.odd) ++w, ++h;
            stride = w * 4 + faults.row_padding;
            if (faults.short_rows && w > 0) stride = w * 4 - 4;
            if (faults.planar) format = kPixelFormat420BiPlanarVideoRange;
            pattern = c->spec.pattern;
            ++pictures;
        }
        auto* q = dynamic_cast<SimQueue*>(queue.get());
        if (!q) return nullptr;
        const auto pts = clock->now().time_since_epoch();
        return q->post([s, delegate, w, h, stride, format, pattern, index, pts] {
            s->pixels.assign(std::max<std::size_t>(stride, w * 4) * h, 0);
            if (w > 0 && h > 0 && stride >= w * 4) render_frame(pattern, index, w, h, stride, false, s->pixels.data());
            SimPixelBuffer px;
            px.format = format;
            px.w = w;
            px.h = h;
            px.stride = stride;
            px.memory = s->pixels.data();
            SimCamSample sample;
            sample.image = &px;
            sample.pts = CMTime{std::chrono::duration_cast<std::chrono::microseconds>(pts).count(), 1'000'000,
                                kCMTimeFlagsValid, 0};
            delegate->capture_output_did_output_sample_buffer(sample);
        });
    }

    // Posts to the observers of running sessions that `match`; called with `mu` held.
    template <class Match, class Call>
    void notify(Match match, Call call) {
        for (const auto& o : observers) {
            auto d = o.delegate.lock();
            auto s = o.session.lock();
            if (!d || !s || !match(*s, o)) continue;
            notify_queue->post([d, call] { call(*d); });
        }
    }
};

namespace {

class SimCamDevice final : public CaptureDevice {
public:
    SimCamDevice(std::weak_ptr<SimCameras::Core> core, CameraSpec spec) : core_(std::move(core)), spec_(std::move(spec)) {}
    const std::string& id() const { return spec_.id; }

    std::optional<std::string> unique_id() const override { return spec_.id; }
    std::optional<std::string> localized_name() const override { return spec_.name; }
    std::vector<CaptureDeviceFormat> formats() const override {
        std::vector<CaptureDeviceFormat> out;
        for (const auto& f : spec_.formats) {
            CaptureDeviceFormat d;
            d.width = f.width;
            d.height = f.height;
            d.media_subtype = subtype_code(f.subtype);
            for (const auto& [lo, hi] : f.rates) {
                const std::int32_t scale = hi > 0 ? static_cast<std::int32_t>(std::lround(hi * 1000.0)) : 1;
                d.frame_rate_ranges.push_back(FrameRateRange{lo, hi, CMTime{1000, scale, kCMTimeFlagsValid, 0}});
            }
            out.push_back(std::move(d));
        }
        return out;
    }
    bool lock_for_configuration(ErrorRef& error) override {
        auto core = core_.lock();
        if (!core) return false;
        std::lock_guard lk(core->mu);
        if (core->faults.lock_fails) {
            if (core->faults.lock_error) error = NSError{*core->faults.lock_error, "The device could not be locked"};
            return false;
        }
        locked_ = true;
        return true;
    }
    void set_active_format(std::size_t index) override { with_active([&](auto& a) { a.first = index; }); }
    void set_active_video_min_frame_duration(CMTime d) override { with_active([&](auto& a) { a.second = d; }); }
    void set_active_video_max_frame_duration(CMTime d) override { with_active([&](auto& a) { a.second = d; }); }
    void unlock_for_configuration() override { locked_ = false; }
    bool is_connected() const override {
        auto core = core_.lock();
        if (!core) return false;
        std::lock_guard lk(core->mu);
        auto* c = core->camera_by_id(spec_.id);
        return c && c->plugged;
    }

private:
    template <class F>
    void with_active(F f) {
        auto core = core_.lock();
        if (!core || !locked_) return;
        std::lock_guard lk(core->mu);
        f(core->active[spec_.id]);
    }
    std::weak_ptr<SimCameras::Core> core_;
    CameraSpec spec_;
    bool locked_ = false;
};

class SimCamSession final : public CaptureSession {
public:
    SimCamSession(std::weak_ptr<SimCameras::Core> core, std::shared_ptr<SimCameras::Core::Session> s)
        : core_(std::move(core)), s_(std::move(s)) {}
    ~SimCamSession() override { stop_running(); }
    const std::shared_ptr<SimCameras::Core::Session>& state() const { return s_; }

    void begin_configuration() override {}
    void commit_configuration() override {}
    bool can_add_input(const DeviceInput&) const override {
        auto core = core_.lock();
        if (!core) return false;
        std::lock_guard lk(core->mu);
        return !core->faults.cannot_add_input;
    }
    void add_input(std::shared_ptr<DeviceInput> input) override {
        auto* in = dynamic_cast<SimCamInput*>(input.get());
        auto core = core_.lock();
        if (!in || !core) return;
        std::lock_guard lk(core->mu);
        s_->camera_id = in->camera_id;
    }
    bool can_add_output(const VideoDataOutput&) const override {
        auto core = core_.lock();
        if (!core) return false;
        std::lock_guard lk(core->mu);
        return !core->faults.cannot_add_output;
    }
    void add_output(std::shared_ptr<VideoDataOutput> output) override {
        auto out = std::dynamic_pointer_cast<SimCamOutput>(output);
        auto core = core_.lock();
        if (!out || !core) return;
        std::lock_guard lk(core->mu);
        s_->output = std::move(out);
    }
    void start_running() override {
        auto core = core_.lock();
        if (!core) return;
        std::lock_guard lk(core->mu);
        if (s_->running || !s_->camera_id || !s_->output) return;
        auto* c = core->camera_by_id(*s_->camera_id);
        if (!c || !c->plugged) return;
        s_->running = true;
        ++s_->generation;
        s_->index = 0;
        s_->origin = core->clock->now();
        s_->interval = core->interval_of(*c);
        core->schedule_picture(s_);
    }
    void stop_running() override {
        auto core = core_.lock();
        if (!core) return;
        std::lock_guard lk(core->mu);
        s_->running = false;
        ++s_->generation;
    }
    bool is_running() const override {
        auto core = core_.lock();
        if (!core) return false;
        std::lock_guard lk(core->mu);
        return s_->running && !core->faults.not_running;
    }

private:
    std::weak_ptr<SimCameras::Core> core_;
    std::shared_ptr<SimCameras::Core::Session> s_;
};

class CombinedMediaAccess final : public MediaAuthorization {
public:
    CombinedMediaAccess(std::shared_ptr<MediaAuthorization> mic, std::shared_ptr<SimCameras> cams)
        : mic_(std::move(mic)), cams_(std::move(cams)) {}
    std::uint64_t authorization_status(MediaType type) override {
        return type == MediaType::Video ? cams_->authorization_status() : mic_->authorization_status(type);
    }
    void request_access(MediaType type, std::function<void(bool granted)> completion) override {
        if (type == MediaType::Video) return cams_->request_access(std::move(completion));
        mic_->request_access(type, std::move(completion));
    }

private:
    std::shared_ptr<MediaAuthorization> mic_;
    std::shared_ptr<SimCameras> cams_;
};

}  // namespace

std::shared_ptr<MediaAuthorization> combined_media_access(std::shared_ptr<MediaAuthorization> microphone,
                                                          std::shared_ptr<SimCameras> cameras) {
    return std::make_shared<CombinedMediaAccess>(std::move(microphone), std::move(cameras));
}

// ---------------------------------------------------------------------------------

SimCameras::SimCameras(std::shared_ptr<Core> core) : core_(std::move(core)) {}

SimCameras::~SimCameras() {
    std::lock_guard lk(core_->mu);
    for (auto& w : core_->sessions)
        if (auto s = w.lock()) {
            s->running = false;
            ++s->generation;
        }
}

std::shared_ptr<SimCameras> SimCameras::create(std::shared_ptr<SimClock> clock) {
    auto core = std::make_shared<Core>();
    core->clock = std::move(clock);
    return std::shared_ptr<SimCameras>(new SimCameras(core));
}

void SimCameras::add_camera(CameraSpec spec) {
    std::lock_guard lk(core_->mu);
    if (auto* c = core_->camera_by_id(spec.id)) {
        c->spec = std::move(spec);
        c->plugged = true;
        return;
    }
    core_->cameras.push_back(Core::Camera{std::move(spec), true});
}

void SimCameras::clear_cameras() {
    std::lock_guard lk(core_->mu);
    core_->cameras.clear();
    core_->active.clear();
}

bool SimCameras::unplug(std::optional<std::string> id) {
    std::lock_guard lk(core_->mu);
    auto* c = core_->camera_or_first(id);
    if (!c) return false;
    c->plugged = false;
    const std::string cid = c->spec.id;
    core_->notify([&](const Core::Session& s, const Core::Observer& o) { return s.running && o.camera_id == cid; },
                  [](CameraDelegate& d) { d.device_disconnected(); });
    for (auto& w : core_->sessions)
        if (auto s = w.lock(); s && s->camera_id == cid) {
            s->running = false;
            ++s->generation;
        }
    return true;
}

bool SimCameras::plug(std::optional<std::string> id) {
    std::lock_guard lk(core_->mu);
    auto* c = core_->camera_or_first(id);
    if (!c) return false;
    c->plugged = true;
    return true;
}

void SimCameras::set_faults(CameraFaults f) {
    std::lock_guard lk(core_->mu);
    core_->faults = f;
}

void SimCameras::set_permission(std::uint64_t status) {
    std::lock_guard lk(core_->mu);
    core_->permission = status;
}

void SimCameras::set_permission_answer(std::string answer, std::uint32_t after_ms) {
    std::lock_guard lk(core_->mu);
    core_->answer = std::move(answer);
    core_->answer_after_ms = after_ms;
}

void SimCameras::runtime_error(std::optional<std::int64_t> code) {
    std::lock_guard lk(core_->mu);
    core_->notify([](const Core::Session& s, const Core::Observer&) { return s.running; },
                  [code](CameraDelegate& d) { d.session_runtime_error(code); });
}

void SimCameras::set_picture_size(std::optional<std::pair<std::uint32_t, std::uint32_t>> size) {
    std::lock_guard lk(core_->mu);
    core_->size_override = size;
}

SimCameras::Stats SimCameras::stats() const {
    std::lock_guard lk(core_->mu);
    Stats st;
    for (const auto& w : core_->sessions)
        if (auto s = w.lock(); s && s->running) ++st.sessions_running;
    st.pictures = core_->pictures;
    st.opens = core_->opens;
    return st;
}

std::uint64_t SimCameras::authorization_status() const {
    std::lock_guard lk(core_->mu);
    return core_->permission;
}

void SimCameras::request_access(std::function<void(bool granted)> completion) {
    std::lock_guard lk(core_->mu);
    // A status the system does not know is asked about like one never asked.
    const std::uint64_t st = core_->permission;
    if (st != kAuthorizationAuthorized && st != kAuthorizationRestricted && st != kAuthorizationDenied) {
        if (core_->answer == "none") return;
        if (core_->answer == "late") {
            std::weak_ptr<Core> wc = core_;
            core_->clock->schedule(core_->clock->now() + std::chrono::milliseconds(core_->answer_after_ms),
                                   [wc, completion]() -> LatchRef {
                                       auto core = wc.lock();
                                       if (!core) return nullptr;
                                       {
                                           std::lock_guard lk(core->mu);
                                           core->permission = kAuthorizationAuthorized;
                                       }
                                       return core->notify_queue->post([completion] { completion(true); });
                                   });
            return;
        }
        core_->permission = core_->answer == "grant" ? kAuthorizationAuthorized : kAuthorizationDenied;
    }
    const bool granted = core_->permission == kAuthorizationAuthorized;
    core_->notify_queue->post([completion, granted] { completion(granted); });
}

Result<CameraScenario> camera_scenario_from_json(const Json& s) {
    CameraScenario out;
    if (!s.is_object()) return out;
    if (s.contains("cameras")) {
        if (!s["cameras"].is_array()) return Err("cameras: expected a list");
        out.cameras.emplace();
        for (std::size_t i = 0; i < s["cameras"].size(); ++i) {
            auto c = camera_spec_from_json(s["cameras"][i]);
            if (!c.ok()) return Err("cameras[" + std::to_string(i) + "]: " + c.error());
            out.cameras->push_back(std::move(*c));
        }
    }
    if (s.contains("permissions") && s["permissions"].is_object() && s["permissions"].contains("camera")) {
        const Json& p = s["permissions"]["camera"];
        if (p.is_boolean()) {
            out.permission = p.get<bool>() ? kAuthorizationAuthorized : kAuthorizationDenied;
        } else {
            VANTLE_ASSIGN_OR_RETURN(std::uint32_t v, cam_u32(p, "permissions.camera"));
            out.permission = v;
        }
    }
    return out;
}

void SimCameras::apply(CameraScenario scenario) {
    if (scenario.cameras) {
        clear_cameras();
        for (auto& c : *scenario.cameras) add_camera(std::move(c));
    }
    if (scenario.permission) set_permission(*scenario.permission);
}

Result<Json> SimCameras::control(const std::string& op, const Json& req) {
    const Json ok{{"ok", true}};
    auto id_of = [&]() -> Result<std::optional<std::string>> {
        if (!req.contains("id") || req["id"].is_null()) return std::optional<std::string>();
        if (!req["id"].is_string()) return Err("id: expected a text");
        return std::optional<std::string>(req["id"].get<std::string>());
    };
    if (op == "camera.add") {
        Json spec = req;
        spec.erase("op");
        VANTLE_ASSIGN_OR_RETURN(CameraSpec c, camera_spec_from_json(spec));
        add_camera(std::move(c));
        return ok;
    }
    if (op == "camera.unplug" || op == "camera.plug") {
        VANTLE_ASSIGN_OR_RETURN(auto id, id_of());
        const bool done = op == "camera.unplug" ? unplug(id) : plug(id);
        if (!done) return Err("no such camera");
        return ok;
    }
    if (op == "camera.permission") {
        if (req.contains("status")) {
            VANTLE_ASSIGN_OR_RETURN(std::uint32_t st, cam_u32(req["status"], "status"));
            set_permission(st);
        }
        if (req.contains("answer")) {
            if (!req["answer"].is_string()) return Err("answer: expected grant, deny, none or late");
            const std::string a = req["answer"].get<std::string>();
            if (a != "grant" && a != "deny" && a != "none" && a != "late")
                return Err("answer: expected grant, deny, none or late");
            std::uint32_t after = 10000;
            if (req.contains("after_ms")) { VANTLE_ASSIGN_OR_RETURN(after, cam_u32(req["after_ms"], "after_ms")); }
            set_permission_answer(a, after);
        }
        return ok;
    }
    if (op == "camera.fault") {
        Json f = req;
        f.erase("op");
        VANTLE_ASSIGN_OR_RETURN(CameraFaults faults, camera_faults_from_json(f));
        set_faults(faults);
        return ok;
    }
    if (op == "camera.error") {
        std::optional<std::int64_t> code;
        if (req.contains("code") && !req["code"].is_null()) { VANTLE_ASSIGN_OR_RETURN(code, cam_code(req["code"], "code")); }
        runtime_error(code);
        return ok;
    }
    if (op == "camera.size") {
        if (!req.contains("width") || req["width"].is_null()) {
            set_picture_size(std::nullopt);
            return ok;
        }
        VANTLE_ASSIGN_OR_RETURN(std::uint32_t w, cam_u32(req["width"], "width"));
        if (!req.contains("height")) return Err("height: missing");
        VANTLE_ASSIGN_OR_RETURN(std::uint32_t h, cam_u32(req["height"], "height"));
        set_picture_size(std::make_pair(w, h));
        return ok;
    }
    if (op == "camera.stats") {
        const Stats st = stats();
        return Json{{"ok", true}, {"sessions_running", st.sessions_running}, {"pictures", st.pictures},
                    {"opens", st.opens}};
    }
    return Err("unknown camera operation");
}

bool SimCameras::has_device_type(std::string_view symbol) const {
    // A recent system: every type but the one that the external type replaced.
    return symbol != kDeviceTypeExternalUnknown;
}

std::optional<std::vector<DeviceRef>> SimCameras::discovery_session_devices(const std::vector<std::string>&) const {
    {
        std::lock_guard lk(core_->mu);
        if (core_->faults.no_discovery) return std::nullopt;
    }
    return devices_with_media_type_video();
}

std::vector<DeviceRef> SimCameras::devices_with_media_type_video() const {
    std::lock_guard lk(core_->mu);
    std::vector<DeviceRef> out;
    for (const auto& c : core_->cameras)
        if (c.plugged) out.push_back(std::make_shared<SimCamDevice>(core_, c.spec));
    return out;
}

DeviceRef SimCameras::default_video_device() const {
    std::lock_guard lk(core_->mu);
    if (core_->faults.no_default) return nullptr;
    const Core::Camera* pick = nullptr;
    for (const auto& c : core_->cameras)
        if (c.plugged && (c.spec.is_default || !pick)) {
            if (c.spec.is_default) {
                pick = &c;
                break;
            }
            pick = &c;
        }
    return pick ? std::make_shared<SimCamDevice>(core_, pick->spec) : nullptr;
}

DeviceRef SimCameras::device_with_unique_id(const std::string& unique_id) const {
    std::lock_guard lk(core_->mu);
    for (const auto& c : core_->cameras)
        if (c.plugged && c.spec.id == unique_id) return std::make_shared<SimCamDevice>(core_, c.spec);
    return nullptr;
}

std::shared_ptr<DeviceInput> SimCameras::device_input(const DeviceRef& device, ErrorRef& error) const {
    auto* d = dynamic_cast<SimCamDevice*>(device.get());
    if (!d) return nullptr;
    std::lock_guard lk(core_->mu);
    if (core_->faults.input_error) {
        if (*core_->faults.input_error != 0) error = NSError{*core_->faults.input_error, "Cannot use the camera"};
        return nullptr;
    }
    auto* c = core_->camera_by_id(d->id());
    if (!c || !c->plugged) {
        error = NSError{kAVErrorDeviceNotConnected, "The device is not connected"};
        return nullptr;
    }
    ++core_->opens;
    return std::make_shared<SimCamInput>(d->id());
}

std::shared_ptr<CaptureSession> SimCameras::make_session() const {
    auto s = std::make_shared<Core::Session>();
    std::lock_guard lk(core_->mu);
    s->id = core_->next_session++;
    auto& list = core_->sessions;
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
    list.push_back(s);
    return std::make_shared<SimCamSession>(core_, s);
}

std::shared_ptr<VideoDataOutput> SimCameras::make_video_data_output() const { return std::make_shared<SimCamOutput>(); }

QueueRef SimCameras::make_serial_queue(std::string label, bool) const { return std::make_shared<SimQueue>(std::move(label)); }

void SimCameras::add_observers(const std::shared_ptr<CameraDelegate>& observer,
                               const std::shared_ptr<CaptureSession>& session, const DeviceRef& device) {
    auto* s = dynamic_cast<SimCamSession*>(session.get());
    auto* d = dynamic_cast<SimCamDevice*>(device.get());
    if (!s || !d) return;
    std::lock_guard lk(core_->mu);
    core_->observers.push_back(Core::Observer{observer, s->state(), d->id()});
}

void SimCameras::remove_observer(const std::shared_ptr<CameraDelegate>& observer) {
    std::lock_guard lk(core_->mu);
    auto& list = core_->observers;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Core::Observer& o) {
                                  auto d = o.delegate.lock();
                                  return !d || d == observer;
                              }),
               list.end());
}

}  // namespace vantle::platform::sim
