// The web service's records of uploaded clips as the daemon reads them and writes them
// back to the UI: one clip (`ApiClip`), a page of them, the answer to an edit, the edit
// itself (`ClipPatch`) and the avatar upload's two answers.
//
// Reading is lenient where the service varies (optional fields, links given as text or
// as an object with a `url`, a game given by name or as an object) and strict for the
// identifying fields. Read failures carry the JSON reader's messages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "util/result.h"

namespace vantle::account {

struct ApiClip {
    std::uint64_t id = 0;
    std::string share_id;
    std::optional<std::string> share_url;
    std::optional<std::string> video_url;
    std::optional<std::string> thumbnail_url;
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> game;
    std::string visibility;
    std::optional<double> duration;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::uint64_t> likes_count;
    std::optional<std::uint64_t> comments_count;
    std::optional<std::uint64_t> views_count;
    std::optional<std::string> created_at;
};

// A link given as a non-empty text, or as an object whose first text among "url",
// "src", "href" counts; anything else is none. Never fails.
std::optional<std::string> read_link_field(const json::Json& value);
// The same with the keys "name", "title", "slug" (a game).
std::optional<std::string> read_name_field(const json::Json& value);

Result<ApiClip> read_api_clip(json::JsonIn& in);
// All 17 keys; absent values (and a duration that is not finite) as null.
json::Json api_clip_to_json(const ApiClip& clip);

// Paging of a clip page; each 0 when the service left it out.
struct PageMeta {
    std::uint32_t current_page = 0;
    std::uint32_t last_page = 0;
    std::uint32_t per_page = 0;
    std::uint64_t total = 0;
};
Result<PageMeta> read_page_meta(json::JsonIn& in);
json::Json page_meta_to_json(const PageMeta& meta);

// One page of clips as the service sends it: its own `meta`, or the paging fields at
// the top level.
struct RawClipsPage {
    std::vector<ApiClip> data;
    std::optional<PageMeta> meta;
    std::optional<std::uint32_t> current_page;
    std::optional<std::uint32_t> last_page;
    std::optional<std::uint32_t> per_page;
    std::optional<std::uint64_t> total;
};
Result<RawClipsPage> read_raw_clips_page(json::JsonIn& in);

// The answer to an edit: {"clip": {...}}.
struct Wrapped {
    ApiClip clip;
};
Result<Wrapped> read_wrapped(json::JsonIn& in);

// The change asked for one clip; only present fields are sent.
struct ClipPatch {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> game;
    std::optional<std::uint64_t> game_id;
    std::optional<std::string> game_vendor;
    std::optional<std::string> visibility;
};
// An object (or an array of the six values in order); anything else fails with
// "invalid type: <found>, expected struct ClipPatch".
Result<ClipPatch> read_clip_patch(json::JsonIn& in);
// Only the present fields ({} when none).
json::Json clip_patch_to_json(const ClipPatch& patch);

struct AvatarPresign {
    std::string upload_url;
    std::string object_key;
    std::map<std::string, std::string> headers;
};
Result<AvatarPresign> read_avatar_presign(json::JsonIn& in);

struct AvatarResult {
    std::string avatar_url;
};
Result<AvatarResult> read_avatar_result(json::JsonIn& in);

}  // namespace vantle::account
