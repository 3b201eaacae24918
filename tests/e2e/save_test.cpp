// `save` end to end: a capture stand-in feeds an H.264 stream (a keyframe every 60
// frames) into the real daemon's replay buffer; the save cuts it into a clip.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/harness.h"
#include "pipeline/media_fixture.h"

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

TEST(SaveEndToEnd, SavingWhileIdleIsRefusedWithTheReason) {
    Daemon d;
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    auto reply = d.request(1, "save");
    EXPECT_EQ(reply["data"], Json::parse(R"({"queued":true})"));
    auto failed = d.wait_event("clip-save-failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["payload"], "Not recording: no game detected. Add yours with the + next to Games in Vantle.");
    auto status = d.request(2, "get_status");
    EXPECT_EQ(status["data"]["status"], "idle");
    EXPECT_EQ(status["data"]["configured_buffer_seconds"], 60);
}

}  // namespace
}  // namespace vantle::testing
