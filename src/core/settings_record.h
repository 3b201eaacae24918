// The settings record's plain type: every user setting of the daemon as one value, with
// its field list and key table. The daemon state holds one; what reads, writes, repairs
// and stores it lives in settings/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings_auto_events.h"
#include "core/settings_enums.h"
#include "core/settings_fields.h"

namespace vantle {

// A program the user declared to be a game.
struct CustomGame {
    std::string name;
    std::vector<std::string> executables;
    friend bool operator==(const CustomGame&, const CustomGame&) = default;
};

// One game's recording overrides; a set value replaces the general setting while that
// game records.
struct GameRecording {
    std::string name;
    std::optional<std::uint32_t> fps;
    std::optional<Quality> quality;
    std::optional<std::uint32_t> max_resolution_height;  // 0: no limit for this game
    friend bool operator==(const GameRecording&, const GameRecording&) = default;
};

// A compatibility wrapper installed into a game folder.
struct InstalledWrapper {
    std::string executable;
    std::string game_dir;
    std::string display_name;
    std::string installed_at;
    friend bool operator==(const InstalledWrapper&, const InstalledWrapper&) = default;
};

using OptU32 = std::optional<std::uint32_t>;
using OptString = std::optional<std::string>;
using OptRemembered = std::optional<Remembered>;
using StringList = std::vector<std::string>;
using CustomGameList = std::vector<CustomGame>;
// Keyed by the game's executable name in lower case, in byte order of the keys.
using GameRecordingMap = std::map<std::string, GameRecording, std::less<>>;
using WrapperList = std::vector<InstalledWrapper>;

struct Settings {
#define VANTLE_SETTINGS_MEMBER(type_, name_, def_, req_) type_ name_ = def_;
    VANTLE_SETTINGS_FIELDS(VANTLE_SETTINGS_MEMBER)
#undef VANTLE_SETTINGS_MEMBER

    friend bool operator==(const Settings&, const Settings&) = default;
};

// Field numbers in declaration order.
enum class SettingsField : std::size_t {
#define VANTLE_SETTINGS_ENUM(type_, name_, def_, req_) name_,
    VANTLE_SETTINGS_FIELDS(VANTLE_SETTINGS_ENUM)
#undef VANTLE_SETTINGS_ENUM
};
inline constexpr std::size_t kSettingsFieldCount = 167;
static_assert(static_cast<std::size_t>(SettingsField::auto_update_on_launch) + 1 ==
                  kSettingsFieldCount,
              "the field list must hold exactly 167 fields");
inline constexpr std::uint32_t kSettingsVersion = 5;

// The keys, by field number.
inline constexpr std::array<std::string_view, kSettingsFieldCount> kSettingsKeys = {
#define VANTLE_SETTINGS_KEY(type_, name_, def_, req_) #name_,
    VANTLE_SETTINGS_FIELDS(VANTLE_SETTINGS_KEY)
#undef VANTLE_SETTINGS_KEY
};

// A new record with every default (the 46 auto-clip rows, height 1080, ...).
inline Settings settings_default() {
    return Settings{};
}

}  // namespace vantle
