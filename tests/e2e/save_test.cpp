// `save` end to end: a capture stand-in feeds an H.264 stream (a keyframe every 60
// frames) into the real daemon's replay buffer; the save cuts it into a clip.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <sys/stat.h>

#include "e2e/harness.h"
#include "pipeline/media_fixture.h"
#include "settings/record.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

std::string reply_line(const Daemon& d, int id) {
    for (const auto& line : d.stdout_lines()) {
        auto j = Json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("ok") && j.value("id", -1) == id) return line;
    }
    return "";
}

TEST(SaveEndToEnd, SaveCutsTheReplayIntoAFaststartClip) {
    const std::string& stream = h264_fixture(40);
    ASSERT_FALSE(stream.empty());
    TempDir media;
    write_file(media.path() / "feed.h264", stream);
    Daemon::Options opts;
    opts.env["VANTLE_SANDBOX_FEED"] = (media.path() / "feed.h264").string();
    opts.env["VANTLE_SANDBOX_FEED_GAME"] = "Fake Game";
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready"));

    // Two manual saves in a row: the second arrives while the first runs.
    d.send_raw("{\"id\":1,\"cmd\":\"save\",\"seconds\":30}\n{\"id\":2,\"cmd\":\"save\"}\n");
    ASSERT_TRUE(d.wait_reply(1));
    ASSERT_TRUE(d.wait_reply(2));
    EXPECT_EQ(reply_line(d, 1), R"({"data":{"queued":true},"id":1,"ok":true})");
    EXPECT_EQ(reply_line(d, 2), R"({"data":{"queued":true},"id":2,"ok":true})");

    auto saving = d.wait_event("clip-saving");
    ASSERT_TRUE(saving);
    EXPECT_EQ((*saving)["payload"], Json::parse(R"({"seconds":30})"));
    auto saved = d.wait_event("clip-saved", std::chrono::seconds(120));
    ASSERT_TRUE(saved) << d.stderr_text();
    ASSERT_TRUE((*saved)["payload"].is_string());
    const fs::path clip = (*saved)["payload"].get<std::string>();
    EXPECT_EQ(clip.parent_path(), d.root() / "videos" / "vantle");
    EXPECT_TRUE(std::regex_match(clip.filename().string(),
                                 std::regex(R"(Fake Game \d{4}\.\d{2}\.\d{2} - \d{2}\.\d{2}\.\d{2}\.mp4)")))
        << clip;
    EXPECT_TRUE(d.wait_stderr("save: hotkey fired during a save, ignored"));
    // The encoder program describes the clip after the save (FFmpeg 5.1 prints no start
    // on its stream lines).
    EXPECT_TRUE(d.wait_stderr("save: probe video_start=0s")) << d.stderr_text();
    EXPECT_FALSE(d.wait_event("clip-saving", std::chrono::milliseconds(200)));

    auto probe = ffprobe(clip);
    ASSERT_TRUE(probe);
    ASSERT_EQ((*probe)["streams"].size(), 1u);
    EXPECT_EQ((*probe)["streams"][0]["codec_type"], "video");
    EXPECT_EQ((*probe)["streams"][0]["codec_name"], "h264");
    const double secs = std::stod((*probe)["format"]["duration"].get<std::string>());
    EXPECT_GE(secs, 30.0);
    EXPECT_LT(secs, 32.0);
    EXPECT_EQ((*probe)["format"]["tags"]["description"], "vantle_game:Fake Game");
    std::vector<std::string> top;
    for (const auto& b : read_boxes(clip)) top.push_back(b.type);
    const auto moov = std::find(top.begin(), top.end(), "moov");
    ASSERT_NE(moov, top.end());
    EXPECT_LT(moov, std::find(top.begin(), top.end(), "mdat"));
    // Only the clip stands in the folder: no intermediate file is left.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(clip.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{clip.filename().string()}));

    // The manual save took the replay.
    auto status = d.request(3, "get_status");
    EXPECT_EQ(status["data"]["status"], "capturing");
    EXPECT_EQ(status["data"]["active_game"], "Fake Game");
    EXPECT_EQ(status["data"]["buffer_seconds"], 0);
}

// A game whose picture seldom changes: one keyframe, then 29 pictures coded against it, a
// second each, into a buffer of 15 s (17 s held). The clip opens on the keyframe's
// picture, held to the start of the buffered time, and plays to its end.
TEST(SaveEndToEnd, AStillGameKeepsTheKeyframeItsPicturesNeed) {
    const std::string& stream = h264_fixture(30, 1, 1000);
    ASSERT_FALSE(stream.empty());
    TempDir root;
    write_file(root.path() / "feed.h264", stream);
    Settings settings = settings_default();
    settings.buffer_seconds = 15;
    write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(settings)));
    Daemon::Options opts;
    opts.root = root.path();
    opts.env["VANTLE_SANDBOX_FEED"] = (root.path() / "feed.h264").string();
    opts.env["VANTLE_SANDBOX_FEED_GAME"] = "Fake Game";
    opts.env["VANTLE_SANDBOX_FEED_FPS"] = "1";
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    ASSERT_TRUE(d.wait_stderr("sandbox feed: fed ")) << d.stderr_text();

    EXPECT_EQ(d.request(1, "save")["data"], Json::parse(R"({"queued":true})"));
    ASSERT_TRUE(d.wait_stderr_any({"save: completed — ", "save: failed — "}, std::chrono::seconds(120)));
    ASSERT_EQ(d.stderr_text().find("save: failed — "), std::string::npos) << d.stderr_text();
    const auto saved = d.wait_event("clip-saved");
    ASSERT_TRUE(saved) << d.stderr_text();
    const fs::path clip = (*saved)["payload"].get<std::string>();
    const auto probe = ffprobe(clip);
    ASSERT_TRUE(probe);
    ASSERT_EQ((*probe)["streams"].size(), 1u);
    EXPECT_EQ((*probe)["streams"][0]["nb_read_packets"], "30");
    const double secs = std::stod((*probe)["format"]["duration"].get<std::string>());
    EXPECT_GE(secs, 16.9);
    EXPECT_LT(secs, 17.5);
    EXPECT_TRUE(run_program({"/usr/bin/ffmpeg", "-v", "error", "-xerror", "-nostdin", "-i", clip.string(), "-f",
                             "null", "-"}))
        << "the clip does not decode";
}

// A save while nothing records is refused with the reason, after the overlay; with
// notifications off the user asked for quiet, so the refusal emits nothing at all.
TEST(SaveEndToEnd, SavingWhileIdleIsRefusedWithTheReasonUnlessNotificationsAreOff) {
    for (const bool notifications : {true, false}) {
        SCOPED_TRACE(notifications ? "notifications on" : "notifications off");
        TempDir root;
        Settings s = settings_default();
        s.notifications_enabled = notifications;
        write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(s)));
        Daemon::Options opts;
        opts.root = root.path();
        Daemon d(opts);
        ASSERT_TRUE(d.wait_event("daemon-ready"));
        auto reply = d.request(1, "save");
        EXPECT_EQ(reply["data"], Json::parse(R"({"queued":true})"));
        if (notifications) {
            auto failed = d.wait_event("clip-save-failed");
            ASSERT_TRUE(failed);
            EXPECT_EQ((*failed)["payload"],
                      "Not recording: no game detected. Add yours with the + next to Games in Vantle.");
            EXPECT_TRUE(d.wait_event("overlay-show"));
            std::size_t overlay = 0, failed_at = 0;
            const auto lines = d.stdout_lines();
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (lines[i].find("\"event\":\"overlay-show\"") != std::string::npos) overlay = i + 1;
                if (lines[i].find("\"event\":\"clip-save-failed\"") != std::string::npos) failed_at = i + 1;
            }
            EXPECT_LT(overlay, failed_at) << "the overlay comes first";
        }
        // The refusal is written before the save's reply; the status reply comes after both.
        ASSERT_TRUE(d.wait_stderr("save: hotkey fired but not recording"));
        auto status = d.request(2, "get_status");
        EXPECT_EQ(status["data"]["status"], "idle");
        EXPECT_EQ(status["data"]["configured_buffer_seconds"], 60);
        if (!notifications) {
            for (const auto& line : d.stdout_lines()) {
                EXPECT_EQ(line.find("\"event\":\"clip-save-failed\""), std::string::npos) << line;
                EXPECT_EQ(line.find("\"event\":\"overlay-show\""), std::string::npos) << line;
            }
        }
    }
}

// A save cut short by `quit` leaves the files it writes under passing names; the next
// start removes them, and leaves a file of the user's with such a name alone. The
// encoder program beside this daemon runs the real one and then holds the save until
// the daemon is gone.
TEST(SaveEndToEnd, APartialSaveLeftByQuitIsRemovedAtTheNextStart) {
    const std::string& stream = h264_fixture(10);
    ASSERT_FALSE(stream.empty());
    TempDir t;
    write_file(t.path() / "feed.h264", stream);
    const fs::path held = t.path() / "held";
    std::error_code ec;
    const fs::path daemon = daemon_with_encoder(t.path() / "bin",
               "#!/bin/sh\n"
               "case \" $* \" in *\" pipe:0 \"*)\n"
               "  /usr/bin/ffmpeg \"$@\" || exit $?\n"
               "  : > '" + held.string() + "'\n"
               "  while kill -0 $PPID 2>/dev/null; do /bin/sleep 0.1; done\n"
               "  exit 0;;\n"
               "esac\n"
               "exec /usr/bin/ffmpeg \"$@\"\n");
    const fs::path root = t.path() / "root";
    const fs::path clips = root / "videos" / "vantle";

    std::vector<std::string> left;
    {
        Daemon::Options opts;
        opts.binary = daemon;
        opts.root = root;
        opts.env["VANTLE_SANDBOX_FEED"] = (t.path() / "feed.h264").string();
        opts.env["VANTLE_SANDBOX_FEED_GAME"] = "Fake Game";
        Daemon d(opts);
        ASSERT_TRUE(d.wait_event("daemon-ready"));
        // The encoder probe the daemon makes once it is ready feeds the program on pipe:0
        // as well: the hold that counts is the save's, after it.
        ASSERT_TRUE(d.wait_stderr("encoder probe: done")) << d.stderr_text();
        fs::remove(held, ec);
        EXPECT_EQ(d.request(1, "save")["data"], Json::parse(R"({"queued":true})"));
        for (int i = 0; i < 600 && !fs::exists(held); ++i) std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(fs::exists(held)) << d.stderr_text();
        EXPECT_EQ(d.request(2, "quit")["data"], Json::parse(R"({"bye":true})"));
        EXPECT_EQ(d.wait_exit(), 0);
        for (const auto& e : fs::directory_iterator(clips)) left.push_back(e.path().filename().string());
    }
    // What the save left: the clip with its index in front, under its passing name.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].ends_with("__faststart.mp4")) << left[0];
    write_file(clips / "Mine__faststart.mp4", "mine");

    Daemon::Options again;
    again.binary = daemon;
    again.root = root;
    Daemon d(again);
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    EXPECT_TRUE(d.wait_stderr("save: removed " + (clips / left[0]).string() + ", left by a save that did not finish"))
        << d.stderr_text();
    std::vector<std::string> now;
    for (const auto& e : fs::directory_iterator(clips)) now.push_back(e.path().filename().string());
    EXPECT_EQ(now, (std::vector<std::string>{"Mine__faststart.mp4"}));
    EXPECT_EQ(read_file(clips / "Mine__faststart.mp4"), "mine");
}

}  // namespace
}  // namespace vantle::testing
