/*
 * Turns the daemon's settings into a JSON document, moves that document to and from the web
 * service, and filters one that comes back into a patch of the current settings. The document is
 * built under the state lock, and an upload sends it later from a worker, so no request runs while
 * the lock is held. The way back checks the marker, the format and the settings object in that
 * order, then picks key by key. It changes no settings itself; the accepted pairs are only
 * returned. One exclusion list serves both directions.
 */
#include "stats/settings_backup.h"

#include <algorithm>

#include "core/clock.h"
#include "core/command_table.h"
#include "core/log.h"
#include "core/state.h"
#include "util/time_text.h"
#include "web/service_client.h"

namespace vantle::stats {

using json::Json;

// The count is part of the type and is repeated in the header, so a new key means raising both.
// With fewer names than the count the code would still compile, and the rest would be empty texts.
const std::array<std::string_view, 25> excluded_backup_keys = {
    "local_api_token",    "obs_ws_password",      "discord_webhook_url",        "auto_clips_gsi_token",
    "output_dir",         "low_disk_folder",      "screenshot_dir",             "microphone_device",
    "webcam_device",      "overlay_monitor",      "watermark_path",             "chime_custom_path",
    "screen_last",        "installed_wrappers",   "always_allow_hotkey_helper", "auto_clips_gsi_port",
    "retention_days",     "max_disk_usage_gb",    "recycle_days",               "share_capture_health",
    "share_game_fixes",   "hours_on_profile",     "local_api_enabled",          "settings_backup_auto",
    "settings_version"};

namespace {

constexpr const char* kBackupPath = "/api/me/settings-backup";

bool excluded(std::string_view key) {
    return std::find(excluded_backup_keys.begin(), excluded_backup_keys.end(), key) != excluded_backup_keys.end();
}

// Both directions start here. Refusing anything but an object lets the callers erase and look up
// keys without testing the type again.
Result<Json> settings_object(const Settings& settings) {
    auto value = settings_to_value(settings);
    if (!value.ok()) return std::move(value).take_error();
    if (!value->is_object()) return Err("settings did not serialise to an object");
    return std::move(value).value();
}

}  // namespace

Result<Json> build_settings_backup(const Settings& settings) {
    auto object = settings_object(settings);
    if (!object.ok()) return object;
    for (auto key : excluded_backup_keys) object->erase(std::string(key));
    const timespec now = now_wall_timespec();
    return Json{{"app_version", PROGRAM_VERSION},
                {"format", 1},
                {"kind", "vantle-settings"},
                {"saved_at", rfc3339_utc(now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec))},
                {"settings", std::move(object).value()}};
}

Result<Json> settings_backup_export_locked(const StateHandle& state) {
    auto st = lock_or_recover(*state);
    return build_settings_backup(st->settings);
}

Status backup_size_check(const Json& document) {
    // The limit itself still passes: 65,536 bytes are accepted and 65,537 refused.
    if (json::dump(document).size() > kBackupMaxBytes) return Err("These settings are too big to back up.");
    return Ok();
}

Result<Json> upload_settings_backup(const Json& document, web::AuthShared& auth, EventSink& events) {
    // Checked before the request, so an oversized document never reaches the network.
    VANTLE_TRY(backup_size_check(document));
    return web::api_request_value(auth, events, web::ApiMethod::Put, kBackupPath, document);
}

Result<Json> settings_backup_apply(const Json& backup, const Settings& current) {
    // The object test guards `find` here and comes first in the condition below, so `kind` is
    // looked at only when it came from a real object.
    const auto kind = backup.is_object() ? backup.find("kind") : backup.end();
    if (!backup.is_object() || kind == backup.end() || !kind->is_string() ||
        kind->get<std::string>() != "vantle-settings")
        return Err("That is not a Vantle settings backup.");
    const auto format = backup.find("format");
    // An integer 1, written either way a JSON value can hold it; never 1.0 or "1".
    if (format == backup.end() || !format->is_number_integer() || format->get<std::int64_t>() != 1)
        return Err("This backup was made by a newer Vantle. Update Vantle, then try again.");
    const auto settings = backup.find("settings");
    if (settings == backup.end() || !settings->is_object()) return Err("This backup has no settings in it.");
    // The current settings serve only as the list of known keys. Values are not compared, so a
    // value equal to the present one still enters the patch.
    auto now = settings_object(current);
    if (!now.ok()) return now;
    Json patch = Json::object();
    for (auto it = settings->begin(); it != settings->end(); ++it) {
        // Such keys are dropped without an error. A backup holding `output_dir`, one unknown key
        // and one known key that is not excluded gives a patch with just the last.
        if (excluded(it.key()) || !now->contains(it.key())) continue;
        patch[it.key()] = it.value();
    }
    if (patch.empty()) return Err("This backup has nothing this version of Vantle can use.");
    return patch;
}

namespace {

// Export and patch are computed on the command thread under the state lock, and
// answered from a worker like every other level-1 reply.
CommandWork cmd_backup_export(const Json&, CommandContext& ctx) {
    return reply_outcome(outcome_of([&] { return settings_backup_export_locked(ctx.state); }));
}

// A request that is no object or has no `backup` passes null on, which `settings_backup_apply`
// refuses as not being a backup.
CommandWork cmd_backup_patch(const Json& request, CommandContext& ctx) {
    const Json backup = request.is_object() && request.contains("backup") ? request.at("backup") : Json(nullptr);
    return reply_outcome(outcome_of([&] {
        auto st = lock_or_recover(*ctx.state);
        return settings_backup_apply(backup, st->settings);
    }));
}

CommandWork cmd_backup_upload(const Json&, CommandContext& ctx) {
    CommandOutcome built = outcome_of([&] { return settings_backup_export_locked(ctx.state); });
    if (built.kind != CommandOutcome::Kind::Value) return reply_outcome(std::move(built));
    // The work runs after this function has returned, so it owns the document and its own copies
    // of the handles and does not refer to `ctx`.
    return [document = std::move(built.value), auth = ctx.auth, sink = ctx.sink](CommandReply& reply) {
        auto r = upload_settings_backup(document, *auth, *sink);
        if (r.ok()) reply.ok(std::move(r).value());
        else reply.err(r.error());
    };
}

Result<Json> fetch_settings_backup(const Json&, const AuthHandle& auth, const SinkHandle& sink) {
    return web::api_request_value(*auth, *sink, web::ApiMethod::Get, kBackupPath);
}

Result<Json> delete_settings_backup(const Json&, const AuthHandle& auth, const SinkHandle& sink) {
    VANTLE_TRY(web::api_send(*auth, *sink, web::ApiMethod::Delete, kBackupPath));
    return Json(nullptr);
}

}  // namespace

void register_backup_commands(CommandTable& table) {
    table.add_level1("settings_backup_export", &cmd_backup_export);
    table.add_level1("settings_backup_upload", &cmd_backup_upload);
    table.add_level1("settings_backup_fetch", session_worker(&fetch_settings_backup));
    table.add_level1("settings_backup_delete", session_worker(&delete_settings_backup));
    table.add_level1("settings_backup_patch", &cmd_backup_patch);
}

}  // namespace vantle::stats
