// Turning an unfinished session (unfinished_sessions.h) into an ordinary clip, and
// throwing one away.
//
// The recovery reads the video journal and the sound journals, keeps the last run of
// frames whose bytes are on disk from its first keyframe, drops a tail whose bytes were
// never written out (the last minute of frames is checked to be whole NAL units), and
// writes the clip through the clip writer. The session's files are never changed by a
// recovery: the frames point into the segment files through segments without a spill
// session, which leave their files alone; only a successful recovery, or a discard,
// deletes the session.
//
// A claim keeps two requests (recover or discard) off the same session at once; the
// prune keeps claimed folders too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "buffer/unfinished_sessions.h"
#include "core/event_sink.h"
#include "pipeline/audio.h"
#include "settings/record.h"
#include "util/result.h"

namespace vantle {

inline constexpr const char* kNotARecoverableSession = "That is not a session Vantle can recover.";
inline constexpr const char* kSessionGone = "That session is no longer there.";
inline constexpr const char* kSessionBeingRecovered = "This session is already being recovered.";
inline constexpr const char* kNoPictureToRecover = "There is no picture left to recover in this session.";
inline constexpr const char* kSessionSoundLost =
    "Could not add the session's sound to the recovered clip, so the session was left as it is. Check that the "
    "system drive has a few GB free, then try again.";
inline constexpr const char* kSessionFilesStay =
    "Could not remove the session's files. Close anything that has them open and try again.";

// The last minute of frames is checked for bytes that were never written out.
inline constexpr std::uint64_t kRecoveryTailCheckMs = 60000;
// Room the recovery wants besides twice the video: 200 MiB.
inline constexpr std::uint64_t kRecoveryExtraBytes = 209715200;

// 1 to 20 ASCII digits, "-", 1 to 20 ASCII digits.
bool valid_session_id(std::string_view id);

// The listed session of that id whose folders all still exist as folders. Errors:
// `kNotARecoverableSession` (bad id, or a folder gone), `kSessionGone` (not listed).
Result<UnfinishedSession> find_unfinished_session(const Settings& settings, std::string_view id);
Result<UnfinishedSession> find_unfinished_session_in(const std::vector<UnfinishedSession>& listed, std::string_view id);

// A session's folder and sound folders, held in the process-wide claim list until the
// claim is released or dropped.
class SessionClaim {
public:
    SessionClaim() = default;
    ~SessionClaim() { release(); }
    SessionClaim(SessionClaim&& o) noexcept : folders_(std::move(o.folders_)) { o.folders_.clear(); }
    SessionClaim& operator=(SessionClaim&& o) noexcept;
    SessionClaim(const SessionClaim&) = delete;
    SessionClaim& operator=(const SessionClaim&) = delete;

    // Removes exactly the claimed paths from the list (once).
    void release();
    const std::vector<std::filesystem::path>& folders() const { return folders_; }

private:
    friend Result<SessionClaim> claim_session(const UnfinishedSession& session);
    std::vector<std::filesystem::path> folders_;
};

// Fails with `kSessionBeingRecovered` when any of the folders is claimed already.
Result<SessionClaim> claim_session(const UnfinishedSession& session);
void release_session(SessionClaim& claim);
// Every folder claimed right now.
std::vector<std::filesystem::path> claimed_session_folders();

// Deletes the journals, the cached summaries and the folders of a session, then the
// buffer folder when empty. True when no journal survived, or the main folder is gone.
bool delete_session_files(const UnfinishedSession& session);

// What the recovery asks of the machine; tests replace it.
struct RecoveryEnv {
    // Free bytes on the volume of a folder (none: unknown); null: `free_disk_bytes`.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_bytes;
};

// The refusal when the clip drive lacks room for a video of this size: twice the video
// and 200 MiB are wanted; an unknown free space never refuses.
std::optional<std::string> recovery_room_refusal(std::uint64_t video_bytes, std::optional<std::uint64_t> free_bytes);

// The sound of a session, one slot per source: the chunks of each sound folder whose
// bytes lie in its segment files. A later folder of the same source and format adds its
// chunks (all kept in start order); one of another format replaces the slot.
ClipAudio session_sound(const std::vector<std::filesystem::path>& audio_folders);

// Writes the clip of a session; the clip's path, or the user's text of what failed.
// The session's files stay as they are.
Result<std::string> session_recover(const Settings& settings, const std::string& encoder_path,
                                    const std::string& name_template, const UnfinishedSession& session,
                                    const RecoveryEnv& env = {});

// The whole request: find, claim, recover; on success log, emit `clip-saved` (when a
// sink is given) and delete the session. The claim is released in every case.
Result<std::string> recover_unfinished_session(const Settings& settings, const std::string& encoder_path,
                                               const std::string& name_template, std::string_view id, EventSink* sink,
                                               const RecoveryEnv& env = {});

// Find, claim and delete a session (logged "session: discarded {id}").
Status discard_unfinished_session(const Settings& settings, std::string_view id);

// Tells the prune of spill folders what to keep (the folders of every listed session
// and every claimed folder) and to forget the summaries of what it deletes. Once, at
// start-up, before any spilling.
void install_session_prune_hooks();

}  // namespace vantle
