/*
 * Connects the camera list and the preview to the command table. Starting a preview reads the
 * shared state for its settings; the other handlers work without it.
 */
#include "webcam/commands.h"

#include "core/args.h"
#include "platform/platform.h"
#include "webcam/camera_session.h"
#include "webcam/preview.h"
#include "webcam/recorder.h"

namespace vantle::webcam {

using json::Json;

namespace {

Result<Json> cmd_list_cameras(const Json&, CommandContext&) {
    return list_cameras_json(*platform::current_platform());
}

Result<Json> preview_start_body(const Json&, const StateHandle& state) {
    PreviewRequest r;
    {
        // The lock covers only the recorder check and the copying of settings. It is released
        // before the preview starts, so a slow camera does not hold up other users of the state.
        auto st = lock_or_recover(*state);
        if (webcam_running(*st)) return Err(kPreviewRecorderBusy);
        // An empty setting leaves `device_id` unset.
        if (!st->settings.webcam_device.empty()) r.device_id = st->settings.webcam_device;
        r.height = webcam_target_height(st->settings.webcam_quality);
        r.mirror = st->settings.webcam_mirror;
    }
    return handle_camera_preview_start(platform::current_platform(), r);
}

Result<Json> cmd_camera_preview_frame(const Json& request, CommandContext&) {
    std::uint64_t after = 0;
    // A missing, negative or non-integer `after` is not an error; it counts as 0.
    if (request.contains("after") && request["after"].is_number_unsigned()) after = request["after"].get<std::uint64_t>();
    return handle_camera_preview_frame(*platform::current_platform(), after);
}

Result<Json> cmd_camera_preview_stop(const Json&, CommandContext&) {
    handle_camera_preview_stop();
    return Json{{"stopped", true}};
}

}  // namespace

void register_commands(CommandTable& table) {
    table.add_level2("list_cameras", &cmd_list_cameras);
    table.add_level1("camera_preview_start", state_worker(&preview_start_body));
    table.add_level2("camera_preview_frame", &cmd_camera_preview_frame);
    table.add_level2("camera_preview_stop", &cmd_camera_preview_stop);
}

}  // namespace vantle::webcam
