/*
 * Captures the sound of a game and of the rest of the machine through Core Audio process taps. A
 * worker thread builds the taps, reports the outcome through a link its starter waits on, then
 * checks them about once a second until told to stop. Each tap sits in a private aggregate device
 * whose callback converts buffers to 16-bit samples and pushes them to a track. Callback and
 * monitor share a state block of atomics, from which the monitor detects a tap that stopped
 * delivering. The monitor also follows the game's changing processes, and asks for a reopen when a
 * tap stalls or an update fails.
 */
#include "audio/taps.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "audio/mic_input.h"
#include "core/log.h"
#include "platform/user_texts.h"

namespace vantle::audio {

namespace {

using platform::AudioObjectID;
using platform::OSStatus;
using MonoTime = platform::Clock::MonoTime;

constexpr std::uint64_t kStallAfterMs = 4999;  // an age above this is a stall
// Caps the climb through parent processes, so that a loop in the process table cannot hold it
// forever.
constexpr std::size_t kMaxWalk = 64;
// The thread wakes in short steps but does the monitoring work only when a full second has passed
// on the platform's clock.
constexpr auto kMonitorStep = std::chrono::milliseconds(100);
constexpr auto kMonitorEvery = std::chrono::seconds(1);

// Makes each aggregate device's uid distinct within this process; the process id in the uid
// separates it from other processes.
std::atomic<std::uint64_t> g_tap_counter{1};

std::string rate_text(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    // A whole number gets a decimal part, so 48000 prints as 48000.0. The letters e, E and n catch
    // exponents, nan and inf, which must stay as they are.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

void sort_unique(std::vector<AudioObjectID>& v) {
    // Sorted lists without duplicates can be compared with ==, which is how the monitor tells
    // whether the set of processes changed.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Whether walking up from `pid` through its parents reaches `game`.
bool descends_from(const platform::ProcessTable& processes, std::uint32_t pid, std::uint32_t game) {
    std::uint32_t p = pid;
    for (std::size_t examined = 0; examined < kMaxWalk; ++examined) {
        // Tested before the lookup, so the game counts as its own descendant even when the process
        // table no longer has it.
        if (p == game) return true;
        auto info = processes.process(static_cast<pid_t>(p));
        if (!info) return false;
        const auto parent = static_cast<std::uint32_t>(info->parent);
        // Process ids 0 and 1 and a process that is its own parent end the climb: nothing above
        // them can be the game.
        if (info->parent <= 0 || parent == p || parent < 2) return false;
        p = parent;
    }
    return false;
}

std::uint32_t read_u32(const std::uint8_t* p, bool big_endian) {
    std::uint32_t v;
    // memcpy, because the sample pointer need not be aligned. The swap for big-endian data
    // supposes a little-endian host.
    std::memcpy(&v, p, 4);
    return big_endian ? __builtin_bswap32(v) : v;
}

std::uint16_t read_u16(const std::uint8_t* p, bool big_endian) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return big_endian ? __builtin_bswap16(v) : v;
}

// For failed statuses only: the text is dereferenced without a check, and the callers here have
// already ruled out kAudioNoError.
Error os_error(OSStatus status, std::string_view op) { return Err(*format_os_status(status, op)); }

}  // namespace

const char* tap_role_word(TapRole role) { return role == TapRole::Game ? "Game" : "Desktop"; }

std::string asbd_text(const Asbd& f) {
    return fmt::format(
        "Asbd {{ sample_rate: {}, format_id: {}, format_flags: {}, bytes_per_packet: {}, frames_per_packet: {}, "
        "bytes_per_frame: {}, channels_per_frame: {}, bits_per_channel: {}, reserved: {} }}",
        rate_text(f.sample_rate), f.format_id, f.format_flags, f.bytes_per_packet, f.frames_per_packet,
        f.bytes_per_frame, f.channels_per_frame, f.bits_per_channel, f.reserved);
}

// ---------------------------------------------------------------------------------

TapProcessLists tap_process_lists(platform::AudioHardware& hw, const platform::ProcessTable& processes,
                                  std::uint32_t self_pid, std::uint32_t game_pid) {
    TapProcessLists out;
    std::uint32_t bytes = 0;
    // A list that cannot be read gives two empty lists, not an error, so callers see the same as
    // when no process has an audio object.
    if (hw.process_object_list_size(bytes) != platform::kAudioNoError) return out;
    std::vector<AudioObjectID> objects;
    if (hw.process_object_list(objects) != platform::kAudioNoError) return out;
    for (AudioObjectID obj : objects) {
        std::int32_t pid = 0;
        // One object whose process id cannot be read is passed over without spoiling the rest of
        // the list.
        if (hw.process_pid(obj, pid) != platform::kAudioNoError) continue;
        const auto p = static_cast<std::uint32_t>(pid);
        // The game's processes go on both lists: the game tap records them and the desktop tap
        // leaves them out, so that their sound is not recorded twice. This process is on the
        // exclusion list alone.
        if (game_pid != 0 && pid > 0 && descends_from(processes, p, game_pid)) {
            out.game.push_back(obj);
            out.exclusion.push_back(obj);
        } else if (p == self_pid) {
            out.exclusion.push_back(obj);
        }
    }
    // The game's own process is on its list whether or not it plays now: a stream it
    // opens later (and those of its descendants, where the system counts them with it)
    // is the game's from its first sound.
    if (game_pid != 0) {
        AudioObjectID own = platform::kAudioObjectUnknown;
        if (hw.translate_pid(static_cast<std::int32_t>(game_pid), own) == platform::kAudioNoError &&
            own != platform::kAudioObjectUnknown) {
            // May repeat an object the loop already found; the sorting below removes the double.
            out.game.push_back(own);
            out.exclusion.push_back(own);
        }
    }
    sort_unique(out.game);
    sort_unique(out.exclusion);
    return out;
}

// ---------------------------------------------------------------------------------

std::int16_t tap_f32_to_i16(float x) {
    // NaN passes through clamp unchanged, and converting it to an integer is undefined, so it
    // becomes silence here.
    if (std::isnan(x)) return 0;
    const float c = std::clamp(x, -1.0f, 1.0f);
    // Full scale is 32767 both ways: 1.0 gives 32767, -1.0 gives -32767, and 0.5 gives 16383.5,
    // rounded away from zero to 16384.
    const double v = std::round(static_cast<double>(c) * 32767.0);
    return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}

namespace {

// Converts a usable cycle into `out`, reusing its room; false for one that is not
// usable (`out` then holds anything).
bool convert_tap_cycle(const Asbd& f, std::span<const platform::AudioBuffer> buffers, std::vector<std::int16_t>& out) {
    if (buffers.empty() || f.format_id != platform::kAudioFormatLinearPCM) return false;
    const bool is_float = (f.format_flags & platform::kAudioFormatFlagIsFloat) != 0;
    const bool big = (f.format_flags & platform::kAudioFormatFlagIsBigEndian) != 0;
    const bool planar = (f.format_flags & platform::kAudioFormatFlagIsNonInterleaved) != 0;
    // Accepts 32-bit float and 16- or 32-bit integers; other widths, and 16-bit float, make the
    // cycle unusable.
    if (!(f.bits_per_channel == 32 || (f.bits_per_channel == 16 && !is_float))) return false;
    const std::size_t s = f.bits_per_channel / 8;
    const std::size_t n = std::max<std::uint32_t>(f.channels_per_frame, 1);

    auto sample = [&](const std::uint8_t* p) -> std::int16_t {
        if (s == 2) return static_cast<std::int16_t>(read_u16(p, big));
        const std::uint32_t bits = read_u32(p, big);
        if (is_float) return tap_f32_to_i16(std::bit_cast<float>(bits));
        // Keeps the upper 16 bits with their sign: 0x12345678 becomes 0x1234.
        return static_cast<std::int16_t>(static_cast<std::int32_t>(bits) >> 16);
    };
    // A buffer without data counts as empty, which leads to zero frames below, so the null pointer
    // is never read.
    auto size_of = [](const platform::AudioBuffer& b) -> std::size_t { return b.data ? b.byte_size : 0; };

    if (planar) {
        if (buffers.size() < n) return false;
        // Only the last n buffers are used, one per channel: with three buffers and two channels,
        // the second and third.
        const auto used = buffers.subspan(buffers.size() - n);
        std::size_t frames = SIZE_MAX;
        // The shortest buffer sets the frame count, so no plane is read past its end.
        for (const auto& b : used) frames = std::min(frames, size_of(b) / s);
        if (frames == 0) return false;
        out.resize(frames * n);
        for (std::size_t j = 0; j < frames; ++j)
            for (std::size_t k = 0; k < n; ++k)
                out[j * n + k] = sample(static_cast<const std::uint8_t*>(used[k].data) + j * s);
        return true;
    }
    const auto& b = buffers.back();
    const std::size_t c = std::max<std::uint32_t>(b.channels, 1);
    // A partial frame at the end is dropped. 3840 bytes of stereo 32-bit samples make 3840 / (4 *
    // 2) = 480 frames.
    const std::size_t frames = size_of(b) / (s * c);
    if (frames == 0) return false;
    out.resize(frames * n);
    const auto* base = static_cast<const std::uint8_t*>(b.data);
    for (std::size_t j = 0; j < frames; ++j)
        for (std::size_t k = 0; k < n; ++k) out[j * n + k] = sample(base + (j * c + std::min(k, c - 1)) * s);
    return true;
}

}  // namespace

void convert_tap_buffers(const Asbd& f, std::span<const platform::AudioBuffer> buffers, std::vector<std::int16_t>& out) {
    // Empty output is the sign of an unusable cycle. clear() keeps the vector's capacity for the
    // next one.
    if (!convert_tap_cycle(f, buffers, out)) out.clear();
}

void tap_input_callback(TapCallbackState& state, const platform::AudioBufferList* input,
                        const platform::AudioTimeStamp& input_time) {
    if (!input || !state.target) return;
    const auto now = state.clock->now();
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - state.start).count();
    // At least 1, because the monitor reads 0 as "nothing delivered yet".
    const std::uint64_t at = since < 1 ? 1 : static_cast<std::uint64_t>(since);
    // Stamped before the conversion, so a cycle whose samples turn out unusable still shows that
    // the device is running.
    state.last_delivery.store(at, std::memory_order_relaxed);
    const auto buffers = input->buffers;
    if (state.first_call_layout.load(std::memory_order_relaxed) == 0) {
        const std::uint32_t last_channels = buffers.empty() ? 0 : buffers.back().channels;
        // Packs the layout into one atomic for the monitor to log: two buffers, the last two
        // channels wide, give 65536 + 512 + 2 = 66050. The 65536 keeps the value from being 0,
        // which means not yet recorded.
        state.first_call_layout.store(65536 + static_cast<std::uint32_t>(buffers.size()) * 256 + last_channels,
                                      std::memory_order_relaxed);
    }
    convert_tap_buffers(state.format, buffers, state.samples);
    if (state.samples.empty()) return;
    audio_track_push_block(*state.target, state.samples, state.times.chunk_ms(state.start, input_time, now));
}

// ---------------------------------------------------------------------------------

void set_track_format(AudioTracks& tracks, LockedTrack& track, std::uint32_t rate, std::uint16_t channels) {
    // Declared before the lock so that it is destroyed after it; the other way round, the old
    // chunks would be freed while the track is locked.
    std::vector<AudioChunk> dropped;  // freed after the lock
    auto t = track.lock();
    dropped = audio_track_set_format(*t, AudioFormat{rate, channels}, tracks.keep_seconds.load());
}

ProcessTap::~ProcessTap() {
    // Undoes the setup in reverse: the callback goes before its device, and the aggregate device
    // before the tap it contains. Each step is guarded, so a tap that was only partly built is
    // taken down as far as it got.
    if (started_ && proc_) (void)hw_->device_stop(device_, *proc_);
    if (proc_) (void)hw_->destroy_io_proc(device_, *proc_);
    if (device_ != platform::kAudioObjectUnknown) (void)hw_->destroy_aggregate_device(device_);
    if (tap_ != platform::kAudioObjectUnknown && hw_->tap_support().destroy_function)
        (void)hw_->destroy_process_tap(tap_);
    state_.reset();
}

Result<std::unique_ptr<ProcessTap>> make_process_tap(const TapEnvironment& env, TapRole role,
                                                     std::vector<AudioObjectID> processes) {
    const auto& p = *env.platform;
    auto hw = p.audio;
    if (!hw || !hw->tap_support().description_class) return Err("no CATapDescription");
    // Read now because the list is moved into the description below, while the log line at the end
    // still needs its size.
    const std::size_t count = processes.size();
    const char* name = role == TapRole::Game ? "Vantle game" : "Vantle desktop";
    // The list has opposite meanings: a game tap records only these processes, a desktop tap
    // everything except them.
    auto desc = hw->new_tap_description(
        role == TapRole::Game ? platform::TapKind::MixdownOfProcesses : platform::TapKind::GlobalExcludingProcesses,
        std::move(processes));
    if (!desc) return Err("CATapDescription init");
    desc->name = name;
    desc->is_private = true;
    desc->mute_behavior = 0;

    // The object exists before the first system call and takes over each handle as it is made, so
    // any early return below lets the destructor release what was created.
    std::unique_ptr<ProcessTap> tap(new ProcessTap(hw, role));
    tap->description_ = *desc;
    if (OSStatus st = hw->create_process_tap(*desc, tap->tap_); st != platform::kAudioNoError) {
        // Reset on failure so that the destructor does not try to destroy a tap that was never
        // made.
        tap->tap_ = platform::kAudioObjectUnknown;
        return os_error(st, "AudioHardwareCreateProcessTap");
    }
    std::optional<std::string> tap_uid;
    if (OSStatus st = hw->tap_uid(tap->tap_, tap_uid); st != platform::kAudioNoError)
        return os_error(st, "read string");
    if (!tap_uid) return Err("empty string property");
    AudioObjectID output = platform::kAudioObjectUnknown;
    if (OSStatus st = hw->default_output_device(output); st != platform::kAudioNoError)
        return os_error(st, "read property");
    if (output == platform::kAudioObjectUnknown) return Err("no default output device");
    std::optional<std::string> output_uid;
    if (OSStatus st = hw->device_uid(output, output_uid); st != platform::kAudioNoError)
        return os_error(st, "read string");
    if (!output_uid) return Err("empty string property");

    platform::AggregateDeviceDescription agg;
    agg.name = name;
    // The prefix, this process's id and the counter, joined by dots.
    agg.uid = fmt::format("{}.tap.{}.{}", kAggregateUidPrefix, p.system ? p.system->self_pid() : 0,
                          g_tap_counter.fetch_add(1));
    agg.master_uid = *output_uid;
    agg.is_private = true;
    agg.stacked = false;
    agg.tap_auto_start = false;
    agg.sub_device_uids = {*output_uid};
    agg.taps = {platform::AggregateTapEntry{*tap_uid, true}};
    if (OSStatus st = hw->create_aggregate_device(agg, tap->device_); st != platform::kAudioNoError) {
        tap->device_ = platform::kAudioObjectUnknown;
        return os_error(st, "AudioHardwareCreateAggregateDevice");
    }

    Asbd format;
    if (OSStatus st = hw->tap_format(tap->tap_, format); st != platform::kAudioNoError)
        return os_error(st, "read the tap's format");
    if (format.format_id != platform::kAudioFormatLinearPCM || format.sample_rate < 8000.0 ||
        format.channels_per_frame == 0)
        return Err(fmt::format("the tap's format is not one Vantle reads: {}", asbd_text(format)));
    const auto rate = static_cast<std::uint32_t>(std::lround(format.sample_rate));
    const auto channels = static_cast<std::uint16_t>(std::min<std::uint32_t>(format.channels_per_frame, 0xFFFF));
    LockedTrack& target = role == TapRole::Game ? env.tracks->game : env.tracks->desktop;
    // Done before the callback is created, so that the first block pushed already meets a track of
    // the right rate and width.
    set_track_format(*env.tracks, target, rate, channels);

    // Owned jointly by the tap and the callback's closure, so it lives until both have let go of
    // it.
    auto state = std::make_shared<TapCallbackState>();
    state->start = env.start;
    state->clock = p.clock;
    state->tracks = env.tracks;
    state->target = &target;
    state->format = format;
    state->times = ChunkTimes(role == TapRole::Game ? "the game tap" : "the desktop tap");
    tap->state_ = state;
    platform::IOProcID proc = 0;
    if (OSStatus st = hw->create_io_proc(
            tap->device_,
            [state](const platform::AudioBufferList* input, const platform::AudioTimeStamp& input_time) {
                tap_input_callback(*state, input, input_time);
            },
            proc);
        st != platform::kAudioNoError)
        return os_error(st, "AudioDeviceCreateIOProcID");
    // Recorded before the start, so that a failed start still destroys the callback; started_ is
    // set only afterwards, so the destructor stops only a device that did start.
    tap->proc_ = proc;
    if (OSStatus st = hw->device_start(tap->device_, proc); st != platform::kAudioNoError)
        return os_error(st, "AudioDeviceStart");
    tap->started_ = true;

    write_log_line(fmt::format("audio: {} tap on {} process object(s){} at {} Hz, {} ch, flags {:#x}, {} bit",
                               tap_role_word(role), count, role == TapRole::Desktop ? " left out" : "", rate,
                               channels, format.format_flags, format.bits_per_channel));
    return tap;
}

Status update_tap_processes(ProcessTap& tap, std::vector<AudioObjectID> processes) {
    if (!tap.description_) return Err("update the tap failed: no description");
    // Changes the running tap in place instead of building a new one. The kept description holds
    // the new list even when the system refuses it.
    tap.description_->processes = std::move(processes);
    return os_status(tap.hw_->set_tap_description(tap.tap_, *tap.description_), "update the tap");
}

// ---------------------------------------------------------------------------------

TapSet::TapSet(TapEnvironment env, TapRequest request) : env_(std::move(env)), request_(request) {}

TapSet::~TapSet() { destroy_all(); }

void TapSet::destroy_all() {
    game_.reset();
    desktop_.reset();
}

std::uint64_t TapSet::ms_since_start(MonoTime t) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - env_.start).count();
    // A time before the start gives 0, since the unsigned result cannot hold a negative.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Result<TapCoverage> TapSet::start() {
    const auto& p = *env_.platform;
    const std::uint32_t self = p.system ? p.system->self_pid() : 0;
    std::optional<std::string> per_process_error;
    per_process_ = request_.game_pid != 0;
    if (per_process_) {
        lists_ = tap_process_lists(*p.audio, *p.processes, self, request_.game_pid);
        // With no game object found yet, no game tap is made and that is no error; the monitor
        // makes one when an object appears.
        if (request_.game && !lists_.game.empty()) {
            auto t = make_process_tap(env_, TapRole::Game, lists_.game);
            if (t.ok())
                game_ = std::move(*t);
            else
                per_process_error = t.error();
        }
        if (!per_process_error && request_.desktop) {
            auto t = make_process_tap(env_, TapRole::Desktop, lists_.exclusion);
            if (t.ok())
                desktop_ = std::move(*t);
            else
                per_process_error = t.error();
        }
        // Coverage reports what was asked for, even when the game tap is still to come.
        if (!per_process_error) return TapCoverage{request_.game, request_.desktop};
        // A game tap that did succeed must go too: together with a tap of everything, it would
        // record the game twice.
        destroy_all();
        // Tells the monitor to stop following the game's processes, as the single tap does not
        // depend on them.
        per_process_ = false;
        // One tap of everything records the whole machine: only when the user wants
        // desktop sound.
        if (!request_.desktop) return Err(*per_process_error);
        write_log_line("audio: per-process taps failed, one tap of everything instead: " + *per_process_error);
    }
    // One tap of everything but the daemon.
    if (!request_.desktop) return Err("desktop sound is off");
    // With a game id of 0 the exclusion list holds only this process's own objects.
    const auto own = tap_process_lists(*p.audio, *p.processes, self, 0);
    auto t = make_process_tap(env_, TapRole::Desktop, own.exclusion);
    if (!t.ok()) return Err(t.error());
    desktop_ = std::move(*t);
    // Both are covered because the one tap contains the game's sound along with the rest.
    return TapCoverage{true, true};
}

// Gives taps that have not delivered yet a starting point for their stall time.
void TapSet::begin_monitoring(MonoTime now) { monitor_began_ms_ = ms_since_start(now); }

bool TapSet::monitor_step(MonoTime now) {
    const std::uint64_t now_ms = ms_since_start(now);
    if (!layout_logged_) {
        const ProcessTap* t = desktop_ ? desktop_.get() : game_.get();
        const std::uint32_t layout = t ? t->state()->first_call_layout.load(std::memory_order_relaxed) : 0;
        if (layout != 0) {
            // Reverses the packing in the callback: 66050 - 65536 = 514, which is 2 buffers (514 /
            // 256) and 2 channels (514 % 256).
            const std::uint32_t rest = layout - 65536;
            write_log_line(fmt::format("audio: tap delivers {} buffer(s), the last {} channel(s) wide", rest / 256,
                                       rest % 256));
            layout_logged_ = true;
        }
    }
    bool stalled = false;
    for (const ProcessTap* t : {game_.get(), desktop_.get()}) {
        if (!t) continue;
        const std::uint64_t last = t->state()->last_delivery.load(std::memory_order_relaxed);
        // Before its first delivery, a tap's age counts from the start of monitoring or from its
        // own creation, whichever is later. A game tap made at 60000 ms is thus not taken for
        // stalled at once.
        const std::uint64_t since = last != 0 ? last : std::max(monitor_began_ms_, t->state()->made_ms);
        // The callback may stamp a delivery after now was read; the test keeps the unsigned
        // subtraction from wrapping. An age of 4999 passes, 5000 is a stall.
        const std::uint64_t age = now_ms > since ? now_ms - since : 0;
        stalled = stalled || age > kStallAfterMs;
    }
    if (stalled) {
        write_log_line("audio: a Core Audio tap stopped delivering; asking for a reopen");
        raise_audio_reopen(SOURCE_DESKTOP | SOURCE_GAME, *env_.platform->clock);
        // Ends the monitoring loop, and the taps are destroyed with the thread's TapSet.
        return false;
    }
    if (!per_process_) return true;

    const auto& p = *env_.platform;
    const std::uint32_t self = p.system ? p.system->self_pid() : 0;
    TapProcessLists fresh = tap_process_lists(*p.audio, *p.processes, self, request_.game_pid);
    // The game tap stays while the game runs, whether it plays or not; it goes with the
    // game.
    if (game_ && fresh.game.empty() && !p.processes->process(static_cast<pid_t>(request_.game_pid))) game_.reset();
    if (fresh == lists_) return true;
    write_log_line(fmt::format("audio: the game now has {} process object(s) for Core Audio (was {})",
                               fresh.game.size(), lists_.game.size()));
    bool failed = false;
    if (request_.game) {
        // The game had no audio object before, or its tap failed earlier; now there is something
        // to tap.
        if (!game_ && !fresh.game.empty()) {
            auto t = make_process_tap(env_, TapRole::Game, fresh.game);
            if (t.ok()) {
                game_ = std::move(*t);
                // Starts the new tap's stall time now instead of at the beginning of monitoring.
                game_->state()->made_ms = now_ms;
            } else {
                write_log_line("audio: game tap: " + t.error());
                failed = true;
            }
        } else if (game_) {
            if (auto st = update_tap_processes(*game_, fresh.game); !st.ok()) {
                write_log_line("audio: " + st.error());
                failed = true;
            }
        }
    }
    if (desktop_) {
        // Keeps the game's new processes out of the desktop sound, also when the game's own sound
        // was not asked for.
        if (auto st = update_tap_processes(*desktop_, fresh.exclusion); !st.ok()) {
            write_log_line("audio: " + st.error());
            failed = true;
        }
    }
    // Stored even after a failure, so the same change is not tried again each second; the reopen
    // request takes care of it instead.
    lists_ = std::move(fresh);
    if (failed) raise_audio_reopen(SOURCE_DESKTOP | SOURCE_GAME, *p.clock);
    return true;
}

// ---------------------------------------------------------------------------------

void TapThreadLink::send(Result<TapCoverage> result) {
    {
        std::lock_guard lk(mu_);
        result_.emplace(std::move(result));
    }
    // Notified after the lock is released, so that the woken thread does not run straight into a
    // held mutex.
    cv_.notify_all();
}

std::optional<Result<TapCoverage>> TapThreadLink::wait(const platform::Clock& clock, MonoTime deadline) {
    std::unique_lock lk(mu_);
    while (!result_ && clock.now() < deadline) cv_.wait_for(lk, std::chrono::milliseconds(20));
    // Empty when the deadline passed without a result. The result is moved out, so this is meant
    // to be called once. The 20 ms slices above let the loop reread the platform's clock, which
    // the condition variable cannot wait on.
    return std::move(result_);
}

void TapThreadLink::stop() {
    {
        std::lock_guard lk(mu_);
        // Set under the mutex although it is atomic: otherwise a stop between the waiter's check
        // and its sleep would be missed until the timeout.
        stop_.store(true);
    }
    cv_.notify_all();
}

bool TapThreadLink::wait_stop(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    // True as soon as a stop is asked for, false after the full wait, so it also paces the
    // monitoring loop.
    return cv_.wait_for(lk, d, [&] { return stop_.load(); });
}

void tap_thread_main(TapEnvironment env, TapRequest request, std::shared_ptr<TapThreadLink> link) {
    // Copied first, because env is moved away on the next line.
    const auto clock = env.platform->clock;
    TapSet taps(std::move(env), request);
    auto result = taps.start();
    // Read before the result is moved to the waiting starter.
    const bool ok = result.ok();
    link->send(std::move(result));
    if (!ok) return;
    taps.begin_monitoring(clock->now());
    auto last_step = clock->now();
    while (!link->wait_stop(kMonitorStep)) {
        const auto now = clock->now();
        if (now - last_step < kMonitorEvery) continue;
        last_step = now;
        if (!taps.monitor_step(now)) break;
    }
    // The taps go with `taps`.
}

Result<StartedTaps> start_tap_thread(const TapEnvironment& env, const TapRequest& request,
                                     std::chrono::milliseconds wait) {
    const auto& p = *env.platform;
    const platform::TapSupport support = p.audio ? p.audio->tap_support() : platform::TapSupport{};
    if (!support.create_function || !support.destroy_function || !support.description_class)
        return Err(std::string(platform::system_text("process taps need macOS 14.2 or later")));
    auto link = std::make_shared<TapThreadLink>();
    // The wait counts from before the thread starts: read after, a clock that moves
    // while the thread makes its first call would leave the wait without an end.
    const auto deadline = p.clock->now() + wait;
    // The closure holds its own copies and a share of the link, so the thread can outlive this
    // call, as it does after a timeout.
    auto thread = spawn_named_thread("coreaudio-tap", [env, request, link] { tap_thread_main(env, request, link); });
    if (!thread.ok()) return Err("could not start the thread coreaudio-tap: " + thread.error());
    auto result = link->wait(*p.clock, deadline);
    if (!result) {
        // Set before detaching: if the late start succeeds after all, the thread sees the stop at
        // its first wait and takes the taps down. Joining here could block for as long as the
        // system call does.
        link->stop();
        thread->detach();  // it ends on its own
        return Err("Core Audio did not answer");
    }
    if (!result->ok()) {
        // A thread whose start failed returns right after sending, so this join is short.
        thread->join();
        return Err(result->error());
    }
    return StartedTaps{std::move(*thread), link, **result};
}

}  // namespace vantle::audio
