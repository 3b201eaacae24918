#include "settings/record.h"

namespace vantle {

// Every member owns its data (texts, lists, maps), so the member-wise copy is a deep
// copy, and it covers every field of the list by construction.
Settings clone_settings(const Settings& s) {
    return s;
}

std::vector<InstalledWrapper> clone_installed_wrappers(const std::vector<InstalledWrapper>& w) {
    return w;
}

}  // namespace vantle
