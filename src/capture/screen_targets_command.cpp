/*
 * Answers the command with a fresh listing from the current platform, ignoring request and
 * context.
 */
#include "capture/screen_targets_command.h"

#include "capture/screen_targets.h"
#include "platform/platform.h"

namespace vantle::capture {

Result<json::Json> cmd_screen_targets(const json::Json&, CommandContext&) {
    return screen_targets_reply(*platform::current_platform());
}

}  // namespace vantle::capture
