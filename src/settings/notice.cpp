/*
 * Builds the JSON value of a settings record and passes it to the event sink, or logs the error
 * and sends nothing.
 */
#include "settings/notice.h"

#include "core/log.h"

namespace vantle {

void emit_settings_changed(EventSink& sink, const Settings& settings) {
    auto payload = settings_to_value(settings);
    if (!payload.ok()) {
        write_log_line("events: dropping 'settings-changed' — payload did not serialize: " +
                       payload.error());
        return;
    }
    (void)sink.emit("settings-changed", *payload);
}

}  // namespace vantle
