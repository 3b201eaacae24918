/*
 * Turns a library clip's path into the service's numeric clip id, then reads or replaces the
 * people named in that clip. The id is reached in steps, and a failure at any of them ends the
 * call with its error: settings copied, path resolved, share record read, numeric id looked up by
 * share id.
 */
#include "sharing/clip_people.h"

#include "core/state.h"
#include "library/clip_paths.h"
#include "library/share_sidecar.h"
#include "settings/record.h"
#include "sharing/clip_ids.h"
#include "web/service_client.h"
#include "web/test_hook.h"

namespace vantle::sharing {

Result<std::uint64_t> account_share_numeric_id(EventSink& sink, SharedState& state, web::AuthShared& auth,
                                               std::string_view path) {
    Settings settings;
    {
        auto st = lock_or_recover(state);
        settings = clone_settings(st->settings);
    }
    VANTLE_ASSIGN_OR_RETURN(const std::string clip, resolve_selected_clip(settings, path));
    const auto record = share_sidecar_read(clip);
    if (!record) return Err("This clip is not on " + web::service_host() + " yet.");
    if (record->guest) return Err("A link shared without an account cannot have people in it.");
    // A failed lookup returns its own error here; an empty id is a lookup that worked and found no
    // such clip.
    VANTLE_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> id, cached_numeric_id(auth, sink, record->share_id));
    if (!id) return Err("This clip is not on your " + web::service_host() + " account any more.");
    return *id;
}

Result<json::Json> clip_people_request(EventSink& sink, SharedState& state, web::AuthShared& auth,
                                       std::string_view path,
                                       const std::optional<std::vector<std::string>>& people) {
    VANTLE_ASSIGN_OR_RETURN(const std::uint64_t id, account_share_numeric_id(sink, state, auth, path));
    // An empty list still goes this way and is sent as the replacement; only an absent list reads.
    if (people) return put_clip_people(auth, sink, id, *people);
    return web::api_request_value(auth, sink, web::ApiMethod::Get, "/api/clips/" + std::to_string(id) + "/people");
}

}  // namespace vantle::sharing
