/*
 * Finds the numeric id behind a clip's share id and sends the names of the people in a clip to the
 * service. A lookup tries a process-wide map first and asks the service only on a miss; an id
 * found is kept, an empty or failed answer is not. One mutex guards the map and is released before
 * the request.
 */
#include "sharing/clip_ids.h"

#include <map>
#include <mutex>

#include "util/text.h"
#include "web/service_client.h"
#include "web/share_upload.h"

namespace vantle::sharing {

namespace {

struct ClipIdCache {
    std::mutex mu;
    std::map<std::string, std::uint64_t> ids;
};
ClipIdCache& clip_id_cache() {
    static ClipIdCache cache;
    return cache;
}

}  // namespace

void remember_numeric_id(const std::string& share_id, std::uint64_t id) {
    ClipIdCache& c = clip_id_cache();
    std::lock_guard lk(c.mu);
    // The test precedes the insert, so the map can reach 2001 entries before the next call empties
    // it.
    if (c.ids.size() > 2000) c.ids.clear();
    c.ids[share_id] = id;
}

Result<std::optional<std::uint64_t>> cached_numeric_id(web::AuthShared& auth, EventSink& sink,
                                                       const std::string& share_id) {
    {
        ClipIdCache& c = clip_id_cache();
        std::lock_guard lk(c.mu);
        if (const auto it = c.ids.find(share_id); it != c.ids.end()) return std::optional<std::uint64_t>(it->second);
    }
    VANTLE_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> found, web::find_numeric_id(auth, sink, share_id));
    if (found) remember_numeric_id(share_id, *found);
    return found;
}

json::Json people_names(const std::vector<std::string>& people) {
    json::Json names = json::Json::array();
    for (const std::string& raw : people) {
        // Counts the names kept, so blank entries do not use up the twenty places.
        if (names.size() == 20) break;
        const std::string name(text::take_chars(text::trim(raw), 64));
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

Result<json::Json> put_clip_people(web::AuthShared& auth, EventSink& sink, std::uint64_t clip_id,
                                   const std::vector<std::string>& people) {
    return web::api_request_value(auth, sink, web::ApiMethod::Put, "/api/clips/" + std::to_string(clip_id) + "/people",
                                  json::Json{{"people", people_names(people)}});
}

}  // namespace vantle::sharing
