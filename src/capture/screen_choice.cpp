/*
 * Turns a choice into a target by looking its display or window up again, so the sizes and names
 * come from what is there now and not from the choice. Windows are found by number, regions and
 * monitors through their display, and a region is then checked against that display's size. The
 * same target is turned into JSON for events and into a short text for log lines.
 */
#include "capture/screen_choice.h"

#include <limits>

#include "capture/screen_targets.h"

namespace vantle::capture {

namespace {

ScreenTarget display_target(const ListedMonitor& m, ScreenTarget::Kind kind) {
    ScreenTarget t;
    t.kind = kind;
    t.id = m.id;
    t.name = m.name;
    t.display_id = m.display_id;
    t.width = m.width;
    t.height = m.height;
    return t;
}

// x + len stays within 32 bits and inside `limit`.
bool fits(std::uint32_t at, std::uint32_t len, std::uint32_t limit) {
    // Added in 64 bits because a 32-bit sum could wrap and pass: 4294967290 + 64 would come out as
    // 58.
    const std::uint64_t end = static_cast<std::uint64_t>(at) + len;
    return end <= std::numeric_limits<std::uint32_t>::max() && end <= limit;
}

Result<ScreenTarget> resolve_region(const platform::Platform& p, const Choice& c) {
    VANTLE_ASSIGN_OR_RETURN(ListedMonitor m, find_display_target(p, c.id));
    // Tested before the rounding down to even sizes below; 64 is even itself, so a size that
    // passes never drops under it (65 becomes 64).
    if (c.w < 64 || c.h < 64) return Err(kRegionUnusable);
    const std::uint32_t w = c.w & ~1u;
    const std::uint32_t h = c.h & ~1u;
    if (!fits(c.x, w, m.width) || !fits(c.y, h, m.height)) return Err(kRegionUnusable);
    // The whole display (give or take a point) is a monitor target, not a region.
    const std::uint32_t almost_w = m.width > 0 ? m.width - 1 : 0;
    // The one unit of slack also covers the rounding: on a display 1081 high the tallest even
    // region is 1080, which still counts as the whole height.
    const std::uint32_t almost_h = m.height > 0 ? m.height - 1 : 0;
    if (c.x == 0 && c.y == 0 && h >= almost_h && w >= almost_w) return Err(kRegionUnusable);
    ScreenTarget t = display_target(m, ScreenTarget::Kind::Region);
    t.region = ScreenRegion{c.x, c.y, w, h};
    t.width = w;
    t.height = h;
    return t;
}

Result<ScreenTarget> resolve_window(const platform::Platform& p, const Choice& c, bool check_pid,
                                    std::uint32_t pid) {
    const auto number = parse_signed_decimal(c.id);
    if (!number) return Err(kWindowClosed);
    const auto w = find_window_target(p, *number);
    // A number that doesn't parse, a window that is gone and one of another process all give the
    // same sentence, so a caller can't tell them apart.
    if (!w || (check_pid && w->pid != pid)) return Err(kWindowClosed);
    ScreenTarget t;
    t.kind = ScreenTarget::Kind::Window;
    t.id = c.id;
    // An untitled window goes by its program name; the app field stays unset when that name is
    // empty, which leaves "app" out of the JSON.
    t.name = w->title.empty() ? w->exe : w->title;
    if (!w->exe.empty()) t.app = w->exe;
    t.window_number = w->window_number;
    t.width = w->width;
    t.height = w->height;
    t.pid = w->pid;
    return t;
}

const char* kind_text(ScreenTarget::Kind k) {
    switch (k) {
        case ScreenTarget::Kind::Region: return "region";
        case ScreenTarget::Kind::Window: return "window";
        case ScreenTarget::Kind::Monitor: break;
    }
    return "monitor";
}

}  // namespace

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulated as a negative number, so the most negative value fits.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const int digit = ch - '0';
        // Checks before multiplying, since signed overflow is undefined. With -922337203685477580
        // so far, the digit 8 gives a limit of -922337203685477580 and passes, landing exactly on
        // the minimum; the digit 9 gives -922337203685477579 and is refused.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // 9223372036854775808 without a minus has no positive 64-bit form, and negating the minimum
    // would overflow.
    if (value == kMin) return std::nullopt;
    return -value;
}

Result<ScreenTarget> resolve_screen_target(const platform::Platform& p, const Choice& choice, bool check_pid,
                                           std::uint32_t pid) {
    switch (choice.kind) {
        case Choice::Kind::Window:
            return resolve_window(p, choice, check_pid, pid);
        case Choice::Kind::Region:
            return resolve_region(p, choice);
        case Choice::Kind::Monitor:
            break;
    }
    VANTLE_ASSIGN_OR_RETURN(ListedMonitor m, find_display_target(p, choice.id));
    return display_target(m, ScreenTarget::Kind::Monitor);
}

json::Json capture_target_json(const ScreenTarget& t) {
    json::Json j = json::Json::object();
    j["kind"] = kind_text(t.kind);
    j["id"] = t.id;
    j["name"] = t.name;
    j["width"] = t.width;
    j["height"] = t.height;
    j["record"] = t.record;
    if (t.app) j["app"] = *t.app;
    if (t.region) j["region"] = json::Json::array({t.region->x, t.region->y, t.region->w, t.region->h});
    return j;
}

std::string screen_target_description(const ScreenTarget& t) {
    switch (t.kind) {
        case ScreenTarget::Kind::Region:
            return t.name + " " + std::to_string(t.width) + "x" + std::to_string(t.height);
        case ScreenTarget::Kind::Window:
            return "window \"" + t.name + "\" of " + t.app.value_or("?");
        case ScreenTarget::Kind::Monitor:
            break;
    }
    return t.name;
}

}  // namespace vantle::capture
