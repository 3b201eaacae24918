// Start-up: is the user still signed in? Reads the stored session without asking the
// user or waiting for the network, and, when only the refresh token survived (or the
// user record is incomplete), fetches the user once the daemon runs ("rehydrate").
// Lines go to standard error only, prefixed "[vantle/auth]".
#pragma once

#include <memory>

#include "core/event_sink.h"
#include "web/auth_state.h"

namespace vantle::web {

// Builds the process's sign-in record from what is stored. Never fails: any problem
// starts anonymous. No event is emitted for this first state.
std::shared_ptr<AuthShared> restore_session(SessionStorage storage,
                                            std::shared_ptr<const platform::Clock> clock);

// Fetches the user when tokens are held without a user that has a slug; a 401 from
// the service removes the stored session and shows anonymous. Blocks its caller.
void rehydrate_session(AuthShared& auth, EventSink& events);

}  // namespace vantle::web
