// Unfinished sessions: the spill folders a session recording left behind when the
// daemon died during it, grouped into one entry per recording and offered to the user
// (at start-up and on request) for recovery or removal.
//
// A recording spills one folder per stream (video, and each sound source) into the
// clip folder's ".vantle-buffer"; a capture restart may give the same stream a new
// folder. Folders of one recording share the owner's process id (in the folder name)
// and the session id text of their journals' headers. The newest video folder with at
// least 30 s of playable picture, written to in the last 7 days, stands for the
// recording; its older video folders are dropped by the next prune.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "settings/record.h"

namespace vantle {

// A recording with less playable picture than this is not offered.
inline constexpr std::uint64_t kMinUnfinishedSessionMs = 30000;
// A journal last written this long ago (or longer) is not offered.
inline constexpr std::chrono::seconds kUnfinishedSessionMaxAge{604800};

// What one spill session folder amounts to.
struct SpillFolderSummary {
    enum class Kind : std::uint8_t { Unusable, Video, Audio, NewerFormat };
    Kind kind = Kind::Unusable;
    // Video and sound: the header's session id text.
    std::string session;
    // Video: the header's game, executable and start (Unix ms).
    std::string game;
    std::string exe;
    std::uint64_t started_at = 0;
    // Video: the sum of the durations over the playable range.
    std::uint64_t duration_ms = 0;
    // Sound: "game", "desktop" or "mic".
    std::string track;
    // Video and newer format: when the journal was last written.
    std::chrono::system_clock::time_point modified{};
};

// The summary of a folder's "session.journal", through a process-wide cache that is
// used while the journal's length and modification time are unchanged. A journal that
// cannot be inspected is unusable (and not cached).
SpillFolderSummary spill_folder_summary(const std::filesystem::path& folder);
// Drops the cached summary of a folder (it is about to be deleted).
void forget_spill_folder_summary(const std::filesystem::path& folder);

// The process id and the counter of a spill folder's name "<pid>-<counter>" (an
// optional "+" before the process id, which fits 32 bits); none when it does not parse.
struct SpillFolderName {
    std::uint32_t pid = 0;
    std::uint64_t counter = 0;
};
std::optional<SpillFolderName> parse_spill_folder_name(std::string_view name);

// One recording that can be recovered.
struct UnfinishedSession {
    // The video spill folder it is listed with.
    std::filesystem::path folder;
    // The sound folders of the same recording, by increasing counter.
    std::vector<std::filesystem::path> audio_folders;
    // The other video folders of the same recording, by increasing counter.
    std::vector<std::filesystem::path> older_video_folders;
    std::uint32_t owner_pid = 0;
    std::string session;
    std::string game;
    std::uint64_t started_at = 0;
    std::uint64_t duration_ms = 0;

    // The id the user interface names it by: the main folder's name.
    std::string id() const { return folder.filename().string(); }
};

// The recordings among the orphaned folders of one buffer folder: newest start first,
// equal starts by folder path.
std::vector<UnfinishedSession> group_unfinished_sessions(const std::vector<std::filesystem::path>& orphans,
                                                         std::chrono::system_clock::time_point now);

// The recordings of every output folder of the clip library (the clip folder, then the
// spare folder), in that order, with one current time.
std::vector<UnfinishedSession> find_unfinished_sessions(const Settings& settings);
std::vector<UnfinishedSession> find_unfinished_sessions_in(const std::vector<std::filesystem::path>& output_folders,
                                                           std::chrono::system_clock::time_point now);

// The entry of the list reply and of the `unfinished-session` event: "bytes",
// "folder", "game", "id", "seconds", "started_at".
json::Json unfinished_session_json(const UnfinishedSession& session);
json::Json unfinished_sessions_json(const std::vector<UnfinishedSession>& sessions);

}  // namespace vantle
