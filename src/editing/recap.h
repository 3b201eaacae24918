// A recap: several saved moments joined one after another into a new MP4 in the clip
// folder, each scaled to one picture size, with its own sound or with silence of its
// length, in one run of the encoder program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "json/reader.h"
#include "settings/record.h"
#include "util/result.h"

namespace vantle::editing {

inline constexpr std::size_t kRecapMaxMoments = 12;
inline constexpr double kRecapMaxSeconds = 900.0;

struct RecapMoment {
    std::string path;  // resolved
    double seconds = 0;
    bool has_sound = false;
};

// The paths in their order, each exact text kept once.
std::vector<std::string> recap_unique_paths(const std::vector<std::string>& paths);

// The concatenating filter graph: every moment fitted into (landscape) or cut to fill
// (vertical) the frame, its first sound track or silence, then `concat`.
std::string recap_filter_graph(const std::vector<RecapMoment>& moments, bool vertical);

std::vector<std::string> recap_encoder_args(const std::vector<RecapMoment>& moments, const std::string& graph,
                                            const std::filesystem::path& output);

// "<title> <date>.mp4", else "<title> <date> (N).mp4" with the first free N from 2.
std::filesystem::path recap_output_path(const std::filesystem::path& folder, std::string_view title,
                                        std::string_view date);

// The `make_recap` work: {clips, path, seconds}, after `trim-exported` with the path.
Result<json::Json> recap_build(const Settings& settings, const std::string& encoder_program,
                               const std::vector<std::string>& paths, bool vertical, EventSink& sink);

}  // namespace vantle::editing
