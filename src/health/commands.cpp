#include "health/commands.h"

#include "health/release_health.h"

namespace vantle::health {

void register_commands(CommandTable& table) {
    // The UI says a page loaded; only the first of a run is counted. Never fails.
    table.add_level2("page_booted", [](const json::Json&, CommandContext&) -> Result<json::Json> {
        count_page_boot();
        return json::Json(nullptr);
    });
}

}  // namespace vantle::health
