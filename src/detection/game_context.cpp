#include "detection/game_context.h"

#include <atomic>
#include <string>
#include <string_view>

#include "core/event_mirrors.h"
#include "core/event_sink.h"
#include "core/services.h"
#include "util/text.h"
#include "util/threads.h"

namespace vantle {

namespace {

std::atomic<std::uint64_t> g_context_generation{0};

void feed_game_context(std::string_view name, const json::Json& payload) {
    if (name == "game-stopped") {
        game_context_reset();
        return;
    }
    if (name != "game-started") return;
    game_context_reset();
    if (!event_mirrors().clip_name_context.load() || !payload.is_object()) return;
    std::string game_name = payload_string(payload, "name");
    const std::string exe = text::ascii_lower(payload_string(payload, "executable"));
    GameContextKind kind;
    if (text::iequals_ascii(game_name, "roblox") || exe == "robloxplayerbeta.exe") {
        kind = GameContextKind::Roblox;
    } else if (text::iequals_ascii(game_name, "fivem") || exe == "fivem.exe" ||
               exe.rfind("fivem_", 0) == 0) {
        kind = GameContextKind::FiveM;
    } else if (text::iequals_ascii(game_name, "minecraft") &&
               exe.rfind("minecraft.windows", 0) != 0) {
        kind = GameContextKind::Minecraft;
    } else {
        return;
    }
    std::uint32_t pid = 0;
    if (auto it = payload.find("pid"); it != payload.end()) {
        if (it->is_number_unsigned()) pid = static_cast<std::uint32_t>(it->get<std::uint64_t>());
        else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
            pid = static_cast<std::uint32_t>(it->get<std::int64_t>());
    }
    const std::uint64_t generation = game_context_generation();
    auto detection = services().detection;
    auto t = spawn_named_thread("game-context", [detection, game_name, generation, pid, kind] {
        detection->game_context_watch(game_name, generation, pid, kind);
    });
    if (t.ok()) t->detach();
}

}  // namespace

std::uint64_t game_context_generation() { return g_context_generation.load(); }
void game_context_reset() { g_context_generation.fetch_add(1); }

namespace detection {

void register_event_taps() { register_event_tap(&feed_game_context); }

}  // namespace detection
}  // namespace vantle
