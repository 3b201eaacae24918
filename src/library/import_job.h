// The import itself: the folders the user picked from the scan are walked with their
// recorder's rules, every file not imported before gets a game and a clip name in the
// daemon's own style and is copied or moved into the clip folder (MKV files and Steam's
// DASH recordings are remuxed to MP4 by the encoder program), and its key goes into
// `imports.json`. Progress and the summary go out as `import-progress` and
// `import-finished`.
//
// Threads: a job runs on a command worker; one process-wide flag lets only one job run
// at a time. Scans run beside a job without a guard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/args.h"
#include "core/event_sink.h"
#include "json/reader.h"
#include "library/import_scan.h"
#include "settings/record.h"
#include "util/result.h"

namespace vantle {

enum class ImportMode { Copy, Move };

struct ImportResult {
    std::uint64_t imported = 0;
    std::uint64_t already = 0;      // found, but imported before
    std::uint64_t unsupported = 0;  // picks that are no usable folder
    std::uint64_t hevc = 0;         // imported files with an HEVC picture track
    std::vector<std::string> failed;  // "<file name>: <reason>"
};
json::Json import_result_json(const ImportResult& result);

// The name a file gets when its game cannot be told.
inline constexpr std::string_view kImportFallbackGame = "Vantle";

// Underscores read as spaces; none when that is a generic folder name, else trimmed.
std::optional<std::string> game_from_name_prefix(std::string_view prefix);
// The game of a found file, from its name, its Steam app manifest or its folders;
// sanitised, or the fallback.
std::string import_game_name(const ImportFile& file);

// Remuxes `input` to an MP4 at `output` with the encoder program (streams copied, the
// first picture track and every sound track). Both paths are absolute. Errors: the
// missing-encoder sentence, the system's text when the program cannot start, or
// "could not convert it to MP4: " and the program's last error line.
Status remux_to_mp4(const std::string& encoder, const std::filesystem::path& input,
                    const std::filesystem::path& output);

void emit_import_progress(EventSink& sink, std::uint64_t done, std::uint64_t total, std::string_view name);

// Walks the picks, then transfers every new file; `keys` gains the key of each import
// and is saved every 25 files.
ImportResult run_import(const Settings& settings, const std::string& encoder, const std::vector<Pick>& picks,
                        ImportMode mode, ImportedKeys& keys, EventSink& sink);

// The whole command: refuses while another import runs ("An import is already
// running."), loads and saves `imports.json`, logs the summary, emits `import-finished`
// and answers the same summary.
Result<json::Json> import_clips_task(const Settings& settings, const std::string& encoder,
                                     const std::vector<Pick>& picks, ImportMode mode, EventSink& sink);

}  // namespace vantle
