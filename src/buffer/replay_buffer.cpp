/*
 * Holds encoded frames in a deque and bounds their summed play time by cutting from the front.
 * Calls that add time, such as push and stretch_newest, end in trim, which shortens or drops
 * keyframe groups. With a spill folder set, push writes a frame to disk and keeps only its place;
 * a failure there turns spilling off. A save can empty the queue with take_all and, if it fails,
 * hand the frames back to restore. held_ms_, pinned_, left_by_take_ and still_end_ all describe
 * the deque, so code that changes it must keep them in step.
 */
#include "buffer/replay_buffer.h"

#include <algorithm>
#include <limits>

#include "buffer/journal.h"
#include "buffer/spill_writer.h"
#include "core/log.h"
#include "core/recording_session.h"
#include "settings/record.h"
#include "util/saturating.h"

namespace vantle {

ReplayBuffer::~ReplayBuffer() { close_spill_files(); }

void ReplayBuffer::close_spill_files() {
    if (journal_) spill_writer_release(std::move(journal_));
    // A null journal_ is what makes the next push open new files, so it is cleared whatever the
    // release did with the moved pointer.
    journal_.reset();
}

bool ReplayBuffer::any_spilled() const {
    return std::any_of(frames_.begin(), frames_.end(), [](const BufferedFrame& f) { return f.spilled(); });
}

void ReplayBuffer::set_hold_limit_ms(std::uint64_t limit) {
    hold_limit_ms_ = limit;
    trim();
}

bool ReplayBuffer::set_param_sets(const std::optional<Bytes>& sps, const std::optional<Bytes>& pps) {
    if (!sps) return false;
    const bool sps_same = sps_ && *sps_ == *sps;
    // A missing PPS counts as unchanged, so an SPS equal to the held one then leaves the queue
    // alone.
    const bool pps_same = !pps || (pps_ && *pps_ == *pps);
    if (sps_same && pps_same) return false;
    const bool had_sps = sps_.has_value();
    sps_ = sps;
    if (pps) pps_ = pps;
    // The buffer stores one pair of parameter sets for all its frames, so frames coded against the
    // old pair cannot stay beside new ones.
    if (had_sps && !frames_.empty()) {
        frames_.clear();
        held_ms_ = 0;
        pinned_ = 0;
        still_end_.reset();
        left_by_take_ = 0;
        return true;
    }
    return false;
}

void ReplayBuffer::fall_back_to_memory(const std::string& error) {
    // Clearing the folder first stops later pushes from trying the disk again; set_spill with a
    // folder turns spilling back on.
    spill_folder_.reset();
    close_spill_files();
    write_log_line("buffer: long buffer back in memory: " + error);
    note_ = "The long buffer went back to memory (" + error +
            "), so it holds only the normal buffer length until recording restarts.";
    // The limit can only go down here: 7200000 with a normal length of 30000 becomes 30000, while
    // 20000 stays.
    hold_limit_ms_ = std::min(hold_limit_ms_, normal_limit_ms_);
    trim();
}

void ReplayBuffer::push(BufferedFrame frame) {
    if (spill_folder_) {
        if (!journal_) {
            // The daemon pruned the leftovers of dead runs at start-up; deleting them
            // here would happen under the state lock.
            SpillEnv env = spill_env_;
            env.prune_first = false;
            auto opened = spill_writer_create(*spill_folder_, identity_.get(),
                                              identity_ ? JournalStream::Video : JournalStream::None, std::move(env));
            if (opened.ok()) journal_ = std::move(opened).value();
            else fall_back_to_memory(opened.error());
        }
        // Checked again because a failed open has just fallen back to memory and left journal_
        // null.
        if (journal_) {
            auto place = journal_spill_frame(*journal_, frame, sps_, pps_, width_, height_);
            if (place.ok()) {
                frame.spill = std::move(place).value();
                // The bytes leave memory only once the write has succeeded; after a failed write
                // the frame is queued with its data intact.
                frame.data.reset();
            } else {
                fall_back_to_memory(place.error());
            }
        }
    }
    held_ms_ = sat_add(held_ms_, frame.duration_ms);
    frames_.push_back(std::move(frame));
    still_end_.reset();
    started_for_new_size_ = false;
    trim();
}

// Needs a non-empty queue. Pinned frames and the copies left by a take are both counted from the
// front, so each removal must correct both counts; pinned_ is a mere hint and simply restarts at
// 0.
void ReplayBuffer::drop_front() {
    held_ms_ = sat_sub(held_ms_, frames_.front().duration_ms);
    frames_.pop_front();
    pinned_ = 0;
    if (left_by_take_ > 0) --left_by_take_;
    if (frames_.empty()) still_end_.reset();
}

bool ReplayBuffer::hold_front_group() {
    // Needs held_ms_ above the limit, or the unsigned subtraction wraps. With a limit of 10000,
    // 10040 held and frames of 33 ms, the excess is 40: the first frame gives 32 and keeps 1, the
    // second gives 8 and keeps 25, and pinned_ becomes 1.
    std::uint64_t excess = held_ms_ - hold_limit_ms_;
    const std::uint64_t before = excess;
    const std::size_t i = hold_group_front(frames_, std::min(pinned_, frames_.size()), excess);
    // The time cut is booked even when the group could not cover the excess, so the drops that
    // follow subtract only what the frames still last.
    held_ms_ -= before - excess;
    if (excess > 0) return false;
    pinned_ = i;
    return true;
}

std::int64_t ReplayBuffer::newest_end_pts() const {
    const BufferedFrame& last = frames_.back();
    return last.pts_ms + static_cast<std::int64_t>(last.duration_ms);
}

void ReplayBuffer::trim() {
    // The last group can go too: with a limit of 0 a single 33 ms frame is cut to 1 ms, is still
    // over, and is dropped.
    while (held_ms_ > hold_limit_ms_ && !frames_.empty()) {
        if (!frames_.front().keyframe) {
            drop_front();  // nothing decodes it: its keyframe went before
            continue;
        }
        if (hold_front_group()) return;
        // The window's start passed the whole group: it goes, the frames coded against
        // its keyframe with it.
        drop_front();
        while (!frames_.empty() && !frames_.front().keyframe) drop_front();
    }
}

void ReplayBuffer::stretch_newest(std::uint64_t gap_ms) {
    if (frames_.empty()) return;
    pinned_ = std::min(pinned_, frames_.size() - 1);  // the newest frame is held no more
    frames_.back().duration_ms = sat_add(frames_.back().duration_ms, gap_ms);
    held_ms_ = sat_add(held_ms_, gap_ms);
    // The still picture's end moves with the duration; otherwise still_ms would count the gap a
    // second time.
    if (still_end_) *still_end_ += std::chrono::milliseconds(gap_ms);
    // A recovery must see the same pause; a failed segment write found here stops spilling.
    if (journal_ && frames_.back().spilled()) {
        if (auto st = journal_extend_last_frame(*journal_, gap_ms); !st.ok()) fall_back_to_memory(st.error());
    }
    trim();
}

void ReplayBuffer::set_newest_still(platform::Clock::MonoTime ends_at) {
    if (frames_.empty()) return;
    still_end_ = ends_at;
}

std::uint64_t ReplayBuffer::still_ms(platform::Clock::MonoTime now) const {
    // Before the end moment the duration already covers the picture, and returning here keeps a
    // negative difference out of the unsigned cast.
    if (!still_end_ || frames_.empty() || now <= *still_end_) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *still_end_).count());
}

std::uint64_t ReplayBuffer::held_ms_at(platform::Clock::MonoTime now) const {
    // With 25000 held, a limit of 32000 and 10000 of still time, the answer is 32000. The inner
    // max keeps it from falling below what is really held.
    return std::min(sat_add(held_ms_, still_ms(now)), std::max(held_ms_, hold_limit_ms_));
}

bool ReplayBuffer::end_still(std::int64_t end_pts) {
    if (!still_end_ || frames_.empty()) {
        still_end_.reset();
        return false;
    }
    const std::int64_t end = newest_end_pts();
    // A newest frame at 1000 lasting 33 ends at 1033, so an end_pts of 1500 stretches it by 467.
    // An earlier end_pts leaves the duration alone.
    if (end_pts > end) stretch_newest(static_cast<std::uint64_t>(end_pts - end));
    still_end_.reset();
    return true;
}

void ReplayBuffer::set_spill(const std::optional<std::filesystem::path>& folder, std::uint32_t seconds) {
    const std::uint64_t normal = std::uint64_t(seconds) * 1000;
    if (!folder) {
        spill_folder_.reset();
        close_spill_files();
        return;
    }
    // The same folder again keeps the open files and the note; only the fallback length is
    // renewed.
    if (spill_folder_ && *spill_folder_ == *folder) {
        normal_limit_ms_ = normal;
        return;
    }
    close_spill_files();
    spill_folder_ = folder;
    normal_limit_ms_ = normal;
    note_.reset();
}

void ReplayBuffer::set_identity(std::shared_ptr<SessionIdentity> identity) {
    // Sessions are compared by owner, with 0 for none, so another object with the same owner
    // neither replaces the held one nor closes the files.
    const std::uint64_t held = identity_ ? identity_->owner : 0;
    const std::uint64_t next = identity ? identity->owner : 0;
    if (held == next) return;
    identity_ = std::move(identity);
    close_spill_files();
}

std::vector<BufferedFrame> ReplayBuffer::copy_from(std::size_t start) const {
    std::vector<BufferedFrame> out;
    // Also keeps the subtraction below from wrapping when start lies past the end.
    if (start >= frames_.size()) return out;
    out.reserve(frames_.size() - start);
    out.insert(out.end(), frames_.begin() + static_cast<std::ptrdiff_t>(start), frames_.end());
    return out;
}

TakenFrames ReplayBuffer::take_all(std::optional<platform::Clock::MonoTime> now) {
    TakenFrames t;
    t.frames.reserve(frames_.size());
    for (auto& f : frames_) t.frames.push_back(std::move(f));
    // Must be read before still_end_ is cleared below, since still_ms depends on it.
    const std::uint64_t still = now ? still_ms(*now) : 0;
    t.still_end = still_end_;
    frames_.clear();
    held_ms_ = 0;
    pinned_ = 0;
    still_end_.reset();
    left_by_take_ = 0;
    t.generation = generation_;
    t.sps = sps_;
    t.pps = pps_;
    t.width = width_;
    t.height = height_;
    // Runs last because it refills the emptied queue and counts on the totals being zero. Without
    // a moment `now`, no copy is left.
    if (t.still_end && now && !t.frames.empty()) leave_still_picture(t, still, *now);
    return t;
}

void ReplayBuffer::leave_still_picture(const TakenFrames& t, std::uint64_t still, platform::Clock::MonoTime now) {
    // Walks back to the newest keyframe; key stops one past it, or at 0 when there is none.
    std::size_t key = t.frames.size();
    while (key > 0 && !t.frames[key - 1].keyframe) --key;
    if (key == 0) return;  // nothing decodes the picture
    --key;
    // The copies end where the picture had shown until the take, a moment each.
    const BufferedFrame& newest = t.frames.back();
    const auto copies = static_cast<std::int64_t>(t.frames.size() - key);
    const std::int64_t shown = static_cast<std::int64_t>(newest.duration_ms) + static_cast<std::int64_t>(still);
    const std::int64_t end_pts = newest.pts_ms + shown;
    std::optional<std::int64_t> end_source;
    if (newest.source_ms) end_source = *newest.source_ms + shown;
    for (std::size_t i = key; i < t.frames.size(); ++i) {
        BufferedFrame copy = t.frames[i];
        // For three copies of a picture at 4000 that lasts 33 and showed 967 longer, end_pts is
        // 5000 and the copies land at 4997, 4998 and 4999.
        const std::int64_t back = copies - static_cast<std::int64_t>(i - key);
        copy.pts_ms = end_pts - back * static_cast<std::int64_t>(kHeldFrameMs);
        if (copy.source_ms && end_source) copy.source_ms = *end_source - back * static_cast<std::int64_t>(kHeldFrameMs);
        copy.duration_ms = kHeldFrameMs;
        held_ms_ = sat_add(held_ms_, copy.duration_ms);
        frames_.push_back(std::move(copy));
    }
    left_by_take_ = frames_.size();
    // The last copy ends at the take's moment, so time already handed to the save is not counted
    // again.
    still_end_ = now;
}

Status ReplayBuffer::restore(TakenFrames taken) {
    // Every refusal, here and in the timeline check below, returns before the queue is changed.
    if (taken.generation != generation_) return Err("capture started over during the save");
    if (taken.sps != sps_ || taken.pps != pps_) return Err("the encoder changed during the save");
    if (taken.width != width_ || taken.height != height_)
        return Err("the picture changed size during the save");
    for (std::size_t i = taken.shift_index; i < taken.frames.size(); ++i)
        taken.frames[i].pts_ms += taken.shift_ms;
    // The copies a take left of a still picture stand for the taken picture, which
    // takes their place again.
    const std::size_t copies = std::min(left_by_take_, frames_.size());
    // Frames beyond the copies were captured during the save; the first of them sits at index
    // `copies`.
    const bool newer = frames_.size() > copies;
    if (newer && !taken.frames.empty()) {
        BufferedFrame& last = taken.frames.back();
        const BufferedFrame& next = frames_[copies];
        const bool clock_went_back = last.source_ms && next.source_ms && *last.source_ms > *next.source_ms;
        if (next.pts_ms <= last.pts_ms || clock_went_back) return Err("the timeline started over during the save");
        // The last taken frame ends where the first one captured during the save starts
        // (the capture gives each frame the time to the next one's, so this only trims a
        // frame that reaches past it; a still picture lasted until then).
        const auto gap = static_cast<std::uint64_t>(next.pts_ms - last.pts_ms);
        // With last at 1000 lasting 33 and next at 1020, it is cut to 20. With next at 6000 it
        // grows to 5000 if copies stood for it, and otherwise stays 33.
        if (copies > 0 || last.duration_ms > gap) last.duration_ms = gap;
    } else if (copies > 0 && !still_end_ && !taken.frames.empty()) {
        // The still picture's time became known while the save ran: it lasted as long as
        // its copy.
        BufferedFrame& last = taken.frames.back();
        const std::int64_t end = newest_end_pts();
        if (end > last.pts_ms)
            last.duration_ms = std::max(last.duration_ms, static_cast<std::uint64_t>(end - last.pts_ms));
    }
    // Worked out before the copies are dropped, because drop_front clears still_end_ once the
    // queue is empty.
    const bool still_on = !newer && (copies == 0 || still_end_.has_value());
    for (std::size_t i = 0; i < copies; ++i) drop_front();
    // Walking backwards while pushing to the front keeps the taken frames in their original order.
    for (auto it = taken.frames.rbegin(); it != taken.frames.rend(); ++it) {
        held_ms_ = sat_add(held_ms_, it->duration_ms);
        frames_.push_front(std::move(*it));
    }
    pinned_ = 0;
    left_by_take_ = 0;
    // The taken frame has its old duration back, so the end moment recorded with it fits again.
    if (still_on && taken.still_end && !frames_.empty()) still_end_ = taken.still_end;
    trim();
    return Ok();
}

std::uint64_t next_buffer_id() {
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1);
}

// The hold rule lives with the recording-session facts (core), which capture reads too.
std::uint64_t buffer_capacity_ms(std::uint32_t buffer_seconds) { return replay_hold_ms(buffer_seconds); }

std::uint32_t hold_seconds_for(std::uint32_t buffer_seconds, std::uint32_t long_buffer_minutes,
                               bool session_recording) {
    return hold_seconds(buffer_seconds, long_buffer_minutes, session_recording);
}

std::atomic<std::uint64_t>& spilled_bytes() {
    static std::atomic<std::uint64_t> bytes{0};
    return bytes;
}

json::Json long_buffer_status(const ReplayBuffer& buffer, const Settings& settings, bool session_recording,
                              const std::optional<std::string>& audio_note) {
    const std::uint64_t hold =
        hold_seconds_for(settings.buffer_seconds, settings.long_buffer_minutes, session_recording);
    json::Json j = json::Json::object();
    j["minutes"] = settings.long_buffer_minutes;
    // Adding 500 rounds to the nearest second, so 12600 ms reads as 13. The cap hides the extra
    // the capacity holds: 32000 ms under a 30 second setting reads as 30.
    j["held_seconds"] = std::min(sat_add(buffer.held_ms(), 500) / 1000, hold);
    j["on_disk"] = buffer.spill_folder().has_value();
    j["disk_bytes"] = spilled_bytes().load();
    // The buffer's own note wins over the sound tracks' one, and the key is present even when
    // there is neither.
    if (buffer.note())
        j["note"] = *buffer.note();
    else if (audio_note)
        j["note"] = *audio_note;
    else
        j["note"] = nullptr;
    return j;
}

}  // namespace vantle
