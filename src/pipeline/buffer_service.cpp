#include "pipeline/buffer_service.h"

#include <fmt/format.h>

#include "buffer/spill.h"
#include "buffer/unfinished_sessions.h"
#include "core/event_sink.h"
#include "core/log.h"
#include "library/clip_paths.h"

namespace vantle {

void announce_unfinished_sessions(const StateHandle& state, const SinkHandle& sink) {
    const Settings settings = clone_settings(lock_or_recover(*state)->settings);
    const auto sessions = find_unfinished_sessions(settings);
    if (!sessions.empty()) {
        write_log_line(fmt::format("session: {} unfinished session(s) can be recovered", sessions.size()));
        if (sink) (void)sink->emit("unfinished-session", unfinished_sessions_json(sessions));
    }
    // The buffers never prune (they start spilling under their locks): the leftovers of
    // dead runs that no listed session needs go here, off every lock.
    for (const auto& folder : output_folders(settings)) spill_sessions_prune(folder / kBufferFolderName);
}

void RealBufferService::scan_unfinished_sessions(const StateHandle& state, const SinkHandle& sink) {
    announce_unfinished_sessions(state, sink);
}

}  // namespace vantle
