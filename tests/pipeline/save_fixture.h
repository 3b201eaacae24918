// An in-process daemon state, event sink and neighbours for driving whole saves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/state.h"
#include "e2e/harness.h"
#include "core/event_sink.h"
#include "pipeline/save.h"
#include "pipeline/neighbours.h"

namespace vantle::testing {

// Records every event (and the overlay) in order.
class RecordingSink : public EventSink {
public:
    Status emit(std::string_view name, const json::Json& payload) override;
    void overlay_show() override { (void)emit("overlay-show", nullptr); }
    void overlay_destroy() override { (void)emit("overlay-destroy", nullptr); }
    void mark_overlay_shown() override {}
    bool clone_handle() override { return true; }

    // Adds a line that is not an event (for ordering checks).
    void note(const std::string& name, json::Json payload);
    std::vector<std::pair<std::string, json::Json>> events() const;
    // Waits until an entry of that name exists (the n-th one, from 1).
    std::optional<json::Json> wait_for(const std::string& name, std::size_t nth = 1,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::vector<std::string> names() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, json::Json>> events_;
};

// Neighbours whose answers a test sets.
struct TestNeighbours : SaveNeighbours {
    std::mutex mu;
    std::optional<std::uint64_t> free_bytes;  // none: ask the system
    std::vector<SoundCue> cues;
    std::vector<ChimePreset> chimes;
    // While set, a save waits in its marks step (after the write, status "saving").
    bool hold_in_marks = false;
    bool in_marks = false;
    std::condition_variable cv;

    std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& folder) override;
    void play_cue(SoundCue cue) override;
    void play_chime_preset(ChimePreset preset) override;
    std::uint64_t write_marks_sidecar(const std::filesystem::path&, std::uint64_t,
                                      std::chrono::steady_clock::time_point) override;
    void wait_in_marks();
    void release_marks();
};

struct SaveRig {
    TempDir dir;
    StateHandle state;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<TestNeighbours> neighbours = std::make_shared<TestNeighbours>();
    std::filesystem::path clips;

    SaveRig();
    ~SaveRig();
    // Feeds `seconds` of the fixture stream (keyframe every 60 frames at 30 fps).
    void feed(std::uint32_t seconds);
    std::size_t frame_count();
    StatusName status();
    void set_status(StatusName s);
};

bool log_has(const std::string& text);

// Collects the completion callback's one call.
struct DoneBox {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Result<std::string>> calls;
    SaveDone callback();
    std::optional<Result<std::string>> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
};

}  // namespace vantle::testing
