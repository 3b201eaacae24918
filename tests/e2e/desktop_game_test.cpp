// The real daemon on the desktop machine (a private Xvfb): the test game as a custom
// game is found and recorded, a saved clip carries its counter in order, and the save
// hotkey typed on the keyboard saves a clip without reaching the game while another key
// does reach it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "desktop/private_x.h"
#include "e2e/harness.h"
#include "pipeline/media_fixture.h"
#include "platform/sim/patterns.h"
#include "settings/record.h"
#include "util/atomic_file.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// X keycodes (evdev + 8): F8, the default save hotkey; A and S, bound to nothing.
constexpr unsigned kKeyF8 = 74, kKeyA = 38, kKeyS = 39;

// The counter values of every frame of a clip, read from a small copy of each picture.
std::vector<std::optional<std::uint64_t>> clip_counters(const fs::path& clip, const fs::path& work) {
    constexpr std::size_t kW = 320, kH = 180;
    const fs::path raw = work / "frames.bgra";
    if (!run_program({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", clip.string(),
                      "-map", "0:v:0", "-fps_mode", "passthrough", "-vf", "scale=320:180:flags=area", "-pix_fmt",
                      "bgra", "-f", "rawvideo", raw.string()}))
        return {};
    auto bytes = read_small_file(raw, std::size_t(1) << 30);
    if (!bytes.ok()) return {};
    std::vector<std::optional<std::uint64_t>> values;
    const std::size_t frame = kW * kH * 4;
    for (std::size_t at = 0; at + frame <= bytes->size(); at += frame)
        values.push_back(platform::sim::decode_counter(reinterpret_cast<const std::uint8_t*>(bytes->data()) + at, kW,
                                                       kH, kW * 4));
    return values;
}

bool log_has(const fs::path& log, const std::string& line) {
    auto text = read_small_file(log, 1 << 20);
    return text.ok() && text->find(line + "\n") != std::string::npos;
}

bool wait_log(const fs::path& log, const std::string& line) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        if (log_has(log, line)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(DesktopEndToEnd, TheTestGameIsRecordedSavedAndItsHotkeyKeptFromIt) {
    PrivateX x(640, 360);
    ASSERT_TRUE(x.ok());
    TempDir root;
    const std::string name = "deskgame" + std::to_string(getpid());
    Settings s = settings_default();
    s.custom_games = {CustomGame{"Desk Game", {name}}};
    s.output_dir = (root.path() / "clips").string();
    write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(s)));
    Daemon::Options opts;
    opts.root = root.path();
    opts.env["VANTLE_PLATFORM"] = "desktop";
    opts.env["VANTLE_SANDBOX_INPUT"] = "1";
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    ASSERT_TRUE(d.wait_stderr("platform: X display " + x.display(), 60s)) << d.stderr_text();
    ASSERT_TRUE(d.wait_stderr("hotkeys: listening through an event tap (keys can be kept from the game)", 60s))
        << d.stderr_text();

    TestGame::Options o;
    o.title = "Desk Game";
    o.width = 640;
    o.height = 360;
    o.key_log = root.path() / "keys.log";
    o.dir = root.path() / "games";
    o.name = name;
    TestGame game(o);
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    int id = 1;
    const Json status = wait_buffered(d, id, 3);
    ASSERT_EQ(status["status"], "capturing") << json::dump(status) << d.stderr_text();

    // A saved clip holds the game's pictures, every one readable and in order.
    EXPECT_EQ(d.request(id++, "save")["data"], (Json{{"queued", true}}));
    const auto saved = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(saved) << d.stderr_text();
    const auto counters = clip_counters((*saved)["payload"].get<std::string>(), root.path());
    ASSERT_GE(counters.size(), 60u);
    std::uint64_t previous = 0, readable = 0;
    for (std::size_t i = 0; i < counters.size(); ++i) {
        if (!counters[i]) continue;
        ++readable;
        if (readable > 1) {
            EXPECT_GE(*counters[i], previous) << "frame " << i;
        }
        previous = *counters[i];
    }
    EXPECT_EQ(readable, counters.size());

    // A key bound to nothing reaches the game; the save key saves and does not.
    ASSERT_TRUE(type_key(kKeyA));
    ASSERT_TRUE(wait_log(o.key_log, "press " + std::to_string(kKeyA)));
    ASSERT_TRUE(type_key(kKeyF8));
    ASSERT_TRUE(d.wait_event("clip-saved", 120s)) << d.stderr_text();
    ASSERT_TRUE(type_key(kKeyS));
    ASSERT_TRUE(wait_log(o.key_log, "press " + std::to_string(kKeyS)));
    EXPECT_FALSE(log_has(o.key_log, "press " + std::to_string(kKeyF8)));
}

}  // namespace
}  // namespace vantle::testing
