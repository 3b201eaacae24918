// The settings backup: one copy of the settings on the web service, without the
// tokens, passwords, folders, devices and the other machine-bound keys, and the check
// of a backup the UI brings back, which answers the part of it this daemon can take
// (the UI applies it through `save_settings`, which checks every value).
#pragma once

#include <array>
#include <string_view>

#include "core/command_context.h"
#include "core/command_table.h"
#include "settings/record.h"
#include "util/result.h"

namespace vantle::stats {

// The keys a backup never carries, and a patch never takes.
extern const std::array<std::string_view, 25> excluded_backup_keys;

// Compact JSON above this many bytes is not uploaded.
inline constexpr std::size_t kBackupMaxBytes = 65'536;

// {"app_version", "format": 1, "kind": "vantle-settings", "saved_at", "settings"}.
Result<json::Json> build_settings_backup(const Settings& settings);
// Under the state lock: the document of the settings held there.
Result<json::Json> settings_backup_export_locked(const StateHandle& state);
// Refuses a document whose compact JSON is over 65,536 bytes.
Status backup_size_check(const json::Json& document);
// The size check and the PUT; the service's answer.
Result<json::Json> upload_settings_backup(const json::Json& document, web::AuthShared& auth, EventSink& events);
// The checks of a backup and the patch of the current settings it gives.
Result<json::Json> settings_backup_apply(const json::Json& backup, const Settings& current);

void register_backup_commands(CommandTable& table);

}  // namespace vantle::stats
