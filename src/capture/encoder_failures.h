// The two failure reports of the recording road: an H.264 encoder that cannot start
// or keeps failing (reported once, passed over until the daemon restarts, counted for
// release health), and a clip save refused because the replay buffer holds nothing yet.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/state.h"
#include "encoder/video_encoder.h"
#include "platform/platform.h"
#include "util/result.h"

namespace vantle {
class EventSink;
}

namespace vantle::capture {

// ---------------------------------------------------------------------------------
// Encoder failures.

// Consecutive encode errors after which the encoder is given up.
inline constexpr std::uint32_t kEncodeErrorLimit = 30;

// The consecutive encode errors of one capture run.
class EncodeErrorCount {
public:
    // A failed `encode` or `encode_repeat`: writes "encode error: {}" to standard error,
    // logs the first error after a success, and answers true at the 30th in a row.
    bool failed(const std::string& error);
    // Any successful submission.
    void succeeded() { count_ = 0; }
    std::uint32_t count() const { return count_; }

private:
    std::uint32_t count_ = 0;
};

// `select_video_encoder` failed: standard error, then `capture-error` with
// "Encoder init failed: {}".
void report_encoder_start_failure(SharedState& state, EventSink& sink, const std::string& error);

// The 30th error in a row: logs, passes the encoder over until restart and shows
// "Encoder failing repeatedly: {}" with the encoder's own diagnostics as details.
void give_up_encoder(SharedState& state, EventSink& sink, const VideoEncoder& encoder, std::uint32_t count,
                     const std::string& error);

// The short form of an encoder's diagnostics for the log: the last five non-empty
// lines (header lines ending in "recent stderr:" left out), each trimmed and cut to
// 200 characters, joined with " | ".
std::string summarize_encoder_diagnostics(std::string_view text);

// The release-health key of an encoder name: one of the known encoder names, else
// "other".
std::string_view release_health_encoder_key(std::string_view name);
// Where a successful encoder start is counted (the release-health record hooks in
// here); called with the key only while release-health counting is on and outside
// test-recorder mode.
void set_encoder_start_counter(std::function<void(std::string_view key)> counter);
void count_encoder_start(std::string_view encoder_name);

// ---------------------------------------------------------------------------------
// A save with nothing buffered.

struct EmptySaveRefusal {
    std::optional<std::string> game_name;  // none for a screen recording or no known game
    std::uint32_t pid = 0;
    std::uint64_t seconds_since_start = 0;
    bool has_start = false;
    StateHandle state;
    std::shared_ptr<EventSink> sink;
    std::function<void(const Result<std::string>&)> on_done;  // may be empty
    bool screen = false;                                      // a screen recording runs
    bool new_size = false;  // the recording started over for a new picture size
    bool picture_came = false;  // the capture had a picture from the game (none is encoded yet)
};

// Why nothing is buffered, in the user's words (asks the window list for a game).
std::string empty_save_reason(const EmptySaveRefusal& refusal, const platform::Platform& platform);
// Answers `on_done` with the reason, logs it, shows the overlay (with save feedback
// on) and emits `clip-save-failed`.
void refuse_empty_save(const EmptySaveRefusal& refusal, const platform::Platform& platform);

}  // namespace vantle::capture
