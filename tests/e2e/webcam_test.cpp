// The webcam through the running daemon over a simulated camera: the camera list and
// the settings page's preview, and the recording beside a game with its camera clip,
// a settings change, an unplug and the reopen.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <thread>

#include "e2e/harness.h"
#include "pipeline/media_fixture.h"
#include "platform/sim/patterns.h"
#include "settings/record.h"
#include "util/text.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

Json sim_cam_scenario(bool with_game_window) {
    Json scenario{
        {"displays", Json::array({Json{{"id", 1}, {"bounds", {0, 0, 1920, 1080}}, {"main", true}}})},
        {"cameras",
         Json::array({Json{{"id", "cam-1"},
                           {"name", "Sim Cam"},
                           {"pattern", "counter"},
                           {"formats", Json::array({Json{{"width", 1280}, {"height", 720}, {"subtype", "420v"},
                                                         {"rates", {{1, 30}}}},
                                                    Json{{"width", 1280}, {"height", 720}, {"subtype", "jpeg"},
                                                         {"rates", {{1, 30}}}}})}}})}};
    // A camera without an id, which the list leaves out (the game's machine has only
    // the one camera, so an unplugged one is not replaced by this one).
    if (!with_game_window) scenario["cameras"].push_back(Json{{"id", ""}, {"name", "Nameless"}});
    if (with_game_window)
        scenario["windows"] =
            Json::array({Json{{"owner", "fakegame"}, {"title", "Fake Game"}, {"bounds", {0, 0, 1280, 720}}}});
    return scenario;
}

std::unique_ptr<Daemon> start_cam_daemon(const TempDir& root, const Settings& settings, bool game) {
    write_file(root.path() / "scenario.json", json::dump(sim_cam_scenario(game)));
    write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(settings)));
    Daemon::Options opts;
    opts.root = root.path();
    opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
    return std::make_unique<Daemon>(opts);
}

// The counter a preview JPEG shows (read back mirrored when asked), none when unreadable.
std::optional<std::uint64_t> counter_of_jpeg(const std::string& jpeg_base64, bool unmirror, int& w, int& h) {
    auto bytes = text::base64_decode(jpeg_base64);
    if (!bytes) return std::nullopt;
    tjhandle t = tjInitDecompress();
    int sub = 0, cs = 0;
    std::vector<std::uint8_t> bgra;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
    if (tjDecompressHeader3(t, data, bytes->size(), &w, &h, &sub, &cs) == 0) {
        bgra.resize(std::size_t(w) * h * 4);
        if (tjDecompress2(t, data, bytes->size(), bgra.data(), w, 0, h, TJPF_BGRA, 0) != 0) bgra.clear();
    }
    tjDestroy(t);
    if (bgra.empty()) return std::nullopt;
    if (unmirror)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w / 2; ++x)
                for (int c = 0; c < 4; ++c)
                    std::swap(bgra[(std::size_t(y) * w + x) * 4 + c], bgra[(std::size_t(y) * w + (w - 1 - x)) * 4 + c]);
    return platform::sim::decode_counter(bgra.data(), std::size_t(w), std::size_t(h), std::size_t(w) * 4);
}

// Polls until a picture with a sequence number above `after` is there.
Json poll_new_picture(Daemon& d, int& id, std::uint64_t after) {
    Json f;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        f = d.request(id++, "camera_preview_frame", {{"after", after}})["data"];
        if (f["frame"].is_object() && f["frame"]["seq"].get<std::uint64_t>() > after) return f;
        std::this_thread::sleep_for(50ms);
    }
    return f;
}

TEST(WebcamEndToEnd, CamerasAreListedAndPreviewed) {
    TempDir root;
    auto daemon = start_cam_daemon(root, Settings{}, false);
    Daemon& d = *daemon;
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    int id = 1;

    // The camera without an id is left out.
    EXPECT_EQ(d.request(id++, "list_cameras")["data"], Json::parse(R"([{"id":"cam-1","name":"Sim Cam"}])"));

    const Json started = d.request(id++, "camera_preview_start", Json::object(), 60s);
    ASSERT_EQ(started["ok"], true) << json::dump(started) << d.stderr_text();
    EXPECT_EQ(started["data"], (Json{{"height", 720}, {"name", "Sim Cam"}, {"width", 1280}}));

    const Json a = poll_new_picture(d, id, 0);
    ASSERT_TRUE(a["frame"].is_object()) << json::dump(a);
    EXPECT_EQ(a["running"], true);
    EXPECT_TRUE(a["ended"].is_null());
    const Json b = poll_new_picture(d, id, a["frame"]["seq"].get<std::uint64_t>());
    ASSERT_TRUE(b["frame"].is_object()) << json::dump(b);
    int w = 0, h = 0;
    const auto n1 = counter_of_jpeg(a["frame"]["jpeg_base64"], false, w, h);
    const auto n2 = counter_of_jpeg(b["frame"]["jpeg_base64"], false, w, h);
    ASSERT_TRUE(n1 && n2) << "the counter blocks do not read";
    EXPECT_GT(*n2, *n1);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);

    // What ffprobe sees: a 640x360 baseline JPEG at full colour.
    const fs::path jpg = root.path() / "preview.jpg";
    write_file(jpg, *text::base64_decode(b["frame"]["jpeg_base64"].get<std::string>()));
    const auto probe = ffprobe(jpg);
    ASSERT_TRUE(probe);
    const Json& s = (*probe)["streams"][0];
    EXPECT_EQ(s["codec_name"], "mjpeg");
    EXPECT_EQ(s["width"], 640);
    EXPECT_EQ(s["height"], 360);
    EXPECT_EQ(s["pix_fmt"], "yuvj444p");
    EXPECT_EQ(s["profile"], "Baseline") << json::dump(s);

    // Mirrored: the blocks read only once flipped back.
    ASSERT_EQ(d.request(id++, "save_settings", {{"settings", {{"webcam_mirror", true}}}})["ok"], true);
    ASSERT_EQ(d.request(id++, "camera_preview_start", Json::object(), 60s)["ok"], true);
    const Json m = poll_new_picture(d, id, 0);
    ASSERT_TRUE(m["frame"].is_object());
    EXPECT_TRUE(counter_of_jpeg(m["frame"]["jpeg_base64"], true, w, h));

    // Nobody polls for six seconds: it ends by itself and lets the camera go. The
    // machine's camera count tells without a poll (a poll would keep it going); once
    // the camera is let go, a poll can no longer revive it.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (sim_control(root.path() / "sim.sock", Json{{"op", "camera.stats"}})["sessions_running"] != 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    Json ended = d.request(id++, "camera_preview_frame")["data"];
    while (ended["running"] == true && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        ended = d.request(id++, "camera_preview_frame")["data"];
    }
    EXPECT_EQ(ended["running"], false) << json::dump(ended);
    EXPECT_EQ(ended["ended"], "The preview stopped.");
    EXPECT_EQ(d.request(id++, "camera_preview_stop")["data"], (Json{{"stopped", true}}));
    EXPECT_EQ(d.request(id++, "camera_preview_stop")["data"], (Json{{"stopped", true}}));
    EXPECT_EQ(d.request(id++, "camera_preview_frame")["data"],
              (Json{{"ended", "The preview is not running."}, {"running", false}}));
}

// Events on standard output with this name, in order.
std::vector<Json> events_named(const Daemon& d, const std::string& name) {
    std::vector<Json> out;
    for (const auto& line : d.stdout_lines()) {
        const Json j = Json::parse(line, nullptr, false);
        if (j.is_object() && j.value("event", "") == name) out.push_back(j["payload"]);
    }
    return out;
}

// Camera frames stored so far (0 while no recorder runs).
std::uint64_t cam_frames(Daemon& d, int& id) {
    const Json cam = d.request(id++, "get_status")["data"]["cam"];
    return cam.is_object() ? cam["frames"].get<std::uint64_t>() : 0;
}

TEST(WebcamGameEndToEnd, TheWebcamIsRecordedBesideTheGameAndSavedWithTheClip) {
    TempDir root;
    Settings settings;
    settings.custom_games = {CustomGame{"Fake Game", {"fakegame"}}};
    settings.webcam_enabled = true;
    auto daemon = start_cam_daemon(root, settings, true);
    Daemon& d = *daemon;
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    int id = 1;

    FakeGame game(root.path() / "games", "fakegame");
    ASSERT_GT(game.pid, 0);
    const auto started = d.wait_event("camera-started", 120s);
    ASSERT_TRUE(started) << d.stderr_text();
    EXPECT_EQ((*started)["payload"], (Json{{"device", "Sim Cam"}, {"height", 720}, {"width", 1280}}));
    ASSERT_TRUE(d.wait_stderr("camera: session 1 starting (720p requested, device first)")) << d.stderr_text();

    const Json status = wait_buffered(d, id, 4);
    ASSERT_EQ(status["status"], "capturing") << json::dump(status);
    Json cam = d.request(id++, "get_status")["data"]["cam"];
    ASSERT_TRUE(cam.is_object()) << json::dump(cam);
    EXPECT_EQ(cam["device"], "Sim Cam");
    EXPECT_EQ(cam["width"], 1280);
    EXPECT_EQ(cam["height"], 720);
    // Pictures keep coming (the camera's encoder may still be starting on a busy machine).
    const auto frames = cam["frames"].get<std::uint64_t>();
    std::uint64_t later = frames;
    const auto keep_coming = std::chrono::steady_clock::now() + 60s;
    while (later <= frames && std::chrono::steady_clock::now() < keep_coming) {
        std::this_thread::sleep_for(100ms);
        later = cam_frames(d, id);
    }
    EXPECT_GT(later, frames);

    // The preview cannot open the camera the recorder holds.
    const Json refused = d.request(id++, "camera_preview_start");
    EXPECT_EQ(error_of(refused),
              "Vantle is recording with this camera right now, so it cannot be opened a second time. Try again when "
              "the game is closed.");

    // The save writes the camera's clip and its record beside the clip. The camera
    // starts after the game (its encoder is chosen first), so the clip is cut from the
    // part both cover.
    const auto five_seconds_of_camera = std::chrono::steady_clock::now() + 120s;
    while (cam_frames(d, id) < 150 && std::chrono::steady_clock::now() < five_seconds_of_camera)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(d.request(id++, "save", {{"seconds", 4}})["ok"], true);
    const auto saved = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(saved) << d.stderr_text();
    const fs::path clip = (*saved)["payload"].get<std::string>();
    EXPECT_EQ(clip.parent_path(), root.path() / "videos" / "vantle") << clip;
    fs::path cam_mp4 = clip, cam_json = clip;
    cam_mp4.replace_extension("cam.mp4");
    cam_json.replace_extension("cam.json");
    ASSERT_TRUE(d.wait_stderr("save: camera saved beside the clip (Sim Cam 1280x720, offset ")) << d.stderr_text();
    ASSERT_TRUE(fs::is_regular_file(cam_mp4)) << cam_mp4;
    ASSERT_TRUE(fs::is_regular_file(cam_json)) << cam_json;
    const auto cam_probe = ffprobe(cam_mp4);
    const auto clip_probe = ffprobe(clip);
    ASSERT_TRUE(cam_probe && clip_probe);
    const Json& cs = (*cam_probe)["streams"][0];
    EXPECT_EQ(cs["codec_name"], "h264");
    EXPECT_EQ(cs["width"], 1280);
    EXPECT_EQ(cs["height"], 720);
    const double cam_secs = std::stod((*cam_probe)["format"]["duration"].get<std::string>());
    const double clip_secs = std::stod((*clip_probe)["format"]["duration"].get<std::string>());
    // The camera's clip starts at its offset into the clip (later when the camera's
    // recording began after the clip's first keyframe, which a busy machine, capturing
    // fewer pictures a second, places further back) and runs to the clip's end.
    const Json meta = Json::parse(read_file(cam_json));
    const double offset_secs = static_cast<double>(meta["offset_ms"].get<std::int64_t>()) / 1000.0;
    EXPECT_GE(offset_secs, -1.5) << json::dump(meta);
    // The camera's clip runs to the end of the time the clip covers. The game's pictures
    // go at a constant rate, so a capture that fell behind (time left out of the
    // picture's timeline, even with every picture there) makes the clip's own length
    // shorter than the time it covers, while the camera keeps its capture times: its
    // end is compared with the clip's span of capture times, from the save's log.
    const std::string log = d.stderr_text();
    const std::size_t sync = log.rfind("av-sync: ");
    ASSERT_NE(sync, std::string::npos) << log;
    const std::string wall_key = "wall_span=Some(";
    const std::size_t wall_at = log.find(wall_key, sync);
    ASSERT_NE(wall_at, std::string::npos) << log.substr(sync, 400);
    const double wall_secs = std::stod(log.substr(wall_at + wall_key.size())) / 1000.0;
    EXPECT_NEAR(offset_secs + cam_secs, wall_secs, 1.5)
        << "camera " << cam_secs << " s from " << offset_secs << " s, the clip covers " << wall_secs
        << " s of capture time in " << clip_secs << " s";
    EXPECT_TRUE(run_program({"/usr/bin/ffmpeg", "-v", "error", "-xerror", "-i", cam_mp4.string(), "-f", "null", "-"}))
        << "the camera clip does not decode";
    const Json clip_cam = d.request(id++, "get_clip_cam", {{"path", clip.string()}});
    ASSERT_EQ(clip_cam["ok"], true) << json::dump(clip_cam);
    EXPECT_EQ(clip_cam["data"]["device"], "Sim Cam");
    EXPECT_EQ(clip_cam["data"]["width"], 1280);

    // A quality change restarts the recorder with the new height asked for.
    ASSERT_EQ(d.request(id++, "save_settings", {{"settings", {{"webcam_quality", "1080p"}}}})["ok"], true);
    ASSERT_TRUE(d.wait_stderr("camera: session 2 starting (1080p requested, device first)", 60s)) << d.stderr_text();
    for (int i = 0; i < 600 && events_named(d, "camera-started").size() < 2; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(events_named(d, "camera-started").size(), 2u) << d.stderr_text();
    for (int i = 0; i < 400 && cam_frames(d, id) == 0; ++i)
        std::this_thread::sleep_for(50ms);

    // Unplugged: lost, then the next supervisor tick reopens and does not find it.
    ASSERT_EQ(sim_control(root.path() / "sim.sock", Json{{"op", "camera.unplug"}})["ok"], true);
    const auto lost = d.wait_event("camera-lost", 60s);
    ASSERT_TRUE(lost) << d.stderr_text();
    EXPECT_EQ((*lost)["payload"], (Json{{"message", "The camera was disconnected."}}));
    const auto err = d.wait_event("camera-error", 60s);
    ASSERT_TRUE(err) << d.stderr_text();
    EXPECT_EQ((*err)["payload"]["kind"], "not_found");
    EXPECT_EQ((*err)["payload"]["message"],
              "No camera was found. Plug one in, or start a virtual camera such as OBS's, then pick it in Settings.");
    EXPECT_TRUE(d.wait_stderr("camera: reopening after it was lost")) << d.stderr_text();
}

}  // namespace
}  // namespace vantle::testing
