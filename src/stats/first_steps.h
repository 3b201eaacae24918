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

struct Settings;

struct FirstSteps {
    bool counted = false;
    std::vector<std::string> done;
    std::vector<std::string> waiting;
};
void first_steps_keep_known(std::vector<std::string>& list);
void dedup_adjacent(std::vector<std::string>& list);
bool first_steps_record(FirstSteps& record, const std::string& step, bool queue);
bool first_steps_all_done(const FirstSteps& record);
// `first-steps.json` in the configuration folder.
Result<std::filesystem::path> first_steps_path();
// Reads the file; an error when it is missing or does not read as a record.
Result<FirstSteps> first_steps_load();
// Writes the record (keys counted, done, waiting) through a temporary file and a
// rename; failures are logged.
void first_steps_save(const FirstSteps& record);
// The process-wide slot (empty until start-up fills it).
struct FirstStepsSlot {
    std::mutex mu;
    std::optional<FirstSteps> record;
};
FirstStepsSlot& first_steps_slot();

// Sets the health mirror flags from the settings and, with sharing off, empties the
// first-steps reporting queue (saving the record when it changed). Start-up and every
// settings save run it.
void health_snapshot(const Settings& settings);

// Empties the slot (tests).
void reset_first_steps_for_tests();

namespace stats {
// Registers the tap that records a first game, clip and share.
void register_event_taps();
}  // namespace stats

}  // namespace vantle
