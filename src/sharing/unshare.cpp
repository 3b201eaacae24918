/*
 * Takes a clip's share down, or checks whether it still stands, working from the share record kept
 * beside the clip. Both entry points copy the settings, resolve the path to a selected clip and
 * read the record, then split into guest links, judged by expiry and deleted with a claim token,
 * and account shares, looked up by numeric id. Both end in `forget_share` once the share is known
 * to be gone; an earlier error return leaves the record in place, so the call can be repeated.
 */
#include "sharing/unshare.h"

#include "core/clock.h"
#include "core/state.h"
#include "integrations/discord/webhook.h"
#include "library/clip_paths.h"
#include "library/share_sidecar.h"
#include "settings/record.h"
#include "util/fd_io.h"
#include "util/text.h"
#include "util/time_text.h"
#include "web/service_client.h"
#include "web/share_upload.h"
#include "web/test_hook.h"

namespace vantle::sharing {

namespace fs = std::filesystem;

namespace {

Settings settings_copy(SharedState& state) {
    auto st = lock_or_recover(state);
    return clone_settings(st->settings);
}

// Expired when the expiry reads and lies at or before now; an unreadable one has not.
bool guest_link_lapsed(const GuestShare& guest) {
    const auto expires = parse_rfc3339(guest.expires_at);
    if (!expires) return false;
    // The expiry is a calendar time, so it is compared with the wall clock, down to the
    // nanosecond. An expiry equal to now counts as lapsed.
    const timespec now = now_wall_timespec();
    return *expires <= UnixInstant{static_cast<std::int64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

void forget_share(EventSink& sink, const fs::path& clip, const std::string& share_id) {
    // The record goes first, so a listener that reacts to the event by reading the clip again no
    // longer finds a share.
    share_sidecar_remove(clip);
    (void)emit_json(sink, "share-deleted",
                    json::Json{{"path", text::lossy_utf8(clip.string())}, {"share_id", share_id}});
}

}  // namespace

bool guest_share_id_ok(std::string_view id) {
    // The loop below would accept an empty id, which would leave the delete request without a clip
    // to name.
    if (id.empty()) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

Status share_delete(EventSink& sink, SharedState& state, web::AuthShared& auth, std::string_view path) {
    const Settings settings = settings_copy(state);
    VANTLE_ASSIGN_OR_RETURN(const std::string clip_text, resolve_selected_clip(settings, path));
    const fs::path clip(clip_text);
    const auto record = share_sidecar_read(clip);
    if (!record) {
        const fs::path file = sidecar_path(clip, "share.json");
        std::error_code ec;
        // Tells "never shared" from "record present but unreadable". `symlink_status` does not
        // follow links, so a dangling link still counts as a present file.
        if (!fs::exists(fs::symlink_status(file, ec))) return Ok();
        return Err("Couldn't read the share record at " + file.string() +
                   ". The file exists but didn't pass validation (likely an outdated " + web::former_service_host() +
                   " host in the sidecar). Update Vantle and try again, or delete the .share.json manually.");
    }
    if (record->guest) {
        // A lapsed link needs no request and is only forgotten locally. An unreadable expiry
        // counts as not lapsed, so the service is still asked.
        if (!guest_link_lapsed(*record->guest)) {
            // The id becomes part of the URL path, where a character such as "/" or "?" would
            // change which resource the request names.
            if (!guest_share_id_ok(record->share_id)) return Err("That share has an id this app did not make.");
            VANTLE_TRY(web::api_send_anonymous(web::ApiMethod::Delete, "/api/guest/clips/" + record->share_id,
                                               json::Json{{"claim_token", record->guest->claim_token}}));
        }
    } else {
        // The record holds the share id, but the account endpoint deletes by number, so the id is
        // looked up first. A failed lookup returns its own error; an empty result means the list
        // has no such clip.
        VANTLE_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> id,
                                web::find_numeric_id(auth, sink, record->share_id));
        if (!id)
            return Err("Couldn't unshare: clip " + record->share_id +
                       " wasn't found in your /api/me/clips list. Try refreshing the Profile tab and unsharing from "
                       "there, or remove it from " +
                       web::service_host() + " directly.");
        const std::string request_path = "/api/clips/" + std::to_string(*id);
        const Status deleted = web::api_send(auth, sink, web::ApiMethod::Delete, request_path);
        if (!deleted.ok()) {
            // A clip that is already gone is the wanted end state, so a 404 carries on to the
            // cleanup. The test relies on the error text containing "(404 ", so the two must
            // change together.
            if (deleted.error().find("(404 ") == std::string::npos) return deleted;
            write_stderr_line("[vantle/share] DELETE " + request_path + " 404; treating as already gone");
        }
    }
    // Reached only after the share itself is dealt with, so a failed delete above leaves the
    // announcement standing. Both the webhook and the message id are needed to address the post.
    if (record->discord_webhook_url && record->discord_message_id)
        discord::delete_discord_post(*record->discord_webhook_url, *record->discord_message_id);
    forget_share(sink, clip, record->share_id);
    return Ok();
}

Result<ShareVerdict> shares_verify(EventSink& sink, SharedState& state, web::AuthShared& auth,
                                   std::string_view path) {
    const Settings settings = settings_copy(state);
    VANTLE_ASSIGN_OR_RETURN(const std::string clip_text, resolve_selected_clip(settings, path));
    const fs::path clip(clip_text);
    const auto record = share_sidecar_read(clip);
    if (!record) return ShareVerdict{false, true};
    if (record->guest) {
        if (!guest_link_lapsed(*record->guest)) return ShareVerdict{true, true};
        forget_share(sink, clip, record->share_id);
        return ShareVerdict{false, true};
    }
    const auto found = web::find_numeric_id(auth, sink, record->share_id);
    // A failed lookup proves nothing about the share, so the record stays and the verdict is
    // shared but not verified.
    if (!found.ok()) {
        write_stderr_line("[vantle/share] could not verify " + record->share_id + ": " + found.error());
        return ShareVerdict{true, false};
    }
    // Tests whether an id is present, not its value, so an id of 0 would still count as found.
    if (*found) return ShareVerdict{true, true};
    write_stderr_line("[vantle/share] " + record->share_id + " is no longer on " + web::service_host() +
                      "; forgetting the share");
    forget_share(sink, clip, record->share_id);
    return ShareVerdict{false, true};
}

}  // namespace vantle::sharing
