// The caption store (`captions` in the configuration folder), the catalog of the models
// and the engine this build knows, and the tests that tell whether they are usable.
//
//   captions/models/ggml-<id>.bin        one speech model per id
//   captions/engine-<tag>/whisper-cli.exe the unpacked engine of another platform's
//                                         packaging (the `Archive` kind), with
//                                         install.json beside it
//
// This build's engine is the program `vantle-whisper` found beside the daemon (the
// `Local` kind). Nothing here downloads, hashes or starts a program: a model counts as
// installed when its file has the pinned length (the download checked its digest).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/writer.h"
#include "util/result.h"
#include "web/download.h"

namespace vantle::captions {

inline constexpr std::string_view kEngineTag = "v1.9.2";

struct CaptionModel {
    std::string id;
    web::DownloadSpec download;
};

// The engine program beside the daemon (absent when none was found).
struct LocalEngine {
    std::optional<std::filesystem::path> program;
};
// A ZIP archive of the engine, unpacked into `engine-<tag>`.
struct ArchiveEngine {
    web::DownloadSpec download;
};
using EngineSource = std::variant<LocalEngine, ArchiveEngine>;

struct CaptionCatalog {
    std::string engine_tag{kEngineTag};
    std::vector<CaptionModel> models;  // base, small
    EngineSource engine;

    const CaptionModel* find(std::string_view id) const;
};

// `captions` in the configuration folder; "no config directory" without one.
Result<std::filesystem::path> captions_folder();
// Trimmed, ASCII lower-cased, then "base" or "small"; else "That caption model does
// not exist.".
Result<std::string> normalize_caption_model(std::string_view id);

// The models with their pinned downloads (`caption_model_base`, `caption_model_small`)
// and the engine found beside the daemon's own program (links resolved): first
// `vantle-whisper`, then `whisper/`, `binaries/`, `binaries/whisper/` of that folder.
CaptionCatalog caption_catalog();
// The same search from a given folder (the daemon's own, in `caption_catalog`).
std::optional<std::filesystem::path> find_engine_beside(const std::filesystem::path& folder);

std::filesystem::path caption_model_path(const std::filesystem::path& store, std::string_view id);
// The model is pinned and its file is a regular file of exactly the pinned length.
bool caption_model_installed(const std::filesystem::path& store, const std::vector<CaptionModel>& models,
                             std::string_view id);
std::optional<std::filesystem::path> caption_engine_program(const std::filesystem::path& store,
                                                            const CaptionCatalog& catalog);
std::filesystem::path engine_program_in_folder(const std::filesystem::path& store, std::string_view tag);
bool engine_folder_complete(const std::filesystem::path& store, std::string_view tag, std::uint64_t files);
// Why captions cannot run yet: "Captions need a one-time download first." or "This
// copy of Vantle has no caption engine.".
std::string captions_not_ready_message(const CaptionCatalog& catalog);

// The one caption download of the daemon, read by `captions_status`.
struct CaptionDownloadStatus {
    std::mutex mu;
    // Absent: no download runs; while one runs the item last reported (a model id or
    // "engine"), empty until the first report.
    std::optional<std::string> what;
    std::shared_ptr<std::atomic<bool>> cancel;
    unsigned pct = 0;
};
CaptionDownloadStatus& caption_download_status();

// The reply of `captions_status`.
Result<json::Json> handle_captions_status();

}  // namespace vantle::captions
