// `transcribe_clip`: one sound track of a clip extracted with the encoder program into
// a 16 kHz mono WAV, the caption engine run over it, its result read into words and
// stored beside the clip. One transcription in the whole daemon at a time; both child
// programs run at a lowered priority, in a process group of their own with the guard,
// under a time limit, and stop on `captions_cancel`.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "captions/document.h"
#include "captions/store.h"
#include "core/child_job.h"
#include "platform/clock.h"
#include "settings/record.h"
#include "util/result.h"

namespace vantle::captions {

// The running transcription's cancel flag.
struct CaptionJobSlot {
    std::mutex mu;
    std::shared_ptr<std::atomic<bool>> cancel;
};
CaptionJobSlot& caption_job_slot();
// "Captions are already being generated for another clip." when one runs.
Status claim_caption_job(std::shared_ptr<std::atomic<bool>> cancel);
void release_caption_job();

// How a supervised child ended.
struct ChildOutcome {
    enum class Kind { Exited, TimedOut, Cancelled, Failed };
    Kind kind = Kind::Exited;
    int wait_status = 0;  // Exited: the raw wait status (0: exit code 0)
    std::string error;    // Failed: the system's text
};

// The one way a caption child starts: in a process group of its own with the guard,
// standard streams on the null device, then lowered to nice 10.
Result<Child> spawn_caption_child(ChildCommand cmd);

// Runs the child until it ends, the cancel flag is seen (every 40 ms), or `limit`
// passes on `clock`; a child still running then is killed and reaped.
ChildOutcome run_child_with_limit(ChildCommand cmd, std::chrono::nanoseconds limit, const std::atomic<bool>& cancel,
                                  const platform::Clock& clock);
// The sentence of a TimedOut, Cancelled or Failed outcome; `label` names the child
// ("audio extractor", "caption engine").
std::string child_outcome_message(std::string_view label, const ChildOutcome& outcome);

// What tells that the clip file changed during the job (none when unreadable).
struct ClipIdentity {
    std::uint64_t size = 0;
    std::int64_t mtime_secs = 0;
    std::uint32_t mtime_nanos = 0;
    bool operator==(const ClipIdentity&) const = default;
};
std::optional<ClipIdentity> clip_identity(const std::filesystem::path& path);

// The length in bytes of a WAV file's sample data (its `data` chunk), none when the
// file is not a RIFF/WAVE file with one. The encoder writes more than the classic
// 44-byte header, so only the chunk tells whether any sample came out.
std::optional<std::uint64_t> wav_data_bytes(const std::filesystem::path& wav);

// min(n − 2, 8) for n ≥ 3 processors, 1 for 1 or 2, 2 when the count is unknown.
unsigned engine_thread_count(std::optional<unsigned> processors);
// The processors this process may run on (its affinity mask).
std::optional<unsigned> available_processors();
// The engine's limit: min(max(duration, 0) × 4 + 60, 900) seconds.
std::chrono::nanoseconds engine_time_limit(double audio_seconds);

struct TranscriptionInput {
    std::filesystem::path store;
    CaptionCatalog catalog;
    std::string encoder_program;
    std::filesystem::path clip;
    std::string language;
    std::string model;
};
// Extracts, runs the engine, reads, validates and stores; the work folder
// ("work-<pid>-<ns>" in the store) is gone afterwards whatever the outcome.
Result<CaptionsDoc> run_transcription(const TranscriptionInput& in, const std::atomic<bool>& cancel,
                                      const platform::Clock& clock);

// Trimmed and ASCII lower-cased, one of the supported codes; else "That caption
// language is not supported.".
Result<std::string> normalize_caption_language(std::string_view code);

// The whole command: the reply's document or the failure's sentence.
Result<json::Json> handle_transcribe_clip(const Settings& settings, const std::string& encoder_program,
                                          const std::string& path, const std::optional<std::string>& language,
                                          const std::optional<std::string>& model);

}  // namespace vantle::captions
