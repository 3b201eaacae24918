/*
 * Turns the service's JSON into records and records back into JSON. Each record reader hands
 * read_record a static list of keys and a callback, which gets a key's position in that list and
 * reads the value into the matching field. The list order and the case numbers therefore have to
 * change together. Small helpers cover the shapes that recur, and larger records nest smaller
 * ones: a page reads its clips through read_clip_list, which calls read_api_clip for each. A
 * failure at any depth is returned at once, and the partly filled record is dropped.
 */
#include "account/clip_records.h"

#include <cmath>
#include <initializer_list>

namespace vantle::account {

using json::Json;
using json::JsonIn;

namespace {

// Tries the keys in the order given and skips one whose value isn't text, so {"url": null, "src":
// "a"} gives "a". Only a bare text is tested for being empty: an empty text under a key is
// returned as it is and ends the search.
std::optional<std::string> first_text_of(const Json& value, std::initializer_list<const char*> keys) {
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (s.empty()) return std::nullopt;
        return s;
    }
    if (value.is_object()) {
        for (const char* key : keys) {
            auto it = value.find(key);
            if (it != value.end() && it->is_string()) return it->get<std::string>();
        }
    }
    return std::nullopt;
}

// Writes an empty optional as null, so the key stays in the output instead of vanishing.
template <class T>
Json opt_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Returns a Status in place of the value, so that a case of a record's switch can return the call
// directly.
Status read_opt_text(JsonIn& in, std::optional<std::string>& out) {
    VANTLE_ASSIGN_OR_RETURN(out, json::read_optional(in, &json::read_string));
    return Ok();
}

// Reads the whole value before looking at its shape. A number or an array thus gives no link and
// the record goes on; only a failure of read_any itself is passed up.
Status read_link(JsonIn& in, std::optional<std::string>& out) {
    VANTLE_ASSIGN_OR_RETURN(const Json value, json::read_any(in));
    out = read_link_field(value);
    return Ok();
}

// The inner reader can be a plain number reader or a whole record reader, as with read_page_meta
// in a clips page. T is deduced from both the field and the reader, so the two types must agree: a
// 64-bit field needs read_u64.
template <class T>
Status read_opt(JsonIn& in, std::optional<T>& out, Result<T> (*inner)(JsonIn&)) {
    VANTLE_ASSIGN_OR_RETURN(out, json::read_optional(in, inner));
    return Ok();
}

// next_element has to be asked before each clip and also tells when the array ends. An empty array
// gives an empty list, while one clip that can't be read fails the whole list.
Result<std::vector<ApiClip>> read_clip_list(JsonIn& in) {
    VANTLE_TRY(in.begin_array("a sequence"));
    std::vector<ApiClip> out;
    while (true) {
        VANTLE_ASSIGN_OR_RETURN(const bool more, in.next_element());
        if (!more) break;
        VANTLE_ASSIGN_OR_RETURN(ApiClip clip, read_api_clip(in));
        out.push_back(std::move(clip));
    }
    return out;
}

// When a key comes twice, the later value replaces the earlier one. A value that fails to read
// fails the whole map.
Result<std::map<std::string, std::string>> read_text_map(JsonIn& in) {
    VANTLE_TRY(in.begin_object("a map"));
    std::map<std::string, std::string> out;
    while (true) {
        VANTLE_ASSIGN_OR_RETURN(auto key, in.next_key());
        if (!key) break;
        VANTLE_ASSIGN_OR_RETURN(std::string value, json::read_string(in));
        out[*key] = std::move(value);
    }
    return out;
}

}  // namespace

std::optional<std::string> read_link_field(const Json& value) { return first_text_of(value, {"url", "src", "href"}); }

// The order puts the display name ahead of the slug: {"slug": "chess", "name": "Chess"} gives
// "Chess", and the slug counts only when neither "name" nor "title" holds text.
std::optional<std::string> read_name_field(const Json& value) { return first_text_of(value, {"name", "title", "slug"}); }

Result<ApiClip> read_api_clip(JsonIn& in) {
    // Built on the first call and shared by later ones. The positions run from 0 for "id" to 16
    // for "created_at"; a key put in the middle shifts every case number after it.
    static const json::RecordSpec spec{"ApiClip",
                                       {{"id", true},
                                        {"share_id", true},
                                        {"share_url", false},
                                        {"video_url", false},
                                        {"thumbnail_url", false},
                                        {"title", false},
                                        {"description", false},
                                        {"game", false},
                                        {"visibility", false},
                                        {"duration", false},
                                        {"width", false},
                                        {"height", false},
                                        {"size_bytes", false},
                                        {"likes_count", false},
                                        {"comments_count", false},
                                        {"views_count", false},
                                        {"created_at", false}},
                                       false};
    ApiClip c;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            switch (idx) {
                case 0: { VANTLE_ASSIGN_OR_RETURN(c.id, json::read_u64(e)); return Ok(); }
                case 1: { VANTLE_ASSIGN_OR_RETURN(c.share_id, json::read_string(e)); return Ok(); }
                case 2: return read_link(e, c.share_url);
                case 3: return read_link(e, c.video_url);
                case 4: return read_link(e, c.thumbnail_url);
                case 5: { VANTLE_ASSIGN_OR_RETURN(c.title, json::read_string(e)); return Ok(); }
                case 6: return read_opt_text(e, c.description);
                case 7: {
                    // Read as a free value because a game may be text or an object: {"id": 7,
                    // "name": "Chess"} gives "Chess". The braces around this case are needed, as
                    // the switch may not jump past the initialisation of a local to reach a later
                    // case.
                    VANTLE_ASSIGN_OR_RETURN(const Json value, json::read_any(e));
                    c.game = read_name_field(value);
                    return Ok();
                }
                case 8: { VANTLE_ASSIGN_OR_RETURN(c.visibility, json::read_string(e)); return Ok(); }
                case 9: return read_opt(e, c.duration, &json::read_f64);
                case 10: return read_opt(e, c.width, &json::read_u32);
                case 11: return read_opt(e, c.height, &json::read_u32);
                case 12: return read_opt(e, c.size_bytes, &json::read_u64);
                case 13: return read_opt(e, c.likes_count, &json::read_u64);
                case 14: return read_opt(e, c.comments_count, &json::read_u64);
                case 15: return read_opt(e, c.views_count, &json::read_u64);
                // Position 16, "created_at". A key added at the end of the list would land here
                // too, so it needs its own case first.
                default: return read_opt_text(e, c.created_at);
            }
        },
        nullptr));
    return c;
}

// Writes the same key names that read_api_clip takes. Links and the game come out as plain text or
// null, whatever shape they arrived in, so a reader of this output has one form to handle.
Json api_clip_to_json(const ApiClip& c) {
    Json j = Json::object();
    j["id"] = c.id;
    j["share_id"] = c.share_id;
    j["share_url"] = opt_json(c.share_url);
    j["video_url"] = opt_json(c.video_url);
    j["thumbnail_url"] = opt_json(c.thumbnail_url);
    j["title"] = c.title;
    j["description"] = opt_json(c.description);
    j["game"] = opt_json(c.game);
    j["visibility"] = c.visibility;
    // JSON has no way to write NaN or infinity, so such a duration is given as unknown.
    j["duration"] = (c.duration && std::isfinite(*c.duration)) ? Json(*c.duration) : Json(nullptr);
    j["width"] = opt_json(c.width);
    j["height"] = opt_json(c.height);
    j["size_bytes"] = opt_json(c.size_bytes);
    j["likes_count"] = opt_json(c.likes_count);
    j["comments_count"] = opt_json(c.comments_count);
    j["views_count"] = opt_json(c.views_count);
    j["created_at"] = opt_json(c.created_at);
    return j;
}

Result<PageMeta> read_page_meta(JsonIn& in) {
    static const json::RecordSpec spec{
        "PageMeta", {{"current_page", false}, {"last_page", false}, {"per_page", false}, {"total", false}}, false};
    PageMeta m;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            // "total" is the one 64-bit count, so it is read apart from the three 32-bit page
            // numbers.
            if (idx == 3) {
                VANTLE_ASSIGN_OR_RETURN(auto v, json::read_optional(e, &json::read_u64));
                m.total = v.value_or(0);
                return Ok();
            }
            // Position 0 goes to current_page, 1 to last_page and what remains, 2, to per_page. An
            // empty value becomes 0, so {"current_page": 2, "total": 41} gives 2, 0, 0 and 41.
            VANTLE_ASSIGN_OR_RETURN(auto v, json::read_optional(e, &json::read_u32));
            (idx == 0 ? m.current_page : idx == 1 ? m.last_page : m.per_page) = v.value_or(0);
            return Ok();
        },
        nullptr));
    return m;
}

// Writes all four keys, so a count the service left out appears as 0 and can't be told from a real
// 0.
Json page_meta_to_json(const PageMeta& m) {
    return Json{{"current_page", m.current_page}, {"last_page", m.last_page}, {"per_page", m.per_page},
                {"total", m.total}};
}

// Keeps the nested `meta` and the top-level paging fields apart and merges nothing. They stay
// optional here, unlike in PageMeta, so a caller can still see which of the two forms was sent.
Result<RawClipsPage> read_raw_clips_page(JsonIn& in) {
    static const json::RecordSpec spec{"RawClipsPage",
                                       {{"data", true},
                                        {"meta", false},
                                        {"current_page", false},
                                        {"last_page", false},
                                        {"per_page", false},
                                        {"total", false}},
                                       false};
    RawClipsPage p;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            switch (idx) {
                case 0: { VANTLE_ASSIGN_OR_RETURN(p.data, read_clip_list(e)); return Ok(); }
                case 1: return read_opt(e, p.meta, &read_page_meta);
                case 2: return read_opt(e, p.current_page, &json::read_u32);
                case 3: return read_opt(e, p.last_page, &json::read_u32);
                case 4: return read_opt(e, p.per_page, &json::read_u32);
                default: return read_opt(e, p.total, &json::read_u64);
            }
        },
        nullptr));
    return p;
}

Result<Wrapped> read_wrapped(JsonIn& in) {
    static const json::RecordSpec spec{"Wrapped", {{"clip", true}}, false};
    Wrapped w;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t, JsonIn& e) -> Status {
            // The position is ignored because the list has a single key; a second key would need a
            // switch here.
            VANTLE_ASSIGN_OR_RETURN(w.clip, read_api_clip(e));
            return Ok();
        },
        nullptr));
    return w;
}

// Each field ends up either set or empty. An empty result from read_optional looks the same as a
// key that never came, and clip_patch_to_json leaves out both.
Result<ClipPatch> read_clip_patch(JsonIn& in) {
    static const json::RecordSpec spec{"ClipPatch",
                                       {{"title", false},
                                        {"description", false},
                                        {"game", false},
                                        {"game_id", false},
                                        {"game_vendor", false},
                                        {"visibility", false}},
                                       false};
    ClipPatch p;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            switch (idx) {
                case 0: return read_opt_text(e, p.title);
                case 1: return read_opt_text(e, p.description);
                case 2: return read_opt_text(e, p.game);
                case 3: return read_opt(e, p.game_id, &json::read_u64);
                case 4: return read_opt_text(e, p.game_vendor);
                default: return read_opt_text(e, p.visibility);
            }
        },
        nullptr));
    return p;
}

// Tests whether a field is set, not what it holds: an empty title is still sent, as {"title": ""},
// and so is a game_id of 0. Starting from an object makes an empty patch {} and not null.
Json clip_patch_to_json(const ClipPatch& p) {
    Json j = Json::object();
    if (p.title) j["title"] = *p.title;
    if (p.description) j["description"] = *p.description;
    if (p.game) j["game"] = *p.game;
    if (p.game_id) j["game_id"] = *p.game_id;
    if (p.game_vendor) j["game_vendor"] = *p.game_vendor;
    if (p.visibility) j["visibility"] = *p.visibility;
    return j;
}

Result<AvatarPresign> read_avatar_presign(JsonIn& in) {
    static const json::RecordSpec spec{
        "AvatarPresign", {{"upload_url", true}, {"object_key", true}, {"headers", false}}, false};
    AvatarPresign a;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            switch (idx) {
                case 0: { VANTLE_ASSIGN_OR_RETURN(a.upload_url, json::read_string(e)); return Ok(); }
                case 1: { VANTLE_ASSIGN_OR_RETURN(a.object_key, json::read_string(e)); return Ok(); }
                default: {
                    VANTLE_ASSIGN_OR_RETURN(auto headers, json::read_optional(e, &read_text_map));
                    // Missing headers become an empty map, so upload_avatar can loop over them
                    // without a test.
                    a.headers = headers.value_or(std::map<std::string, std::string>{});
                    return Ok();
                }
            }
        },
        nullptr));
    return a;
}

// Takes the one key "avatar_url", whose text upload_avatar returns as its result.
Result<AvatarResult> read_avatar_result(JsonIn& in) {
    static const json::RecordSpec spec{"AvatarResult", {{"avatar_url", true}}, false};
    AvatarResult a;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t, JsonIn& e) -> Status {
            VANTLE_ASSIGN_OR_RETURN(a.avatar_url, json::read_string(e));
            return Ok();
        },
        nullptr));
    return a;
}

}  // namespace vantle::account
