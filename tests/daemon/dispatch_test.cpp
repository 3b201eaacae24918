// The daemon's command table as start-up builds it: every subsystem's commands at
// their level, and the answer to a name nobody registered.
#include "daemon/dispatch.h"

#include <gtest/gtest.h>

namespace vantle {
namespace {

// Looks up each name at the level it is expected to have. The lists are kept by hand, so a new
// command is covered here only once its name is added to one of them.
TEST(Dispatch, EverySubsystemRegistersItsCommandsAtTheirLevel) {
    CommandTable table;
    register_all_commands(table);
    const std::vector<std::string> level1 = {
        "discard_session",     "fetch_friends",        "fetch_notifications",
        "notifications_read_all", "hotkey_helper_trust", "list_clips",
        "list_moments",        "list_unfinished_sessions", "recover_session",
        "repair_hotkey_helper", "set_always_allow_hotkey_helper", "profile_me", "profile_my_clips",
        "profile_referral",    "profile_update_clip",  "profile_delete_clip", "profile_delete_avatar",
        "update_custom_rpc",   "fetch_user",           "search_users",        "toggle_follow",
        "fetch_user_clips",    "taggable_people",      "clips_in",            "leave_clip"};
    const std::vector<std::string> level2 = {
        "auth_cancel_sign_in", "auth_has_tokens", "auth_is_elevated", "auth_sign_out", "auth_status",
        "auth_sign_in",      "auth_callback",
        "clip_folder_note",  "deep_link",         "get_clip_cam",        "get_clip_duration",
        "get_clip_inputs",   "get_settings",      "get_status",          "get_storage_stats",
        "probe_clip",        "rename_clip",       "reorganize_clips",    "save",
        "save_settings",     "screen_targets",    "screen_toggle",       "session_toggle",
        "set_active_game",   "set_cam_placement", "set_clip_game",       "set_clip_starred",
        "set_moment_reviewed", "set_window_corners", "start_capture",    "status",
        "stop_capture"};
    // EXPECT, not ASSERT, lets one run report each missing name, and the streamed name tells which
    // lookup failed.
    for (const auto& name : level1) EXPECT_NE(table.find_level1(name), nullptr) << name;
    for (const auto& name : level2) EXPECT_NE(table.find_level2(name), nullptr) << name;
    // `quit` belongs to the command loop.
    EXPECT_EQ(table.find_level1("quit"), nullptr);
    EXPECT_EQ(table.find_level2("quit"), nullptr);
}

// Names must match exactly: "Save" differs from the registered "save" by case, and "status " by
// its trailing space. "list_clips" is registered, but at level 1, and handle_command answers it as
// unknown too, so a level 1 name has to be resolved before a request gets this far.
TEST(Dispatch, UnknownNamesAreAnsweredAsSuch) {
    CommandContext ctx;
    for (const char* name : {"nope", "", "Save", "status ", "list_clips"}) {
        auto r = handle_command(name, json::Json::object(), ctx);
        ASSERT_FALSE(r.ok()) << name;
        // One side has to be a std::string, because two character pointers can't be joined with +.
        // For the empty name the expected text ends right after the colon and space.
        EXPECT_EQ(r.error(), std::string("unknown command: ") + name);
    }
}

}  // namespace
}  // namespace vantle
