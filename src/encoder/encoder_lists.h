// The process-wide encoder lists: encoders that failed while recording (passed over
// until the daemon restarts) and the encoder-program codecs whose first-frame probe
// passed, or failed, in this run. Each list has its own mutex, never held across file
// I/O.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle {

// Adds `name` to the failed-encoder list unless it is listed, logging
// "encoder: {} failed at runtime, skipping it until restart" when it adds it, and then
// calls the fallback counter set below (both after the list's lock is let go).
void mark_encoder_failed(std::string_view name);

// Whether `name` is in the failed-encoder list (exact byte comparison).
bool encoder_marked_failed(std::string_view name);

// Called once for each name added to the failed-encoder list; the release-health
// counting hooks in here.
void set_encoder_fallback_counter(std::function<void(std::string_view name)> counter);

// The first-frame probe list (encoder-program codec names). A pass is forgotten when
// the recording child it let start fails its own start: the next choice probes again.
bool encoder_probed(std::string_view codec);
void add_probed_encoder(std::string_view codec);
void forget_probed_encoder(std::string_view codec);

// The codecs whose probe failed, each with the reason (the first one kept): the probe
// runs once a run, and its verdict holds for the run.
std::optional<std::string> encoder_refused(std::string_view codec);
void add_refused_encoder(std::string_view codec, std::string reason);

namespace encoder_lists_testing {
// Empties the lists, removes the counter, forgets the encoder programs' own lists
// (encoder/program_encoders.h) and the run's probe (encoder/select.h).
void reset();
std::vector<std::string> failed_names();
}  // namespace encoder_lists_testing

}  // namespace vantle
