/*
 * Turns game start and stop events into context watchers, and keeps the one context they publish.
 * The tap moves an atomic generation on at each such event, then may start a detached watcher that
 * carries the new number. Watchers write through publish and clear, readers use
 * game_context_current, and all three compare generations, so a late watcher needs no join to be
 * harmless.
 */
#include "detection/game_context.h"

#include <atomic>
#include <mutex>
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

// The mutex guards the value and the generation it was written under; the live generation is a
// separate atomic that a reset moves on without this lock.
struct ContextSlot {
    std::mutex mu;
    std::uint64_t generation = 0;
    std::optional<std::pair<std::string, std::string>> value;
};
ContextSlot& context_slot() {
    static ContextSlot s;
    return s;
}

void feed_game_context(std::string_view name, const json::Json& payload) {
    if (name == "game-stopped") {
        game_context_reset();
        return;
    }
    if (name != "game-started") return;
    // The reset comes before the checks below, so even a start that gets no watcher ends the
    // previous one and empties the slot.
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
        // An executable that begins with "minecraft.windows" gets no watcher, even when the game's
        // name matches.
        kind = GameContextKind::Minecraft;
    } else {
        return;
    }
    // Stays 0 when the payload has no pid, or one that is negative or not an integer.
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

void game_context_publish(std::uint64_t generation, std::string game, std::string context) {
    auto& s = context_slot();
    std::lock_guard<std::mutex> lk(s.mu);
    // A reset can still fall between this check and the write. The value then carries the old
    // generation, and the reader rejects it.
    if (generation != game_context_generation()) return;
    s.generation = generation;
    s.value.emplace(std::move(game), std::move(context));
}

void game_context_clear(std::uint64_t generation) {
    auto& s = context_slot();
    std::lock_guard<std::mutex> lk(s.mu);
    // Keeps an ending watcher from wiping the context its successor has already published.
    if (generation != game_context_generation()) return;
    s.value.reset();
}

std::optional<std::pair<std::string, std::string>> game_context_current() {
    auto& s = context_slot();
    std::lock_guard<std::mutex> lk(s.mu);
    // A value stored under generation 4 reads as none once a stop has moved the counter to 5,
    // though it is still in the slot.
    if (!s.value || s.generation != game_context_generation()) return std::nullopt;
    return s.value;
}

namespace detection {

void register_event_taps() { register_event_tap(&feed_game_context); }

}  // namespace detection
}  // namespace vantle
