// The signed-in account's pages: the account record (`Me`), its referral and uploaded
// clips, edits and deletions of those clips and of the avatar, and the custom Discord
// presence texts. Every operation is one request body for a `vantled-command` worker:
// it blocks its caller while it talks to the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/clip_records.h"
#include "core/event_sink.h"
#include "core/state.h"
#include "json/reader.h"
#include "web/auth_state.h"
#include "web/service_client.h"
#include "web/test_hook.h"

namespace vantle::account {

// The custom presence texts the service keeps with the account.
struct Supporter {
    std::optional<std::string> custom_rpc_text;
    std::optional<std::string> custom_rpc_button_label;
    std::optional<std::string> custom_rpc_button_url;
    std::optional<std::string> custom_rpc_large_image_text;
};
Result<Supporter> read_supporter(json::JsonIn& in);
// The four keys, null for an absent value.
json::Json supporter_to_json(const Supporter& s);

struct MeStats {
    std::uint64_t clips = 0;
    std::uint64_t followers = 0;
    std::uint64_t following = 0;
};

// The account record of GET /api/me.
struct Me {
    std::uint64_t id = 0;
    std::string name;
    std::string email;
    std::optional<std::string> username;
    std::optional<std::string> slug;
    std::optional<std::string> avatar_url;
    std::optional<std::string> created_at;
    std::optional<MeStats> stats;
    std::optional<std::uint64_t> used_bytes;
    std::optional<std::uint64_t> quota_bytes;
    std::optional<json::Json> progress;
    std::optional<json::Json> features;
    std::optional<Supporter> supporter;
    std::optional<bool> discord_linked;
    std::optional<bool> is_tester;
    std::optional<bool> is_admin;
    std::optional<std::vector<std::string>> badges;
};
Result<Me> read_me(json::JsonIn& in);
// All 17 keys, null for an absent value.
json::Json me_to_json(const Me& me);

// A typed service request: the steps of `api_request_value`, the 2xx body decoded into a
// record. Error texts name the full URL: "decode <url>: <error> - body: <snippet>".
template <class T>
Result<T> api_typed_request(web::AuthShared& auth, EventSink& events, web::ApiMethod method, std::string_view path,
                            const std::optional<json::Json>& body, Result<T> (*reader)(json::JsonIn&)) {
    VANTLE_ASSIGN_OR_RETURN(const std::string text,
                            web::api_request_text(auth, events, method, path, body, web::ErrorNames::url));
    auto record = json::from_text(text, reader);
    if (!record.ok())
        return Err("decode " + web::service_origin() + std::string(path) + ": " + record.error() +
                   " - body: " + web::body_snippet(text));
    return record;
}

// GET of a path, decoded as a record.
template <class T>
Result<T> api_get_json(web::AuthShared& auth, EventSink& events, std::string_view path,
                       Result<T> (*reader)(json::JsonIn&)) {
    return api_typed_request(auth, events, web::ApiMethod::Get, path, std::nullopt, reader);
}

// `profile_me`, `profile_referral`, or (any other name) `profile_my_clips` with its page.
// The account record's custom presence texts are kept in `state` when one is given
// (as `read_saved_presence` keeps them).
Result<json::Json> profile_request(web::AuthShared& auth, EventSink& events, std::string_view command,
                                   std::uint32_t page, SharedState* state = nullptr);

// The presence texts of a `Supporter` record; all absent without one.
CustomPresence custom_presence_of(const std::optional<Supporter>& s);
// Reads the signed-in account's saved presence texts (GET /api/me) and keeps them in the
// state for that account, unless a save was kept during the read (its texts are newer);
// whether they were kept.
Result<bool> read_saved_presence(SharedState& state, web::AuthShared& auth, EventSink& events);

// `profile_update_clip`, `profile_delete_clip`, or (any other name) the avatar removal.
Result<json::Json> profile_edit_request(web::AuthShared& auth, EventSink& events, std::string_view command,
                                        std::uint64_t clip_id, const json::Json& patch);

// The text trimmed of white space; an empty result is absent.
std::optional<std::string> trim_to_option(const std::optional<std::string>& text);

// Checks the four presence texts, stores them on the service (all four keys, null for
// an absent one) and gives back what the service kept. With a state, what the service
// kept becomes the presence of the account signed in now.
Result<Supporter> custom_presence_update(web::AuthShared& auth, EventSink& events,
                                         const std::optional<std::string>& text,
                                         const std::optional<std::string>& button_label,
                                         const std::optional<std::string>& button_url,
                                         const std::optional<std::string>& large_image_text,
                                         SharedState* state = nullptr);

}  // namespace vantle::account
