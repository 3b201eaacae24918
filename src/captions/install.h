// `captions_install`: fetches the chosen speech model (and, for an engine of the
// `Archive` kind, the engine) through the verified download, one caption download in
// the whole daemon at a time, telling the UI with `captions-download` events and
// `captions_status`. `captions_cancel` stops it and a running transcription.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "captions/store.h"
#include "core/event_sink.h"
#include "json/writer.h"
#include "util/result.h"
#include "web/download.h"

namespace vantle::captions {

// The engine and the model's pins are usable, or the sentence that refuses the install.
Status caption_install_check(const CaptionCatalog& catalog, const CaptionModel& model);

// Emits `captions-download` {state, pct, what[, message]} and, while a download is
// registered, keeps its pct and what in `caption_download_status()`.
void report_caption_download(EventSink& sink, std::string_view state, unsigned pct, std::string_view what,
                             std::optional<std::string_view> message = std::nullopt);

enum class InstallOutcome { Completed, Cancelled };

// The install's work after the command's checks: the store prepared and cleaned of
// leftovers, the engine (Archive kind) and the model fetched. Sends the final event
// ("done", "cancelled" or "failed") in every case.
Result<InstallOutcome> install_captions(EventSink& sink, const CaptionCatalog& catalog, const std::filesystem::path& store,
                                        const CaptionModel& model, const web::HttpClient& client,
                                        const std::atomic<bool>& cancel);

// Deletes the partial files and folders of earlier runs, and the transcription work
// folders of other daemon processes ("work-<pid>-<n>" whose pid is not ours).
void clean_caption_leftovers(const std::filesystem::path& store);

// The whole command: {"installed":true}, {"cancelled":true,"installed":false}, or the
// failure's sentence.
Result<json::Json> handle_captions_install(EventSink& sink, std::string_view model_arg);
// {"cancelled": whether a download or a transcription was told to stop}.
json::Json handle_captions_cancel();

// The unpacking of an engine archive (another platform's packaging; never run by this
// build): every entry checked before anything is written, only the engine program and
// its libraries written, flat, into `target`. The names written, or the sentence.
Result<std::vector<std::string>> unpack_engine_archive(const std::filesystem::path& archive,
                                                       const std::filesystem::path& target);

}  // namespace vantle::captions
