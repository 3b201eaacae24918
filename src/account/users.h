// Other users and the clips the signed-in user is tagged in: a user's profile and
// clips, user search, follow, the people a clip can tag, the clips one appears in, and
// leaving one. Each is one request with the service's answer passed through; names,
// search texts and page numbers become path pieces here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/event_sink.h"
#include "json/reader.h"
#include "util/result.h"
#include "web/auth_state.h"

namespace vantle::account {

// One path segment for another user's name: trimmed, 1 to 64 bytes, no control
// character, not made of dots alone (".." would climb out of /api/users/), then
// percent-encoded. Else "That is not a user name.".
Result<std::string> user_name_segment(std::string_view name);
// The search text trimmed, cut to 40 characters and percent-encoded (empty stays empty).
std::string search_query_param(std::string_view q);
// Page 0 is 1; above 1000 is 1000.
std::uint32_t clamp_page(std::uint32_t page);

Result<json::Json> fetch_user_request(web::AuthShared& auth, EventSink& events, std::string_view name);
Result<json::Json> search_users_request(web::AuthShared& auth, EventSink& events, std::string_view q);
Result<json::Json> toggle_follow_request(web::AuthShared& auth, EventSink& events, std::string_view name);
Result<json::Json> fetch_user_clips_page(web::AuthShared& auth, EventSink& events, std::string_view name,
                                         std::uint32_t page);
Result<json::Json> taggable_people_request(web::AuthShared& auth, EventSink& events, std::string_view q);
Result<json::Json> clips_in_request(web::AuthShared& auth, EventSink& events, std::uint32_t page);
Result<json::Json> leave_clip_request(web::AuthShared& auth, EventSink& events, std::uint64_t clip_id);

}  // namespace vantle::account
