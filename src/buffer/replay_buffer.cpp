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

namespace {

// What a frame keeps of itself once the window's start has passed it while later frames
// of its group still need it: a moment, so that a clip still decodes and shows it.
constexpr std::uint64_t kHeldFrameMs = 1;

}  // namespace

ReplayBuffer::~ReplayBuffer() { close_spill_files(); }

void ReplayBuffer::close_spill_files() {
    if (journal_) spill_writer_release(std::move(journal_));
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
    const bool pps_same = !pps || (pps_ && *pps_ == *pps);
    if (sps_same && pps_same) return false;
    const bool had_sps = sps_.has_value();
    sps_ = sps;
    if (pps) pps_ = pps;
    if (had_sps && !frames_.empty()) {
        frames_.clear();
        held_ms_ = 0;
        pinned_ = 0;
        return true;
    }
    return false;
}

void ReplayBuffer::fall_back_to_memory(const std::string& error) {
    spill_folder_.reset();
    close_spill_files();
    write_log_line("buffer: long buffer back in memory: " + error);
    note_ = "The long buffer went back to memory (" + error +
            "), so it holds only the normal buffer length until recording restarts.";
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
        if (journal_) {
            auto place = journal_spill_frame(*journal_, frame, sps_, pps_, width_, height_);
            if (place.ok()) {
                frame.spill = std::move(place).value();
                frame.data.reset();
            } else {
                fall_back_to_memory(place.error());
            }
        }
    }
    held_ms_ = sat_add(held_ms_, frame.duration_ms);
    frames_.push_back(std::move(frame));
    started_for_new_size_ = false;
    trim();
}

void ReplayBuffer::drop_front() {
    held_ms_ = sat_sub(held_ms_, frames_.front().duration_ms);
    frames_.pop_front();
    pinned_ = 0;
}

bool ReplayBuffer::hold_front_group() {
    std::uint64_t excess = held_ms_ - hold_limit_ms_;
    std::size_t i = std::min(pinned_, frames_.size());
    while (excess > 0) {
        // The group ends at the next keyframe.
        if (i == frames_.size() || (i > 0 && frames_[i].keyframe)) return false;
        BufferedFrame& f = frames_[i];
        // The frame keeps its end and gives up time from its start.
        const std::uint64_t floor = std::min(f.duration_ms, kHeldFrameMs);
        const std::uint64_t cut = std::min(f.duration_ms - floor, excess);
        f.duration_ms -= cut;
        f.pts_ms += static_cast<std::int64_t>(cut);
        if (f.source_ms) *f.source_ms += static_cast<std::int64_t>(cut);
        held_ms_ -= cut;
        excess -= cut;
        if (f.duration_ms == floor) ++i;
    }
    pinned_ = i;
    if (i == 0) return true;
    // The frames held to the window's start lie back to back up to the start of the
    // first frame that still shows for longer (or the end of the newest), so that the
    // first picture sits at the window's start on both clocks: a clip's sound, camera
    // and inputs are cut from its first frame's times.
    std::int64_t pts = 0;
    std::optional<std::int64_t> source;
    if (i < frames_.size()) {
        pts = frames_[i].pts_ms;
        source = frames_[i].source_ms;
    } else {
        const BufferedFrame& last = frames_.back();
        pts = last.pts_ms + static_cast<std::int64_t>(last.duration_ms);
        if (last.source_ms) source = *last.source_ms + static_cast<std::int64_t>(last.duration_ms);
    }
    for (std::size_t j = i; j-- > 0;) {
        BufferedFrame& f = frames_[j];
        pts -= static_cast<std::int64_t>(f.duration_ms);
        f.pts_ms = pts;
        if (source && f.source_ms) {
            *source -= static_cast<std::int64_t>(f.duration_ms);
            f.source_ms = source;
        } else {
            source.reset();
        }
    }
    return true;
}

void ReplayBuffer::trim() {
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
    // A recovery must see the same pause; a failed segment write found here stops spilling.
    if (journal_ && frames_.back().spilled()) {
        if (auto st = journal_extend_last_frame(*journal_, gap_ms); !st.ok()) fall_back_to_memory(st.error());
    }
    trim();
}

void ReplayBuffer::set_spill(const std::optional<std::filesystem::path>& folder, std::uint32_t seconds) {
    const std::uint64_t normal = std::uint64_t(seconds) * 1000;
    if (!folder) {
        spill_folder_.reset();
        close_spill_files();
        return;
    }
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
    const std::uint64_t held = identity_ ? identity_->owner : 0;
    const std::uint64_t next = identity ? identity->owner : 0;
    if (held == next) return;
    identity_ = std::move(identity);
    close_spill_files();
}

std::vector<BufferedFrame> ReplayBuffer::copy_from(std::size_t start) const {
    std::vector<BufferedFrame> out;
    if (start >= frames_.size()) return out;
    out.reserve(frames_.size() - start);
    out.insert(out.end(), frames_.begin() + static_cast<std::ptrdiff_t>(start), frames_.end());
    return out;
}

TakenFrames ReplayBuffer::take_all() {
    TakenFrames t;
    t.frames.reserve(frames_.size());
    for (auto& f : frames_) t.frames.push_back(std::move(f));
    frames_.clear();
    held_ms_ = 0;
    pinned_ = 0;
    t.generation = generation_;
    t.sps = sps_;
    t.pps = pps_;
    t.width = width_;
    t.height = height_;
    return t;
}

Status ReplayBuffer::restore(TakenFrames taken) {
    if (taken.generation != generation_) return Err("capture started over during the save");
    if (taken.sps != sps_ || taken.pps != pps_) return Err("the encoder changed during the save");
    if (taken.width != width_ || taken.height != height_)
        return Err("the picture changed size during the save");
    for (std::size_t i = taken.shift_index; i < taken.frames.size(); ++i)
        taken.frames[i].pts_ms += taken.shift_ms;
    if (!frames_.empty() && !taken.frames.empty()) {
        BufferedFrame& last = taken.frames.back();
        const BufferedFrame& next = frames_.front();
        const bool clock_went_back = last.source_ms && next.source_ms && *last.source_ms > *next.source_ms;
        if (next.pts_ms <= last.pts_ms || clock_went_back) return Err("the timeline started over during the save");
        // The last taken frame ends where the first one captured during the save starts
        // (the capture gives each frame the time to the next one's, so this only trims a
        // frame that reaches past it).
        const auto gap = static_cast<std::uint64_t>(next.pts_ms - last.pts_ms);
        if (last.duration_ms > gap) last.duration_ms = gap;
    }
    for (auto it = taken.frames.rbegin(); it != taken.frames.rend(); ++it) {
        held_ms_ = sat_add(held_ms_, it->duration_ms);
        frames_.push_front(std::move(*it));
    }
    pinned_ = 0;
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
    j["held_seconds"] = std::min(sat_add(buffer.held_ms(), 500) / 1000, hold);
    j["on_disk"] = buffer.spill_folder().has_value();
    j["disk_bytes"] = spilled_bytes().load();
    if (buffer.note())
        j["note"] = *buffer.note();
    else if (audio_note)
        j["note"] = *audio_note;
    else
        j["note"] = nullptr;
    return j;
}

}  // namespace vantle
