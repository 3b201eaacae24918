// The registry of running share uploads (`UploadRegistry`, core/command_context.h):
// a share puts a fresh cancel flag under its clip path while it uploads, and
// `cancel_share` sets it.
#pragma once

#include <string>
#include <string_view>

#include "core/command_context.h"
#include "web/presigned_upload.h"

namespace vantle::sharing {

// A new flag under `path`, replacing an older one of the same path.
web::CancelFlag register_share_upload(UploadRegistry& registry, const std::string& path);
// Removes the entry when it still holds this share's flag (a later share of the same
// path keeps its own).
void unregister_share_upload(UploadRegistry& registry, const std::string& path, const web::CancelFlag& flag);
// Sets the flag registered under exactly this text; whether there was one.
bool cancel_upload_for_path(UploadRegistry& registry, std::string_view path);
// The same, then under the path's canonical form (links followed).
bool cancel_share_path(UploadRegistry& registry, std::string_view path);

}  // namespace vantle::sharing
