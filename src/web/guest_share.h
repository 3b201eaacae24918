// What guest sharing (a share without an account) rests on: the installation's guest
// identity, the records of the guest endpoints, the service's own message in a
// refusal, and the question whether guest sharing is offered.
//
// Threads: the requests block their caller; nothing here holds a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/reader.h"
#include "util/result.h"
#include "web/presigned_upload.h"

namespace vantle::web {

// The 32 lower-case hex digits of `guest-id` in the configuration folder; a missing
// or malformed file is replaced by a new random id (saved when possible). Never fails.
std::string load_or_create_guest_id(const std::optional<std::filesystem::path>& config_dir);
// The same in the daemon's configuration folder.
std::string load_or_create_guest_id();

// The trimmed `message` text of a refusal's JSON body when it is 1 to 300 bytes, with
// no control character and no angle bracket.
std::optional<std::string> service_message(std::string_view body);
// "server_said:<message>" reads as the message alone.
std::string strip_server_said(std::string_view error);

struct GuestInfo {
    bool enabled = false;
    std::uint32_t days = 0;
    std::uint64_t max_bytes = 0;
};
// GET /api/guest/clips/info without a token; errors name the URL.
Result<GuestInfo> guest_share_info_fetch();
json::Json guest_info_to_json(const GuestInfo& info);

struct GuestSlot {
    std::string upload_url;
    std::string share_id;
    std::string claim_token;
    SignedHeaders headers;
};
struct ConfirmedClip {
    std::string share_id;
    std::string share_url;
    std::string video_url;
    std::string expires_at;
    std::string keep_url;
};
Result<GuestSlot> read_guest_slot(const json::Json& answer);
// {"clip": {share_id, share_url, video_url, expires_at, keep_url}}.
Result<ConfirmedClip> read_confirmed(const json::Json& answer);

// A POST without a token to a guest endpoint: its 2xx answer as JSON.
// Errors name the path: "POST <path>: <error>", "POST <path>: unexpected answer (…)",
// the service's message alone, or the status text. `said` tells whether the error
// is the service's own message (which is never retried).
struct GuestFailure {
    std::string text;
    bool said = false;
};
std::variant<json::Json, GuestFailure> guest_post(std::string_view path, const json::Json& body);

}  // namespace vantle::web
