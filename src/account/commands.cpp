#include "account/commands.h"

#include "account/deep_link.h"
#include "core/args.h"

namespace vantle::account {

namespace {

Result<json::Json> cmd_deep_link(const json::Json& request, CommandContext&) {
    // No sign-in flow waits for an oauth callback, so the callback goes nowhere; the
    // route is still answered as the UI expects.
    return deep_link(arg_text(request, "url"), [](std::string_view) {});
}

}  // namespace

void register_commands(CommandTable& table) {
    table.add_level2("deep_link", &cmd_deep_link);
}

}  // namespace vantle::account
