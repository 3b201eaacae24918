// Start-up registers every subsystem's event taps here, once, before the first event.
#pragma once

namespace vantle {

void register_all_event_taps();

}  // namespace vantle
