/*
 * Finishes a save in a fixed order: the sidecar is written, the cached listing dropped, and the
 * event sent last, so a listener that reads the clip again on the event finds its moment. A failed
 * save skips all that and sends the action back to the engine.
 */
#include "streamer/moment_save.h"

#include "core/log.h"
#include "core/obs_stream_state.h"
#include "library/clip_list.h"
#include "library/moment_file.h"

namespace vantle::streamer {

void on_moment_saved(const MomentSaveJob& job, const Result<std::string>& outcome) {
    const MomentAction& a = job.action;
    if (!outcome.ok()) {
        write_log_line("streamer: save failed: " + outcome.error());
        (void)job.events.send(SaveFailedInput{a});  // dropped when the engine is gone
        return;
    }
    const std::string& path = *outcome;
    MomentFile m;
    m.v = 1;
    m.source = moment_source_name(a.source);
    for (MomentSource s : a.sources) m.sources.emplace_back(moment_source_name(s));
    m.score = a.score;
    m.at_ms = a.at_ms;
    m.session = a.session_id;
    m.reasons = a.reasons;
    m.reviewed = false;
    // Taken from the moment's own time, not from when the save finished.
    m.vod_offset_ms = obs_vod_offset_ms(obs_stream_state(), a.at_ms);
    // The clip itself exists, so the moment is not taken back; only the event is left out.
    if (auto st = write_moment_sidecar(path, moment_file_text(m)); !st.ok()) {
        write_log_line("streamer: moment sidecar write failed: " + st.error());
        return;
    }
    // The clip list may have listed the clip before its sidecar existed.
    forget_cached_clip(path);
    if (job.sink)
        (void)emit_json_value(*job.sink, "moment-saved", [&] {
            return json::Json{{"path", path}, {"score", a.score}, {"source", m.source}, {"reasons", a.reasons}};
        });
}

}  // namespace vantle::streamer
