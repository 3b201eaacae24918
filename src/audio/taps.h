// Game and desktop sound through process taps. A game tap mixes down the game's
// processes (the game and everything it started) into the game track; a desktop tap
// takes everything except the game and the daemon itself into the desktop track; when
// per-process taps cannot be made, one tap of everything but the daemon feeds the
// desktop track. Each tap sits behind a private aggregate device whose input procedure
// converts the sound into 16-bit blocks for the track.
//
// The thread "coreaudio-tap" owns the taps: it makes them, follows the game's process
// tree, notices a tap that stopped delivering (and asks the supervisor for a reopen),
// and destroys them when it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/chunk_times.h"
#include "audio/tracks.h"
#include "platform/audio.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "util/result.h"
#include "util/threads.h"

namespace vantle::audio {

enum class TapRole { Game, Desktop };
// "Game", "Desktop".
const char* tap_role_word(TapRole role);

using Asbd = platform::StreamBasicDescription;
// "Asbd { sample_rate: 48000.0, format_id: 1819304813, ... reserved: 0 }"
std::string asbd_text(const Asbd& format);

// The reverse-domain prefix of the aggregate devices' uids.
inline constexpr const char* kAggregateUidPrefix = "app.vantle";

// ---------------------------------------------------------------------------------
// Process lists.

struct TapProcessLists {
    std::vector<platform::AudioObjectID> game;       // the game and its descendants
    std::vector<platform::AudioObjectID> exclusion;  // the game's and the daemon's
    bool operator==(const TapProcessLists&) const = default;
};
// Both sorted and without duplicates; empty when the object list cannot be read.
// `game_pid` 0: no game (the exclusion list holds the daemon's own objects).
TapProcessLists tap_process_lists(platform::AudioHardware& hw, const platform::ProcessTable& processes,
                                  std::uint32_t self_pid, std::uint32_t game_pid);

// ---------------------------------------------------------------------------------
// The input procedure.

// The samples of one I/O cycle as interleaved 16-bit values with the format's channel
// count, into `out` (replaced, its room reused); empty when the cycle is not usable
// (another format, too few buffers, no data).
void convert_tap_buffers(const Asbd& format, std::span<const platform::AudioBuffer> buffers,
                         std::vector<std::int16_t>& out);
// Clamped to -1..1, times 32767, rounded half away from zero.
std::int16_t tap_f32_to_i16(float x);

// One tap's callback state, shared by the procedure and the monitor.
struct TapCallbackState {
    platform::Clock::MonoTime start;
    std::shared_ptr<const platform::Clock> clock;
    std::shared_ptr<AudioTracks> tracks;
    LockedTrack* target = nullptr;  // inside `tracks`
    Asbd format;
    // Where the cycles go on the recording clock (their capture stamps).
    ChunkTimes times{"the tap"};
    // Milliseconds since `start` of the last cycle's delivery (at least 1; 0: never).
    std::atomic<std::uint64_t> last_delivery{0};
    // 0 until the first cycle, then 65536 + buffers * 256 + channels of the last buffer.
    std::atomic<std::uint32_t> first_call_layout{0};
    // Milliseconds since `start` when the tap was made during monitoring (0 before);
    // the monitor's own field.
    std::uint64_t made_ms = 0;
    // The procedure's own: where the next cycle is converted (storage the track handed
    // back, so that a full track allocates nothing per cycle).
    std::vector<std::int16_t> samples;
};
// One I/O cycle: notes its delivery for the monitor, converts it and stores it in the
// target track at the time its first frame was captured.
void tap_input_callback(TapCallbackState& state, const platform::AudioBufferList* input,
                        const platform::AudioTimeStamp& input_time);

// ---------------------------------------------------------------------------------
// One tap.

// What the tap thread works with.
struct TapEnvironment {
    std::shared_ptr<const platform::Platform> platform;
    platform::Clock::MonoTime start;
    std::shared_ptr<AudioTracks> tracks;
};

class ProcessTap {
public:
    ~ProcessTap();  // destroy_process_tap
    ProcessTap(const ProcessTap&) = delete;
    ProcessTap& operator=(const ProcessTap&) = delete;

    TapRole role() const { return role_; }
    const std::shared_ptr<TapCallbackState>& state() const { return state_; }

private:
    friend Result<std::unique_ptr<ProcessTap>> make_process_tap(const TapEnvironment&, TapRole,
                                                                 std::vector<platform::AudioObjectID>);
    friend Status update_tap_processes(ProcessTap&, std::vector<platform::AudioObjectID>);
    explicit ProcessTap(std::shared_ptr<platform::AudioHardware> hw, TapRole role) : hw_(std::move(hw)), role_(role) {}

    std::shared_ptr<platform::AudioHardware> hw_;
    TapRole role_;
    std::optional<platform::TapDescription> description_;
    platform::AudioObjectID tap_ = platform::kAudioObjectUnknown;
    platform::AudioObjectID device_ = platform::kAudioObjectUnknown;
    std::optional<platform::IOProcID> proc_;
    bool started_ = false;
    std::shared_ptr<TapCallbackState> state_;
};

// Makes a tap of `processes` (the game list for a game tap, the processes left out
// for a desktop tap) feeding the role's track, and starts it.
Result<std::unique_ptr<ProcessTap>> make_process_tap(const TapEnvironment& env, TapRole role,
                                                     std::vector<platform::AudioObjectID> processes);
// Gives a running tap a new process list.
Status update_tap_processes(ProcessTap& tap, std::vector<platform::AudioObjectID> processes);

// Sets a track's format for a source that opened (a changed format first empties the
// track) and its hold.
void set_track_format(AudioTracks& tracks, LockedTrack& track, std::uint32_t rate, std::uint16_t channels);

// ---------------------------------------------------------------------------------
// The taps of one recording and their monitor (the body of "coreaudio-tap").

struct TapRequest {
    bool game = false;     // game sound wanted
    bool desktop = false;  // desktop sound wanted
    std::uint32_t game_pid = 0;  // 0: no game process
};

struct TapCoverage {
    bool game = false;
    bool desktop = false;
};

class TapSet {
public:
    TapSet(TapEnvironment env, TapRequest request);
    ~TapSet();  // destroys the taps
    TapSet(const TapSet&) = delete;
    TapSet& operator=(const TapSet&) = delete;

    // Makes the taps; the error when none could be made.
    Result<TapCoverage> start();
    // Marks the start of monitoring (the age of a tap that never delivered).
    void begin_monitoring(platform::Clock::MonoTime now);
    // The once-a-second check; false once the monitor ends (a tap stopped delivering).
    bool monitor_step(platform::Clock::MonoTime now);

    bool per_process() const { return per_process_; }
    ProcessTap* game_tap() const { return game_.get(); }
    ProcessTap* desktop_tap() const { return desktop_.get(); }

private:
    void destroy_all();
    std::uint64_t ms_since_start(platform::Clock::MonoTime t) const;

    TapEnvironment env_;
    TapRequest request_;
    bool per_process_ = false;
    TapProcessLists lists_;
    std::unique_ptr<ProcessTap> game_;
    std::unique_ptr<ProcessTap> desktop_;
    std::uint64_t monitor_began_ms_ = 0;
    bool layout_logged_ = false;
};

// The link between the audio thread and "coreaudio-tap".
class TapThreadLink {
public:
    void send(Result<TapCoverage> result);
    // Waits for the start result until `clock` passes `deadline`; none when it did not come.
    std::optional<Result<TapCoverage>> wait(const platform::Clock& clock, platform::Clock::MonoTime deadline);
    void stop();
    bool stopped() const { return stop_.load(); }
    // Waits up to `d` (real time) for the stop; true once it came.
    bool wait_stop(std::chrono::milliseconds d);

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Result<TapCoverage>> result_;
    std::atomic<bool> stop_{false};
};

// The thread "coreaudio-tap": makes the taps, sends the start result, and monitors
// them until the stop (or a stall); then destroys them.
void tap_thread_main(TapEnvironment env, TapRequest request, std::shared_ptr<TapThreadLink> link);

// Starts "coreaudio-tap" and waits up to `wait` (on the platform clock) for its start
// result. On success the returned thread runs until `link->stop()`.
struct StartedTaps {
    Thread thread;
    std::shared_ptr<TapThreadLink> link;
    TapCoverage coverage;
};
Result<StartedTaps> start_tap_thread(const TapEnvironment& env, const TapRequest& request,
                                     std::chrono::milliseconds wait);

}  // namespace vantle::audio
