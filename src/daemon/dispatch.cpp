#include "daemon/dispatch.h"

#include <map>
#include <string>

#include "core/args.h"
#include "capture/screen_targets_command.h"
#include "daemon/capture_commands.h"
#include "daemon/clip_commands.h"
#include "daemon/session_commands.h"
#include "daemon/settings_commands.h"
#include "daemon/workers.h"
#include "account/deep_link.h"

namespace vantle {

namespace {

using Level2Handler = Result<json::Json> (*)(const json::Json& request, CommandContext& ctx);

Result<json::Json> cmd_status(const json::Json&, CommandContext& ctx) {
    return status_snapshot(*ctx.state);
}

Result<json::Json> cmd_deep_link(const json::Json& request, CommandContext&) {
    // Sign-in is not part of this build, so an oauth callback has nobody to go to; the
    // route is still answered as the UI expects.
    return deep_link(arg_text(request, "url"), [](std::string_view) {});
}

const std::map<std::string, Level2Handler, std::less<>>& level2_table() {
    static const std::map<std::string, Level2Handler, std::less<>> table = {
        {"clip_folder_note", &cmd_clip_folder_note},
        {"deep_link", &cmd_deep_link},
        {"get_clip_cam", &cmd_get_clip_cam},
        {"get_clip_duration", &cmd_get_clip_duration},
        {"get_clip_inputs", &cmd_get_clip_inputs},
        {"get_settings", &cmd_get_settings},
        {"get_status", &cmd_get_status},
        {"get_storage_stats", &cmd_get_storage_stats},
        {"probe_clip", &cmd_probe_clip},
        {"rename_clip", &cmd_rename_clip},
        {"reorganize_clips", &cmd_reorganize_clips},
        {"save", &cmd_save},
        {"save_settings", &cmd_save_settings},
        {"screen_targets", &capture::cmd_screen_targets},
        {"screen_toggle", &cmd_screen_toggle},
        {"session_toggle", &cmd_session_toggle},
        {"set_active_game", &cmd_set_active_game},
        {"set_cam_placement", &cmd_set_cam_placement},
        {"set_clip_game", &cmd_set_clip_game},
        {"set_clip_starred", &cmd_set_clip_starred},
        {"set_moment_reviewed", &cmd_set_moment_reviewed},
        {"set_window_corners", &cmd_set_window_corners},
        {"start_capture", &cmd_start_capture},
        {"status", &cmd_status},
        {"stop_capture", &cmd_stop_capture},
    };
    return table;
}

// A level-1 command whose work only needs the request and the shared state.
template <class Body>
Level1Handler state_worker(Body body) {
    return [body](const json::Json& request, const RequestId& id, CommandContext& ctx) {
        spawn_command_worker(ctx.writer, id,
                             [body, request, state = ctx.state](CommandReply& reply) {
                                 auto r = body(request, state);
                                 if (r.ok()) reply.ok(std::move(r).value());
                                 else reply.err(r.error());
                             });
    };
}

const std::map<std::string, Level1Handler, std::less<>>& level1_table() {
    static const std::map<std::string, Level1Handler, std::less<>> table = {
        {"discard_session", &start_discard_session},
        {"list_clips", &start_list_clips},
        {"list_moments", &start_list_moments},
        {"list_unfinished_sessions", &start_list_unfinished_sessions},
        {"recover_session", &start_recover_session},
        {"hotkey_helper_trust",
         state_worker([](const json::Json&, const StateHandle& st) { return hotkey_helper_trust_body(st); })},
        {"repair_hotkey_helper",
         state_worker([](const json::Json&, const StateHandle& st) { return repair_hotkey_helper_body(st); })},
        {"set_always_allow_hotkey_helper",
         state_worker([](const json::Json& req, const StateHandle& st) {
             return set_always_allow_hotkey_helper_body(req, st);
         })},
    };
    return table;
}

}  // namespace

const Level1Handler* find_level1(std::string_view name) {
    const auto& t = level1_table();
    auto it = t.find(name);
    return it == t.end() ? nullptr : &it->second;
}

Result<json::Json> handle_command(std::string_view name, const json::Json& request,
                                  CommandContext& ctx) {
    const auto& t = level2_table();
    if (auto it = t.find(name); it != t.end()) return it->second(request, ctx);
    return Err("unknown command: " + std::string(name));
}

}  // namespace vantle
