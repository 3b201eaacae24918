/*
 * Feeds a recorded H.264 Annex B stream into the replay buffer as if a capture had produced it.
 * start_sandbox_feed reads the file named in the environment, and only when a test recorder root
 * is set. feed_annexb_stream splits the whole stream into pictures first, then marks the state as
 * capturing and pushes the pictures one by one with times computed from a fixed frame rate. It
 * does not wait between frames, so a long stream goes in at once and the buffer trims as it would
 * in a real run.
 */
#include "buffer/sandbox_feed.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "buffer/replay_buffer.h"
#include "core/folders.h"
#include "encoder/nal_parser.h"
#include "core/log.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace vantle {

namespace {

struct Collected : AnnexBSplitter::Sink {
    struct Unit {
        Bytes data;
        bool keyframe;
        std::optional<Bytes> sps, pps;  // the parameter sets in force for this unit
    };
    std::optional<Bytes> sps, pps;
    std::vector<Unit> units;

    void on_sps(std::span<const std::uint8_t> nal) override { sps = Bytes(nal.begin(), nal.end()); }
    void on_pps(std::span<const std::uint8_t> nal) override { pps = Bytes(nal.begin(), nal.end()); }
    void on_access_unit(std::vector<std::uint8_t>&& data, bool keyframe) override {
        // Each unit gets its own copy of the current sets, so a change later in the stream does
        // not alter units already collected.
        units.push_back(Unit{std::move(data), keyframe, sps, pps});
    }
};

// Accepts whole decimal numbers from 1 to 100000: "30" gives 30, while "30fps", "0" and "100001"
// give nothing, and the caller's default applies.
std::optional<std::uint32_t> env_u32(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    if (*end != '\0' || n == 0 || n > 100000) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

}  // namespace

Status feed_annexb_stream(SharedState& state, std::string_view stream, const std::string& game,
                          std::uint32_t fps, std::uint32_t width, std::uint32_t height) {
    Collected c;
    {
        AnnexBSplitter splitter(c, stream.size() + 16);
        splitter.feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(stream.data()),
                                                    stream.size()));
        splitter.finish();
    }
    if (c.units.empty()) return Err("the stream holds no picture");
    // Checking the first unit is enough, since Collected replaces the sets but never clears them.
    if (!c.units.front().sps || !c.units.front().pps) return Err("the stream starts without SPS and PPS");
    // The rate divides the frame index below, so zero must not get through.
    if (fps == 0) fps = 1;
    {
        auto st = lock_or_recover(state);
        DetectedGame g;
        g.name = game;
        g.executable = text::ascii_lower(game);
        st->game = g;
        st->status = StatusName::Capturing;
        // The feed stands in for a capture run that lives as long as the state: a save
        // gives "capturing" back after it.
        if (!st->capture_stop) st->capture_stop.emplace(make_stop_channel().first);
    }
    for (std::size_t i = 0; i < c.units.size(); ++i) {
        auto& u = c.units[i];
        // Both ends come from the index, so rounding does not add up: at 30 fps the frames start
        // at 0, 33, 66 and 100 and last 33, 33 and 34 ms.
        const auto pts = static_cast<std::int64_t>(i * 1000 / fps);
        const auto next = static_cast<std::int64_t>((i + 1) * 1000 / fps);
        EncodedFrame f;
        f.source_ms = pts;
        f.pts_ms = pts;
        f.duration_ms = static_cast<std::uint64_t>(next - pts);
        f.keyframe = u.keyframe;
        f.data = std::move(u.data);
        // The bytes move into a shared buffer before the lock is taken.
        BufferedFrame frame = buffered_frame(std::move(f));
        // Locked anew for each frame, which lets other users of the state in between pushes.
        auto st = lock_or_recover(state);
        ReplayBuffer& buffer = *st->buffer;
        // New sets must be in place before the keyframe that uses them is pushed, because a change
        // empties the queue. The first unit sets them even when it is no keyframe.
        if (i == 0 || frame.keyframe) {
            if (buffer.set_param_sets(u.sps, u.pps))
                write_log_line("encoder: sandbox feed brought different parameter sets; dropped the buffered frames "
                               "encoded against the old ones");
        }
        // Comes before the push, which hands the size on when it spills the frame.
        buffer.set_size(width, height);
        buffer.push(std::move(frame));
    }
    return Ok();
}

void start_sandbox_feed(const StateHandle& state) {
    if (!test_recorder_root()) return;
    const char* path = std::getenv("VANTLE_SANDBOX_FEED");
    if (!path || !*path || path[0] != '/') return;
    const char* game = std::getenv("VANTLE_SANDBOX_FEED_GAME");
    const std::uint32_t fps = env_u32("VANTLE_SANDBOX_FEED_FPS").value_or(30);
    std::uint32_t width = 320, height = 240;
    if (const char* size = std::getenv("VANTLE_SANDBOX_FEED_SIZE")) {
        unsigned w = 0, h = 0;
        // Both numbers must parse and lie within 1 to 65535; "1280" alone keeps 320x240.
        if (std::sscanf(size, "%ux%u", &w, &h) == 2 && w > 0 && h > 0 && w <= 65535 && h <= 65535) {
            width = w;
            height = h;
        }
    }
    auto bytes = read_small_file(path, std::size_t(1) << 30);
    if (!bytes.ok()) {
        write_log_line("sandbox feed: cannot read " + std::string(path) + ": " + bytes.error());
        return;
    }
    auto fed = feed_annexb_stream(*state, *bytes, game && *game ? game : "Fake Game", fps, width, height);
    if (!fed.ok()) {
        write_log_line("sandbox feed: " + fed.error());
        return;
    }
    write_log_line("sandbox feed: fed " + std::string(path));
}

}  // namespace vantle
