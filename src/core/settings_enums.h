// The closed vocabularies of the settings: the twelve word-valued enums, the word
// lists of the plain-text settings, and the capture target `Choice` / `Remembered`
// kept in `screen_last`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "util/result.h"

namespace vantle {

// Variants are numbered in the order of their words (the first word is 0).
enum class Quality : std::uint8_t { Auto, Low, Medium, High, Ultra, Custom };
enum class ClipDateFormat : std::uint8_t { Ymd, Dmy, Mdy };
enum class ShareVisibility : std::uint8_t { Public, Unlisted, Private };
enum class Corner : std::uint8_t { TopLeft, TopRight, BottomLeft, BottomRight };
enum class OverlayArt : std::uint8_t { Color, Mono, Off };
enum class InputOverlayVisibility : std::uint8_t { OnPress, Always };
enum class InputOverlayShow : std::uint8_t { Both, Keyboard, Mouse, None };
enum class WebcamQuality : std::uint8_t { P480, P720, P1080 };
enum class ScreenshotFormat : std::uint8_t { Png, Jpg };
enum class ChimePreset : std::uint8_t {
    Default,
    Soft,
    Coin,
    Blip,
    Pop,
    Pluck,
    Glass,
    Synth,
    Shutter,
    Arcade,
    Powerup,
    Laser,
    Custom
};
enum class ThemePreset : std::uint8_t { Violet, Sunset, Mint, Mono };
enum class ThemeMode : std::uint8_t { Dark, Light };

// The words of an enum, in variant order.
template <class E>
struct EnumWords;

#define VANTLE_ENUM_WORDS(E, ...)                                         \
    template <>                                                           \
    struct EnumWords<E> {                                                 \
        static const std::vector<std::string_view>& words() {             \
            static const std::vector<std::string_view> w = {__VA_ARGS__}; \
            return w;                                                     \
        }                                                                 \
    };

VANTLE_ENUM_WORDS(Quality, "auto", "low", "medium", "high", "ultra", "custom")
VANTLE_ENUM_WORDS(ClipDateFormat, "ymd", "dmy", "mdy")
VANTLE_ENUM_WORDS(ShareVisibility, "public", "unlisted", "private")
VANTLE_ENUM_WORDS(Corner, "top-left", "top-right", "bottom-left", "bottom-right")
VANTLE_ENUM_WORDS(OverlayArt, "color", "mono", "off")
VANTLE_ENUM_WORDS(InputOverlayVisibility, "on-press", "always")
VANTLE_ENUM_WORDS(InputOverlayShow, "both", "keyboard", "mouse", "none")
VANTLE_ENUM_WORDS(WebcamQuality, "480p", "720p", "1080p")
VANTLE_ENUM_WORDS(ScreenshotFormat, "png", "jpg")
VANTLE_ENUM_WORDS(ChimePreset, "default", "soft", "coin", "blip", "pop", "pluck", "glass", "synth",
                  "shutter", "arcade", "powerup", "laser", "custom")
VANTLE_ENUM_WORDS(ThemePreset, "violet", "sunset", "mint", "mono")
VANTLE_ENUM_WORDS(ThemeMode, "dark", "light")

#undef VANTLE_ENUM_WORDS

template <class E>
std::string_view enum_word(E e) {
    return EnumWords<E>::words()[static_cast<std::size_t>(e)];
}

// Exact, case-sensitive match.
template <class E>
std::optional<E> enum_from_word(std::string_view word) {
    const auto& w = EnumWords<E>::words();
    for (std::size_t i = 0; i < w.size(); ++i)
        if (w[i] == word) return static_cast<E>(i);
    return std::nullopt;
}

// A setting reported on its own (diagnostics), as a JSON string.
json::Json quality_to_json(Quality q);
json::Json overlay_corner_to_json(Corner c);

// Word lists of settings stored as plain text; the normaliser replaces anything else
// by the list's fallback.
inline constexpr std::array<std::string_view, 2> kScreenModes = {"record", "replay"};
inline constexpr std::array<std::string_view, 3> kOverlaySizes = {"small", "compact", "normal"};
inline constexpr std::array<std::string_view, 5> kOverlayTimers = {"edge", "line", "ring", "bar",
                                                                   "off"};
inline constexpr std::array<std::string_view, 8> kAppIcons = {"ice",   "dark",  "neon",  "mint",
                                                              "white", "ember", "black", "violet"};
inline constexpr std::array<std::string_view, 2> kCaptionModels = {"base", "small"};
inline constexpr std::array<std::string_view, 17> kCaptionLanguages = {
    "auto", "en", "nl", "de", "fr", "es", "it", "pt", "pl",
    "ru",   "tr", "sv", "uk", "ja", "ko", "zh", "ar"};

// ---------------------------------------------------------------------------------
// Capture targets.

// A capture target: a whole display, one window, or a rectangle of a display. In
// JSON an object tagged by `kind` ("monitor", "window", "region").
struct Choice {
    enum class Kind : std::uint8_t { Monitor, Window, Region };
    Kind kind = Kind::Monitor;
    std::string id;  // display id (monitor, region) or window id
    // Region only: left, top, width, height.
    std::uint32_t x = 0, y = 0, w = 0, h = 0;

    static Choice monitor(std::string id);
    static Choice window(std::string id);
    static Choice region(std::string id, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                         std::uint32_t h);

    // Equal when variant and id match and, for a region, the four numbers too.
    friend bool operator==(const Choice& a, const Choice& b);
};

std::string_view choice_kind_word(Choice::Kind k);

// The last target chosen, with the process id that went with it.
struct Remembered {
    Choice choice;
    std::uint32_t pid = 0;
    friend bool operator==(const Remembered&, const Remembered&) = default;
};

// {"kind":..,"id":..[,"x","y","w","h"]} (sorted when written as a value).
json::Json choice_to_value(const Choice& c);
json::Json remembered_to_value(const Remembered& r);

// Reads an internally tagged choice (object with `kind` anywhere among its members, or
// an array [word, members...]) at the reader's position.
Result<Choice> read_choice(json::JsonIn& in);
// The same from a parsed value (the `target` of a screen-recording request).
Result<Choice> choice_from_value(const json::Json& value);
// `Remembered` in object or array form, or null (none).
Result<std::optional<Remembered>> read_remembered(json::JsonIn& in);

}  // namespace vantle
