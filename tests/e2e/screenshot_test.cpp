// Screenshots through the running daemon: a still of a screen recording saved, listed,
// deleted with undo and renamed; and the refusal while nothing is recorded.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/harness.h"
#include "library/screenshot_fixture.h"
#include "platform/sim/patterns.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// Whether `first` appears on standard output after `after` (an event name or a reply
// id) and before `before`.
bool shot_event_between(const Daemon& d, const std::string& after, const std::string& what,
                        const std::string& before) {
    int stage = 0;
    for (const auto& line : d.stdout_lines()) {
        const Json j = Json::parse(line, nullptr, false);
        if (!j.is_object()) continue;
        const std::string tag = j.contains("event") ? j["event"].get<std::string>()
                                                    : (j.contains("id") ? "reply " + json::dump(j["id"]) : "");
        if (stage == 0 && tag == after) stage = 1;
        else if (stage == 1 && tag == what) stage = 2;
        else if (stage == 2 && tag == before) return true;
    }
    return false;
}

// The next outcome of a screenshot save (`screenshot-saved` or `screenshot-save-failed`)
// after the `seen` ones already taken.
std::optional<Json> next_shot_outcome(const Daemon& d, std::size_t& seen) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        std::size_t n = 0;
        for (const auto& line : d.stdout_lines()) {
            const Json j = Json::parse(line, nullptr, false);
            if (!j.is_object() || !j.contains("event")) continue;
            if (j["event"] != "screenshot-saved" && j["event"] != "screenshot-save-failed") continue;
            if (n++ == seen) {
                ++seen;
                return j;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

TEST(ScreenshotEndToEnd, AStillOfAScreenRecordingIsSavedListedDeletedAndRenamed) {
    Daemon d;
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    const Json on =
        d.request(1, "screen_toggle", Json{{"target", {{"kind", "monitor"}, {"id", "1"}}}, {"mode", "replay"}});
    ASSERT_EQ(on["data"], true) << json::dump(on) << d.stderr_text();
    ASSERT_TRUE(d.wait_event("screen-recording"));
    ASSERT_TRUE(d.wait_event("overlay-show"));

    // The capture answers within half a second only when a frame comes in time; on a
    // busy machine a save that got none is asked again.
    int id = 10;
    std::size_t outcomes = 0;
    std::string queued_id;
    auto save_one = [&]() -> std::optional<Json> {
        const auto until = std::chrono::steady_clock::now() + 180s;
        while (std::chrono::steady_clock::now() < until) {
            queued_id = std::to_string(id);
            EXPECT_EQ(d.request(id++, "save_screenshot")["data"], Json::parse(R"({"queued":true})"));
            const auto ev = next_shot_outcome(d, outcomes);
            if (!ev) return std::nullopt;
            if ((*ev)["event"] == "screenshot-saved") return ev;
            std::this_thread::sleep_for(200ms);
        }
        return std::nullopt;
    };
    const std::optional<Json> saved = save_one();
    ASSERT_TRUE(saved) << d.stderr_text();
    const Json payload = (*saved)["payload"];
    EXPECT_EQ(payload["game"], nullptr);
    const fs::path shot = payload["path"].get<std::string>();
    EXPECT_EQ(payload["filename"], shot.filename().native());
    const fs::path folder = d.root() / "videos" / "vantle" / "screenshots";
    EXPECT_EQ(shot.parent_path(), folder);
    EXPECT_EQ(shot.filename().native().rfind("Screen ", 0), 0u) << shot;
    EXPECT_EQ(shot.extension(), ".png");
    EXPECT_TRUE(shot_event_between(d, "reply " + queued_id, "overlay-show", "screenshot-saved"));

    // The picture is the frame: full size, with the counter picture on it.
    const auto picture = decode_png_bgra(read_file(shot));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 1920u);
    EXPECT_EQ(picture->height, 1080u);
    EXPECT_TRUE(platform::sim::decode_counter(picture->bgra.data(), picture->width, picture->height,
                                              picture->width * 4));
    // Its thumbnail in the cache: 320 wide.
    const fs::path thumbs = d.root() / "cache" / "vantle" / "screenshot-thumbs";
    ASSERT_TRUE(fs::is_directory(thumbs));
    fs::path thumb;
    for (const auto& e : fs::directory_iterator(thumbs)) thumb = e.path();
    ASSERT_EQ(thumb.filename().native().size(), 20u) << thumb;
    EXPECT_EQ(jpeg_size(read_file(thumb)), std::make_pair(320u, 180u));

    // A second one: in the same second it takes the counter.
    const auto second = save_one();
    ASSERT_TRUE(second) << d.stderr_text();
    const fs::path shot2 = (*second)["payload"]["path"].get<std::string>();
    EXPECT_NE(shot2, shot);
    if (shot2.filename().native().find(shot.stem().native()) == 0) {
        EXPECT_EQ(shot2.filename().native(), shot.stem().native() + " (1).png");
    }

    // The list shows both.
    const Json list = d.request(id++, "list_screenshots")["data"];
    ASSERT_EQ(list.size(), 2u) << json::dump(list);
    Json first;
    for (const auto& r : list)
        if (r["path"] == shot.native()) first = r;
    ASSERT_TRUE(first.is_object()) << json::dump(list);
    EXPECT_EQ(first["game"], "Screen");
    EXPECT_EQ(first["format"], "png");
    EXPECT_EQ(first["thumb_path"], thumb.native());
    EXPECT_EQ(first["id"], shot.native());

    // Delete, and undo.
    EXPECT_EQ(d.request(id++, "delete_screenshot", Json{{"path", shot.native()}})["ok"], true);
    const auto deleted = d.wait_event("screenshot-deleted");
    ASSERT_TRUE(deleted);
    EXPECT_EQ((*deleted)["payload"]["path"], shot.native());
    EXPECT_FALSE(fs::exists(shot));
    const Json undo = d.request(id++, "undo_delete",
                                Json{{"token", (*deleted)["payload"]["undo_token"]}, {"kind", "screenshot"}});
    EXPECT_EQ(undo["ok"], true) << json::dump(undo);
    ASSERT_TRUE(d.wait_event("screenshot-restored"));
    EXPECT_TRUE(fs::exists(shot));

    // Rename the second: its thumbnail follows.
    const Json renamed = d.request(id++, "rename_screenshot", Json{{"path", shot2.native()}, {"newTitle", "Best"}});
    ASSERT_EQ(renamed["ok"], true) << json::dump(renamed);
    EXPECT_EQ(renamed["data"], (folder / "Best.png").native());
    EXPECT_TRUE(fs::exists(folder / "Best.png"));
    const Json relisted = d.request(id++, "list_screenshots")["data"];
    for (const auto& r : relisted)
        if (r["filename"] == "Best.png") {
            EXPECT_NE(r["thumb_path"], nullptr);
        }
    const Json outside = d.request(id++, "delete_screenshot", Json{{"path", "/etc/hostname.png"}});
    EXPECT_EQ(outside["ok"], false);

    d.send(R"({"id":99,"cmd":"quit"})");
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST(ScreenshotEndToEnd, WhileIdleTheSaveIsQueuedAndThenRefused) {
    Daemon d;
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    EXPECT_EQ(d.request(1, "save_screenshot")["data"], Json::parse(R"({"queued":true})"));
    const auto failed = d.wait_event("screenshot-save-failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["payload"], "Not recording: no game detected. Add yours with the + next to Games in Vantle.");
    EXPECT_EQ(d.request(2, "list_screenshots")["data"], Json::array());

    // A known game whose name the file name could not hold is listed by its own name.
    const fs::path folder = d.root() / "videos" / "vantle" / "screenshots";
    fs::create_directories(folder);
    write_file(folder / "Counter-Strike_ GO 2024.05.01 - 14.03.22.png", "not a picture");
    const Json listed = d.request(3, "list_screenshots")["data"];
    ASSERT_EQ(listed.size(), 1u) << json::dump(listed);
    EXPECT_EQ(listed[0]["game"], "Counter-Strike: GO");
}

}  // namespace
}  // namespace vantle::testing
