// One clip turned into one edited MP4 through the encoder program: probe, decide
// stream copy or re-encode, size budget, chapters, camera, backdrop, face crop, filter
// graph, one pass (a second one when the first is over the budget).
//
// The export command, the trim overwrite and the share mix all drive it on their own
// worker thread. The running export can be cancelled (`cancel_export`) through the
// process-wide cancel slot; progress goes to the thread's progress sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/event_sink.h"
#include "editing/export_graph.h"
#include "editing/export_layers.h"
#include "editing/export_request.h"
#include "util/result.h"

namespace vantle::editing {

// ---- Cancel slot and progress sink ------------------------------------------------

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Stores a fresh flag as the running export's (replacing an earlier one).
CancelFlag register_export_cancel();
// Clears this thread's progress sink, then empties the slot when it still holds
// `flag` (so a later export's flag is never removed by an earlier one).
void unregister_export_cancel(const CancelFlag& flag);
// `cancel_export`: sets the running export's flag; false when none runs.
bool cancel_export_signal();

// The progress of the export on this thread: a fraction 0..1.
using ExportProgressFn = std::function<void(double pct)>;
void install_export_progress(ExportProgressFn fn);
// Sends `pct` to this thread's sink (nothing when none is installed).
void emit_export_progress(double pct);
// A sink that emits `export-progress` {path, pct} (pct null when not finite).
ExportProgressFn export_progress_events(SinkHandle sink, std::string path);

// Registers for the lifetime of a task: the cancel flag and this thread's progress
// sink; both are cleared when it ends.
class ExportRegistration {
public:
    explicit ExportRegistration(ExportProgressFn progress);
    ~ExportRegistration();
    ExportRegistration(const ExportRegistration&) = delete;
    ExportRegistration& operator=(const ExportRegistration&) = delete;
    const CancelFlag& flag() const { return flag_; }
    // Leaves the cancel slot now, as the destructor would: once the export's answer is
    // decided, a cancel asked after it finds nothing running.
    void release();

private:
    CancelFlag flag_;
};

// ---- The job ------------------------------------------------------------------------

// The crop in even pixels inside a W x H picture; "This clip's picture is too small to
// crop." / "The crop is too small. Make it at least 16 pixels on each side.".
Result<PixelRect> crop_to_pixels(const ExportCrop& crop, std::uint32_t width, std::uint32_t height);

// Finite ranges clipped to [lo, hi], at least 0.1 s long, sorted and merged.
std::vector<std::pair<double, double>> normalize_cuts(const std::vector<std::pair<double, double>>& cuts, double lo,
                                                      double hi);

// "This clip is too long to fit in {} MB; ..." argument: whole when within 0.05.
std::string budget_megabytes_text(std::uint64_t max_bytes);

struct ExportJob {
    std::string encoder;   // the encoder program found at start-up
    std::string source;    // the source clip
    double start = 0;      // trim start, clip seconds
    double length = 0;     // trim length, seconds
    std::string output;    // overwritten when it exists
    std::vector<ExportOverlay> layers;
    float game_volume = 1, desktop_volume = 1, mic_volume = 1;
    float speed = 1;
    std::vector<double> bookmarks;
    ExportEdits edits;
    // Set by `cancel_export`; the pass ends with "Export cancelled.".
    CancelFlag cancel;
    // Leave sound tracks muted below 0.001 out of the separate streams.
    bool drop_muted = false;
    // The separate streams beside the mix carry their track's level too (otherwise each
    // is the track as recorded). A copy that leaves the user's machine needs it: a
    // lowered track must not go out at full level beside the mix.
    bool separate_at_level = false;
};

// Success, or the user's sentence. A failed or cancelled pass leaves no output file.
Status run_export_job(const ExportJob& job);

}  // namespace vantle::editing
