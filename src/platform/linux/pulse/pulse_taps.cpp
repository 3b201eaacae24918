// Process taps, the aggregate devices behind them and their I/O procedures.
#include <fmt/format.h>
#include <unistd.h>

#include "platform/linux/pulse/pulse_core.h"
#include "platform/linux/pulse/pulse_sound.h"
#include "platform/linux/pulse/pulse_tap_engine.h"
#include "platform/linux/pulse/tap_mix.h"

namespace vantle::platform::pulse {

// Caller holds `mu`, since `pid_objects` is read here. One tap that hears the stream is enough, so
// the answer comes at the first match, and an empty list hears nothing.
bool PulseSound::Core::tap_hears(const std::vector<AudioObjectID>& tap_ids, const Input& in) {
    for (AudioObjectID t : tap_ids) {
        auto it = taps.find(t);
        // An aggregate keeps the ids of taps destroyed after it was made; they are passed over
        // here and hear nothing.
        if (it == taps.end()) continue;
        const auto& d = it->second.description;
        // A process listed takes its descendants with it: a stream a game's new helper
        // opens is the game's from its first sound, not the desktop's until the tap's
        // owner lists the helper.
        bool listed = false;
        for (const std::int32_t pid : in.lineage) {
            // A plain lookup that makes no object: a pid without one cannot match an entry of the
            // description, so it counts as not listed.
            auto obj = pid_objects.find(pid);
            listed = obj != pid_objects.end() &&
                     std::find(d.processes.begin(), d.processes.end(), obj->second) != d.processes.end();
            if (listed) break;
        }
        // Both kinds in one comparison: a MixdownOfProcesses tap hears a stream when it is listed
        // (true == true), the other kind when it is not (false == false). With process 9 in the
        // list, a stream of 9 reaches the first kind only and a stream of 12 the second only.
        if (listed == (d.kind == TapKind::MixdownOfProcesses)) return true;
    }
    return false;
}

// Opens a monitor for each playback stream a running tap hears, and closes those it no
// longer hears or that moved to another sink.
void PulseSound::Core::resync_engines() {
    // Runs with the loop's lock held, as the callers below do. Without a ready connection the
    // monitors stay as they are.
    if (!ctx || !ready.load()) return;
    std::lock_guard lk(mu);  // the process objects are made on the callers' threads
    for (auto& [device, agg] : aggregates) {
        for (auto& [id, engine] : agg.procs) {
            if (!engine->running) continue;
            for (auto it = engine->monitors.begin(); it != engine->monitors.end();) {
                auto in = inputs.find(it->first);
                // A monitor is tied to the sink it was opened on. When input 7 moves from sink 1
                // to sink 2, its monitor is closed here and the second loop opens a new one in the
                // same pass, through sink 2's monitor source.
                const bool keep = !it->second->dead && in != inputs.end() && in->second.sink == it->second->sink &&
                                  tap_hears(agg.taps, in->second);
                if (keep) {
                    it->second->corked = in->second.corked;
                    ++it;
                } else {
                    // Closed before the erase, which frees the Monitor.
                    Engine::close_monitor(*it->second);
                    it = engine->monitors.erase(it);
                }
            }
            for (const auto& [index, in] : inputs) {
                // Monitors that survived the first loop are still in the map, so no playback
                // stream is monitored twice by one engine.
                if (engine->monitors.count(index) || !tap_hears(agg.taps, in)) continue;
                auto sink = sinks.find(in.sink);
                // The stream is left without a monitor for now; a later call tries it again.
                if (sink == sinks.end() || sink->second.monitor_source.empty()) continue;
                // A true result has to mean that the monitor is already in the map under `index`:
                // otherwise operator[] would add a null pointer and the assignment would go
                // through it.
                if (engine->open_monitor(index, in.sink, sink->second.monitor_source))
                    engine->monitors[index]->corked = in.corked;
            }
        }
    }
}

// ---- AudioHardware -----------------------------------------------------------------------------

TapSupport PulseSound::tap_support() const { return TapSupport{true, true, true}; }

// Builds the whole list just to count it. Streams may come or go before the caller asks for the
// list itself, so the two can differ.
OSStatus PulseSound::process_object_list_size(std::uint32_t& bytes) {
    std::vector<AudioObjectID> objects;
    const OSStatus st = process_object_list(objects);
    bytes = static_cast<std::uint32_t>(objects.size() * sizeof(AudioObjectID));
    return st;
}

OSStatus PulseSound::process_object_list(std::vector<AudioObjectID>& objects) {
    core_->ensure_connected();
    std::lock_guard lk(core_->mu);
    objects.clear();
    // This process is listed even when it plays nothing.
    objects.push_back(core_->object_for(static_cast<std::int32_t>(::getpid())));
    for (const auto& [index, in] : core_->inputs)
        if (in.pid) objects.push_back(core_->object_for(*in.pid));
    // A process with several streams gives the same object several times: {5, 9, 9} becomes {5,
    // 9}. std::unique drops only neighbours, hence the sort.
    std::sort(objects.begin(), objects.end());
    objects.erase(std::unique(objects.begin(), objects.end()), objects.end());
    return kAudioNoError;
}

OSStatus PulseSound::process_pid(AudioObjectID process, std::int32_t& pid) {
    std::lock_guard lk(core_->mu);
    auto it = core_->object_pids.find(process);
    if (it == core_->object_pids.end()) return kAudioHardwareBadObjectError;
    pid = it->second;
    return kAudioNoError;
}

// Any process may play on the server at any moment: every pid has its object.
OSStatus PulseSound::translate_pid(std::int32_t pid, AudioObjectID& process) {
    std::lock_guard lk(core_->mu);
    // A pid of zero or less gives the unknown object, still without an error.
    process = pid > 0 ? core_->object_for(pid) : kAudioObjectUnknown;
    return kAudioNoError;
}

std::optional<TapDescription> PulseSound::new_tap_description(TapKind kind, std::vector<AudioObjectID> processes) {
    TapDescription d;
    d.kind = kind;
    d.processes = std::move(processes);
    return d;
}

OSStatus PulseSound::create_process_tap(const TapDescription& description, AudioObjectID& tap) {
    core_->ensure_connected();
    if (!core_->ready.load()) return kAudioHardwareNotRunningError;
    LoopLock lock(core_->loop);
    {
        // Lock order is the loop first, then `mu`, as when resync_engines runs under a caller's
        // loop lock; taking them the other way round could deadlock.
        std::lock_guard lk(core_->mu);
        tap = core_->next_object++;
    }
    // The uid joins this process's pid and the tap's id, as in pulse-tap-4120-17, and is what
    // create_aggregate_device finds the tap by. No resync is needed, as no aggregate refers to the
    // new tap yet.
    core_->taps[tap] = Core::Tap{description, fmt::format("pulse-tap-{}-{}", ::getpid(), tap)};
    return kAudioNoError;
}

OSStatus PulseSound::destroy_process_tap(AudioObjectID tap) {
    LoopLock lock(core_->loop);
    if (!core_->taps.erase(tap)) return kAudioHardwareBadObjectError;
    // After the erase, so that streams only this tap heard lose their monitors.
    core_->resync_engines();
    return kAudioNoError;
}

OSStatus PulseSound::set_tap_description(AudioObjectID tap, const TapDescription& description) {
    LoopLock lock(core_->loop);
    auto it = core_->taps.find(tap);
    if (it == core_->taps.end()) return kAudioHardwareBadObjectError;
    it->second.description = description;
    // Only the difference is applied: a stream heard under both descriptions keeps its monitor and
    // plays on without a gap.
    core_->resync_engines();
    return kAudioNoError;
}

OSStatus PulseSound::tap_uid(AudioObjectID tap, std::optional<std::string>& uid) {
    LoopLock lock(core_->loop);
    auto it = core_->taps.find(tap);
    if (it == core_->taps.end()) return kAudioHardwareBadObjectError;
    uid = it->second.uid;
    return kAudioNoError;
}

OSStatus PulseSound::tap_format(AudioObjectID tap, StreamBasicDescription& format) {
    {
        LoopLock lock(core_->loop);
        // The format is the same for every tap, so the lock is needed only to check that the tap
        // exists.
        if (!core_->taps.count(tap)) return kAudioHardwareBadObjectError;
    }
    format = StreamBasicDescription{};
    format.sample_rate = TapMix::kRate;
    format.format_id = kAudioFormatLinearPCM;
    format.format_flags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    format.channels_per_frame = TapMix::kChannels;
    format.bits_per_channel = 32;
    // Interleaved 32-bit floats: 4 bytes times 2 channels is 8 bytes a frame, and a packet is one
    // frame.
    format.bytes_per_frame = 4 * TapMix::kChannels;
    format.bytes_per_packet = format.bytes_per_frame;
    format.frames_per_packet = 1;
    return kAudioNoError;
}

OSStatus PulseSound::create_aggregate_device(const AggregateDeviceDescription& description, AudioObjectID& device) {
    LoopLock lock(core_->loop);
    Core::Aggregate agg;
    agg.description = description;
    // Uids are turned into ids once, here; a tap made later does not join the aggregate.
    for (const auto& entry : description.taps) {
        bool found = false;
        for (const auto& [id, t] : core_->taps)
            if (t.uid == entry.uid) {
                agg.taps.push_back(id);
                found = true;
            }
        // Fails before a device id is taken or anything is stored, so an unknown uid leaves no
        // half-made device.
        if (!found) return kAudioHardwareBadObjectError;
    }
    {
        std::lock_guard lk(core_->mu);
        device = core_->next_object++;
    }
    core_->aggregates.emplace(device, std::move(agg));
    return kAudioNoError;
}

OSStatus PulseSound::destroy_aggregate_device(AudioObjectID device) {
    LoopLock lock(core_->loop);
    auto a = core_->aggregates.find(device);
    if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
    // Each engine is stopped while the aggregate still owns it; the erase may then free it.
    for (auto& [id, engine] : a->second.procs) engine->stop();
    core_->aggregates.erase(a);
    return kAudioNoError;
}

OSStatus PulseSound::create_io_proc(AudioObjectID device, DeviceIOProc proc, IOProcID& id) {
    LoopLock lock(core_->loop);
    auto a = core_->aggregates.find(device);
    if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
    auto engine = std::make_shared<Core::Engine>();
    // A plain pointer that owns nothing: the engine must not outlive the core.
    engine->core = core_.get();
    engine->device = device;
    engine->proc = std::move(proc);
    id = core_->next_proc++;
    // Stored but not running: resync_engines passes over it until device_start.
    a->second.procs[id] = std::move(engine);
    return kAudioNoError;
}

OSStatus PulseSound::destroy_io_proc(AudioObjectID device, IOProcID id) {
    std::shared_ptr<Core::Engine> gone;  // its procedure is freed after the lock
    {
        LoopLock lock(core_->loop);
        auto a = core_->aggregates.find(device);
        if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
        auto p = a->second.procs.find(id);
        if (p == a->second.procs.end()) return kAudioHardwareBadObjectError;
        p->second->stop();
        // `gone` is declared outside the locked block, so the engine outlives the erase below and
        // is let go only once the loop is unlocked.
        gone = std::move(p->second);
        a->second.procs.erase(p);
    }
    return kAudioNoError;
}

OSStatus PulseSound::device_start(AudioObjectID device, IOProcID id) {
    LoopLock lock(core_->loop);
    Core::Engine* engine = core_->engine_of(device, id);
    if (!engine) return kAudioHardwareBadObjectError;
    if (!core_->ctx || !core_->ready.load()) return kAudioHardwareNotRunningError;
    // Start comes before the resync, which skips engines that are not running and would open no
    // monitors. The call succeeds even when no stream is heard yet.
    engine->start();
    core_->resync_engines();
    return kAudioNoError;
}

OSStatus PulseSound::device_stop(AudioObjectID device, IOProcID id) {
    // Cycles run under the loop's lock: once it is held, none is under way.
    LoopLock lock(core_->loop);
    Core::Engine* engine = core_->engine_of(device, id);
    if (!engine) return kAudioHardwareBadObjectError;
    // The engine stays in the aggregate, so its id remains valid until destroy_io_proc or the end
    // of the device.
    engine->stop();
    return kAudioNoError;
}

}  // namespace vantle::platform::pulse
