/*
 * Turns the journals and segment files of a session recording that did not finish into a clip, or
 * discards them. A session is found by id and its folders are claimed; then the journal is read,
 * the playable frames are chosen, an unwritten tail is cut, the sound is gathered and the clip
 * writer gets the result. The session's files are deleted only after the clip is written and its
 * sound checked, so a failure leaves them for another try. The claim list is shared by the whole
 * process under a mutex, and the prune hooks read it to spare folders in use.
 */
#include "pipeline/recovery.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/child_job.h"
#include "core/clock.h"

#include "audio/tracks.h"
#include "buffer/journal_reader.h"
#include "buffer/spill.h"
#include "encoder/nal_parser.h"
#include "platform/disk_space.h"
#include "library/clip_paths.h"
#include "core/log.h"
#include "mp4/probes.h"
#include "pipeline/audio.h"
#include "pipeline/naming.h"
#include "pipeline/writer.h"
#include "util/file_name.h"
#include "util/atomic_file.h"
#include "util/saturating.h"

namespace vantle {

namespace fs = std::filesystem;

namespace {

// ---- Claims -------------------------------------------------------------------------

struct ClaimList {
    // Guards `folders`; checking for a claim and adding one must happen under a single lock.
    std::mutex mu;
    // One entry per claimed folder, compared as whole paths, so a claim must be released with the
    // same spelling.
    std::vector<fs::path> folders;
};
// Never destroyed, so a claim released while the process shuts down still finds a valid list.
ClaimList& claim_list() {
    static ClaimList* c = new ClaimList;  // lives until the process ends
    return *c;
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    // `symlink_status` does not follow links, so a link to a folder is not taken for one; a path
    // that cannot be inspected gives false.
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// Anything there (a path that cannot be inspected counts as there).
bool exists_at_all(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// ---- Frames -------------------------------------------------------------------------

// The segments of one folder, one shared reference per number. They carry no spill
// session, so dropping them never deletes a file.
class SegmentSet {
public:
    explicit SegmentSet(fs::path folder) : folder_(std::move(folder)) {}
    // Creates the segment on first use and hands the same object to every later frame or chunk in
    // that file. Number 7 becomes `00000007.seg`; a file that cannot be inspected gets size 0.
    std::shared_ptr<SpillSegment> get(std::uint32_t number) {
        auto& slot = segments_[number];
        if (!slot) {
            fs::path path = folder_ / fmt::format("{:08}.seg", number);
            struct stat st {};
            const std::uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
            slot = std::make_shared<SpillSegment>(std::move(path), number, nullptr, size);
        }
        return slot;
    }

private:
    fs::path folder_;
    std::map<std::uint32_t, std::shared_ptr<SpillSegment>> segments_;
};

// The bytes are NAL units each behind a 4-byte big-endian length (at least 1, within
// the frame), each with its forbidden bit clear and a type other than 0, ending
// exactly at the frame's end. Zeroed or half-written bytes fail.
bool frame_bytes_whole(const Bytes& b) {
    // An empty frame has no unit that could fail the check, so it is refused first.
    return !b.empty() &&
           for_each_length_prefixed_nal(b, [](std::span<const std::uint8_t> nal) { return nal_type(nal[0]) != 0; });
}


// ---- Sound --------------------------------------------------------------------------

std::optional<ClipAudioSource>* slot_of(ClipAudio& audio, const std::string& track) {
    // Points into the caller's `audio`, so assigning through the result changes the clip's sound.
    // An unknown track name gives null, and its journal is then ignored.
    if (track == "game") return &audio.game;
    if (track == "desktop") return &audio.desktop;
    if (track == "mic") return &audio.microphone;
    return nullptr;
}

// Adds the sound of one folder to the clip's. A journal that cannot be read or does not describe
// sound adds nothing, and the recovery goes on with the other folders.
void add_sound_journal(ClipAudio& audio, const fs::path& folder) {
    const JournalReadResult r = journal_read(folder / kJournalFileName);
    if (!r.ok()) return;
    const JournalContents& c = *r.contents;
    if (c.header.stream != "audio" || !c.header.track || !c.audio) return;
    std::optional<ClipAudioSource>* slot = slot_of(audio, *c.header.track);
    // Without a rate and a channel count, samples cannot be turned into time.
    if (!slot || c.audio->sample_rate == 0 || c.audio->channels == 0) return;

    SegmentFileCache holds(folder);
    SegmentSet segments(folder);
    std::vector<audio::AudioChunk> chunks;
    for (const ChunkIndexEntry& e : c.audio->chunks) {
        // Chunks are dropped one by one: an odd byte length, or bytes that `segment_holds` does
        // not confirm, costs that chunk and not the whole track.
        if (e.length % 2 != 0 || !segment_holds(holds, e.segment, e.offset, e.length)) continue;
        audio::AudioChunk chunk;
        chunk.start_ms = e.start_ms;
        chunk.spill = SpillRef{segments.get(e.segment), e.offset, e.length};
        chunk.opened_in_ring = 1;
        chunks.push_back(std::move(chunk));
    }
    if (chunks.empty()) return;
    // One track may be spread over several folders. Equal rate and channel count let the chunks
    // join one list, sorted again by start time because the folders need not come in that order;
    // the stable sort keeps ties in reading order. A source has just one format, so with a
    // different one the folder read last takes the slot.
    if (*slot && (*slot)->rate == c.audio->sample_rate && (*slot)->channels == c.audio->channels) {
        auto& list = (*slot)->chunks;
        std::move(chunks.begin(), chunks.end(), std::back_inserter(list));
        std::stable_sort(list.begin(), list.end(), [](const audio::AudioChunk& a, const audio::AudioChunk& b) {
            return a.start_ms < b.start_ms;
        });
    } else {
        *slot = ClipAudioSource{c.audio->sample_rate, c.audio->channels, std::move(chunks)};
    }
}

// Whether some source has a chunk inside the clip's window (without an end time: any
// chunk at all).
bool window_holds_sound(const ClipAudio& audio, std::optional<std::uint64_t> end_ms, std::uint64_t length_ms) {
    for (const auto* src : {&audio.game, &audio.desktop, &audio.microphone}) {
        if (!*src) continue;
        const ClipAudioSource& s = **src;
        // Without an end time there is no window to compare with, so a single chunk from a source
        // is enough.
        if (!end_ms) {
            if (!s.chunks.empty()) return true;
            continue;
        }
        // Both values are capped at half the int64 range, so the casts and the subtraction below
        // cannot overflow.
        const auto end = static_cast<std::int64_t>(std::min<std::uint64_t>(*end_ms, INT64_MAX / 2));
        const std::int64_t begin = end - static_cast<std::int64_t>(std::min<std::uint64_t>(length_ms, INT64_MAX / 2));
        const std::uint64_t per_second =
            std::uint64_t(std::max<std::uint32_t>(s.rate, 1)) * std::max<std::uint16_t>(s.channels, 1);
        for (const audio::AudioChunk& c : s.chunks) {
            // The divisor counts the samples of all channels: 96,000 samples at 48,000 Hz in
            // stereo last 96,000 * 1000 / 96,000 = 1000 ms.
            const auto lasts = static_cast<std::int64_t>(c.sample_count() * 1000 / per_second);
            // With an end of 10,000 and a length of 4000 the window begins at 6000. A chunk from
            // 5500 lasting 1000 ms reaches into it; one from 5000 lasting 1000 ms ends exactly at
            // 6000 and does not count.
            if (c.start_ms <= end && c.start_ms + lasts > begin) return true;
        }
    }
    return false;
}

// ---- Names --------------------------------------------------------------------------

std::tm start_time_local(std::uint64_t started_at_ms) {
    std::tm local{};
    const std::uint64_t secs = started_at_ms / 1000;
    // A start time outside the range of int64 or `time_t`, or one `localtime_r` cannot convert,
    // falls through to the present time, so the clip's name still gets a date.
    if (started_at_ms <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
        secs <= static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) {
        const auto t = static_cast<std::time_t>(secs);
        if (::localtime_r(&t, &local)) return local;
    }
    const std::time_t now = std::chrono::system_clock::to_time_t(now_wall());
    ::localtime_r(&now, &local);
    return local;
}

}  // namespace

// ---- Finding and claiming --------------------------------------------------------------

bool valid_session_id(std::string_view id) {
    // An id is two runs of digits around one dash: "12-345" passes, while "12", "-5" and "1-2-3"
    // fail. As no slash or dot gets through, an id cannot lead to another folder.
    const auto dash = id.find('-');
    if (dash == std::string_view::npos) return false;
    auto digits = [](std::string_view s) {
        // Twenty digits are as many as the largest unsigned 64-bit number has.
        return !s.empty() && s.size() <= 20 &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return digits(id.substr(0, dash)) && digits(id.substr(dash + 1));
}

// The id is only compared with the names of listed sessions, never built into a path. A
// well-formed id that is not listed gives `kSessionGone`, which tells a vanished session from a
// malformed request.
Result<UnfinishedSession> find_unfinished_session_in(const std::vector<UnfinishedSession>& listed,
                                                     std::string_view id) {
    if (!valid_session_id(id)) return Err(kNotARecoverableSession);
    const auto it = std::find_if(listed.begin(), listed.end(),
                                 [&](const UnfinishedSession& s) { return s.folder.filename() == fs::path(id); });
    if (it == listed.end()) return Err(kSessionGone);
    // The session's folder and its sound folders must be real folders, not links, because they are
    // read and later deleted as a whole.
    if (!is_folder(it->folder)) return Err(kNotARecoverableSession);
    for (const auto& f : it->audio_folders)
        if (!is_folder(f)) return Err(kNotARecoverableSession);
    return *it;
}

// Checking the id here too spares a search of the disk for a malformed one.
Result<UnfinishedSession> find_unfinished_session(const Settings& settings, std::string_view id) {
    if (!valid_session_id(id)) return Err(kNotARecoverableSession);
    return find_unfinished_session_in(find_unfinished_sessions(settings), id);
}

// Gives up the folders held so far before taking over the other's. The source is cleared
// explicitly, so that two claims never release the same folders.
SessionClaim& SessionClaim::operator=(SessionClaim&& o) noexcept {
    if (this != &o) {
        release();
        folders_ = std::move(o.folders_);
        o.folders_.clear();
    }
    return *this;
}

// May be called again without effect, since the claim's own list is emptied at the end.
void SessionClaim::release() {
    if (folders_.empty()) return;
    auto& list = claim_list();
    {
        std::lock_guard lk(list.mu);
        for (const auto& f : folders_) {
            auto it = std::find(list.folders.begin(), list.folders.end(), f);
            if (it != list.folders.end()) list.folders.erase(it);
        }
    }
    folders_.clear();
}

// Claims all folders or none. The look-up and the insertion share one lock, so of two callers
// after the same session one gets `kSessionBeingRecovered`, and a refusal leaves the list
// unchanged.
Result<SessionClaim> claim_session(const UnfinishedSession& session) {
    std::vector<fs::path> wanted{session.folder};
    wanted.insert(wanted.end(), session.audio_folders.begin(), session.audio_folders.end());
    auto& list = claim_list();
    std::lock_guard lk(list.mu);
    for (const auto& f : wanted)
        if (std::find(list.folders.begin(), list.folders.end(), f) != list.folders.end())
            return Err(kSessionBeingRecovered);
    list.folders.insert(list.folders.end(), wanted.begin(), wanted.end());
    SessionClaim claim;
    claim.folders_ = std::move(wanted);
    return claim;
}

void release_session(SessionClaim& claim) { claim.release(); }

// Returns a copy made under the lock; claims may come and go while the caller uses it.
std::vector<fs::path> claimed_session_folders() {
    auto& list = claim_list();
    std::lock_guard lk(list.mu);
    return list.folders;
}

// ---- Deleting ------------------------------------------------------------------------

bool delete_session_files(const UnfinishedSession& session) {
    // The journals go before everything else, so a deletion cut short leaves folders without a
    // journal rather than a journal whose segments are missing.
    bool journal_left = false;
    std::vector<fs::path> with_journal{session.folder};
    with_journal.insert(with_journal.end(), session.audio_folders.begin(), session.audio_folders.end());
    for (const auto& f : with_journal) {
        const fs::path journal = f / kJournalFileName;
        ::unlink(journal.c_str());
        // Looking afterwards, instead of at the result of `unlink`, makes a journal that was
        // already missing count as gone.
        if (exists_at_all(journal)) journal_left = true;
    }
    std::vector<fs::path> all = with_journal;
    all.insert(all.end(), session.older_video_folders.begin(), session.older_video_folders.end());
    for (const auto& f : all) {
        forget_spill_folder_summary(f);
        std::error_code ec;
        fs::remove_all(f, ec);
        if (ec && exists_at_all(f))
            write_log_line(fmt::format("session: could not remove {}: {}", f.string(), errno_text(ec.value())));
    }
    ::rmdir(session.folder.parent_path().c_str());
    // A journal that stayed matters only while the session's own folder is still there. The
    // `rmdir` before this succeeds only on an empty parent, so one that holds other sessions
    // remains.
    return !journal_left || !exists_at_all(session.folder);
}

// ---- Recovering ----------------------------------------------------------------------

std::optional<std::string> recovery_room_refusal(std::uint64_t video_bytes, std::optional<std::uint64_t> free_bytes) {
    // Twice the video plus the extra, so 3 GB of frames need 6 GB and `kRecoveryExtraBytes`. The
    // saturating sums keep a huge size from wrapping round to a small need.
    const std::uint64_t needed = sat_add(sat_add(video_bytes, video_bytes), kRecoveryExtraBytes);
    // When the free space is unknown the recovery is tried rather than refused.
    if (!free_bytes || *free_bytes >= needed) return std::nullopt;
    return fmt::format(
        "Could not recover the session: only {} MB is free on the clip drive and it needs about {} "
        "MB. Free up some space and try again.",
        *free_bytes / 1048576, needed / 1048576);
}

ClipAudio session_sound(const std::vector<fs::path>& audio_folders) {
    ClipAudio audio;
    for (const auto& f : audio_folders) add_sound_journal(audio, f);
    return audio;
}

namespace {

// The frames of the journal whose bytes are on disk, from a keyframe, with their places
// in the segment files.
std::optional<std::vector<BufferedFrame>> playable_frames(const fs::path& folder, const JournalVideo& video) {
    const auto range = journal_playable_range(folder, video.frames);
    if (!range) return std::nullopt;
    // The frames carry places in the segment files and not the bytes, so a long session is not
    // loaded into memory here.
    SegmentSet segments(folder);
    std::vector<BufferedFrame> frames;
    frames.reserve(range->second - range->first);
    // The range is half open: first 3 and second 10 give the seven frames 3 to 9.
    for (std::size_t i = range->first; i < range->second; ++i) {
        const FrameIndexEntry& e = video.frames[i];
        BufferedFrame f;
        f.source_ms = e.source_ms;
        f.pts_ms = e.pts_ms;
        f.duration_ms = e.duration_ms;
        f.keyframe = e.keyframe;
        f.spill = SpillRef{segments.get(e.segment), e.offset, e.length};
        frames.push_back(std::move(f));
    }
    // Each frame lasts until the next one's time, as the capture records it now. Earlier
    // versions wrote the spacing of the encoder submission that brought a frame out,
    // which falls short for every picture held longer than a slot: the clip would lose
    // that time, and its sound would run past the picture. The last frame keeps its own.
    for (std::size_t i = 0; i + 1 < frames.size(); ++i)
        if (frames[i + 1].pts_ms > frames[i].pts_ms)
            frames[i].duration_ms = static_cast<std::uint64_t>(frames[i + 1].pts_ms - frames[i].pts_ms);
    // With times 0, 16 and 50 the loop above gives the first two frames 16 and 34 ms. Where the
    // next time is equal or earlier, the recorded duration stays, as the difference would not be a
    // positive length.
    return frames;
}

// The crash may have left bytes that were never written out (a file grown but not
// filled): the last minute of frames must be whole NAL units, and the frames end at
// the first that is not.
Status drop_unwritten_tail(std::vector<BufferedFrame>& frames) {
    // Walks back from the end until the durations add up to `kRecoveryTailCheckMs`. A shorter
    // session is checked from its first frame; in a longer one the frames before `from` are not
    // read.
    std::size_t from = frames.size();
    std::uint64_t covered = 0;
    while (from > 0 && covered < kRecoveryTailCheckMs) {
        --from;
        covered = sat_add(covered, frames[from].duration_ms);
    }
    SpillReadCache cache;
    Bytes bytes;
    for (std::size_t i = from; i < frames.size(); ++i) {
        // A read error fails the recovery instead of shortening the clip: the bytes may be
        // readable on a later try, and the session's files stay until then.
        if (auto st = spill_read_range(cache, *frames[i].spill, bytes); !st.ok())
            return Err("Could not read the session from the clip drive: " + st.error());
        if (!frame_bytes_whole(bytes)) {
            write_log_line(
                fmt::format("session: recovery stops {} frame(s) early, where the segment was not written out",
                            frames.size() - i));
            // The broken frame and all after it go, since later pictures may be predicted from it.
            // With 100 frames and the fault at index 95, five are dropped; a fault at index 0
            // leaves the list empty, which the caller checks for.
            frames.resize(i);
            break;
        }
    }
    return Ok();
}

// The recovered clip's length and the source time where its last picture ends.
struct RecoveredTimes {
    std::uint64_t length_ms = 0;
    // Empty when the last frame has no source time; the sound check then accepts a chunk from
    // anywhere.
    std::optional<std::uint64_t> end_ms;
};

// Moves the frames' times so the first picture is at 0.
RecoveredTimes times_from_session_start(std::vector<BufferedFrame>& frames) {
    // Needs at least one frame; `session_recover` makes sure of that before calling.
    const std::int64_t first_pts = frames.front().pts_ms;
    // Times 5000, 5016 and 5050 become 0, 16 and 50. A time before the first is set to 0 rather
    // than going negative.
    for (auto& f : frames) f.pts_ms = f.pts_ms > first_pts ? f.pts_ms - first_pts : 0;
    const BufferedFrame& last = frames.back();
    RecoveredTimes t;
    // A last picture at 50 that lasts 16 ms gives a length of 66. The length is never 0, even for
    // a single frame without a duration.
    t.length_ms = std::max<std::uint64_t>(sat_add(static_cast<std::uint64_t>(last.pts_ms), last.duration_ms), 1);
    // The end stays in source time, which is not shifted with the pictures, because the start
    // times of the sound chunks are compared with it.
    if (last.source_ms) {
        const std::uint64_t source = *last.source_ms > 0 ? static_cast<std::uint64_t>(*last.source_ms) : 0;
        t.end_ms = sat_add(source, last.duration_ms);
    }
    return t;
}

// The clip folder is the one holding ".vantle-buffer" (else the configured one); it is
// created when missing.
Result<fs::path> recovery_clip_folder(const Settings& settings, const fs::path& session_folder) {
    // Two levels up: `/clips/.vantle-buffer/12-345` gives `/clips`. A path too short for that ends
    // in an empty path or at the root, which is its own parent, and both cases take the configured
    // folder.
    fs::path clip_folder = session_folder.parent_path().parent_path();
    if (clip_folder.empty() || session_folder.parent_path() == clip_folder)
        clip_folder = clip_folder_or_default(settings);
    std::error_code ec;
    fs::create_directories(clip_folder, ec);
    if (ec) return Err(errno_text(ec.value()));
    return clip_folder;
}

struct RecoveryTarget {
    fs::path folder;
    UniqueClipPath path;
};

// "<game> - Session (recovered)" through the name template, dated by the session's start.
RecoveryTarget name_recovered_clip(const Settings& settings, const std::string& name_template,
                                   const JournalContents& journal, const fs::path& clip_folder) {
    std::string game_text = sanitize_file_name(journal.header.game);
    if (game_text.empty()) game_text = "Vantle";
    const fs::path out_folder = clip_output_folder(clip_folder, settings.output_per_game, game_text, std::nullopt);
    const std::string base = sanitize_file_name(fmt::format("{} - Session (recovered)", game_text));
    const std::string stem = clip_name_from_template(base, name_template, settings.clip_name_date_format,
                                                     start_time_local(journal.header.started_at));
    return RecoveryTarget{out_folder, unique_clip_path(out_folder, stem)};
}

Status write_recovered_clip(const Settings& settings, const std::string& encoder_path, JournalContents& journal,
                            std::vector<BufferedFrame> frames, const RecoveredTimes& t, const RecoveryTarget& target,
                            const std::shared_ptr<const ClipAudio>& audio, bool any_sound) {
    // The parameter sets are moved out of the journal below, so its `sps` and `pps` must not be
    // read after this call.
    JournalVideo& video = *journal.video;
    ClipWriteRequest req;
    req.end_ms = t.end_ms;
    req.frames = std::move(frames);
    req.encoder_path = encoder_path;
    req.sps = std::move(video.sps);
    req.pps = std::move(video.pps);
    req.clip_folder = target.folder;
    req.stem = target.path.stem;
    req.final_path = target.path.path;
    req.length_ms = t.length_ms;
    // The writer gets the game's text as recorded, not the cleaned form used for file names, and
    // nothing when the journal has none.
    if (!journal.header.game.empty()) req.game = journal.header.game;
    // A journal with a frame rate of 0 still gives the writer 1.
    req.fps = journal.header.fps < 2 ? 1 : journal.header.fps;
    req.width = video.width;
    req.height = video.height;
    req.audio_normalization_enabled = settings.audio_normalization_enabled;
    // Without any sound the request's audio stays unset, instead of pointing to an empty set.
    if (any_sound) req.audio = audio;
    const ClipWriteResult written = clip_save_from_long_buffer(std::move(req));
    if (!written.ok) return Err(written.message);
    return Ok();
}

// A clip that lost the session's sound is not a recovery: it is removed and the
// session stays for another try.
Status check_sound_kept(const std::string& encoder_path, const ClipAudio& audio, const RecoveredTimes& t,
                        const fs::path& clip) {
    // Missing sound counts as a loss only if the encoder program is there and some chunk falls
    // inside the clip's window; otherwise a silent clip is accepted.
    if (program_file_exists(encoder_path) && window_holds_sound(audio, t.end_ms, t.length_ms)) {
        const auto names = mp4::mp4_audio_track_names(clip);
        // A clip whose tracks cannot be read is treated like one without sound.
        if (!names || names->empty()) {
            std::error_code ec;
            fs::remove(clip, ec);
            return Err(kSessionSoundLost);
        }
    }
    return Ok();
}

}  // namespace

// Writes the clip but neither claims nor deletes anything; the caller does both around it. The
// checks of picture and free space come before the writing, so a refusal there leaves no clip
// behind.
Result<std::string> session_recover(const Settings& settings, const std::string& encoder_path,
                                    const std::string& name_template, const UnfinishedSession& session,
                                    const RecoveryEnv& env) {
    const std::string id = session.id();
    const fs::path folder = session.folder;

    JournalReadResult read = journal_read(folder / kJournalFileName);
    if (!read.ok()) return Err(read.error.text);
    JournalContents& journal = *read.contents;
    // A torn end is expected after a crash and is no failure: the records before it are used.
    if (journal.torn)
        write_log_line(fmt::format("session: the journal of {} ends in a torn record; reading up to it", id));
    if (!journal.video) return Err(kNoPictureToRecover);
    const JournalVideo& video = *journal.video;

    auto playable = playable_frames(folder, video);
    if (!playable) return Err(kNoPictureToRecover);
    std::vector<BufferedFrame> frames = std::move(*playable);
    VANTLE_TRY(drop_unwritten_tail(frames));
    // Decoding can start only at a keyframe, and the tail check may have removed every frame.
    if (frames.empty() || !frames.front().keyframe) return Err(kNoPictureToRecover);
    std::uint64_t video_bytes = 0;
    for (const auto& f : frames) video_bytes += f.spill->length;

    ClipAudio audio = session_sound(session.audio_folders);
    // Has to follow the tail check, so that the length and the end belong to the last picture that
    // is kept.
    const RecoveredTimes t = times_from_session_start(frames);
    // The folder is created before the free space is asked for, so that the question has an
    // existing folder to refer to.
    VANTLE_ASSIGN_OR_RETURN(const fs::path clip_folder, recovery_clip_folder(settings, folder));
    // Room: twice the video (the written clip and the packed copy) and some more.
    if (auto refusal = recovery_room_refusal(
            video_bytes, env.free_bytes ? env.free_bytes(clip_folder) : free_disk_bytes(clip_folder.string())))
        return Err(*refusal);
    const RecoveryTarget target = name_recovered_clip(settings, name_template, journal, clip_folder);

    write_log_line(fmt::format("session: recovering {} ({} frames, {} s, {}x{}, audio game={} desktop={} mic={})", id,
                               frames.size(), t.length_ms / 1000, video.width, video.height, audio.game.has_value(),
                               audio.desktop.has_value(), audio.microphone.has_value()));
    // Taken before the next line moves `audio` away; the log line above reads it for the same
    // reason.
    const bool any_sound = audio.any();
    // Shared because the writer and the sound check afterwards both need it.
    const auto shared_audio = std::make_shared<const ClipAudio>(std::move(audio));
    VANTLE_TRY(write_recovered_clip(settings, encoder_path, journal, std::move(frames), t, target, shared_audio,
                                    any_sound));
    VANTLE_TRY(check_sound_kept(encoder_path, *shared_audio, t, target.path.path));
    return target.path.path.string();
}

// Runs find, claim, recover, announce, delete and release in that order. The claim lasts until the
// files are gone, so neither a second recovery nor the pruning gets at the folders in the
// meantime. Once the clip is saved the result is a success, even if some session files cannot be
// removed.
Result<std::string> recover_unfinished_session(const Settings& settings, const std::string& encoder_path,
                                               const std::string& name_template, std::string_view id, EventSink* sink,
                                               const RecoveryEnv& env) {
    VANTLE_ASSIGN_OR_RETURN(const UnfinishedSession session, find_unfinished_session(settings, id));
    VANTLE_ASSIGN_OR_RETURN(SessionClaim claim, claim_session(session));
    Result<std::string> r = session_recover(settings, encoder_path, name_template, session, env);
    if (!r.ok()) {
        write_log_line(fmt::format("session: recovery of {} failed, the folder stays: {}", id, r.error()));
        release_session(claim);
        return r;
    }
    write_log_line(fmt::format("session: recovered {} as {}", id, *r));
    // The sink is optional; without one the recovery runs the same and just sends no event.
    if (sink) (void)sink->emit("clip-saved", json::Json(*r));
    (void)delete_session_files(session);
    release_session(claim);
    return r;
}

// Takes the same claim as a recovery, so a session that is being recovered cannot be discarded
// under it.
Status discard_unfinished_session(const Settings& settings, std::string_view id) {
    VANTLE_ASSIGN_OR_RETURN(const UnfinishedSession session, find_unfinished_session(settings, id));
    VANTLE_ASSIGN_OR_RETURN(SessionClaim claim, claim_session(session));
    const bool gone = delete_session_files(session);
    // Released before the result is looked at, so a failed deletion does not keep the session
    // claimed.
    release_session(claim);
    if (!gone) return Err(kSessionFilesStay);
    write_log_line(fmt::format("session: discarded {}", id));
    return Ok();
}

// Tells the spill pruning which orphaned folders to spare: those claimed now, and the video and
// sound folders of sessions that can still be recovered. To take effect it must run before the
// first pruning.
void install_session_prune_hooks() {
    SpillPruneHooks hooks;
    hooks.keep = [](const std::vector<fs::path>& orphans) {
        // Claimed folders are listed in their own right, so they are spared even when the grouping
        // below does not return their session.
        std::vector<fs::path> keep = claimed_session_folders();
        for (const auto& s : group_unfinished_sessions(orphans, now_wall())) {
            keep.push_back(s.folder);
            keep.insert(keep.end(), s.audio_folders.begin(), s.audio_folders.end());
        }
        return keep;
    };
    hooks.forget = [](const fs::path& folder) { forget_spill_folder_summary(folder); };
    set_spill_prune_hooks(std::move(hooks));
}

}  // namespace vantle
