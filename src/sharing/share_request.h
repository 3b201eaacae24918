// The `request` argument of `share_clip`: the clip and the user's choices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "util/result.h"

namespace vantle::sharing {

struct ShareRequest {
    std::string path;
    std::string title;
    std::optional<double> start_seconds;
    std::optional<double> end_seconds;
    std::vector<std::pair<double, double>> cuts;
    std::optional<std::string> description;
    std::optional<std::string> game;
    std::optional<std::uint64_t> game_id;
    std::optional<std::string> game_vendor;
    std::optional<std::string> visibility;
    std::optional<float> game_volume;
    std::optional<float> desktop_volume;
    std::optional<float> mic_volume;
    bool guest = false;
    std::vector<std::string> people;
};

// An object with these keys (`path` and `title` required) or the array of the fifteen
// values in this order. `cuts`, `guest` and `people` may be absent but not null.
Result<ShareRequest> read_share_request(json::JsonIn& in);
// "bad share request: <reader's message>" for anything else, a missing value included.
Result<ShareRequest> share_request_arg(const json::Json& value);

}  // namespace vantle::sharing
