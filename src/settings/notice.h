// The `settings-changed` notice: the UI's copy of the settings follows every change.
#pragma once

#include "core/event_sink.h"
#include "settings/record.h"

namespace vantle {

// Emits `settings-changed` with the record's complete JSON value (the `get_settings`
// form). A value that cannot be built is logged and nothing is sent; the sink's own
// failure is ignored.
void emit_settings_changed(EventSink& sink, const Settings& settings);

}  // namespace vantle
