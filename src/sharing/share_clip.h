// The share of one library clip: the copy that is uploaded (a mix when sound levels, a
// trim or cuts ask for one), the account or guest upload, the share record beside the
// clip, and the events `share-completed` / `share-failed`.
//
// Threads: `share_clip_task` blocks its caller (a command worker) for the whole share;
// `cancel_share` reaches it through the upload registry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/command_context.h"
#include "json/reader.h"
#include "sharing/share_request.h"
#include "util/result.h"
#include "web/auth_state.h"

namespace vantle::sharing {

struct ShareOutcome {
    std::string share_id;
    std::string share_url;
    std::string video_url;
    std::optional<std::string> expires_at;
    std::optional<std::string> keep_url;
    std::optional<json::Json> people;
};
// share_id, share_url, video_url, and expires_at, keep_url, people when present.
json::Json share_completed_payload(const ShareOutcome& outcome);

// What the uploaded file's picture and length are, for the service's record.
struct ClipVideo {
    std::optional<double> duration;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
};
ClipVideo probe_clip_video(const std::filesystem::path& file);

// The upload paths: `upload` is the file sent (the clip or its mix), `clip` the
// library clip the record goes beside.
Result<ShareOutcome> share_to_account(const ShareRequest& request, const std::filesystem::path& clip,
                                      const std::filesystem::path& upload, web::AuthShared& auth,
                                      UploadRegistry& registry, EventSink& sink);
Result<ShareOutcome> share_as_guest(const ShareRequest& request, const std::filesystem::path& clip,
                                    const std::filesystem::path& upload, UploadRegistry& registry,
                                    EventSink& sink);

// The whole share, with its events; the mix file is removed at the end.
Result<ShareOutcome> share_clip_task(const ShareRequest& request, const StateHandle& state, const AuthHandle& auth,
                                     const UploadHandle& registry, const SinkHandle& sink);

// After a share, when the user set it up: posts the link to the webhook, records the
// post in the clip's share record and emits `discord-posted` (the title) or, with a
// line on standard error, `discord-post-failed` (the error text).
void discord_auto_post_task(const std::string& webhook_url, const std::string& title, const std::string& share_url,
                            const std::filesystem::path& clip, const SinkHandle& sink);

// The visibility sent for a request: "public" when none or empty; "public",
// "unlisted", "private" exactly; anything else is refused.
Result<std::string> share_visibility(const std::optional<std::string>& requested);

}  // namespace vantle::sharing
