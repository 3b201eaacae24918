// Putting a new settings record into force: the state takes it, and the running
// recorder follows at once without a restart (the replay buffer's hold and spill
// folder, the sound tracks' lengths, the webcam's frame queue, the input samples and
// the input-overlay recording).
#pragma once

#include "core/state.h"
#include "settings/record.h"
#include "settings/apply.h"

namespace vantle::capture {

// Installs a copy of `next` and hands back the values the state held before, so the
// caller can restart only what changed. Runs under one hold of the state lock.
SettingsBefore apply_settings(const StateHandle& state, const Settings& next);

}  // namespace vantle::capture
