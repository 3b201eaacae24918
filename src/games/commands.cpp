/*
 * Translates JSON requests into calls of the game modules and their results back into JSON.
 * `register_commands` binds each command name to a function here, and these functions read
 * arguments, fetch what they need from the shared state and leave the work to a handler. Where
 * settings are needed here, they are copied under the state lock, which is released before the
 * handler runs; the wrapper handlers receive the state itself. Errors travel back as the
 * `Result`'s error, through the macros or the two reply helpers.
 */
#include "games/commands.h"

#include "core/args.h"
#include "detection/game_search.h"
#include "detection/suggestions.h"
#include "games/game_art.h"
#include "games/game_icons.h"
#include "games/picker.h"
#include "games/site_icons.h"
#include "games/wrapper_files.h"
#include "games/wrapper_install.h"
#include "games/wrapper_status.h"
#include "games/wrapper_uninstall.h"
#include "library/clip_paths.h"

namespace vantle::games {

namespace {

// Used when a `suggest_game_names` request gives no `limit`.
constexpr std::uint64_t kDefaultSuggestions = 8;

Result<json::Json> cmd_list_running_processes(const json::Json&, CommandContext&) {
    return running_apps_json(list_running_apps(*platform::current_platform()));
}

Result<json::Json> cmd_list_detected_games(const json::Json&, CommandContext& ctx) {
    // Declared outside the block so that the copies outlive the lock. Scanning the processes can
    // take a while, and other threads need the state meanwhile.
    CustomGameList custom_games;
    StringList excluded;
    {
        auto st = lock_or_recover(*ctx.state);
        custom_games = st->settings.custom_games;
        excluded = st->settings.excluded_processes;
    }
    return detected_games_json(collect_detected_games(*platform::current_platform(), custom_games, excluded));
}

Result<json::Json> cmd_no_game_summary(const json::Json&, CommandContext& ctx) {
    std::filesystem::path folder;
    // Only an initial value; the block below overwrites it with the user's setting.
    ClipDateFormat format = ClipDateFormat::Ymd;
    {
        auto st = lock_or_recover(*ctx.state);
        // Resolves the folder under the lock because it reads the live settings, while the summary
        // itself is made after the lock is gone.
        folder = clip_folder_or_default(st->settings);
        format = st->settings.clip_name_date_format;
    }
    return json::Json(handle_no_game_summary(folder, format));
}

Result<json::Json> cmd_suggest_game_names(const json::Json& request, CommandContext& ctx) {
    // The suggestions work on a copy of the custom games, so a settings change during the search
    // cannot alter the list under it.
    CustomGameList custom_games;
    {
        auto st = lock_or_recover(*ctx.state);
        custom_games = st->settings.custom_games;
    }
    return detection::game_suggestions_json(detection::handle_suggest_game_names(
        custom_games, arg_text(request, "q"), arg_count(request, "limit", kDefaultSuggestions)));
}

// Takes the session and the sink instead of a `CommandContext`, which is why it is registered
// through `session_worker` and not directly.
Result<json::Json> search_games_request(const json::Json& request, const AuthHandle& auth, const SinkHandle& sink) {
    std::optional<std::uint64_t> limit;
    // A count keeps the low 32 bits of the number, as every count argument does.
    if (const auto& v = arg_value(request, "limit"); v.is_number_unsigned())
        limit = static_cast<std::uint32_t>(v.get<std::uint64_t>());
    VANTLE_ASSIGN_OR_RETURN(auto games,
                            detection::catalog_search_games(*auth, *sink, arg_text(request, "q"), limit));
    return detection::game_search_json(games);
}

// ---- Compatibility wrappers ------------------------------------------------------

Result<json::Json> cmd_wrapper_status_for_active_game(const json::Json&, CommandContext& ctx) {
    // Without a bundle folder the command ends here with that error, before the active game is
    // looked at. The other status commands and the installs follow the same order.
    VANTLE_ASSIGN_OR_RETURN(auto bundle, find_wrapper_bundle_dir());
    VANTLE_ASSIGN_OR_RETURN(auto status, handle_wrapper_status_for_active_game(bundle, *ctx.state));
    return wrapper_status_json(status);
}

Result<json::Json> cmd_wrapper_status_for_path(const json::Json& request, CommandContext& ctx) {
    VANTLE_ASSIGN_OR_RETURN(auto bundle, find_wrapper_bundle_dir());
    // The game is named by the request, so no active game is needed. The status is converted
    // directly, whereas the active-game variant can also fail to produce one.
    return wrapper_status_json(handle_wrapper_status_for_path(bundle, *ctx.state, arg_text(request, "executable"),
                                                              arg_text(request, "gameDir")));
}

// Shared by the three install commands. A failure is passed on as an error, so a reply never
// carries `installed` as false.
Result<json::Json> installed_reply(const Status& done) {
    if (!done.ok()) return Err(done.error());
    return json::Json{{"installed", true}};
}

Result<json::Json> cmd_wrapper_install_for_active_game(const json::Json&, CommandContext& ctx) {
    VANTLE_ASSIGN_OR_RETURN(auto bundle, find_wrapper_bundle_dir());
    // Takes no arguments from the request: the handler works from the state, and the sink is
    // passed along for its events.
    return installed_reply(handle_wrapper_install_for_active_game(bundle, *ctx.state, *ctx.sink));
}

Result<json::Json> cmd_wrapper_install_at_path(const json::Json& request, CommandContext& ctx) {
    VANTLE_ASSIGN_OR_RETURN(auto bundle, find_wrapper_bundle_dir());
    // The three texts are passed on as received; checking them is left to the handler.
    return installed_reply(handle_wrapper_install_at_path(bundle, *ctx.state, *ctx.sink, arg_text(request, "executable"),
                                                          arg_text(request, "gameDir"),
                                                          arg_text(request, "displayName")));
}

Result<json::Json> cmd_wrapper_install_heuristic_at_path(const json::Json& request, CommandContext& ctx) {
    VANTLE_ASSIGN_OR_RETURN(auto bundle, find_wrapper_bundle_dir());
    // Differs from the install above by the extra `kind`, which is also forwarded unchecked.
    return installed_reply(handle_wrapper_install_heuristic_at_path(
        bundle, *ctx.state, *ctx.sink, arg_text(request, "executable"), arg_text(request, "gameDir"),
        arg_text(request, "displayName"), arg_text(request, "kind")));
}

// The counterpart of `installed_reply`: success gives `uninstalled` true, and failure gives the
// error alone.
Result<json::Json> uninstalled_reply(const Status& done) {
    if (!done.ok()) return Err(done.error());
    return json::Json{{"uninstalled", true}};
}

Result<json::Json> cmd_wrapper_uninstall_for_active_game(const json::Json&, CommandContext& ctx) {
    // No bundle folder is looked up for either uninstall, so a missing bundle does not prevent
    // removing a wrapper.
    return uninstalled_reply(handle_wrapper_uninstall_for_active_game(*ctx.state, *ctx.sink));
}

Result<json::Json> cmd_wrapper_uninstall_at_path(const json::Json& request, CommandContext& ctx) {
    return uninstalled_reply(
        wrapper_uninstall_dir(*ctx.state, *ctx.sink, arg_text(request, "executable"), arg_text(request, "gameDir")));
}

Result<json::Json> cmd_wrapper_list_installed(const json::Json&, CommandContext& ctx) {
    return installed_wrappers_json(handle_wrapper_list_installed(*ctx.state));
}

Result<json::Json> cmd_wrapper_dismiss_for_active_game(const json::Json&, CommandContext& ctx) {
    // A failure returns here, so the reply below is sent only once the dismissal went through.
    VANTLE_TRY(handle_wrapper_dismiss_for_active_game(*ctx.state));
    return json::Json{{"dismissed", true}};
}

Result<json::Json> cmd_wrapper_undismiss(const json::Json& request, CommandContext& ctx) {
    VANTLE_TRY(handle_wrapper_undismiss(*ctx.state, arg_text(request, "executable")));
    // Uses the same key as the dismiss command, so false is the success reply here: the game is no
    // longer dismissed.
    return json::Json{{"dismissed", false}};
}

// ---- Icons and art --------------------------------------------------------------

CustomGameList custom_games_of(CommandContext& ctx) {
    // Returns a copy, made while `st` still holds the lock; the lock ends with the function.
    auto st = lock_or_recover(*ctx.state);
    return st->settings.custom_games;
}

Result<json::Json> cmd_game_icons_for(const json::Json& request, CommandContext& ctx) {
    const auto names = arg_text_list(arg_value(request, "games"));
    auto answer = handle_game_icons_for(names, custom_games_of(ctx));
    // Names without an icon are handed over together with the sink, and this reply carries just
    // the pairs known now. Moving `missing` out leaves `pairs` intact.
    spawn_site_icons_thread(std::move(answer.missing), ctx.sink);
    return path_pairs_json(answer.pairs);
}

Result<json::Json> cmd_game_art_for(const json::Json& request, CommandContext& ctx) {
    // The custom games go along because they can supply program paths for names that have no
    // picture yet.
    return path_pairs_json(handle_game_art_for(arg_text_list(arg_value(request, "games")), custom_games_of(ctx)));
}

Result<json::Json> cmd_process_icons(const json::Json& request, CommandContext&) {
    return path_pairs_json(handle_process_icons(arg_text_list(arg_value(request, "paths"))));
}

Result<json::Json> cmd_set_game_icon(const json::Json& request, CommandContext&) {
    const std::string path = arg_text(request, "path");
    // An empty path is refused before the handler is called, with a message of its own.
    if (path.empty()) return Err("No file chosen.");
    VANTLE_ASSIGN_OR_RETURN(std::string stored, handle_set_game_icon(arg_text(request, "game"), path));
    // Replies with the text the handler returned, not with the path from the request.
    return json::Json(stored);
}

Result<json::Json> cmd_clear_game_icon(const json::Json& request, CommandContext&) {
    return json::Json{{"removed", handle_clear_game_icon(arg_text(request, "game"))}};
}

Result<json::Json> cmd_debug_clear_icon_cache(const json::Json&, CommandContext&) {
    return json::Json{{"removed", handle_debug_clear_icon_cache()}};
}

}  // namespace

// The names are what callers send, so renaming one breaks its callers. `search_games` is the one
// entry at level 1; a command that waits for the network belongs there and not among the quick
// ones.
void register_commands(CommandTable& table) {
    table.add_level2("list_running_processes", &cmd_list_running_processes);
    table.add_level2("list_detected_games", &cmd_list_detected_games);
    table.add_level2("no_game_summary", &cmd_no_game_summary);
    table.add_level2("suggest_game_names", &cmd_suggest_game_names);
    table.add_level1("search_games", session_worker(&search_games_request));
    table.add_level2("game_icons_for", &cmd_game_icons_for);
    table.add_level2("game_art_for", &cmd_game_art_for);
    table.add_level2("process_icons", &cmd_process_icons);
    table.add_level2("set_game_icon", &cmd_set_game_icon);
    table.add_level2("clear_game_icon", &cmd_clear_game_icon);
    table.add_level2("debug_clear_icon_cache", &cmd_debug_clear_icon_cache);
    table.add_level2("wrapper_status_for_active_game", &cmd_wrapper_status_for_active_game);
    table.add_level2("wrapper_status_for_path", &cmd_wrapper_status_for_path);
    table.add_level2("wrapper_install_for_active_game", &cmd_wrapper_install_for_active_game);
    table.add_level2("wrapper_install_at_path", &cmd_wrapper_install_at_path);
    table.add_level2("wrapper_install_heuristic_at_path", &cmd_wrapper_install_heuristic_at_path);
    table.add_level2("wrapper_uninstall_for_active_game", &cmd_wrapper_uninstall_for_active_game);
    table.add_level2("wrapper_uninstall_at_path", &cmd_wrapper_uninstall_at_path);
    table.add_level2("wrapper_list_installed", &cmd_wrapper_list_installed);
    table.add_level2("wrapper_dismiss_for_active_game", &cmd_wrapper_dismiss_for_active_game);
    table.add_level2("wrapper_undismiss", &cmd_wrapper_undismiss);
}

}  // namespace vantle::games
