// Posts of shared clips into a Discord channel through one of its webhooks, and the
// removal of such a post when the share is taken down.
//
// A webhook URL is a credential: its last path segment (the token) lets anyone post
// as the webhook. The clip's share record therefore keeps the URL without its token;
// the whole URL lives only in the private webhook record (`webhook_record.h`), and no
// reply or log line carries it.
//
// Threads: every call that talks to Discord blocks its caller (a command worker or the
// shared runtime); nothing here holds a lock across a request.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings_record.h"
#include "json/reader.h"
#include "util/result.h"
#include "web/http_client.h"

namespace vantle::discord {

// A message id Discord could have made: 1 to 32 ASCII digits.
bool message_id_accepted(std::string_view id);

// The webhook URL as a share record may keep it: trimmed, trailing slashes dropped and
// its last path segment (the token) removed; a query is kept. Empty when the URL has no
// segment after "/api/webhooks/".
std::string webhook_without_token(std::string_view url);
// `text` with every occurrence of the URL's token replaced by "***" (error texts of a
// transport may quote the address).
std::string redact_webhook_token(std::string_view text, std::string_view url);

// The message: `content`, "username" Vantle, no mentions, and with `with_buttons` the
// row of two link buttons (watch on the site, get the app).
json::Json build_webhook_body(std::string_view content, std::string_view share_url, bool with_buttons);

// One POST of `body` to the trimmed webhook URL with "wait=true" (and
// "with_components=true" when the buttons are meant) added to its query.
Result<web::HttpResponse> send_webhook_request(const web::HttpClient& client, std::string_view url,
                                               const json::Json& body, bool with_buttons);

// Checks the URL and the link, posts (once more without buttons when Discord refuses
// them) and gives the id of the message Discord made.
Result<std::string> post_clip_to_discord_webhook(std::string_view webhook_url, std::string_view title,
                                                 std::string_view share_url);

// When the clip has a share record: the webhook (without its token) and the message id
// go into it, and the whole URL into the private webhook record. Failures are ignored:
// the post has been made.
void record_discord_post_in_sidecar(const std::filesystem::path& clip, std::string_view webhook_url,
                                    std::string_view message_id);

// The work of `post_to_discord_webhook`: the clip (when named) is checked against the
// clip folders before anything is posted.
Status poll_discord_post_task(const Settings& settings, std::string_view webhook_url, std::string_view title,
                              std::string_view share_url, const std::optional<std::string>& clip_path);

// Best effort: deletes the message that a share record names. `webhook_url` is the
// record's (without its token, or a whole URL from an older record); the whole URL is
// taken from the private webhook record. Nothing is sent unless the URL and the id
// pass the rules; no retry, and the outcome is not reported.
void delete_discord_post(std::string_view webhook_url, std::string_view message_id);

}  // namespace vantle::discord
