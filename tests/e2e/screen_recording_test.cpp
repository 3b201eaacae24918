// Screen recording through the running daemon over the simulated machine: the toggle,
// its events and settings, the capture it starts, and a clip of the recorded display.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <thread>

#include "e2e/desktop_clips.h"
#include "e2e/harness.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

const Json kDisplay1{{"kind", "monitor"}, {"id", "1"}, {"name", "Display 1"}, {"width", 1920}, {"height", 1080},
                     {"record", false}};

// The constant-frame-rate fill gives every slot a picture: the slots between two new
// pictures hold duplicates of the first. So a new picture that directly follows
// another new one came at most a slot later; its counter (60 Hz) moved on by about one,
// give or take how late each picture reached the capture, allowed here up to 250 ms.
// Further ahead is only right after duplicates: a fill cut short by its time budget,
// or a stall past the fill's 2 s cap, leaves the rest of the gap out.
constexpr std::uint64_t kMaxCounterStep = 15;

// Where a line stands on standard output: the event's name, or "reply <id>".
std::vector<std::string> stdout_order(const Daemon& d) {
    std::vector<std::string> out;
    for (const auto& line : d.stdout_lines()) {
        const Json j = Json::parse(line, nullptr, false);
        if (!j.is_object()) continue;
        if (j.contains("event"))
            out.push_back(j["event"].get<std::string>());
        else if (j.contains("id"))
            out.push_back("reply " + json::dump(j["id"]));
    }
    return out;
}

TEST(ScreenRecordingEndToEnd, ReplayOfADisplayGivesAClipOfItsPicture) {
    Daemon d;
    ASSERT_TRUE(d.wait_event("daemon-ready"));

    const Json on = d.request(1, "screen_toggle",
                              Json{{"target", {{"kind", "monitor"}, {"id", "1"}}}, {"mode", "replay"}});
    ASSERT_EQ(on["ok"], true) << json::dump(on) << d.stderr_text();
    EXPECT_EQ(on["data"], true);
    // The settings notice, the start and the overlay come before the reply.
    {
        const auto order = stdout_order(d);
        const auto at = [&](const std::string& what) {
            return std::find(order.begin(), order.end(), what) - order.begin();
        };
        EXPECT_LT(at("settings-changed"), at("screen-recording"));
        EXPECT_LT(at("screen-recording"), at("reply 1"));
        const auto shown = std::find(order.begin() + at("screen-recording"), order.end(), "overlay-show");
        EXPECT_LT(shown - order.begin(), at("reply 1"));
    }
    auto changed = d.wait_event("settings-changed");
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["payload"]["screen_last"], Json::parse(R"({"choice":{"id":"1","kind":"monitor"},"pid":0})"));
    auto started = d.wait_event("screen-recording");
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["payload"], (Json{{"on", true}, {"monitor", kDisplay1}, {"hide_vantle", true}}));

    // The replay buffer fills. On a loaded machine it fills slowly and in steps, so the
    // wait lasts as long as it keeps growing: it ends once the buffer holds 4 s and has
    // grown since it was first seen, or after a minute without any growth.
    int id = 10;
    std::uint64_t first_seen = 0, buffered = 0, most = 0;
    Json status;
    for (int still = 0; (buffered < 4 || buffered <= first_seen) && still < 300;) {
        status = d.request(id++, "status")["data"];
        buffered = status.value("buffered_seconds", std::uint64_t{0});
        if (first_seen == 0) first_seen = buffered;
        still = buffered > most ? 0 : still + 1;
        most = std::max(most, buffered);
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(status["status"], "capturing");
    EXPECT_GE(buffered, 4u) << d.stderr_text();
    EXPECT_GT(buffered, first_seen);

    const Json full = d.request(id++, "get_status")["data"];
    EXPECT_EQ(full["screen"], kDisplay1);
    EXPECT_EQ(full["status"], "capturing");
    EXPECT_EQ(full["active_game"], nullptr);

    // A clip of the display: every frame shows the counter picture, in order.
    EXPECT_EQ(d.request(id++, "save")["data"], Json::parse(R"({"queued":true})"));
    auto saved = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(saved) << d.stderr_text();
    const fs::path clip = (*saved)["payload"].get<std::string>();
    // A screen recording without a game names its clips after the screen.
    EXPECT_EQ(clip.parent_path(), d.root() / "videos" / "vantle");
    EXPECT_TRUE(std::regex_match(clip.filename().string(),
                                 std::regex(R"(Screen \d{4}\.\d{2}\.\d{2} - \d{2}\.\d{2}\.\d{2}\.mp4)")))
        << clip;
    TempDir work;
    const auto values = clip_counters(clip, work.path());
    ASSERT_GE(values.size(), 10u) << clip;
    std::string seen;
    for (const auto& v : values) seen += (v ? std::to_string(*v) : std::string("?")) + " ";
    for (std::size_t i = 0; i < values.size(); ++i) ASSERT_TRUE(values[i]) << "frame " << i << " does not read: " << seen;
    for (std::size_t i = 1; i < values.size(); ++i) {
        ASSERT_GE(*values[i], *values[i - 1]) << "frame " << i << " goes back: " << seen;
        // (The clip's first frame may itself end a fill that began before the cut.)
        const bool after_fill = i < 2 || *values[i - 1] == *values[i - 2];
        if (!after_fill) {
            ASSERT_LE(*values[i] - *values[i - 1], kMaxCounterStep) << "frame " << i << " skips: " << seen;
        }
    }
    EXPECT_GT(*values.back(), *values.front());

    // The same toggle again stops it.
    const Json off = d.request(id++, "screen_toggle",
                               Json{{"target", {{"kind", "monitor"}, {"id", "1"}}}, {"mode", "replay"}});
    EXPECT_EQ(off["data"], false) << json::dump(off);
    auto stopped = d.wait_event("screen-recording");
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["payload"], (Json{{"on", false}, {"reason", "user"}, {"monitor", kDisplay1}}));
    EXPECT_EQ(d.request(id++, "get_status")["data"]["screen"], nullptr);

    d.send(R"({"id":99,"cmd":"quit"})");
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST(ScreenRecordingEndToEnd, StartingCaptureWithNothingToRecord) {
    Daemon d;
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    const Json r = d.request(1, "start_capture");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "No game detected. Vantle starts recording automatically when a supported game launches.");
}

TEST(ScreenRecordingEndToEnd, TargetsThatCannotBeRecorded) {
    TempDir root;
    const Json scenario{{"displays", Json::array({Json{{"id", 1}, {"bounds", {0, 0, 1920, 1080}}, {"main", true}},
                                                  Json{{"id", 2}, {"bounds", {1920, 0, 1280, 720}}}})}};
    write_file(root.path() / "scenario.json", json::dump(scenario));
    Daemon::Options opts;
    opts.root = root.path();
    opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    ASSERT_EQ(control(root.path() / "sim.sock", R"({"op":"display.remove","id":2})"), R"({"ok":true})");

    struct Case {
        Json target;
        const char* error;
        bool event;  // the refusal is also announced
    };
    const Case cases[] = {
        {Json{{"kind", "window"}, {"id", "abc"}}, "That window is closed.", true},
        {Json{{"kind", "window"}, {"id", "4000000"}}, "That window is closed.", true},
        {Json{{"kind", "monitor"}, {"id", "2"}}, "That display is no longer connected.", true},
        {Json{{"kind", "region"}, {"id", "1"}, {"x", 0}, {"y", 0}, {"w", 63}, {"h", 400}},
         "That part of the display is too small or off its edge. Draw it again.", true},
        {Json{{"kind", "region"}, {"id", "1"}, {"x", 1800}, {"y", 0}, {"w", 200}, {"h", 400}},
         "That part of the display is too small or off its edge. Draw it again.", true},
        {Json{{"kind", "display"}, {"id", "1"}},
         "Not a screen to record: unknown variant `display`, expected one of `monitor`, `window`, `region`", false},
    };
    int id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(json::dump(c.target));
        const Json r = d.request(id++, "screen_toggle", Json{{"target", c.target}, {"mode", "record"}});
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["error"], c.error);
        if (c.event) {
            auto ev = d.wait_event("screen-recording");
            ASSERT_TRUE(ev);
            EXPECT_EQ((*ev)["payload"], (Json{{"on", false}, {"error", c.error}}));
        }
    }
    // Nothing was taken into the settings.
    const Json settings = d.request(id++, "get_settings")["data"];
    EXPECT_EQ(settings["screen_last"], nullptr);
    EXPECT_EQ(settings["screen_mode"], "replay");
    EXPECT_FALSE(d.wait_event("settings-changed", 200ms));
    EXPECT_EQ(d.request(id++, "get_status")["data"]["screen"], nullptr);
}

}  // namespace
}  // namespace vantle::testing
