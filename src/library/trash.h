// Delete with undo. A delete moves the file group into a staging folder
// `.vantle-trash/<token>` beside the main file at once and records a pending delete; the
// UI gets the token with `clip-deleted` (or `screenshot-deleted`) and may undo it until
// the sweeper commits it into the recycle bin, at least 15 seconds later. Staging
// folders a previous run left behind are handed on to the bin at start-up, and every
// pending delete is committed at shutdown.
//
// Threads: the pending list has its own mutex, taken only briefly; file moves happen
// without it. A delete being committed is off the list, so an undo arriving meanwhile
// answers that it has already gone through. A delete being staged, undone or committed
// keeps its token marked in use until its files have moved, so the start-up hand-on,
// which runs beside the commands, never takes its folder for a leftover.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "core/state.h"
#include "library/recycle.h"
#include "platform/clock.h"
#include "settings/record.h"
#include "util/result.h"

namespace vantle {

inline constexpr std::string_view kTrashDirName = ".vantle-trash";
// A pending delete this old is committed by the sweeper's next wake-up.
inline constexpr std::chrono::seconds kUndoWindow{15};
inline constexpr std::chrono::nanoseconds kSweeperPeriod{7'500'000'000};

// Payload of `clip-deleted` and `screenshot-deleted`; no token when the delete cannot be
// undone.
struct ClipDeletedPayload {
    std::string path;
    std::optional<std::string> undo_token;
};
json::Json clip_deleted_json(const ClipDeletedPayload& p);
// Emits `name` ("clip-deleted" or "screenshot-deleted") with the payload.
void emit_trash_event(EventSink& sink, std::string_view name, const ClipDeletedPayload& payload);

struct PendingDelete {
    std::string token;
    // (former path, staged path), the main file first.
    std::vector<FileMove> files;
    fs::path staging_dir;
    platform::Clock::MonoTime queued_at;
};

// The recycle root that holds a path (none: the delete is committed for good). Set once
// at start-up; later calls keep the first test.
using RecycleRootTest = std::function<std::optional<fs::path>(const fs::path& path)>;
void install_recycle_root_test(RecycleRootTest test);
std::optional<fs::path> recycle_root_for(const fs::path& path);
// The daemon's test: the recycle roots of the settings in force (read under the state
// lock), and the first of them that holds the path (`path_is_under_any`).
RecycleRootTest recycle_root_test(StateHandle state);

// Stages `main` and those of `sidecars` that exist; answers the token "<pid>-<n>".
// Messages: "file has no parent directory", "create staging dir: {}",
// "could not move {}: {}".
Result<std::string> trash_files(const fs::path& main, const std::vector<fs::path>& sidecars);

// Tokens of the pending deletes, in list order.
std::vector<std::string> pending_delete_tokens();
// Tokens at least 15 s old at `now`, in list order.
std::vector<std::string> due_pending_deletes(platform::Clock::MonoTime now);
// Takes the delete off the list and commits it; one the bin refuses goes back on the
// list with a fresh time. Nothing happens for a token not on the list.
void commit_pending_delete(const std::string& token);

enum class CommitOutcome { Keep, Done };
// Takes staged files into the bin of the recycle root above the main file, or deletes
// them for good when no root holds it. The staging folder goes only when it is empty.
CommitOutcome commit_staged(const std::vector<FileMove>& files, const fs::path& staging_dir);

// Puts a pending delete back; answers the path of the first file that came back.
// Messages: "that delete has already gone through", "A clip with that name exists now,
// so the deleted one was not put back." (the delete stays pending), "nothing could be
// put back".
Result<std::string> undo_delete(std::string_view token);

// The commands' work.
Status handle_delete_clip(const Settings& settings, std::string_view path, EventSink& sink);
Status handle_undo_delete(std::string_view token, std::string_view kind, EventSink& sink);

// Start-up: hands leftover staging folders below `folder` (two levels down) on to the
// bin. This run's own staging folders (pending deletes and those being staged) are left
// alone; a leftover whose name starts with this run's process id is handed on too.
void sweep_trash_folders(const fs::path& folder, int depth);

// One wake-up of the sweeper: commits what is due at `now`.
void trash_sweeper_tick(platform::Clock::MonoTime now);
// The `vantle-trash` thread's body: every 7.5 s on `clock`, for the life of the daemon.
[[noreturn]] void trash_sweeper_loop(const platform::Clock& clock);

namespace trash_testing {
// Forgets every pending delete and the hook.
void reset();
// Runs with the token of a delete an undo or a commit has just taken off the list,
// before its files move (nothing: no hook).
void set_taken_hook(std::function<void(const std::string& token)> hook);
}  // namespace trash_testing

}  // namespace vantle
