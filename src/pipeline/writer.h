// The clip writer: has the encoder program write the cut frames as a video-only MP4 with
// the game's name and the index in front (the frames stream into it through a pipe, so
// they reach the drive once), or writes the MP4 itself when the program is missing or
// fails, and makes sure a whole clip (one that reads back and holds its length) stands
// under its final name, else fails. Nothing half-written is ever left under the clip's
// name: the final name is only reached by a rename of a finished file, and a file the
// program left without its end (a full drive) is not finished. A clip with sound is first written as a video-only MP4 next
// to it, which the sound mux (pipeline_audio.h) joins with the sound tracks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "buffer/frame.h"
#include "core/child_job.h"
#include "buffer/frames_mp4.h"
#include "mp4/writer.h"
#include "pipeline/audio.h"
#include "util/result.h"

namespace vantle {

// Unreadable: the replay kept on the drive could not be read back.
enum class DiskErrorKind : std::uint8_t { Refused = 0, Full = 1, Other = 2, Unreadable = 3 };

// The class of a system error number: EACCES, EPERM and EROFS are refusals, ENOSPC and
// EDQUOT a full drive; none for the others.
std::optional<DiskErrorKind> disk_error_kind_of_errno(int err);
// The class of an error text (lower-cased): a refusal when it names a denied permission
// or a read-only file system, full when it names a full drive or quota, else other.
DiskErrorKind classify_disk_error_text(std::string_view text);

struct SaveErrorDescription {
    std::string message;
    DiskErrorKind kind = DiskErrorKind::Other;
};
// The message of a writer failure and its class (the system error number decides when
// there is one that classifies, else the text).
SaveErrorDescription describe_save_error(const WriteError& e);

struct ClipWriteRequest {
    // End of the sound window on the capture clock.
    std::optional<std::uint64_t> end_ms;
    // The frames (owned); empty when the caller passes a borrowed list.
    std::vector<BufferedFrame> frames;
    std::string encoder_path;
    Bytes sps, pps;
    std::filesystem::path clip_folder;
    std::string stem;
    std::filesystem::path final_path;
    std::uint64_t length_ms = 0;
    std::optional<std::string> game;
    std::uint32_t fps = 60;
    std::uint32_t width = 0, height = 0;
    bool audio_normalization_enabled = false;
    // The clip's sound (null or no source present: a clip without sound).
    std::shared_ptr<const ClipAudio> audio;
};

struct ClipWriteResult {
    bool ok = false;
    // Success: set when the clip was kept without sound.
    std::optional<std::string> warning;
    // Failure.
    std::string message;
    DiskErrorKind kind = DiskErrorKind::Other;
};

// Writes the clip. `borrowed`, when given, is written in place of the request's frames.
ClipWriteResult clip_save_from_long_buffer(ClipWriteRequest req,
                                           std::optional<std::span<const BufferedFrame>> borrowed = std::nullopt);

// The intermediate video file "<stem>__video.mp4" in the clip folder.
std::filesystem::path clip_video_path(const std::filesystem::path& folder, const std::string& stem);

// The temporary name "<stem>__tmp.mp4" in the clip folder that a finished clip is
// renamed from (the clip list does not show it).
std::filesystem::path clip_temp_path(const std::filesystem::path& folder, const std::string& stem);

// A clip whose sound was not added: the video is repackaged with its index in front
// (into `temp`, then renamed to `final_path`), or moved to the final path as it is when
// the encoder program is missing or fails, or leaves a file that is not a whole clip of
// `length_ms` (see clip_flaw). The program's failure, if any.
std::optional<std::string> finish_video_only(bool encoder_present, const std::string& encoder_path,
                                             const std::optional<std::string>& game,
                                             const std::filesystem::path& video,
                                             const std::filesystem::path& final_path,
                                             const std::filesystem::path& temp, std::uint64_t length_ms);

// Why the MP4 at `path` is not a whole clip of `length_ms` (0: any length): it cannot be
// read back (no index, a box cut short), or it holds far less than that. None when it
// is whole.
std::optional<std::string> clip_flaw(const std::filesystem::path& path, std::uint64_t length_ms);

// What a run of the encoder program gave, from its exit status and standard error.
// FFmpeg reports a failed write of a file's end ("Error writing trailer of …: No space
// left on device") and still exits 0, leaving a file without its index: such a report
// is a failure whatever the status. Errors: "ffmpeg: <stderr>", else "ffmpeg failed
// (<status>)".
Status encoder_run_status(const ChildExit& status, const std::string& err_bytes);

// What streaming frames through the encoder program gave: the program's failure, or
// (`ours`) a failure on the daemon's side (reading a frame), which is the save's.
struct RemuxOutcome {
    Status program;
    std::optional<WriteError> ours;
};

// Streams the frames as an MP4 with its index in front through a pipe into the encoder
// program, which writes `output` with "description=vantle_game:<game>" and the index in
// front. Program errors as for `faststart_remux`.
RemuxOutcome faststart_stream(const std::string& encoder_path, std::span<const BufferedFrame> frames,
                              const Mp4VideoTrack& track, const std::filesystem::path& output,
                              const std::optional<std::string>& game);

// Runs the encoder program once: copies the streams of `input` into `output`, with
// "description=vantle_game:<game>" and the index moved to the front. Errors: "ffmpeg not
// found", the start failure's text, "ffmpeg: <stderr>" or "ffmpeg failed (<status>)".
Status faststart_remux(const std::string& encoder_path, const std::filesystem::path& input,
                       const std::filesystem::path& output, const std::optional<std::string>& game);

}  // namespace vantle
