// First steps: the first start, game, clip and share, recorded once each in
// `first-steps.json` and, while health sharing is on, queued for reporting.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace vantle {

struct FirstSteps {
    bool counted = false;
    std::vector<std::string> done;
    std::vector<std::string> waiting;
};
// Keeps only the four step names, in their order.
void keep_known_steps(std::vector<std::string>& list);
// Drops every entry equal to the one right before it.
void dedup_steps(std::vector<std::string>& list);
// Records a step reached by a counted install (also in `waiting` when `queue`); false
// when the install is not counted or the step was already done.
bool mark_first_step(FirstSteps& record, const std::string& step, bool queue);
// True when nothing is left to watch: not counted, or all four steps done.
bool first_steps_all_done(const FirstSteps& record);
// `first-steps.json` in the configuration folder.
Result<std::filesystem::path> first_steps_path();
// Reads the file (an object with `counted`, `done` and `waiting`, missing members
// false or empty, or the array of the three); an error when it is missing or does not
// read as a record.
Result<FirstSteps> first_steps_load();
// The file's compact text: {"counted":…,"done":[…],"waiting":[…]}.
std::string first_steps_text(const FirstSteps& record);
// Writes the record through a temporary file and a rename; a failure is silent.
void first_steps_save(const FirstSteps& record);
// The process-wide slot (empty until start-up fills it).
struct FirstStepsSlot {
    std::mutex mu;
    std::optional<FirstSteps> record;
};
FirstStepsSlot& first_steps_slot();

// Start-up: reads the stored record and cleans it, or starts a new one (counted only
// for a brand-new configuration folder, with "first_start" done), and makes it the
// process-wide record. Runs after the health setting is applied.
void load_first_steps(bool fresh);
// A step reached (the event tap calls it while steps are still watched).
void note_first_step(const std::string& step);

// Empties the slot (tests).
void reset_first_steps_for_tests();

namespace stats {
// Registers the tap that records a first game, clip and share.
void register_event_taps();
}  // namespace stats

}  // namespace vantle
