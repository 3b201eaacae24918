// The completion of a streamer save: on success the moment sidecar
// `<stem>.moment.json` beside the clip and the event `moment-saved`; on failure the
// moment goes back to the engine to be taken back. Runs on the save thread.
#pragma once

#include <string>

#include "core/event_sink.h"
#include "streamer/inputs.h"
#include "streamer/moments.h"
#include "util/result.h"

namespace vantle::streamer {

struct MomentSaveJob {
    MomentAction action;  // the Save record
    StreamerSender events;
    SinkHandle sink;
};

// `outcome`: the saved clip's path, or the save's error text.
void on_moment_saved(const MomentSaveJob& job, const Result<std::string>& outcome);

}  // namespace vantle::streamer
