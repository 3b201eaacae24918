#include "editing/commands.h"

#include "core/args.h"
#include "editing/backdrop.h"
#include "editing/export_clip.h"
#include "editing/export_job.h"
#include "editing/overlay_sequence.h"
#include "editing/sticker_library.h"

namespace vantle::editing {

using json::Json;

namespace {

Result<Json> cmd_list_stickers(const Json&, CommandContext&) { return handle_list_stickers(); }

Result<Json> cmd_import_sticker(const Json& request, CommandContext&) {
    return handle_import_sticker(arg_text(request, "localPath"));
}

Result<Json> cmd_delete_sticker(const Json& request, CommandContext&) {
    VANTLE_TRY(handle_delete_sticker(arg_text(request, "id")));
    return Json();
}

Result<Json> cmd_import_backdrop(const Json& request, CommandContext&) {
    return handle_import_backdrop(arg_text(request, "localPath"));
}

Result<Json> cmd_backdrop_image(const Json&, CommandContext&) { return handle_backdrop_image(); }

Result<Json> cmd_clear_backdrop_image(const Json&, CommandContext&) {
    handle_clear_backdrop_image();
    return Json();
}

Result<Json> cmd_import_watermark(const Json& request, CommandContext&) {
    VANTLE_ASSIGN_OR_RETURN(std::string path, handle_import_watermark(arg_text(request, "localPath")));
    return Json(std::move(path));
}

Result<Json> cmd_clear_watermark(const Json&, CommandContext&) {
    handle_clear_watermark();
    return Json();
}

Result<Json> cmd_prepare_overlay_sequence(const Json& request, CommandContext&) {
    auto frames = read_overlay_frames(arg_value(request, "frames"));
    if (!frames.ok()) return Err("bad overlay frames: " + frames.error());
    VANTLE_ASSIGN_OR_RETURN(std::string list, prepare_overlay_sequence_files(*frames));
    return Json(std::move(list));
}

Result<Json> cmd_cancel_export(const Json&, CommandContext&) { return Json(cancel_export_signal()); }

}  // namespace

void register_commands(CommandTable& table) {
    table.add_level2("list_stickers", cmd_list_stickers);
    table.add_level2("import_sticker", cmd_import_sticker);
    table.add_level2("delete_sticker", cmd_delete_sticker);
    table.add_level2("import_backdrop", cmd_import_backdrop);
    table.add_level2("backdrop_image", cmd_backdrop_image);
    table.add_level2("clear_backdrop_image", cmd_clear_backdrop_image);
    table.add_level2("import_watermark", cmd_import_watermark);
    table.add_level2("clear_watermark", cmd_clear_watermark);
    table.add_level2("prepare_overlay_sequence", cmd_prepare_overlay_sequence);
    table.add_level1("export_trimmed_clip", &start_export_trimmed_clip);
    table.add_level2("cancel_export", cmd_cancel_export);
}

}  // namespace vantle::editing
