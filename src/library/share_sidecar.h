// The share record of a clip, `<stem>.share.json` (`ShareSidecar`): reading it, with
// the host rules that make the reader refuse links that do not point to the service's
// own hosts. The share commands own writing it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "util/result.h"

namespace vantle {

// The storage hosts the service's videos may come from besides its own (whose names
// come from the one host lookup, `web::service_host()`).
inline constexpr std::string_view kR2EndpointSuffix = ".r2.cloudflarestorage.com";

struct GuestShare {
    std::string expires_at;
    std::string claim_token;
    std::string keep_url;
    friend bool operator==(const GuestShare&, const GuestShare&) = default;
};

struct ShareSidecar {
    std::string share_id;
    std::string share_url;
    std::string video_url;
    std::string visibility;
    std::string uploaded_at;
    std::optional<std::string> discord_webhook_url;
    std::optional<std::string> discord_message_id;
    std::optional<std::uint64_t> game_id;
    std::optional<std::string> game_vendor;
    std::optional<GuestShare> guest;
    friend bool operator==(const ShareSidecar&, const ShareSidecar&) = default;
};

// "struct ShareSidecar" / "struct GuestShare"; optional members may be null or missing.
Result<ShareSidecar> read_share_record(json::JsonIn& in);
Result<ShareSidecar> parse_share_text(std::string_view text);

// An https URL whose host (a domain name, not an IP address; ASCII case ignored) is
// exactly the service host or the former one.
bool is_service_url(std::string_view url);
// The service hosts, either with "cdn.", `VANTLE_R2_ACCOUNT_HOST` exactly when it is
// set (trimmed, not empty), else any host under the R2 endpoint domain.
bool is_allowed_media_url(std::string_view url);
// https, one of Discord's four webhook hosts and a path starting /api/webhooks/, at
// most 256 bytes.
bool is_discord_webhook_url(std::string_view url);
// Control characters removed; beyond 80 bytes, the first 80 characters and "…".
std::string log_safe_text(std::string_view text);

// The record, or none: no file, not UTF-8, not a share record, or links that fail the
// host rules (that refusal is written to standard error through `warn`, by default
// the process's standard error). A Discord webhook that is not one is dropped from the
// record, not from the file.
std::optional<ShareSidecar> share_sidecar_read(
    const std::filesystem::path& clip,
    const std::function<void(std::string_view line)>& warn = nullptr);

// The record as the file holds it: members in declaration order, absent optional
// members left out (never null), `guest` nested in the order expires_at, claim_token,
// keep_url.
json::OrderedJson share_record_json(const ShareSidecar& record);
// Replaces the clip's record in one step, readable by its owner only (it may hold a
// guest share's claim token). A failed write keeps the earlier record.
Status share_sidecar_write(const std::filesystem::path& clip, const ShareSidecar& record);

// Deletes the clip's share record (`<stem>.share.json` beside it). Every failure (no
// such file, no permission) is ignored.
void share_sidecar_remove(const std::filesystem::path& clip);

}  // namespace vantle
