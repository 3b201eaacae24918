/*
 * Adapts gallery requests to the screenshot library. The commands copy what they need from the
 * shared settings under the state lock and let go of it before touching files. Listing is split in
 * two: a short locked part gathers the folders and game names, and the returned closure does the
 * disk walk later. Delete and rename finish within the call and pass library errors straight back.
 */
#include "library/screenshot_commands.h"

#include "core/args.h"
#include "library/clip_paths.h"
#include "library/screenshots.h"
#include "util/text.h"

namespace vantle {

using json::Json;

namespace {

// Returns by value, so the lock ends here and the caller works on a snapshot that later settings
// changes don't alter.
Settings screenshot_settings_copy(CommandContext& ctx) {
    auto st = lock_or_recover(*ctx.state);
    return clone_settings(st->settings);
}

}  // namespace

CommandWork start_list_screenshots(const Json&, CommandContext& ctx) {
    fs::path clip_folder;
    std::optional<fs::path> shots;
    std::vector<std::string> custom_names;
    {
        auto st = lock_or_recover(*ctx.state);
        clip_folder = clip_folder_or_default(st->settings);
        const std::string dir(text::trim(text::lossy_utf8(st->settings.screenshot_dir)));
        // A blank setting leaves `shots` unset, which makes the listing search the clip folder
        // instead.
        if (!dir.empty()) shots = fs::path(dir);
        for (const CustomGame& g : st->settings.custom_games) custom_names.push_back(g.name);
    }
    // The closure owns its data and holds no reference to `ctx`, so it can run after this call has
    // returned.
    return [clip_folder = std::move(clip_folder), shots = std::move(shots),
            custom_names = std::move(custom_names)](CommandReply& reply) {
        Json list = Json::array();
        for (const ScreenshotRecord& r : list_screenshot_records(clip_folder, shots, custom_names))
            list.push_back(screenshot_record_json(r));
        reply.ok(std::move(list));
    };
}

Result<Json> cmd_delete_screenshot(const Json& request, CommandContext& ctx) {
    const Settings s = screenshot_settings_copy(ctx);
    VANTLE_TRY(handle_delete_screenshot(s, arg_text(request, "path"), *ctx.sink));
    return Json();
}

Result<Json> cmd_rename_screenshot(const Json& request, CommandContext& ctx) {
    const Settings s = screenshot_settings_copy(ctx);
    VANTLE_ASSIGN_OR_RETURN(const std::string path,
                            handle_rename_screenshot(s, arg_text(request, "path"), arg_text(request, "newTitle")));
    return Json(path);
}

}  // namespace vantle
