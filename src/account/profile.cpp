/*
 * Reads the service's JSON into records, writes records out as JSON, and sends the profile, clip
 * and presence requests. A record callback picks the field by the key's position in the spec, so
 * spec order and branch order have to agree. Custom presence texts reach the shared daemon state
 * in two ways, by reading the account and by saving new texts. A count of saves, compared before
 * and after a read, keeps an older answer from replacing a newer save. No state lock is held while
 * a request runs.
 */
#include "account/profile.h"

#include <fmt/format.h>

#include "util/text.h"

namespace vantle::account {

using json::Json;
using json::JsonIn;

namespace {

// A present zero, `false` or empty string is written as that value; only an absent one becomes
// null.
template <class T>
Json optional_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Fits a reader of a plain value to an optional field and gives back the `Status` a record
// callback needs. `T` is deduced from the field and from the reader, so pairing a field with a
// reader of another type does not compile.
template <class T>
Status read_into(JsonIn& in, std::optional<T>& out, Result<T> (*inner)(JsonIn&)) {
    VANTLE_ASSIGN_OR_RETURN(out, json::read_optional(in, inner));
    return Ok();
}

Result<MeStats> read_me_stats(JsonIn& in) {
    // The position of a key here is the `idx` the callback gets. The spec is static: it is built
    // on the first call and shared by later ones.
    static const json::RecordSpec spec{"MeStats", {{"clips", false}, {"followers", false}, {"following", false}},
                                       false};
    MeStats s;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            // The last branch takes every index above 1, so a fourth key would need a branch of
            // its own or it would overwrite `following`. A count that never reaches the callback
            // keeps the zero of `MeStats`.
            VANTLE_ASSIGN_OR_RETURN(const std::uint64_t v, json::read_u64(e));
            (idx == 0 ? s.clips : idx == 1 ? s.followers : s.following) = v;
            return Ok();
        },
        nullptr));
    return s;
}

Result<std::vector<std::string>> read_badges(JsonIn& in) { return json::read_string_list(in); }

struct PresenceField {
    const char* label;
    std::size_t limit;
};
// Same order as `fields` in `custom_presence_update`, which indexes this table by position. The
// limits are inclusive: a button label of 32 characters passes, one of 33 does not.
constexpr PresenceField kPresenceFields[] = {
    {"Discord text", 40}, {"Button label", 32}, {"Button URL", 256}, {"Large image text", 64}};

Result<json::Json> my_clips_page(web::AuthShared& auth, EventSink& events, std::uint32_t page) {
    // Page 0 becomes 1; larger numbers go out as they are, without an upper bound.
    if (page <= 1) page = 1;
    VANTLE_ASSIGN_OR_RETURN(const RawClipsPage raw,
                            api_get_json(auth, events, "/api/me/clips?page=" + std::to_string(page),
                                         &read_raw_clips_page));
    Json data = Json::array();
    for (const auto& clip : raw.data) data.push_back(api_clip_to_json(clip));
    Json meta(nullptr);
    if (raw.meta) {
        // Without a meta object, a flat `last_page` is enough to build one, and the other numbers
        // get defaults: an answer with only `last_page` 3 gives current page 1, last page 3, per
        // page 0 and total 0. With neither, `meta` stays null.
        meta = page_meta_to_json(*raw.meta);
    } else if (raw.last_page) {
        meta = page_meta_to_json(
            PageMeta{raw.current_page.value_or(1), *raw.last_page, raw.per_page.value_or(0), raw.total.value_or(0)});
    }
    return Json{{"data", std::move(data)}, {"meta", std::move(meta)}};
}

// The service answers an edit with {"clip": {...}} or with the bare clip: the first
// exchange reads the one, and when it fails for any reason, a second the other.
Result<json::Json> update_clip(web::AuthShared& auth, EventSink& events, std::uint64_t clip_id,
                               const json::Json& patch_value) {
    // Decoding the patch and writing it out again means that a malformed one fails before any
    // request, and that the body holds only what `ClipPatch` can carry.
    VANTLE_ASSIGN_OR_RETURN(const ClipPatch patch, json::from_value(patch_value, &read_clip_patch));
    const Json body = clip_patch_to_json(patch);
    const std::string path = "/api/clips/" + std::to_string(clip_id);
    auto wrapped = api_typed_request(auth, events, web::ApiMethod::Patch, path, body, &read_wrapped);
    if (wrapped.ok()) return api_clip_to_json(wrapped->clip);
    // When both exchanges fail, the caller gets the error of this one; the first error is dropped.
    VANTLE_ASSIGN_OR_RETURN(const ApiClip bare,
                            api_typed_request(auth, events, web::ApiMethod::Patch, path, body, &read_api_clip));
    return api_clip_to_json(bare);
}

}  // namespace

Result<Supporter> read_supporter(JsonIn& in) {
    static const json::RecordSpec spec{"Supporter",
                                       {{"custom_rpc_text", false},
                                        {"custom_rpc_button_label", false},
                                        {"custom_rpc_button_url", false},
                                        {"custom_rpc_large_image_text", false}},
                                       false};
    Supporter s;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            // The case numbers follow the spec above; `default` is the fourth key,
            // `custom_rpc_large_image_text`.
            switch (idx) {
                case 0: return read_into(e, s.custom_rpc_text, &json::read_string);
                case 1: return read_into(e, s.custom_rpc_button_label, &json::read_string);
                case 2: return read_into(e, s.custom_rpc_button_url, &json::read_string);
                default: return read_into(e, s.custom_rpc_large_image_text, &json::read_string);
            }
        },
        nullptr));
    return s;
}

// Uses the key names that `read_supporter` takes, not the shorter ones that
// `custom_presence_update` sends.
Json supporter_to_json(const Supporter& s) {
    return Json{{"custom_rpc_text", optional_json(s.custom_rpc_text)},
                {"custom_rpc_button_label", optional_json(s.custom_rpc_button_label)},
                {"custom_rpc_button_url", optional_json(s.custom_rpc_button_url)},
                {"custom_rpc_large_image_text", optional_json(s.custom_rpc_large_image_text)}};
}

Result<Me> read_me(JsonIn& in) {
    // The switch below goes by position in this list: `used_bytes` is the ninth key, hence case 8.
    // A key put in ahead of it would shift that case and all later ones, so a new key is easiest
    // to add at the end, where `badges` then needs a numbered case.
    static const json::RecordSpec spec{"Me",
                                       {{"id", true},
                                        {"name", false},
                                        {"email", false},
                                        {"username", false},
                                        {"slug", false},
                                        {"avatar_url", false},
                                        {"created_at", false},
                                        {"stats", false},
                                        {"used_bytes", false},
                                        {"quota_bytes", false},
                                        {"progress", false},
                                        {"features", false},
                                        {"supporter", false},
                                        {"discord_linked", false},
                                        {"is_tester", false},
                                        {"is_admin", false},
                                        {"badges", false}},
                                       false};
    Me m;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            switch (idx) {
                case 0: { VANTLE_ASSIGN_OR_RETURN(m.id, json::read_u64(e)); return Ok(); }
                // `name` and `email` are plain strings, read without the optional wrapper; they
                // stay empty if their key never reaches the callback.
                case 1: { VANTLE_ASSIGN_OR_RETURN(m.name, json::read_string(e)); return Ok(); }
                case 2: { VANTLE_ASSIGN_OR_RETURN(m.email, json::read_string(e)); return Ok(); }
                case 3: return read_into(e, m.username, &json::read_string);
                case 4: return read_into(e, m.slug, &json::read_string);
                case 5: return read_into(e, m.avatar_url, &json::read_string);
                case 6: return read_into(e, m.created_at, &json::read_string);
                case 7: return read_into(e, m.stats, &read_me_stats);
                case 8: return read_into(e, m.used_bytes, &json::read_u64);
                case 9: return read_into(e, m.quota_bytes, &json::read_u64);
                // `progress` and `features` are held as JSON values and given back by `me_to_json`
                // without a look at their shape.
                case 10: return read_into(e, m.progress, &json::read_any);
                case 11: return read_into(e, m.features, &json::read_any);
                case 12: return read_into(e, m.supporter, &read_supporter);
                case 13: return read_into(e, m.discord_linked, &json::read_bool);
                case 14: return read_into(e, m.is_tester, &json::read_bool);
                case 15: return read_into(e, m.is_admin, &json::read_bool);
                default: return read_into(e, m.badges, &read_badges);
            }
        },
        nullptr));
    return m;
}

Json me_to_json(const Me& m) {
    Json j = Json::object();
    j["id"] = m.id;
    j["name"] = m.name;
    j["email"] = m.email;
    j["username"] = optional_json(m.username);
    j["slug"] = optional_json(m.slug);
    j["avatar_url"] = optional_json(m.avatar_url);
    j["created_at"] = optional_json(m.created_at);
    // Stats are written whole or as null: once the object is present all three counts appear, with
    // 0 for one that was not read.
    j["stats"] = m.stats ? Json{{"clips", m.stats->clips}, {"followers", m.stats->followers},
                                {"following", m.stats->following}}
                         : Json(nullptr);
    j["used_bytes"] = optional_json(m.used_bytes);
    j["quota_bytes"] = optional_json(m.quota_bytes);
    j["progress"] = m.progress ? *m.progress : Json(nullptr);
    j["features"] = m.features ? *m.features : Json(nullptr);
    j["supporter"] = m.supporter ? supporter_to_json(*m.supporter) : Json(nullptr);
    j["discord_linked"] = optional_json(m.discord_linked);
    j["is_tester"] = optional_json(m.is_tester);
    j["is_admin"] = optional_json(m.is_admin);
    j["badges"] = optional_json(m.badges);
    return j;
}

CustomPresence custom_presence_of(const std::optional<Supporter>& s) {
    // No record gives four absent texts, so storing the result clears whatever presence was kept
    // before.
    if (!s) return {};
    return CustomPresence{s->custom_rpc_text, s->custom_rpc_button_label, s->custom_rpc_button_url,
                          s->custom_rpc_large_image_text};
}

namespace {

// Keeps `texts`, what the service kept from a save just now, in the daemon state as the
// custom presence of the account `account`.
void keep_saved_presence(SharedState& state, std::uint64_t account, CustomPresence texts) {
    // Texts, account and count change under one lock, so a reader holding it can't pair these
    // texts with another account.
    auto st = lock_or_recover(state);
    st->custom_presence = std::move(texts);
    st->custom_presence_account = account;
    // Tells a read in progress that its answer is out of date; `read_me_keeping_presence` compares
    // this count before it stores.
    ++st->custom_presence_saves;
}

// The signed-in account (GET /api/me), and whether its presence texts were kept in
// `state` (when given) as well: not when a save was kept during the read, whose texts
// are newer than the read ones.
struct MeRead {
    Me me;
    bool presence_kept = false;
};
Result<MeRead> read_me_keeping_presence(web::AuthShared& auth, EventSink& events, SharedState* state) {
    // Noted before the request goes out; the lock is a temporary that ends with this statement. If
    // the count is 4 here and a save during the request makes it 5, the read texts are not stored,
    // though the account record is still returned.
    const std::uint64_t saves_before = state ? lock_or_recover(*state)->custom_presence_saves : 0;
    VANTLE_ASSIGN_OR_RETURN(Me me, api_get_json(auth, events, "/api/me", &read_me));
    if (!state) return MeRead{std::move(me), false};
    // The comparison and the store share this one lock; otherwise a save could slip in between
    // them and be overwritten.
    auto st = lock_or_recover(*state);
    if (st->custom_presence_saves != saves_before) return MeRead{std::move(me), false};
    st->custom_presence = custom_presence_of(me.supporter);
    // A read leaves the count alone, since only saves outrank reads. Of two overlapping reads
    // without a save, the one that stores last stands.
    st->custom_presence_account = me.id;
    return MeRead{std::move(me), true};
}

}  // namespace

Result<bool> read_saved_presence(SharedState& state, web::AuthShared& auth, EventSink& events) {
    VANTLE_ASSIGN_OR_RETURN(const MeRead read, read_me_keeping_presence(auth, events, &state));
    // False is not a failure: the request worked, but the state already holds the texts of a newer
    // save.
    return read.presence_kept;
}

Result<json::Json> profile_request(web::AuthShared& auth, EventSink& events, std::string_view command,
                                   std::uint32_t page, SharedState* state) {
    // The referral answer goes back as the service sent it, while the account and the clips are
    // decoded into records and written out again.
    if (command == "profile_referral") return web::api_request_value(auth, events, web::ApiMethod::Get, "/api/me/referral");
    if (command == "profile_me") {
        VANTLE_ASSIGN_OR_RETURN(const MeRead read, read_me_keeping_presence(auth, events, state));
        return me_to_json(read.me);
    }
    // `page` matters only on this branch, and `state` only on the one for `profile_me`.
    return my_clips_page(auth, events, page);
}

Result<json::Json> profile_edit_request(web::AuthShared& auth, EventSink& events, std::string_view command,
                                        std::uint64_t clip_id, const json::Json& patch) {
    if (command == "profile_update_clip") return update_clip(auth, events, clip_id, patch);
    // Names are not checked here: whatever is neither the update nor the deletion of a clip takes
    // the avatar path, where `clip_id` goes unused. `patch` serves the update alone.
    const std::string path = command == "profile_delete_clip" ? "/api/clips/" + std::to_string(clip_id)
                                                              : std::string("/api/me/avatar");
    VANTLE_TRY(web::api_send(auth, events, web::ApiMethod::Delete, path));
    // Success is a plain `true`, with nothing from the service's answer in it.
    return Json(true);
}

std::optional<std::string> trim_to_option(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view t = text::trim(*text);
    if (t.empty()) return std::nullopt;
    // The view points into the argument, so the result needs a copy of its own.
    return std::string(t);
}

Result<Supporter> custom_presence_update(web::AuthShared& auth, EventSink& events,
                                         const std::optional<std::string>& text,
                                         const std::optional<std::string>& button_label,
                                         const std::optional<std::string>& button_url,
                                         const std::optional<std::string>& large_image_text,
                                         SharedState* state) {
    // Trimming comes before the checks, so they judge exactly what will be sent: a label of 32
    // characters with blanks around it still fits, and a text of blanks alone counts as absent.
    const std::optional<std::string> fields[] = {trim_to_option(text), trim_to_option(button_label),
                                                 trim_to_option(button_url), trim_to_option(large_image_text)};
    for (std::size_t i = 0; i < 4; ++i) {
        // The first text over its limit ends the call, in table order. A label of 33 characters
        // gives "Button label is too long (max 32 characters).".
        if (fields[i] && text::char_count(*fields[i]) > kPresenceFields[i].limit)
            return Err(fmt::format("{} is too long (max {} characters).", kPresenceFields[i].label,
                                   kPresenceFields[i].limit));
    }
    const auto& label = fields[1];
    const auto& url = fields[2];
    // Both are trimmed by now, so a label with a URL of blanks is refused as a label without one.
    if (label.has_value() != url.has_value()) return Err("Set both the button label and the URL, or leave both empty.");
    if (url && !url->starts_with("https://") && !url->starts_with("http://"))
        return Err("Button URL must start with https:// or http://");
    // The request and the answer name the fields differently: `text` goes out, `custom_rpc_text`
    // comes back.
    const Json body{{"text", optional_json(fields[0])},
                    {"button_label", optional_json(label)},
                    {"button_url", optional_json(url)},
                    {"large_image_text", optional_json(fields[3])}};
    // Asks for the raw text instead of parsed JSON so that a failed decode can quote the body in
    // its error.
    VANTLE_ASSIGN_OR_RETURN(const std::string answer,
                            web::api_request_text(auth, events, web::ApiMethod::Put, "/api/me/custom-rpc", body,
                                                  web::ErrorNames::path));
    auto record = json::from_text(answer, &read_supporter);
    if (!record.ok())
        return Err("decode /api/me/custom-rpc: " + record.error() + " - body: " + web::body_snippet(answer));
    if (state) {
        // The sign-in lock is let go before the state lock is taken: the presence loop
        // takes the two nested the other way round.
        const web::AuthState signed_in = web::auth_state_snapshot(auth);
        // The texts go to whichever account is signed in once the answer has arrived. With nobody
        // signed in they are returned but not kept.
        if (signed_in.user) keep_saved_presence(*state, signed_in.user->id, custom_presence_of(*record));
    }
    return record;
}

}  // namespace vantle::account
