/*
 * Keeps a local model of the server's sinks, sources and sink inputs, and answers device queries
 * from it. Opening starts the loop's thread and connects; once the context is ready, four readings
 * fill the model silently, and subscription events then refresh single entries and tell the
 * listeners. The model is guarded by mu, the context, streams and aggregates by the loop lock.
 * Callbacks already hold the loop lock when they take mu, so code that holds mu must never go on
 * to take the loop lock. Losing the server empties the model and ends what was running; shutdown
 * takes everything down for good.
 */
#include "platform/linux/pulse/pulse_sound.h"

#include <fmt/format.h>
#include <unistd.h>

#include "platform/linux/pulse/pulse_core.h"
#include "platform/processes.h"
#include "platform/linux/pulse/pulse_streams.h"
#include "platform/linux/pulse/pulse_tap_engine.h"

namespace vantle::platform::pulse {

// Runs for a failed attempt to connect as well as for a lost connection. The model is emptied in
// both cases, so that no query answers with devices of a server that is gone.
void PulseSound::Core::lost_server(const std::string& why) {
    {
        std::lock_guard lk(mu);
        // The exchange tells the two cases apart. If the server was not ready, only the reason is
        // stored and the early return below skips the rest; a second report of the same loss
        // therefore does not end the streams or tell the listeners again.
        const bool was_ready = ready.exchange(false);
        error = why;
        sinks.clear();
        sources.clear();
        inputs.clear();
        default_sink.clear();
        default_source.clear();
        synced = false;
        if (!was_ready) return;
    }
    // From here on mu is released: streams and engines belong to the loop lock, and notify must
    // not be called with mu held. Streams whose owner has already dropped them fail to lock and
    // are skipped.
    for (auto& w : recs)
        if (auto st = w.lock()) st->end(*this, kPulseServerGone);
    for (auto& w : plays)
        if (auto st = w.lock()) st->end(*this, kPulseServerGone);
    for (auto& [device, agg] : aggregates)
        for (auto& [id, engine] : agg.procs) engine->stop();
    notify({kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultInputDevice,
            kAudioHardwarePropertyDefaultOutputDevice});
}

// The order matters. Streams and engines go first, while the context they use still exists, and
// then the context. The loop lock is given up before the loop is stopped, because stopping waits
// for the loop's thread, which may need that lock to finish. The notifier goes last, since
// callbacks can post to it for as long as the loop runs.
void PulseSound::Core::shutdown() {
    {
        LoopLock lock(loop);
        shut = true;
        for (auto& w : recs)
            if (auto st = w.lock()) {
                st->playing = false;
                st->ended = true;
                st->release_stream();
            }
        for (auto& w : plays)
            if (auto st = w.lock()) {
                st->playing = false;
                st->ended = true;
                st->release_stream();
            }
        for (auto& [device, agg] : aggregates)
            for (auto& [id, engine] : agg.procs) engine->stop();
        aggregates.clear();
        ready = false;
        drop_context();
    }
    pa_threaded_mainloop_stop(loop);
    notifier.stop();
}

// ---- Context callbacks (on the loop's thread) ------------------------------------------------

void PulseSound::Core::on_context_state(pa_context* c, void* u) {
    auto* core = static_cast<Core*>(u);
    // A late callback from a context that has since been replaced or dropped must not touch the
    // present model. The other callbacks make the same check.
    if (c != core->ctx) return;
    switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY: {
            // Subscribed before the lists are requested, so that a change made while they are
            // being read still arrives as an event. An object reported twice does no harm: updates
            // are keyed by the server's index and overwrite the entry.
            pa_context_set_subscribe_callback(c, &Core::on_subscribe, core);
            const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                                  PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                                  PA_SUBSCRIPTION_MASK_SERVER);
            if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(op);
            {
                std::lock_guard lk(core->mu);
                // One for each of the four requests below; each answer ends in one call of
                // list_done.
                core->pending_lists = 4;
            }
            // Dropping the reference does not cancel a request; its callback still runs.
            for (pa_operation* op : {pa_context_get_server_info(c, &Core::on_server_list, core),
                                     pa_context_get_sink_info_list(c, &Core::on_sink_list, core),
                                     pa_context_get_source_info_list(c, &Core::on_source_list, core),
                                     pa_context_get_sink_input_info_list(c, &Core::on_input_list, core)})
                if (op) pa_operation_unref(op);
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            core->lost_server(pa_strerror(pa_context_errno(c)));
            break;
        default:
            break;
    }
    // Wakes threads that wait on the loop for the connection. The signal does not say what
    // happened, so a waiter has to check its condition again.
    pa_threaded_mainloop_signal(core->loop, 0);
}

// The changes are worked out under mu and told after it is released. If the default sink goes from
// "a" to "b" and the source stays, only the listeners of the default output hear of it. A missing
// name is stored as an empty string.
void PulseSound::Core::update_server(const pa_server_info& info, bool tell) {
    bool input_changed = false;
    bool output_changed = false;
    {
        std::lock_guard lk(mu);
        const std::string sink = info.default_sink_name ? info.default_sink_name : "";
        const std::string source = info.default_source_name ? info.default_source_name : "";
        output_changed = sink != default_sink;
        input_changed = source != default_source;
        default_sink = sink;
        default_source = source;
        server_name = fmt::format("{} {}", info.server_name ? info.server_name : "sound server",
                                  info.server_version ? info.server_version : "");
    }
    if (tell && input_changed) notify({kAudioHardwarePropertyDefaultInputDevice});
    if (tell && output_changed) notify({kAudioHardwarePropertyDefaultOutputDevice});
}

void PulseSound::Core::update_sink(const pa_sink_info& info, bool tell) {
    bool fresh = false;
    {
        std::lock_guard lk(mu);
        // Has to be asked before the next line, which creates the entry when it is missing.
        fresh = !sinks.count(info.index);
        Sink& s = sinks[info.index];
        s.name = info.name ? info.name : "";
        // A description that is missing or empty gives way to the name.
        s.description = info.description && *info.description ? info.description : s.name;
        s.monitor_source = info.monitor_source_name ? info.monitor_source_name : "";
        s.spec = info.sample_spec;
        // The key is built from the name, not from the server's index, which can differ when a
        // device comes back. The prefix keeps a sink and a source of the same name apart.
        s.id = id_for("sink\n" + s.name);
    }
    if (!tell) return;
    // Runs for changed sinks as well as new ones, while the listeners below are told of new ones
    // only.
    resync_engines();
    if (fresh) notify({kAudioHardwarePropertyDevices});
}

void PulseSound::Core::update_source(const pa_source_info& info, bool tell) {
    bool fresh = false;
    {
        std::lock_guard lk(mu);
        fresh = !sources.count(info.index);
        Source& s = sources[info.index];
        s.name = info.name ? info.name : "";
        s.description = info.description && *info.description ? info.description : s.name;
        s.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
        s.spec = info.sample_spec;
        s.id = id_for("source\n" + s.name);
        // Monitors are left out of the device list, so a new one does not change that list and
        // nobody is told.
        fresh = fresh && !s.monitor;
    }
    if (tell && fresh) notify({kAudioHardwarePropertyDevices});
}

namespace {

// `pid` and its ancestors, nearest first, up to (not into) the daemon, init, or a
// process that is gone.
std::vector<std::int32_t> lineage_of(std::int32_t pid) {
    // Bounds the walk even if the parents read along the way form a circle, as can happen when a
    // pid is reused between two reads.
    constexpr std::size_t kMaxWalk = 64;
    const auto self = static_cast<std::int32_t>(::getpid());
    std::vector<std::int32_t> out{pid};
    std::int32_t p = pid;
    while (p != self && out.size() < kMaxWalk) {
        const auto parent = parent_pid(static_cast<pid_t>(p));
        // If the daemon 100 started 200, and 200 started 300, the lineage of 300 is {300, 200}:
        // the parent of 200 is the daemon itself, so the walk ends there.
        if (!parent || *parent <= 1 || *parent == p || *parent == self) break;
        p = static_cast<std::int32_t>(*parent);
        out.push_back(p);
    }
    return out;
}

}  // namespace

void PulseSound::Core::update_input(const pa_sink_input_info& info, bool tell) {
    std::optional<std::int32_t> pid;
    // The pid is text supplied by the client, so the whole string has to be a positive number that
    // fits 32 bits. "4321" is taken; "43x", "0" and an empty string leave the stream without a
    // pid.
    if (const char* p = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end != p && *end == '\0' && v > 0 && v <= 0x7FFFFFFF) pid = static_cast<std::int32_t>(v);
    }
    bool known = false;
    {
        std::lock_guard lk(mu);
        auto it = inputs.find(info.index);
        // An entry with the same index but another pid counts as unknown, so its lineage is read
        // afresh.
        known = it != inputs.end() && it->second.pid == pid;
    }
    // Read outside the model's lock: the stream's process tree, once per stream.
    std::vector<std::int32_t> lineage;
    if (!known && pid) lineage = lineage_of(*pid);
    {
        std::lock_guard lk(mu);
        Input& in = inputs[info.index];
        // The sink and the corked state are refreshed on each report, since a stream can move or
        // pause during its life.
        in.sink = info.sink;
        in.corked = info.corked != 0;
        // A known stream keeps the lineage from its first report, even if a parent has exited
        // since and a new walk would end sooner.
        if (!known) {
            in.pid = pid;
            in.lineage = std::move(lineage);
        }
    }
    if (tell) resync_engines();
}

void PulseSound::Core::on_server_list(pa_context* c, const pa_server_info* info, void* u) {
    auto* core = static_cast<Core*>(u);
    if (c != core->ctx) return;
    if (info) core->update_server(*info, false);
    // The server's details come in a single answer with no end marker, so the reading is over at
    // once. A failed request, with null info, is counted too; otherwise the count of pending
    // readings would never run out.
    core->list_done();
}
void PulseSound::Core::on_server_one(pa_context* c, const pa_server_info* info, void* u) {
    auto* core = static_cast<Core*>(u);
    if (c == core->ctx && info) core->update_server(*info, true);
}
void PulseSound::Core::on_sink_list(pa_context* c, const pa_sink_info* info, int eol, void* u) {
    auto* core = static_cast<Core*>(u);
    if (c != core->ctx) return;
    // Called once per sink with eol at 0, then once more without info: eol is positive at the end
    // of the list and negative on failure. Both count as the end, so a failed list does not hold
    // up the others. The source and input lists work alike.
    if (eol) return core->list_done();
    if (info) core->update_sink(*info, false);
}
void PulseSound::Core::on_sink_one(pa_context* c, const pa_sink_info* info, int eol, void* u) {
    auto* core = static_cast<Core*>(u);
    // The closing call is ignored here, as no count is kept for single readings. If the sink
    // vanished before the answer, only that call comes and the model stays as it is.
    if (c == core->ctx && !eol && info) core->update_sink(*info, true);
}
void PulseSound::Core::on_source_list(pa_context* c, const pa_source_info* info, int eol, void* u) {
    auto* core = static_cast<Core*>(u);
    if (c != core->ctx) return;
    if (eol) return core->list_done();
    if (info) core->update_source(*info, false);
}
void PulseSound::Core::on_source_one(pa_context* c, const pa_source_info* info, int eol, void* u) {
    auto* core = static_cast<Core*>(u);
    if (c == core->ctx && !eol && info) core->update_source(*info, true);
}
void PulseSound::Core::on_input_list(pa_context* c, const pa_sink_input_info* info, int eol, void* u) {
    auto* core = static_cast<Core*>(u);
    if (c != core->ctx) return;
    if (eol) return core->list_done();
    if (info) core->update_input(*info, false);
}
void PulseSound::Core::on_input_one(pa_context* c, const pa_sink_input_info* info, int eol, void* u) {
    auto* core = static_cast<Core*>(u);
    if (c == core->ctx && !eol && info) core->update_input(*info, true);
}

// An event carries only a kind and an index. Removals are therefore applied to the model directly,
// while new and changed objects are asked for again and reach the model through the matching
// `*_one` callback.
void PulseSound::Core::on_subscribe(pa_context* c, pa_subscription_event_type_t t, std::uint32_t idx, void* u) {
    auto* core = static_cast<Core*>(u);
    if (c != core->ctx) return;
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    pa_operation* op = nullptr;
    switch (facility) {
        case PA_SUBSCRIPTION_EVENT_SINK:
            if (removed) {
                {
                    std::lock_guard lk(core->mu);
                    // A sink the model never held changes nothing, so no one is told.
                    if (!core->sinks.erase(idx)) return;
                }
                core->notify({kAudioHardwarePropertyDevices});
            } else {
                op = pa_context_get_sink_info_by_index(c, idx, &Core::on_sink_one, core);
            }
            break;
        case PA_SUBSCRIPTION_EVENT_SOURCE:
            if (removed) {
                bool listed = false;
                {
                    std::lock_guard lk(core->mu);
                    auto it = core->sources.find(idx);
                    if (it == core->sources.end()) return;
                    // Read before the erase, which ends the life of the entry.
                    listed = !it->second.monitor;
                    core->sources.erase(it);
                }
                if (listed) core->notify({kAudioHardwarePropertyDevices});
            } else {
                op = pa_context_get_source_info_by_index(c, idx, &Core::on_source_one, core);
            }
            break;
        case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
            if (removed) {
                {
                    std::lock_guard lk(core->mu);
                    core->inputs.erase(idx);
                }
                // An engine may have been hearing the stream that just ended, so the engines are
                // matched against the inputs again.
                core->resync_engines();
            } else {
                op = pa_context_get_sink_input_info(c, idx, &Core::on_input_one, core);
            }
            break;
        case PA_SUBSCRIPTION_EVENT_SERVER:
            // Covers a change of the default devices; the index means nothing for this event.
            op = pa_context_get_server_info(c, &Core::on_server_one, core);
            break;
        default:
            break;
    }
    if (op) pa_operation_unref(op);
}

// ---------------------------------------------------------------------------------

std::shared_ptr<PulseSound> PulseSound::open(PulseOptions options) {
    auto core = std::make_shared<Core>();
    if (!options.clock) options.clock = system_clock();
    core->opt = std::move(options);
    core->loop = pa_threaded_mainloop_new();
    pa_threaded_mainloop_set_name(core->loop, "pulse-loop");
    // A loop that fails to start still gives the caller an object, not null: it reports itself as
    // not connected and holds the reason. The time of the attempt is noted for ensure_connected.
    if (pa_threaded_mainloop_start(core->loop) < 0) {
        std::lock_guard lk(core->mu);
        core->error = "could not start the sound server's main loop";
        core->last_attempt = core->opt.clock->now();
        return std::shared_ptr<PulseSound>(new PulseSound(core));
    }
    {
        LoopLock lock(core->loop);
        // The loop has to be running by now, as connect_locked waits for callbacks that its thread
        // delivers. A failed connection does not stop the object from being returned either.
        core->connect_locked();
    }
    return std::shared_ptr<PulseSound>(new PulseSound(core));
}

PulseSound::PulseSound(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// The loop stops here; it is freed with the last owner of the state (a stream that
// outlives the machine only takes its lock).
PulseSound::~PulseSound() { core_->shutdown(); }

bool PulseSound::connected() const { return core_->ready.load(); }

std::optional<std::string> PulseSound::connect_error() const {
    std::lock_guard lk(core_->mu);
    if (core_->ready.load()) return std::nullopt;
    // The fallback serves when no reason has been recorded yet.
    return core_->error.value_or("not connected");
}

std::string PulseSound::server_description() const {
    std::lock_guard lk(core_->mu);
    return core_->server_name;
}

// ---- Devices and their defaults ----------------------------------------------------------------

OSStatus PulseSound::default_output_device(AudioObjectID& device) {
    // Comes before mu is taken, here and in the queries below: connecting waits for callbacks that
    // lock mu, and would hold them up if this thread had it.
    core_->ensure_connected();
    std::lock_guard lk(core_->mu);
    device = core_->default_sink_id();
    // Having no default device is not an error; the caller has to look at the id.
    return kAudioNoError;
}

OSStatus PulseSound::default_input_device(AudioObjectID& device) {
    core_->ensure_connected();
    std::lock_guard lk(core_->mu);
    device = core_->default_source_id();
    return kAudioNoError;
}

// Looks through sinks, sources and then aggregates, and leaves `uid` untouched when none matches.
// A sink named "x" gives "pulse-sink:x". Monitors are answered too, unlike in device_name.
OSStatus PulseSound::device_uid(AudioObjectID device, std::optional<std::string>& uid) {
    {
        std::lock_guard lk(core_->mu);
        if (const auto* s = core_->sink_by_id(device)) {
            uid = "pulse-sink:" + s->name;
            return kAudioNoError;
        }
        if (const auto* s = core_->source_by_id(device)) {
            uid = "pulse-source:" + s->name;
            return kAudioNoError;
        }
    }
    // Taken only after mu is released. A callback holds this lock while it waits for mu, so taking
    // the two the other way round could block both threads for good.
    LoopLock lock(core_->loop);
    auto a = core_->aggregates.find(device);
    if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
    uid = a->second.description.uid;
    return kAudioNoError;
}

OSStatus PulseSound::add_property_listener(std::uint32_t property, PropertyListener listener, ListenerToken& token) {
    std::lock_guard lk(core_->mu);
    token = core_->next_token++;
    core_->listeners[token] = Core::Listener{property, std::make_shared<PropertyListener>(std::move(listener))};
    return kAudioNoError;
}

OSStatus PulseSound::remove_property_listener(std::uint32_t property, ListenerToken token) {
    std::lock_guard lk(core_->mu);
    auto it = core_->listeners.find(token);
    // The token alone is not enough: it must have been handed out for this property, or the
    // listener stays.
    if (it == core_->listeners.end() || it->second.property != property) return kAudioHardwareBadObjectError;
    core_->listeners.erase(it);
    return kAudioNoError;
}

// Sinks come first, then sources, each in the order of the server's index. Without a server the
// result is an empty list, not an error.
Result<std::vector<AudioObjectID>> PulseSound::devices() {
    core_->ensure_connected();
    std::lock_guard lk(core_->mu);
    std::vector<AudioObjectID> out;
    for (const auto& [i, s] : core_->sinks) out.push_back(s.id);
    for (const auto& [i, s] : core_->sources)
        if (!s.monitor) out.push_back(s.id);
    return out;
}

Result<std::string> PulseSound::device_name(AudioObjectID device) {
    std::lock_guard lk(core_->mu);
    if (const auto* s = core_->sink_by_id(device)) return s->description;
    if (const auto* s = core_->source_by_id(device); s && !s->monitor) return s->description;
    return Err(kPulseDeviceGone);
}

// ---- MediaAuthorization ------------------------------------------------------------------------

std::uint64_t PulseSound::authorization_status(MediaType) { return kAuthorizationAuthorized; }

void PulseSound::request_access(MediaType, std::function<void(bool granted)> completion) {
    // Posted rather than called here, so a caller may hold a lock that its completion also takes.
    core_->notifier.post([completion = std::move(completion)] { completion(true); });
}

}  // namespace vantle::platform::pulse
