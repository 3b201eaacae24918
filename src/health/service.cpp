/*
 * Forwards both save calls to the free functions that write the tables.
 */
#include "health/service.h"

#include "health/capture_health.h"
#include "health/release_health.h"

namespace vantle::health {

// The full qualification is needed: the bare name would find this member and call itself without
// end.
void RealHealthService::capture_health_save() { ::vantle::capture_health_save(); }
void RealHealthService::release_health_save() { ::vantle::release_health_save(); }

}  // namespace vantle::health
