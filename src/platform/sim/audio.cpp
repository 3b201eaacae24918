/*
 * Simulates a machine's sound hardware and its audio permission. One set of methods scripts the
 * machine (tones, gaps in them, faults, hangs, the permission answer), and another answers the
 * calls a program would make of a real audio system. Both work on a single Core, shared by pointer
 * and guarded by its mutex. The answering calls first pass through the Core's enter under their
 * own name, and those that can report a status stop there when it is not kAudioNoError.
 */
#include "platform/sim/audio.h"

#include <fmt/format.h>

#include "platform/sim/audio_core.h"

namespace vantle::platform::sim {

namespace {

using json::Json;
using MonoTime = Clock::MonoTime;

}  // namespace

// ---------------------------------------------------------------------------------

std::shared_ptr<SimAudio> SimAudio::create(std::shared_ptr<ProcessTable> processes, std::shared_ptr<SystemInfo> system,
                                           std::shared_ptr<SimClock> clock) {
    auto core = std::make_shared<Core>();
    core->processes = std::move(processes);
    core->system = std::move(system);
    core->clock = std::move(clock);
    core->notify_queue = std::make_shared<SimQueue>("sim.coreaudio.notify");
    // Every machine starts with its speakers as the default output.
    core->outputs.push_back(Core::Output{OutputSpec{}, kOutputDevice, {}});
    // Names the device pushed just above, so the default output exists from the start.
    core->default_out = kOutputDevice;
    return std::shared_ptr<SimAudio>(new SimAudio(core));
}

SimAudio::SimAudio(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// The flag is set under the mutex so that a thread about to wait on hang_cv cannot miss it. The
// Core is held by shared_ptr and may outlive this object.
SimAudio::~SimAudio() {
    {
        std::lock_guard lk(core_->mu);
        core_->closing = true;
    }
    core_->hang_cv.notify_all();
}

void SimAudio::add_defaults() {
    add_microphone(MicSpec{});
    ToneSpec desktop;
    desktop.tone_hz = 330.0;
    set_desktop_tone(desktop);
}

// Turns the tone's holes, given as offset and length in milliseconds, into absolute times. All are
// counted from one reading of the clock, so their spacing is kept: a hole of 500 and 200 runs from
// now + 500 ms to now + 700 ms.
void SimAudio::add_process_tone(ToneSpec spec) {
    std::lock_guard lk(core_->mu);
    const auto now = core_->clock->now();
    for (const auto& [at, ms] : spec.holes) {
        Core::Hole h;
        h.process = spec.process;
        h.pid = spec.pid;
        h.from = now + std::chrono::milliseconds(at);
        h.to = h.from + std::chrono::milliseconds(ms);
        core_->holes.push_back(std::move(h));
    }
    core_->tones.push_back(std::move(spec));
    core_->heard_at.reset();
}

// Takes away the tones alone; holes already recorded and the desktop tone stay.
void SimAudio::clear_process_tones() {
    std::lock_guard lk(core_->mu);
    core_->tones.clear();
    core_->heard_at.reset();
}

// An empty spec leaves the desktop without a tone.
void SimAudio::set_desktop_tone(std::optional<ToneSpec> spec) {
    std::lock_guard lk(core_->mu);
    core_->desktop = std::move(spec);
}

void SimAudio::add_hole(const std::string& process, std::optional<std::uint32_t> pid,
                        std::chrono::milliseconds length) {
    std::lock_guard lk(core_->mu);
    Core::Hole h;
    // A pid takes precedence: the name is then not stored, so the hole is tied to that one process
    // and not to others of the same name.
    if (pid)
        h.pid = pid;
    else
        h.process = process;
    h.from = core_->clock->now();
    h.to = h.from + length;
    core_->holes.push_back(std::move(h));
}

// Setting kAudioNoError removes the entry, so the map holds only real errors. One status is kept
// per operation, and a later one replaces it.
void SimAudio::set_fault(const std::string& op, OSStatus status) {
    std::lock_guard lk(core_->mu);
    if (status == kAudioNoError)
        core_->faults.erase(op);
    else
        core_->faults[op] = status;
}

void SimAudio::set_hang(const std::string& op, bool hangs) {
    {
        std::lock_guard lk(core_->mu);
        if (hangs)
            core_->hangs.insert(op);
        else
            core_->hangs.erase(op);
    }
    // Waiters are woken after the lock is released, so that they can take the mutex at once and
    // look at the changed set.
    core_->hang_cv.notify_all();
}

void SimAudio::set_taps_supported(bool supported) {
    std::lock_guard lk(core_->mu);
    core_->support = TapSupport{supported, supported, supported};
}

void SimAudio::set_permission(std::uint64_t status) {
    std::lock_guard lk(core_->mu);
    core_->permission = status;
}

void SimAudio::set_permission_answer(std::string answer) {
    std::lock_guard lk(core_->mu);
    core_->answer = std::move(answer);
}

SimAudio::Stats SimAudio::stats() const {
    std::lock_guard lk(core_->mu);
    Stats s;
    s.taps = core_->taps.size();
    s.aggregate_devices = core_->aggregates.size();
    for (const auto& [id, a] : core_->aggregates)
        for (const auto& [pid, p] : a.procs) s.running_io_procs += p->running ? 1 : 0;
    // Streams are held weakly, so one already destroyed fails to lock and is not counted.
    for (const auto& [id, w] : core_->streams)
        if (auto st = w.lock(); st && st->kind == Core::StreamKind::Input && st->playing && !st->dropped && !st->ended)
            ++s.input_streams;
    s.listeners = core_->listeners.size();
    s.tap_cycles = core_->tap_cycles;
    s.mic_blocks = core_->mic_blocks;
    return s;
}

std::vector<json::Json> SimAudio::call_log() const {
    std::lock_guard lk(core_->mu);
    return {core_->calls.begin(), core_->calls.end()};
}

std::vector<TapDescription> SimAudio::taps() const {
    std::lock_guard lk(core_->mu);
    std::vector<TapDescription> out;
    for (const auto& [id, t] : core_->taps) out.push_back(t.description);
    return out;
}

// Only the parts a scenario names are changed. Microphones and outputs replace the present ones,
// while process tones and faults add to what is there. The setters lock the mutex themselves, so
// none is held here and another thread can see a scenario half applied.
void SimAudio::apply(AudioScenario s) {
    if (s.microphones) {
        clear_microphones();
        for (auto& m : *s.microphones) add_microphone(std::move(m));
    }
    for (auto& t : s.process_tones) add_process_tone(std::move(t));
    if (s.desktop) set_desktop_tone(*s.desktop);
    if (s.taps_supported) set_taps_supported(*s.taps_supported);
    for (const auto& [op, st] : s.faults) set_fault(op, st);
    if (s.permission) set_permission(*s.permission);
    if (s.answer) set_permission_answer(*s.answer);
    if (s.outputs) {
        clear_outputs();
        for (auto& o : *s.outputs) add_output(std::move(o));
        // Comes after the new outputs are added, since it may name one of them; without a list of
        // outputs it is not looked at.
        if (s.default_output) set_default_output(*s.default_output);
    }
}

// ---------------------------------------------------------------------------------
// Devices and listeners.

OSStatus SimAudio::device_uid(AudioObjectID device, std::optional<std::string>& uid) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "device_uid", Json{{"device", device}}); st != kAudioNoError) return st;
    // Checked before the other outputs because this device has a fixed uid; the others get one
    // made from their number, such as "sim-output-7" for device 7.
    if (device == kOutputDevice) {
        uid = kOutputUid;
        return kAudioNoError;
    }
    if (core_->output_by_id(device)) {
        uid = fmt::format("sim-output-{}", device);
        return kAudioNoError;
    }
    // Whether the microphone is plugged in does not matter here, unlike in device_name.
    if (core_->mic_by_id(device)) {
        uid = fmt::format("sim-mic-{}", device);
        return kAudioNoError;
    }
    auto a = core_->aggregates.find(device);
    if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
    uid = a->second.description.uid;
    return kAudioNoError;
}

OSStatus SimAudio::add_property_listener(std::uint32_t property, PropertyListener listener, ListenerToken& token) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "add_property_listener", Json{{"property", property}}); st != kAudioNoError)
        return st;
    // Tokens count upwards and are not handed out again after a removal, so a stale token cannot
    // remove a newer listener.
    token = core_->next_token++;
    core_->listeners[token] = Core::Listener{property, std::make_shared<PropertyListener>(std::move(listener))};
    return kAudioNoError;
}

OSStatus SimAudio::remove_property_listener(std::uint32_t property, ListenerToken token) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "remove_property_listener", Json{{"property", property}}); st != kAudioNoError)
        return st;
    auto it = core_->listeners.find(token);
    // The token must have been registered for this same property; otherwise the listener stays in
    // place.
    if (it == core_->listeners.end() || it->second.property != property) return kAudioHardwareBadObjectError;
    core_->listeners.erase(it);
    return kAudioNoError;
}

Result<std::vector<AudioObjectID>> SimAudio::devices() {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "devices"); st != kAudioNoError) return core_->layer_error("devices", st);
    std::vector<AudioObjectID> out;
    for (const auto& o : core_->outputs) out.push_back(o.id);
    // An unplugged microphone keeps its entry and number but is not listed.
    for (const auto& m : core_->mics)
        if (m.spec.plugged) out.push_back(m.id);
    return out;
}

Result<std::string> SimAudio::device_name(AudioObjectID device) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "device_name", Json{{"device", device}}); st != kAudioNoError)
        return core_->layer_error("device_name", st);
    if (Core::Output* o = core_->output_by_id(device)) return o->spec.name;
    Core::Mic* m = core_->mic_by_id(device);
    // An unknown number and an unplugged microphone give the same error. Aggregate devices are not
    // searched, so they end here too.
    if (!m || !m->spec.plugged) return Err(kDeviceGone);
    return m->spec.name;
}

// ---------------------------------------------------------------------------------
// MediaAuthorization.

std::uint64_t SimAudio::authorization_status(MediaType type) {
    std::unique_lock lk(core_->mu);
    (void)core_->enter(lk, "authorization_status", Json{{"audio", type == MediaType::Audio}});
    // The camera's permission is not simulated here: always granted.
    return type == MediaType::Audio ? core_->permission : kAuthorizationAuthorized;
}

void SimAudio::request_access(MediaType type, std::function<void(bool granted)> completion) {
    std::unique_lock lk(core_->mu);
    (void)core_->enter(lk, "request_access", Json{{"audio", type == MediaType::Audio}});
    if (type != MediaType::Audio) {
        // Posted to the queue because the mutex is still held here: a completion run directly
        // would block if it called back into this object.
        core_->notify_queue->post([completion] { completion(true); });
        return;
    }
    // The scripted answer counts only while the permission is undetermined. With "none" the
    // completion is not called and the permission stays undetermined, so a later request can still
    // be answered. "grant" authorizes, and any other text denies.
    if (core_->permission == kAuthorizationNotDetermined) {
        if (core_->answer == "none") return;
        core_->permission = core_->answer == "grant" ? kAuthorizationAuthorized : kAuthorizationDenied;
    }
    // Also covers a permission decided earlier: every status except authorized reports false.
    const bool granted = core_->permission == kAuthorizationAuthorized;
    core_->notify_queue->post([completion, granted] { completion(granted); });
}

}  // namespace vantle::platform::sim
