// The account's picture from a local file (`profile_upload_avatar`): the file is
// checked, the service hands out a storage slot, the bytes go straight to storage
// with `avatar-progress` events, and the service makes the object the avatar.
//
// Threads: blocks its caller (a command worker) for the whole upload.
#pragma once

#include <string>
#include <string_view>

#include "core/event_sink.h"
#include "util/result.h"
#include "web/auth_state.h"

namespace vantle::account {

inline constexpr std::uint64_t kAvatarMaxBytes = 8'388'608;

// The avatar's URL, or the first failure's text. The file is opened once, without
// following a final link, and its size, type and bytes all come from that descriptor.
Result<std::string> upload_avatar(std::string_view path, EventSink& sink, web::AuthShared& auth);

}  // namespace vantle::account
