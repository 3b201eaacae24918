/*
 * Turns user names, search texts and page numbers into URL pieces, then sends one request per call
 * through the shared service client. User text is trimmed and percent-encoded before it is joined
 * to a path. A bad user name fails before anything is sent, while a long search text is cut and a
 * page number out of range is moved to the nearest bound.
 */
#include "account/users.h"

#include "util/text.h"
#include "web/service_client.h"

namespace vantle::account {

namespace {

constexpr std::size_t kUserNameMaxBytes = 64;
constexpr std::size_t kSearchMaxChars = 40;
constexpr std::uint32_t kLastPage = 1000;

Result<json::Json> get_path(web::AuthShared& auth, EventSink& events, const std::string& path) {
    return web::api_request_value(auth, events, web::ApiMethod::Get, path);
}

}  // namespace

Result<std::string> user_name_segment(std::string_view name) {
    const std::string_view t = text::trim(name);
    // True for an empty name as well, as the search then finds nothing; a name such as `a..b` has
    // other characters and passes.
    const bool only_dots = t.find_first_not_of('.') == std::string_view::npos;
    if (t.empty() || t.size() > kUserNameMaxBytes || text::has_control(t) || only_dots)
        return Err("That is not a user name.");
    // The 64-byte limit was applied before encoding, so the segment itself can be longer.
    return text::percent_encode(t);
}

std::string search_query_param(std::string_view q) {
    // Cutting comes before encoding, so no escape sequence is split in the middle.
    return text::percent_encode(text::take_chars(text::trim(q), kSearchMaxChars));
}

std::uint32_t clamp_page(std::uint32_t page) {
    if (page == 0) return 1;
    return page > kLastPage ? kLastPage : page;
}

Result<json::Json> fetch_user_request(web::AuthShared& auth, EventSink& events, std::string_view name) {
    VANTLE_ASSIGN_OR_RETURN(const std::string segment, user_name_segment(name));
    return get_path(auth, events, "/api/users/" + segment);
}

Result<json::Json> search_users_request(web::AuthShared& auth, EventSink& events, std::string_view q) {
    return get_path(auth, events, "/api/users/search?q=" + search_query_param(q));
}

Result<json::Json> toggle_follow_request(web::AuthShared& auth, EventSink& events, std::string_view name) {
    VANTLE_ASSIGN_OR_RETURN(const std::string segment, user_name_segment(name));
    // The same POST goes out whether or not the user is followed now; nothing here holds or checks
    // that state.
    return web::api_request_value(auth, events, web::ApiMethod::Post, "/api/users/" + segment + "/follow");
}

Result<json::Json> fetch_user_clips_page(web::AuthShared& auth, EventSink& events, std::string_view name,
                                         std::uint32_t page) {
    VANTLE_ASSIGN_OR_RETURN(const std::string segment, user_name_segment(name));
    return get_path(auth, events,
                    "/api/users/" + segment + "/clips?page=" + std::to_string(clamp_page(page)) + "&per_page=100");
}

Result<json::Json> taggable_people_request(web::AuthShared& auth, EventSink& events, std::string_view q) {
    return get_path(auth, events, "/api/me/taggable?q=" + search_query_param(q));
}

Result<json::Json> clips_in_request(web::AuthShared& auth, EventSink& events, std::uint32_t page) {
    return get_path(auth, events, "/api/me/clips-in?page=" + std::to_string(clamp_page(page)) + "&per_page=48");
}

Result<json::Json> leave_clip_request(web::AuthShared& auth, EventSink& events, std::uint64_t clip_id) {
    // The path ends in `me`, so the clip number is its only variable piece.
    return web::api_request_value(auth, events, web::ApiMethod::Delete,
                                  "/api/clips/" + std::to_string(clip_id) + "/people/me");
}

}  // namespace vantle::account
