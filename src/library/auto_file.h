// The auto-clip record of a clip, `<stem>.auto.json` (`AutoFile`): which game events
// made the clip. The auto-clip engine writes it; the clip list reads its label.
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

struct AutoEventRec {
    std::string kind;
    std::string label;
    std::uint64_t at_ms = 0;
    friend bool operator==(const AutoEventRec&, const AutoEventRec&) = default;
};

struct AutoFile {
    std::uint32_t v = 1;
    std::string game;
    std::string event;
    std::string label;
    std::vector<std::string> labels;
    std::vector<AutoEventRec> events;
    std::uint64_t at_ms = 0;
    friend bool operator==(const AutoFile&, const AutoFile&) = default;
};

// The file's text: two-space indentation, members in record order, no final newline.
std::string auto_file_text(const AutoFile& f);

// Every member required; unknown keys ignored.
Result<AutoFile> parse_auto_text(std::string_view text);
// The clip's record; none when the file cannot be read or does not parse.
std::optional<AutoFile> read_auto_file(const std::filesystem::path& clip);

}  // namespace vantle
