// The code exchange after an accepted sign-in callback: the authorization code traded
// for tokens at the token endpoint (three attempts for network and server failures,
// none more after the service refused), the user fetched, the session stored, and the
// outcome shown as the sign-in state.
#pragma once

#include <string>
#include <string_view>

#include "core/event_sink.h"
#include "web/auth_state.h"

namespace vantle::web {

// The form of the authorization-code grant, fields in order: grant_type, client_id,
// redirect_uri, code_verifier, code.
std::string code_exchange_form(std::string_view code, std::string_view verifier, std::string_view redirect_uri);

// Ends in the state authenticated (tokens held and stored) or error with the failure's
// text. Waits between attempts on the record's clock. Blocks its caller.
void exchange_code_task(AuthShared& auth, EventSink& events, const std::string& code, const std::string& verifier,
                        const std::string& redirect_uri);

}  // namespace vantle::web
