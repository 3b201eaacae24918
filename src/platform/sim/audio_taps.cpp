// Process taps, the aggregate devices behind them, and their I/O cycles.
#include "platform/sim/audio.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/sim/audio_core.h"

namespace vantle::platform::sim {

namespace {

using json::Json;
using MonoTime = Clock::MonoTime;
using audio_detail::Serial;
using audio_detail::Voice;
using audio_detail::kOutputRate;
using audio_detail::kOutputChannels;
using audio_detail::block_frames;
using audio_detail::sample_time;
using audio_detail::block_due;
using audio_detail::sample_bytes;
using audio_detail::store_sample;
using audio_detail::mix;

StreamBasicDescription tap_asbd(std::uint32_t rate, std::uint16_t channels, const std::string& layout) {
    StreamBasicDescription d;
    d.sample_rate = rate;
    d.channels_per_frame = channels;
    d.frames_per_packet = 1;
    if (layout == "aac") {
        d.format_id = four_char_code("aac ");
        d.frames_per_packet = 1024;
        return d;
    }
    d.format_id = kAudioFormatLinearPCM;
    std::uint32_t bytes = 4;
    if (layout == "i16") {
        bytes = 2;
        d.format_flags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    } else if (layout == "i32") {
        d.format_flags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    } else {
        d.format_flags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
        if (layout == "f32_planar") d.format_flags |= kAudioFormatFlagIsNonInterleaved;
    }
    d.bits_per_channel = bytes * 8;
    d.bytes_per_frame = (d.format_flags & kAudioFormatFlagIsNonInterleaved) ? bytes : bytes * channels;
    d.bytes_per_packet = d.bytes_per_frame;
    return d;
}


}  // namespace

void SimAudio::Core::schedule_cycle(AudioObjectID device, IOProcID id, std::shared_ptr<Proc> proc, std::uint64_t gen,
                                    std::uint32_t rate, MonoTime due) {
    std::weak_ptr<Core> wc = weak_from_this();
    std::weak_ptr<Proc> wp = proc;
    clock->schedule(due, [wc, wp, device, id, gen, rate]() -> LatchRef {
        auto core = wc.lock();
        auto p = wp.lock();
        if (!core || !p) return nullptr;
        return core->fire_cycle(device, id, p, gen, rate);
    });
}

LatchRef SimAudio::Core::fire_cycle(AudioObjectID device, IOProcID id, const std::shared_ptr<Proc>& p, std::uint64_t gen,
                                    std::uint32_t rate) {
    std::vector<std::vector<std::uint8_t>> buffers;
    std::vector<std::uint32_t> channels_of;
    std::shared_ptr<SimQueue> queue;
    AudioTimeStamp captured;
    {
        std::lock_guard lk(mu);
        if (closing || !p->running || p->generation != gen) return nullptr;
        auto a = aggregates.find(device);
        if (a == aggregates.end()) return nullptr;
        const std::uint32_t frames = block_frames(rate);
        const std::uint64_t first = p->blocks * frames;
        ++p->blocks;
        schedule_cycle(device, id, p, gen, rate, block_due(p->origin, p->blocks + 1, frames, rate));
        if (tap_stalled(a->second) || a->second.taps.empty()) return nullptr;
        auto t = taps.find(a->second.taps.front());
        if (t == taps.end() || t->second.layout == "aac") return nullptr;
        std::vector<Voice> voices;
        for (AudioObjectID tap_id : a->second.taps) {
            auto tt = taps.find(tap_id);
            if (tt == taps.end()) continue;
            auto v = voices_of(tt->second.description);
            voices.insert(voices.end(), v.begin(), v.end());
        }
        const auto values = mix(voices, first, frames, rate, p->origin);
        const auto& layout = t->second.layout;
        const std::uint32_t ch = t->second.format.channels_per_frame;
        const SampleFormat sf = layout == "i16"   ? SampleFormat::I16
                                : layout == "i32" ? SampleFormat::I32
                                                  : SampleFormat::F32;
        const std::size_t sb = sample_bytes(sf);
        if (layout == "f32_planar") {
            for (std::uint32_t c = 0; c < ch; ++c) {
                std::vector<std::uint8_t> b(frames * sb);
                for (std::uint32_t i = 0; i < frames; ++i) store_sample(sf, values[i], b.data() + i * sb);
                buffers.push_back(std::move(b));
                channels_of.push_back(1);
            }
        } else {
            std::vector<std::uint8_t> b(static_cast<std::size_t>(frames) * ch * sb);
            for (std::uint32_t i = 0; i < frames; ++i)
                for (std::uint32_t c = 0; c < ch; ++c)
                    store_sample(sf, values[i], b.data() + (static_cast<std::size_t>(i) * ch + c) * sb);
            buffers.push_back(std::move(b));
            channels_of.push_back(ch);
        }
        ++tap_cycles;
        queue = a->second.serial.queue;
        captured.host_time = sample_time(p->origin, first, rate);
    }
    std::weak_ptr<Core> wc = weak_from_this();
    return queue->post([wc, p, gen, captured, buffers = std::move(buffers), channels_of = std::move(channels_of)] {
        auto core = wc.lock();
        if (!core) return;
        DeviceIOProc fn;
        {
            std::lock_guard lk(core->mu);
            if (!p->running || p->generation != gen) return;
            fn = p->proc;
        }
        std::vector<AudioBuffer> list;
        for (std::size_t i = 0; i < buffers.size(); ++i)
            list.push_back(AudioBuffer{channels_of[i], static_cast<std::uint32_t>(buffers[i].size()),
                                       buffers[i].data()});
        const AudioBufferList input{std::span<const AudioBuffer>(list)};
        fn(&input, captured);
    });
}

void SimAudio::stall_taps(std::optional<std::string> tap_name, bool stalled) {
    std::lock_guard lk(core_->mu);
    if (!tap_name) {
        core_->all_taps_stalled = stalled;
        if (!stalled) core_->stalled_tap_names.clear();
        return;
    }
    if (stalled)
        core_->stalled_tap_names.insert(*tap_name);
    else
        core_->stalled_tap_names.erase(*tap_name);
}

// ---------------------------------------------------------------------------------
// AudioHardware.

TapSupport SimAudio::tap_support() const {
    std::lock_guard lk(core_->mu);
    return core_->support;
}

OSStatus SimAudio::process_object_list_size(std::uint32_t& bytes) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "process_object_list_size"); st != kAudioNoError) return st;
    bytes = static_cast<std::uint32_t>(core_->playing().size() * sizeof(AudioObjectID));
    return kAudioNoError;
}

OSStatus SimAudio::process_object_list(std::vector<AudioObjectID>& objects) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "process_object_list"); st != kAudioNoError) return st;
    objects.clear();
    for (const auto& [pid, specs] : core_->playing()) objects.push_back(core_->object_for(pid));
    std::sort(objects.begin(), objects.end());
    return kAudioNoError;
}

OSStatus SimAudio::process_pid(AudioObjectID process, std::int32_t& pid) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "process_pid", Json{{"object", process}}); st != kAudioNoError) return st;
    auto it = core_->pid_of_object.find(process);
    if (it == core_->pid_of_object.end()) return kAudioHardwareBadObjectError;
    pid = static_cast<std::int32_t>(it->second);
    return kAudioNoError;
}

// As the system does, a process that plays no sound has no object.
OSStatus SimAudio::translate_pid(std::int32_t pid, AudioObjectID& process) {
    std::lock_guard lk(core_->mu);
    const auto playing = core_->playing();
    process = pid > 0 && playing.count(static_cast<std::uint32_t>(pid)) ? core_->object_for(static_cast<std::uint32_t>(pid))
                                                                       : kAudioObjectUnknown;
    return kAudioNoError;
}

std::optional<TapDescription> SimAudio::new_tap_description(TapKind kind, std::vector<AudioObjectID> processes) {
    std::unique_lock lk(core_->mu);
    if (core_->enter(lk, "new_tap_description") != kAudioNoError || !core_->support.description_class)
        return std::nullopt;
    TapDescription d;
    d.kind = kind;
    d.processes = std::move(processes);
    return d;
}

OSStatus SimAudio::create_process_tap(const TapDescription& description, AudioObjectID& tap) {
    std::unique_lock lk(core_->mu);
    Json detail{{"name", description.name},
                {"global", description.kind == TapKind::GlobalExcludingProcesses},
                {"processes", description.processes},
                {"private", description.is_private},
                {"mute_behavior", description.mute_behavior}};
    if (OSStatus st = core_->enter(lk, "create_process_tap", std::move(detail)); st != kAudioNoError) return st;
    if (!core_->support.create_function) return kAudioHardwareIllegalOperationError;
    const auto source = core_->format_source(description);
    const std::uint32_t rate = source ? source->rate : kOutputRate;
    const std::uint16_t ch = source ? source->channels : kOutputChannels;
    const std::string layout = source ? source->layout : "f32";
    tap = core_->next_object++;
    core_->taps[tap] = Core::Tap{description, fmt::format("sim-tap-{}", tap), tap_asbd(rate, ch, layout), layout};
    return kAudioNoError;
}

OSStatus SimAudio::destroy_process_tap(AudioObjectID tap) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "destroy_process_tap", Json{{"tap", tap}}); st != kAudioNoError) return st;
    return core_->taps.erase(tap) ? kAudioNoError : kAudioHardwareBadObjectError;
}

OSStatus SimAudio::set_tap_description(AudioObjectID tap, const TapDescription& description) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "set_tap_description", Json{{"tap", tap}, {"processes", description.processes}});
        st != kAudioNoError)
        return st;
    auto it = core_->taps.find(tap);
    if (it == core_->taps.end()) return kAudioHardwareBadObjectError;
    it->second.description = description;
    return kAudioNoError;
}

OSStatus SimAudio::tap_uid(AudioObjectID tap, std::optional<std::string>& uid) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "tap_uid", Json{{"tap", tap}}); st != kAudioNoError) return st;
    auto it = core_->taps.find(tap);
    if (it == core_->taps.end()) return kAudioHardwareBadObjectError;
    uid = it->second.uid;
    return kAudioNoError;
}

OSStatus SimAudio::tap_format(AudioObjectID tap, StreamBasicDescription& format) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "tap_format", Json{{"tap", tap}}); st != kAudioNoError) return st;
    auto it = core_->taps.find(tap);
    if (it == core_->taps.end()) return kAudioHardwareBadObjectError;
    format = it->second.format;
    return kAudioNoError;
}

OSStatus SimAudio::create_aggregate_device(const AggregateDeviceDescription& d, AudioObjectID& device) {
    std::unique_lock lk(core_->mu);
    Json taps_j = Json::array();
    for (const auto& t : d.taps) taps_j.push_back(Json{{"uid", t.uid}, {"drift", t.drift_compensation}});
    Json detail{{"name", d.name},       {"uid", d.uid},
                {"master", d.master_uid}, {"private", d.is_private},
                {"stacked", d.stacked},  {"tapautostart", d.tap_auto_start},
                {"subdevices", d.sub_device_uids}, {"taps", taps_j}};
    if (OSStatus st = core_->enter(lk, "create_aggregate_device", std::move(detail)); st != kAudioNoError) return st;
    Core::Aggregate a;
    a.description = d;
    for (const auto& entry : d.taps) {
        bool found = false;
        for (const auto& [id, t] : core_->taps) {
            if (t.uid != entry.uid) continue;
            a.taps.push_back(id);
            found = true;
        }
        if (!found) return kAudioHardwareBadObjectError;
    }
    device = core_->next_object++;
    a.serial = Serial::make(fmt::format("sim.coreaudio.io.{}", device));
    core_->aggregates.emplace(device, std::move(a));
    return kAudioNoError;
}

OSStatus SimAudio::destroy_aggregate_device(AudioObjectID device) {
    Serial serial;  // its thread ends here, outside the lock
    {
        std::unique_lock lk(core_->mu);
        if (OSStatus st = core_->enter(lk, "destroy_aggregate_device", Json{{"device", device}}); st != kAudioNoError)
            return st;
        auto a = core_->aggregates.find(device);
        if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
        for (auto& [id, p] : a->second.procs) p->running = false;
        serial = a->second.serial;
        core_->aggregates.erase(a);
    }
    serial.drain();
    return kAudioNoError;
}

OSStatus SimAudio::create_io_proc(AudioObjectID device, DeviceIOProc proc, IOProcID& id) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "create_io_proc", Json{{"device", device}}); st != kAudioNoError) return st;
    auto a = core_->aggregates.find(device);
    if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
    id = core_->next_proc++;
    auto p = std::make_shared<Core::Proc>();
    p->proc = std::move(proc);
    a->second.procs[id] = std::move(p);
    return kAudioNoError;
}

OSStatus SimAudio::destroy_io_proc(AudioObjectID device, IOProcID id) {
    Serial serial;
    {
        std::unique_lock lk(core_->mu);
        if (OSStatus st = core_->enter(lk, "destroy_io_proc", Json{{"device", device}}); st != kAudioNoError) return st;
        auto a = core_->aggregates.find(device);
        if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
        auto p = a->second.procs.find(id);
        if (p == a->second.procs.end()) return kAudioHardwareBadObjectError;
        p->second->running = false;
        a->second.procs.erase(p);
        serial = a->second.serial;
    }
    // A cycle under way finishes before the procedure is gone.
    serial.drain();
    return kAudioNoError;
}

OSStatus SimAudio::device_start(AudioObjectID device, IOProcID id) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "device_start", Json{{"device", device}}); st != kAudioNoError) return st;
    auto a = core_->aggregates.find(device);
    if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
    auto it = a->second.procs.find(id);
    if (it == a->second.procs.end()) return kAudioHardwareBadObjectError;
    auto p = it->second;
    if (p->running) return kAudioNoError;
    std::uint32_t rate = kOutputRate;
    if (!a->second.taps.empty())
        if (auto t = core_->taps.find(a->second.taps.front()); t != core_->taps.end())
            rate = static_cast<std::uint32_t>(t->second.format.sample_rate);
    p->running = true;
    ++p->generation;
    p->blocks = 0;
    p->origin = core_->clock->now();
    core_->schedule_cycle(device, id, p, p->generation, rate, block_due(p->origin, 1, block_frames(rate), rate));
    return kAudioNoError;
}

OSStatus SimAudio::device_stop(AudioObjectID device, IOProcID id) {
    Serial serial;
    {
        std::unique_lock lk(core_->mu);
        if (OSStatus st = core_->enter(lk, "device_stop", Json{{"device", device}}); st != kAudioNoError) return st;
        auto a = core_->aggregates.find(device);
        if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
        auto it = a->second.procs.find(id);
        if (it == a->second.procs.end()) return kAudioHardwareBadObjectError;
        it->second->running = false;
        serial = a->second.serial;
    }
    serial.drain();
    return kAudioNoError;
}

}  // namespace vantle::platform::sim
