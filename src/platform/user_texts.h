// User sentences that name the running system or its settings app come from this one
// table, in their Linux wording: only those words change ("macOS did not answer ..." →
// "The system did not answer ..."). Log lines keep their own words and do not use it.
#pragma once

#include <string_view>

namespace vantle::platform {

// The Linux wording of a sentence, or the sentence itself when it names no system.
std::string_view system_text(std::string_view sentence);

}  // namespace vantle::platform
