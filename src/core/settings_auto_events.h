// The automatic-clip event kinds and their built-in settings rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vantle {

// One event kind's settings: whether it saves a clip, seconds kept before and after
// the event, and (multi-kill kinds) the kill count at which it counts.
struct AutoEventCfg {
    bool on = false;
    std::uint32_t before = 0;
    std::uint32_t after = 0;
    std::uint32_t min = 0;
    friend bool operator==(const AutoEventCfg&, const AutoEventCfg&) = default;
};

// Kind name -> settings, in byte order of the names. Keys that name no kind are kept.
using AutoEventMap = std::map<std::string, AutoEventCfg, std::less<>>;

inline constexpr std::size_t kAutoEventKinds = 46;

// The kind names in table order (the index is the kind's number in event records).
extern const std::array<std::string_view, kAutoEventKinds> kAutoEventNames;

// The seven game titles, by index: the keys the sidecar, the status and the log use.
inline constexpr std::size_t kAutoTitles = 7;
extern const std::array<std::string_view, kAutoTitles> kAutoTitleKeys;
// The title index of each kind, in kind order.
extern const std::array<std::uint8_t, kAutoEventKinds> kAutoEventTitles;

// The built-in row of kind `index` (0..45).
AutoEventCfg default_auto_event_cfg(std::size_t index);

// All 46 rows, keyed by name.
AutoEventMap default_auto_clips_events();

}  // namespace vantle
