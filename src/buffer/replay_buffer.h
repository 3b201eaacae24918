// The video replay buffer: the last minutes of encoded H.264 video of the running
// capture, trimmed by play time, from which a save cuts its clip.
//
// One buffer lives in the daemon state per recorder configuration; every operation runs
// with the state lock held by the caller. Frames share their bytes (frame.h), so copying
// frames out under the lock is cheap and the bytes are written after it is released.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "buffer/frame.h"
#include "buffer/spill.h"
#include "json/reader.h"
#include "platform/clock.h"
#include "util/result.h"

namespace vantle {

struct Settings;
struct SessionIdentity;
class SessionJournal;

// What a save that took the whole queue hands back when it failed, so the frames can be
// put back (`ReplayBuffer::restore`).
struct TakenFrames {
    std::vector<BufferedFrame> frames;
    // From this index to the end the save shifted `pts_ms` by -shift_ms.
    std::size_t shift_index = 0;
    std::int64_t shift_ms = 0;
    // The buffer's identity and stream parameters when the frames were taken.
    std::uint64_t generation = 0;
    std::optional<Bytes> sps, pps;
    std::uint32_t width = 0, height = 0;
    // The newest frame was a still picture whose time ran on from here (`set_newest_still`).
    std::optional<platform::Clock::MonoTime> still_end;
};

// What a frame keeps of itself once the window's start has passed it while later frames
// of its group still need it: a moment, so that a clip still decodes and shows it.
inline constexpr std::uint64_t kHeldFrameMs = 1;

// Takes up to `excess_ms` of play time off the front of `frames` (a keyframe's group
// first: the walk starts at `from` and stops at the next keyframe), each frame giving up
// time from its start down to kHeldFrameMs while keeping its end, and lowers `excess_ms`
// by what was taken. The frames before the first one that still lasts longer are laid
// back to back up to its start (or the end of the last), on both clocks, so that the
// first picture that shows sits where the time now begins: a clip's sound, camera and
// inputs are cut from its first frame's times. Returns that frame's index.
template <class Frames>
std::size_t hold_group_front(Frames& frames, std::size_t from, std::uint64_t& excess_ms) {
    std::size_t i = from;
    while (excess_ms > 0) {
        if (i == frames.size() || (i > 0 && frames[i].keyframe)) break;
        BufferedFrame& f = frames[i];
        const std::uint64_t floor = std::min(f.duration_ms, kHeldFrameMs);
        const std::uint64_t cut = std::min(f.duration_ms - floor, excess_ms);
        f.duration_ms -= cut;
        f.pts_ms += static_cast<std::int64_t>(cut);
        if (f.source_ms) *f.source_ms += static_cast<std::int64_t>(cut);
        excess_ms -= cut;
        if (f.duration_ms == floor) ++i;
    }
    if (i == 0) return 0;
    std::int64_t pts = 0;
    std::optional<std::int64_t> source;
    if (i < frames.size()) {
        pts = frames[i].pts_ms;
        source = frames[i].source_ms;
    } else {
        const BufferedFrame& last = frames[frames.size() - 1];
        pts = last.pts_ms + static_cast<std::int64_t>(last.duration_ms);
        if (last.source_ms) source = *last.source_ms + static_cast<std::int64_t>(last.duration_ms);
    }
    for (std::size_t j = i; j-- > 0;) {
        BufferedFrame& f = frames[j];
        pts -= static_cast<std::int64_t>(f.duration_ms);
        f.pts_ms = pts;
        if (source && f.source_ms) {
            *source -= static_cast<std::int64_t>(f.duration_ms);
            f.source_ms = source;
        } else {
            source.reset();
        }
    }
    return i;
}

class ReplayBuffer {
public:
    // `capacity_ms` is the hold limit (and the normal length); `buffer_id` the
    // generation taken from `next_buffer_id()`.
    ReplayBuffer(std::uint64_t capacity_ms, std::uint64_t buffer_id)
        : hold_limit_ms_(capacity_ms), normal_limit_ms_(capacity_ms), generation_(buffer_id) {}
    // Hands the spill files to the spill writer, which finishes them off this thread.
    ~ReplayBuffer();
    ReplayBuffer(ReplayBuffer&&) = default;
    ReplayBuffer& operator=(ReplayBuffer&&) = delete;

    // ---- What the buffer holds ----------------------------------------------------
    std::uint64_t capacity_ms() const { return hold_limit_ms_; }
    std::uint64_t buffer_id() const { return generation_; }
    std::uint64_t generation() const { return generation_; }
    // Sum of the held frames' durations, in milliseconds.
    std::uint64_t buffered_ms() const { return held_ms_; }
    std::uint64_t held_ms() const { return held_ms_; }
    // The held time at `now`: with the time a still newest frame has shown beyond its
    // duration, within the hold limit (what a save at `now` could cut).
    std::uint64_t held_ms_at(platform::Clock::MonoTime now) const;
    std::uint64_t hold_limit_ms() const { return hold_limit_ms_; }
    std::uint64_t normal_limit_ms() const { return normal_limit_ms_; }
    const std::deque<BufferedFrame>& frames() const { return frames_; }
    std::size_t frame_count() const { return frames_.size(); }
    const std::optional<Bytes>& sps() const { return sps_; }
    const std::optional<Bytes>& pps() const { return pps_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    const std::optional<std::filesystem::path>& spill_folder() const { return spill_folder_; }
    const std::optional<std::string>& note() const { return note_; }
    // Whether any held frame lives in a segment file.
    bool any_spilled() const;
    // The session recording the buffer journals for (none: segment files only).
    const std::shared_ptr<SessionIdentity>& identity() const { return identity_; }
    // The spill files are open (the first push after a folder or a session was set opens them).
    bool spill_open() const { return journal_ != nullptr; }

    // ---- Feeding --------------------------------------------------------------------
    // The capture began this buffer anew because the picture changed size (frames of
    // another size cannot go on in one stream) and no frame came since, which a save
    // refused for want of frames tells the player.
    void mark_started_for_new_size() { started_for_new_size_ = true; }
    bool started_for_new_size() const { return started_for_new_size_; }
    // The encoded picture size, set by the feeder before each push.
    void set_size(std::uint32_t width, std::uint32_t height) {
        width_ = width;
        height_ = height;
    }
    // Raises or lowers the hold limit (session recordings); trims at once.
    void set_hold_limit_ms(std::uint64_t limit);
    // The parameter sets of the frames that follow. True when the queue was emptied
    // because they changed (the first parameter sets never empty it). No SPS: no
    // change. An SPS without a PPS keeps the held PPS.
    bool set_param_sets(const std::optional<Bytes>& sps, const std::optional<Bytes>& pps);
    // Appends a frame (spilling it first when spilling is on), then trims.
    void push(BufferedFrame frame);
    void push(EncodedFrame&& frame) { push(buffered_frame(std::move(frame))); }
    // Brings the held time down to the hold limit from the front, never leaving the
    // kept frames without the keyframe they are coded against: a keyframe that later
    // frames need stays, its picture held to the window's start (each frame of its
    // group that the window's start passed keeps 1 ms, back to back), and its group
    // goes whole once the window's start passed it all and a later keyframe begins the
    // next. Frames at the front whose keyframe went before (the rest of a replay that
    // a save took) go first.
    void trim();
    // A kept buffer continued after a pause: the newest frame lasts `gap_ms` longer (the
    // held time grows with it), then the buffer is trimmed. Nothing when it is empty.
    void stretch_newest(std::uint64_t gap_ms);

    // ---- A still picture ------------------------------------------------------------
    // A window that stopped drawing sends no frames: the capture puts its last picture in
    // and says so here. Its duration ends at `ends_at` (on the monotonic clock), and from
    // there it shows until another frame comes: a save and the held time at a moment
    // count it as lasting until that moment (no frames are added for it). Any push, and
    // anything that empties the buffer, ends it; so does `end_still`.
    void set_newest_still(platform::Clock::MonoTime ends_at);
    bool newest_still() const { return still_end_.has_value(); }
    // How long the still newest frame has shown beyond its duration at `now` (0 when the
    // newest frame is not a still picture).
    std::uint64_t still_ms(platform::Clock::MonoTime now) const;
    // The still picture's time is known: the newest frame lasts until `end_pts` (its
    // duration grows to reach it, as in `stretch_newest`; it never shrinks) and is still
    // no more. False when the newest frame was no still picture (another came since, or a
    // save took it).
    bool end_still(std::int64_t end_pts);
    // The clip folder to spill into (none: memory only) and the normal length in
    // seconds to fall back to.
    void set_spill(const std::optional<std::filesystem::path>& folder, std::uint32_t seconds);
    // The session recording whose journal the spilled frames go into (none: no journal).
    // Another session than the held one closes the spill files; the next push opens new
    // ones, with a journal file while a session is set.
    void set_identity(std::shared_ptr<SessionIdentity> identity);
    // What the spill files ask of the machine (tests set the clock and the free space).
    void set_spill_env(SpillEnv env) { spill_env_ = std::move(env); }

    // ---- Saving ---------------------------------------------------------------------
    // Copies of the frames from `start` to the newest (the bytes are shared).
    std::vector<BufferedFrame> copy_from(std::size_t start) const;
    // Takes every frame out (the queue is left empty) with what a restore needs. A still
    // newest frame shows on after the take at `now`: the buffer keeps a copy of its group
    // (the frames it is coded against, a moment each), the picture starting at the take's
    // moment and still from there, so the next clip holds it from then on.
    TakenFrames take_all(std::optional<platform::Clock::MonoTime> now = std::nullopt);
    // Puts back the frames of a failed save in front of those captured meanwhile; the
    // last taken frame is cut short when it reaches past the first of those (a still
    // picture the take left copied goes, the taken one lasting as long as the copy did).
    // The error says why they could not be put back (the taken frames are then dropped
    // and the queue is left as it is).
    Status restore(TakenFrames taken);

private:
    void fall_back_to_memory(const std::string& error);
    void close_spill_files();
    void drop_front();
    // Shortens the front group's frames from the front by the held time over the limit;
    // false when the whole group is at its floor and time is still over.
    bool hold_front_group();
    // The newest frame's end on the pts clock.
    std::int64_t newest_end_pts() const;
    // After a take of a still picture that had shown `still` ms beyond its duration:
    // copies of its group, a moment each, ending at the take's moment `now`.
    void leave_still_picture(const TakenFrames& t, std::uint64_t still, platform::Clock::MonoTime now);

    std::deque<BufferedFrame> frames_;
    std::optional<Bytes> sps_, pps_;
    std::optional<std::filesystem::path> spill_folder_;
    std::shared_ptr<SessionJournal> journal_;
    std::shared_ptr<SessionIdentity> identity_;
    SpillEnv spill_env_;
    std::uint64_t hold_limit_ms_;
    std::uint64_t normal_limit_ms_;
    std::optional<std::string> note_;
    std::uint64_t held_ms_ = 0;
    // The front frames already held to the window's start (a hint for the next trim;
    // frames put back in front reset it).
    std::size_t pinned_ = 0;
    // Where the still newest frame's duration ends (set_newest_still).
    std::optional<platform::Clock::MonoTime> still_end_;
    // The front frames a take left for a still picture (take_all), which a restore drops.
    std::size_t left_by_take_ = 0;
    std::uint64_t generation_;
    std::uint32_t width_ = 0, height_ = 0;
    bool started_for_new_size_ = false;
};

using VideoReplayBuffer = ReplayBuffer;

// The next value of the process-wide buffer id counter (starts at 1).
std::uint64_t next_buffer_id();

// (buffer_seconds + 2) * 1000, the sum saturating at the largest u32 first.
std::uint64_t buffer_capacity_ms(std::uint32_t buffer_seconds);

// The seconds the buffer holds for these settings: at least 7200 during a session
// recording; with a long buffer at least its minutes; else `buffer_seconds`.
std::uint32_t hold_seconds_for(std::uint32_t buffer_seconds, std::uint32_t long_buffer_minutes,
                               bool session_recording);

// Bytes currently held in segment files (video and sound), process-wide.
std::atomic<std::uint64_t>& spilled_bytes();

// The status reply's "long_buffer" object. `audio_note` is the first note of the sound
// tracks (game, desktop, microphone), when there is one.
json::Json long_buffer_status(const ReplayBuffer& buffer, const Settings& settings,
                              bool session_recording,
                              const std::optional<std::string>& audio_note = std::nullopt);

}  // namespace vantle
