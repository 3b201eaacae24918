/*
 * Has ffmpeg unpack a clip into one raw file, then cuts that file into equal pictures and decodes
 * a counter from each.
 */
#include "e2e/desktop_clips.h"

#include "pipeline/media_fixture.h"
#include "platform/sim/patterns.h"
#include "util/atomic_file.h"

namespace vantle::testing {

std::vector<std::optional<std::uint64_t>> clip_counters(const std::filesystem::path& clip,
                                                        const std::filesystem::path& work) {
    // Must match the scale filter below, or pictures are cut at wrong offsets.
    constexpr std::size_t kW = 320, kH = 180;
    const std::filesystem::path raw = work / "frames.bgra";
    // Passthrough neither repeats nor drops frames to even out the rate; -y lets a later call
    // overwrite frames.bgra.
    if (!run_program({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", clip.string(),
                      "-map", "0:v:0", "-fps_mode", "passthrough", "-vf", "scale=320:180:flags=area", "-pix_fmt",
                      "bgra", "-f", "rawvideo", raw.string()}))
        return {};
    auto bytes = read_small_file(raw, std::size_t(1) << 30);
    if (!bytes.ok()) return {};
    std::vector<std::optional<std::uint64_t>> values;
    const std::size_t frame = kW * kH * 4;
    // Steps 320 * 180 * 4 = 230400 bytes a picture; an incomplete tail is skipped.
    for (std::size_t at = 0; at + frame <= bytes->size(); at += frame)
        values.push_back(platform::sim::decode_counter(reinterpret_cast<const std::uint8_t*>(bytes->data()) + at, kW,
                                                       kH, kW * 4));
    return values;
}

}  // namespace vantle::testing
