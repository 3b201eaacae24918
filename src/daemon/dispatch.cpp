#include "daemon/dispatch.h"

#include <map>
#include <string>

#include "args.h"
#include "deep_link.h"

namespace vantle {

namespace {

using Level2Handler = Result<json::Json> (*)(const json::Json& request, CommandContext& ctx);

Result<json::Json> cmd_status(const json::Json&, CommandContext& ctx) {
    return status_snapshot(*ctx.state);
}

Result<json::Json> cmd_deep_link(const json::Json& request, CommandContext&) {
    // Sign-in is not part of this build, so an oauth callback has nobody to go to; the
    // route is still answered as the UI expects.
    return deep_link(arg_text(request, "url"), [](std::string_view) {});
}

const std::map<std::string, Level2Handler, std::less<>>& level2_table() {
    static const std::map<std::string, Level2Handler, std::less<>> table = {
        {"deep_link", &cmd_deep_link},
        {"status", &cmd_status},
    };
    return table;
}

const std::map<std::string, Level1Handler, std::less<>>& level1_table() {
    static const std::map<std::string, Level1Handler, std::less<>> table = {};
    return table;
}

}  // namespace

const Level1Handler* find_level1(std::string_view name) {
    const auto& t = level1_table();
    auto it = t.find(name);
    return it == t.end() ? nullptr : &it->second;
}

Result<json::Json> handle_command(std::string_view name, const json::Json& request,
                                  CommandContext& ctx) {
    const auto& t = level2_table();
    if (auto it = t.find(name); it != t.end()) return it->second(request, ctx);
    return Err("unknown command: " + std::string(name));
}

}  // namespace vantle
