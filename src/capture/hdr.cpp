/*
 * Decides whether a capture uses HDR and with which tone-map values. The mode choice goes through
 * the environment, the latch and the permissions before the display's headroom counts, and reading
 * that headroom needs a toolkit load whose result is kept for the process. The 1.05 threshold
 * stands both in the mode choice and in the tone-map parameters, so a change to one needs the
 * other.
 */
#include "capture/hdr.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

#include "game_fixes/flags.h"
#include "util/text.h"

namespace vantle::capture {

namespace {

std::atomic<bool> g_latch{false};
std::mutex g_appkit_mu;
std::optional<bool> g_appkit_loaded;

std::string hdr_env() {
    const char* v = std::getenv("VANTLE_HDR");
    // Unset and invalid UTF-8 both give an empty string, which is neither "0" nor "force", so the
    // headroom decides.
    if (v == nullptr || !text::is_valid_utf8(v)) return {};
    return v;
}

bool appkit_loaded(const platform::Platform& p) {
    std::lock_guard lk(g_appkit_mu);
    // A failed load is remembered too and is not tried again before a reset. The mutex is held
    // across the load, so a second thread waits for the first one's result.
    if (!g_appkit_loaded) g_appkit_loaded = p.displays->load_appkit();
    return *g_appkit_loaded;
}

}  // namespace

bool hdr_latched() { return g_latch.load(std::memory_order_relaxed); }
void set_hdr_latch() { g_latch.store(true, std::memory_order_relaxed); }

HdrMode choose_hdr_mode(const platform::Platform& p, std::optional<std::uint32_t> display,
                        bool allowed, bool supported) {
    const std::string env = hdr_env();
    if (env == "0") return HdrMode::Off;
    if (hdr_latched()) return HdrMode::Off;
    if (!supported) return HdrMode::Off;
    if (!allowed || !game_fix_on("hdr_tonemap")) return HdrMode::Off;
    std::optional<Headroom> headroom;
    if (display) headroom = screen_headroom(p, *display);
    // Tested after the refusals above, so "force" overrides the headroom test but not the latch,
    // missing support or a switch that is off.
    if (env == "force") return HdrMode::Forced;
    if (headroom && headroom->current > 1.05) return HdrMode::Auto;
    return HdrMode::Off;
}

std::optional<Headroom> screen_headroom(const platform::Platform& p, std::uint32_t display) {
    if (!appkit_loaded(p)) return std::nullopt;
    auto screens = p.displays->screens();
    if (!screens) return std::nullopt;
    for (const auto& s : *screens) {
        const auto& d = s.device_description;
        // An entry without a usable number is skipped and the search goes on with the next screen.
        if (!d.is_object() || !d.contains("NSScreenNumber")) continue;
        const auto& n = d["NSScreenNumber"];
        if (!n.is_number()) continue;
        // unsignedIntValue: the low 32 bits of the number.
        const auto number = n.is_number_float()
                                ? static_cast<std::uint32_t>(static_cast<std::int64_t>(n.get<double>()))
                                : static_cast<std::uint32_t>(n.get<std::int64_t>());
        if (number == display)
            return Headroom{s.maximum_extended_dynamic_range, s.maximum_potential_extended_dynamic_range};
    }
    return std::nullopt;
}

ToneMapParams tone_map_params(bool forced, const std::optional<Headroom>& h) {
    if (forced || !h || h->current <= 1.05) return ToneMapParams{1.0f, 1.5f, 1.0f};
    const float peak = static_cast<float>(h->current * 80.0) / 80.0f;
    // The peak stays between 1.5 and 40: a current headroom of 1.2 gives 1.5, 4.0 stays 4.0 and 60
    // gives 40.
    return ToneMapParams{1.0f, std::min(std::max(peak, 1.5f), 40.0f), 0.85f};
}

std::string debug_f64(double v) {
    std::string s = fmt::format("{}", v);
    // 2.0 formats as "2" and gets ".0" added; a point, an exponent or the letters of "nan" and
    // "inf" leave the text as it is.
    if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
    return s;
}

std::string headroom_debug(const std::optional<Headroom>& h) {
    if (!h) return "None";
    return "Some(Headroom { current: " + debug_f64(h->current) + ", potential: " + debug_f64(h->potential) +
           " })";
}

namespace hdr_testing {
void reset() {
    g_latch.store(false);
    std::lock_guard lk(g_appkit_mu);
    g_appkit_loaded.reset();
}
}  // namespace hdr_testing

}  // namespace vantle::capture
