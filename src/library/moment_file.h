// The streamer-mode moment record of a clip, `<stem>.moment.json` (`MomentFile`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "util/result.h"

namespace vantle {

struct MomentFile {
    std::uint32_t v = 1;
    std::string source;
    std::vector<std::string> sources;
    std::uint32_t score = 0;
    std::uint64_t at_ms = 0;
    std::string session;
    std::vector<std::string> reasons;
    bool reviewed = false;
    std::optional<std::uint64_t> vod_offset_ms;
    friend bool operator==(const MomentFile&, const MomentFile&) = default;
};

// "struct MomentFile": `source`, `score`, `at_ms` required; the rest optional (null
// counts as missing for `session`, which is then empty, and `vod_offset_ms`); unknown
// keys ignored.
Result<MomentFile> read_moment_record(json::JsonIn& in);
// From file text (nothing but white space may follow) / from a parsed value.
Result<MomentFile> parse_moment_text(std::string_view text);
Result<MomentFile> parse_moment_value(const json::Json& value);

// The keys v, source, sources, score, at_ms, session (empty when none), reasons,
// reviewed and, only when set, vod_offset_ms.
json::Json moment_json(const MomentFile& m);
// The file text: the same members in that order, 2-space indent, no final line break.
std::string moment_file_text(const MomentFile& m);

// Writes `<stem>.moment.json` through a temporary file and a rename, so a reader never
// sees half a file. The error is the system's text.
Status write_moment_sidecar(const std::filesystem::path& clip, std::string_view bytes);

}  // namespace vantle
