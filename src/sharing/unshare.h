// Taking a share down (`unshare_clip`) and checking that it still stands
// (`verify_share`). Both forget a share locally by removing the clip's share record
// and telling the UI with `share-deleted` {path, share_id}.
//
// Threads: each call blocks its caller (a command worker) while it talks to the
// service; the state lock is held only to copy the settings.
#pragma once

#include <string_view>

#include "core/command_context.h"
#include "util/result.h"
#include "web/auth_state.h"

namespace vantle::sharing {

// A share id this app could have made for a guest link: ASCII letters and digits only.
bool guest_share_id_ok(std::string_view id);

// Deletes the share on the service (the account's clip, or the guest link with its
// claim token, unless it has lapsed), then the Discord post that announced it, then
// the record, and emits `share-deleted`. A clip without a record succeeds at once.
Status share_delete(EventSink& sink, SharedState& state, web::AuthShared& auth, std::string_view path);

struct ShareVerdict {
    bool shared = false;    // the clip still has a share after the check
    bool verified = false;  // the check reached a conclusion
};
// Judges a guest link by its expiry and an account share by the account's clip list;
// forgets a share that is known to be gone. Fails only when the path is refused.
Result<ShareVerdict> shares_verify(EventSink& sink, SharedState& state, web::AuthShared& auth,
                                   std::string_view path);

}  // namespace vantle::sharing
