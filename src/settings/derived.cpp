// Values derived from the settings: the video bitrate, one game's settings, generated
// tokens and the colour form.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "settings/record.h"
#include "util/random.h"
#include "util/text.h"

namespace vantle {

namespace {

constexpr std::uint32_t kMinKbps = 3000;
// Caps the tiers at high frame rates: Ultra at 120 fps scales 60000 to 84852 and comes out as
// 80000. Only a custom bitrate may reach 100000.
constexpr std::uint32_t kTierCeilingKbps = 80000;
constexpr std::uint32_t kCustomCeilingKbps = 100000;

// rate × √(fps ÷ 60), every step in single precision, truncated toward zero. The
// exact float steps fix the last digit of the result, so they must not be fused or
// reordered (the build forbids contraction and fast-math).
std::uint32_t scaled_rate(std::uint32_t rate, std::uint32_t fps) {
    const float ratio = static_cast<float>(fps) / 60.0f;
    const float root = std::sqrt(ratio);
    const float product = static_cast<float>(rate) * root;
    // The negated test also catches NaN, which fails every comparison. Casting a float of 2^32 or
    // more to a 32-bit integer is undefined, so such a product saturates instead.
    if (!(product < 4294967296.0f)) return UINT32_MAX;
    return static_cast<std::uint32_t>(product);
}

}  // namespace

std::uint32_t effective_bitrate_kbps(const VideoParams& v) {
    switch (v.quality) {
        case Quality::Custom:
            return std::clamp(v.custom_bitrate_kbps, kMinKbps, kCustomCeilingKbps);
        case Quality::Low:
        case Quality::Medium:
        case Quality::High:
        case Quality::Ultra: {
            static constexpr std::uint32_t kTier[] = {6000, 15000, 30000, 60000};
            // Needs Low to Ultra to be numbered 1 to 4 without a gap. Frame rates under 60 count
            // as 60, so Medium gives 15000 at 30 fps and 30000 at 240.
            const std::uint32_t tier = kTier[static_cast<int>(v.quality) - 1];
            return std::clamp(scaled_rate(tier, std::max<std::uint32_t>(v.fps, 60)), kMinKbps,
                              kTierCeilingKbps);
        }
        case Quality::Auto:
            break;
    }
    const std::uint32_t h =
        std::clamp<std::uint32_t>(v.max_resolution_height.value_or(1080), 360, 4320);
    // Each integer division drops its fraction: height 1080 gives 2073, then 13474. The clamp to
    // 4320 keeps 16·h·h within 32 bits. Unlike the tiers, Auto also scales down below 60 fps:
    // 13474 becomes 9527 at 30 fps.
    const std::uint32_t base = (16u * h * h / 9000u) * 65u / 10u;
    return std::clamp(scaled_rate(base, std::max<std::uint32_t>(v.fps, 24)), kMinKbps,
                      kTierCeilingKbps);
}

std::uint32_t effective_bitrate_kbps(const Settings& s) {
    return effective_bitrate_kbps(
        VideoParams{s.quality, s.fps, s.max_resolution_height, s.custom_bitrate_kbps});
}

VideoParams video_params_for_game(VideoParams v, const GameRecordingMap& games,
                                  std::string_view executable) {
    if (games.empty()) return v;
    // Finds only keys stored in lower case, the form settings_normalise leaves in the map.
    const auto it = games.find(text::ascii_lower(executable));
    if (it == games.end()) return v;
    const GameRecording& g = it->second;
    if (g.fps) v.fps = *g.fps;
    if (g.quality) v.quality = *g.quality;
    if (g.max_resolution_height) {
        // A stored 0 lifts the global height limit for this game, while an unset height keeps it.
        // Without a limit the Auto bitrate is reckoned from 1080.
        if (*g.max_resolution_height == 0)
            v.max_resolution_height.reset();
        else
            v.max_resolution_height = *g.max_resolution_height;
    }
    return v;
}

VideoParams video_params_for_game(const Settings& s, std::string_view executable) {
    return video_params_for_game(
        VideoParams{s.quality, s.fps, s.max_resolution_height, s.custom_bitrate_kbps},
        s.game_recording, executable);
}

Settings settings_for_game(const Settings& s, std::string_view executable) {
    // Only these three fields differ per game; a game set to Custom still uses the global custom
    // bitrate.
    Settings copy = clone_settings(s);
    const VideoParams v = video_params_for_game(s, executable);
    copy.fps = v.fps;
    copy.quality = v.quality;
    copy.max_resolution_height = v.max_resolution_height;
    return copy;
}

std::string random_token() {
    unsigned char bytes[16];
    random_bytes(bytes, sizeof bytes);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned char b : bytes) {
        // High half first: 0x4f adds "4f". Sixteen bytes make 32 characters, a form
        // usable_gsi_token accepts.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

bool usable_gsi_token(std::string_view token) {
    return token.size() >= 16 &&
           std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string normalise_colour(std::string_view text) {
    const std::string_view t = text::trim(text);
    // Measured after trimming: " #1A2B3C " becomes "#1a2b3c", while the short form "#abc" gives an
    // empty string.
    if (t.size() != 7 || t[0] != '#') return {};
    for (char c : t.substr(1))
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    return text::ascii_lower(t);
}

}  // namespace vantle
