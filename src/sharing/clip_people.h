// The people named in a clip shared to the account: `get_clip_people` and
// `set_clip_people` find the service's clip through the clip's share record and pass
// the service's answer through unchanged.
//
// Threads: each call blocks its caller (a command worker).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_context.h"
#include "json/reader.h"
#include "util/result.h"
#include "web/auth_state.h"

namespace vantle::sharing {

// The service's id of the clip's account share; guest links and clips without a
// record are refused.
Result<std::uint64_t> account_share_numeric_id(EventSink& sink, SharedState& state, web::AuthShared& auth,
                                               std::string_view path);

// GET of the clip's people, or (with `people`) their replacement.
Result<json::Json> clip_people_request(EventSink& sink, SharedState& state, web::AuthShared& auth,
                                       std::string_view path,
                                       const std::optional<std::vector<std::string>>& people);

}  // namespace vantle::sharing
